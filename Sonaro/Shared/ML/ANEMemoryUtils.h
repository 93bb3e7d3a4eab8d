#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Sonaro/Shared/ML/MLTypes.h"
#include "runtime/KindError.h"

namespace sonaro {

// Model arrays laid out for the accelerator: 64-byte aligned memory with each innermost row
// padded to a multiple of 16 elements.
struct ANEMemoryUtils {
    static constexpr std::size_t aneAlignment = 64;
    static constexpr std::int64_t aneStrideMultiple = 16;

    struct ANEMemoryErrorCases;
    using ANEMemoryError = velto::rt::KindError<ANEMemoryErrorCases>;
    struct ANEMemoryErrorCases {
        enum class Kind { allocationFailed, invalidShape, unsupportedDataType };
        std::string describe(Kind kind) const;
        bool operator==(const ANEMemoryErrorCases&) const = default;
    };

    // Row-major strides with the innermost row padded to a multiple of 16: [1, 100] gives
    // [112, 1], [2, 3, 10] gives [48, 16, 1]; an empty shape gives no strides.
    static Shape calculateOptimalStrides(const Shape& shape);

    // A new array over 64-byte aligned memory of stride(0) x d0 x element size bytes (rounded up
    // to a multiple of 64, at least 64), zero-filled when asked, freed with the array. Throws
    // ANEMemoryError (allocationFailed) or the model layer's error for an invalid shape.
    static std::shared_ptr<MLMultiArray> createAlignedArray(const Shape& shape, MLMultiArrayDataType dataType,
                                                            bool zeroClear = true);

    // An array over the source's memory from `offset` elements on, with the given strides (or
    // the optimal ones). Throws ANEMemoryError (invalidShape) when the view would reach past the
    // memory the source addresses. The view owns nothing: the source must outlive it.
    static std::shared_ptr<MLMultiArray> createZeroCopyView(const MLMultiArray& source, std::int64_t offset,
                                                            const Shape& shape,
                                                            std::optional<Shape> strides = std::nullopt);

    // 2 bytes for float16, 8 for float64, 4 for the rest.
    static std::size_t elementSize(MLMultiArrayDataType dataType);

    // Elements addressed from the data pointer by this shape and these strides (0 when empty).
    static std::int64_t addressedExtent(const Shape& shape, const Shape& strides);

    static bool isAligned(const MLMultiArray& array);
    // Warm-up touches that change nothing.
    static void touchMetadata(const MLMultiArray& array);
    static void prefetch(const MLMultiArray& array);
};

}  // namespace sonaro
