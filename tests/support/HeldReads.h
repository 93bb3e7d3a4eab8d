#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace velto::testing {

// A FIFO with a writer standing by. Opening a FIFO to read waits for a writer, for good when
// none comes: here every open is met at once, noted, and reads as an empty file, so a test
// learns whether the FIFO was opened and a reader that opens it ends instead of holding the test.
// The writer keeps to the FIFO it made even when something else takes its name.
class FifoWithWriter {
public:
    explicit FifoWithWriter(std::filesystem::path path) : path_(std::move(path)) {
        if (::mkfifo(path_.c_str(), 0600) != 0)
            throw std::runtime_error("mkfifo " + path_.string());
        handle_ = ::open(path_.c_str(), O_PATH | O_CLOEXEC);
        if (handle_ < 0) throw std::runtime_error("open " + path_.string());
        writer_ = std::thread([this] { serve(); });
    }
    ~FifoWithWriter() {
        stopping_ = true;
        // A reader of its own releases the writer's open; it is not counted.
        const int reader = ::open(self().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        writer_.join();
        if (reader >= 0) ::close(reader);
        ::close(handle_);
    }
    FifoWithWriter(const FifoWithWriter&) = delete;
    FifoWithWriter& operator=(const FifoWithWriter&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Whether a reader opened it.
    bool opened() const { return opened_; }

private:
    std::string self() const { return "/proc/self/fd/" + std::to_string(handle_); }
    void serve() {
        for (;;) {
            const int fd = ::open(self().c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0 && errno == EINTR) continue;
            if (fd < 0) return;
            const bool last = stopping_;
            if (!last) opened_ = true;
            ::close(fd);
            if (last) return;
        }
    }

    std::filesystem::path path_;
    int handle_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> opened_{false};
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

}  // namespace velto::testing
