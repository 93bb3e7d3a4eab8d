#include "Velto/Services/Transcription/LocalStreamingModelLoader.h"

#include <map>
#include <mutex>
#include <optional>

#include "Sonaro/Shared/ApplicationSupport.h"
#include "Sonaro/Shared/Download/ModelNames.h"
#include "Velto/Services/Transcription/ModelFileCheck.h"
#include "platform/defaults/UserDefaults.h"

namespace velto {

namespace fs = std::filesystem;
using sonaro::Repo;

namespace {

using Progress = sonaro::DownloadUtils::DownloadProgress;
using ProgressHandler = sonaro::DownloadUtils::ProgressHandler;

// The progress of one shared download, for every caller waiting on it: one that joins a download
// another started (a dictation's background one) sees the bar where it stands and as it moves.
class ProgressFanOut {
public:
    void report(const Progress& progress) {
        std::lock_guard lock(mutex_);
        last_ = progress;
        for (const auto& [id, handler] : handlers_) handler(progress);
    }
    // Reports are made one at a time under the lock, so a joiner's first report (where the
    // download stands) never comes after a later one.
    std::uint64_t add(ProgressHandler handler) {
        if (!handler) return 0;
        std::lock_guard lock(mutex_);
        if (last_) handler(*last_);
        handlers_.emplace(next_, std::move(handler));
        return next_++;
    }
    void remove(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        handlers_.erase(id);
    }

private:
    std::mutex mutex_;
    std::map<std::uint64_t, ProgressHandler> handlers_;
    std::uint64_t next_ = 1;
    std::optional<Progress> last_;
};

// A caller's handler on the shared download while it waits.
class Listening {
public:
    Listening(std::shared_ptr<ProgressFanOut> fanOut, const ProgressHandler& handler)
        : fanOut_(std::move(fanOut)), id_(fanOut_->add(handler)) {}
    ~Listening() {
        if (id_) fanOut_->remove(id_);
    }
    Listening(const Listening&) = delete;
    Listening& operator=(const Listening&) = delete;

private:
    std::shared_ptr<ProgressFanOut> fanOut_;
    std::uint64_t id_;
};

}  // namespace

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
        std::lock_guard lock(mutex_);
        if (downloadTask_) {
            download = downloadTask_;
        } else {
            download = std::make_shared<Download>();
            download->handle = rt::Task::detached([this, chunkSize, fanOut = download->progress] {
                logger_.info("Downloading streaming model...");
                auto dir = modelsDirectory();
                if (!dir) throw rt::GenericError("No folder for application data was found.");
                fs::create_directories(*dir);
                sonaro::DownloadUtils::downloadRepo(
                    repo(chunkSize), *dir, std::nullopt,
                    [fanOut](const Progress& p) { fanOut->report(p); });
                logger_.info("Streaming model downloaded successfully");
            });
            downloadTask_ = download;
            cache_.track([h = download->handle] { h.join(); });
            started = true;
        }
    }
    Listening listening(download->progress, progress);
    if (!started) return download->handle.value();
    try {
        download->handle.value();
    } catch (...) {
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
