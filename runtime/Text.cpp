#include "runtime/Text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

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
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

}  // namespace velto::rt::text
