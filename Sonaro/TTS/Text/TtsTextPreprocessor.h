#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Sonaro/TTS/Text/TtsPhoneticOverride.h"

namespace sonaro {

struct TtsPreprocessingResult {
    std::string text;
    std::vector<TtsPhoneticOverride> phoneticOverrides;  // ascending by word index
    bool operator==(const TtsPreprocessingResult&) const = default;
};

// Turns a text to be spoken into text the phonemiser reads word by word: SSML, quotes,
// telephone numbers, thousands separators, ranges, currency, clock times, decimals, years,
// units, abbreviations, bracket aliases and whole numbers, then the inline overrides
// "[word](/phonemes/)". Stateless; safe on any thread.
struct TtsTextPreprocessor {
    static TtsPreprocessingResult preprocess(std::string_view text);

    // A unit abbreviation and the names it reads as.
    struct Unit {
        std::string abbreviation;
        std::string name;    // for one
        std::string plural;  // for any other amount
        // Also an English word ("in"): read as a unit only when written against its number.
        bool attachedOnly = false;
    };
    static const std::vector<Unit>& massUnits();
    static const std::vector<Unit>& volumeUnits();
    static const std::vector<Unit>& lengthUnits();
    static const std::vector<Unit>& temperatureUnits();
    static const std::vector<Unit>& timeUnits();

    // The number steps, text in and text out; none fails.
    static std::string normalizeTelephoneNumbers(std::string_view text);
    static std::string normalizeCurrency(std::string_view text);
    static std::string normalizeClockTimes(std::string_view text);
    static std::string normalizeDecimals(std::string_view text);
    static std::string normalizeYears(std::string_view text);
    static std::string normalizeUnits(std::string_view text, const std::vector<Unit>& table);
    static std::string normalizeIntegers(std::string_view text);
    // Regular English plural of a unit name; names that are already plural stay as they are.
    static std::string pluralizeUnit(std::string_view name);

    static std::string expandAbbreviations(std::string_view text);
    static std::string applyBracketAliases(std::string_view text);
    static std::pair<std::string, std::vector<TtsPhoneticOverride>> extractPhoneticOverrides(
        std::string_view text);
    static std::vector<TtsPhoneticOverride> mergeOverrides(std::vector<TtsPhoneticOverride> first,
                                                           std::vector<TtsPhoneticOverride> second);

    static const std::vector<std::string>& digitWords();

    // Override token derivations.
    static std::vector<std::string> scalarTokens(std::string_view text);
    // The inline form: (tokens, scalar tokens) of a phoneme text.
    static std::pair<std::vector<std::string>, std::vector<std::string>> overrideTokens(
        std::string_view text);
    // Tokens made acceptable to the synthesis vocabulary: kept when allowed, else a pair joined
    // or an IPA symbol mapped to its Kokoro counterpart, else dropped.
    static std::vector<std::string> mapTokensToVocabulary(const std::vector<std::string>& tokens,
                                                          const TtsTokenSet& allowed);
};

}  // namespace sonaro
