#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "Sonaro/Shared/ML/MLTypes.h"

namespace sonaro {

// The prediction network's LSTM state and what one decoding call hands to the next. The two
// arrays are shared by reference: every copy of a state sees writes into them.
struct TdtDecoderState {
    std::shared_ptr<MLMultiArray> hiddenState;  // [2, 1, 640] float32
    std::shared_ptr<MLMultiArray> cellState;    // [2, 1, 640] float32
    std::optional<std::int64_t> lastToken;
    std::shared_ptr<MLMultiArray> predictorOutput;  // cached decoder output, may be null
    // Where the previous call's frame index ended relative to the end of its valid frames.
    std::optional<std::int64_t> timeJump;

    static constexpr std::int64_t layers = 2;

    // A fresh state over two zeroed aligned arrays. Throws the aligned allocator's error
    // (an exhausted-memory condition is reported to the caller, never an abort).
    static TdtDecoderState make();

    // Zeroes both arrays in place and forgets the last token, cached output and time jump.
    void reset();
    // Takes "h_out" and "c_out" of a decoder prediction; a missing one keeps its array.
    void update(const MLFeatureProvider& prediction);
    // Copies the source's elements into the destination, element by element.
    static void copyElements(const MLMultiArray& source, MLMultiArray& destination);
};

}  // namespace sonaro
