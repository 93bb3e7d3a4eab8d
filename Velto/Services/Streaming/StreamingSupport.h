#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/KindError.h"

namespace velto {

// Drops server events that arrive twice or out of order.
class EventIdTracker {
public:
    std::int64_t lastReceivedEventId = 0;
    // True when the event is newer than every accepted one (and remembers it).
    bool accept(std::int64_t eventId);
};

// Audio converted before the server started the run, bounded by capture time.
class PreRunAudioBuffer {
public:
    struct Chunk {
        std::string data;
        std::int64_t timestampMs = 0;
    };
    struct Eviction {
        std::int64_t chunks = 0;
        std::int64_t bytes = 0;
        friend bool operator==(const Eviction&, const Eviction&) = default;
    };

    explicit PreRunAudioBuffer(std::int64_t maxDurationMs = 10'000)
        : maxDurationMs(maxDurationMs) {}

    // Adds a chunk; evicts the oldest while the new one is more than maxDurationMs after it.
    std::optional<Eviction> append(std::string data, std::int64_t timestampMs);
    // Every chunk's bytes, oldest first; the buffer is empty afterwards.
    std::vector<std::string> drain();

    const std::deque<Chunk>& chunks() const { return chunks_; }
    std::int64_t totalBytes() const { return totalBytes_; }
    // Newest capture time minus oldest, 0 when empty.
    std::int64_t spanMs() const;

    const std::int64_t maxDurationMs;

private:
    std::deque<Chunk> chunks_;
    std::int64_t totalBytes_ = 0;
};

// The connection and run state of a streaming session.
struct StreamingConnectionState {
    enum class Kind {
        disconnected,
        connecting,
        awaitingWelcome,
        idle,
        runStarting,
        running,
        runStopping,
        failed,
    };
    Kind kind = Kind::disconnected;
    // The run id (runStarting, running, runStopping) or the failure message (failed).
    std::string text;

    static StreamingConnectionState disconnected() { return {Kind::disconnected, {}}; }
    static StreamingConnectionState connecting() { return {Kind::connecting, {}}; }
    static StreamingConnectionState awaitingWelcome() { return {Kind::awaitingWelcome, {}}; }
    static StreamingConnectionState idle() { return {Kind::idle, {}}; }
    static StreamingConnectionState runStarting(std::string runId) {
        return {Kind::runStarting, std::move(runId)};
    }
    static StreamingConnectionState running(std::string runId) {
        return {Kind::running, std::move(runId)};
    }
    static StreamingConnectionState runStopping(std::string runId) {
        return {Kind::runStopping, std::move(runId)};
    }
    static StreamingConnectionState failed(std::string message) {
        return {Kind::failed, std::move(message)};
    }

    bool is(Kind k) const { return kind == k; }
    std::string description() const;
    friend bool operator==(const StreamingConnectionState&,
                           const StreamingConnectionState&) = default;
};

// The errors of streaming transcription with their user-facing texts.
struct StreamingTranscriptionErrorCases;
using StreamingTranscriptionError = rt::KindError<StreamingTranscriptionErrorCases>;
struct StreamingTranscriptionErrorCases {
    enum class Kind {
        connectionFailed,
        modelLoadFailed,
        processingFailed,
        providerError,
        notAuthenticated,
        modelNotDownloaded,
        audioConversionFailed,
        timeout,
    };
    std::string describe(Kind kind) const;

    std::string message;
};

}  // namespace velto
