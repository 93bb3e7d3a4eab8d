// The tokenizer.json reader and the CTC tokenizer on small hand-written tokenizer files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Sonaro/Vocabulary/CtcTokenizer.h"
#include "Sonaro/Vocabulary/HuggingFaceTokenizer.h"
#include "tests/Sonaro/SonaroTestSupport.h"
#include "tests/support/ScopedEnv.h"

using namespace sonaro;
using sonaro::testing::TempDir;
using velto::rt::Json;
using Ids = std::vector<std::int64_t>;

namespace {

// A SentencePiece-style BPE: Metaspace words, merges as "a b" strings, byte fallback for
// characters outside the vocabulary, fused unknown tokens, special added tokens.
Json sentencePieceDefinition(const std::string& prependScheme = "always") {
    return Json::parse(R"({
      "version": "1.0",
      "added_tokens": [
        {"id": 1, "content": "<s>", "single_word": false, "lstrip": false, "rstrip": false,
         "normalized": false, "special": true},
        {"id": 2, "content": "</s>", "special": true}
      ],
      "normalizer": {"type": "NFKC"},
      "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581",
                        "prepend_scheme": ")" +
                       prependScheme + R"(", "split": true},
      "post_processor": {"type": "TemplateProcessing"},
      "model": {
        "type": "BPE", "unk_token": "<unk>", "fuse_unk": true, "byte_fallback": true,
        "vocab": {"<unk>": 0, "<s>": 1, "</s>": 2, "<0xC3>": 3, "<0xA9>": 4, "\u2581": 5,
                  "h": 6, "e": 7, "l": 8, "o": 9, "w": 10, "r": 11, "d": 12, "\u2581h": 13,
                  "el": 14, "lo": 15, "\u2581hel": 16, "\u2581hello": 17, "\u2581w": 18,
                  "or": 19, "\u2581wor": 20, "\u2581worl": 21, "\u2581world": 22},
        "merges": ["\u2581 h", "e l", "l o", "\u2581h el", "\u2581hel lo", "\u2581 w", "o r",
                   "\u2581w or", "\u2581wor l", "\u2581worl d"]
      }
    })");
}

// Merges as pairs, an unknown token that is not fused, lower-casing and whitespace words.
Json pairDefinition(bool ignoreMerges = false) {
    // The vocabulary is built for contrasts: "ca" is a token that no merge can produce, and "$1"
    // is one that only the last merge can. The text a regular expression puts in can therefore be
    // told apart from a group reference.
    Json j = Json::parse(R"({
      "normalizer": {"type": "Sequence", "normalizers": [
          {"type": "Lowercase"},
          {"type": "Replace", "pattern": {"Regex": "-{2,}"}, "content": " $1 "}]},
      "pre_tokenizer": {"type": "WhitespaceSplit"},
      "model": {"type": "BPE", "unk_token": "[UNK]",
                "vocab": {"a": 0, "b": 1, "c": 2, "ab": 3, "abc": 4, "[UNK]": 5, "$1": 6, "bc": 7,
                          "$": 8, "1": 9, "ca": 10},
                "merges": [["a", "b"], ["ab", "c"], ["b", "c"], ["$", "1"]]}
    })");
    // The flag is always written, so the default case also covers an explicit false.
    j["model"]["ignore_merges"] = ignoreMerges;
    return j;
}

// An empty string means the file is not created at all, which is how the error tests below leave
// one of the two out.
void writeFolder(const std::filesystem::path& folder, const std::string& tokenizer,
                 const std::string& config = R"({"tokenizer_class": "PreTrainedTokenizerFast"})") {
    std::filesystem::create_directories(folder);
    if (!tokenizer.empty()) std::ofstream(folder / "tokenizer.json") << tokenizer;
    if (!config.empty()) std::ofstream(folder / "tokenizer_config.json") << config;
}

}  // namespace

TEST(HuggingFaceTokenizer, SentencePieceStyleBpe) {
    auto tokenizer = HuggingFaceTokenizer::fromDefinition(sentencePieceDefinition());
    struct Case {
        std::string text;
        Ids ids;
    };
    // "hello" becomes mark, h, e, l, l, o. The merges give "▁h", "el" and "lo", then "▁hel", then
    // "▁hello", id 17. "hel" stops one step earlier at 16. For ü the bytes are C3 and BC; only the
    // first has a token, so the whole character is unknown rather than half of it.
    const std::vector<Case> cases = {
        {"hello world", {17, 22}},
        {"hello  world", {17, 5, 22}},  // the second space is a word of its own
        {"", {}},
        {"h\xC3\xA9", {13, 3, 4}},       // é through its bytes
        {"h\xC3\xBC\xC3\xBC", {13, 0}},  // ü has no byte token: one fused unknown
        {"<s>hello</s>", {1, 17, 2}},    // added tokens are kept, nothing is added
        {"\xEF\xBD\x88"
         "ello",
         {17}},  // full-width h folds to h under NFKC
        {"hel", {16}},
    };
    for (const auto& c : cases) EXPECT_EQ(tokenizer.encode(c.text), c.ids) << c.text;
    // The pieces keep their word marks, so a caller can still see where words begin.
    EXPECT_EQ(tokenizer.tokenize("hello world"),
              (std::vector<std::string>{"\xE2\x96\x81hello", "\xE2\x96\x81world"}));
    EXPECT_EQ(tokenizer.tokenToId("</s>"), 2);
    EXPECT_EQ(tokenizer.tokenToId("nope"), std::nullopt);
}

TEST(HuggingFaceTokenizer, PrependSchemes) {
    // "first" prepends only at the start of the input, not after an added token.
    auto first = HuggingFaceTokenizer::fromDefinition(sentencePieceDefinition("first"));
    EXPECT_EQ(first.encode("hello"), (Ids{17}));
    // Without a mark "hello" can only reach "h", "el" and "lo", because every longer merge starts
    // from "▁h".
    EXPECT_EQ(first.encode("<s>hello"), (Ids{1, 6, 14, 15}));
    auto never = HuggingFaceTokenizer::fromDefinition(sentencePieceDefinition("never"));
    // The space between the words still turns into a mark, so "world" is found whole; only the
    // first word goes without one.
    EXPECT_EQ(never.encode("hello world"), (Ids{6, 14, 15, 22}));
    auto always = HuggingFaceTokenizer::fromDefinition(sentencePieceDefinition());
    EXPECT_EQ(always.encode("<s>hello"), (Ids{1, 17}));
}

TEST(HuggingFaceTokenizer, WordMarksFromNormalisersWithoutPreTokenizer) {
    // The newer SentencePiece conversion: the normaliser writes the word marks and the whole
    // text is one sequence for the merges.
    auto definition = sentencePieceDefinition();
    // The order matters: the mark is prepended first, then spaces are replaced, giving
    // "▁hello▁world". No merge joins "o" to a mark, so the words stay apart even though the text
    // is one sequence.
    definition["normalizer"] = Json::parse(R"({"type": "Sequence", "normalizers": [
        {"type": "Prepend", "prepend": "\u2581"},
        {"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"}]})");
    definition["pre_tokenizer"] = nullptr;
    auto tokenizer = HuggingFaceTokenizer::fromDefinition(definition);
    EXPECT_EQ(tokenizer.encode("hello world"), (Ids{17, 22}));
    EXPECT_EQ(tokenizer.encode("hel"), (Ids{16}));
    // Empty input must not come out as a lone prepended mark, id 5.
    EXPECT_EQ(tokenizer.encode(""), (Ids{}));
}

TEST(HuggingFaceTokenizer, PairMergesUnknownsAndNormalisers) {
    auto tokenizer = HuggingFaceTokenizer::fromDefinition(pairDefinition());
    // Lower-casing runs before the vocabulary lookup, and the tab splits words just as the space
    // does. Each "x" gives its own unknown id 5.
    EXPECT_EQ(tokenizer.encode("ABC ab\txx"), (Ids{4, 3, 5, 5}));  // unknowns not fused
    // The three hyphens become " $1 ". The spaces make it a separate word, and the merge of "$"
    // and "1" turns it into id 6.
    EXPECT_EQ(tokenizer.encode("a---b"), (Ids{0, 6, 1}));  // the replacement is literal text
    // "a b" outranks "b c", so "abc" becomes "ab" + "c", then "abc".
    EXPECT_EQ(tokenizer.encode("abc"), (Ids{4}));
    // Here "b c" can apply because no "a" stands before it to claim the "b" first.
    EXPECT_EQ(tokenizer.encode("bc"), (Ids{7}));
    EXPECT_EQ(tokenizer.encode("ca"), (Ids{2, 0}));  // no merge makes "ca"
    auto whole = HuggingFaceTokenizer::fromDefinition(pairDefinition(true));
    EXPECT_EQ(whole.encode("ca"), (Ids{10}));  // a word in the vocabulary skips the merges
}

TEST(HuggingFaceTokenizer, RefusesWhatItCannotRun) {
    // Each patch breaks one part of a working definition, so the message can be tied to that part.
    struct Case {
        std::string patch;
        std::string message;
    };
    const std::vector<Case> cases = {
        {R"({"model": {"type": "Unigram", "vocab": []}})",
         "Unsupported tokenizer model type 'Unigram'"},
        {R"({"model": {"merges": ["a zz"]}})", "Merge 'a zz' names a token outside the vocabulary"},
        {R"({"model": {"merges": ["abc"]}})", "Invalid merge 'abc'"},
        {R"({"model": {"unk_token": "<missing>"}})",
         "Unknown token '<missing>' is not in the vocabulary"},
        {R"({"pre_tokenizer": {"type": "ByteLevel"}})",
         "Unsupported pre_tokenizer type 'ByteLevel'"},
        {R"({"normalizer": {"type": "Nmt"}})", "Unsupported normalizer type 'Nmt'"},
        {R"({"normalizer": {"type": "Replace", "pattern": {"Regex": "("}, "content": ""}})",
         "Invalid regular expression '('"},
    };
    for (const auto& c : cases) {
        auto definition = pairDefinition();
        // A merge patch combines objects key by key but replaces arrays whole. A patched "merges"
        // therefore discards the old list and leaves the vocabulary in place. The patches use
        // string merges on a definition written with pairs, so both forms are read.
        definition.merge_patch(Json::parse(c.patch));
        try {
            HuggingFaceTokenizer::fromDefinition(definition);
            // Reached only when construction succeeds; without it a definition that is wrongly
            // accepted would pass unnoticed.
            ADD_FAILURE() << c.patch;
        } catch (const HuggingFaceTokenizer::Error& e) {
            // The full text is compared because it has to name the offending value, such as the
            // merge or the type.
            EXPECT_EQ(e.description(), c.message);
        }
    }
}

TEST(CtcTokenizer, LoadsFromFolderAndEncodes) {
    TempDir dir;
    // The definition goes through text and back, so this covers reading the file as well as
    // building the tokenizer from it.
    writeFolder(dir.path(), sentencePieceDefinition().dump());
    auto tokenizer = CtcTokenizer::load(dir.path());
    EXPECT_EQ(tokenizer->encode("hello world"), (Ids{17, 22}));
}

TEST(CtcTokenizer, ErrorsNameTheFolder) {
    TempDir dir;
    // Only the tokenizer's own error type is caught. Any other exception leaves the lambda and
    // fails the test, so a raw JSON error cannot slip through as a description.
    auto descriptionOf = [](const std::filesystem::path& folder) {
        try {
            CtcTokenizer::load(folder);
        } catch (const CtcTokenizer::Error& e) {
            return e.description();
        }
        return std::string("no error");
    };
    const auto none = dir.path() / "none";
    // The folder exists and holds a valid config, so the message must come from the missing
    // tokenizer.json alone.
    writeFolder(none, "", "{}");
    EXPECT_EQ(descriptionOf(none), "tokenizer.json not found at " + none.string());

    const auto noConfig = dir.path() / "noConfig";
    // The tokenizer itself is valid here, yet loading still fails: the config file is required.
    writeFolder(noConfig, sentencePieceDefinition().dump(), "");
    EXPECT_EQ(descriptionOf(noConfig),
              "Missing required file 'tokenizer_config.json' in " + noConfig.string());

    const auto broken = dir.path() / "broken";
    writeFolder(broken, R"({"model": )");
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The rest is the JSON parser's own wording and is left open.
    EXPECT_EQ(descriptionOf(broken).rfind("Failed to initialize HuggingFace tokenizer: ", 0), 0u);

    const auto unigram = dir.path() / "unigram";
    // The JSON is well formed, so the reader's own message is known and can be compared in full
    // after the prefix.
    writeFolder(unigram, R"({"model": {"type": "Unigram"}})");
    EXPECT_EQ(
        descriptionOf(unigram),
        "Failed to initialize HuggingFace tokenizer: Unsupported tokenizer model type 'Unigram'");
}

TEST(CtcTokenizer, DefaultFolderIsTheSmallModelsFolder) {
    // Setting the data folder makes the expected path the same on every machine.
    velto::testing::ScopedEnv data{"XDG_DATA_HOME", "/data/home"};
    EXPECT_EQ(CtcTokenizer::defaultModelDirectory(),
              std::filesystem::path("/data/home/Sonaro/Models/parakeet-ctc-110m-coreml"));
}
