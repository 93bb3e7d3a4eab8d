/*
 * Checks a transcription's settings, language before token budget, so settings wrong in both
 * report the language.
 */
#include "Sonaro/ASR/Qwen3/Qwen3AsrConfig.h"

#include <algorithm>

#include "Sonaro/Shared/ConfigChecks.h"

namespace sonaro {

std::optional<std::string> Qwen3AsrConfig::validate() const {
    const auto& languages = Qwen3AsrConstants::allLanguages();
    // Having no language at all passes, because the model then detects it.
    if (language && std::find(languages.begin(), languages.end(), *language) == languages.end())
        return "language must be one of the recogniser's languages";
    return configcheck::between("maxNewTokens", std::int64_t{maxNewTokens}, 1,
                                Qwen3AsrConstants::maxCacheLength);
}

}  // namespace sonaro
