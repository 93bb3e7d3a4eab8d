/*
 * Compares and searches text through ICU for sorting and for text predicates. Ordering runs
 * through collators kept per thread: one that ignores case, one that breaks ties, and last a plain
 * byte comparison. Searching takes a cheap ASCII route where both texts allow it; otherwise it
 * converts UTF-8 to UTF-16, folds the case and looks for the folded needle. The fold that
 * searchFold returns must stay the one textContains applies, because an index built from one is
 * expected to give the same matches as the other.
 */
#include "platform/persistence/TextComparison.h"

#include <unicode/ucol.h>
#include <unicode/uloc.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "runtime/Text.h"
namespace velto::platform::persistence {
namespace {

// Collators are cheap to use but not to open; each thread keeps its own pair.
class Collators {
public:
    Collators() {
        const char* locale = uloc_getDefault();
        // ICU maps the "C"/"POSIX" locale to en_US_POSIX, whose collation is plain code point
        // order; the root collation gives the behaviour a user expects there.
        if (!locale || std::strcmp(locale, "en_US_POSIX") == 0) locale = "";
        // Secondary strength sees base letters and accents but not case; the tertiary collator
        // below adds case and is consulted when this one reports a tie.
        primary_ = open(locale, UCOL_SECONDARY);
        tieBreak_ = open(locale, UCOL_TERTIARY);
    }
    ~Collators() {
        if (primary_) ucol_close(primary_);
        if (tieBreak_) ucol_close(tieBreak_);
    }
    // A copy would close the same two collators a second time.
    Collators(const Collators&) = delete;
    Collators& operator=(const Collators&) = delete;

    UCollator* primary() const { return primary_; }
    UCollator* tieBreak() const { return tieBreak_; }

private:
    // Falls back to the root collation when the locale can't be opened, and returns null when that
    // fails too; collate then reports a tie and the byte comparison decides.
    static UCollator* open(const char* locale, UColAttributeValue strength) {
        UErrorCode status = U_ZERO_ERROR;
        UCollator* c = ucol_open(locale, &status);
        if (U_FAILURE(status)) {
            if (c) ucol_close(c);
            status = U_ZERO_ERROR;
            c = ucol_open("", &status);
            if (U_FAILURE(status)) return nullptr;
        }
        ucol_setStrength(c, strength);
        ucol_setAttribute(c, UCOL_NUMERIC_COLLATION, UCOL_ON, &status);
        return c;
    }

    UCollator* primary_ = nullptr;
    UCollator* tieBreak_ = nullptr;
};

Collators& collators() {
    // Created on a thread's first comparison and closed when the thread ends, so no lock is
    // needed. The default locale is read at that moment; a later change doesn't reach a thread
    // that already has its pair.
    thread_local Collators instance;
    return instance;
}

// Returns 0 for a tie and also for a missing collator or an ICU error, so the caller moves on to
// its next criterion.
int collate(UCollator* c, std::string_view a, std::string_view b) {
    if (!c) return 0;
    UErrorCode status = U_ZERO_ERROR;
    auto r = ucol_strcollUTF8(c, a.data(), static_cast<int32_t>(a.size()), b.data(),
                              static_cast<int32_t>(b.size()), &status);
    if (U_FAILURE(status)) return 0;
    return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
}

std::u16string toUtf16(std::string_view text) {
    // UTF-16 never needs more units than UTF-8 has bytes; the extra one is for the terminator. "é"
    // is 2 bytes, gets 3 units and is cut to 1.
    std::u16string out(text.size() + 1, u'\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, text.data(),
                         static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return {};
    out.resize(static_cast<std::size_t>(length));
    return out;
}

std::u16string foldCase(const std::u16string& text) {
    if (text.empty()) return text;
    std::u16string out(text.size() * 3 + 1, u'\0');  // a fold can grow a text up to threefold
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = u_strFoldCase(out.data(), static_cast<int32_t>(out.size()), text.data(),
                                   static_cast<int32_t>(text.size()), U_FOLD_CASE_DEFAULT, &status);
    // On failure the text goes back unfolded, so a search then still finds exact matches.
    if (U_FAILURE(status)) return text;
    out.resize(static_cast<std::size_t>(length));
    return out;
}

}  // namespace

// Each stage runs only if the one before it ties. "File2" and "file10" are settled by the first
// collator, since 2 is below 10. "01" and "1" tie in both collators, and the bytes then put "01"
// first.
std::strong_ordering localizedStandardCompare(std::string_view a, std::string_view b) {
    auto& c = collators();
    int r = collate(c.primary(), a, b);
    if (r == 0) r = collate(c.tieBreak(), a, b);
    if (r == 0) r = a.compare(b);
    return r < 0   ? std::strong_ordering::less
           : r > 0 ? std::strong_ordering::greater
                   : std::strong_ordering::equal;
}

namespace {

bool isAscii(std::string_view text) {
    // The bytes are read as unsigned; where char is signed, a byte from 0x80 up would be negative
    // and pass the test.
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

}  // namespace

bool textContains(std::string_view haystack, std::string_view needle, TextMatch match) {
    if (needle.empty()) return true;
    if (match == TextMatch::caseSensitive) return haystack.find(needle) != std::string_view::npos;
    // Plain ASCII on both sides folds to ASCII lower case; anything else (where a letter
    // outside ASCII may fold into one, as the Kelvin sign does) takes the full Unicode fold.
    if (isAscii(haystack) && isAscii(needle))
        return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                           [](char a, char b) {
                               return rt::text::asciiLowercased(a) == rt::text::asciiLowercased(b);
                           }) != haystack.end();
    // The fold can change lengths: "STRASSE" contains "ß" because the needle folds to "ss".
    // Nothing is normalized, so a composed "é" doesn't match "e" followed by a combining accent.
    return foldCase(toUtf16(haystack)).find(foldCase(toUtf16(needle))) != std::u16string::npos;
}

std::string searchFold(std::string_view text) {
    if (isAscii(text)) return rt::text::asciiLowercased(text);
    auto folded = foldCase(toUtf16(text));
    // One UTF-16 unit takes at most 3 bytes of UTF-8, and a surrogate pair takes 4 for its two
    // units, so the buffer holds any fold and its terminator.
    std::string out(folded.size() * 3 + 1, '\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, folded.data(),
                       static_cast<int32_t>(folded.size()), 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return {};
    out.resize(static_cast<std::size_t>(length));
    return out;
}

}  // namespace velto::platform::persistence
