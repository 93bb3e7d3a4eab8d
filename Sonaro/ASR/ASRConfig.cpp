#include "Sonaro/ASR/ASRConfig.h"

#include <utility>

namespace sonaro {

namespace {
std::optional<std::string> atLeast(const char* name, std::int64_t value, std::int64_t least) {
    if (value >= least) return std::nullopt;
    return std::string(name) + " must be at least " + std::to_string(least) + ", got " +
           std::to_string(value);
}
}  // namespace

const TdtConfig& TdtConfig::defaultConfig() {
    static const TdtConfig instance{};
    return instance;
}

std::optional<std::string> TdtConfig::validate() const {
    // 0 is a limit the loop honours (no symbol, no token, no search), a negative one is not.
    const std::pair<const char*, std::int64_t> limits[] = {
        {"maxSymbolsPerStep", maxSymbolsPerStep},
        {"blankId", blankId},
        {"boundarySearchFrames", boundarySearchFrames},
        {"maxTokensPerChunk", maxTokensPerChunk},
        {"consecutiveBlankLimit", consecutiveBlankLimit},
        {"maxTokensPerFrame", maxTokensPerFrame}};
    for (const auto& [name, value] : limits)
        if (auto problem = atLeast(name, value, 0)) return problem;
    // The joint's duration head picks a bin by index: without bins no token can advance.
    if (durationBins.empty()) return "durationBins must hold at least one duration";
    for (const auto bin : durationBins)
        if (bin < 0) return "durationBins must not hold a negative duration, got " + std::to_string(bin);
    return std::nullopt;
}

const ASRConfig& ASRConfig::defaultConfig() {
    static const ASRConfig instance{16000, TdtConfig::defaultConfig(), true, 480000};
    return instance;
}

std::optional<std::string> ASRConfig::validate() const {
    if (auto problem = atLeast("sampleRate", sampleRate, 1)) return problem;
    if (auto problem = atLeast("streamingThreshold", streamingThreshold, 0)) return problem;
    if (auto problem = tdtConfig.validate()) return "tdtConfig." + *problem;
    return std::nullopt;
}

}  // namespace sonaro
