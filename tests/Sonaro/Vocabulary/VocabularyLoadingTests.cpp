// Custom vocabulary values and loaders: term validation, the JSON and plain-text formats, the
// size configurations.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Sonaro/Shared/DomainError.h"
#include "Sonaro/Vocabulary/ContextBiasingConstants.h"
#include "Sonaro/Vocabulary/CustomVocabularyContext.h"
#include "tests/Sonaro/SonaroTestSupport.h"

using namespace sonaro;
using sonaro::testing::LogCapture;
using sonaro::testing::TempDir;
using velto::rt::Json;

namespace {

std::filesystem::path writeText(const TempDir& dir, const std::string& name,
                                const std::string& content) {
    auto path = dir.path() / name;
    // Binary mode keeps line endings and odd bytes as written, which the separator and encoding
    // tests rely on. The stream closes with the statement, so the returned path can be read at
    // once.
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

std::vector<std::string> warningLines(const LogCapture& logs) {
    std::vector<std::string> out;
    // Filtering by category keeps messages from other parts of the program out of the exact
    // comparison below.
    for (const auto& r : logs.records)
        if (r.category == "CustomVocabulary") out.push_back(r.message);
    return out;
}

}  // namespace

// The text is what is left after cleaning. The warnings are compared as a list, so their order
// counts too.
struct ValidationCase {
    std::string input;
    std::string text;
    std::vector<std::string> warnings;
};

TEST(TermValidation, SanitisesAndWarns) {
    const std::string diacritics = "contains diacritics - consider adding ASCII alias";
    // Letters, spaces and apostrophes pass without a warning; digits, hyphens and colons do not.
    // Only control characters change the text. "\t\n" comes back empty with an ordinary warning,
    // so rejecting an empty term is left to the caller.
    const std::vector<ValidationCase> cases = {
        {"Kubernetes", "Kubernetes", {}},
        {"Caf\xC3\xA9", "Caf\xC3\xA9", {diacritics}},
        {"Cafe\xCC\x81", "Cafe\xCC\x81", {diacritics}},  // decomposed accent
        {"R2-D2", "R2-D2", {"contains numbers", "contains unusual characters"}},
        {"\t\n", "", {"contains control characters"}},
        {"New\tYork", "NewYork", {"contains control characters"}},
        {"rock 'n' roll", "rock 'n' roll", {}},
        {"b:c", "b:c", {"contains unusual characters"}},
        // A no-break space is whitespace for the unusual-character check ...
        {"New\xC2\xA0York", "New\xC2\xA0York", {}},
        // ... but is dropped with every other non-plain whitespace once a control character
        // asks for a rebuild; a control character that is not whitespace stays.
        {"New\xC2\xA0York\r\n x", "NewYork x", {"contains control characters"}},
        {"zero\xE2\x80\x8Bwidth",
         "zero\xE2\x80\x8Bwidth",
         {"contains control characters", "contains unusual characters"}},
    };
    for (const auto& c : cases) {
        auto result = CustomVocabularyContext::validateTerm(c.input);
        EXPECT_EQ(result.text, c.text) << c.input;
        EXPECT_EQ(result.warnings, c.warnings) << c.input;
    }
}

TEST(VocabularyJson, AbsentThresholdsTakeDefaults) {
    TempDir dir;
    // The term list is present but empty, which is valid; a file without the key is refused
    // further down.
    auto empty = CustomVocabularyContext::load(writeText(dir, "a.json", R"({"terms": []})"));
    EXPECT_TRUE(empty.terms.empty());
    EXPECT_FLOAT_EQ(empty.alpha, 0.5f);
    EXPECT_FLOAT_EQ(empty.minCtcScore, -12.0f);
    EXPECT_FLOAT_EQ(empty.minSimilarity, 0.52f);
    EXPECT_FLOAT_EQ(empty.minCombinedConfidence, 0.54f);
    EXPECT_EQ(empty.minTermLength, 3);

    // One given threshold must not disturb the defaults of the others, and an unknown key is
    // ignored.
    auto one = CustomVocabularyContext::load(
        writeText(dir, "b.json", R"({"terms": [], "minSimilarity": 0.7, "extra": true})"));
    EXPECT_FLOAT_EQ(one.minSimilarity, 0.7f);
    EXPECT_FLOAT_EQ(one.alpha, 0.5f);
    EXPECT_EQ(one.minTermLength, 3);

    // Whole numbers are accepted for the fractional thresholds.
    auto all = CustomVocabularyContext::load(
        writeText(dir, "c.json",
                  R"({"alpha": 2, "terms": [], "minCtcScore": -3, "minSimilarity": 9,
            "minCombinedConfidence": -1, "minTermLength": 0})"));
    EXPECT_EQ(all, CustomVocabularyContext({}, 2, -3, 9, -1, 0));  // no range checks
}

TEST(VocabularyJson, TermsAreSanitisedAndWarningsLogged) {
    TempDir dir;
    // The capture has to exist before the load, since the warnings are logged while the terms are
    // read.
    LogCapture logs;
    auto context = CustomVocabularyContext::load(writeText(dir, "v.json", R"({"terms": [
        {"text": "Caf\u00e9"},
        {"text": "R2-D2", "weight": 1.5, "tokenIds": [4, 5], "ctcTokenIds": [7]},
        {"text": "\t\n"},
        {"text": "New\tYork", "aliases": ["", "  ", "NY"], "unknown": 1},
        {"text": "Quinoa", "aliases": ["", "  "], "weight": null}
    ]})"));

    // Five entries give four terms: "\t\n" is empty after cleaning and is left out, so "New\tYork"
    // moves up to index 2.
    ASSERT_EQ(context.terms.size(), 4u);
    EXPECT_EQ(context.terms[0].text, "Caf\xC3\xA9");
    EXPECT_EQ(context.terms[0].textLowercased, "caf\xC3\xA9");
    EXPECT_EQ(context.terms[1],
              CustomVocabularyTerm("R2-D2", 1.5f, std::nullopt, std::vector<std::int64_t>{4, 5},
                                   std::vector<std::int64_t>{7}));
    EXPECT_EQ(context.terms[2].text, "NewYork");
    // The lower-case form is derived from the cleaned text, not from the input with its tab.
    EXPECT_EQ(context.terms[2].textLowercased, "newyork");
    // Blank aliases are removed one by one, and "NY" remains.
    EXPECT_EQ(context.terms[2].aliases, std::vector<std::string>{"NY"});
    EXPECT_EQ(context.terms[3].aliases, std::nullopt);  // absent, not an empty list
    EXPECT_EQ(context.terms[3].weight, std::nullopt);

    // A term with several warnings gets one line with the texts joined by commas. The lines quote
    // the term as it was before cleaning, and the skipped term gets a second line of its own.
    EXPECT_EQ(warningLines(logs),
              (std::vector<std::string>{
                  "Term 'Caf\xC3\xA9': contains diacritics - consider adding ASCII alias",
                  "Term 'R2-D2': contains numbers, contains unusual characters",
                  "Term '\t\n': contains control characters",
                  "Term '\t\n' is empty after sanitization, skipping",
                  "Term 'New\tYork': contains control characters",
              }));
    for (const auto& r : logs.records)
        if (r.category == "CustomVocabulary")
            EXPECT_EQ(r.level, velto::rt::LogLevel::error);  // warnings go to the error type
}

TEST(VocabularyJson, MalformedFilesThrow) {
    TempDir dir;
    // Each text has one fault: a wrong top level, a missing key, a wrong type or a cut-off file.
    // Fractions are refused for token ids and the minimum length rather than rounded. A null
    // weight, by contrast, was accepted above.
    const std::vector<std::string> malformed = {
        "[1, 2]",
        "{}",
        R"({"terms": {}})",
        R"({"terms": [{"weight": 1}]})",
        R"({"terms": [{"text": 5}]})",
        R"({"terms": [{"text": "a", "weight": "heavy"}]})",
        R"({"terms": [{"text": "a", "tokenIds": [1.5]}]})",
        R"({"terms": [{"text": "a", "aliases": [1]}]})",
        R"({"terms": [], "minTermLength": 2.5})",
        R"({"terms": [)",
    };
    for (const auto& text : malformed)
        EXPECT_THROW(CustomVocabularyContext::load(writeText(dir, "bad.json", text)),
                     velto::rt::DecodingError)
            << text;

    // A file that cannot be read gives a different error type from one that cannot be decoded, so
    // callers can tell the two apart.
    try {
        CustomVocabularyContext::load(dir.path() / "missing.json");
        FAIL() << "expected a file error";
    } catch (const DomainError& e) {
        EXPECT_EQ(e.domain, "NSCocoaErrorDomain");
        EXPECT_EQ(e.code, 260);
        EXPECT_NE(e.description().find("missing.json"), std::string::npos);
    }
}

TEST(VocabularyJson, EncodingWritesOnlyPresentKeys) {
    CustomVocabularyTerm term("Zephyr", std::nullopt, std::vector<std::string>{"zefir"});
    // Comparing the dumped string shows that absent values are left out altogether, not written as
    // null.
    EXPECT_EQ(Json(term).dump(), R"({"aliases":["zefir"],"text":"Zephyr"})");
    CustomVocabularyTerm full("A", 2.0f, std::nullopt, std::vector<std::int64_t>{1},
                              std::vector<std::int64_t>{-1, 3});
    auto round = Json(full).get<CustomVocabularyTerm>();
    EXPECT_EQ(round, full);
    // The lower-case form is rebuilt from the text when a term is constructed, so storing it would
    // only allow the two to disagree.
    EXPECT_FALSE(Json(full).contains("textLowercased"));

    CustomVocabularyConfig config;
    config.terms = {term};
    config.minTermLength = 4;
    // Both sides are parsed values, so key order does not matter here. The thresholds left unset
    // do not appear.
    EXPECT_EQ(Json(config), Json::parse(R"({"terms":[{"text":"Zephyr","aliases":["zefir"]}],
                                            "minTermLength":4})"));
}

TEST(VocabularySimpleFormat, LinesBecomeTermsWithAliases) {
    TempDir dir;
    // The input mixes line endings: LF, CR LF, a lone CR, U+2028 and a vertical tab each end a
    // line. Comment lines, blank lines and ": orphan", which has no term before its colon, are
    // skipped. The literal is split after \xA8 because the following "a" would otherwise be read
    // as another hex digit.
    auto context = CustomVocabularyContext::loadSimpleFormat(
        writeText(dir, "v.txt",
                  "# comment\n\n  Kubernetes  \r\nQuinoa: Keenwa, Kinwa, ,\r: orphan\xE2\x80\xA8"
                  "a:b:c\x0B Caf\xC3\xA9 :  \n\t\n"));
    ASSERT_EQ(context.terms.size(), 4u);
    EXPECT_EQ(context.terms[0], CustomVocabularyTerm("Kubernetes", 10.0f));
    // The blank entry and the trailing comma add no aliases.
    EXPECT_EQ(context.terms[1],
              CustomVocabularyTerm("Quinoa", 10.0f, std::vector<std::string>{"Keenwa", "Kinwa"}));
    // Only the first colon separates the term from its aliases, so later ones stay in the alias
    // text.
    EXPECT_EQ(context.terms[2], CustomVocabularyTerm("a", 10.0f, std::vector<std::string>{"b:c"}));
    // Nothing but spaces follows the colon, so the aliases are absent rather than an empty list.
    EXPECT_EQ(context.terms[3], CustomVocabularyTerm("Caf\xC3\xA9", 10.0f));
    EXPECT_EQ(context, CustomVocabularyContext(context.terms, 0.5f, -12.0f, 0.52f, 0.54f, 3));
}

TEST(VocabularySimpleFormat, OnlyReadingFails) {
    TempDir dir;
    EXPECT_THROW(CustomVocabularyContext::loadSimpleFormat(dir.path() / "none.txt"), DomainError);
    try {
        // A lone E9 byte followed by a newline is not valid UTF-8, so reading fails before any
        // line is looked at. The code differs from the 260 of a missing file.
        CustomVocabularyContext::loadSimpleFormat(writeText(dir, "latin1.txt", "caf\xE9\n"));
        FAIL() << "expected a file error";
    } catch (const DomainError& e) {
        EXPECT_EQ(e.code, 261);
    }
    // An empty file is not an error and gives a context without terms.
    EXPECT_TRUE(
        CustomVocabularyContext::loadSimpleFormat(writeText(dir, "e.txt", "")).terms.empty());
}

TEST(VocabSizeConfig, SmallUpToTenTerms) {
    using Config = ContextBiasingConstants::VocabSizeConfig;
    // Ten is the last size that counts as small. Zero and negative counts fall on the same side
    // instead of being refused.
    EXPECT_EQ(Config::forVocabularySize(10), (Config{0.5f, 3.0f}));
    EXPECT_EQ(Config::forVocabularySize(11), (Config{0.6f, 2.5f}));
    EXPECT_EQ(Config::forVocabularySize(0), (Config{0.5f, 3.0f}));
    EXPECT_EQ(Config::forVocabularySize(-4), (Config{0.5f, 3.0f}));
}
