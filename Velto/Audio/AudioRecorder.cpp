/*
 * Records microphone input to a temporary WAVE file. A start checks permission and picks the
 * device on the main thread, opens engine, file and tap in openInput(), then publishes on the main
 * thread; in between starting_ is set, and cancellations and engine failures are only noted for
 * finishStart() to act on. While the tap is installed, a captured buffer passes through levels,
 * gain, file and handler in that order. Stopping or cancelling removes the tap before the file is
 * touched and leaves the engine warm until the idle timer replaces it.
 */
#include "Velto/Audio/AudioRecorder.h"

#include <new>
#include <utility>
#include <system_error>

#include "Velto/Audio/AudioPermissions.h"
#include "Velto/Audio/AudioSupport.h"
#include "runtime/Text.h"
#include "runtime/Uuid.h"

namespace velto {

using platform::audio::AudioFormat;
using platform::audio::PcmBuffer;

std::string AudioRecorderErrorCases::describe(Kind kind) const {
    switch (kind) {
        case Kind::recordingFailed:
            return "Recording failed: " + underlyingDescription;
        case Kind::permissionDenied:
            return "Microphone access denied. Please grant permission in Sound Settings.";
        case Kind::notRecording:
            return "No active recording session.";
        case Kind::noAudioFile:
            return "Audio file not found.";
        case Kind::engineNotConfigured:
            return "Audio engine is not properly configured.";
    }
    return {};
}

std::optional<PcmBuffer> deepCopy(const PcmBuffer& buffer) {
    try {
        return PcmBuffer(buffer);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

namespace {

AudioRecorder::Environment resolved(AudioRecorder::Environment env) {
    if (!env.executor) env.executor = rt::MainExecutor::shared();
    if (!env.executor) throw std::logic_error("AudioRecorder needs a main executor");
    if (!env.notifications) env.notifications = &NotificationCenter::defaultCenter();
    if (env.temporaryDirectory.empty()) env.temporaryDirectory = temporaryAudioDirectory();
    return env;
}

std::string describeOptional(const std::optional<std::uint32_t>& id) {
    return id ? "Optional(" + std::to_string(*id) + ")" : std::string("nil");
}

}  // namespace

AudioRecorder::Environment AudioRecorder::liveEnvironment() {
    Environment env;
    env.makeEngine = [] { return std::make_unique<PulseAudioEngine>(sharedAudioDeviceService()); };
    env.deviceManager = AudioDeviceManager::shared();
    env.requestPermission = [] { return AudioPermissions::shared().requestPermissionAndWait(); };
    return env;
}

// Members initialise in declaration order, so env_ is resolved first: the poster, the engine and
// the processor's clock all come from it.
AudioRecorder::AudioRecorder(Environment environment)
    : env_(resolved(std::move(environment))),
      logger_(applicationLogSubsystem(), "AudioRecorder"),
      postToMain_(env_.executor->weakPoster()),
      engine_(env_.makeEngine()),
      waveformProcessor_(levelCount, env_.executor->clockPtr()) {}

std::shared_ptr<AudioRecorder> AudioRecorder::make(Environment environment) {
    std::shared_ptr<AudioRecorder> recorder(new AudioRecorder(std::move(environment)));
    // Both calls below capture weakSelf_ in callbacks, so it must be set first; an empty one would
    // make those callbacks do nothing.
    recorder->weakSelf_ = recorder;
    recorder->wireEngine();
    recorder->installDeviceChangeObserver();
    return recorder;
}

AudioRecorder::~AudioRecorder() {
    // Set first, because cancelRecording() ends in scheduleIdleShutdown(), which would otherwise
    // arm a timer for a recorder that is going away.
    tearingDown_ = true;
    cancelShutdown();
    deviceChangeObserver_.cancel();
    // The tap calls writeBuffer() through a plain this, so it has to be gone before any member is
    // destroyed.
    engine_->removeTap();
    if (isRecording.get()) cancelRecording();
    shutdownEngine();
    stopDurationTimer();
}

void AudioRecorder::wireEngine() {
    auto weak = weakSelf_;
    engine_->setErrorHandler([weak](const platform::audio::AudioError& e) {
        auto self = weak.lock();
        if (!self) return;
        if (!self->isRecording.get()) {
            // The capture ended before its start was published: the recording reports it then.
            if (self->starting_) self->startFailure_ = e.description();
            return;
        }
        self->reportCaptureFailure(e.description());
    });
}

void AudioRecorder::reportCaptureFailure(const std::string& description) {
    logger_.error("Audio capture failed: " + description);
    // isRecording stays true here, so the recording still has to be ended by stopRecording() or
    // cancelRecording().
    error.set(AudioRecorderError::recordingFailed(description));
}

void AudioRecorder::installDeviceChangeObserver() {
    auto weak = weakSelf_;
    deviceChangeObserver_ = env_.notifications->addObserver(
        audioInputDeviceChangedNotification, [weak](const std::any&) {
            auto self = weak.lock();
            // A running recording stays on its device.
            if (!self || self->starting_ || !self->isEngineWarm_ || self->isRecording.get()) return;
            self->logger_.info("Audio device changed - resetting warm engine");
            self->shutdownEngine();
            self->warmUp();
        });
}

// The handler sits in a shared_ptr so that the capture thread can keep a running one alive while
// it is replaced here. An empty function is stored as null.
std::uint64_t AudioRecorder::setAudioBufferHandler(BufferHandler handler) {
    std::lock_guard lock(handlerMutex_);
    audioBufferHandler_ =
        handler ? std::make_shared<const BufferHandler>(std::move(handler)) : nullptr;
    return ++handlerToken_;
}

void AudioRecorder::clearAudioBufferHandler() {
    std::lock_guard lock(handlerMutex_);
    audioBufferHandler_.reset();
    ++handlerToken_;
}

void AudioRecorder::clearAudioBufferHandler(std::uint64_t token) {
    std::lock_guard lock(handlerMutex_);
    // If A gets token 1 and B then sets its handler and gets 2, A's late clear with 1 changes
    // nothing.
    if (token == handlerToken_) audioBufferHandler_.reset();
}

bool AudioRecorder::hasAudioBufferHandler() const {
    std::lock_guard lock(handlerMutex_);
    return audioBufferHandler_ != nullptr;
}

void AudioRecorder::cancelShutdown() {
    if (shutdownWorkItem_) {
        shutdownWorkItem_->cancel();
        shutdownWorkItem_.reset();
    }
}

void AudioRecorder::warmUp() {
    if (isEngineWarm_) return;
    cancelShutdown();
    engine_->prepare();
    isEngineWarm_ = true;
    logger_.info("Audio engine warmed up");
}

void AudioRecorder::scheduleIdleShutdown() {
    cancelShutdown();
    if (tearingDown_) return;
    auto weak = weakSelf_;
    shutdownWorkItem_ = env_.executor->postAfter(rt::seconds(warmTimeout), [weak] {
        if (auto self = weak.lock()) {
            self->shutdownWorkItem_.reset();
            self->shutdownEngine();
        }
    });
    logger_.debug("Engine shutdown scheduled in " + rt::text::durationText(warmTimeout));
}

void AudioRecorder::replaceEngine(const std::string& reason) {
    if (engine_->isRunning()) engine_->stop();
    engine_->removeTap();
    engine_->reset();
    engine_ = env_.makeEngine();
    // The error handler belongs to the engine object, so each new one is wired again. The new
    // engine is cold: callers that go on to record call warmUp() next.
    wireEngine();
    isEngineWarm_ = false;
    logger_.info("Audio engine replaced: " + reason);
}

void AudioRecorder::shutdownEngine() {
    if (!isEngineWarm_) return;
    replaceEngine("idle_timeout");
    isEngineWarm_ = false;
    cachedDeviceID_.reset();
    logger_.info("Audio engine shut down (idle timeout)");
}

void AudioRecorder::startRecording() {
    // Outside the try: prepareStart() sets starting_ near its end, after the steps that can fail,
    // so when it throws there is no start to abandon.
    prepareStart();
    try {
        openInput();
    } catch (...) {
        abandonStart();
        throw;
    }
    finishStart();
}

void AudioRecorder::prepareStart() {
    // Callers start only when idle; a start during a recording ends that one cleanly first.
    if (isRecording.get()) cancelRecording();
    cancelShutdown();
    if (!env_.requestPermission || !env_.requestPermission())
        throw AudioRecorderError::permissionDenied();

    logger_.info("Starting audio recording");
    if (!isEngineWarm_) warmUp();
    auto& devices = *env_.deviceManager;
    // Copied here on the main thread, because openInput() may run on another one and must not read
    // the device manager.
    startSelectedID_ = devices.selectedDeviceID.get();
    startDefaultID_.reset();
    for (auto& d : *devices.inputDevices) {
        if (d.isDefault) {
            startDefaultID_ = d.id;
            break;
        }
    }
    // Selected 7 with default 3 gives 7; no selection gives 3. If the cache holds something else,
    // or nothing, the engine is replaced, so a new system default also takes effect at the next
    // start.
    auto target = startSelectedID_ ? startSelectedID_ : startDefaultID_;
    if (target != cachedDeviceID_) {
        replaceEngine("input_device_changed");
        warmUp();
    }
    starting_ = true;
    startCancelled_ = false;
    startFailure_.reset();
}

void AudioRecorder::openInput() {
    bindInputDevice(startSelectedID_, startDefaultID_);
    const AudioFormat format = resolveInputFormat();
    openRecordingFile(format);
    startCapture();
}

void AudioRecorder::finishStart() {
    // Order matters: starting_ is cleared so that cancelRecording() does not note another
    // cancellation, and the start is published first because cancelRecording() returns early while
    // isRecording is false. Publishing clears error, so a noted failure is reported after it. A
    // cancellation outranks a failure.
    starting_ = false;
    publishRecordingStarted(*recordingFormat_);
    auto failure = std::exchange(startFailure_, std::nullopt);
    if (std::exchange(startCancelled_, false)) {
        cancelRecording();
    } else if (failure) {
        reportCaptureFailure(*failure);
    }
}

void AudioRecorder::abandonStart() {
    starting_ = false;
    startCancelled_ = false;
    startFailure_.reset();
}

void AudioRecorder::bindInputDevice(std::optional<std::uint32_t> selected,
                                    std::optional<std::uint32_t> defaultID) {
    // Selected 7 with default 3 is bound explicitly; selected 7 with default 7 leaves the engine
    // on the default. With no known default, a selection is bound explicitly too.
    if (selected && (!defaultID || *selected != *defaultID)) {
        try {
            setInputDevice(*engine_, *selected);
            cachedDeviceID_ = selected;
            logger_.info("Using selected input device: " + std::to_string(*selected));
        } catch (const AudioDeviceError& e) {
            logger_.error("Failed to set input device, using default: " + e.description());
            replaceEngine("selected_input_device_failed");
            warmUp();
            // The cache now names the default, not the selection: with 7 selected and 3 cached,
            // the next start sees a difference, replaces the engine and tries 7 again.
            cachedDeviceID_ = defaultID;
        }
    } else {
        // A fresh engine follows the system's default input by itself.
        cachedDeviceID_ = selected ? selected : defaultID;
    }
}

AudioFormat AudioRecorder::resolveInputFormat() {
    engine_->removeTap();
    AudioFormat format;
    try {
        format = engine_->inputFormat();
    } catch (const platform::audio::AudioError& e) {
        logger_.error("Failed to start recording: " + e.description());
        throw AudioRecorderError::recordingFailed(e.description());
    }
    // Written as a negated comparison so that a NaN sample rate is refused too.
    if (!(format.sampleRate > 0) || format.channelCount <= 0) {
        logger_.error("Invalid input format: sampleRate=" +
                      rt::text::numberText(format.sampleRate) +
                      ", channels=" + std::to_string(format.channelCount));
        throw AudioRecorderError::engineNotConfigured();
    }
    recordingFormat_ = format;
    logger_.info("Resolved input format sampleRate=" + rt::text::numberText(format.sampleRate) +
                 " channels=" + std::to_string(format.channelCount) +
                 " targetDeviceID=" + describeOptional(cachedDeviceID_));
    return format;
}

void AudioRecorder::openRecordingFile(const AudioFormat& format) {
    auto path = env_.temporaryDirectory / (rt::Uuid::random().uuidString() + ".wav");
    std::unique_ptr<platform::audio::AudioFileWriter> file;
    try {
        platform::audio::AudioFileSettings settings;
        settings.type = platform::audio::AudioFileType::wav;
        settings.format = format;
        settings.pcmEncoding = platform::audio::PcmEncoding::float32;
        file = std::make_unique<platform::audio::AudioFileWriter>(path, settings);
    } catch (const std::exception& e) {
        logger_.error("Failed to start recording: " + rt::describe(e));
        throw AudioRecorderError::recordingFailed(rt::describe(e));
    }
    audioFile_ = std::move(file);
    audioFilePath_ = path;
}

void AudioRecorder::startCapture() {
    // Reset before the tap is installed: from then on only the capture thread uses them.
    autoGainController_.reset();
    waveformProcessor_.reset();
    engine_->installTap(tapBufferSize, [this](PcmBuffer& buffer) { writeBuffer(buffer); });
    if (engine_->isRunning()) return;
    try {
        engine_->start();
    } catch (const std::exception& e) {
        logger_.error("Failed to start recording: " + rt::describe(e));
        // Nothing was captured: leave no tap and no empty file behind.
        engine_->removeTap();
        audioFile_.reset();
        // The error_code form does not throw, so a failed deletion cannot replace the start's own
        // failure.
        std::error_code ec;
        std::filesystem::remove(audioFilePath_, ec);
        throw AudioRecorderError::recordingFailed(rt::describe(e));
    }
}

void AudioRecorder::publishRecordingStarted(const AudioFormat& format) {
    error.set(std::nullopt);  // a failure of an earlier recording is not this one's
    isRecording.set(true);
    // Elapsed time counts from this moment, not from the first captured buffer; the timer
    // publishes nothing without a start time.
    recordingStartTime_ = clock().now();
    duration.set(0.0);
    startDurationTimer();
    logger_.info("Audio recording started at " + rt::text::numberText(format.sampleRate) + " Hz, " +
                 std::to_string(format.channelCount) + " channels");
}

void AudioRecorder::writeBuffer(PcmBuffer& buffer) {
    if (buffer.channelCount() <= 0) return;
    const std::size_t n = buffer.frameLength();

    // Levels are taken before the gain, so the display shows the input as captured.
    auto levels = waveformProcessor_.process(buffer);
    auto weak = weakSelf_;
    postToMain_([weak, levels = std::move(levels)]() mutable {
        if (auto self = weak.lock()) self->audioLevels.set(std::move(levels));
    });

    float* channel0 = buffer.channel(0);
    // Gain is applied in place, so the file and the handler receive the amplified samples. A gain
    // of 2 turns 0.1 into 0.2; at 1 or below the samples stay as they are, so this step never
    // attenuates. Other channels are untouched.
    float gain = autoGainController_.process(rootMeanSquare({channel0, n}), buffer.sampleRate());
    if (gain > 1.0f)
        for (std::size_t i = 0; i < n; ++i) channel0[i] *= gain;

    if (audioFile_) {
        try {
            audioFile_->write(buffer);
        } catch (const std::exception& e) {
            // A failed write is logged and does not end the capture: the handler below still gets
            // the buffer.
            logger_.error("Failed to write audio buffer: " + rt::describe(e));
        }
    }

    std::shared_ptr<const BufferHandler> handler;
    {
        // Only the pointer is copied under the lock. The call runs without it, so the handler may
        // set or clear handlers itself, and one cleared meanwhile can still finish this buffer.
        std::lock_guard lock(handlerMutex_);
        handler = audioBufferHandler_;
    }
    if (handler) (*handler)(buffer);
}

double AudioRecorder::elapsedSinceStart() const {
    return recordingStartTime_ ? rt::toSeconds(clock().now() - *recordingStartTime_) : 0.0;
}

void AudioRecorder::startDurationTimer() {
    stopDurationTimer();
    auto weak = weakSelf_;
    durationTimer_ = env_.executor->scheduleRepeating(rt::seconds(0.1), [weak] {
        auto self = weak.lock();
        if (self && self->recordingStartTime_) self->duration.set(self->elapsedSinceStart());
    });
}

void AudioRecorder::stopDurationTimer() {
    if (durationTimer_) {
        durationTimer_->cancel();
        durationTimer_.reset();
    }
}

std::filesystem::path AudioRecorder::stopRecording() {
    if (!isRecording.get()) throw AudioRecorderError::notRecording();
    logger_.info("Stopping audio recording");
    stopDurationTimer();
    // The last tick may be about 0.1 s old: with a tick at 3.2 s and a stop at 3.27 s, this
    // publishes 3.27.
    if (recordingStartTime_) duration.set(elapsedSinceStart());

    // With the tap gone, no callback can still be writing when the file is finished below.
    engine_->removeTap();
    engine_->stop();

    if (!audioFile_) throw AudioRecorderError::noAudioFile();
    auto path = audioFilePath_;
    try {
        audioFile_->finish();
    } catch (const std::exception& e) {
        logger_.error("Failed to complete the recording file: " + rt::describe(e));
    }
    audioFile_.reset();
    isRecording.set(false);
    // The level display falls flat, while duration keeps the final length; cancelRecording() sets
    // that to zero as well.
    audioLevels.set(std::vector<double>(levelCount, 0.0));
    clearAudioBufferHandler();
    recordingFormat_.reset();
    scheduleIdleShutdown();
    logger_.info("Audio recording stopped, file saved to: " + rt::privateValue(path.string()));
    return path;
}

void AudioRecorder::cancelRecording() {
    // During a start isRecording is still false, so the request is only noted here; finishStart()
    // calls this again once the recording is published, and abandonStart() drops the note.
    if (starting_) startCancelled_ = true;
    if (!isRecording.get()) return;
    logger_.info("Cancelling audio recording");
    stopDurationTimer();
    engine_->removeTap();
    engine_->stop();
    if (audioFile_) {
        // The writer is destroyed before the deletion, so it is not left open on a file that is
        // gone.
        audioFile_.reset();
        std::error_code ec;
        std::filesystem::remove(audioFilePath_, ec);  // a failed deletion is ignored
    }
    isRecording.set(false);
    duration.set(0.0);
    audioLevels.set(std::vector<double>(levelCount, 0.0));
    clearAudioBufferHandler();
    recordingFormat_.reset();
    scheduleIdleShutdown();
    logger_.info("Audio recording cancelled");
}

}  // namespace velto
