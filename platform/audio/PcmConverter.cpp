/*
 * Converts planar float buffers with a libswresample context that is kept from one call to the
 * next. convert() and flush() both go through run(), which sizes an output buffer, passes the
 * channel pointers and trims the result to the frames written. The context may hold samples back,
 * so a block's output can be shorter than its length suggests; the rest comes with later blocks or
 * from flush().
 */
#include "platform/audio/PcmConverter.h"

#include <string>
#include <vector>

#include "platform/audio/AudioError.h"
#include "platform/audio/ffmpeg/FFmpeg.h"
#include "runtime/Text.h"

namespace velto::platform::audio {

// The layouts stay here after construction because flush() calls open() again, which reads them.
// They must therefore be set before the first open().
struct PcmConverter::State {
    ffmpeg::SwrPtr swr;
    AVChannelLayout inLayout{};
    AVChannelLayout outLayout{};
    ~State() {
        av_channel_layout_uninit(&inLayout);
        av_channel_layout_uninit(&outLayout);
    }
    void open(const AudioFormat& from, const AudioFormat& to) {
        swr = ffmpeg::makeResampler(inLayout, AV_SAMPLE_FMT_FLTP, static_cast<int>(from.sampleRate),
                                    outLayout, AV_SAMPLE_FMT_FLTP, static_cast<int>(to.sampleRate));
    }
};

namespace {
// Runs the resampler once; `input` may be null to drain it.
PcmBuffer run(SwrContext* swr, const AudioFormat& to, const PcmBuffer* input) {
    int inFrames = input ? static_cast<int>(input->frameLength()) : 0;
    // This is an upper bound that also counts samples the context still holds, so one call has
    // room for all it can give. The length is cut to the real count below.
    int room = swr_get_out_samples(swr, inFrames);
    if (room < 0) throw AudioError(AudioError::Kind::invalidArgument, "conversion", ffmpeg::errorText(room));
    PcmBuffer out(to, static_cast<std::size_t>(room));
    std::vector<std::uint8_t*> outPtr(static_cast<std::size_t>(to.channelCount));
    for (int c = 0; c < to.channelCount; ++c)
        outPtr[static_cast<std::size_t>(c)] = reinterpret_cast<std::uint8_t*>(out.channel(c));
    std::vector<const std::uint8_t*> inPtr;
    if (input) {
        inPtr.resize(static_cast<std::size_t>(input->channelCount()));
        for (int c = 0; c < input->channelCount(); ++c)
            inPtr[static_cast<std::size_t>(c)] = reinterpret_cast<const std::uint8_t*>(input->channel(c));
    }
    int n = swr_convert(swr, outPtr.data(), room, input ? inPtr.data() : nullptr, inFrames);
    if (n < 0) throw AudioError(AudioError::Kind::invalidArgument, "conversion", ffmpeg::errorText(n));
    out.setFrameLength(static_cast<std::size_t>(n));
    return out;
}
}  // namespace

PcmConverter::PcmConverter(AudioFormat from, AudioFormat to)
    : from_(from), to_(to), state_(std::make_unique<State>()) {
    ffmpeg::checkFormat(from, "input format");
    ffmpeg::checkFormat(to, "output format");
    state_->inLayout = ffmpeg::defaultLayout(from.channelCount);
    state_->outLayout = ffmpeg::defaultLayout(to.channelCount);
    state_->open(from_, to_);
}

PcmConverter::~PcmConverter() = default;
PcmConverter::PcmConverter(PcmConverter&&) noexcept = default;
PcmConverter& PcmConverter::operator=(PcmConverter&&) noexcept = default;

PcmBuffer PcmConverter::convert(const PcmBuffer& input) {
    if (input.format() != from_)
        throw AudioError(AudioError::Kind::invalidArgument, "buffer format",
                         rt::text::numberText(input.sampleRate()) + " Hz, " +
                             std::to_string(input.channelCount()) + " channels");
    return run(state_->swr.get(), to_, &input);
}

PcmBuffer PcmConverter::flush() {
    PcmBuffer all(to_, 0);
    // Each round drains once more until nothing comes, and joins the part to the earlier ones in a
    // buffer sized for both.
    for (;;) {
        PcmBuffer part = run(state_->swr.get(), to_, nullptr);
        if (part.empty()) break;
        PcmBuffer grown(to_, all.frameLength() + part.frameLength());
        grown.append(all);
        grown.append(part);
        all = std::move(grown);
    }
    // The drained context has been told that its input ended. A new one lets the next convert()
    // begin a separate stream with no history.
    state_->open(from_, to_);
    return all;
}

PcmBuffer PcmConverter::convertAll(const PcmBuffer& input, AudioFormat to) {
    if (input.format() == to) return input;
    PcmConverter converter(input.format(), to);
    PcmBuffer head = converter.convert(input);
    PcmBuffer tail = converter.flush();
    // The tail is empty when the resampler held nothing back, and the head is then the whole
    // result without another copy.
    if (tail.empty()) return head;
    PcmBuffer all(to, head.frameLength() + tail.frameLength());
    all.append(head);
    all.append(tail);
    return all;
}

}  // namespace velto::platform::audio
