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

#define VELTO_FILETX_ACTION(name)                                   \
    struct name {                                                   \
        friend bool operator==(const name&, const name&) = default; \
    }
#define VELTO_FILETX_ACTION1(name, Type, field)                     \
    struct name {                                                   \
        Type field;                                                 \
        friend bool operator==(const name&, const name&) = default; \
    }
    struct binding {
        Field field;
        bool value = false;
        friend bool operator==(const binding&, const binding&) = default;
    };
    VELTO_FILETX_ACTION1(settingsLoaded, Settings, settings);
    VELTO_FILETX_ACTION(observeSettings);
    VELTO_FILETX_ACTION1(selectFile, std::filesystem::path, url);
    VELTO_FILETX_ACTION1(fileSelected, std::filesystem::path, url);
    VELTO_FILETX_ACTION1(fileSelectionFailed, std::string, message);
    VELTO_FILETX_ACTION1(loadMetadata, std::filesystem::path, url);
    struct metadataLoaded {
        AudioFileMetadata metadata;
        std::vector<double> waveform;
        friend bool operator==(const metadataLoaded&, const metadataLoaded&) = default;
    };
    VELTO_FILETX_ACTION1(metadataLoadFailed, std::string, message);
    VELTO_FILETX_ACTION1(metadataProgress, double, fraction);
    VELTO_FILETX_ACTION1(transcriptionProgress, double, value);
    VELTO_FILETX_ACTION1(transcriptionCompleted, TranscriptionResult, result);
    VELTO_FILETX_ACTION1(transcriptionFailed, std::string, message);
    VELTO_FILETX_ACTION1(modelResolved, ResolvedModel, model);
    VELTO_FILETX_ACTION1(_validateAndSelectFile, std::filesystem::path, url);
    VELTO_FILETX_ACTION(clearSelection);
    VELTO_FILETX_ACTION(startTranscription);
    VELTO_FILETX_ACTION(cancelTranscription);
    VELTO_FILETX_ACTION(copyResult);
    VELTO_FILETX_ACTION(saveToHistory);
    VELTO_FILETX_ACTION1(historySaveFailed, std::string, message);
    VELTO_FILETX_ACTION(clearError);
#undef VELTO_FILETX_ACTION
#undef VELTO_FILETX_ACTION1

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
