/*
 * Answers two separate questions about a file: its size, taken from the file system alone, and
 * what its container declares, taken from FFmpeg's view of the opened input.
 */
#include "platform/audio/AudioFileInfo.h"

#include "platform/audio/ffmpeg/FFmpeg.h"

namespace velto::platform::audio {

std::uintmax_t audioFileSize(const std::filesystem::path& path) {
    const auto name = ffmpeg::displayName(path);
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status))
        throw AudioError(AudioError::Kind::fileNotFound, name);
    // status() follows symbolic links, so a link to a regular file passes. A FIFO stops here,
    // before an open could wait for its writer.
    if (!std::filesystem::is_regular_file(status))
        throw AudioError(AudioError::Kind::unreadableFile, name, "not a regular file");
    auto size = std::filesystem::file_size(path, ec);
    // Gone between the two looks.
    if (ec) throw AudioError(AudioError::Kind::fileNotFound, name);
    return size;
}

AudioFileInfo probeAudioFile(const std::filesystem::path& path) {
    auto input = ffmpeg::openInput(path);
    AudioFileInfo info;
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    // A failed size lookup does not fail the probe; 0 also rules out the bit rate estimate below.
    info.fileSize = ec ? 0 : static_cast<std::int64_t>(size);
    info.container = input->iformat ? input->iformat->name : "";
    // Counted in microseconds: 2500000 gives 2.5 seconds.
    if (input->duration != AV_NOPTS_VALUE && input->duration > 0)
        info.duration = static_cast<double>(input->duration) / AV_TIME_BASE;

    int index = av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0) return info;
    const AVStream* stream = input->streams[index];
    const AVCodecParameters* par = stream->codecpar;
    // The stream counts in its own time base: 441000 ticks of 1/44100 make 10 seconds.
    if (info.duration == 0 && stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
        info.duration = static_cast<double>(stream->duration) * av_q2d(stream->time_base);

    AudioTrackInfo track;
    track.sampleRate = par->sample_rate;
    track.channelCount = par->ch_layout.nb_channels;
    track.codec = avcodec_get_name(par->codec_id);
    // The last resort counts the whole file, headers included: 1000000 bytes over 50 seconds give
    // 160000.
    if (par->bit_rate > 0)
        track.bitRate = par->bit_rate;
    else if (input->bit_rate > 0)
        track.bitRate = input->bit_rate;
    else if (info.duration > 0 && info.fileSize > 0)
        track.bitRate = static_cast<std::int64_t>(static_cast<double>(info.fileSize) * 8 / info.duration);
    info.audioTrack = track;
    return info;
}

}  // namespace velto::platform::audio
