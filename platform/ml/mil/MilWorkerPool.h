#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace velto::platform::ml::mil {

// The threads that split one prediction's large products. The caller always takes part, so a
// loop finishes even when every worker is busy with another prediction's parts.
class WorkerPool {
public:
    static WorkerPool& shared();
    ~WorkerPool();

    // Calls body(part) for each part in [0, parts) on up to `threads` threads (0: `parts`), the
    // calling one among them, each taking the next part left until none is; returns when all
    // are done. More parts than threads even out threads that run late or slow (a loaded
    // machine). The first exception a part throws is rethrown after the others finished.
    void run(int parts, const std::function<void(int)>& body, int threads = 0);

private:
    struct Loop;
    WorkerPool() = default;
    void grow(int workers);
    void work(std::stop_token stop);

    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<std::shared_ptr<Loop>> queue_;
    std::vector<std::jthread> workers_;
};

// The number of threads the prediction running on this thread may use (1 outside one).
int currentThreadBudget();

// Sets this thread's budget for its lifetime; 0 or less means one thread per core.
class ThreadBudget {
public:
    explicit ThreadBudget(int threads);
    ~ThreadBudget();
    ThreadBudget(const ThreadBudget&) = delete;
    ThreadBudget& operator=(const ThreadBudget&) = delete;

private:
    int previous_;
};

}  // namespace velto::platform::ml::mil
