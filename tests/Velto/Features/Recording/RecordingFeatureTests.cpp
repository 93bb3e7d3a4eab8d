/*
 * Drives the dictation reducer through a test store whose clients are spies, then compares the
 * resulting state, the recorded spy calls and the settings. Actions go in through send, effects
 * call the spies, and tests feed capture or stream events back by yielding them from the spies. A
 * lambda given to a send spells out the state change expected at once from that action; what the
 * effects do afterwards is checked once they have settled. Timed behaviour is reached by advancing
 * the store's clock. The closing tests cover plain functions and the window client without a
 * store.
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

#include "Velto/Features/Recording/RecordingFeature.h"
#include "Velto/System/ContextClient.h"
#include "runtime/Logger.h"
#include "runtime/TestStore.h"
#include "tests/Velto/Features/Recording/RecordingHarness.h"
#include "tests/support/SettingsOnASmallDisk.h"

using namespace velto;
using velto::testing::Harness;
using velto::testing::SettingsOnASmallDisk;
using velto::testing::Spies;
using namespace std::chrono_literals;
using Feature = RecordingFeature;
using Phase = core::RecordingPhase;
using Case = core::RecordingPhase::Case;
using Call = Spies::Call;
using Transcriptions = std::vector<Spies::Transcription>;
using Texts = std::vector<std::string>;
using Paths = std::vector<std::filesystem::path>;

namespace {

// Transcriptions and deletions are compared with this path. Tests that let the spied capture
// finish get their file path from the harness, so the two must stay the same.
const std::filesystem::path kRecording = "/tmp/dictation.wav";

// A test over one fresh dictation store; a table row builds a Harness of its own.
struct RecordingFeatureTests : ::testing::Test, Harness {
    // A default-constructed Harness is not running yet, which leaves room to replace its settings
    // before start(). These tests need no such change, so they start it here and later set single
    // values on the running harness.
    RecordingFeatureTests() { start(); }
};

// The languages streaming was started with, in order.
Texts streamedLanguages(Spies& spies) {
    // Keeping one entry for each start means a comparison with the list also fixes the number of
    // streams: an unexpected second start makes it two entries long and fails.
    Texts languages;
    for (const auto& config : spies.read(spies.streamingStarts))
        languages.push_back(config.language);
    return languages;
}

TEST_F(RecordingFeatureTests, StreamingDictationDeliversTheStreamTextAndHidesAfterTheDelay) {
    startDictation();
    EXPECT_TRUE(state().isStreamingMode);
    EXPECT_TRUE(state().streamingSetupFinished);
    EXPECT_EQ(state().currentModel->id, "cloud/nova");
    // With the harness's own settings the stream is asked for "auto", while the batch
    // transcriptions below that use the same settings are asked for "en". The two paths take their
    // language differently.
    EXPECT_EQ(streamedLanguages(*spies), Texts{"auto"});
    // The HUD is shown before capture starts.
    EXPECT_LT(spies->indexOf(Call::show), spies->indexOf(Call::startRecording));

    // The partial text feeds only the live transcript. The delivered result is the text that
    // stopping the stream returns, so "hel" must be gone from the state once the dictation
    // completes.
    spies->streaming->yield(StreamingEvent{StreamingEvent::partialTranscriptUpdated{"hel"}});
    recordFor(4.0);
    EXPECT_EQ(state().liveTranscript(), "hel");

    // While recording runs, a toggle acts as the stop.
    store->send(Feature::toggleRecording{});
    settle();
    ASSERT_TRUE(state().phase.is(Case::completed));
    EXPECT_EQ(state().completedResult->text, "hello from the stream");
    EXPECT_EQ(state().completedResult->modelName, "Nova");
    EXPECT_EQ(state().partialTranscript, "");
    EXPECT_EQ(spies->copies, Texts{"hello from the stream"});
    EXPECT_TRUE(spies->transcriptions.empty());

    // Completion does not paste or hide at once. The paste has happened by 100 ms on the store's
    // clock, and the return to idle, which also clears the result, by 3100 ms.
    store->advance(100ms);
    EXPECT_EQ(spies->count(Call::paste), 1);
    store->advance(3000ms);
    settle();
    EXPECT_TRUE(state().phase.is(Case::idle));
    EXPECT_FALSE(state().completedResult);
    EXPECT_GE(spies->count(Call::hide), 1);
}

// Empty stream text: a recording of 3.0 s or more goes to batch, a shorter one just ends.
TEST(RecordingFeatureRows, EmptyStreamTextFallsBackToBatchFromThreeSeconds) {
    // The two rows sit on either side of the limit: 3.0 is included and goes to batch, while 2.99
    // returns to idle with no result and no error phase.
    struct Row {
        double seconds;
        bool batch;
    };
    for (auto row : {Row{3.0, true}, Row{2.99, false}}) {
        SCOPED_TRACE(row.seconds);
        Harness h(Feature::State{});
        // The empty text has to be in place before the dictation is stopped, because the choice
        // between delivering and falling back is made on what the stream returns at that point.
        h.spies->stopResult.text = "";
        h.startDictation();
        h.recordFor(row.seconds);
        // No settle() follows the harness's send, unlike the sends made on the store itself, so
        // the final phase has to be reached by the time this call returns.
        h.send(Feature::stopRecording{}, [](auto& st) { st.phase = Phase::processing("Nova"); });
        if (row.batch) {
            // The stream's lack of text does not lose the dictation: the recorded file is
            // transcribed instead, and its text becomes the result.
            EXPECT_EQ(h.spies->transcriptions, (Transcriptions{{kRecording, "", "en"}}));
            ASSERT_TRUE(h.state().phase.is(Case::completed));
            EXPECT_EQ(h.state().completedResult->text, "hello from batch");
        } else {
            EXPECT_TRUE(h.spies->transcriptions.empty());
            EXPECT_TRUE(h.state().phase.is(Case::idle));
            EXPECT_FALSE(h.state().completedResult);
        }
    }
}

TEST_F(RecordingFeatureTests, WithoutStreamingTheRecordedFileIsTranscribedInTheStoredLanguage) {
    // Auto-detection is on and a language is stored as well. The file is still transcribed in
    // "de", so the stored language wins on the batch path.
    settings.autoDetectLanguage.set(true);
    settings.selectedLanguage.set("de");
    settings.realtimePreviewEnabled.set(false);
    startDictation();
    EXPECT_FALSE(state().isStreamingMode);
    // "Finished" means that the outcome of the set-up is known, not that a stream is running.
    // Transcription waits for this flag, so it has to be set even when streaming is turned off.
    EXPECT_TRUE(state().streamingSetupFinished);
    recordFor(1.0);
    store->send(Feature::stopRecording{}, [](auto& s) { s.phase = Phase::processing("Nova"); });
    settle();
    EXPECT_EQ(spies->transcriptions, (Transcriptions{{kRecording, "", "de"}}));
    EXPECT_TRUE(spies->streamingStarts.empty());
    EXPECT_TRUE(state().phase.is(Case::completed));
}

TEST_F(RecordingFeatureTests, ARecordingUnderATenthOfASecondIsDiscarded) {
    startDictation();
    recordFor(0.05);
    store->send(Feature::stopRecording{}, [](auto& st) { st.phase = Phase::processing("Nova"); });
    settle();
    EXPECT_TRUE(state().phase.is(Case::idle));
    // A recording of 0.05 s is below the limit of 0.1 s, so its file is removed and the dictation
    // goes straight back to idle. The stream is reset rather than stopped, as nobody needs its
    // text, and no error is shown for what may be a mere tap.
    EXPECT_EQ(spies->deletions, Paths{kRecording});
    EXPECT_EQ(spies->count(Call::stopStreaming), 0);
    // The live stream of the discarded recording is closed.
    EXPECT_EQ(spies->count(Call::resetStreaming), 1);
    EXPECT_FALSE(state().errorMessage);
}

// The stopped recording's file can come before capture's last durations (they pass through the
// main thread and the capture task; under load no duration may have reached the state yet): the
// recording is judged by the last duration capture reports, not by the one the state held when
// the file came.
TEST(RecordingFeatureRows, ARecordingWhoseFileComesFirstIsJudgedByCapturesLastDuration) {
    struct Row {
        double lastDuration;
        bool kept;
    };
    for (const auto& row : std::vector<Row>{{1.5, true}, {0.05, false}}) {
        SCOPED_TRACE(row.lastDuration);
        // The state is built by hand at the point where the stop has been asked for and the
        // streaming set-up is over. Only the file and the end of capture processing are still
        // outstanding.
        Feature::State s;
        s.phase = Phase::processing("Nova");
        s.sessionId = rt::Uuid::random();
        s.streamingSetupFinished = true;
        Harness h(s);
        h.settings.realtimePreviewEnabled.set(false);
        h.settings.autoPaste.set(false);
        // The phase is expected to be renamed from "Nova" to "Standard" because this state carries
        // no current model. After a real start, where the model has been resolved, the same phase
        // reads "Nova".
        h.send(Feature::_audioRecordingStopped{kRecording}, [](auto& st) {
            st.currentAudioURL = kRecording;
            st.audioFileSaved = true;
            st.phase = Phase::processing("Standard");
        });
        // No duration has been reported so far. Judging the recording now would treat a good one
        // as too short and delete its file, so the decision has to wait for the next two actions.
        EXPECT_TRUE(h.spies->deletions.empty());
        h.send(Feature::_audioEvent{AudioEvent{AudioEvent::duration{row.lastDuration}}},
               [&](auto& st) { st.duration = row.lastDuration; });
        // This signal carries the duration that decides. With 1.5 the file is kept and
        // transcribed; with 0.05, under the limit of 0.1, the phase returns to idle, the URL is
        // cleared and the file is deleted.
        h.send(Feature::_audioProcessingCompleted{row.lastDuration}, [&](auto& st) {
            st.audioProcessingCompleted = true;
            st.audioProcessingDuration = row.lastDuration;
            // For a kept recording the phase and URL stay as the file's arrival left them, so only
            // the two fields above are expected to change.
            if (row.kept) return;
            st.phase = Phase::idle();
            st.currentAudioURL.reset();
        });
        if (row.kept) {
            EXPECT_EQ(h.spies->transcriptions, (Transcriptions{{kRecording, "", "en"}}));
            EXPECT_TRUE(h.spies->deletions.empty());
        } else {
            EXPECT_TRUE(h.state().phase.is(Case::idle));
            EXPECT_EQ(h.spies->deletions, Paths{kRecording});
            EXPECT_TRUE(h.spies->transcriptions.empty());
            EXPECT_EQ(h.spies->count(Call::resetStreaming), 1);
        }
    }
}

// The three completion signals (file, capture processing, streaming set-up) start transcription
// once, whichever comes last.
TEST(RecordingFeatureRows, TranscriptionStartsOnceAfterTheLastOfTheThreeSignals) {
    // The six orders of three signals, where 0 is the file, 1 the end of capture processing and 2
    // the streaming set-up, as the switch below maps them. A further signal would need new orders,
    // a new case and a new last index in the check.
    const std::vector<std::vector<int>> orders = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2},
                                                  {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    for (const auto& order : orders) {
        SCOPED_TRACE(::testing::Message() << order[0] << order[1] << order[2]);
        Feature::State s;
        s.phase = Phase::processing("Nova");
        s.sessionId = rt::Uuid::random();
        // One second is well above the discard limit, so no order ends early by throwing the
        // recording away.
        s.duration = 1.0;
        Harness h(s);
        h.settings.realtimePreviewEnabled.set(false);
        h.settings.autoPaste.set(false);
        int transcriptions = 0;
        for (size_t i = 0; i < order.size(); ++i) {
            switch (order[i]) {
                case 0:
                    h.send(Feature::_audioRecordingStopped{kRecording}, [](auto& st) {
                        st.currentAudioURL = kRecording;
                        st.audioFileSaved = true;
                        st.phase = Phase::processing("Standard");
                    });
                    break;
                case 1:
                    h.send(Feature::_audioProcessingCompleted{1.0}, [](auto& st) {
                        st.audioProcessingCompleted = true;
                        st.audioProcessingDuration = 1.0;
                    });
                    break;
                case 2:
                    // A failed set-up counts as a finished one. It releases the transcription just
                    // as a successful set-up would, only on the batch path.
                    h.send(
                        Feature::_streamingSetupFailed{
                            "Realtime preview disabled",
                            StreamingSetupFailureReason::realtimePreviewDisabled},
                        [](auto& st) { st.streamingSetupFinished = true; });
                    break;
            }
            // The flag has to be false after the signals at index 0 and 1 and true after the one
            // at index 2, so the counter ends at 1 for each order.
            if (h.state().transcriptionTriggered) ++transcriptions;
            EXPECT_EQ(h.state().transcriptionTriggered, i == 2);
        }
        // A repeated request for the same session after the transcription has been triggered must
        // add nothing: the spy's list below still holds a single entry.
        h.send(Feature::_performTranscription{s.sessionId});
        EXPECT_EQ(transcriptions, 1);
        EXPECT_EQ(h.spies->transcriptions, (Transcriptions{{kRecording, "", "en"}}));
    }
}

TEST(RecordingFeatureRows, StreamingSetupOutcomes) {
    using Error = StreamingTranscriptionError;
    using D = ModelDownloadStateData;
    const ResolvedModel cloud{"cloud/nova", "Nova", core::ModelProvider::cloud, true, true};
    const ResolvedModel local{"local/p", "Local", core::ModelProvider::parakeet, true, true};
    // The defaults describe a set-up that ends without a stream while the recording goes on. Each
    // row names just what differs: "preview off" changes only `realtime` and inherits the degraded
    // report and the recording phase.
    struct Row {
        const char* name;
        ResolvedModel model;
        bool realtime = true;
        D download{D::ready{}};
        std::optional<Error> startError;
        bool compatible = true;
        // Expected:
        bool streaming = false;
        // The set-up's report: a breadcrumb unless `reportIsMessage`; none when empty.
        std::string report = "streaming.setup.degraded";
        bool reportIsMessage = false;
        std::optional<Call> downloadCall;
        Case phase = Case::recording;
    };
    ResolvedModel batchOnly = cloud;
    batchOnly.supportsStreamingInput = false;
    const Row rows[] = {
        {.name = "cloud streaming",
         .model = cloud,
         .streaming = true,
         .report = "streaming.setup.completed"},
        {.name = "local model ready",
         .model = local,
         .streaming = true,
         .report = "streaming.setup.completed"},
        {.name = "preview off", .model = cloud, .realtime = false},
        {.name = "batch-only model", .model = batchOnly},
        {.name = "local model downloading", .model = local, .download = D{D::downloading{}}},
        {.name = "local download failed",
         .model = local,
         .download = D{D::failed{"disk"}},
         .downloadCall = Call::retryDownload},
        {.name = "local model missing",
         .model = local,
         .download = D{D::idle{}},
         .downloadCall = Call::startDownload},
        {.name = "local files missing at start",
         .model = local,
         .startError = Error(Error::Kind::modelNotDownloaded),
         .downloadCall = Call::startDownload},
        {.name = "connection cancelled",
         .model = cloud,
         .startError = Error(Error::Kind::connectionFailed, "Connection cancelled")},
        {.name = "connection refused",
         .model = cloud,
         .startError = Error(Error::Kind::connectionFailed, "refused"),
         .report = "streaming.setup.failed",
         .reportIsMessage = true},
        {.name = "unsupported language",
         .model = cloud,
         .compatible = false,
         .report = "",
         .phase = Case::languageWarning},
    };
    // The two connection rows share one error kind and differ in their text alone: "Connection
    // cancelled" is expected as a breadcrumb with a notice, "refused" as a message with a warning.
    // Downloads differ in the same way: a failed one is retried, a missing one is started, and one
    // in progress is left to run.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The set-up's log lines, written on the effects' threads.
        std::mutex logMutex;
        std::vector<rt::Logger::Record> logged;
        // Declared after the mutex and the list it captures by reference, and before the harness.
        // Destruction runs in reverse, so the harness goes first, then the sink, and a late log
        // line never reaches a destroyed list.
        rt::ScopedLogSink sink([&](const rt::Logger::Record& r) {
            std::lock_guard lock(logMutex);
            if (r.category == "RecordingFeature") logged.push_back(r);
        });
        Harness h(Feature::State{});
        // The spies and settings are prepared before the toggle, because the set-up reads them as
        // soon as the dictation starts.
        h.spies->model = row.model;
        h.spies->downloadState = row.download;
        h.spies->streamingStartError = row.startError;
        h.spies->compatibility.isCompatible = row.compatible;
        h.spies->compatibility.suggestedModel =
            LanguageCompatibilityResult::SuggestedModel{"cloud/q7-ultra", "V7 Erozi"};
        h.settings.realtimePreviewEnabled.set(row.realtime);
        h.send(Feature::toggleRecording{});
        EXPECT_TRUE(h.state().phase.is(row.phase));
        EXPECT_EQ(h.state().isStreamingMode, row.streaming);
        // The model is recorded in the state whatever the outcome, even when the language check
        // stops the dictation before a stream is tried.
        EXPECT_EQ(h.state().currentModel, row.model);
        // The language warning is left out here because it interrupts the dictation before the
        // streaming set-up runs.
        if (row.phase == Case::recording) EXPECT_TRUE(h.state().streamingSetupFinished);
        if (!row.report.empty()) {
            auto reports = row.reportIsMessage ? h.spies->messages(row.report)
                                               : h.spies->breadcrumbs(row.report);
            // An assertion rather than an expectation, since the lines below index the first
            // report and would read past an empty list.
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_EQ(reports[0].data.at("sessionId"), h.state().sessionId->uuidString());
            // A dictation that does not stream says why in the log, not only in a crash report.
            std::lock_guard lock(logMutex);
            if (row.streaming) {
                EXPECT_TRUE(logged.empty());
            } else {
                // The log line is rebuilt from the report's own reason code and error text, so the
                // two cannot drift apart unnoticed. A set-up that succeeds writes no line in this
                // category.
                ASSERT_EQ(logged.size(), 1u);
                EXPECT_EQ(logged[0].level,
                          row.reportIsMessage ? rt::LogLevel::warning : rt::LogLevel::notice);
                EXPECT_EQ(logged[0].message, "Streaming set-up did not start (" +
                                                 reports[0].data.at("reasonCode") +
                                                 "): " + reports[0].data.at("error"));
            }
        }
        if (row.downloadCall) EXPECT_EQ(h.spies->count(*row.downloadCall), 1);
        auto starts = h.spies->read(h.spies->streamingStarts);
        if (row.streaming) {
            ASSERT_EQ(starts.size(), 1u);
            // Only the parakeet row may ask for local streaming; the cloud row has to go through
            // the remote path.
            EXPECT_EQ(starts[0].useLocalStreaming,
                      row.model.provider == core::ModelProvider::parakeet);
        } else {
            // No stream was opened: at most an attempt that failed.
            EXPECT_EQ(starts.size(), row.startError ? 1u : 0u);
        }
        // The suggestion offered by the compatibility check is copied into the warning, both id
        // and name, for the person to accept later. The check comes before the stream, so there is
        // not even a failed attempt to start one.
        if (row.phase == Case::languageWarning) {
            EXPECT_EQ(h.state().languageWarning->suggestedModelId, "cloud/q7-ultra");
            EXPECT_EQ(h.state().languageWarning->suggestedModelName, "V7 Erozi");
            EXPECT_TRUE(starts.empty());
        }
    }
}

// The three answers to a language warning.
TEST(RecordingFeatureRows, LanguageWarningAnswers) {
    enum class Answer { dismiss, switchModel, retryInEnglish };
    for (auto answer : {Answer::dismiss, Answer::switchModel, Answer::retryInEnglish}) {
        SCOPED_TRACE(static_cast<int>(answer));
        Harness h(Feature::State{});
        h.spies->compatibility.isCompatible = false;
        h.spies->compatibility.suggestedModel =
            LanguageCompatibilityResult::SuggestedModel{"cloud/q7-ultra", "V7 Erozi"};
        // Known starting values let each answer show which setting it changes and which it leaves
        // alone.
        h.settings.selectedModelID.set("cloud/nova");
        h.settings.selectedLanguage.set("ta");
        h.settings.autoDetectLanguage.set(false);
        h.send(Feature::toggleRecording{});
        ASSERT_TRUE(h.state().phase.is(Case::languageWarning));
        // Kept so that a restart can be told from a continuation: the new dictation must have a
        // different session.
        auto first = h.state().sessionId;
        // The phase ignores the shortcut.
        h.send(Feature::toggleRecording{});
        EXPECT_TRUE(h.state().phase.is(Case::languageWarning));
        // The restarted dictation runs the compatibility check again. If the spy still answered
        // no, the switch and the retry would end in a second warning instead of a recording.
        h.spies->compatibility.isCompatible = true;
        switch (answer) {
            case Answer::dismiss:
                h.send(Feature::dismissLanguageWarning{}, [](auto& st) {
                    st.phase = Phase::idle();
                    st.languageWarning.reset();
                });
                EXPECT_TRUE(h.state().phase.is(Case::idle));
                EXPECT_FALSE(h.state().languageWarning);
                // The microphone of the warned dictation is not left on.
                EXPECT_EQ(h.spies->count(Call::cancelRecording), 1);
                EXPECT_EQ(h.spies->count(Call::startRecording), 1);
                break;
            case Answer::switchModel:
                // The lambda describes the state straight after the action, which is idle with the
                // warning gone. The new recording begins from the effects that follow, which is
                // why the phase is already recording when it is checked below.
                h.send(Feature::switchToSuggestedModel{}, [](auto& st) {
                    st.phase = Phase::idle();
                    st.languageWarning.reset();
                });
                EXPECT_EQ(h.settings.selectedModelID.get(), "cloud/q7-ultra");
                EXPECT_EQ(h.settings.selectedLanguage.get(), "ta");
                break;
            case Answer::retryInEnglish:
                h.send(Feature::retryWithCurrentModel{}, [](auto& st) {
                    st.phase = Phase::idle();
                    st.languageWarning.reset();
                });
                // Retrying keeps the model and stores "en" as the selected language, so the choice
                // also holds for later dictations. Switching does the opposite: a new model and
                // the same language.
                EXPECT_EQ(h.settings.selectedModelID.get(), "cloud/nova");
                EXPECT_EQ(h.settings.selectedLanguage.get(), "en");
                EXPECT_FALSE(h.settings.autoDetectLanguage.get());
                break;
        }
        if (answer != Answer::dismiss) {
            // A new dictation starts at once with the changed settings.
            EXPECT_TRUE(h.state().phase.is(Case::recording));
            EXPECT_NE(h.state().sessionId, first);
            // Capture was already started once by the dictation that raised the warning, so the
            // restart makes it two. After a dismissal the count stays at one.
            EXPECT_EQ(h.spies->count(Call::startRecording), 2);
            EXPECT_FALSE(h.state().languageWarning);
        }
    }
}

// An answer the settings file cannot store (a full disk) still holds for the run: the dictation
// it starts again reads the model or language the person chose, and nothing is thrown out of the
// reducer.
TEST(RecordingFeatureRows, LanguageWarningAnswersTheSettingsCannotStoreHoldForTheRun) {
    struct Row {
        const char* name;
        Feature::Action answer;
        const char* model;
        const char* language;
    };
    const Row rows[] = {
        {"the suggested model", Feature::switchToSuggestedModel{}, "cloud/q7-ultra", "de"},
        {"in English", Feature::retryWithCurrentModel{}, "cloud/nova", "en"},
    };
    for (const auto& c : rows) {
        SCOPED_TRACE(c.name);
        SettingsOnASmallDisk disk;
        // GTEST_SKIP returns from the whole test, so without the small disk neither row runs.
        if (!disk.mounted()) GTEST_SKIP() << disk.reason();
        // Default construction leaves the harness stopped, so the settings can be exchanged for
        // those kept on the small disk. Doing this after start() would be too late for a store
        // already made with the others.
        Harness h;
        h.settings = RecordingSettings(disk.settings);
        h.start();
        h.spies->compatibility.isCompatible = false;
        h.spies->compatibility.suggestedModel =
            LanguageCompatibilityResult::SuggestedModel{"cloud/q7-ultra", "V7 Erozi"};
        h.settings.selectedModelID.set("cloud/nova");
        h.settings.autoDetectLanguage.set(false);  // the disk's file holds "de"
        h.send(Feature::toggleRecording{});
        ASSERT_TRUE(h.state().phase.is(Case::languageWarning));
        h.spies->compatibility.isCompatible = true;
        // The disk is filled only after the starting settings are stored and the warning is
        // showing, so the write made by the answer is the one that finds no room.
        disk.fill();
        EXPECT_NO_THROW(h.send(c.answer, [](auto& st) {
            st.phase = Phase::idle();
            st.languageWarning.reset();
        }));
        // The values are read back through the settings and not from the file. The model row keeps
        // the disk's "de" and changes the model, while the English row keeps "cloud/nova" and
        // changes the language.
        EXPECT_EQ(h.settings.selectedModelID.get(), c.model);
        EXPECT_EQ(h.settings.spokenLanguage(), c.language);
        EXPECT_TRUE(h.state().phase.is(Case::recording));
        EXPECT_EQ(h.spies->count(Call::startRecording), 2);
        h.spies->endAll();
        h.settle();
        EXPECT_TRUE(disk.emptiedAndWhole());
    }
}

TEST_F(RecordingFeatureTests, SwitchingModelWithoutAWarningChangesNothing) {
    // With no warning pending there is no suggested model to take, so the action has to leave both
    // the state and the stored model as they were.
    auto before = state();
    store->send(Feature::switchToSuggestedModel{});
    EXPECT_EQ(state(), before);
    EXPECT_EQ(settings.selectedModelID.get(), "");
}

// Push-to-talk drives the dictation with start and stop instead of toggles.
TEST_F(RecordingFeatureTests, PushToTalkStartsAndStopsWithoutToggling) {
    spies->stopResult.text = "pushed";
    // The phase turns to recording at once, before capture runs; `isStartingRecording` marks the
    // gap until it does. Code that needs a live microphone cannot go by the phase alone.
    store->send(Feature::startRecording{}, [](auto& st) {
        st.phase = Phase::recording();
        st.isStartingRecording = true;
        st.sessionId = rt::Uuid::parse("00000000-0000-0000-0000-000000000000");
    });
    settle();
    ASSERT_TRUE(state().phase.is(Case::recording));
    // A second key-down while recording starts nothing.
    store->send(Feature::startRecording{});
    settle();
    EXPECT_EQ(spies->count(Call::startRecording), 1);
    // At 1.5 s the recording is too short for the batch fallback, but that limit matters only when
    // the stream gives no text. Here it returns "pushed", which is delivered as it is.
    recordFor(1.5);
    store->send(Feature::stopRecording{}, [](auto& st) { st.phase = Phase::processing("Nova"); });
    settle();
    ASSERT_TRUE(state().phase.is(Case::completed));
    EXPECT_EQ(state().completedResult->text, "pushed");
    // A key-up after the dictation ended is ignored.
    auto before = state();
    store->send(Feature::stopRecording{});
    EXPECT_EQ(state(), before);
}

// A push-to-talk press shorter than the capture's start: the key-up stops the dictation
// before capture reports that it runs. The dictation goes on from processing to its result,
// rather than back to a recording that listens to a stopped microphone.
TEST_F(RecordingFeatureTests, AStopWhileCaptureStartsStillEndsInTheResult) {
    spies->stopResult.text = "quick";
    // Two gates fix the order of events: the start is held, the stop is sent, the start is
    // released and only then the stop. The shared futures can be copied into the hooks, which
    // block the effects and not the test itself.
    std::promise<void> startGate, stopGate;
    auto started = startGate.get_future().share();
    auto stopped = stopGate.get_future().share();
    spies->onStartRecording = [started] { started.wait(); };
    spies->onStopRecording = [stopped] { stopped.wait(); };
    store->send(Feature::startRecording{}, [](auto& st) {
        st.phase = Phase::recording();
        st.isStartingRecording = true;
        st.sessionId = rt::Uuid::parse("00000000-0000-0000-0000-000000000000");
    });
    store->send(Feature::stopRecording{},
                [](auto& st) { st.phase = Phase::processing("Standard"); });
    // Capture reports its start while the stop is still under way.
    startGate.set_value();
    // Waits only until the start has been handled. The stop effect is still held by its gate, so
    // the dictation as a whole cannot settle yet.
    store->executor().runUntil([&] { return !state().isStartingRecording; });
    // Half a second is above the discard limit, so the dictation ends in a result rather than in a
    // quiet return to idle.
    spies->yield(AudioEvent{AudioEvent::duration{0.5}});
    EXPECT_TRUE(state().phase.is(Case::processing));
    stopGate.set_value();
    settle();
    ASSERT_TRUE(state().phase.is(Case::completed));
    EXPECT_EQ(state().completedResult->text, "quick");
}

TEST(RecordingFeatureRows, ToggleWhileProcessingAsksThenRestartsARealNewRecording) {
    Feature::State s;
    s.phase = Phase::processing("Nova");
    s.sessionId = rt::Uuid::random();
    Harness h(s);
    auto& t = *h.store;
    // During processing the first toggle only asks. Cancelling takes the question back and leaves
    // the dictation alone, so the third action asks anew, and the toggle after it, sent with the
    // question pending, confirms the restart.
    t.send(Feature::toggleRecording{}, [](auto& st) { st.restartConfirmationPending = true; });
    t.send(Feature::cancelRestartConfirmation{},
           [](auto& st) { st.restartConfirmationPending = false; });
    t.send(Feature::toggleRecording{}, [](auto& st) { st.restartConfirmationPending = true; });
    h.send(Feature::toggleRecording{});
    EXPECT_TRUE(h.state().phase.is(Case::recording));
    EXPECT_FALSE(h.state().restartConfirmationPending);
    EXPECT_NE(h.state().sessionId, s.sessionId);
    // The hand-built state never started capture, so this single call belongs to the new
    // recording.
    EXPECT_EQ(h.spies->count(Call::startRecording), 1);
}

TEST(RecordingFeatureRows, WatchdogEndsAStuckDictationWithAVisibleError) {
    Feature::State s;
    s.phase = Phase::processing("Nova");
    s.sessionId = rt::Uuid::random();
    Harness h(s);
    // A watchdog of an older dictation does nothing.
    h.store->send(Feature::_processingWatchdogFired{rt::Uuid::random()});
    EXPECT_TRUE(h.state().phase.is(Case::processing));
    h.store->send(Feature::_processingWatchdogFired{s.sessionId}, [](auto& st) {
        st.phase = Phase::error();
        st.errorMessage = "Transcription took too long. Please try again.";
        st.failure = RecordingFailure{RecordingFailure::transcriptionFailed{*st.errorMessage}};
    });
    h.store->settle();
    EXPECT_TRUE(h.state().phase.is(Case::error));
    EXPECT_TRUE(h.state().errorMessage.has_value());
    // Two watchdogs fired but only the one with the matching session is reported, so the count is
    // one.
    EXPECT_EQ(h.spies->messages("processing.watchdog.fired").size(), 1u);
    EXPECT_EQ(h.spies->count(Call::resetStreaming), 1);
}

TEST(RecordingFeatureRows, TheWatchdogFiresOneHundredEightySecondsAfterStop) {
    Feature::State s;
    s.phase = Phase::recording();
    s.sessionId = rt::Uuid::random();
    s.duration = 1.0;  // capture processing never reports: processing hangs
    Harness h(s);
    h.send(Feature::stopRecording{}, [](auto& st) { st.phase = Phase::processing("Standard"); });
    // One second before the limit the dictation is still processing and nothing has been reported;
    // the further second below brings the total to 180.
    h.store->advance(179s);
    EXPECT_TRUE(h.state().phase.is(Case::processing));
    EXPECT_TRUE(h.spies->messages("processing.watchdog.fired").empty());
    h.advance(1s);
    EXPECT_TRUE(h.state().phase.is(Case::error));
    EXPECT_EQ(h.spies->messages("processing.watchdog.fired").size(), 1u);
}

// Escape ends the dictation in every active phase, without transcribing.
TEST(RecordingFeatureRows, CancelEndsEveryActivePhase) {
    // Each phase gets a state and harness of its own, so the counts below are exact: one cancel of
    // capture, one stream reset and one hide, whether or not capture is still running in that
    // phase.
    for (auto phase : {Phase::recording(), Phase::processing("Nova"),
                       Phase::downloadingModel("Nova"), Phase::languageWarning()}) {
        Feature::State s;
        s.phase = phase;
        s.sessionId = rt::Uuid::random();
        Harness h(s);
        h.store->send(Feature::cancelRecording{}, [](auto& st) { st.phase = Phase::idle(); });
        h.store->settle();
        EXPECT_EQ(h.spies->count(Call::cancelRecording), 1);
        EXPECT_EQ(h.spies->count(Call::resetStreaming), 1);
        EXPECT_EQ(h.spies->count(Call::hide), 1);
        EXPECT_TRUE(h.spies->transcriptions.empty());
    }
    Feature::State done;
    done.phase = Phase::completed();
    Harness h(done);
    // Other sends here may leave out the changes they cause. With exhaustivity on, a send without
    // a lambda states that nothing changes, so cancelling a completed dictation has to be ignored.
    h.store->exhaustivity = rt::Exhaustivity::on;
    h.store->send(Feature::cancelRecording{});
}

TEST_F(RecordingFeatureTests, ACancelledStartNeverOpensTheMicrophone) {
    // The cancel lands while the start effect is still capturing the context.
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    // Holding the context capture keeps the start effect at its first step, which leaves time for
    // the second toggle to arrive before anything visible or audible has begun.
    spies->onCaptureContext = [released] { released.wait(); };
    store->send(Feature::toggleRecording{});
    store->send(Feature::toggleRecording{});  // still starting: cancels
    release->set_value();
    settle();
    EXPECT_TRUE(state().phase.is(Case::idle));
    EXPECT_FALSE(state().isStartingRecording);
    // After the context is captured the effect must notice the cancel before it goes on. All three
    // counts at zero show that it stopped ahead of the warm-up, the HUD and the microphone.
    EXPECT_EQ(spies->count(Call::warmup), 0);
    EXPECT_EQ(spies->count(Call::show), 0);
    EXPECT_EQ(spies->count(Call::startRecording), 0);
}

TEST_F(RecordingFeatureTests, ACaptureErrorStopsTheMicrophoneAndStreaming) {
    startDictation();
    // The error arrives as an event from capture that is already running, unlike a failure to
    // start. The microphone and the stream are both open by now, so both have to be closed.
    spies->yield(AudioEvent{AudioEvent::error{"device vanished"}});
    settle();
    EXPECT_TRUE(state().phase.is(Case::error));
    EXPECT_EQ(state().failure,
              RecordingFailure{RecordingFailure::recordingFailed{"device vanished"}});
    EXPECT_EQ(spies->count(Call::cancelRecording), 1);
    EXPECT_GE(spies->count(Call::resetStreaming), 1);
}

TEST_F(RecordingFeatureTests, ACaptureThatCannotStartIsClassifiedAndHidesTheHud) {
    spies->startFails = true;
    store->send(Feature::toggleRecording{});
    settle();
    EXPECT_TRUE(state().phase.is(Case::error));
    EXPECT_FALSE(state().isStartingRecording);
    // The text shown is the description of the error that capture threw, so it is compared with
    // the same description and not with a literal.
    EXPECT_EQ(state().errorMessage, std::optional<std::string>(rt::describe(
                                        AudioClientError::recordingFailed("No input device"))));
    EXPECT_EQ(spies->messages("audio.recording.failed").size(), 1u);
    EXPECT_EQ(spies->count(Call::hide), 1);
    // When capture cannot start there is nothing to stream, so no stream may be opened either.
    EXPECT_TRUE(spies->streamingStarts.empty());
}

// A dictation that fails leaves no streaming session behind to reconnect on its own.
TEST(RecordingFeatureRows, StreamingIsResetAfterAFailedSetUpStreamOrTranscriptionAndDismiss) {
    // Each function brings a fresh harness to its own kind of failure and checks the details on
    // the way. The loop at the end then asks the same thing of all the rows: at least one stream
    // reset.
    struct Row {
        const char* name;
        std::function<void(Harness&)> fail;
    };
    const Row rows[] = {
        {"failed set-up",
         [](Harness& h) {
             h.spies->streamingStartError = StreamingTranscriptionError(
                 StreamingTranscriptionError::Kind::connectionFailed, "refused");
             h.startDictation();
             EXPECT_FALSE(h.state().isStreamingMode);
         }},
        {"failed transcription",
         [](Harness& h) {
             h.startDictation();
             // The failure carries the current session's id; with another id it would be dropped
             // as a late result and the phase would not change.
             h.send(Feature::_transcriptionFailed{"Server unavailable", h.state().sessionId},
                    [](auto& st) {
                        st.phase = Phase::error();
                        st.errorMessage = "Server unavailable";
                        st.failure = RecordingFailure{
                            RecordingFailure::transcriptionFailed{"Server unavailable"}};
                        st.isStreamingMode = false;
                    });
             EXPECT_TRUE(h.state().phase.is(Case::error));
         }},
        {"stream failed mid-dictation, recording transcribed in batch",
         [](Harness& h) {
             h.startDictation();
             // Losing the stream does not end the recording. Capture goes on, streaming mode is
             // switched off, and after the stop the whole file goes to batch, so the words spoken
             // before the loss are kept as well.
             h.spies->streaming->yield(StreamingEvent{StreamingEvent::error{"connection lost"}});
             h.recordFor(4.0);
             EXPECT_FALSE(h.state().isStreamingMode);
             h.send(Feature::stopRecording{},
                    [](auto& st) { st.phase = Phase::processing("Nova"); });
             h.settle();
             EXPECT_EQ(h.spies->transcriptions, (Transcriptions{{kRecording, "", "en"}}));
             ASSERT_TRUE(h.state().phase.is(Case::completed));
         }},
        {"dismissed error",
         [](Harness& h) {
             h.spies->startFails = true;  // an error card without a stream or a transcription
             h.send(Feature::toggleRecording{});
             ASSERT_TRUE(h.state().phase.is(Case::error));
             // The failed start may have reset the stream already, so the dismissal is measured
             // against the count before it and has to add exactly one.
             auto before = h.spies->count(Call::resetStreaming);
             h.send(Feature::dismissError{}, [](auto& st) {
                 st.phase = Phase::idle();
                 st.errorMessage.reset();
                 st.failure.reset();
             });
             EXPECT_TRUE(h.state().phase.is(Case::idle));
             EXPECT_EQ(h.spies->count(Call::resetStreaming), before + 1);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h(Feature::State{});
        row.fail(h);
        EXPECT_GE(h.spies->count(Call::resetStreaming), 1);
    }
}

TEST_F(RecordingFeatureTests, LateResultsOfAnEarlierDictationAreDropped) {
    startDictation();
    // A random id stands for a dictation that is over. Each of the five actions below carries it,
    // and each must be dropped by comparing it with the session in the state.
    auto old = rt::Uuid::random();
    auto before = state();
    store->send(Feature::_transcriptionCompleted{spies->batchResult, old});
    store->send(
        Feature::_aiEditingCompleted{"stale", std::nullopt, "en", core::ModelProvider::cloud, old});
    store->send(Feature::_transcriptionFailed{"stale", old});
    store->send(Feature::_autoDismissTimerFired{old});
    store->send(Feature::_resetState{old});
    settle();
    // The whole state is compared, so a change to any field in its equality fails. The copy and
    // edit counts catch effects that would leave no trace in the state.
    EXPECT_TRUE(state() == before);
    EXPECT_TRUE(spies->copies.empty());
    EXPECT_EQ(spies->count(Call::editText), 0);
}

TEST(RecordingFailureTests, CaptureFailureTextsAreClassifiedInOrder) {
    using F = RecordingFailure;
    struct Row {
        std::string message;
        F expected;
    };
    // Several messages fit more than one class, so the order of the checks decides. "network" wins
    // over "streaming", and "audio session" wins over "connection". Case does not matter for the
    // permission text, and "Streaming" without a word about the connection falls through to the
    // general recording failure.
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

// The space is added only when both parts have text: "hello" and "wor" give "hello wor", while
// either part alone comes back without a stray space at its edge.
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

// The feature takes the live window client when the application's store is made, before the HUD
// panel (which needs the store) installs its own: that client must still reach the panel once
// it is installed, and nothing after it is removed.
TEST(LiveWindowClient, ATakenClientReachesThePanelInstalledAfterIt) {
    // Taken before a panel is installed, so it can reach the panel only by looking up the
    // installed client at each call. A plain copy of the current functions would stay inert.
    const WindowClient taken = WindowClient::liveValue();
    std::vector<std::string> calls;
    WindowClient panel = WindowClient::noop();
    panel.show = [&] { calls.push_back("show"); };
    panel.hide = [&](bool animated, std::optional<rt::Uuid>) {
        calls.push_back(animated ? "hide animated" : "hide");
    };
    // The panel answers false and the inert client answers true, so the two checks of visibility
    // below show which one was reached.
    panel.isVisible = [] { return false; };
    WindowClient::installLiveValue(panel);
    taken.show();
    taken.hide(true, std::nullopt);
    EXPECT_FALSE(taken.isVisible());
    // The panel's functions capture the local list by reference, so they have to be uninstalled
    // before the test returns. The show that follows must add nothing, which leaves the list at
    // two entries.
    WindowClient::installLiveValue(std::nullopt);
    taken.show();
    EXPECT_TRUE(taken.isVisible());  // the inert client's answer
    EXPECT_EQ(calls, (Texts{"show", "hide animated"}));
}
