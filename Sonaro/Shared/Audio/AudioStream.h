#pragma once

#include <cstdint>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Sonaro/Shared/Audio/AudioConverter.h"
#include "runtime/KindError.h"

namespace sonaro {

enum class AudioStreamChunkingStrategy {
    useFixedSkip,   // full chunks start exactly skipSize samples apart
    useMostRecent,  // a chunk is always the newest samples
};

enum class AudioStreamStartupStrategy {
    startSilent,       // pre-filled with chunkSize - skipSize zeros
    rampUpChunkSize,   // chunks grow by skipSize until they reach chunkSize
    waitForFullChunk,  // nothing until chunkSize samples have arrived
};

struct AudioStreamErrorCases;
using AudioStreamError = velto::rt::KindError<AudioStreamErrorCases>;
struct AudioStreamErrorCases {
    enum class Kind { bufferTooSmall, invalidChunkSkip, invalidChunkDuration };
    std::string describe(Kind kind) const;
    bool operator==(const AudioStreamErrorCases&) const = default;
};

// Priority of the tasks that run asynchronous chunk handlers (kept for callers' parity; every
// task runs on its own thread).
enum class TaskPriority { background, utility, low, medium, high, userInitiated };

// Turns audio arriving in blocks of any size into fixed-length, overlapping chunks of mono float
// samples, each with the stream time of its first sample. A chunk handler is called from inside
// each write as soon as chunks are complete (always outside the stream's lock, so it may call
// back into the stream); without one, chunks are pulled with readNextChunk. Thread-safe.
class AudioStream {
public:
    using ChunkHandler = std::function<void(std::vector<float> chunk, double startTime)>;

    // Throws AudioStreamError: invalidChunkDuration, invalidChunkSkip, bufferTooSmall.
    AudioStream(double chunkDuration, std::optional<double> chunkSkip = std::nullopt, double streamStartTime = 0.0,
                AudioStreamChunkingStrategy chunkingStrategy = AudioStreamChunkingStrategy::useMostRecent,
                AudioStreamStartupStrategy startupStrategy = AudioStreamStartupStrategy::startSilent,
                double sampleRate = 16000.0, std::optional<double> bufferCapacitySeconds = std::nullopt);

    // A synchronous handler; an exception it throws ends the write's delivery and is rethrown
    // by write().
    void setChunkHandler(ChunkHandler handler);
    // The same for a caller-chosen collection of floats.
    template <class C>
        requires(!std::is_same_v<C, std::vector<float>>)
    void setChunkHandler(std::function<void(C, double)> handler) {
        setChunkHandler([h = std::move(handler)](std::vector<float> chunk, double t) { h(C(chunk.begin(), chunk.end()), t); });
    }
    // An asynchronous handler: each chunk starts a new task running it; the stream neither waits
    // for the task nor sees its outcome.
    void setAsyncChunkHandler(ChunkHandler handler, TaskPriority priority = TaskPriority::medium);
    void removeChunkHandler();

    // Mono samples at the stream's rate. `atTime` (seconds) stamps the end of the block: a gap
    // to the stored audio is filled with silence, an overlap overwrites the newest samples.
    void write(std::span<const float> samples, std::optional<double> atTime = std::nullopt);
    void write(const std::vector<float>& samples, std::optional<double> atTime = std::nullopt) {
        write(std::span<const float>(samples), atTime);
    }
    template <class Range>
        requires(!std::is_convertible_v<const Range&, std::span<const float>> &&
                 !std::is_same_v<Range, AudioPCMBuffer> && !std::is_same_v<Range, AudioSampleBuffer>)
    void write(const Range& samples, std::optional<double> atTime = std::nullopt) {
        std::vector<float> copy(std::begin(samples), std::end(samples));
        write(std::span<const float>(copy), atTime);
    }
    // A PCM buffer, converted to the stream's rate first.
    void write(const AudioPCMBuffer& buffer, std::optional<double> atTime = std::nullopt);
    // A sample buffer, converted to the stream's rate first.
    void write(const AudioSampleBuffer& buffer, std::optional<double> atTime = std::nullopt);

    // Takes the next chunk and returns body(chunk, startTime), or nothing when none is ready.
    template <class C = std::vector<float>, class F>
    auto readNextChunk(F&& body) -> std::optional<std::invoke_result_t<F, C, double>> {
        auto chunk = takeChunkIfReady();
        if (!chunk) return std::nullopt;
        if constexpr (std::is_same_v<C, std::vector<float>>)
            return std::forward<F>(body)(std::move(chunk->first), chunk->second);
        else
            return std::forward<F>(body)(C(chunk->first.begin(), chunk->first.end()), chunk->second);
    }

    bool hasChunkReady() const;

    double sampleRate() const { return sampleRate_; }
    double chunkDuration() const { return chunkDuration_; }
    double chunkSkip() const { return chunkSkip_; }
    std::int64_t chunkSize() const { return chunkSize_; }
    std::int64_t skipSize() const { return skipSize_; }
    std::int64_t bufferSize() const { return static_cast<std::int64_t>(buffer_.size()); }
    AudioStreamChunkingStrategy chunkingStrategy() const { return chunkingStrategy_; }
    double overlapDuration() const { return chunkDuration_ - chunkSkip_; }
    std::int64_t overlapSize() const { return chunkSize_ - skipSize_; }

    // The state between operations (diagnostics and tests).
    std::int64_t writeIndex() const;
    std::int64_t temporaryChunkSize() const;
    double bufferStartTime() const;

private:
    struct Handler {
        ChunkHandler fn;
        bool async = false;
    };

    std::optional<std::pair<std::vector<float>, double>> takeChunkIfReady();
    std::optional<Handler> currentHandler() const;
    void deliver();
    void dropOldest(std::int64_t k);
    std::int64_t makeRoom(std::int64_t n, std::int64_t capacity, std::int64_t limit);
    void storeBlock(const float* samples, std::int64_t n);
    void insertSilence(std::int64_t g, std::int64_t n);

    const double sampleRate_;
    const double chunkDuration_;
    const double chunkSkip_;
    const std::int64_t chunkSize_;
    const std::int64_t skipSize_;
    const AudioStreamChunkingStrategy chunkingStrategy_;
    std::int64_t writeIndex_ = 0;
    std::optional<Handler> callback_;
    std::int64_t temporaryChunkSize_ = 0;
    double bufferStartTime_ = 0;
    std::vector<float> buffer_;
    mutable std::shared_mutex queue_;
    AudioConverter converter_;
};

}  // namespace sonaro
