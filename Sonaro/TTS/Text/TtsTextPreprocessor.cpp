/*
 * Rewrites input text into its spoken form and collects the phoneme overrides that go with it,
 * each tied to a word index. SSML is read first and leaves markers in the text; the number, unit,
 * abbreviation and alias steps then rewrite the text around them, each working on the output of
 * the one before. Inline overrides are taken out last, when the words are final, and the markers
 * then give the SSML overrides their new indexes. Both lists are finally merged by word index.
 */
#include "Sonaro/TTS/Text/TtsTextPreprocessor.h"

#include <algorithm>

#include "Sonaro/TTS/Text/SSMLTagParser.h"
#include "Sonaro/TTS/Text/TtsNormalizationSteps.h"
#include "Sonaro/TTS/Text/TtsUnicode.h"
#include "Sonaro/TTS/Text/TtsWordCounter.h"

namespace sonaro {

using namespace tts;

namespace {

// Group 1 is the alias. It is matched lazily so that white space before ")" stays outside it, and
// it ends at the first ")". A label over 256 characters or an alias over 512 does not match.
const icu::RegexPattern& overridePattern() {
    static const auto pattern =
        makePattern(u"\\[[^\\[\\]]{1,256}\\]\\(\\s*([^\\)]{1,512}?)\\s*\\)");
    return *pattern;
}

struct Abbreviation {
    std::unique_ptr<icu::RegexPattern> pattern;
    icu::UnicodeString expansion;
};

const std::vector<Abbreviation>& abbreviations() {
    // Entries with a period go first and match before anything but a word character, so that
    // "Mr. Smith" is Mister Smith and "vs." is versus instead of "versus.".
    static const std::vector<Abbreviation> table = [] {
        const std::pair<const char16_t*, const char16_t*> dotted[] = {
            {u"vs.", u"versus"},   {u"etc.", u"etcetera."},  {u"e.g.", u"for example"},
            {u"i.e.", u"that is"}, {u"Mr.", u"Mister"},      {u"Mrs.", u"Missus"},
            {u"Dr.", u"Doctor"},   {u"Prof.", u"Professor"}, {u"St.", u"Saint"}};
        const std::pair<const char16_t*, const char16_t*> plain[] = {{u"vs", u"versus"},
                                                                     {u"etc", u"etcetera"}};
        std::vector<Abbreviation> out;
        // These end in a negative lookahead because "\b" after a period holds only when a word
        // character follows, so it would fail on "Mr. Smith". The plain entries end in a letter
        // and can use "\b".
        for (auto [a, e] : dotted)
            out.push_back(
                {makePattern(icu::UnicodeString(u"\\b") + escapePattern(a) + u"(?!\\w)", true), e});
        for (auto [a, e] : plain)
            out.push_back(
                {makePattern(icu::UnicodeString(u"\\b") + escapePattern(a) + u"\\b", true), e});
        return out;
    }();
    return table;
}

struct OverrideConstruct {
    icu::UnicodeString word;
    std::string phonemes;
    std::vector<std::string> tokens, scalarTokens;
    int32_t end = 0;  // after ")"
};

// Reads one "[word](/phonemes/)" whose "[" is at `open`, or returns nothing if any part is missing
// or another "[" comes before the "]". For "[tea](/tiː/)" at 0, `close` is 4, the content starts
// at 6, `paren` is 11 and `end` is 12, giving the word "tea" and the phonemes "tiː".
std::optional<OverrideConstruct> parseOverride(const icu::UnicodeString& text, int32_t open) {
    int32_t close = -1;
    for (int32_t i = open + 1; i < text.length(); ++i) {
        const UChar c = text.charAt(i);
        if (c == u'[') return std::nullopt;
        if (c == u']') {
            close = i;
            break;
        }
    }
    if (close < 0 || close + 1 >= text.length() || text.charAt(close + 1) != u'(')
        return std::nullopt;
    const int32_t contentStart = close + 2;
    const int32_t paren = text.indexOf(u')', contentStart);
    if (paren < 0) return std::nullopt;
    const auto content = trimWhitespaceAndNewlines(substring(text, contentStart, paren));
    if (content.length() < 1 || !content.startsWith(u"/") || !content.endsWith(u"/"))
        return std::nullopt;
    // A lone "/" passes both the prefix and the suffix test, so the length has to rule it out.
    if (content.length() < 2) return std::nullopt;
    const auto phonemes = trimWhitespaceAndNewlines(substring(content, 1, content.length() - 1));
    if (phonemes.isEmpty()) return std::nullopt;
    OverrideConstruct out;
    out.phonemes = u8(phonemes);
    std::tie(out.tokens, out.scalarTokens) = TtsTextPreprocessor::overrideTokens(out.phonemes);
    if (out.tokens.empty() && out.scalarTokens.empty()) return std::nullopt;
    out.word = substring(text, open + 1, close);
    out.end = paren + 1;
    return out;
}

std::pair<icu::UnicodeString, std::vector<TtsPhoneticOverride>> extract(
    const icu::UnicodeString& text) {
    if (text.indexOf(u'[') < 0) return {text, {}};
    icu::UnicodeString out;
    std::vector<TtsPhoneticOverride> overrides;
    overrides.reserve(4);
    WordCounter counter(true);
    const auto ranges = graphemeRanges(text);
    for (std::size_t k = 0; k < ranges.size(); ++k) {
        const auto [s, e] = ranges[k];
        // The length test accepts only a bare "[", not one carrying a combining mark. A construct
        // that does not parse, or whose word is blank, falls through and is copied as ordinary
        // text.
        if (text.charAt(s) == u'[' && e - s == 1) {
            if (auto construct = parseOverride(text, s)) {
                auto word = u16(composedNFC(u8(trimWhitespaceAndNewlines(construct->word))));
                if (!word.isEmpty()) {
                    // Closes any word still open, so the count is the index of the word about to
                    // be fed. In "see [Anna](/ænə/)", "see" is word 0 and the override gets 1.
                    counter.endWord();
                    const int index = counter.count();
                    for (auto [ws, we] : graphemeRanges(word)) counter.feed(word, ws, we);
                    out.append(word);
                    icu::UnicodeString plainWord(word);
                    // Only the override's copy of the word loses its markers. The output keeps
                    // them, since the SSML indexes are worked out from them afterwards.
                    plainWord.findAndReplace(icu::UnicodeString(contentMarker), u"");
                    overrides.push_back(TtsPhoneticOverride{index, std::move(construct->tokens),
                                                            std::move(construct->scalarTokens),
                                                            construct->phonemes, u8(plainWord)});
                    while (k + 1 < ranges.size() && ranges[k + 1].first < construct->end) ++k;
                    continue;
                }
            }
        }
        out.append(text, s, e - s);
        counter.feed(text, s, e);
    }
    return {out, std::move(overrides)};
}

// The word index of every marked phoneme element's content in the final text, and the text
// without the markers. Nothing when a step removed a marker (the element's own index stands).
std::optional<std::vector<int>> markedWordIndexes(icu::UnicodeString& text) {
    std::vector<int> indexes;
    WordCounter counter(false);
    for (auto [s, e] : graphemeRanges(text)) {
        // The index is the count at the moment the marker is reached, so this must run before the
        // markers are stripped. Two markers in a row give the same index twice.
        if (text.charAt(s) == contentMarker) indexes.push_back(counter.count());
        counter.feed(text, s, e);
    }
    text.findAndReplace(icu::UnicodeString(contentMarker), u"");
    return indexes;
}

}  // namespace

namespace tts {

icu::UnicodeString abbreviationStep(const icu::UnicodeString& text) {
    icu::UnicodeString out(text);
    for (const auto& a : abbreviations()) out = replaceAll(*a.pattern, out, a.expansion);
    return out;
}

icu::UnicodeString bracketAliasStep(const icu::UnicodeString& text) {
    if (text.indexOf(u'[') < 0 || text.indexOf(u"](") < 0) return text;
    return rewriteMatches(
        overridePattern(), text, [](const RegexMatch& m) -> std::optional<icu::UnicodeString> {
            const auto inner = trimWhitespaceAndNewlines(m.group(1).value_or(icu::UnicodeString()));
            // Slash-enclosed content is a phoneme override, so the match is left as it stands for
            // extract() to read later. Anything else replaces the whole construct: "[SQL](sequel)"
            // becomes "sequel".
            if (inner.length() >= 2 && inner.startsWith(u"/") && inner.endsWith(u"/"))
                return std::nullopt;
            return inner;
        });
}

}  // namespace tts

std::string TtsTextPreprocessor::expandAbbreviations(std::string_view text) {
    return u8(abbreviationStep(u16(text)));
}

std::string TtsTextPreprocessor::applyBracketAliases(std::string_view text) {
    return u8(bracketAliasStep(u16(text)));
}

std::pair<std::string, std::vector<TtsPhoneticOverride>>
TtsTextPreprocessor::extractPhoneticOverrides(std::string_view text) {
    auto [out, overrides] = extract(u16(text));
    return {u8(out), std::move(overrides)};
}

std::vector<TtsPhoneticOverride> TtsTextPreprocessor::mergeOverrides(
    std::vector<TtsPhoneticOverride> first, std::vector<TtsPhoneticOverride> second) {
    if (first.empty()) return second;
    if (second.empty()) return first;
    std::vector<TtsPhoneticOverride> out;
    out.reserve(first.size() + second.size());
    std::size_t i = 0, j = 0;
    while (i < first.size() && j < second.size()) {
        // Both lists must already be ascending. The strict comparison lets `first` go ahead on a
        // tie: indexes 1, 4 merged with 1, 2 give first's 1, second's 1, then 2 and 4.
        if (second[j].wordIndex < first[i].wordIndex)
            out.push_back(std::move(second[j++]));
        else
            out.push_back(std::move(first[i++]));
    }
    for (; i < first.size(); ++i) out.push_back(std::move(first[i]));
    for (; j < second.size(); ++j) out.push_back(std::move(second[j]));
    return out;
}

TtsPreprocessingResult TtsTextPreprocessor::preprocess(std::string_view input) {
    icu::UnicodeString text = u16(input);
    // The marker is a noncharacter; one in the input would be taken for an element's place.
    text.findAndReplace(icu::UnicodeString(contentMarker), u"");
    text.findAndReplace(u"\u2018", u"'");
    text.findAndReplace(u"\u2019", u"'");
    text.findAndReplace(u"\u201C", u"\"");
    text.findAndReplace(u"\u201D", u"\"");

    auto ssml = SSMLProcessor::processMarked(u8(text));
    text = u16(ssml.text);
    auto ssmlOverrides = std::move(ssml.phoneticOverrides);

    text = telephoneStep(text);
    text = separatorStep(text);
    text = rangeStep(text);
    text = percentStep(text);
    text = signStep(text);
    text = currencyStep(text);
    text = clockStep(text);
    text = decimalStep(text);
    text = yearStep(text);
    for (const auto* table :
         {&massUnits(), &volumeUnits(), &lengthUnits(), &temperatureUnits(), &timeUnits()})
        text = unitStep(text, *table);
    text = fractionStep(text);
    text = abbreviationStep(text);
    text = bracketAliasStep(text);
    // Runs after the aliases so that whole numbers they bring in are handled too, and before
    // extract(), because writing a number as several words would shift the indexes counted there.
    text = integerStep(text);
    auto [finalText, bracketOverrides] = extract(text);

    // SSML overrides point at the word their element became in the final text, after numbers
    // before it were written out as words.
    if (auto indexes = markedWordIndexes(finalText);
        indexes && indexes->size() == ssmlOverrides.size())
        for (std::size_t i = 0; i < indexes->size(); ++i)
            ssmlOverrides[i].wordIndex = (*indexes)[i];
    // Must follow the index update, which pairs markers and overrides by position. Reversing
    // before a stable sort puts the later of two overrides with the same index first, and the
    // merge then places both ahead of a bracket override on that word.
    std::reverse(ssmlOverrides.begin(), ssmlOverrides.end());
    std::stable_sort(ssmlOverrides.begin(), ssmlOverrides.end(),
                     [](const auto& a, const auto& b) { return a.wordIndex < b.wordIndex; });
    return {u8(finalText), mergeOverrides(std::move(ssmlOverrides), std::move(bracketOverrides))};
}

}  // namespace sonaro
