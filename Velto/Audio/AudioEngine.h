#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/audio/AudioDeviceService.h"
#include "platform/audio/AudioError.h"
#include "platform/audio/CaptureStream.h"
#include "platform/audio/PcmBuffer.h"

namespace velto {

// The capture engine the recorder drives: an input that can be prepared ahead of use, bound to
// a device, tapped and started. A replaced engine is never reused.
class AudioEngine {
public:
    using TapBlock = std::function<void(platform::audio::PcmBuffer&)>;
    using ErrorHandler = std::function<void(const platform::audio::AudioError&)>;

    virtual ~AudioEngine() = default;

    // Creates the input side and prepares it, without capturing yet.
    virtual void prepare() = 0;
    virtual bool isRunning() const = 0;
    // Starts capturing. Throws platform::audio::AudioError.
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void reset() = 0;
    // The format the input delivers (a sample rate of 0 when it cannot be told). Throws
    // platform::audio::AudioError(serverUnavailable) when there is no sound server to ask.
    virtual platform::audio::AudioFormat inputFormat() = 0;
    // The tap gets every captured buffer of `bufferSize` frames on the capture thread; it may
    // change the samples in place.
    virtual void installTap(std::size_t bufferSize, TapBlock block) = 0;
    // Once it returns, the tap is not running and is never called again.
    virtual void removeTap() = 0;
    // Binds the input to a device; returns 0 or the sound system's error status.
    virtual std::int32_t setCurrentDevice(std::uint32_t deviceID) = 0;
    // A failure that ends a running capture (the device went away), on the main executor.
    virtual void setErrorHandler(ErrorHandler handler) = 0;
};

// The engine over a PulseAudio capture stream. A fresh engine records the server's default
// source and follows it; a bound one records its device only.
class PulseAudioEngine final : public AudioEngine {
public:
    // PulseAudio's error numbers, reported when a device cannot be bound.
    static constexpr std::int32_t noSuchEntityStatus = 5;
    static constexpr std::int32_t connectionRefusedStatus = 6;

    PulseAudioEngine(std::shared_ptr<platform::audio::AudioDeviceService> devices,
                     platform::audio::PulseServerOptions server = {},
                     rt::MainExecutor* executor = nullptr);
    ~PulseAudioEngine() override;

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

private:
    platform::audio::CaptureStream& capture();

    std::shared_ptr<platform::audio::AudioDeviceService> devices_;
    platform::audio::PulseServerOptions server_;
    rt::MainExecutor* executor_;
    std::unique_ptr<platform::audio::CaptureStream> capture_;
    std::string sourceName_;
    std::size_t tapFrames_ = 1024;
    // Shared with the capture stream's error callback, which may arrive after the engine went.
    std::shared_ptr<ErrorHandler> errorHandler_ = std::make_shared<ErrorHandler>();
};

}  // namespace velto
