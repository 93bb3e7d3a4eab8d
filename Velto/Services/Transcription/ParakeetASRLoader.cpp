#include "Velto/Services/Transcription/ParakeetASRLoader.h"

#include "Velto/Services/Transcription/ParakeetModel.h"
#include "VeltoCore/Models/TranscriptionModelID.h"
#include "platform/defaults/UserDefaults.h"

namespace velto {

ParakeetModelVersionInfo parakeetModelInfo(std::string_view modelName) {
    if (modelName == "parakeet-tdt-1.1b-v3" || modelName.find("v3") != std::string_view::npos)
        return {sonaro::AsrModelVersion::v3, "v3",
                std::string(sonaro::Repo(sonaro::Repo::parakeet).folderName())};
    return {sonaro::AsrModelVersion::v2, "v2",
            std::string(sonaro::Repo(sonaro::Repo::parakeetV2).folderName())};
}

const std::vector<std::string>& requiredParakeetModelFiles() {
    static const std::vector<std::string> files = {
        "Decoder.mlmodelc/weights/weight.bin", "Encoder.mlmodelc/weights/weight.bin",
        "JointDecision.mlmodelc/weights/weight.bin", "Preprocessor.mlmodelc/weights/weight.bin",
        "parakeet_vocab.json"};
    return files;
}

void preloadSelectedParakeetModel(const sonaro::DownloadUtils::ProgressHandler& progress,
                                  ParakeetASRLoader& loader, const rt::PreferenceStore& defaults) {
    const auto selected =
        core::TranscriptionModelID::canonical(defaults.string("selectedModelID").value_or(""));
    const auto name = core::TranscriptionModelID::localModelName(selected).value_or(
        ParakeetModel::defaultModel().name);
    (void)loader.getManager(parakeetModelInfo(name).version, progress);
}

struct ParakeetASRLoader::Load {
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
    Version version;
};

ParakeetASRLoader& ParakeetASRLoader::shared() {
    // Never destroyed: its tasks may outlive static destruction at exit.
    static auto* instance = new ParakeetASRLoader();
    return *instance;
}

ParakeetASRLoader::ParakeetASRLoader(Environment environment)
    : env_(std::move(environment)),
      logger_(platform::UserDefaults::standardDomain(), "ParakeetASRLoader") {
    if (!env_.clock) env_.clock = rt::ContinuousClock::shared();
    if (!env_.defaults) env_.defaults = platform::UserDefaults::standard();
}

ParakeetASRLoader::~ParakeetASRLoader() {
    std::vector<std::function<void()>> joins;
    {
        std::lock_guard lock(mutex_);
        if (evictionTask_) evictionTask_->cancel();
        ++evictionGeneration_;
        joins.swap(joins_);
    }
    for (auto& join : joins) join();
}

ParakeetASRLoader::Manager ParakeetASRLoader::getManager(
    Version version, const sonaro::DownloadUtils::ProgressHandler& progress) {
    std::shared_ptr<Load> load;
    bool started = false;
    {
        std::lock_guard lock(mutex_);
        if (evictionTask_) evictionTask_->cancel();
        evictionTask_.reset();
        ++evictionGeneration_;
        if (manager_) {
            if (managerVersion_ == version) return manager_;
            manager_.reset();
            managerVersion_.reset();
        }
        if (loadingTask_ && loadingTask_->version == version) {
            load = loadingTask_;
        } else {
            if (loadingTask_) loadingTask_->handle.cancel();
            load = std::make_shared<Load>();
            load->version = version;
            load->handle = rt::Task::detached([version, progress, load] {
                try {
                    load->result = [&]() -> Manager {
                        const auto folder =
                            sonaro::AsrModels::download(std::nullopt, false, version, progress);
                        auto models =
                            sonaro::AsrModels::load(folder, std::nullopt, version, progress);
                        auto manager = sonaro::AsrManager::make(sonaro::ASRConfig::defaultConfig());
                        manager->initialize(std::move(models));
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
        // Only the load still in charge is cached: one that was cancelled (by unload() or by a
        // request for the other version) serves its caller but never replaces a newer one.
        if (loadingTask_ == load) {
            manager_ = manager;
            managerVersion_ = version;
            loadingTask_.reset();
        }
        return manager;
    } catch (...) {
        std::lock_guard lock(mutex_);
        if (loadingTask_ == load) loadingTask_.reset();
        throw;
    }
}

void ParakeetASRLoader::scheduleEviction() {
    double seconds = env_.defaults->doubleValue("modelCacheTimeout");
    if (seconds == 0) seconds = 7200;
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
    logger_.debug("Model eviction scheduled in " + std::to_string(seconds) + "s");
}

void ParakeetASRLoader::evictModel() {
    {
        std::lock_guard lock(mutex_);
        manager_.reset();
        managerVersion_.reset();
    }
    logger_.info("Parakeet model evicted after timeout");
}

void ParakeetASRLoader::unload() {
    std::lock_guard lock(mutex_);
    if (evictionTask_) evictionTask_->cancel();
    evictionTask_.reset();
    ++evictionGeneration_;
    manager_.reset();
    managerVersion_.reset();
    if (loadingTask_) loadingTask_->handle.cancel();
    loadingTask_.reset();
}

ParakeetASRLoader::Manager ParakeetASRLoader::cachedManager() const {
    std::lock_guard lock(mutex_);
    return manager_;
}

std::optional<ParakeetASRLoader::Version> ParakeetASRLoader::cachedVersion() const {
    std::lock_guard lock(mutex_);
    return managerVersion_;
}

bool ParakeetASRLoader::isEvictionScheduled() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(evictionTask_);
}

int ParakeetASRLoader::loadCount() const {
    std::lock_guard lock(mutex_);
    return loadCount_;
}

}  // namespace velto
