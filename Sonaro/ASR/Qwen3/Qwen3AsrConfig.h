#pragma once

#include <optional>
#include <string>

#include "Sonaro/ASR/Qwen3/Qwen3AsrConstants.h"

namespace sonaro {

// Settings of a Qwen3 transcription made through the recogniser interface: the language the
// prompt names (none: the model detects it) and the budget of generated tokens.
struct Qwen3AsrConfig {
    std::optional<Qwen3AsrConstants::Language> language;
    int maxNewTokens = Qwen3AsrConstants::maxCacheLength;

    static Qwen3AsrConfig defaultConfig() { return {}; }
    // What is wrong with the first field outside its limits, said in a sentence; none when valid.
    std::optional<std::string> validate() const;

    bool operator==(const Qwen3AsrConfig&) const = default;
};

}  // namespace sonaro
