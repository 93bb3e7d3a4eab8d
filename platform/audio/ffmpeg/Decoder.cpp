/*
 * Decodes a file's audio on demand. read() and readInterleaved() call produce() until enough
 * converted frames wait in planes_, then copy them out and let consume() move offset_ past them.
 * produce() steps the demuxer and the codec and gives each decoded frame to handleFrame(), which
 * cuts off what lies before a seek target; convert() then resamples the rest onto the end of
 * planes_. At the end of the stream finishStream() drains the resampler, and seek() throws away
 * the pending audio and starts the chain again. All planes have the same length between these
 * steps.
 */
#include "platform/audio/ffmpeg/Decoder.h"

#include <algorithm>
#include <cmath>

#include "runtime/Text.h"

namespace velto::platform::audio::ffmpeg {

namespace {
constexpr int kMaxRate = 768000;
constexpr int kMaxChannels = 64;
// Damaged packets are skipped like a player would; this many in a row means the stream is
// not decodable at all.
constexpr int kMaxErrorsInARow = 64;

int checkedRate(double rate, const std::string& what) {
    // The range test is negated so that NaN, which fails every comparison, is refused too.
    // Fractions such as 44100.5 are refused because the resampler takes integer rates.
    if (!(rate >= 1 && rate <= kMaxRate) || std::floor(rate) != rate)
        throw AudioError(AudioError::Kind::invalidArgument, what,
                         "sample rate " + rt::text::numberText(rate));
    return static_cast<int>(rate);
}
}  // namespace

Decoder::Decoder(const std::filesystem::path& path, const DecodeOptions& options)
    : name_(displayName(path)), input_(openInput(path)), packet_(makePacket()), frame_(makeFrame()) {
    if (options.channelCount && (*options.channelCount < 1 || *options.channelCount > kMaxChannels))
        throw AudioError(AudioError::Kind::invalidArgument, "channel count",
                         std::to_string(*options.channelCount));
    if (options.sampleRate) checkedRate(*options.sampleRate, "output rate");

    const AVCodec* codec = nullptr;
    streamIndex_ = av_find_best_stream(input_.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (streamIndex_ == AVERROR_STREAM_NOT_FOUND) fail(AudioError::Kind::notAudio, "");
    if (streamIndex_ < 0 || !codec)
        fail(AudioError::Kind::notAudio, streamIndex_ < 0 ? errorText(streamIndex_) : "no decoder");
    stream_ = input_->streams[streamIndex_];
    // Demuxers may then drop the other streams' packets early; produce() still checks the index of
    // those that arrive.
    for (unsigned i = 0; i < input_->nb_streams; ++i)
        if (static_cast<int>(i) != streamIndex_) input_->streams[i]->discard = AVDISCARD_ALL;
    // Timestamps are counted from here, so the stream's first moment is frame 0 even if the
    // container starts it later.
    origin_ = stream_->start_time == AV_NOPTS_VALUE ? 0 : stream_->start_time;

    codec_.reset(avcodec_alloc_context3(codec));
    if (!codec_) throw std::bad_alloc();
    int rc = avcodec_parameters_to_context(codec_.get(), stream_->codecpar);
    if (rc < 0) fail(AudioError::Kind::decodeFailed, errorText(rc));
    // The decoder needs the packets' time base to correct timestamps when it trims samples itself.
    codec_->pkt_timebase = stream_->time_base;
    rc = avcodec_open2(codec_.get(), codec, nullptr);
    if (rc < 0) fail(AudioError::Kind::decodeFailed, errorText(rc));

    int rate = stream_->codecpar->sample_rate;
    int channels = stream_->codecpar->ch_layout.nb_channels;
    if (rate <= 0 || channels <= 0 || channels > kMaxChannels)
        fail(AudioError::Kind::unreadableFile, "no sample rate or channel count");
    source_ = AudioFormat{static_cast<double>(rate), channels};
    output_ = AudioFormat{options.sampleRate.value_or(rate), options.channelCount.value_or(channels)};
    // With an unchanged channel count the file's own layout is kept, so channels are not remixed.
    // An unspecified layout becomes the default one here and in convert() alike, so both sides
    // still agree.
    if (output_.channelCount == channels &&
        stream_->codecpar->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_copy(&outLayout_, &stream_->codecpar->ch_layout);
    else
        outLayout_ = defaultLayout(output_.channelCount);
    planes_.resize(static_cast<std::size_t>(output_.channelCount));

    // The container's duration is in AV_TIME_BASE units, so 2500000 is 2.5 seconds; the stream's
    // is in its own time base. With neither known the duration stays 0, and so does
    // estimatedOutputFrames().
    if (input_->duration != AV_NOPTS_VALUE && input_->duration > 0)
        duration_ = static_cast<double>(input_->duration) / AV_TIME_BASE;
    else if (stream_->duration != AV_NOPTS_VALUE && stream_->duration > 0)
        duration_ = static_cast<double>(stream_->duration) * av_q2d(stream_->time_base);
}

Decoder::~Decoder() {
    av_channel_layout_uninit(&swrInLayout_);
    av_channel_layout_uninit(&outLayout_);
}

void Decoder::fail(AudioError::Kind kind, const std::string& detail) const {
    throw AudioError(kind, name_, detail);
}

std::int64_t Decoder::estimatedOutputFrames() const {
    return static_cast<std::int64_t>(std::llround(duration_ * output_.sampleRate));
}

// The count must not exceed available(). With 1000 frames held, reading 400 only moves the offset,
// as 600 are left; reading 200 more makes it 600 against 400, and the 600 read frames are erased.
void Decoder::consume(std::size_t frames) {
    offset_ += frames;
    position_ += static_cast<std::int64_t>(frames);
    // Reads rarely end where a packet's frames do, so the frames already read are dropped once
    // they outnumber those left, not only when none are left: the planes held every frame of the
    // file (1.2 GB for 2.5 hours of MP3). Each frame moves at most once.
    if (offset_ >= planes_[0].size() - offset_) {
        for (auto& p : planes_) p.erase(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(offset_));
        offset_ = 0;
    }
}

std::size_t Decoder::read(PcmBuffer& into, std::size_t maxFrames) {
    if (into.channelCount() != output_.channelCount)
        throw AudioError(AudioError::Kind::invalidArgument, "buffer channel count",
                         std::to_string(into.channelCount()) + " instead of " +
                             std::to_string(output_.channelCount));
    // Frames are added after those already in the buffer, so its free space limits the read as
    // well. A full buffer therefore returns 0, just as the end of the stream does.
    std::size_t want = std::min(maxFrames, into.frameCapacity() - into.frameLength());
    while (available() < want && produce()) {}
    std::size_t n = std::min(want, available());
    if (n == 0) return 0;
    std::size_t at = into.frameLength();
    for (int c = 0; c < output_.channelCount; ++c)
        std::copy_n(planes_[static_cast<std::size_t>(c)].data() + offset_, n, into.channel(c) + at);
    into.setFrameLength(at + n);
    consume(n);
    return n;
}

std::size_t Decoder::readInterleaved(float* out, std::size_t maxFrames) {
    while (available() < maxFrames && produce()) {}
    std::size_t n = std::min(maxFrames, available());
    std::size_t channels = planes_.size();
    for (std::size_t c = 0; c < channels; ++c) {
        const float* src = planes_[c].data() + offset_;
        // With two channels, frame 3 of channel 1 lands at index 3 * 2 + 1 = 7. The caller's array
        // needs room for maxFrames times the channel count.
        for (std::size_t i = 0; i < n; ++i) out[i * channels + c] = src[i];
    }
    if (n) consume(n);
    return n;
}

// Returns true once at least one new frame waits, and false when the stream is over. It loops
// because a decoded frame may add nothing, being dropped before a seek target or still held in the
// resampler.
bool Decoder::produce() {
    if (ended_) return false;
    std::size_t before = available();
    while (available() == before) {
        // The codec is emptied before it is fed: a packet is read only after it has asked for more
        // input.
        int rc = avcodec_receive_frame(codec_.get(), frame_.get());
        if (rc == 0) {
            errorsInARow_ = 0;
            handleFrame(frame_.get());
            av_frame_unref(frame_.get());
            continue;
        }
        if (rc == AVERROR_EOF) {
            finishStream();
            // Draining the resampler may have added the last frames. They are reported now, and
            // the next call returns false through ended_.
            return available() > before;
        }
        if (rc != AVERROR(EAGAIN)) {
            lastError_ = errorText(rc);
            // Any decoded frame sets the count back to zero, so 64 failures in a row are tolerated
            // and the 65th throws.
            if (++errorsInARow_ > kMaxErrorsInARow) fail(AudioError::Kind::decodeFailed, lastError_);
            continue;
        }
        // The codec wants input but none is left, so this counts as the end; otherwise the loop
        // would read past it again.
        if (demuxEnded_) {
            finishStream();
            return available() > before;
        }
        rc = av_read_frame(input_.get(), packet_.get());
        if (rc < 0) {
            // A read error at the end of a damaged file ends the audio where it breaks off.
            if (rc != AVERROR_EOF) lastError_ = errorText(rc);
            demuxEnded_ = true;
            // A null packet switches the codec to draining: the frames it has delayed come out in
            // the next rounds, followed by AVERROR_EOF.
            avcodec_send_packet(codec_.get(), nullptr);
            continue;
        }
        if (packet_->stream_index != streamIndex_) {
            av_packet_unref(packet_.get());
            continue;
        }
        rc = avcodec_send_packet(codec_.get(), packet_.get());
        av_packet_unref(packet_.get());
        if (rc < 0 && rc != AVERROR(EAGAIN)) {
            lastError_ = errorText(rc);
            // Only invalid data counts as a damaged packet that may be skipped, on the same
            // counter as above. Other errors throw at once.
            if (rc != AVERROR_INVALIDDATA || ++errorsInARow_ > kMaxErrorsInARow)
                fail(AudioError::Kind::decodeFailed, lastError_);
        }
    }
    return true;
}

void Decoder::finishStream() {
    drainResampler();
    // Set before the check below, so after a failure further reads find the end instead of
    // decoding again.
    ended_ = true;
    // Nothing at all came out of a stream that reported errors: the file is damaged.
    if (decodedFrames_ == 0 && !lastError_.empty())
        fail(AudioError::Kind::decodeFailed, lastError_);
}

void Decoder::handleFrame(AVFrame* frame) {
    if (frame->nb_samples <= 0 || frame->sample_rate <= 0) return;
    // A frame without a timestamp is taken to follow directly on the previous one.
    std::int64_t start = sourceCursor_;
    if (frame->best_effort_timestamp != AV_NOPTS_VALUE) {
        // Converts the time since the stream's start to a frame index: timestamp 500 in a 1/1000
        // time base is frame 22050 at 44100 Hz.
        start = av_rescale_q(frame->best_effort_timestamp - origin_, stream_->time_base,
                             AVRational{1, frame->sample_rate});
    }
    sourceCursor_ = start + frame->nb_samples;
    // Counted before the skip below, so finishStream() does not mistake audio dropped by a seek
    // for a stream that gave nothing.
    decodedFrames_ += frame->nb_samples;
    int offset = 0;
    if (skipUntil_ >= 0) {
        // For a target of 48000, a frame of 1024 starting at 47616 ends at 48640, so its first 384
        // samples are cut and 640 go on. Frames that end at or before the target are dropped
        // whole, and the first one to pass it turns the skipping off.
        if (sourceCursor_ <= skipUntil_) return;
        offset = static_cast<int>(std::max<std::int64_t>(0, skipUntil_ - start));
        skipUntil_ = -1;
    }
    convert(frame, offset);
}

void Decoder::convert(const AVFrame* frame, int offset) {
    auto format = static_cast<AVSampleFormat>(frame->format);
    AVChannelLayout layout{};
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || frame->ch_layout.nb_channels == 0)
        layout = defaultLayout(frame->ch_layout.nb_channels ? frame->ch_layout.nb_channels
                                                            : source_.channelCount);
    else
        av_channel_layout_copy(&layout, &frame->ch_layout);

    // The resampler is built at the first frame and again whenever the sample format, rate or
    // layout of the decoded audio changes mid-stream.
    if (!swr_ || format != swrInFormat_ || frame->sample_rate != swrInRate_ ||
        av_channel_layout_compare(&layout, &swrInLayout_) != 0) {
        // The old resampler's last samples must enter planes_ before anything from the new one, or
        // the audio would be out of order.
        if (swr_) drainResampler();
        swr_ = makeResampler(layout, format, frame->sample_rate, outLayout_, AV_SAMPLE_FMT_FLTP,
                             static_cast<int>(output_.sampleRate));
        av_channel_layout_uninit(&swrInLayout_);
        av_channel_layout_copy(&swrInLayout_, &layout);
        swrInFormat_ = format;
        swrInRate_ = frame->sample_rate;
    }

    int channels = layout.nb_channels;
    int bytes = av_get_bytes_per_sample(format);
    bool planar = av_sample_fmt_is_planar(format);
    std::vector<const std::uint8_t*> in(static_cast<std::size_t>(planar ? channels : 1));
    // Packed audio has one pointer for all channels, so skipping 384 frames of 16-bit stereo moves
    // it 384 * 2 * 2 = 1536 bytes, while each planar pointer moves 768. extended_data also reaches
    // planes beyond the eight that data can hold.
    for (std::size_t c = 0; c < in.size(); ++c)
        in[c] = frame->extended_data[c] + static_cast<std::size_t>(offset) * bytes * (planar ? 1 : channels);
    av_channel_layout_uninit(&layout);

    int count = frame->nb_samples - offset;
    int room = swr_get_out_samples(swr_.get(), count);
    if (room <= 0) room = count + 64;
    std::size_t at = planes_[0].size();
    std::vector<std::uint8_t*> out(planes_.size());
    for (std::size_t c = 0; c < planes_.size(); ++c) {
        // Each plane grows to the upper bound and is cut to the frames written afterwards. The
        // pointer is taken after the resize, which may move the storage.
        planes_[c].resize(at + static_cast<std::size_t>(room));
        out[c] = reinterpret_cast<std::uint8_t*>(planes_[c].data() + at);
    }
    int n = swr_convert(swr_.get(), out.data(), room, in.data(), count);
    if (n < 0) fail(AudioError::Kind::decodeFailed, errorText(n));
    for (auto& p : planes_) p.resize(at + static_cast<std::size_t>(n));
}

// Appends what the resampler still holds to planes_ and then discards it; the next convert()
// builds a new one.
void Decoder::drainResampler() {
    if (!swr_) return;
    for (;;) {
        int room = swr_get_out_samples(swr_.get(), 0);
        if (room <= 0) break;
        std::size_t at = planes_[0].size();
        std::vector<std::uint8_t*> out(planes_.size());
        for (std::size_t c = 0; c < planes_.size(); ++c) {
            planes_[c].resize(at + static_cast<std::size_t>(room));
            out[c] = reinterpret_cast<std::uint8_t*>(planes_[c].data() + at);
        }
        int n = swr_convert(swr_.get(), out.data(), room, nullptr, 0);
        // The planes are trimmed on failure as well, so no unwritten samples remain. An error here
        // ends the draining without throwing.
        for (auto& p : planes_) p.resize(at + static_cast<std::size_t>(std::max(n, 0)));
        if (n <= 0) break;
    }
    swr_.reset();
}

void Decoder::seek(double seconds) {
    // The negated test turns NaN into 0 along with negative times.
    if (!(seconds >= 0)) seconds = 0;
    // Lossy decoders rebuild their state (overlap, bit reservoir) from the frames before a
    // seek point, so decoding starts a little earlier and the lead-in is dropped.
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(codec_->codec_id);
    bool standalone = descriptor && (descriptor->props & AV_CODEC_PROP_LOSSLESS);
    double from = standalone ? seconds : seconds - 0.2;  // before 0 reaches priming frames
    auto seekTo = [this](double at) {
        // Seconds go through microseconds to the stream's time base, and the origin is added back
        // because container timestamps include it.
        std::int64_t ts = av_rescale_q(std::llround(at * AV_TIME_BASE), AV_TIME_BASE_Q,
                                       stream_->time_base) + origin_;
        int rc = av_seek_frame(input_.get(), streamIndex_, ts, AVSEEK_FLAG_BACKWARD);
        if (rc < 0) rc = avformat_seek_file(input_.get(), streamIndex_, INT64_MIN, ts, ts, 0);
        return rc;
    };
    int rc = seekTo(from);
    // The assignment matters: sourceCursor_ is computed from this value further down.
    if (rc < 0 && from < 0) rc = seekTo(from = 0);  // containers that refuse times before 0
    // Nothing has been reset at this point, so a failed seek keeps the held frames and position_.
    if (rc < 0) fail(AudioError::Kind::decodeFailed, "seek: " + errorText(rc));
    // Drops the codec's delayed frames and also ends its draining state, so decoding can resume
    // after the end was reached.
    avcodec_flush_buffers(codec_.get());
    // Discarded rather than drained, since samples from before the seek must not appear after it.
    swr_.reset();
    for (auto& p : planes_) p.clear();
    offset_ = 0;
    demuxEnded_ = false;
    ended_ = false;
    errorsInARow_ = 0;
    // This target counts source frames while position_ counts output frames: 1.5 seconds from
    // 44100 to 48000 Hz gives 66150 and 72000.
    skipUntil_ = std::llround(seconds * source_.sampleRate);
    // Only an assumption, since the container may land earlier; the first frame with a timestamp
    // replaces it.
    sourceCursor_ = std::llround(from * source_.sampleRate);
    position_ = std::llround(seconds * output_.sampleRate);
}

}  // namespace velto::platform::audio::ffmpeg
