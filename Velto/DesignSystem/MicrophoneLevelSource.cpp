#include "Velto/DesignSystem/MicrophoneLevelSource.h"

namespace velto {

namespace audio = platform::audio;

MicrophoneLevelSource::MicrophoneLevelSource(audio::PulseServerOptions server,
                                             std::string sourceName)
    : stream_(std::make_unique<audio::CaptureStream>(std::move(server))),
      sourceName_(std::move(sourceName)) {}

void MicrophoneLevelSource::start(std::function<void(const float*, std::size_t)> handler) {
    stream_->setBufferHandler([handler = std::move(handler)](audio::PcmBuffer& buffer) {
        handler(buffer.channel(0), buffer.frameLength());  // the first channel only
    });
    // 50 ms of audio per buffer: the rate is known once the stream is open.
    const audio::AudioFormat format = stream_->start({sourceName_, 2400});
    const auto frames = static_cast<std::size_t>(format.sampleRate * 0.05);
    if (frames > 0 && frames != 2400) stream_->start({sourceName_, frames});
}

void MicrophoneLevelSource::stop() {
    stream_->stop();
    stream_->setBufferHandler(nullptr);
}

}  // namespace velto
