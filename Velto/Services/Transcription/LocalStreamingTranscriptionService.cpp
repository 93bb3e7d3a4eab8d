/*
 * Turns captured audio into live partial text and a final transcript with an on-device recogniser.
 * start() blocks while the recogniser loads; chunks given to processAudio meanwhile collect in a
 * pre-load buffer, which a detached task then replays, and later chunks wait for that replay
 * before they are fed directly. Recogniser callbacks update the partial text and the
 * end-of-utterance flag, and stop() finishes the stream and returns the cleaned text. mutex_
 * guards the session state and is released around observer calls, recogniser calls and waits for
 * the replay, so state must be read again after any of these.
 */
#include "Velto/Services/Transcription/LocalStreamingTranscriptionService.h"

#include <algorithm>
#include <cstring>

#include "Sonaro/Shared/Audio/AudioPCMBuffer.h"
#include "Sonaro/Shared/TextNormalizer.h"
#include "Velto/Services/Streaming/StreamingSupport.h"
#include "Velto/Services/Transcription/LocalStreamingModelLoader.h"
#include "platform/defaults/UserDefaults.h"

namespace velto {

namespace {

// Used for both the download check and the load in start(), so the two concern the same model
// folder.
constexpr auto chunkSize = sonaro::StreamingChunkSize::ms320;

rt::Logger makeLogger() {
    return rt::Logger(platform::UserDefaults::standardDomain(), "LocalStreamingTranscription");
}

// Strips ASCII whitespace at both ends; blank text gives an empty string. For "  hi \n", first is
// 2 and last is 3, so two characters are kept.
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\n\r\v\f");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\n\r\v\f");
    return text.substr(first, last - first + 1);
}

// Characters, not bytes, of UTF-8 text.
std::size_t characterCount(const std::string& text) {
    // UTF-8 continuation bytes have the top bits 10, so skipping them counts code points: "né" is
    // three bytes but counts as 2. A separate combining mark counts as one more.
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// Stops at the lead byte of character n + 1, so a multi-byte character is never split. With n = 1,
// "éa" stops at byte 2 and returns the two bytes of "é". Shorter text comes back whole.
std::string prefixOfCharacters(const std::string& text, std::size_t n) {
    std::size_t seen = 0, i = 0;
    for (; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (seen == n) break;
            ++seen;
        }
    }
    return text.substr(0, i);
}

}  // namespace

std::shared_ptr<LocalStreamingTranscriptionService> LocalStreamingTranscriptionService::make() {
    return make(Environment{});
}

// Instances must be owned by a shared_ptr: the callbacks, timer and flush use weak_from_this(),
// which is empty without such an owner.
std::shared_ptr<LocalStreamingTranscriptionService> LocalStreamingTranscriptionService::make(
    Environment environment) {
    return std::shared_ptr<LocalStreamingTranscriptionService>(
        new LocalStreamingTranscriptionService(std::move(environment)));
}

LocalStreamingTranscriptionService::LocalStreamingTranscriptionService(Environment environment)
    : env_(std::move(environment)), logger_(makeLogger()) {
    // The loader is a plain pointer that this service does not own, so one passed in must outlive
    // the service.
    if (!env_.loader) env_.loader = &LocalStreamingModelLoader::shared();
    if (!env_.clock) env_.clock = rt::ContinuousClock::shared();
    logger_.info("LocalStreamingTranscriptionService initialized");
}

LocalStreamingTranscriptionService::~LocalStreamingTranscriptionService() {
    // The flush holds the service weakly and stops on its own; the pulse timer finds it gone.
    if (preLoadFlushTask_) preLoadFlushTask_->cancel();
    if (eouTimer_) eouTimer_->cancel();
}

// MARK: - Published values

template <class T, class Map>
static void notifyAll(const Map& map, const T& value, std::unique_lock<std::mutex>& lock) {
    // Observers are copied under the lock and called without it, so they may call the getters or
    // unsubscribe without deadlocking. One removed in the meantime can still get this last call,
    // and callers must expect state to have changed when the lock is back.
    std::vector<std::function<void(const T&)>> observers;
    for (const auto& [id, fn] : map) observers.push_back(fn);
    lock.unlock();
    for (const auto& fn : observers) fn(value);
    lock.lock();
}

void LocalStreamingTranscriptionService::setPartial(std::string text, Lock& lock) {
    partialTranscript_ = std::move(text);
    // notifyAll reads the value after unlocking, when another thread may replace
    // partialTranscript_, so it gets a local copy.
    const auto value = partialTranscript_;
    notifyAll(partialObservers_.map, value, lock);
}

// The final text has no observers; the lock parameter just shows that the caller must hold mutex_.
void LocalStreamingTranscriptionService::setFinal(std::string text, Lock&) {
    finalTranscript_ = std::move(text);
}

void LocalStreamingTranscriptionService::setEou(bool flag, Lock& lock) {
    eouDetected_ = flag;
    notifyAll(eouObservers_.map, flag, lock);
}

rt::Subscription LocalStreamingTranscriptionService::observePartialTranscript(
    std::function<void(const std::string&)> observer) {
    // Registering and reading the current value under one lock means a change can't slip between
    // them unnoticed. The first call to the observer then happens on the subscriber's thread.
    Lock lock(mutex_);
    const auto id = partialObservers_.next++;
    partialObservers_.map[id] = observer;
    const auto current = partialTranscript_;
    lock.unlock();
    observer(current);
    // The weak pointer keeps a subscription from extending the service's life, and removal does
    // nothing once the service is gone.
    return rt::Subscription([weak = weak_from_this(), id] {
        if (auto s = weak.lock()) {
            std::lock_guard l(s->mutex_);
            s->partialObservers_.map.erase(id);
        }
    });
}

rt::Subscription LocalStreamingTranscriptionService::observeEouDetected(
    std::function<void(bool)> observer) {
    Lock lock(mutex_);
    const auto id = eouObservers_.next++;
    // notifyAll calls observers with a const reference, so the by-value bool observer is wrapped
    // to fit.
    eouObservers_.map[id] = [observer](const bool& flag) { observer(flag); };
    const auto current = eouDetected_;
    lock.unlock();
    observer(current);
    return rt::Subscription([weak = weak_from_this(), id] {
        if (auto s = weak.lock()) {
            std::lock_guard l(s->mutex_);
            s->eouObservers_.map.erase(id);
        }
    });
}

std::string LocalStreamingTranscriptionService::partialTranscript() const {
    std::lock_guard lock(mutex_);
    return partialTranscript_;
}
std::string LocalStreamingTranscriptionService::finalTranscript() const {
    std::lock_guard lock(mutex_);
    return finalTranscript_;
}
bool LocalStreamingTranscriptionService::isConnected() const {
    std::lock_guard lock(mutex_);
    return isConnected_;
}
bool LocalStreamingTranscriptionService::eouDetected() const {
    std::lock_guard lock(mutex_);
    return eouDetected_;
}
bool LocalStreamingTranscriptionService::isFallbackMode() const {
    std::lock_guard lock(mutex_);
    return isFallbackMode_;
}
bool LocalStreamingTranscriptionService::isModelLoading() const {
    std::lock_guard lock(mutex_);
    return isModelLoading_;
}
std::int64_t LocalStreamingTranscriptionService::preLoadBufferPeakChunks() const {
    std::lock_guard lock(mutex_);
    return preLoadBufferPeakChunks_;
}
std::int64_t LocalStreamingTranscriptionService::preLoadBufferFlushedChunks() const {
    std::lock_guard lock(mutex_);
    return preLoadBufferFlushedChunks_;
}
std::size_t LocalStreamingTranscriptionService::bufferedChunkCount() const {
    std::lock_guard lock(mutex_);
    return preLoadBuffer_.chunks().size();
}

// Blank text skips the normaliser and returns empty; without the native normaliser the trimmed
// text is returned as it is.
std::string LocalStreamingTranscriptionService::finalize(const std::string& text) {
    auto t = trimmed(text);
    if (!t.empty() && sonaro::TextNormalizer::shared().isNativeAvailable())
        return sonaro::TextNormalizer::shared().normalize(t);
    return t;
}

// MARK: - Session

void LocalStreamingTranscriptionService::start() {
    logger_.notice("Starting local streaming transcription");
    {
        // The setters release the lock while observers run. preLoadBuffer_ is not cleared here, so
        // chunks that came in before start() are replayed too.
        Lock lock(mutex_);
        setPartial("", lock);
        setFinal("", lock);
        setEou(false, lock);
        isFallbackMode_ = false;
        isModelLoading_ = true;
        preLoadBufferPeakChunks_ = 0;
        preLoadBufferFlushedChunks_ = 0;
    }
    auto& loader = *env_.loader;
    // getManager would download a missing model itself and block for it, so the check comes first:
    // start() fails at once while the files are fetched in the background.
    if (!loader.isModelDownloaded(chunkSize)) {
        loader.startBackgroundDownload(chunkSize);
        Lock lock(mutex_);
        // Until the next start() or reset(), this flag makes processAudio drop chunks rather than
        // buffer audio that no recogniser will take.
        isFallbackMode_ = true;
        isConnected_ = false;
        isModelLoading_ = false;
        preLoadBuffer_.clear();
        logger_.info("Streaming model not downloaded, using fallback mode");
        throw StreamingTranscriptionError(StreamingTranscriptionError::Kind::modelNotDownloaded);
    }
    Manager manager;
    try {
        // Loading runs without our lock, so processAudio can keep buffering in the meantime.
        manager = loader.getManager(chunkSize);
    } catch (const std::exception& e) {
        logger_.error("Failed to load streaming manager: " + rt::describe(e));
        Lock lock(mutex_);
        isFallbackMode_ = true;
        isConnected_ = false;
        isModelLoading_ = false;
        preLoadBuffer_.clear();
        throw StreamingTranscriptionError(StreamingTranscriptionError::Kind::modelLoadFailed,
                                          rt::describe(e));
    }
    // The loader keeps this manager between sessions, so what the last session left in it has to
    // go first.
    manager->reset();
    // The callbacks are set before our lock is taken: the manager calls them under its own
    // lock and they take ours, so taking the two the other way round could deadlock. Nothing
    // feeds the manager before it is published below.
    std::weak_ptr<LocalStreamingTranscriptionService> weak = weak_from_this();
    manager->setEouCallback([weak](const std::string& text) {
        if (auto s = weak.lock()) s->handleEou(text);
    });
    manager->setPartialCallback([weak](const std::string& text) {
        if (auto s = weak.lock()) s->handlePartial(text);
    });
    // Publishing the manager and draining the buffer happen under one hold of the lock. A chunk
    // therefore either lands in the buffer before the drain or finds the flush task and waits for
    // it; none can overtake the buffered audio.
    Lock lock(mutex_);
    streamingManager_ = manager;
    isConnected_ = true;
    isModelLoading_ = false;
    logger_.info("Streaming manager loaded successfully");
    flushPreLoadBuffer(lock);
}

void LocalStreamingTranscriptionService::feed(sonaro::EouRecognizer& manager,
                                              const platform::audio::PcmBuffer& buffer) {
    // A buffer without channels still gets a one-channel target; the loop's second bound then
    // copies nothing from it.
    const auto channels = static_cast<std::uint32_t>(std::max(buffer.channelCount(), 1));
    const auto frames = static_cast<std::uint32_t>(buffer.frameLength());
    auto converted = sonaro::AudioPCMBuffer::make(
        sonaro::AudioFormat::standard(buffer.sampleRate(), channels), frames);
    if (!converted) throw rt::GenericError("The captured buffer is too large.");
    // Each channel is copied as its own run of floats: 480 frames take 480 * 4 = 1920 bytes.
    for (std::uint32_t c = 0; c < channels && c < static_cast<std::uint32_t>(buffer.channelCount());
         ++c)
        std::memcpy(converted->floatChannel(c), buffer.channel(static_cast<int>(c)),
                    frames * sizeof(float));
    converted->setFrameLength(frames);
    manager.streamAudio(*converted);
}

// Needs the lock held and returns with it held. It is released for the join because the flush
// takes mutex_ to finish, and joining under it would deadlock. The handle may have changed by
// then, hence the loop and the isFinished() check.
void LocalStreamingTranscriptionService::waitForFlush(Lock& lock) {
    while (preLoadFlushTask_) {
        auto task = *preLoadFlushTask_;
        lock.unlock();
        task.join();
        lock.lock();
        // The flush clears its own handle; a reset() may have done so already.
        if (preLoadFlushTask_ && preLoadFlushTask_->isFinished()) preLoadFlushTask_.reset();
    }
}

void LocalStreamingTranscriptionService::processAudio(
    std::shared_ptr<const platform::audio::PcmBuffer> buffer) {
    if (!buffer) return;
    Lock lock(mutex_);
    if (isFallbackMode_) return;
    if (isConnected_ && streamingManager_) {
        waitForFlush(lock);
        // reset() may have taken the manager away while waitForFlush had the lock released, so it
        // is read again and checked.
        auto manager = streamingManager_;
        lock.unlock();
        if (!manager) return;
        try {
            feed(*manager, *buffer);
        } catch (const std::exception& e) {
            logger_.error("Audio processing error: " + rt::describe(e));
        }
        return;
    }
    // Seconds become whole milliseconds, with the fraction cut off: 12.3456 s gives 12345.
    const auto now =
        static_cast<std::int64_t>(env_.clock->wallNow().timeIntervalSince1970() * 1000.0);
    if (auto evicted = preLoadBuffer_.append(std::move(buffer), now))
        logger_.error("Pre-load buffer evicted " + std::to_string(evicted->chunks) + " chunks (" +
                      std::to_string(evicted->frames) + " frames); buffered " +
                      std::to_string(preLoadBuffer_.chunks().size()) + " chunks (~" +
                      std::to_string(preLoadBuffer_.spanMs()) + "ms)");
    // Measured after append has evicted, so the peak counts chunks really held, not all that
    // arrived.
    preLoadBufferPeakChunks_ = std::max(preLoadBufferPeakChunks_,
                                        static_cast<std::int64_t>(preLoadBuffer_.chunks().size()));
}

void LocalStreamingTranscriptionService::flushPreLoadBuffer(Lock&) {
    if (preLoadFlushTask_) return;
    // The span has to be read before drain() empties the buffer.
    const auto span = preLoadBuffer_.spanMs();
    auto buffers = preLoadBuffer_.drain();
    if (buffers.empty()) {
        logger_.debug("Pre-load buffer was empty, nothing to flush");
        return;
    }
    const auto count = static_cast<std::int64_t>(buffers.size());
    if (!streamingManager_) {
        logger_.error("Cannot flush pre-load buffer: streaming manager is nil! " +
                      std::to_string(count) + " chunks will be lost.");
        return;
    }
    logger_.info("Flushing " + std::to_string(count) + " pre-load audio chunks (~" +
                 std::to_string(span) + "ms buffered during model load)");
    std::weak_ptr<LocalStreamingTranscriptionService> weak = weak_from_this();
    // The task owns the chunks and the manager but not the service. It is started under the
    // caller's lock, which it needs before clearing the handle, so it can't clear
    // preLoadFlushTask_ before this assignment is done.
    preLoadFlushTask_ = rt::Task::detached(
        [weak, buffers = std::move(buffers), manager = streamingManager_, count] {
            auto logger = makeLogger();
            std::int64_t processed = 0;
            for (std::int64_t i = 0; i < count; ++i) {
                // After reset() nothing uses what the flush would still feed.
                if (rt::Task::isCancelled() || weak.expired()) return;
                try {
                    feed(*manager, *buffers[static_cast<std::size_t>(i)]);
                } catch (const std::exception& e) {
                    logger.error("Failed to process pre-load audio at chunk " + std::to_string(i) +
                                 "/" + std::to_string(count) + ": " + rt::describe(e));
                    // One failure ends the replay and drops the remaining chunks. If index 2 of 5
                    // fails, processed stays 2 and the log says 2/5; the handle is still cleared
                    // below, so waiting callers go on.
                    break;
                }
                ++processed;
            }
            auto s = weak.lock();
            // A cancelled flush leaves the counter and the handle alone, as they may already
            // belong to a newer session.
            if (!s || rt::Task::isCancelled()) return;
            std::lock_guard lock(s->mutex_);
            s->preLoadBufferFlushedChunks_ = processed;
            logger.info("Pre-load flush complete: processed " + std::to_string(processed) + "/" +
                        std::to_string(count) + " chunks");
            s->preLoadFlushTask_.reset();
        });
}

void LocalStreamingTranscriptionService::handleEou(const std::string& transcript) {
    logger_.debug("EOU detected with transcript: " +
                  rt::privateValue(prefixOfCharacters(transcript, 50)) + "...");
    Lock lock(mutex_);
    // The flag goes up before the text is published, so an observer of the flag that reads
    // partialTranscript() here still gets the earlier partial.
    setEou(true, lock);
    setPartial(transcript, lock);
    std::weak_ptr<LocalStreamingTranscriptionService> weak = weak_from_this();
    eouTimer_ = env_.clock->schedule(env_.clock->now() + eouPulse, [weak] {
        auto s = weak.lock();
        if (!s) return;
        Lock l(s->mutex_);
        // start() or reset() may have lowered the flag already; the check spares observers a
        // second false.
        if (s->eouDetected_) s->setEou(false, l);
    });
}

void LocalStreamingTranscriptionService::handlePartial(const std::string& text) {
    Lock lock(mutex_);
    // A repeated identical partial is not announced again.
    if (text != partialTranscript_) setPartial(text, lock);
}

void LocalStreamingTranscriptionService::scheduleEviction() {
    env_.loader->scheduleEviction();
}

std::string LocalStreamingTranscriptionService::stop() {
    logger_.notice("Stopping local streaming transcription");
    Lock lock(mutex_);
    if (preLoadFlushTask_) {
        logger_.debug("Waiting for pre-load buffer flush to complete before stop");
        // The buffered audio must reach the recogniser before finish(), or the transcript would
        // lack the start of the speech.
        waitForFlush(lock);
    }
    auto manager = streamingManager_;
    // With no manager, as after reset(), there is nothing to finish: the stored final text is
    // returned, and eviction is still scheduled.
    if (!manager) {
        isConnected_ = false;
        auto result = finalize(finalTranscript_);
        lock.unlock();
        scheduleEviction();
        return result;
    }
    // finish() runs unlocked because recogniser callbacks take our lock.
    lock.unlock();
    std::string text;
    try {
        text = manager->finish();
    } catch (const std::exception& e) {
        logger_.error("Error finalizing stream: " + rt::describe(e));
        manager->reset();
        lock.lock();
        isConnected_ = false;
        lock.unlock();
        scheduleEviction();
        throw StreamingTranscriptionError(StreamingTranscriptionError::Kind::processingFailed,
                                          rt::describe(e));
    }
    manager->reset();
    auto result = finalize(text);
    lock.lock();
    // The final text is stored before the partial is cleared, so an observer that reacts to the
    // empty partial can already read the result.
    setFinal(result, lock);
    setPartial("", lock);
    // streamingManager_ stays set; clearing this flag is what sends later chunks to the pre-load
    // buffer again.
    isConnected_ = false;
    logger_.info("Streaming completed with transcript length: " +
                 std::to_string(characterCount(result)));
    lock.unlock();
    scheduleEviction();
    return result;
}

void LocalStreamingTranscriptionService::reset() {
    logger_.info("Resetting local streaming service");
    Lock lock(mutex_);
    if (preLoadFlushTask_) {
        // The flush is cancelled but not joined, so reset() doesn't wait; the task notices between
        // two chunks.
        preLoadFlushTask_->cancel();
        preLoadFlushTask_.reset();
    }
    // The manager is taken out before the setters release the lock, so a processAudio call in that
    // gap buffers its chunk instead of feeding it, and the clear() below discards it.
    auto manager = std::move(streamingManager_);
    streamingManager_.reset();
    setPartial("", lock);
    setFinal("", lock);
    setEou(false, lock);
    isConnected_ = false;
    isFallbackMode_ = false;
    isModelLoading_ = false;
    preLoadBuffer_.clear();
    lock.unlock();
    // reset() can be called by an observer running inside a recogniser callback, where the manager
    // holds its own lock. Resetting it on another task avoids waiting for that lock here, and the
    // capture keeps the manager alive until then.
    if (manager) rt::Task::detached([manager] { manager->reset(); });
}

}  // namespace velto
