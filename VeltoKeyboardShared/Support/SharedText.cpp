/*
 * Trims and lower-cases UTF-8 text through ICU, returning new strings and leaving the input alone.
 */
#include "VeltoKeyboardShared/Support/SharedText.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace velto::keyboard::detail {
namespace {

// Decodes the code point at `i` and advances `i`; malformed input gives U+FFFD.
UChar32 next(std::string_view s, std::size_t& i) {
    UChar32 c = 0;
    // ICU counts in int32_t, so the text must stay below 2^31 bytes.
    int32_t pos = static_cast<int32_t>(i);
    U8_NEXT_OR_FFFD(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
    i = static_cast<std::size_t>(pos);
    return c;
}

}  // namespace

std::string trimmed(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t i = begin;
        if (!u_isUWhiteSpace(next(s, i))) break;
        // Moves past whole code points only, so a multi-byte character is never split.
        begin = i;
    }
    // `end` follows the last character that is not white space: "a b  " ends at 3, and all-blank
    // text gives an empty result.
    std::size_t end = begin;
    for (std::size_t i = begin; i < s.size();)
        if (!u_isUWhiteSpace(next(s, i))) end = i;
    return std::string(s.substr(begin, end - begin));
}

std::string lowercased(std::string_view s) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    // The root locale keeps "I" becoming "i" even under Turkish settings.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace velto::keyboard::detail
