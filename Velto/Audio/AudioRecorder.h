#pragma once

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
#include "Velto/Audio/AudioWaveformProcessor.h"
#include "Velto/Audio/NotificationCenter.h"
#include "Velto/Audio/Published.h"
#include "platform/audio/AudioFileWriter.h"
#include "platform/audio/PcmBuffer.h"
#include "runtime/Clock.h"
#include "runtime/KindError.h"
#include "runtime/Logger.h"
#include "runtime/MainExecutor.h"

namespace velto {

struct AudioRecorderErrorCases;
using AudioRecorderError = rt::KindError<AudioRecorderErrorCases>;
struct AudioRecorderErrorCases {
    enum class Kind {
        recordingFailed,
        permissionDenied,
        notRecording,
        noAudioFile,
        engineNotConfigured
    };

    // Wraps the failure of the file or the engine by its readable description.
    static AudioRecorderError recordingFailed(std::string underlyingDescription) {
        return AudioRecorderError(Kind::recordingFailed, std::move(underlyingDescription));
    }
    static AudioRecorderError permissionDenied() {
        return AudioRecorderError(Kind::permissionDenied);
    }
    static AudioRecorderError notRecording() { return AudioRecorderError(Kind::notRecording); }
    static AudioRecorderError noAudioFile() { return AudioRecorderError(Kind::noAudioFile); }
    static AudioRecorderError engineNotConfigured() {
        return AudioRecorderError(Kind::engineNotConfigured);
    }

    std::string describe(Kind kind) const;

    std::string underlyingDescription;  // recordingFailed only
    bool operator==(const AudioRecorderErrorCases&) const = default;
};

// A private copy of a captured buffer (the engine reuses its own); nothing when no copy can be
// made.
std::optional<platform::audio::PcmBuffer> deepCopy(const platform::audio::PcmBuffer& buffer);

// Records the microphone for dictation. Keeps its engine prepared between recordings and shuts
// it down after 30 idle seconds; binds the selected input device at each start; writes every
// captured buffer, after automatic gain on channel 0, to a WAVE file (32-bit float, readable by
// this user only) in the private temporary folder; publishes the display levels, the elapsed time
// and whether it records.
//
// Everything but the capture callback runs on the main thread. The capture thread shares the
// file, the level and gain processors and the buffer handler with it: the file and processors
// change only while no tap is installed (removing a tap waits for its last callback), and the
// handler is swapped under a lock.
class AudioRecorder : public std::enable_shared_from_this<AudioRecorder> {
public:
    using BufferHandler = std::function<void(const platform::audio::PcmBuffer&)>;

    static constexpr double warmTimeout = 30;
    static constexpr std::size_t tapBufferSize = 1024;
    static constexpr int levelCount = 50;

    struct Environment {
        std::function<std::unique_ptr<AudioEngine>()> makeEngine;
        std::shared_ptr<AudioDeviceManager> deviceManager;
        // Asks for microphone access on the main thread; may show a modal alert.
        std::function<bool()> requestPermission;
        rt::MainExecutor* executor = nullptr;         // the shared one when null
        NotificationCenter* notifications = nullptr;  // the default center when null
        std::filesystem::path temporaryDirectory;     // temporaryAudioDirectory() when empty
    };

    // The sound server, the shared device manager and the shared permissions.
    static Environment liveEnvironment();
    static std::shared_ptr<AudioRecorder> make(Environment environment);
    ~AudioRecorder();
    AudioRecorder(const AudioRecorder&) = delete;
    AudioRecorder& operator=(const AudioRecorder&) = delete;

    Published<bool> isRecording{false};
    Published<std::vector<double>> audioLevels{std::vector<double>(levelCount, 0.0)};
    Published<double> duration{0.0};
    // Set when the engine reports a failure that ends a running capture.
    Published<std::optional<AudioRecorderError>> error;

    // Called on the capture thread for every buffer, after gain and file writing. Returns a
    // token that clears only this handler.
    std::uint64_t setAudioBufferHandler(BufferHandler handler);
    void clearAudioBufferHandler();
    void clearAudioBufferHandler(std::uint64_t token);
    bool hasAudioBufferHandler() const;

    // The input format of the current recording.
    const std::optional<platform::audio::AudioFormat>& recordingFormat() const {
        return recordingFormat_;
    }

    void warmUp();
    // Throws AudioRecorderError: permissionDenied, engineNotConfigured, recordingFailed.
    void startRecording();
    // startRecording in three steps, so that its round trips to the sound server (which may hang
    // until their time-out) can run on another thread than the main one. prepareStart and
    // finishStart run on the main thread, openInput between them on any one; when prepareStart
    // returned and openInput throws, abandonStart runs on the main thread instead of finishStart.
    // Meanwhile the engine is the starting thread's: device changes leave it alone and a
    // cancellation ends the recording as soon as it has started.
    void prepareStart();
    void openInput();
    void finishStart();
    void abandonStart();
    // A failure of the running capture, shown as the recording's error.
    void reportCaptureFailure(const std::string& description);
    bool isStarting() const { return starting_; }
    // Returns the recording's file. Throws AudioRecorderError: notRecording, noAudioFile.
    std::filesystem::path stopRecording();
    // Ends the recording and deletes its file.
    void cancelRecording();

    bool isEngineWarm() const { return isEngineWarm_; }
    std::optional<std::uint32_t> cachedDeviceID() const { return cachedDeviceID_; }
    bool hasPendingShutdown() const { return shutdownWorkItem_ != nullptr; }
    AudioEngine& audioEngine() { return *engine_; }

private:
    explicit AudioRecorder(Environment environment);

    void wireEngine();
    void installDeviceChangeObserver();
    void cancelShutdown();
    void scheduleIdleShutdown();
    void replaceEngine(const std::string& reason);
    void shutdownEngine();
    // The steps of startRecording, in order.
    void bindInputDevice(std::optional<std::uint32_t> selected, std::optional<std::uint32_t> defaultID);
    platform::audio::AudioFormat resolveInputFormat();
    void openRecordingFile(const platform::audio::AudioFormat& format);
    void startCapture();
    void publishRecordingStarted(const platform::audio::AudioFormat& format);

    void writeBuffer(platform::audio::PcmBuffer& buffer);
    void startDurationTimer();
    void stopDurationTimer();
    double elapsedSinceStart() const;
    rt::Clock& clock() const { return env_.executor->clock(); }

    Environment env_;
    rt::Logger logger_;
    std::weak_ptr<AudioRecorder> weakSelf_;
    std::function<bool(std::function<void()>)> postToMain_;

    std::unique_ptr<AudioEngine> engine_;
    bool isEngineWarm_ = false;
    std::shared_ptr<rt::TimerHandle> shutdownWorkItem_;
    std::optional<std::uint32_t> cachedDeviceID_;
    std::optional<platform::audio::AudioFormat> recordingFormat_;
    std::optional<rt::Instant> recordingStartTime_;
    std::shared_ptr<rt::TimerHandle> durationTimer_;
    rt::Subscription deviceChangeObserver_;
    bool tearingDown_ = false;
    // Main thread: a start between prepareStart and finishStart, and whether it was cancelled.
    bool starting_ = false;
    bool startCancelled_ = false;
    // A failure of the capture reported before the start was published.
    std::optional<std::string> startFailure_;
    // The devices the start binds, as the device manager had them in prepareStart.
    std::optional<std::uint32_t> startSelectedID_;
    std::optional<std::uint32_t> startDefaultID_;

    // Used by the capture thread while a tap is installed.
    AudioWaveformProcessor waveformProcessor_;
    AutoGainController autoGainController_;
    std::unique_ptr<platform::audio::AudioFileWriter> audioFile_;
    std::filesystem::path audioFilePath_;

    mutable std::mutex handlerMutex_;
    std::shared_ptr<const BufferHandler> audioBufferHandler_;
    std::uint64_t handlerToken_ = 0;
};

}  // namespace velto
