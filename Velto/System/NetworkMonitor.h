#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "runtime/Logger.h"

namespace velto {

// The one observer of the machine's network path. Its state lives on the main thread; path
// updates arrive on the source's own thread and are carried over to the main executor.
class NetworkMonitor : public std::enable_shared_from_this<NetworkMonitor> {
public:
    enum class ConnectionType { wifi, cellular, wiredEthernet, unknown };

    // One report of the network path.
    struct Path {
        bool satisfied = false;
        bool usesWifi = false;
        bool usesCellular = false;
        bool usesWiredEthernet = false;
    };

    // What delivers path updates (NetworkManager, the kernel's routing table, or a test).
    class PathSource {
    public:
        virtual ~PathSource() = default;
        virtual void start(std::function<void(const Path&)> onUpdate) = 0;
        virtual void cancel() = 0;
    };

    // Keeps a registration alive; dropping the last copy ends it.
    using ObserverToken = std::shared_ptr<void>;

    static std::shared_ptr<NetworkMonitor> make(std::shared_ptr<PathSource> source);
    static NetworkMonitor& shared();
    ~NetworkMonitor();

    bool isConnected() const { return isConnected_; }
    ConnectionType connectionType() const { return connectionType_; }

    // The callback runs on the main thread once per return of a usable path.
    ObserverToken addConnectionObserver(std::function<void()> callback);
    // Notified on every path update, even when neither value changed.
    ObserverToken observeChanges(std::function<void()> onChange);

    // Applies one update; main thread.
    void apply(const Path& path);

    static ConnectionType connectionType(const Path& path);
    static std::string_view name(ConnectionType type);

private:
    explicit NetworkMonitor(std::shared_ptr<PathSource> source);

    struct Wrapper {
        std::function<void()> callback;
    };

    bool isConnected_ = true;
    ConnectionType connectionType_ = ConnectionType::unknown;
    rt::Logger logger_;
    std::vector<std::weak_ptr<Wrapper>> observers_;
    std::vector<std::weak_ptr<Wrapper>> changeObservers_;
    std::shared_ptr<PathSource> source_;
};

}  // namespace velto
