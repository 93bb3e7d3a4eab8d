#include "platform/audio/ffmpeg/FFmpeg.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <vector>

extern "C" {
#include <libavutil/opt.h>
}

#include "platform/audio/AudioFileInfo.h"
#include "runtime/Logger.h"
#include "runtime/Text.h"

namespace velto::platform::audio::ffmpeg {

namespace {
// Containers of the supported file types: wav, mp3, m4a, aac, flac, ogg, aiff, caf.
constexpr const char* kAllowedFormats = "wav,mp3,mov,mp4,m4a,3gp,3g2,mj2,aac,flac,ogg,aiff,caf";
// FFmpeg's own messages go to the debug log: every failure that matters reaches the caller
// as an AudioError, and the library's chatter would otherwise land on standard error.
void forwardLog(void*, int level, const char* format, va_list args) {
    if (level > AV_LOG_ERROR) return;
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    std::string text(line);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    static const rt::Logger logger("velto.platform.audio", "FFmpeg");
    logger.debug(text);
}
}  // namespace

void setUpLogging() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(&forwardLog); });
}

FramePtr makeFrame() {
    FramePtr f(av_frame_alloc());
    if (!f) throw std::bad_alloc();
    return f;
}

PacketPtr makePacket() {
    PacketPtr p(av_packet_alloc());
    if (!p) throw std::bad_alloc();
    return p;
}

std::string errorText(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buf, sizeof buf);
    return buf;
}

std::string displayName(const std::filesystem::path& path) {
    auto name = path.filename().string();
    return name.empty() ? path.string() : name;
}

InputPtr openInput(const std::filesystem::path& path) {
    setUpLogging();
    // Only a regular file is opened: a FIFO would wait for a writer, a device never ends.
    audioFileSize(path);

    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", kAllowedFormats, 0);
    // MP3: seek by the frame layout rather than the coarse table of contents, whose
    // timestamps are only estimates and would make seeks land off the asked sample.
    av_dict_set(&options, "usetoc", "0", 0);
    AVFormatContext* raw = nullptr;
    // The "file:" prefix keeps a colon in the name from being read as another protocol.
    std::string url = "file:" + std::filesystem::absolute(path).string();
    int rc = avformat_open_input(&raw, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (rc < 0) {
        if (rc == AVERROR(ENOENT)) throw AudioError(AudioError::Kind::fileNotFound, displayName(path));
        throw AudioError(AudioError::Kind::unreadableFile, displayName(path), errorText(rc));
    }
    InputPtr input(raw);
    rc = avformat_find_stream_info(input.get(), nullptr);
    if (rc < 0) throw AudioError(AudioError::Kind::unreadableFile, displayName(path), errorText(rc));
    return input;
}

void checkFormat(const AudioFormat& f, const char* what) {
    if (!f.isValid() || std::floor(f.sampleRate) != f.sampleRate || f.sampleRate > 768000 ||
        f.channelCount > 64)
        throw AudioError(AudioError::Kind::invalidArgument, what,
                         rt::text::numberText(f.sampleRate) + " Hz, " +
                             std::to_string(f.channelCount) + " channels");
}

AVChannelLayout defaultLayout(int channels) {
    AVChannelLayout layout{};
    av_channel_layout_default(&layout, channels);
    return layout;
}

SwrPtr makeResampler(const AVChannelLayout& inLayout, AVSampleFormat inFormat, int inRate,
                     const AVChannelLayout& outLayout, AVSampleFormat outFormat, int outRate) {
    setUpLogging();
    auto fail = [](int rc) {
        return AudioError(AudioError::Kind::invalidArgument, "conversion", errorText(rc));
    };
    SwrContext* raw = nullptr;
    // FFmpeg 5 takes the layouts as non-const pointers but only reads them.
    int rc = swr_alloc_set_opts2(&raw, const_cast<AVChannelLayout*>(&outLayout), outFormat, outRate,
                                 const_cast<AVChannelLayout*>(&inLayout), inFormat, inRate,
                                 0, nullptr);
    if (rc < 0) throw fail(rc);
    SwrPtr swr(raw);
    int inChannels = inLayout.nb_channels;
    if (outLayout.nb_channels == 1 && inChannels > 1) {
        std::vector<double> matrix(static_cast<std::size_t>(inChannels), 1.0 / inChannels);
        rc = swr_set_matrix(swr.get(), matrix.data(), inChannels);
        if (rc < 0) throw fail(rc);
    }
    if (inRate != outRate) {
        // Try the SoX resampler first; without it, FFmpeg's own at a higher quality than its
        // default (longer filter, finer phases).
        av_opt_set_int(swr.get(), "resampler", SWR_ENGINE_SOXR, 0);
        av_opt_set_double(swr.get(), "precision", 28.0, 0);
        if (swr_init(swr.get()) >= 0) return swr;
        av_opt_set_int(swr.get(), "resampler", SWR_ENGINE_SWR, 0);
        av_opt_set_int(swr.get(), "filter_size", 64, 0);
        av_opt_set_int(swr.get(), "phase_shift", 12, 0);
        av_opt_set_double(swr.get(), "cutoff", 0.97, 0);
        av_opt_set_int(swr.get(), "linear_interp", 1, 0);
    }
    rc = swr_init(swr.get());
    if (rc < 0) throw fail(rc);
    return swr;
}

}  // namespace velto::platform::audio::ffmpeg
