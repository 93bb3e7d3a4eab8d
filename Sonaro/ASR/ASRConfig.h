#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sonaro {

// Limits of the token-and-duration decoding loop.
struct TdtConfig {
    bool includeTokenDuration = true;  // carried, not read by the loop
    std::int64_t maxSymbolsPerStep = 10;
    std::vector<std::int64_t> durationBins{0, 1, 2, 3, 4};
    std::int64_t blankId = 8192;
    std::int64_t boundarySearchFrames = 20;
    // A window's main loop stops after the larger of maxTokensPerChunk and maxTokensPerFrame
    // for each frame it decodes: a guard against a decoder that keeps emitting, set above the
    // fastest speech (2 a frame is 25 tokens a second), so no word is cut off before the next
    // window's start.
    std::int64_t maxTokensPerChunk = 150;
    std::int64_t consecutiveBlankLimit = 5;
    std::int64_t maxTokensPerFrame = 2;

    static const TdtConfig& defaultConfig();
    // What is wrong with the first field outside its limits, said in a sentence; none when the
    // loop can run with these limits.
    std::optional<std::string> validate() const;
    bool operator==(const TdtConfig&) const = default;
};

// Settings of the batch recogniser.
struct ASRConfig {
    std::int64_t sampleRate = 16000;
    TdtConfig tdtConfig;
    // Long files are read through a disk-backed sample source instead of loaded whole.
    bool streamingEnabled = true;
    // Estimated sample count above which a file takes the disk-backed path (30 s).
    std::int64_t streamingThreshold = 480000;

    static const ASRConfig& defaultConfig();
    // The first problem, with the decoding limits' ones named after `tdtConfig`; none when valid.
    std::optional<std::string> validate() const;
    bool operator==(const ASRConfig&) const = default;
};

// Where audio comes from; the batch recogniser keeps one decoder state per source.
enum class AudioSource { microphone, system };

}  // namespace sonaro
