/*
 * Counts words in one pass over the UTF-8 text, adding one at each step from blank to non-blank.
 */
#include "Velto/Services/Transcription/TranscriptionResult.h"

#include <unicode/utf8.h>

#include <cstdint>

#include "runtime/Text.h"

namespace velto {

std::size_t TranscriptionResult::wordCount() const {
    std::size_t count = 0;
    bool inWord = false;
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        // Ill-formed bytes decode to a negative c and count as part of a word; " a  b" gives 2.
        bool blank = c >= 0 && rt::text::isWhitespaceOrNewline(static_cast<char32_t>(c));
        if (!blank && !inWord) ++count;
        inWord = !blank;
    }
    return count;
}

}  // namespace velto
