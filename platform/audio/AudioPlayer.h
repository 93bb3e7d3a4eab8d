#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/audio/AudioError.h"
#include "platform/audio/pulse/PulseConnection.h"

namespace velto::rt {
class MainExecutor;
}

namespace velto::platform::audio {

// Plays one audio file of any supported type through a PulseAudio playback stream: play,
// pause, exact seeks, and rates from 0.5 to 2.0 with the pitch kept (TempoChanger). The
// position is what has been heard, latency included. Decoding runs on the stream's own audio
// thread as the server asks for audio, so nothing but the next few blocks is held in memory.
// Thread-safe; commands never block on playback.
class AudioPlayer {
public:
    static constexpr double minimumRate = 0.5;
    static constexpr double maximumRate = 2.0;

    // `executor` receives the end and error events (the process's shared main executor when
    // null); `sinkName` picks an output (empty: the server's default).
    explicit AudioPlayer(PulseServerOptions server = {}, rt::MainExecutor* executor = nullptr,
                         std::string sinkName = {});
    ~AudioPlayer();
    AudioPlayer(const AudioPlayer&) = delete;
    AudioPlayer& operator=(const AudioPlayer&) = delete;

    // Opens the file (stopping what played before) and connects to the sound server; the new
    // file is paused at 0 with the current rate. On failure the previous file stays loaded.
    // Throws AudioError (those of AudioFileReader, and serverUnavailable).
    void load(const std::filesystem::path& path);
    void unload();
    bool isLoaded() const;

    // Starts or resumes; after the end of the file, starts again from 0. Without a file,
    // nothing happens.
    void play();
    void pause();
    // Moves to `seconds`, clamped to the file's length, exactly; playing goes on from there.
    void seek(double seconds);
    // Clamped to [minimumRate, maximumRate]; applies at once, also while playing.
    void setRate(double rate);
    double rate() const;

    bool isPlaying() const;
    double currentTime() const;
    double duration() const;

    // Called on the main executor when playback reaches the end of the file (the player is
    // then paused with currentTime() == duration()).
    void setEndHandler(std::function<void()> handler);
    // Called on the main executor when playback stops on an error (a decode failure, the
    // output or the server going away); the player is paused then.
    void setErrorHandler(std::function<void(const AudioError&)> handler);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace velto::platform::audio
