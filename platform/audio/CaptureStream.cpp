/*
 * Records from a PulseAudio source and hands the audio to a handler in buffers of a fixed frame
 * count. start() looks the source up, connects a stream in its rate and channel count, waits until
 * it is ready and then sets `running`; until that point onRead() discards what arrives. From there
 * take() fills the buffer and deliver() runs the handler on the loop thread. A lost stream, server
 * or microphone goes through end(), which tears the stream down and reports the error on an
 * executor.
 */
#include "platform/audio/CaptureStream.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "runtime/Logger.h"
#include "runtime/MainExecutor.h"

namespace velto::platform::audio {

using pulse::PulseConnection;

struct CaptureStream::Impl {
    PulseConnection conn;
    rt::MainExecutor* executor;
    rt::Logger logger{"velto.platform.audio", "CaptureStream"};

    std::recursive_mutex handlerMutex;  // held while the buffer handler runs
    BufferHandler bufferHandler;
    std::mutex errorMutex;
    ErrorHandler errorHandler;

    std::atomic<bool> running{false};
    mutable std::mutex formatMutex;
    std::optional<AudioFormat> format;
    // Those of the last successful start(), for restart() to use again.
    CaptureOptions options;

    // Loop-locked state.
    pa_stream* stream = nullptr;
    // Refilled in place after each delivery, so a reference to it is good only until the handler
    // returns.
    PcmBuffer buffer;
    std::size_t frameBytes = 0;
    std::string deviceLabel;
    bool reading = false;      // inside the read callback
    bool stopPending = false;  // stop() was called from inside the buffer handler
    // The look-up of the source a default-following stream was moved to, and what it found.
    pa_operation* moveLookup = nullptr;
    std::optional<std::pair<bool, std::string>> movedTo;  // (a monitor, its label)

    Impl(PulseServerOptions server, rt::MainExecutor* e) : conn(std::move(server)), executor(e) {}

    // Cancelling keeps onMovedTo() from being called after a teardown, or with the answer to an
    // older move.
    void cancelMoveLookup() {
        if (!moveLookup) return;
        pa_operation_cancel(moveLookup);
        pa_operation_unref(moveLookup);
        moveLookup = nullptr;
    }

    void teardown() {
        cancelMoveLookup();
        if (!stream) return;
        // The callbacks hold a raw pointer to this object, so they are detached before the
        // disconnect, which brings one more state change. Frames in a partly filled buffer are not
        // delivered.
        pa_stream_set_moved_callback(stream, nullptr, nullptr);
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        stream = nullptr;
        running = false;
        std::lock_guard lock(formatMutex);
        format.reset();
    }

    void deliver() {
        {
            std::lock_guard lock(handlerMutex);
            if (bufferHandler) {
                // A std::exception is logged here so that it does not unwind through PulseAudio's
                // C code.
                try {
                    bufferHandler(buffer);
                } catch (const std::exception& e) {
                    logger.error("Capture buffer handler failed: " + rt::describe(e));
                }
            }
        }
        // Emptied even when there is no handler or it threw: with a full buffer take() could make
        // no progress.
        buffer.setFrameLength(0);
    }

    // Cuts the server's pieces into whole buffers. With 1024 frames per buffer and 300 already
    // held, a piece of 2500 frames delivers after 724, again after 1024 more, and keeps 752.
    // `running` is tested on each pass, so a stop() from the handler discards the rest.
    void take(const float* data, std::size_t frames) {
        int channels = buffer.channelCount();
        while (frames > 0 && running) {
            std::size_t n = buffer.appendInterleaved(data, frames);
            data += n * static_cast<std::size_t>(channels);
            frames -= n;
            if (buffer.frameLength() == buffer.frameCapacity()) deliver();
        }
    }

    static void onRead(pa_stream* s, std::size_t, void* ud) {
        auto* self = static_cast<Impl*>(ud);
        self->reading = true;
        // Until start() has finished (and after a stop from the handler) audio is dropped.
        for (;;) {
            std::size_t readable = pa_stream_readable_size(s);
            if (readable == 0 || readable == static_cast<std::size_t>(-1)) break;
            const void* data = nullptr;
            std::size_t bytes = 0;
            // Zero bytes mean there is nothing to read and nothing to drop. A hole has bytes but
            // no data, and must be dropped like audio for the loop to get past it.
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
            // A hole (no data) is skipped: its length says nothing trustworthy about time.
            if (data && self->running && !self->stopPending)
                self->take(static_cast<const float*>(data), bytes / self->frameBytes);
            pa_stream_drop(s);
            if (self->stopPending) break;
        }
        self->reading = false;
        if (self->stopPending) {
            self->stopPending = false;
            self->teardown();
        }
    }

    static void onState(pa_stream* s, void* ud) {
        auto* self = static_cast<Impl*>(ud);
        // Wakes start(), which waits for the stream to leave the CREATING state, so it comes
        // before the early returns.
        self->conn.signal();
        auto state = pa_stream_get_state(s);
        if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED) return;
        if (!self->running || s != self->stream) return;  // start() reports its own failures
        int code = pa_context_errno(self->conn.context());
        AudioError error(AudioError::Kind::streamFailed, self->deviceLabel, pa_strerror(code));
        // A lost connection outranks the stream's own code. On a ready connection, KILLED and
        // NOENTITY are taken to mean that the device has gone.
        if (!self->conn.isReady())
            error = AudioError(AudioError::Kind::serverUnavailable, "", pa_strerror(code));
        else if (code == PA_ERR_KILLED || code == PA_ERR_NOENTITY)
            error = AudioError(AudioError::Kind::deviceRemoved, self->deviceLabel);
        self->end(error);
    }

    // Loop locked: a running stream ended under the capture.
    void end(const AudioError& error) {
        logger.error("Capture stopped: " + error.description());
        // onRead() still uses the stream after the handler returns, so inside it the teardown is
        // left for its end.
        if (reading)
            stopPending = true;
        else
            teardown();
        report(error);
    }

    // The server moves a stream that follows the default source when its source goes: to the
    // next microphone, or with none left to the monitor of an output, whose recording would be
    // what the computer plays. Monitors are no inputs (none can be chosen or started from), so
    // that move ends the capture as the loss of its microphone. A few milliseconds of the
    // monitor may reach the handler before the look-up answers.
    static void onMoved(pa_stream* s, void* ud) {
        auto* self = static_cast<Impl*>(ud);
        if (s != self->stream || !self->running) return;
        self->cancelMoveLookup();
        self->movedTo.reset();
        self->moveLookup = pa_context_get_source_info_by_index(
            self->conn.context(), pa_stream_get_device_index(s), &Impl::onMovedTo, self);
    }

    // The answer comes in two calls: one with the source's details, then one with `eol` set, where
    // it is acted on. A failed look-up brings the second alone, and the capture carries on.
    static void onMovedTo(pa_context*, const pa_source_info* i, int eol, void* ud) {
        auto* self = static_cast<Impl*>(ud);
        if (eol == 0) {
            if (!i) return;
            std::string label = i->description ? i->description : "";
            if (label.empty() && i->name) label = i->name;
            self->movedTo.emplace(i->monitor_of_sink != PA_INVALID_INDEX, std::move(label));
            return;
        }
        // Forgotten before end(), whose teardown would otherwise release it a second time.
        pa_operation_unref(self->moveLookup);
        self->moveLookup = nullptr;
        auto found = std::exchange(self->movedTo, std::nullopt);
        if (!found || !self->running) return;
        if (found->first) {
            self->end(AudioError(AudioError::Kind::deviceRemoved, self->deviceLabel));
            return;
        }
        self->deviceLabel = found->second;  // a later loss names the device it is on now
        self->logger.info("Capture moved to " + rt::privateValue(self->deviceLabel));
    }

    void report(const AudioError& error) {
        ErrorHandler handler;
        {
            std::lock_guard lock(errorMutex);
            handler = errorHandler;
        }
        if (!handler) return;
        auto deliver = [handler, error] { handler(error); };
        if (executor)
            executor->post(deliver);
        else if (!rt::MainExecutor::postToShared(deliver))
            deliver();
    }
};

namespace {
// Holds copies, because the strings in PulseAudio's source info last only as long as the callback.
struct SourceQuery {
    bool found = false;
    std::string name;
    std::string description;
    pa_sample_spec spec{};
    pa_channel_map map{};
};
}  // namespace

CaptureStream::CaptureStream(PulseServerOptions server, rt::MainExecutor* executor)
    : impl_(std::make_shared<Impl>(std::move(server), executor)) {}

CaptureStream::~CaptureStream() {
    PulseConnection::Lock lock(impl_->conn);
    impl_->stopPending = false;
    impl_->teardown();
    impl_->conn.disconnect();
}

// Waits while the handler is running on the loop thread, so another thread that replaces it knows
// the old one has returned.
void CaptureStream::setBufferHandler(BufferHandler handler) {
    std::lock_guard lock(impl_->handlerMutex);
    impl_->bufferHandler = std::move(handler);
}

void CaptureStream::setErrorHandler(ErrorHandler handler) {
    std::lock_guard lock(impl_->errorMutex);
    impl_->errorHandler = std::move(handler);
}

// Connects ahead of time without making a stream, so nothing is recorded yet.
void CaptureStream::prepare() {
    if (impl_->conn.inLoopThread()) throw std::logic_error("CaptureStream::prepare on the capture thread");
    PulseConnection::Lock lock(impl_->conn);
    impl_->conn.ensureConnected();
}

// Blocks until the server has answered and the stream is ready. Those answers arrive on the loop
// thread, which would wait for itself if it called this.
AudioFormat CaptureStream::start(const CaptureOptions& options) {
    if (impl_->conn.inLoopThread())
        throw std::logic_error("CaptureStream::start on the capture thread");
    if (options.framesPerBuffer == 0)
        throw AudioError(AudioError::Kind::invalidArgument, "framesPerBuffer", "0");
    // Comes after the argument check, so a zero buffer size leaves a running capture alone. A
    // failure further down leaves none running.
    stop();
    Impl& d = *impl_;
    PulseConnection::Lock lock(d.conn);
    d.conn.ensureConnected();

    const char* lookup = options.sourceName.empty() ? "@DEFAULT_SOURCE@" : options.sourceName.c_str();
    std::string label = options.sourceName.empty() ? "default input" : options.sourceName;
    SourceQuery q;
    auto* op = pa_context_get_source_info_by_name(
        d.conn.context(), lookup,
        [](pa_context*, const pa_source_info* i, int eol, void* ud) {
            auto* q = static_cast<SourceQuery*>(ud);
            if (eol != 0 || !i) return;
            q->found = true;
            q->name = i->name ? i->name : "";
            q->description = i->description ? i->description : "";
            q->spec = i->sample_spec;
            q->map = i->channel_map;
        },
        &q);
    bool answered = d.conn.await(op);
    // Asked first, so that a lost server is not reported as a missing device.
    if (!d.conn.isReady()) d.conn.throwServerError("looking up the input failed");
    if (!answered || !q.found) throw AudioError(AudioError::Kind::deviceNotFound, label);

    // Takes the source's own rate and channel count, which spares a conversion of either. A 16-bit
    // stereo source at 44100 Hz is recorded as 44100 Hz stereo float, 8 bytes a frame.
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, q.spec.rate, q.spec.channels};
    pa_channel_map map = q.map;
    if (!pa_channel_map_valid(&map) || map.channels != spec.channels)
        pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    d.frameBytes = pa_frame_size(&spec);
    AudioFormat format{static_cast<double>(spec.rate), spec.channels};

    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "production");
    d.stream = pa_stream_new_with_proplist(d.conn.context(), "Velto capture", &spec, &map, props);
    pa_proplist_free(props);
    if (!d.stream) d.conn.throwServerError("creating the capture stream failed");
    pa_stream_set_state_callback(d.stream, &Impl::onState, &d);
    pa_stream_set_read_callback(d.stream, &Impl::onRead, &d);
    if (options.sourceName.empty()) pa_stream_set_moved_callback(d.stream, &Impl::onMoved, &d);

    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    // Asks for one buffer at a time: 1024 stereo frames are 8192 bytes. take() also copes with
    // pieces of other sizes.
    attr.fragsize = static_cast<std::uint32_t>(options.framesPerBuffer * d.frameBytes);
    // A source chosen by name must not be swapped for another, so losing it ends the stream. One
    // that follows the default may move, and onMoved() then checks where it went.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                (options.sourceName.empty() ? 0 : PA_STREAM_DONT_MOVE));
    const char* device = options.sourceName.empty() ? nullptr : q.name.c_str();
    bool ok = pa_stream_connect_record(d.stream, device, &attr, flags) >= 0 &&
              d.conn.wait([&d] { return pa_stream_get_state(d.stream) != PA_STREAM_CREATING; }) &&
              pa_stream_get_state(d.stream) == PA_STREAM_READY;
    // (The stream cannot go away meanwhile: buffers reach no handler before `running`.)
    if (!ok) {
        std::string reason = d.conn.lastError();
        d.teardown();
        if (!d.conn.isReady()) throw AudioError(AudioError::Kind::serverUnavailable, "", reason);
        throw AudioError(AudioError::Kind::streamFailed, label, reason);
    }

    d.deviceLabel = q.description.empty() ? q.name : q.description;
    d.buffer = PcmBuffer(format, options.framesPerBuffer);
    d.stopPending = false;
    d.options = options;
    {
        std::lock_guard flock(d.formatMutex);
        d.format = format;
    }
    // Set last: from here onRead() passes audio to take(), which needs the buffer made above, and
    // onState() treats a failure as the end of a capture.
    d.running = true;
    d.logger.info("Capture started at " + std::to_string(spec.rate) + " Hz, " +
                  std::to_string(spec.channels) + " channels from " + rt::privateValue(d.deviceLabel));
    return format;
}

// From another thread the lock waits for a running handler, so none runs once this returns. From
// inside the handler the stream is still in use: `running` goes false at once, and onRead() tears
// down when the handler has returned.
void CaptureStream::stop() {
    Impl& d = *impl_;
    PulseConnection::Lock lock(d.conn);
    if (!d.stream) return;
    if (d.conn.inLoopThread() && d.reading) {
        d.stopPending = true;  // torn down when the read callback unwinds
        d.running = false;
        return;
    }
    d.teardown();
    d.logger.info("Capture stopped");
}

// The lock is released before start(), which takes it itself. With no source name, the default is
// looked up anew and may be another device.
AudioFormat CaptureStream::restart() {
    CaptureOptions options;
    {
        PulseConnection::Lock lock(impl_->conn);
        options = impl_->options;
    }
    return start(options);
}

bool CaptureStream::isRunning() const { return impl_->running; }

// Empty before the first start and after a teardown. After a stop() from inside the handler it
// keeps its value until the read callback ends.
std::optional<AudioFormat> CaptureStream::format() const {
    std::lock_guard lock(impl_->formatMutex);
    return impl_->format;
}

}  // namespace velto::platform::audio
