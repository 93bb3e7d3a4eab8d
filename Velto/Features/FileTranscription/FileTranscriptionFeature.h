#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Velto/Audio/AudioFileService.h"
#include "Velto/Services/Transcription/TranscriptionClient.h"
#include "Velto/Services/Transcription/TranscriptionResult.h"
#include "Velto/System/SettingsClient.h"
#include "runtime/Effect.h"

namespace velto {

// The reducer behind the file transcription window: one audio file dropped or picked, its
// metadata and a 100-bar waveform, a transcription with the application's current model (after
// an on-device model's download), the result to read and copy, and its save to the history with
// the audio it was made from and, when asked, speaker labels.
struct FileTranscriptionFeature {
    // Levels the window's waveform preview asks for.
    static constexpr int waveformBarCount = 100;
    static constexpr const char* loadMetadataID = "FileTranscriptionFeature.loadMetadata";
    static constexpr const char* transcriptionID = "FileTranscriptionFeature.transcription";
    static constexpr const char* validationID = "FileTranscriptionFeature.validation";
    static constexpr const char* unsupportedFormatMessage = "Unsupported audio format";
    static constexpr const char* downloadFailedMessage = "Model download failed";

    // The stored settings a file transcription reads; a field's initial value is its default
    // (no language here: the service detects it).
    struct Settings {
        std::string selectedLanguage;
        bool saveToHistory = true;
        bool speakerLabelingEnabled = false;

        static Settings load(const SettingsClient& client);
        friend bool operator==(const Settings&, const Settings&) = default;
    };

    struct State {
        State();
        State(const State&);
        State(State&&) noexcept;
        State& operator=(const State&);
        State& operator=(State&&) noexcept;
        ~State();

        std::optional<std::filesystem::path> selectedFileURL;
        std::optional<AudioFileMetadata> fileMetadata;
        std::vector<double> waveformData;
        bool isTranscribing = false;
        double transcriptionProgress = 0;
        std::optional<std::string> errorMessage;
        // The error is the refusal of a chosen file: the earlier file and result are gone with
        // it, and there is nothing to retry.
        bool selectionRefused = false;
        std::optional<TranscriptionResult> transcriptionResult;
        bool isDraggingOver = false;
        bool showFilePicker = false;
        bool isLoadingMetadata = false;
        // How far the waveform's decode has read the file, 0 to 1.
        double metadataProgress = 0;
        // The model the next (or running) transcription uses, once resolved: the option cards
        // show its provider.
        std::optional<ResolvedModel> model;
        // The file the running or last completed transcription read; its save stores this
        // file's audio whatever is selected by then.
        std::optional<std::filesystem::path> transcribedFileURL;

        Settings settings;  // loaded when the state is made, then after each change

        friend bool operator==(const State&, const State&);
    };

    // The view's writes: the two fields it binds.
    enum class Field { isDraggingOver, showFilePicker };

    struct binding {
        Field field;
        bool value = false;
        friend bool operator==(const binding&, const binding&) = default;
    };
    struct settingsLoaded {
        Settings settings;
        friend bool operator==(const settingsLoaded&, const settingsLoaded&) = default;
    };
    struct observeSettings {
        friend bool operator==(const observeSettings&, const observeSettings&) = default;
    };
    struct selectFile {
        std::filesystem::path url;
        friend bool operator==(const selectFile&, const selectFile&) = default;
    };
    struct fileSelected {
        std::filesystem::path url;
        friend bool operator==(const fileSelected&, const fileSelected&) = default;
    };
    struct fileSelectionFailed {
        std::string message;
        friend bool operator==(const fileSelectionFailed&, const fileSelectionFailed&) = default;
    };
    struct loadMetadata {
        std::filesystem::path url;
        friend bool operator==(const loadMetadata&, const loadMetadata&) = default;
    };
    struct metadataLoaded {
        AudioFileMetadata metadata;
        std::vector<double> waveform;
        friend bool operator==(const metadataLoaded&, const metadataLoaded&) = default;
    };
    struct metadataLoadFailed {
        std::string message;
        friend bool operator==(const metadataLoadFailed&, const metadataLoadFailed&) = default;
    };
    struct metadataProgress {
        double fraction;
        friend bool operator==(const metadataProgress&, const metadataProgress&) = default;
    };
    struct transcriptionProgress {
        double value;
        friend bool operator==(const transcriptionProgress&,
                               const transcriptionProgress&) = default;
    };
    struct transcriptionCompleted {
        TranscriptionResult result;
        friend bool operator==(const transcriptionCompleted&,
                               const transcriptionCompleted&) = default;
    };
    struct transcriptionFailed {
        std::string message;
        friend bool operator==(const transcriptionFailed&, const transcriptionFailed&) = default;
    };
    struct modelResolved {
        ResolvedModel model;
        friend bool operator==(const modelResolved&, const modelResolved&) = default;
    };
    struct _validateAndSelectFile {
        std::filesystem::path url;
        friend bool operator==(const _validateAndSelectFile&,
                               const _validateAndSelectFile&) = default;
    };
    struct clearSelection {
        friend bool operator==(const clearSelection&, const clearSelection&) = default;
    };
    struct startTranscription {
        friend bool operator==(const startTranscription&, const startTranscription&) = default;
    };
    struct cancelTranscription {
        friend bool operator==(const cancelTranscription&, const cancelTranscription&) = default;
    };
    struct copyResult {
        friend bool operator==(const copyResult&, const copyResult&) = default;
    };
    struct saveToHistory {
        friend bool operator==(const saveToHistory&, const saveToHistory&) = default;
    };
    struct historySaveFailed {
        std::string message;
        friend bool operator==(const historySaveFailed&, const historySaveFailed&) = default;
    };
    struct clearError {
        friend bool operator==(const clearError&, const clearError&) = default;
    };

    using Action =
        std::variant<binding, settingsLoaded, observeSettings, selectFile, fileSelected,
                     fileSelectionFailed, loadMetadata, metadataLoaded, metadataLoadFailed,
                     metadataProgress, transcriptionProgress, transcriptionCompleted,
                     transcriptionFailed, modelResolved, _validateAndSelectFile, clearSelection,
                     startTranscription, cancelTranscription, copyResult, saveToHistory,
                     historySaveFailed, clearError>;

    FileTranscriptionFeature();

    rt::Effect<Action> reduce(State& state, const Action& action) const;

    static constexpr const char* settingsObserverID = "FileTranscriptionFeature.settings";

    struct Clients;

private:
    std::shared_ptr<const Clients> clients_;
};

}  // namespace velto
