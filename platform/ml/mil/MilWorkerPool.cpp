#include "platform/ml/mil/MilWorkerPool.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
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
        std::exception_ptr error;
        for (int part = 0; part < parts; ++part) {
            try {
                body(part);
            } catch (...) {
                if (!error) error = std::current_exception();
            }
        }
        if (error) std::rethrow_exception(error);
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

int threadsToUse(int wanted, int cores, int runnable) {
    if (runnable <= 0) return wanted;
    return std::clamp(cores - (runnable - 1), 1, std::max(wanted, 1));
}

int runnableThreads(std::string_view loadavg) {
    // Skip three averages to "running/total".
    std::size_t at = 0;
    for (int field = 0; field < 3; ++field) {
        at = loadavg.find(' ', at);
        if (at == std::string_view::npos) return 0;
        at = loadavg.find_first_not_of(' ', at);
        if (at == std::string_view::npos) return 0;
    }
    int running = 0;
    std::size_t digits = 0;
    for (; at < loadavg.size() && loadavg[at] >= '0' && loadavg[at] <= '9' && digits < 9;
         ++at, ++digits)
        running = running * 10 + (loadavg[at] - '0');
    return digits > 0 && at < loadavg.size() && loadavg[at] == '/' ? running : 0;
}

double recentRunnable(double held, int fresh, std::int64_t elapsedMs) {
    // What was held fades by e every second.
    return std::max(static_cast<double>(fresh),
                    held * std::exp(-static_cast<double>(elapsedMs) / 1000.0));
}

namespace {

// Cores the process may run on.
int affinityCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// The most runnable threads of the machine of about the last second (recentRunnable over
// /proc/loadavg, read again at most every 50 ms).
int machineRunnable() {
    static std::mutex mutex;
    static std::int64_t readAt = 0;  // 0: never
    static double held = 0;
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    std::lock_guard lock(mutex);
    if (readAt != 0 && now - readAt < 50) return static_cast<int>(std::ceil(held));
    char text[128];
    const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    const auto n = fd < 0 ? -1 : ::read(fd, text, sizeof text);
    if (fd >= 0) ::close(fd);
    const int fresh = n > 0 ? runnableThreads({text, static_cast<std::size_t>(n)}) : 0;
    held = recentRunnable(held, fresh, readAt == 0 ? 0 : now - readAt);
    readAt = now;
    return static_cast<int>(std::ceil(held));
}

}  // namespace

ThreadBudget::ThreadBudget(int threads, bool shareCores) : previous_(budget) {
    const int cores = affinityCores();
    if (threads <= 0) threads = cores;
    if (shareCores && threads > 1) threads = threadsToUse(threads, cores, machineRunnable());
    budget = std::min(threads, maxWorkers + 1);
}

ThreadBudget::~ThreadBudget() {
    budget = previous_;
}

}  // namespace velto::platform::ml::mil
