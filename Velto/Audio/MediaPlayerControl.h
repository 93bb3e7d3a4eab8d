#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runtime/Clock.h"

namespace velto {

// Other applications' media players, as the desktop's media-player interface (MPRIS over the
// D-Bus session bus) shows them.
class MediaPlayerControl {
public:
    enum class Command { play, pause, togglePlayPause };

    virtual ~MediaPlayerControl() = default;
    // The players present now (bus names); none when the bus cannot be reached.
    virtual std::vector<std::string> players(rt::Duration timeLimit) = 0;
    // "Playing", "Paused" or "Stopped"; nothing when the player does not answer in time.
    virtual std::optional<std::string> playbackStatus(const std::string& player,
                                                      rt::Duration timeLimit) = 0;
    // Whether the player accepted the command.
    virtual bool send(const std::string& player, Command command) = 0;
};

}  // namespace velto
