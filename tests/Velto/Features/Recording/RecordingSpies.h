/*
 * Lets recording tests script what each client answers and read back what the feature asked of it.
 * A test sets the answer fields first; install then fills the dependency values with closures that
 * log the call, run a hook if there is one, and reply from those fields. Starting capture,
 * streaming or download observation stores a stream continuation here, through which the test
 * later feeds or ends that stream. Effects and the test may touch the records at the same time, so
 * these are written and read under one mutex. Before the store is destroyed, endAll must finish
 * the open streams so that the tasks reading them can end.
 */
#pragma once

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Velto/Audio/AudioClient.h"
#include "Velto/Audio/AudioStorageClient.h"
#include "Velto/Features/Recording/RecordingFeature.h"
#include "Velto/Features/Recording/WindowClient.h"
#include "Velto/History/HistoryClient.h"
#include "Velto/Services/Modes/CustomModeClient.h"
#include "Velto/Services/Modes/VocabularyClient.h"
#include "Velto/Services/Streaming/StreamingSupport.h"
#include "Velto/Services/Transcription/AIEditingClient.h"
#include "Velto/System/ClipboardClient.h"
#include "Velto/System/ContextClient.h"
#include "Velto/System/FileClient.h"
#include "Velto/System/SentryClient.h"
#include "runtime/Dependencies.h"

namespace velto::testing {

// Spy clients over one shared record of what they were asked, in order, with the arguments.
// Capture, streaming and the model download state are real streams the test feeds; stopping or
// cancelling capture ends the capture stream, and stopping or resetting streaming ends the
// streaming one, as the live clients do.
struct Spies {
    // Not every client function has a value here. Permission checks, model lookups, visibility,
    // context capture and history pruning leave no entry, so positions in the call log count the
    // listed calls alone.
    enum class Call {
        warmup,
        startRecording,
        stopRecording,
        cancelRecording,
        startStreaming,
        stopStreaming,
        resetStreaming,
        transcribe,
        startDownload,
        retryDownload,
        show,
        hide,
        copy,
        paste,
        deleteFile,
        resolveAudio,
        persistAudio,
        saveTranscription,
        trimAudio,
        labelSpeakers,
        editText,
        fetchVocabulary,
        fetchMode,
        report,
    };
    // One record type serves the three reporting functions. For a breadcrumb or a message the name
    // is its text. The log level and the remaining string argument are dropped, so tests can't
    // assert on them.
    struct Report {
        enum class Kind { breadcrumb, message, attachment };
        Kind kind;
        std::string name;  // an attachment's reason
        SentryClient::Extras data;
    };
    // Equality lets a test compare whole requests, and the stream operator makes a failed
    // comparison readable. An absent language prints as "(none)", which keeps it apart from an
    // empty one.
    struct Transcription {
        std::filesystem::path file;
        std::string modelId;
        std::optional<std::string> language;
        friend bool operator==(const Transcription&, const Transcription&) = default;
        friend std::ostream& operator<<(std::ostream& os, const Transcription& t) {
            return os << t.file << " " << t.modelId << " " << t.language.value_or("(none)");
        }
    };

    // Guards the records and the three continuations. It is not recursive, so the hooks run while
    // it is free and may themselves call yield or all. Several answer fields are read without it;
    // set those while no effect is running.
    std::mutex mutex;
    std::vector<Call> calls;
    std::vector<Report> reports;
    std::vector<StreamingConfig> streamingStarts;
    std::vector<Transcription> transcriptions;
    std::vector<std::string> copies;
    std::vector<std::filesystem::path> deletions;
    std::vector<std::string> resolvedPaths;
    std::vector<std::filesystem::path> persistedFiles;
    std::vector<std::string> editedTexts;
    std::vector<rt::Uuid> modeLookups;
    // Empty until a start succeeds, and replaced by each later start. It stays set after the
    // stream has finished.
    std::optional<AudioEventStream::Continuation> capture;
    // Unlike capture and downloads, this stream has no yield helper; a test sends events through
    // the continuation itself.
    std::optional<rt::AsyncStream<StreamingEvent>::Continuation> streaming;
    std::optional<rt::AsyncStream<ModelDownloadStateData>::Continuation> downloads;

    // Answers both the current-model question and every lookup by id, whatever id is asked for.
    ResolvedModel model{"cloud/nova", "Nova", core::ModelProvider::cloud, true, true, 16000};
    // Makes startRecording throw after it was logged but before a stream exists, so the call is
    // counted and capture keeps its earlier value.
    bool startFails = false;
    StreamingResult stopResult{"hello from the stream", std::nullopt, std::nullopt, false};
    TranscriptionClientResult batchResult{
        "hello from batch",        "Nova", std::string("cloud/nova"), 4.0, "en",
        core::ModelProvider::cloud};
    // Runs after the call is logged and before startFails is looked at, so the hook can still
    // decide whether this start fails.
    std::function<void()> onStartRecording;
    std::function<void()> onStopRecording;
    // Run inside the context capture and the AI editing, before they answer.
    std::function<void()> onCaptureContext;
    // Runs after the text and context are recorded and before editedText is read, so it can change
    // the answer of the very call it interrupts.
    std::function<void()> onEditText;
    // Answers a direct question only. The observed stream does not begin with it, so an observer
    // hears nothing until yieldDownload is called.
    ModelDownloadStateData downloadState{ModelDownloadStateData::ready{}};
    bool recordedFileExists = true;
    PasteOutcome pasteOutcome = PasteOutcome::pasted;
    LanguageCompatibilityResult compatibility;
    // Thrown once the configuration is recorded: a failed start still appears in streamingStarts,
    // while the streaming continuation is left as it was.
    std::optional<StreamingTranscriptionError> streamingStartError;
    std::optional<std::filesystem::path> storedRecording;  // what resolving a stored path gives
    std::optional<std::string> persistResult = std::string("stored.wav");
    bool historySaveFails = false;
    std::vector<SaveTranscriptionRequest> savedRequests;
    std::vector<std::int64_t> trims;
    std::vector<std::pair<std::int64_t, std::int64_t>> prunes;  // (days, items)
    std::vector<rt::Uuid> persistIds;
    std::vector<SpeakerLabelingRequest> labelings;
    // AI editing: what the service answers, and the contexts it was given.
    std::optional<std::string> editedText;  // absent: the service leaves the text as it is
    std::vector<AIEditingContext> editContexts;
    std::vector<core::VocabularyEntryData> vocabulary;
    std::optional<core::CustomModeData> customMode;

    // Records a call and, under the same lock, its arguments.
    template <class F>
    void log(Call call, F&& record) {
        // The callback runs with the mutex held, so it may append to the vectors but must not call
        // read, yield or log, which would lock the same mutex again on the same thread.
        std::lock_guard lock(mutex);
        calls.push_back(call);
        std::forward<F>(record)();
    }
    void log(Call call) {
        log(call, [] {});
    }
    // Takes a reference so that the copy is made under the lock. Pass a member of this object,
    // since its mutex protects nothing else.
    template <class T>
    std::vector<T> read(const std::vector<T>& records) {
        std::lock_guard lock(mutex);
        return records;
    }
    std::vector<Call> all() { return read(calls); }
    int count(Call call) {
        auto c = all();
        return static_cast<int>(std::count(c.begin(), c.end(), call));
    }
    // The position of the first such call, or -1.
    int indexOf(Call call) {
        // With calls {warmup, startRecording, stopRecording}, stopRecording gives 2. A missing
        // call gives -1, which compares as earlier than any real position, so an order check
        // should also make sure that the call happened.
        auto c = all();
        auto it = std::find(c.begin(), c.end(), call);
        return it == c.end() ? -1 : static_cast<int>(it - c.begin());
    }
    // The reports of one kind under one name, in order.
    std::vector<Report> reportsOf(Report::Kind kind, const std::string& name) {
        // Filters a snapshot, so reports that arrive during the loop are not seen. The name must
        // match exactly.
        std::vector<Report> found;
        for (auto& r : read(reports))
            if (r.kind == kind && r.name == name) found.push_back(r);
        return found;
    }
    std::vector<Report> breadcrumbs(const std::string& name) {
        return reportsOf(Report::Kind::breadcrumb, name);
    }
    std::vector<Report> messages(const std::string& name) {
        return reportsOf(Report::Kind::message, name);
    }
    std::vector<Report> attachments(const std::string& reason) {
        return reportsOf(Report::Kind::attachment, reason);
    }
    // An event sent before capture has started is dropped silently, so a test has to let the start
    // effect run first.
    void yield(AudioEvent event) {
        std::lock_guard lock(mutex);
        if (capture) capture->yield(std::move(event));
    }
    void endCapture() {
        std::lock_guard lock(mutex);
        if (capture) capture->finish();
    }
    void endStreaming() {
        std::lock_guard lock(mutex);
        if (streaming) streaming->finish();
    }
    void yieldDownload(ModelDownloadStateData state) {
        std::lock_guard lock(mutex);
        if (downloads) downloads->yield(std::move(state));
    }
    void endDownloads() {
        std::lock_guard lock(mutex);
        if (downloads) downloads->finish();
    }
    // Each helper takes the mutex itself, so this must be called without holding it. A stream that
    // was never opened is skipped.
    void endAll() {
        endCapture();
        endStreaming();
        endDownloads();
    }

    // The closures hold a weak pointer, so the dependency values don't keep the spies alive. They
    // use the locked pointer unchecked: some owner must live until the last client call. Whatever
    // is set on the same values after this replaces the spy.
    void install(rt::DependencyValues& d, const std::shared_ptr<Spies>& self) {
        std::weak_ptr<Spies> weak = self;
        auto spy = [weak] { return weak.lock(); };
        d.set<AudioClient>(AudioClient{
            .warmup = [spy] { spy()->log(Call::warmup); },
            .startRecording =
                [spy] {
                    auto s = spy();
                    s->log(Call::startRecording);
                    if (s->onStartRecording) s->onStartRecording();
                    if (s->startFails) throw AudioClientError::recordingFailed("No input device");
                    // The stream is made after the hook and the failure check, and the mutex is
                    // taken only to publish its continuation. Holding it earlier would deadlock a
                    // hook that reads the records.
                    auto [stream, cont] = AudioEventStream::makeStream();
                    std::lock_guard lock(s->mutex);
                    s->capture = cont;
                    return stream;
                },
            .stopRecording =
                [spy] {
                    // The hook runs before the stream ends, so it can still yield a last audio
                    // event into an open capture. The returned path is fixed and no file is
                    // created there.
                    spy()->log(Call::stopRecording);
                    if (auto s = spy(); s->onStopRecording) s->onStopRecording();
                    spy()->endCapture();
                    return std::filesystem::path("/tmp/dictation.wav");
                },
            .cancelRecording =
                [spy] {
                    spy()->log(Call::cancelRecording);
                    spy()->endCapture();
                },
            .checkPermission = [] { return true; },
            .requestPermission = [] { return true; },
        });
        d.set<TranscriptionClient>(TranscriptionClient{
            .model = [spy] { return spy()->model; },
            .resolveModel =
                [spy](const std::string&) { return std::optional<ResolvedModel>(spy()->model); },
            .checkLanguageCompatibility =
                [spy](const std::string&, const std::string&) { return spy()->compatibility; },
            .startStreaming =
                [spy](const StreamingConfig& c) {
                    // The order is record, fail, then open. The lock inside log is released before
                    // the continuation is stored, because the second lock_guard takes the same
                    // mutex.
                    auto s = spy();
                    s->log(Call::startStreaming, [&] { s->streamingStarts.push_back(c); });
                    if (s->streamingStartError) throw *s->streamingStartError;
                    auto [stream, cont] = rt::AsyncStream<StreamingEvent>::makeStream();
                    std::lock_guard lock(s->mutex);
                    s->streaming = cont;
                    return stream;
                },
            .processStreamingAudio = [](std::shared_ptr<const platform::audio::PcmBuffer>) {},
            .stopStreaming =
                [spy] {
                    // The event stream ends before the final result is returned, so the feature
                    // may see the end of the events first.
                    spy()->log(Call::stopStreaming);
                    spy()->endStreaming();
                    return spy()->stopResult;
                },
            .resetStreaming =
                [spy] {
                    spy()->log(Call::resetStreaming);
                    spy()->endStreaming();
                },
            .transcribe =
                [spy](const std::filesystem::path& p, const std::string& modelId,
                      const std::optional<std::string>& language) {
                    auto s = spy();
                    s->log(Call::transcribe, [&] {
                        s->transcriptions.push_back({p, modelId, language});
                    });
                    return s->batchResult;
                },
        });
        // Starts from the client's test value and replaces four functions; the others keep that
        // value's behaviour. The storage and history clients below are built the same way.
        auto models = ModelClient::testValue();
        models.getDownloadState = [spy] { return spy()->downloadState; };
        models.startDownload = [spy] { spy()->log(Call::startDownload); };
        models.retryDownload = [spy] { spy()->log(Call::retryDownload); };
        models.observeDownloadState = [spy] {
            // A second observer replaces the stored continuation, so yieldDownload and
            // endDownloads then reach the newest observer alone.
            auto s = spy();
            auto [stream, cont] = rt::AsyncStream<ModelDownloadStateData>::makeStream();
            std::lock_guard lock(s->mutex);
            s->downloads = cont;
            return stream;
        };
        d.set<ModelClient>(models);
        d.set<WindowClient>(WindowClient{
            .show = [spy] { spy()->log(Call::show); },
            .hide = [spy](bool, std::optional<rt::Uuid>) { spy()->log(Call::hide); },
            .isVisible = [] { return true; },
        });
        d.set<ClipboardClient>(ClipboardClient{
            .copyToClipboard =
                [spy](const std::string& t) {
                    auto s = spy();
                    s->log(Call::copy, [&] { s->copies.push_back(t); });
                },
            .simulatePaste =
                [spy] {
                    spy()->log(Call::paste);
                    return spy()->pasteOutcome;
                },
            .isTextFieldFocused = [] { return true; },
        });
        // Context capture is not logged; a test that needs to know about it uses the hook. The
        // answer is an empty context.
        d.set<ContextClient>(ContextClient{.captureContext = [spy] {
            if (auto s = spy(); s->onCaptureContext) s->onCaptureContext();
            return core::CapturedContext{};
        }});
        // All three kinds log the same Call::report, so count(Call::report) gives their sum. Use
        // the lookups by kind to tell them apart.
        auto report = [spy](Report::Kind kind, const std::string& name,
                            const SentryClient::Extras& data) {
            auto s = spy();
            s->log(Call::report, [&] { s->reports.push_back({kind, name, data}); });
        };
        d.set<SentryClient>(SentryClient{
            .addBreadcrumb =
                [report](const std::string& m, const std::string&,
                         const SentryClient::Extras& data) {
                    report(Report::Kind::breadcrumb, m, data);
                },
            .captureMessage =
                [report](const std::string& m, SentryLogLevel, const SentryClient::Extras& data) {
                    report(Report::Kind::message, m, data);
                },
            .captureDiagnosticsAttachment =
                [report](const std::string&, const std::string& reason,
                         const SentryClient::Extras& data) {
                    report(Report::Kind::attachment, reason, data);
                },
        });
        auto files = FileClient::previewValue();
        // Deletion is only recorded. Since fileExists ignores its path and answers from one flag,
        // a deleted file still counts as present until the test clears recordedFileExists.
        files.deleteFile = [spy](const std::filesystem::path& p) {
            auto s = spy();
            s->log(Call::deleteFile, [&] { s->deletions.push_back(p); });
        };
        files.fileExists = [spy](const std::filesystem::path&) {
            return spy()->recordedFileExists;
        };
        d.set<FileClient>(files);
        auto storage = AudioStorageClient::testValue();
        storage.resolveAudioURL = [spy](const std::string& path) {
            auto s = spy();
            s->log(Call::resolveAudio, [&] { s->resolvedPaths.push_back(path); });
            return s->storedRecording;
        };
        // The file and its id are added under one lock, so the same index in persistedFiles and
        // persistIds belongs to the same call.
        storage.persistAudio = [spy](const std::filesystem::path& url, const rt::Uuid& id) {
            auto s = spy();
            s->log(Call::persistAudio, [&] {
                s->persistedFiles.push_back(url);
                s->persistIds.push_back(id);
            });
            return s->persistResult;
        };
        d.set<AudioStorageClient>(storage);
        auto history = HistoryClient::testValue();
        history.saveTranscription = [spy](const SaveTranscriptionRequest& r) {
            auto s = spy();
            // Logged before the failure is thrown and stored after it: a failed save gives a count
            // of 1 with savedRequests still empty. A successful request is stored under a second,
            // separate lock.
            s->log(Call::saveTranscription);
            if (s->historySaveFails) throw std::runtime_error("store is read-only");
            std::lock_guard lock(s->mutex);
            s->savedRequests.push_back(r);
        };
        history.trimAudioToMostRecent = [spy](std::int64_t keep) {
            auto s = spy();
            s->log(Call::trimAudio, [&] { s->trims.push_back(keep); });
        };
        // Recorded without a Call value, so pruning never shifts the positions that indexOf
        // reports.
        history.pruneToRetention = [spy](std::int64_t days, std::int64_t items) {
            auto s = spy();
            std::lock_guard lock(s->mutex);
            s->prunes.emplace_back(days, items);
        };
        d.set<HistoryClient>(history);
        d.set<SpeakerLabelingClient>(
            SpeakerLabelingClient{.labelHistoryItem = [spy](const SpeakerLabelingRequest& r) {
                auto s = spy();
                s->log(Call::labelSpeakers, [&] { s->labelings.push_back(r); });
            }});
        d.set<AIEditingClient>(AIEditingClient{
            .editText = [spy](const std::string& text, const AIEditingContext& context) {
                auto s = spy();
                s->log(Call::editText, [&] {
                    s->editedTexts.push_back(text);
                    s->editContexts.push_back(context);
                });
                if (s->onEditText) s->onEditText();
                // Locked only after the hook has returned. An absent editedText returns the input
                // marked as unedited, while any value set there, even an empty one, is reported as
                // a successful edit with the input kept as originalText.
                std::lock_guard lock(s->mutex);
                if (!s->editedText) return AIEditResult::unedited(text);
                AIEditResult r;
                r.success = r.wasEdited = true;
                r.text = *s->editedText;
                r.originalText = text;
                return r;
            }});
        VocabularyClient vocabulary;
        vocabulary.fetchEnabledEntries = [spy] {
            auto s = spy();
            s->log(Call::fetchVocabulary);
            std::lock_guard lock(s->mutex);
            return s->vocabulary;
        };
        d.set<VocabularyClient>(vocabulary);
        CustomModeClient modes;
        // The lookup is recorded whether or not it succeeds, and the mode comes back only when its
        // id matches. The empty result is spelled with its full type because both returns of the
        // lambda must have the same one.
        modes.fetchMode = [spy](rt::Uuid id) {
            auto s = spy();
            s->log(Call::fetchMode, [&] { s->modeLookups.push_back(id); });
            std::lock_guard lock(s->mutex);
            if (s->customMode && s->customMode->id == id) return s->customMode;
            return std::optional<core::CustomModeData>();
        };
        d.set<CustomModeClient>(modes);
    }
};

}  // namespace velto::testing
