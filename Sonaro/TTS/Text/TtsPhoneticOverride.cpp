/*
 * Decides what counts as a word when overrides are numbered, and turns phoneme text into tokens
 * the synthesis model accepts. The word counter takes a text one grapheme cluster at a time and
 * keeps its state between calls, so clusters must be fed in text order. On the token side, a
 * phoneme text is split into white-space pieces and into single scalars, and a token list can then
 * be fitted to a vocabulary.
 */
#include "Sonaro/TTS/Text/TtsPhoneticOverride.h"

#include <map>

#include "Sonaro/TTS/Text/TtsTextPreprocessor.h"
#include "Sonaro/TTS/Text/TtsUnicode.h"
#include "Sonaro/TTS/Text/TtsWordCounter.h"

namespace sonaro {

using namespace tts;

bool containsEmoji(std::string_view character) {
    const auto u = u16(character);
    return anyScalar(u, 0, u.length(), isEmojiScalar);
}

namespace tts {

// Letters and numbers are judged by the cluster's first scalar, so "e" plus a combining accent
// counts as a letter. An apostrophe counts only when it is the whole cluster, an emoji scalar at
// any position.
bool isOverrideWordCharacter(const icu::UnicodeString& s, int32_t start, int32_t end) {
    const UChar32 first = s.char32At(start);
    if (u_isalpha(first) || (U_GET_GC_MASK(first) & U_GC_N_MASK) != 0) return true;
    if (end - start == U16_LENGTH(first) && isApostropheVariant(first)) return true;
    return anyScalar(s, start, end, isEmojiScalar);
}

bool isOnlyCombiningMarks(const icu::UnicodeString& s, int32_t start, int32_t end) {
    return !anyScalar(s, start, end,
                      [](UChar32 c) { return (U_GET_GC_MASK(c) & U_GC_M_MASK) == 0; });
}

void WordCounter::feed(const icu::UnicodeString& s, int32_t start, int32_t end) {
    // Returns before the state is touched, so a marker in the middle of a word does not split it.
    if (end - start == 1 && s.charAt(start) == contentMarker) return;
    if (isOverrideWordCharacter(s, start, end)) {
        inWord_ = true;
        return;
    }
    if (marksContinueWord_ && inWord_ && isOnlyCombiningMarks(s, start, end)) return;
    endWord();
}

}  // namespace tts

std::vector<std::string> TtsTextPreprocessor::scalarTokens(std::string_view text) {
    return scalarStrings(text);
}

std::pair<std::vector<std::string>, std::vector<std::string>> TtsTextPreprocessor::overrideTokens(
    std::string_view text) {
    const auto trimmed = trimWhitespaceAndNewlines(u16(text));
    if (trimmed.isEmpty()) return {};
    const auto trimmed8 = u8(trimmed);
    std::vector<std::string> pieces;
    icu::UnicodeString piece;
    for (auto [s, e] : graphemeRanges(trimmed)) {
        // A separator closes the current piece, and the empty check keeps a run of spaces from
        // adding empty pieces: "t  iː" gives "t" and "iː".
        if (isWhiteSpaceScalar(trimmed.char32At(s))) {
            if (!piece.isEmpty()) pieces.push_back(u8(piece));
            piece.remove();
        } else {
            piece.append(trimmed, s, e - s);
        }
    }
    if (!piece.isEmpty()) pieces.push_back(u8(piece));
    if (pieces.size() < 2) pieces = {trimmed8};
    return {std::move(pieces), scalarStrings(trimmed8)};
}

namespace {

const std::map<std::string, std::string>& ipaToKokoro() {
    static const std::map<std::string, std::string> table = {
        {"t͡ʃ", "ʧ"}, {"tʃ", "ʧ"}, {"d͡ʒ", "ʤ"}, {"dʒ", "ʤ"}, {"ʃ", "ʃ"}, {"ʒ", "ʒ"}, {"θ", "θ"},
        {"ð", "ð"},  {"ɹ", "r"},  {"ɾ", "t"},  {"ɫ", "l"},  {"ŋ", "ŋ"}, {"æ", "æ"}, {"ɑ", "ɑ"},
        {"ɒ", "ɑ"},  {"ʌ", "ʌ"},  {"ɪ", "ɪ"},  {"i", "i"},  {"ʊ", "ʊ"}, {"u", "u"}, {"ə", "ə"},
        {"ɚ", "ɚ"},  {"ɝ", "ɝ"},  {"ɛ", "ɛ"},  {"e", "e"},  {"o", "o"}, {"ɔ", "ɔ"}, {"eɪ", "e"},
        {"oʊ", "o"}, {"aɪ", "a"}, {"aʊ", "a"}, {"ɔɪ", "ɔ"}};
    return table;
}

}  // namespace

std::vector<std::string> TtsTextPreprocessor::mapTokensToVocabulary(
    const std::vector<std::string>& tokens, const TtsTokenSet& allowed) {
    std::vector<std::string> out;
    if (allowed.empty()) return out;
    const auto& table = ipaToKokoro();
    auto mapped = [&](const std::string& key) -> const std::string* {
        auto it = table.find(key);
        return it != table.end() && allowed.count(it->second) ? &it->second : nullptr;
    };
    // An allowed token wins over joining: with "t" allowed, "t", "ʃ" keeps "t" and then looks at
    // "ʃ" alone. With only "ʧ" allowed, the pair "tʃ" maps to "ʧ" and both tokens are consumed.
    for (std::size_t i = 0; i < tokens.size();) {
        if (allowed.count(tokens[i])) {
            out.push_back(tokens[i]);
            ++i;
            continue;
        }
        if (i + 1 < tokens.size()) {
            const auto pair = tokens[i] + tokens[i + 1];
            if (allowed.count(pair)) {
                out.push_back(pair);
                i += 2;
                continue;
            }
            if (const auto* value = mapped(pair)) {
                out.push_back(*value);
                i += 2;
                continue;
            }
        }
        if (const auto* value = mapped(tokens[i])) out.push_back(*value);
        ++i;
    }
    return out;
}

}  // namespace sonaro
