/*
 * Drives the recording feature through a spied store and checks what happens once audio exists:
 * retrying a kept recording, waiting for a model download, AI editing, delivery, saving to history
 * and speaker labelling. A test takes a state from a builder function, adjusts it, starts the
 * harness with it and sends actions. The lambda passed with an action lists the change that action
 * makes itself; what later effects do is read from h.state() and h.spies. The builders also write
 * settings, so a test's own settings must be set after the builder has run or they may be
 * overwritten. Time moves through h.advance, which lets delays be checked on both sides of their
 * limit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "Velto/Features/Recording/RecordingFeature.h"
#include "Velto/History/HistoryClient.h"
#include "runtime/TestStore.h"
#include "tests/Velto/Features/Recording/RecordingHarness.h"
#include "tests/Velto/History/HistoryTestSupport.h"

using namespace velto;
using namespace std::chrono_literals;
using velto::testing::Harness;
using velto::testing::Spies;
using Call = Spies::Call;
using Transcriptions = std::vector<Spies::Transcription>;
using Texts = std::vector<std::string>;
using Paths = std::vector<std::filesystem::path>;
using Feature = RecordingFeature;
using Phase = core::RecordingPhase;
using Case = core::RecordingPhase::Case;

namespace {

// Has to stay the same path as the currentAudioURL literals in the two state builders, since
// expected transcriptions and deletions are compared with it.
const std::filesystem::path kRecording = "/tmp/dictation.wav";
// parse returns an optional that is dereferenced at once, so the literal must remain a well-formed
// UUID.
const rt::Uuid kSession = *rt::Uuid::parse("5A1E0000-0000-4000-8000-000000000001");

// A dictation that failed after its recording was kept.
Feature::State failedDictation(const RecordingSettings& settings) {
    // Besides returning the state, this writes through the settings reference. Auto-paste and
    // history are switched off here, so a retry that succeeds ends in a plain result, and a
    // cancelled one has no history item that could hold on to its recording.
    Feature::State s;
    s.phase = Phase::error();
    s.sessionId = kSession;
    s.errorMessage = "Server unavailable";
    s.currentAudioURL = "/tmp/dictation.wav";
    s.duration = 4.0;
    // The display name "Nova" is what the tests expect inside Phase::processing; with no current
    // model the phase carries "Standard" instead.
    s.currentModel = ResolvedModel{"cloud/nova", "Nova", core::ModelProvider::cloud, true, true};
    settings.selectedModelID.set("cloud/nova");
    // A stored language and auto-detection are both set on purpose: the retry tests expect "de" to
    // be passed on, which would not tell the two settings apart if only one were present.
    settings.selectedLanguage.set("de");
    settings.autoDetectLanguage.set(true);
    settings.autoPaste.set(false);
    settings.saveToHistory.set(false);
    return s;
}

// Retries the failed dictation with the on-device model part-way through its download.
void waitForTheModelDownload(Harness& h) {
    // The state's own model remains a cloud one; it is the model served by the spies that makes
    // the retry wait for a download. Both spy values must be in place before the action is sent,
    // because the retry reads them while it runs.
    h.spies->model.provider = core::ModelProvider::parakeet;
    h.spies->downloadState = ModelDownloadStateData{ModelDownloadStateData::idle{}};
    h.send(Feature::retryTranscription{}, [](auto& s) { s.phase = Phase::processing("Nova"); });
    // A progress report is what moves the phase from processing to downloadingModel, the phase
    // callers assert on before they go further.
    h.spies->yieldDownload(ModelDownloadStateData{ModelDownloadStateData::downloading{
        ModelDownloadProgressData{0.5, "Downloading local ASR assets", std::nullopt}}});
    // Without settling here the reported progress might not have reached the state when the caller
    // looks at the phase.
    h.settle();
}

// ---- retryTranscription ----

TEST(RetryTranscription, TranscribesTheKeptRecordingAgainInTheStoredLanguage) {
    Harness h;
    h.start(failedDictation(h.settings));
    // Sent on the store itself, so the test waits for the effects with its own settle call; tests
    // that use h.send check results straight afterwards.
    h.store->send(Feature::retryTranscription{},
                  [](auto& s) { s.phase = Phase::processing("Nova"); });
    h.settle();
    auto retries = h.spies->breadcrumbs("transcription.retry");
    ASSERT_EQ(retries.size(), 1u);
    EXPECT_EQ(retries[0].data.at("sessionId"), kSession.uuidString());
    // Never "auto", whatever the auto-detection setting says.
    EXPECT_EQ(h.spies->transcriptions, (Transcriptions{{kRecording, "cloud/nova", "de"}}));
    // The recorded file still exists, so no stored path has to be looked up.
    EXPECT_TRUE(h.spies->resolvedPaths.empty());
    ASSERT_TRUE(h.state().phase.is(Case::completed));
    EXPECT_EQ(h.state().completedResult->text, "hello from batch");
}

// Where the audio of a retry comes from: the recorded file while it exists, else the stored copy.
TEST(RetryTranscription, FindsTheRecordingOrFailsWithoutOne) {
    // persistedPath is what the state remembers of the stored copy, and resolved is what looking
    // that copy up yields. In the first row both files are available and "/tmp/dictation.wav" wins
    // over "/data/stored.wav"; in the second the recorded file is gone and the stored one is used.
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
        Harness h;
        auto initial = failedDictation(h.settings);
        initial.persistedAudioPath = row.persistedPath;
        h.start(initial);
        // The spies answer when the retry runs, so these values are set before the action is sent;
        // the state alone does not say whether the file still exists.
        h.spies->recordedFileExists = row.fileExists;
        h.spies->storedRecording = row.resolved;
        // The phase turns to processing even in the rows without audio. The missing file is found
        // afterwards and turns the phase back to error.
        h.send(Feature::retryTranscription{}, [](auto& s) { s.phase = Phase::processing("Nova"); });
        if (row.transcribed.empty()) {
            EXPECT_TRUE(h.spies->transcriptions.empty());
            EXPECT_TRUE(h.state().phase.is(Case::error));
            // The message replaces "Server unavailable", which the failed dictation started with,
            // so this also shows that the old error text does not linger.
            EXPECT_EQ(h.state().errorMessage, std::optional<std::string>("Audio file not found"));
        } else {
            EXPECT_EQ(h.spies->transcriptions,
                      (Transcriptions{{row.transcribed, "cloud/nova", "de"}}));
            EXPECT_TRUE(h.state().phase.is(Case::completed));
        }
    }
}

// A refused retry leaves the whole state equal to the initial one, adds no breadcrumb and asks for
// no transcription. The rows take the same retryable dictation and break one condition at a time,
// so a row that fails points at the condition that is no longer checked.
TEST(RetryTranscription, IgnoredWithoutARecordingOrWhileOneIsUnderWay) {
    struct Row {
        const char* name;
        std::function<void(Feature::State&)> change;
    };
    const Row rows[] = {
        {"no recording", [](auto& s) { s.currentAudioURL.reset(); }},
        {"recording", [](auto& s) { s.phase = Phase::recording(); }},
        {"starting",
         [](auto& s) {
             // Starting has no phase of its own here: it is the idle phase together with the
             // isStartingRecording flag.
             s.phase = Phase::idle();
             s.isStartingRecording = true;
         }},
        {"language warning", [](auto& s) { s.phase = Phase::languageWarning(); }},
        {"processing", [](auto& s) { s.phase = Phase::processing("Nova"); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h;
        auto initial = failedDictation(h.settings);
        row.change(initial);
        h.start(initial);
        h.send(Feature::retryTranscription{});
        // Compares the complete state, so a retry that cleared the error message or changed the
        // flag before giving up would be noticed as well.
        EXPECT_EQ(h.state(), initial);
        EXPECT_TRUE(h.spies->breadcrumbs("transcription.retry").empty());
        EXPECT_TRUE(h.spies->transcriptions.empty());
    }
}

TEST(RetryTranscription, ClearsAShownResultAndStopsItsAutoDismiss) {
    Harness h;
    auto initial = failedDictation(h.settings);
    initial.phase = Phase::completed();
    // Without a current model the processing phase has no name to show and falls back to
    // "Standard", as the expected change below states.
    initial.currentModel.reset();
    initial.showMinimalPastedIndicator = true;
    initial.completedResult = core::CompletedTranscription{.text = "old", .modelName = "Nova"};
    h.start(initial);
    // Processing waits on the model download, so the retry's own state can be seen.
    h.spies->model.provider = core::ModelProvider::parakeet;
    // Idle means the model is not there yet, so the retry has to start the download and then stays
    // waiting until the test reports it ready.
    h.spies->downloadState = ModelDownloadStateData{ModelDownloadStateData::idle{}};
    h.store->send(Feature::retryTranscription{}, [](auto& s) {
        s.phase = Phase::processing("Standard");
        s.completedResult.reset();
        s.showMinimalPastedIndicator = false;
    });
    h.settle();
    // Exactly one download is started for the retry; the recording is transcribed only after the
    // ready report further down.
    EXPECT_EQ(h.spies->count(Call::startDownload), 1);
    h.spies->yieldDownload(ModelDownloadStateData{ModelDownloadStateData::ready{}});
    h.settle();
    // The model comes from the stored selection, "cloud/nova", although the state held no current
    // model when the retry began.
    EXPECT_EQ(h.spies->transcriptions, (Transcriptions{{kRecording, "cloud/nova", "de"}}));
}

TEST(RetryTranscription, DiagnosticsAreAttachedOnlyWhenAllowed) {
    for (bool allowed : {false, true}) {
        Harness h;
        auto initial = failedDictation(h.settings);
        h.settings.diagnosticsEnabled.set(allowed);
        // Diagnostics are present in both passes, so the setting alone decides whether they are
        // attached.
        initial.diagnostics = StreamingDiagnostics{};
        h.start(initial);
        h.send(Feature::retryTranscription{}, [](auto& s) { s.phase = Phase::processing("Nova"); });
        auto attachments = h.spies->attachments("retry_transcription");
        // An assertion that ends the test, because the next line reads the first attachment.
        ASSERT_EQ(attachments.size(), allowed ? 1u : 0u);
        if (allowed) EXPECT_EQ(attachments[0].data.at("modelId"), "cloud/nova");
    }
}

TEST(RetryTranscription, EscapeDuringARetryDropsItsResult) {
    Harness h;
    h.start(failedDictation(h.settings));
    // Holds the retry at a known point, with the download half done, so that the cancellation
    // arrives while work is still pending.
    waitForTheModelDownload(h);
    ASSERT_TRUE(h.state().phase.is(Case::downloadingModel));
    h.send(Feature::cancelRecording{}, [](auto& s) {
        s.phase = Phase::idle();
        s.currentAudioURL.reset();  // deleted: no history item keeps it
    });
    // The download finishes after the cancellation. If the wait had survived it, this report would
    // start a transcription and bring the dictation back from idle.
    h.spies->yieldDownload(ModelDownloadStateData{ModelDownloadStateData::ready{}});
    h.settle();
    EXPECT_TRUE(h.state().phase.is(Case::idle));
    EXPECT_TRUE(h.spies->transcriptions.empty());
    EXPECT_TRUE(h.spies->copies.empty());
}

// ---- the model download a batch transcription waits for ----

TEST(ModelDownloadWait, EndsWithAnErrorAtTheLimitAndTheWatchdogSparesIt) {
    // The three time steps add up to the download limit exactly: the watchdog delay, then the
    // limit less that delay less 1 s, then the last second. The phase is still downloadingModel
    // one second before the limit and error on reaching it.
    Harness h;
    h.start(failedDictation(h.settings));
    waitForTheModelDownload(h);
    ASSERT_TRUE(h.state().phase.is(Case::downloadingModel));
    // Past the processing watchdog: a download in progress is not cut by it.
    h.advance(std::chrono::seconds(static_cast<int>(Feature::processingWatchdogDelay)));
    EXPECT_TRUE(h.state().phase.is(Case::downloadingModel));
    // The phase alone would not show a watchdog that fired and was reported without effect, so the
    // message it leaves is checked too.
    EXPECT_TRUE(h.spies->messages("processing.watchdog.fired").empty());
    h.advance(std::chrono::seconds(static_cast<int>(Feature::modelDownloadWaitLimit -
                                                    Feature::processingWatchdogDelay)) -
              1s);
    EXPECT_TRUE(h.state().phase.is(Case::downloadingModel));
    h.advance(1s);
    ASSERT_TRUE(h.state().phase.is(Case::error));
    EXPECT_EQ(h.state().errorMessage,
              std::optional<std::string>(Feature::modelDownloadTimeoutMessage));
    EXPECT_TRUE(h.spies->transcriptions.empty());
}

// Starts from a download state of unknown rather than idle, which also leads to the wait. The last
// report then decides: ready goes on to transcribe, failed ends in an error with no transcription.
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
        Harness h;
        h.start(failedDictation(h.settings));
        h.spies->model.provider = core::ModelProvider::parakeet;
        h.spies->downloadState = ModelDownloadStateData{ModelDownloadStateData::unknown{}};
        h.send(Feature::retryTranscription{}, [](auto& s) { s.phase = Phase::processing("Nova"); });
        // This report carries no progress value, yet it is enough to move the phase to
        // downloadingModel with the model's name.
        h.spies->yieldDownload(ModelDownloadStateData{ModelDownloadStateData::downloading{}});
        h.settle();
        EXPECT_EQ(h.state().phase, Phase::downloadingModel("Nova"));
        h.spies->yieldDownload(row.last);
        h.settle();
        EXPECT_EQ(h.spies->transcriptions.size(), row.transcribed ? 1u : 0u);
        if (row.transcribed) {
            EXPECT_TRUE(h.state().phase.is(Case::completed));
        } else {
            EXPECT_TRUE(h.state().phase.is(Case::error));
            // The shown message is the general one; the reason in the row, "disk full", does not
            // appear in errorMessage.
            EXPECT_EQ(h.state().errorMessage, std::optional<std::string>("Model download failed"));
        }
    }
}

TEST(ModelDownloadWait, TheTranscriptionAfterADownloadIsWatchedAgain) {
    Harness h;
    auto initial = failedDictation(h.settings);
    // The state is placed directly into the download phase, with no transcription running behind
    // it. Once the model is ready, processing therefore lasts until the watchdog ends it, which is
    // what the test measures.
    initial.phase = Phase::downloadingModel("Nova");
    h.start(initial);
    // A watchdog armed at stop that fires during the download changes nothing.
    h.send(Feature::_processingWatchdogFired{kSession});
    EXPECT_TRUE(h.state().phase.is(Case::downloadingModel));
    h.send(
        Feature::_localModelDownloadStateChanged{
            ModelDownloadStateData{ModelDownloadStateData::ready{}}, "Nova"},
        [](auto& s) { s.phase = Phase::processing("Nova"); });
    // The watch is counted from the ready report, not from an earlier moment: at 179 s the phase
    // is still processing and at 180 s it is error.
    h.advance(179s);
    EXPECT_TRUE(h.state().phase.is(Case::processing));
    h.advance(1s);
    EXPECT_TRUE(h.state().phase.is(Case::error));
    // One message, so the early watchdog action sent during the download was not reported as
    // having fired.
    EXPECT_EQ(h.spies->messages("processing.watchdog.fired").size(), 1u);
}

// ---- the result: AI editing ----

// A dictation whose recording has been transcribed and awaits its result.
Feature::State processingDictation(const RecordingSettings& settings) {
    // Paste, copy and history are all off, which leaves the bare result for a test to look at.
    // Delivery tests switch on what they need after calling this. The selected model and mode are
    // not written here, so tests that depend on them set them.
    Feature::State s;
    s.phase = Phase::processing("Nova");
    s.sessionId = kSession;
    s.duration = 4.0;
    s.currentAudioURL = "/tmp/dictation.wav";
    s.currentModel = ResolvedModel{"cloud/nova", "Nova", core::ModelProvider::cloud, true, true};
    settings.autoPaste.set(false);
    settings.copyToClipboard.set(false);
    settings.saveToHistory.set(false);
    return s;
}

// Builds the recogniser's answer. Its model id, "cloud/nova", is what the completion action copies
// into completedModelID, and the default text "hello world" is the unedited wording that the
// expectations compare with.
TranscriptionClientResult recognised(std::string text = "hello world") {
    return TranscriptionClientResult{
        std::move(text), "Nova", std::string("cloud/nova"), 4.0, "en", core::ModelProvider::cloud};
}

// The spies hold a custom mode under this id, so a row that selects it gets the instructions "Be
// brief", while a row with another id gets none.
const rt::Uuid kCustomMode = *rt::Uuid::parse("C0570000-0000-4000-8000-00000000000D");

// Separates three questions that are easy to confuse: whether the editing service is asked,
// whether a stored custom mode is looked up, and whether the delivered text differs from the words
// said. The service can be asked and still leave the text as it was, as the "built-in, kept" row
// shows.
TEST(AIEditing, TheSelectedModeDecidesWhetherAndHowTheTextIsEdited) {
    struct Row {
        const char* name;
        std::string mode;
        // The text was already edited while it was streamed, so the service must not be asked a
        // second time even though a mode is selected.
        bool nativeEdited;
        std::optional<std::string> serviceAnswer;  // absent: the service keeps the text
        bool edited;                               // the editing service was asked
        bool modeLookedUp;
        // The custom instructions expected in the edit request. They are present just for the
        // stored custom mode; a missing one is still edited, without instructions.
        std::optional<std::string> instructions;
        std::string delivered;
    };
    // Turned back into text because the setting holds the mode as a string, the same form as
    // "email" or "off".
    const std::string custom = kCustomMode.uuidString();
    const Row rows[] = {
        {"off", "off", false, "Edited.", false, false, std::nullopt, "hello world"},
        {"empty", "", false, "Edited.", false, false, std::nullopt, "hello world"},
        {"built-in", "email", false, "Hello, world.", true, false, std::nullopt, "Hello, world."},
        {"built-in, kept", " Notes ", false, std::nullopt, true, false, std::nullopt,
         "hello world"},
        {"custom, stored", custom, false, "Hi world", true, true, "Be brief", "Hi world"},
        {"custom, gone", "c0570000-0000-4000-8000-0000000000ff", false, "Hi world", true, true,
         std::nullopt, "Hi world"},
        {"custom, not a UUID", "pirate", false, "Ahoy world", true, false, std::nullopt,
         "Ahoy world"},
        {"edited by the stream", "email", true, "Hello, world.", false, false, std::nullopt,
         "hello world"},
        // An answer that leaves nothing to paste is no edit: the words said are delivered.
        {"edited to nothing", "email", false, "", true, false, std::nullopt, "hello world"},
        {"edited to blanks", "email", false, " \n\t\r ", true, false, std::nullopt,
         "hello world"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h;
        auto initial = processingDictation(h.settings);
        // A value such as " Notes ", with blanks around it, still counts as a mode and leads to an
        // edit; an empty string behaves like "off".
        h.settings.selectedMode.set(row.mode);
        initial.wasNativeEdited = row.nativeEdited;
        initial.capturedContext = core::CapturedContext{};
        initial.capturedContext->appName = "Mail";
        h.start(initial);
        h.spies->editedText = row.serviceAnswer;
        h.spies->vocabulary = {core::VocabularyEntryData{.input = "velto", .replacement = "Velto"}};
        h.spies->customMode = core::CustomModeData{.id = kCustomMode, .prompt = "Be brief"};
        // The action itself records just the model id. Editing and completion follow as effects,
        // so their outcome is read from the state afterwards.
        h.send(Feature::_transcriptionCompleted{recognised(), kSession},
               [](auto& s) { s.completedModelID = "cloud/nova"; });
        EXPECT_EQ(h.spies->editedTexts, row.edited ? Texts{"hello world"} : Texts{});
        // The vocabulary is fetched for an edit and not otherwise, which keeps a dictation without
        // editing free of that call.
        EXPECT_EQ(h.spies->count(Call::fetchVocabulary), row.edited ? 1 : 0);
        ASSERT_EQ(h.spies->modeLookups.size(), row.modeLookedUp ? 1u : 0u);
        // A lookup is expected just where the mode parses as a UUID. "pirate" does not, so that
        // row is edited with no lookup at all.
        if (row.modeLookedUp) EXPECT_EQ(h.spies->modeLookups[0], rt::Uuid::parse(row.mode));
        if (row.edited) {
            const auto& context = h.spies->editContexts.at(0);
            EXPECT_EQ(context.customInstructions, row.instructions);
            EXPECT_EQ(context.mode, core::TranscriptionModeID::parse(row.mode));
            EXPECT_EQ(context.vocabulary.size(), 1u);
            ASSERT_TRUE(context.appContext);
            // The app name comes from the context captured in the state, so the edit request has
            // to carry it along.
            EXPECT_EQ(context.appContext->appName, std::optional<std::string>("Mail"));
        }
        ASSERT_TRUE(h.state().phase.is(Case::completed));
        const auto& result = *h.state().completedResult;
        EXPECT_EQ(result.text, row.delivered);
        // Whether a result counts as edited follows from the text, not from the service having
        // been asked. For "email" answered with "Hello, world.", wasEdited is true and
        // originalText is "hello world"; for an answer of blanks the text stays "hello world",
        // wasEdited is false and originalText is absent.
        bool changed = row.delivered != "hello world";
        EXPECT_EQ(result.wasEdited, changed);
        EXPECT_EQ(result.originalText,
                  changed ? std::optional<std::string>("hello world") : std::nullopt);
        EXPECT_EQ(result.modelName, "Nova");
        EXPECT_EQ(result.duration, 4.0);
    }
}

TEST(AIEditing, EscapeWhileTheTextIsEditedDropsTheResult) {
    Harness h;
    auto initial = processingDictation(h.settings);
    h.settings.selectedMode.set("email");
    // Copying is switched on so that the empty list of copies at the end means something: with it
    // off nothing would be copied in any case.
    h.settings.copyToClipboard.set(true);
    h.start(initial);
    // Two promises fix the order of events. reached tells the test that the edit has begun, and
    // released holds the edit until the test lets go. The shared pointer and shared future make
    // the callback copyable. A promise can be fulfilled once, so the callback must not run a
    // second time.
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    auto reached = std::make_shared<std::promise<void>>();
    auto editing = reached->get_future();
    h.spies->onEditText = [released, reached] {
        reached->set_value();
        released.wait();
    };
    // Sent on the store without settling, because the edit is blocked until the test releases it
    // and the test has to go on meanwhile.
    h.store->send(Feature::_transcriptionCompleted{recognised(), kSession},
                  [](auto& s) { s.completedModelID = "cloud/nova"; });
    // Without this wait the cancellation could arrive before the edit had begun, and the test
    // would cover a different case.
    editing.wait();
    h.store->send(Feature::cancelRecording{}, [](auto& s) {
        s.phase = Phase::idle();
        s.currentAudioURL.reset();  // deleted: no history item keeps it
    });
    // Releases the edit after the cancellation and before settling: earlier, the answer could beat
    // the cancellation; later, settling would meet an edit that is still blocked.
    release->set_value();
    h.settle();
    EXPECT_TRUE(h.state().phase.is(Case::idle));
    EXPECT_FALSE(h.state().completedResult);
    EXPECT_TRUE(h.spies->copies.empty());
}

TEST(AIEditing, WithoutACurrentModelTheResultNamesTheStandardModel) {
    Harness h;
    auto initial = processingDictation(h.settings);
    initial.currentModel.reset();
    h.start(initial);
    // Sends the outcome of the edit directly. Language and provider are taken from the action,
    // while the duration of 4.0 comes from the state; the absent original text leaves the result
    // unedited.
    h.send(Feature::_aiEditingCompleted{"hi", std::nullopt, "de", core::ModelProvider::parakeet,
                                        kSession},
           [](auto& s) {
               s.phase = Phase::completed();
               s.completedResult = core::CompletedTranscription{
                   .text = "hi",
                   .modelName = "Standard",
                   .duration = 4.0,
                   .language = "de",
                   .provider = core::ModelProvider::parakeet,
               };
           });
}

// ---- delivery ----

TEST(Delivery, TheSettingsDecideCopyHistoryPasteAndAutoDismiss) {
    // The first four fields are settings, the last three what must follow. In the second row
    // copying is off but the text is copied all the same, because a paste needs it on the
    // clipboard. The window goes away by itself where auto-paste is on and keepOpen is off.
    struct Row {
        bool autoPaste, copy, save, keepOpen;
        bool copied, pasted, dismissed;
    };
    const Row rows[] = {
        {true, true, true, false, true, true, true},
        {true, false, false, false, true, true, true},
        {false, true, true, false, true, false, false},
        {true, true, true, true, true, true, false},
        {false, false, false, false, false, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.autoPaste << row.copy << row.save << row.keepOpen);
        Harness h;
        auto initial = processingDictation(h.settings);
        // These replace the values the builder has just switched off, so they have to come after
        // it and before the start.
        h.settings.autoPaste.set(row.autoPaste);
        h.settings.copyToClipboard.set(row.copy);
        h.settings.saveToHistory.set(row.save);
        h.settings.keepWindowOpen.set(row.keepOpen);
        h.settings.autoDismissDelay.set(2.0);
        initial.textFieldWasFocused = true;
        h.start(initial);
        h.send(Feature::_transcriptionCompleted{recognised(), kSession},
               [](auto& s) { s.completedModelID = "cloud/nova"; });
        ASSERT_TRUE(h.state().phase.is(Case::completed));
        EXPECT_EQ(h.spies->copies, row.copied ? Texts{"hello world"} : Texts{});
        ASSERT_EQ(h.spies->savedRequests.size(), row.save ? 1u : 0u);
        if (row.save) EXPECT_EQ(h.spies->savedRequests[0].text, "hello world");
        EXPECT_EQ(h.spies->count(Call::paste), 0);
        // The paste follows completion after 100 ms: none at 99 ms, one at 100 ms.
        h.advance(99ms);
        EXPECT_EQ(h.spies->count(Call::paste), 0);
        h.advance(1ms);
        EXPECT_EQ(h.spies->count(Call::paste), row.pasted ? 1 : 0);
        // The order is copy, then save, then paste. It is checked pairwise, as the index of a call
        // is meaningful only in rows where that call was made.
        if (row.copied && row.save) {
            EXPECT_LT(h.spies->indexOf(Call::copy), h.spies->indexOf(Call::saveTranscription));
        }
        if (row.pasted && row.save) {
            EXPECT_LT(h.spies->indexOf(Call::saveTranscription), h.spies->indexOf(Call::paste));
        }
        // The auto-dismiss delay of 2.0 s counts from the paste and not from completion: the
        // result still stands 2099 ms after completion and leaves at 2100 ms.
        h.advance(1999ms);
        EXPECT_TRUE(h.state().phase.is(Case::completed));
        h.advance(1ms);
        EXPECT_EQ(h.state().phase.is(Case::idle), row.dismissed);
        EXPECT_EQ(h.spies->count(Call::hide), row.dismissed ? 1 : 0);
        // A minute is far beyond the dismiss delay, so a window that should stay open is not
        // merely late in closing.
        if (!row.dismissed) {
            h.advance(60s);
            EXPECT_TRUE(h.state().phase.is(Case::completed));
        }
    }
}

// With the result window switched off the text is delivered as ever, but the HUD leaves at
// completion instead of standing with the result until the auto-dismiss.
TEST(Delivery, WithoutTheResultWindowTheHudLeavesAtCompletion) {
    // Copy is on in all rows, and the last row, with the window shown, is there for comparison. It
    // hides after the delay, the others at completion, so that the end state is the same for each.
    struct Row {
        bool showResult, autoPaste, save;
    };
    const Row rows[] = {
        {false, true, true},
        {false, false, true},
        {false, true, false},
        {true, true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.showResult << row.autoPaste << row.save);
        Harness h;
        auto initial = processingDictation(h.settings);
        h.settings.showResultWindow.set(row.showResult);
        h.settings.autoPaste.set(row.autoPaste);
        h.settings.copyToClipboard.set(true);
        h.settings.saveToHistory.set(row.save);
        h.settings.autoDismissDelay.set(2.0);
        h.start(initial);
        h.send(Feature::_transcriptionCompleted{recognised(), kSession},
               [](auto& s) { s.completedModelID = "cloud/nova"; });
        EXPECT_EQ(h.state().phase.is(Case::idle), !row.showResult);
        EXPECT_EQ(h.state().phase.is(Case::completed), row.showResult);
        // Read before any time has passed, so the one hide counted for a switched-off window
        // belongs to completion itself.
        EXPECT_EQ(h.spies->count(Call::hide), row.showResult ? 0 : 1);
        EXPECT_EQ(h.spies->copies, Texts{"hello world"});
        ASSERT_EQ(h.spies->savedRequests.size(), row.save ? 1u : 0u);
        if (row.save) {
            EXPECT_EQ(h.spies->savedRequests[0].text, "hello world");
            EXPECT_EQ(h.spies->savedRequests[0].modelId, "cloud/nova");
        }
        // A recording no history item keeps goes with the dictation.
        EXPECT_EQ(h.spies->count(Call::deleteFile), row.showResult || row.save ? 0 : 1);
        h.advance(100ms);
        // The dictation is already idle in the rows without a window, yet the pending paste must
        // still take place. Leaving at completion therefore must not cancel it, unlike a dismissal
        // by hand.
        EXPECT_EQ(h.spies->count(Call::paste), row.autoPaste ? 1 : 0);
        if (!row.showResult) {
            EXPECT_TRUE(h.state().phase.is(Case::idle));
            EXPECT_EQ(h.state().completedResult, std::nullopt);
        }
        // Together with the 100 ms above this reaches the 2100 ms at which a shown result is
        // dismissed. The count of one hide also shows that a HUD already gone is not hidden again.
        h.advance(2s);
        EXPECT_TRUE(h.state().phase.is(Case::idle));
        EXPECT_EQ(h.spies->count(Call::hide), 1);
        EXPECT_EQ(h.spies->count(Call::copy), 1);
        EXPECT_EQ(h.spies->savedRequests.size(), row.save ? 1u : 0u);
    }
}

// The state keeps what the paste really did, for the card to say so.
TEST(Delivery, ThePastesOutcomeIsKept) {
    for (auto outcome : {PasteOutcome::pasted, PasteOutcome::leftOnClipboard}) {
        Harness h;
        auto initial = processingDictation(h.settings);
        h.settings.autoPaste.set(true);
        h.start(initial);
        h.spies->pasteOutcome = outcome;
        h.send(Feature::_transcriptionCompleted{recognised(), kSession},
               [](auto& s) { s.completedModelID = "cloud/nova"; });
        // Until the paste has run, 100 ms after completion, there is no outcome to tell, and the
        // state says so with an empty value.
        EXPECT_EQ(h.state().pasteOutcome, std::nullopt);
        h.advance(100ms);
        EXPECT_EQ(h.state().pasteOutcome, outcome);
        // A late report of an earlier dictation changes nothing.
        h.send(Feature::_pasteFinished{PasteOutcome::pasted, rt::Uuid::random()});
        // The late report carries a random session id and says "pasted", so in the leftOnClipboard
        // pass it would visibly overwrite the outcome if the id were not compared.
        EXPECT_EQ(h.state().pasteOutcome, outcome);
    }
}

// The recording of a dictation that no history item keeps is deleted once the dictation is
// left, however it ends; one that history keeps, or is about to, stays.
TEST(Delivery, ARecordingNoHistoryItemKeepsIsDeletedWhenItsDictationIsLeft) {
    using Make = std::function<Feature::State(const RecordingSettings&)>;
    // Returns a builder, so that the table can hold completed dictations that differ in their
    // stored path. The inner lambda captures the path by value because it runs long after this
    // call has returned.
    auto completed = [](std::optional<std::string> persisted) -> Make {
        return [persisted](const RecordingSettings& settings) {
            auto s = processingDictation(settings);
            s.phase = Phase::completed();
            s.completedResult = core::CompletedTranscription{};
            s.persistedAudioPath = persisted;
            return s;
        };
    };
    // A completed result with history on and no stored path means that the save is still running,
    // so its file must stay. The same missing path with history off means that nothing will keep
    // the file, and it is deleted. Processing and failed dictations have no result to save, so
    // theirs is deleted although history is on.
    const struct {
        const char* name;
        Make initial;
        bool saveToHistory;
        Feature::Action leave;
        bool deleted;
    } rows[] = {
        {"Escape while processing", processingDictation, true, Feature::cancelRecording{}, true},
        {"empty result", processingDictation, true, Feature::_resetState{kSession}, true},
        {"error dismissed", failedDictation, true, Feature::dismissError{}, true},
        {"result of an unsaved dictation dismissed", completed(std::nullopt), false,
         Feature::dismissResult{}, true},
        {"saved", completed("stored.wav"), true, Feature::dismissResult{}, false},
        {"save under way", completed(std::nullopt), true, Feature::_resetState{kSession}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h;
        auto initial = row.initial(h.settings);
        // Both builders switch history off, so the row's value has to be written after the state
        // is made.
        h.settings.saveToHistory.set(row.saveToHistory);
        h.start(initial);
        // One expectation serves all rows: clearing an error or a result that was not there
        // changes nothing, so just the audio path depends on the row.
        h.send(row.leave, [&](auto& s) {
            s.phase = Phase::idle();
            s.errorMessage.reset();
            s.completedResult.reset();
            if (row.deleted) s.currentAudioURL.reset();
        });
        EXPECT_EQ(h.spies->deletions, row.deleted ? Paths{kRecording} : Paths{});
    }
}

// Escape while the capture was still being stopped: the file that arrives afterwards is deleted
// and the dictation stays ended.
TEST(Delivery, ACaptureThatStopsAfterEscapeIsDeletedAndStartsNothing) {
    Harness h;
    auto initial = processingDictation(h.settings);
    // The capture has not handed over its file yet, so at the time of the cancellation there is no
    // path to delete.
    initial.currentAudioURL.reset();
    h.start(initial);
    h.send(Feature::cancelRecording{}, [](auto& s) { s.phase = Phase::idle(); });
    h.send(Feature::_audioRecordingStopped{"/tmp/late.wav"});  // changes nothing
    EXPECT_EQ(h.spies->deletions, Paths{"/tmp/late.wav"});
    // A stopped capture would normally lead on to further work; no call to stop streaming shows
    // that the late file did not set that going.
    EXPECT_EQ(h.spies->count(Call::stopStreaming), 0);
}

TEST(Delivery, DismissingTheResultStopsThePendingPaste) {
    Harness h;
    auto initial = processingDictation(h.settings);
    h.settings.autoPaste.set(true);
    h.start(initial);
    h.send(Feature::_transcriptionCompleted{recognised(), kSession},
           [](auto& s) { s.completedModelID = "cloud/nova"; });
    // No time has passed since completion, so the paste due at 100 ms is still pending when the
    // result is dismissed.
    h.send(Feature::dismissResult{}, [](auto& s) {
        s.phase = Phase::idle();
        s.completedResult.reset();
        s.currentAudioURL.reset();  // deleted: history is off
    });
    // Well past the moment of the paste, so a timer that survived the dismissal would have fired
    // by now.
    h.advance(5s);
    EXPECT_EQ(h.spies->count(Call::paste), 0);
    EXPECT_EQ(h.spies->count(Call::hide), 1);
}

// The failure is reported with its error and session id in both passes. The diagnostics setting
// governs just the attachment, not the report itself.
TEST(Delivery, AFailedTranscriptionIsShownAndReportedWithDiagnosticsWhenAllowed) {
    for (bool allowed : {false, true}) {
        Harness h;
        auto initial = processingDictation(h.settings);
        h.settings.diagnosticsEnabled.set(allowed);
        initial.diagnostics = StreamingDiagnostics{};
        h.settings.selectedModelID.set("cloud/nova");
        h.start(initial);
        h.send(Feature::_transcriptionFailed{"Server unavailable", kSession}, [](auto& s) {
            s.phase = Phase::error();
            s.errorMessage = "Server unavailable";
            // The failure is kept in typed form beside the message text, and both carry the same
            // wording.
            s.failure =
                RecordingFailure{RecordingFailure::transcriptionFailed{"Server unavailable"}};
        });
        auto messages = h.spies->messages("transcription.failed");
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].data.at("error"), "Server unavailable");
        EXPECT_EQ(messages[0].data.at("sessionId"), kSession.uuidString());
        EXPECT_EQ(h.spies->attachments("transcription_failed").size(), allowed ? 1u : 0u);
    }
}

// ---- history and speaker labelling ----

Feature::State completedDictation(const RecordingSettings& settings) {
    // Built on the processing state, so the history setting is off. The history tests send
    // saveToHistory themselves, and that action saves regardless of the setting.
    auto s = processingDictation(settings);
    s.phase = Phase::completed();
    s.completedModelID = "cloud/nova";
    // The original text is misspelt on purpose: it differs from the final text, so a save that
    // mixed up the two fields would be caught.
    s.completedResult = core::CompletedTranscription{
        .text = "hello world",
        .originalText = "helo world",
        .modelName = "Nova",
        .duration = 4.0,
        .language = "en",
        .provider = core::ModelProvider::cloud,
        .wasEdited = true,
    };
    return s;
}

// Makes a segment with a new random id on every call, so a test compares against the list it
// placed in the state and does not call this again for the expected value.
std::vector<core::TranscriptionSegment> words() {
    return {core::TranscriptionSegment{rt::Uuid::random(), "hello", 0.0, 0.4, 0.9}};
}

TEST(History, SavesTheResultWithItsRecordingUnderTheSession) {
    Harness h;
    auto initial = completedDictation(h.settings);
    initial.segments = words();
    h.start(initial);
    h.send(Feature::saveToHistory{});
    ASSERT_EQ(h.spies->savedRequests.size(), 1u);
    const auto& r = h.spies->savedRequests[0];
    // The history item takes the session's id, and the recording is stored under that same id.
    // Later steps such as speaker labelling find the item by it.
    EXPECT_EQ(r.id, std::optional(kSession));
    EXPECT_EQ(r.text, "hello world");
    EXPECT_EQ(r.originalText, std::optional<std::string>("helo world"));
    EXPECT_TRUE(r.wasEdited);
    EXPECT_EQ(r.model, "Nova");
    EXPECT_EQ(r.modelId, std::optional<std::string>("cloud/nova"));
    EXPECT_EQ(r.language, "en");
    EXPECT_EQ(r.provider, core::ModelProvider::cloud);
    EXPECT_EQ(r.audioFilePath, std::optional<std::string>("stored.wav"));
    EXPECT_EQ(r.segments, initial.segments);
    EXPECT_EQ(h.spies->persistIds, std::vector<rt::Uuid>{kSession});
    // The path arrives in the state after the save, and its presence there marks the recording as
    // kept by history.
    EXPECT_EQ(h.state().persistedAudioPath, std::optional<std::string>("stored.wav"));

    // A second save reuses the stored recording.
    h.send(Feature::saveToHistory{});
    // Still one stored file after two saves, whereas a second request was made; storing again
    // would have added another entry here.
    EXPECT_EQ(h.spies->persistedFiles, Paths{kRecording});
    EXPECT_EQ(h.spies->savedRequests.at(1).audioFilePath, std::optional<std::string>("stored.wav"));
}

TEST(History, NothingIsSavedWithoutAResult) {
    Harness h;
    auto initial = completedDictation(h.settings);
    initial.completedResult.reset();
    h.start(initial);
    h.send(Feature::saveToHistory{});
    // Storing the recording is checked as well as the request, since a file stored without an item
    // would belong to nothing.
    EXPECT_TRUE(h.spies->persistedFiles.empty());
    EXPECT_TRUE(h.spies->savedRequests.empty());
}

TEST(History, WithoutASessionTheRecordingGetsAFreshNameAndNoLabelling) {
    Harness h;
    auto initial = completedDictation(h.settings);
    initial.sessionId.reset();
    h.settings.speakerLabelingEnabled.set(true);
    initial.segments = words();
    h.start(initial);
    h.send(Feature::saveToHistory{});
    ASSERT_EQ(h.spies->persistIds.size(), 1u);
    ASSERT_EQ(h.spies->savedRequests.size(), 1u);
    EXPECT_FALSE(h.spies->savedRequests[0].id);
    // The status is decided as pending from the word timings, but no labelling is started: a job
    // names its history item by the session id, and there is none here.
    EXPECT_EQ(h.spies->savedRequests[0].diarizationStatus, DiarizationStatus::pending);
    EXPECT_TRUE(h.spies->labelings.empty());
}

// The trim keeps at least the ten newest recordings, and nothing is trimmed after a failed save.
TEST(History, TheRetentionLimitNeverFallsBelowTenAndAFailedSaveTrimsNothing) {
    struct Row {
        std::int64_t stored;
        bool saveFails;
        std::optional<std::int64_t> trimmed;
    };
    // Limits of 0, -3 and 9 are raised to 10, while 25 is passed on unchanged. In the last row the
    // save fails, so no trim is expected at all.
    for (auto row : {Row{0, false, 10}, Row{-3, false, 10}, Row{9, false, 10}, Row{25, false, 25},
                     Row{25, true, std::nullopt}}) {
        SCOPED_TRACE(row.stored);
        Harness h;
        auto initial = completedDictation(h.settings);
        h.settings.audioRetentionLimit.set(row.stored);
        h.start(initial);
        h.spies->historySaveFails = row.saveFails;
        h.send(Feature::saveToHistory{});
        // The save is attempted in the failing row too, so the missing trim comes from its outcome
        // and not from a save that was skipped.
        EXPECT_EQ(h.spies->count(Call::saveTranscription), 1);
        if (row.trimmed)
            EXPECT_EQ(h.spies->trims, std::vector<std::int64_t>{*row.trimmed});
        else
            EXPECT_TRUE(h.spies->trims.empty());
        // The stored recording is kept for a retry either way.
        EXPECT_EQ(h.state().persistedAudioPath, std::optional<std::string>("stored.wav"));
    }
}

// After a save the history is pruned to the retention the person chose; one never chosen
// prunes nothing (a history kept before the retention took effect is not cut to the pages'
// defaults); after a failed save nothing is pruned.
TEST(History, ASavePrunesTheHistoryToTheStoredRetention) {
    // An absent days or items value means that the setting is left untouched, which differs from
    // storing 0 but leads to the same argument. {absent, 50} becomes the pair {0, 50}, and two
    // absent values become {0, 0}: a prune call with zeros is expected there, not the lack of a
    // call.
    struct Row {
        std::optional<std::int64_t> days, items;
        bool saveFails;
        std::optional<std::pair<std::int64_t, std::int64_t>> pruned;
    };
    for (auto row : {Row{std::nullopt, std::nullopt, false, std::pair{0, 0}},
                     Row{std::nullopt, 50, false, std::pair{0, 50}},
                     Row{7, 500, false, std::pair{7, 500}}, Row{0, 0, false, std::pair{0, 0}},
                     Row{365, 50, true, std::nullopt}}) {
        SCOPED_TRACE(row.days.value_or(-1));
        Harness h;
        auto initial = completedDictation(h.settings);
        if (row.days) h.settings.historyDays.set(*row.days);
        if (row.items) h.settings.maxHistoryItems.set(*row.items);
        h.start(initial);
        h.spies->historySaveFails = row.saveFails;
        h.send(Feature::saveToHistory{});
        auto prunes = h.spies->read(h.spies->prunes);
        if (row.pruned)
            EXPECT_EQ(prunes, (std::vector<std::pair<std::int64_t, std::int64_t>>{*row.pruned}));
        else
            EXPECT_TRUE(prunes.empty());
    }
}

// The dictation's stored recording is handed on before the prune after its save begins: the
// first prune after a limit is set works through a long history a few dozen entries per
// main-thread turn. A real store of 300 entries pruned to 10, each use of it noting whether the
// result had arrived and how many entries the store held then.
TEST(History, TheResultIsHandedOnBeforeThePruneRuns) {
    using K = TranscriptionHistoryItem::Keys;
    // Declared before the harness, as are the other objects its overrides refer to, so that they
    // are destroyed after it.
    velto::testing::HistoryFixture history;
    auto& context = history.manager->modelContext();
    auto entries = [&] {
        return context.fetchCount(
            platform::persistence::FetchDescriptor<TranscriptionHistoryItem>{});
    };
    // Entries lie one minute apart, from 60 s to 18000 s before now, so the dictation saved later
    // is newer than all of them.
    for (int i = 0; i < 300; ++i) {
        auto row = std::make_shared<TranscriptionHistoryItem>();
        row->set(K::id, rt::Uuid::random());
        row->set(K::text, "entry " + std::to_string(i));
        row->set(K::timestamp, history.now - 60.0 * (i + 1));
        row->set(K::lastModified, history.now - 60.0 * (i + 1));
        context.insert(row);
    }
    context.save();
    struct Use {
        bool handedOn;
        std::size_t entries;
    };
    // One record per use of the store, in order. Pruning comes back to the store for each step, so
    // the list shows how far it had got when the result arrived.
    std::vector<Use> uses;
    Harness h;
    // Replaces the spied history client with the live one over the real store, and has to be set
    // before the harness starts.
    h.overrides = [&](rt::DependencyValues& d) {
        d.set<HistoryClient>(HistoryClient::live({
            .store = [&]() -> HistoryManager& {
                // Runs whenever the client asks for the store, before it does its work there, so
                // the count is the one that step begins with.
                uses.push_back({h.state().persistedAudioPath.has_value(), entries()});
                return *history.manager;
            },
            .scheduleUpload = [] {},
            .lastSyncDate = [] { return std::optional<rt::Date>(); },
            .now = [&] { return history.now; },
        }));
    };
    auto initial = completedDictation(h.settings);
    h.settings.maxHistoryItems.set(10);
    h.start(initial);
    // The real prune takes many turns, so the store is given longer to finish.
    h.store->timeout = std::chrono::seconds(60);

    h.send(Feature::saveToHistory{});

    EXPECT_EQ(h.state().persistedAudioPath, std::optional<std::string>("stored.wav"));
    // Finds the first use of the store after the stored path had reached the state; none would
    // mean that the whole prune ran first.
    auto handedOn = std::ranges::find_if(uses, &Use::handedOn);
    ASSERT_TRUE(handedOn != uses.end()) << "the stored path arrived after the prune's last step";
    // 301 is the 300 old entries plus the one just saved. A smaller number would mean that entries
    // had already been removed by then.
    EXPECT_EQ(handedOn->entries, 301u) << "the prune began before the result was handed on";
    // The prune still runs to its end: the limit of 10 holds once the action has settled.
    EXPECT_EQ(entries(), 10u);
}

TEST(History, ASaveThatOutlivedItsDictationLeavesTheNewerOneAlone) {
    Harness h;
    auto initial = completedDictation(h.settings);
    h.start(initial);
    // The report carries a random session id, not that of the current dictation, so "older.wav"
    // must not become its stored path. Accepting it would tie the current dictation to another
    // one's recording.
    h.send(Feature::_historySaved{rt::Uuid::random(), "older.wav", DiarizationStatus::notRequested,
                                  std::nullopt});
    EXPECT_FALSE(h.state().persistedAudioPath);
}

// The rows also fix an order of precedence. Labelling switched off wins over utterances already
// present; finished utterances give ready; a server job gives pending even without audio; after
// that missing audio fails even with word timings. What remains needs timings, or a model or
// stream that can do without them, else it fails.
TEST(SpeakerLabelling, StatusDecidedAtSave) {
    // The defaults describe a cloud dictation with labelling on, audio stored and no timings, and
    // rows name just what differs. Designated initialisers must follow the order of declaration,
    // so a new field has to be placed with that in mind.
    struct Row {
        const char* name;
        bool enabled = true;
        bool utterances = false;
        std::optional<std::string> jobId;
        bool audio = true;
        bool segments = false;
        core::ModelProvider provider = core::ModelProvider::cloud;
        std::string modelId = "cloud/nova";
        std::optional<std::string> streamingProvider;
        DiarizationStatus status;
        std::optional<std::string> error;
    };
    using S = DiarizationStatus;
    const Row rows[] = {
        {.name = "off", .enabled = false, .utterances = true, .status = S::notRequested},
        {.name = "recogniser labelled", .utterances = true, .status = S::ready},
        {.name = "server job", .jobId = "job-7", .audio = false, .status = S::pending},
        {.name = "no audio",
         .audio = false,
         .segments = true,
         .status = S::failed,
         .error = "Missing audio file."},
        {.name = "word timings", .segments = true, .status = S::pending},
        {.name = "on-device model",
         .provider = core::ModelProvider::parakeet,
         .modelId = "local/parakeet",
         .status = S::pending},
        {.name = "server-labelled model", .modelId = "cloud/s1", .status = S::pending},
        {.name = "server-labelled stream", .streamingProvider = " Sarvam", .status = S::pending},
        {.name = "no timings", .status = S::failed, .error = "Missing timestamps."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h;
        auto initial = completedDictation(h.settings);
        h.settings.speakerLabelingEnabled.set(row.enabled);
        std::vector<core::DiarizedUtterance> utterances{
            core::DiarizedUtterance{rt::Uuid::random(), "A", 0, 1, "hello"}};
        if (row.utterances) initial.diarizedUtterances = utterances;
        initial.diarizationJobId = row.jobId;
        if (row.segments) initial.segments = words();
        // The current model is an optional that the builder fills in; this access relies on that.
        initial.currentModel->provider = row.provider;
        initial.currentModel->id = row.modelId;
        // Set to the same id as the current model, because a labelling job takes both a model id
        // and a timing model id and the row expects them to be equal.
        initial.completedModelID = row.modelId;
        if (row.streamingProvider) {
            initial.diagnostics = StreamingDiagnostics{};
            initial.diagnostics->provider = *row.streamingProvider;
        }
        h.start(initial);
        // Makes storing the recording yield no path. The state still has its audio URL, so it is
        // the result of storing that counts as having audio.
        if (!row.audio) h.spies->persistResult.reset();
        h.send(Feature::saveToHistory{});
        ASSERT_EQ(h.spies->savedRequests.size(), 1u);
        const auto& r = h.spies->savedRequests[0];
        EXPECT_EQ(r.diarizationStatus, row.status);
        EXPECT_EQ(r.diarizationErrorMessage, row.error);
        // In the "off" row the state does hold utterances, but they are not written to history;
        // they are saved just when the status is ready.
        EXPECT_EQ(r.diarizedUtterances.has_value(), row.status == S::ready);
        // A job id is stored while its outcome is awaited. Among the rows it is the server job
        // that has one, with the expected value "job-7".
        EXPECT_EQ(r.diarizationJobId, row.status == S::pending ? row.jobId : std::nullopt);
        bool labelled = row.status == S::pending;
        ASSERT_EQ(h.spies->labelings.size(), labelled ? 1u : 0u);
        if (labelled) {
            const auto& l = h.spies->labelings[0];
            EXPECT_EQ(l.historyItemId, kSession);
            // For the server job there is no stored file, and labelling is still requested, with
            // the existing job id in place of a path.
            EXPECT_EQ(l.audioPath,
                      row.audio ? std::optional<std::string>("stored.wav") : std::nullopt);
            EXPECT_EQ(l.words, initial.segments);
            EXPECT_EQ(l.existingJobId, row.jobId);
            EXPECT_EQ(l.modelId, std::optional(row.modelId));
            EXPECT_EQ(l.timingModelId, std::optional(row.modelId));
            EXPECT_EQ(l.provider,
                      std::optional<std::string>(
                          row.provider == core::ModelProvider::parakeet ? "parakeet" : "cloud"));
            EXPECT_EQ(l.language, std::optional<std::string>("en"));
        }
    }
}

}  // namespace
