#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "runtime/Subscription.h"

namespace betterauth {

// Watches the network path and reports whether it is usable.
class PathMonitor {
public:
    virtual ~PathMonitor() = default;
    // Reports now and on every change until cancel(), from a thread of the monitor's own.
    virtual void start(std::function<void(bool satisfied)> update) = 0;
    virtual void cancel() = 0;
};

// The route table over a netlink socket: the path is usable while a default route (IPv4 or
// IPv6) exists; every link, address or route change is checked again.
class NetlinkPathMonitor final : public PathMonitor {
public:
    NetlinkPathMonitor() = default;
    ~NetlinkPathMonitor() override;
    void start(std::function<void(bool satisfied)> update) override;
    void cancel() override;

    // Whether the kernel's route table holds a default route now.
    static bool hasDefaultRoute();

private:
    std::thread thread_;
    int wakeFd_ = -1;
};

// Whether the device has a usable network path. Until monitoring starts, and until the first
// report, it reads as online.
class OnlineManager {
public:
    static OnlineManager& shared();
    explicit OnlineManager(std::unique_ptr<PathMonitor> monitor);
    ~OnlineManager();

    bool isOnline() const;
    bool isMonitoring() const;
    // The current value at once, then every change.
    velto::rt::Subscription observe(std::function<void(bool)> observer);
    void startMonitoring();
    void stopMonitoring();

private:
    void apply(bool online);
    std::unique_ptr<PathMonitor> monitor_;
    mutable std::mutex mutex_;
    bool isOnline_ = true;
    bool isMonitoring_ = false;
    std::uint64_t nextObserver_ = 1;
    std::shared_ptr<std::map<std::uint64_t, std::shared_ptr<std::function<void(bool)>>>>
        observers_ =
            std::make_shared<std::map<std::uint64_t, std::shared_ptr<std::function<void(bool)>>>>();
};

}  // namespace betterauth
