#pragma once

#include <memory>

#include "Velto/DesignSystem/AudioLevelProvider.h"
#include "platform/audio/CaptureStream.h"

namespace velto {

// The level provider's live input: the default (or a named) capture source of the sound server,
// delivered in buffers of 50 ms at the source's own rate.
class MicrophoneLevelSource final : public LevelCaptureSource {
public:
    explicit MicrophoneLevelSource(platform::audio::PulseServerOptions server = {},
                                   std::string sourceName = {});
    void start(std::function<void(const float*, std::size_t)> handler) override;
    void stop() override;

private:
    std::unique_ptr<platform::audio::CaptureStream> stream_;
    std::string sourceName_;
};

}  // namespace velto
