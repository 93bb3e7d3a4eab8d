#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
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

// Threads a prediction that asks for `wanted` uses when `runnable` threads are ready to run on a
// machine whose process may run on `cores` cores (the prediction's own among them): at most
// the cores the others leave free, at least one. On a machine busy with other work a split
// op's parts wait for cores, and every op waits for its last part, so splitting would make the
// prediction slower than one thread. `runnable` 0 (unknown) leaves `wanted`.
int threadsToUse(int wanted, int cores, int runnable);
// threadsToUse with the cores' worth of other work on the process's `cores` (otherWork): a
// core counts as taken when half of it or more is.
int threadsBeside(int wanted, int cores, double otherWork);
// What a prediction counts with: `fresh`, read now, or more where `held`, what it counted
// `elapsedMs` ago, has not yet faded (by e every second). On a busy machine other work comes
// and goes; a moment's lull does not hand out cores about to be taken again.
double recentRunnable(double held, double fresh, std::int64_t elapsedMs);
// The threads ready to run on the machine now: the first number of the fourth field of a
// /proc/loadavg text ("0.52 0.58 0.59 3/812 12345" gives 3); 0 when it has none.
int runnableThreads(std::string_view loadavg);

// One look at what the machine runs.
struct LoadReading {
    std::string_view stat;     // /proc/stat
    std::string_view loadavg;  // /proc/loadavg
    double ownTicks = 0;       // the process's CPU time so far, in clock ticks (USER_HZ)
};
// The cores' worth of work other than this process's on `cpus` (the CPU numbers the process
// may run on, of `online` the machine has): from each of those CPUs' busy and idle time
// between `before` and `now`, less the process's own. Without an earlier reading (null), or
// where the two tell nothing of those CPUs, the machine's runnable threads other than the
// prediction's own (loadavg) in the share of `cpus` of `online`: a rough figure, as it cannot
// tell work pinned to other cores from work on the process's own.
double otherWork(const LoadReading* before, const LoadReading& now, std::span<const int> cpus,
                 int online);

// Sets this thread's budget for its lifetime; 0 or less means one thread per core the process
// may run on. With `shareCores`, no more than the cores other work leaves free (threadsBeside,
// otherWork over at least the last 100 ms, through recentRunnable).
class ThreadBudget {
public:
    explicit ThreadBudget(int threads, bool shareCores = false);
    ~ThreadBudget();
    ThreadBudget(const ThreadBudget&) = delete;
    ThreadBudget& operator=(const ThreadBudget&) = delete;

private:
    int previous_;
};

}  // namespace velto::platform::ml::mil
