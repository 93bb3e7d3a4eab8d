/*
 * Plays a decoded audio file through a PulseAudio stream, at the pace of the server's requests.
 * onWrite() asks produce() for frames; that empties `pending` and has pump() refill it from the
 * decoder, through the tempo changer when the rate is not 1. A seek or a rate change drops the
 * stream and begins a new run at a file position, so heard time maps to file time by one origin
 * and one rate. Commands and stream callbacks share this state under the mainloop lock, while the
 * two event handlers have their own mutex.
 */
#include "platform/audio/AudioPlayer.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/audio/TempoChanger.h"
#include "platform/audio/ffmpeg/Decoder.h"
#include "runtime/Logger.h"
#include "runtime/MainExecutor.h"

namespace velto::platform::audio {

using pulse::PulseConnection;

namespace {
constexpr std::size_t kBlockFrames = 4096;
// Used as the target buffer length: at 48 kHz in stereo, 7200 frames of 8 bytes, or 57600 bytes.
constexpr pa_usec_t kTargetLatency = 150 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kStartLatency = 20 * PA_USEC_PER_MSEC;
}  // namespace

struct AudioPlayer::Impl {
    PulseConnection conn;
    rt::MainExecutor* executor;
    std::string sinkName;
    rt::Logger logger{"velto.platform.audio", "AudioPlayer"};

    std::mutex handlersMutex;
    std::function<void()> endHandler;
    std::function<void(const AudioError&)> errorHandler;

    // Loop-locked state.
    std::unique_ptr<ffmpeg::Decoder> decoder;
    AudioFormat format;
    double length = 0;  // seconds
    // The last position read off a live stream: a failed stream tells no time.
    mutable double lastHeard = 0;
    double playbackRate = 1.0;
    bool playing = false;
    bool ended = false;
    pa_stream* stream = nullptr;
    std::size_t frameBytes = 0;

    // The current run of audio: from `origin` seconds of the file at `sessionRate`.
    double origin = 0;
    double sessionRate = 1.0;
    std::optional<TempoChanger> tempo;  // none at rate 1
    std::vector<float> block;            // decoded, for the tempo changer
    bool pipelineDone = false;
    bool draining = false;
    // Counts frames after the tempo change, as the stream's clock does, so watchForEnd() can
    // compare the two without the rate.
    std::int64_t framesWritten = 0;  // to the current stream
    pa_time_event* endTimer = nullptr;
    std::vector<float> pending;  // interleaved, ready for the stream
    // Counted in samples, not frames.
    std::size_t pendingOffset = 0;

    Impl(PulseServerOptions server, rt::MainExecutor* e, std::string sink)
        : conn(std::move(server)), executor(e), sinkName(std::move(sink)) {}

    // Tries the given executor, then the shared one, and otherwise runs `fn` on the calling
    // thread, which may be the loop thread with its lock held.
    void post(std::function<void()> fn) {
        if (executor)
            executor->post(std::move(fn));
        else if (!rt::MainExecutor::postToShared(fn))
            fn();
    }

    void reportError(const AudioError& error) {
        logger.error("Playback stopped: " + error.description());
        std::function<void(const AudioError&)> handler;
        {
            std::lock_guard lock(handlersMutex);
            // Copied so that the mutex is free before the handler runs; a handler run in place can
            // then set a new one.
            handler = errorHandler;
        }
        if (handler) post([handler, error] { handler(error); });
    }

    // --- the decoding pipeline -------------------------------------------------------------

    void buildTempo() {
        tempo.reset();
        if (playbackRate != 1.0) tempo.emplace(playbackRate, format);
    }

    void resetPipeline(double at) {
        // Done first so that, if it throws, the origin, rate and pending audio are still those of
        // the old run.
        decoder->seek(at);
        origin = lastHeard = at;
        sessionRate = playbackRate;
        buildTempo();
        pipelineDone = draining = false;
        pending.clear();
        pendingOffset = 0;
    }

    // Adds at least one block to `pending`, or marks the pipeline done.
    void pump() {
        std::size_t channels = static_cast<std::size_t>(format.channelCount);
        if (!tempo) {
            std::size_t at = pending.size();
            // Grown by a whole block so the decoder writes straight into the tail, then cut to
            // what it delivered. Zero frames mean the end of the file.
            pending.resize(at + kBlockFrames * channels);
            std::size_t n = decoder->readInterleaved(pending.data() + at, kBlockFrames);
            pending.resize(at + n * channels);
            if (n == 0) pipelineDone = true;
            return;
        }
        // A pull may need several blocks before it yields output. At the end of the file finish()
        // takes the place of push(), and the pulling goes on, so that what the changer still holds
        // comes out before it reports `ended`.
        for (;;) {
            switch (tempo->pull(pending)) {
                case TempoChanger::Output::appended:
                    return;
                case TempoChanger::Output::ended:
                    pipelineDone = true;
                    return;
                case TempoChanger::Output::needsInput:
                    break;
            }
            block.resize(kBlockFrames * channels);
            std::size_t n = decoder->readInterleaved(block.data(), kBlockFrames);
            if (n == 0)
                tempo->finish();
            else
                tempo->push(block.data(), n);
        }
    }

    // Returns fewer than `frames` only when the file is used up. At rate 1, a request for 6000
    // frames with nothing pending takes a full block of 4096, then 1904 of the next, and leaves
    // 2192 for the following call.
    std::size_t produce(float* out, std::size_t frames) {
        std::size_t channels = static_cast<std::size_t>(format.channelCount);
        std::size_t filled = 0;
        while (filled < frames) {
            std::size_t ready = (pending.size() - pendingOffset) / channels;
            if (ready == 0) {
                pending.clear();
                pendingOffset = 0;
                if (pipelineDone) break;
                pump();
                continue;
            }
            std::size_t n = std::min(ready, frames - filled);
            std::copy_n(pending.data() + pendingOffset, n * channels, out + filled * channels);
            pendingOffset += n * channels;
            filled += n;
        }
        return filled;
    }

    // --- the playback stream ---------------------------------------------------------------

    void teardownStream() {
        stopEndTimer();
        if (!stream) return;
        pa_stream_set_write_callback(stream, nullptr, nullptr);
        if (pa_stream_get_state(stream) == PA_STREAM_CREATING) {
            // The server has not answered its creation: a disconnect now is refused, and the
            // stream would come up afterwards, silent and uncorked, for as long as the
            // connection lasts. It is disconnected once the answer is in.
            pa_stream_set_state_callback(stream, &Impl::onAbandonedState, nullptr);
            stream = nullptr;
            return;
        }
        // Detached first, because the disconnect brings one more state change, which could arrive
        // when this object is already gone.
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        stream = nullptr;
    }

    // Loop thread: a stream given up while it was being made; it holds no pointer to the player.
    static void onAbandonedState(pa_stream* s, void*) {
        auto state = pa_stream_get_state(s);
        if (state == PA_STREAM_CREATING || state == PA_STREAM_UNCONNECTED) return;
        // Detached before the disconnect, so the TERMINATED state that follows cannot run this
        // again and drop the reference twice.
        pa_stream_set_state_callback(s, nullptr, nullptr);
        if (state == PA_STREAM_READY) pa_stream_disconnect(s);
        pa_stream_unref(s);
    }

    // Returns while the server is still setting the stream up: a later failure arrives in
    // onState(), and requests for audio in onWrite(). The pipeline must already stand where
    // playing is to begin.
    void createStream() {
        conn.ensureConnected();
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(format.sampleRate),
                            static_cast<std::uint8_t>(format.channelCount)};
        pa_channel_map map;
        pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_WAVEEX);
        frameBytes = pa_frame_size(&spec);
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "music");
        framesWritten = 0;
        stream = pa_stream_new_with_proplist(conn.context(), "Velto playback", &spec, &map, props);
        pa_proplist_free(props);
        if (!stream) conn.throwServerError("creating the playback stream failed");
        pa_stream_set_write_callback(stream, &Impl::onWrite, this);
        pa_stream_set_state_callback(stream, &Impl::onState, this);
        pa_buffer_attr attr;
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kTargetLatency, &spec));
        // Start as soon as a little is buffered: with the default (a full buffer) the server's
        // first, smaller request can leave the stream waiting to start.
        attr.prebuf = static_cast<std::uint32_t>(pa_usec_to_bytes(kStartLatency, &spec));
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(-1);
        // Interpolation and automatic updates keep pa_stream_get_time() moving between the
        // server's timing reports; position() and watchForEnd() rely on that.
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                                    PA_STREAM_AUTO_TIMING_UPDATE);
        if (pa_stream_connect_playback(stream, sinkName.empty() ? nullptr : sinkName.c_str(), &attr, flags,
                                       nullptr, nullptr) < 0) {
            std::string reason = conn.lastError();
            teardownStream();
            throw AudioError(AudioError::Kind::streamFailed, sinkName, reason);
        }
    }

    // The server asks again only once the buffer has drained further, so the whole request is
    // filled now: a write buffer holds at most one memory block (64 KiB), less than a request
    // of a wide or fast stream (96 kHz, six channels), which would otherwise starve.
    static void onWrite(pa_stream* s, std::size_t bytes, void* ud) {
        auto* self = static_cast<Impl*>(ud);
        // For example, 150 ms at 96 kHz in six channels are 14400 frames of 24 bytes, 345600 bytes
        // in all, so at least six passes of 64 KiB.
        while (bytes >= self->frameBytes) {
            if (s != self->stream || self->draining) return;
            void* data = nullptr;
            std::size_t room = bytes;
            if (pa_stream_begin_write(s, &data, &room) < 0 || !data) return;
            std::size_t frames = room / self->frameBytes;
            std::size_t n = 0;
            try {
                n = self->produce(static_cast<float*>(data), frames);
            } catch (const AudioError& e) {
                pa_stream_cancel_write(s);
                self->stopOnError(e);
                return;
            }
            if (n > 0) {
                pa_stream_write(s, data, n * self->frameBytes, nullptr, 0, PA_SEEK_RELATIVE);
                self->framesWritten += static_cast<std::int64_t>(n);
            } else {
                pa_stream_cancel_write(s);
            }
            // Fewer frames than asked for means the file is used up. If its last frames fill the
            // buffer exactly, the next pass or request gets 0 and starts the drain.
            if (self->pipelineDone && n < frames) {
                self->startDrain();
                return;
            }
            if (n == 0) return;
            bytes -= std::min(bytes, n * self->frameBytes);
        }
    }

    // Everything is written: the end comes when the stream has played it. A drain request
    // answers only after the server's rewind buffer has emptied too (up to seconds late on
    // some sinks), so the end is also watched on the stream's own clock.
    void startDrain() {
        draining = true;
        // A file shorter than the prebuffer would otherwise never start.
        if (auto* op = pa_stream_trigger(stream, nullptr, nullptr)) pa_operation_unref(op);
        // Letting go of the operation does not cancel it. Whichever comes first, its answer or the
        // clock, calls finish(), which drops both stream and timer, so the end is reported once.
        if (auto* op = pa_stream_drain(stream, &Impl::onDrained, this)) pa_operation_unref(op);
        watchForEnd();
    }

    void stopEndTimer() {
        if (!endTimer) return;
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(conn.mainloop());
        api->time_free(endTimer);
        endTimer = nullptr;
    }

    // Loop locked: finishes when the stream has played all it was given, else checks again
    // when it should have. A corked stream is checked again when it is uncorked.
    void watchForEnd() {
        stopEndTimer();
        if (!stream || !draining || pa_stream_is_corked(stream) == 1) return;
        pa_usec_t heard = 0;
        if (pa_stream_get_time(stream, &heard) < 0) heard = 0;
        // 480000 frames at 48 kHz are 10 s: with 9.9 s heard the timer is set for 100 ms, and with
        // 9.999 s heard the rest is within the 2 ms margin and playback finishes.
        auto total = static_cast<pa_usec_t>(static_cast<double>(framesWritten) * PA_USEC_PER_SEC / format.sampleRate);
        if (heard + 2 * PA_USEC_PER_MSEC >= total) {
            finish();
            return;
        }
        // The 10 ms floor keeps a clock that stalls just short of the end from waking the loop
        // without pause. The unsigned difference cannot wrap, as `heard` is below `total` here.
        pa_usec_t wait = std::max<pa_usec_t>(total - heard, 10 * PA_USEC_PER_MSEC);
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(conn.mainloop());
        struct timeval tv;
        pa_gettimeofday(&tv);
        pa_timeval_add(&tv, wait);
        endTimer = api->time_new(
            api, &tv,
            [](pa_mainloop_api* a, pa_time_event* e, const struct timeval*, void* ud) {
                auto* self = static_cast<Impl*>(ud);
                // Freed and forgotten before watchForEnd(), whose stopEndTimer() would otherwise
                // free it a second time.
                if (e == self->endTimer) {
                    a->time_free(e);
                    self->endTimer = nullptr;
                }
                self->watchForEnd();
            },
            this);
    }

    static void onDrained(pa_stream* s, int success, void* ud) {
        auto* self = static_cast<Impl*>(ud);
        // A failed drain can be ignored because the timer still watches for the end.
        if (!success || s != self->stream) return;
        self->finish();
    }

    // Loop locked. The state is settled before the handler is posted. With the stream gone,
    // `ended` is what makes position() give the full length and the next play() start from 0.
    void finish() {
        teardownStream();
        playing = false;
        ended = true;
        std::function<void()> handler;
        {
            std::lock_guard lock(handlersMutex);
            handler = endHandler;
        }
        logger.debug("Playback reached the end");
        if (handler) post(handler);
    }

    static void onState(pa_stream* s, void* ud) {
        auto* self = static_cast<Impl*>(ud);
        auto state = pa_stream_get_state(s);
        if (s != self->stream || (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED)) return;
        int code = pa_context_errno(self->conn.context());
        self->stopOnError(self->conn.isReady()
                              ? AudioError(AudioError::Kind::streamFailed, self->sinkName, pa_strerror(code))
                              : AudioError(AudioError::Kind::serverUnavailable, "", pa_strerror(code)));
    }

    // Loop locked. Keeps the position heard so far.
    void stopOnError(const AudioError& error) {
        origin = position();
        teardownStream();
        playing = false;
        // The decoder has read ahead by the buffered audio, so it is set back to what was heard
        // and a later play() goes on from there. A second failure here is swallowed, and the first
        // one is reported.
        try {
            if (decoder) resetPipeline(origin);
        } catch (const AudioError&) {
        }
        reportError(error);
    }

    // Turns heard time into file time: an origin of 30 s with 4 s heard at rate 1.5 gives 36 s.
    // Until the stream has its first timing, `lastHeard` serves, which resetPipeline() set to the
    // origin. Without a stream, the origin itself is the position.
    double position() const {
        if (!decoder) return 0;
        if (ended) return length;
        double at = origin;
        pa_usec_t heard = 0;
        if (stream && pa_stream_get_time(stream, &heard) >= 0)
            at = origin + static_cast<double>(heard) / PA_USEC_PER_SEC * sessionRate;
        else if (stream)
            at = lastHeard;
        at = length > 0 ? std::clamp(at, origin, length) : at;
        if (stream) lastHeard = at;
        return at;
    }

    void cork(bool paused) {
        if (auto* op = pa_stream_cork(stream, paused ? 1 : 0, nullptr, nullptr)) pa_operation_unref(op);
    }

    // Loop locked: plays from `at` (a fresh stream, so the heard time restarts at 0).
    void restartAt(double at) {
        teardownStream();
        ended = false;
        resetPipeline(at);
        // While paused no stream is made; play() creates it later from the pipeline set up here.
        if (playing) createStream();
    }
};

AudioPlayer::AudioPlayer(PulseServerOptions server, rt::MainExecutor* executor, std::string sinkName)
    : impl_(std::make_shared<Impl>(std::move(server), executor, std::move(sinkName))) {}

// The lock keeps callbacks out while the stream and timer let go of their pointers to Impl. An
// event already posted holds its own copy of the handler and can still arrive afterwards.
AudioPlayer::~AudioPlayer() {
    PulseConnection::Lock lock(impl_->conn);
    impl_->teardownStream();
    impl_->conn.disconnect();
}

void AudioPlayer::load(const std::filesystem::path& path) {
    if (impl_->conn.inLoopThread()) throw std::logic_error("AudioPlayer::load on the audio thread");
    // Opened before the lock is taken, so the file now playing goes on being fed meanwhile, and an
    // unreadable one throws with nothing changed.
    auto decoder = std::make_unique<ffmpeg::Decoder>(path, DecodeOptions{});
    // Wider layouts than a PulseAudio stream carries are mixed to stereo.
    if (decoder->sourceFormat().channelCount > static_cast<int>(PA_CHANNELS_MAX))
        decoder = std::make_unique<ffmpeg::Decoder>(path, DecodeOptions{std::nullopt, 2});
    Impl& d = *impl_;
    PulseConnection::Lock lock(d.conn);
    // Comes before the teardown, so a failure to connect throws while the old file is still in
    // place.
    d.conn.ensureConnected();
    d.teardownStream();
    d.decoder = std::move(decoder);
    d.format = d.decoder->outputFormat();
    d.length = d.decoder->duration();
    d.playing = false;
    d.ended = false;
    // Needs the new decoder and format, and carries the current rate over to the new file.
    d.resetPipeline(0);
}

void AudioPlayer::unload() {
    PulseConnection::Lock lock(impl_->conn);
    impl_->teardownStream();
    impl_->tempo.reset();
    impl_->decoder.reset();
    impl_->playing = false;
    impl_->ended = false;
    impl_->origin = 0;
    impl_->length = 0;
}

bool AudioPlayer::isLoaded() const {
    PulseConnection::Lock lock(impl_->conn);
    return impl_->decoder != nullptr;
}

void AudioPlayer::play() {
    Impl& d = *impl_;
    PulseConnection::Lock lock(d.conn);
    if (!d.decoder || d.playing) return;
    try {
        // Set before restartAt(), which makes a stream only while playing.
        d.playing = true;
        if (d.ended) {
            d.restartAt(0);
        } else if (d.stream) {
            d.cork(false);
            // pause() stopped the end timer, so a stream that was already draining has to be
            // watched again.
            d.watchForEnd();
        } else {
            // There is no stream after a load, a paused seek or an error, but the pipeline already
            // stands at its position.
            d.createStream();
        }
    } catch (const AudioError& e) {
        d.stopOnError(e);
    }
}

// Corking keeps the stream with its buffered audio and its clock, so play() goes on where it left
// off.
void AudioPlayer::pause() {
    Impl& d = *impl_;
    PulseConnection::Lock lock(d.conn);
    if (!d.playing) return;
    d.playing = false;
    if (d.stream) {
        d.cork(true);
        d.stopEndTimer();
    }
}

void AudioPlayer::seek(double seconds) {
    Impl& d = *impl_;
    PulseConnection::Lock lock(d.conn);
    if (!d.decoder) return;
    // Written this way round so that NaN becomes 0 too.
    if (!(seconds >= 0)) seconds = 0;
    if (d.length > 0) seconds = std::min(seconds, d.length);
    try {
        d.restartAt(seconds);
    } catch (const AudioError& e) {
        d.stopOnError(e);
    }
}

// Audio buffered at the old rate is thrown away, and playing restarts at the position heard. From
// an origin of 10 s with 5 s heard at rate 1, a change to rate 2 makes the origin 15, and after 3
// more seconds the position is 21.
void AudioPlayer::setRate(double rate) {
    if (!(rate >= minimumRate)) rate = minimumRate;
    rate = std::min(rate, maximumRate);
    Impl& d = *impl_;
    PulseConnection::Lock lock(d.conn);
    if (rate == d.playbackRate) return;
    double at = d.position();
    d.playbackRate = rate;
    // After the end the rate is just stored, because a restart would clear `ended`. The next
    // play() applies it.
    if (!d.decoder || d.ended) return;
    try {
        d.restartAt(at);
    } catch (const AudioError& e) {
        d.stopOnError(e);
    }
}

double AudioPlayer::rate() const {
    PulseConnection::Lock lock(impl_->conn);
    return impl_->playbackRate;
}

bool AudioPlayer::isPlaying() const {
    PulseConnection::Lock lock(impl_->conn);
    return impl_->playing;
}

double AudioPlayer::currentTime() const {
    PulseConnection::Lock lock(impl_->conn);
    return impl_->position();
}

double AudioPlayer::duration() const {
    PulseConnection::Lock lock(impl_->conn);
    return impl_->length;
}

// Needs no loop lock, so it does not wait for decoding in a callback. An event already posted
// keeps the old handler.
void AudioPlayer::setEndHandler(std::function<void()> handler) {
    std::lock_guard lock(impl_->handlersMutex);
    impl_->endHandler = std::move(handler);
}

void AudioPlayer::setErrorHandler(std::function<void(const AudioError&)> handler) {
    std::lock_guard lock(impl_->handlersMutex);
    impl_->errorHandler = std::move(handler);
}

}  // namespace velto::platform::audio
