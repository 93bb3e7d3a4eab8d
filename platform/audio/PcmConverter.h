#pragma once

#include <memory>

#include "platform/audio/PcmBuffer.h"

namespace velto::platform::audio {

// Converts planar float audio to another rate and channel count with the layer's high-quality
// resampler (see AudioFileReader). Mixing down to one channel averages the channels. State is
// kept between calls, so a stream converts block by block without seams; flush() returns what
// the resampler still holds at the end. Not thread-safe; use one converter per stream.
class PcmConverter {
public:
    // Rates are whole numbers of hertz. Throws AudioError(invalidArgument).
    PcmConverter(AudioFormat from, AudioFormat to);
    ~PcmConverter();
    PcmConverter(PcmConverter&&) noexcept;
    PcmConverter& operator=(PcmConverter&&) noexcept;

    const AudioFormat& inputFormat() const { return from_; }
    const AudioFormat& outputFormat() const { return to_; }

    // The input's format must be inputFormat() (AudioError(invalidArgument) otherwise).
    PcmBuffer convert(const PcmBuffer& input);
    // The remaining output; the converter then starts afresh.
    PcmBuffer flush();

    // One whole buffer: convert() followed by flush(). The same format gives a copy.
    static PcmBuffer convertAll(const PcmBuffer& input, AudioFormat to);

private:
    struct State;
    AudioFormat from_;
    AudioFormat to_;
    std::unique_ptr<State> state_;
};

}  // namespace velto::platform::audio
