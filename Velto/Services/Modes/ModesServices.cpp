#include "Velto/Services/Modes/ModesServices.h"

#include <mutex>
#include <stdexcept>

namespace velto {

namespace {
std::mutex installedMutex;
std::shared_ptr<ModesServices> installed;
}  // namespace

ModesServices::ModesServices(const platform::persistence::ModelContainer& container,
                             Options options)
    : options_(std::move(options)) {
    if (!options_.executor) options_.executor = rt::MainExecutor::shared();
    if (!options_.executor) throw std::logic_error("ModesServices needs a main executor");
    auto* executor = options_.executor;
    if (!options_.isConnected) options_.isConnected = [] { return true; };
    if (!options_.now) options_.now = [executor] { return executor->clock().wallNow(); };

    customModeQueue_ = std::make_shared<CustomModeOperationQueue>(container, executor);
    vocabularyQueue_ = std::make_shared<VocabularyOperationQueue>(
        container, options_.defaults.get(), options_.now(), executor);
    customModeScheduler_ =
        std::make_unique<CustomModeSyncScheduler>(*executor, options_.isConnected, [] {});
    vocabularyScheduler_ = std::make_unique<VocabularySyncScheduler>(*executor, [] {});

    CustomModeManager::Options modeOptions;
    modeOptions.now = options_.now;
    modeOptions.isConnected = options_.isConnected;
    modeOptions.requestSync = [this] { customModeScheduler_->scheduleDebouncedSync(); };
    modeOptions.executor = executor;
    customModes_ = std::make_shared<CustomModeManager>(container, customModeQueue_, modeOptions);

    VocabularyManager::Options vocabularyOptions;
    vocabularyOptions.now = options_.now;
    vocabularyOptions.isConnected = options_.isConnected;
    vocabularyOptions.requestSync = [this] { vocabularyScheduler_->scheduleDebouncedSync(); };
    vocabularyOptions.executor = executor;
    vocabulary_ =
        std::make_shared<VocabularyManager>(container, vocabularyQueue_, vocabularyOptions);
}

ModesServices::~ModesServices() = default;

std::shared_ptr<ModesServices> ModesServices::shared() {
    std::lock_guard lock(installedMutex);
    return installed;
}

void ModesServices::install(std::shared_ptr<ModesServices> services) {
    std::lock_guard lock(installedMutex);
    installed = std::move(services);
}

}  // namespace velto
