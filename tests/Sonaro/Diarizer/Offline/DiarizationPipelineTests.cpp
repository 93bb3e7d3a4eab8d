// The offline diarizer end to end over fake model kinds loaded from a local model folder:
// speaker turns of a generated two-speaker recording, model preparation, mask rules, the
// embedding stage's batching and the export.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Sonaro/Diarizer/Offline/OfflineDiarizationError.h"
#include "Sonaro/Diarizer/Offline/OfflineDiarizerManager.h"
#include "Sonaro/Diarizer/Offline/OfflineDiarizerModels.h"
#include "Sonaro/Diarizer/Offline/OfflineEmbeddingExtractor.h"
#include "runtime/Json.h"
#include "runtime/Task.h"
#include "tests/Sonaro/Diarizer/DiarizationTestSupport.h"
#include "tests/Sonaro/Diarizer/Offline/FakeDiarizerModels.h"
#include "tests/Sonaro/SonaroTestSupport.h"
#include "tests/support/HeldReads.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/Wav.h"

using namespace sonaro;
using sonaro::testing::conversation;
using sonaro::testing::TempDir;

namespace {

// Drives the offline diarizer from generated audio to speaker turns without real networks. SetUp
// writes fake model files into a fresh temporary folder, prepared() loads a manager from them, and
// the tests then call process() or build an embedding extractor on the loaded models to reach a
// single stage. Results are judged by the turns, by captured log text and by the prediction
// counters in FakePredictions. Those counters and the hook beside them are static, so a test that
// uses them has to reset them before a run and clear the hook before its captured locals go away.
class OfflineDiarizerTest : public ::testing::Test {
protected:
    // Being a fixture member, this exists before SetUp writes the model files and is destroyed
    // after the managers that are local to a test body.
    sonaro::testing::FakeDiarizerKinds kinds;
    TempDir dir;
    // A subfolder, so that the recordings, exports and parameter files which tests put directly
    // into dir stay apart from the models.
    std::filesystem::path models() const { return dir.path() / "Models"; }

    void SetUp() override { sonaro::testing::writeFakeDiarizerModels(models()); }

    // Hands back a manager whose models are already loaded, so a later process() starts with the
    // models in place and a loading problem shows up here instead.
    std::unique_ptr<OfflineDiarizerManager> prepared(OfflineDiarizerConfig config = {}) {
        auto manager = std::make_unique<OfflineDiarizerManager>(config);
        manager->prepareModels(models());
        return manager;
    }
};

// One speaker turn, with start and end in seconds from the beginning of the recording.
struct Expected {
    std::string speaker;
    double start, end;
};

// Compares the turns by position, so their order counts as well. With the default tolerance an
// expected end of 8 s accepts 7.75 to 8.25 s.
void expectTurns(const DiarizationResult& result, const std::vector<Expected>& expected,
                 double tolerance = 0.25) {
    // The count is asserted first because the loop indexes result.segments by the expected list. A
    // failure here leaves this helper but not the calling test, which carries on with its own
    // checks.
    ASSERT_EQ(result.segments.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& s = result.segments[i];
        EXPECT_EQ(s.speakerId, expected[i].speaker) << i;
        EXPECT_NEAR(s.startTimeSeconds, expected[i].start, tolerance) << i;
        EXPECT_NEAR(s.endTimeSeconds, expected[i].end, tolerance) << i;
    }
}

}  // namespace

TEST_F(OfflineDiarizerTest, TwoSpeakersTurnsComeBackInOrder) {
    sonaro::testing::DebugLogs logs;
    auto manager = prepared();
    // Pairs of voice and seconds, where voice 0 is silence. The running sum gives the expected
    // turns: voice 1 until 8, a pause until 9, voice 2 until 18, a pause until 19, voice 1 until
    // 26, and voice 2 until 30 with no pause before it.
    const auto audio = conversation({{1, 8}, {0, 1}, {2, 9}, {0, 1}, {1, 7}, {2, 4}});
    const auto result = manager->process(audio);
    expectTurns(result, {{"S1", 0, 8}, {"S2", 9, 18}, {"S1", 19, 26}, {"S2", 26, 30}});
    ASSERT_TRUE(result.speakerDatabase);
    EXPECT_EQ(result.speakerDatabase->size(), 2u);
    ASSERT_TRUE(result.timings);
    // The samples were passed in directly, so no file was read and the value is exactly zero.
    EXPECT_EQ(result.timings->audioLoadingSeconds, 0);
    // The total is the sum of the stage times. Audio loading is left out of the sum, which makes
    // no difference here because it is zero.
    EXPECT_NEAR(result.timings->totalProcessingSeconds,
                result.timings->postProcessingSeconds + result.timings->modelCompilationSeconds +
                    result.timings->segmentationSeconds +
                    result.timings->embeddingExtractionSeconds +
                    result.timings->speakerClusteringSeconds,
                1e-9);
    EXPECT_TRUE(logs.contains("(async)"));
    EXPECT_TRUE(logs.contains(" centroids (assignment histogram: [0: "));

    // The same recording again with the speaker count forced to one: one speaker throughout.
    auto one = prepared(OfflineDiarizerConfig::defaultValue().withSpeakerCount(1));
    const auto merged = one->process(audio);
    for (const auto& s : merged.segments) EXPECT_EQ(s.speakerId, "S1");
}

TEST_F(OfflineDiarizerTest, PreparationLoadsOncePrewarmsAndReportsProblems) {
    sonaro::testing::DebugLogs logs;
    OfflineDiarizerManager manager;
    manager.prepareModels(models());
    ASSERT_TRUE(manager.models());
    // The fake parameters hold 128 ones, so this shows that psi was read from the folder and
    // widened to double.
    EXPECT_EQ(manager.models()->pldaPsi, std::vector<double>(128, 1.0));
    EXPECT_TRUE(logs.contains("Offline diarizer models initialized"));
    EXPECT_TRUE(logs.contains("Segmentation model prewarmed in "));
    EXPECT_TRUE(logs.contains("Embedding stack prewarmed in "));
    EXPECT_TRUE(logs.contains("Offline diarizer models loaded from " + models().string()));
    // Preparing a second time on the same manager keeps the loaded models, and the log line is the
    // evidence that loading was skipped.
    manager.prepareModels(models());
    EXPECT_TRUE(logs.contains("Offline diarizer models already prepared; skipping load"));

    // A configuration that fails validation fails before any loading.
    auto bad = OfflineDiarizerConfig::defaultValue();
    bad.embedding.batchSize = 0;
    OfflineDiarizerManager unprepared(bad);
    // process() is called without prepareModels(), so the configuration check has to come ahead of
    // any attempt to obtain models. The empty models() below confirms that nothing was loaded.
    EXPECT_THROW(unprepared.process(std::vector<float>(16000, 0.1f)), OfflineDiarizationError);
    EXPECT_FALSE(unprepared.models());

    // Silence: no speaker anywhere.
    try {
        // 12 s at 16 kHz, longer than one 10 s window, so the outcome does not hinge on a
        // recording that fits into a single window.
        manager.process(std::vector<float>(16000 * 12, 0.0f));
        FAIL();
    } catch (const OfflineDiarizationError& e) {
        EXPECT_EQ(e.kind, OfflineDiarizationError::Kind::noSpeechDetected);
    }
}

TEST_F(OfflineDiarizerTest, PldaParametersAreFoundAndDecodedOrRefusedClearly) {
    const auto top = dir.path() / "psi";
    std::filesystem::create_directories(top / "speaker-diarization-offline");
    sonaro::testing::writePldaParameters(
        top / "speaker-diarization-offline" / "plda-parameters.json", {3.0f});
    // Nothing lies at the top level yet, so the value comes from the subfolder. 3.0, like 1.5 and
    // 2.5 below, is exact in both float and double, which is why plain equality works.
    EXPECT_EQ(OfflineDiarizerModels::loadPldaPsi(top), std::vector<double>{3.0});
    sonaro::testing::writePldaParameters(top / "plda-parameters.json", {1.5f, 2.5f});
    EXPECT_EQ(OfflineDiarizerModels::loadPldaPsi(top), (std::vector<double>{1.5, 2.5}))
        << "the top level wins";

    // Overwrites the top-level file, which takes precedence over the subfolder, and returns the
    // error text or "no error". The file stays behind for whatever reads it after the call.
    auto failure = [&](const std::string& json) {
        // The temporary stream is destroyed at the end of this statement, so the JSON is flushed
        // and closed before loadPldaPsi opens the file.
        std::ofstream(top / "plda-parameters.json") << json;
        try {
            OfflineDiarizerModels::loadPldaPsi(top);
        } catch (const velto::rt::Error& e) {
            return e.description();
        }
        return std::string("no error");
    };
    // In the raw string \n remains two characters, and the JSON parser turns them into a real line
    // break inside the base64 text. Decoding has to get past that break, and bytes left over after
    // the last whole four-byte float are dropped.
    EXPECT_EQ(failure(R"({"tensors": {"psi": {"data_base64": "AAAA\nwD8A"}}})"), "no error")
        << "7 bytes, one value";
    // Reads the file that the previous failure() call left in place.
    EXPECT_EQ(OfflineDiarizerModels::loadPldaPsi(top).size(), 1u);
    // Four base64 characters give three bytes, which is valid base64 but less than one float, so
    // the tensor counts as empty and not as undecodable.
    EXPECT_EQ(failure(R"({"tensors": {"psi": {"data_base64": "AAAA"}}})"),
              "Processing failed: PLDA psi tensor is empty");
    EXPECT_EQ(failure(R"({"tensors": {"psi": {"data_base64": ""}}})"),
              "Processing failed: PLDA psi tensor is empty");
    // A value that is no string, a missing key and a text whose length is no whole base64 group
    // share one message, distinct from the one for an empty tensor.
    EXPECT_EQ(failure(R"({"tensors": {"psi": {"data_base64": 5}}})"),
              "Processing failed: Failed to decode PLDA psi parameters");
    EXPECT_EQ(failure(R"({"tensors": {"psi": {}}})"),
              "Processing failed: Failed to decode PLDA psi parameters");
    EXPECT_EQ(failure(R"({"tensors": {"psi": {"data_base64": "AAA"}}})"),
              "Processing failed: Failed to decode PLDA psi parameters");
    const auto empty = dir.path() / "empty";
    std::filesystem::create_directories(empty);
    EXPECT_THROW(OfflineDiarizerModels::loadPldaPsi(empty), OfflineDiarizationError);
}

// A PLDA parameters file that is no regular file is never opened (a FIFO would hold the
// preparation for good, /dev/zero never ends), nor read past its bound, and is named as the
// models folder has it.
TEST_F(OfflineDiarizerTest, PldaParametersOfAnotherKindAreNeverOpenedAndNamedAsTheFolderHasThem) {
    using namespace std::chrono_literals;
    using velto::testing::StandIns;
    // Opening a FIFO that has no writer blocks the thread, and a blocked test could never reach
    // its expectations. The guard puts a limit on that wait.
    velto::testing::HeldThreadGuard guard("loading PLDA parameters of another kind", 10s);
    const auto folder = dir.path() / "psi" / "speaker-diarization-coreml";
    std::filesystem::create_directories(folder);
    StandIns standIns;
    for (const auto standIn : velto::testing::standIns) {
        SCOPED_TRACE(StandIns::describe(standIn));
        guard.beat();
        // 16 << 20 is 16777216 bytes. The same number goes to refusal() below, so the bound in the
        // expected message and the size placed here have to change together.
        standIns.place(standIn, folder / "plda-parameters.json", 16 << 20);
        // The loader is given the parent folder and finds the file one level down, so the message
        // names it by its path relative to the folder that was passed in.
        EXPECT_EQ(velto::testing::errorOf(
                      [&] { OfflineDiarizerModels::loadPldaPsi(folder.parent_path()); }),
                  "The model file speaker-diarization-coreml/plda-parameters.json " +
                      StandIns::refusal(standIn, 16 << 20) +
                      ". Remove the model and download it again.");
        EXPECT_FALSE(standIns.fifoOpened());
    }
}

TEST_F(OfflineDiarizerTest, ExportWritesEveryEmbeddingAndAFailedExportKeepsTheResult) {
    sonaro::testing::DebugLogs logs;
    const auto path = dir.path() / "embeddings.json";
    auto config = OfflineDiarizerConfig::defaultValue();
    // Setting a path is what makes process() write the export as part of its run.
    config.exportSettings.embeddingsPath = path.string();
    auto manager = prepared(config);
    const auto audio = conversation({{1, 6}, {2, 6}});
    const auto result = manager->process(audio);
    EXPECT_EQ(result.segments.size(), 2u);
    std::ifstream in(path);
    const auto json = velto::rt::Json::parse(in);
    ASSERT_TRUE(json.is_array());
    ASSERT_FALSE(json.empty());
    const auto& first = json[0];
    std::vector<std::string> keys;
    for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
    // The exact count of keys pins the export format, so a field added to or removed from an entry
    // has to be reflected here.
    EXPECT_EQ(keys.size(), 9u);
    EXPECT_EQ(first["embedding256"].size(), 256u);
    EXPECT_EQ(first["rho128"].size(), 128u);
    EXPECT_EQ(first["cluster"], 0);
    // The logged number has to equal the length of the array that was read back from the file.
    EXPECT_TRUE(logs.contains("Exported " + std::to_string(json.size()) + " embeddings to " +
                              path.string()));

    // The folder "missing" is never created, so opening the file for writing fails. process() logs
    // that and still returns its segments.
    config.exportSettings.embeddingsPath = (dir.path() / "missing" / "e.json").string();
    auto failing = prepared(config);
    const auto kept = failing->process(audio);
    EXPECT_EQ(kept.segments.size(), 2u) << "the diarization survives a failed export";
    EXPECT_TRUE(logs.contains("Failed to export embeddings: Failed to export data: cannot write "));

    // JSON has no NaN. The path is the one written successfully above, so the error comes from the
    // value and not from the file. Called directly, exportEmbeddings throws, whereas process()
    // turns a failed export into a log line.
    std::vector<TimedEmbedding> nan(1);
    nan[0].embedding256 = {std::nanf("")};
    EXPECT_THROW(OfflineDiarizerManager::exportEmbeddings(nan, {0}, path.string()),
                 OfflineDiarizationError);
}

TEST_F(OfflineDiarizerTest, SpeakerMasksExcludeOverlapUnlessTooLittleRemains) {
    auto manager = prepared();
    const auto& m = *manager->models();
    // Built directly from the loaded models so that the window and mask steps can be called on
    // hand-written weights, without a recording or a segmentation run.
    OfflineEmbeddingExtractor extractor(m.fbankModel, m.embeddingModel,
                                        PLDATransform(m.pldaRhoModel, m.pldaPsi),
                                        OfflineDiarizerConfig::defaultValue());
    // 160000 samples are 10 s at 16 kHz. Spread over 589 weight frames that is about 0.017 s a
    // frame, the same value as frame below.
    EXPECT_EQ(extractor.audioSampleCount(), 160000);
    EXPECT_EQ(extractor.weightFrameCount(), 589);
    EXPECT_EQ(extractor.modelBatchLimit(), 32);

    // 589 frames over 10 s: speaker 0 alone for 2 s (118 frames), then over speaker 1 for 3 s.
    const double frame = 10.0 / 589;
    std::vector<std::vector<float>> weights(589, std::vector<float>{0, 0, 0});
    for (std::size_t t = 0; t < 118; ++t) weights[t][0] = 1;
    for (std::size_t t = 118; t < 295; ++t) weights[t] = {1, 1, 0};
    // A pair around the activity threshold. In frame 400 the second voice sits at exactly 0.001
    // and does not count, so there is no overlap; in frame 401 it is slightly above, and there is.
    weights[400] = {0, 0.9f, 0.001f};
    weights[401] = {0, 0.9f, 0.0011f};
    const auto window = extractor.prepareWindow(weights, frame);
    // 59 frames correspond to one second: 589 / 10 is 58.9, rounded up.
    EXPECT_EQ(window.minimumActivity, 59.0f);
    EXPECT_FALSE(window.overlapFrames[400]);
    EXPECT_TRUE(window.overlapFrames[401]);
    // Speaker 0 is active in frames 0 to 294, of which 118 to 294 overlap with speaker 1. The 118
    // frames left are well over the minimum of 59, so the mask without overlap is kept and frame
    // 200 has weight zero.
    const auto alone = extractor.prepareSpeakerMask(window, 0);
    ASSERT_TRUE(alone);
    EXPECT_FALSE(alone->fallback);
    EXPECT_EQ(alone->activity, 118.0f);
    EXPECT_EQ(alone->usedWeights[200], 0.0f);
    EXPECT_EQ(alone->firstActiveFrame, 0);
    EXPECT_EQ(alone->lastActiveFrame, 117);
    // Leaving out overlap, speaker 1 keeps frame 400 with a weight of 0.9, far below 59, so the
    // mask falls back.
    const auto overlapped = extractor.prepareSpeakerMask(window, 1);
    ASSERT_TRUE(overlapped);
    EXPECT_TRUE(overlapped->fallback)
        << "only overlap frames and two lone frames: below the minimum";
    const auto faint = extractor.prepareSpeakerMask(window, 2);
    ASSERT_TRUE(faint);
    // Frame 401 is an overlap frame, so finding it first shows that a fallback mask counts overlap
    // again. Frame 400, at exactly 0.001, is still not active.
    EXPECT_EQ(faint->firstActiveFrame, 401);
    std::vector<std::vector<float>> silent(10, std::vector<float>{0, 0, 0});
    // A speaker without activity gets no mask at all, so callers have to test the result before
    // using it.
    EXPECT_FALSE(extractor.prepareSpeakerMask(extractor.prepareWindow(silent, frame), 0));

    // Shapes read from declared inputs.
    using C = OfflineEmbeddingExtractor::Constraint;
    // -1 stands for an open dimension. With {1, -1} the fixed 1 is taken although it is not in
    // last place, and with nothing fixed the given default of 589 is returned.
    EXPECT_EQ(OfflineEmbeddingExtractor::preferredLastDimension(C{{1, -1}}, 589), 1);
    EXPECT_EQ(OfflineEmbeddingExtractor::preferredLastDimension(C{{-1, -1}}, 589), 589);
    // Entries that are not positive are filled from the defaults at the same position, so {-1, 0,
    // 7} over {1, 2, 3} becomes {1, 2, 7}. With no declared shape the defaults are used, and a
    // zero among them is raised to 1.
    EXPECT_EQ(OfflineEmbeddingExtractor::resolveShape(C{{-1, 0, 7}}, {1, 2, 3}), (Shape{1, 2, 7}));
    EXPECT_EQ(OfflineEmbeddingExtractor::resolveShape(C{{}}, {0, 5}), (Shape{1, 5}));
}

TEST_F(OfflineDiarizerTest, EmbeddingStageBatchesWindowsAndKeepsProductionOrder) {
    sonaro::testing::DebugLogs logs;
    // The profiling line is looked for on stderr and not in the log, hence a second capture.
    sonaro::testing::StderrCapture err;
    auto manager = prepared();
    const auto& m = *manager->models();
    OfflineEmbeddingExtractor extractor(m.fbankModel, m.embeddingModel,
                                        PLDATransform(m.pldaRhoModel, m.pldaPsi),
                                        OfflineDiarizerConfig::defaultValue());
    // 33 windows of one low speaker, offsets given as NaN for one of them.
    const auto audio = conversation({{1, 80}});
    SegmentationOutput seg;
    // One more than the batch limit of 32, so the work splits into 32 and 1. That is the smallest
    // number that gives the two batches expected in the log line below.
    seg.numChunks = 33;
    seg.numFrames = 589;
    seg.numSpeakers = 3;
    seg.frameDuration = 10.0 / 589;
    for (int i = 0; i < 33; ++i) {
        // Windows start 2 s apart. The last one starts at 64 s and ends at 74 s, inside the 80 s
        // recording.
        seg.chunkOffsets.push_back(i == 3 ? std::nan("") : 2.0 * i);
        std::vector<std::vector<float>> w(589, std::vector<float>{0, 0, 0});
        // Activity starts at frame 5 so that the start frame differs from the default of zero. The
        // other two local speakers stay silent and yield no embedding, which leaves one for each
        // window.
        for (std::size_t t = 5; t < 589; ++t) w[t][0] = 1;
        seg.speakerWeights.push_back(w);
    }
    const auto embeddings = extractor.extractEmbeddings(audio, seg);
    ASSERT_EQ(embeddings.size(), 33u);
    // Checks that the order of windows also holds across the border between the two batches.
    for (int i = 0; i < 33; ++i) {
        EXPECT_EQ(embeddings[static_cast<std::size_t>(i)].chunkIndex, i);
        EXPECT_EQ(embeddings[static_cast<std::size_t>(i)].rho128.size(), 128u);
    }
    EXPECT_EQ(embeddings[0].startFrame, 5);
    // The end frame is the index of the last active frame, not one past it.
    EXPECT_EQ(embeddings[0].endFrame, 588);
    // Window 3 falls back to 3 x 10 s = 30 s instead of the 6 s its regular offset would have
    // been, and the five silent frames are added to that.
    EXPECT_NEAR(embeddings[3].startTime, 30.0 + 5 * seg.frameDuration, 1e-9)
        << "a NaN offset uses index x window";
    EXPECT_TRUE(logs.contains("batches(fbank=2, plda=2)"));
    EXPECT_NE(err.text().find("[Profiling] Embedding timings: fbankTotal="), std::string::npos);
}

TEST_F(OfflineDiarizerTest, AFailingStageEndsTheRunWithItsOwnError) {
    const auto audio = conversation({{1, 70}, {2, 10}});  // 40 windows: two segmentation batches
    const struct {
        sonaro::testing::FakeFailures failures;
        std::string expected;
    } cases[] = {
        {{3, false}, "The segmentation network fell over"},
        {{-1, true}, "The embedding network fell over"},
    };
    for (const auto& c : cases) {
        // The failures are written along with the model files, so each case needs a folder and a
        // manager of its own.
        TempDir folder;
        sonaro::testing::writeFakeDiarizerModels(folder.path(), c.failures);
        OfflineDiarizerManager manager;
        manager.prepareModels(folder.path());
        try {
            manager.process(audio);
            ADD_FAILURE() << "expected " << c.expected;
        } catch (const velto::rt::Error& e) {
            // The text has to match exactly: the network's own message reaches the caller without
            // a prefix such as "Processing failed: ".
            EXPECT_EQ(e.description(), c.expected);
        }
    }
}

TEST_F(OfflineDiarizerTest, AFileIsConvertedAndDiarizedAndAnUnreadableOneFails) {
    auto manager = prepared();
    const auto file = dir.path() / "talk.wav";
    // The samples are generated and written at the same 16 kHz, so the expected times carry over
    // to the file unchanged.
    velto::testing::writeMonoWav16(file, conversation({{2, 5}, {0, 1}, {1, 6}}, 16000), 16000);
    const auto result = manager->process(file);
    // Speaker numbers follow the first embedding: local speaker 0 (the low voice) of window 0.
    expectTurns(result, {{"S2", 0, 5}, {"S1", 6, 12}});
    ASSERT_TRUE(result.timings);
    EXPECT_GE(result.timings->audioLoadingSeconds, 0);

    EXPECT_THROW(manager->process(dir.path() / "missing.wav"), velto::rt::Error);
}

TEST_F(OfflineDiarizerTest, ACancelledCallerStopsTheRunWithinABatchAndGetsTheCancellation) {
    using sonaro::testing::FakePredictions;
    // Five minutes: 146 windows, five segmentation batches; embedding batches of four windows.
    const auto audio = conversation(sonaro::testing::alternatingVoices(30, 10.0));
    auto config = OfflineDiarizerConfig::defaultValue();
    // Small batches keep the amount of work that may still finish after a cancellation small
    // enough to tell apart from a whole run.
    config.embedding.batchSize = 4;
    const int embeddingsPerBatch = 4 * 3;  // every window's three local speakers at most

    auto manager = prepared(config);
    FakePredictions::reset();
    // A complete run supplies the reference counts, so the limits below follow the recording
    // instead of being fixed numbers.
    manager->process(audio);
    const int wholeSegmentation = FakePredictions::segmentation;
    const int wholeEmbedding = FakePredictions::embedding;

    const struct {
        std::string_view stage;
        int cancelAt;
    } cases[] = {{"segmentation", 3}, {"embedding", 20}};
    for (const auto& c : cases) {
        FakePredictions::reset();
        auto run = velto::rt::CancelState::make();
        // Written from whichever thread makes the prediction, hence atomic. -1 means that the hook
        // never fired, which is asserted against before the differences are used.
        std::atomic<int> segmentationAtCancel{-1}, embeddingAtCancel{-1};
        // Runs after each fake prediction with its stage and running number. It notes both
        // counters before cancelling, so whatever is counted beyond them was done after the
        // request.
        FakePredictions::after = [&](std::string_view kind, int n) {
            if (kind != c.stage || n != c.cancelAt) return;
            segmentationAtCancel = FakePredictions::segmentation.load();
            embeddingAtCancel = FakePredictions::embedding.load();
            run->cancel();
        };
        auto task = velto::rt::Task::spawnWith(run, [&] { return manager->process(audio); });
        EXPECT_THROW(task.value(), velto::rt::CancellationError) << c.stage;
        // The hook refers to locals of this loop pass and must not outlive them. value() has
        // returned by now, so the run is over.
        FakePredictions::after = nullptr;
        ASSERT_GE(segmentationAtCancel, 0) << c.stage;
        // Segmentation looks before each batch's prediction; the embedding stage finishes the
        // batch it holds and looks before taking the next window.
        EXPECT_LE(FakePredictions::segmentation - segmentationAtCancel, 1) << c.stage;
        EXPECT_LE(FakePredictions::embedding - embeddingAtCancel, embeddingsPerBatch) << c.stage;
        // In the embedding case this holds because embedding starts while segmentation is still
        // going: its 20th prediction comes before the last segmentation batch.
        EXPECT_LT(FakePredictions::segmentation, wholeSegmentation) << c.stage;
        EXPECT_LT(FakePredictions::embedding, wholeEmbedding / 2) << c.stage;
    }

    // An uncancelled run on the same manager afterwards gives the whole result again.
    FakePredictions::reset();
    manager->process(audio);
    EXPECT_EQ(FakePredictions::embedding, wholeEmbedding);
}

TEST_F(OfflineDiarizerTest, AFileOfACancelledCallerIsNotConverted) {
    sonaro::testing::DebugLogs logs;
    auto manager = prepared();
    const auto file = dir.path() / "talk.wav";
    velto::testing::writeMonoWav16(file, conversation({{2, 30}, {1, 30}}, 16000), 16000);
    auto run = velto::rt::CancelState::make();
    // Cancelled before the task is started, so process() meets the cancellation at its first
    // check.
    run->cancel();
    auto task = velto::rt::Task::spawnWith(run, [&] { return manager->process(file); });
    EXPECT_THROW(task.value(), velto::rt::CancellationError);
    EXPECT_FALSE(logs.contains("Streaming audio total samples="));
    // A cancellation must surface as such and not be logged as a failed conversion.
    EXPECT_FALSE(logs.contains("Streaming conversion failed"));
}

TEST_F(OfflineDiarizerTest, ACancelledCallersPreparationStopsBeforeItsNextStepAndKeepsTheFiles) {
    using sonaro::testing::FakePredictions;
    // A fallback that is not stopped would download from here: a closed loopback port.
    velto::testing::ScopedEnv registry{"REGISTRY_URL", "http://127.0.0.1:1"};
    velto::testing::ScopedEnv modelRegistry{"MODEL_REGISTRY_URL", std::nullopt};
    // Guards messages and cancelAt, which the log sink uses from the preparing task while the test
    // body reads or changes them.
    std::mutex mutex;
    std::vector<std::string> messages;
    std::string cancelAt;
    std::shared_ptr<velto::rt::CancelState> run;
    // Declared after the variables it captures by reference, so it is removed before they are
    // destroyed.
    velto::rt::ScopedLogSink sink([&](const velto::rt::Logger::Record& r) {
        std::lock_guard lock(mutex);
        messages.push_back(r.message);
        // Cancelling from inside the logging call ties the cancellation to a step of the
        // preparation instead of to timing.
        if (!cancelAt.empty() && r.message.starts_with(cancelAt)) run->cancel();
    });
    auto logged = [&](std::string_view text) {
        std::lock_guard lock(mutex);
        return std::any_of(messages.begin(), messages.end(),
                           [&](const std::string& m) { return m.starts_with(text); });
    };
    const auto repo = models() / "speaker-diarization-coreml";
    // The cases walk through the preparation in its order: Segmentation, Embedding, PldaRho and
    // FBank are compiled, then the models are reported ready, then initialized. notLogged is the
    // start of a message that a later step would write.
    const struct {
        const char* name;
        std::string cancelAt;  // empty: cancelled before it starts
        std::string notLogged;
        bool failFirstLoad = false;
    } cases[] = {
        {"before the first model", "", "Compiled model "},
        {"after the segmentation model", "Compiled model Segmentation.mlmodelc",
         "Compiled model Embedding.mlmodelc"},
        {"after the first three models", "Compiled model PldaRho.mlmodelc",
         "Compiled model FBank.mlmodelc"},
        {"after the filter bank", "Compiled model FBank.mlmodelc",
         "Offline diarization models ready"},
        {"after the models are read", "Offline diarization models ready",
         "Offline diarizer models initialized"},
        {"after a failed first load", "Initial offline diarizer model load failed",
         "Attempting fallback", true},
    };
    // An optional so that each case can start with a new manager while the last one survives the
    // loop for the final preparation.
    std::optional<OfflineDiarizerManager> manager;
    for (const auto& c : cases) {
        // Without a psi tensor the first load fails. The file stays broken afterwards, so this
        // case has to come last, and the fake models are written again before the final
        // preparation.
        if (c.failFirstLoad) std::ofstream(repo / "plda-parameters.json") << "{}";
        {
            std::lock_guard lock(mutex);
            messages.clear();
            cancelAt = c.cancelAt;
        }
        FakePredictions::reset();
        manager.emplace();
        // A new state for each case, since the one before it has been cancelled.
        run = velto::rt::CancelState::make();
        if (c.cancelAt.empty()) run->cancel();
        auto task = velto::rt::Task::spawnWith(run, [&] { manager->prepareModels(models()); });
        EXPECT_THROW(task.value(), velto::rt::CancellationError) << c.name;
        EXPECT_FALSE(manager->models()) << c.name;
        EXPECT_FALSE(logged(c.notLogged)) << c.name;
        EXPECT_EQ(FakePredictions::segmentation, 0) << c.name;  // no warm-up
        // A cancelled load must not be taken for a damaged model, whose files would be removed to
        // fetch them again.
        EXPECT_TRUE(std::filesystem::exists(repo / "Segmentation.mlmodelc")) << c.name;
    }
    {
        std::lock_guard lock(mutex);
        cancelAt.clear();
    }
    // Uncancelled, the same manager prepares as ever.
    sonaro::testing::writeFakeDiarizerModels(models());
    manager->prepareModels(models());
    EXPECT_TRUE(manager->models());
}
