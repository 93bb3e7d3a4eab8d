/*
 * Runs interleaved float audio through an FFmpeg filter graph made of a buffer source, one or more
 * atempo stages in a row and a buffer sink. push() copies samples into frames for the source,
 * pull() takes one finished frame from the sink, and finish() tells the graph that no more input
 * comes. changeAll() drives the three for a whole clip, pulling after each push so that output
 * does not pile up in the graph, and then fixes the exact length.
 */
#include "platform/audio/TempoChanger.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/opt.h>
}

#include "platform/audio/AudioError.h"
#include "platform/audio/ffmpeg/FFmpeg.h"
#include "runtime/Text.h"

namespace velto::platform::audio {

namespace {

// The most frames put into one AVFrame, and also the step in which changeAll() feeds its input and
// its silence.
constexpr std::size_t kBlockFrames = 4096;

AudioError filterError(int rc) {
    return AudioError(AudioError::Kind::decodeFailed, "tempo", ffmpeg::errorText(rc));
}

// atempo stages whose product is `rate`, each within 0.5...2.
std::vector<double> stages(double rate) {
    std::vector<double> out;
    // A rate of 5 gives 2, 2 and 1.25; a rate of 0.2 gives 0.5, 0.5 and 0.8. A rate already in
    // range, 1 included, gives a single stage, so the chain is never empty.
    for (; rate > 2.0; rate /= 2.0) out.push_back(2.0);
    for (; rate < 0.5; rate /= 0.5) out.push_back(0.5);
    out.push_back(rate);
    return out;
}

}  // namespace

// The graph owns its filters, so source and sink are borrowed pointers that live just as long as
// it does and must not be freed on their own.
struct TempoChanger::State {
    ffmpeg::GraphPtr graph;
    AVFilterContext* source = nullptr;
    AVFilterContext* sink = nullptr;
    std::int64_t framesFed = 0;
    bool finished = false;
};

TempoChanger::TempoChanger(double rate, AudioFormat format)
    : rate_(rate), format_(format), state_(std::make_unique<State>()) {
    // This has to come before stages(): halving infinity or doubling zero never brings the rate
    // into range, so its loops would not end.
    if (!std::isfinite(rate) || rate <= 0)
        throw AudioError(AudioError::Kind::invalidArgument, "tempo", rt::text::numberText(rate));
    ffmpeg::checkFormat(format, "tempo format");
    ffmpeg::setUpLogging();
    State& s = *state_;
    s.graph.reset(avfilter_graph_alloc());
    if (!s.graph) throw std::bad_alloc();
    AVChannelLayout layout = ffmpeg::defaultLayout(format.channelCount);
    char layoutName[128] = {};
    av_channel_layout_describe(&layout, layoutName, sizeof layoutName);
    av_channel_layout_uninit(&layout);
    const int sampleRate = static_cast<int>(format.sampleRate);
    // With a time base of one over the sample rate, a timestamp is simply a frame index, which is
    // what push() writes from framesFed. The format flt is packed float, matching the interleaved
    // input.
    const std::string args = "time_base=1/" + std::to_string(sampleRate) +
                             ":sample_rate=" + std::to_string(sampleRate) +
                             ":sample_fmt=flt:channel_layout=" + layoutName;
    int rc = avfilter_graph_create_filter(&s.source, avfilter_get_by_name("abuffer"), "in",
                                          args.c_str(), nullptr, s.graph.get());
    if (rc < 0) throw filterError(rc);
    AVFilterContext* previous = s.source;
    int index = 0;
    for (double stage : stages(rate)) {
        AVFilterContext* tempo = nullptr;
        char name[32], tempoArgs[64];
        std::snprintf(name, sizeof name, "tempo%d", index++);
        std::snprintf(tempoArgs, sizeof tempoArgs, "tempo=%.9f", stage);
        rc = avfilter_graph_create_filter(&tempo, avfilter_get_by_name("atempo"), name, tempoArgs,
                                          nullptr, s.graph.get());
        // The link is tried only once the filter exists, and rc then holds the error of whichever
        // step failed.
        if (rc < 0 || (rc = avfilter_link(previous, 0, tempo, 0)) < 0) throw filterError(rc);
        previous = tempo;
    }
    rc = avfilter_graph_create_filter(&s.sink, avfilter_get_by_name("abuffersink"), "out", nullptr,
                                      nullptr, s.graph.get());
    if (rc < 0) throw filterError(rc);
    // Restricting the sink to packed float lets pull() copy data[0] straight out, whatever format
    // the stages work in.
    const AVSampleFormat formats[] = {AV_SAMPLE_FMT_FLT, AV_SAMPLE_FMT_NONE};
    rc = av_opt_set_int_list(s.sink, "sample_fmts", formats, AV_SAMPLE_FMT_NONE,
                             AV_OPT_SEARCH_CHILDREN);
    // Configuring comes last because it checks the links and negotiates formats across the
    // finished chain.
    if (rc < 0 || (rc = avfilter_link(previous, 0, s.sink, 0)) < 0 ||
        (rc = avfilter_graph_config(s.graph.get(), nullptr)) < 0)
        throw filterError(rc);
}

TempoChanger::~TempoChanger() = default;
TempoChanger::TempoChanger(TempoChanger&&) noexcept = default;
TempoChanger& TempoChanger::operator=(TempoChanger&&) noexcept = default;

void TempoChanger::push(const float* interleaved, std::size_t frames) {
    State& s = *state_;
    if (s.finished)
        throw AudioError(AudioError::Kind::invalidArgument, "tempo", "input after its end");
    const auto channels = static_cast<std::size_t>(format_.channelCount);
    while (frames > 0) {
        // A push of 10000 frames goes in as blocks of 4096, 4096 and 1808.
        const std::size_t n = std::min(frames, kBlockFrames);
        auto frame = ffmpeg::makeFrame();
        frame->format = AV_SAMPLE_FMT_FLT;
        frame->sample_rate = static_cast<int>(format_.sampleRate);
        frame->ch_layout = ffmpeg::defaultLayout(format_.channelCount);
        frame->nb_samples = static_cast<int>(n);
        int rc = av_frame_get_buffer(frame.get(), 0);
        if (rc < 0) throw filterError(rc);
        std::copy_n(interleaved, n * channels, reinterpret_cast<float*>(frame->data[0]));
        // Timestamps run on across calls, so the graph sees one unbroken stream however the caller
        // splits it.
        frame->pts = s.framesFed;
        // The source takes over the frame's buffer and leaves the frame blank, which is why each
        // block allocates its own.
        if ((rc = av_buffersrc_add_frame(s.source, frame.get())) < 0) throw filterError(rc);
        s.framesFed += static_cast<std::int64_t>(n);
        interleaved += n * channels;
        frames -= n;
    }
}

void TempoChanger::finish() {
    State& s = *state_;
    if (s.finished) return;
    // Set before the call, so a repeated finish() does nothing even if this one throws.
    s.finished = true;
    // A null frame is the source's end-of-stream mark; it makes the stages release what they have
    // buffered.
    if (int rc = av_buffersrc_add_frame(s.source, nullptr); rc < 0) throw filterError(rc);
}

TempoChanger::Output TempoChanger::pull(std::vector<float>& out) {
    State& s = *state_;
    auto frame = ffmpeg::makeFrame();
    const int rc = av_buffersink_get_frame(s.sink, frame.get());
    if (rc >= 0) {
        const auto* samples = reinterpret_cast<const float*>(frame->data[0]);
        // nb_samples counts per channel, so the number of floats is that times the channel count.
        out.insert(out.end(), samples,
                   samples + static_cast<std::size_t>(frame->nb_samples) *
                                 static_cast<std::size_t>(format_.channelCount));
        return Output::appended;
    }
    if (rc == AVERROR_EOF) return Output::ended;
    if (rc != AVERROR(EAGAIN)) throw filterError(rc);
    // Flushed and drained: nothing more will come.
    return s.finished ? Output::ended : Output::needsInput;
}

std::vector<float> TempoChanger::changeAll(std::span<const float> interleaved, double rate,
                                           AudioFormat format) {
    // Built first, so that its checks on rate and format run before the divisions below.
    TempoChanger changer(rate, format);
    const auto channels = static_cast<std::size_t>(format.channelCount);
    const auto frames = interleaved.size() / channels;
    // The target counts samples, not frames: 10000 stereo frames at rate 1.5 give 6667 frames, or
    // 13334 samples. An incomplete last frame of the input is left out.
    const auto target =
        static_cast<std::size_t>(std::llround(static_cast<double>(frames) / rate)) * channels;
    std::vector<float> out;
    out.reserve(target + kBlockFrames * channels);
    auto drain = [&] {
        while (changer.pull(out) == Output::appended) {
        }
    };
    for (std::size_t at = 0; at < frames; at += kBlockFrames) {
        changer.push(interleaved.data() + at * channels, std::min(kBlockFrames, frames - at));
        drain();
    }
    // atempo ends up to a window per stage before or after frames / rate; silence after the
    // input carries it past that point, where the result is cut.
    const std::vector<float> silence(kBlockFrames * channels, 0.0f);
    while (out.size() < target) {
        changer.push(silence.data(), kBlockFrames);
        drain();
    }
    changer.finish();
    drain();
    // The loop above has already brought the size to at least the target, so this only cuts.
    out.resize(target);
    return out;
}

}  // namespace velto::platform::audio
