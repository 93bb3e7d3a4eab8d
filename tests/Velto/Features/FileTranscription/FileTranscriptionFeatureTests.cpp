/*
 * Drives the file transcription feature through a test store, from the choice of a file to
 * recognition, the history save and speaker labelling. A test sends an action, then receives the
 * actions it sets off in order; a lambda edits the expected state, and a step without one expects
 * no change. Spies stand in for the clients: they give the answers a test has set and log the
 * calls made to them. The helpers follow the feature's own order: select, start,
 * receiveCompletion, then the save. Gates hold a decode, a recognition or a prediction in flight,
 * so that a clear, a cancel, another choice or a quit arrives while it runs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "Velto/Services/Transcription/DiarizationClient.h"
#include "runtime/PreferenceStore.h"
#include "tests/Sonaro/Diarizer/Offline/FakeDiarizerModels.h"
#include "tests/Sonaro/SonaroTestSupport.h"
#include "tests/Velto/Features/FileTranscription/FileTranscriptionSpies.h"
#include "tests/support/Wav.h"

using namespace velto;
using namespace velto::testing;
using Feature = FileTranscriptionFeature;
using S = Feature::State;
using Download = ModelDownloadStateData;
namespace fs = std::filesystem;

namespace {

const fs::path fileA = "/audio/a.wav";
const fs::path fileB = "/audio/second.m4a";

// The value depends on the length of the file name, so the two files have different waveforms:
// "a.wav" has 5 characters and gives 100 bars of 0.05, "second.m4a" has 10 and gives 0.10. A test
// that compares bars can therefore tell whose load reached the state.
std::vector<double> bars(const fs::path& p) {
    return std::vector<double>(100, p.filename().string().size() / 100.0);
}
// Only the path differs between files. The duration of 1.0 second matters beyond the metadata: it
// is the length a result falls back to when the recogniser reports none.
AudioFileMetadata metadataOf(const fs::path& p) {
    return AudioFileMetadata{p, 1.0, "WAV", 48'000, 1, 96'044, 768};
}

// The model the metadata load resolves for the option cards.
void receiveModel(rt::TestStore<Feature>& s) {
    // The expected model is copied from the store's own state, so this step accepts any model and
    // checks only that the action arrives and changes nothing else. Tests that care which model
    // was resolved check it through start or an explicit modelResolved.
    s.receive<Feature::modelResolved>([&](S& st) { st.model = s.state().model; });
}

// Selects `file` through validation and a successful metadata load.
void select(rt::TestStore<Feature>& s, const fs::path& file) {
    // Sending the choice changes no state by itself; the state moves only once validation has
    // answered with fileSelected. The lambdas below also write fields that may already hold their
    // value, so the helper works on a fresh store as well as over an earlier file, its result or a
    // load still under way. It does not touch isTranscribing, so it is not for a choice made
    // during a running transcription.
    s.send(Feature::selectFile{file});
    s.receive(Feature::_validateAndSelectFile{file});
    s.receive(Feature::fileSelected{file}, [&](S& st) {
        st.selectedFileURL = file;
        st.transcriptionResult.reset();
        st.errorMessage.reset();
        st.isLoadingMetadata = true;
        st.fileMetadata.reset();
        st.waveformData.clear();
    });
    // Puts back the 1.0 that an earlier load left behind. In a fresh store the progress is already
    // 0, which is why tests that spell out a first selection receive this action without a lambda.
    s.receive(Feature::loadMetadata{file}, [](S& st) { st.metadataProgress = 0; });
    receiveModel(s);
    s.receive(Feature::metadataLoaded{metadataOf(file), bars(file)}, [&](S& st) {
        st.fileMetadata = metadataOf(file);
        st.waveformData = bars(file);
        st.isLoadingMetadata = false;
        st.metadataProgress = 1.0;
    });
}

// The calls of a selection: the content check, then the metadata and waveform loads beside the
// model's resolution for the option cards, sorted by kind.
FileTranscriptionCalls checksOf(const std::string& name) {
    // The loads and the model's resolution run side by side, so their order in the log is not
    // fixed; callers sort the spies' log by kind before they compare it with this list. The 100 is
    // the number of bars asked for, the same count that bars returns.
    return {call::audioContentError{name}, call::getMetadata{name}, call::scanWaveform{name, 100},
            call::model{}};
}

// Matches the completion by its type alone, because its payload holds an id and a time that no
// test can predict.
bool isCompleted(const Feature::Action& a) {
    return std::holds_alternative<Feature::transcriptionCompleted>(a);
}

// The completion, whose result (a new id and the time) is checked by the caller.
void receiveCompletion(rt::TestStore<Feature>& s) {
    // Takes the result over from the store's state, so the comparison covers the other fields
    // while the result itself passes unchecked. The assertion after it makes sure that there is
    // one.
    s.receive(isCompleted, [&](S& st) {
        st.isTranscribing = false;
        st.transcriptionProgress = 1.0;
        st.transcriptionResult = s.state().transcriptionResult;
    });
    ASSERT_TRUE(s.state().transcriptionResult);
}

// Starts a transcription of the selected `file` and receives the model's resolution.
void start(rt::TestStore<Feature>& s, const fs::path& file, const ResolvedModel& model) {
    // Needs a selected file and no run in progress, since otherwise the send changes nothing. The
    // old error goes at once, so a retry after a failure needs no clearError first, and
    // transcribedFileURL records which file the run belongs to.
    s.send(Feature::startTranscription{}, [&](S& st) {
        st.isTranscribing = true;
        st.transcriptionProgress = 0;
        st.errorMessage.reset();
        st.transcribedFileURL = file;
    });
    // The model is resolved again for the run, apart from the resolution for the option cards, so
    // a run logs its own call::model. What follows, such as a wait for a download, sends no action
    // until the run completes or fails.
    s.receive(Feature::modelResolved{model}, [&](S& st) { st.model = model; });
}

// Selects `file` (its checks' calls checked and taken), transcribes it with the spies' model and
// receives the save its completion asks for.
void transcribeUpToTheSave(rt::TestStore<Feature>& s, FileTranscriptionSpies& spies,
                           const fs::path& file) {
    // Taking the calls of the selection empties the log, so a later take() in the calling test
    // returns only what the run and the save did.
    select(s, file);
    EXPECT_EQ(sortedByKind(spies.take()), checksOf(file.filename().string()));
    start(s, file, spies.model);
    receiveCompletion(s);
    s.receive(Feature::saveToHistory{});
}

}  // namespace

// A refused file takes the shown file and its result with it: the retry that follows has no
// earlier file to transcribe and store a second time.
TEST_F(FileTranscriptionTest, FilesAreCheckedByContentAndARefusalClearsWhatWasShown) {
    // The check is by content, so a name's extension plays no part.
    auto& s = make();
    select(s, "/audio/interview.opus");
    EXPECT_EQ(sortedByKind(spies->all()), checksOf("interview.opus"));
    start(s, "/audio/interview.opus", spies->model);
    receiveCompletion(s);
    s.receive(Feature::saveToHistory{});
    // Lets the save end before the next selection, so that the one stored item is counted at the
    // end and none of its work runs into the refusals below.
    s.settle();
    struct Row {
        AudioFileError::Kind kind;
        const char* message;
    };
    using K = AudioFileError::Kind;
    for (auto row : {Row{K::unsupportedFormat, "Unsupported audio format"},
                     Row{K::noAudioData, "No audio data found in file"},
                     Row{K::fileNotFound, "Audio file not found"}}) {
        SCOPED_TRACE(row.message);
        spies->contentError = AudioFileError(row.kind);
        s.send(Feature::selectFile{"/audio/notes.wav"});
        s.receive(Feature::_validateAndSelectFile{"/audio/notes.wav"});
        // The first row clears the file, figures and result of interview.opus. In the later rows
        // these fields are already empty and only the message and the refusal flag change.
        s.receive(Feature::fileSelectionFailed{row.message}, [&](S& st) {
            st.selectedFileURL.reset();
            st.fileMetadata.reset();
            st.waveformData.clear();
            st.transcriptionResult.reset();
            st.errorMessage = row.message;
            st.selectionRefused = true;
        });
        // The banner's retry.
        s.send(Feature::clearError{}, [](S& st) {
            st.errorMessage.reset();
            st.selectionRefused = false;
        });
        // No lambda, so no change is expected: the refusal left no selected file and the start has
        // nothing to work on. If the earlier file were still selected, this would run it again and
        // the count of saved items below would pass 1.
        s.send(Feature::startTranscription{});
    }
    s.finish();
    EXPECT_EQ(spies->saved.size(), 1u);
}

TEST_F(FileTranscriptionTest, MetadataFailuresEndInTheirMessageAndLeaveNoFigures) {
    struct Row {
        const char* name;
        // Sets up one cause of failure on new spies. The first two rows fail with the client's own
        // message, while the last two give frame counts that the feature judges itself: 0 frames
        // means no audio, and 40 are too few for 100 bars.
        std::function<void(FileTranscriptionSpies&)> arrange;
        std::string message;
    };
    const std::vector<Row> rows = {
        {"metadata unreadable", [](auto& sp) { sp.metadataError = "The file is damaged"; },
         "The file is damaged"},
        {"decode fails midway", [](auto& sp) { sp.waveformError = "Audio file not found"; },
         "Audio file not found"},
        {"no frames", [](auto& sp) { sp.frames = 0; }, "No audio data found in file"},
        {"fewer frames than bars", [](auto& sp) { sp.frames = 40; },
         "The file holds too little audio to show (40 samples; at least 100 are needed)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // New spies and a new store for the row, so that a cause arranged for one row does not
        // carry over into the next.
        spies = std::make_shared<FileTranscriptionSpies>();
        row.arrange(*spies);
        auto& s = make();
        s.send(Feature::selectFile{fileA});
        s.receive(Feature::_validateAndSelectFile{fileA});
        s.receive<Feature::fileSelected>([](S& st) {
            st.selectedFileURL = fileA;
            st.isLoadingMetadata = true;
        });
        s.receive(Feature::loadMetadata{fileA});
        receiveModel(s);
        // The file stays selected after a failed load; only the message and the loading flag
        // change. The two checks below make sure that no partial metadata or waveform was kept,
        // even in the rows where just one of the two loads fails.
        s.receive(Feature::metadataLoadFailed{row.message}, [&](S& st) {
            st.errorMessage = row.message;
            st.isLoadingMetadata = false;
        });
        EXPECT_FALSE(s.state().fileMetadata);
        EXPECT_TRUE(s.state().waveformData.empty());
        s.finish();
    }
}

TEST_F(FileTranscriptionTest, TheDecodeReportsItsProgressInWholePercents) {
    // Six steps lead to four reports. 0.001 and 0.004 both come to 0 percent and are reported once
    // as 0.0; 0.25 and 0.251 both come to 25 percent and are reported once as 0.25; 0.5 and 1.0
    // stand for themselves.
    spies->progressSteps = {0.001, 0.004, 0.25, 0.251, 0.5, 1.0};
    auto& s = make();
    s.send(Feature::selectFile{fileA});
    s.receive(Feature::_validateAndSelectFile{fileA});
    s.receive<Feature::fileSelected>([](S& st) {
        st.selectedFileURL = fileA;
        st.isLoadingMetadata = true;
    });
    s.receive(Feature::loadMetadata{fileA});
    receiveModel(s);
    // The first report, 0.0, is an action of its own although the progress already is 0 and the
    // state does not change.
    for (double step : {0.0, 0.25, 0.5, 1.0})
        s.receive(Feature::metadataProgress{step}, [&](S& st) { st.metadataProgress = step; });
    // The progress is not written here because the last report has already brought it to 1.0.
    s.receive<Feature::metadataLoaded>([](S& st) {
        st.fileMetadata = metadataOf(fileA);
        st.waveformData = bars(fileA);
        st.isLoadingMetadata = false;
    });
    s.finish();
}

TEST_F(FileTranscriptionTest, ASecondFileClearsTheFirstFiguresAndItsLoadReplacesTheFirstLoad) {
    auto& s = make();
    // A complete first selection is needed so that there are figures on show for the next choice
    // to clear.
    select(s, fileB);
    // The first file's decode is slow; the second choice arrives while it runs.
    auto gate = std::make_shared<Gate>();
    // The gate is keyed by file name, so it holds only the decode of a.wav; the second load of
    // second.m4a passes freely and can finish first.
    spies->waveformGates["a.wav"] = gate;
    s.send(Feature::selectFile{fileA});
    s.receive(Feature::_validateAndSelectFile{fileA});
    s.receive(Feature::fileSelected{fileA}, [](S& st) {
        st.selectedFileURL = fileA;
        st.isLoadingMetadata = true;
        st.fileMetadata.reset();  // the earlier file's figures go with its selection
        st.waveformData.clear();
    });
    s.receive(Feature::loadMetadata{fileA}, [](S& st) { st.metadataProgress = 0; });
    receiveModel(s);
    // This selection arrives while isLoadingMetadata is still true from a.wav. It ends with the
    // figures of second.m4a, although the decode of a.wav has not returned.
    select(s, fileB);
    gate->release();  // the first load ends now, after it was replaced: its result is dropped
    s.finish();
    // Bars of 0.10 belong to second.m4a; bars of 0.05 here would mean that the replaced load had
    // written its result after all.
    EXPECT_EQ(s.state().waveformData, bars(fileB));
    EXPECT_EQ(s.state().fileMetadata, metadataOf(fileB));
}

TEST_F(FileTranscriptionTest, ClearingTheSelectionCancelsALoadAndEmptiesTheWindow) {
    auto gate = std::make_shared<Gate>();
    spies->waveformGates["a.wav"] = gate;
    auto& s = make();
    s.send(Feature::selectFile{fileA});
    s.receive(Feature::_validateAndSelectFile{fileA});
    s.receive<Feature::fileSelected>([](S& st) {
        st.selectedFileURL = fileA;
        st.isLoadingMetadata = true;
    });
    s.receive(Feature::loadMetadata{fileA});
    receiveModel(s);
    // Only the file and the loading flag change, because the held decode has not delivered any
    // figures yet. After the release no metadataLoaded is received: the load was cancelled
    // together with the selection.
    s.send(Feature::clearSelection{}, [](S& st) {
        st.selectedFileURL.reset();
        st.isLoadingMetadata = false;
    });
    gate->release();
    s.finish();
}

// Clear while the server still works on the file: its answer comes after the window was
// emptied, and neither stands under the drop zone nor goes to the history.
TEST_F(FileTranscriptionTest, ClearingTheSelectionEndsARunningTranscription) {
    spies->transcribeGate = std::make_shared<Gate>();
    auto& s = make();
    select(s, fileA);
    start(s, fileA, spies->model);
    // Waits until the recogniser has really been called. Without this the clear could come before
    // the call, and the test would not cover an answer that arrives late.
    ASSERT_TRUE(spies->transcribeGate->awaitArrivals());
    s.send(Feature::clearSelection{}, [](S& st) {
        st.selectedFileURL.reset();
        st.fileMetadata.reset();
        st.waveformData.clear();
        st.isTranscribing = false;
    });
    spies->transcribeGate->release();  // the recogniser answers now
    s.finish();
    EXPECT_FALSE(s.state().transcriptionResult);
    EXPECT_TRUE(spies->saved.empty());
    // The next file is transcribed as usual.
    spies->transcribeGate.reset();
    select(s, fileB);
    start(s, fileB, spies->model);
    receiveCompletion(s);
    s.receive(Feature::saveToHistory{});
    s.finish();
    ASSERT_EQ(spies->saved.size(), 1u);
    EXPECT_EQ(spies->saved[0].audioFilePath, "stored-second.m4a");
}

TEST_F(FileTranscriptionTest, BindingsWriteTheirFieldOnly) {
    auto& s = make();
    s.send(Feature::binding{Feature::Field::isDraggingOver, true},
           [](S& st) { st.isDraggingOver = true; });
    s.send(Feature::binding{Feature::Field::showFilePicker, true},
           [](S& st) { st.showFilePicker = true; });
    s.send(Feature::binding{Feature::Field::isDraggingOver, false},
           [](S& st) { st.isDraggingOver = false; });
    // A failure can be reported while nothing runs. isTranscribing is already false, so the
    // message is the only field that changes.
    s.send(Feature::transcriptionFailed{"The panel could not open"}, [](S& st) {
        st.errorMessage = "The panel could not open";
    });
    s.send(Feature::clearError{}, [](S& st) { st.errorMessage.reset(); });
    // Nothing to transcribe, copy or save yet.
    s.send(Feature::startTranscription{});
    s.send(Feature::copyResult{});
    s.send(Feature::saveToHistory{});
    s.finish();
    EXPECT_TRUE(spies->all().empty());
}

// The model wait before recognition, by model and download states.
TEST_F(FileTranscriptionTest, TheModelWaitEndsInRecognitionOrTheDownloadFailure) {
    const ResolvedModel local{.id = "local/parakeet-tdt-0.6b-v2", .displayName = "Parakeet",
                              .provider = core::ModelProvider::parakeet};
    struct Row {
        const char* name;
        ResolvedModel model;
        // The state the model client reports when asked once, before any download. Ready leads
        // straight to recognition, while idle starts a download and opens the stream. A cloud
        // model is never checked, so its idle has no effect.
        Download state;
        // What the stream then delivers, in order. Downloading, unknown and idle keep the wait
        // going; only ready or failed ends it.
        std::vector<Download> states;
        // The message shown when the wait fails, empty when the run should complete. The user sees
        // the general text "Model download failed", not the "disk full" carried by the state.
        std::optional<std::string> failure;
        FileTranscriptionCalls calls;
    };
    const std::vector<Row> rows = {
        {"cloud: no model-client call", spies->model, Download{Download::idle{}}, {}, std::nullopt,
         {call::model{}, call::transcribe{"a.wav", "cloud/nova"}}},
        {"on-device model ready", local, Download{Download::ready{}}, {}, std::nullopt,
         {call::model{}, call::checkModelStatus{}, call::getDownloadState{},
          call::transcribe{"a.wav", local.id}}},
        {"downloads, then ready", local, Download{Download::idle{}},
         {Download{Download::downloading{}}, Download{Download::unknown{}},
          Download{Download::idle{}}, Download{Download::ready{}}},
         std::nullopt,
         {call::model{}, call::checkModelStatus{}, call::getDownloadState{}, call::startDownload{},
          call::observeDownloadState{}, call::transcribe{"a.wav", local.id}}},
        {"download fails", local, Download{Download::idle{}},
         {Download{Download::downloading{}}, Download{Download::failed{"disk full"}}},
         "Model download failed",
         {call::model{}, call::checkModelStatus{}, call::getDownloadState{}, call::startDownload{},
          call::observeDownloadState{}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        spies = std::make_shared<FileTranscriptionSpies>();
        spies->model = row.model;
        spies->downloadState = row.state;
        spies->downloadStates = row.states;
        // With saving switched off the completion asks for no saveToHistory, so a successful run
        // ends at its completion and the expected calls end at transcribe, with no import or save
        // after it.
        defaults()->set("saveToHistory", rt::PreferenceValue(false));
        auto& s = make();
        select(s, fileA);
        EXPECT_EQ(sortedByKind(spies->take()), checksOf("a.wav"));
        s.send(Feature::startTranscription{}, [](S& st) {
            st.isTranscribing = true;
            st.transcribedFileURL = fileA;
        });
        s.receive(Feature::modelResolved{row.model}, [&](S& st) { st.model = row.model; });
        if (row.failure) {
            s.receive(Feature::transcriptionFailed{*row.failure}, [&](S& st) {
                st.isTranscribing = false;
                st.errorMessage = row.failure;
            });
        } else {
            receiveCompletion(s);
        }
        s.finish();
        auto calls = spies->take();
        // The download runs beside the wait, so its start may come after the stream opens.
        if (calls.size() > 4 && calls[3] == FileTranscriptionCall{call::observeDownloadState{}})
            std::swap(calls[3], calls[4]);
        EXPECT_EQ(calls, row.calls);
    }
}

// The language and the length are the recogniser's, else the chosen language and the file's
// measured length.
TEST_F(FileTranscriptionTest, TheResultKeepsTheRecognisersLanguageAndLengthElseTheChosenOnes) {
    struct Row {
        const char* chosen;
        const char* recognised;
        // The language passed to the recogniser. An empty preference is passed as no language at
        // all, not as an empty string.
        std::optional<std::string> asked;
        std::optional<std::string> kept;
        // The saved item holds a plain string, so a result without a language is stored as ""
        // where the result itself holds nullopt.
        std::string stored;
        // The length the recogniser reports. Only the last row changes it, to 0, which counts as
        // not reported: the result and the saved item then take the 1.0 second measured from the
        // file.
        double reportedSeconds = 4.5;
        double keptSeconds = 4.5;
    };
    for (const auto& row : {Row{"", "de", std::nullopt, "de", "de"},
                            Row{"fr", "", "fr", "fr", "fr"},
                            Row{"", "", std::nullopt, std::nullopt, ""},
                            Row{"es", "es", "es", "es", "es"},
                            Row{"es", "es", "es", "es", "es", 0, metadataOf(fileA).duration}}) {
        SCOPED_TRACE(std::string(row.chosen) + "/" + row.recognised);
        spies = std::make_shared<FileTranscriptionSpies>();
        spies->result.language = row.recognised;
        spies->result.duration = row.reportedSeconds;
        defaults()->set("selectedLanguage", rt::PreferenceValue(std::string(row.chosen)));
        auto& s = make();
        select(s, fileA);
        start(s, fileA, spies->model);
        receiveCompletion(s);
        s.receive(Feature::saveToHistory{});
        s.finish();
        // The spy's value is an optional within an optional, which keeps "never asked" apart from
        // "asked without a language". Wrapping row.asked makes the row with no language demand
        // that the call was really made.
        EXPECT_EQ(spies->languageAsked, std::make_optional(row.asked));
        const auto& result = *s.state().transcriptionResult;
        EXPECT_EQ(result.language, row.kept);
        EXPECT_EQ(result.text, "hello there");
        EXPECT_EQ(result.duration, row.keptSeconds);
        EXPECT_EQ(result.modelId, "cloud/nova");
        ASSERT_EQ(spies->saved.size(), 1u);
        EXPECT_EQ(spies->saved[0].language, row.stored);
        // The saved item takes over the id of the result on screen, so both name the same
        // transcription.
        EXPECT_EQ(spies->saved[0].id, result.id);
        EXPECT_EQ(spies->saved[0].duration, row.keptSeconds);
    }
}

// Another file chosen while the first one is being transcribed ends that transcription as Clear
// does: the first file's answer neither stands beside the second file nor is stored, and the
// second file's own transcription stores its text with its audio.
TEST_F(FileTranscriptionTest, ChoosingAnotherFileEndsTheRunningTranscription) {
    spies->transcribeGate = std::make_shared<Gate>();
    auto& s = make();
    select(s, fileA);
    EXPECT_EQ(sortedByKind(spies->take()), checksOf("a.wav"));
    start(s, fileA, spies->model);
    ASSERT_TRUE(spies->transcribeGate->awaitArrivals());
    s.send(Feature::selectFile{fileB});
    s.receive(Feature::_validateAndSelectFile{fileB});
    // Unlike the select helper, this step also expects isTranscribing to fall to false: choosing
    // the file is what ends the run, before the new file's figures have loaded.
    s.receive(Feature::fileSelected{fileB}, [](S& st) {
        st.selectedFileURL = fileB;
        st.isLoadingMetadata = true;
        st.fileMetadata.reset();
        st.waveformData.clear();
        st.isTranscribing = false;
    });
    s.receive(Feature::loadMetadata{fileB}, [](S& st) { st.metadataProgress = 0; });
    receiveModel(s);
    s.receive(Feature::metadataLoaded{metadataOf(fileB), bars(fileB)}, [](S& st) {
        st.fileMetadata = metadataOf(fileB);
        st.waveformData = bars(fileB);
        st.isLoadingMetadata = false;
        st.metadataProgress = 1.0;
    });
    spies->transcribeGate->release();  // the first file's recogniser answers now
    s.finish();
    EXPECT_FALSE(s.state().transcriptionResult);
    // The log holds two model calls, one from the start for a.wav and one for the option cards of
    // the second selection. There is no importAudio or saveTranscription for a.wav, so its late
    // answer went nowhere.
    EXPECT_EQ(sortedByKind(spies->take()),
              (FileTranscriptionCalls{call::audioContentError{"second.m4a"},
                                      call::getMetadata{"second.m4a"},
                                      call::scanWaveform{"second.m4a", 100}, call::model{},
                                      call::model{}, call::transcribe{"a.wav", "cloud/nova"}}));
    spies->transcribeGate.reset();
    spies->result.text = "the second file";
    start(s, fileB, spies->model);
    receiveCompletion(s);
    s.receive(Feature::saveToHistory{});
    s.finish();
    // This log is compared unsorted, because the steps of a run follow one another: the model, the
    // recognition, the copy of the audio, then the save that refers to that copy.
    EXPECT_EQ(spies->take(),
              (FileTranscriptionCalls{call::model{}, call::transcribe{"second.m4a", "cloud/nova"},
                                      call::importAudio{"second.m4a"},
                                      call::saveTranscription{}}));
    ASSERT_EQ(spies->saved.size(), 1u);
    EXPECT_EQ(spies->saved[0].text, "the second file");
    EXPECT_EQ(spies->saved[0].audioFilePath, "stored-second.m4a");
}

TEST_F(FileTranscriptionTest, AFailedSaveIsShownAndLeavesNothingStoredHalfway) {
    spies->saveError = "disk I/O error";
    defaults()->set("speakerLabelingEnabled", rt::PreferenceValue(true));
    auto& s = make();
    transcribeUpToTheSave(s, *spies, fileA);
    const std::string message = "Failed to save to history: disk I/O error";
    s.receive(Feature::historySaveFailed{message}, [&](S& st) { st.errorMessage = message; });
    s.finish();
    // The audio is copied before the item is saved, so a failed save leaves a copy that no item
    // refers to. The closing deleteAudio removes it, under its stored name and not that of the
    // user's file.
    EXPECT_EQ(spies->take(),
              (FileTranscriptionCalls{call::model{}, call::transcribe{"a.wav", "cloud/nova"},
                                      call::importAudio{"a.wav"}, call::saveTranscription{},
                                      call::deleteAudio{"stored-a.wav"}}));
    EXPECT_TRUE(spies->saved.empty());
    EXPECT_TRUE(spies->labelled.empty());
    // The text stays on screen to be copied.
    EXPECT_TRUE(s.state().transcriptionResult);
}

// The file may be moved, deleted or unreadable by the time the result is saved: its text is kept.
TEST_F(FileTranscriptionTest, AFileWhoseAudioCannotBeStoredIsSavedWithoutIt) {
    using Status = DiarizationStatus;
    struct Row {
        bool labeling;
        Status status;
        std::optional<std::string> message;
    };
    for (const auto& row : {Row{true, Status::failed, "Missing audio file."},
                            Row{false, Status::notRequested, std::nullopt}}) {
        SCOPED_TRACE(row.labeling ? "labelling on" : "labelling off");
        spies = std::make_shared<FileTranscriptionSpies>();
        spies->importFails = true;
        spies->result.text = "kept without its audio";
        // One segment gives the cloud result its timestamps. Labelling can then fail only for want
        // of audio, which is the message the first row expects.
        spies->result.segments = std::vector<core::TranscriptionSegment>(1);
        defaults()->set("speakerLabelingEnabled", rt::PreferenceValue(row.labeling));
        auto& s = make();
        transcribeUpToTheSave(s, *spies, fileA);
        s.finish();
        // No deleteAudio follows here, unlike after a failed save: the import itself failed, so
        // there is no copy to remove.
        EXPECT_EQ(spies->take(),
                  (FileTranscriptionCalls{call::model{}, call::transcribe{"a.wav", "cloud/nova"},
                                          call::importAudio{"a.wav"}, call::saveTranscription{}}));
        ASSERT_EQ(spies->saved.size(), 1u);
        EXPECT_EQ(spies->saved[0].text, "kept without its audio");
        EXPECT_EQ(spies->saved[0].audioFilePath, std::nullopt);
        EXPECT_EQ(spies->saved[0].diarizationStatus, row.status);
        EXPECT_EQ(spies->saved[0].diarizationErrorMessage, row.message);
        EXPECT_TRUE(spies->labelled.empty());
        // The missing audio is noted on the saved item, and only where labelling was wanted. The
        // window shows no error, since the text itself was stored.
        EXPECT_FALSE(s.state().errorMessage);
    }
}

TEST_F(FileTranscriptionTest, TheSpeakerLabellingStatusOfASave) {
    using Status = DiarizationStatus;
    auto result = [](core::ModelProvider provider, std::string modelId) {
        TranscriptionResult r;
        r.provider = provider;
        r.modelId = std::move(modelId);
        return r;
    };
    const auto cloud = result(core::ModelProvider::cloud, "cloud/nova");
    const auto local = result(core::ModelProvider::parakeet, "local/parakeet-tdt-0.6b-v2");
    auto withUtterances = cloud;
    withUtterances.diarizedUtterances = std::vector<core::DiarizedUtterance>(1);
    auto withJob = cloud;
    withJob.diarizationJobId = "job-7";
    auto withWords = cloud;
    withWords.segments = std::vector<core::TranscriptionSegment>(1);
    // Has no words, just like the plain cloud result, and differs from it only in its model id.
    // That id alone turns "Missing timestamps." into pending.
    const auto sarvam = result(core::ModelProvider::cloud, "cloud/s1");
    const std::optional<std::string> audio = "stored.wav";
    struct Row {
        const char* name;
        TranscriptionResult r;
        std::optional<std::string> audio;
        bool labeling;
        filetx::SaveDecision expected;
    };
    // The rows show which condition wins. Utterances or a job from the server decide even with
    // labelling off and no audio. After them labelling off gives notRequested, then missing audio
    // fails, and only then does it matter whether a cloud result has words. An on-device result is
    // pending without any.
    const std::vector<Row> rows = {
        {"utterances from the server", withUtterances, std::nullopt, false, {Status::ready}},
        {"a server job", withJob, std::nullopt, false, {Status::pending}},
        {"labelling off", cloud, audio, false, {Status::notRequested}},
        {"no audio", local, std::nullopt, true, {Status::failed, "Missing audio file."}},
        {"cloud with words", withWords, audio, true, {Status::pending}},
        {"on-device", local, audio, true, {Status::pending}},
        {"server labels from audio", sarvam, audio, true, {Status::pending}},
        {"cloud without words", cloud, audio, true, {Status::failed, "Missing timestamps."}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(filetx::saveDecision(row.r, row.audio, row.labeling), row.expected) << row.name;
}

TEST_F(FileTranscriptionTest, APendingSaveAsksForLabelsWithTheStoredAudio) {
    spies->model = {.id = "local/parakeet-tdt-0.6b-v2", .displayName = "Parakeet",
                    .provider = core::ModelProvider::parakeet};
    spies->result.provider = core::ModelProvider::parakeet;
    // The padding is deliberate: the saved item and the labelling request must both carry the id
    // without the spaces around it.
    spies->result.modelId = " local/parakeet-tdt-0.6b-v2 ";
    spies->result.segments = std::vector<core::TranscriptionSegment>(1);
    defaults()->set("speakerLabelingEnabled", rt::PreferenceValue(true));
    auto& s = make();
    select(s, fileA);
    start(s, fileA, spies->model);
    receiveCompletion(s);
    s.receive(Feature::saveToHistory{});
    s.finish();
    ASSERT_EQ(spies->saved.size(), 1u);
    ASSERT_EQ(spies->labelled.size(), 1u);
    const auto& saved = spies->saved[0];
    const auto& asked = spies->labelled[0];
    EXPECT_EQ(saved.diarizationStatus, DiarizationStatus::pending);
    EXPECT_EQ(saved.modelId, "local/parakeet-tdt-0.6b-v2");
    // The request names the item just saved, so the labels can be written back to it, and points
    // to the stored copy of the audio, not to the file the user chose.
    EXPECT_EQ(asked.historyItemId, *saved.id);
    EXPECT_EQ(asked.audioPath, "stored-a.wav");
    EXPECT_EQ(asked.provider, "parakeet");
    EXPECT_EQ(asked.language, "de");
    EXPECT_EQ(asked.timingModelId, "local/parakeet-tdt-0.6b-v2");
}

TEST_F(FileTranscriptionTest, FailuresCancellationAndCopy) {
    spies->transcribeError = "The server refused the upload";
    auto& s = make();
    select(s, fileA);
    start(s, fileA, spies->model);
    s.receive(Feature::transcriptionFailed{"The server refused the upload"}, [](S& st) {
        st.isTranscribing = false;
        st.errorMessage = "The server refused the upload";
    });
    // A cancelled run reports nothing, whatever its recogniser does afterwards.
    spies->transcribeError.reset();
    spies->transcribeGate = std::make_shared<Gate>();
    // The file is still selected after the failure, so the run can be started again without a new
    // selection; start also expects the old message to go.
    start(s, fileA, spies->model);
    s.send(Feature::startTranscription{});  // one run at a time
    ASSERT_TRUE(spies->transcribeGate->awaitArrivals());
    s.send(Feature::cancelTranscription{}, [](S& st) { st.isTranscribing = false; });
    spies->transcribeGate->release();
    // Lets the released call of the cancelled run end before the gate is dropped and a new run
    // starts. An action from it would have no matching receive here.
    s.settle();
    spies->transcribeGate.reset();
    start(s, fileA, spies->model);
    receiveCompletion(s);
    s.receive(Feature::saveToHistory{});
    s.send(Feature::copyResult{});
    s.finish();
    EXPECT_EQ(spies->copied, std::vector<std::string>{"hello there"});
}

// The labelling that follows an on-device transcription's save runs the device's diarizer over
// the stored recording; a quit in the middle of it stops the diarizer within a batch, leaves the
// item pending and shows no failure.
TEST_F(FileTranscriptionTest, AQuitWhileTheDeviceLabelsSpeakersLeavesTheItemPendingUnreported) {
    using sonaro::testing::FakePredictions;
    sonaro::testing::FakeDiarizerKinds kinds;
    sonaro::testing::TempDir dir;
    const auto models = dir.path() / "Models";
    sonaro::testing::writeFakeDiarizerModels(models);
    LocalOfflineDiarizerLoader loader(
        [models] { return sonaro::testing::preparedFakeDiarizer(models); });
    // Carries the name under which the spies store a.wav. The path lookup set up below joins that
    // name to this directory, so the diarizer reads this recording.
    const auto recording = dir.path() / "stored-a.wav";
    writeMonoWav16(recording,
                   sonaro::testing::conversation(sonaro::testing::alternatingVoices(30, 10.0)),
                   16000);

    spies->model = {.id = "local/parakeet-tdt-0.6b-v2", .displayName = "Parakeet",
                    .provider = core::ModelProvider::parakeet};
    spies->result.provider = core::ModelProvider::parakeet;
    spies->result.modelId = "local/parakeet-tdt-0.6b-v2";
    spies->result.segments =
        std::vector<core::TranscriptionSegment>{{rt::Uuid(), "hello", 0.5, 1.0, 0.9}};
    defaults()->set("speakerLabelingEnabled", rt::PreferenceValue(true));
    std::mutex mutex;
    std::vector<DiarizationStatus> written;
    // Builds the store by hand because the labelling clients must be the live ones. The spies are
    // installed first, and the lines after it take two of their clients and replace one call in
    // each. The lambdas refer to dir, mutex and written, so no effect may still use them when the
    // test body ends.
    store = std::make_unique<Store>(S{}, [&](rt::DependencyValues& d) {
        spies->install(d, spies);
        // This is a copy, so the changed client has to be set again before the store sees the new
        // call.
        auto storage = d.get<AudioStorageClient>();
        storage.resolveAudioURL = [&](const std::string& name) -> std::optional<fs::path> {
            return dir.path() / name;
        };
        d.set<AudioStorageClient>(storage);
        auto history = d.get<HistoryClient>();
        history.updateDiarization = [&](const rt::Uuid&, DiarizationStatus status,
                                        const std::optional<std::vector<core::DiarizedUtterance>>&,
                                        const std::optional<std::string>&) {
            // The status is written from the labelling effect and not from the test body, so the
            // list is guarded.
            std::lock_guard lock(mutex);
            written.push_back(status);
        };
        d.set<HistoryClient>(history);
        d.set<DiarizationClient>(DiarizationClient::live(loader));
        d.set<SpeakerLabelingClient>(SpeakerLabelingClient::liveValue());
    });
    auto& s = *store;
    // The third segmentation prediction (after the load's and the run's warm-ups) is the first
    // batch of windows; the quit comes while the diarizer holds it.
    Gate firstBatch;
    // The counts must start at zero before the models load, or the third segmentation prediction
    // would not be the one that is held.
    FakePredictions::reset();
    FakePredictions::after = [&](std::string_view kind, int n) {
        if (kind == "segmentation" && n == 3) firstBatch.wait();
    };
    select(s, fileA);
    start(s, fileA, spies->model);
    receiveCompletion(s);
    s.receive(Feature::saveToHistory{});
    // Waits until the diarizer is inside its first batch, so that the quit falls in the middle of
    // the work and not before it.
    ASSERT_TRUE(firstBatch.awaitArrivals());
    s.cancelEffects();
    firstBatch.release();
    s.finish();
    // The hook is static and refers to firstBatch, a local of this test, so it has to be cleared
    // before the body returns.
    FakePredictions::after = nullptr;
    // No prediction may follow the held one: a fourth would mean that the diarizer went on to
    // another batch after the quit.
    EXPECT_LE(FakePredictions::segmentation, 3);
    // Pending is the only status written. A quit that was taken for a failure would add failed to
    // the list, and a run that went on to its end would add ready.
    EXPECT_EQ(written, std::vector<DiarizationStatus>{DiarizationStatus::pending});
    EXPECT_FALSE(s.state().errorMessage);
    EXPECT_EQ(spies->saved.size(), 1u);
}
