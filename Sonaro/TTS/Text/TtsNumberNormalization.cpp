// Number, currency, clock time, year and unit steps of the synthesis preprocessing.
#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "Sonaro/TTS/Text/SayAsInterpreter.h"
#include "Sonaro/TTS/Text/SpellOutFormatter.h"
#include "Sonaro/TTS/Text/TtsNormalizationSteps.h"
#include "Sonaro/TTS/Text/TtsTextPreprocessor.h"
#include "Sonaro/TTS/Text/TtsUnicode.h"

namespace sonaro {

using namespace tts;

namespace {

std::optional<icu::UnicodeString> words(std::int64_t n) {
    auto w = spellOutFormatter().string(n);
    if (!w) return std::nullopt;
    return u16(*w);
}

icu::UnicodeString wordsOr(const icu::UnicodeString& digits) {
    if (auto n = parseInt64(digits))
        if (auto w = words(*n)) return *w;
    return digits;
}

// "one four" for "14": each ASCII digit as its word; other characters are skipped.
icu::UnicodeString digitByDigit(const icu::UnicodeString& digits) {
    icu::UnicodeString out;
    for (int32_t i = 0; i < digits.length(); ++i) {
        const UChar c = digits.charAt(i);
        if (c < u'0' || c > u'9') continue;
        if (!out.isEmpty()) out.append(u' ');
        out.append(u16(TtsTextPreprocessor::digitWords()[c - u'0']));
    }
    return out;
}

struct Currency {
    const char16_t* symbol;
    const char16_t* unit;
    const char16_t* units;
    const char16_t* subUnit;
    const char16_t* subUnits;
};

const Currency* currencyOf(UChar symbol) {
    static const Currency table[] = {{u"$", u"dollar", u"dollars", u"cent", u"cents"},
                                     {u"£", u"pound", u"pounds", u"penny", u"pence"},
                                     {u"€", u"euro", u"euros", u"cent", u"cents"}};
    for (const auto& c : table)
        if (c.symbol[0] == symbol) return &c;
    return nullptr;
}

icu::UnicodeString plural(const icu::UnicodeString& lastWord) {
    icu::UnicodeString out(lastWord);
    if (out.endsWith(u"y")) {
        out.truncate(out.length() - 1);
        return out.append(u"ies");
    }
    return out.append(u"s");
}

// The words with their last word made plural ("nineteen ninety" → "nineteen nineties").
icu::UnicodeString pluralOfLastWord(const icu::UnicodeString& text) {
    const int32_t space = std::max(text.lastIndexOf(u' '), text.lastIndexOf(u'-'));
    icu::UnicodeString head(text, 0, space + 1);
    return head.append(plural(icu::UnicodeString(text, space + 1)));
}

}  // namespace

const std::vector<std::string>& TtsTextPreprocessor::digitWords() {
    static const std::vector<std::string> table = {"zero", "one", "two",   "three", "four",
                                                   "five", "six", "seven", "eight", "nine"};
    return table;
}

namespace tts {

// Digit runs. A search retries a pattern at every digit of a run it does not match, although the
// patterns below can only start where a run starts; on a run of thousands of digits that cost
// dominates. Those patterns end with the alternative "\d++", which takes such a run whole, so
// the search goes on after it; their callbacks keep what that alternative matched.

icu::UnicodeString telephoneStep(const icu::UnicodeString& text) {
    // Ten digits ("(555) 123-4567", "555-123-4567", "+1 555 123 4567") or a local number of
    // seven ("555-1234", the exchange starting with 2-9) are read digit by digit in their
    // groups, not as a range of two numbers.
    if (text.indexOf(u'-') < 0 && text.indexOf(u'.') < 0) return text;
    static const auto pattern = makePattern(
        u"((?<![\\d\\-.])(?:(?:\\+?1[\\s.\\-])?(?:\\(\\d{3}\\)\\s?|\\d{3}[\\-.\\s])\\d{3}[\\-.]"
        u"\\d{4}|[2-9]\\d{2}-\\d{4})(?![\\d\\-]|\\.\\d))"
        u"|\\d++");  // digit runs: see above
    static const auto groups = makePattern(u"\\d+");
    return rewriteMatches(*pattern, text, [](const RegexMatch& m) {
        if (!m.group(1)) return std::optional<icu::UnicodeString>();
        icu::UnicodeString out;
        for (const auto& g : allMatches(*groups, m.text)) {
            if (!out.isEmpty()) out.append(u", ");
            out.append(digitByDigit(g.text));
        }
        return std::optional<icu::UnicodeString>(out);
    });
}

icu::UnicodeString separatorStep(const icu::UnicodeString& text) {
    if (text.indexOf(u',') < 0) return text;
    static const auto pattern = makePattern(u"(?<=\\d),(?=\\d)");
    return replaceAll(*pattern, text, u"");
}

icu::UnicodeString rangeStep(const icu::UnicodeString& text) {
    if (text.indexOf(u'-') < 0) return text;
    // A range starts only where a digit run starts, and the run is taken whole: retrying from
    // every digit inside a run that no "-" follows made the step quadratic in the run.
    static const auto pattern = makePattern(u"(?<!\\d)([\\$£€]?\\d++)-([\\$£€]?\\d+)");
    return replaceAll(*pattern, text, u"$1 to $2");
}

icu::UnicodeString percentStep(const icu::UnicodeString& text) {
    if (text.indexOf(u'%') < 0) return text;
    static const auto pattern = makePattern(u"(?<=\\d) ?%");
    return rewriteMatches(*pattern, text, [&text](const RegexMatch& m) {
        icu::UnicodeString out(u" percent");
        if (m.end < text.length() && u_isalpha(text.char32At(m.end))) out.append(u' ');
        return std::optional(out);
    });
}

icu::UnicodeString signStep(const icu::UnicodeString& text) {
    if (text.indexOf(u'-') < 0 && text.indexOf(u'\u2212') < 0) return text;
    // A hyphen or minus sign before a number, where no word, number or other dash touches it
    // from the left, is the number's sign: "-5", "to -20.", "(−3)". "5-10" was a range by now,
    // and "COVID-19" or "x-1" keep their hyphen.
    static const auto pattern = makePattern(u"(?<![\\w\\-\\u2212])[\\-\\u2212](?=[\\$£€]?\\d)");
    return replaceAll(*pattern, text, u"minus ");
}

icu::UnicodeString currencyStep(const icu::UnicodeString& text) {
    static const auto pattern = makePattern(
        u"([\\$£€])(\\d+)(?:\\.(\\d+))?((?:\\ (?:hundred|thousand|million|billion|trillion))*)\\b");
    return rewriteMatches(
        *pattern, text, [](const RegexMatch& m) -> std::optional<icu::UnicodeString> {
            const Currency* currency = currencyOf(m.group(1)->charAt(0));
            if (!currency) return std::nullopt;
            auto amount = parseInt64(*m.group(2));
            if (!amount) return std::nullopt;
            const icu::UnicodeString main = words(*amount).value_or(*m.group(2));
            const auto& fraction = m.group(3);
            const icu::UnicodeString scale = m.group(4).value_or(icu::UnicodeString());
            icu::UnicodeString out(main);
            // A scaled amount or a fraction of more than two digits is a number of units:
            // "$2.5 billion" is two point five billion dollars.
            if (!scale.isEmpty() || (fraction && fraction->length() > 2)) {
                if (fraction) out.append(u" point ").append(digitByDigit(*fraction));
                return out.append(scale).append(u' ').append(currency->units);
            }
            out.append(u' ').append(*amount == 1 ? currency->unit : currency->units);
            if (fraction) {
                // One digit after the point is tens of sub-units: $1.5 is fifty cents.
                auto sub = parseInt64(*fraction).value_or(0);
                if (fraction->length() == 1) sub *= 10;
                if (sub != 0) {
                    out.append(u" and ").append(words(sub).value_or(u16(std::to_string(sub))));
                    out.append(u' ').append(sub == 1 ? currency->subUnit : currency->subUnits);
                }
            }
            return out;
        });
}

namespace {

// "1 hour", "30 minutes": the count in digits (the integer step reads it) and the unit.
icu::UnicodeString counted(std::int64_t n, const char16_t* unit) {
    icu::UnicodeString out = u16(std::to_string(n));
    out.append(u' ').append(unit);
    if (n != 1) out.append(u's');
    return out;
}

// "1:30:45" as "1 hour 30 minutes and 45 seconds"; parts of zero are left out.
icu::UnicodeString durationReading(std::int64_t hours, std::int64_t minutes, std::int64_t seconds) {
    std::vector<icu::UnicodeString> parts;
    if (hours) parts.push_back(counted(hours, u"hour"));
    if (minutes) parts.push_back(counted(minutes, u"minute"));
    if (seconds || parts.empty()) parts.push_back(counted(seconds, u"second"));
    icu::UnicodeString out;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) out.append(k + 1 == parts.size() ? u" and " : u" ");
        out.append(parts[k]);
    }
    return out;
}

// "13:45" as "13 45", "9:05" as "9 oh 5", a full hour as "3 o'clock" or on the twenty-four-hour
// clock "13 hundred".
icu::UnicodeString timeOfDayReading(std::int64_t hour, std::int64_t minute) {
    icu::UnicodeString out = u16(std::to_string(hour));
    if (minute == 0) return out.append(hour >= 1 && hour <= 12 ? u" o'clock" : u" hundred");
    return out.append(minute > 9 ? u" " : u" oh ").append(u16(std::to_string(minute)));
}

// The word, lowercased, that ends before `at`, past spaces and a label's colon ("Duration:
// 1:30:00").
icu::UnicodeString wordBefore(const icu::UnicodeString& text, int32_t at) {
    int32_t end = at;
    while (end > 0 && (u_isspace(text.charAt(end - 1)) || text.charAt(end - 1) == u':')) --end;
    int32_t start = end;
    while (start > 0 && u_isalpha(text.charAt(start - 1))) --start;
    return lowercased(icu::UnicodeString(text, start, end - start));
}
// The word, lowercased, that starts after `at`, past spaces.
icu::UnicodeString wordAfter(const icu::UnicodeString& text, int32_t at) {
    int32_t start = at;
    while (start < text.length() && u_isspace(text.charAt(start))) ++start;
    int32_t end = start;
    while (end < text.length() && u_isalpha(text.charAt(end))) ++end;
    return lowercased(icu::UnicodeString(text, start, end - start));
}

bool among(const icu::UnicodeString& word, std::initializer_list<const char16_t*> words) {
    return std::any_of(words.begin(), words.end(), [&](const char16_t* w) { return word == w; });
}

// Whether "am" or "pm" follows `at` past spaces, in either case, with or without points
// ("9:30:00 a.m.", "9:30:00 P.M.").
bool meridiemAfter(const icu::UnicodeString& text, int32_t at) {
    const auto letter = [&](UChar32 c) {
        return at < text.length() && u_tolower(text.charAt(at)) == c;
    };
    while (at < text.length() && u_isspace(text.charAt(at))) ++at;
    if (!letter(u'a') && !letter(u'p')) return false;
    if (++at < text.length() && text.charAt(at) == u'.') ++at;
    if (!letter(u'm')) return false;
    return ++at >= text.length() || !u_isalnum(text.char32At(at));
}

// Whether h:mm:ss at [start, end) of `text` is a time of day rather than a length: after "at",
// "by", "until" or "from", or before "am" or "pm", one always is; with a two-digit hour
// ("09:30:00", "14:05:30") one is unless a word beside it speaks of a length ("took 02:15:30",
// "01:30:00 long"). After "for" only a zero-padded hour is one ("an alarm for 07:30:00"): a zero
// hour there is a timer's length ("for 00:45:00"), as is any other hour ("for 10:30:00").
bool isTimeOfDay(const icu::UnicodeString& text, int32_t start, int32_t end,
                 const icu::UnicodeString& hourDigits) {
    const auto before = wordBefore(text, start);
    const auto after = wordAfter(text, end);
    if (among(before, {u"at", u"by", u"until", u"from"}) || meridiemAfter(text, end)) return true;
    if (hourDigits.length() != 2 || among(after, {u"long", u"elapsed", u"remaining"})) return false;
    if (before == u"for") return hourDigits.charAt(0) == u'0' && hourDigits.charAt(1) != u'0';
    return !among(before, {u"in", u"took", u"takes", u"lasted", u"lasts", u"lasting", u"duration",
                           u"length", u"runtime", u"elapsed"});
}

}  // namespace

icu::UnicodeString clockStep(const icu::UnicodeString& input) {
    if (input.indexOf(u':') < 0) return input;
    // An am or pm written onto a time ("9:30am", "9:30:00a.m.") is set apart from it first, so
    // that the time is matched whole and read as "9:30 am" is.
    static const auto attached = makePattern(u"(?<=\\d:[0-5]\\d)(?=[AaPp]\\.?[Mm]\\b)");
    const auto text = replaceAll(*attached, input, u" ");
    // h:mm:ss is a duration unless it is a time of day (isTimeOfDay), read as hh:mm and its
    // seconds; twelve- and twenty-four-hour times are read with or without a leading zero
    // ("09:30", "13:45", "24:00"); two numbers whose second is not a two-digit minute are a
    // ratio ("3:1", "16:9", "1:100"). A number another colon joins on either side belongs to a
    // longer form ("1:2:3") and is left as it is.
    static const auto pattern = makePattern(
        u"\\b(?<!\\d:)(?:(\\d{1,2}):([0-5]\\d):([0-5]\\d)"
        u"|((?:[01]?\\d|2[0-3]):[0-5]\\d|24:00)"
        u"|(\\d{1,3}):(\\d|\\d{3,}))\\b(?!:\\d)"
        u"|\\d++");  // digit runs: see above
    return rewriteMatches(
        *pattern, text, [&text](const RegexMatch& m) -> std::optional<icu::UnicodeString> {
            if (m.group(1)) {
                const auto hours = parseInt64(*m.group(1));
                const auto minutes = parseInt64(*m.group(2));
                const auto seconds = parseInt64(*m.group(3));
                if (!hours || !minutes || !seconds) return std::nullopt;
                const bool onTheClock =
                    *hours <= 23 || (*hours == 24 && *minutes == 0 && *seconds == 0);
                if (!onTheClock || !isTimeOfDay(text, m.start, m.end, *m.group(1)))
                    return durationReading(*hours, *minutes, *seconds);
                auto out = timeOfDayReading(*hours, *minutes);
                if (*seconds) out.append(u" and ").append(counted(*seconds, u"second"));
                return out;
            }
            if (m.group(5)) {
                const auto first = parseInt64(*m.group(5));
                const auto second = parseInt64(*m.group(6));
                if (!first || !second) return std::nullopt;
                return u16(std::to_string(*first)).append(u" to ").append(u16(std::to_string(*second)));
            }
            if (!m.group(4)) return std::nullopt;
            const auto parts = split(m.text, u':', false);
            if (parts.size() != 2 || parts[0].isEmpty() || parts[1].isEmpty()) return std::nullopt;
            auto hour = parseInt64(parts[0]);
            auto minute = parseInt64(parts[1]);
            if (!hour || !minute) return std::nullopt;
            return timeOfDayReading(*hour, *minute);
        });
}

icu::UnicodeString decimalStep(const icu::UnicodeString& text) {
    if (text.indexOf(u'.') < 0) return text;
    static const auto pattern =
        makePattern(u"(\\b\\d*+\\.\\d++(?=\\s|[a-zA-Z]|$))|\\d++");  // digit runs: see above
    return rewriteMatches(
        *pattern, text, [&text](const RegexMatch& m) -> std::optional<icu::UnicodeString> {
            if (!m.group(1)) return std::nullopt;
            const auto parts = split(m.text, u'.', false);
            if (parts.size() != 2) return std::nullopt;
            icu::UnicodeString out = parts[0].isEmpty() ? icu::UnicodeString() : wordsOr(parts[0]);
            out.append(u" point ").append(digitByDigit(parts[1]));
            if (m.end < text.length() && u_isalpha(text.char32At(m.end))) out.append(u' ');
            return out;
        });
}

icu::UnicodeString yearStep(const icu::UnicodeString& text) {
    // Decades: "the 1990s" is the nineteen nineties, "the '80s" the eighties.
    static const auto decades = makePattern(u"\\b(\\d{3}0)s\\b|(?<![\\w'])'?(\\d0)s\\b");
    // A four-digit number after a word that introduces a year reads as a year: "born in 1990",
    // "since 1999", "the year 1000".
    static const auto years = makePattern(
        u"\\b(in|since|until|till|during|circa|from|year)(\\s+)(\\d{4})\\b(?![.,]\\d)", true);
    const icu::UnicodeString out =
        text.indexOf(u"0s") < 0 ? text : rewriteMatches(*decades, text, [](const RegexMatch& m) {
            if (m.group(1)) {
                const auto y = parseInt64(*m.group(1));
                if (!y || *y < 1000) return std::optional<icu::UnicodeString>();
                return std::optional(pluralOfLastWord(u16(SayAsInterpreter::yearWords(*y))));
            }
            const auto n = parseInt64(*m.group(2));
            if (!n || *n < 10) return std::optional<icu::UnicodeString>();
            return std::optional(pluralOfLastWord(wordsOr(*m.group(2))));
        });
    return rewriteMatches(
        *years, out, [](const RegexMatch& m) -> std::optional<icu::UnicodeString> {
            const auto y = parseInt64(*m.group(3));
            const bool yearWord = lowercased(*m.group(1)) == icu::UnicodeString(u"year");
            if (!y || (!yearWord && (*y < 1100 || *y > 2099))) return std::nullopt;
            return icu::UnicodeString(*m.group(1))
                .append(*m.group(2))
                .append(u16(SayAsInterpreter::yearWords(*y)));
        });
}

icu::UnicodeString unitStep(const icu::UnicodeString& text,
                            const std::vector<TtsTextPreprocessor::Unit>& table) {
    static const icu::UnicodeString numberWords = [] {
        const char16_t* list[] = {u"zero",    u"one",     u"two",       u"three",    u"four",
                                  u"five",    u"six",     u"seven",     u"eight",    u"nine",
                                  u"ten",     u"eleven",  u"twelve",    u"thirteen", u"fourteen",
                                  u"fifteen", u"sixteen", u"seventeen", u"eighteen", u"nineteen",
                                  u"twenty",  u"thirty",  u"forty",     u"fifty",    u"sixty",
                                  u"seventy", u"eighty",  u"ninety",    u"hundred",  u"thousand",
                                  u"million", u"billion", u"trillion",  u"point"};
        icu::UnicodeString joined;
        for (const auto* w : list) {
            if (!joined.isEmpty()) joined.append(u'|');
            joined.append(escapePattern(w));
        }
        return joined;
    }();
    // One pattern per pass for the whole table (the abbreviations as alternatives, longest
    // first), so that a table costs two scans of the text instead of two per entry.
    struct Compiled {
        std::unique_ptr<icu::RegexPattern> digits, words, partNames;
    };
    static std::mutex mutex;
    static std::map<const void*, Compiled> cache;
    const Compiled* compiled = nullptr;
    {
        std::lock_guard lock(mutex);
        auto& entry = cache[&table];
        if (!entry.digits) {
            auto alternatives = [&](bool attached) {
                std::vector<icu::UnicodeString> list;
                for (const auto& unit : table)
                    if (unit.attachedOnly == attached)
                        list.push_back(escapePattern(u16(unit.abbreviation)));
                std::stable_sort(list.begin(), list.end(), [](const auto& x, const auto& y) {
                    return x.length() > y.length();
                });
                icu::UnicodeString joined;
                for (const auto& a : list) {
                    if (!joined.isEmpty()) joined.append(u'|');
                    joined.append(a);
                }
                return joined;
            };
            const auto spaced = alternatives(false), attached = alternatives(true);
            // The amount: a proper fraction, after a whole number or not ("3/4 cup",
            // "1 1/2 hr"), or a number.
            icu::UnicodeString digits(
                u"\\b(?:(?<![/.])((?:\\d{1,3}\\s+)?[1-9]/(?:10|[2-9]))|(\\d++(?:\\.\\d++)?))"
                u"(?:\\s*(");
            digits.append(spaced).append(u")");
            if (!attached.isEmpty()) digits.append(u"|(").append(attached).append(u")");
            entry.digits = makePattern(digits.append(u")\\b|\\d++"));  // digit runs: see above
            entry.words =
                makePattern(icu::UnicodeString(u"\\b((?:") + numberWords + u")(?:\\s+(?:" +
                                numberWords + u"))*)\\s+(" + spaced + u")\\b",
                            true);
            // A part of one unit written with the unit's name, either number ("3/4 cups"); a
            // whole number before it is matched so as to be left to the fraction step.
            std::vector<icu::UnicodeString> names;
            for (const auto& unit : table)
                for (const auto* name : {&unit.name, &unit.plural})
                    if (std::find(names.begin(), names.end(), u16(*name)) == names.end())
                        names.push_back(u16(*name));
            std::stable_sort(names.begin(), names.end(), [](const auto& x, const auto& y) {
                return x.length() > y.length();
            });
            icu::UnicodeString partNames(
                u"\\b(?<![/.])(\\d{1,3}\\s+)?([1-9]/(?:10|[2-9]))\\s+(");
            for (std::size_t k = 0; k < names.size(); ++k)
                partNames.append(k ? u"|" : u"").append(escapePattern(names[k]));
            entry.partNames = makePattern(partNames.append(u")\\b"));
        }
        compiled = &entry;
    }
    auto unitOf = [&](const icu::UnicodeString& abbreviation,
                      bool foldCase) -> const TtsTextPreprocessor::Unit* {
        for (const auto& unit : table) {
            const auto a = u16(unit.abbreviation);
            if (foldCase ? a.caseCompare(abbreviation, U_FOLD_CASE_DEFAULT) == 0
                         : a == abbreviation)
                return &unit;
        }
        return nullptr;
    };
    // A part of one unit is "of a cup", "of an hour".
    auto partOf = [](icu::UnicodeString amount, const TtsTextPreprocessor::Unit& unit) {
        const bool vowel = std::string_view("aeiou").find(unit.name.front()) !=
                               std::string_view::npos ||
                           unit.name.rfind("hour", 0) == 0;
        return amount.append(vowel ? u" of an " : u" of a ").append(u16(unit.name));
    };
    icu::UnicodeString out = rewriteMatches(*compiled->digits, text, [&](const RegexMatch& m) {
        if (!m.group(1) && !m.group(2)) return std::optional<icu::UnicodeString>();
        const auto& matched = m.group(3) ? m.group(3) : m.group(4);
        const auto* unit = matched ? unitOf(*matched, false) : nullptr;
        if (!unit) return std::optional<icu::UnicodeString>();
        if (m.group(1)) {
            // "1 1/2" is more than one. The numerator has one digit: in a fraction without a
            // whole number "/" comes second.
            icu::UnicodeString amount(*m.group(1));
            if (amount.indexOf(u'/') == 1) return std::optional(partOf(amount, *unit));
            return std::optional(amount.append(u' ').append(u16(unit->plural)));
        }
        const auto d = u8(*m.group(2));
        char* end = nullptr;
        const double value = std::strtod(d.c_str(), &end);
        const bool one = end && *end == '\0' && value == 1.0;
        return std::optional(icu::UnicodeString(*m.group(2))
                                 .append(u' ')
                                 .append(u16(one ? unit->name : unit->plural)));
    });
    if (out.indexOf(u'/') >= 0)
        out = rewriteMatches(*compiled->partNames, out, [&](const RegexMatch& m) {
            if (m.group(1)) return std::optional<icu::UnicodeString>();
            for (const auto& unit : table)
                if (u16(unit.name) == *m.group(3) || u16(unit.plural) == *m.group(3))
                    return std::optional(partOf(*m.group(2), unit));
            return std::optional<icu::UnicodeString>();
        });
    return rewriteMatches(*compiled->words, out, [&](const RegexMatch& m) {
        const auto* unit = m.group(2) ? unitOf(*m.group(2), true) : nullptr;
        if (!unit) return std::optional<icu::UnicodeString>();
        const bool one = lowercased(*m.group(1)) == icu::UnicodeString(u"one");
        return std::optional(icu::UnicodeString(*m.group(1))
                                 .append(u' ')
                                 .append(u16(one ? unit->name : unit->plural)));
    });
}

icu::UnicodeString fractionStep(const icu::UnicodeString& text) {
    if (text.indexOf(u'/') < 0) return text;
    // Only a proper fraction with a denominator up to ten, standing alone, and after a whole
    // number of up to three digits ("1 1/2"): "24/7", "9/11", "1/2/2020" and "a1/2" keep their
    // slash.
    static const auto pattern = makePattern(
        u"(?<![\\w/.])(?:(\\d{1,3})\\s+)?([1-9])/([2-9]|10)(?![\\w/]|[.,]\\d)"
        u"|\\d++");  // digit runs: see above
    static const char16_t* const denominators[][2] = {
        {u"half", u"halves"},    {u"third", u"thirds"}, {u"quarter", u"quarters"},
        {u"fifth", u"fifths"},   {u"sixth", u"sixths"}, {u"seventh", u"sevenths"},
        {u"eighth", u"eighths"}, {u"ninth", u"ninths"}, {u"tenth", u"tenths"}};
    return rewriteMatches(
        *pattern, text, [](const RegexMatch& m) -> std::optional<icu::UnicodeString> {
            if (!m.group(2)) return std::nullopt;
            const auto numerator = parseInt64(*m.group(2));
            const auto denominator = parseInt64(*m.group(3));
            if (!numerator || !denominator || *numerator >= *denominator) return std::nullopt;
            const auto* names = denominators[*denominator - 2];
            // After a whole number one part is "a half": "one and a half", "two and a quarter".
            if (m.group(1)) {
                auto out = wordsOr(*m.group(1)).append(u" and ");
                if (*numerator == 1) return out.append(u"a ").append(names[0]);
                return out.append(wordsOr(*m.group(2))).append(u' ').append(names[1]);
            }
            return wordsOr(*m.group(2)).append(u' ').append(names[*numerator == 1 ? 0 : 1]);
        });
}

icu::UnicodeString integerStep(const icu::UnicodeString& text) {
    static const auto pattern = makePattern(u"\\b\\d+\\b");
    return rewriteMatches(*pattern, text,
                          [](const RegexMatch& m) -> std::optional<icu::UnicodeString> {
                              auto n = parseInt64(m.text);
                              if (!n) return std::nullopt;
                              return words(*n);
                          });
}

}  // namespace tts

namespace {

std::vector<TtsTextPreprocessor::Unit> units(
    std::initializer_list<std::tuple<const char*, const char*, bool>> entries) {
    std::vector<TtsTextPreprocessor::Unit> out;
    for (const auto& [abbreviation, name, attachedOnly] : entries)
        out.push_back({abbreviation, name, TtsTextPreprocessor::pluralizeUnit(name), attachedOnly});
    return out;
}

}  // namespace

const std::vector<TtsTextPreprocessor::Unit>& TtsTextPreprocessor::massUnits() {
    static const auto table = units({{"g", "gram", false},
                                     {"kg", "kilogram", false},
                                     {"mg", "milligram", false},
                                     {"lb", "pound", false},
                                     {"lbs", "pound", false},
                                     {"oz", "ounce", false},
                                     {"t", "ton", false},
                                     {"ton", "ton", false}});
    return table;
}

const std::vector<TtsTextPreprocessor::Unit>& TtsTextPreprocessor::volumeUnits() {
    static const auto table = units({{"ml", "milliliter", false},
                                     {"l", "liter", false},
                                     {"cl", "centiliter", false},
                                     {"dl", "deciliter", false},
                                     {"fl oz", "fluid ounce", false},
                                     {"cup", "cup", false},
                                     {"pt", "pint", false},
                                     {"qt", "quart", false},
                                     {"gal", "gallon", false},
                                     {"tsp", "teaspoon", false},
                                     {"tbsp", "tablespoon", false}});
    return table;
}

const std::vector<TtsTextPreprocessor::Unit>& TtsTextPreprocessor::lengthUnits() {
    // "in" is also the preposition: "born in 1990 in Paris", "one in ten" and "point in time"
    // keep it; only "12in" is inches.
    static const auto table = units({{"mm", "millimeter", false},
                                     {"cm", "centimeter", false},
                                     {"m", "meter", false},
                                     {"km", "kilometer", false},
                                     {"in", "inch", true},
                                     {"ft", "foot", false},
                                     {"yd", "yard", false},
                                     {"mi", "mile", false}});
    return table;
}

const std::vector<TtsTextPreprocessor::Unit>& TtsTextPreprocessor::temperatureUnits() {
    static const auto table = units({{"°C", "degree Celsius", false},
                                     {"°F", "degree Fahrenheit", false},
                                     {"°K", "degree Kelvin", false},
                                     {"C", "degree Celsius", false},
                                     {"F", "degree Fahrenheit", false}});
    return table;
}

const std::vector<TtsTextPreprocessor::Unit>& TtsTextPreprocessor::timeUnits() {
    static const auto table = units({{"s", "second", false},
                                     {"sec", "second", false},
                                     {"min", "minute", false},
                                     {"hr", "hour", false},
                                     {"h", "hour", false}});
    return table;
}

std::string TtsTextPreprocessor::pluralizeUnit(std::string_view name8) {
    const std::string name(name8);
    auto endsWith = [&](std::string_view s) {
        return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
    };
    if (name == "foot") return "feet";
    // "degree Celsius": the degree is counted, not the scale.
    if (name.rfind("degree ", 0) == 0) return "degrees" + name.substr(6);
    if (endsWith("s") || endsWith("x") || endsWith("ch") || endsWith("sh")) return name + "es";
    if (endsWith("y") && name.size() > 1) {
        const char before = name[name.size() - 2];
        if (std::string_view("aeiou").find(before) != std::string_view::npos) return name + "s";
        return name.substr(0, name.size() - 1) + "ies";
    }
    if (endsWith("fe")) return name.substr(0, name.size() - 2) + "ves";
    if (endsWith("f")) return name.substr(0, name.size() - 1) + "ves";
    return name + "s";
}

std::string TtsTextPreprocessor::normalizeTelephoneNumbers(std::string_view text) {
    return u8(telephoneStep(u16(text)));
}
std::string TtsTextPreprocessor::normalizeCurrency(std::string_view text) {
    return u8(currencyStep(u16(text)));
}
std::string TtsTextPreprocessor::normalizeClockTimes(std::string_view text) {
    return u8(clockStep(u16(text)));
}
std::string TtsTextPreprocessor::normalizeDecimals(std::string_view text) {
    return u8(decimalStep(u16(text)));
}
std::string TtsTextPreprocessor::normalizeYears(std::string_view text) {
    return u8(yearStep(u16(text)));
}
std::string TtsTextPreprocessor::normalizeUnits(std::string_view text,
                                                const std::vector<Unit>& table) {
    return u8(unitStep(u16(text), table));
}
std::string TtsTextPreprocessor::normalizeIntegers(std::string_view text) {
    return u8(integerStep(u16(text)));
}

}  // namespace sonaro
