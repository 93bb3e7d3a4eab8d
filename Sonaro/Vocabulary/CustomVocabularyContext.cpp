/*
 * Reads custom vocabulary terms, cleans them and packs them with scoring settings into a context.
 * load() decodes JSON through the from_json() functions and fills absent settings with defaults,
 * while loadSimpleFormat() takes one term per line with optional aliases and uses the default
 * settings. Both pass terms through validateTerm() and aliases through sanitisedAliases(), and
 * drop a term whose text comes out empty. loadWithCtcTokens() builds on the line format: it
 * obtains the models, encodes each term and returns the context along with the loaded models.
 */
#include "Sonaro/Vocabulary/CustomVocabularyContext.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cmath>
#include <limits>

#include "Sonaro/Shared/AppLogger.h"
#include "Sonaro/Shared/StringUtils.h"
#include "Sonaro/Vocabulary/ContextBiasingConstants.h"
#include "Sonaro/Vocabulary/CtcModels.h"
#include "Sonaro/Vocabulary/CtcTokenizer.h"
#include "Sonaro/Vocabulary/VocabularyText.h"

namespace sonaro {

namespace json = velto::rt::json;
using velto::rt::DecodingError;
using velto::rt::Json;
namespace text = vocabularytext;

namespace {

const AppLogger& logger() {
    static const AppLogger instance("CustomVocabulary");
    return instance;
}

// Whole numbers only, as a strict decoder reads an Int (3.0 is accepted, 3.5 is not).
std::int64_t integerElement(const Json& value, const char* key) {
    if (value.is_number_integer()) {
        // A value above 9223372036854775807 fits only the unsigned form, and converting it would
        // turn it negative, so it is refused.
        if (value.is_number_unsigned() &&
            value.get<std::uint64_t>() >
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw DecodingError(DecodingError::Kind::dataCorrupted, key, "number out of range");
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // The bounds are -2^63 and 2^63, both exact as doubles. The upper one is exclusive because
        // 2^63 - 1 has no double of its own and rounds up to 2^63, which the cast could not hold.
        // The finite test is needed since infinity equals its own truncation.
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9.2233720368547758e18 &&
            d < 9.2233720368547758e18)
            return static_cast<std::int64_t>(d);
        throw DecodingError(DecodingError::Kind::dataCorrupted, key, "not a whole number");
    }
    throw DecodingError(DecodingError::Kind::typeMismatch, key, "expected a number");
}

std::optional<std::vector<std::int64_t>> optionalIntegers(const Json& j, const char* key) {
    auto it = j.find(key);
    // A missing key and an explicit null both mean absent, whereas an empty array gives a list
    // that is present but empty.
    if (it == j.end() || it->is_null()) return std::nullopt;
    if (!it->is_array())
        throw DecodingError(DecodingError::Kind::typeMismatch, key, "expected an array");
    std::vector<std::int64_t> out;
    out.reserve(it->size());
    // One bad element throws and so rejects the whole list.
    for (const auto& element : *it) out.push_back(integerElement(element, key));
    return out;
}

std::optional<float> optionalFloat(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    if (!it->is_number())
        throw DecodingError(DecodingError::Kind::typeMismatch, key, "expected a number");
    const double d = it->get<double>();
    // Beyond Float's range a value becomes infinite rather than an undefined conversion.
    if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max())
        return d > 0 ? std::numeric_limits<float>::infinity()
                     : -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
}

// Calls f for each Unicode scalar in UTF-8 text. U8_NEXT moves i forward itself, which is why the
// loop has no step, and it gives a negative value for ill-formed bytes, which are passed over. ICU
// offsets are 32-bit, hence the narrowed length.
template <class F>
void forEachScalar(std::string_view s, F f) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    const auto length = static_cast<int32_t>(s.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c >= 0) f(c);
    }
}

bool isControl(UChar32 c) {
    // Covers format characters (Cf) as well as controls (Cc), so a zero-width space, U+200B,
    // counts just as a tab does.
    return (U_GET_GC_MASK(c) & (U_GC_CC_MASK | U_GC_CF_MASK)) != 0;
}

// Diacritic-insensitive folding: canonical decomposition without non-spacing marks.
bool foldingChangesText(std::string_view s) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    // Without the normalizers nothing can be compared, so the text is reported as unchanged and
    // validateTerm() gives no diacritics warning.
    if (U_FAILURE(status)) return false;
    const auto original =
        icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    const icu::UnicodeString decomposed = nfd->normalize(original, status);
    icu::UnicodeString folded;
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        // Dropping the non-spacing marks is the folding itself: "é" decomposes to "e" plus U+0301,
        // and only "e" is appended.
        if ((U_GET_GC_MASK(c) & U_GC_MN_MASK) == 0) folded.append(c);
        // Advances by a whole code point, which is two UTF-16 units for characters beyond U+FFFF.
        i = decomposed.moveIndex32(i, 1);
    }
    // Both sides are composed again before the comparison, so only a lost mark makes them differ.
    // Without this, a Hangul syllable would differ merely because it had been decomposed, and text
    // that arrived decomposed would be judged by its form.
    const icu::UnicodeString a = nfc->normalize(original, status);
    const icu::UnicodeString b = nfc->normalize(folded, status);
    return U_SUCCESS(status) && a != b;
}

// Aliases that survive validation; none gives an absent list.
std::optional<std::vector<std::string>> sanitisedAliases(
    const std::optional<std::vector<std::string>>& aliases) {
    if (!aliases) return std::nullopt;
    std::vector<std::string> kept;
    for (const auto& alias : *aliases) {
        // Only the cleaned text is used; warnings about aliases are not logged.
        auto validated = CustomVocabularyContext::validateTerm(alias);
        // An alias of whitespace only can never match a word.
        if (!vocabularytext::trimmed(validated.text).empty())
            kept.push_back(std::move(validated.text));
    }
    if (kept.empty()) return std::nullopt;
    return kept;
}

// Lines split at every kind of line break; empty lines dropped.
std::vector<std::string> splitLines(std::string_view s) {
    std::vector<std::string> lines;
    std::string current;
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    const auto length = static_cast<int32_t>(s.size());
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        const bool lineBreak = c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x85 ||
                               c == 0x2028 || c == 0x2029;
        if (!lineBreak) {
            // Copies the original bytes rather than re-encoding c, so ill-formed sequences, for
            // which c is negative, pass through unaltered.
            current.append(
                s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
            continue;
        }
        // Treats "\r\n" as one break by stepping over the second byte. The bounds test comes first
        // because "\r" may end the text.
        if (c == '\r' && i < length && s[static_cast<std::size_t>(i)] == '\n') ++i;
        if (!current.empty()) lines.push_back(std::move(current));
        // A moved-from string has an unspecified value, so it is cleared before the next line is
        // collected.
        current.clear();
    }
    if (!current.empty()) lines.push_back(std::move(current));
    return lines;
}

}  // namespace

// The lowercased copy is made from this->text because the parameter of the same name has already
// been moved from. This relies on text being declared before textLowercased in the class, since
// members are initialized in declaration order.
CustomVocabularyTerm::CustomVocabularyTerm(std::string text, std::optional<float> weight,
                                           std::optional<std::vector<std::string>> aliases,
                                           std::optional<std::vector<std::int64_t>> tokenIds,
                                           std::optional<std::vector<std::int64_t>> ctcTokenIds)
    : text(std::move(text)),
      weight(weight),
      aliases(std::move(aliases)),
      tokenIds(std::move(tokenIds)),
      ctcTokenIds(std::move(ctcTokenIds)),
      textLowercased(vocabularytext::lowercased(this->text)) {}

void to_json(Json& j, const CustomVocabularyTerm& term) {
    j = Json::object();
    // The lowercased text is not written, as the constructor derives it again on reading.
    j["text"] = term.text;
    json::setOptional(j, "weight", term.weight);
    json::setOptional(j, "aliases", term.aliases);
    json::setOptional(j, "tokenIds", term.tokenIds);
    json::setOptional(j, "ctcTokenIds", term.ctcTokenIds);
}

void from_json(const Json& j, CustomVocabularyTerm& term) {
    // Only "text" is required. Going through the constructor, rather than assigning fields one by
    // one, keeps textLowercased in step with the text.
    auto text = json::require<std::string>(j, "text");
    term =
        CustomVocabularyTerm(std::move(text), optionalFloat(j, "weight"),
                             json::optional<std::vector<std::string>>(j, "aliases"),
                             optionalIntegers(j, "tokenIds"), optionalIntegers(j, "ctcTokenIds"));
}

void to_json(Json& j, const CustomVocabularyConfig& config) {
    j = Json::object();
    json::setOptional(j, "alpha", config.alpha);
    j["terms"] = config.terms;
    json::setOptional(j, "minCtcScore", config.minCtcScore);
    json::setOptional(j, "minSimilarity", config.minSimilarity);
    json::setOptional(j, "minCombinedConfidence", config.minCombinedConfidence);
    json::setOptional(j, "minTermLength", config.minTermLength);
}

void from_json(const Json& j, CustomVocabularyConfig& config) {
    if (!j.is_object())
        throw DecodingError(DecodingError::Kind::typeMismatch, "", "expected an object");
    config.alpha = optionalFloat(j, "alpha");
    auto terms = j.find("terms");
    // Unlike the settings, "terms" must be there: null is treated like a missing key, but an empty
    // array is accepted.
    if (terms == j.end() || terms->is_null())
        throw DecodingError(DecodingError::Kind::keyNotFound, "terms", "missing value");
    if (!terms->is_array())
        throw DecodingError(DecodingError::Kind::typeMismatch, "terms", "expected an array");
    // Emptied first so that decoding into a config already in use replaces its terms instead of
    // adding to them.
    config.terms.clear();
    for (const auto& entry : *terms) config.terms.push_back(entry.get<CustomVocabularyTerm>());
    config.minCtcScore = optionalFloat(j, "minCtcScore");
    config.minSimilarity = optionalFloat(j, "minSimilarity");
    config.minCombinedConfidence = optionalFloat(j, "minCombinedConfidence");
    config.minTermLength = json::optionalInteger(j, "minTermLength");
}

// Stores the values as given; applying defaults and cleaning terms is left to the load functions.
CustomVocabularyContext::CustomVocabularyContext(std::vector<CustomVocabularyTerm> terms,
                                                 float alpha, float minCtcScore,
                                                 float minSimilarity, float minCombinedConfidence,
                                                 std::int64_t minTermLength)
    : terms(std::move(terms)),
      alpha(alpha),
      minCtcScore(minCtcScore),
      minSimilarity(minSimilarity),
      minCombinedConfidence(minCombinedConfidence),
      minTermLength(minTermLength) {}

// Returns the cleaned text with advisory warnings and never rejects a term itself. Callers decide
// by testing whether the text is empty.
CustomVocabularyContext::TermValidation CustomVocabularyContext::validateTerm(
    std::string_view input) {
    TermValidation result;
    bool hasControl = false;
    forEachScalar(input, [&](UChar32 c) { hasControl = hasControl || isControl(c); });
    if (hasControl) {
        result.warnings.emplace_back("contains control characters");
        for (const auto& character : StringUtils::characters(input)) {
            const UChar32 first = text::firstScalar(character);
            // Drops white space other than the plain space, judging each character by its first
            // scalar: "a\tb" becomes "ab", while "a b" keeps its space. This runs only when a
            // control or format character was found; otherwise the input is taken over as it is.
            if (character == " " || !u_hasBinaryProperty(first, UCHAR_WHITE_SPACE))
                result.text += character;
        }
    } else {
        result.text = std::string(input);
    }

    // This check and those below look at the cleaned text, so they describe what will be stored.
    if (foldingChangesText(result.text))
        result.warnings.emplace_back("contains diacritics - consider adding ASCII alias");

    bool hasDigit = false, hasUnusual = false;
    forEachScalar(result.text, [&](UChar32 c) {
        const auto mask = U_GET_GC_MASK(c);
        hasDigit = hasDigit || (mask & U_GC_ND_MASK) != 0;
        // Letters, marks, space separators, tab, hyphen and apostrophe are ordinary. Digits are
        // not among them, so "GPT-4" gets both the numbers and the unusual characters warning
        // because of its "4", while the hyphen passes.
        const bool allowed = (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_ZS_MASK)) != 0 ||
                             c == '\t' || c == '-' || c == '\'';
        hasUnusual = hasUnusual || !allowed;
    });
    if (hasDigit) result.warnings.emplace_back("contains numbers");
    if (hasUnusual) result.warnings.emplace_back("contains unusual characters");
    return result;
}

CustomVocabularyContext CustomVocabularyContext::load(const std::filesystem::path& file) {
    const std::string data = vocabularytext::readFile(file);
    const auto config = json::parse(data).get<CustomVocabularyConfig>();

    std::vector<CustomVocabularyTerm> terms;
    for (const auto& term : config.terms) {
        auto validated = validateTerm(term.text);
        // Warnings are only logged, with the term as it was written in the file; the term is still
        // kept unless nothing remains of its text.
        if (!validated.warnings.empty())
            logger().warning("Term '" + term.text +
                             "': " + vocabularytext::joined(validated.warnings, ", "));
        if (validated.text.empty()) {
            logger().warning("Term '" + term.text + "' is empty after sanitization, skipping");
            continue;
        }
        // Weight and token ids carry over unchanged; only the text and the aliases are cleaned.
        terms.emplace_back(std::move(validated.text), term.weight, sanitisedAliases(term.aliases),
                           term.tokenIds, term.ctcTokenIds);
    }
    using C = ContextBiasingConstants;
    // Each setting falls back on its own, so a file that gives only "alpha" still gets the other
    // four defaults.
    return CustomVocabularyContext(
        std::move(terms), config.alpha.value_or(C::defaultAlpha),
        config.minCtcScore.value_or(C::defaultMinCtcScore),
        config.minSimilarity.value_or(C::defaultMinSimilarity),
        config.minCombinedConfidence.value_or(C::defaultMinCombinedConfidence),
        config.minTermLength.value_or(C::defaultMinTermLength));
}

CustomVocabularyContext CustomVocabularyContext::loadSimpleFormat(
    const std::filesystem::path& file) {
    const std::string contents = vocabularytext::readUtf8File(file);
    std::vector<CustomVocabularyTerm> terms;
    for (const auto& rawLine : splitLines(contents)) {
        const std::string line = vocabularytext::trimmed(rawLine);
        // Tested after trimming, so an indented "#" also starts a comment line.
        if (line.empty() || line.front() == '#') continue;

        std::string termText = line;
        std::vector<std::string> rawAliases;
        // Only the first colon separates term from aliases: "a: b:c" gives the term "a" with the
        // alias "b:c".
        if (auto colon = line.find(':'); colon != std::string::npos) {
            termText = vocabularytext::trimmed(std::string_view(line).substr(0, colon));
            std::string_view rest = std::string_view(line).substr(colon + 1);
            std::size_t start = 0;
            // For "Kubernetes: k8s, , kube" this collects "k8s" and "kube" and skips the blank
            // piece. After the last piece comma equals rest.size(), so start becomes one more than
            // that and the loop ends. With nothing after the colon it runs once and adds nothing.
            while (start <= rest.size()) {
                auto comma = rest.find(',', start);
                if (comma == std::string_view::npos) comma = rest.size();
                auto piece = vocabularytext::trimmed(rest.substr(start, comma - start));
                if (!piece.empty()) rawAliases.push_back(std::move(piece));
                start = comma + 1;
            }
        }
        auto validated = validateTerm(termText);
        // Also drops a line such as ": k8s", which has aliases but no term. No warning is logged
        // in this format.
        if (validated.text.empty()) continue;
        std::optional<std::vector<std::string>> aliases;
        if (!rawAliases.empty()) aliases = sanitisedAliases(rawAliases);
        // The line format has no place for a weight, so each term gets the same one.
        terms.emplace_back(std::move(validated.text), 10.0f, std::move(aliases));
    }
    using C = ContextBiasingConstants;
    return CustomVocabularyContext(std::move(terms), C::defaultAlpha, C::defaultMinCtcScore,
                                   C::defaultMinSimilarity, C::defaultMinCombinedConfidence,
                                   C::defaultMinTermLength);
}

std::pair<CustomVocabularyContext, CtcModels> CustomVocabularyContext::loadWithCtcTokens(
    const std::string& path, CtcModelVariant variant) {
    // The models come first, so an unreadable vocabulary file is reported only after any download
    // has finished.
    const auto directory = CtcModels::download(std::nullopt, variant, false);
    auto models = CtcModels::load(directory, variant);
    const auto plain = loadSimpleFormat(std::filesystem::path(path));
    // With no folder given, download() used this same default folder, so the tokenizer matches the
    // variant. CtcTokenizer::loadDefault() would not do, since its folder is fixed to one variant.
    const auto tokenizer = CtcTokenizer::load(CtcModels::defaultCacheDirectory(variant));

    std::vector<CustomVocabularyTerm> terms;
    for (const auto& term : plain.terms) {
        auto ids = tokenizer->encode(term.text);
        // A term that encodes to no tokens is left out, so each term in the result has at least
        // one CTC token id.
        if (ids.empty()) continue;
        // The ids go into ctcTokenIds while tokenIds stays absent. Only the term's text is
        // encoded; its aliases are carried along as text.
        terms.emplace_back(term.text, term.weight, term.aliases, std::nullopt, std::move(ids));
    }
    using C = ContextBiasingConstants;
    return {CustomVocabularyContext(std::move(terms), C::defaultAlpha, C::defaultMinCtcScore,
                                    C::defaultMinSimilarity, C::defaultMinCombinedConfidence,
                                    C::defaultMinTermLength),
            std::move(models)};
}

}  // namespace sonaro
