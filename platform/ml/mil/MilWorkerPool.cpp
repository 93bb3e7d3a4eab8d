#include "platform/ml/mil/MilWorkerPool.h"

#include <algorithm>
#include <atomic>
#include <exception>

namespace velto::platform::ml::mil {

namespace {

// Workers never exceed this, whatever a configuration asks for.
constexpr int maxWorkers = 63;

thread_local int budget = 1;

}  // namespace

struct WorkerPool::Loop {
    const std::function<void(int)>* body = nullptr;
    int parts = 0;
    std::atomic<int> next{0};
    std::mutex mutex;
    std::condition_variable finished;
    int done = 0;
    std::exception_ptr error;

    // Runs parts until none is left to take.
    void help() {
        for (int part = next.fetch_add(1); part < parts; part = next.fetch_add(1)) {
            std::exception_ptr failure;
            try {
                (*body)(part);
            } catch (...) {
                failure = std::current_exception();
            }
            std::lock_guard lock(mutex);
            if (failure && !error) error = failure;
            if (++done == parts) finished.notify_all();
        }
    }
};

WorkerPool& WorkerPool::shared() {
    static WorkerPool pool;
    return pool;
}

WorkerPool::~WorkerPool() {
    for (auto& w : workers_) w.request_stop();
    wake_.notify_all();
}

void WorkerPool::grow(int workers) {
    workers = std::min(workers, maxWorkers);
    while (static_cast<int>(workers_.size()) < workers)
        workers_.emplace_back([this](std::stop_token stop) { work(stop); });
}

void WorkerPool::work(std::stop_token stop) {
    for (;;) {
        std::shared_ptr<Loop> loop;
        {
            std::unique_lock lock(mutex_);
            if (!wake_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
            loop = std::move(queue_.front());
            queue_.pop_front();
        }
        loop->help();
    }
}

void WorkerPool::run(int parts, const std::function<void(int)>& body, int threads) {
    threads = threads <= 0 ? parts : std::min(threads, parts);
    if (threads <= 1) {
        for (int part = 0; part < parts; ++part) body(part);
        return;
    }
    auto loop = std::make_shared<Loop>();
    loop->body = &body;
    loop->parts = parts;
    {
        std::lock_guard lock(mutex_);
        grow(threads - 1);
        for (int k = 1; k < threads; ++k) queue_.push_back(loop);
    }
    wake_.notify_all();
    loop->help();
    std::unique_lock lock(loop->mutex);
    loop->finished.wait(lock, [&] { return loop->done == parts; });
    if (loop->error) std::rethrow_exception(loop->error);
}

int currentThreadBudget() {
    return budget;
}

ThreadBudget::ThreadBudget(int threads) : previous_(budget) {
    if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    budget = std::min(threads, maxWorkers + 1);
}

ThreadBudget::~ThreadBudget() {
    budget = previous_;
}

}  // namespace velto::platform::ml::mil
