/*
 * Drives the recording feature from a kept or transcribed dictation to its end: retrying a failed
 * one, waiting for a model download, editing the text, then copying, saving, pasting and
 * dismissing, and last the history save with speaker labelling. Each test builds a state, adjusts
 * the settings and spy answers it needs, and sends actions through a Harness. The closure given to
 * a send names the state change of that action alone, while the work of the effects is read
 * afterwards from the spies' records and the final state. Spy answers have to be in place before
 * the send that uses them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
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
    // Declared before the store, so it exists when the constructor's lambda copies it and is
    // destroyed after the store. That copy shares ownership, so the installed clients and the test
    // look at the same object.
    std::shared_ptr<Spies> spies = std::make_shared<Spies>();
    std::unique_ptr<rt::TestStore<Feature>> store;

    explicit Harness(Feature::State initial) {
        store = std::make_unique<rt::TestStore<Feature>>(
            std::move(initial), [s = spies](rt::DependencyValues& d) { s->install(d, s); });
        store->exhaustivity = rt::Exhaustivity::off;
    }
    // The order matters: the spies are ended first so that effects waiting on them can finish,
    // settle still works through the store, and the store is dropped last.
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
    // Lets running effects finish and then drops the actions they sent back, so the next send
    // starts from a store with nothing left to check.
    void settle() {
        store->settle();
        store->skipReceivedActions();
    }
    // Settles after moving the time, so a test can read the state and the spies straight away for
    // whatever fell due within d.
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
    // A stored language together with auto-detection switched on: a retry has to use "de", and a
    // test that finds "auto" shows that the wrong setting won.
    s.selectedLanguage.set("de");
    s.autoDetectLanguage.set(true);
    s.autoPaste.set(false);
    // Settings are shared between states, not private to this one, so the state built last
    // decides. A test that needs another value sets it after calling this function and before its
    // first send.
    s.saveToHistory.set(false);
    return s;
}

// Retries the failed dictation with the on-device model part-way through its download.
void waitForTheModelDownload(Harness& h) {
    // The resolved model becomes an on-device one whose download has not begun, which makes the
    // retry wait. The first phase is still processing; it turns to downloadingModel when the
    // progress report of 0.5 arrives. Nothing is asserted here about that second phase, so callers
    // check it themselves before going on.
    h.spies->model.provider = core::ModelProvider::parakeet;
    h.spies->downloadState = ModelDownloadStateData{ModelDownloadStateData::idle{}};
    h.send(Feature::retryTranscription{}, [](auto& s) { s.phase = Phase::processing("Nova"); });
    h.spies->yieldDownload(ModelDownloadStateData{ModelDownloadStateData::downloading{
        ModelDownloadProgressData{0.5, "Downloading local ASR assets", std::nullopt}}});
    h.settle();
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
    // The recorded file still exists, so the stored copy is not even looked up.
    EXPECT_EQ(h.spies->count("resolve(/tmp/dictation.wav)"), 0);
    // An assertion that stops the test, because the next line reads completedResult, which may be
    // empty in another phase.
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
    // In the first row both files exist and the recorded one wins. The third row has a stored path
    // that leads to no file, and the fourth has no path at all; both must end in the same message.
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
            // The state began with "Server unavailable", so this text proves a new failure and not
            // the one left over from before the retry.
            EXPECT_EQ(h.state().errorMessage, std::optional<std::string>("Audio file not found"));
        } else {
            EXPECT_EQ(h.spies->count("transcribe(" + row.transcribed + ", de)"), 1);
            EXPECT_TRUE(h.state().phase.is(Case::completed));
        }
    }
}

TEST(RetryTranscription, IgnoredWithoutARecordingOrWhileOneIsUnderWay) {
    // One reason to refuse per state. Apart from this one, the states keep their recording, so it
    // is the phase or the isStartingRecording flag alone that blocks the retry; the idle state
    // with the flag set stands for a start that has not reached the recording phase.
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
        // Compares the whole state, so a field touched by accident fails the test as well. The
        // missing breadcrumb shows that the retry was refused before it was logged.
        EXPECT_EQ(h.state(), initial);
        EXPECT_EQ(h.spies->count("crumb:transcription.retry"), 0);
    }
}

TEST(RetryTranscription, ClearsAShownResultAndStopsItsAutoDismiss) {
    auto initial = failedDictation();
    initial.phase = Phase::completed();
    // With no current model the processing phase falls back to the name "Standard", even though
    // the old result says "Nova".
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
    // Transcription may start only now; until the download reports ready, the retry stays waiting.
    h.spies->yieldDownload(ModelDownloadStateData{ModelDownloadStateData::ready{}});
    h.settle();
    EXPECT_EQ(h.spies->count("transcribe(/tmp/dictation.wav, de)"), 1);
}

TEST(RetryTranscription, DiagnosticsAreAttachedOnlyWhenAllowed) {
    for (bool allowed : {false, true}) {
        auto initial = failedDictation();
        initial.diagnosticsEnabled.set(allowed);
        // Diagnostics exist in both passes, so the setting alone decides whether they are
        // attached.
        initial.diagnostics = StreamingDiagnostics{};
        Harness h(initial);
        h.send(Feature::retryTranscription{}, [](auto& s) { s.phase = Phase::processing("Nova"); });
        EXPECT_EQ(h.spies->count("attach:retry_transcription"), allowed ? 1 : 0);
        if (allowed) {
            EXPECT_EQ(h.spies->report("attach:retry_transcription")->data.at("modelId"),
                      "cloud/nova");
        }
    }
}

TEST(RetryTranscription, EscapeDuringARetryDropsItsResult) {
    Harness h(failedDictation());
    waitForTheModelDownload(h);
    ASSERT_TRUE(h.state().phase.is(Case::downloadingModel));
    h.send(Feature::cancelRecording{}, [](auto& s) {
        s.phase = Phase::idle();
        s.currentAudioURL.reset();  // deleted: no history item keeps it
    });
    // This report would have let the waiting retry go on to transcribe. The wait must have ended
    // with the cancel, so the phase stays idle and the model is never asked.
    h.spies->yieldDownload(ModelDownloadStateData{ModelDownloadStateData::ready{}});
    h.settle();
    EXPECT_TRUE(h.state().phase.is(Case::idle));
    EXPECT_EQ(h.spies->count("transcribeModel(cloud/nova)"), 0);
    EXPECT_EQ(h.spies->count("copy(hello from batch)"), 0);
}

// ---- the model download a batch transcription waits for ----

TEST(ModelDownloadWait, EndsWithAnErrorAtTheLimitAndTheWatchdogSparesIt) {
    Harness h(failedDictation());
    waitForTheModelDownload(h);
    ASSERT_TRUE(h.state().phase.is(Case::downloadingModel));
    // Past the processing watchdog: a download in progress is not cut by it.
    h.advance(std::chrono::seconds(static_cast<int>(Feature::processingWatchdogDelay)));
    EXPECT_TRUE(h.state().phase.is(Case::downloadingModel));
    EXPECT_EQ(h.spies->count("message:processing.watchdog.fired"), 0);
    // Together with the first advance this reaches one second before the limit: with W for the
    // watchdog delay and L for the limit, W + (L - W) - 1 = L - 1. The advance of 1s below then
    // lands exactly on L. The sum works because no time has passed since the retry was sent; an
    // advance added earlier would have to be taken off here.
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
    // "ready" lets the transcription go ahead and "failed" ends the dictation. The reason "disk
    // full" does not reach the user, who sees the general message checked below.
    const Row rows[] = {
        {"ready", {ModelDownloadStateData::ready{}}, true},
        {"failed", {ModelDownloadStateData::failed{"disk full"}}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h(failedDictation());
        h.spies->model.provider = core::ModelProvider::parakeet;
        // Starts from unknown, where the helper above starts from idle; the retry has to wait for
        // the download in either case.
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
    // Enters the download phase directly, so no wait is running and the test feeds in each event
    // by hand.
    initial.phase = Phase::downloadingModel("Nova");
    Harness h(initial);
    // A watchdog armed at stop that fires during the download changes nothing.
    h.send(Feature::_processingWatchdogFired{kSession});
    EXPECT_TRUE(h.state().phase.is(Case::downloadingModel));
    h.send(
        Feature::_localModelDownloadStateChanged{
            ModelDownloadStateData{ModelDownloadStateData::ready{}}, "Nova"},
        [](auto& s) { s.phase = Phase::processing("Nova"); });
    // The watchdog's time counts from the ready report, not from an earlier moment: after 179 s
    // the transcription still runs, and one second more, 180 s in all, ends it.
    h.advance(179s);
    EXPECT_TRUE(h.state().phase.is(Case::processing));
    h.advance(1s);
    EXPECT_TRUE(h.state().phase.is(Case::error));
    // One report in total: the firing ignored during the download was not reported either.
    EXPECT_EQ(h.spies->count("message:processing.watchdog.fired"), 1);
}

// ---- the result: AI editing ----

// A dictation whose recording has been transcribed and awaits its result.
Feature::State processingDictation() {
    Feature::State s;
    s.phase = Phase::processing("Nova");
    s.sessionId = kSession;
    s.duration = 4.0;
    s.currentAudioURL = "/tmp/dictation.wav";
    s.currentModel = ResolvedModel{"cloud/nova", "Nova", core::ModelProvider::cloud, true, true};
    // Copying, pasting and saving start switched off, so a test turns on just the steps it looks
    // at and no other delivery step adds calls to the spies.
    s.autoPaste.set(false);
    s.copyToClipboard.set(false);
    s.saveToHistory.set(false);
    return s;
}

// Agrees with processingDictation() in model, provider and duration, so a result built from either
// source looks the same.
TranscriptionClientResult recognised(std::string text = "hello world") {
    return TranscriptionClientResult{
        std::move(text), "Nova", std::string("cloud/nova"), 4.0, "en", core::ModelProvider::cloud};
}

const rt::Uuid kCustomMode = *rt::Uuid::parse("C0570000-0000-4000-8000-00000000000D");

TEST(AIEditing, TheSelectedModeDecidesWhetherAndHowTheTextIsEdited) {
    struct Row {
        const char* name;
        std::string mode;
        bool nativeEdited;
        std::optional<std::string> serviceAnswer;  // absent: the service keeps the text
        bool edited;                               // the editing service was asked
        bool modeLookedUp;
        std::optional<std::string> instructions;
        std::string delivered;
    };
    const std::string custom = kCustomMode.uuidString();
    // "off", an empty mode and a stream that already edited the text skip the service. A mode that
    // parses as a UUID is looked up, and if it is gone the service is still asked, without
    // instructions. "pirate" is no UUID, so it goes to the service without a lookup. The spaces
    // around " Notes " must not stop it from being recognised.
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
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto initial = processingDictation();
        initial.selectedMode.set(row.mode);
        initial.wasNativeEdited = row.nativeEdited;
        initial.capturedContext = core::CapturedContext{};
        initial.capturedContext->appName = "Mail";
        Harness h(initial);
        h.spies->editedText = row.serviceAnswer;
        h.spies->vocabulary = {core::VocabularyEntryData{.input = "velto", .replacement = "Velto"}};
        h.spies->customMode = core::CustomModeData{.id = kCustomMode, .prompt = "Be brief"};
        h.send(Feature::_transcriptionCompleted{recognised(), kSession},
               [](auto& s) { s.completedModelID = "cloud/nova"; });
        // The vocabulary is fetched only for an edit, so both counts follow the same column.
        EXPECT_EQ(h.spies->count("edit(hello world)"), row.edited ? 1 : 0);
        EXPECT_EQ(h.spies->count("fetchVocabulary"), row.edited ? 1 : 0);
        auto calls = h.spies->all();
        // Looks for the prefix, so a lookup counts whatever id it was made with; rfind with
        // position 0 tests the start of the string only.
        bool lookedUp = std::any_of(calls.begin(), calls.end(),
                                    [](auto& c) { return c.rfind("fetchMode(", 0) == 0; });
        EXPECT_EQ(lookedUp, row.modeLookedUp);
        if (row.edited) {
            const auto& context = h.spies->editContexts.at(0);
            EXPECT_EQ(context.customInstructions, row.instructions);
            EXPECT_EQ(context.mode, core::TranscriptionModeID::parse(row.mode));
            EXPECT_EQ(context.vocabulary.size(), 1u);
            ASSERT_TRUE(context.appContext);
            EXPECT_EQ(context.appContext->appName, std::optional<std::string>("Mail"));
        }
        ASSERT_TRUE(h.state().phase.is(Case::completed));
        const auto& result = *h.state().completedResult;
        EXPECT_EQ(result.text, row.delivered);
        // Edited means that the text differs, not that the service was asked. In "built-in, kept"
        // the service is asked but keeps "hello world", so wasEdited is false and there is no
        // original text.
        bool changed = row.delivered != "hello world";
        EXPECT_EQ(result.wasEdited, changed);
        EXPECT_EQ(result.originalText,
                  changed ? std::optional<std::string>("hello world") : std::nullopt);
        EXPECT_EQ(result.modelName, "Nova");
        EXPECT_EQ(result.duration, 4.0);
    }
}

TEST(AIEditing, EscapeWhileTheTextIsEditedDropsTheResult) {
    auto initial = processingDictation();
    initial.selectedMode.set("email");
    // Copying is on, so the zero count at the end means that the result was dropped and not that
    // copying was disabled.
    initial.copyToClipboard.set(true);
    Harness h(initial);
    // Two promises hold the edit at a known point: reached tells the test that the client has been
    // entered, and released keeps it there until the cancel has been sent. They are held through
    // shared pointers and a shared future because the client's function must be copyable. The
    // client serves one edit, since setting reached a second time would throw.
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    auto reached = std::make_shared<std::promise<void>>();
    auto editing = reached->get_future();
    h.store->dependencies().set<AIEditingClient>(AIEditingClient{
        .editText = [released, reached](const std::string& text, const AIEditingContext&) {
            reached->set_value();
            released.wait();
            return AIEditResult::unedited(text);
        }});
    // Sent through the store and not through h.send, which would settle while the edit is still
    // blocked. The promise has to be released before anything settles.
    h.store->send(Feature::_transcriptionCompleted{recognised(), kSession},
                  [](auto& s) { s.completedModelID = "cloud/nova"; });
    editing.wait();
    h.store->send(Feature::cancelRecording{}, [](auto& s) {
        s.phase = Phase::idle();
        s.currentAudioURL.reset();  // deleted: no history item keeps it
    });
    // The service now returns its text as if nothing had happened; the dictation has ended, so the
    // text must go nowhere.
    release->set_value();
    h.settle();
    EXPECT_TRUE(h.state().phase.is(Case::idle));
    EXPECT_FALSE(h.state().completedResult);
    EXPECT_EQ(h.spies->count("copy(hello world)"), 0);
}

TEST(AIEditing, WithoutACurrentModelTheResultNamesTheStandardModel) {
    auto initial = processingDictation();
    initial.currentModel.reset();
    Harness h(initial);
    h.send(Feature::_aiEditingCompleted{"hi", std::nullopt, "de", core::ModelProvider::parakeet,
                                        kSession},
           [](auto& s) {
               // The action itself completes the dictation. The duration comes from the state, the
               // text, language and provider from the action, and the model name falls back to
               // "Standard".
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
    struct Row {
        bool autoPaste, copy, save, keepOpen;
        bool copied, pasted, dismissed;
    };
    // Copying happens when either copy or autoPaste is on, as the second row shows. Dismissing
    // needs autoPaste without keepOpen: the third row copies and saves but stays open, and the
    // fourth pastes and stays open.
    const Row rows[] = {
        {true, true, true, false, true, true, true},
        {true, false, false, false, true, true, true},
        {false, true, true, false, true, false, false},
        {true, true, true, true, true, true, false},
        {false, false, false, false, false, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.autoPaste << row.copy << row.save << row.keepOpen);
        auto initial = processingDictation();
        initial.autoPaste.set(row.autoPaste);
        initial.copyToClipboard.set(row.copy);
        initial.saveToHistory.set(row.save);
        initial.keepWindowOpen.set(row.keepOpen);
        initial.autoDismissDelay.set(2.0);
        initial.textFieldWasFocused = true;
        Harness h(initial);
        h.send(Feature::_transcriptionCompleted{recognised(), kSession},
               [](auto& s) { s.completedModelID = "cloud/nova"; });
        ASSERT_TRUE(h.state().phase.is(Case::completed));
        EXPECT_EQ(h.spies->count("copy(hello world)"), row.copied ? 1 : 0);
        EXPECT_EQ(h.spies->count("save(hello world)"), row.save ? 1 : 0);
        EXPECT_EQ(h.spies->count("paste"), 0);
        // The paste is due 100 ms after the result: nothing at 99 ms, done one millisecond later.
        h.advance(99ms);
        EXPECT_EQ(h.spies->count("paste"), 0);
        h.advance(1ms);
        EXPECT_EQ(h.spies->count("paste"), row.pasted ? 1 : 0);
        // Copy comes before save, and save before paste; the positions in the spies' log prove the
        // order, which counts alone would not.
        if (row.copied && row.save) {
            EXPECT_LT(h.spies->indexOf("copy(hello world)"), h.spies->indexOf("save(hello world)"));
        }
        if (row.pasted && row.save) {
            EXPECT_LT(h.spies->indexOf("save(hello world)"), h.spies->indexOf("paste"));
        }
        // The delay of 2.0 s counts from the paste, not from the result: 1999 ms after it the card
        // is still shown, and at 2000 ms, 2.1 s after the result, it is gone.
        h.advance(1999ms);
        EXPECT_TRUE(h.state().phase.is(Case::completed));
        h.advance(1ms);
        EXPECT_EQ(h.state().phase.is(Case::idle), row.dismissed);
        EXPECT_EQ(h.spies->count("hide"), row.dismissed ? 1 : 0);
        if (!row.dismissed) {
            // A long wait shows that no dismissal is merely late.
            h.advance(60s);
            EXPECT_TRUE(h.state().phase.is(Case::completed));
        }
    }
}

// The state keeps what the paste really did, for the card to say so.
TEST(Delivery, ThePastesOutcomeIsKept) {
    for (auto outcome : {PasteOutcome::pasted, PasteOutcome::leftOnClipboard}) {
        auto initial = processingDictation();
        initial.autoPaste.set(true);
        Harness h(initial);
        h.spies->pasteOutcome = outcome;
        h.send(Feature::_transcriptionCompleted{recognised(), kSession},
               [](auto& s) { s.completedModelID = "cloud/nova"; });
        // Nothing is known until the paste has run, so the field stays empty during the first 100
        // ms.
        EXPECT_EQ(h.state().pasteOutcome, std::nullopt);
        h.advance(100ms);
        EXPECT_EQ(h.state().pasteOutcome, outcome);
        // A late report of an earlier dictation changes nothing.
        h.send(Feature::_pasteFinished{PasteOutcome::pasted, rt::Uuid::random()});
        EXPECT_EQ(h.state().pasteOutcome, outcome);
    }
}

// The recording of a dictation that no history item keeps is deleted once the dictation is
// left, however it ends; one that history keeps, or is about to, stays.
TEST(Delivery, ARecordingNoHistoryItemKeepsIsDeletedWhenItsDictationIsLeft) {
    auto completed = [](std::optional<std::string> persisted) {
        auto s = processingDictation();
        s.phase = Phase::completed();
        s.completedResult = core::CompletedTranscription{};
        s.persistedAudioPath = std::move(persisted);
        return s;
    };
    // What counts is whether a history item has the recording or will get it. A finished result
    // with saving on and no stored path yet is a save under way, so the file stays; while
    // processing or after an error there is no result to save, so the file goes even with saving
    // on.
    const struct {
        const char* name;
        Feature::State initial;
        bool saveToHistory;
        Feature::Action leave;
        bool deleted;
    } rows[] = {
        {"Escape while processing", processingDictation(), true, Feature::cancelRecording{},
         true},
        {"empty result", processingDictation(), true, Feature::_resetState{kSession}, true},
        {"error dismissed", failedDictation(), true, Feature::dismissError{}, true},
        {"result of an unsaved dictation dismissed", completed(std::nullopt), false,
         Feature::dismissResult{}, true},
        {"saved", completed("stored.wav"), true, Feature::dismissResult{}, false},
        {"save under way", completed(std::nullopt), true, Feature::_resetState{kSession}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto initial = row.initial;
        initial.saveToHistory.set(row.saveToHistory);  // a shared setting: set as each row runs
        Harness h(initial);
        // One closure fits all rows, since clearing a field that is already empty changes nothing.
        // The recording's path is cleared exactly when the file is deleted.
        h.send(row.leave, [&](auto& s) {
            s.phase = Phase::idle();
            s.errorMessage.reset();
            s.completedResult.reset();
            if (row.deleted) s.currentAudioURL.reset();
        });
        EXPECT_EQ(h.spies->count("deleteFile"), row.deleted ? 1 : 0);
    }
}

// Escape while the capture was still being stopped: the file that arrives afterwards is deleted
// and the dictation stays ended.
TEST(Delivery, ACaptureThatStopsAfterEscapeIsDeletedAndStartsNothing) {
    auto initial = processingDictation();
    // No path yet: the capture has not handed over its file, so the cancel has nothing to delete
    // and changes the phase alone.
    initial.currentAudioURL.reset();
    Harness h(initial);
    h.send(Feature::cancelRecording{}, [](auto& s) { s.phase = Phase::idle(); });
    h.send(Feature::_audioRecordingStopped{"/tmp/late.wav"});  // changes nothing
    EXPECT_EQ(h.spies->count("deleteFile"), 1);
    EXPECT_EQ(h.spies->count("stopStreaming"), 0);
}

TEST(Delivery, DismissingTheResultStopsThePendingPaste) {
    auto initial = processingDictation();
    initial.autoPaste.set(true);
    Harness h(initial);
    h.send(Feature::_transcriptionCompleted{recognised(), kSession},
           [](auto& s) { s.completedModelID = "cloud/nova"; });
    // Sent before the 100 ms of the paste have passed; the 5 s below go well beyond them.
    h.send(Feature::dismissResult{}, [](auto& s) {
        s.phase = Phase::idle();
        s.completedResult.reset();
        s.currentAudioURL.reset();  // deleted: history is off
    });
    h.advance(5s);
    EXPECT_EQ(h.spies->count("paste"), 0);
    // The window is hidden once, by the dismissal itself.
    EXPECT_EQ(h.spies->count("hide"), 1);
}

TEST(Delivery, AFailedTranscriptionIsShownAndReportedWithDiagnosticsWhenAllowed) {
    for (bool allowed : {false, true}) {
        auto initial = processingDictation();
        initial.diagnosticsEnabled.set(allowed);
        // Present in both passes, so that the setting decides about the attachment. The failure
        // message is reported either way.
        initial.diagnostics = StreamingDiagnostics{};
        initial.selectedModelID.set("cloud/nova");
        Harness h(initial);
        h.send(Feature::_transcriptionFailed{"Server unavailable", kSession}, [](auto& s) {
            // The failure is kept twice, as the text to show and as a typed value, and the two
            // must carry the same message.
            s.phase = Phase::error();
            s.errorMessage = "Server unavailable";
            s.failure =
                RecordingFailure{RecordingFailure::transcriptionFailed{"Server unavailable"}};
        });
        auto message = h.spies->report("transcription.failed");
        ASSERT_TRUE(message);
        EXPECT_EQ(message->data.at("error"), "Server unavailable");
        EXPECT_EQ(message->data.at("sessionId"), kSession.uuidString());
        EXPECT_EQ(h.spies->count("attach:transcription_failed"), allowed ? 1 : 0);
    }
}

// ---- history and speaker labelling ----

Feature::State completedDictation() {
    // Saving is still switched off in this state, yet the saveToHistory action saves: the setting
    // governs the automatic save after a result, not the action when sent directly.
    auto s = processingDictation();
    s.phase = Phase::completed();
    s.completedModelID = "cloud/nova";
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

// Each call makes a new random id, so two calls do not compare equal; tests compare with the copy
// they put into the state.
std::vector<core::TranscriptionSegment> words() {
    return {core::TranscriptionSegment{rt::Uuid::random(), "hello", 0.0, 0.4, 0.9}};
}

TEST(History, SavesTheResultWithItsRecordingUnderTheSession) {
    auto initial = completedDictation();
    initial.segments = words();
    Harness h(initial);
    h.send(Feature::saveToHistory{});
    ASSERT_EQ(h.spies->savedRequests.size(), 1u);
    const auto& r = h.spies->savedRequests[0];
    // The history item and its stored recording both go by the session id, which lets later work
    // on the item find it again.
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
    EXPECT_EQ(h.state().persistedAudioPath, std::optional<std::string>("stored.wav"));

    // A second save reuses the stored recording.
    h.send(Feature::saveToHistory{});
    // The path kept in the state after the first save stands in for a second copy, so the count
    // stays at one.
    EXPECT_EQ(h.spies->count("persist(/tmp/dictation.wav)"), 1);
    EXPECT_EQ(h.spies->savedRequests.at(1).audioFilePath, std::optional<std::string>("stored.wav"));
}

TEST(History, NothingIsSavedWithoutAResult) {
    auto initial = completedDictation();
    initial.completedResult.reset();
    Harness h(initial);
    h.send(Feature::saveToHistory{});
    // The check for a result comes before the recording is stored, so no file is left without a
    // history item.
    EXPECT_EQ(h.spies->count("persist(/tmp/dictation.wav)"), 0);
    EXPECT_TRUE(h.spies->savedRequests.empty());
}

TEST(History, WithoutASessionTheRecordingGetsAFreshNameAndNoLabelling) {
    auto initial = completedDictation();
    initial.sessionId.reset();
    initial.speakerLabelingEnabled.set(true);
    initial.segments = words();
    Harness h(initial);
    h.send(Feature::saveToHistory{});
    ASSERT_EQ(h.spies->persistIds.size(), 1u);
    ASSERT_EQ(h.spies->savedRequests.size(), 1u);
    EXPECT_FALSE(h.spies->savedRequests[0].id);
    // The status is decided from the settings and the timings, so it is pending even here;
    // labelling itself needs a session to name the history item and is not started.
    EXPECT_EQ(h.spies->savedRequests[0].diarizationStatus, DiarizationStatus::pending);
    EXPECT_EQ(h.spies->count("label"), 0);
}

// The trim keeps at least the ten newest recordings, and nothing is trimmed after a failed save.
TEST(History, TheRetentionLimitNeverFallsBelowTenAndAFailedSaveTrimsNothing) {
    struct Row {
        std::int64_t stored;
        bool saveFails;
        std::optional<std::int64_t> trimmed;
    };
    // The limit used is the larger of the stored value and 10: 0, -3 and 9 all become 10, while 25
    // stays 25. In the last row the save fails, so there is no trim whatever the limit.
    for (auto row : {Row{0, false, 10}, Row{-3, false, 10}, Row{9, false, 10}, Row{25, false, 25},
                     Row{25, true, std::nullopt}}) {
        SCOPED_TRACE(row.stored);
        auto initial = completedDictation();
        initial.audioRetentionLimit.set(row.stored);
        Harness h(initial);
        h.spies->historySaveFails = row.saveFails;
        h.send(Feature::saveToHistory{});
        EXPECT_EQ(h.spies->count("save(hello world)"), 1);
        if (row.trimmed)
            EXPECT_EQ(h.spies->trims, std::vector<std::int64_t>{*row.trimmed});
        else
            EXPECT_TRUE(h.spies->trims.empty());
        // The stored recording is kept for a retry either way.
        EXPECT_EQ(h.state().persistedAudioPath, std::optional<std::string>("stored.wav"));
    }
}

TEST(History, ASaveThatOutlivedItsDictationLeavesTheNewerOneAlone) {
    auto initial = completedDictation();
    Harness h(initial);
    // The id belongs to no dictation in the state, so "older.wav" must not become the path of the
    // current one; it would otherwise be reused by the next save.
    h.send(Feature::_historySaved{rt::Uuid::random(), "older.wav", DiarizationStatus::notRequested,
                                  std::nullopt});
    EXPECT_FALSE(h.state().persistedAudioPath);
}

TEST(SpeakerLabelling, StatusDecidedAtSave) {
    // The defaults describe a cloud dictation with labelling on, a recording and no timings, which
    // on its own ends as "Missing timestamps."; each row names just what differs.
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
    // The rows also fix the precedence. Labelling switched off wins over utterances already
    // present; a server job needs no audio; without a job, missing audio fails even with word
    // timings. After that, word timings, an on-device model or a server-labelled model or stream
    // is enough for pending. The stream's provider is written with a leading space and a capital,
    // and still has to be recognised.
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
        auto initial = completedDictation();
        initial.speakerLabelingEnabled.set(row.enabled);
        std::vector<core::DiarizedUtterance> utterances{
            core::DiarizedUtterance{rt::Uuid::random(), "A", 0, 1, "hello"}};
        if (row.utterances) initial.diarizedUtterances = utterances;
        initial.diarizationJobId = row.jobId;
        if (row.segments) initial.segments = words();
        initial.currentModel->provider = row.provider;
        initial.currentModel->id = row.modelId;
        initial.completedModelID = row.modelId;
        if (row.streamingProvider) {
            initial.diagnostics = StreamingDiagnostics{};
            initial.diagnostics->provider = *row.streamingProvider;
        }
        Harness h(initial);
        // The state still has its recording, but storing it yields no path, and that is what
        // counts as missing audio.
        if (!row.audio) h.spies->persistResult.reset();
        h.send(Feature::saveToHistory{});
        ASSERT_EQ(h.spies->savedRequests.size(), 1u);
        const auto& r = h.spies->savedRequests[0];
        EXPECT_EQ(r.diarizationStatus, row.status);
        EXPECT_EQ(r.diarizationErrorMessage, row.error);
        // Utterances are saved only with a ready status, so the "off" row, which has some, saves
        // none. The job id likewise goes along only while the status is pending.
        EXPECT_EQ(r.diarizedUtterances.has_value(), row.status == S::ready);
        EXPECT_EQ(r.diarizationJobId, row.status == S::pending ? row.jobId : std::nullopt);
        bool labelled = row.status == S::pending;
        // Pending is a promise that labelling follows, so it starts exactly for those rows; ready
        // and failed items start none.
        ASSERT_EQ(h.spies->labelings.size(), labelled ? 1u : 0u);
        if (labelled) {
            const auto& l = h.spies->labelings[0];
            EXPECT_EQ(l.historyItemId, kSession);
            // In the server job row there is no path, and labelling continues from the job id
            // alone.
            EXPECT_EQ(l.audioPath,
                      row.audio ? std::optional<std::string>("stored.wav") : std::nullopt);
            EXPECT_EQ(l.words, initial.segments);
            EXPECT_EQ(l.existingJobId, row.jobId);
            // Both ids come out the same because the test gives the current model and the
            // completed model one id.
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
