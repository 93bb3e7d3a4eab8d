#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sonaro {

// How a recording is cut into speech segments (durations in seconds, probabilities 0 to 1).
struct VadSegmentationConfig {
    double minSpeechDuration = 0.15;        // shorter segments are dropped
    double minSilenceDuration = 0.75;       // silence that ends a segment
    double maxSpeechDuration = 14.0;        // longer segments are split; infinity: no limit
    double speechPadding = 0.1;             // margin added on each side
    float silenceThresholdForSplit = 0.3f;  // a silence this quiet is a preferred split point
    // A fixed negative threshold; when given it also fixes the speech threshold.
    std::optional<float> negativeThreshold;
    float negativeThresholdOffset = 0.15f;  // distance between speech and negative threshold
    double minSilenceAtMaxSpeech = 0.098;   // shortest silence remembered as a split point
    // When no silence qualifies by probability, split at the longest silence, not the latest.
    bool useMaxPossibleSilenceAtMaxSpeech = true;

    static VadSegmentationConfig defaultConfig() { return {}; }

    // `negativeThreshold` when given, else the speech threshold minus the offset, at least 0.01.
    float effectiveNegativeThreshold(float speechThreshold) const;
    // The detector's threshold when no negative threshold is given, else that threshold plus
    // the offset, at most 1.
    float speechThreshold(float defaultThreshold) const;
    // A clear message when a field is outside its limits.
    std::optional<std::string> validate() const;

    friend bool operator==(const VadSegmentationConfig&, const VadSegmentationConfig&) = default;
};

struct VadSegment {
    double startTime = 0;  // seconds from the start of the recording
    double endTime = 0;

    double duration() const { return endTime - startTime; }
    std::int64_t startSample(int sampleRate = 16000) const {
        return static_cast<std::int64_t>(startTime * sampleRate);
    }
    std::int64_t endSample(int sampleRate = 16000) const {
        return static_cast<std::int64_t>(endTime * sampleRate);
    }
    std::int64_t sampleCount(int sampleRate = 16000) const {
        return endSample(sampleRate) - startSample(sampleRate);
    }

    friend bool operator==(const VadSegment&, const VadSegment&) = default;
};

namespace VadSegmentation {
inline constexpr int sampleRate = 16000;
inline constexpr int chunkSize = 4096;

// The samples in `seconds`, truncated. Durations longer than any recording, infinity included,
// saturate at 2^60 samples, so the sums and differences of sample counts cannot overflow.
std::int64_t durationSamples(double seconds);

// The padded speech segments of a recording of `sampleCount` samples from its per-chunk speech
// probabilities (chunk i starts at sample i x 4096).
std::vector<VadSegment> segments(const std::vector<float>& probabilities, std::int64_t sampleCount,
                                 const VadSegmentationConfig& config, float defaultThreshold);
}  // namespace VadSegmentation

}  // namespace sonaro
