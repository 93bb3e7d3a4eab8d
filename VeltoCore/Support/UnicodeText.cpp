/*
 * Title-cases, counts and splits UTF-8 text. Title-casing and grapheme counting convert to ICU's
 * UTF-16 strings first, while splitting and word counting walk the bytes one code point at a time.
 * Those two share one white-space rule and must keep sharing it, or the count would differ from
 * the number of pieces.
 */
#include "VeltoCore/Support/UnicodeText.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace velto::core::text {
namespace {

// Decodes the code point at `i` and advances `i`; malformed input gives U+FFFD.
char32_t next(std::string_view s, std::size_t& i) {
    UChar32 c = 0;
    int32_t pos = static_cast<int32_t>(i);
    // Needs i < s.size(), because the macro reads the first byte unchecked. It moves on by at
    // least one byte even on malformed input, so the callers' loops end.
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

}  // namespace

std::string capitalized(std::string_view s) {
    auto u = toUnicode(s);
    u.toTitle(nullptr, icu::Locale::getRoot());  // word breaks; the rest of each word lower case
    return toUtf8(u);
}

std::size_t graphemeCount(std::string_view s) {
    if (s.empty()) return 0;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    auto u = toUnicode(s);
    // Without a break iterator the count is of code points, so "e" plus a combining accent gives 2
    // where the loop below gives 1.
    if (U_FAILURE(status) || !it) return static_cast<std::size_t>(u.countChar32());
    // The iterator reads from u itself, so u must stay alive and unchanged while counting.
    it->setText(u);
    std::size_t count = 0;
    for (int32_t p = it->next(); p != icu::BreakIterator::DONE; p = it->next()) ++count;
    return count;
}

std::vector<std::string> splitOnWhitespace(std::string_view s) {
    std::vector<std::string> out;
    std::size_t pieceStart = 0;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t at = i;
        if (isWhitespaceOrNewline(next(s, i))) {
            // Runs of white space make no empty pieces: in " a  b" the spaces at 0 and 3 find at
            // == pieceStart, and only "a" and "b" are kept.
            if (at > pieceStart) out.emplace_back(s.substr(pieceStart, at - pieceStart));
            pieceStart = i;
        }
    }
    if (s.size() > pieceStart) out.emplace_back(s.substr(pieceStart));
    return out;
}

std::size_t wordCount(std::string_view s) {
    std::size_t count = 0;
    bool inWord = false;
    for (std::size_t i = 0; i < s.size();) {
        // ASCII (White_Space there: tab to carriage return, and space) needs no decoding.
        const auto byte = static_cast<unsigned char>(s[i]);
        // Both branches advance i: the ASCII one through ++i, the other inside next.
        const bool space = byte < 0x80 ? (++i, byte == ' ' || (byte >= '\t' && byte <= '\r'))
                                       : isWhitespaceOrNewline(next(s, i));
        if (!space && !inWord) ++count;
        inWord = !space;
    }
    return count;
}

}  // namespace velto::core::text
