// The CTC model set on disk: variants, the vocabulary file, downloads from the test hub,
// loads through the downloader and directly, and the vocabulary loader with CTC tokens.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>
#include <string>

#include "Sonaro/ASR/ASRError.h"
#include "Sonaro/ASR/AsrModelsError.h"
#include "Sonaro/Shared/Download/DownloadUtils.h"
#include "Sonaro/Vocabulary/CtcModels.h"
#include "Sonaro/Vocabulary/CtcTokenizer.h"
#include "Sonaro/Vocabulary/CustomVocabularyContext.h"
#include "tests/Sonaro/HubTestSupport.h"
#include "tests/Sonaro/ModelKindTestSupport.h"
#include "tests/Sonaro/SonaroTestSupport.h"
#include "tests/support/HeldReads.h"

using namespace sonaro;
using namespace sonaro::hubtest;
using sonaro::testing::LogCapture;
using sonaro::testing::TempDir;
using namespace sonaro::kindtest;

namespace {

// The part after the slash is also the name of the local folder, as defaultFolder() spells out.
const std::string repo110m = "Quorvi/parakeet-ctc-110m-coreml";

// A minimal model that copies the first element of "x" to "y". The tests check how models are
// found and loaded, not what they compute.
class IdentityKind : public ModelKind {
public:
    void predict(MLPredictionContext& context) override {
        auto y = context.makeOutput("y", {1}, MLMultiArrayDataType::float32);
        y->setValue(0, context.inputArray("x")->value(0));
    }
};

// Words split at whitespace, one token per letter, no unknown token: text made only of
// other characters encodes to nothing.
const char* tokenizerJson = R"({
  "pre_tokenizer": {"type": "WhitespaceSplit"},
  "model": {"type": "BPE", "vocab": {"a": 0, "b": 1, "c": 2, "ab": 3},
            "merges": ["a b"]}
})";

// A bundle is a folder of files. "fixture" is the same name under which the test class registers
// IdentityKind, which ties the written bundle to that model; the two must stay equal.
void writeBundle(const fs::path& folder) {
    for (const auto& [name, content] : bundleFiles("fixture")) writeFile(folder / name, content);
}

// A complete variant folder: both bundles, the vocabulary and the tokenizer files.
void writeVariantFolder(const fs::path& folder, const std::string& vocabulary = R"({"0": "a"})") {
    writeBundle(folder / "MelSpectrogram.mlmodelc");
    writeBundle(folder / "AudioEncoder.mlmodelc");
    writeFile(folder / "vocab.json", vocabulary);
    writeFile(folder / "tokenizer.json", tokenizerJson);
    writeFile(folder / "tokenizer_config.json", "{}");
}

// Gives each test its own hub, data folder and model kind. Member order matters: members are built
// top to bottom, so the environment variable can take the path of dir and the hub environment can
// take hub, and they are destroyed in reverse, before the things they refer to.
class CtcModelsTest : public ::testing::Test {
protected:
    // GoogleTest runs this before the members are destroyed, so the shared session is reset while
    // the hub and its environment still exist.
    void TearDown() override { DownloadUtils::resetSharedSession(); }

    FakeHub hub;
    TempDir dir;
    ScopedEnv data{"XDG_DATA_HOME", dir.path().string()};
    HubEnvironment hubEnvironment{hub};
    ScopedModelKind kind{"fixture",
                         [](const ModelBundle&) { return std::make_unique<IdentityKind>(); }};

    // Follows from XDG_DATA_HOME pointing at dir. Tests that write here put files where the code
    // under test looks by default.
    fs::path modelsRoot() const { return dir.path() / "Sonaro" / "Models"; }
    fs::path defaultFolder() const { return modelsRoot() / "parakeet-ctc-110m-coreml"; }

    // Fills the hub with a complete repository; call it before a test that expects a download. Its
    // vocabulary has two entries where writeVariantFolder writes one by default, so the two
    // sources can be told apart.
    void addRepository() {
        hub.addBundle(repo110m, "MelSpectrogram.mlmodelc");
        hub.addBundle(repo110m, "AudioEncoder.mlmodelc");
        hub.addFile(repo110m, "vocab.json", R"({"0": "a", "1": "b"})");
        hub.addFile(repo110m, "tokenizer.json", tokenizerJson);
        hub.addFile(repo110m, "tokenizer_config.json", "{}");
    }
};

}  // namespace

TEST(CtcModelVariant, RawValuesAndFolders) {
    // The count must hold before the next line indexes the first two cases.
    ASSERT_EQ(CtcModelVariant::allCases().size(), 2u);
    CtcModelVariant small = CtcModelVariant::allCases()[0], large = CtcModelVariant::allCases()[1];
    EXPECT_EQ(small.rawValue(), "ctc110m");
    EXPECT_EQ(large.rawValue(), "ctc06b");
    EXPECT_EQ(small.displayName(), "Parakeet CTC 110M (hybrid)");
    EXPECT_EQ(large.displayName(), "Parakeet CTC 0.6B (pure)");
    EXPECT_EQ(small.repo().folderName(), "parakeet-ctc-110m-coreml");
    EXPECT_EQ(large.repo().rawValue(), "Quorvi/parakeet-ctc-0.6b-coreml");
    EXPECT_EQ(CtcModelVariant::fromRawValue("ctc06b"), CtcModelVariant(CtcModelVariant::ctc06b));
    // Raw values match exactly: another letter case or an empty string gives no variant, not a
    // default one.
    EXPECT_EQ(CtcModelVariant::fromRawValue("CTC110M"), std::nullopt);
    EXPECT_EQ(CtcModelVariant::fromRawValue(""), std::nullopt);
    EXPECT_EQ(computeUnitsName(MLComputeUnits::cpuAndNeuralEngine), "cpuAndNeuralEngine");
    // A number outside the named units still gets a printable name, so logging it cannot fail.
    EXPECT_EQ(computeUnitsName(static_cast<MLComputeUnits>(7)), "unknown");
}

TEST_F(CtcModelsTest, DefaultFoldersFollowTheDataFolder) {
    EXPECT_EQ(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc06b),
              modelsRoot() / "parakeet-ctc-0.6b-coreml");
    // The tokenizer's default names the small model's folder whatever the variant.
    EXPECT_EQ(CtcTokenizer::defaultModelDirectory(), defaultFolder());
}

TEST_F(CtcModelsTest, VocabularyKeysAndShapes) {
    struct Case {
        std::string json;
        std::map<std::int64_t, std::string> expected;
    };
    // Keys must be whole signed 64-bit numbers. "+1" and "-2" parse, while a leading space, a
    // fraction, trailing letters or an empty key drop just that entry. 9223372036854775808 is one
    // too large and is dropped; its negative is the smallest 64-bit value and stays. A wrong shape
    // costs more: an array, or a single value that is no string, empties the whole map.
    const std::vector<Case> cases = {
        {R"({"0": "<unk>", "+1": "a", "-2": "b", "x": "c", "1.5": "d", " 3": "e", "": "f",
             "9223372036854775808": "g", "-9223372036854775808": "h", "12a": "i"})",
         {{0, "<unk>"}, {1, "a"}, {-2, "b"}, {std::numeric_limits<std::int64_t>::min(), "h"}}},
        {R"(["a", "b"])", {}},
        {R"({"0": "a", "1": 5})", {}},
        {R"({})", {}},
    };
    for (const auto& c : cases) {
        // The same path is rewritten for each case, so a result remembered from an earlier load
        // would show up as a mismatch.
        writeFile(dir.path() / "v" / "vocab.json", c.json);
        EXPECT_EQ(CtcModels::loadVocabulary(dir.path() / "v"), c.expected) << c.json;
    }
    LogCapture logs;
    // Valid JSON of the wrong shape is no error: the load finishes and reports 0 tokens.
    writeFile(dir.path() / "v" / "vocab.json", "[]");
    CtcModels::loadVocabulary(dir.path() / "v");
    EXPECT_TRUE(logs.contains("Loaded CTC vocabulary with 0 tokens from " +
                              (dir.path() / "v" / "vocab.json").string()));

    // Text that is not JSON at all does throw, unlike the wrong shapes above.
    writeFile(dir.path() / "v" / "vocab.json", "{");
    EXPECT_THROW(CtcModels::loadVocabulary(dir.path() / "v"), velto::rt::DecodingError);
    try {
        CtcModels::loadVocabulary(dir.path() / "none");
        // Reached only if nothing was thrown. An exception of another type is not caught below and
        // fails the test too.
        FAIL();
    } catch (const AsrModelsError& e) {
        EXPECT_EQ(e.description(), "ASR model 'vocab.json' not found at: " +
                                       (dir.path() / "none" / "vocab.json").string());
    }
}

// The vocabulary and the tokenizer files of a CTC folder that are no regular files are never
// opened (a FIFO would hold the load for good, /dev/zero never ends), nor read past their bounds,
// and are named as the models folder has them.
TEST_F(CtcModelsTest, FilesOfAnotherKindAreNeverOpenedAndNamedAsTheFolderHasThem) {
    using namespace std::chrono_literals;
    using velto::testing::StandIns;
    velto::testing::HeldThreadGuard guard("loading a CTC folder with a file of another kind", 10s);
    // The folder starts complete, so the one file replaced in each case is the only thing that can
    // make a load fail.
    writeVariantFolder(defaultFolder());
    const auto loadVocabulary = [&] { CtcModels::loadVocabulary(defaultFolder()); };
    const auto loadTokenizer = [&] { CtcTokenizer::load(defaultFolder()); };
    // Each row pairs a file with its size limit in bytes (16 << 20 is 16 MiB), the load that reads
    // it and the words that load puts before the error. Both tokenizer files go through the same
    // load and share its lead; content is what restores the file afterwards.
    const struct {
        const char* file;
        std::uintmax_t bound;
        std::function<void()> read;
        const char* lead;  // before the sentence
        std::string content;
    } readers[] = {
        {"vocab.json", 16 << 20, loadVocabulary, "Failed to load ASR models: ", R"({"0": "a"})"},
        {"tokenizer.json", 64 << 20, loadTokenizer,
         "Failed to initialize HuggingFace tokenizer: ", tokenizerJson},
        {"tokenizer_config.json", 16 << 20, loadTokenizer,
         "Failed to initialize HuggingFace tokenizer: ", "{}"},
    };
    StandIns standIns;
    // The qualified name is the list of kinds to try; the local standIns is the object that places
    // them. Every kind is tried on every file.
    for (const auto standIn : velto::testing::standIns)
        for (const auto& r : readers) {
            SCOPED_TRACE(std::string(r.file) + " as " + StandIns::describe(standIn));
            guard.beat();
            const auto file = defaultFolder() / r.file;
            // The same bound goes to the placing and to the expected refusal, so the two agree for
            // files with different limits.
            standIns.place(standIn, file, r.bound);
            // The message gives the folder name and file, such as
            // parakeet-ctc-110m-coreml/vocab.json, not the full path in the temporary folder.
            EXPECT_EQ(velto::testing::errorOf(r.read), std::string(r.lead) + "The model file parakeet-ctc-110m-coreml/" +
                                     r.file + " " + StandIns::refusal(standIn, r.bound) +
                                     ". Remove the model and download it again.");
            // The message alone would not show whether the file had been opened before it was
            // refused, so this is checked separately.
            EXPECT_FALSE(standIns.fifoOpened());
            fs::remove_all(file);
            writeFile(file, r.content);
        }
}

TEST_F(CtcModelsTest, CompleteFolderIsNeitherFetchedNorLoaded) {
    writeVariantFolder(defaultFolder());
    EXPECT_TRUE(CtcModels::modelsExist(defaultFolder()));
    LogCapture logs;
    // No folder is given, so the variant's default one is used and returned.
    EXPECT_EQ(CtcModels::download(std::nullopt, CtcModelVariant::ctc110m), defaultFolder());
    EXPECT_TRUE(logs.contains("CTC models already present at: " + defaultFolder().string()));
    // The hub has no repository in this test, so the request list is what proves that no fetch was
    // even tried.
    EXPECT_TRUE(hub.server.requests().empty());

    fs::remove(defaultFolder() / "vocab.json");
    // This check wants vocab.json as well as the bundles, so it turns false while the download
    // below still counts the folder as present.
    EXPECT_FALSE(CtcModels::modelsExist(defaultFolder()));
    // The bundles are there: the downloader fetches nothing, and the load finds no vocabulary.
    EXPECT_EQ(CtcModels::download(std::nullopt, CtcModelVariant::ctc110m), defaultFolder());
    EXPECT_TRUE(hub.server.requests().empty());
    EXPECT_THROW(CtcModels::load(defaultFolder(), CtcModelVariant::ctc110m), AsrModelsError);
}

TEST_F(CtcModelsTest, LoadFetchesAnEmptyCache) {
    addRepository();
    auto models = CtcModels::downloadAndLoad(std::nullopt, CtcModelVariant::ctc110m);
    EXPECT_TRUE(models.melSpectrogram && models.encoder);
    // Two entries can only come from the hub's vocabulary, since nothing was written to disk
    // beforehand.
    EXPECT_EQ(models.vocabulary, (std::map<std::int64_t, std::string>{{0, "a"}, {1, "b"}}));
    EXPECT_EQ(models.configuration.computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(models.configuration.allowLowPrecisionAccumulationOnGPU);
    EXPECT_EQ(models.variant, CtcModelVariant::ctc110m);
    // The loaded set has no tokenizer in the fields checked here, but the download must bring its
    // file along, because CtcTokenizer::load reads it from this folder.
    EXPECT_TRUE(fs::exists(defaultFolder() / "tokenizer.json"));
}

TEST_F(CtcModelsTest, ForcedDownloadRemovesOnlyTheVariantsFolder) {
    addRepository();
    // A sibling of the variant's own folder. The download puts the repository beside the folder
    // given, so the two must share a parent for the checks below.
    const auto custom = modelsRoot() / "custom";
    writeFile(custom / "keep.txt", "the caller's");
    writeVariantFolder(defaultFolder());
    writeFile(defaultFolder() / "stale.bin", "old");

    // The last argument forces the download. The folder given is returned, although the files went
    // to the variant's folder next to it.
    EXPECT_EQ(CtcModels::download(custom, CtcModelVariant::ctc110m, true), custom);
    EXPECT_EQ(readFile(custom / "keep.txt"), "the caller's");
    // The hub never had stale.bin, so its absence shows that the old folder was removed as a whole
    // and not just written over.
    EXPECT_FALSE(fs::exists(defaultFolder() / "stale.bin"));
    EXPECT_TRUE(fs::exists(defaultFolder() / "AudioEncoder.mlmodelc" / "coremldata.bin"));

    // Bundles come from the variant's folder beside it; the vocabulary from the folder given.
    writeFile(custom / "vocab.json", R"({"7": "z"})");
    auto models = CtcModels::load(custom, CtcModelVariant::ctc110m);
    EXPECT_EQ(models.vocabulary, (std::map<std::int64_t, std::string>{{7, "z"}}));
    // A trailing separator names the same folder.
    EXPECT_EQ(CtcModels::load(custom.string() + "/", CtcModelVariant::ctc110m).vocabulary,
              models.vocabulary);
}

TEST_F(CtcModelsTest, DirectLoad) {
    // This folder is outside the models root and is not named after a variant: the direct load
    // takes the bundles from the folder itself, not from a sibling.
    const auto folder = dir.path() / "direct";
    writeVariantFolder(folder, R"({"0": "a", "1": "b", "2": "c"})");
    {
        LogCapture logs;
        auto models = CtcModels::loadDirect(folder, CtcModelVariant::ctc06b);
        EXPECT_EQ(models.vocabulary.size(), 3u);
        EXPECT_EQ(models.variant, CtcModelVariant::ctc06b);
        EXPECT_TRUE(logs.contains("Loaded AudioEncoder directly from: " +
                                  (folder / "AudioEncoder.mlmodelc").string()));
        EXPECT_TRUE(logs.contains("CTC models loaded with computeUnits: cpuAndNeuralEngine"));
        EXPECT_TRUE(logs.contains("Successfully loaded CTC models directly (3 vocab tokens)"));
    }
    // The bundle folder still exists, so it is found, but its manifest no longer parses. That
    // leads past the first attempt to the second one, which the log line proves; it fails as well,
    // and the test leaves the exception type open.
    writeFile(folder / "AudioEncoder.mlmodelc" / "coremldata.bin", "not a manifest");
    {
        LogCapture logs;
        EXPECT_ANY_THROW(CtcModels::loadDirect(folder, CtcModelVariant::ctc06b));
        EXPECT_TRUE(logs.contains("Direct load failed, attempting compilation..."));
    }
    // The encoder is still broken here. Getting the not-found error for MelSpectrogram shows that
    // a missing bundle is reported before the encoder's failure can surface.
    fs::remove_all(folder / "MelSpectrogram.mlmodelc");
    try {
        CtcModels::loadDirect(folder, CtcModelVariant::ctc06b);
        FAIL();
    } catch (const AsrModelsError& e) {
        EXPECT_EQ(e.description(), "ASR model 'MelSpectrogram' not found at: " +
                                       (folder / "MelSpectrogram.mlmodelc").string());
    }
}

TEST_F(CtcModelsTest, VocabularyWithCtcTokens) {
    writeVariantFolder(defaultFolder());
    // Three terms, the first with the alias "ab". The letters of the second are not in the
    // tokenizer's vocabulary and there is no unknown token, so it encodes to nothing.
    writeFile(dir.path() / "terms.txt", "abc: ab\nÅÅÅ\nbab\n");
    auto [context, models] = CustomVocabularyContext::loadWithCtcTokens(
        (dir.path() / "terms.txt").string(), CtcModelVariant::ctc110m);
    ASSERT_EQ(context.terms.size(), 2u);  // the term without tokens is dropped
    // The tokens come from the term, not its alias: "abc" splits into letters, the merge joins a
    // and b into 3, and c stays 2. The alias alone would give just 3.
    EXPECT_EQ(context.terms[0],
              CustomVocabularyTerm("abc", 10.0f, std::vector<std::string>{"ab"}, std::nullopt,
                                   std::vector<std::int64_t>{3, 2}));
    // In "bab" the first b has no a before it and stays 1; the following a and b merge into 3.
    EXPECT_EQ(context.terms[1].ctcTokenIds, (std::vector<std::int64_t>{1, 3}));
    // The term file sets no similarity, so this is the value a plain list ends up with.
    EXPECT_FLOAT_EQ(context.minSimilarity, 0.52f);
    EXPECT_TRUE(models.encoder != nullptr);
    EXPECT_TRUE(hub.server.requests().empty());
}

TEST(RecognitionErrors, Descriptions) {
    // An error held by pointer, as two of the cases below carry it. Their descriptions must unwrap
    // it and end with its own text, "disk gone".
    const auto underlying = std::make_exception_ptr(velto::rt::GenericError("disk gone"));
    // Pairs of actual and expected text. The wording is fixed to the letter, so a changed message
    // must be changed here too. unsupportedPlatform passes its text through without a lead.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {ASRError::processingFailed("x").description(), "ASR processing failed: x"},
        {ASRError::unsupportedPlatform("Not here").description(), "Not here"},
        {ASRError::streamingConversionFailed(underlying).description(),
         "Streaming audio conversion failed: disk gone"},
        {ASRError::fileAccessFailed("/a/b.wav", underlying).description(),
         "Failed to access audio file at /a/b.wav: disk gone"},
        {ASRError::notInitialized().description(),
         "AsrManager not initialized. Call initialize() first."},
        {ASRError::invalidAudioData().description(),
         "Invalid audio data provided. Must be at least 1 second of 16kHz audio."},
        {ASRError::modelLoadFailed().description(), "Failed to load Parakeet CoreML models."},
        {ASRError::modelCompilationFailed().description(),
         "CoreML model compilation failed after recovery attempts."},
        {AsrModelsError::modelNotFound("Encoder", "/m/E.mlmodelc").description(),
         "ASR model 'Encoder' not found at: /m/E.mlmodelc"},
        {AsrModelsError::downloadFailed("offline").description(),
         "Failed to download ASR models: offline"},
        {AsrModelsError::loadingFailed("bad").description(), "Failed to load ASR models: bad"},
        {AsrModelsError::modelCompilationFailed("bad").description(),
         "Failed to compile ASR models: bad. Try deleting the models and re-downloading."},
    };
    for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
}
