#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "Velto/System/NetworkMonitor.h"

namespace velto {

// The network path as NetworkManager reports it over D-Bus: usable while its state says a
// default route exists (connected to a site or globally), the kind from its primary
// connection's type. Re-read whenever its properties change; nothing is announced while it is
// away from the bus.
class NetworkManagerPathSource final : public NetworkMonitor::PathSource {
public:
    // The system bus by default; a bus address for a private bus.
    explicit NetworkManagerPathSource(std::string busAddress = {});
    ~NetworkManagerPathSource() override;

    void start(std::function<void(const NetworkMonitor::Path&)> onUpdate) override;
    void cancel() override;

    // Whether NetworkManager runs on the bus now (asked without starting it).
    static bool isRunning(const std::string& busAddress = {});

    // NetworkManager's "State" (NMState) and "PrimaryConnectionType" ("802-11-wireless", ...).
    static NetworkMonitor::Path pathFrom(std::uint32_t state, std::string_view primaryType);

    struct Loop;

private:
    std::string busAddress_;
    std::shared_ptr<Loop> loop_;
};

// NetworkManager when it runs on the system bus (or the bus at `busAddress`), else the kernel's
// routing table; the bus is asked once the source starts, on a thread of the source's own.
std::shared_ptr<NetworkMonitor::PathSource> makeDefaultPathSource(std::string busAddress = {});

}  // namespace velto
