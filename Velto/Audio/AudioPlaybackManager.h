#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Velto/Audio/AudioFileService.h"
#include "Velto/Audio/Published.h"
#include "runtime/Clock.h"
#include "runtime/MainExecutor.h"

namespace velto {

// The media player behind playback: one file at a time, rate-controlled playback, exact seeks.
class PlaybackPlayer {
public:
    virtual ~PlaybackPlayer() = default;
    // Replaces the current file; on failure the previous one stays. Throws. Called off the main
    // thread (it opens the file and may wait on the sound server) while the others run on it.
    virtual void load(const std::filesystem::path& file) = 0;
    virtual void setRate(double rate) = 0;
    virtual void play() = 0;
    virtual void pause() = 0;
    virtual void seek(double seconds) = 0;
    virtual double currentTime() const = 0;
    // Called on the main executor when the file has played to its end.
    virtual void setEndHandler(std::function<void()> handler) = 0;
    // Called on the main executor when playback stops on its own for a failure (the output or
    // the sound server gone, the file unreadable); the player is paused then.
    virtual void setFailureHandler(std::function<void()>) {}
};

// The player over a PulseAudio playback stream (platform::audio::AudioPlayer).
std::unique_ptr<PlaybackPlayer> makeServerPlaybackPlayer();

// Plays back one stored recording for the history window and publishes its state. Main thread,
// except load(), which reads the file and loads it into the player on the calling thread and hops
// to the main executor for every change of state.
class AudioPlaybackManager : public std::enable_shared_from_this<AudioPlaybackManager> {
public:
    static constexpr int waveformBinCount = 100;
    static constexpr double positionInterval = 0.1;    // seconds between position updates
    static constexpr double positionTolerance = 0.05;  // smaller moves are not published

    struct Environment {
        std::function<std::unique_ptr<PlaybackPlayer>()> makePlayer;
        rt::MainExecutor* executor = nullptr;  // the shared one when null
        AudioFileService files;
    };

    static std::shared_ptr<AudioPlaybackManager> make(Environment environment);
    ~AudioPlaybackManager();

    Published<bool> isPlaying{false};
    Published<double> currentTime{0.0};
    Published<double> duration{0.0};
    Published<double> playbackRate{1.0};
    Published<bool> isLoading{false};
    Published<std::optional<std::string>> error;  // the failure of the last load, as text
    Published<std::vector<double>> waveformData;

    // Throws the failure of the metadata, the waveform or the player; it is also published in
    // `error`, and the previous file stays loaded. Cancelling the calling task ends it with
    // rt::CancellationError, no error published and the previous file still loaded.
    void load(const std::filesystem::path& file);
    void play();
    void pause();
    void seek(double seconds);

    bool hasPlayer() const { return player_ != nullptr; }
    const std::optional<std::filesystem::path>& currentURL() const { return currentURL_; }

private:
    explicit AudioPlaybackManager(Environment environment);
    void setupTimeObserver();
    void setupEndObserver();
    void finishLoad();
    // Runs fn on the main thread on a later turn, if the manager still exists then.
    void later(std::function<void(AudioPlaybackManager&)> fn);
    template <class F>
    auto onMain(F&& fn);

    Environment env_;
    std::unique_ptr<PlaybackPlayer> player_;
    std::mutex loadMutex_;  // held by a load while it reaches the player
    std::shared_ptr<rt::TimerHandle> timeObserver_;
    std::optional<std::filesystem::path> currentURL_;
    bool isStateChangeInProgress_ = false;
    int loadsInFlight_ = 0;  // main thread
};

}  // namespace velto
