#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Velto/Services/Modes/ModesSyncState.h"
#include "VeltoClient/Generated/Client.h"
#include "runtime/Date.h"
#include "runtime/Logger.h"
#include "runtime/MainExecutor.h"
#include "runtime/PreferenceStore.h"
#include "runtime/Subscription.h"

namespace velto {

// What the custom-mode and vocabulary sync services share: the published state, the last sync
// date in the user defaults, the guard against overlapping runs, and the hop to the main thread
// for every touch of a store (a run itself may go on any thread and blocks while the server
// answers).
class SyncServiceCore {
public:
    using SyncState = ModesSyncState;
    struct Options {
        rt::MainExecutor* executor = nullptr;  // MainExecutor::shared() when null
        std::function<bool()> isConnected;     // always connected when null
        // The signed-in account's server client; throws without one (the account manager's
        // when null).
        std::function<std::shared_ptr<const client::APIProtocol>()> authenticatedClient;
        std::shared_ptr<rt::PreferenceStore> defaults;  // the standard user defaults when null
        std::function<rt::Date()> now;                  // the executor clock's wall time when null
    };

    virtual ~SyncServiceCore();
    SyncServiceCore(const SyncServiceCore&) = delete;
    SyncServiceCore& operator=(const SyncServiceCore&) = delete;

    SyncState syncState() const;
    std::optional<rt::Date> lastSyncDate() const;
    // Called on the running thread after every change of the state.
    rt::Subscription observeSyncState(std::function<void(const SyncState&)> observer);
    void saveLastSyncDate();

protected:
    SyncServiceCore(std::string category, std::string_view lastSyncDateKey, Options options);

    // Claims the service for one run; false (logged) while another run holds it.
    bool beginRun();
    void endRun();
    struct RunGuard {
        SyncServiceCore* service;
        ~RunGuard() { service->endRun(); }
    };

    void setState(SyncState state);
    // Leaves refreshing for idle; any other state stays.
    void settleRefresh();
    bool isConnected() const { return options_.isConnected(); }
    rt::Date now() const { return options_.now(); }
    std::shared_ptr<const client::APIProtocol> authenticatedClient() const;
    // An error of the account layer that means nobody is signed in (or the session ended).
    static bool isSignedOut(const std::exception& e);

    template <class F>
    auto onMain(F&& fn) -> std::invoke_result_t<F> {
        return options_.executor->runSync(std::forward<F>(fn));
    }

    Options options_;
    rt::Logger logger_;

private:
    std::string lastSyncDateKey_;
    mutable std::mutex mutex_;
    bool running_ = false;
    SyncState state_;
    std::optional<rt::Date> lastSyncDate_;
    std::map<std::uint64_t, std::function<void(const SyncState&)>> observers_;
    std::uint64_t nextObserver_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velto
