/*
 * Turns the recorder's published levels, duration and errors and its captured buffers into one
 * stream of events, and wraps the recorder's operations as a set of callable functions with live,
 * preview and test versions. Levels and duration pass through a throttle on the main executor,
 * while buffers are copied on the thread that delivers them; both meet in a lock-guarded holder of
 * the current stream's continuation. A start runs in three steps, prepare, open the input and
 * finish, so that the middle one can stay off the main thread. Each start or stop closes the
 * stream before it, logs its buffer counts and drops its observers.
 */
#include "Velto/Audio/AudioClient.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "Velto/Audio/AudioPermissions.h"
#include "Velto/Audio/AudioSupport.h"
#include "runtime/Dependencies.h"
#include "runtime/MainActor.h"

namespace velto {

using platform::audio::PcmBuffer;

namespace {

// Delivers the first value at once, then at most one value per interval: the latest of each
// interval. Main thread only.
template <class T>
class Throttle : public std::enable_shared_from_this<Throttle<T>> {
public:
    Throttle(rt::MainExecutor* executor, rt::Duration interval, std::function<void(const T&)> out)
        : executor_(executor), interval_(interval), out_(std::move(out)) {}

    // With a 50 ms interval and values at 0, 10, 30 and 120 ms, the first goes out at once, the
    // second is overwritten by the third, which goes out at 50 ms, and the window that then opens
    // closes empty at 100 ms. The value at 120 ms therefore goes out at once again.
    void send(const T& value) {
        if (cancelled_) return;
        if (!windowOpen_) {
            out_(value);
            openWindow();
        } else {
            pending_ = value;
        }
    }

    // Final: a value still pending is discarded, not delivered, and later sends are ignored.
    void cancel() {
        cancelled_ = true;
        pending_.reset();
        if (timer_) timer_->cancel();
        timer_.reset();
    }

private:
    void openWindow() {
        windowOpen_ = true;
        // The timer holds the throttle weakly, so a running window does not keep it alive. This
        // needs an instance owned by a shared_ptr: otherwise the weak pointer is empty and the
        // window would never close.
        std::weak_ptr<Throttle> weak = this->weak_from_this();
        timer_ = executor_->postAfter(interval_, [weak] {
            if (auto self = weak.lock()) self->closeWindow();
        });
    }

    void closeWindow() {
        timer_.reset();
        if (cancelled_) return;
        if (pending_) {
            // The value is taken out before the callback runs, and the window still counts as
            // open, so a value sent from within the callback waits for the next window and is not
            // lost.
            T value = std::move(*pending_);
            pending_.reset();
            out_(value);
            openWindow();
        } else {
            windowOpen_ = false;
        }
    }

    rt::MainExecutor* executor_;
    rt::Duration interval_;
    std::function<void(const T&)> out_;
    // Filled only while a window is open; holds the newest value of that window.
    std::optional<T> pending_;
    // Stays true across back-to-back windows and turns false only when one ends with nothing
    // pending.
    bool windowOpen_ = false;
    bool cancelled_ = false;
    std::shared_ptr<rt::TimerHandle> timer_;
};

// The returned subscription owns both the observation and the throttle. Cancelling it stops the
// source first, so nothing new reaches the throttle while its pending value and timer are dropped.
template <class T>
rt::Subscription observeThrottled(Published<T>& property, rt::MainExecutor* executor,
                                  rt::Duration interval, std::function<void(const T&)> out) {
    auto throttle = std::make_shared<Throttle<T>>(executor, interval, std::move(out));
    auto observation = std::make_shared<rt::Subscription>(
        property.observe([throttle](const T& v) { throttle->send(v); }));
    return rt::Subscription([observation, throttle] {
        observation->cancel();
        throttle->cancel();
    });
}

}  // namespace

// ---- ContinuationHolder ----

ContinuationHolder::ContinuationHolder(Copier copy)
    : copy_(std::move(copy)), logger_(applicationLogSubsystem(), "AudioClient") {}

void ContinuationHolder::setContinuation(AudioEventStream::Continuation continuation) {
    std::lock_guard lock(lock_);
    continuation_ = std::move(continuation);
}

bool ContinuationHolder::hasContinuation() const {
    std::lock_guard lock(lock_);
    return continuation_.has_value();
}

void ContinuationHolder::yield(AudioEvent event) {
    std::optional<AudioEventStream::Continuation> continuation;
    {
        std::lock_guard lock(lock_);
        // The continuation is copied out under the lock and used after it is released, so a slow
        // yield cannot hold up the other thread, and code it runs may call the holder without
        // deadlocking on the non-recursive mutex.
        continuation = continuation_;
    }
    if (continuation) continuation->yield(std::move(event));
}

// The copy is made before looking for a stream, so a buffer that arrives when none is open is
// still copied and counted as processed, though it is yielded to no one.
void ContinuationHolder::yieldBuffer(const PcmBuffer& buffer) {
    auto copy = copy_(buffer);
    if (!copy) {
        recordDroppedBuffer();
        return;
    }
    std::optional<AudioEventStream::Continuation> continuation;
    {
        std::lock_guard lock(lock_);
        continuation = continuation_;
    }
    if (continuation)
        continuation->yield(AudioEvent{AudioEvent::buffer{
            AudioBufferData{std::make_shared<const PcmBuffer>(std::move(*copy))}}});
    std::lock_guard lock(lock_);
    ++processedBufferCount_;
}

void ContinuationHolder::recordDroppedBuffer() {
    std::int64_t total;
    {
        std::lock_guard lock(lock_);
        total = ++droppedBufferCount_;
    }
    // Logs drops 1, 10, 20, 30 and so on, so a run of failures does not flood the log. The count
    // starts again at zero after logBufferStats.
    if (total == 1 || total % 10 == 0)
        logger_.error("⚠️ Audio buffer copy failed (total dropped: " + std::to_string(total) +
                      ")");
}

void ContinuationHolder::logBufferStats() {
    std::int64_t processed, dropped;
    {
        // Reading and zeroing under one lock keeps a buffer counted meanwhile by the capture
        // thread from being lost between the two.
        std::lock_guard lock(lock_);
        processed = processedBufferCount_;
        dropped = droppedBufferCount_;
        processedBufferCount_ = 0;
        droppedBufferCount_ = 0;
    }
    // With nothing counted there is no line, so the call in prepareStart stays silent after a stop
    // that has already logged. Otherwise 97 processed and 3 dropped give a total of 100 and a rate
    // of 3.0%.
    if (processed < 1 && dropped < 1) return;
    std::int64_t total = processed + dropped;
    double rate =
        total > 0 ? static_cast<double>(dropped) / static_cast<double>(total) * 100.0 : 0.0;
    logger_.info("📊 Recording buffer stats: processed=" + std::to_string(processed) +
                 ", dropped=" + std::to_string(dropped) + ", total=" + std::to_string(total) +
                 ", dropRate=" + formatFixed(rate, 1) + "%");
    if (dropped > 0)
        logger_.error(
            "⚠️ " + std::to_string(dropped) +
            " audio buffers were dropped due to copy failures - this may cause transcription gaps");
}

void ContinuationHolder::finishContinuation() {
    std::optional<AudioEventStream::Continuation> continuation;
    {
        std::lock_guard lock(lock_);
        continuation = std::move(continuation_);
        // Moving from an optional leaves it engaged, so without the reset hasContinuation would
        // still return true and later yields would use a moved-from continuation. A second finish
        // finds nothing and does nothing.
        continuation_.reset();
    }
    if (continuation) continuation->finish();
}

// ---- AudioRecorderActor ----

AudioRecorderActor::AudioRecorderActor(std::shared_ptr<AudioRecorder> recorder,
                                       std::shared_ptr<ContinuationHolder> holder,
                                       rt::MainExecutor* executor)
    : recorder_(std::move(recorder)),
      continuationHolder_(std::move(holder)),
      executor_(executor ? executor : rt::MainExecutor::shared()),
      logger_(applicationLogSubsystem(), "AudioClient") {
    // Both throttles post their timers on this executor, so an actor cannot work without one:
    // either it is passed in, or the shared one must be set beforehand.
    if (!executor_) throw std::logic_error("AudioRecorderActor needs a main executor");
}

AudioRecorderActor::~AudioRecorderActor() {
    // The duration observer captures this actor by plain pointer, so the subscriptions go before
    // the members it writes to.
    cancellables_.clear();
    continuationHolder_->finishContinuation();
}

AudioRecorderActor& AudioRecorderActor::shared() {
    // Lives until the process ends.
    static auto* actor =
        new AudioRecorderActor(AudioRecorder::make(AudioRecorder::liveEnvironment()));
    return *actor;
}

void AudioRecorderActor::warmup() {
    recorder_->warmUp();
}

// The whole start on the calling thread. When the input fails to open, the recorder's start is
// abandoned and the error passed on; no continuation has been set by then.
AudioEventStream AudioRecorderActor::startRecording() {
    prepareStart();
    try {
        recorder_->openInput();
    } catch (...) {
        recorder_->abandonStart();
        throw;
    }
    return finishStart();
}

// Ends a stream the previous recording may have left open and logs its counts, so that they do not
// run into those of the new one.
void AudioRecorderActor::prepareStart() {
    continuationHolder_->finishContinuation();
    continuationHolder_->logBufferStats();
    cancellables_.clear();
    recorder_->prepareStart();
}

AudioEventStream AudioRecorderActor::finishStart() {
    recorder_->finishStart();

    auto [stream, continuation] = AudioEventStream::makeStream(rt::BufferingPolicy::unbounded());
    continuationHolder_->setContinuation(continuation);
    // Yielded before any observer or the buffer handler is installed, which is what makes the
    // format the first event. A recorder without a format yields none.
    if (auto format = recorder_->recordingFormat())
        continuationHolder_->yield(
            AudioEvent{AudioEvent::formatInfo{format->sampleRate, format->channelCount}});

    auto holder = continuationHolder_;
    cancellables_.push_back(observeThrottled<std::vector<double>>(
        recorder_->audioLevels, executor_, levelsInterval,
        [holder](const std::vector<double>& levels) {
            holder->yield(AudioEvent{AudioEvent::levels{levels}});
        }));
    // Cleared so that stopRecording never compares with the length of an earlier recording.
    lastReportedDuration_.reset();
    cancellables_.push_back(observeThrottled<double>(
        recorder_->duration, executor_, durationInterval, [this, holder](const double& seconds) {
            lastReportedDuration_ = seconds;
            holder->yield(AudioEvent{AudioEvent::duration{seconds}});
        }));
    cancellables_.push_back(
        recorder_->error.observe([holder](const std::optional<AudioRecorderError>& error) {
            if (error) holder->yield(AudioEvent{AudioEvent::error{error->description()}});
        }));

    auto token = recorder_->setAudioBufferHandler(
        [holder](const PcmBuffer& buffer) { holder->yieldBuffer(buffer); });

    // Clears only the handler installed for this stream: a later start may have set its own.
    std::weak_ptr<AudioRecorder> weakRecorder = recorder_;
    // The clearing is posted to the main executor and may run after a following start. The
    // recorder is held weakly, so an unfinished stream does not extend its life.
    auto post = executor_->weakPoster();
    continuation.onTermination([post, weakRecorder, token](rt::StreamTermination) {
        post([weakRecorder, token] {
            if (auto recorder = weakRecorder.lock()) recorder->clearAudioBufferHandler(token);
        });
    });
    // A structured binding gets no automatic move on return, hence the explicit one.
    return std::move(stream);
}

// A buffer still being copied while this runs may be counted after the log line; the next
// prepareStart then reports it.
void AudioRecorderActor::endStream() {
    continuationHolder_->finishContinuation();
    continuationHolder_->logBufferStats();
    cancellables_.clear();
}

std::filesystem::path AudioRecorderActor::stopRecording() {
    std::optional<std::filesystem::path> file;
    // The error is kept and rethrown after endStream, so the reader's stream ends even when the
    // stop fails.
    std::exception_ptr failure;
    try {
        file = recorder_->stopRecording();
    } catch (...) {
        failure = std::current_exception();
    }
    // The last duration the stream reports is the recording's length, which the dictation
    // judges it by: the throttle may still hold the stop's own value back, and ending the
    // stream would drop it.
    if (!failure && lastReportedDuration_ != recorder_->duration.get()) {
        lastReportedDuration_ = recorder_->duration.get();
        continuationHolder_->yield(AudioEvent{AudioEvent::duration{*lastReportedDuration_}});
    }
    endStream();
    if (failure) std::rethrow_exception(failure);
    return *file;
}

void AudioRecorderActor::cancelRecording() {
    recorder_->cancelRecording();
    endStream();
}

// The actor is passed as a function and looked up within each operation on the main actor, so
// making a client does not yet create the actor.
AudioClient AudioRecorderActor::client(std::function<AudioRecorderActor&()> actor) {
    AudioClient c;
    c.warmup = [actor] { rt::onMainActor([&] { actor().warmup(); }); };
    // The round trips of the start to the sound server run on the caller's thread: one that
    // hangs holds the dictation's start until their time-out, never the main thread.
    // A stop asked for while the start's round trips run (a quick press) waits for the start on
    // its own task, so that it stops the recording that start makes instead of finding none.
    // One for every client: there is one microphone, and each call of the live client's maker
    // gives a client of its own. Lives until the process ends.
    struct StartsUnderWay {
        std::mutex mutex;
        std::condition_variable ended;
        int count = 0;
    };
    static auto* const starts = new StartsUnderWay;
    c.startRecording = [actor] {
        // Without a shared executor, or already on its thread, there is nowhere to hop to, so all
        // steps run in place and the start is not counted.
        if (!rt::MainExecutor::shared() || rt::MainExecutor::onSharedMainThread())
            return actor().startRecording();
        {
            std::lock_guard lock(starts->mutex);
            // Counted before the first hop to the main thread, so a stop that follows sees the
            // start from its very beginning.
            ++starts->count;
        }
        // Lowers the count on return and on a throw alike, after finishStart or abandonStart has
        // run, so a waiting stop is released only once the recorder has settled.
        struct Ended {
            StartsUnderWay& starts;
            ~Ended() {
                {
                    std::lock_guard lock(starts.mutex);
                    --starts.count;
                }
                starts.ended.notify_all();
            }
        } ended{*starts};
        // The actor is looked up once and kept, so all steps of this start work on the same
        // recorder.
        auto* starting = rt::onMainActor([&] {
            auto* a = &actor();
            a->prepareStart();
            return a;
        });
        try {
            starting->recorder().openInput();
        } catch (...) {
            rt::onMainActor([&] { starting->recorder().abandonStart(); });
            throw;
        }
        return rt::onMainActor([&] { return starting->finishStart(); });
    };
    c.stopRecording = [actor] {
        // On the main thread the start's last step, which runs there, could never come.
        if (rt::MainExecutor::shared() && !rt::MainExecutor::onSharedMainThread()) {
            // Waits until no start of any client is under way. The lock ends with this block,
            // before the hop to the main actor, so it is not held while the stop runs.
            std::unique_lock lock(starts->mutex);
            starts->ended.wait(lock, [&] { return starts->count == 0; });
        }
        return rt::onMainActor([&] { return actor().stopRecording(); });
    };
    c.cancelRecording = [actor] { rt::onMainActor([&] { actor().cancelRecording(); }); };
    c.checkPermission = [] { return AudioPermissions::shared().isAuthorized(); };
    c.requestPermission = [] { return AudioPermissions::shared().requestPermissionAndWait(); };
    return c;
}

// ---- AudioClient ----

AudioClient AudioClient::liveValue() {
    return AudioRecorderActor::client(
        []() -> AudioRecorderActor& { return AudioRecorderActor::shared(); });
}

AudioClient AudioClient::previewValue() {
    AudioClient c;
    c.warmup = [] {};
    // A fixed sample: 48000 Hz mono, fifty levels of 0.5 and a duration of one second, with no
    // buffers and no recorder behind it.
    c.startRecording = [] {
        auto [stream, continuation] = AudioEventStream::makeStream();
        continuation.yield(AudioEvent{AudioEvent::formatInfo{48000, 1}});
        continuation.yield(AudioEvent{AudioEvent::levels{std::vector<double>(50, 0.5)}});
        continuation.yield(AudioEvent{AudioEvent::duration{1.0}});
        return std::move(stream);  // never finishes
    };
    c.stopRecording = [] { return std::filesystem::path("/tmp/preview.wav"); };
    c.cancelRecording = [] {};
    c.checkPermission = [] { return true; };
    c.requestPermission = [] { return true; };
    return c;
}

AudioClient AudioClient::testValue() {
    AudioClient c;
    c.warmup = rt::unimplemented<void()>("AudioClient.warmup");
    c.startRecording = rt::unimplemented<AudioEventStream()>("AudioClient.startRecording",
                                                             AudioEventStream::finished());
    // Written out by hand because there is no sensible path to return: it reports the issue and
    // then throws.
    c.stopRecording = []() -> std::filesystem::path {
        rt::reportIssue("Unimplemented: 'AudioClient.stopRecording'");
        throw AudioClientError::notRecording();
    };
    c.cancelRecording = rt::unimplemented<void()>("AudioClient.cancelRecording");
    c.checkPermission = rt::unimplemented<bool()>("AudioClient.checkPermission", false);
    c.requestPermission = rt::unimplemented<bool()>("AudioClient.requestPermission", false);
    return c;
}

}  // namespace velto
