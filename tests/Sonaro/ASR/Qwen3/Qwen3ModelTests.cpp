// Qwen3 configuration, languages, errors and the model set's files: the embedding table checks
// (the configured size rule on its header arithmetic, the layout on a small table), the
// vocabulary file, and what makes a folder complete.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>

#include "Sonaro/ASR/Qwen3/Qwen3AsrConstants.h"
#include "Sonaro/ASR/Qwen3/Qwen3AsrError.h"
#include "Sonaro/ASR/Qwen3/Qwen3AsrModels.h"
#include "platform/dsp/Half.h"
#include "runtime/Json.h"
#include "tests/Sonaro/SonaroTestSupport.h"
#include "tests/support/HeldReads.h"

using namespace sonaro;
using Qwen3AsrConstants::Language;
using sonaro::testing::LogCapture;
using sonaro::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Codes and English names match regardless of case, but the text is otherwise taken literally: a
// leading space, a region suffix or an unlisted name gives no language. languageFromRawValue is
// stricter and refuses "EN" because of its case.
TEST(Qwen3LanguageTest, TextsReadAsCodesOrEnglishNames) {
    struct Case {
        const char* text;
        std::optional<Language> language;
    } cases[] = {
        {"EN", Language::english},      {"en", Language::english},
        {"English", Language::english}, {"ENGLISH", Language::english},
        {"yue", Language::cantonese},   {"cantonese", Language::cantonese},
        {"fil", Language::filipino},    {"Filipino", Language::filipino},
        {" en", std::nullopt},          {"zh-CN", std::nullopt},
        {"Mandarin", std::nullopt},     {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Qwen3AsrConstants::languageFrom(c.text), c.language) << c.text;
    EXPECT_EQ(Qwen3AsrConstants::languageFromRawValue("EN"), std::nullopt);
    // The round trip guards the name table: an entry whose English name did not read back as
    // itself would fail here.
    for (auto l : Qwen3AsrConstants::allLanguages())
        EXPECT_EQ(Qwen3AsrConstants::languageFrom(Qwen3AsrConstants::englishName(l)), l);
}

TEST(Qwen3LanguageTest, AllLanguagesAndTheirPromptHints) {
    const auto& all = Qwen3AsrConstants::allLanguages();
    EXPECT_EQ(all.size(), 30u);
    EXPECT_EQ(all.front(), Language::chinese);
    EXPECT_EQ(all.back(), Language::romanian);
    // The two lists spelled out below share their first five ids and their last two and differ in
    // between: one id for English, two for Macedonian. That explains the length of 8 that the loop
    // expects, and the 9 for Cantonese and Macedonian.
    const auto& hints = qwen3LanguageTokenIds();
    EXPECT_EQ(hints.at(Language::macedonian),
              (std::vector<std::int32_t>{3246, 56541, 279, 7461, 311, 17067, 103881, 1467, 13}));
    EXPECT_EQ(hints.at(Language::english),
              (std::vector<std::int32_t>{3246, 56541, 279, 7461, 311, 6364, 1467, 13}));
    for (auto l : all)
        EXPECT_EQ(hints.at(l).size(),
                  l == Language::cantonese || l == Language::macedonian ? 9u : 8u);
}

// The file tests below identify an error by its description, so a change of wording here has to be
// carried over to them.
TEST(Qwen3ErrorTest, Descriptions) {
    EXPECT_EQ(Qwen3AsrError::modelNotFound("vocab.json").description(),
              "Qwen3-ASR model not found: vocab.json");
    EXPECT_EQ(Qwen3AsrError::encoderFailed("x").description(), "Audio encoder failed: x");
    EXPECT_EQ(Qwen3AsrError::decoderFailed("x").description(), "Decoder failed: x");
    EXPECT_EQ(Qwen3AsrError::generationFailed("x").description(), "Generation failed: x");
    EXPECT_EQ(Qwen3AsrError::invalidVocabulary().description(), "Invalid vocabulary file");
}

class Qwen3FilesTest : public ::testing::Test {
protected:
    TempDir temp;

    // Writes an embedding file: an 8-byte header with vocab and hidden as little-endian 32-bit
    // numbers, then rows of 16-bit half floats, low byte first. The rows written are independent
    // of the vocab in the header, and trim cuts bytes off the end, so a file can contradict its
    // own header.
    fs::path table(std::uint32_t vocab, std::uint32_t hidden, std::int64_t rowsWritten,
                   std::int64_t trim = 0) {
        // The name is fixed, so a further call in the same test replaces the earlier file, and a
        // path returned before then refers to the new content.
        const auto file = temp.path() / "qwen3_asr_embeddings.bin";
        std::vector<std::uint8_t> bytes;
        for (auto w : {vocab, hidden})
            for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
        for (std::int64_t r = 0; r < rowsWritten; ++r)
            for (std::uint32_t c = 0; c < hidden; ++c) {
                // Row r, column c holds r + 0.25 * c, which half precision represents exactly for
                // the small tables used here. Tests can therefore compare rows with plain
                // equality, and a swapped row or column would show.
                const auto h = velto::platform::dsp::floatToHalf(static_cast<float>(r) +
                                                                 0.25f * static_cast<float>(c));
                bytes.push_back(static_cast<std::uint8_t>(h & 0xFF));
                bytes.push_back(static_cast<std::uint8_t>(h >> 8));
            }
        // With no rows and a trim of 1 this leaves 7 bytes, one short of a full header. trim must
        // not exceed the bytes built so far, as the subtraction is unsigned.
        bytes.resize(bytes.size() - static_cast<std::size_t>(trim));
        // The stream is a temporary and closes at the end of this statement, so the whole file is
        // on disk before the path is returned.
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return file;
    }

    // Turns the outcome of f into text so that it can be compared in one line. If nothing is
    // thrown, the returned phrase matches no expected description. Exceptions of other types pass
    // through and fail the test.
    static std::string failure(const std::function<void()>& f) {
        try {
            f();
        } catch (const Qwen3AsrError& e) {
            return e.description();
        }
        return "no Qwen3AsrError";
    }
};

TEST_F(Qwen3FilesTest, EmbeddingHeaderAndSizeChecks) {
    // The order of the checks shows in the results. The files with a wrong vocab or hidden size
    // hold no rows either, yet the header mismatch is reported and not the file size. The expected
    // size in the last case is 8 + 151936 * 1024 * 2 = 311164936 bytes, so no table of that size
    // has to be written.
    struct Case {
        const char* name;
        std::function<fs::path()> make;
        std::string error;
    } cases[] = {
        {"short header", [&] { return table(151936, 1024, 0, 1); }, "Invalid vocabulary file"},
        {"one row too few", [&] { return table(151935, 1024, 0); },
         "Generation failed: Embedding vocab size 151935 != config 151936"},
        {"hidden size", [&] { return table(151936, 512, 0); },
         "Generation failed: Embedding hidden size 512 != config 1024"},
        // The configured size rule, from the header arithmetic of a file holding no rows.
        {"size", [&] { return table(151936, 1024, 0); },
         "Generation failed: Embedding file size mismatch: expected 311164936, got 8"},
    };
    for (const auto& c : cases) {
        // The file is made here, at the turn of its case, and not while the list is built: the
        // cases share one file name and would overwrite one another.
        const auto file = c.make();
        EXPECT_EQ(failure([&] { EmbeddingWeights w(file); }), c.error) << c.name;
    }
}

TEST_F(Qwen3FilesTest, ASmallTableOfTheSameLayoutIsCheckedAndReadByRow) {
    // The full table takes 8 + 4 * 3 * 2 = 32 bytes, and losing a single byte is enough to be
    // refused.
    const auto shortFile = table(4, 3, 4, 1);
    EXPECT_EQ(failure([&] { EmbeddingWeights w(shortFile, 4, 3); }),
              "Generation failed: Embedding file size mismatch: expected 32, got 31");
    // Calling table again replaces the cut file with a complete one of the same name.
    EmbeddingWeights w(table(4, 3, 4), 4, 3);
    EXPECT_EQ(w.embedding(2), (std::vector<float>{2.0f, 2.25f, 2.5f}));
    // Ids outside 0 to 3, on either side, give a row of zeros with the hidden size instead of an
    // error, so callers get a vector of the usual length.
    EXPECT_EQ(w.embedding(-1), (std::vector<float>(3, 0.0f)));
    EXPECT_EQ(w.embedding(4), (std::vector<float>(3, 0.0f)));
    // Rows come back in the order asked for: position 1 of the result is row 3, not row 1.
    EXPECT_EQ(w.embeddings({0, 3}).at(1), (std::vector<float>{3.0f, 3.25f, 3.5f}));
}

TEST_F(Qwen3FilesTest, VocabularyIsInvertedAndMalformedFilesRefused) {
    EXPECT_EQ(failure([&] { Qwen3AsrModels::loadVocabulary(temp.path()); }),
              "Qwen3-ASR model not found: vocab.json");
    std::ofstream(temp.path() / "vocab.json") << R"({"hello": 5, "world": 6})";
    // The file maps piece to id and the loader returns id to piece, which is the direction needed
    // to turn generated ids into text.
    EXPECT_EQ(Qwen3AsrModels::loadVocabulary(temp.path()),
              (std::map<std::int64_t, std::string>{{5, "hello"}, {6, "world"}}));
    // Both texts are valid JSON of the wrong shape, one with an array at the top and one with an
    // id that is no number. They become the vocabulary error.
    for (const char* text : {"[1, 2]", R"({"a": "b"})"}) {
        std::ofstream(temp.path() / "vocab.json", std::ios::trunc) << text;
        EXPECT_EQ(failure([&] { Qwen3AsrModels::loadVocabulary(temp.path()); }),
                  "Invalid vocabulary file");
    }
    std::ofstream(temp.path() / "vocab.json", std::ios::trunc) << "{";
    // Text that is not JSON at all is reported differently: the parser's own DecodingError reaches
    // the caller, so code that catches just Qwen3AsrError would miss it.
    EXPECT_THROW(Qwen3AsrModels::loadVocabulary(temp.path()), velto::rt::DecodingError);
}

// The vocabulary and the embedding table that are no regular files are never opened (a FIFO
// would hold the load for good, /dev/zero never ends), a vocabulary is not read past its bound,
// and each is named as the models folder has it.
TEST_F(Qwen3FilesTest, FilesOfAnotherKindAreNeverOpenedAndNamedAsTheFolderHasThem) {
    using namespace std::chrono_literals;
    using velto::testing::StandIn;
    using velto::testing::StandIns;
    velto::testing::HeldThreadGuard guard("loading a Qwen3 file of another kind", 10s);
    const auto folder = temp.path() / "set";
    fs::create_directories(folder);
    const struct {
        const char* file;
        std::optional<std::uintmax_t> bound;  // none: read in part, its size is checked
        std::function<void()> read;
    } readers[] = {
        {"vocab.json", 16 << 20, [&] { Qwen3AsrModels::loadVocabulary(folder); }},
        {"qwen3_asr_embeddings.bin", std::nullopt,
         [&] { EmbeddingWeights(folder / "qwen3_asr_embeddings.bin", 4, 3); }},
    };
    StandIns standIns;
    for (const auto standIn : velto::testing::standIns)
        for (const auto& r : readers) {
            if (standIn == StandIn::overBound && !r.bound) continue;
            SCOPED_TRACE(std::string(r.file) + " as " + StandIns::describe(standIn));
            guard.beat();
            standIns.place(standIn, folder / r.file, r.bound.value_or(0));
            // The message names the file by the last part of the folder, as in "set/vocab.json",
            // and not by its full temporary path, and it ends with what the user can do about it.
            EXPECT_EQ(velto::testing::errorOf(r.read), std::string("The model file set/") + r.file + " " +
                                         StandIns::refusal(standIn, r.bound.value_or(0)) +
                                         ". Remove the model and download it again.");
            EXPECT_FALSE(standIns.fifoOpened());
        }
}

TEST_F(Qwen3FilesTest, CompleteFoldersSkipTheDownloadAndMissingModelsAreNamed) {
    const auto folder = temp.path() / "set";
    // A folder that has every item but one: the encoder is there as a package while the decoder is
    // in compiled form.
    fs::create_directories(folder / "qwen3_asr_audio_encoder.mlpackage");
    fs::create_directories(folder / "qwen3_asr_decoder_stateful.mlmodelc");
    // The contents are placeholders that could not be loaded as a table. modelsExist still says
    // yes further down, so it goes by the presence of the items and does not look inside them.
    std::ofstream(folder / "qwen3_asr_embeddings.bin") << "x";
    std::ofstream(folder / "vocab.json") << "{}";
    EXPECT_FALSE(Qwen3AsrModels::modelsExist(folder));  // a package is not a compiled model
    // The missing model is named without its extension, and it is the encoder although a package
    // of that name lies in the folder.
    EXPECT_EQ(failure([&] { Qwen3AsrModels::load(folder, MLComputeUnits::cpuOnly); }),
              "Qwen3-ASR model not found: qwen3_asr_audio_encoder");

    // Adding the compiled encoder is the single change, so the switch from false to true is due to
    // it.
    fs::create_directories(folder / "qwen3_asr_audio_encoder.mlmodelc");
    EXPECT_TRUE(Qwen3AsrModels::modelsExist(folder));
    LogCapture logs;
    // The folder is complete, so download hands the same path back, and the log line checked next
    // confirms that it took the shortcut. The placeholder contents are not questioned here either.
    EXPECT_EQ(Qwen3AsrModels::download(folder, Qwen3AsrVariant::int8), folder);
    EXPECT_TRUE(logs.contains("Qwen3-ASR int8 models already present at: " + folder.string()));
    // The cache path ends in a folder named after the variant, which keeps the files of different
    // variants apart.
    EXPECT_EQ(Qwen3AsrModels::defaultCacheDirectory(Qwen3AsrVariant::f32).filename(), "f32");
}

}  // namespace
