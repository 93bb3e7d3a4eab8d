#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace velto::devserver {

// The scripts and the recorded connections of a scripted WebSocket endpoint: one standing script,
// or queued ones that the next connections take in order; what each connection did, shared with
// the test under one lock.
template <class Script, class Connection>
class ScriptedConnections {
public:
    void setScript(Script script) {
        std::lock_guard lock(mutex_);
        script_ = std::move(script);
    }
    void queueScript(Script script) {
        std::lock_guard lock(mutex_);
        queued_.push_back(std::move(script));
    }
    std::vector<Connection> connections() const {
        std::lock_guard lock(mutex_);
        return connections_;
    }
    bool waitFor(const std::function<bool(const std::vector<Connection>&)>& pred,
                 std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return pred(connections_); });
    }

    // What `read` finds in the script the next connection will take (the upgrade's answer).
    template <class Read>
    auto nextScript(Read&& read) const {
        std::lock_guard lock(mutex_);
        return read(queued_.empty() ? script_ : queued_.front());
    }
    // Records a connection opening and gives it its script and its index.
    std::pair<Script, std::size_t> open(Connection connection) {
        std::lock_guard lock(mutex_);
        Script script = script_;
        if (!queued_.empty()) {
            script = std::move(queued_.front());
            queued_.pop_front();
        }
        connections_.push_back(std::move(connection));
        return {std::move(script), connections_.size() - 1};
    }
    // Changes a recorded connection and wakes the waiters.
    void update(std::size_t index, const std::function<void(Connection&)>& change) {
        std::lock_guard lock(mutex_);
        change(connections_[index]);
        changed_.notify_all();
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Script script_;
    std::deque<Script> queued_;
    std::vector<Connection> connections_;
};

}  // namespace velto::devserver
