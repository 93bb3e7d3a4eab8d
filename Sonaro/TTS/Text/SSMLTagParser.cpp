/*
 * Replaces phoneme, sub and say-as elements in a text by what is to be spoken and records a
 * phonetic override for each phoneme element replaced. Both process and processMarked go through
 * run, which takes the elements found by parse and builds the output text from left to right. The
 * work is done in UTF-16, so all offsets count UTF-16 units, and the result is turned back into
 * UTF-8 at the end. The two entry points differ in the markers they leave in the text and in the
 * order of the overrides.
 */
#include "Sonaro/TTS/Text/SSMLTagParser.h"

#include <algorithm>

#include "Sonaro/TTS/Text/SayAsInterpreter.h"
#include "Sonaro/TTS/Text/TtsTextPreprocessor.h"
#include "Sonaro/TTS/Text/TtsUnicode.h"
#include "Sonaro/TTS/Text/TtsWordCounter.h"

namespace sonaro {

using namespace tts;

namespace {

// The numbers 0 for phoneme, 1 for sub and 2 for say-as are shared with parseElement and the loop
// in parse, so all three must change together. Group 1 holds the attributes and group 2 the
// content, which cannot contain "<"; this is what rules out nested elements.
const icu::RegexPattern& elementPattern(int kind) {
    static const auto phoneme = makePattern(u"<phoneme\\s+([^>]+)>([^<]*)</phoneme>", true);
    static const auto sub = makePattern(u"<sub\\s+([^>]+)>([^<]*)</sub>", true);
    static const auto sayAs = makePattern(u"<say-as\\s+([^>]+)>([^<]*)</say-as>", true);
    return kind == 0 ? *phoneme : kind == 1 ? *sub : *sayAs;
}

// Picks a prepared pattern by name and returns the value of its first match. A name other than the
// first four selects the format pattern, so a new attribute needs its own pattern and its own
// branch here.
std::optional<std::string> attribute(const icu::UnicodeString& attributes, const char16_t* name) {
    static const auto ph = makePattern(u"\\bph\\s*=\\s*[\"']([^\"']*)[\"']", true);
    static const auto alphabet = makePattern(u"\\balphabet\\s*=\\s*[\"']([^\"']*)[\"']", true);
    static const auto alias = makePattern(u"\\balias\\s*=\\s*[\"']([^\"']*)[\"']", true);
    static const auto interpretAs =
        makePattern(u"\\binterpret-as\\s*=\\s*[\"']([^\"']*)[\"']", true);
    static const auto format = makePattern(u"\\bformat\\s*=\\s*[\"']([^\"']*)[\"']", true);
    const std::u16string_view n(name);
    const auto& p = n == u"ph"             ? *ph
                    : n == u"alphabet"     ? *alphabet
                    : n == u"alias"        ? *alias
                    : n == u"interpret-as" ? *interpretAs
                                           : *format;
    auto ms = allMatches(p, attributes);
    if (ms.empty() || !ms[0].group(1)) return std::nullopt;
    return u8(*ms[0].group(1));
}

// Gives nothing when the required attribute (ph, alias or interpret-as) is missing. The element
// then yields no tag, and run copies it to the output as written.
std::optional<SSMLParsedTag::TagType> parseElement(int kind, const icu::UnicodeString& attributes,
                                                   const icu::UnicodeString& content) {
    if (kind == 0) {
        auto ph = attribute(attributes, u"ph");
        if (!ph) return std::nullopt;
        return SSMLParsedTag::phoneme{attribute(attributes, u"alphabet").value_or("ipa"), *ph,
                                      u8(content)};
    }
    if (kind == 1) {
        auto alias = attribute(attributes, u"alias");
        if (!alias) return std::nullopt;
        return SSMLParsedTag::sub{*alias, u8(content)};
    }
    auto interpretAs = attribute(attributes, u"interpret-as");
    if (!interpretAs) return std::nullopt;
    return SSMLParsedTag::sayAs{*interpretAs, attribute(attributes, u"format"), u8(content)};
}

std::vector<SSMLParsedTag> parse(const icu::UnicodeString& text) {
    std::vector<SSMLParsedTag> tags;
    for (int kind = 0; kind < 3; ++kind)
        for (const auto& m : allMatches(elementPattern(kind), text)) {
            if (!m.group(1) || !m.group(2)) continue;
            if (auto type = parseElement(kind, *m.group(1), *m.group(2)))
                tags.push_back(SSMLParsedTag{std::move(*type), m.start, m.end});
        }
    // The passes above collect the tags kind by kind, so only this sort puts them in text order,
    // the last element first.
    std::stable_sort(tags.begin(), tags.end(),
                     [](const auto& a, const auto& b) { return a.start > b.start; });
    return tags;
}

// Counts from the start of the text on each call. A grapheme that begins at `position` is not fed,
// so a word starting there is not counted.
int wordsBefore(const icu::UnicodeString& text, int32_t position) {
    WordCounter counter(false);
    for (auto [s, e] : graphemeRanges(text)) {
        if (s >= position) break;
        counter.feed(text, s, e);
    }
    return counter.count();
}

struct Processed {
    icu::UnicodeString text;
    std::vector<TtsPhoneticOverride> overrides;  // left to right
    std::vector<int32_t> contentStarts;          // in `text`, one per override
};

Processed run(const icu::UnicodeString& text, bool marked) {
    Processed out;
    auto tags = parse(text);
    // The copying below needs the elements from left to right, while parse returns them from right
    // to left.
    std::reverse(tags.begin(), tags.end());
    int32_t last = 0;
    for (const auto& tag : tags) {
        if (tag.start < last) continue;  // overlaps an element already replaced
        out.text.append(text, last, tag.start - last);
        last = tag.end;
        if (const auto* sub = std::get_if<SSMLParsedTag::sub>(&tag.type)) {
            out.text.append(u16(sub->alias));
        } else if (const auto* sayAs = std::get_if<SSMLParsedTag::sayAs>(&tag.type)) {
            out.text.append(u16(SayAsInterpreter::interpret(
                sayAs->content, sayAs->interpretAs,
                sayAs->format ? std::optional<std::string_view>(*sayAs->format) : std::nullopt)));
        } else {
            const auto& p = std::get<SSMLParsedTag::phoneme>(tag.type);
            // The marker goes in before the length is taken, so the recorded start is that of the
            // content itself and not of the marker. Elements of the other two kinds get no marker.
            if (marked) out.text.append(contentMarker);
            out.contentStarts.push_back(out.text.length());
            out.text.append(u16(p.content));
            out.overrides.push_back(TtsPhoneticOverride{0, SSMLProcessor::phonemeTokens(p.ph),
                                                        TtsTextPreprocessor::scalarTokens(p.ph),
                                                        p.ph, trimSpacesAndTabs(p.content)});
        }
    }
    out.text.append(text, last, text.length() - last);
    // Word indexes are counted in the output, because a replacement can change the number of
    // words. With the alias "World Wide Web" for "WWW", the text "WWW is big" becomes "World Wide
    // Web is big", and an override on "big" gets index 4, not 2.
    for (std::size_t i = 0; i < out.overrides.size(); ++i)
        out.overrides[i].wordIndex = wordsBefore(out.text, out.contentStarts[i]);
    return out;
}

}  // namespace

std::vector<std::string> SSMLProcessor::phonemeTokens(std::string_view ph) {
    const auto trimmed = u8(trimSpacesAndTabs(u16(ph)));
    // Without a space the whole string is one token, so "ab" gives one token and "a b" gives two.
    // An empty string gives a single empty token.
    if (trimmed.find(' ') == std::string::npos) return {trimmed};
    return vocabularytext::splitOnSpaces(trimmed);
}

std::vector<SSMLParsedTag> SSMLProcessor::parseTags(std::string_view text) {
    return parse(u16(text));
}

int SSMLProcessor::countWordsBefore(std::string_view text, int position) {
    return wordsBefore(u16(text), position);
}

SSMLProcessingResult SSMLProcessor::process(std::string_view text) {
    // Without a "<" no element can match, so the text is returned as it is, without the way
    // through UTF-16.
    if (text.find('<') == std::string_view::npos) return {std::string(text), {}};
    auto processed = run(u16(text), false);
    // Recorded last element first, then stably by word index.
    std::reverse(processed.overrides.begin(), processed.overrides.end());
    // The sort keeps the reversed order among equal indexes. Two phoneme elements with the
    // contents "a" and "b" and no space between them both get index 0, and the override of "b"
    // comes first.
    std::stable_sort(processed.overrides.begin(), processed.overrides.end(),
                     [](const auto& a, const auto& b) { return a.wordIndex < b.wordIndex; });
    return {u8(processed.text), std::move(processed.overrides)};
}

SSMLProcessingResult SSMLProcessor::processMarked(std::string_view text) {
    if (text.find('<') == std::string_view::npos) return {std::string(text), {}};
    auto processed = run(u16(text), true);
    return {u8(processed.text), std::move(processed.overrides)};
}

}  // namespace sonaro
