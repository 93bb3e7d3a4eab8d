/*
 * Collects mono samples in a linear buffer and cuts overlapping chunks from its front or its
 * newest end. A write places the block on the stream's timeline, makes room, appends it, and then
 * hands finished chunks to the handler after releasing the lock; readNextChunk takes chunks
 * through the same takeChunkIfReady. Stored samples occupy indices 0 to writeIndex_, and index 0
 * has the time bufferStartTime_, so code that shifts samples has to move both together. Mutable
 * state is guarded by queue_: shared for reading, exclusive for changes.
 */
#include "Sonaro/Shared/Audio/AudioStream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "runtime/Task.h"

namespace sonaro {

namespace {

// x rounded to the nearest integer, halves away from zero.
std::int64_t R(double x) {
    // The bound lies just under 2^63, about 9.22e18, so llround always gets a value it can
    // represent.
    if (!std::isfinite(x) || std::fabs(x) > 9.0e18) throw AudioStreamError(AudioStreamError::Kind::invalidChunkDuration);
    return std::llround(x);
}

// 0.5 s at 16000 Hz gives 8000 samples. Zero and negative results pass here and are refused by the
// constructor.
std::int64_t chunkSamples(double duration, double rate) {
    const double x = duration * rate;
    if (!std::isfinite(x) || std::fabs(x) > 9.0e18) throw AudioStreamError(AudioStreamError::Kind::invalidChunkDuration);
    return std::llround(x);
}

// Same arithmetic as chunkSamples, kept apart so that a bad skip reports its own error kind.
std::int64_t skipSamples(double skip, double rate) {
    const double x = skip * rate;
    if (!std::isfinite(x) || std::fabs(x) > 9.0e18) throw AudioStreamError(AudioStreamError::Kind::invalidChunkSkip);
    return std::llround(x);
}

}  // namespace

std::string AudioStreamErrorCases::describe(Kind kind) const {
    switch (kind) {
        case Kind::bufferTooSmall: return "AudioStreamError.bufferTooSmall";
        case Kind::invalidChunkSkip: return "AudioStreamError.invalidChunkSkip";
        case Kind::invalidChunkDuration: return "AudioStreamError.invalidChunkDuration";
    }
    return "AudioStreamError";
}

AudioStream::AudioStream(double chunkDuration, std::optional<double> chunkSkip, double streamStartTime,
                         AudioStreamChunkingStrategy chunkingStrategy, AudioStreamStartupStrategy startupStrategy,
                         double sampleRate, std::optional<double> bufferCapacitySeconds)
    : sampleRate_(sampleRate),
      chunkDuration_(chunkDuration),
      chunkSkip_(chunkSkip.value_or(chunkDuration)),
      chunkSize_(chunkSamples(chunkDuration, sampleRate)),
      skipSize_(skipSamples(chunkSkip.value_or(chunkDuration), sampleRate)),
      chunkingStrategy_(chunkingStrategy),
      converter_([&]() -> std::optional<AudioFormat> {
          auto f = AudioFormat::make(AudioCommonFormat::pcmFormatFloat32, sampleRate, 1, false);
          // An empty format must not reach the converter, which would take it as a request for its
          // 16 kHz default.
          if (!f) throw AudioStreamError(AudioStreamError::Kind::invalidChunkDuration);
          return f;
      }()) {
    if (chunkSize_ < 1) throw AudioStreamError(AudioStreamError::Kind::invalidChunkDuration);
    // A skip longer than the chunk would make the overlap, chunkSize_ - skipSize_, negative.
    if (skipSize_ < 1 || skipSize_ > chunkSize_) throw AudioStreamError(AudioStreamError::Kind::invalidChunkSkip);
    // By default there is room for a chunk plus a skip: 1 s and 0.5 s at 16000 Hz give 24000
    // samples.
    const std::int64_t size = R(bufferCapacitySeconds.value_or(chunkDuration_ + chunkSkip_) * sampleRate_);
    if (size < chunkSize_) throw AudioStreamError(AudioStreamError::Kind::bufferTooSmall);
    buffer_.assign(static_cast<std::size_t>(size), 0.0f);
    switch (startupStrategy) {
        case AudioStreamStartupStrategy::startSilent:
            // The buffer's zeros stand in for the overlap, so skipSize_ new samples complete the
            // first chunk. With a 1 s chunk and 0.5 s skip, the start moves back 0.5 s and the
            // first real sample falls on streamStartTime.
            writeIndex_ = chunkSize_ - skipSize_;
            temporaryChunkSize_ = chunkSize_;
            bufferStartTime_ = streamStartTime - (chunkDuration_ - chunkSkip_);
            break;
        case AudioStreamStartupStrategy::rampUpChunkSize:
            writeIndex_ = 0;
            temporaryChunkSize_ = skipSize_;
            bufferStartTime_ = streamStartTime;
            break;
        case AudioStreamStartupStrategy::waitForFullChunk:
            writeIndex_ = 0;
            temporaryChunkSize_ = chunkSize_;
            bufferStartTime_ = streamStartTime;
            break;
    }
}

void AudioStream::setChunkHandler(ChunkHandler handler) {
    std::unique_lock lock(queue_);
    callback_ = Handler{std::move(handler), false};
}

// The priority is ignored; only the async flag differs from setChunkHandler. Either call replaces
// the handler of the other kind.
void AudioStream::setAsyncChunkHandler(ChunkHandler handler, TaskPriority) {
    std::unique_lock lock(queue_);
    callback_ = Handler{std::move(handler), true};
}

void AudioStream::removeChunkHandler() {
    std::unique_lock lock(queue_);
    callback_.reset();
}

// A snapshot only: another thread may take the chunk before the caller acts on the answer.
bool AudioStream::hasChunkReady() const {
    std::shared_lock lock(queue_);
    return writeIndex_ >= temporaryChunkSize_;
}

std::int64_t AudioStream::writeIndex() const {
    std::shared_lock lock(queue_);
    return writeIndex_;
}

std::int64_t AudioStream::temporaryChunkSize() const {
    std::shared_lock lock(queue_);
    return temporaryChunkSize_;
}

double AudioStream::bufferStartTime() const {
    std::shared_lock lock(queue_);
    return bufferStartTime_;
}

// The caller holds the exclusive lock. k may exceed writeIndex_, which then goes negative and
// counts new samples still to be discarded; the start time advances by the full k either way.
void AudioStream::dropOldest(std::int64_t k) {
    if (k < writeIndex_)
        std::memmove(buffer_.data(), buffer_.data() + k, static_cast<std::size_t>(writeIndex_ - k) * sizeof(float));
    writeIndex_ -= k;
    bufferStartTime_ += static_cast<double>(k) / sampleRate_;
}

// Prepares for n more samples and returns how many of the newest to store. On overflow it drops
// enough to end at `limit`, not merely at `capacity`. With 5000 stored, n = 40000, capacity 24000
// and limit 16000, it drops 29000; the index becomes -24000, is reset to 0, and 16000 is returned.
std::int64_t AudioStream::makeRoom(std::int64_t n, std::int64_t capacity, std::int64_t limit) {
    const std::int64_t end = writeIndex_ + n;
    if (end > capacity) {
        dropOldest(end - limit);
        // Reached when the block following a silence fills the limit by itself. No silence is
        // stored, and the negative index makes storeBlock skip the block's oldest samples.
        if (limit <= 0) {
            writeIndex_ = limit;
            return 0;
        }
    } else if (end <= 0) {
        writeIndex_ = end;
        return 0;
    }
    if (writeIndex_ >= 0) return n;
    // More was dropped than was stored: the first new samples fall away as well.
    const std::int64_t negative = writeIndex_;
    writeIndex_ = 0;
    return n + negative;
}

void AudioStream::storeBlock(const float* samples, std::int64_t n) {
    const std::int64_t capacity = static_cast<std::int64_t>(buffer_.size());
    const std::int64_t limit =
        chunkingStrategy_ == AudioStreamChunkingStrategy::useMostRecent ? temporaryChunkSize_ : capacity;
    const std::int64_t k = makeRoom(n, capacity, limit);
    if (k > 0) {
        // The source is offset by n - k because the samples that fall away are the block's oldest.
        std::memcpy(buffer_.data() + writeIndex_, samples + (n - k), static_cast<std::size_t>(k) * sizeof(float));
        writeIndex_ += k;
    }
}

void AudioStream::insertSilence(std::int64_t g, std::int64_t n) {
    const std::int64_t capacity = static_cast<std::int64_t>(buffer_.size());
    const std::int64_t limit =
        chunkingStrategy_ == AudioStreamChunkingStrategy::useMostRecent ? temporaryChunkSize_ : capacity;
    // Both bounds are lowered by n to reserve space for the block that follows. At most that much
    // silence is written, however long the gap.
    const std::int64_t k = makeRoom(g, capacity - n, limit - n);
    if (k > 0) {
        std::fill(buffer_.begin() + writeIndex_, buffer_.begin() + writeIndex_ + k, 0.0f);
        writeIndex_ += k;
    }
}

void AudioStream::write(std::span<const float> samples, std::optional<double> atTime) {
    if (samples.empty()) return;
    const auto n = static_cast<std::int64_t>(samples.size());
    {
        std::unique_lock lock(queue_);
        if (atTime) {
            // Example at 16000 Hz, start 0, 16000 stored, n = 1600: the expected end is 17600. A
            // stamp of 1.2 s means 19200, so 1600 zeros go in; a stamp of 1.0 s means 16000, so
            // the index steps back to 14400.
            const std::int64_t expectedEnd = R(bufferStartTime_ * sampleRate_) + writeIndex_ + n;
            const std::int64_t stampedEnd = R(*atTime * sampleRate_);
            const std::int64_t gap = stampedEnd - expectedEnd;
            if (gap > 0) {
                insertSilence(gap, n);
            } else if (gap < 0) {
                writeIndex_ += gap;
                if (writeIndex_ < 0) {
                    // The overlap reaches before the buffer's first sample, so the start time
                    // moves back: 1000 stored and a gap of -1600 leave -600, which is 0.0375 s
                    // earlier.
                    bufferStartTime_ += static_cast<double>(writeIndex_) / sampleRate_;
                    writeIndex_ = 0;
                }
            }
        }
        storeBlock(samples.data(), n);
    }
    // Called after the lock's scope ends, because takeChunkIfReady locks queue_ again and a
    // handler may call back into the stream.
    deliver();
}

// Conversion runs before the lock is taken, so a conversion error leaves the stream unchanged.
void AudioStream::write(const AudioPCMBuffer& buffer, std::optional<double> atTime) {
    const auto samples = converter_.resampleBuffer(buffer);
    write(std::span<const float>(samples), atTime);
}

void AudioStream::write(const AudioSampleBuffer& buffer, std::optional<double> atTime) {
    const auto pcm = converter_.makePCMBuffer(buffer);
    const auto samples = converter_.convertBuffer(pcm, converter_.targetFormat());
    write(std::span<const float>(samples), atTime);
}

// Returns a copy, so the handler can run unlocked even if it is removed meanwhile.
std::optional<AudioStream::Handler> AudioStream::currentHandler() const {
    std::shared_lock lock(queue_);
    return callback_;
}

// The loop ends because each chunk taken either raises the ramp-up size or removes at least
// skipSize_ samples. If a synchronous handler throws, its chunk is already gone but later ones
// stay buffered.
void AudioStream::deliver() {
    // The handler is read again before each chunk, so a handler removed or replaced during a
    // delivery applies from the next chunk on.
    while (auto handler = currentHandler()) {
        auto chunk = takeChunkIfReady();
        if (!chunk) return;
        if (handler->async) {
            // The task owns its copy of the handler and the chunk. Nothing here waits for an
            // earlier task, so chunks may be handled out of order.
            velto::rt::Task::detached([fn = handler->fn, c = std::move(chunk->first), t = chunk->second]() mutable {
                fn(std::move(c), t);
            });
        } else {
            handler->fn(std::move(chunk->first), chunk->second);
        }
    }
}

std::optional<std::pair<std::vector<float>, double>> AudioStream::takeChunkIfReady() {
    // Readiness and taking happen under one exclusive lock, so two consumers never race for
    // the same chunk.
    std::unique_lock lock(queue_);
    if (writeIndex_ < temporaryChunkSize_) return std::nullopt;
    std::vector<float> chunk;
    double start;
    if (chunkingStrategy_ == AudioStreamChunkingStrategy::useMostRecent) {
        // With 20000 stored and a chunk of 16000, the chunk starts at index 4000, which is 0.25 s
        // after bufferStartTime_ at 16000 Hz.
        const std::int64_t first = writeIndex_ - temporaryChunkSize_;
        chunk.assign(buffer_.begin() + first, buffer_.begin() + writeIndex_);
        start = bufferStartTime_ + static_cast<double>(first) / sampleRate_;
    } else {
        chunk.assign(buffer_.begin(), buffer_.begin() + temporaryChunkSize_);
        start = bufferStartTime_;
    }
    // With a skip of 8000, useMostRecent keeps just the newest 8000 as overlap, while useFixedSkip
    // removes 8000 from the front and may have another chunk ready.
    if (temporaryChunkSize_ == chunkSize_) {
        if (chunkingStrategy_ == AudioStreamChunkingStrategy::useMostRecent)
            dropOldest(writeIndex_ - (chunkSize_ - skipSize_));
        else
            dropOldest(skipSize_);
    } else {
        // During ramp-up nothing is dropped, so the next chunk can include these samples again. A
        // chunk of 16000 with a skip of 6000 grows 6000, 12000, 16000.
        temporaryChunkSize_ = std::min(chunkSize_, temporaryChunkSize_ + skipSize_);
    }
    return std::pair{std::move(chunk), start};
}

}  // namespace sonaro
