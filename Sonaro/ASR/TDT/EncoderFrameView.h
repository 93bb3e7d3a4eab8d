#pragma once

#include <cstdint>
#include <memory>

#include "Sonaro/Shared/ML/MLTypes.h"

namespace sonaro {

// A checked, strided view on the encoder output ([1, 1024, T] or [1, T, 1024], float32) from
// which single frames are copied. Keeps the array alive.
struct EncoderFrameView {
    std::int64_t hiddenSize = 0;
    std::int64_t count = 0;  // min(time dimension, valid length)
    std::shared_ptr<MLMultiArray> array;
    int timeAxis = 0;
    int hiddenAxis = 0;
    std::int64_t timeStride = 0;
    std::int64_t hiddenStride = 0;
    std::int64_t timeBaseOffset = 0;
    const float* basePointer = nullptr;

    // Throws ASRError::processingFailed for an output of another shape or type, or without
    // frames.
    EncoderFrameView(std::shared_ptr<MLMultiArray> encoderOutput, std::int64_t validLength);

    // Copies frame `index` into `destination` at `destinationStride`. Throws
    // ASRError::processingFailed for an index outside the view.
    void copyFrame(std::int64_t index, float* destination, std::int64_t destinationStride) const;
};

}  // namespace sonaro
