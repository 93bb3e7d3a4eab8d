#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "platform/audio/PcmBuffer.h"

namespace velto {

// Audio captured while the on-device recogniser loads, bounded by arrival time: a buffer more
// than 30 s older than the newest goes, oldest first (the newest is never dropped).
class PreLoadAudioBuffer {
public:
    using Buffer = std::shared_ptr<const platform::audio::PcmBuffer>;
    struct Chunk {
        Buffer buffer;
        std::int64_t timestampMs = 0;
    };
    struct Eviction {
        std::int64_t chunks = 0;
        std::int64_t frames = 0;
        friend bool operator==(const Eviction&, const Eviction&) = default;
    };

    static constexpr std::int64_t maxDurationMs = 30'000;

    std::optional<Eviction> append(Buffer buffer, std::int64_t timestampMs);
    // The buffers oldest first; the buffer is empty afterwards (the peak stays).
    std::vector<Buffer> drain();
    void clear();

    const std::deque<Chunk>& chunks() const { return chunks_; }
    std::int64_t totalFrames() const { return totalFrames_; }
    std::int64_t peakChunkCount() const { return peakChunkCount_; }
    // Newest arrival minus oldest, 0 when empty.
    std::int64_t spanMs() const;

private:
    std::deque<Chunk> chunks_;
    std::int64_t totalFrames_ = 0;
    std::int64_t peakChunkCount_ = 0;
};

}  // namespace velto
