#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "Velto/Features/Recording/RecordingFeature.h"
#include "runtime/TestStore.h"
#include "tests/recording/RecordingSpies.h"

using namespace velto;
using namespace std::chrono_literals;
using velto::testing::Spies;
using Feature = RecordingFeature;
using Phase = core::RecordingPhase;
using Case = core::RecordingPhase::Case;

namespace {

const rt::Uuid kSession = *rt::Uuid::parse("5A1E0000-0000-4000-8000-000000000001");

// A store over the given state with every spy client installed; non-exhaustive, since the tests
// look at what the clients were asked and at the states that matter.
struct Harness {
    std::shared_ptr<Spies> spies = std::make_shared<Spies>();
    std::unique_ptr<rt::TestStore<Feature>> store;

    explicit Harness(Feature::State initial) {
        store = std::make_unique<rt::TestStore<Feature>>(
            std::move(initial), [s = spies](rt::DependencyValues& d) { s->install(d, s); });
        store->exhaustivity = rt::Exhaustivity::off;
    }
    ~Harness() {
        spies->endAll();
        settle();
        store.reset();
    }
    const Feature::State& state() const { return store->state(); }
    // Sends and checks the state change the action itself makes, then lets effects run.
    void send(const Feature::Action& action, rt::TestStore<Feature>::Mutation expected = {}) {
        store->send(action, std::move(expected));
        settle();
    }
    void settle() {
        store->settle();
        store->skipReceivedActions();
    }
    void advance(rt::Duration d) {
        store->advance(d);
        settle();
    }
};

// A dictation that failed after its recording was kept.
Feature::State failedDictation() {
    Feature::State s;
    s.phase = Phase::error();
    s.sessionId = kSession;
    s.errorMessage = "Server unavailable";
    s.currentAudioURL = "/tmp/dictation.wav";
    s.duration = 4.0;
    s.currentModel = ResolvedModel{"cloud/nova", "Nova", core::ModelProvider::cloud, true, true};
    s.selectedModelID.set("cloud/nova");
    s.selectedLanguage.set("de");
    s.autoDetectLanguage.set(true);
    s.autoPaste.set(false);
    s.saveToHistory.set(false);
    return s;
}

// ---- retryTranscription ----

TEST(RetryTranscription, TranscribesTheKeptRecordingAgainInTheStoredLanguage) {
    Harness h(failedDictation());
    h.store->send(Feature::retryTranscription{},
                  [](auto& s) { s.phase = Phase::processing("Nova"); });
    h.settle();
    EXPECT_EQ(h.spies->count("crumb:transcription.retry"), 1);
    EXPECT_EQ(h.spies->report("transcription.retry")->data.at("sessionId"), kSession.uuidString());
    // Never "auto", whatever the auto-detection setting says.
    EXPECT_EQ(h.spies->count("transcribe(/tmp/dictation.wav, de)"), 1);
    EXPECT_EQ(h.spies->count("transcribeModel(cloud/nova)"), 1);
    EXPECT_EQ(h.spies->count("resolve(/tmp/dictation.wav)"), 0);
    ASSERT_TRUE(h.state().phase.is(Case::completed));
    EXPECT_EQ(h.state().completedResult->text, "hello from batch");
}

// Where the audio of a retry comes from: the recorded file while it exists, else the stored copy.
TEST(RetryTranscription, FindsTheRecordingOrFailsWithoutOne) {
    struct Row {
        const char* name;
        bool fileExists;
        std::optional<std::string> persistedPath;
        std::optional<std::filesystem::path> resolved;
        std::string transcribed;  // empty: "Audio file not found"
    };
    const Row rows[] = {
        {"file still there", true, "stored.wav", "/data/stored.wav", "/tmp/dictation.wav"},
        {"file gone, stored copy", false, "stored.wav", "/data/stored.wav", "/data/stored.wav"},
        {"file gone, stored copy missing", false, "stored.wav", std::nullopt, ""},
        {"file gone, never stored", false, std::nullopt, std::nullopt, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto initial = failedDictation();
        initial.persistedAudioPath = row.persistedPath;
        Harness h(initial);
        h.spies->recordedFileExists = row.fileExists;
        h.spies->storedRecording = row.resolved;
        h.send(Feature::retryTranscription{}, [](auto& s) { s.phase = Phase::processing("Nova"); });
        if (row.transcribed.empty()) {
            EXPECT_EQ(h.spies->count("transcribeModel(cloud/nova)"), 0);
            EXPECT_TRUE(h.state().phase.is(Case::error));
            EXPECT_EQ(h.state().errorMessage, std::optional<std::string>("Audio file not found"));
        } else {
            EXPECT_EQ(h.spies->count("transcribe(" + row.transcribed + ", de)"), 1);
            EXPECT_TRUE(h.state().phase.is(Case::completed));
        }
    }
}

TEST(RetryTranscription, IgnoredWithoutARecordingOrWhileOneIsUnderWay) {
    auto noAudio = failedDictation();
    noAudio.currentAudioURL.reset();
    auto recording = failedDictation();
    recording.phase = Phase::recording();
    auto starting = failedDictation();
    starting.phase = Phase::idle();
    starting.isStartingRecording = true;
    auto warned = failedDictation();
    warned.phase = Phase::languageWarning();
    auto processing = failedDictation();
    processing.phase = Phase::processing("Nova");
    for (const auto& initial : {noAudio, recording, starting, warned, processing}) {
        Harness h(initial);
        h.store->send(Feature::retryTranscription{});
        h.settle();
        EXPECT_EQ(h.state(), initial);
        EXPECT_EQ(h.spies->count("crumb:transcription.retry"), 0);
    }
}

TEST(RetryTranscription, ClearsAShownResultAndStopsItsAutoDismiss) {
    auto initial = failedDictation();
    initial.phase = Phase::completed();
    initial.currentModel.reset();
    initial.showMinimalPastedIndicator = true;
    initial.completedResult = core::CompletedTranscription{.text = "old", .modelName = "Nova"};
    Harness h(initial);
    // Processing waits on the model download, so the retry's own state can be seen.
    h.spies->model.provider = core::ModelProvider::parakeet;
    h.spies->downloadState = ModelDownloadStateData{ModelDownloadStateData::idle{}};
    h.store->send(Feature::retryTranscription{}, [](auto& s) {
        s.phase = Phase::processing("Standard");
        s.completedResult.reset();
        s.showMinimalPastedIndicator = false;
    });
    h.settle();
    EXPECT_EQ(h.spies->count("startDownload"), 1);
    h.spies->yieldDownload(ModelDownloadStateData{ModelDownloadStateData::ready{}});
    h.settle();
    EXPECT_EQ(h.spies->count("transcribe(/tmp/dictation.wav, de)"), 1);
}

TEST(RetryTranscription, DiagnosticsAreAttachedOnlyWhenAllowed) {
    for (bool allowed : {false, true}) {
        auto initial = failedDictation();
        initial.diagnosticsEnabled.set(allowed);
        initial.diagnostics = StreamingDiagnostics{};
        Harness h(initial);
        h.send(Feature::retryTranscription{}, [](auto& s) { s.phase = Phase::processing("Nova"); });
        EXPECT_EQ(h.spies->count("attach:retry_transcription"), allowed ? 1 : 0);
        if (allowed)
            EXPECT_EQ(h.spies->report("attach:retry_transcription")->data.at("modelId"),
                      "cloud/nova");
    }
}

TEST(RetryTranscription, EscapeDuringARetryDropsItsResult) {
    auto initial = failedDictation();
    Harness h(initial);
    h.spies->model.provider = core::ModelProvider::parakeet;
    h.spies->downloadState = ModelDownloadStateData{ModelDownloadStateData::idle{}};
    h.send(Feature::retryTranscription{}, [](auto& s) { s.phase = Phase::processing("Nova"); });
    h.spies->yieldDownload(ModelDownloadStateData{ModelDownloadStateData::downloading{
        ModelDownloadProgressData{0.5, "Downloading local ASR assets", std::nullopt}}});
    h.settle();
    ASSERT_TRUE(h.state().phase.is(Case::downloadingModel));
    h.send(Feature::cancelRecording{}, [](auto& s) { s.phase = Phase::idle(); });
    h.spies->yieldDownload(ModelDownloadStateData{ModelDownloadStateData::ready{}});
    h.settle();
    EXPECT_TRUE(h.state().phase.is(Case::idle));
    EXPECT_EQ(h.spies->count("transcribeModel(cloud/nova)"), 0);
    EXPECT_EQ(h.spies->count("copy(hello from batch)"), 0);
}

// ---- the model download a batch transcription waits for ----

TEST(ModelDownloadWait, EndsWithAnErrorAtTheLimitAndTheWatchdogSparesIt) {
    auto initial = failedDictation();
    Harness h(initial);
    h.spies->model.provider = core::ModelProvider::parakeet;
    h.spies->downloadState = ModelDownloadStateData{ModelDownloadStateData::idle{}};
    h.send(Feature::retryTranscription{}, [](auto& s) { s.phase = Phase::processing("Nova"); });
    h.spies->yieldDownload(ModelDownloadStateData{ModelDownloadStateData::downloading{
        ModelDownloadProgressData{0.1, "Downloading local ASR assets", std::nullopt}}});
    h.settle();
    ASSERT_TRUE(h.state().phase.is(Case::downloadingModel));
    // Past the processing watchdog: a download in progress is not cut by it.
    h.advance(std::chrono::seconds(static_cast<int>(Feature::processingWatchdogDelay)));
    EXPECT_TRUE(h.state().phase.is(Case::downloadingModel));
    EXPECT_EQ(h.spies->count("message:processing.watchdog.fired"), 0);
    h.advance(std::chrono::seconds(static_cast<int>(Feature::modelDownloadWaitLimit -
                                                    Feature::processingWatchdogDelay)) -
              1s);
    EXPECT_TRUE(h.state().phase.is(Case::downloadingModel));
    h.advance(1s);
    ASSERT_TRUE(h.state().phase.is(Case::error));
    EXPECT_EQ(h.state().errorMessage,
              std::optional<std::string>(Feature::modelDownloadTimeoutMessage));
    EXPECT_EQ(h.spies->count("transcribeModel(cloud/nova)"), 0);
}

TEST(ModelDownloadWait, OutcomesOfTheDownload) {
    struct Row {
        const char* name;
        ModelDownloadStateData last;
        bool transcribed;
    };
    const Row rows[] = {
        {"ready", {ModelDownloadStateData::ready{}}, true},
        {"failed", {ModelDownloadStateData::failed{"disk full"}}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h(failedDictation());
        h.spies->model.provider = core::ModelProvider::parakeet;
        h.spies->downloadState = ModelDownloadStateData{ModelDownloadStateData::unknown{}};
        h.send(Feature::retryTranscription{}, [](auto& s) { s.phase = Phase::processing("Nova"); });
        h.spies->yieldDownload(ModelDownloadStateData{ModelDownloadStateData::downloading{}});
        h.settle();
        EXPECT_EQ(h.state().phase, Phase::downloadingModel("Nova"));
        h.spies->yieldDownload(row.last);
        h.settle();
        EXPECT_EQ(h.spies->count("transcribeModel(cloud/nova)"), row.transcribed ? 1 : 0);
        if (row.transcribed) {
            EXPECT_TRUE(h.state().phase.is(Case::completed));
        } else {
            EXPECT_TRUE(h.state().phase.is(Case::error));
            EXPECT_EQ(h.state().errorMessage, std::optional<std::string>("Model download failed"));
        }
    }
}

TEST(ModelDownloadWait, TheTranscriptionAfterADownloadIsWatchedAgain) {
    auto initial = failedDictation();
    initial.phase = Phase::downloadingModel("Nova");
    Harness h(initial);
    // A watchdog armed at stop that fires during the download changes nothing.
    h.send(Feature::_processingWatchdogFired{kSession});
    EXPECT_TRUE(h.state().phase.is(Case::downloadingModel));
    h.send(
        Feature::_localModelDownloadStateChanged{
            ModelDownloadStateData{ModelDownloadStateData::ready{}}, "Nova"},
        [](auto& s) { s.phase = Phase::processing("Nova"); });
    h.advance(179s);
    EXPECT_TRUE(h.state().phase.is(Case::processing));
    h.advance(1s);
    EXPECT_TRUE(h.state().phase.is(Case::error));
    EXPECT_EQ(h.spies->count("message:processing.watchdog.fired"), 1);
}

}  // namespace
