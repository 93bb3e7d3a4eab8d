// The custom lexicon, the lexicon cache and its asset, and the Kokoro phoneme vocabulary, over
// real files in a temporary cache and the test server as the model hub.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "Sonaro/Shared/Download/ModelRegistry.h"
#include "Sonaro/TTS/Kokoro/KokoroVocabulary.h"
#include "Sonaro/TTS/TTSError.h"
#include "Sonaro/TTS/Text/G2PModel.h"
#include "Sonaro/TTS/Text/LexiconCache.h"
#include "Sonaro/TTS/Text/TtsCustomLexicon.h"
#include "devserver/TestServer.h"
#include "tests/Sonaro/TTS/Text/TtsTestSupport.h"
#include "tests/support/HeldReads.h"

namespace sonaro {
namespace {

using namespace ttstest;
using velto::devserver::Response;
using velto::devserver::TestServer;
using Tokens = std::vector<std::string>;

// Covers the word-to-phoneme sources of synthesis: a custom lexicon parsed from text, the cached
// lexicon tables and the phoneme vocabulary. Files are written into a temporary cache, loaded
// through the object under test, then broken, removed or served by a local server to see what
// remains in memory and which error comes out. The base URL of the model registry is shared by the
// process, so the tests that point it at a server set it back when done. Helpers turn an error
// into its text, so that tables of bad input can be compared with exact messages.
std::string parseError(std::string_view source) {
    try {
        TtsCustomLexicon::parse(source);
    } catch (const TTSError& e) {
        EXPECT_EQ(e.kind, TTSError::Kind::processingFailed);
        return e.message;
    }
    // No expected message looks like this, so a source that parses by mistake fails the
    // comparison.
    return "(parsed)";
}

TEST(CustomLexicon, ParsesLinesOfWordAndPhonemes) {
    // A # starts a comment only at the start of a line, so "hello # note" is a word. The first =
    // separates word and phonemes: "a=b=c" gives a with b, =, c. Outer spaces are trimmed, inner
    // ones become tokens of their own, and a repeated word takes its last line.
    auto lexicon = TtsCustomLexicon::parse(
        "# comment\n\n   \nhello # note=x\na=b=c\n  NASA = n æ s ə  "
        "\ntomato=təˈmeɪtoʊ\nrun=r\nrun=ɹ ʌ n\n");
    const auto& e = lexicon.entries();
    // The five are "hello # note", a, NASA, tomato and run; the comment, the blank lines and the
    // repeated run add none.
    EXPECT_EQ(e.size(), 5u);
    EXPECT_EQ(e.at("hello # note"), Tokens{"x"});
    EXPECT_EQ(e.at("a"), (Tokens{"b", "=", "c"}));
    EXPECT_EQ(e.at("NASA"), (Tokens{"n", " ", "æ", " ", "s", " ", "ə"}));
    // Phonemes written without spaces are split into single characters, so the diphthongs come
    // apart as e, ɪ and o, ʊ.
    EXPECT_EQ(e.at("tomato"), (Tokens{"t", "ə", "ˈ", "m", "e", "ɪ", "t", "o", "ʊ"}));
    EXPECT_EQ(e.at("run"), (Tokens{"ɹ", " ", "ʌ", " ", "n"}));
}

TEST(CustomLexicon, BadLinesNameTheirNumber) {
    struct Case {
        const char* source;
        const char* message;
    };
    // Phonemes made of spaces alone count as empty because trimming comes before the check.
    // Numbers start at 1 and the message quotes the word where there is one.
    const Case cases[] = {
        {"ok=o\n=x", "Invalid lexicon format at line 2: empty word"},
        {"word=", "Invalid lexicon format at line 1: empty phonemes for 'word'"},
        {"word=   ", "Invalid lexicon format at line 1: empty phonemes for 'word'"},
        {"no separator", "Invalid lexicon format at line 1: missing '=' separator"},
        // Carriage return and line feed each end a line: the third line is line 5.
        {"a=b\r\nc=d\r\nbad\r\n", "Invalid lexicon format at line 5: missing '=' separator"},
    };
    for (const auto& c : cases) EXPECT_EQ(parseError(c.source), c.message) << c.source;
}

TEST(CustomLexicon, LookupPrecedence) {
    // Exact, then lower case (the canonical entry, else the smallest key), then normalised.
    TtsCustomLexicon both({{"NASA", {"1"}}, {"nasa", {"2"}}});
    EXPECT_EQ(*both.phonemes("NASA"), Tokens{"1"});
    // "Nasa" has no exact entry, so its lower-case form finds "nasa" and not "NASA".
    EXPECT_EQ(*both.phonemes("Nasa"), Tokens{"2"});
    TtsCustomLexicon capitals({{"NASA", {"1"}}, {"Nasa", {"3"}}});
    // Both keys fold to "nasa" and neither is written so. "NASA" is the smaller key, as A sorts
    // before a, and the choice does not depend on hash order.
    EXPECT_EQ(*capitals.phonemes("nasa"), Tokens{"1"});
    EXPECT_EQ(*capitals.phonemes("Nasa"), Tokens{"3"});
    TtsCustomLexicon folded({{"don't", {"d"}}, {"rock-n-roll", {"r"}}, {"—", {"dash"}}});
    // Here neither the exact nor the lower-case form matches: the curly apostrophe and the spaces
    // differ from the keys, and normalising makes up for both.
    EXPECT_EQ(*folded.phonemes("Don’t"), Tokens{"d"});
    EXPECT_EQ(*folded.phonemes("Rock N Roll"), Tokens{"r"});
    EXPECT_EQ(*folded.phonemes("—"), Tokens{"dash"});
    // A word made of punctuation alone matches exactly or not at all; otherwise one dash would
    // find the entry of another.
    EXPECT_EQ(folded.phonemes("–"), nullptr);
    EXPECT_EQ(folded.phonemes("unknown"), nullptr);
    // The argument wins where both lexicons have a key. Keys are compared exactly, so replacing
    // "nasa" leaves "NASA" at its own value.
    auto merged = both.merged(TtsCustomLexicon(TtsLexicon{{"nasa", {"9"}}}));
    EXPECT_EQ(*merged.phonemes("nasa"), Tokens{"9"});
    EXPECT_EQ(*merged.phonemes("NASA"), Tokens{"1"});
}

TEST(CustomLexicon, LoadsUtf8FilesOnly) {
    velto::testing::TempDir dir;
    writeText(dir.path() / "lexicon.txt", "tomato=təm\n");
    EXPECT_EQ(*TtsCustomLexicon::load(dir.path() / "lexicon.txt").phonemes("Tomato"),
              (Tokens{"t", "ə", "m"}));
    // In UTF-8 the byte E9 opens a three-byte character, and the = after it cannot continue one,
    // so the file is refused as a whole. It fails with the same exception type as a missing file.
    writeText(dir.path() / "latin1.txt", "caf\xE9=k\n");
    EXPECT_THROW(TtsCustomLexicon::load(dir.path() / "latin1.txt"),
                 std::filesystem::filesystem_error);
    EXPECT_THROW(TtsCustomLexicon::load(dir.path() / "missing.txt"),
                 std::filesystem::filesystem_error);
}

// Gives each test a lexicon cache path in the temporary Kokoro folder and a token set for loading
// it.
class LexiconCacheTest : public ::testing::Test {
protected:
    // ensureLoaded takes the folder and load takes the file, so this name must be the one
    // ensureLoaded looks for.
    fs::path file() const { return cache.kokoro() / "us_lexicon_cache.json"; }
    TemporaryCache cache;
    // Holds each phoneme used in the readable sample files, so loading with it filters nothing
    // out.
    TtsTokenSet all{"h", "ə", "l", "o", "j", "u"};
};

TEST_F(LexiconCacheTest, LoadsFilteredTablesAndCountsThem) {
    writeText(file(),
              R"({"lower": {"hello": ["h", "ə", "l", "o"]}, "caseSensitive": {"US": ["j", "u"]}})");
    KokoroSynthesizer::LexiconCache lexicon;
    lexicon.ensureLoaded(cache.kokoro(), all);
    // The two words are "hello" and "US", with four and two phonemes, six in all.
    EXPECT_EQ(lexicon.statistics(), std::make_tuple(2, 6, 13));
    EXPECT_EQ(lexicon.caseSensitiveWordToPhonemes()->at("US"), (Tokens{"j", "u"}));

    KokoroSynthesizer::LexiconCache filtered;
    // Filtering drops single phonemes, not words: "hello" loses its ə, and "US", with nothing
    // left, stays as an empty entry.
    EXPECT_TRUE(filtered.load(file(), {"h", "l", "o"}));
    EXPECT_EQ(filtered.wordToPhonemes()->at("hello"), (Tokens{"h", "l", "o"}));
    EXPECT_TRUE(filtered.caseSensitiveWordToPhonemes()->at("US").empty());
    KokoroSynthesizer::LexiconCache none;
    // An empty token set allows nothing; it does not mean that filtering is off.
    EXPECT_TRUE(none.load(file(), {}));
    EXPECT_TRUE(none.wordToPhonemes()->at("hello").empty());
}

TEST_F(LexiconCacheTest, LoadedTablesAreNotReadAgain) {
    writeText(file(), R"({"lower": {"hello": ["h"]}, "caseSensitive": {"US": ["j"]}})");
    KokoroSynthesizer::LexiconCache lexicon;
    lexicon.ensureLoaded(cache.kokoro(), all);
    // With the file gone, any further read would fail, so a quiet second call proves that the
    // tables in memory were used.
    fs::remove(file());
    EXPECT_NO_THROW(lexicon.ensureLoaded(cache.kokoro(), all));
    // An empty case-sensitive table is read again on every call.
    writeText(file(), R"({"lower": {"hello": ["h"]}, "caseSensitive": {}})");
    KokoroSynthesizer::LexiconCache sparse;
    sparse.ensureLoaded(cache.kokoro(), all);
    fs::remove(file());
    EXPECT_THROW(sparse.ensureLoaded(cache.kokoro(), all), TTSError);
}

TEST_F(LexiconCacheTest, ABrokenFileKeepsTheLastGoodTables) {
    // The empty case-sensitive table is deliberate: it makes ensureLoaded go back to the file each
    // time, so the broken files reach it too.
    writeText(file(), R"({"lower": {"hello": ["h", "o"]}, "caseSensitive": {}})");
    KokoroSynthesizer::LexiconCache lexicon;
    ASSERT_TRUE(lexicon.load(file(), all));
    CapturedLog log;
    for (const char* broken :
         {R"({"lower": {"hello": ["h"]}})", "not json", R"({"lower": [], "caseSensitive": {}})",
          R"({"lower": {"a": [1]}, "caseSensitive": {}})",
          R"({"lower": {}, "caseSensitive": {}})"}) {
        writeText(file(), broken);
        EXPECT_FALSE(lexicon.load(file(), all)) << broken;
        EXPECT_THROW(lexicon.ensureLoaded(cache.kokoro(), all), TTSError) << broken;
        EXPECT_TRUE(lexicon.isLoaded());
        // The tables are replaced only after a file has been accepted as a whole, so a caller that
        // ignores the error still finds "hello".
        EXPECT_EQ(lexicon.wordToPhonemes()->at("hello"), (Tokens{"h", "o"})) << broken;
    }
    // Five files fail twice each, once in load and once in ensureLoaded. Eight messages for ten
    // failures mean that some refusals are not logged as errors.
    EXPECT_EQ(log.messages("KokoroSynthesizer", velto::rt::LogLevel::error).size(), 8u);
}

TEST_F(LexiconCacheTest, AssetManagerFetchesTheFileAndSwallowsAFailure) {
    TestServer hub;
    hub.route("GET", "/Quorvi/kokoro-82m-coreml/resolve/main/us_lexicon_cache.json",
              Response::json(R"({"lower": {"hi": ["h"]}, "caseSensitive": {}})"));
    ModelRegistry::setBaseURL(hub.url(""));
    LexiconAssetManager manager;
    manager.ensureLexiconCache();
    EXPECT_TRUE(fs::exists(file()));

    fs::remove(file());
    // This server has no routes, so the download fails. The manager logs that once and returns
    // normally, leaving no file behind.
    TestServer empty;
    ModelRegistry::setBaseURL(empty.url(""));
    CapturedLog log;
    EXPECT_NO_THROW(manager.ensureLexiconCache());
    ModelRegistry::setBaseURL(std::nullopt);
    EXPECT_EQ(log.messages("LexiconAssetManager", velto::rt::LogLevel::error).size(), 1u);
    EXPECT_FALSE(fs::exists(file()));
}

// The Kokoro folder's phoneme vocabulary, lexicon cache and grapheme-to-phoneme vocabulary that
// are no regular files are never opened (a FIFO would hold synthesis for good, /dev/zero never
// ends), nor read past their bounds, and are named as the models folder has them; the lexicon
// cache, which keeps the tables of the last good load, says so in its log.
TEST(KokoroFolderFiles, FilesOfAnotherKindAreNeverOpenedAndNamedAsTheFolderHasThem) {
    using namespace std::chrono_literals;
    using velto::testing::StandIns;
    using velto::testing::errorOf;
    velto::testing::HeldThreadGuard guard("loading a Kokoro file of another kind", 10s);
    TemporaryCache cache;
    fs::create_directories(cache.kokoro());
    // load reports failure by returning false, so the reason has to be taken from the log. The
    // capture is new for each call, and the two bracketed texts match no expected sentence.
    const auto lexiconError = [&] {
        CapturedLog log;
        KokoroSynthesizer::LexiconCache lexicon;
        if (lexicon.load(cache.kokoro() / "us_lexicon_cache.json", {"h"})) return std::string("(read)");
        const auto logged = log.messages("KokoroSynthesizer", velto::rt::LogLevel::error);
        return logged.empty() ? std::string("(nothing logged)") : logged.back();
    };
    // Each reader creates a new object, so nothing loaded for one case can answer for the next.
    // The bounds are in bytes: 16 << 20 is 16777216 and 128 << 20 is 134217728. The G2P reader
    // needs no encoder or decoder here, as its vocabulary is refused first.
    const struct {
        const char* file;
        std::uintmax_t bound;
        std::function<std::string()> error;
        const char* lead;  // before the sentence
    } readers[] = {
        {"vocab_index.json", 16 << 20,
         [] { return errorOf([] { KokoroVocabulary().loadVocabulary(); }); },
         "Processing failed: "},
        {"us_lexicon_cache.json", 128 << 20, lexiconError, "Failed to load lexicon cache: "},
        {"g2p_vocab.json", 16 << 20,
         [] { return errorOf([] { G2PModel().ensureModelsLoaded(); }); },
         "Failed to load G2P g2p_vocab.json: "},
    };
    StandIns standIns;
    // The qualified name is the list of kinds to try; the plain one is the object declared above,
    // which places them.
    for (const auto standIn : velto::testing::standIns)
        for (const auto& r : readers) {
            SCOPED_TRACE(std::string(r.file) + " as " + StandIns::describe(standIn));
            guard.beat();
            standIns.place(standIn, cache.kokoro() / r.file, r.bound);
            EXPECT_EQ(r.error(), std::string(r.lead) + "The model file kokoro/" + r.file + " " +
                                     StandIns::refusal(standIn, r.bound) +
                                     ". Remove the model and download it again.");
            EXPECT_FALSE(standIns.fifoOpened());
        }
}

class VocabularyTest : public ::testing::Test {
protected:
    fs::path file() const { return cache.kokoro() / "vocab_index.json"; }
    // Returns the full description, including the "Processing failed: " lead that the bare message
    // does not carry.
    std::string failure(KokoroVocabulary& v) {
        try {
            v.loadVocabulary();
        } catch (const TTSError& e) {
            return e.description();
        }
        return "(loaded)";
    }
    TemporaryCache cache;
};

TEST_F(VocabularyTest, IntegerAndGenericForms) {
    CapturedLog log;
    writeText(file(), R"({"vocab": {"a": 1, "b": -1}, "other": 5})");
    KokoroVocabulary integers;
    // The map is kept for the last check, after the file has been rewritten twice and removed.
    auto map = integers.getVocabulary();
    EXPECT_EQ(*map, (KokoroVocabulary::Map{{"a", 1}, {"b", -1}}));

    writeText(file(),
              R"({"vocab": {"a": 1, "b": 2.7, "c": "x", "d": 2147483647.5, "e": -2147483648.9}})");
    KokoroVocabulary generic;
    // One value that is no integer sends the whole table down the generic path. There "c" is
    // dropped as no number, and fractions are cut towards zero: 2.7 gives 2, and 2147483647.5
    // still fits because its whole part is the largest 32-bit value.
    EXPECT_EQ(*generic.getVocabulary(),
              (KokoroVocabulary::Map{{"a", 1}, {"b", 2}, {"d", 2147483647}, {"e", -2147483648}}));

    writeText(file(), R"({"vocab": {}})");
    KokoroVocabulary empty;
    // An empty table is a valid vocabulary: it counts as loaded and not as a reason to try again.
    EXPECT_TRUE(empty.getVocabulary()->empty());
    EXPECT_TRUE(empty.isLoaded());
    EXPECT_EQ(log.messages("KokoroVocabulary", velto::rt::LogLevel::info),
              (std::vector<std::string>{"Loaded 2 vocabulary entries from integer map",
                                        "Loaded 4 vocabulary entries from generic map",
                                        "Loaded 0 vocabulary entries from integer map"}));
    // Once loaded, the file is not read again.
    fs::remove(file());
    EXPECT_EQ(*integers.getVocabulary(), *map);
}

TEST_F(VocabularyTest, MalformedFilesAreClearErrors) {
    struct Case {
        const char* content;
        const char* description;
    };
    // Three kinds of fault share two messages: a wrong top level and an unusable id are a format
    // error, a "vocab" that is absent or no object is a missing key. 4294967297 would wrap to 1,
    // and 18446744073709551615 to -1.
    const Case cases[] = {
        {"[1]", "Processing failed: Unexpected Kokoro vocabulary format"},
        {"not json", "Processing failed: Unexpected Kokoro vocabulary format"},
        {R"({"vocab": [1]})", "Processing failed: Missing 'vocab' key in Kokoro vocabulary"},
        {R"({"vocab": null})", "Processing failed: Missing 'vocab' key in Kokoro vocabulary"},
        {R"({"other": {}})", "Processing failed: Missing 'vocab' key in Kokoro vocabulary"},
        // Ids are 32-bit: a larger one would wrap into another token's id.
        {R"({"vocab": {"a": 4294967297}})",
         "Processing failed: Unexpected Kokoro vocabulary format"},
        {R"({"vocab": {"a": 1, "b": 3e10}})",
         "Processing failed: Unexpected Kokoro vocabulary format"},
        {R"({"vocab": {"a": 18446744073709551615}})",
         "Processing failed: Unexpected Kokoro vocabulary format"},
    };
    for (const auto& c : cases) {
        writeText(file(), c.content);
        KokoroVocabulary v;
        EXPECT_EQ(failure(v), c.description) << c.content;
        EXPECT_FALSE(v.isLoaded());
    }
    // A failed reload keeps the map of the last good load.
    writeText(file(), R"({"vocab": {"a": 1}})");
    KokoroVocabulary v;
    v.loadVocabulary();
    writeText(file(), "[]");
    // loadVocabulary reads the file on each call, even when a map is present; getVocabulary is the
    // one that stops at a loaded map.
    EXPECT_NE(failure(v), "(loaded)");
    EXPECT_EQ(v.vocabulary()->at("a"), 1);
}

TEST_F(VocabularyTest, MissingFileIsDownloadedOrFailsUntilItCan) {
    TestServer hub;
    int served = 0;
    hub.route("GET", "/Quorvi/kokoro-82m-coreml/resolve/main/vocab_index.json",
              [&served](velto::devserver::Exchange& ex) {
                  // The first request is answered with 404 and later ones with the file, so a
                  // second attempt can succeed.
                  if (++served == 1) return ex.respond(Response::text("gone", 404));
                  ex.respond(Response::json(R"({"vocab": {"ə": 7}})"));
              });
    ModelRegistry::setBaseURL(hub.url(""));
    KokoroVocabulary v;
    try {
        v.getVocabulary();
        ADD_FAILURE() << "loaded without a file";
    } catch (const TTSError& e) {
        EXPECT_EQ(e.kind, TTSError::Kind::downloadFailed);
        // rfind from position 0 tests for a prefix; what follows it is the cause of the failed
        // download and is left open.
        EXPECT_EQ(e.message.rfind("Failed to obtain Kokoro vocabulary: ", 0), 0u);
    }
    EXPECT_FALSE(v.isLoaded());
    // The failure was not remembered: the same object asks the server again and loads.
    EXPECT_EQ(v.getVocabulary()->at("ə"), 7);
    ModelRegistry::setBaseURL(std::nullopt);
    // Two requests for two calls: a failed download is not repeated within one call.
    EXPECT_EQ(served, 2);
}

}  // namespace
}  // namespace sonaro
