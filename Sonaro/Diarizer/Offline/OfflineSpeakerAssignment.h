#pragma once

#include <vector>

#include "Sonaro/Diarizer/Offline/OfflineTypes.h"

namespace sonaro {

// The small pure steps between clustering and reconstruction: which embeddings to cluster,
// where each speaker lies in the embedding space, and which speaker each embedding and each
// local speaker of each chunk belongs to.
struct OfflineSpeakerAssignment {
    static constexpr double activeClusterWeight = 1e-7;
    static constexpr int unassigned = -2;

    // Indices of the embeddings with only finite values; all of them when none qualifies.
    static std::vector<int> validEmbeddingIndices(const std::vector<TimedEmbedding>& embeddings);

    static std::vector<std::vector<double>> clusterCentroids(
        const std::vector<std::vector<double>>& embeddings, const VBxOutput& vbxOutput,
        const std::vector<int>& labels);
    static std::vector<std::vector<double>> meanCentroids(
        const std::vector<std::vector<double>>& embeddings, const std::vector<int>& labels);
    static std::vector<std::vector<double>> globalCentroid(
        const std::vector<std::vector<double>>& embeddings);
    // The centroid of highest cosine similarity per row (the first on ties; 0 when none scores).
    static std::vector<int> assignToNearestCentroid(
        const std::vector<std::vector<double>>& embeddings,
        const std::vector<std::vector<double>>& centroids);
    // Per chunk and local speaker the cluster index, -2 where none.
    static std::vector<std::vector<int>> chunkSpeakerAssignments(
        const SegmentationOutput& segmentation, const std::vector<TimedEmbedding>& embeddings,
        const std::vector<int>& labels, int centroidCount);
};

}  // namespace sonaro
