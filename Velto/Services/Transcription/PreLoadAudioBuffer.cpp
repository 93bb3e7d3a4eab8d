/*
 * Queues captured audio with arrival times until the recogniser can take it, keeping a running
 * frame total so that it need not be summed again. append adds first and then trims from the
 * front, reporting what it dropped; drain hands the rest over and starts afresh.
 */
#include "Velto/Services/Transcription/PreLoadAudioBuffer.h"

#include <algorithm>

namespace velto {

std::optional<PreLoadAudioBuffer::Eviction> PreLoadAudioBuffer::append(Buffer buffer,
                                                                       std::int64_t timestampMs) {
    totalFrames_ += static_cast<std::int64_t>(buffer ? buffer->frameLength() : 0);
    chunks_.push_back({std::move(buffer), timestampMs});
    // Measured before trimming, so the peak includes chunks that this same call drops.
    peakChunkCount_ = std::max(peakChunkCount_, static_cast<std::int64_t>(chunks_.size()));
    Eviction evicted;
    // With chunks at 0 and 10000 ms, one arriving at 30000 drops nothing, while one at 30001 drops
    // the first.
    while (chunks_.size() > 1 && timestampMs - chunks_.front().timestampMs > maxDurationMs) {
        const auto frames = static_cast<std::int64_t>(
            chunks_.front().buffer ? chunks_.front().buffer->frameLength() : 0);
        totalFrames_ -= frames;
        evicted.frames += frames;
        ++evicted.chunks;
        chunks_.pop_front();
    }
    if (evicted.chunks == 0) return std::nullopt;
    return evicted;
}

std::vector<PreLoadAudioBuffer::Buffer> PreLoadAudioBuffer::drain() {
    std::vector<Buffer> out;
    out.reserve(chunks_.size());
    for (auto& c : chunks_) out.push_back(std::move(c.buffer));
    chunks_.clear();
    totalFrames_ = 0;
    return out;
}

void PreLoadAudioBuffer::clear() {
    chunks_.clear();
    totalFrames_ = 0;
}

std::int64_t PreLoadAudioBuffer::spanMs() const {
    if (chunks_.empty()) return 0;
    return chunks_.back().timestampMs - chunks_.front().timestampMs;
}

}  // namespace velto
