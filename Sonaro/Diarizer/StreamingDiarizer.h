#pragma once

#include <memory>
#include <optional>
#include <span>

#include "Sonaro/Diarizer/Sortformer/SortformerTimeline.h"
#include "Sonaro/Diarizer/Sortformer/SortformerTypes.h"

namespace sonaro {

// What callers need of a diarizer that follows a live stream: audio in as it arrives, each
// complete chunk's speaker activity out, and the timeline of the stream so far.
class StreamingDiarizer {
public:
    virtual ~StreamingDiarizer() = default;

    virtual bool isAvailable() const = 0;
    // Buffers 16 kHz mono samples.
    virtual void addAudio(std::span<const float> samples) = 0;
    // Runs every chunk the buffered audio completes; their predictions joined, none when no
    // chunk was complete.
    virtual std::optional<SortformerChunkResult> process() = 0;
    // Shared with the diarizer, which keeps adding to it.
    virtual std::shared_ptr<SortformerTimeline> timeline() const = 0;
    // A new stream with the same models.
    virtual void reset() = 0;
};

}  // namespace sonaro
