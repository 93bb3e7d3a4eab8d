/*
 * Normalises and compares UTF-8 text for vocabulary matching, formats numbers for the log and
 * reads files with platform-style errors. Counting and similarity first test for simple ASCII,
 * where a byte is a character, and fall back to grapheme clusters otherwise; both routes must
 * agree on what a character is. Scalars are decoded with ICU, whose negative result marks invalid
 * UTF-8: normalisation skips such bytes, while readUtf8File, which builds on readFile, turns them
 * into an error. No function keeps state between calls.
 */
#include "Sonaro/Vocabulary/VocabularyText.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "Sonaro/Shared/DomainError.h"
#include "Sonaro/Shared/StringUtils.h"
#include "runtime/Text.h"

namespace sonaro::vocabularytext {

namespace {

// Four bytes hold the longest UTF-8 sequence. A value that cannot be encoded leaves the output as
// it was.
void appendScalar(std::string& out, UChar32 c) {
    char buf[4];
    int32_t n = 0;
    UBool error = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, 4, c, error);
    if (!error) out.append(buf, static_cast<std::size_t>(n));
}

// The platform's file-error codes and texts.
[[noreturn]] void throwFileError(const std::filesystem::path& path, int err) {
    const std::string name = "\xE2\x80\x9C" + path.filename().string() + "\xE2\x80\x9D";
    // ENOTDIR means a parent in the path is not a directory, so the file cannot exist either.
    if (err == ENOENT || err == ENOTDIR)
        throw DomainError(
            "NSCocoaErrorDomain", 260,
            "The file " + name + " couldn\xE2\x80\x99t be opened because there is no such file.");
    if (err == EACCES || err == EPERM)
        throw DomainError("NSCocoaErrorDomain", 257,
                          "The file " + name +
                              " couldn\xE2\x80\x99t be opened because you don\xE2\x80\x99t have "
                              "permission to view it.");
    throw DomainError("NSCocoaErrorDomain", 256,
                      "The file " + name + " couldn\xE2\x80\x99t be opened.");
}

// Plain ASCII without carriage returns: every byte is one character (a CR LF pair would be
// one), so the Unicode machinery can be skipped.
bool isSimpleAscii(std::string_view s) {
    // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and
    // pass as ASCII.
    for (unsigned char c : s)
        if (c >= 0x80 || c == '\r') return false;
    return true;
}

std::string withFraction(std::string text) {
    // "3" becomes "3.0". A text with a point or exponent is kept, and the "n" keeps "inf" and
    // "nan" from gaining a fraction.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

std::int32_t firstScalar(std::string_view text) {
    UChar32 c = -1;
    if (text.empty()) return c;
    int32_t i = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
    return c;
}

std::int64_t characterCount(std::string_view text) {
    if (isSimpleAscii(text)) return static_cast<std::int64_t>(text.size());
    return static_cast<std::int64_t>(StringUtils::characters(text).size());
}

std::string normalizeForMatching(std::string_view text) {
    const std::string lower = lowercased(text);
    std::string out;
    out.reserve(lower.size());
    bool lastWasSpace = false;
    int32_t i = 0;
    const auto length = static_cast<int32_t>(lower.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(lower.data());
    while (i < length) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) continue;
        const auto mask = U_GET_GC_MASK(c);
        // Marks are kept with letters and numbers, so a decomposed accent or a vowel sign is not
        // stripped from its letter.
        const bool alphanumeric = (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
        if (alphanumeric || c == '\'' || c == '-') {
            appendScalar(out, c);
            lastWasSpace = false;
        } else if (c == ' ' || c == '\t' || c == '\n') {
            // Dropped characters leave lastWasSpace alone, so "a , b" gives "a b", while "a,b"
            // gives "ab". Testing for empty output discards leading spaces.
            if (!out.empty() && !lastWasSpace) {
                out.push_back(' ');
                lastWasSpace = true;
            }
        }
    }
    // At most one space can be left at the end, which this removes.
    return trimmed(out);
}

float stringSimilarity(std::string_view a, std::string_view b) {
    if (isSimpleAscii(a) && isSimpleAscii(b)) {
        const std::string la = lowercased(a), lb = lowercased(b);
        // Measured after lower-casing, which can change a text's length. "kitten" and "sitting"
        // differ by 3 edits over 7 characters, giving about 0.57.
        const std::size_t longer = std::max(la.size(), lb.size());
        if (longer == 0) return 1.0f;
        const int distance = StringUtils::levenshteinDistanceOfElements(
            std::vector<char>(la.begin(), la.end()), std::vector<char>(lb.begin(), lb.end()));
        return 1.0f - static_cast<float>(distance) / static_cast<float>(longer);
    }
    const auto ca = StringUtils::characters(lowercased(a));
    const auto cb = StringUtils::characters(lowercased(b));
    const std::size_t longer = std::max(ca.size(), cb.size());
    if (longer == 0) return 1.0f;
    const int distance = StringUtils::levenshteinDistanceOfCharacters(ca, cb);
    return 1.0f - static_cast<float>(distance) / static_cast<float>(longer);
}

std::vector<std::string> splitOnSpaces(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // When start equals the size, one last round finds an empty piece, adds nothing and moves
    // start past the end. Tabs and line breaks do not split.
    while (start <= text.size()) {
        auto end = text.find(' ', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) out.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string fixed(double value, int decimals) {
    return velto::rt::text::fixedText(value, decimals);
}

std::string decimal(float value) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    return withFraction(std::string(buf, ec == std::errc() ? end : buf));
}

std::string decimal(double value) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    return withFraction(std::string(buf, ec == std::errc() ? end : buf));
}

std::string readFile(const std::filesystem::path& path) {
    std::error_code ec;
    // Opening a directory as a stream can succeed on Linux and fail only on reading, so it is
    // ruled out first. The error code overload does not throw; a missing path falls through to the
    // open below.
    if (std::filesystem::is_directory(path, ec))
        throw DomainError("NSCocoaErrorDomain", 256,
                          "The file \xE2\x80\x9C" + path.filename().string() +
                              "\xE2\x80\x9D couldn\xE2\x80\x99t be opened.");
    // Cleared so that a value left by an earlier call is not taken for the reason this open
    // failed.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) throwFileError(path, errno ? errno : ENOENT);
    std::string data{std::istreambuf_iterator<char>(in), {}};
    // EIO matches neither special case in throwFileError, so a failed read is reported with the
    // general code 256.
    if (in.bad()) throwFileError(path, EIO);
    return data;
}

std::string readUtf8File(const std::filesystem::path& path) {
    std::string data = readFile(path);
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    const auto length = static_cast<int32_t>(data.size());
    // U8_NEXT moves i forward even on invalid bytes, so the loop ends. The text is only checked,
    // and returned byte for byte.
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0)
            throw DomainError("NSCocoaErrorDomain", 261,
                              "The file \xE2\x80\x9C" + path.filename().string() +
                                  "\xE2\x80\x9D couldn\xE2\x80\x99t be opened using text encoding "
                                  "Unicode (UTF-8).");
    }
    return data;
}

}  // namespace sonaro::vocabularytext
