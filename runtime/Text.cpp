/*
 * Text helpers over UTF-8 strings, plus conversions between numbers and text. Functions that
 * depend on character boundaries or white space walk the string forward through one decoder, while
 * case mapping of non-ASCII text goes to UTF-16 and back through ICU. The ASCII helpers work byte
 * by byte. Number formatting uses to_chars and parsing uses a fixed locale, so neither follows the
 * process locale.
 */
#include "runtime/Text.h"

#include <clocale>
#include <cmath>
#include <cstdlib>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>

namespace velto::rt::text {
namespace {

// Decodes the code point at `i` and advances `i`; malformed input gives U+FFFD.
char32_t next(std::string_view s, std::size_t& i) {
    UChar32 c = 0;
    // The macro reads the byte at `pos` before any bounds check, so callers must pass i <
    // s.size(). It moves past at least one byte, which lets their loops end.
    int32_t pos = static_cast<int32_t>(i);
    U8_NEXT_OR_FFFD(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()),
                    c);
    i = static_cast<std::size_t>(pos);
    return static_cast<char32_t>(c);
}

icu::UnicodeString toUnicode(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string toUtf8(const icu::UnicodeString& u) {
    std::string out;
    u.toUTF8String(out);
    return out;
}

template <class Part>
std::string joinedParts(const std::vector<Part>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

}  // namespace

bool isWhitespaceOrNewline(char32_t c) {
    return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

std::string trimmed(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        // Decoding advances a copy, so `begin` stays on the first code point that is not white
        // space.
        std::size_t i = begin;
        if (!isWhitespaceOrNewline(next(s, i))) break;
        begin = i;
    }
    // The end of the last code point that is not white space.
    std::size_t end = begin;
    // UTF-8 is decoded forwards, so the end is found by a full scan: for "a b " it goes to 1, then
    // 3, and the last space leaves it there. Text of white space only has begin == size and gives
    // an empty string.
    for (std::size_t i = begin; i < s.size();)
        if (!isWhitespaceOrNewline(next(s, i))) end = i;
    return std::string(s.substr(begin, end - begin));
}

std::string lowercased(std::string_view s) {
    // Plain ASCII maps byte by byte, as the Unicode mapping would, without the conversions.
    if (std::all_of(s.begin(), s.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return asciiLowercased(s);
    auto u = toUnicode(s);
    u.toLower(icu::Locale::getRoot());
    return toUtf8(u);
}

std::string capitalized(std::string_view s) {
    auto u = toUnicode(s);
    u.toTitle(nullptr, icu::Locale::getRoot());  // word breaks; the rest of each word lower case
    return toUtf8(u);
}

std::size_t graphemeCount(std::string_view s) {
    return graphemeCount(s, std::numeric_limits<std::size_t>::max());
}

std::size_t graphemeCount(std::string_view s, std::size_t atMost) {
    if (s.empty() || atMost == 0) return 0;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Over the UTF-8 itself: no copy of the whole text to UTF-16 for a count that may stop early.
    std::unique_ptr<UText, decltype(&utext_close)> text(
        utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status), &utext_close);
    // Without a break iterator the count falls back to code points, so an e followed by a
    // combining accent counts as 2 instead of 1.
    if (U_FAILURE(status) || !it || !text)
        return std::min<std::size_t>(static_cast<std::size_t>(toUnicode(s).countChar32()), atMost);
    it->setText(text.get(), status);
    if (U_FAILURE(status))
        return std::min<std::size_t>(static_cast<std::size_t>(toUnicode(s).countChar32()), atMost);
    std::size_t count = 0;
    // The iterator starts at boundary 0, so each further boundary closes one grapheme.
    for (int32_t p = it->next(); p != icu::BreakIterator::DONE && count < atMost; p = it->next())
        ++count;
    return count;
}

std::vector<std::string> splitOnWhitespace(std::string_view s) {
    std::vector<std::string> out;
    std::size_t pieceStart = 0;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t at = i;
        if (isWhitespaceOrNewline(next(s, i))) {
            // Runs of white space give no empty pieces: in "a  b" the second space is at 2, where
            // pieceStart already is.
            if (at > pieceStart) out.emplace_back(s.substr(pieceStart, at - pieceStart));
            pieceStart = i;
        }
    }
    // The last piece has no white space after it to close it.
    if (s.size() > pieceStart) out.emplace_back(s.substr(pieceStart));
    return out;
}

std::size_t wordCount(std::string_view s) {
    std::size_t count = 0;
    bool inWord = false;
    for (std::size_t i = 0; i < s.size();) {
        // ASCII (White_Space there: tab to carriage return, and space) needs no decoding.
        const auto byte = static_cast<unsigned char>(s[i]);
        // Both branches advance `i`: the comma expression by one byte, next() by a whole sequence.
        const bool space = byte < 0x80 ? (++i, byte == ' ' || (byte >= '\t' && byte <= '\r'))
                                       : isWhitespaceOrNewline(next(s, i));
        if (!space && !inWord) ++count;
        inWord = !space;
    }
    return count;
}

std::string asciiLowercased(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = asciiLowercased(c);
    return out;
}

std::string asciiUppercased(std::string_view s) {
    std::string out(s);
    // Bytes of multi-byte UTF-8 sequences lie outside a-z and stay as they are.
    for (auto& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool equalIgnoringAsciiCase(std::string_view a, std::string_view b) {
    // The size test must come first, as std::equal reads as many bytes from `b` as `a` has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return asciiLowercased(x) == asciiLowercased(y);
           });
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    return joinedParts(parts, separator);
}

std::string joined(const std::vector<std::string_view>& parts, std::string_view separator) {
    return joinedParts(parts, separator);
}

std::string durationText(double seconds) {
    if (std::isnan(seconds)) return "an unknown time";
    if (seconds < 0) return "-" + durationText(-seconds);
    if (seconds == 0) return "0 s";
    // Past what whole minutes count exactly (and forever): in seconds, as the number reads.
    if (!(seconds < 1e15)) {
        // Three significant digits: 1e15 gives "1e+15 s" and infinity "inf s".
        char text[32];
        const auto end =
            std::to_chars(text, text + sizeof text, seconds, std::chars_format::general, 3).ptr;
        return std::string(text, end) + " s";
    }
    // Each unit is chosen by the rounded value, so 0.9996 becomes "1 s" and not "1000 ms".
    if (std::llround(seconds * 1000) < 1000)
        return std::to_string(std::llround(seconds * 1000)) + " ms";
    // Likewise 59.996 rounds to 6000 hundredths and goes on to "1 min", not "60 s".
    if (std::llround(seconds * 100) < 6000) {
        std::string out = fixedText(seconds, 2);
        // The decimal point stops the trimming, so "10.00" becomes "10." and then "10", while
        // "1.50" becomes "1.5".
        out.erase(out.find_last_not_of('0') + 1);
        if (out.back() == '.') out.pop_back();
        return out + " s";
    }
    // "<large> <unit>" and the remainder in the next smaller unit when there is one.
    const auto twoUnits = [](long long total, const char* large, const char* small) {
        auto out = std::to_string(total / 60) + " " + large;
        if (total % 60) out += " " + std::to_string(total % 60) + " " + small;
        return out;
    };
    // 3599.6 rounds to 3600 and so reads "1 h"; 3725 is 62 minutes, "1 h 2 min".
    if (std::llround(seconds) < 3600) return twoUnits(std::llround(seconds), "min", "s");
    return twoUnits(std::llround(seconds / 60), "h", "min");
}

std::string numberText(double value) {
    char text[32];
    // Without a precision, to_chars writes the shortest text that reads back as the same double.
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return {text, end};
}

double parseCNumber(const char* text, char** end) {
    // Created once and kept for the life of the process; the decimal separator is a point whatever
    // setlocale() chose.
    static const locale_t c = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
    return strtod_l(text, end, c);
}

std::string fixedText(double value, int decimals) {
    // Room for the largest double's 309 digits and the decimals.
    char text[360 + 64];
    // The longest result is a sign, 309 digits, a point and 64 decimals: 375 of the 424
    // characters.
    decimals = std::clamp(decimals, 0, 64);
    const auto [end, ec] =
        std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    return ec == std::errc() ? std::string(text, end) : std::string();
}

}  // namespace velto::rt::text
