/*
 * Recognises one audio stream in overlapping windows and keeps a transcript that grows as they are
 * decoded. streamAudio() only queues buffers; one background task resamples them, appends them to
 * sampleBuffer_ and decodes each window once its look-ahead has arrived, then decodes the
 * remainder when finish() ends the input. Window positions count samples from the start of the
 * stream, while bufferStartIndex_ says which of them sampleBuffer_ begins with. mutex_ guards this
 * state and stays held during decoding, so other calls that lock it wait for the current window.
 * The usual order is start(), streamAudio() repeatedly, finish().
 */
#include "Sonaro/ASR/Streaming/StreamingAsrManager.h"

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <utility>

#include "Sonaro/ASR/ASRError.h"
#include "Sonaro/ASR/Streaming/StreamingAsrError.h"

namespace sonaro {

namespace {

constexpr std::int64_t frameSamples = 1280;  // one encoder frame, 80 ms

std::string plainNumber(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    std::string s = buf;
    // Shortest form that reads back, but always with a fraction ("15.0").
    std::snprintf(buf, sizeof buf, "%.17g", v);
    // Adds digits until the text reads back as the same value: 15.0 fails with one digit, passes
    // as "15" with two and then gets its ".0"; 0.85 stops at two digits.
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*g", precision, v);
        if (std::strtod(buf, nullptr) == v) break;
    }
    s = buf;
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

std::string oneDecimal(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

// An empty text counts as blank too. The unsigned char parameter matters: isspace is undefined for
// negative values, which UTF-8 bytes can be as plain char.
bool isBlank(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

// The two texts with one space between, or the one that is not empty.
std::string spaceJoinedNonEmpty(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return a + " " + b;
}

}  // namespace

// The object has to be owned by a shared_ptr, because startWithModels() and transcriptionUpdates()
// call weak_from_this().
std::shared_ptr<StreamingAsrManager> StreamingAsrManager::make(StreamingAsrConfig config) {
    return std::shared_ptr<StreamingAsrManager>(new StreamingAsrManager(config));
}

// The input stream is created only here, so streamAudio() has an end to yield into before start(),
// and a start after finish() or cancel() reads the same, already finished stream.
StreamingAsrManager::StreamingAsrManager(StreamingAsrConfig config) : config_(config) {
    auto [stream, builder] = velto::rt::AsyncStream<AudioPCMBuffer>::makeStream();
    inputSequence_ = std::move(stream);
    inputBuilder_ = std::move(builder);
    logger_.info(
        "Initialized StreamingAsrManager with config: chunk=" + plainNumber(config.chunkSeconds) +
        "s left=" + plainNumber(config.leftContextSeconds) +
        "s right=" + plainNumber(config.rightContextSeconds) + "s");
}

// Does not wait for the task, which may itself be releasing the last reference to this object.
StreamingAsrManager::~StreamingAsrManager() {
    inputBuilder_.finish();
    if (recognizerTask_) recognizerTask_->cancel();
    if (updateContinuation_) updateContinuation_->finish();
}

void StreamingAsrManager::configureVocabularyBoosting(
    CustomVocabularyContext vocabulary, const CtcModels& ctcModels,
    std::optional<VocabularyRescorer::Config> config) {
    // Built before the lock is taken, so recognition can go on meanwhile. Once set, it affects the
    // windows decoded afterwards and also which text finish() returns.
    auto boosting =
        VocabularyBoosting::configure(std::move(vocabulary), ctcModels, config, logger_);
    std::lock_guard lock(mutex_);
    boosting_ = std::move(boosting);
}

// Obtains the models without holding mutex_. If that throws, startWithModels() has not run and no
// state has changed.
void StreamingAsrManager::start(AudioSource source) {
    logger_.info("Starting streaming ASR engine for source: " + audioSourceName(source) + "...");
    auto folder = AsrModels::download(std::nullopt, false, AsrModelVersion::v3);
    auto models = AsrModels::load(folder, std::nullopt, AsrModelVersion::v3);
    startWithModels(std::move(models), source);
}

void StreamingAsrManager::startWithModels(AsrModels models, AudioSource source) {
    std::lock_guard lock(mutex_);
    // Checked before anything is modified, so a refused start leaves the running recognition
    // untouched. A task that has finished may be replaced.
    if (recognizerTask_ && !recognizerTask_->isFinished())
        throw StreamingAsrError::invalidConfiguration("the recognition task is already running");
    logger_.info("Starting streaming ASR engine with pre-loaded models for source: " +
                 audioSourceName(source) + "...");
    audioSource_ = source;
    asrManager_ = AsrManager::make(ASRConfig::defaultConfig());
    asrManager_->initialize(std::move(models));
    asrManager_->initializeDecoderState((source == AudioSource::system
                                             ? asrManager_->systemDecoderState
                                             : asrManager_->microphoneDecoderState));
    // Buffered samples, window positions and the confirmed and volatile transcripts are not
    // cleared here; reset() does that.
    segmentIndex_ = 0;
    lastProcessedFrame_ = 0;
    accumulatedTokens_.clear();
    spokenTranscript_.clear();
    startTime_ = velto::rt::Date::systemNow();
    // The task holds the manager weakly and the input stream by copy. It can therefore wait for
    // audio without keeping the manager alive, and takes a strong reference only while it handles
    // a buffer.
    std::weak_ptr<StreamingAsrManager> weak = weak_from_this();
    auto input = inputSequence_;
    recognizerTask_ = velto::rt::Task::detached([weak, input] {
        if (auto self = weak.lock())
            self->logger_.info("Recognition task started, waiting for audio...");
        while (auto buffer = input.next()) {
            auto self = weak.lock();
            if (!self) return;
            std::vector<float> samples;
            try {
                samples = self->audioConverter_.resampleBuffer(*buffer);
            } catch (const std::exception& e) {
                self->logger_.error("Audio buffer processing error: " + velto::rt::describe(e));
                // For this kind, recovery only logs. The buffer is skipped and leaves no gap in
                // sampleBuffer_, so the audio after it gets stream times earlier by the length
                // lost.
                self->attemptErrorRecovery(std::make_exception_ptr(
                    StreamingAsrError::audioBufferProcessingFailed(std::current_exception())));
                continue;
            }
            self->appendSamplesAndProcess(samples);
        }
        if (auto self = weak.lock()) {
            // The input has ended, so no more look-ahead will come; what is left is decoded
            // without it.
            self->flushRemaining();
            self->logger_.info("Recognition task completed");
        }
    });
    logger_.info("Streaming ASR engine started successfully");
}

// Takes no lock and does no conversion, so the caller is not held up by a window being decoded.
void StreamingAsrManager::streamAudio(const AudioPCMBuffer& buffer) {
    inputBuilder_.yield(buffer);
}

// One continuation is stored at a time: calling this again sends later updates to the new stream
// only. Windows decoded before the call are not replayed.
velto::rt::AsyncStream<StreamingTranscriptionUpdate> StreamingAsrManager::transcriptionUpdates() {
    auto [stream, continuation] =
        velto::rt::AsyncStream<StreamingTranscriptionUpdate>::makeStream();
    std::weak_ptr<StreamingAsrManager> weak = weak_from_this();
    // The handler needs its own copy of the continuation to tell whether it is this stream that
    // ended, since updateContinuation_ may by then belong to a newer one.
    auto state =
        std::make_shared<velto::rt::AsyncStream<StreamingTranscriptionUpdate>::Continuation>(
            continuation);
    continuation.onTermination([weak, state](velto::rt::StreamTermination) {
        // Cleared on a task of its own: termination may run on the actor's own thread.
        velto::rt::Task::detached([weak, state] {
            auto self = weak.lock();
            if (!self) return;
            std::lock_guard lock(self->mutex_);
            // Only this stream's own producing end; a newer stream keeps its updates.
            if (self->updateContinuation_ && self->updateContinuation_->isTerminated() &&
                state->isTerminated())
                self->updateContinuation_.reset();
        });
    });
    std::lock_guard lock(mutex_);
    updateContinuation_ = continuation;
    return stream;
}

std::string StreamingAsrManager::finish() {
    logger_.info("Finishing streaming ASR...");
    inputBuilder_.finish();
    std::optional<velto::rt::TaskHandle<void>> task;
    {
        // The handle is copied under the lock but awaited outside it: the task needs mutex_ to
        // append audio and to flush, so waiting with it held would never end.
        std::lock_guard lock(mutex_);
        task = recognizerTask_;
    }
    if (task) {
        try {
            task->value();
        } catch (const std::exception& e) {
            logger_.error("Recognition task failed: " + velto::rt::describe(e));
            throw;
        }
    }
    std::lock_guard lock(mutex_);
    std::string text;
    // Tokens know nothing of rescored words, so with boosting the joined window texts are used.
    // Otherwise all tokens are decoded together, which avoids the space that joining puts between
    // windows. The last branch serves a stream with no tokens or no manager.
    if (boosting_) {
        text = spokenTranscript_;
    } else if (asrManager_ && !accumulatedTokens_.empty()) {
        text = asrManager_->textFromTokens(accumulatedTokens_, {}).first;
    } else {
        text = spaceJoinedNonEmpty(confirmedTranscript_, volatileTranscript_);
    }
    logger_.info("Final transcription: " + std::to_string(text.size()) + " characters");
    return text;
}

// Returns to stream position 0 but keeps the task, both streams and the boosting. Queued buffers
// that the task has not yet taken are decoded afterwards as the beginning of the new stream.
void StreamingAsrManager::reset() {
    std::lock_guard lock(mutex_);
    volatileTranscript_.clear();
    confirmedTranscript_.clear();
    processedChunks_ = 0;
    startTime_ = velto::rt::Date::systemNow();
    sampleBuffer_.clear();
    bufferStartIndex_ = 0;
    nextWindowCenterStart_ = 0;
    if (asrManager_)
        asrManager_->initializeDecoderState((audioSource_ == AudioSource::system
                                                 ? asrManager_->systemDecoderState
                                                 : asrManager_->microphoneDecoderState));
    segmentIndex_ = 0;
    lastProcessedFrame_ = 0;
    accumulatedTokens_.clear();
    spokenTranscript_.clear();
    logger_.info("StreamingAsrManager reset for source: " + audioSourceName(audioSource_));
}

// Does not wait for the task to end, and leaves the transcripts gathered so far readable.
void StreamingAsrManager::cancel() {
    std::lock_guard lock(mutex_);
    // The update stream ends before the input does, so updates of the final flush are dropped.
    if (updateContinuation_) updateContinuation_->finish();
    if (recognizerTask_) recognizerTask_->cancel();
    inputBuilder_.finish();
    logger_.info("StreamingAsrManager cancelled");
}

std::string StreamingAsrManager::volatileTranscript() const {
    std::lock_guard lock(mutex_);
    return volatileTranscript_;
}

std::string StreamingAsrManager::confirmedTranscript() const {
    std::lock_guard lock(mutex_);
    return confirmedTranscript_;
}

AudioSource StreamingAsrManager::source() const {
    std::lock_guard lock(mutex_);
    return audioSource_;
}

// Converts stream positions to offsets in sampleBuffer_. With the buffer starting at 80000, the
// window [80000, 512000) becomes offsets [0, 432000). Returns false, leaving `out` alone, when the
// audio does not reach `end` or the range is empty.
bool StreamingAsrManager::takeWindow(std::int64_t start, std::int64_t end,
                                     std::vector<float>& out) const {
    const auto from = std::max<std::int64_t>(0, start - bufferStartIndex_);
    const auto to = end - bufferStartIndex_;
    if (to > static_cast<std::int64_t>(sampleBuffer_.size()) || to <= from) return false;
    out.assign(sampleBuffer_.begin() + from, sampleBuffer_.begin() + to);
    return true;
}

// Drops audio older than the next window's left context. With longContext the next chunk starts at
// 240000 after the first window, and 160000 samples of context are kept, so 80000 are erased.
// Erasing and advancing bufferStartIndex_ belong together, or every later offset would be wrong.
void StreamingAsrManager::trim() {
    const auto d =
        std::max<std::int64_t>(0, nextWindowCenterStart_ - config_.leftContextSamples()) -
        bufferStartIndex_;
    if (d > 0 && d <= static_cast<std::int64_t>(sampleBuffer_.size())) {
        sampleBuffer_.erase(sampleBuffer_.begin(), sampleBuffer_.begin() + d);
        bufferStartIndex_ += d;
    }
}

void StreamingAsrManager::appendSamplesAndProcess(const std::vector<float>& samples) {
    std::lock_guard lock(mutex_);
    sampleBuffer_.insert(sampleBuffer_.end(), samples.begin(), samples.end());
    const auto c = config_.chunkSamples(), l = config_.leftContextSamples(),
               r = config_.rightContextSamples();
    if (c <= 0) return;  // a window would never advance
    // A window waits for its chunk and its look-ahead: with longContext the first needs 240000 +
    // 32000 samples, or 17 s. One large buffer can complete several windows, hence the loop.
    while (streamEnd() >= nextWindowCenterStart_ + c + r) {
        const auto start = std::max<std::int64_t>(0, nextWindowCenterStart_ - l);
        std::vector<float> window;
        if (!takeWindow(start, nextWindowCenterStart_ + c + r, window)) break;
        processWindow(window, start, false);
        // Steps by the chunk alone, so the look-ahead is decoded again as part of the next chunk.
        // The step is also taken when processWindow() reported a model error, so a failing window
        // is not retried.
        nextWindowCenterStart_ += c;
        trim();
    }
}

// Decodes what the look-ahead rule held back. After 20 s with longContext the next chunk starts at
// 240000 and the stream ends at 320000, so one window [80000, 320000) follows, marked last. A
// remainder of 250000 samples takes two windows, of 240000 and 10000 new samples, and only the
// second is last.
void StreamingAsrManager::flushRemaining() {
    std::lock_guard lock(mutex_);
    const auto c = config_.chunkSamples(), l = config_.leftContextSamples();
    if (c <= 0) return;
    while (nextWindowCenterStart_ < streamEnd()) {
        const auto end = streamEnd();
        const auto n = std::min(end - nextWindowCenterStart_, c);
        const auto start = std::max<std::int64_t>(0, nextWindowCenterStart_ - l);
        const auto windowEnd = nextWindowCenterStart_ + n;
        std::vector<float> window;
        if (!takeWindow(start, windowEnd, window)) break;
        processWindow(window, start, windowEnd >= end);
        nextWindowCenterStart_ += n;
        trim();
    }
}

// Both callers hold mutex_ for the whole call, which keeps tokens, transcripts and positions in
// step with one another.
void StreamingAsrManager::processWindow(const std::vector<float>& samples, std::int64_t windowStart,
                                        bool isLast) {
    if (!asrManager_) {
        // Reported rather than dropped without a word: the audio of this window is lost.
        logger_.error("Model processing error: " +
                      StreamingAsrError::modelsNotLoaded().description());
        attemptErrorRecovery(std::make_exception_ptr(StreamingAsrError::modelsNotLoaded()));
        return;
    }
    const auto began = std::chrono::steady_clock::now();
    AsrManager::StreamingChunkResult chunk;
    try {
        chunk =
            asrManager_->recognizeStreamingChunk(samples, audioSource_, accumulatedTokens_, isLast);
    } catch (const velto::rt::CancellationError&) {
        // Cancellation is not a model failure: it skips recovery, ends the recognition task and is
        // thrown again by finish().
        throw;
    } catch (const std::exception& e) {
        logger_.error("Model processing error: " + velto::rt::describe(e));
        // The window adds no tokens or text. Returning normally lets the caller move on to the
        // next one with a fresh decoder state.
        attemptErrorRecovery(std::make_exception_ptr(
            StreamingAsrError::modelProcessingFailed(std::current_exception())));
        return;
    }
    // Whole frames only: a window starting at 80000 gives 62, not 62.5, so stream times can come
    // out early by less than one frame.
    const std::int64_t shift = windowStart / frameSamples;
    auto frames = chunk.timestamps;
    if (shift != 0)
        for (auto& f : frames) f += shift;
    // The next window is recognised with these tokens as its history, so they have to be stored
    // before it runs.
    accumulatedTokens_.insert(accumulatedTokens_.end(), chunk.tokens.begin(), chunk.tokens.end());
    if (!frames.empty())
        lastProcessedFrame_ =
            std::max(lastProcessedFrame_, *std::max_element(frames.begin(), frames.end()));
    ++segmentIndex_;
    const double processingTime =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    ++processedChunks_;

    ASRResult result;
    result.text = asrManager_->textFromTokens(chunk.tokens, {}).first;
    auto timings = asrManager_->buildTokenTimings(chunk.tokens, frames, chunk.confidences, {});
    if (!timings.empty()) result.tokenTimings = timings;
    // A blank text gets the lowest confidence whatever its tokens scored, which keeps silence from
    // being confirmed at the usual thresholds.
    if (isBlank(result.text)) {
        result.confidence = 0.1f;
    } else if (!chunk.confidences.empty() && chunk.confidences.size() == chunk.tokens.size()) {
        const float mean =
            std::accumulate(chunk.confidences.begin(), chunk.confidences.end(), 0.0f) /
            static_cast<float>(chunk.confidences.size());
        // The mean over the tokens, held within 0.1 to 1: scores of 0.9 and 0.6 give 0.75, too low
        // for either preset threshold.
        result.confidence = std::clamp(mean, 0.1f, 1.0f);
    } else {
        asrManager_->logger.warning(
            "Expected token confidences but got none - this should not happen");
        result.confidence = 0.5f;
    }
    // Covers the whole window, contexts included, not only its new audio.
    result.duration =
        static_cast<double>(samples.size()) / static_cast<double>(asrManager_->config.sampleRate);
    result.processingTime = processingTime;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", processingTime);
    logger_.debug("Chunk " + std::to_string(processedChunks_) + ": '" + result.text +
                  "', time: " + seconds + "s)");

    // Measures all audio received so far, not this window's left context. A full first window of
    // either preset already exceeds 10 s; a stream that ends after 8 s never gets there.
    const double context = static_cast<double>(streamEnd()) / 16000.0;
    const bool confirmed =
        static_cast<double>(result.confidence) >= config_.confirmationThreshold &&
        context >= config_.minContextForConfirmation;
    if (confirmed && boosting_ && result.tokenTimings) {
        // The CTC frames start at the window's first sample: rescore with window-relative timings.
        const double offset = static_cast<double>(shift * frameSamples) / 16000.0;
        // The copy is shifted back by exactly what was added above, 62 frames or 4.96 s for a
        // window starting at 80000. Using the true start of 5 s would move the timings off their
        // frames.
        ASRResult local = result;
        for (auto& t : *local.tokenTimings) {
            t.startTime -= offset;
            t.endTime -= offset;
        }
        auto rescored =
            boosting_->apply(local, samples, VocabularyBoosting::Source::streamingChunk, logger_);
        if (rescored.text != local.text || rescored.ctcDetectedTerms || rescored.ctcAppliedTerms) {
            // Built from `result`, not from `local`, whose timings are relative to the window.
            auto kept =
                result.withText(rescored.text, rescored.ctcDetectedTerms, rescored.ctcAppliedTerms);
            result = std::move(kept);
        }
    }
    updateTranscriptState(result, confirmed);
    // Runs after rescoring, so the replaced words reach finish(). Unconfirmed windows are added as
    // well.
    if (!isBlank(result.text))
        spokenTranscript_ = spaceJoinedNonEmpty(spokenTranscript_, result.text);

    // The token ids stay as decoded, so after rescoring they need not spell the text sent with
    // them.
    StreamingTranscriptionUpdate update{
        result.text,       confirmed,
        result.confidence, velto::rt::Date::systemNow(),
        chunk.tokens,      result.tokenTimings.value_or(std::vector<TokenTiming>{})};
    if (updateContinuation_) updateContinuation_->yield(std::move(update));
}

// Confirming a window promotes the text of the window before it, while its own text becomes
// volatile. Three confirmed windows "a", "b", "c" leave "a b" confirmed and "c" volatile. An
// unconfirmed window only replaces the volatile text; finish() looks first at the tokens or
// spokenTranscript_, which such windows extend too.
void StreamingAsrManager::updateTranscriptState(const ASRResult& result, bool confirmed) {
    const double context = static_cast<double>(streamEnd()) / 16000.0;
    char confidence[32];
    std::snprintf(confidence, sizeof confidence, "%g", static_cast<double>(result.confidence));
    if (confirmed) {
        if (!volatileTranscript_.empty())
            confirmedTranscript_ = spaceJoinedNonEmpty(confirmedTranscript_, volatileTranscript_);
        volatileTranscript_ = result.text;
        logger_.debug(std::string("CONFIRMED (") + confidence + ", " + oneDecimal(context) +
                      "s context): promoted to confirmed; new volatile '" + result.text + "'");
    } else {
        volatileTranscript_ = result.text;
        // When both conditions fail, the missing context is the reason logged.
        const std::string reason = context >= config_.minContextForConfirmation
                                       ? "low confidence"
                                       : "insufficient context (" + oneDecimal(context) + "s)";
        logger_.debug(std::string("VOLATILE (") + confidence + "): " + reason +
                      " - updated volatile '" + result.text + "'");
    }
}

// Rethrows the stored exception to learn its type. Only a model failure, or an error that is not a
// StreamingAsrError, resets the decoder; the other kinds are just logged.
void StreamingAsrManager::attemptErrorRecovery(std::exception_ptr error) {
    logger_.warning("Attempting error recovery for: " + velto::rt::describe(error));
    try {
        std::rethrow_exception(error);
    } catch (const StreamingAsrError& e) {
        using K = StreamingAsrError::Kind;
        switch (e.kind) {
            case K::audioBufferProcessingFailed:
                logger_.info("Recovering from audio buffer error");
                break;
            case K::audioConversionFailed:
                logger_.info("Recovering from audio conversion error");
                break;
            case K::modelProcessingFailed:
                logger_.info("Recovering from model processing error - resetting decoder state");
                resetDecoderForRecovery();
                break;
            case K::invalidConfiguration:
                logger_.error("Configuration error cannot be recovered automatically");
                break;
            case K::bufferOverflow:
                logger_.info("Buffer overflow handled automatically");
                break;
            case K::modelsNotLoaded:
                logger_.error("Models not loaded - cannot recover automatically");
                break;
            case K::streamAlreadyExists:
                logger_.error("Stream already exists - cannot recover automatically");
                break;
        }
    } catch (...) {
        resetDecoderForRecovery();
    }
}

void StreamingAsrManager::resetDecoderForRecovery() {
    // processWindow() gets here with mutex_ already held by the same thread, so the mutex has to
    // allow locking it again.
    std::lock_guard lock(mutex_);
    if (!asrManager_) return;
    try {
        // Clears only the decoder's state. Tokens, transcripts and window positions stay, so the
        // stream continues where it was.
        asrManager_->initializeDecoderState((audioSource_ == AudioSource::system
                                                 ? asrManager_->systemDecoderState
                                                 : asrManager_->microphoneDecoderState));
        logger_.info("Successfully reset decoder state during error recovery");
        return;
    } catch (const std::exception& e) {
        logger_.error("Failed to reset decoder state during recovery: " + velto::rt::describe(e));
    }
    // Second attempt, made only when the state could not be reset: reload the models into a new
    // manager. It replaces asrManager_ only after initialising, so a failed reload leaves the old
    // one in place.
    try {
        auto folder = AsrModels::download(std::nullopt, false, AsrModelVersion::v3);
        auto models = AsrModels::load(folder, std::nullopt, AsrModelVersion::v3);
        auto manager = AsrManager::make(ASRConfig::defaultConfig());
        manager->initialize(std::move(models));
        asrManager_ = std::move(manager);
        logger_.info("Successfully reinitialized ASR manager during error recovery");
    } catch (const std::exception& e) {
        logger_.error("Failed to reinitialize ASR manager during recovery: " +
                      velto::rt::describe(e));
    }
}

// Like the getters below, this returns a copy taken between windows, which may be out of date once
// the lock is released.
std::int64_t StreamingAsrManager::bufferStartIndex() const {
    std::lock_guard lock(mutex_);
    return bufferStartIndex_;
}

std::int64_t StreamingAsrManager::nextWindowCenterStart() const {
    std::lock_guard lock(mutex_);
    return nextWindowCenterStart_;
}

std::vector<std::int64_t> StreamingAsrManager::accumulatedTokens() const {
    std::lock_guard lock(mutex_);
    return accumulatedTokens_;
}

std::int64_t StreamingAsrManager::processedChunks() const {
    std::lock_guard lock(mutex_);
    return processedChunks_;
}

// Null before the first start. Recovery may replace the manager, so a pointer kept by the caller
// can end up referring to one no longer in use.
std::shared_ptr<AsrManager> StreamingAsrManager::asrManager() const {
    std::lock_guard lock(mutex_);
    return asrManager_;
}

}  // namespace sonaro
