#include "runtime/Text.h"

#include <cmath>
#include <cstdio>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace velto::rt::text {
namespace {

// Decodes the code point at `i` and advances `i`; malformed input gives U+FFFD.
char32_t next(std::string_view s, std::size_t& i) {
    UChar32 c = 0;
    int32_t pos = static_cast<int32_t>(i);
    U8_NEXT_OR_FFFD(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()),
                    c);
    i = static_cast<std::size_t>(pos);
    return static_cast<char32_t>(c);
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
        std::size_t i = begin;
        if (!isWhitespaceOrNewline(next(s, i))) break;
        begin = i;
    }
    // The end of the last code point that is not white space.
    std::size_t end = begin;
    for (std::size_t i = begin; i < s.size();)
        if (!isWhitespaceOrNewline(next(s, i))) end = i;
    return std::string(s.substr(begin, end - begin));
}

std::string lowercased(std::string_view s) {
    auto u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string asciiLowercased(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = asciiLowercased(c);
    return out;
}

bool equalIgnoringAsciiCase(std::string_view a, std::string_view b) {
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
        char text[32];
        std::snprintf(text, sizeof text, "%.3g s", seconds);
        return text;
    }
    if (std::llround(seconds * 1000) < 1000)
        return std::to_string(std::llround(seconds * 1000)) + " ms";
    if (std::llround(seconds * 100) < 6000) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", seconds);
        std::string out(text);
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
    if (std::llround(seconds) < 3600) return twoUnits(std::llround(seconds), "min", "s");
    return twoUnits(std::llround(seconds / 60), "h", "min");
}

}  // namespace velto::rt::text
