/*
 * Encodes planar float audio into a file through FFmpeg, with the public writer as a thin owner of
 * the encoder that does the work. A buffer is converted to the encoder's sample format, queued,
 * cut into frames, encoded, and its packets are handed to the muxer. Uncompressed types empty the
 * queue on each write and flush it to disk, and WAV headers are then patched to match; the other
 * types keep a partial frame until finishing. Finishing drains the queue and the encoder before
 * the trailer is written, and the writer's destructor does it if the caller has not.
 */
#include "platform/audio/AudioFileWriter.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/audio/ffmpeg/FFmpeg.h"
#include "runtime/Logger.h"
#include "runtime/Text.h"

namespace velto::platform::audio {

namespace ffmpeg {

namespace {

// codecF32 doubles as the mark of an uncompressed type: the constructor treats AV_CODEC_ID_NONE
// there as compressed, which decides whether bitRate applies and whether writes go straight
// through to the file.
struct TypeSpec {
    const char* muxer;
    AVCodecID codec16;        // int16 (or the lossy codec)
    AVCodecID codecF32;       // float32 (the uncompressed types only)
    const char* encoderName;  // preferred encoder by name, or nullptr
};

// m4a and aac share an encoder and differ in the muxer: an MP4-family container against a bare
// ADTS stream. AIFF takes big-endian samples where WAV and CAF are given little-endian ones.
TypeSpec specFor(AudioFileType type) {
    switch (type) {
        case AudioFileType::wav:
            return {"wav", AV_CODEC_ID_PCM_S16LE, AV_CODEC_ID_PCM_F32LE, nullptr};
        case AudioFileType::mp3:
            return {"mp3", AV_CODEC_ID_MP3, AV_CODEC_ID_NONE, "libmp3lame"};
        case AudioFileType::m4a:
            return {"ipod", AV_CODEC_ID_AAC, AV_CODEC_ID_NONE, "aac"};
        case AudioFileType::aac:
            return {"adts", AV_CODEC_ID_AAC, AV_CODEC_ID_NONE, "aac"};
        case AudioFileType::flac:
            return {"flac", AV_CODEC_ID_FLAC, AV_CODEC_ID_NONE, nullptr};
        case AudioFileType::ogg:
            return {"ogg", AV_CODEC_ID_VORBIS, AV_CODEC_ID_NONE, "libvorbis"};
        case AudioFileType::aiff:
            return {"aiff", AV_CODEC_ID_PCM_S16BE, AV_CODEC_ID_PCM_F32BE, nullptr};
        case AudioFileType::caf:
            return {"caf", AV_CODEC_ID_PCM_S16LE, AV_CODEC_ID_PCM_F32LE, nullptr};
    }
    // Reached only by a value outside the enumeration, since the switch covers its members.
    return {"wav", AV_CODEC_ID_PCM_S16LE, AV_CODEC_ID_PCM_F32LE, nullptr};
}

// The encoder's sample format closest to planar float.
AVSampleFormat pickSampleFormat(const AVCodec* codec) {
    // A null list means the codec does not state its formats, so planar float is tried and
    // avcodec_open2 has the last word.
    if (!codec->sample_fmts) return AV_SAMPLE_FMT_FLTP;
    // The order goes from float through 32-bit to 16-bit integers, so an encoder that lists S16
    // and S32 gets S32. Planar comes before interleaved at equal precision.
    for (AVSampleFormat want : {AV_SAMPLE_FMT_FLTP, AV_SAMPLE_FMT_FLT, AV_SAMPLE_FMT_S32P,
                                AV_SAMPLE_FMT_S32, AV_SAMPLE_FMT_S16P, AV_SAMPLE_FMT_S16})
        for (const AVSampleFormat* f = codec->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f)
            if (*f == want) return want;
    return codec->sample_fmts[0];
}

bool supportsRate(const AVCodec* codec, int rate) {
    // A null list sets no restriction; otherwise the list ends with a 0.
    if (!codec->supported_samplerates) return true;
    for (const int* r = codec->supported_samplerates; *r; ++r)
        if (*r == rate) return true;
    return false;
}

}  // namespace

// Owns the whole chain for one output file. Samples pass through swr_, fifo_, frame_, codec_ and
// packet_ to output_, and a step that fails throws out of the call that reached it.
class Encoder {
public:
    Encoder(const std::filesystem::path& path, AudioFileSettings settings)
        : settings_(settings), name_(displayName(path)) {
        setUpLogging();
        // FFmpeg takes whole rates, so 44100.5 is refused instead of being cut to 44100. The
        // settings are checked and the codec opened before the path is touched, so unsupported
        // settings leave an existing file as it was.
        const auto& fmt = settings_.format;
        if (!fmt.isValid() || std::floor(fmt.sampleRate) != fmt.sampleRate ||
            fmt.sampleRate > 768000 || fmt.channelCount > 64)
            throw AudioError(AudioError::Kind::unsupportedFormat,
                             std::string(fileExtension(settings_.type)),
                             "sample rate " + rt::text::numberText(fmt.sampleRate) + ", " +
                                 std::to_string(fmt.channelCount) + " channels");
        int rate = static_cast<int>(fmt.sampleRate);
        TypeSpec spec = specFor(settings_.type);
        bool pcm = spec.codecF32 != AV_CODEC_ID_NONE;
        AVCodecID id =
            pcm && settings_.pcmEncoding == PcmEncoding::float32 ? spec.codecF32 : spec.codec16;
        const AVCodec* codec =
            spec.encoderName ? avcodec_find_encoder_by_name(spec.encoderName) : nullptr;
        // A build without the preferred encoder falls back to whichever one FFmpeg registers for
        // the codec.
        if (!codec) codec = avcodec_find_encoder(id);
        if (!codec) unsupported("no encoder for " + std::string(avcodec_get_name(id)));
        if (!supportsRate(codec, rate)) unsupported("sample rate " + std::to_string(rate));

        AVFormatContext* raw = nullptr;
        int rc = avformat_alloc_output_context2(&raw, nullptr, spec.muxer, nullptr);
        if (rc < 0 || !raw) failed(errorText(rc));
        output_.reset(raw);
        // No encoder-version tags: the same audio gives the same bytes.
        output_->flags |= AVFMT_FLAG_BITEXACT;

        stream_ = avformat_new_stream(output_.get(), nullptr);
        if (!stream_) throw std::bad_alloc();
        codec_.reset(avcodec_alloc_context3(codec));
        if (!codec_) throw std::bad_alloc();
        codec_->sample_fmt = pickSampleFormat(codec);
        codec_->sample_rate = rate;
        codec_->ch_layout = defaultLayout(fmt.channelCount);
        codec_->time_base = AVRational{1, rate};
        codec_->flags |= AV_CODEC_FLAG_BITEXACT;
        // PCM has no rate to choose: it follows from the sample rate, channels and sample size.
        if (settings_.bitRate > 0 && !pcm) codec_->bit_rate = settings_.bitRate;
        if (codec->capabilities & AV_CODEC_CAP_EXPERIMENTAL)
            codec_->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
        // Such containers keep the codec's setup data in their own header instead of in the
        // packets. The flag has to be set before the codec is opened.
        if (output_->oformat->flags & AVFMT_GLOBALHEADER)
            codec_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        rc = avcodec_open2(codec_.get(), codec, nullptr);
        if (rc < 0)
            unsupported(std::to_string(fmt.channelCount) + " channels at " + std::to_string(rate) +
                        " Hz: " + errorText(rc));
        // Must follow avcodec_open2, which settles the frame size and setup data that the muxer
        // needs.
        rc = avcodec_parameters_from_context(stream_->codecpar, codec_.get());
        if (rc < 0) failed(errorText(rc));
        stream_->time_base = codec_->time_base;

        // Codecs without a fixed frame size, PCM among them, are fed in blocks of 4096 frames.
        frameSize_ =
            codec_->frame_size > 0 && !(codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE)
                ? codec_->frame_size
                : 4096;
        // Tells whether a count below frameSize_ may be encoded as it is. PCM reports no frame
        // size and so qualifies, which lets write() empty the queue without adding silence.
        smallLastFrame_ = codec_->frame_size <= 0 ||
                          (codec->capabilities &
                           (AV_CODEC_CAP_SMALL_LAST_FRAME | AV_CODEC_CAP_VARIABLE_FRAME_SIZE));
        AVChannelLayout layout = defaultLayout(fmt.channelCount);
        swr_ = makeResampler(layout, AV_SAMPLE_FMT_FLTP, rate, codec_->ch_layout,
                             codec_->sample_fmt, rate);
        av_channel_layout_uninit(&layout);
        // The size is a starting capacity; the queue grows when a larger buffer is written.
        fifo_.reset(av_audio_fifo_alloc(codec_->sample_fmt, fmt.channelCount, frameSize_));
        if (!fifo_) throw std::bad_alloc();
        frame_ = makeFrame();
        packet_ = makePacket();

        // Audio files hold recorded speech: the file is made for its owner alone before the
        // muxer opens it (which would create it as the umask allows), and an existing file is
        // closed to others. A failure here is left to the muxer's open to report.
        if (int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); fd >= 0) {
            ::fchmod(fd, 0600);
            // Kept for the WAV header's sizes, which are brought up to date after each write.
            if (settings_.type == AudioFileType::wav)
                header_.fd = fd;
            else
                ::close(fd);
        }
        // The prefix makes FFmpeg take the rest as a file name, whatever URL characters it holds.
        // This open truncates the file in place, so the descriptor kept in header_ still refers to
        // it.
        std::string url = "file:" + std::filesystem::absolute(path).string();
        rc = avio_open(&output_->pb, url.c_str(), AVIO_FLAG_WRITE);
        if (rc < 0) failed(errorText(rc));
        rc = avformat_write_header(output_.get(), nullptr);
        if (rc < 0) {
            // Closes the output before its partial file is removed.
            output_.reset();
            std::error_code ec;
            std::filesystem::remove(path, ec);
            failed(errorText(rc));
        }
        // Uncompressed audio reaches the file as it is written, so that a process killed while
        // recording leaves a file that holds what it had and reads as it is.
        streamsThrough_ = pcm;
        if (streamsThrough_) {
            // The header has to leave the muxer's buffer before locate() can read it back from the
            // file. The update then states zero frames, so the file already reads as an empty
            // recording.
            avio_flush(output_->pb);
            header_.locate();
            header_.update(avio_tell(output_->pb), 0);
        }
    }

    void write(const PcmBuffer& buffer) {
        if (finished_) failed("the file is already finished");
        if (buffer.format() != settings_.format)
            throw AudioError(AudioError::Kind::invalidArgument, "buffer format",
                             rt::text::numberText(buffer.sampleRate()) + " Hz, " +
                                 std::to_string(buffer.channelCount()) + " channels");
        // Tested after the format, so an empty buffer of the wrong format is still reported.
        if (buffer.empty()) return;
        int frames = static_cast<int>(buffer.frameLength());
        std::vector<const std::uint8_t*> in(static_cast<std::size_t>(buffer.channelCount()));
        for (int c = 0; c < buffer.channelCount(); ++c)
            in[static_cast<std::size_t>(c)] =
                reinterpret_cast<const std::uint8_t*>(buffer.channel(c));
        // Same rate on both sides: the conversion changes only the sample format.
        std::uint8_t** converted = nullptr;
        // One block holds the samples of every channel and converted[0] points to its start, so
        // two frees release it: the block, then the pointer array.
        int rc = av_samples_alloc_array_and_samples(
            &converted, nullptr, settings_.format.channelCount, frames, codec_->sample_fmt, 0);
        if (rc < 0) throw std::bad_alloc();
        // With equal rates the resampler holds nothing back, so finish() has no tail to fetch from
        // it.
        int n = swr_convert(swr_.get(), converted, frames, in.data(), frames);
        if (n > 0) rc = av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(converted), n);
        // Freed before the results are checked, because failed() throws.
        av_freep(&converted[0]);
        av_freep(&converted);
        if (n < 0) failed(errorText(n));
        if (rc < 0) failed(errorText(rc));
        while (av_audio_fifo_size(fifo_.get()) >= frameSize_) encodeFromFifo(frameSize_);
        // A 10000-frame buffer has gone out as two blocks of 4096 by now; the remaining 1808
        // follow here, leaving the queue empty.
        if (streamsThrough_) {
            if (int left = av_audio_fifo_size(fifo_.get()); left > 0) encodeFromFifo(left);
            // The flush comes before the header update so that the sizes do not promise bytes
            // still in memory. avio_flush returns nothing, hence the look at the error kept in pb.
            avio_flush(output_->pb);
            if (output_->pb->error < 0) failed(errorText(output_->pb->error));
            header_.update(avio_tell(output_->pb), framesIn_);
        }
    }

    // finished_ is set before the work, so after a failure neither a second call nor the writer's
    // destructor tries again.
    void finish() {
        if (finished_) return;
        finished_ = true;
        int left = av_audio_fifo_size(fifo_.get());
        if (left > 0) encodeFromFifo(left);
        // A null frame tells the encoder that input has ended, and send() then collects the
        // packets it was still holding.
        send(nullptr);
        // The trailer may go back to fill in header fields, so the file must still be open.
        int rc = av_write_trailer(output_.get());
        if (rc < 0) failed(errorText(rc));
        // Closed here and not left to OutputFree, which would drop the error. avio_closep also
        // clears pb, so the deleter does not close it twice.
        rc = avio_closep(&output_->pb);
        if (rc < 0) failed(errorText(rc));
    }

    const AudioFileSettings& settings() const { return settings_; }
    // Counts frames accepted, including those still queued: 1500 frames with a frameSize_ of 1024
    // are 1024 encoded plus 476 waiting.
    std::int64_t framesWritten() const { return framesIn_ + av_audio_fifo_size(fifo_.get()); }
    bool finished() const { return finished_; }

private:
    [[noreturn]] void unsupported(const std::string& detail) const {
        throw AudioError(AudioError::Kind::unsupportedFormat,
                         std::string(fileExtension(settings_.type)), detail);
    }
    [[noreturn]] void failed(const std::string& detail) const {
        throw AudioError(AudioError::Kind::encodeFailed, name_, detail);
    }

    // Takes `count` frames, at most frameSize_, off the queue. If 476 remain and the encoder
    // insists on 1024, the frame carries 476 frames of audio and 548 of silence.
    void encodeFromFifo(int count) {
        int frames = count < frameSize_ && !smallLastFrame_ ? frameSize_ : count;
        // The encoder may still hold a reference to the previous samples, so each frame gets a new
        // buffer. Sample count, format and layout must be set first, as av_frame_get_buffer sizes
        // the buffer from them.
        av_frame_unref(frame_.get());
        frame_->nb_samples = frames;
        frame_->format = codec_->sample_fmt;
        frame_->sample_rate = codec_->sample_rate;
        int rc = av_channel_layout_copy(&frame_->ch_layout, &codec_->ch_layout);
        if (rc >= 0) rc = av_frame_get_buffer(frame_.get(), 0);
        if (rc < 0) failed(errorText(rc));
        // Silence covers the whole frame first, and the read below then overwrites its beginning
        // with the audio.
        if (frames > count)  // an encoder that needs whole frames gets silence at the end
            av_samples_set_silence(frame_->extended_data, 0, frames, settings_.format.channelCount,
                                   codec_->sample_fmt);
        if (av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(frame_->extended_data),
                               count) < count)
            failed("audio queue underrun");
        // The codec's time base is one sample, so the running frame count is the timestamp. It
        // grows by `count`, which keeps padding out of framesWritten().
        frame_->pts = framesIn_;
        framesIn_ += count;
        send(frame_.get());
    }

    // Sends one frame and takes out all the packets ready so far, so the encoder has room for the
    // next frame. EAGAIN means it wants more input, AVERROR_EOF that draining is complete.
    void send(AVFrame* frame) {
        int rc = avcodec_send_frame(codec_.get(), frame);
        if (rc < 0) failed(errorText(rc));
        for (;;) {
            rc = avcodec_receive_packet(codec_.get(), packet_.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
            if (rc < 0) failed(errorText(rc));
            // Writing the header may have changed the stream's time base, so the two can differ
            // even though they started equal.
            av_packet_rescale_ts(packet_.get(), codec_->time_base, stream_->time_base);
            packet_->stream_index = stream_->index;
            // Takes over the packet's data and leaves packet_ blank for the next round.
            rc = av_interleaved_write_frame(output_.get(), packet_.get());
            if (rc < 0) failed(errorText(rc));
        }
    }

    // The sizes of a WAV file's header (RIFF, data and, for float samples, the fact chunk's frame
    // count), which the muxer fills in only when the file is finished, are rewritten through a
    // descriptor of its own after the muxer's buffer reached the file.
    struct WavHeader {
        // -1 marks what is absent. For types other than WAV fd stays -1, and locate() and update()
        // do nothing.
        int fd = -1;
        std::int64_t dataStart = -1;
        std::int64_t factAt = -1;

        WavHeader() = default;
        // A copy would close the same descriptor a second time.
        WavHeader(const WavHeader&) = delete;
        WavHeader& operator=(const WavHeader&) = delete;
        ~WavHeader() {
            if (fd >= 0) ::close(fd);
        }

        // Finds the chunks in the header the muxer wrote; a layout it does not know is left as
        // the muxer writes it.
        void locate() {
            if (fd < 0) return;
            unsigned char head[4096];
            const auto n = ::pread(fd, head, sizeof head, 0);
            if (n < 12 || std::memcmp(head, "RIFF", 4) != 0 ||
                std::memcmp(head + 8, "WAVE", 4) != 0)
                return;
            // Each chunk is a 4-byte name, a 4-byte little-endian size and a body. A 16-byte chunk
            // at 12 puts the next at 36; if that is the data chunk, its samples start at 44.
            for (std::int64_t at = 12; at + 8 <= n;) {
                const std::uint32_t size = static_cast<std::uint32_t>(head[at + 4]) |
                                           static_cast<std::uint32_t>(head[at + 5]) << 8 |
                                           static_cast<std::uint32_t>(head[at + 6]) << 16 |
                                           static_cast<std::uint32_t>(head[at + 7]) << 24;
                if (std::memcmp(head + at, "data", 4) == 0) {
                    dataStart = at + 8;
                    return;
                }
                if (std::memcmp(head + at, "fact", 4) == 0) factAt = at + 8;
                // Bodies of odd size are followed by a padding byte that the size leaves out.
                at += 8 + static_cast<std::int64_t>(size) + (size & 1);
            }
            // No data chunk turned up, so a fact position found on the way is dropped and
            // dataStart stays -1, which turns update() off.
            factAt = -1;
        }

        // `end` is the file's length so far. With dataStart 44 and 16000 bytes of samples it is
        // 16044: the RIFF size becomes 16036, as it leaves out its first 8 bytes, and the data
        // size 16000.
        void update(std::int64_t end, std::int64_t frames) const {
            if (fd < 0 || dataStart < 0 || end < dataStart) return;
            put(4, end - 8);
            put(dataStart - 4, end - dataStart);
            if (factAt >= 0) put(factAt, frames);
        }

        // Writes the value as 32 bits, little-endian on every host. Past 4 GiB it stays at the
        // maximum instead of wrapping round to a small size.
        void put(std::int64_t at, std::int64_t value) const {
            const auto v = static_cast<std::uint32_t>(std::min<std::int64_t>(value, 0xFFFFFFFF));
            const unsigned char bytes[4] = {
                static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
            // A failed rewrite leaves the muxer's own value, which finish() completes.
            [[maybe_unused]] const auto n = ::pwrite(fd, bytes, sizeof bytes, at);
        }
    };

    struct OutputFree {
        void operator()(AVFormatContext* c) const {
            // avformat_free_context does not close pb, so an output that was never finished is
            // closed here.
            if (c->pb) avio_closep(&c->pb);
            avformat_free_context(c);
        }
    };

    AudioFileSettings settings_;
    std::string name_;
    std::unique_ptr<AVFormatContext, OutputFree> output_;
    // Belongs to output_ and is freed with it.
    AVStream* stream_ = nullptr;
    CodecPtr codec_;
    SwrPtr swr_;
    FifoPtr fifo_;
    FramePtr frame_;
    PacketPtr packet_;
    int frameSize_ = 4096;
    bool smallLastFrame_ = true;
    // Frames handed to the encoder, without those in fifo_; also the timestamp of the next frame.
    std::int64_t framesIn_ = 0;
    bool finished_ = false;
    bool streamsThrough_ = false;
    WavHeader header_;
};

}  // namespace ffmpeg

// These spellings are also what audioFileTypeForExtension() compares against after lowercasing its
// input, so they must stay lowercase.
std::string_view fileExtension(AudioFileType type) {
    switch (type) {
        case AudioFileType::wav:
            return "wav";
        case AudioFileType::mp3:
            return "mp3";
        case AudioFileType::m4a:
            return "m4a";
        case AudioFileType::aac:
            return "aac";
        case AudioFileType::flac:
            return "flac";
        case AudioFileType::ogg:
            return "ogg";
        case AudioFileType::aiff:
            return "aiff";
        case AudioFileType::caf:
            return "caf";
    }
    return "wav";
}

std::optional<AudioFileType> audioFileTypeForExtension(std::string_view extension) {
    const auto lower = rt::text::asciiLowercased(extension);
    // A new type has to be added to this list as well, or its extension will not be recognised.
    for (auto type :
         {AudioFileType::wav, AudioFileType::mp3, AudioFileType::m4a, AudioFileType::aac,
          AudioFileType::flac, AudioFileType::ogg, AudioFileType::aiff, AudioFileType::caf})
        if (fileExtension(type) == lower) return type;
    return std::nullopt;
}

AudioFileWriter::AudioFileWriter(const std::filesystem::path& path, AudioFileSettings settings)
    : encoder_(std::make_unique<ffmpeg::Encoder>(path, settings)) {}

// encoder_ is null after a move. An exception leaving a destructor would end the process, so a
// failure to finish is logged.
AudioFileWriter::~AudioFileWriter() {
    if (!encoder_ || encoder_->finished()) return;
    try {
        encoder_->finish();
    } catch (const std::exception& e) {
        rt::Logger("velto.platform.audio", "AudioFileWriter")
            .error("Finishing an audio file failed: " + rt::describe(e));
    }
}

AudioFileWriter::AudioFileWriter(AudioFileWriter&&) noexcept = default;
// The current encoder moves into `old`, whose destructor finishes its file; a defaulted assignment
// would drop it without a trailer. The self check matters because `old` would otherwise finish and
// discard the writer's own file.
AudioFileWriter& AudioFileWriter::operator=(AudioFileWriter&& other) noexcept {
    if (this != &other) {
        AudioFileWriter old(std::move(*this));
        encoder_ = std::move(other.encoder_);
    }
    return *this;
}

void AudioFileWriter::write(const PcmBuffer& buffer) {
    encoder_->write(buffer);
}
void AudioFileWriter::finish() {
    encoder_->finish();
}
const AudioFileSettings& AudioFileWriter::settings() const {
    return encoder_->settings();
}
std::int64_t AudioFileWriter::framesWritten() const {
    return encoder_->framesWritten();
}

void exportToWav(const std::filesystem::path& source, const std::filesystem::path& destination,
                 PcmEncoding encoding, DecodeOptions options) {
    // Opened outside the try, so a source that cannot be read leaves an existing destination
    // alone.
    AudioFileReader reader(source, options);
    try {
        // Lives inside the try block, so the writer is destroyed and its file closed before the
        // handler removes the destination.
        AudioFileWriter writer(destination,
                               {AudioFileType::wav, reader.processingFormat(), encoding, 0});
        PcmBuffer block(reader.processingFormat(), 16384);
        for (;;) {
            // read() appends, so the block must be emptied each time. Left full, it would make the
            // next read return 0 and end the export early.
            block.setFrameLength(0);
            if (reader.read(block, block.frameCapacity()) == 0) break;
            writer.write(block);
        }
        // Called explicitly so that a failure reaches the caller; the destructor would only log
        // it.
        writer.finish();
    } catch (...) {
        std::error_code ec;
        std::filesystem::remove(destination, ec);
        throw;
    }
}

}  // namespace velto::platform::audio
