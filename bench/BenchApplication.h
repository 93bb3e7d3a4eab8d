#pragma once

// What the benchmarks that run the whole application share: a synthetic microphone under the
// real recorder, the Qt event loop pumped until a condition holds, a throw-away profile and the
// application's output kept out of the benchmark's table.
#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ext/stdio_filebuf.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Velto/App/AppShell.h"
#include "Velto/App/VeltoApplication.h"
#include "Velto/Audio/AudioDeviceManager.h"
#include "Velto/Audio/AudioEngine.h"
#include "Velto/Audio/AudioRecorder.h"
#include "Velto/Services/Auth/AuthManager.h"
#include "Velto/Services/Transcription/ModelManager.h"
#include "devserver/ReferenceServer.h"
#include "platform/keychain/Keychain.h"

namespace velto::bench {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A 48 kHz mono microphone that captures a voiced vowel-like tone, 1,024 frames a buffer at the
// pace a sound server delivers them.
class BenchMicrophone final : public velto::AudioEngine {
public:
    static constexpr velto::platform::audio::AudioFormat format{48'000, 1};

    ~BenchMicrophone() override { stop(); }

    void prepare() override {}
    bool isRunning() const override { return running_; }
    void start() override {
        stop();
        {
            std::lock_guard lock(mutex_);
            stopping_ = false;
        }
        running_ = true;
        capture_ = std::thread([this] { run(); });
    }
    void stop() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (capture_.joinable()) capture_.join();
        running_ = false;
    }
    void reset() override {}
    velto::platform::audio::AudioFormat inputFormat() override { return format; }
    void installTap(std::size_t bufferSize, TapBlock block) override {
        std::lock_guard lock(tapMutex_);
        frames_ = bufferSize;
        tap_ = std::move(block);
    }
    void removeTap() override {
        std::lock_guard lock(tapMutex_);
        tap_ = nullptr;
    }
    std::int32_t setCurrentDevice(std::uint32_t) override { return 0; }
    void setErrorHandler(ErrorHandler) override {}

private:
    void run() {
        auto due = Clock::now();
        double phase = 0;
        for (;;) {
            {
                std::lock_guard lock(tapMutex_);
                velto::platform::audio::PcmBuffer buffer(format, frames_);
                buffer.setFrameLength(frames_);
                for (float& s : buffer.samples(0)) {
                    // 140 Hz with two formant-like overtones, at speaking level.
                    s = static_cast<float>(0.2 * std::sin(phase) + 0.1 * std::sin(5 * phase) +
                                           0.05 * std::sin(16 * phase));
                    phase += 2 * std::numbers::pi * 140 / format.sampleRate;
                }
                if (tap_) tap_(buffer);
            }
            due += std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(frames_ / format.sampleRate));
            std::unique_lock lock(mutex_);
            if (wake_.wait_until(lock, due, [this] { return stopping_; })) return;
        }
    }

    std::atomic<bool> running_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread capture_;
    std::mutex tapMutex_;
    std::size_t frames_ = 1024;
    TapBlock tap_;
};

class OneMicrophone final : public velto::AudioHardware {
public:
    std::vector<velto::platform::audio::InputDevice> inputDevices() override {
        return {{1, "Bench Microphone", "bench", true, BenchMicrophone::format}};
    }
    std::optional<std::uint32_t> defaultInputDeviceID() override { return 1; }
    velto::rt::Subscription observeDeviceList(std::function<void()>) override { return {}; }
};

// Runs the Qt event loop until the condition holds or the time is up. Conditions that change on
// the main thread wake it at once; `poll` adds a coarse timer for ones that change elsewhere.
inline bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
               bool poll = false) {
    const auto deadline = Clock::now() + timeout;
    QTimer wake;
    wake.setSingleShot(!poll);
    wake.start(poll ? 10ms : timeout);
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// The real recorder over the synthetic microphone, writing its captures into `folder`.
inline std::unique_ptr<velto::AudioRecorderActor> makeMicrophone(velto::VeltoApplication& app,
                                                                 const std::filesystem::path& folder) {
    velto::AudioRecorder::Environment audio;
    audio.makeEngine = [] { return std::make_unique<BenchMicrophone>(); };
    audio.deviceManager = velto::AudioDeviceManager::make(
        {std::make_shared<OneMicrophone>(), nullptr, nullptr, &app.mainExecutor()});
    audio.requestPermission = [] { return true; };
    audio.executor = &app.mainExecutor();
    audio.temporaryDirectory = folder;
    std::filesystem::create_directories(folder);
    return std::make_unique<velto::AudioRecorderActor>(velto::AudioRecorder::make(audio),
                                                       std::make_shared<velto::ContinuationHolder>(),
                                                       &app.mainExecutor());
}

// The reference server's streaming model, as the settings select it.
inline std::string streamingModel() {
    return std::string("cloud/") + velto::devserver::ReferenceServer::streamingModelName;
}

// Runs the event loop until the launched shell is signed in, initialised and finds the streaming
// model in the catalogue. Empty when it is, else what went wrong.
inline std::string awaitSignedInLaunch(velto::AppShell& shell) {
    if (!pumpUntil(
            [&] {
                return velto::AuthManager::shared().isAuthenticated() &&
                       !shell.store().state().isInitializing &&
                       velto::ModelManager::shared().resolveModel(streamingModel()).has_value();
            },
            30s, true))
        return "the application did not finish launching signed in with the catalogue";
    return {};
}

// A throw-away profile: settings, data, state and the keychain are private to this run.
// `name` starts the folder's name.
inline std::filesystem::path makeProfile(const std::string& name) {
    std::string pattern = (std::filesystem::temp_directory_path() / (name + ".XXXXXX"));
    if (!mkdtemp(pattern.data())) return {};
    std::filesystem::path folder(pattern);
    for (const char* name :
         {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
        auto sub = folder / name;
        std::filesystem::create_directories(sub);
        setenv(name, sub.c_str(), 1);
    }
    unsetenv("VELTO_DEFAULTS_DIR");
    // The application's own clients, not the test stand-ins; no window reaches the screen.
    unsetenv("VELTO_TESTING");
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    velto::platform::Keychain::setShared(velto::platform::Keychain::inMemory());
    return folder;
}

// The application's own output (log lines, console messages, Qt's warnings) goes to a file, so
// the benchmark's table stays readable: the table and its notes go to the streams' old places.
class QuietApplication {
public:
    explicit QuietApplication(const std::filesystem::path& log)
        : log_(log), out_(::dup(STDOUT_FILENO)), err_(::dup(STDERR_FILENO)) {
        int table = ::dup(STDOUT_FILENO);
        int notes = ::dup(STDERR_FILENO);
        std::fflush(stdout);
        std::fflush(stderr);
        int file = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (file >= 0) {
            ::dup2(file, STDOUT_FILENO);
            ::dup2(file, STDERR_FILENO);
            ::close(file);
        }
        table_ = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(table, std::ios::out);
        notes_ = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(notes, std::ios::out);
        std::cout.rdbuf(table_.get());
        std::cerr.rdbuf(notes_.get());
    }
    ~QuietApplication() {
        std::cout.flush();
        std::cerr.flush();
        std::cout.rdbuf(originalOut_);
        std::cerr.rdbuf(originalErr_);
        std::fflush(stdout);
        std::fflush(stderr);
        table_.reset();
        notes_.reset();
        ::dup2(out_, STDOUT_FILENO);
        ::dup2(err_, STDERR_FILENO);
        ::close(out_);
        ::close(err_);
    }
    // The last lines of the application's output, for a failure report.
    std::string tail(std::size_t lines = 40) const {
        std::ifstream in(log_);
        std::vector<std::string> all;
        for (std::string line; std::getline(in, line);) all.push_back(line);
        std::string out;
        for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i)
            out += all[i] + "\n";
        return out;
    }
    void report(const std::string& text) const {
        auto line = text + "\n";
        [[maybe_unused]] auto written = ::write(err_, line.data(), line.size());
    }

private:
    std::filesystem::path log_;
    int out_;
    int err_;
    std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> table_;
    std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> notes_;
    std::streambuf* originalOut_ = std::cout.rdbuf();
    std::streambuf* originalErr_ = std::cerr.rdbuf();
};


}  // namespace velto::bench
