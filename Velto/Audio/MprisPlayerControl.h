#pragma once

#include <mutex>
#include <string>

#include "Velto/Audio/MediaPlayerControl.h"

struct sd_bus;

namespace velto {

// Media players over MPRIS (org.mpris.MediaPlayer2.*) on a D-Bus bus, through sd-bus. The
// connection is opened on first use and again after it broke. Thread-safe.
class MprisPlayerControl final : public MediaPlayerControl {
public:
    static constexpr std::string_view namePrefix = "org.mpris.MediaPlayer2.";

    // An empty address uses the user's session bus.
    explicit MprisPlayerControl(std::string busAddress = {});
    ~MprisPlayerControl() override;
    MprisPlayerControl(const MprisPlayerControl&) = delete;
    MprisPlayerControl& operator=(const MprisPlayerControl&) = delete;

    std::vector<std::string> players(rt::Duration timeLimit) override;
    std::optional<std::string> playbackStatus(const std::string& player,
                                              rt::Duration timeLimit) override;
    bool send(const std::string& player, Command command) override;

private:
    sd_bus* connection();
    void dropConnectionOnFailure(int result);

    std::string address_;
    std::mutex mutex_;
    sd_bus* bus_ = nullptr;
};

}  // namespace velto
