#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "Sonaro/Shared/Download/DownloadUtils.h"
#include "Velto/Services/Transcription/ParakeetModel.h"
#include "runtime/Logger.h"
#include "runtime/PreferenceStore.h"
#include "runtime/Subscription.h"

namespace velto {

class ParakeetASRLoader;
class LocalStreamingModelLoader;

struct ModelDownloadProgressData {
    double fractionCompleted = 0;
    std::string phaseDescription;
    std::optional<std::string> detail;
    friend bool operator==(const ModelDownloadProgressData&,
                           const ModelDownloadProgressData&) = default;
};

// The download state of the selected on-device model.
struct ModelDownloadState {
    struct downloading {
        std::optional<ModelDownloadProgressData> progress;
        friend bool operator==(const downloading&, const downloading&) = default;
    };
    struct failed {
        std::string message;
        friend bool operator==(const failed&, const failed&) = default;
    };
    struct unknown {
        friend bool operator==(const unknown&, const unknown&) = default;
    };
    struct idle {
        friend bool operator==(const idle&, const idle&) = default;
    };
    struct ready {
        friend bool operator==(const ready&, const ready&) = default;
    };
    std::variant<downloading, failed, unknown, idle, ready> value = unknown{};

    template <class C>
    bool is() const {
        return std::holds_alternative<C>(value);
    }
    friend bool operator==(const ModelDownloadState&, const ModelDownloadState&) = default;
};

// Owns the download state of the selected on-device model: decides whether its files are
// complete (and, for a model with streaming input, the live-preview model's too), downloads
// them through the two loaders with one progress bar (batch 0 to 0.85, preview 0.85 to 1) and
// clears them for a retry. Thread-safe; startDownload and retryDownload block.
class ModelDownloadManager {
public:
    struct Environment {
        std::shared_ptr<rt::PreferenceStore> defaults;  // the standard user defaults when null
        ParakeetASRLoader* batchLoader = nullptr;       // the shared loaders when null
        LocalStreamingModelLoader* streamingLoader = nullptr;
    };

    static constexpr double streamingDownloadWeight = 0.15;
    // The failure of a download that ended without every file in place.
    static constexpr const char* filesMissingMessage =
        "The downloaded model files are incomplete or damaged.";

    static ModelDownloadManager& shared();
    ModelDownloadManager();
    explicit ModelDownloadManager(Environment environment);
    ModelDownloadManager(const ModelDownloadManager&) = delete;
    ModelDownloadManager& operator=(const ModelDownloadManager&) = delete;

    ModelDownloadState downloadState() const;
    void setDownloadState(ModelDownloadState state);
    // Called after every assignment, also of an equal value.
    rt::Subscription observe(std::function<void(const ModelDownloadState&)> observer);

    // Nothing when there is no data folder.
    std::optional<std::filesystem::path> modelsBaseDirectory() const;
    std::optional<std::filesystem::path> modelDirectory() const;
    // The on-device model the selection names; the default one for a cloud selection.
    ParakeetModel selectedModel() const;

    // Ready when the selected model's files are complete, else idle; a running download's
    // "downloading" stays.
    void checkModelStatus();
    // A start while a download runs for another model than the selected one (the selection
    // changed meanwhile) runs once more, for the model selected then, when that download ends.
    void startDownload();
    // Clears the selected model's files and downloads them again; while a download runs, does
    // what startDownload does then.
    void retryDownload();

    // The progress shown for a report of the batch or the preview loader.
    static ModelDownloadProgressData batchProgress(const sonaro::DownloadUtils::DownloadProgress& p,
                                                   const ParakeetModel& model);
    static ModelDownloadProgressData previewProgress(
        const sonaro::DownloadUtils::DownloadProgress& p);

private:
    bool isBatchModelComplete(const ParakeetModel& model) const;
    // The batch files and, for a model that streams, the preview assets.
    bool isModelComplete(const ParakeetModel& model) const;
    bool isDownloadRunning();
    // Sets ready or idle by the selected model's files; keeps "downloading" when asked.
    void judgeModelFiles(bool keepDownloading);
    void downloadSelectedModel();
    // Takes the one download run for the selected model; false when a download runs already
    // (the selected model then waits for its turn when it is another).
    bool claimRun();
    void releaseRun();
    // The claimed run, and the runs for models selected while it went on.
    void runClaimed();
    // Removes the selected model's folders and unloads the loaders.
    void clearSelectedModel();
    void notify(const ModelDownloadState& state);
    // The running download's own states, dropped once another model is selected.
    void publish(ModelDownloadState state);
    // Set when the selection moved off the running download's model; the selected model's
    // state is then "ready" when its files are complete, else "downloading" without progress
    // until its own download runs.
    void setSuperseded(bool superseded);

    Environment env_;
    rt::Logger logger_;
    mutable std::mutex mutex_;
    ModelDownloadState state_;
    bool superseded_ = false;  // with mutex_
    std::mutex runMutex_;
    std::optional<std::string> runningModel_;  // the name of the model being downloaded
    bool runAgain_ = false;
    std::shared_ptr<std::mutex> observersMutex_ = std::make_shared<std::mutex>();
    using Observers = std::map<std::uint64_t, std::function<void(const ModelDownloadState&)>>;
    std::shared_ptr<Observers> observers_ = std::make_shared<Observers>();
    std::uint64_t nextObserver_ = 1;
};

}  // namespace velto
