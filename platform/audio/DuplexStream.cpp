/*
 * Runs a mono playback stream and a mono capture stream over one PulseAudio connection, and looks
 * up the server's default devices. start() opens both streams; from then on the server's requests
 * drive everything: onWrite() has the render handler fill blocks and queues them, while onRead()
 * passes incoming audio to take(), which regroups it into fixed blocks for the capture handler.
 * Stream state, options and handlers are shared between the caller's thread and the audio thread,
 * so the public methods hold the connection's lock when they touch them. An error on either stream
 * takes both down before it is reported.
 */
#include "platform/audio/DuplexStream.h"

#include <pulse/pulseaudio.h>
#include <type_traits>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "runtime/Logger.h"

namespace velto::platform::audio {

using pulse::PulseConnection;

namespace {
// Serves as the body of both the source and the sink query callbacks. PulseAudio calls once per
// match and once more with eol set and no info, so the result is written on the first kind only; a
// name with no match leaves the optional empty.
template <class Info>
void readDevice(const Info* i, int eol, void* ud) {
    if (eol != 0 || !i) return;
    auto* out = static_cast<std::optional<RouteDevice>*>(ud);
    const char* bus = pa_proplist_gets(i->proplist, PA_PROP_DEVICE_BUS);
    *out = RouteDevice{i->name ? i->name : "", i->description ? i->description : "", bus ? bus : ""};
    // pa_sink_info has no monitor_of_sink member, so this must be discarded at compile time for
    // sinks. A source that monitors no output carries PA_INVALID_INDEX here.
    if constexpr (std::is_same_v<Info, pa_source_info>)
        (*out)->isMonitor = i->monitor_of_sink != PA_INVALID_INDEX;
}
}  // namespace

// The stream callbacks get a raw pointer to this object, so its address must stay the same and
// teardown() must have run before it is destroyed.
struct DuplexStream::Impl {
    PulseConnection conn;
    rt::Logger logger{"velto.platform.audio", "DuplexStream"};

    // Loop-locked state.
    pa_stream* record = nullptr;
    pa_stream* playback = nullptr;
    DuplexOptions options;
    CaptureHandler onCapture;
    RenderHandler onRender;
    ErrorHandler onError;
    DiscontinuityHandler onDiscontinuity;
    std::vector<float> captureBlock;
    // Samples gathered in captureBlock so far. It stays below blockFrames between calls to take(),
    // and a partial block waits here for the next fragment.
    std::size_t captureFill = 0;
    std::vector<float> renderBlock;
    // Atomic because isRunning() reads it without the lock. start() sets it before the streams are
    // opened, since onWrite() ignores requests while it is false and the first ones come during
    // the opening.
    std::atomic<bool> running{false};
    int latencyMs = 0;
    // The devices' descriptions, for the error when one goes away.
    std::string sourceLabel;
    std::string sinkLabel;

    explicit Impl(PulseServerOptions server) : conn(std::move(server)) {}

    // The callbacks are cleared before the disconnect, because disconnecting changes the stream's
    // state and would otherwise call onState() again. The pointer is taken by reference and set to
    // null, so a second call does nothing.
    static void teardownOne(pa_stream*& s) {
        if (!s) return;
        pa_stream_set_read_callback(s, nullptr, nullptr);
        pa_stream_set_write_callback(s, nullptr, nullptr);
        pa_stream_set_state_callback(s, nullptr, nullptr);
        pa_stream_set_underflow_callback(s, nullptr, nullptr);
        pa_stream_set_overflow_callback(s, nullptr, nullptr);
        pa_stream_disconnect(s);
        pa_stream_unref(s);
        s = nullptr;
    }
    void teardown() {
        running = false;
        teardownOne(record);
        teardownOne(playback);
    }

    // Drains what the server has delivered, one fragment per pass, until nothing is readable or a
    // call fails. Fragments need not match the block size; take() evens that out.
    static void onRead(pa_stream* s, std::size_t, void* ud) {
        auto* self = static_cast<Impl*>(ud);
        for (;;) {
            std::size_t readable = pa_stream_readable_size(s);
            if (readable == 0 || readable == static_cast<std::size_t>(-1)) break;
            const void* data = nullptr;
            std::size_t bytes = 0;
            // Zero bytes means there is nothing to read and nothing to drop. Null data with a
            // nonzero size is a hole in the recording: it goes on to take() as null samples and
            // still has to be dropped.
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
            if (self->running) {
                // A hole is heard as silence, so time on both sides stays aligned.
                std::size_t frames = bytes / sizeof(float);
                const float* samples = static_cast<const float*>(data);
                self->take(samples, frames);
            }
            pa_stream_drop(s);
            if (s != self->record) break;  // torn down by an error meanwhile
        }
    }

    // Cuts fragments of any length into blocks of blockFrames. With blocks of 480, 300 samples
    // already waiting and 500 arriving, the first pass copies 180 and delivers a block, and the
    // second stores the other 320 for next time. Null samples stand for a hole and are filled in
    // as zeros.
    void take(const float* samples, std::size_t frames) {
        std::size_t block = options.blockFrames;
        while (frames > 0) {
            std::size_t n = std::min(frames, block - captureFill);
            if (samples)
                std::memcpy(captureBlock.data() + captureFill, samples, n * sizeof(float));
            else
                std::fill_n(captureBlock.data() + captureFill, n, 0.0f);
            captureFill += n;
            frames -= n;
            // A null pointer has to stay null, as it marks the rest of the hole too.
            if (samples) samples += n;
            if (captureFill == block) {
                // The span passed on points into captureBlock, which the next samples overwrite,
                // so a handler that keeps the audio has to copy it.
                captureFill = 0;
                onCapture(std::span<const float>(captureBlock.data(), block));
            }
        }
    }

    // Answers the server's request for playback, rounded up to whole blocks. With blocks of 480
    // frames (1920 bytes), a request for 5000 bytes gives (5000 + 1919) / 1920 = 3 blocks, 760
    // bytes more than asked for. Even a request smaller than a block renders one.
    static void onWrite(pa_stream* s, std::size_t bytes, void* ud) {
        auto* self = static_cast<Impl*>(ud);
        if (!self->running || s != self->playback) return;
        std::size_t blockBytes = self->options.blockFrames * sizeof(float);
        // Whole blocks only, so each rendered block is what the echo canceller is shown.
        std::size_t blocks = std::max<std::size_t>(1, (bytes + blockBytes - 1) / blockBytes);
        for (std::size_t b = 0; b < blocks; ++b) {
            // renderBlock still holds the previous block; zeroing it turns whatever the handler
            // leaves unwritten into silence instead of a repeat.
            std::fill(self->renderBlock.begin(), self->renderBlock.end(), 0.0f);
            self->onRender(std::span<float>(self->renderBlock));
            // With no free callback given, PulseAudio copies the data during the call, which is
            // why the same block can be refilled on the next pass.
            if (pa_stream_write(s, self->renderBlock.data(), blockBytes, nullptr, 0, PA_SEEK_RELATIVE) < 0)
                break;
        }
    }

    // Shared by the playback's underflow and the capture's overflow: either one shifts the timing
    // between the two sides, so the handler is not told which it was.
    static void onRanDryOrOverran(pa_stream*, void* ud) {
        auto* self = static_cast<Impl*>(ud);
        if (self->running && self->onDiscontinuity) self->onDiscontinuity();
    }

    static void onState(pa_stream* s, void* ud) {
        auto* self = static_cast<Impl*>(ud);
        // Comes before the early returns because open() waits for the stream to leave the creating
        // state, and that includes becoming ready.
        self->conn.signal();
        auto state = pa_stream_get_state(s);
        if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED) return;
        if (!self->running) return;  // start() reports its own failures
        // Read before teardown(), as calls on a stream that has already ended can replace the
        // context's error code.
        int code = pa_context_errno(self->conn.context());
        AudioError error(self->conn.isReady() ? AudioError::Kind::streamFailed
                                              : AudioError::Kind::serverUnavailable,
                         s == self->record ? self->options.sourceName : self->options.sinkName,
                         pa_strerror(code));
        // A device unplugged under its stream (a headset, a USB microphone) kills the stream.
        if (self->conn.isReady() && (code == PA_ERR_KILLED || code == PA_ERR_NOENTITY))
            error = AudioError(AudioError::Kind::deviceRemoved,
                               s == self->record ? self->sourceLabel : self->sinkLabel);
        // Worked out before teardown(), which sets record to null; after it, a capture failure
        // would be taken for playback.
        const Side side = s == self->record ? Side::capture : Side::playback;
        self->logger.error("Duplex audio stopped: " + error.description());
        self->teardown();
        // Called last, so the handler already finds isRunning() false and both streams gone.
        if (self->onError) self->onError(error, side);
    }

    // Creates one stream, connects it and waits until it is ready. Callbacks are set before
    // connecting so that no early request or state change is missed. Called with the connection
    // locked and with options already stored.
    pa_stream* open(bool capture, const pa_sample_spec& spec) {
        pa_channel_map map;
        pa_channel_map_init_mono(&map);
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "phone");
        pa_stream* s = pa_stream_new_with_proplist(conn.context(),
                                                   capture ? "Velto conversation capture"
                                                           : "Velto conversation playback",
                                                   &spec, &map, props);
        pa_proplist_free(props);
        if (!s) conn.throwServerError("creating a conversation stream failed");
        pa_stream_set_state_callback(s, &Impl::onState, this);
        std::uint32_t blockBytes = static_cast<std::uint32_t>(options.blockFrames * sizeof(float));
        pa_buffer_attr attr;
        // The value -1 leaves a field to the server. Each branch below overrides only the fields
        // that matter for its direction.
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(-1);
        // Timing updates on their own, so the latency read later is the server's of late.
        const auto timing = PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE;
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | timing);
        // Used when no device is named: without PA_STREAM_DONT_MOVE the server may move the stream
        // to another device. A named device gets the flag, so its stream ends with the device
        // instead of moving.
        const auto defaultFlags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | timing);
        int rc;
        if (capture) {
            record = s;
            // One block per fragment, so microphone audio arrives about as often as a block is
            // complete.
            attr.fragsize = blockBytes;
            pa_stream_set_read_callback(s, &Impl::onRead, this);
            pa_stream_set_overflow_callback(s, &Impl::onRanDryOrOverran, this);
            rc = pa_stream_connect_record(s, options.sourceName.empty() ? nullptr : options.sourceName.c_str(),
                                          &attr, options.sourceName.empty() ? defaultFlags : flags);
        } else {
            playback = s;
            // The server aims to keep this much queued: 480 frames are 1920 bytes, so 3 blocks
            // make 5760. With prebuf at one block, sound starts after the first block rather than
            // once the whole target is filled.
            attr.tlength = static_cast<std::uint32_t>(blockBytes * options.playbackBlocks);
            attr.minreq = blockBytes;
            attr.prebuf = blockBytes;
            pa_stream_set_write_callback(s, &Impl::onWrite, this);
            pa_stream_set_underflow_callback(s, &Impl::onRanDryOrOverran, this);
            rc = pa_stream_connect_playback(s, options.sinkName.empty() ? nullptr : options.sinkName.c_str(),
                                            &attr, options.sinkName.empty() ? defaultFlags : flags,
                                            nullptr, nullptr);
        }
        bool ok = rc >= 0 && conn.wait([s] { return pa_stream_get_state(s) != PA_STREAM_CREATING; }) &&
                  pa_stream_get_state(s) == PA_STREAM_READY;
        if (!ok) {
            std::string reason = conn.lastError();
            std::string name = capture ? options.sourceName : options.sinkName;
            bool noDevice = pa_context_errno(conn.context()) == PA_ERR_NOENTITY;
            teardown();
            if (!conn.isReady()) throw AudioError(AudioError::Kind::serverUnavailable, "", reason);
            throw AudioError(noDevice ? AudioError::Kind::deviceNotFound : AudioError::Kind::streamFailed,
                             name, reason);
        }
        (capture ? sourceLabel : sinkLabel) = describeDevice(capture, s);
        return s;
    }

    // The description of the device the stream went to (its server name when there is none).
    std::string describeDevice(bool capture, pa_stream* s) {
        // Asks the stream instead of the options, since with an empty name only the server knows
        // which device was picked.
        const char* device = pa_stream_get_device_name(s);
        std::string name = device ? device : "";
        if (name.empty()) return capture ? "default input" : "default output";
        std::optional<RouteDevice> found;
        conn.await(capture ? pa_context_get_source_info_by_name(
                                 conn.context(), name.c_str(),
                                 [](pa_context*, const pa_source_info* i, int eol, void* ud) {
                                     readDevice(i, eol, ud);
                                 },
                                 &found)
                           : pa_context_get_sink_info_by_name(
                                 conn.context(), name.c_str(),
                                 [](pa_context*, const pa_sink_info* i, int eol, void* ud) {
                                     readDevice(i, eol, ud);
                                 },
                                 &found));
        // A lookup that finds nothing leaves the optional empty, and the server's name is used
        // instead.
        return found && !found->description.empty() ? found->description : name;
    }
};

// Uses a connection of its own, closed before returning. The server first names its defaults, then
// each name is looked up for its details.
DefaultRoute queryDefaultRoute(const PulseServerOptions& server) {
    PulseConnection conn(server);
    PulseConnection::Lock lock(conn);
    conn.ensureConnected();
    std::pair<std::string, std::string> names;
    bool answered = conn.await(pa_context_get_server_info(
        conn.context(),
        [](pa_context*, const pa_server_info* i, void* ud) {
            auto* n = static_cast<std::pair<std::string, std::string>*>(ud);
            // No info means the query failed; both names then stay empty.
            if (!i) return;
            n->first = i->default_source_name ? i->default_source_name : "";
            n->second = i->default_sink_name ? i->default_sink_name : "";
        },
        &names));
    if (!answered) conn.throwServerError("reading the server's defaults failed");
    DefaultRoute route;
    // An empty name is not looked up, so that side of the route stays without a value.
    if (!names.first.empty())
        conn.await(pa_context_get_source_info_by_name(
            conn.context(), names.first.c_str(),
            [](pa_context*, const pa_source_info* i, int eol, void* ud) { readDevice(i, eol, ud); },
            &route.source));
    if (!names.second.empty())
        conn.await(pa_context_get_sink_info_by_name(
            conn.context(), names.second.c_str(),
            [](pa_context*, const pa_sink_info* i, int eol, void* ud) { readDevice(i, eol, ud); },
            &route.sink));
    // The lookups' own results are ignored because a default device that is gone is a valid
    // answer. A connection lost on the way is not, and this check tells the two apart.
    if (!conn.isReady()) conn.throwServerError("reading the default devices failed");
    conn.disconnect();
    return route;
}

DuplexStream::DuplexStream(PulseServerOptions server) : impl_(std::make_unique<Impl>(std::move(server))) {}

// Must not run on the audio thread: stop() throws there, and an exception leaving a destructor
// ends the program.
DuplexStream::~DuplexStream() {
    stop();
    PulseConnection::Lock lock(impl_->conn);
    impl_->conn.disconnect();
}

void DuplexStream::start(const DuplexOptions& options, CaptureHandler onCapture, RenderHandler onRender,
                         ErrorHandler onError, DiscontinuityHandler onDiscontinuity) {
    if (impl_->conn.inLoopThread()) throw std::logic_error("DuplexStream::start on the audio thread");
    // Checked before stop(), so a call with bad arguments leaves a running pair untouched.
    if (options.blockFrames == 0 || options.sampleRate <= 0 || options.playbackBlocks == 0 || !onCapture ||
        !onRender)
        throw AudioError(AudioError::Kind::invalidArgument, "duplex options");
    stop();
    Impl& d = *impl_;
    PulseConnection::Lock lock(d.conn);
    d.conn.ensureConnected();
    // Everything the callbacks use is in place before the first stream opens, because the server
    // may ask for playback while open() is still waiting.
    d.options = options;
    d.onCapture = std::move(onCapture);
    d.onRender = std::move(onRender);
    d.onError = std::move(onError);
    d.onDiscontinuity = std::move(onDiscontinuity);
    d.captureBlock.assign(options.blockFrames, 0.0f);
    d.captureFill = 0;
    d.renderBlock.assign(options.blockFrames, 0.0f);
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(options.sampleRate), 1};
    // Playback first: its first blocks are rendered before the microphone hears anything.
    d.running = true;
    try {
        d.open(false, spec);
        d.open(true, spec);
    } catch (...) {
        // If the capture fails to open, the playback is already running and has to go too.
        d.teardown();
        throw;
    }
    // The queued playback blocks plus one block for the capture fragment: with the defaults, (3 +
    // 1) * 480 * 1000 / 48000 = 40 ms. Multiplying before dividing keeps the precision.
    d.latencyMs = static_cast<int>((options.playbackBlocks + 1) * options.blockFrames * 1000 /
                                   static_cast<std::size_t>(options.sampleRate));
    d.logger.info("Duplex audio started at " + std::to_string(options.sampleRate) + " Hz in blocks of " +
                  std::to_string(options.blockFrames) + " frames");
}

// Callbacks run with the loop locked, so holding the lock means none is halfway through, and
// teardown() removes them before it is released. The connection stays open for the next start().
void DuplexStream::stop() {
    Impl& d = *impl_;
    if (d.conn.inLoopThread()) throw std::logic_error("DuplexStream::stop on the audio thread");
    PulseConnection::Lock lock(d.conn);
    if (!d.record && !d.playback) return;
    d.teardown();
    d.logger.info("Duplex audio stopped");
}

bool DuplexStream::isRunning() const { return impl_->running; }

// Keeps the value of the last successful start() after a stop; 0 before the first.
int DuplexStream::bufferedLatencyMs() const {
    PulseConnection::Lock lock(impl_->conn);
    return impl_->latencyMs;
}

std::optional<int> DuplexStream::serverLatencyMs() const {
    Impl& d = *impl_;
    if (d.conn.inLoopThread()) throw std::logic_error("DuplexStream::serverLatencyMs on the audio thread");
    PulseConnection::Lock lock(d.conn);
    if (!d.running || !d.record || !d.playback) return std::nullopt;
    pa_usec_t total = 0;
    for (pa_stream* s : {d.playback, d.record}) {
        pa_usec_t usec = 0;
        int negative = 0;
        // Fails until the server has sent timing for this stream. Giving up entirely avoids
        // returning one side's latency as if it were the sum.
        if (pa_stream_get_latency(s, &usec, &negative) < 0) return std::nullopt;
        // A latency reported as negative counts as zero.
        if (!negative) total += usec;
    }
    // Microseconds to whole milliseconds, rounded down: 20400 + 12700 gives 33.
    return static_cast<int>(total / 1000);
}

}  // namespace velto::platform::audio
