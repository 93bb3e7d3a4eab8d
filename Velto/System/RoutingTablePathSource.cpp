/*
 * Derives the network path from the kernel's routing tables and repeats the reading when the
 * kernel announces a change. A thread waits on a netlink socket for news and on an eventfd for
 * cancel(). The announcements serve as a mere trigger: their content is discarded and read()
 * parses the tables under /proc afresh. An interface with a usable default route makes the path
 * satisfied, and /sys tells what kind it is.
 */
#include "Velto/System/RoutingTablePathSource.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

namespace velto {
namespace {

// A file that is absent or cannot be opened yields an empty string, which callers treat as no
// routes or no match.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> fields(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string f; in >> f;) out.push_back(f);
    return out;
}

}  // namespace

// Works on the table texts and a lookup passed in, so it needs no real network. An interface found
// in both tables is counted once, thanks to the set.
NetworkMonitor::Path RoutingTablePathSource::pathFromRoutes(
    std::string_view ipv4Routes, std::string_view ipv6Routes,
    const std::function<InterfaceKind(const std::string&)>& kind) {
    constexpr unsigned long routeUp = 0x1;
    std::set<std::string> interfaces;
    {
        std::istringstream in{std::string(ipv4Routes)};
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            auto f = fields(line);
            // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
            if (f.size() < 8 || f[0] == "lo") continue;
            unsigned long flags = std::strtoul(f[3].c_str(), nullptr, 16);
            // A zero destination with a zero mask is the default route. Flags are hexadecimal:
            // "0003" has the up bit 0x1, "0002" does not and is skipped.
            if (f[1] == "00000000" && f[7] == "00000000" && (flags & routeUp))
                interfaces.insert(f[0]);
        }
    }
    {
        std::istringstream in{std::string(ipv6Routes)};
        std::string line;
        while (std::getline(in, line)) {
            auto f = fields(line);
            // dest destlen src srclen nexthop metric refcnt use flags iface
            if (f.size() < 10 || f[9] == "lo") continue;
            unsigned long flags = std::strtoul(f[8].c_str(), nullptr, 16);
            // A default route may exist just to refuse traffic; flags "00000201" are up but
            // rejected, so the route does not count.
            constexpr unsigned long rejected = 0x0200;
            if (f[0] == std::string(32, '0') && f[1] == "00" && (flags & routeUp) &&
                !(flags & rejected))
                interfaces.insert(f[9]);
        }
    }
    NetworkMonitor::Path path;
    path.satisfied = !interfaces.empty();
    // Several interfaces can set several flags at once; NetworkMonitor::connectionType() picks one
    // of them. An interface of kind other still leaves the path satisfied.
    for (const auto& name : interfaces) {
        switch (kind(name)) {
            case InterfaceKind::wifi:
                path.usesWifi = true;
                break;
            case InterfaceKind::cellular:
                path.usesCellular = true;
                break;
            case InterfaceKind::wiredEthernet:
                path.usesWiredEthernet = true;
                break;
            case InterfaceKind::other:
                break;
        }
    }
    return path;
}

RoutingTablePathSource::InterfaceKind RoutingTablePathSource::interfaceKind(
    const std::string& name) {
    // The name becomes one path component below, so names that would lead to another directory are
    // refused.
    if (name.find('/') != std::string::npos || name == ".." || name == ".")
        return InterfaceKind::other;
    std::filesystem::path dir = std::filesystem::path("/sys/class/net") / name;
    std::error_code ec;
    // Tested first because a wifi device can also report the Ethernet type and would otherwise
    // pass as wired. The error_code overload turns a failed lookup into false instead of an
    // exception.
    if (std::filesystem::exists(dir / "wireless", ec) ||
        std::filesystem::exists(dir / "phy80211", ec))
        return InterfaceKind::wifi;
    auto uevent = readFile(dir / "uevent");
    if (uevent.find("DEVTYPE=wwan") != std::string::npos) return InterfaceKind::cellular;
    // ARPHRD_ETHER on a physical device.
    if (readFile(dir / "type").rfind("1", 0) == 0 && std::filesystem::exists(dir / "device", ec))
        return InterfaceKind::wiredEthernet;
    return InterfaceKind::other;
}

NetworkMonitor::Path RoutingTablePathSource::read() const {
    return pathFromRoutes(readFile("/proc/net/route"), readFile("/proc/net/ipv6_route"),
                          &RoutingTablePathSource::interfaceKind);
}

RoutingTablePathSource::~RoutingTablePathSource() {
    cancel();
}

void RoutingTablePathSource::start(std::function<void(const NetworkMonitor::Path&)> onUpdate) {
    std::lock_guard lock(mutex_);
    // A thread that has already returned stays joinable, so a repeated start() does nothing until
    // cancel() has run.
    if (thread_.joinable()) return;
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The thread uses this copy, because cancel() resets wakeFd_ while the thread may still be
    // polling.
    int wake = wakeFd_;
    thread_ = std::jthread([this, wake, onUpdate = std::move(onUpdate)](std::stop_token stop) {
        // The socket is bound before the first reading, so a change made just after that reading
        // is waiting in the socket and not missed.
        int sock = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (sock >= 0) {
            sockaddr_nl addr{};
            addr.nl_family = AF_NETLINK;
            addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE |
                             RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
            if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                ::close(sock);
                sock = -1;
            }
        }
        onUpdate(read());
        if (sock < 0) return;  // no announcements: the first reading stands
        char buffer[8192];
        while (!stop.stop_requested()) {
            pollfd fds[2] = {{sock, POLLIN, 0}, {wake, POLLIN, 0}};
            // An interrupted poll is tried again after the stop request is checked.
            if (::poll(fds, 2, -1) < 0) continue;
            // Checked before the socket, so a cancellation takes precedence over pending
            // announcements.
            if (fds[1].revents) break;
            if (fds[0].revents & POLLIN) {
                // Drain the burst, then read the table once.
                while (::recv(sock, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
                }
                onUpdate(read());
            }
        }
        ::close(sock);
    });
}

void RoutingTablePathSource::cancel() {
    std::jthread thread;
    int wake = -1;
    {
        std::lock_guard lock(mutex_);
        // Taking both members under the lock leaves the source ready for another start() and makes
        // a second cancel() harmless. The join then happens without the mutex.
        thread = std::move(thread_);
        wake = std::exchange(wakeFd_, -1);
    }
    if (thread.joinable()) {
        // The stop request alone would not end a poll that has no timeout; the write to the
        // eventfd wakes it.
        thread.request_stop();
        std::uint64_t one = 1;
        (void)::write(wake, &one, sizeof one);
        thread.join();
    }
    // Closed after the join, as the thread polls this descriptor until it ends.
    if (wake >= 0) ::close(wake);
}

}  // namespace velto
