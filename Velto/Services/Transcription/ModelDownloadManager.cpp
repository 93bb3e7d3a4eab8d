/*
 * Works out whether the selected on-device model is complete on disk, downloads what it needs and
 * tells observers each new state. A start or retry first claims the single run, then judges the
 * files, runs the batch loader and, for a streaming model, the preview loader, and checks the
 * files again before it reports ready. When a start finds the selection moved to another model
 * mid-run, the old run's reports are dropped and another run is queued. runMutex_ guards the
 * claim, mutex_ the state and observersMutex_ the observers; none is held while observers are
 * called.
 */
#include "Velto/Services/Transcription/ModelDownloadManager.h"

#include <algorithm>

#include "Sonaro/Shared/ApplicationSupport.h"
#include "Sonaro/Shared/Download/ModelNames.h"
#include "Velto/Services/Transcription/LocalStreamingModelLoader.h"
#include "Velto/Services/Transcription/ModelFileCheck.h"
#include "Velto/Services/Transcription/ParakeetASRLoader.h"
#include "platform/defaults/UserDefaults.h"

namespace velto {

namespace fs = std::filesystem;
using Progress = sonaro::DownloadUtils::DownloadProgress;
using Phase = sonaro::DownloadUtils::DownloadPhase;

namespace {

// Shown as the detail text while the preview loader lists its files. The folder that a retry
// clears comes from LocalStreamingModelLoader::modelFolder, so changing this string moves no
// files.
constexpr const char* previewFolder = "parakeet-eou-streaming/320ms";

// Gives "3/12 files" for 3 of 12; without a total it gives nothing rather than "0/0 files".
std::optional<std::string> fileCountDetail(const Phase& phase) {
    if (phase.totalFiles <= 0) return std::nullopt;
    return std::to_string(phase.completedFiles) + "/" + std::to_string(phase.totalFiles) + " files";
}

std::optional<std::string> modelNameDetail(const Phase& phase) {
    if (phase.modelName.empty()) return std::nullopt;
    return phase.modelName;
}

// Keeps an out-of-range fraction from a loader inside the bar: 1.2 becomes 1 and -0.1 becomes 0.
double clamp01(double v) {
    return std::clamp(v, 0.0, 1.0);
}

}  // namespace

// The instance is never deleted, so raw pointers to it, such as those ModelClient captures, stay
// valid until the process ends.
ModelDownloadManager& ModelDownloadManager::shared() {
    static auto* instance = new ModelDownloadManager();
    return *instance;
}

ModelDownloadManager::ModelDownloadManager() : ModelDownloadManager(Environment{}) {}

ModelDownloadManager::ModelDownloadManager(Environment environment)
    : env_(std::move(environment)),
      logger_(platform::UserDefaults::standardDomain(), "ModelDownload") {
    // After these fill-ins the other methods dereference env_ without null checks. The loaders are
    // plain pointers, so ones passed in must outlive the manager.
    if (!env_.defaults) env_.defaults = platform::UserDefaults::standard();
    if (!env_.batchLoader) env_.batchLoader = &ParakeetASRLoader::shared();
    if (!env_.streamingLoader) env_.streamingLoader = &LocalStreamingModelLoader::shared();
}

ModelDownloadState ModelDownloadManager::downloadState() const {
    std::lock_guard lock(mutex_);
    return state_;
}

// Sets the state even while the run is superseded; a running download's own reports go through
// publish instead. The lock ends before notify because mutex_ is not recursive and an observer may
// call downloadState().
void ModelDownloadManager::setDownloadState(ModelDownloadState state) {
    {
        std::lock_guard lock(mutex_);
        state_ = state;
    }
    notify(state);
}

void ModelDownloadManager::notify(const ModelDownloadState& state) {
    // Calling from a copy lets an observer subscribe or unsubscribe inside its call without a
    // deadlock or a broken iteration. An observer removed after the copy was made may still get
    // this one call.
    std::vector<std::function<void(const ModelDownloadState&)>> observers;
    {
        std::lock_guard lock(*observersMutex_);
        for (const auto& [id, fn] : *observers_) observers.push_back(fn);
    }
    for (const auto& fn : observers) fn(state);
}

rt::Subscription ModelDownloadManager::observe(
    std::function<void(const ModelDownloadState&)> observer) {
    std::lock_guard lock(*observersMutex_);
    const auto id = nextObserver_++;
    (*observers_)[id] = std::move(observer);
    // Holds the mutex strongly and the map weakly, so a Subscription that outlives the manager can
    // still lock, finds no map and does nothing.
    return rt::Subscription([m = observersMutex_, weak = std::weak_ptr(observers_), id] {
        std::lock_guard l(*m);
        if (auto map = weak.lock()) map->erase(id);
    });
}

std::optional<fs::path> ModelDownloadManager::modelsBaseDirectory() const {
    return LocalStreamingModelLoader::modelsDirectory();
}

std::optional<fs::path> ModelDownloadManager::modelDirectory() const {
    auto base = modelsBaseDirectory();
    if (!base) return std::nullopt;
    return *base / parakeetModelInfo(selectedModel().name).folder;
}

ParakeetModel ModelDownloadManager::selectedModel() const {
    // The preference is read anew on each call, so two calls can disagree when the selection
    // changes in between. Code that needs one model throughout keeps the result in a local.
    const auto name = selectedParakeetModelName(*env_.defaults);
    if (auto* m = ParakeetModel::named(name)) return *m;
    return ParakeetModel::defaultModel();
}

bool ModelDownloadManager::isBatchModelComplete(const ParakeetModel& model) const {
    auto base = modelsBaseDirectory();
    // Without a data folder the model counts as incomplete.
    return base && ModelFileCheck::isCompleteModelFolder(
                       *base / parakeetModelInfo(model.name).folder,
                       sonaro::ModelNames::ASR::requiredModels(),
                       sonaro::ModelNames::ASR::vocabularyFile);
}

bool ModelDownloadManager::isModelComplete(const ParakeetModel& model) const {
    return isBatchModelComplete(model) &&
           (!model.supportsStreamingInput ||
            env_.streamingLoader->isModelDownloaded(sonaro::StreamingChunkSize::ms320));
}

bool ModelDownloadManager::isDownloadRunning() {
    std::lock_guard lock(runMutex_);
    return runningModel_.has_value();
}

void ModelDownloadManager::checkModelStatus() {
    // "Downloading" stands only while a download runs: one left over once none does would
    // hold the selected model (and every dictation waiting for it) for good.
    judgeModelFiles(isDownloadRunning());
}

// Complete files win: ready is set even over a running download's state. With files missing, a
// kept downloading state is left untouched, while any other state, failed included, becomes idle.
void ModelDownloadManager::judgeModelFiles(bool keepDownloading) {
    const auto model = selectedModel();
    const bool batchComplete = isBatchModelComplete(model);
    const bool downloading =
        keepDownloading && downloadState().is<ModelDownloadState::downloading>();
    if (model.supportsStreamingInput) {
        const bool previewComplete =
            env_.streamingLoader->isModelDownloaded(sonaro::StreamingChunkSize::ms320);
        if (batchComplete && previewComplete) {
            logger_.info("Model files verified - ready");
            setDownloadState({ModelDownloadState::ready{}});
        } else if (!downloading) {
            // Complete batch files alone do not make a streaming model ready. The log names the
            // preview assets just when the batch part is whole.
            logger_.info(batchComplete ? "Realtime preview assets incomplete or missing"
                                       : "Model files incomplete or missing");
            setDownloadState({ModelDownloadState::idle{}});
        }
        return;
    }
    if (batchComplete) {
        logger_.info("Model files verified - ready");
        setDownloadState({ModelDownloadState::ready{}});
    } else if (!downloading) {
        logger_.info("Model files incomplete or missing");
        setDownloadState({ModelDownloadState::idle{}});
    }
}

ModelDownloadProgressData ModelDownloadManager::batchProgress(const Progress& p,
                                                              const ParakeetModel& model) {
    ModelDownloadProgressData out;
    // A streaming model leaves the last 0.15 of the bar to the preview: a half-done batch step
    // shows as 0.5 * 0.85 = 0.425. For other models the same report shows as 0.5.
    out.fractionCompleted =
        clamp01(model.supportsStreamingInput ? p.fractionCompleted * (1 - streamingDownloadWeight)
                                             : p.fractionCompleted);
    switch (p.phase.kind) {
        case Phase::Kind::downloading:
            out.phaseDescription = "Downloading local ASR assets";
            out.detail = fileCountDetail(p.phase);
            break;
        case Phase::Kind::compiling:
            out.phaseDescription = "Compiling local ASR models";
            out.detail = modelNameDetail(p.phase);
            break;
        case Phase::Kind::listing:
            out.phaseDescription = "Listing local ASR assets";
            out.detail = model.displayName;
            break;
    }
    return out;
}

ModelDownloadProgressData ModelDownloadManager::previewProgress(const Progress& p) {
    ModelDownloadProgressData out;
    // Starts where the batch step ends: 0 gives 0.85, 0.5 gives 0.925 and 1 gives 1, so the bar
    // does not jump back at the hand-over.
    out.fractionCompleted =
        clamp01((1 - streamingDownloadWeight) + streamingDownloadWeight * p.fractionCompleted);
    switch (p.phase.kind) {
        case Phase::Kind::downloading:
            out.phaseDescription = "Downloading realtime preview assets";
            out.detail = fileCountDetail(p.phase);
            break;
        case Phase::Kind::compiling:
            out.phaseDescription = "Compiling realtime preview models";
            out.detail = modelNameDetail(p.phase);
            break;
        case Phase::Kind::listing:
            out.phaseDescription = "Listing realtime preview assets";
            out.detail = previewFolder;
            break;
    }
    return out;
}

void ModelDownloadManager::publish(ModelDownloadState state) {
    {
        // The test and the assignment share one lock, the same that setSuperseded takes, so a late
        // progress report cannot overwrite the state queued for the newly selected model.
        std::lock_guard lock(mutex_);
        if (superseded_) return;
        state_ = state;
    }
    notify(state);
}

void ModelDownloadManager::setSuperseded(bool superseded) {
    // A model already on disk needs no turn: a dictation with it must not wait for the other
    // model's download.
    ModelDownloadState queued{ModelDownloadState::downloading{}};
    // The file check runs before the lock is taken, so readers of the state do not wait on the
    // disk.
    if (superseded && isModelComplete(selectedModel())) queued = {ModelDownloadState::ready{}};
    {
        std::lock_guard lock(mutex_);
        superseded_ = superseded;
        // Going back to false leaves the state as it is; the run's next report or file check sets
        // it.
        if (!superseded) return;
        state_ = queued;
    }
    notify(queued);
}

bool ModelDownloadManager::claimRun() {
    // Empty means the claim was taken, false that the selected model is already downloading, and
    // true that another model is.
    std::optional<bool> otherModelRuns;
    {
        // Each refused start rewrites runAgain_ from the current selection. With A running, a
        // start for B sets it; a start after switching back to A clears it, so A's reports pass
        // again and no run for B follows.
        std::lock_guard lock(runMutex_);
        if (runningModel_)
            otherModelRuns = runAgain_ = *runningModel_ != selectedModel().name;
        else
            runningModel_ = selectedModel().name;
    }
    if (otherModelRuns) {
        logger_.debug("Download already in progress, skipping");
        // The selected model waits for its turn, and the running download's progress and end
        // are no longer the selected model's state.
        setSuperseded(*otherModelRuns);
        return false;
    }
    // runMutex_ is already released here, so it and mutex_ are not held together and need no lock
    // order.
    setSuperseded(false);
    return true;
}

// Serves the exception paths. A queued turn is dropped along with the claim, so the other model
// then needs a new start.
void ModelDownloadManager::releaseRun() {
    std::lock_guard lock(runMutex_);
    runningModel_.reset();
    runAgain_ = false;
}

void ModelDownloadManager::startDownload() {
    if (claimRun()) runClaimed();
}

void ModelDownloadManager::runClaimed() {
    for (;;) {
        try {
            downloadSelectedModel();
        } catch (...) {
            // Loader failures derived from std::exception end as the failed state and a normal
            // return. Whatever else escapes must give up the claim here, or later starts would be
            // refused.
            releaseRun();
            throw;
        }
        {
            // Finding no queued turn and giving up the claim happen under one lock. A start for
            // another model that comes earlier sets runAgain_ and is seen here; one that comes
            // later finds the claim free.
            std::lock_guard lock(runMutex_);
            const auto selected = selectedModel().name;
            if (!runAgain_ || selected == *runningModel_) {
                runningModel_.reset();
                runAgain_ = false;
                return;
            }
            runAgain_ = false;
            // The claim passes straight to the new model, so no other caller can begin a second
            // download in between.
            runningModel_ = selected;
        }
        // Lets the new model's reports through; publish would drop them while superseded_ is still
        // set.
        setSuperseded(false);
    }
}

void ModelDownloadManager::downloadSelectedModel() {
    // This run is the only download: a "downloading" state found now is none.
    judgeModelFiles(false);
    // The call above replaced any leftover state with ready or idle according to the files, so an
    // old failure does not block this run.
    if (downloadState().is<ModelDownloadState::ready>()) {
        logger_.debug("Model already ready, skipping download");
        return;
    }
    logger_.info("Starting model download");
    publish({ModelDownloadState::downloading{}});
    // This copy scales the progress and decides the final check for the whole run, even when the
    // selection changes meanwhile.
    const auto model = selectedModel();
    try {
        preloadSelectedParakeetModel(
            [this, model](const Progress& p) {
                publish({ModelDownloadState::downloading{batchProgress(p, model)}});
            },
            *env_.batchLoader, *env_.defaults);
    } catch (const std::exception& e) {
        // A failed batch step ends this run before the preview download. The normal return lets
        // runClaimed free the claim or go on to a queued model.
        logger_.error("Model download failed: " + rt::describe(e));
        publish({ModelDownloadState::failed{rt::describe(e)}});
        return;
    }
    if (model.supportsStreamingInput) {
        // Holds the bar at 1 - 0.15 = 0.85 until the preview loader sends its first report.
        publish({ModelDownloadState::downloading{
            ModelDownloadProgressData{1 - streamingDownloadWeight, "Preparing realtime preview",
                                      "Downloading local streaming assets"}}});
        try {
            env_.streamingLoader->ensureModelDownloaded(
                sonaro::StreamingChunkSize::ms320, [this](const Progress& p) {
                    publish({ModelDownloadState::downloading{previewProgress(p)}});
                });
        } catch (const std::exception& e) {
            logger_.error("Model download failed: " + rt::describe(e));
            publish({ModelDownloadState::failed{rt::describe(e)}});
            return;
        }
    }
    // The loaders may return without the files in place (a kept recogniser, a listing without
    // a file the checks need): that is no ready model, and the person gets Retry.
    if (!isModelComplete(model)) {
        logger_.error("Model download ended with the model files incomplete or damaged");
        publish({ModelDownloadState::failed{filesMissingMessage}});
        return;
    }
    logger_.info("Model download completed successfully");
    publish({ModelDownloadState::ready{}});
}

void ModelDownloadManager::retryDownload() {
    // A retry while a download runs (a second click before the first one's state shows) leaves
    // it alone: clearing its folder and unloading its loader would end it as cancelled.
    if (!claimRun()) return;
    // The claim is already held while the folders are removed, so this manager cannot start a
    // download into them. An exception has to free it, since runClaimed is then not reached.
    try {
        clearSelectedModel();
    } catch (...) {
        releaseRun();
        throw;
    }
    runClaimed();
}

void ModelDownloadManager::clearSelectedModel() {
    logger_.info("Retrying model download - clearing cache first");
    bool cleared = true;
    if (auto dir = modelDirectory()) {
        // The error_code overloads report filesystem errors through ec instead of throwing, so a
        // folder that cannot be removed is logged and the retry still goes on to download.
        std::error_code ec;
        if (fs::exists(*dir, ec)) {
            fs::remove_all(*dir, ec);
            if (ec) {
                logger_.error("Failed to clear model cache: " + ec.message());
                cleared = false;
            } else {
                logger_.info("Cleared model cache at " + rt::privateValue(dir->string()));
            }
        }
    }
    // When the batch folder could not be removed, the preview folder is kept too. An absent folder
    // counts as cleared.
    if (cleared && selectedModel().supportsStreamingInput) {
        if (auto preview =
                LocalStreamingModelLoader::modelFolder(sonaro::StreamingChunkSize::ms320)) {
            std::error_code ec;
            if (fs::exists(*preview, ec)) {
                fs::remove_all(*preview, ec);
                if (ec)
                    logger_.error("Failed to clear model cache: " + ec.message());
                else
                    logger_.info("Cleared streaming cache at " +
                                 rt::privateValue(preview->string()));
            }
        }
    }
    // Both loaders are unloaded even after a failed removal, because a loader that keeps its
    // recogniser may return without putting the files in place.
    env_.batchLoader->unload();
    env_.streamingLoader->unload();
}

}  // namespace velto
