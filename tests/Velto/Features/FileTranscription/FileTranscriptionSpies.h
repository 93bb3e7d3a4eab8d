/*
 * Lets tests drive the file transcription feature against fake clients that record each call and
 * answer with values the test has set. The fixture builds a test store, whose setup hook calls
 * install to put the fakes in the store's dependencies. Each fake logs a comparable value in one
 * shared record, then returns, throws or waits as that record's fields say. Result fields are
 * mostly read without the mutex, so set them before starting the work that reads them. Tests then
 * compare the logged calls, through all or take, and look at the captured payloads.
 */
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "Velto/Features/FileTranscription/FileTranscriptionHandlers.h"
#include "runtime/AsyncStream.h"
#include "runtime/Dependencies.h"
#include "runtime/Store.h"
#include "runtime/TestStore.h"
#include "tests/support/Gate.h"

namespace velto::testing {

// The calls the spy clients record, each with the arguments that matter (files by name).
namespace call {
struct audioContentError {
    std::string file;
    bool operator==(const audioContentError&) const = default;
};
struct getMetadata {
    std::string file;
    bool operator==(const getMetadata&) const = default;
};
// The bin count takes part in equality, so an expected scan must name the resolution as well as
// the file.
struct scanWaveform {
    std::string file;
    int bins;
    bool operator==(const scanWaveform&) const = default;
};
struct model {
    bool operator==(const model&) const = default;
};
struct transcribe {
    std::string file, modelId;
    bool operator==(const transcribe&) const = default;
};
struct checkModelStatus {
    bool operator==(const checkModelStatus&) const = default;
};
struct getDownloadState {
    bool operator==(const getDownloadState&) const = default;
};
struct startDownload {
    bool operator==(const startDownload&) const = default;
};
struct observeDownloadState {
    bool operator==(const observeDownloadState&) const = default;
};
struct importAudio {
    std::string file;
    bool operator==(const importAudio&) const = default;
};
struct deleteAudio {
    std::string name;
    bool operator==(const deleteAudio&) const = default;
};
// Carries no request, so two of these are equal whatever was saved; the content is checked through
// the saved list. labelHistoryItem and copyToClipboard work the same way with labelled and copied.
struct saveTranscription {
    bool operator==(const saveTranscription&) const = default;
};
struct labelHistoryItem {
    bool operator==(const labelHistoryItem&) const = default;
};
struct copyToClipboard {
    bool operator==(const copyToClipboard&) const = default;
};

using Call =
    std::variant<audioContentError, getMetadata, scanWaveform, model, transcribe, checkModelStatus,
                 getDownloadState, startDownload, observeDownloadState, importAudio, deleteAudio,
                 saveTranscription, labelHistoryItem, copyToClipboard>;

// One printer for the whole variant, not a visit of every alternative per printed alternative.
inline void printCall(const Call& c, std::ostream* os) {
    // Indexed by the variant's index, so the order must match the alternatives of Call exactly:
    // transcribe is alternative 4 and names[4] is "transcribe". A new alternative needs its name
    // at the same position, or later calls print under the wrong name and the last one reads past
    // the end.
    static constexpr const char* names[] = {
        "audioContentError",    "getMetadata",      "scanWaveform",     "model",
        "transcribe",           "checkModelStatus", "getDownloadState", "startDownload",
        "observeDownloadState", "importAudio",      "deleteAudio",      "saveTranscription",
        "labelHistoryItem",     "copyToClipboard"};
    *os << names[c.index()];
    // The generic lambda catches alternatives without arguments, which print as a bare name. A new
    // call with arguments also lands there, silently losing them in the output, until it gets its
    // own overload.
    std::visit(rt::overloaded{
                   [&](const audioContentError& v) { *os << "(" << v.file << ")"; },
                   [&](const getMetadata& v) { *os << "(" << v.file << ")"; },
                   [&](const scanWaveform& v) { *os << "(" << v.file << ", " << v.bins << ")"; },
                   [&](const transcribe& v) { *os << "(" << v.file << ", " << v.modelId << ")"; },
                   [&](const importAudio& v) { *os << "(" << v.file << ")"; },
                   [&](const deleteAudio& v) { *os << "(" << v.name << ")"; },
                   [](const auto&) {},
               },
               c);
}

// For each alternative, which the test framework prints on its own.
template <class One>
    requires std::is_constructible_v<Call, One>
void PrintTo(const One& one, std::ostream* os) {
    printCall(Call(one), os);
}
}  // namespace call

using FileTranscriptionCall = call::Call;
using FileTranscriptionCalls = std::vector<FileTranscriptionCall>;

// Calls made on threads that race, in an order of their own: sorted by kind.
inline FileTranscriptionCalls sortedByKind(FileTranscriptionCalls calls) {
    // The sort is stable, so calls of one kind keep the order in which they were logged: scan b,
    // metadata a, scan a becomes metadata a, scan b, scan a. Racing calls of the same kind with
    // different arguments can therefore still differ between runs.
    std::ranges::stable_sort(calls, {}, &FileTranscriptionCall::index);
    return calls;
}

// Spy clients of the file transcription feature over one record: calls are logged in order,
// results are the fields below.
struct FileTranscriptionSpies {
    // Guards the call list and the saved, labelled and copied lists when the fakes append to them,
    // as effects may run on several threads. It isn't recursive, so log must not be called while
    // it is held.
    std::mutex mutex;
    FileTranscriptionCalls calls;

    std::optional<AudioFileError> contentError;
    std::optional<std::string> metadataError;
    std::optional<std::string> waveformError;
    // Returned with the scan only. getMetadata answers with fixed values, so changing this leaves
    // the metadata as it was.
    std::int64_t frames = 48'000;
    std::vector<double> progressSteps;  // reported by the waveform scan, in order
    // A file without an entry is scanned without waiting, so a test can hold one file back while
    // others finish.
    std::map<std::string, std::shared_ptr<Gate>> waveformGates;  // by file name

    ResolvedModel model{.id = "cloud/nova", .displayName = "Nova",
                        .provider = core::ModelProvider::cloud};
    ModelDownloadStateData downloadState{ModelDownloadStateData::ready{}};
    std::vector<ModelDownloadStateData> downloadStates;  // what observeDownloadState yields
    // Independent of the model field above: a test that changes the resolved model must change the
    // names here too if the two should agree.
    TranscriptionClientResult result{.text = "hello there", .model = "Nova",
                                     .modelId = "cloud/nova", .duration = 4.5,
                                     .language = "de", .provider = core::ModelProvider::cloud};
    std::optional<std::string> transcribeError;
    std::shared_ptr<Gate> transcribeGate;
    // The outer optional is empty until transcribe is called; the inner one is empty when the call
    // passed no language. This tells "not asked" apart from "asked without a language".
    std::optional<std::optional<std::string>> languageAsked;

    bool importFails = false;
    std::optional<std::string> saveError;
    std::vector<SaveTranscriptionRequest> saved;
    std::vector<SpeakerLabelingRequest> labelled;
    std::vector<std::string> copied;

    void log(FileTranscriptionCall call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    FileTranscriptionCalls all() {
        std::lock_guard lock(mutex);
        return calls;
    }
    // Empties the list while returning it, so the next take holds only calls made since this one,
    // whereas all leaves the record untouched.
    FileTranscriptionCalls take() {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }

    void install(rt::DependencyValues& d, const std::shared_ptr<FileTranscriptionSpies>& self);
};

inline void FileTranscriptionSpies::install(rt::DependencyValues& d,
                                            const std::shared_ptr<FileTranscriptionSpies>& self) {
    // The fakes hold the record weakly, so the store's dependencies don't keep it alive. Every
    // fake dereferences the locked pointer without a check, so the record must outlive all calls
    // made through the store.
    std::weak_ptr<FileTranscriptionSpies> weak = self;
    auto spy = [weak] { return weak.lock(); };
    using Path = std::filesystem::path;

    auto files = AudioFileClient::previewValue();
    files.audioContentError = [spy](const Path& p) {
        spy()->log(call::audioContentError{p.filename().string()});
        return spy()->contentError;
    };
    files.getMetadata = [spy](const Path& p) {
        // The local shared pointer keeps the record alive for the rest of the call, even if the
        // test lets go of it meanwhile.
        auto s = spy();
        s->log(call::getMetadata{p.filename().string()});
        if (s->metadataError) throw std::runtime_error(*s->metadataError);
        return AudioFileMetadata{p, 1.0, "WAV", 48'000, 1, 96'044, 768};
    };
    files.scanWaveform = [spy](const Path& p, int bins,
                               const std::function<void(double)>& progress) {
        auto s = spy();
        s->log(call::scanWaveform{p.filename().string(), bins});
        std::shared_ptr<Gate> gate;
        {
            // Only the lookup is done under the mutex. Waiting on the gate with it held would
            // block every other fake at its log call, and a test reading the calls as well.
            std::lock_guard lock(s->mutex);
            if (auto it = s->waveformGates.find(p.filename().string());
                it != s->waveformGates.end())
                gate = it->second;
        }
        if (gate) gate->wait();
        // Progress is reported before the error is thrown, so a failing scan still delivers all
        // its steps first.
        for (double step : s->progressSteps) progress(step);
        if (s->waveformError) throw std::runtime_error(*s->waveformError);
        // The bars tell which file they came from.
        double level = p.filename().string().size() / 100.0;
        // Each bar is the length of the file name over 100: "a.wav" gives 0.05 in every bin. Files
        // whose names are equally long get the same bars, so use names of different lengths to
        // tell them apart.
        return WaveformScan{std::vector<double>(static_cast<std::size_t>(bins), level), s->frames};
    };
    d.set<AudioFileClient>(files);

    auto transcription = TranscriptionClient::testValue();
    transcription.model = [spy] {
        spy()->log(call::model{});
        return spy()->model;
    };
    transcription.transcribe = [spy](const Path& p, const std::string& modelId,
                                     const std::optional<std::string>& language) {
        auto s = spy();
        s->log(call::transcribe{p.filename().string(), modelId});
        s->languageAsked = language;
        // The call is already logged and the language stored by now, so a test can check both
        // while the transcription is held. The error comes after the gate, which lets a failure be
        // held back too.
        if (s->transcribeGate) s->transcribeGate->wait();
        if (s->transcribeError) throw std::runtime_error(*s->transcribeError);
        return s->result;
    };
    d.set<TranscriptionClient>(transcription);

    auto model = ModelClient::testValue();
    model.checkModelStatus = [spy] { spy()->log(call::checkModelStatus{}); };
    model.getDownloadState = [spy] {
        spy()->log(call::getDownloadState{});
        return spy()->downloadState;
    };
    model.startDownload = [spy] { spy()->log(call::startDownload{}); };
    model.observeDownloadState = [spy] {
        auto s = spy();
        s->log(call::observeDownloadState{});
        auto [stream, continuation] = rt::AsyncStream<ModelDownloadStateData>::makeStream();
        // All states are yielded and the stream is finished before the caller receives it, so
        // observation ends by itself after the last state, or at once when downloadStates is
        // empty.
        for (const auto& state : s->downloadStates) continuation.yield(state);
        continuation.finish();
        return stream;
    };
    d.set<ModelClient>(model);

    auto storage = AudioStorageClient::testValue();
    storage.importAudio = [spy](const Path& p, const rt::Uuid&) -> std::optional<std::string> {
        auto s = spy();
        s->log(call::importAudio{p.filename().string()});
        if (s->importFails) return std::nullopt;
        // The stored name is derived from the source, "a.wav" becoming "stored-a.wav", so a later
        // deleteAudio call shows whether it was given the stored name or the original one.
        return "stored-" + p.filename().string();
    };
    storage.deleteAudio = [spy](const std::string& name) { spy()->log(call::deleteAudio{name}); };
    d.set<AudioStorageClient>(storage);

    auto history = HistoryClient::testValue();
    history.saveTranscription = [spy](const SaveTranscriptionRequest& r) {
        auto s = spy();
        s->log(call::saveTranscription{});
        // A failed save is still logged but adds nothing to saved, so the call list counts
        // attempts and saved counts successes.
        if (s->saveError) throw std::runtime_error(*s->saveError);
        std::lock_guard lock(s->mutex);
        s->saved.push_back(r);
    };
    d.set<HistoryClient>(history);

    SpeakerLabelingClient labeling;
    labeling.labelHistoryItem = [spy](const SpeakerLabelingRequest& r) {
        auto s = spy();
        s->log(call::labelHistoryItem{});
        std::lock_guard lock(s->mutex);
        s->labelled.push_back(r);
    };
    d.set<SpeakerLabelingClient>(labeling);

    auto clipboard = ClipboardClient::testValue();
    clipboard.copyToClipboard = [spy](const std::string& text) {
        auto s = spy();
        s->log(call::copyToClipboard{});
        std::lock_guard lock(s->mutex);
        s->copied.push_back(text);
    };
    d.set<ClipboardClient>(clipboard);
}

struct FileTranscriptionTest : ::testing::Test {
    using Feature = FileTranscriptionFeature;
    using Store = rt::TestStore<Feature>;
    std::shared_ptr<FileTranscriptionSpies> spies = std::make_shared<FileTranscriptionSpies>();
    // Declared after spies so that it is destroyed first, while the record its clients point to
    // still exists.
    std::unique_ptr<Store> store;

    Store& make(Feature::State state = {}) {
        // A second call replaces the store, which invalidates references returned earlier. The
        // record is shared by both stores, so calls logged through the first remain in it until
        // taken.
        store = std::make_unique<Store>(
            std::move(state), [this](rt::DependencyValues& d) { spies->install(d, spies); });
        return *store;
    }
    static std::shared_ptr<rt::PreferenceStore> defaults() { return rt::defaultAppStorage(); }
};

}  // namespace velto::testing
