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

int threadsBeside(int wanted, int cores, double otherWork) {
    return threadsToUse(wanted, cores, 1 + static_cast<int>(std::lround(std::max(otherWork, 0.0))));
}

double recentRunnable(double held, double fresh, std::int64_t elapsedMs) {
    // What was held fades by e every second.
    return std::max(fresh, held * std::exp(-static_cast<double>(elapsedMs) / 1000.0));
}

namespace {

struct CpuTicks {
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
        if (line.size() < 4 || line.substr(0, 3) != "cpu" || line[3] < '0' || line[3] > '9')
            continue;
        std::uint64_t fields[9] = {};  // the CPU's number, then its first eight times
        std::size_t at = 3;
        for (auto& field : fields) {
            at = line.find_first_not_of(' ', at);
            if (at == std::string_view::npos) break;
            for (; at < line.size() && line[at] >= '0' && line[at] <= '9'; ++at)
                field = field * 10 + static_cast<std::uint64_t>(line[at] - '0');
            if (at < line.size() && line[at] != ' ') break;
        }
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
    if (out.empty())
        for (unsigned cpu = 0; cpu < std::max(1u, std::thread::hardware_concurrency()); ++cpu)
            out.push_back(static_cast<int>(cpu));
    return out;
}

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

// otherWork over the time since the reading before, read again once at least 100 ms (ten ticks
// of each CPU) have passed, through recentRunnable.
double currentOtherWork(std::span<const int> cpus) {
    static std::mutex mutex;
    static std::string beforeStat;
    static double beforeOwn = 0;
    static std::int64_t beforeAt = 0;  // 0: never
    static double held = 0;
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    std::lock_guard lock(mutex);
    if (beforeAt != 0 && now - beforeAt < 100) return held;
    auto stat = readProcFile("/proc/stat");
    const auto loadavg = readProcFile("/proc/loadavg");
    const double own = ownTicks();
    const LoadReading before{beforeStat, {}, beforeOwn};
    const double fresh = otherWork(beforeAt != 0 ? &before : nullptr, {stat, loadavg, own}, cpus,
                                   static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)));
    held = beforeAt == 0 ? fresh : recentRunnable(held, fresh, now - beforeAt);
    beforeStat = std::move(stat);
    beforeOwn = own;
    beforeAt = now;
    return held;
}

}  // namespace

ThreadBudget::ThreadBudget(int threads, bool shareCores) : previous_(budget) {
    const auto cpus = affinityCpus();
    const int cores = static_cast<int>(cpus.size());
    if (threads <= 0) threads = cores;
    if (shareCores && threads > 1) threads = threadsBeside(threads, cores, currentOtherWork(cpus));
    budget = std::min(threads, maxWorkers + 1);
}

ThreadBudget::~ThreadBudget() {
    budget = previous_;
}

}  // namespace velto::platform::ml::mil
