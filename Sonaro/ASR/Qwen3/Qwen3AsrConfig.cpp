#include "Sonaro/ASR/Qwen3/Qwen3AsrConfig.h"

#include <algorithm>

namespace sonaro {

std::optional<std::string> Qwen3AsrConfig::validate() const {
    const auto& languages = Qwen3AsrConstants::allLanguages();
    if (language && std::find(languages.begin(), languages.end(), *language) == languages.end())
        return "language must be one of the recogniser's languages";
    if (maxNewTokens < 1 || maxNewTokens > Qwen3AsrConstants::maxCacheLength)
        return "maxNewTokens must lie between 1 and " +
               std::to_string(Qwen3AsrConstants::maxCacheLength) + ", got " +
               std::to_string(maxNewTokens);
    return std::nullopt;
}

}  // namespace sonaro
