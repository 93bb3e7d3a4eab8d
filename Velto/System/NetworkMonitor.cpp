/*
 * Holds the current connection state and tells observers about changes to it. A source reports
 * paths on its own thread; make() forwards them to the main executor, where apply() updates the
 * state and runs the callbacks. Observers are held weakly through the tokens given to callers, so
 * a discarded token silently ends its registration. The state and both observer lists have no lock
 * and must be used on the main thread.
 */
#include "Velto/System/NetworkMonitor.h"

#include <algorithm>

#include "Velto/System/NetworkManagerPathSource.h"
#include "platform/defaults/UserDefaults.h"
#include "runtime/MainExecutor.h"

namespace velto {

NetworkMonitor::NetworkMonitor(std::shared_ptr<PathSource> source)
    : logger_(platform::UserDefaults::standardDomain(), "NetworkMonitor"),
      source_(std::move(source)) {}

std::shared_ptr<NetworkMonitor> NetworkMonitor::make(std::shared_ptr<PathSource> source) {
    std::shared_ptr<NetworkMonitor> monitor(new NetworkMonitor(std::move(source)));
    if (monitor->source_) {
        // A strong reference would form a cycle, as the monitor owns the source that holds this
        // callback. It also lets an update still queued when the monitor dies do nothing.
        std::weak_ptr<NetworkMonitor> weak = monitor;
        monitor->source_->start([weak](const Path& path) {
            rt::MainExecutor::postToShared([weak, path] {
                if (auto self = weak.lock()) self->apply(path);
            });
        });
    }
    return monitor;
}

NetworkMonitor& NetworkMonitor::shared() {
    static std::shared_ptr<NetworkMonitor> monitor = make(makeDefaultPathSource());
    return *monitor;
}

NetworkMonitor::~NetworkMonitor() {
    if (source_) source_->cancel();
}

NetworkMonitor::ObserverToken NetworkMonitor::addConnectionObserver(
    std::function<void()> callback) {
    auto wrapper = std::make_shared<Wrapper>(Wrapper{std::move(callback)});
    // Expired entries are removed on registration, so the list does not grow with dropped tokens.
    std::erase_if(observers_, [](const auto& w) { return w.expired(); });
    observers_.push_back(wrapper);
    return wrapper;
}

NetworkMonitor::ObserverToken NetworkMonitor::observeChanges(std::function<void()> onChange) {
    auto wrapper = std::make_shared<Wrapper>(Wrapper{std::move(onChange)});
    std::erase_if(changeObservers_, [](const auto& w) { return w.expired(); });
    changeObservers_.push_back(wrapper);
    return wrapper;
}

// The order decides when several flags are set: wifi with wired Ethernet gives wifi.
NetworkMonitor::ConnectionType NetworkMonitor::connectionType(const Path& path) {
    if (path.usesWifi) return ConnectionType::wifi;
    if (path.usesCellular) return ConnectionType::cellular;
    if (path.usesWiredEthernet) return ConnectionType::wiredEthernet;
    return ConnectionType::unknown;
}

std::string_view NetworkMonitor::name(ConnectionType type) {
    switch (type) {
        case ConnectionType::wifi:
            return "wifi";
        case ConnectionType::cellular:
            return "cellular";
        case ConnectionType::wiredEthernet:
            return "wiredEthernet";
        case ConnectionType::unknown:
            return "unknown";
    }
    return "unknown";
}

void NetworkMonitor::apply(const Path& path) {
    // Kept for the comparison below. isConnected_ starts true, so a first satisfied report does
    // not run the connection observers; reports of false and then true run them once.
    bool wasConnected = isConnected_;
    isConnected_ = path.satisfied;
    connectionType_ = connectionType(path);

    // A snapshot: callbacks may register or drop observers while they run.
    auto notifyAll = [](const std::vector<std::weak_ptr<Wrapper>>& list) {
        // Holding strong references keeps a callback alive during the round even if an earlier one
        // drops its token; it still runs this time.
        std::vector<std::shared_ptr<Wrapper>> live;
        for (const auto& w : list)
            if (auto s = w.lock()) live.push_back(std::move(s));
        for (const auto& s : live) s->callback();
    };
    // Runs after both values are set, so change observers read the new state, and ahead of the
    // connection observers.
    notifyAll(changeObservers_);

    if (isConnected_ == wasConnected) return;
    if (isConnected_) {
        logger_.info("Network connected (" + std::string(name(connectionType_)) + ")");
        notifyAll(observers_);
    } else {
        logger_.info("Network disconnected");
    }
}

}  // namespace velto
