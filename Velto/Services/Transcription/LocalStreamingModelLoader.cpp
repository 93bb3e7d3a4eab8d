#include "Velto/Services/Transcription/LocalStreamingModelLoader.h"

#include "Sonaro/Shared/ApplicationSupport.h"
#include "Velto/Services/Transcription/ModelFileCheck.h"
#include "platform/defaults/UserDefaults.h"

namespace velto {

namespace fs = std::filesystem;
using sonaro::Repo;

struct LocalStreamingModelLoader::Load {
    rt::TaskHandle<void> handle;
    // Set by the task before it ends; read by every waiter after join() (a handle's value can
    // be taken only once).
    Manager result;
    std::exception_ptr error;

    Manager wait() const {
        handle.join();
        if (error) std::rethrow_exception(error);
        return result;
    }
};
struct LocalStreamingModelLoader::Download {
    rt::TaskHandle<void> handle;
};

namespace {

// The idle time before a cached recogniser goes: 0 (or unset) means two hours.
double cacheTimeoutSeconds(const rt::PreferenceStore& defaults) {
    const double stored = defaults.doubleValue("modelCacheTimeout");
    return stored == 0 ? 7200 : stored;
}

}  // namespace

LocalStreamingModelLoader& LocalStreamingModelLoader::shared() {
    // Never destroyed: its tasks may outlive static destruction at exit.
    static auto* instance = new LocalStreamingModelLoader();
    return *instance;
}

LocalStreamingModelLoader::LocalStreamingModelLoader(Environment environment)
    : env_(std::move(environment)),
      logger_(platform::UserDefaults::standardDomain(), "LocalStreamingModelLoader") {
    if (!env_.clock) env_.clock = rt::ContinuousClock::shared();
    if (!env_.defaults) env_.defaults = platform::UserDefaults::standard();
}

LocalStreamingModelLoader::~LocalStreamingModelLoader() {
    {
        std::lock_guard lock(mutex_);
        if (evictionTask_) evictionTask_->cancel();
        ++evictionGeneration_;
    }
    // A load may start a download while we wait, so drain until nothing is left.
    for (;;) {
        std::vector<std::function<void()>> joins;
        {
            std::lock_guard lock(mutex_);
            joins.swap(joins_);
        }
        if (joins.empty()) break;
        for (auto& join : joins) join();
    }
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
    if (!folder) return false;
    for (const char* bundle :
         {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc"})
        if (!ModelFileCheck::isSoundBundle(*folder / bundle)) return false;
    return ModelFileCheck::isSoundJsonObject(*folder / "vocab.json");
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
            download->handle = rt::Task::detached([this, chunkSize, progress] {
                logger_.info("Downloading streaming model...");
                auto dir = modelsDirectory();
                if (!dir) throw rt::GenericError("No folder for application data was found.");
                fs::create_directories(*dir);
                sonaro::DownloadUtils::downloadRepo(repo(chunkSize), *dir, std::nullopt, progress);
                logger_.info("Streaming model downloaded successfully");
            });
            downloadTask_ = download;
            joins_.push_back([h = download->handle] { h.join(); });
            started = true;
        }
    }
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
    std::shared_ptr<Load> load;
    bool started = false;
    {
        std::lock_guard lock(mutex_);
        if (evictionTask_) evictionTask_->cancel();
        evictionTask_.reset();
        ++evictionGeneration_;
        if (manager_ && managerChunkSize_ == chunkSize) return manager_;
        if (loadingTask_) {
            load = loadingTask_;
        } else {
            load = std::make_shared<Load>();
            load->handle = rt::Task::detached([this, chunkSize, load] {
                try {
                    load->result = [&]() -> Manager {
                        ensureModelDownloaded(chunkSize);
                        sonaro::MLModelConfiguration configuration;
                        configuration.computeUnits = sonaro::MLComputeUnits::all;
                        auto manager = std::make_shared<sonaro::StreamingEouAsrManager>(
                            configuration, chunkSize, eouDebounceMs, false);
                        auto folder = modelFolder(chunkSize);
                        if (!folder)
                            throw rt::GenericError("No folder for application data was found.");
                        logger_.info("Loading streaming models from: " +
                                     rt::privateValue(folder->string()));
                        manager->loadModels(*folder);
                        logger_.info("Streaming models loaded successfully");
                        return manager;
                    }();
                } catch (...) {
                    load->error = std::current_exception();
                }
            });
            loadingTask_ = load;
            joins_.push_back([h = load->handle] { h.join(); });
            ++loadCount_;
            started = true;
        }
    }
    if (!started) return load->wait();
    try {
        auto manager = load->wait();
        std::lock_guard lock(mutex_);
        // A load that unload() abandoned finishes for its caller only: it never replaces what
        // a newer load set up.
        if (loadingTask_ == load) {
            manager_ = manager;
            managerChunkSize_ = chunkSize;
            loadingTask_.reset();
        }
        return manager;
    } catch (...) {
        std::lock_guard lock(mutex_);
        if (loadingTask_ == load) loadingTask_.reset();
        throw;
    }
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
    std::lock_guard lock(mutex_);
    joins_.push_back([task] { task.join(); });
}

void LocalStreamingModelLoader::scheduleEviction() {
    const double seconds = cacheTimeoutSeconds(*env_.defaults);
    if (!(seconds > 0)) {
        logger_.debug("Model eviction disabled (keep forever)");
        return;
    }
    std::uint64_t generation;
    {
        std::lock_guard lock(mutex_);
        if (evictionTask_) evictionTask_->cancel();
        evictionTask_.reset();
        generation = ++evictionGeneration_;
    }
    auto timer = env_.clock->schedule(env_.clock->now() + rt::seconds(seconds), [this, generation] {
        {
            std::lock_guard lock(mutex_);
            if (generation != evictionGeneration_) return;
            evictionTask_.reset();
        }
        evictModel();
    });
    {
        std::lock_guard lock(mutex_);
        if (generation == evictionGeneration_)
            evictionTask_ = timer;
        else
            timer->cancel();
    }
    logger_.debug("Streaming model eviction scheduled in " + std::to_string(seconds) + "s");
}

void LocalStreamingModelLoader::evictModel() {
    {
        std::lock_guard lock(mutex_);
        manager_.reset();
        managerChunkSize_.reset();
    }
    logger_.info("Streaming model evicted after timeout");
}

void LocalStreamingModelLoader::unload() {
    std::lock_guard lock(mutex_);
    if (evictionTask_) evictionTask_->cancel();
    evictionTask_.reset();
    ++evictionGeneration_;
    manager_.reset();
    managerChunkSize_.reset();
    if (loadingTask_) loadingTask_->handle.cancel();
    loadingTask_.reset();
}

LocalStreamingModelLoader::Manager LocalStreamingModelLoader::cachedManager() const {
    std::lock_guard lock(mutex_);
    return manager_;
}

bool LocalStreamingModelLoader::isEvictionScheduled() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(evictionTask_);
}

int LocalStreamingModelLoader::loadCount() const {
    std::lock_guard lock(mutex_);
    return loadCount_;
}

}  // namespace velto
