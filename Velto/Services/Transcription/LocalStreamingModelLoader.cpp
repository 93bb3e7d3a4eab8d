/*
 * Keeps one on-device streaming recogniser ready: it fetches the model files when they are
 * incomplete, loads them and leaves the result in a shared cache. getManager runs the whole path
 * inside the cache's load callback, while startBackgroundDownload runs just the download on a
 * detached task. Downloads meet in downloadTask_, guarded by mutex_, so later callers join the
 * running one instead of starting their own. The detached tasks capture the loader by raw pointer,
 * so each is handed to cache_.track for the destructor to wait on.
 */
#include "Velto/Services/Transcription/LocalStreamingModelLoader.h"

#include "Sonaro/Shared/ApplicationSupport.h"
#include "Sonaro/Shared/Download/ModelNames.h"
#include "Velto/Services/Transcription/ModelFileCheck.h"
#include "Velto/Services/Transcription/ProgressFanOut.h"
#include "platform/defaults/UserDefaults.h"

namespace velto {

namespace fs = std::filesystem;
using sonaro::Repo;

// Shared by the caller that started the download and those that joined it. Each holds its own
// reference, so the handle and fan-out stay valid after downloadTask_ is cleared.
struct LocalStreamingModelLoader::Download {
    rt::TaskHandle<void> handle;
    std::shared_ptr<ProgressFanOut> progress = std::make_shared<ProgressFanOut>();
};

namespace {

LocalStreamingModelLoader::Environment filled(LocalStreamingModelLoader::Environment env) {
    if (!env.clock) env.clock = rt::ContinuousClock::shared();
    if (!env.defaults) env.defaults = platform::UserDefaults::standard();
    return env;
}

}  // namespace

LocalStreamingModelLoader& LocalStreamingModelLoader::shared() {
    // Never destroyed: its tasks may outlive static destruction at exit.
    static auto* instance = new LocalStreamingModelLoader();
    return *instance;
}

// cache_ is built from env_.clock and logger_, so both must stay declared before it in the class,
// and filled() must have replaced a null clock by then.
LocalStreamingModelLoader::LocalStreamingModelLoader(Environment environment)
    : env_(filled(std::move(environment))),
      logger_(platform::UserDefaults::standardDomain(), "LocalStreamingModelLoader"),
      cache_(env_.clock, logger_,
             {decltype(cache_)::OtherKey::shareLoad, "Streaming model eviction scheduled",
              "Streaming model evicted after timeout"}) {}

LocalStreamingModelLoader::~LocalStreamingModelLoader() {
    // The tasks use this loader: they end before any of it goes.
    cache_.shutdown();
}

std::optional<fs::path> LocalStreamingModelLoader::modelsDirectory() {
    auto support = sonaro::userApplicationSupportDirectory();
    if (!support) return std::nullopt;
    return *support / "Sonaro" / "Models";
}

Repo LocalStreamingModelLoader::repo(ChunkSize chunkSize) {
    return chunkSize == ChunkSize::ms160 ? Repo::parakeetEou160 : Repo::parakeetEou320;
}

std::optional<fs::path> LocalStreamingModelLoader::modelFolder(ChunkSize chunkSize) {
    auto dir = modelsDirectory();
    if (!dir) return std::nullopt;
    return *dir / std::string(repo(chunkSize).folderName());
}

// Without a data folder this answers false, so ensureModelDownloaded goes on to its task, which
// throws the error that callers see.
bool LocalStreamingModelLoader::isModelDownloaded(ChunkSize chunkSize) const {
    auto folder = modelFolder(chunkSize);
    return folder && ModelFileCheck::isCompleteModelFolder(
                         *folder, sonaro::ModelNames::ParakeetEOU::requiredModels(),
                         sonaro::ModelNames::ParakeetEOU::vocabularyFile);
}

void LocalStreamingModelLoader::ensureModelDownloaded(
    ChunkSize chunkSize, const sonaro::DownloadUtils::ProgressHandler& progress) {
    if (isModelDownloaded(chunkSize)) {
        logger_.info("Streaming model already downloaded");
        return;
    }
    std::shared_ptr<Download> download;
    bool started = false;
    {
        // Looking at the slot and filling it happen under one lock, so two callers can't both find
        // it empty and start two downloads.
        std::lock_guard lock(mutex_);
        if (downloadTask_) {
            download = downloadTask_;
        } else {
            download = std::make_shared<Download>();
            // The task captures the fan-out alone: capturing the Download, which holds this task's
            // handle, would make the two own each other.
            download->handle = rt::Task::detached([this, chunkSize, fanOut = download->progress] {
                logger_.info("Downloading streaming model...");
                auto dir = modelsDirectory();
                if (!dir) throw rt::GenericError("No folder for application data was found.");
                fs::create_directories(*dir);
                sonaro::DownloadUtils::downloadRepo(
                    repo(chunkSize), *dir, std::nullopt,
                    [fanOut](const ProgressFanOut::Progress& p) { fanOut->report(p); });
                logger_.info("Streaming model downloaded successfully");
            });
            downloadTask_ = download;
            cache_.track([h = download->handle] { h.join(); });
            started = true;
        }
    }
    ProgressFanOut::Listening listening(download->progress, progress);
    // A joining caller gets the same outcome or exception from value() but leaves the slot alone;
    // the caller that started the download clears it.
    if (!started) return download->handle.value();
    try {
        download->handle.value();
    } catch (...) {
        // Clearing the slot after a failure lets the next call try again instead of receiving the
        // stored error.
        std::lock_guard lock(mutex_);
        if (downloadTask_ == download) downloadTask_.reset();
        throw;
    }
    std::lock_guard lock(mutex_);
    if (downloadTask_ == download) downloadTask_.reset();
}

LocalStreamingModelLoader::Manager LocalStreamingModelLoader::getManager(ChunkSize chunkSize) {
    return cache_.get(chunkSize, [this, chunkSize]() -> Manager {
        ensureModelDownloaded(chunkSize);
        sonaro::MLModelConfiguration configuration;
        configuration.computeUnits = sonaro::MLComputeUnits::all;
        auto manager = std::make_shared<sonaro::StreamingEouAsrManager>(configuration, chunkSize,
                                                                        eouDebounceMs, false);
        auto folder = modelFolder(chunkSize);
        if (!folder) throw rt::GenericError("No folder for application data was found.");
        logger_.info("Loading streaming models from: " + rt::privateValue(folder->string()));
        // The manager is returned only after its models are loaded, so a throw here leaves nothing
        // half-loaded to hand out.
        manager->loadModels(*folder);
        logger_.info("Streaming models loaded successfully");
        return manager;
    });
}

void LocalStreamingModelLoader::startBackgroundDownload(ChunkSize chunkSize) {
    if (isModelDownloaded(chunkSize)) return;
    auto task = rt::Task::detached([this, chunkSize] {
        try {
            ensureModelDownloaded(chunkSize);
        } catch (const std::exception& e) {
            logger_.error("Background download failed: " + rt::describe(e));
        }
    });
    cache_.track([task] { task.join(); });
}

void LocalStreamingModelLoader::scheduleEviction() {
    // The timeout is read from the defaults at each call, so a changed preference counts from the
    // next scheduling on.
    cache_.scheduleEviction(decltype(cache_)::idleTimeout(*env_.defaults));
}

void LocalStreamingModelLoader::evictModel() {
    cache_.evict();
}

void LocalStreamingModelLoader::unload() {
    cache_.unload();
}

LocalStreamingModelLoader::Manager LocalStreamingModelLoader::cachedManager() const {
    return cache_.cached();
}

bool LocalStreamingModelLoader::isEvictionScheduled() const {
    return cache_.isEvictionScheduled();
}

int LocalStreamingModelLoader::loadCount() const {
    return cache_.loadCount();
}

}  // namespace velto
