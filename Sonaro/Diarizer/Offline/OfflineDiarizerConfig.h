#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Sonaro/Diarizer/Offline/OfflineDiarizationError.h"

namespace sonaro {

// Settings of the offline diarizer, in six groups. The default value is what the application
// uses; requireValid() runs before a diarization touches any audio.
struct OfflineDiarizerConfig {
    struct Segmentation {
        double windowDurationSeconds = 10.0;
        int sampleRate = 16000;
        double minDurationOn = 0.0;
        double minDurationOff = 0.0;
        double stepRatio = 0.2;
        float speechOnsetThreshold = 0.5f;
        float speechOffsetThreshold = 0.5f;

        static Segmentation defaultValue() { return {}; }
        // Samples per analysis window, and between window starts (at least 1). Products that are
        // not finite or do not fit an int64 give 0 (a window) and 1 (a step).
        std::int64_t windowSamples() const;
        std::int64_t stepSamples() const;
        bool operator==(const Segmentation&) const = default;
    };
    struct Embedding {
        int batchSize = 32;
        bool excludeOverlap = true;
        double minSegmentDurationSeconds = 1.0;

        static Embedding defaultValue() { return {}; }
        bool operator==(const Embedding&) const = default;
    };
    struct Clustering {
        double threshold = 0.6;
        double warmStartFa = 0.07;
        double warmStartFb = 0.8;
        std::optional<int> minSpeakers;
        std::optional<int> maxSpeakers;
        std::optional<int> numSpeakers;

        static Clustering defaultValue() { return {}; }
        bool operator==(const Clustering&) const = default;
    };
    struct VBx {
        int maxIterations = 20;
        double convergenceTolerance = 0.0001;

        static VBx defaultValue() { return {}; }
        bool operator==(const VBx&) const = default;
    };
    struct PostProcessing {
        double minGapDurationSeconds = 0.1;
        bool exclusiveSegments = true;

        static PostProcessing defaultValue() { return {}; }
        bool operator==(const PostProcessing&) const = default;
    };
    struct Export {
        std::optional<std::string> embeddingsPath;

        static Export defaultValue() { return {}; }
        bool operator==(const Export&) const = default;
    };

    Segmentation segmentation;
    Embedding embedding;
    Clustering clustering;
    VBx vbx;
    PostProcessing postProcessing;
    Export exportSettings;  // "export" is a C++ keyword

    static OfflineDiarizerConfig defaultValue() { return {}; }
    static OfflineDiarizerConfig defaultConfig() { return {}; }

    // One value per field of every group except the three speaker counts, which stay unset.
    static OfflineDiarizerConfig flat(double windowDurationSeconds, int sampleRate,
                                      double minDurationOn, double minDurationOff, double stepRatio,
                                      float speechOnsetThreshold, float speechOffsetThreshold,
                                      int batchSize, bool excludeOverlap,
                                      double minSegmentDurationSeconds, double threshold,
                                      double warmStartFa, double warmStartFb, int maxIterations,
                                      double convergenceTolerance, double minGapDurationSeconds,
                                      bool exclusiveSegments,
                                      std::optional<std::string> embeddingsPath);

    // A copy with the given bounds and no exact count.
    OfflineDiarizerConfig withSpeakerRange(std::optional<int> min, std::optional<int> max) const;
    // A copy with the exact count and no bounds.
    OfflineDiarizerConfig withSpeakerCount(int count) const;

    // The error of the first failing check, none when every check passes.
    std::optional<OfflineDiarizationError> firstError() const;
    // That error's text, as the other families' configs give theirs; none when valid.
    std::optional<std::string> validate() const;
    // Throws the OfflineDiarizationError of the first failing check.
    void requireValid() const;

    bool operator==(const OfflineDiarizerConfig&) const = default;
};

}  // namespace sonaro
