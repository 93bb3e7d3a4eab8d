#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "Velto/System/NetworkMonitor.h"

namespace velto {

// The network path as the kernel's routing table shows it: usable while a default route
// exists; the kinds of the interfaces that carry default routes. Re-read on every routing or
// link change the kernel announces over netlink.
class RoutingTablePathSource final : public NetworkMonitor::PathSource {
public:
    enum class InterfaceKind { wifi, cellular, wiredEthernet, other };

    ~RoutingTablePathSource() override;
    void start(std::function<void(const NetworkMonitor::Path&)> onUpdate) override;
    void cancel() override;

    // From the texts of /proc/net/route and /proc/net/ipv6_route; `kind` names an interface.
    static NetworkMonitor::Path pathFromRoutes(
        std::string_view ipv4Routes, std::string_view ipv6Routes,
        const std::function<InterfaceKind(const std::string&)>& kind);
    // From /sys/class/net/<name>.
    static InterfaceKind interfaceKind(const std::string& name);

private:
    NetworkMonitor::Path read() const;

    std::mutex mutex_;
    std::jthread thread_;
    int wakeFd_ = -1;
};

}  // namespace velto
