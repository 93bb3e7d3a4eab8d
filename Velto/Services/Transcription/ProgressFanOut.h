#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "Sonaro/Shared/Download/DownloadUtils.h"

namespace velto {

// The progress of one shared download or load, for every caller waiting on it: one that joins a
// run another started (a dictation's, in the background) sees the bar where it stands and as it
// moves. Reports are made one at a time under the lock, so a joiner's first report (where the
// run stands) never comes after a later one; handlers must not call back into the run.
class ProgressFanOut {
public:
    using Progress = sonaro::DownloadUtils::DownloadProgress;
    using Handler = sonaro::DownloadUtils::ProgressHandler;

    void report(const Progress& progress) {
        std::lock_guard lock(mutex_);
        last_ = progress;
        for (const auto& [id, handler] : handlers_) handler(progress);
    }
    // The run ended: a caller that comes later waits for a new one, from its start.
    void endRun() {
        std::lock_guard lock(mutex_);
        last_.reset();
    }
    // 0 for an empty handler.
    std::uint64_t add(Handler handler) {
        if (!handler) return 0;
        std::lock_guard lock(mutex_);
        if (last_) handler(*last_);
        handlers_.emplace(next_, std::move(handler));
        return next_++;
    }
    void remove(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        handlers_.erase(id);
    }

    // A caller's handler on the fan-out while it waits.
    class Listening {
    public:
        Listening(std::shared_ptr<ProgressFanOut> fanOut, const Handler& handler)
            : fanOut_(std::move(fanOut)), id_(fanOut_->add(handler)) {}
        ~Listening() {
            if (id_) fanOut_->remove(id_);
        }
        Listening(const Listening&) = delete;
        Listening& operator=(const Listening&) = delete;

    private:
        std::shared_ptr<ProgressFanOut> fanOut_;
        std::uint64_t id_;
    };

private:
    std::mutex mutex_;
    std::map<std::uint64_t, Handler> handlers_;
    std::uint64_t next_ = 1;
    std::optional<Progress> last_;
};

}  // namespace velto
