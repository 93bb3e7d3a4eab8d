#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace velto::testing {

// A gate a spy's client call waits at until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    int arrived = 0;
    void wait() {
        std::unique_lock lock(mutex);
        ++arrived;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
    // Until `count` calls have reached the gate (they run on threads of their own); false if they
    // have not within a bound generous for a loaded machine.
    bool awaitArrivals(int count = 1) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return arrived >= count; });
    }
};

}  // namespace velto::testing
