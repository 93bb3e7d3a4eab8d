/*
 * Drives the dictation feature through a test store whose dependencies come from a shared Spies
 * object, then checks the resulting state and the calls the spies logged. A test sends actions,
 * feeds audio or stream events through the spies, settles the store so that effects can report
 * back, and only then reads the outcome. Calls are logged as plain strings such as
 * "transcribe(/tmp/dictation.wav, en)", so an expected count depends on the exact spelling,
 * arguments included. Tests that need a particular starting phase build their own store from a
 * prepared state instead of using the fixture's. Delays run on the store's clock, which advance()
 * moves without real waiting.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Velto/Audio/AudioClient.h"
#include "Velto/Features/Dependencies/ClipboardClient.h"
#include "Velto/Features/Dependencies/ContextClient.h"
#include "Velto/Features/Dependencies/FileClient.h"
#include "Velto/Features/Dependencies/SentryClient.h"
#include "Velto/Features/Recording/Clients/WindowClient.h"
#include "Velto/Features/Recording/RecordingFeature.h"
#include "runtime/TestStore.h"
#include "tests/recording/RecordingSpies.h"

using namespace velto;
using velto::testing::Spies;
using namespace std::chrono_literals;
using Feature = RecordingFeature;
using Phase = core::RecordingPhase;
using Case = core::RecordingPhase::Case;

namespace {

// Builds the capture event that reports a recorded length in seconds; recordFor feeds it to the
// feature in place of real audio.
AudioEvent durationEvent(double s) {
    return AudioEvent{AudioEvent::duration{s}};
}

// Holds one Spies object and the store wired to it. The two belong together: a test that replaces
// spies has to rebuild the store as well, or it would count calls on an object the store does not
// use.
struct RecordingFeatureTests : ::testing::Test {
    std::shared_ptr<Spies> spies = std::make_shared<Spies>();
    std::unique_ptr<rt::TestStore<Feature>> store;

    // The install lambda captures its own shared_ptr to the current Spies, so the store stays tied
    // to the object that was in the member when SetUp ran. Assigning a new one to spies later does
    // not rewire an existing store.
    void SetUp() override {
        store = std::make_unique<rt::TestStore<Feature>>(
            Feature::State{}, [s = spies](rt::DependencyValues& d) { s->install(d, s); });
        // With exhaustivity off a test can assert just the fields it cares about, and a send may
        // change state that its closure does not mention.
        store->exhaustivity = rt::Exhaustivity::off;
    }
    // Also called by hand at the top of the table loops, so it has to leave the fixture ready for
    // another SetUp.
    void TearDown() override {
        // Let every blocked effect end before the store goes.
        spies->endCapture();
        spies->endStreaming();
        store->settle();
        store->skipReceivedActions();
        store.reset();
    }
    const Feature::State& state() { return store->state(); }
    // Pairs the two steps that must come before reading state(): settle lets the effects run, and
    // skipReceivedActions gets past the actions they sent back without the test listing each one.
    void settle() {
        store->settle();
        store->skipReceivedActions();
    }
    // Starts a dictation and lets capture and the streaming set-up report.
    void startDictation() {
        store->send(Feature::toggleRecording{});
        settle();
        // A failed ASSERT leaves only this helper, not the test that called it, so the caller
        // carries on with its own checks.
        ASSERT_TRUE(state().phase.is(Case::recording));
        ASSERT_FALSE(state().isStartingRecording);
    }
    // No time passes here: the number is just the length reported to the feature. That lets a test
    // hit a boundary such as 2.99 against 3.0 seconds exactly.
    void recordFor(double seconds) {
        spies->yield(durationEvent(seconds));
        settle();
    }
};

TEST_F(RecordingFeatureTests, StreamingDictationDeliversTheStreamTextAndHidesAfterTheDelay) {
    startDictation();
    EXPECT_TRUE(state().isStreamingMode);
    EXPECT_TRUE(state().streamingSetupFinished);
    EXPECT_EQ(state().currentModel->id, "cloud/nova");
    EXPECT_EQ(spies->count("startStreaming(auto)"), 1);
    // The HUD is shown before capture starts.
    auto calls = spies->all();
    // Compares positions in the call log. If "show" were never logged, find would return end(),
    // which is not less than any position, so the check would fail then too.
    EXPECT_LT(std::find(calls.begin(), calls.end(), "show"),
              std::find(calls.begin(), calls.end(), "startRecording"));

    // The partial text feeds the live preview only. The delivered text further down is the one
    // returned when the stream is stopped, which is why "hel" does not appear in the result.
    spies->streaming->yield(StreamingEvent{StreamingEvent::partialTranscriptUpdated{"hel"}});
    recordFor(4.0);
    EXPECT_EQ(state().liveTranscript(), "hel");

    store->send(Feature::toggleRecording{});
    settle();
    ASSERT_TRUE(state().phase.is(Case::completed));
    EXPECT_EQ(state().completedResult->text, "hello from the stream");
    EXPECT_EQ(state().completedResult->modelName, "Nova");
    // The preview text must be gone once the result is in, or liveTranscript would go on showing
    // "hel" beside the finished dictation.
    EXPECT_EQ(state().partialTranscript, "");
    EXPECT_EQ(spies->count("copy(hello from the stream)"), 1);
    // Stream text that is not empty makes the batch pass unnecessary, so the recorded file is not
    // transcribed a second time.
    EXPECT_EQ(spies->count("transcribe(/tmp/dictation.wav, en)"), 0);

    // The paste comes from a delayed effect, so the clock has to move before it is logged. The
    // further 3000 ms then carry the completed phase to its automatic return to idle.
    store->advance(100ms);
    EXPECT_EQ(spies->count("paste"), 1);
    store->advance(3000ms);
    settle();
    EXPECT_TRUE(state().phase.is(Case::idle));
    EXPECT_FALSE(state().completedResult);
    EXPECT_GE(spies->count("hide"), 1);
}

// Empty stream text: a recording of 3.0 s or more goes to batch, a shorter one just ends.
TEST_F(RecordingFeatureTests, EmptyStreamTextFallsBackToBatchFromThreeSeconds) {
    struct Row {
        double seconds;
        bool batch;
    };
    // The two rows sit on either side of the limit: 3.0 is included and gives one batch call,
    // while 2.99 gives none and ends in idle without a result.
    for (auto row : {Row{3.0, true}, Row{2.99, false}}) {
        SCOPED_TRACE(row.seconds);
        // Must run while spies still points to the old object, because TearDown uses it to end the
        // capture and stream the old store's effects wait on. Replacing spies first would signal
        // the new object and leave those effects blocked.
        TearDown();
        spies = std::make_shared<Spies>();
        SetUp();
        spies->stopResult.text = "";
        startDictation();
        recordFor(row.seconds);
        // The closure describes what the send itself changes, before any effect has reported: the
        // phase goes to processing at once, labelled with the model's name. The later phases are
        // checked after settle.
        store->send(Feature::stopRecording{},
                    [](auto& st) { st.phase = Phase::processing("Nova"); });
        settle();
        EXPECT_EQ(spies->count("transcribe(/tmp/dictation.wav, en)"), row.batch ? 1 : 0);
        if (row.batch) {
            ASSERT_TRUE(state().phase.is(Case::completed));
            EXPECT_EQ(state().completedResult->text, "hello from batch");
        } else {
            EXPECT_TRUE(state().phase.is(Case::idle));
            EXPECT_FALSE(state().completedResult);
        }
    }
}

TEST_F(RecordingFeatureTests, WithoutStreamingTheRecordedFileIsTranscribedInTheStoredLanguage) {
    // Settings are changed in place on the store's state, with no action sent, and must be set
    // before the dictation starts. Auto-detection is on here, yet the batch call is still expected
    // to carry the stored "de".
    state().autoDetectLanguage.set(true);
    state().selectedLanguage.set("de");
    state().realtimePreviewEnabled.set(false);
    startDictation();
    EXPECT_FALSE(state().isStreamingMode);
    // Set-up counts as finished even though no stream was opened. Transcription waits for that
    // signal, so leaving it unset would hold up the batch path.
    EXPECT_TRUE(state().streamingSetupFinished);
    // One second is enough here: the three-second limit applies to the fallback from an empty
    // stream, not to a dictation that never streamed.
    recordFor(1.0);
    store->send(Feature::stopRecording{}, [](auto& s) { s.phase = Phase::processing("Nova"); });
    settle();
    EXPECT_EQ(spies->count("transcribe(/tmp/dictation.wav, de)"), 1);
    EXPECT_EQ(spies->count("startStreaming(auto)"), 0);
    EXPECT_TRUE(state().phase.is(Case::completed));
}

TEST_F(RecordingFeatureTests, ARecordingUnderATenthOfASecondIsDiscarded) {
    startDictation();
    // 0.05 s lies under the 0.1 s minimum. The file is deleted, and the stream is reset rather
    // than stopped, since stopping is the call that asks for its text.
    recordFor(0.05);
    store->send(Feature::stopRecording{}, [](auto& st) { st.phase = Phase::processing("Nova"); });
    settle();
    EXPECT_TRUE(state().phase.is(Case::idle));
    EXPECT_EQ(spies->count("deleteFile"), 1);
    EXPECT_EQ(spies->count("stopStreaming"), 0);
    // The live stream of the discarded recording is closed.
    EXPECT_EQ(spies->count("resetStreaming"), 1);
    // Discarding a too-short recording is a quiet return to idle, not a failure shown to the user.
    EXPECT_FALSE(state().errorMessage);
}

// The three completion signals (file, capture processing, streaming set-up) start transcription
// once, whichever comes last.
TEST_F(RecordingFeatureTests, TranscriptionStartsOnceAfterTheLastOfTheThreeSignals) {
    // All six orders of three signals: 0 is the saved file, 1 the end of capture processing, 2 the
    // outcome of the streaming set-up.
    const std::vector<std::vector<int>> orders = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2},
                                                  {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    for (const auto& order : orders) {
        Feature::State s;
        s.phase = Phase::processing("Nova");
        s.sessionId = rt::Uuid::random();
        s.duration = 1.0;
        s.realtimePreviewEnabled.set(false);
        s.autoPaste.set(false);
        rt::TestStore<Feature> t(s, [sp = spies](rt::DependencyValues& d) { sp->install(d, sp); });
        t.exhaustivity = rt::Exhaustivity::off;
        int transcriptions = 0;
        for (size_t i = 0; i < order.size(); ++i) {
            switch (order[i]) {
                case 0:
                    t.send(Feature::_audioRecordingStopped{"/tmp/dictation.wav"}, [](auto& st) {
                        st.currentAudioURL = "/tmp/dictation.wav";
                        st.audioFileSaved = true;
                        // The label changes from "Nova" to "Standard" because this hand-built
                        // state sets no currentModel. In tests that go through a real start, the
                        // resolved model supplies the name.
                        st.phase = Phase::processing("Standard");
                    });
                    break;
                case 1:
                    t.send(Feature::_audioProcessingCompleted{1.0}, [](auto& st) {
                        st.audioProcessingCompleted = true;
                        st.audioProcessingDuration = 1.0;
                    });
                    break;
                case 2:
                    // A set-up that failed, or was switched off as here, still counts as the third
                    // signal. Transcription needs the outcome to be known, not a working stream.
                    t.send(
                        Feature::_streamingSetupFailed{
                            "Realtime preview disabled",
                            StreamingSetupFailureReason::realtimePreviewDisabled},
                        [](auto& st) { st.streamingSetupFinished = true; });
                    break;
            }
            t.settle();
            t.skipReceivedActions();
            // The flag is read after each signal and must be false at i = 0 and i = 1 and true at
            // i = 2, so the counter ends at 1 for every order.
            if (t.state().transcriptionTriggered) ++transcriptions;
            EXPECT_EQ(t.state().transcriptionTriggered, i == 2);
        }
        // Sends the start action once more with the matching session id. It must not begin a
        // second transcription; the total after the loop would show it.
        t.send(Feature::_performTranscription{s.sessionId});
        t.settle();
        t.skipReceivedActions();
        EXPECT_EQ(transcriptions, 1);
    }
    // The six stores share one Spies object, so the count adds up over the loop: six orders with
    // one transcription each. A repeated start in each order would give 12.
    EXPECT_EQ(spies->count("transcribe(/tmp/dictation.wav, en)"), 6);
}

TEST_F(RecordingFeatureTests, StreamingSetupOutcomes) {
    using Error = StreamingTranscriptionError;
    using D = ModelDownloadStateData;
    const ResolvedModel cloud{"cloud/nova", "Nova", core::ModelProvider::cloud, true, true};
    const ResolvedModel local{"local/p", "Local", core::ModelProvider::parakeet, true, true};
    // The defaults describe a ready model with the preview on and a dictation that records without
    // streaming, reported as degraded. A row therefore names only what differs from that.
    struct Row {
        const char* name;
        ResolvedModel model;
        bool realtime = true;
        D download{D::ready{}};
        std::optional<Error> startError;
        bool compatible = true;
        // Expected:
        bool streaming = false;
        const char* report = "crumb:streaming.setup.degraded";
        const char* downloadCall = nullptr;
        Case phase = Case::recording;
    };
    ResolvedModel batchOnly = cloud;
    batchOnly.supportsStreamingInput = false;
    // Rows in which streaming cannot start still expect the recording phase, because the dictation
    // can go on without a stream. A failed download is retried while an absent model is downloaded
    // afresh, and that also happens when the state says ready but the start reports
    // modelNotDownloaded. The two connectionFailed rows share a kind and differ in their text:
    // "Connection cancelled" leaves a breadcrumb, "refused" sends a message.
    const Row rows[] = {
        {.name = "cloud streaming",
         .model = cloud,
         .streaming = true,
         .report = "crumb:streaming.setup.completed"},
        {.name = "local model ready",
         .model = local,
         .streaming = true,
         .report = "crumb:streaming.setup.completed"},
        {.name = "preview off", .model = cloud, .realtime = false},
        {.name = "batch-only model", .model = batchOnly},
        {.name = "local model downloading", .model = local, .download = D{D::downloading{}}},
        {.name = "local download failed",
         .model = local,
         .download = D{D::failed{"disk"}},
         .downloadCall = "retryDownload"},
        {.name = "local model missing",
         .model = local,
         .download = D{D::idle{}},
         .downloadCall = "startDownload"},
        {.name = "local files missing at start",
         .model = local,
         .startError = Error(Error::Kind::modelNotDownloaded),
         .downloadCall = "startDownload"},
        {.name = "connection cancelled",
         .model = cloud,
         .startError = Error(Error::Kind::connectionFailed, "Connection cancelled")},
        {.name = "connection refused",
         .model = cloud,
         .startError = Error(Error::Kind::connectionFailed, "refused"),
         .report = "message:streaming.setup.failed"},
        {.name = "unsupported language",
         .model = cloud,
         .compatible = false,
         .report = nullptr,
         .phase = Case::languageWarning},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        spies = std::make_shared<Spies>();
        spies->model = row.model;
        spies->downloadState = row.download;
        spies->streamingStartError = row.startError;
        spies->compatibility.isCompatible = row.compatible;
        spies->compatibility.suggestedModel =
            LanguageCompatibilityResult::SuggestedModel{"cloud/q7-ultra", "V7 Erozi"};
        SetUp();
        // The preview setting belongs to the store's state, so it can be set only after SetUp has
        // built the store, and it has to be in place before the toggle that reads it.
        state().realtimePreviewEnabled.set(row.realtime);
        store->send(Feature::toggleRecording{});
        settle();
        EXPECT_TRUE(state().phase.is(row.phase));
        EXPECT_EQ(state().isStreamingMode, row.streaming);
        EXPECT_EQ(state().currentModel, row.model);
        if (row.phase == Case::recording) EXPECT_TRUE(state().streamingSetupFinished);
        // A null report or downloadCall leaves its check out; it does not assert that no such call
        // was made.
        if (row.report) EXPECT_EQ(spies->count(row.report), 1);
        if (row.downloadCall) EXPECT_EQ(spies->count(row.downloadCall), 1);
        // The local engine is expected only where streaming succeeds on a parakeet model. "local
        // model ready" gives 1, while "cloud streaming" and the local rows that fall back give 0.
        EXPECT_EQ(spies->count("localStreaming"),
                  row.streaming && row.model.provider == core::ModelProvider::parakeet ? 1 : 0);
        if (row.phase == Case::languageWarning) {
            EXPECT_EQ(state().languageWarning->suggestedModelId, "cloud/q7-ultra");
            EXPECT_EQ(state().languageWarning->suggestedModelName, "V7 Erozi");
            // The language is checked before the stream is opened, so a warned dictation has made
            // no streaming start.
            EXPECT_EQ(spies->count("startStreaming(auto)"), 0);
        }
    }
}

// The three answers to a language warning.
TEST_F(RecordingFeatureTests, LanguageWarningAnswers) {
    enum class Answer { dismiss, switchModel, retryInEnglish };
    for (auto answer : {Answer::dismiss, Answer::switchModel, Answer::retryInEnglish}) {
        SCOPED_TRACE(static_cast<int>(answer));
        TearDown();
        spies = std::make_shared<Spies>();
        spies->compatibility.isCompatible = false;
        spies->compatibility.suggestedModel =
            LanguageCompatibilityResult::SuggestedModel{"cloud/q7-ultra", "V7 Erozi"};
        SetUp();
        // A fixed model and language make the two restarting answers distinguishable: switching
        // changes the model and keeps "ta", while retrying keeps the model and changes the
        // language to "en".
        state().selectedModelID.set("cloud/nova");
        state().selectedLanguage.set("ta");
        state().autoDetectLanguage.set(false);
        store->send(Feature::toggleRecording{});
        settle();
        ASSERT_TRUE(state().phase.is(Case::languageWarning));
        auto first = state().sessionId;
        // The phase ignores the shortcut.
        store->send(Feature::toggleRecording{});
        settle();
        EXPECT_TRUE(state().phase.is(Case::languageWarning));
        // The store holds this same Spies object, so the change applies to the next compatibility
        // check. Without it the restarted dictation would run into the warning again instead of
        // reaching recording.
        spies->compatibility.isCompatible = true;
        switch (answer) {
            case Answer::dismiss:
                store->send(Feature::dismissLanguageWarning{}, [](auto& st) {
                    st.phase = Phase::idle();
                    st.languageWarning.reset();
                });
                settle();
                EXPECT_TRUE(state().phase.is(Case::idle));
                EXPECT_FALSE(state().languageWarning);
                // The microphone of the warned dictation is not left on.
                EXPECT_EQ(spies->count("cancelRecording"), 1);
                // Capture had already started when the warning appeared, which is why dismissing
                // has to cancel it. The count staying at 1 shows that dismissing starts no new
                // dictation.
                EXPECT_EQ(spies->count("startRecording"), 1);
                break;
            case Answer::switchModel:
                store->send(Feature::switchToSuggestedModel{}, [](auto& st) {
                    st.phase = Phase::idle();
                    st.languageWarning.reset();
                });
                settle();
                EXPECT_EQ(state().selectedModelID.get(), "cloud/q7-ultra");
                EXPECT_EQ(state().selectedLanguage.get(), "ta");
                break;
            case Answer::retryInEnglish:
                store->send(Feature::retryWithCurrentModel{}, [](auto& st) {
                    st.phase = Phase::idle();
                    st.languageWarning.reset();
                });
                settle();
                EXPECT_EQ(state().selectedModelID.get(), "cloud/nova");
                EXPECT_EQ(state().selectedLanguage.get(), "en");
                EXPECT_FALSE(state().autoDetectLanguage.get());
                break;
        }
        if (answer != Answer::dismiss) {
            // A new dictation starts at once with the changed settings.
            EXPECT_TRUE(state().phase.is(Case::recording));
            // A fresh session id separates the restarted dictation from the warned one, so late
            // results of the first cannot be taken for results of the second.
            EXPECT_NE(state().sessionId, first);
            // One start from the warned dictation and one from the restart.
            EXPECT_EQ(spies->count("startRecording"), 2);
            EXPECT_FALSE(state().languageWarning);
        }
    }
    // Switching without a warning changes nothing.
    auto before = state();
    store->send(Feature::switchToSuggestedModel{});
    EXPECT_EQ(state(), before);
}

// Push-to-talk drives the dictation with start and stop instead of toggles.
TEST_F(RecordingFeatureTests, PushToTalkStartsAndStopsWithoutToggling) {
    spies->stopResult.text = "pushed";
    store->send(Feature::startRecording{}, [](auto& st) {
        st.phase = Phase::recording();
        // The send alone marks the recording as starting. The flag is cleared once the start
        // effects have reported, as startDictation checks after settling.
        st.isStartingRecording = true;
        st.sessionId = rt::Uuid::parse("00000000-0000-0000-0000-000000000000");
    });
    settle();
    ASSERT_TRUE(state().phase.is(Case::recording));
    // A second key-down while recording starts nothing.
    store->send(Feature::startRecording{});
    settle();
    // Held keys can repeat, so a start during a recording must leave the running capture alone.
    EXPECT_EQ(spies->count("startRecording"), 1);
    recordFor(1.5);
    store->send(Feature::stopRecording{}, [](auto& st) { st.phase = Phase::processing("Nova"); });
    settle();
    ASSERT_TRUE(state().phase.is(Case::completed));
    EXPECT_EQ(state().completedResult->text, "pushed");
    // A key-up after the dictation ended is ignored.
    auto before = state();
    // The phase is completed here, so there is nothing to stop, and the delivered result must stay
    // as it is.
    store->send(Feature::stopRecording{});
    EXPECT_EQ(state(), before);
}

// Uses its own store to begin in processing directly. The first toggle only asks, cancelling
// withdraws the question, and a toggle while the question is open confirms it and starts over.
TEST_F(RecordingFeatureTests, ToggleWhileProcessingAsksThenRestartsARealNewRecording) {
    Feature::State s;
    s.phase = Phase::processing("Nova");
    s.sessionId = rt::Uuid::random();
    rt::TestStore<Feature> t(s, [sp = spies](rt::DependencyValues& d) { sp->install(d, sp); });
    t.exhaustivity = rt::Exhaustivity::off;
    t.send(Feature::toggleRecording{}, [](auto& st) { st.restartConfirmationPending = true; });
    t.send(Feature::cancelRestartConfirmation{},
           [](auto& st) { st.restartConfirmationPending = false; });
    t.send(Feature::toggleRecording{}, [](auto& st) { st.restartConfirmationPending = true; });
    t.send(Feature::toggleRecording{});
    t.settle();
    t.skipReceivedActions();
    EXPECT_TRUE(t.state().phase.is(Case::recording));
    EXPECT_FALSE(t.state().restartConfirmationPending);
    // The restart has to be a new session, otherwise results of the abandoned transcription would
    // still match it.
    EXPECT_NE(t.state().sessionId, s.sessionId);
    EXPECT_EQ(spies->count("startRecording"), 1);
    // This store is a local and is destroyed when the body returns, before the fixture's TearDown
    // runs. Its capture and stream therefore have to be ended here, so that no effect is left
    // waiting.
    spies->endCapture();
    spies->endStreaming();
    t.settle();
    t.skipReceivedActions();
}

TEST_F(RecordingFeatureTests, WatchdogEndsAStuckDictationWithAVisibleError) {
    Feature::State s;
    s.phase = Phase::processing("Nova");
    s.sessionId = rt::Uuid::random();
    rt::TestStore<Feature> t(s, [sp = spies](rt::DependencyValues& d) { sp->install(d, sp); });
    t.exhaustivity = rt::Exhaustivity::off;
    // A watchdog of an older dictation does nothing.
    t.send(Feature::_processingWatchdogFired{rt::Uuid::random()});
    // A random id does not match the session in the state, so the timer of an earlier dictation
    // cannot end the current one.
    EXPECT_TRUE(t.state().phase.is(Case::processing));
    t.send(Feature::_processingWatchdogFired{s.sessionId}, [](auto& st) {
        st.phase = Phase::error();
        st.errorMessage = "Transcription took too long. Please try again.";
        st.failure = RecordingFailure{RecordingFailure::transcriptionFailed{*st.errorMessage}};
    });
    t.settle();
    EXPECT_TRUE(t.state().phase.is(Case::error));
    EXPECT_TRUE(t.state().errorMessage.has_value());
    EXPECT_EQ(spies->count("message:processing.watchdog.fired"), 1);
    // The stream is closed along with the failure, so that the stuck session does not outlive its
    // dictation.
    EXPECT_EQ(spies->count("resetStreaming"), 1);
}

TEST_F(RecordingFeatureTests, TheWatchdogFiresOneHundredEightySecondsAfterStop) {
    Feature::State s;
    s.phase = Phase::recording();
    s.sessionId = rt::Uuid::random();
    s.duration = 1.0;  // capture processing never reports: processing hangs
    rt::TestStore<Feature> t(s, [sp = spies](rt::DependencyValues& d) { sp->install(d, sp); });
    t.exhaustivity = rt::Exhaustivity::off;
    t.send(Feature::stopRecording{}, [](auto& st) { st.phase = Phase::processing("Standard"); });
    // Lets the effects of the stop get under way before the clock is moved, since the 180 seconds
    // are counted from there.
    t.settle();
    t.skipReceivedActions();
    // Checks both sides of the limit: at 179 s the dictation is still processing with nothing
    // reported, and one more second brings the total to 180 and fires the watchdog.
    t.advance(179s);
    EXPECT_TRUE(t.state().phase.is(Case::processing));
    EXPECT_EQ(spies->count("message:processing.watchdog.fired"), 0);
    t.advance(1s);
    t.settle();
    t.skipReceivedActions();
    EXPECT_TRUE(t.state().phase.is(Case::error));
    EXPECT_EQ(spies->count("message:processing.watchdog.fired"), 1);
}

// Escape ends the dictation in every active phase, without transcribing.
TEST_F(RecordingFeatureTests, CancelEndsEveryActivePhase) {
    for (auto phase : {Phase::recording(), Phase::processing("Nova"),
                       Phase::downloadingModel("Nova"), Phase::languageWarning()}) {
        Feature::State s;
        s.phase = phase;
        s.sessionId = rt::Uuid::random();
        // A separate Spies object per phase keeps the counts from adding up, so each phase must
        // produce exactly one cancel, one reset and one hide.
        auto local = std::make_shared<Spies>();
        rt::TestStore<Feature> t(s, [local](rt::DependencyValues& d) { local->install(d, local); });
        t.exhaustivity = rt::Exhaustivity::off;
        t.send(Feature::cancelRecording{}, [](auto& st) { st.phase = Phase::idle(); });
        t.settle();
        EXPECT_EQ(local->count("cancelRecording"), 1);
        EXPECT_EQ(local->count("resetStreaming"), 1);
        EXPECT_EQ(local->count("hide"), 1);
    }
    // A completed dictation is no longer active. This store keeps its default exhaustivity, and
    // the send lists no state change because none is expected.
    Feature::State done;
    done.phase = Phase::completed();
    rt::TestStore<Feature> t(done, [sp = spies](rt::DependencyValues& d) { sp->install(d, sp); });
    t.send(Feature::cancelRecording{});
}

TEST_F(RecordingFeatureTests, ACancelledStartNeverOpensTheMicrophone) {
    // The cancel lands while the start effect is still capturing the context.
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    // Replaces just the context client and leaves the other spies in place. The start effect
    // blocks in it until the promise is fulfilled, so the test decides when the start may
    // continue.
    store->dependencies().set<ContextClient>(ContextClient{.captureContext = [released] {
        released.wait();
        return core::CapturedContext{};
    }});
    // There is no settle between the two toggles, since the start effect cannot finish before the
    // release. The second toggle therefore meets a dictation that is still starting.
    store->send(Feature::toggleRecording{});
    store->send(Feature::toggleRecording{});  // still starting: cancels
    release->set_value();
    settle();
    EXPECT_TRUE(state().phase.is(Case::idle));
    EXPECT_FALSE(state().isStartingRecording);
    // After the release the start effect carries on, but it must notice the cancel before its next
    // step. None of warm-up, HUD and capture may happen.
    EXPECT_EQ(spies->count("warmup"), 0);
    EXPECT_EQ(spies->count("show"), 0);
    EXPECT_EQ(spies->count("startRecording"), 0);
}

TEST_F(RecordingFeatureTests, ACaptureErrorStopsTheMicrophoneAndStreaming) {
    startDictation();
    spies->yield(AudioEvent{AudioEvent::error{"device vanished"}});
    settle();
    EXPECT_TRUE(state().phase.is(Case::error));
    EXPECT_EQ(state().failure,
              RecordingFailure{RecordingFailure::recordingFailed{"device vanished"}});
    // Capture is cancelled explicitly even though the error came from it, so the microphone is not
    // left open behind the error phase.
    EXPECT_EQ(spies->count("cancelRecording"), 1);
    EXPECT_GE(spies->count("resetStreaming"), 1);
}

TEST_F(RecordingFeatureTests, ACaptureThatCannotStartIsClassifiedAndHidesTheHud) {
    spies->startFails = true;
    store->send(Feature::toggleRecording{});
    settle();
    EXPECT_TRUE(state().phase.is(Case::error));
    EXPECT_FALSE(state().isStartingRecording);
    // The message is the description of the client's own error, so the expected text is built with
    // the same rt::describe call rather than written out.
    EXPECT_EQ(state().errorMessage, std::optional<std::string>(rt::describe(
                                        AudioClientError::recordingFailed("No input device"))));
    EXPECT_EQ(spies->count("message:audio.recording.failed"), 1);
    // A failed capture ends the start before any stream is opened, as there would be no audio to
    // send.
    EXPECT_EQ(spies->count("startStreaming(auto)"), 0);
}

// A dictation that fails leaves no streaming session behind to reconnect on its own.
TEST_F(RecordingFeatureTests, StreamingIsResetAfterAFailedSetUpAFailedTranscriptionAndDismiss) {
    struct Row {
        const char* name;
        // Receives the fixture as an argument because the lambdas capture nothing. They see the
        // store and spies rebuilt for their row, not the ones in place when the table was made.
        std::function<void(RecordingFeatureTests&)> fail;
    };
    const Row rows[] = {
        {"failed set-up",
         [](RecordingFeatureTests& t) {
             t.spies->streamingStartError = StreamingTranscriptionError(
                 StreamingTranscriptionError::Kind::connectionFailed, "refused");
             t.startDictation();
             EXPECT_FALSE(t.state().isStreamingMode);
         }},
        {"failed transcription",
         [](RecordingFeatureTests& t) {
             t.startDictation();
             // The failure is sent by hand and carries the current session id; with another id it
             // would be dropped as late.
             t.store->send(Feature::_transcriptionFailed{"Server unavailable", t.state().sessionId},
                           [](auto& st) {
                               st.phase = Phase::error();
                               st.errorMessage = "Server unavailable";
                               st.failure = RecordingFailure{
                                   RecordingFailure::transcriptionFailed{"Server unavailable"}};
                               st.isStreamingMode = false;
                           });
             t.settle();
             EXPECT_TRUE(t.state().phase.is(Case::error));
         }},
        {"dismissed error",
         [](RecordingFeatureTests& t) {
             t.spies->startFails = true;  // an error card without a stream or a transcription
             t.store->send(Feature::toggleRecording{});
             t.settle();
             ASSERT_TRUE(t.state().phase.is(Case::error));
             // The failed start may already have reset streaming, so the count is taken first.
             // Only the increase of one can be credited to the dismissal.
             auto before = t.spies->count("resetStreaming");
             t.store->send(Feature::dismissError{}, [](auto& st) {
                 st.phase = Phase::idle();
                 st.errorMessage.reset();
                 st.failure.reset();
             });
             t.settle();
             EXPECT_TRUE(t.state().phase.is(Case::idle));
             EXPECT_EQ(t.spies->count("resetStreaming"), before + 1);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        spies = std::make_shared<Spies>();
        SetUp();
        row.fail(*this);
        // Shared check for all rows, on spies that were new for the row, so a reset from an
        // earlier row cannot satisfy it.
        EXPECT_GE(spies->count("resetStreaming"), 1);
    }
}

TEST_F(RecordingFeatureTests, LateResultsOfAnEarlierDictationAreDropped) {
    startDictation();
    // A random id plays the earlier dictation. Each action below carries it and must be dropped
    // because it differs from the running session's id.
    auto old = rt::Uuid::random();
    // The snapshot is taken during an active recording, so a late reset or dismissal that got
    // through would show as a changed state.
    auto before = state();
    store->send(Feature::_transcriptionCompleted{spies->batchResult, old});
    store->send(
        Feature::_aiEditingCompleted{"stale", std::nullopt, "en", core::ModelProvider::cloud, old});
    store->send(Feature::_transcriptionFailed{"stale", old});
    store->send(Feature::_autoDismissTimerFired{old});
    store->send(Feature::_resetState{old});
    settle();
    EXPECT_TRUE(state() == before);
    EXPECT_EQ(spies->count("copy(stale)"), 0);
}

TEST(RecordingFailureTests, CaptureFailureTextsAreClassifiedInOrder) {
    using F = RecordingFailure;
    struct Row {
        std::string message;
        F expected;
    };
    // Several rows contain more than one keyword, and the earlier rule wins: "network" goes before
    // "streaming", and "audio session" before "connection". "Streaming broke" matches no
    // connection failure and falls through to the general recordingFailed, while "streaming socket
    // closed" is a streamingConnectionFailed. The permission and engine cases carry no text; the
    // others keep the original message.
    const Row rows[] = {
        {"Microphone Permission denied", F{F::microphonePermissionDenied{}}},
        {"audio engine not available", F{F::engineNotAvailable{}}},
        {"network and streaming down", F{F::networkError{"network and streaming down"}}},
        {"Streaming broke", F{F::recordingFailed{"Streaming broke"}}},
        {"audio session lost its connection",
         F{F::audioSessionConfigurationFailed{"audio session lost its connection"}}},
        {"streaming socket closed", F{F::streamingConnectionFailed{"streaming socket closed"}}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(classifyRecordingFailure(row.message), row.expected) << row.message;
}

// Covers the four combinations of empty and filled parts. The joining space appears only when both
// are present: "hello" and "wor" give "hello wor", while either one alone is returned without a
// stray space.
TEST(RecordingStateTests, LiveTranscriptJoinsFinalAndPartialText) {
    Feature::State s;
    EXPECT_EQ(s.liveTranscript(), "");
    s.partialTranscript = "wor";
    EXPECT_EQ(s.liveTranscript(), "wor");
    s.finalTranscript = "hello";
    EXPECT_EQ(s.liveTranscript(), "hello wor");
    s.partialTranscript.clear();
    EXPECT_EQ(s.liveTranscript(), "hello");
}

}  // namespace
