#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/Json.h"

namespace sonaro {

struct CtcModels;
class CtcModelVariant;

// One entry of a custom vocabulary: the written form, other forms that count as it, and token
// ids for the CTC scorer.
struct CustomVocabularyTerm {
    std::string text;
    std::optional<float> weight;  // carried and encoded; no scoring step reads it
    std::optional<std::vector<std::string>> aliases;
    std::optional<std::vector<std::int64_t>> tokenIds;
    std::optional<std::vector<std::int64_t>> ctcTokenIds;  // preferred over tokenIds
    std::string textLowercased;                            // never encoded

    CustomVocabularyTerm() = default;
    explicit CustomVocabularyTerm(
        std::string text, std::optional<float> weight = std::nullopt,
        std::optional<std::vector<std::string>> aliases = std::nullopt,
        std::optional<std::vector<std::int64_t>> tokenIds = std::nullopt,
        std::optional<std::vector<std::int64_t>> ctcTokenIds = std::nullopt);

    // The ids the scorer uses: ctcTokenIds when present (even empty), else tokenIds.
    const std::optional<std::vector<std::int64_t>>& scoringTokens() const {
        return ctcTokenIds ? ctcTokenIds : tokenIds;
    }

    friend bool operator==(const CustomVocabularyTerm&, const CustomVocabularyTerm&) = default;
};

// Keys "text", "weight", "aliases", "tokenIds", "ctcTokenIds"; absent optionals are not written.
void to_json(velto::rt::Json& j, const CustomVocabularyTerm& term);
// "text" is required; the others may be absent or null. Throws rt::DecodingError.
void from_json(const velto::rt::Json& j, CustomVocabularyTerm& term);

// The top-level object of a JSON vocabulary file.
struct CustomVocabularyConfig {
    std::optional<float> alpha;
    std::vector<CustomVocabularyTerm> terms;
    std::optional<float> minCtcScore;
    std::optional<float> minSimilarity;
    std::optional<float> minCombinedConfidence;
    std::optional<std::int64_t> minTermLength;

    friend bool operator==(const CustomVocabularyConfig&, const CustomVocabularyConfig&) = default;
};

void to_json(velto::rt::Json& j, const CustomVocabularyConfig& config);
void from_json(const velto::rt::Json& j, CustomVocabularyConfig& config);

// A validated vocabulary with every threshold filled in.
struct CustomVocabularyContext {
    std::vector<CustomVocabularyTerm> terms;
    float alpha = 0;
    float minCtcScore = 0;
    float minSimilarity = 0;  // floor of the recognisers' rescoring similarity
    float minCombinedConfidence = 0;
    std::int64_t minTermLength = 0;  // shorter terms are skipped by the spotter and the rescorer

    CustomVocabularyContext() = default;
    CustomVocabularyContext(std::vector<CustomVocabularyTerm> terms, float alpha, float minCtcScore,
                            float minSimilarity, float minCombinedConfidence,
                            std::int64_t minTermLength);

    struct TermValidation {
        std::string text;  // sanitised
        std::vector<std::string> warnings;
        friend bool operator==(const TermValidation&, const TermValidation&) = default;
    };
    // Removes whitespace other than plain spaces from texts with control characters and
    // reports what looks unusual. Never rejects a text by itself.
    static TermValidation validateTerm(std::string_view text);

    // A JSON vocabulary file. Warnings about terms are logged; terms that sanitise to nothing
    // are dropped. Throws the file error or rt::DecodingError.
    static CustomVocabularyContext load(const std::filesystem::path& file);

    // A plain-text vocabulary: one term per line, "term: alias, alias", "#" comments. Throws
    // only the file error.
    static CustomVocabularyContext loadSimpleFormat(const std::filesystem::path& file);

    // Fetches and loads the CTC models of `variant`, reads a plain-text vocabulary and encodes
    // every term with the models' tokenizer (terms without tokens are dropped). Blocks.
    static std::pair<CustomVocabularyContext, CtcModels> loadWithCtcTokens(const std::string& path,
                                                                           CtcModelVariant variant);

    friend bool operator==(const CustomVocabularyContext&,
                           const CustomVocabularyContext&) = default;
};

}  // namespace sonaro
