/*
 * Supplies the small pieces of state a streaming session leans on: a filter for repeated events, a
 * time-bounded queue for early audio, and readable texts for states and errors. Audio enters the
 * queue through append(), which trims the old end, and leaves it in one go through drain().
 * Nothing here locks, so an owner used from several threads has to guard each call itself.
 */
#include "Velto/Services/Streaming/StreamingSupport.h"

namespace velto {

// With 2 as the last id, another 2 or a late 1 is refused and 5 is taken; gaps are fine. A refused
// id leaves the mark where it was.
bool EventIdTracker::accept(std::int64_t eventId) {
    if (eventId <= lastReceivedEventId) return false;
    lastReceivedEventId = eventId;
    return true;
}

std::optional<PreRunAudioBuffer::Eviction> PreRunAudioBuffer::append(std::string data,
                                                                     std::int64_t timestampMs) {
    // The size is read before the next line moves the data away.
    totalBytes_ += static_cast<std::int64_t>(data.size());
    chunks_.push_back({std::move(data), timestampMs});
    Eviction evicted;
    // Age is measured against the new chunk. With a limit of 10000 ms and chunks at 0 and 5000,
    // one at 10000 evicts nothing, while one at 10001 evicts the first.
    while (!chunks_.empty() && timestampMs - chunks_.front().timestampMs > maxDurationMs) {
        auto bytes = static_cast<std::int64_t>(chunks_.front().data.size());
        totalBytes_ -= bytes;
        evicted.chunks += 1;
        evicted.bytes += bytes;
        chunks_.pop_front();
    }
    if (evicted.chunks == 0) return std::nullopt;
    return evicted;
}

std::vector<std::string> PreRunAudioBuffer::drain() {
    std::vector<std::string> out;
    out.reserve(chunks_.size());
    for (auto& c : chunks_) out.push_back(std::move(c.data));
    chunks_.clear();
    // Must fall to 0 together with the chunks, or later totals would count audio that has left.
    totalBytes_ = 0;
    return out;
}

std::int64_t PreRunAudioBuffer::spanMs() const {
    if (chunks_.empty()) return 0;
    return chunks_.back().timestampMs - chunks_.front().timestampMs;
}

std::string StreamingConnectionState::description() const {
    switch (kind) {
        case Kind::disconnected:
            return "disconnected";
        case Kind::connecting:
            return "connecting";
        case Kind::awaitingWelcome:
            return "awaitingWelcome";
        case Kind::idle:
            return "idle";
        case Kind::runStarting:
            return "runStarting(" + text + ")";
        case Kind::running:
            return "running(" + text + ")";
        case Kind::runStopping:
            return "runStopping(" + text + ")";
        case Kind::failed:
            return "failed(" + text + ")";
    }
    return {};
}

std::string StreamingTranscriptionErrorCases::describe(Kind kind) const {
    switch (kind) {
        case Kind::connectionFailed:
            return "Connection failed: " + message;
        case Kind::modelLoadFailed:
            return "Failed to load streaming model: " + message;
        case Kind::processingFailed:
            return "Processing failed: " + message;
        case Kind::providerError:
            return "Transcription error: " + message;
        case Kind::notAuthenticated:
            return "Please sign in to use streaming transcription.";
        case Kind::modelNotDownloaded:
            return "Streaming model not downloaded yet.";
        case Kind::audioConversionFailed:
            return "Failed to convert audio format.";
        case Kind::timeout:
            return "Streaming connection timed out.";
    }
    return {};
}

}  // namespace velto
