#pragma once

#include <functional>
#include <memory>

#include "Velto/Services/Modes/CustomModeManager.h"
#include "Velto/Services/Modes/CustomModeOperationQueue.h"
#include "Velto/Services/Modes/CustomModeSyncScheduler.h"
#include "Velto/Services/Modes/CustomModeSyncService.h"
#include "Velto/Services/Modes/VocabularyManager.h"
#include "Velto/Services/Modes/VocabularyOperationQueue.h"
#include "Velto/Services/Modes/VocabularySyncScheduler.h"
#include "Velto/Services/Modes/VocabularySyncService.h"
#include "platform/persistence/ModelContainer.h"
#include "runtime/MainExecutor.h"
#include "runtime/PreferenceStore.h"

namespace velto {

// The custom-mode and vocabulary objects of the running application, wired to each other: made
// once at launch on the application's store (before any feature exists) and installed for the
// dependency clients. Queues, managers and schedulers live on the main thread; a sync run goes
// through `dispatch` and reaches them from there.
class ModesServices {
public:
    struct Options {
        rt::MainExecutor* executor = nullptr;  // MainExecutor::shared() when null
        // The network monitor's state and its connection-restored registration (the shared
        // monitor's when null).
        std::function<bool()> isConnected;
        std::function<std::shared_ptr<void>(std::function<void()>)> addConnectionObserver;
        // The signed-in account's server client (the account manager's when null).
        std::function<std::shared_ptr<const client::APIProtocol>()> authenticatedClient;
        // The signed-in user's id, which tags each queued change (SyncServiceCore::Options).
        std::function<std::optional<std::string>()> accountId;
        std::shared_ptr<rt::PreferenceStore> defaults;  // the standard user defaults when null
        std::function<rt::Date()> now;                  // the executor clock's wall time when null
        // Runs a sync off the main thread (a detached task when null).
        std::function<void(std::function<void()>)> dispatch;
    };

    ModesServices(const platform::persistence::ModelContainer& container, Options options);
    ~ModesServices();
    ModesServices(const ModesServices&) = delete;
    ModesServices& operator=(const ModesServices&) = delete;

    // The installed instance; null before launch installed one.
    static std::shared_ptr<ModesServices> shared();
    static void install(std::shared_ptr<ModesServices> services);

    const std::shared_ptr<CustomModeOperationQueue>& customModeQueue() const {
        return customModeQueue_;
    }
    const std::shared_ptr<VocabularyOperationQueue>& vocabularyQueue() const {
        return vocabularyQueue_;
    }
    const std::shared_ptr<CustomModeManager>& customModes() const { return customModes_; }
    const std::shared_ptr<VocabularyManager>& vocabulary() const { return vocabulary_; }
    CustomModeSyncService& customModeSync() { return *customModeSync_; }
    VocabularySyncService& vocabularySync() { return *vocabularySync_; }
    CustomModeSyncScheduler& customModeScheduler() { return *customModeScheduler_; }
    VocabularySyncScheduler& vocabularyScheduler() { return *vocabularyScheduler_; }

private:
    void dispatch(std::function<void()> work);

    Options options_;
    std::shared_ptr<CustomModeOperationQueue> customModeQueue_;
    std::shared_ptr<VocabularyOperationQueue> vocabularyQueue_;
    std::shared_ptr<CustomModeManager> customModes_;
    std::shared_ptr<VocabularyManager> vocabulary_;
    std::shared_ptr<CustomModeSyncService> customModeSync_;
    std::shared_ptr<VocabularySyncService> vocabularySync_;
    std::unique_ptr<CustomModeSyncScheduler> customModeScheduler_;
    std::unique_ptr<VocabularySyncScheduler> vocabularyScheduler_;
    std::shared_ptr<void> connectionObserver_;
};

}  // namespace velto
