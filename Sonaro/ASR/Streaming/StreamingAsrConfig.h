#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Sonaro/ASR/ASRResult.h"
#include "runtime/Date.h"

namespace sonaro {

// Lengths of the sliding-window recogniser's windows, in seconds: each window decodes
// `chunkSeconds` of new audio between left context and right context (look-ahead).
struct StreamingAsrConfig {
    double chunkSeconds = 15.0;
    double hypothesisChunkSeconds = 2.0;  // kept with the configuration; nothing reads it
    double leftContextSeconds = 10.0;
    double rightContextSeconds = 2.0;
    double minContextForConfirmation = 10.0;
    double confirmationThreshold = 0.85;

    // The chunk and threshold given; the hypothesis chunk min(chunk / 2, 1), contexts 10 and 2 s,
    // confirmation after 10 s.
    static StreamingAsrConfig withChunk(double chunkSeconds, double confirmationThreshold);
    static StreamingAsrConfig withThreshold(double confirmationThreshold, double chunkSeconds) {
        return withChunk(chunkSeconds, confirmationThreshold);
    }
    static const StreamingAsrConfig longContext;
    static const StreamingAsrConfig shortContext;
    static StreamingAsrConfig defaultConfig() { return longContext; }

    // What is wrong with the first length or threshold outside its limits, said in a sentence;
    // none when windows can be scheduled by these lengths.
    std::optional<std::string> validate() const;

    // Lengths in samples at 16 kHz, truncated toward zero; negative or non-finite lengths count
    // as 0.
    std::int64_t chunkSamples() const;
    std::int64_t leftContextSamples() const;
    std::int64_t rightContextSamples() const;

    bool operator==(const StreamingAsrConfig&) const = default;
};

// One decoded chunk of a stream (not the running transcript); timings in stream time.
struct StreamingTranscriptionUpdate {
    std::string text;
    bool isConfirmed = false;
    float confidence = 0;
    velto::rt::Date timestamp;
    std::vector<std::int64_t> tokenIds;
    std::vector<TokenTiming> tokenTimings;

    std::vector<std::string> tokenTexts() const;
};

}  // namespace sonaro
