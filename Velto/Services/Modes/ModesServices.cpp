/*
 * Builds the queue, manager, sync service and scheduler for custom modes and for vocabulary, and
 * wires them together. A manager asks its scheduler for a sync, and the scheduler's drain
 * dispatches processPendingOperations, on a detached task unless the options bring their own
 * dispatcher. A restored connection is passed to both sync services without going through the
 * schedulers. One instance can be installed for the whole process and fetched with shared().
 */
#include "Velto/Services/Modes/ModesServices.h"

#include <mutex>
#include <stdexcept>

#include "Velto/System/NetworkMonitor.h"
#include "platform/defaults/UserDefaults.h"
#include "runtime/Task.h"

namespace velto {

namespace {
std::mutex installedMutex;
std::shared_ptr<ModesServices> installed;
}  // namespace

ModesServices::ModesServices(const platform::persistence::ModelContainer& container,
                             Options options)
    : options_(std::move(options)) {
    // The executor is settled first because the default clock below comes from it and the
    // schedulers take it by reference, so null cannot be accepted.
    if (!options_.executor) options_.executor = rt::MainExecutor::shared();
    if (!options_.executor) throw std::logic_error("ModesServices needs a main executor");
    auto* executor = options_.executor;
    if (!options_.isConnected)
        options_.isConnected = [] { return NetworkMonitor::shared().isConnected(); };
    if (!options_.addConnectionObserver)
        options_.addConnectionObserver = [](std::function<void()> callback) {
            return NetworkMonitor::shared().addConnectionObserver(std::move(callback));
        };
    if (!options_.defaults) options_.defaults = platform::UserDefaults::standard();
    if (!options_.now)
        options_.now = [clock = executor->clockPtr()] { return clock->wallNow(); };

    // The default depends on whether the caller supplied a client. Both queues and both sync
    // services get the same account source, so they go by the same account.
    if (!options_.accountId)
        options_.accountId =
            SyncServiceCore::defaultAccountId(static_cast<bool>(options_.authenticatedClient));

    customModeQueue_ =
        std::make_shared<CustomModeOperationQueue>(container, executor, options_.accountId);
    vocabularyQueue_ = std::make_shared<VocabularyOperationQueue>(
        container, options_.defaults.get(), options_.now(), executor, options_.accountId);

    SyncServiceCore::Options sync;
    sync.executor = executor;
    sync.isConnected = options_.isConnected;
    sync.authenticatedClient = options_.authenticatedClient;
    sync.accountId = options_.accountId;
    sync.defaults = options_.defaults;
    sync.now = options_.now;

    CustomModeManager::Options modeOptions;
    modeOptions.now = options_.now;
    modeOptions.isConnected = options_.isConnected;
    // Reads customModeScheduler_ when called, not now, because the scheduler is created further
    // down. A sync asked for before then would go through a null pointer.
    modeOptions.requestSync = [this] { customModeScheduler_->scheduleDebouncedSync(); };
    modeOptions.executor = executor;
    customModes_ = std::make_shared<CustomModeManager>(container, customModeQueue_, modeOptions);
    customModeSync_ = std::make_shared<CustomModeSyncService>(customModes_, customModeQueue_, sync);

    VocabularyManager::Options vocabularyOptions;
    vocabularyOptions.now = options_.now;
    vocabularyOptions.isConnected = options_.isConnected;
    vocabularyOptions.requestSync = [this] { vocabularyScheduler_->scheduleDebouncedSync(); };
    vocabularyOptions.executor = executor;
    vocabulary_ =
        std::make_shared<VocabularyManager>(container, vocabularyQueue_, vocabularyOptions);
    vocabularySync_ = std::make_shared<VocabularySyncService>(vocabulary_, vocabularyQueue_, sync);

    // Runs hold the services themselves, so a run in flight outlives this object.
    customModeScheduler_ = std::make_unique<CustomModeSyncScheduler>(
        *executor, options_.isConnected,
        [this, s = customModeSync_] { dispatch([s] { s->processPendingOperations(); }); });
    vocabularyScheduler_ = std::make_unique<VocabularySyncScheduler>(
        *executor,
        [this, s = vocabularySync_] { dispatch([s] { s->processPendingOperations(); }); });

    // Changes queued while offline (before or after any online edit) go out when the network
    // returns.
    connectionObserver_ =
        options_.addConnectionObserver([this, modes = customModeSync_, vocab = vocabularySync_] {
            // Each service gets its own work item; with the default detached tasks neither run
            // waits for the other.
            dispatch([modes] { modes->connectionRestored(); });
            dispatch([vocab] { vocab->connectionRestored(); });
        });
}

ModesServices::~ModesServices() = default;

void ModesServices::dispatch(std::function<void()> work) {
    if (options_.dispatch)
        options_.dispatch(std::move(work));
    else
        rt::Task::detached(std::move(work));
}

std::shared_ptr<ModesServices> ModesServices::shared() {
    // The pointer is copied under the lock, and the caller then shares ownership, so a later
    // install does not destroy an instance still in use.
    std::lock_guard lock(installedMutex);
    return installed;
}

void ModesServices::install(std::shared_ptr<ModesServices> services) {
    std::lock_guard lock(installedMutex);
    // This may release the last reference to the previous instance while the lock is held. Its
    // destruction must therefore not call shared() or install(), as std::mutex cannot be locked
    // twice by one thread.
    installed = std::move(services);
}

}  // namespace velto
