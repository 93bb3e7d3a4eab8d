// The Parakeet TDT model set (local folders and the test hub) and the recogniser's entry points,
// end to end on generated WAV files through the fake model kinds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>

#include "Sonaro/ASR/ASRError.h"
#include "Sonaro/ASR/AsrManager.h"
#include "Sonaro/ASR/AsrModels.h"
#include "Sonaro/ASR/AsrModelsError.h"
#include "Sonaro/ASR/ChunkProcessor.h"
#include "tests/Sonaro/ASR/AsrTestSupport.h"
#include "tests/Sonaro/HubTestSupport.h"
#include "tests/Sonaro/SonaroTestSupport.h"
#include "tests/Sonaro/Vocabulary/CtcTestSupport.h"
#include "tests/support/HeldReads.h"
#include "tests/support/Wav.h"

using namespace sonaro;
using namespace sonaro::asrtest;
using sonaro::ctctest::FakeCtcKinds;
using sonaro::hubtest::FakeHub;
using sonaro::hubtest::HubEnvironment;
using sonaro::hubtest::ScopedEnv;
using sonaro::testing::GeneratedAudioFile;
using sonaro::testing::LogCapture;
using sonaro::testing::ScopedAudioOpener;
using sonaro::testing::TempDir;

namespace {

// Both names are needed: the fake hub is addressed by owner and repository, while the local cache
// folder carries the repository part alone.
const std::string v3Repo = "Quorvi/parakeet-tdt-0.6b-v3-coreml";
const std::string v3Folder = "parakeet-tdt-0.6b-v3-coreml";

// An output stream does not create missing directories, so the parents are made first. The
// temporary stream closes at the end of its statement, so the whole text is on disk before the
// caller goes on.
void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Token (frame / 5) % 97 + 1 on every fifth frame (as multiples of 32 / 32767, so 16-bit PCM
// carries them), silence elsewhere and at the end; the expected text.
std::vector<float> scriptedAudio(std::int64_t samples, std::string* text) {
    std::vector<float> audio(static_cast<std::size_t>(samples), 0.0f);
    // Frames 2, 7, 12 and so on carry tokens 1, 2, 3. With 320000 samples there are 250 frames and
    // the last token is 49 at frame 242. With 640000 there are 500, and the numbering wraps after
    // 97 at frame 482 to end on 1 and 2. Neighbouring tokens always differ, which matters because
    // the fake joint gives a blank for a token equal to its label.
    for (std::int64_t f = 2; f < samples / frameSamples - 3; f += 5) {
        const std::int64_t token = (f / 5) % 97 + 1;
        // The whole frame is filled because the fake preprocessor reads just one sample from its
        // middle. The scale leaves room for rounding: token 97 becomes 97 * 32 / 32767, which the
        // joint multiplies by 1024 to get about 97.003 and rounds to 97.
        std::fill_n(audio.begin() + f * frameSamples, frameSamples,
                    static_cast<float>(token) * 32.0f / 32767.0f);
        if (text) *text += (text->empty() ? "w" : " w") + std::to_string(token);
    }
    return audio;
}

// Keys are decimal strings from "1" to "97", matching the tokens scriptedAudio can produce. The
// three escaped bytes are U+2581, the word-start mark of SentencePiece, so that decoded tokens
// come out separated by spaces.
std::string vocabularyJson() {
    velto::rt::Json json = velto::rt::Json::object();
    for (int k = 1; k <= 97; ++k) json[std::to_string(k)] = "\xE2\x96\x81w" + std::to_string(k);
    return json.dump();
}

// Member order matters here. The data directory variable is built from dir and the hub environment
// from hub, so both must be declared after them, and they are destroyed before the folder and the
// hub go away.
class AsrModelSetTest : public ::testing::Test {
protected:
    // TearDown runs before the members are destroyed, so the shared session is reset while this
    // test's hub still exists and is not carried into the next test.
    void TearDown() override { DownloadUtils::resetSharedSession(); }

    FakeTdtKinds kinds;
    FakeHub hub;
    TempDir dir;
    ScopedEnv data{"XDG_DATA_HOME", dir.path().string()};
    HubEnvironment hubEnvironment{hub};

    fs::path modelsRoot() const { return dir.path() / "Sonaro" / "Models"; }
    fs::path folder() const { return modelsRoot() / v3Folder; }

    // Fills the default v3 cache folder with the four bundles and the vocabulary. Tests that need
    // the vocabulary absent or malformed call writeModelSet directly or replace the file
    // afterwards.
    void writeLocalSet() {
        writeModelSet(folder());
        writeText(folder() / "parakeet_vocab.json", vocabularyJson());
    }
    // The hub offers the same five entries that writeLocalSet puts on disk. The last argument of
    // each bundle is a kind name registered by FakeTdtKinds, so downloaded models run on the same
    // fakes as local ones.
    void addRepository() {
        hub.addBundle(v3Repo, "Preprocessor.mlmodelc", "fake-tdt-preprocessor");
        hub.addBundle(v3Repo, "Encoder.mlmodelc", "fake-tdt-encoder");
        hub.addBundle(v3Repo, "Decoder.mlmodelc", "fake-tdt-decoder");
        hub.addBundle(v3Repo, "JointDecision.mlmodelc", "fake-tdt-joint");
        hub.addFile(v3Repo, "parakeet_vocab.json", vocabularyJson());
    }
};

}  // namespace

TEST_F(AsrModelSetTest, FoldersVersionsAndConfigurations) {
    EXPECT_EQ(AsrModels::defaultCacheDirectory(), folder());
    EXPECT_EQ(AsrModels::defaultCacheDirectory(AsrModelVersion::v2),
              modelsRoot() / "parakeet-tdt-0.6b-v2-coreml");
    // Detection works on the path's text without regard to case; neither of these paths has to
    // exist.
    EXPECT_EQ(AsrModels::detectVersion("/x/PARAKEET-TDT-0.6B-V2-COREML"), AsrModelVersion::v2);
    EXPECT_EQ(AsrModels::detectVersion("/x/other"), std::nullopt);

    writeLocalSet();
    EXPECT_TRUE(AsrModels::modelsExist(folder()));
    EXPECT_TRUE(AsrModels::modelsExist(modelsRoot() / "elsewhere"));  // the v3 folder beside it
    // The complete v3 folder is still beside this path, yet it does not count for a name that
    // denotes v2.
    EXPECT_FALSE(AsrModels::modelsExist(modelsRoot() / "PARAKEET-TDT-0.6B-V2-COREML"));
    // All four model bundles remain, so this shows that the vocabulary alone decides whether the
    // set is complete.
    fs::remove(folder() / "parakeet_vocab.json");
    EXPECT_FALSE(AsrModels::modelsExist(folder(), AsrModelVersion::v3));

    // An empty CI variable counts the same as "1": being set is what selects the CPU, whatever the
    // value.
    for (std::optional<std::string> ci :
         {std::optional<std::string>(""), std::optional<std::string>("1")}) {
        ScopedEnv env{"CI", ci};
        EXPECT_EQ(AsrModels::ciAwareConfiguration(true).computeUnits, MLComputeUnits::cpuOnly);
    }
    // Unsetting the variable explicitly keeps the result the same when the tests themselves run on
    // a CI machine.
    ScopedEnv unset{"CI", std::nullopt};
    const auto config = AsrModels::ciAwareConfiguration(false);
    EXPECT_EQ(config.computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_FALSE(config.allowLowPrecisionAccumulationOnGPU);
    // A value outside the enumeration is described by its number.
    EXPECT_EQ(computeUnitsDescription(static_cast<MLComputeUnits>(7)), "unknown(7)");
}

TEST_F(AsrModelSetTest, LoadsACompleteFolderWithoutTheHub) {
    writeLocalSet();
    LogCapture logs;
    auto models = AsrModels::load(folder(), std::nullopt, AsrModelVersion::v3);
    EXPECT_EQ(models.configuration.computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(models.configuration.allowLowPrecisionAccumulationOnGPU);
    // The preprocessor is pinned to the CPU even though the set's configuration asks for the
    // neural engine, while the joint follows the configuration. A caller's GPU configuration below
    // reaches the encoder in the same way.
    EXPECT_EQ(models.preprocessor->configuration().computeUnits, MLComputeUnits::cpuOnly);
    EXPECT_EQ(models.joint->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(models.vocabulary.size(), 97u);
    EXPECT_TRUE(hub.server.requests().empty());

    MLModelConfiguration gpu;
    gpu.computeUnits = MLComputeUnits::cpuAndGPU;
    AsrModels::load(folder(), gpu, AsrModelVersion::v3);
    EXPECT_TRUE(logs.contains("Loaded Preprocessor.mlmodelc with compute units: cpuOnly"));
    EXPECT_TRUE(logs.contains("Loaded Encoder.mlmodelc with compute units: cpuAndGPU"));

    // A complete folder is neither fetched nor loaded by a download.
    LogCapture downloadLogs;
    EXPECT_EQ(AsrModels::download(std::nullopt, false, AsrModelVersion::v3), folder());
    EXPECT_TRUE(downloadLogs.contains("Downloading ASR models to: "));
    EXPECT_TRUE(downloadLogs.contains("ASR models already present at: "));
    EXPECT_TRUE(hub.server.requests().empty());
}

TEST_F(AsrModelSetTest, VocabularyFiles) {
    writeModelSet(folder());
    try {
        AsrModels::loadVocabulary(folder(), AsrModelVersion::v3);
        FAIL();
    } catch (const AsrModelsError& e) {
        EXPECT_EQ(e.kind, AsrModelsError::Kind::modelNotFound);
        EXPECT_EQ(e.name, "parakeet_vocab.json");
    }
    // A key that is no integer drops only its own entry: "x" disappears, while "+2" is accepted as
    // 2.
    writeText(folder() / "parakeet_vocab.json", R"({"0": "a", "x": "b", "+2": "c"})");
    EXPECT_EQ(AsrModels::loadVocabulary(folder(), AsrModelVersion::v3),
              (std::map<std::int64_t, std::string>{{0, "a"}, {2, "c"}}));
    // A file of any other shape is an error, not an empty vocabulary.
    for (const char* text : {R"(["a", "b"])", R"({"0": "a", "1": 5})", "{}", "{not json"}) {
        writeText(folder() / "parakeet_vocab.json", text);
        try {
            AsrModels::loadVocabulary(folder(), AsrModelVersion::v3);
            ADD_FAILURE() << text;
        } catch (const AsrModelsError& e) {
            EXPECT_EQ(e.kind, AsrModelsError::Kind::loadingFailed) << text;
        }
    }
}

// A vocabulary that is no regular file is never opened (a FIFO would hold the load for good,
// /dev/zero never ends), nor read past its bound, and is named as the models folder has it.
TEST_F(AsrModelSetTest, AVocabularyOfAnotherKindIsNeverOpenedAndNamedAsTheFolderHasIt) {
    using namespace std::chrono_literals;
    velto::testing::HeldThreadGuard guard("loading a vocabulary of another kind", 10s);
    writeLocalSet();
    using velto::testing::StandIns;
    StandIns standIns;
    for (const auto standIn : velto::testing::standIns) {
        SCOPED_TRACE(StandIns::describe(standIn));
        // The load runs on this thread, so one that blocked would hang the test; the guard is told
        // of progress at the start of each round.
        guard.beat();
        standIns.place(standIn, folder() / "parakeet_vocab.json", 16 << 20);
        // The expected message gives the folder name and file name, not the absolute path. The
        // limit passed to refusal must be the one given to place, here 16 << 20 = 16777216.
        EXPECT_EQ(velto::testing::errorOf(
                      [&] { AsrModels::loadVocabulary(folder(), AsrModelVersion::v3); }),
                  "Failed to load ASR models: The model file " + v3Folder +
                      "/parakeet_vocab.json " + StandIns::refusal(standIn, 16 << 20) +
                      ". Remove the model and download it again.");
        EXPECT_FALSE(standIns.fifoOpened());
    }
}

TEST_F(AsrModelSetTest, DownloadFetchesTheRepositoryAndForceSparesTheCallersFolder) {
    addRepository();
    auto models = AsrModels::downloadAndLoad(std::nullopt, std::nullopt, AsrModelVersion::v3);
    EXPECT_TRUE(AsrModels::modelsExist(folder()));
    EXPECT_EQ(models.vocabulary.size(), 97u);

    const auto mine = modelsRoot() / "mine";
    writeText(mine / "keep.txt", "mine");
    writeText(folder() / "stale.txt", "old");
    // A forced download clears and refills the v3 folder beside the requested one: stale.txt goes
    // and the encoder is back. The caller's folder is still what gets returned, with its own file
    // untouched.
    EXPECT_EQ(AsrModels::download(mine, true, AsrModelVersion::v3), mine);
    EXPECT_TRUE(fs::exists(mine / "keep.txt"));
    EXPECT_FALSE(fs::exists(folder() / "stale.txt"));
    EXPECT_TRUE(fs::exists(folder() / "Encoder.mlmodelc"));
}

// MARK: - Entry points

namespace {

class AsrEntryPointTest : public AsrModelSetTest {
protected:
    std::shared_ptr<AsrManager> manager;
    // Initialised when the fixture is constructed, before SetUp lowers the level, so TearDown can
    // put back what was in force earlier.
    velto::rt::LogLevel savedLevel = velto::rt::Logger::minimumLevel();

    // The disk-backed path shows in the source factory's debug lines.
    void TearDown() override {
        velto::rt::Logger::setMinimumLevel(savedLevel);
        // This override replaces the base version, so the session reset has to be called
        // explicitly.
        AsrModelSetTest::TearDown();
    }
    void SetUp() override {
        velto::rt::Logger::setMinimumLevel(velto::rt::LogLevel::debug);
        writeLocalSet();
        manager = AsrManager::make();
        manager->initialize(AsrModels::load(folder(), std::nullopt, AsrModelVersion::v3));
    }
    bool tookDiskPath(const LogCapture& logs) const {
        return logs.contains("Streaming audio total samples=");
    }
    // Counts entries in the system's temporary directory whose name starts with the prefix. Tests
    // compare the count before and after a call to show that no working file is left behind.
    static std::size_t temporaryFiles() {
        std::size_t n = 0;
        for (const auto& entry : fs::directory_iterator(fs::temp_directory_path()))
            if (entry.path().filename().string().rfind("sonaro-streaming-", 0) == 0) ++n;
        return n;
    }
};

}  // namespace

TEST_F(AsrEntryPointTest, FilesUpToTheEstimateAreTranscribedInMemoryAndLongerOnesFromDisk) {
    const std::size_t temporaryBefore = temporaryFiles();
    // At 16 kHz these are 20 s and 40 s, one on each side of the 480000-sample (30 s) limit
    // checked below.
    for (std::int64_t samples : {std::int64_t{320000}, std::int64_t{640000}}) {
        std::string text;
        const auto wav = dir.path() / ("speech-" + std::to_string(samples) + ".wav");
        velto::testing::writeMonoWav16(wav, scriptedAudio(samples, &text), 16000);
        // The transcription uses the microphone source, so leaving a token in the system state
        // shows that the reset covers both states.
        manager->systemDecoderState.lastToken = 42;
        // The stream is taken before transcribing so that the initial 0.0 is among the values read
        // afterwards.
        auto progress = manager->transcriptionProgressStream();
        LogCapture logs;
        auto result = manager->transcribe(wav, AudioSource::microphone);
        EXPECT_EQ(tookDiskPath(logs), samples > 480000);
        EXPECT_EQ(result.text, text);
        EXPECT_DOUBLE_EQ(result.duration, static_cast<double>(samples) / 16000.0);

        std::vector<double> seen;
        while (auto value = progress.next()) seen.push_back(*value);
        std::vector<double> expected{0.0};
        // Window layout depends on the sample count alone, so no audio source is needed. Each
        // window but the last reports its start plus 238080 samples, which is 186 frames of 1280,
        // over the total. A non-final window starting at 0 in the shorter file therefore gives
        // 238080 / 320000 = 0.744.
        for (const auto& w : ChunkProcessor{nullptr, samples}.windows())
            if (!w.isLast)
                expected.push_back(static_cast<double>(w.start + 238080) /
                                   static_cast<double>(samples));
        expected.push_back(1.0);
        EXPECT_EQ(seen, expected);

        // Both states are primed again: zeroed, one decoder run, no context.
        for (auto* state : {&manager->microphoneDecoderState, &manager->systemDecoderState}) {
            // The fake decoder adds 1 to the first hidden element on each run, so exactly 1.0
            // means zeroed and then run once; a state carried over from the transcription would
            // show a higher count.
            EXPECT_FALSE(state->lastToken);
            EXPECT_FALSE(state->timeJump);
            EXPECT_EQ(state->hiddenState->value(0), 1.0);
        }
    }
    EXPECT_EQ(temporaryFiles(), temporaryBefore);
}

TEST_F(AsrEntryPointTest, ThePathFollowsTheEstimatedSampleCount) {
    struct Case {
        std::int64_t frames;
        bool streamingEnabled;
        bool diskBacked;
    };
    // 30 s at 44.1 kHz is estimated at exactly 480000 samples.
    const Case cases[] = {{1323000, true, false}, {1323001, true, true}, {1323001, false, false}};
    for (const auto& c : cases) {
        auto config = ASRConfig::defaultConfig();
        config.streamingEnabled = c.streamingEnabled;
        auto m = AsrManager::make(config);
        // The fixture's loaded models are reused, so each case needs only a new manager for its
        // own configuration.
        m->initialize(*manager->asrModels);
        // The opener ignores the path and supplies generated audio, so generated.wav need not
        // exist.
        ScopedAudioOpener opener([&](const fs::path&) {
            return std::make_unique<GeneratedAudioFile>(44100, 1, c.frames);
        });
        LogCapture logs;
        m->transcribe(dir.path() / "generated.wav", AudioSource::system);
        EXPECT_EQ(tookDiskPath(logs), c.diskBacked) << c.frames;
    }
}

TEST_F(AsrEntryPointTest, ShortAndUnavailableCases) {
    const auto wav = dir.path() / "short.wav";
    // One sample short of the 16000 that the buffer below shows to be enough.
    velto::testing::writeMonoWav16(wav, std::vector<float>(15999, 0.0f), 16000);
    // EXPECT_THROW checks only the type, so the inner handler checks the kind and rethrows for the
    // outer check.
    EXPECT_THROW(
        {
            try {
                manager->transcribe(wav, AudioSource::system);
            } catch (const ASRError& e) {
                EXPECT_EQ(e.kind, ASRError::Kind::invalidAudioData);
                throw;
            }
        },
        ASRError);
    const std::size_t before = temporaryFiles();
    EXPECT_THROW(manager->transcribeDiskBacked(wav), ASRError);
    EXPECT_EQ(temporaryFiles(), before);

    // A buffer is converted and transcribed like samples.
    auto buffer = AudioPCMBuffer::mono(std::vector<float>(16000, 0.0f), 16000);
    EXPECT_EQ(manager->transcribe(buffer, AudioSource::system).duration, 1.0);

    // The same short file now reports notInitialized, so absent models are noticed ahead of the
    // audio's length.
    manager->cleanup();
    try {
        manager->transcribeDiskBacked(wav);
        FAIL();
    } catch (const ASRError& e) {
        EXPECT_EQ(e.kind, ASRError::Kind::notInitialized);
    }
}

TEST_F(AsrEntryPointTest, VocabularyBoostingIsConfiguredBySizeAndDisabledOnCleanup) {
    // The tokenizer is read from the models root, whereas the CTC models come from a separate
    // folder and are passed in. Two vocabulary entries and no merges are all it needs here.
    writeText(modelsRoot() / "parakeet-ctc-110m-coreml" / "tokenizer.json",
              R"({"pre_tokenizer": {"type": "WhitespaceSplit"},
                  "model": {"type": "BPE", "vocab": {"a": 0, "b": 1}, "merges": []}})");
    writeText(modelsRoot() / "parakeet-ctc-110m-coreml" / "tokenizer_config.json", "{}");
    FakeCtcKinds ctcKinds;
    // Three classes put the blank at the last index, 2, which the spotter is checked for below.
    const auto ctc = FakeCtcKinds::models(dir.path() / "ctc", {}, {.classes = 3});
    auto terms = [](int n) {
        CustomVocabularyContext context;
        for (int i = 0; i < n; ++i) context.terms.emplace_back("term" + std::to_string(i));
        return context;
    };
    struct Case {
        int terms;
        float minSimilarity, cbw;
        const char* line;
    };
    // These two cases sit on either side of the size limit: 10 terms still count as small, and 11
    // switch to a higher similarity and a lower cbw.
    const Case cases[] = {
        {10, 0.5f, 3.0f, "Vocabulary boosting configured with 10 terms (isLargeVocab: false)"},
        {11, 0.6f, 2.5f, "Vocabulary boosting configured with 11 terms (isLargeVocab: true)"}};
    for (const auto& c : cases) {
        LogCapture logs;
        manager->configureVocabularyBoosting(terms(c.terms), ctc);
        ASSERT_TRUE(manager->vocabularyBoosting());
        EXPECT_EQ(manager->vocabularyBoosting()->sizeConfig.minSimilarity, c.minSimilarity);
        EXPECT_EQ(manager->vocabularyBoosting()->sizeConfig.cbw, c.cbw);
        EXPECT_EQ(manager->vocabularyBoosting()->spotter.blankId, 2);
        EXPECT_TRUE(logs.contains(c.line));
    }
    // Without both CTC models the configuration is refused with a warning, before anything
    // could call through a missing model; the previous configuration stays whole.
    for (const bool withMel : {false, true}) {
        // Each round works on a copy with one model removed, the mel spectrogram first and the
        // encoder second. The attempt uses 3 terms, so finding 11 afterwards proves that the last
        // successful configuration is still in place.
        auto partial = ctc;
        (withMel ? partial.encoder : partial.melSpectrogram).reset();
        LogCapture logs;
        EXPECT_THROW(manager->configureVocabularyBoosting(terms(3), partial), ASRError);
        EXPECT_TRUE(
            logs.contains("Vocabulary boosting not configured: the CTC models are not loaded"));
        EXPECT_EQ(manager->vocabularyBoosting()->vocabulary.terms.size(), 11u);
    }
    // Without the CTC tokenizer the call fails and the previous configuration stays whole.
    fs::remove(modelsRoot() / "parakeet-ctc-110m-coreml" / "tokenizer.json");
    EXPECT_ANY_THROW(manager->configureVocabularyBoosting(terms(3), ctc));
    EXPECT_EQ(manager->vocabularyBoosting()->vocabulary.terms.size(), 11u);

    LogCapture logs;
    manager->cleanup();
    EXPECT_FALSE(manager->isVocabularyBoostingEnabled());
    EXPECT_TRUE(logs.contains("Vocabulary boosting disabled"));
    EXPECT_TRUE(logs.contains("AsrManager resources cleaned up"));
}
