#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Velto/Audio/MediaPlayerControl.h"
#include "runtime/Clock.h"
#include "runtime/Logger.h"
#include "runtime/Uuid.h"

namespace velto {

// Stands for media this client paused (or tried to) for a dictation; handed back to resume it.
struct PauseToken {
    rt::Uuid id;
    friend bool operator==(const PauseToken&, const PauseToken&) = default;
};

// Pauses the media that other applications are playing while the user dictates, and resumes it
// afterwards: only the players that reported "Playing" are paused, and only those are resumed.
// Every step is checked by reading the playing state again.
class MediaPlaybackController {
public:
    struct Environment {
        std::shared_ptr<MediaPlayerControl> players;
        std::function<bool()> isAccessibilityTrusted;
        // Whether the default output is playing (the sound server's sink state).
        std::function<bool()> isOutputRunning;
        // The play/pause media key, the last resort; may be empty.
        std::function<void()> sendPlayPauseKey;
        std::shared_ptr<rt::Clock> clock;  // for the waits; continuous when null
    };

    explicit MediaPlaybackController(Environment environment);

    bool isSystemAudioActive();
    std::optional<PauseToken> pauseForRecording();
    void resumeAfterRecording(const PauseToken& token);

    // Playing (true), paused (false) or undetermined, and which players were playing.
    struct PlayingState {
        std::optional<bool> playing;
        std::vector<std::string> playingPlayers;
    };
    // Of the given players, or of every player when `only` is empty.
    PlayingState playingState(rt::Duration timeLimit,
                              const std::vector<std::string>* only = nullptr);

private:
    void wait(rt::Duration duration);
    void send(const std::vector<std::string>& players, MediaPlayerControl::Command command,
              bool* allAccepted = nullptr);

    Environment env_;
    rt::Logger logger_;
    std::mutex mutex_;
    std::map<rt::Uuid, std::vector<std::string>> pausedPlayers_;
};

// Pauses other media for a dictation (`mediaPlaybackClient`).
struct MediaPlaybackClient {
    // Its entry in the table of dependency values.
    static constexpr std::string_view keyPath = "mediaPlaybackClient";

    using PauseToken = velto::PauseToken;

    std::function<bool()> isAccessibilityTrusted;
    std::function<bool()> isSystemAudioActive;
    std::function<std::optional<PauseToken>()> pauseForRecording;
    std::function<void(PauseToken)> resumeAfterRecording;

    static MediaPlaybackClient forController(std::shared_ptr<MediaPlaybackController> controller,
                                             std::function<bool()> isAccessibilityTrusted);

    static MediaPlaybackClient liveValue();
    static MediaPlaybackClient previewValue() { return testValue(); }
    static MediaPlaybackClient testValue();

    // The accessibility trust check of the desktop layer. Until one is installed, the desktop
    // counts as trusted: the media-player interface asks for no permission.
    static void setAccessibilityTrustProvider(std::function<bool()> provider);
    // The play/pause media key of the desktop layer; none until one is installed.
    static void setPlayPauseKeySender(std::function<void()> sender);
};

// The id of the default output device; nothing when there is none or it cannot be read.
std::optional<std::uint32_t> defaultOutputDeviceID();

}  // namespace velto
