#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Velto/Audio/AudioDeviceManager.h"
#include "Velto/Audio/AudioEngine.h"
#include "platform/audio/PcmBuffer.h"
#include "runtime/Clock.h"
#include "runtime/Logger.h"
#include "runtime/MainExecutor.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace velto::test {

using TempDir = velto::testing::TempDir;
using LogCapture = velto::testing::LogCapture;

// A clock whose sleeps pass at once (moving its time forward), for sequences with fixed waits.
class ImmediateClock final : public rt::Clock {
public:
    rt::Instant now() const override;
    rt::Date wallNow() const override;
    void sleepUntil(rt::Instant deadline) override;
    std::shared_ptr<rt::TimerHandle> schedule(rt::Instant deadline,
                                              std::function<void()> fire) override;
    rt::Duration slept() const { return rt::Duration(elapsed_.load()); }

private:
    std::atomic<std::int64_t> elapsed_{0};
};

// A manual main executor on a test clock, installed as the shared one.
struct MainLoop {
    std::shared_ptr<rt::TestClock> clock = std::make_shared<rt::TestClock>();
    rt::ManualMainExecutor executor{clock};
    rt::ScopedMainExecutor scope{executor};

    void advance(double seconds) { clock->advance(rt::seconds(seconds)); }
    void drain() { executor.drain(); }
};

// A buffer of `frames` frames whose channel c holds `value(c, i)`.
platform::audio::PcmBuffer makeBuffer(platform::audio::AudioFormat format, std::size_t frames,
                                      const std::function<float(int, std::size_t)>& value);
platform::audio::PcmBuffer constantBuffer(platform::audio::AudioFormat format, std::size_t frames,
                                          float value);

// ---- a capture engine ----

// What the fake engines of one factory were asked, in order ("create#1", "prepare#1", ...).
struct EngineJournal {
    std::mutex mutex;
    std::vector<std::string> calls;
    void add(const std::string& call) {
        std::lock_guard lock(mutex);
        calls.push_back(call);
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }
};

class FakeEngine final : public AudioEngine {
public:
    FakeEngine(int number, std::shared_ptr<EngineJournal> journal,
               platform::audio::AudioFormat format);

    void prepare() override;
    bool isRunning() const override;
    void start() override;
    void stop() override;
    void reset() override;
    platform::audio::AudioFormat inputFormat() override;
    void installTap(std::size_t bufferSize, TapBlock block) override;
    void removeTap() override;
    std::int32_t setCurrentDevice(std::uint32_t deviceID) override;
    void setErrorHandler(ErrorHandler handler) override;

    // Delivers one buffer through the tap as the capture thread would; false without a tap.
    bool deliver(platform::audio::PcmBuffer& buffer);
    void fail(const platform::audio::AudioError& error);

    const int number;
    platform::audio::AudioFormat format;
    std::optional<std::uint32_t> boundDevice;
    std::int32_t bindStatus = 0;  // what setCurrentDevice answers
    bool failStart = false;
    std::size_t tapBufferSize = 0;

private:
    std::shared_ptr<EngineJournal> journal_;
    mutable std::mutex tapMutex_;
    TapBlock tap_;
    std::atomic<bool> running_{false};
    ErrorHandler errorHandler_;
};

// Makes numbered fake engines and keeps the latest.
struct EngineFactory {
    std::shared_ptr<EngineJournal> journal = std::make_shared<EngineJournal>();
    platform::audio::AudioFormat format{48'000, 1};
    std::int32_t bindStatus = 0;
    bool failStart = false;
    int created = 0;
    FakeEngine* latest = nullptr;

    std::function<std::unique_ptr<AudioEngine>()> maker();
};

// ---- audio hardware ----

class FakeHardware final : public AudioHardware {
public:
    std::vector<platform::audio::InputDevice> devices;
    std::optional<std::uint32_t> defaultID;
    bool failListing = false;

    std::vector<platform::audio::InputDevice> inputDevices() override;
    std::optional<std::uint32_t> defaultInputDeviceID() override;
    rt::Subscription observeDeviceList(std::function<void()> onChange) override;

    void add(std::uint32_t id, std::string name, int channels = 1);
    void remove(std::uint32_t id);
    // As the sound server announces a change of the list.
    void announceListChange();
    std::size_t observerCount() const;

private:
    std::shared_ptr<std::vector<std::function<void()>>> observers_ =
        std::make_shared<std::vector<std::function<void()>>>();
};

}  // namespace velto::test
