/*
 * Adapts an update manager to a set of callables, with inert sets for previews and tests. The
 * manager is reached through an accessor that runs inside each callable, so building a client
 * creates no manager. Whether a check may start is delivered as a stream fed by the manager's
 * observer.
 */
#include "Velto/System/UpdateClient.h"

#include <memory>

#include "Velto/System/UpdateManager.h"
#include "runtime/Subscription.h"

namespace velto {

UpdateClient UpdateClient::forManager(std::function<UpdateManager&()> manager) {
    UpdateClient c;
    c.checkForUpdates = [manager] { manager().checkForUpdates(); };
    c.canCheckForUpdates = [manager] {
        auto [stream, continuation] = rt::AsyncStream<bool>::makeStream();
        auto& m = manager();
        // Subscribed before the current value is read: in the other order, a change between the
        // two steps would reach nobody.
        auto subscription = std::make_shared<rt::Subscription>(
            m.observeCanCheck([continuation = continuation](bool v) { continuation.yield(v); }));
        continuation.yield(m.canCheckForUpdates());
        // After this function returns the handler holds the subscription, so the observer stays
        // registered until the stream ends.
        continuation.onTermination(
            [subscription](rt::StreamTermination) { subscription->cancel(); });
        return stream;
    };
    c.isEnabled = [manager] {
        // Called for its side effect alone: with the live accessor, the first use builds the
        // shared manager.
        manager();
        return true;
    };
    c.getLastUpdateCheckDate = [manager] { return manager().lastUpdateCheck(); };
    c.automaticallyChecksForUpdates = [manager] {
        return manager().automaticallyChecksForUpdates();
    };
    c.setAutomaticallyChecksForUpdates = [manager](bool v) {
        manager().setAutomaticallyChecksForUpdates(v);
    };
    return c;
}

UpdateClient UpdateClient::liveValue() {
    return forManager([]() -> UpdateManager& { return UpdateManager::shared(); });
}

UpdateClient UpdateClient::previewValue() {
    UpdateClient c;
    c.checkForUpdates = [] {};
    c.canCheckForUpdates = [] {
        auto [stream, continuation] = rt::AsyncStream<bool>::makeStream();
        // One element and then the end, so a preview shows the enabled state and its consumer does
        // not wait.
        continuation.yield(true);
        continuation.finish();
        return stream;
    };
    c.isEnabled = [] { return true; };
    c.getLastUpdateCheckDate = [] { return std::optional<rt::Date>(rt::Date::systemNow()); };
    c.automaticallyChecksForUpdates = [] { return true; };
    c.setAutomaticallyChecksForUpdates = [](bool) {};
    return c;
}

UpdateClient UpdateClient::testValue() {
    UpdateClient c;
    c.checkForUpdates = [] {};
    c.canCheckForUpdates = [] {
        auto [stream, continuation] = rt::AsyncStream<bool>::makeStream();
        // Ends without an element: a consumer in a test keeps whatever value it started with.
        continuation.finish();
        return stream;
    };
    c.isEnabled = [] { return false; };
    c.getLastUpdateCheckDate = [] { return std::optional<rt::Date>(); };
    c.automaticallyChecksForUpdates = [] { return false; };
    c.setAutomaticallyChecksForUpdates = [](bool) {};
    return c;
}

}  // namespace velto
