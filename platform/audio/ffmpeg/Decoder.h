#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/audio/AudioFileReader.h"
#include "platform/audio/ffmpeg/FFmpeg.h"

namespace velto::platform::audio::ffmpeg {

// Demuxes and decodes the first audio stream of a file and converts it to planar float at the
// output rate and channel count, keeping only what has been decoded and not yet read. Seeks
// are exact: frames before the target are dropped after the container's (coarser) seek.
class Decoder {
public:
    Decoder(const std::filesystem::path& path, const DecodeOptions& options);
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    const AudioFormat& sourceFormat() const { return source_; }
    const AudioFormat& outputFormat() const { return output_; }
    double duration() const { return duration_; }
    std::int64_t estimatedOutputFrames() const;
    std::int64_t position() const { return position_; }
    // Frames decoded and held in memory, read or not.
    std::size_t heldFrames() const { return planes_.empty() ? 0 : planes_[0].size(); }

    std::size_t read(PcmBuffer& into, std::size_t maxFrames);
    // Reads up to `maxFrames` frames interleaved into `out` (output channels per frame).
    std::size_t readInterleaved(float* out, std::size_t maxFrames);
    void seek(double seconds);

private:
    std::size_t available() const { return planes_.empty() ? 0 : planes_[0].size() - offset_; }
    void consume(std::size_t frames);
    bool produce();
    void handleFrame(AVFrame* frame);
    void convert(const AVFrame* frame, int offset);
    void drainResampler();
    void finishStream();
    [[noreturn]] void fail(AudioError::Kind kind, const std::string& detail) const;

    std::string name_;
    InputPtr input_;
    CodecPtr codec_;
    AVStream* stream_ = nullptr;
    int streamIndex_ = -1;
    std::int64_t origin_ = 0;  // the stream's start time, in its time base
    PacketPtr packet_;
    FramePtr frame_;

    SwrPtr swr_;
    AVChannelLayout swrInLayout_{};
    AVSampleFormat swrInFormat_ = AV_SAMPLE_FMT_NONE;
    int swrInRate_ = 0;
    AVChannelLayout outLayout_{};

    AudioFormat source_;
    AudioFormat output_;
    double duration_ = 0;

    std::vector<std::vector<float>> planes_;  // converted, not yet read
    std::size_t offset_ = 0;

    bool demuxEnded_ = false;
    bool ended_ = false;
    std::int64_t skipUntil_ = -1;   // source frame index the next delivered frame starts at
    std::int64_t sourceCursor_ = 0;  // source frame index of the next decoded frame
    std::int64_t position_ = 0;      // output frames delivered (from the last seek's target)
    std::int64_t decodedFrames_ = 0;
    int errorsInARow_ = 0;
    std::string lastError_;
};

}  // namespace velto::platform::audio::ffmpeg
