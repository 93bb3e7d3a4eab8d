#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Velto/Audio/AudioPlaybackManager.h"
#include "runtime/AsyncStream.h"

namespace velto {

// The player's state as features keep it.
struct PlaybackClientState {
    bool isPlaying = false;
    double currentTime = 0;
    double duration = 0;
    double playbackRate = 1.0;
    bool isLoading = false;
    std::optional<std::string> error;
    std::vector<double> waveformData;

    static PlaybackClientState snapshot(const AudioPlaybackManager& manager);
    friend bool operator==(const PlaybackClientState&, const PlaybackClientState&) = default;
};

// Playback of stored recordings (`audioPlaybackClient`). Only load fails.
struct AudioPlaybackClient {
    // Its entry in the table of dependency values.
    static constexpr std::string_view keyPath = "audioPlaybackClient";

    std::function<void(const std::filesystem::path&)> load;
    std::function<void()> play;
    std::function<void()> pause;
    std::function<void()> stop;
    std::function<void(double)> seek;
    std::function<void(double)> setRate;
    std::function<PlaybackClientState()> getState;
    // The current state at once, then every 0.1 s (of the main executor's clock) when it has
    // changed; runs until the consumer stops.
    std::function<rt::AsyncStream<PlaybackClientState>()> observeState;

    // The client over one manager, made by whichever operation runs first.
    static AudioPlaybackClient forManager(
        std::function<std::shared_ptr<AudioPlaybackManager>()> makeManager);

    static AudioPlaybackClient liveValue();
    static AudioPlaybackClient previewValue();
    static AudioPlaybackClient testValue() { return previewValue(); }
};

}  // namespace velto
