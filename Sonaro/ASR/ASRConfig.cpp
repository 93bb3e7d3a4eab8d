#include "Sonaro/ASR/ASRConfig.h"

#include "Sonaro/Shared/ConfigChecks.h"

namespace sonaro {

using namespace configcheck;

const TdtConfig& TdtConfig::defaultConfig() {
    static const TdtConfig instance{};
    return instance;
}

std::optional<std::string> TdtConfig::validate() const {
    // 0 is a limit the loop honours (no symbol, no token, no search), a negative one is not.
    if (auto problem = firstProblem({atLeast("maxSymbolsPerStep", maxSymbolsPerStep, 0),
                                     atLeast("blankId", blankId, 0),
                                     atLeast("boundarySearchFrames", boundarySearchFrames, 0),
                                     atLeast("maxTokensPerChunk", maxTokensPerChunk, 0),
                                     atLeast("consecutiveBlankLimit", consecutiveBlankLimit, 0),
                                     atLeast("maxTokensPerFrame", maxTokensPerFrame, 0)}))
        return problem;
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
    if (auto problem = firstProblem({atLeast("sampleRate", sampleRate, 1),
                                     atLeast("streamingThreshold", streamingThreshold, 0)}))
        return problem;
    if (auto problem = tdtConfig.validate()) return "tdtConfig." + *problem;
    return std::nullopt;
}

}  // namespace sonaro
