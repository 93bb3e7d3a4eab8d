#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace sonaro {

// The whole-file result of segmentation: per chunk and frame, powerset log-probabilities and
// the activity of each local speaker.
struct SegmentationOutput {
    std::vector<std::vector<std::vector<float>>> logProbs;
    std::vector<std::vector<std::vector<float>>> speakerWeights;
    int numChunks = 0;
    int numFrames = 0;
    int numSpeakers = 0;
    std::vector<double> chunkOffsets;
    double frameDuration = 0;
};

// One decoded window, handed to the embedding stage while segmentation goes on.
struct SegmentationChunk {
    int chunkIndex = 0;
    double chunkOffsetSeconds = 0;
    double frameDuration = 0;
    std::vector<std::vector<float>> logProbs;
    std::vector<std::vector<float>> speakerWeights;
};

// One speaker embedding of one local speaker in one chunk, with its PLDA feature.
struct TimedEmbedding {
    int chunkIndex = 0;
    int speakerIndex = 0;
    int startFrame = 0;
    int endFrame = 0;  // inclusive
    std::vector<float> frameWeights;
    double startTime = 0;
    double endTime = 0;
    std::vector<float> embedding256;
    std::vector<double> rho128;
};

struct VBxOutput {
    std::vector<std::vector<double>> gamma;
    std::vector<double> pi;
    std::vector<std::vector<int>> hardClusters;
    std::vector<std::vector<double>> centroids;
    int numClusters = 0;
    std::vector<double> elbos;
    bool wasAdjusted = false;
    std::optional<int> originalClusterCount;
};

}  // namespace sonaro
