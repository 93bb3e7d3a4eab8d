#pragma once

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velto::testing {

// A FIFO with a writer standing by. Opening a FIFO to read waits for a writer, for good when
// none comes: here every open is met at once and reads as an empty file, so a reader that opens
// it ends instead of holding the test. Whether it was opened is what the kernel noted by the time
// the reader's open returned (the writer's own open completes only with a reader's). The writer
// keeps to the FIFO it made even when something else takes its name.
class FifoWithWriter {
public:
    explicit FifoWithWriter(std::filesystem::path path) : path_(std::move(path)) {
        if (::mkfifo(path_.c_str(), 0600) != 0)
            throw std::runtime_error("mkfifo " + path_.string());
        handle_ = ::open(path_.c_str(), O_PATH | O_CLOEXEC);
        if (handle_ < 0) throw std::runtime_error("open " + path_.string());
        opens_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (opens_ < 0 || ::inotify_add_watch(opens_, self().c_str(), IN_OPEN) < 0)
            throw std::runtime_error("inotify " + path_.string());
        writer_ = std::thread([this] { serve(); });
    }
    ~FifoWithWriter() {
        stopping_ = true;
        // A reader of its own releases the writer's open; it is not counted.
        const int reader = ::open(self().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        writer_.join();
        if (reader >= 0) ::close(reader);
        ::close(opens_);
        ::close(handle_);
    }
    FifoWithWriter(const FifoWithWriter&) = delete;
    FifoWithWriter& operator=(const FifoWithWriter&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Whether a reader opened it.
    bool opened() const {
        alignas(inotify_event) char events[4096];
        for (ssize_t n; (n = ::read(opens_, events, sizeof events)) > 0;)
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                if (event->mask & IN_OPEN) opened_ = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        return opened_;
    }

private:
    std::string self() const { return "/proc/self/fd/" + std::to_string(handle_); }
    void serve() {
        for (;;) {
            const int fd = ::open(self().c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0 && errno == EINTR) continue;
            if (fd < 0) return;
            const bool last = stopping_;
            ::close(fd);
            if (last) return;
        }
    }

    std::filesystem::path path_;
    int handle_ = -1;
    int opens_ = -1;  // inotify: the FIFO's opens
    std::atomic<bool> stopping_{false};
    mutable bool opened_ = false;
    std::thread writer_;
};

// Ends the test program when the main thread has not beaten for `limit` of real time: a read
// that never ends (a device in place of a file) would otherwise hold the whole suite while the
// process grows. A guard only: no outcome depends on it, and a passing test never meets it.
// The main thread beats between its steps, or from its event loop (a timer calling beat()).
class HeldThreadGuard {
public:
    HeldThreadGuard(std::string what, std::chrono::seconds limit)
        : what_(std::move(what)), limit_(limit), last_(Clock::now()) {
        guard_ = std::thread([this] { watch(); });
    }
    ~HeldThreadGuard() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        guard_.join();
    }
    HeldThreadGuard(const HeldThreadGuard&) = delete;
    HeldThreadGuard& operator=(const HeldThreadGuard&) = delete;

    void beat() {
        std::lock_guard lock(mutex_);
        last_ = Clock::now();
    }

private:
    using Clock = std::chrono::steady_clock;
    void watch() {
        std::unique_lock lock(mutex_);
        while (!cv_.wait_for(lock, std::chrono::seconds(1), [&] { return done_; })) {
            if (Clock::now() - last_ < limit_) continue;
            std::fprintf(stderr, "The main thread was held for over %lld s: %s\n",
                         static_cast<long long>(limit_.count()), what_.c_str());
            std::fflush(stderr);
            std::_Exit(1);
        }
    }

    std::string what_;
    std::chrono::seconds limit_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    Clock::time_point last_;
    std::thread guard_;
};

// What a tampered or broken model folder may hold where a reader reads a file whole, in the
// order a table tries them: a reader that reads the last (a link to /dev/zero) never ends, so it
// comes after the others, under a HeldThreadGuard.
enum class StandIn { fifo, folder, overBound, linkToZero };
inline constexpr StandIn standIns[] = {StandIn::fifo, StandIn::folder, StandIn::overBound,
                                       StandIn::linkToZero};

// What a reader threw (what(), an error's description), or "(read)" when it threw nothing.
inline std::string errorOf(const std::function<void()>& read) {
    try {
        read();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(read)";
}

// Puts stand-ins in place of a model's files.
class StandIns {
public:
    // `standIn` at `path`, in place of what stood there: a FIFO with a writer standing by, or a
    // file one byte over `bound` (sparse, it takes no room).
    void place(StandIn standIn, const std::filesystem::path& path, std::uintmax_t bound) {
        std::filesystem::remove_all(path);
        placedFifo_ = nullptr;
        switch (standIn) {
            case StandIn::fifo:
                fifos_.push_back(std::make_unique<FifoWithWriter>(path));
                placedFifo_ = fifos_.back().get();
                break;
            case StandIn::folder:
                std::filesystem::create_directory(path);
                break;
            case StandIn::overBound:
                std::ofstream{path};
                std::filesystem::resize_file(path, bound + 1);
                break;
            case StandIn::linkToZero:
                std::filesystem::create_symlink("/dev/zero", path);
                break;
        }
    }
    // Whether a reader opened the FIFO of the last place().
    bool fifoOpened() const { return placedFifo_ && placedFifo_->opened(); }

    static const char* describe(StandIn standIn) {
        switch (standIn) {
            case StandIn::fifo: return "a FIFO";
            case StandIn::folder: return "a folder";
            case StandIn::overBound: return "a file one byte over its bound";
            case StandIn::linkToZero: return "a link to /dev/zero";
        }
        return "";
    }
    // What the refusal says after the file's name, for a bound of whole MiB.
    static std::string refusal(StandIn standIn, std::uintmax_t bound) {
        if (standIn == StandIn::overBound)
            return "is larger than " + std::to_string(bound >> 20) + " MiB";
        return "is not a regular file";
    }

private:
    // Every FIFO placed keeps its writer until the end, so a reader that opens one never waits.
    std::vector<std::unique_ptr<FifoWithWriter>> fifos_;
    const FifoWithWriter* placedFifo_ = nullptr;
};

}  // namespace velto::testing
