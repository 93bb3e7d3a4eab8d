/*
 * Turns the content of a say-as element into the words to be spoken. The interpret method trims
 * the content, normalises the interpretation name and hands over to one helper per kind; dates,
 * times and fractions are then put together from the cardinal, ordinal and year readings. Content
 * that a numeric, date, time or fraction reading cannot make sense of comes back as text instead
 * of raising an error. No state is kept between calls apart from patterns and tables built once.
 */
#include "Sonaro/TTS/Text/SayAsInterpreter.h"

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "Sonaro/TTS/Text/SpellOutFormatter.h"
#include "Sonaro/TTS/Text/TtsTextPreprocessor.h"
#include "Sonaro/TTS/Text/TtsUnicode.h"

namespace sonaro {

using namespace tts;

namespace {

// Falls back to plain digits when the formatter gives no words, so callers can join the result
// without a check.
std::string cardinal(std::int64_t n) {
    auto words = spellOutFormatter().string(n);
    return words ? *words : std::to_string(n);
}

bool endsWith(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The empty first entry makes the month number the index. The lambda in date checks for 1 to 12
// before it reads the table.
const std::array<const char*, 13> monthNames = {
    "",     "January", "February",  "March",   "April",    "May",     "June",
    "July", "August",  "September", "October", "November", "December"};

// The characters of `text` kept by `keep`, as UTF-16.
template <class Keep>
icu::UnicodeString keptCharacters(const icu::UnicodeString& text, Keep keep) {
    // The test looks at the first code point of a grapheme, but the whole grapheme is copied, so
    // combining marks stay with their base character.
    icu::UnicodeString out;
    for (auto [s, e] : graphemeRanges(text))
        if (keep(text.char32At(s))) out.append(text, s, e - s);
    return out;
}

std::string digitsOf(const icu::UnicodeString& text) {
    std::vector<std::string> words;
    for (auto [s, e] : graphemeRanges(text)) {
        // A plain ASCII digit is a single UTF-16 unit, so longer graphemes are skipped. Anything
        // else that is not a digit is dropped as well: "4-2" reads as "four two", and a text
        // without digits gives an empty string.
        if (e - s != 1) continue;
        const UChar c = text.charAt(s);
        if (c >= u'0' && c <= u'9') words.push_back(TtsTextPreprocessor::digitWords()[c - u'0']);
    }
    return join(words, " ");
}

std::string characters(const icu::UnicodeString& text) {
    std::vector<std::string> items;
    // Splitting by grapheme keeps a letter and its combining accent together as one item. Spaces
    // inside the content are items too.
    for (auto [s, e] : graphemeRanges(text)) items.push_back(u8(substring(text, s, e)));
    return join(items, " ");
}

std::string date(const icu::UnicodeString& text, std::optional<std::string_view> format) {
    static const auto digitsPattern = makePattern(u"\\d+");
    std::vector<std::int64_t> numbers;
    // Only the runs of digits matter, so "3/5/2024" and "3-5-2024" read alike. A run that does not
    // parse as a 64-bit number is left out.
    for (const auto& m : allMatches(*digitsPattern, text))
        if (auto n = parseInt64(m.text)) numbers.push_back(*n);
    if (numbers.empty()) return u8(text);
    // A missing or unknown format reads as month, day, year: "3/5/2024" becomes "March fifth
    // twenty twenty-four".
    const std::string key = format ? lowercased(*format) : std::string("mdy");
    auto month = [&](std::int64_t n) -> std::optional<std::string> {
        if (n < 1 || n > 12) return std::nullopt;
        return std::string(monthNames[static_cast<std::size_t>(n)]);
    };
    auto day = [](std::int64_t n) {
        return std::optional<std::string>(SayAsInterpreter::ordinalWords(n));
    };
    auto year = [](std::int64_t n) {
        return std::optional<std::string>(SayAsInterpreter::yearWords(n));
    };
    using Render = std::function<std::optional<std::string>(std::int64_t)>;
    std::vector<Render> order;
    if (key == "dmy")
        order = {day, month, year};
    else if (key == "ymd")
        order = {year, month, day};
    else if (key == "md")
        order = {month, day};
    else if (key == "dm")
        order = {day, month};
    else if (key == "y")
        order = {year};
    else if (key == "m")
        order = {month};
    else if (key == "d")
        order = {day};
    else
        order = {month, day, year};
    // Too few numbers for the format return the text unchanged, while numbers beyond those the
    // format needs are ignored.
    if (numbers.size() < order.size()) return u8(text);
    std::vector<std::string> words;
    for (std::size_t i = 0; i < order.size(); ++i) {
        auto w = order[i](numbers[i]);
        // One part without a reading rejects the whole date, so "13/5/2024" in month-first order
        // comes back as written and is not half spoken.
        if (!w) return u8(text);
        words.push_back(*w);
    }
    return join(words, " ");
}

std::string time(const icu::UnicodeString& text) {
    // A quote mark makes the text a duration, not a clock time: 5'30" reads as "five minutes
    // thirty seconds". This test comes before the one for a colon.
    if (text.indexOf(u'\'') >= 0 || text.indexOf(u'"') >= 0) {
        static const auto minutesPattern = makePattern(u"(\\d+)'");
        static const auto secondsPattern = makePattern(u"(\\d+)\"");
        auto first = [&](const icu::RegexPattern& p) -> std::int64_t {
            auto ms = allMatches(p, text);
            // A missing part counts as 0, and parts of 0 are not spoken. If neither part remains,
            // the text is returned as written.
            if (ms.empty() || !ms[0].group(1)) return 0;
            return parseInt64(*ms[0].group(1)).value_or(0);
        };
        const auto minutes = first(*minutesPattern), seconds = first(*secondsPattern);
        std::vector<std::string> parts;
        if (minutes >= 1)
            parts.push_back(cardinal(minutes) + (minutes == 1 ? " minute" : " minutes"));
        if (seconds >= 1)
            parts.push_back(cardinal(seconds) + (seconds == 1 ? " second" : " seconds"));
        return parts.empty() ? u8(text) : join(parts, " ");
    }
    if (text.indexOf(u':') < 0) return u8(text);
    std::vector<std::int64_t> numbers;
    for (const auto& piece : split(text, u':', true))
        if (auto n = parseInt64(trimSpacesAndTabs(piece))) numbers.push_back(*n);
    if (numbers.size() < 2) return u8(text);
    // Only the first two numbers are read: "7:00" gives "seven o'clock", "7:05" gives "seven oh
    // five" and "7:30" gives "seven thirty". Neither number is checked against the range of a
    // clock.
    const auto h = numbers[0], m = numbers[1];
    if (m == 0) return cardinal(h) + " o'clock";
    if (m >= 1 && m <= 9) return cardinal(h) + " oh " + cardinal(m);
    return cardinal(h) + " " + cardinal(m);
}

std::optional<std::string> simpleFraction(const icu::UnicodeString& text) {
    const auto pieces = split(text, u'/', true);
    if (pieces.size() != 2) return std::nullopt;
    auto a = parseInt64(trimSpacesAndTabs(pieces[0]));
    auto b = parseInt64(trimSpacesAndTabs(pieces[1]));
    // A denominator below 1 is refused here, so fractionWords gets only positive ones from this
    // path.
    if (!a || !b || *b < 1) return std::nullopt;
    return SayAsInterpreter::fractionWords(*a, *b);
}

std::string fraction(const icu::UnicodeString& text) {
    icu::UnicodeString spaced(text);
    spaced.findAndReplace(u"+", u" ");
    const auto pieces = split(spaced, u' ', true);
    // A mixed number is tried first: "2+1/2" and "2 1/2" both give "two and one half". With spaces
    // around the slash, "1 / 2" makes three pieces and is left to simpleFraction, which trims them
    // and gives "one half".
    if (pieces.size() == 2) {
        auto w = parseInt64(pieces[0]);
        auto f = simpleFraction(pieces[1]);
        if (w && f) return cardinal(*w) + " and " + *f;
    }
    if (auto f = simpleFraction(text)) return *f;
    return u8(text);
}

}  // namespace

std::string SayAsInterpreter::cardinalWords(std::string_view text8) {
    const auto text = u16(text8);
    // A decimal number reads with "point" and its digits one by one; dropping the point would
    // read 3.14 as three hundred fourteen.
    static const auto decimal = makePattern(u"^([-+]?)([0-9][0-9,]*)?\\.([0-9]+)$");
    if (auto ms = allMatches(*decimal, text); !ms.empty()) {
        // A number may start with its point: ".5" reads as "zero point five".
        icu::UnicodeString whole = ms[0].group(2).value_or(icu::UnicodeString(u"0"));
        whole.findAndReplace(u",", u"");
        if (auto n = parseInt64(whole)) {
            // The sign is taken from the text and not from the parsed whole part, since the 0 of
            // "-0.5" has no sign to keep. A plus sign is not spoken.
            std::string out = ms[0].group(1) == icu::UnicodeString(u"-") ? "minus " : "";
            out += cardinal(*n) + " point " + digitsOf(*ms[0].group(3));
            return out;
        }
    }
    // Grouping commas and other signs drop out, so "1,234" is read as 1234. The hyphen is kept
    // because it may be the minus sign.
    const auto kept =
        keptCharacters(text, [](UChar32 c) { return isNumericScalar(c) || c == u'-'; });
    if (kept.isEmpty()) return std::string(text8);
    auto n = parseInt64(kept);
    if (!n) return std::string(text8);
    auto words = spellOutFormatter().string(*n);
    return words ? *words : std::string(text8);
}

std::string SayAsInterpreter::ordinalWords(std::int64_t n) {
    static const std::array<const char*, 20> table = {
        "",          "first",     "second",      "third",      "fourth",
        "fifth",     "sixth",     "seventh",     "eighth",     "ninth",
        "tenth",     "eleventh",  "twelfth",     "thirteenth", "fourteenth",
        "fifteenth", "sixteenth", "seventeenth", "eighteenth", "nineteenth"};
    // Numbers above 19 take the cardinal words and change only their ending: 21 goes from
    // "twenty-one" to "twenty-first".
    if (n >= 1 && n <= 19) return table[static_cast<std::size_t>(n)];
    auto words = spellOutFormatter().string(n);
    if (!words) return std::to_string(n) + "th";
    std::string w = *words;
    auto replaceEnd = [&](std::string_view from, std::string_view to) {
        if (!endsWith(w, from)) return false;
        w = w.substr(0, w.size() - from.size()) + std::string(to);
        return true;
    };
    // The last two digits are tested before the last one because 112 ends in "twelve", not in
    // "two"; without this step it would end up as "twelveth".
    const auto lastTwo = n % 100, last = n % 10;
    if ((lastTwo == 11 && replaceEnd("eleven", "eleventh")) ||
        (lastTwo == 12 && replaceEnd("twelve", "twelfth")) ||
        (lastTwo == 13 && replaceEnd("thirteen", "thirteenth")))
        return w;
    // This is for the tens: "thirty" becomes "thirtieth". Other numbers ending in 0, such as 100,
    // fall through to the plain "th" and give "one hundredth".
    if (last == 0 && endsWith(w, "y")) return w.substr(0, w.size() - 1) + "ieth";
    if ((last == 1 && replaceEnd("one", "first")) || (last == 2 && replaceEnd("two", "second")) ||
        (last == 3 && replaceEnd("three", "third")) || (last == 5 && replaceEnd("five", "fifth")) ||
        (last == 8 && replaceEnd("eight", "eighth")) || (last == 9 && replaceEnd("nine", "ninth")))
        return w;
    return w + "th";
}

std::string SayAsInterpreter::yearWords(std::int64_t y) {
    if (y < 1000 || y > 9999) return cardinal(y);
    // Whole thousands and the first nine years after them read as thousands ("the year one
    // thousand", "two thousand five"), not as "ten hundred".
    if (y % 1000 < 10) return cardinal(y);
    // Other years are read as two pairs of digits: 1900 gives "nineteen hundred", 1905 "nineteen
    // oh five" and 2010 "twenty ten". The thousands test above must stay first, or 2000 would
    // become "twenty hundred".
    if (y % 100 == 0) return cardinal(y / 100) + " hundred";
    if (y % 100 < 10) return cardinal(y / 100) + " oh " + cardinal(y % 100);
    return cardinal(y / 100) + " " + cardinal(y % 100);
}

std::string SayAsInterpreter::spellDigits(std::string_view text) {
    return digitsOf(u16(text));
}

// INT64_MIN is left out of the negation because its magnitude does not fit in 64 bits. The
// recursion goes one level deep, as the negated numerator is positive.
std::string SayAsInterpreter::fractionWords(std::int64_t a, std::int64_t b) {
    // A negative numerator is "minus" and the fraction of its magnitude (minus one half).
    if (a < 0 && a != INT64_MIN) return "minus " + fractionWords(-a, b);
    // A denominator of one has no ordinal reading ("three firsts"): three over one.
    if (b == 1) return cardinal(a) + " over one";
    if (b == 2 || b == 4) {
        const char* one = b == 2 ? "half" : "quarter";
        const char* many = b == 2 ? "halves" : "quarters";
        if (a == 1) return std::string("one ") + one;
        return cardinal(a) + " " + many;
    }
    // Other denominators are ordinals, with an "s" unless the numerator is 1: 1/3 gives "one
    // third", 2/3 "two thirds" and 0/5 "zero fifths".
    return cardinal(a) + " " + ordinalWords(b) + (a != 1 ? "s" : "");
}

std::string SayAsInterpreter::interpret(std::string_view content8, std::string_view interpretAs,
                                        std::optional<std::string_view> format) {
    // Case and surrounding blanks of the name do not matter, so " Date " selects the date reading.
    const auto key = u8(trimSpacesAndTabs(lowercased(u16(interpretAs))));
    const auto text = trimSpacesAndTabs(u16(content8));
    if (key == "characters" || key == "spell-out") return characters(text);
    if (key == "cardinal" || key == "number") return cardinalWords(u8(text));
    if (key == "ordinal") {
        // Letters are dropped before parsing, so "21st" is read as 21 and gives "twenty-first".
        const auto kept = keptCharacters(text, isNumericScalar);
        auto n = parseInt64(kept);
        return n && *n >= 0 ? ordinalWords(*n) : u8(text);
    }
    if (key == "digits") return digitsOf(text);
    if (key == "date") return date(text, format);
    if (key == "time") return time(text);
    if (key == "telephone") return digitsOf(keptCharacters(text, isNumericScalar));
    if (key == "fraction") return fraction(text);
    // An unknown interpretation returns the content with its outer blanks, unlike the branches
    // above, which work on the trimmed text.
    return std::string(content8);
}

}  // namespace sonaro
