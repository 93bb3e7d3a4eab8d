#pragma once

#include <cstdint>
#include <optional>

#include "Sonaro/VAD/VadTypes.h"

namespace sonaro {

// The caller-owned state of one audio stream.
struct VadStreamState {
    VadState modelState = VadState::initial();
    bool triggered = false;  // inside speech
    // The stream position (at the end of a chunk) where the pending silence began.
    std::optional<std::int64_t> tempEndSample;
    std::int64_t processedSamples = 0;

    static VadStreamState initial() { return {}; }
    friend bool operator==(const VadStreamState&, const VadStreamState&) = default;
};

struct VadStreamEvent {
    enum class Kind { speechStart, speechEnd };

    Kind kind = Kind::speechStart;
    std::int64_t sampleIndex = 0;
    std::optional<double> time;  // seconds, when requested

    bool isStart() const { return kind == Kind::speechStart; }
    friend bool operator==(const VadStreamEvent&, const VadStreamEvent&) = default;
};

struct VadStreamResult {
    VadStreamState state;
    std::optional<VadStreamEvent> event;
    float probability = 0;
};

}  // namespace sonaro
