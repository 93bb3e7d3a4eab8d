/*
 * Tracks whether the machine has a default route and tells observers when that changes. The
 * monitor's thread sleeps on a netlink socket and, on a change message, queries the route tables
 * again and passes the result to OnlineManager::apply(). apply() stores the value and notifies
 * observers if it differs from the last one. The manager's mutex guards its state but is released
 * before observers or the monitor are called, since either may lead back into the manager.
 */
#include "BetterAuth/OnlineManager.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace betterauth {

namespace {

// Asks the kernel for its routes of one family and looks for a default one in the main table.
bool familyHasDefaultRoute(int family) {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return false;
    struct {
        nlmsghdr header;
        rtmsg message;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    // NLM_F_DUMP asks for the whole table rather than a single route.
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.message.rtm_family = static_cast<unsigned char>(family);
    bool found = false;
    if (send(fd, &request, request.header.nlmsg_len, 0) >= 0) {
        std::vector<char> buffer(32768);
        bool done = false;
        // A dump may span several datagrams, so reading goes on until the kernel's end or error
        // message, or until recv() yields nothing.
        while (!done) {
            ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, n);
                 h = NLMSG_NEXT(h, n)) {
                if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                    done = true;
                    break;
                }
                if (h->nlmsg_type != RTM_NEWROUTE) continue;
                auto* route = static_cast<rtmsg*>(NLMSG_DATA(h));
                // A destination length of 0 matches every address, which makes the route a default
                // one. Requiring a unicast route leaves out unreachable and blackhole defaults.
                if (route->rtm_dst_len == 0 && route->rtm_table == RT_TABLE_MAIN &&
                    route->rtm_type == RTN_UNICAST)
                    found = true;
            }
        }
    }
    close(fd);
    return found;
}

}  // namespace

bool NetlinkPathMonitor::hasDefaultRoute() {
    return familyHasDefaultRoute(AF_INET) || familyHasDefaultRoute(AF_INET6);
}

NetlinkPathMonitor::~NetlinkPathMonitor() {
    cancel();
}

void NetlinkPathMonitor::start(std::function<void(bool)> update) {
    if (thread_.joinable()) return;
    int sock = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                        RTMGRP_IPV6_ROUTE;
    // Without a working subscription sock is -1, and the thread reports the current state once and
    // ends.
    if (sock >= 0 && bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
        close(sock);
        sock = -1;
    }
    // Gives cancel() a way to wake the thread, whose poll() has no time-out.
    wakeFd_ = eventfd(0, EFD_CLOEXEC);
    int wake = wakeFd_;
    thread_ = std::thread([sock, wake, update = std::move(update)] {
        update(hasDefaultRoute());
        std::vector<char> buffer(8192);
        while (sock >= 0) {
            pollfd fds[2] = {{sock, POLLIN, 0}, {wake, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) continue;
            // Checked before the netlink socket, so a cancel wins over a pending change.
            if (fds[1].revents) break;
            // The message content is not examined; its arrival alone triggers a new query.
            if (recv(sock, buffer.data(), buffer.size(), 0) < 0) continue;
            update(hasDefaultRoute());
        }
        if (sock >= 0) close(sock);
    });
}

// The order matters: wake the thread, wait for it to end, and only then close the descriptor it
// polls. Because of the join, this must not be called from the update callback.
void NetlinkPathMonitor::cancel() {
    if (!thread_.joinable()) return;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(wakeFd_, &one, sizeof one);
    thread_.join();
    close(wakeFd_);
    wakeFd_ = -1;
}

OnlineManager& OnlineManager::shared() {
    static OnlineManager* manager = new OnlineManager(std::make_unique<NetlinkPathMonitor>());
    return *manager;
}

OnlineManager::OnlineManager(std::unique_ptr<PathMonitor> monitor) : monitor_(std::move(monitor)) {}

OnlineManager::~OnlineManager() {
    // Ends the monitor's thread while the members that apply() uses still exist.
    stopMonitoring();
}

bool OnlineManager::isOnline() const {
    std::lock_guard lock(mutex_);
    return isOnline_;
}

bool OnlineManager::isMonitoring() const {
    std::lock_guard lock(mutex_);
    return isMonitoring_;
}

velto::rt::Subscription OnlineManager::observe(std::function<void(bool)> observer) {
    auto fn = std::make_shared<std::function<void(bool)>>(std::move(observer));
    bool now;
    std::uint64_t id;
    {
        // Registering and reading the value under one lock means that a later change finds the
        // observer already in the map.
        std::lock_guard lock(mutex_);
        id = nextObserver_++;
        (*observers_)[id] = fn;
        now = isOnline_;
    }
    (*fn)(now);
    // The cancel action uses this manager, which must therefore still exist when it runs.
    return velto::rt::Subscription([this, id] {
        std::lock_guard lock(mutex_);
        observers_->erase(id);
    });
}

void OnlineManager::startMonitoring() {
    {
        std::lock_guard lock(mutex_);
        if (isMonitoring_) return;
        isMonitoring_ = true;
    }
    monitor_->start([this](bool satisfied) { apply(satisfied); });
}

// Waits for the monitor's thread when that is the netlink one, so an observer it is calling must
// not call this.
void OnlineManager::stopMonitoring() {
    {
        std::lock_guard lock(mutex_);
        if (!isMonitoring_) return;
        isMonitoring_ = false;
    }
    monitor_->cancel();
}

void OnlineManager::apply(bool online) {
    std::vector<std::shared_ptr<std::function<void(bool)>>> observers;
    {
        std::lock_guard lock(mutex_);
        // A repeated value is dropped. As the state starts as online, a first report of true
        // notifies nobody.
        if (isOnline_ == online) return;
        isOnline_ = online;
        // The copied pointers keep the functions alive after unlocking, so an observer removed
        // meanwhile may still get this one call.
        for (auto& [id, fn] : *observers_) observers.push_back(fn);
    }
    for (auto& fn : observers) (*fn)(online);
}

}  // namespace betterauth
