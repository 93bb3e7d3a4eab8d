#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velto::rt {
class Clock;
}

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

// The number of threads the prediction running on this thread may use (1 outside one), counted
// again while its budget's count of other work is rough (ThreadBudget).
int currentThreadBudget();

// Threads a prediction that asks for `wanted` uses when other work takes `takenCores` of the
// `cores` its process may run on: at most the cores left free, at least one. On a machine busy
// with other work a split op's parts wait for cores, and every op waits for its last part, so
// splitting would make the prediction slower than one thread.
int threadsOnFreeCores(int wanted, int cores, int takenCores);
// threadsOnFreeCores with the cores' worth of other work on the process's `cores` (otherWork):
// a core counts as taken when half of it or more is.
int threadsBeside(int wanted, int cores, double otherWork);
// The cores' worth of other work a prediction counts with: `fresh`, counted now, or more where
// `held`, what it counted `elapsedMs` ago, has not yet faded (by e every second). On a busy
// machine other work comes and goes; a moment's lull does not hand out cores about to be taken
// again.
double recentOtherWork(double held, double fresh, std::int64_t elapsedMs);
// The threads ready to run on the machine now: the first number of the fourth field of a
// /proc/loadavg text ("0.52 0.58 0.59 3/812 12345" gives 3); 0 when it has none.
int runnableThreads(std::string_view loadavg);

// One look at what the machine runs.
struct LoadReading {
    std::string stat;     // /proc/stat
    std::string loadavg;  // /proc/loadavg
    double ownTicks = 0;  // the process's CPU time so far, in clock ticks (USER_HZ)
    int online = 0;       // the CPUs the machine has online
};
// The cores' worth of work other than this process's on `cpus` (the CPU numbers the process
// may run on, of `online` the machine has): from each of those CPUs' busy and idle time
// between `before` and `now`, less the process's own. Without an earlier reading (null), or
// where the two tell nothing of those CPUs, the machine's runnable threads other than the
// prediction's own (loadavg) in the share of `cpus` of `online`: a rough figure, as it cannot
// tell work pinned to other cores from work on the process's own.
double otherWork(const LoadReading* before, const LoadReading& now, std::span<const int> cpus,
                 int online);

// The other work on the process's CPUs that predictions count with: otherWork between two looks
// at the machine (`read`), at least 100 ms apart, through recentOtherWork. Where no look of the
// last second is kept (a process's first prediction, or one after a quiet spell), it starts a
// fresh one and counts the machine's runnable threads (otherWork without an earlier reading)
// until `freshLook` has passed: those cannot tell work pinned to other cores from work on the
// process's own, and the average since a look long ago cannot tell work that began a moment
// ago. Nothing waits for the fresh look; the count asked for after it has it.
class OtherWorkGauge {
public:
    static constexpr std::chrono::milliseconds freshLook{30};
    static constexpr std::chrono::milliseconds lookEvery{100};
    static constexpr std::chrono::milliseconds keptFor{1000};

    OtherWorkGauge(std::shared_ptr<rt::Clock> clock, std::function<LoadReading()> read);
    // The real clock and this process's /proc readings.
    static OtherWorkGauge& shared();

    struct Count {
        double otherWork = 0;  // cores' worth
        bool rough = false;    // the machine's runnable threads, while a fresh look is under way
    };
    // Other work on `cpus`, of the CPUs the machine has online as the look read them.
    Count count(std::span<const int> cpus);

private:
    std::shared_ptr<rt::Clock> clock_;
    std::function<LoadReading()> read_;
    std::mutex mutex_;
    LoadReading before_;
    std::chrono::steady_clock::time_point beforeAt_{};
    bool looked_ = false;  // before_ was read
    bool fresh_ = false;   // before_ starts a fresh look
    double held_ = 0;
    std::chrono::steady_clock::time_point heldAt_{};
};

// Sets this thread's budget for its lifetime; 0 or less means one thread per core the process
// may run on. With `shareCores`, no more than the cores other work leaves free (threadsBeside)
// as OtherWorkGauge::shared counts it, or `gauge` where one is given; while that count is
// rough the budget is counted again at each op that asks for it (currentThreadBudget).
class ThreadBudget {
public:
    explicit ThreadBudget(int threads, bool shareCores = false);
    ThreadBudget(int threads, OtherWorkGauge& gauge);
    ~ThreadBudget();
    ThreadBudget(const ThreadBudget&) = delete;
    ThreadBudget& operator=(const ThreadBudget&) = delete;

    // What the budget is counted again from while its count is rough.
    struct Sharing {
        OtherWorkGauge* gauge = nullptr;
        std::vector<int> cpus;
        int wanted = 0;
    };

private:
    ThreadBudget(int threads, OtherWorkGauge* gauge);
    int previous_;
    Sharing* previousSharing_;
    Sharing sharing_;
};

}  // namespace velto::platform::ml::mil
