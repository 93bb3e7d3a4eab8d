#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sonaro {

// The fixed numbers of the Qwen3 recogniser: audio framing, model widths, the special tokens
// its chat-style prompt is built from, and the decoder cache capacity.
namespace Qwen3AsrConstants {

inline constexpr int sampleRate = 16000;
inline constexpr int numMelBins = 128;
inline constexpr int melFramesPerWindow = 100;
inline constexpr int melFramesPerAudioToken = 8;
inline constexpr int audioTokensPerWindow = 13;
inline constexpr int hiddenSize = 1024;
inline constexpr int headDim = 128;
inline constexpr int vocabSize = 151936;
inline constexpr double ropeTheta = 1000000.0;
inline constexpr std::int32_t audioStartTokenId = 151669;
inline constexpr std::int32_t audioEndTokenId = 151670;
inline constexpr std::int32_t audioPadTokenId = 151676;
inline constexpr std::int32_t transcriptStartTokenId = 151704;
inline const std::set<std::int32_t> stopTokenIds{151645, 151643};
inline constexpr std::int32_t turnStartTokenId = 151644;
inline constexpr std::int32_t turnEndTokenId = 151645;
inline constexpr std::int32_t systemRoleTokenId = 8948;
inline constexpr std::int32_t userRoleTokenId = 872;
inline constexpr std::int32_t assistantRoleTokenId = 77091;
inline constexpr std::int32_t newlineTokenId = 198;
inline constexpr double maxAudioSeconds = 30.0;
inline constexpr int maxCacheLength = 512;

// The languages the recogniser can be told to transcribe, in declaration order.
enum class Language {
    chinese,
    english,
    cantonese,
    arabic,
    german,
    french,
    spanish,
    portuguese,
    indonesian,
    italian,
    korean,
    russian,
    thai,
    vietnamese,
    japanese,
    turkish,
    hindi,
    malay,
    dutch,
    swedish,
    danish,
    finnish,
    polish,
    czech,
    filipino,
    persian,
    greek,
    hungarian,
    macedonian,
    romanian,
};

const std::array<Language, 30>& allLanguages();
std::string_view rawValue(Language language);
std::string_view englishName(Language language);
// Exactly one of the lower-case codes.
std::optional<Language> languageFromRawValue(std::string_view code);
// The text lower-cased (nothing trimmed), read as a code, else as an English name.
std::optional<Language> languageFrom(std::string_view text);

}  // namespace Qwen3AsrConstants

// The token ids naming each language in the prompt's first turn.
const std::map<Qwen3AsrConstants::Language, std::vector<std::int32_t>>& qwen3LanguageTokenIds();

}  // namespace sonaro
