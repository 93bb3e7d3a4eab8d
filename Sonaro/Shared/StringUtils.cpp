/*
 * Splits text into user-perceived characters, measures edit distance over them, and parses whole
 * integers strictly. Characters are brought to composed form (NFC) before comparison, so that
 * different encodings of the same character count as equal. The parser works on bytes alone and
 * does not use ICU.
 */
#include "Sonaro/Shared/StringUtils.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <limits>
#include <memory>

namespace sonaro {

namespace {

// Falls back to the text as given when the normalizer cannot be had or fails, so the caller gets a
// string in either case.
std::string composed(const icu::UnicodeString& s) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    std::string out;
    if (U_FAILURE(status)) {
        s.toUTF8String(out);
        return out;
    }
    icu::UnicodeString normalized = nfc->normalize(s, status);
    (U_FAILURE(status) ? s : normalized).toUTF8String(out);
    return out;
}

}  // namespace

std::vector<std::string> StringUtils::characters(std::string_view text) {
    std::vector<std::string> out;
    if (text.empty()) return out;
    const icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) {
        // Without break rules, fall back to code points.
        for (int32_t i = 0; i < u.length();) {
            // Steps by code point, so a surrogate pair is not cut in half.
            const int32_t next = u.moveIndex32(i, 1);
            out.push_back(composed(icu::UnicodeString(u, i, next - i)));
            i = next;
        }
        return out;
    }
    it->setText(u);
    int32_t start = it->first();
    // Boundaries are UTF-16 offsets into `u`, and each pair of neighbours encloses one character:
    // "e" followed by a combining acute accent comes out as the single element "é".
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next())
        out.push_back(composed(icu::UnicodeString(u, start, end - start)));
    return out;
}

int StringUtils::levenshteinDistance(std::string_view a, std::string_view b) {
    return levenshteinDistanceOfElements(characters(a), characters(b));
}

// Takes text that is already split and does not split it again; each element is only normalized,
// so the distance counts whole elements.
int StringUtils::levenshteinDistanceOfCharacters(const std::vector<std::string>& a,
                                                 const std::vector<std::string>& b) {
    auto normalize = [](const std::vector<std::string>& v) {
        std::vector<std::string> out;
        out.reserve(v.size());
        for (const auto& c : v)
            out.push_back(composed(icu::UnicodeString::fromUTF8(
                icu::StringPiece(c.data(), static_cast<int32_t>(c.size())))));
        return out;
    };
    return levenshteinDistanceOfElements(normalize(a), normalize(b));
}

// Accepts an optional sign followed by ASCII digits and nothing else: "+5" gives 5, while an empty
// text, a lone sign, a space or an overflow gives none.
std::optional<std::int64_t> StringUtils::wholeInt64(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    // Accumulated toward the sign so that the most negative value fits.
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        const int digit = text[i] - '0';
        if (negative) {
            // Checked before the multiplication, because signed overflow is undefined. Division
            // truncates toward zero: at -922337203685477580 a further 8 just fits, giving the
            // minimum, while a 9 moves the bound to -922337203685477579 and is refused.
            if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10)
                return std::nullopt;
            value = value * 10 - digit;
        } else {
            // The mirror case: at 922337203685477580 a further 7 gives the maximum and an 8 is
            // refused.
            if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10)
                return std::nullopt;
            value = value * 10 + digit;
        }
    }
    return value;
}

}  // namespace sonaro
