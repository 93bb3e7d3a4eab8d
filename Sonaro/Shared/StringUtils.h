#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonaro {

// Levenshtein edit distance (insertion, deletion and substitution cost 1; no transposition).
struct StringUtils {
    // A whole signed decimal number that fits 64 bits: optional sign, digits, nothing else.
    static std::optional<std::int64_t> wholeInt64(std::string_view text);

    // Over user-perceived characters (grapheme clusters) of two UTF-8 texts, compared by
    // canonical equivalence: a letter with a combining accent equals its precomposed form.
    static int levenshteinDistance(std::string_view a, std::string_view b);

    // Over two character arrays (each element one grapheme cluster in UTF-8), compared by
    // canonical equivalence.
    static int levenshteinDistanceOfCharacters(const std::vector<std::string>& a, const std::vector<std::string>& b);

    // Over two arrays of any equality-comparable element type.
    template <class T>
    static int levenshteinDistanceOfElements(const std::vector<T>& a, const std::vector<T>& b) {
        const std::size_t n = a.size(), m = b.size();
        if (n == 0) return static_cast<int>(m);
        if (m == 0) return static_cast<int>(n);
        // Two rows of the (n + 1) x (m + 1) table are enough.
        std::vector<int> prev(m + 1), cur(m + 1);
        for (std::size_t j = 0; j <= m; ++j) prev[j] = static_cast<int>(j);
        for (std::size_t i = 1; i <= n; ++i) {
            cur[0] = static_cast<int>(i);
            for (std::size_t j = 1; j <= m; ++j) {
                const int cost = a[i - 1] == b[j - 1] ? 0 : 1;
                cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
            }
            std::swap(prev, cur);
        }
        return prev[m];
    }

    // The grapheme clusters of a UTF-8 text, each in canonical composed form (NFC).
    static std::vector<std::string> characters(std::string_view text);
};

}  // namespace sonaro
