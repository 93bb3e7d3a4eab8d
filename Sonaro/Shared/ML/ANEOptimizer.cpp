/*
 * Offers aligned allocation, views and half-precision conversion with every failure it detects
 * reported as a DomainError. Layout and allocation come from ANEMemoryUtils; convertToFloat16
 * builds on createANEAlignedArray and fills the result row by row. Views are bounds-checked here
 * so that they fail with this domain's code -2.
 */
#include "Sonaro/Shared/ML/ANEOptimizer.h"

#include "Sonaro/Shared/ML/ANEMemoryUtils.h"
#include "platform/dsp/Half.h"

namespace sonaro {

namespace dsp = velto::platform::dsp;

// The memory is not cleared, so a caller must write each element before reading it, and row
// padding stays undefined. Both catch blocks give code -1; only a failed allocation gets the fixed
// text, other errors keep their description.
std::shared_ptr<MLMultiArray> ANEOptimizer::createANEAlignedArray(const Shape& shape, MLMultiArrayDataType dataType) {
    try {
        return ANEMemoryUtils::createAlignedArray(shape, dataType, false);
    } catch (const ANEMemoryUtils::ANEMemoryError& e) {
        if (e.kind == ANEMemoryUtils::ANEMemoryError::Kind::allocationFailed)
            throw DomainError(errorDomain, -1, "Failed to allocate ANE-aligned memory");
        throw DomainError(errorDomain, -1, "ANE memory allocation error: " + e.description());
    } catch (const velto::rt::Error& e) {
        throw DomainError(errorDomain, -1, "ANE memory allocation error: " + e.description());
    }
}

Shape ANEOptimizer::calculateOptimalStrides(const Shape& shape) { return ANEMemoryUtils::calculateOptimalStrides(shape); }

std::shared_ptr<MLMultiArray> ANEOptimizer::createZeroCopyView(const MLMultiArray& source, const Shape& shape,
                                                               std::int64_t offset) {
    auto strides = calculateOptimalStrides(shape);
    // Negative sizes have to go first: they would shrink the computed reach and let the bounds
    // test below pass.
    for (auto d : shape)
        if (d < 0) throw DomainError(errorDomain, -2, "View exceeds source array bounds");
    const std::int64_t reach = ANEMemoryUtils::addressedExtent(shape, strides);
    if (offset < 0 || (reach > 0 && offset + reach > source.extent()))
        throw DomainError(errorDomain, -2, "View exceeds source array bounds");
    auto* base = static_cast<unsigned char*>(source.dataPointer()) +
                 offset * static_cast<std::int64_t>(ANEMemoryUtils::elementSize(source.dataType()));
    // No deleter is passed, so the source must outlive the view.
    return MLMultiArray::make(base, shape, source.dataType(), std::move(strides));
}

void ANEOptimizer::prefetchToNeuralEngine(const MLMultiArray& array) { ANEMemoryUtils::prefetch(array); }

std::shared_ptr<MLMultiArray> ANEOptimizer::convertToFloat16(const MLMultiArray& input) {
    if (input.dataType() != MLMultiArrayDataType::float32) throw DomainError(errorDomain, -3, "Input must be float32");
    auto output = createANEAlignedArray(input.shape(), MLMultiArrayDataType::float16);
    // Leaving here also keeps cols from being zero in the division below.
    if (input.count() == 0) return output;
    const auto* src = static_cast<const float*>(input.dataPointer());
    auto* dst = static_cast<std::uint16_t*>(output->dataPointer());
    const auto& shape = input.shape();
    // A shape without dimensions holds one value and has no back() to take a row length from.
    if (shape.empty()) {
        dst[0] = dsp::floatToHalf(src[0]);
        return output;
    }
    // Both arrays may pad their rows (the output always does when the innermost dimension is
    // not a multiple of 16), so each row is located through the strides.
    const std::int64_t cols = shape.back();
    // All outer dimensions collapse into one row count: [2, 3, 20] has 120 / 20 = 6 rows. Row 4
    // begins at element 80, index [1, 1, 0], which the output's strides [96, 32, 1] place at 128.
    const std::int64_t rows = input.count() / cols;
    const std::int64_t inInner = input.strides().back();
    for (std::int64_t r = 0; r < rows; ++r) {
        const std::int64_t first = r * cols;
        const float* in = src + input.elementOffset(first);
        std::uint16_t* out = dst + output->elementOffset(first);
        // The block conversion needs adjacent input values; a view may have a wider inner stride
        // and is then read one by one. The output's inner stride is always 1, so out[c] holds in
        // both cases.
        if (inInner == 1) {
            dsp::convertFloatToHalf(in, out, static_cast<std::size_t>(cols));
        } else {
            for (std::int64_t c = 0; c < cols; ++c) out[c] = dsp::floatToHalf(in[c * inInner]);
        }
    }
    return output;
}

}  // namespace sonaro
