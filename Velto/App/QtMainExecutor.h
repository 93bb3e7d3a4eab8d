#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "runtime/MainExecutor.h"

class QObject;

namespace velto {

// The application's main executor: closures run on the Qt event loop of the thread that
// created it, in the order they were posted. post() is safe from any thread; the clock's
// timer thread calls it for postAfter and repeating timers. With a TestClock, advance() drains
// it after each step, as it does the manual executor.
class QtMainExecutor final : public rt::MainExecutor {
public:
    // Create it on the thread that runs the Qt event loop, after the QCoreApplication.
    explicit QtMainExecutor(std::shared_ptr<rt::Clock> clock = rt::ContinuousClock::shared());
    ~QtMainExecutor() override;

    void post(std::function<void()> fn) override;
    bool isMainThread() const override { return std::this_thread::get_id() == mainThread_; }

    // On the main thread: runs queued closures (and ones posted meanwhile) until none is
    // queued and every runtime task rests. Elsewhere it only waits for the tasks.
    bool settle(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

private:
    std::thread::id mainThread_;
    // Guards the receiver so a post racing with destruction is dropped, not delivered to a
    // dead object.
    std::mutex mutex_;
    std::unique_ptr<QObject> receiver_;
    // Closures posted and not yet started.
    std::atomic<int> pending_{0};
};

}  // namespace velto
