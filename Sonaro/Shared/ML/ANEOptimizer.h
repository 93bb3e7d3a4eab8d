#pragma once

#include <cstdint>
#include <memory>

#include "Sonaro/Shared/DomainError.h"
#include "Sonaro/Shared/ML/MLTypes.h"

namespace sonaro {

// Operations on model arrays laid out for the accelerator: aligned allocation, strides, views,
// half-precision conversion and a prefetch touch. Errors are DomainError values of the domain
// "ANEOptimizer" (codes -1 allocation, -2 view bounds, -3 input type).
struct ANEOptimizer {
    static constexpr std::int64_t aneAlignment = 64;
    static constexpr std::int64_t aneTileSize = 16;
    static constexpr const char* errorDomain = "ANEOptimizer";

    // The three parts of a transducer model.
    enum class ModelType { encoder, decoder, joint };

    // A 64-byte aligned array with padded innermost stride; its contents are not cleared.
    static std::shared_ptr<MLMultiArray> createANEAlignedArray(const Shape& shape, MLMultiArrayDataType dataType);

    static Shape calculateOptimalStrides(const Shape& shape);

    // An array sharing the source's memory from element `offset` on, with optimal strides. The
    // whole memory the view addresses, padding included, must lie inside the source's.
    static std::shared_ptr<MLMultiArray> createZeroCopyView(const MLMultiArray& source, const Shape& shape,
                                                            std::int64_t offset);

    // Reads the first and the last element (nothing for an empty array).
    static void prefetchToNeuralEngine(const MLMultiArray& array);

    // A new aligned float16 array with the values of a float32 array, converted row by row
    // through both arrays' strides (round to nearest even).
    static std::shared_ptr<MLMultiArray> convertToFloat16(const MLMultiArray& input);
};

}  // namespace sonaro
