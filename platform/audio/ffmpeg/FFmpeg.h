#pragma once

// Small RAII and error helpers over the FFmpeg C libraries, shared by the file reader, the
// writer, the converter and the player. Not part of the layer's interface.

#include <filesystem>
#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include "platform/audio/AudioError.h"
#include "platform/audio/PcmBuffer.h"

namespace velto::platform::audio::ffmpeg {

struct InputCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwrFree {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
struct FifoFree {
    void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};
struct GraphFree {
    void operator()(AVFilterGraph* g) const { avfilter_graph_free(&g); }
};

using InputPtr = std::unique_ptr<AVFormatContext, InputCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using SwrPtr = std::unique_ptr<SwrContext, SwrFree>;
using FifoPtr = std::unique_ptr<AVAudioFifo, FifoFree>;
using GraphPtr = std::unique_ptr<AVFilterGraph, GraphFree>;

// Routes FFmpeg's log to ours (once per process).
void setUpLogging();

FramePtr makeFrame();
PacketPtr makePacket();

// FFmpeg's text for an error code.
std::string errorText(int code);

// The file name shown in errors (the last path component; never the whole path).
std::string displayName(const std::filesystem::path& path);

// Opens a local file for demuxing. Only the file protocol and the containers of the supported
// audio formats are allowed, so a file cannot make the demuxer follow a playlist to other files
// or to the network. Throws AudioError (fileNotFound, unreadableFile).
InputPtr openInput(const std::filesystem::path& path);

// Throws AudioError(invalidArgument) naming `what` for a format the filters cannot take: rates
// are whole numbers of hertz up to 768 kHz, at most 64 channels.
void checkFormat(const AudioFormat& format, const char* what);

// The channel layout to use for `channels` channels when a stream's own layout has no order.
AVChannelLayout defaultLayout(int channels);

// A resampler between two sample layouts. Mixing several channels down to one averages them;
// other channel changes use FFmpeg's standard matrices. Rate conversion uses the SoX
// resampler (libsoxr) at high quality when FFmpeg has it, else FFmpeg's own with a long filter.
// Throws AudioError(invalidArgument) when the conversion cannot be set up.
SwrPtr makeResampler(const AVChannelLayout& inLayout, AVSampleFormat inFormat, int inRate,
                     const AVChannelLayout& outLayout, AVSampleFormat outFormat, int outRate);

}  // namespace velto::platform::audio::ffmpeg
