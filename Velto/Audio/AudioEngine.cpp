/*
 * Drives a PulseAudio capture stream that is created on first need and then kept until the engine
 * is destroyed. Binding a device and installing a tap record the source name and buffer size, and
 * start passes both to the stream. An empty source name stands for the server's default input.
 */
#include "Velto/Audio/AudioEngine.h"

namespace velto {

using platform::audio::AudioError;
using platform::audio::AudioFormat;

PulseAudioEngine::PulseAudioEngine(std::shared_ptr<platform::audio::AudioDeviceService> devices,
                                   platform::audio::PulseServerOptions server,
                                   rt::MainExecutor* executor)
    : devices_(std::move(devices)), server_(std::move(server)), executor_(executor) {}

PulseAudioEngine::~PulseAudioEngine() {
    if (capture_) {
        // The handler goes first, so the tap's captures are no longer called into while the stream
        // stops.
        capture_->setBufferHandler(nullptr);
        capture_->stop();
    }
}

platform::audio::CaptureStream& PulseAudioEngine::capture() {
    if (!capture_) {
        capture_ = std::make_unique<platform::audio::CaptureStream>(server_, executor_);
        std::weak_ptr<ErrorHandler> weak = errorHandler_;
        capture_->setErrorHandler([weak](const AudioError& e) {
            // The weak pointer covers an error arriving after the engine is gone, the second test
            // an engine with no handler set.
            if (auto handler = weak.lock(); handler && *handler) (*handler)(e);
        });
    }
    return *capture_;
}

void PulseAudioEngine::prepare() {
    capture();
}

bool PulseAudioEngine::isRunning() const {
    return capture_ && capture_->isRunning();
}

void PulseAudioEngine::start() {
    platform::audio::CaptureOptions options;
    options.sourceName = sourceName_;
    options.framesPerBuffer = tapFrames_;
    capture().start(options);
}

void PulseAudioEngine::stop() {
    if (capture_) capture_->stop();
}

// Only stops: the bound source, the tap and the error handler all survive.
void PulseAudioEngine::reset() {
    stop();
}

AudioFormat PulseAudioEngine::inputFormat() {
    try {
        std::optional<platform::audio::InputDevice> device;
        if (sourceName_.empty()) {
            device = devices_->defaultInputDevice();
        } else {
            for (auto& d : devices_->inputDevices())
                if (d.sourceName == sourceName_) device = d;
        }
        return device ? device->nativeFormat : AudioFormat{};
    } catch (const AudioError& e) {
        // Other audio errors become an empty format, the same answer as for a bound source that is
        // no longer listed.
        if (e.kind == AudioError::Kind::serverUnavailable) throw;
        return {};
    }
}

void PulseAudioEngine::installTap(std::size_t bufferSize, TapBlock block) {
    // The handler takes effect at once, the size only at the next start.
    tapFrames_ = bufferSize;
    capture().setBufferHandler(std::move(block));
}

void PulseAudioEngine::removeTap() {
    if (capture_) capture_->setBufferHandler(nullptr);
}

// The id is resolved to a source name now, but a running capture keeps its source until the next
// start. On failure the earlier binding stays.
std::int32_t PulseAudioEngine::setCurrentDevice(std::uint32_t deviceID) {
    try {
        auto device = devices_->inputDevice(deviceID);
        if (!device) return noSuchEntityStatus;
        sourceName_ = device->sourceName;
        return 0;
    } catch (const AudioError&) {
        return connectionRefusedStatus;
    }
}

void PulseAudioEngine::setErrorHandler(ErrorHandler handler) {
    *errorHandler_ = std::move(handler);
}

}  // namespace velto
