/*
 * Runs the numbered parts of a loop on a set of long-lived threads, and works out how many threads
 * a caller should use beside the other load on the machine. A ThreadBudget sets a thread-local
 * count from the gauge, which compares two readings of the kernel's CPU counters; while that count
 * is rough, asking for the budget counts again. The pool does not consult the budget itself: run()
 * takes its thread count as an argument. The caller works on its own loop together with the
 * workers.
 */
#include "platform/ml/mil/MilWorkerPool.h"

#include <fcntl.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <exception>
#include <string>

#include "runtime/Clock.h"

namespace velto::platform::ml::mil {

namespace {

// Workers never exceed this, whatever a configuration asks for.
constexpr int maxWorkers = 63;

// Threads that work started from this thread may use, itself included; 1 where no ThreadBudget is
// in force.
thread_local int budget = 1;
// The budget's sharing of the cores while its count is rough.
thread_local ThreadBudget::Sharing* sharing = nullptr;

// The cap is one above the worker limit because the calling thread takes parts too.
int budgetBeside(const ThreadBudget::Sharing& s, double otherWork) {
    return std::min(threadsBeside(s.wanted, static_cast<int>(s.cpus.size()), otherWork),
                    maxWorkers + 1);
}

}  // namespace

// The state of one run() call, shared by the caller and the queue entries. The atomic counter
// hands each part to exactly one thread. A worker that arrives late finds no part left and never
// touches body, which may be gone by then; the shared_ptr keeps the rest alive for it.
struct WorkerPool::Loop {
    const std::function<void(int)>* body = nullptr;
    int parts = 0;
    std::atomic<int> next{0};
    std::mutex mutex;
    std::condition_variable finished;
    // Finished parts, failed ones included, guarded by mutex as error is.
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
            // Only the first failure is kept, and the remaining parts still run.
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
    // All workers are told to stop before any is waited for, so they wind down together.
    for (auto& w : workers_) w.request_stop();
    wake_.notify_all();
}

// Called with mutex_ held. Threads are only ever added, so later loops reuse them.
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
            // Gives false only when a stop is requested and the queue is empty, so loops already
            // queued are still taken.
            if (!wake_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
            loop = std::move(queue_.front());
            queue_.pop_front();
        }
        loop->help();
    }
}

// A thread count of zero or less means one thread per part. On the serial path every part also
// runs and the first exception is thrown at the end, so failures behave alike on both paths.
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
        // One entry per helper, not per part: 10 parts on 4 threads queue 3 entries, and the four
        // threads draw the 10 parts from the counter.
        for (int k = 1; k < threads; ++k) queue_.push_back(loop);
    }
    wake_.notify_all();
    // The caller keeps taking parts, so the loop completes even when no worker is free, for
    // instance when a part itself calls run().
    loop->help();
    std::unique_lock lock(loop->mutex);
    // Other threads may still be inside body, which belongs to the caller, so returning earlier
    // would leave them a dangling pointer.
    loop->finished.wait(lock, [&] { return loop->done == parts; });
    if (loop->error) std::rethrow_exception(loop->error);
}

// Recounts on each call until the gauge has a measured figure, then keeps that figure for the rest
// of the budget's life.
int currentThreadBudget() {
    if (sharing) {
        const auto counted = sharing->gauge->count(sharing->cpus);
        budget = budgetBeside(*sharing, counted.otherWork);
        if (!counted.rough) sharing = nullptr;
    }
    return budget;
}

// With 8 cores, 3 taken and 8 wanted this gives 5; with 10 taken it still gives 1. Raising wanted
// to at least 1 keeps the clamp's bounds in order.
int threadsOnFreeCores(int wanted, int cores, int takenCores) {
    return std::clamp(cores - std::max(takenCores, 0), 1, std::max(wanted, 1));
}

// From "0.50 0.40 0.30 3/512 900" this returns 3. Text of another shape gives 0.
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
    // Nine digits always fit an int; a longer number fails the test for the slash and gives 0.
    std::size_t digits = 0;
    for (; at < loadavg.size() && loadavg[at] >= '0' && loadavg[at] <= '9' && digits < 9;
         ++at, ++digits)
        running = running * 10 + (loadavg[at] - '0');
    return digits > 0 && at < loadavg.size() && loadavg[at] == '/' ? running : 0;
}

// Rounds to the nearest core: with 8 cores and 8 wanted, other work of 2.4 leaves 6 threads and
// 2.5 leaves 5.
int threadsBeside(int wanted, int cores, double otherWork) {
    return threadsOnFreeCores(wanted, cores, static_cast<int>(std::lround(std::max(otherWork, 0.0))));
}

// Rises at once and falls slowly: 4 held for one second fades to about 1.47, so a fresh 1 gives
// 1.47 and a fresh 2 gives 2.
double recentOtherWork(double held, double fresh, std::int64_t elapsedMs) {
    // What was held fades by e every second.
    return std::max(fresh, held * std::exp(-static_cast<double>(elapsedMs) / 1000.0));
}

namespace {

struct CpuTicks {
    // Tells a CPU that the text names from a gap left by growing the vector.
    bool listed = false;
    std::uint64_t busy = 0;
    std::uint64_t idle = 0;
};

// Each CPU's busy (user, nice, system, irq, softirq, steal) and idle (idle, iowait) ticks from
// the "cpuN" lines of a /proc/stat text, by CPU number.
std::vector<CpuTicks> cpuTicks(std::string_view stat) {
    std::vector<CpuTicks> out;
    while (!stat.empty()) {
        const auto eol = stat.find('\n');
        std::string_view line = stat.substr(0, eol);
        stat = eol == std::string_view::npos ? std::string_view() : stat.substr(eol + 1);
        // Requiring a digit leaves out the "cpu" line that sums all CPUs.
        if (line.size() < 4 || line.substr(0, 3) != "cpu" || line[3] < '0' || line[3] > '9')
            continue;
        // The guest times further along the line are not read, since the kernel already includes
        // them in user and nice.
        std::uint64_t fields[9] = {};  // the CPU's number, then its first eight times
        std::size_t at = 3;
        for (auto& field : fields) {
            at = line.find_first_not_of(' ', at);
            if (at == std::string_view::npos) break;
            for (; at < line.size() && line[at] >= '0' && line[at] <= '9'; ++at)
                field = field * 10 + static_cast<std::uint64_t>(line[at] - '0');
            if (at < line.size() && line[at] != ' ') break;
        }
        // Bounds the resize below, whatever number the text holds.
        if (fields[0] >= 8192) continue;
        if (out.size() <= fields[0]) out.resize(fields[0] + 1);
        auto& cpu = out[fields[0]];
        cpu.listed = true;
        cpu.busy = fields[1] + fields[2] + fields[3] + fields[6] + fields[7] + fields[8];
        cpu.idle = fields[4] + fields[5];
    }
    return out;
}

}  // namespace

// Gives other processes' load in CPUs' worth. If 4 CPUs each advance 100 ticks, 250 of the 400
// busy and 50 of those our own, the result is (250 - 50) / 100 = 2. CPUs missing from either
// reading, or whose counters went backwards, are left out.
double otherWork(const LoadReading* before, const LoadReading& now, std::span<const int> cpus,
                 int online) {
    if (before) {
        const auto a = cpuTicks(before->stat), b = cpuTicks(now.stat);
        double busy = 0, total = 0;
        int seen = 0;
        for (const int cpu : cpus) {
            if (cpu < 0 || static_cast<std::size_t>(cpu) >= std::min(a.size(), b.size()) ||
                !a[cpu].listed || !b[cpu].listed || b[cpu].busy < a[cpu].busy ||
                b[cpu].idle < a[cpu].idle)
                continue;
            busy += static_cast<double>(b[cpu].busy - a[cpu].busy);
            total += static_cast<double>(b[cpu].busy - a[cpu].busy + b[cpu].idle - a[cpu].idle);
            ++seen;
        }
        // The process's own time is spent on these CPUs too; the rest was others'.
        if (total > 0)
            return std::max(0.0, busy - (now.ownTicks - before->ownTicks)) / (total / seen);
    }
    // Without two comparable readings the runnable threads, less the one asking, are spread evenly
    // over the online CPUs: 9 runnable, 4 usable CPUs and 16 online give 8 * 4 / 16 = 2.
    const int runnable = runnableThreads(now.loadavg);
    if (runnable <= 1) return 0;
    const auto cores = static_cast<double>(std::max<std::size_t>(cpus.size(), 1));
    return (runnable - 1) * cores / std::max(static_cast<double>(online), cores);
}

namespace {

// The CPUs the process may run on.
std::vector<int> affinityCpus() {
    std::vector<int> out;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &set)) out.push_back(cpu);
    // When the affinity cannot be read, CPUs are numbered from 0; hardware_concurrency may return
    // 0, so at least one is listed.
    if (out.empty())
        for (unsigned cpu = 0; cpu < std::max(1u, std::thread::hardware_concurrency()); ++cpu)
            out.push_back(static_cast<int>(cpu));
    return out;
}

// Reads until end of file. A file that cannot be opened gives an empty text, which the parsers
// above take as no CPUs and no runnable threads.
std::string readProcFile(const char* path) {
    std::string out;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char chunk[4096];
    for (;;) {
        const auto n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// The process's CPU time so far in /proc/stat's ticks.
double ownTicks() {
    timespec t{};
    if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t) != 0) return 0;
    return (static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9) *
           static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// This process's look at the machine. Counting the online CPUs reads a file too, so it is done
// with the look rather than at each prediction.
LoadReading readMachine() {
    return {readProcFile("/proc/stat"), readProcFile("/proc/loadavg"), ownTicks(),
            static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN))};
}

}  // namespace

OtherWorkGauge::OtherWorkGauge(std::shared_ptr<rt::Clock> clock, std::function<LoadReading()> read)
    : clock_(std::move(clock)), read_(std::move(read)) {}

OtherWorkGauge& OtherWorkGauge::shared() {
    static OtherWorkGauge gauge(rt::ContinuousClock::shared(), readMachine);
    return gauge;
}

OtherWorkGauge::Count OtherWorkGauge::count(std::span<const int> cpus) {
    std::lock_guard lock(mutex_);
    const auto now = clock_->now();
    // With no reading yet, or one too old to compare with, a new baseline is taken.
    if (!looked_ || now - beforeAt_ > keptFor) {
        before_ = read_();
        beforeAt_ = now;
        looked_ = fresh_ = true;
    }
    // Too little time has passed for a difference to mean much, so the load average answers and
    // the count is marked rough.
    if (fresh_ && now - beforeAt_ < freshLook)
        return {otherWork(nullptr, before_, cpus, before_.online), true};
    if (!fresh_ && now - beforeAt_ < lookEvery) return {held_, false};
    auto reading = read_();
    // Nothing held before the first look (0) leaves what is counted now.
    held_ = recentOtherWork(
        held_, otherWork(&before_, reading, cpus, reading.online),
        std::chrono::duration_cast<std::chrono::milliseconds>(now - heldAt_).count());
    // Kept apart from beforeAt_, which a new baseline also moves, so that the fading covers the
    // whole time since held_ was set.
    heldAt_ = now;
    before_ = std::move(reading);
    beforeAt_ = now;
    fresh_ = false;
    return {held_, false};
}

ThreadBudget::ThreadBudget(int threads, bool shareCores)
    : ThreadBudget(threads, shareCores ? &OtherWorkGauge::shared() : nullptr) {}

ThreadBudget::ThreadBudget(int threads, OtherWorkGauge& gauge) : ThreadBudget(threads, &gauge) {}

// Saves the thread's current budget so that budgets can nest. It must be destroyed on the same
// thread, in reverse order of creation.
ThreadBudget::ThreadBudget(int threads, OtherWorkGauge* gauge)
    : previous_(budget), previousSharing_(sharing) {
    auto cpus = affinityCpus();
    const int cores = static_cast<int>(cpus.size());
    if (threads <= 0) threads = cores;
    budget = std::min(threads, maxWorkers + 1);
    // Otherwise an enclosing budget that is still rough would overwrite this one at the next
    // currentThreadBudget().
    sharing = nullptr;
    if (!gauge || threads <= 1) return;
    sharing_ = {gauge, std::move(cpus), threads};
    const auto counted = gauge->count(sharing_.cpus);
    budget = budgetBeside(sharing_, counted.otherWork);
    // Points into this object, so it must stay in place until the destructor restores the previous
    // pointer.
    if (counted.rough) sharing = &sharing_;
}

ThreadBudget::~ThreadBudget() {
    budget = previous_;
    sharing = previousSharing_;
}

}  // namespace velto::platform::ml::mil
