#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Velto/Features/FileTranscription/FileTranscriptionHandlers.h"
#include "runtime/AsyncStream.h"
#include "runtime/Dependencies.h"
#include "runtime/TestStore.h"
#include "tests/support/Gate.h"

namespace velto::testing {

// Spy clients of the file transcription feature over one record: calls are logged in order,
// results are the fields below.
struct FileTranscriptionSpies {
    std::mutex mutex;
    std::vector<std::string> calls;

    std::optional<AudioFileError> contentError;
    std::optional<std::string> metadataError;
    std::optional<std::string> waveformError;
    std::int64_t frames = 48'000;
    std::vector<double> progressSteps;  // reported by the waveform scan, in order
    std::map<std::string, std::shared_ptr<Gate>> waveformGates;  // by file name

    ResolvedModel model{.id = "cloud/nova", .displayName = "Nova",
                        .provider = core::ModelProvider::cloud};
    ModelDownloadStateData downloadState{ModelDownloadStateData::ready{}};
    std::vector<ModelDownloadStateData> downloadStates;  // what observeDownloadState yields
    TranscriptionClientResult result{.text = "hello there", .model = "Nova",
                                     .modelId = "cloud/nova", .duration = 4.5,
                                     .language = "de", .provider = core::ModelProvider::cloud};
    std::optional<std::string> transcribeError;
    std::shared_ptr<Gate> transcribeGate;
    std::optional<std::optional<std::string>> languageAsked;

    bool importFails = false;
    std::optional<std::string> saveError;
    std::vector<SaveTranscriptionRequest> saved;
    std::vector<SpeakerLabelingRequest> labelled;
    std::vector<std::string> copied;

    void log(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return calls;
    }

    void install(rt::DependencyValues& d, const std::shared_ptr<FileTranscriptionSpies>& self);
};

inline void FileTranscriptionSpies::install(rt::DependencyValues& d,
                                            const std::shared_ptr<FileTranscriptionSpies>& self) {
    std::weak_ptr<FileTranscriptionSpies> weak = self;
    auto spy = [weak] { return weak.lock(); };
    using Path = std::filesystem::path;

    auto files = AudioFileClient::previewValue();
    files.audioContentError = [spy](const Path& p) {
        spy()->log("audioFile.audioContentError(" + p.filename().string() + ")");
        return spy()->contentError;
    };
    files.getMetadata = [spy](const Path& p) {
        auto s = spy();
        s->log("audioFile.getMetadata(" + p.filename().string() + ")");
        if (s->metadataError) throw std::runtime_error(*s->metadataError);
        return AudioFileMetadata{p, 1.0, "WAV", 48'000, 1, 96'044, 768};
    };
    files.scanWaveform = [spy](const Path& p, int bins,
                               const std::function<void(double)>& progress) {
        auto s = spy();
        s->log("audioFile.scanWaveform(" + p.filename().string() + ", " + std::to_string(bins) +
               ")");
        std::shared_ptr<Gate> gate;
        {
            std::lock_guard lock(s->mutex);
            if (auto it = s->waveformGates.find(p.filename().string());
                it != s->waveformGates.end())
                gate = it->second;
        }
        if (gate) gate->wait();
        for (double step : s->progressSteps) progress(step);
        if (s->waveformError) throw std::runtime_error(*s->waveformError);
        // The bars tell which file they came from.
        double level = p.filename().string().size() / 100.0;
        return WaveformScan{std::vector<double>(static_cast<std::size_t>(bins), level), s->frames};
    };
    d.set<AudioFileClient>(files);

    auto transcription = TranscriptionClient::testValue();
    transcription.model = [spy] {
        spy()->log("transcription.model");
        return spy()->model;
    };
    transcription.transcribe = [spy](const Path& p, const std::string& modelId,
                                     const std::optional<std::string>& language) {
        auto s = spy();
        s->log("transcription.transcribe(" + p.filename().string() + ", " + modelId + ")");
        s->languageAsked = language;
        if (s->transcribeGate) s->transcribeGate->wait();
        if (s->transcribeError) throw std::runtime_error(*s->transcribeError);
        return s->result;
    };
    d.set<TranscriptionClient>(transcription);

    auto model = ModelClient::testValue();
    model.checkModelStatus = [spy] { spy()->log("model.checkModelStatus"); };
    model.getDownloadState = [spy] {
        spy()->log("model.getDownloadState");
        return spy()->downloadState;
    };
    model.startDownload = [spy] { spy()->log("model.startDownload"); };
    model.observeDownloadState = [spy] {
        auto s = spy();
        s->log("model.observeDownloadState");
        auto [stream, continuation] = rt::AsyncStream<ModelDownloadStateData>::makeStream();
        for (const auto& state : s->downloadStates) continuation.yield(state);
        continuation.finish();
        return stream;
    };
    d.set<ModelClient>(model);

    auto storage = AudioStorageClient::testValue();
    storage.importAudio = [spy](const Path& p, const rt::Uuid&) -> std::optional<std::string> {
        auto s = spy();
        s->log("audioStorage.importAudio(" + p.filename().string() + ")");
        if (s->importFails) return std::nullopt;
        return "stored-" + p.filename().string();
    };
    storage.deleteAudio = [spy](const std::string& name) {
        spy()->log("audioStorage.deleteAudio(" + name + ")");
    };
    d.set<AudioStorageClient>(storage);

    auto history = HistoryClient::testValue();
    history.saveTranscription = [spy](const SaveTranscriptionRequest& r) {
        auto s = spy();
        s->log("history.saveTranscription");
        if (s->saveError) throw std::runtime_error(*s->saveError);
        std::lock_guard lock(s->mutex);
        s->saved.push_back(r);
    };
    d.set<HistoryClient>(history);

    SpeakerLabelingClient labeling;
    labeling.labelHistoryItem = [spy](const SpeakerLabelingRequest& r) {
        auto s = spy();
        s->log("speakerLabeling.labelHistoryItem");
        std::lock_guard lock(s->mutex);
        s->labelled.push_back(r);
    };
    d.set<SpeakerLabelingClient>(labeling);

    auto clipboard = ClipboardClient::testValue();
    clipboard.copyToClipboard = [spy](const std::string& text) {
        auto s = spy();
        s->log("clipboard.copyToClipboard");
        std::lock_guard lock(s->mutex);
        s->copied.push_back(text);
    };
    d.set<ClipboardClient>(clipboard);
}

struct FileTranscriptionTest : ::testing::Test {
    using Feature = FileTranscriptionFeature;
    using Store = rt::TestStore<Feature>;
    std::shared_ptr<FileTranscriptionSpies> spies = std::make_shared<FileTranscriptionSpies>();
    std::unique_ptr<Store> store;

    Store& make(Feature::State state = {}) {
        store = std::make_unique<Store>(
            std::move(state), [this](rt::DependencyValues& d) { spies->install(d, spies); });
        return *store;
    }
    static std::shared_ptr<rt::PreferenceStore> defaults() { return rt::defaultAppStorage(); }
};

}  // namespace velto::testing
