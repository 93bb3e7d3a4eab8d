/*
 * Allocates model arrays with padded rows and builds views over existing ones.
 * calculateOptimalStrides decides the layout, and createAlignedArray sizes its memory from the
 * outermost stride, so padding is included. For a view, addressedExtent turns shape and strides
 * into the number of elements reached, which is checked against the source before any array is
 * made.
 */
#include "Sonaro/Shared/ML/ANEMemoryUtils.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace sonaro {

std::string ANEMemoryUtils::ANEMemoryErrorCases::describe(Kind kind) const {
    switch (kind) {
        case Kind::allocationFailed: return "ANEMemoryError.allocationFailed";
        case Kind::invalidShape: return "ANEMemoryError.invalidShape";
        case Kind::unsupportedDataType: return "ANEMemoryError.unsupportedDataType";
    }
    return "ANEMemoryError";
}

// Only the second-to-last stride is rounded up; outer ones multiply from it, so they inherit the
// padding. [4, 3, 20] gives 32 for the rows and 32 x 3 = 96 outside: [96, 32, 1]. A
// one-dimensional shape is not padded.
Shape ANEMemoryUtils::calculateOptimalStrides(const Shape& shape) {
    if (shape.empty()) return {};
    Shape strides(shape.size(), 1);
    if (shape.size() >= 2) {
        const std::int64_t last = shape.back();
        strides[shape.size() - 2] = (last + aneStrideMultiple - 1) / aneStrideMultiple * aneStrideMultiple;
        for (std::size_t k = shape.size() - 2; k-- > 0;) strides[k] = strides[k + 1] * shape[k + 1];
    }
    return strides;
}

std::size_t ANEMemoryUtils::elementSize(MLMultiArrayDataType dataType) {
    switch (dataType) {
        case MLMultiArrayDataType::float16: return 2;
        case MLMultiArrayDataType::float64: return 8;
        default: return 4;
    }
}

// Counts up to the last addressed element, so the padding after the final row is left out: [2,
// 100] with strides [112, 1] gives 1 + 112 + 99 = 212. An empty shape is a single element and
// gives 1.
std::int64_t ANEMemoryUtils::addressedExtent(const Shape& shape, const Shape& strides) {
    std::int64_t extent = 1;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 0) return 0;
        extent += (shape[i] - 1) * strides[i];
    }
    return extent;
}

std::shared_ptr<MLMultiArray> ANEMemoryUtils::createAlignedArray(const Shape& shape, MLMultiArrayDataType dataType,
                                                                 bool zeroClear) {
    for (auto d : shape)
        if (d < 0 || d > (std::int64_t{1} << 40)) throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
    const auto strides = calculateOptimalStrides(shape);
    const std::int64_t esize = static_cast<std::int64_t>(elementSize(dataType));
    std::int64_t bytes = 0;
    if (!shape.empty()) {
        // Divides the limit instead of multiplying the sizes, since the product itself could
        // overflow; the zero test protects the division.
        if (shape[0] != 0 && strides[0] > std::numeric_limits<std::int64_t>::max() / shape[0] / esize)
            throw ANEMemoryError(ANEMemoryError::Kind::allocationFailed);
        bytes = strides[0] * shape[0] * esize;
    }
    const std::int64_t a = static_cast<std::int64_t>(aneAlignment);
    // aligned_alloc wants a size that is a multiple of the alignment: 100 floats take 400 bytes,
    // rounded up to 448. The minimum of 64 gives zero-sized and empty shapes real memory too.
    bytes = std::max<std::int64_t>(a, (bytes + a - 1) / a * a);
    void* memory = std::aligned_alloc(aneAlignment, static_cast<std::size_t>(bytes));
    if (!memory) throw ANEMemoryError(ANEMemoryError::Kind::allocationFailed);
    if (zeroClear) std::memset(memory, 0, static_cast<std::size_t>(bytes));
    // Until make returns, nothing else frees the block, so it is released here. This relies on
    // make not running the deleter when it throws.
    try {
        return MLMultiArray::make(memory, shape, dataType, strides, [](void* p) { std::free(p); });
    } catch (...) {
        std::free(memory);
        throw;
    }
}

std::shared_ptr<MLMultiArray> ANEMemoryUtils::createZeroCopyView(const MLMultiArray& source, std::int64_t offset,
                                                                 const Shape& shape, std::optional<Shape> strides) {
    Shape viewStrides = strides ? *strides : calculateOptimalStrides(shape);
    if (viewStrides.size() != shape.size() || offset < 0)
        throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
    for (auto d : shape)
        if (d < 0) throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
    // The view reaches as far as its strides address, which for padded strides is beyond the
    // product of its shape; the whole reach must lie inside the source's memory.
    const std::int64_t reach = addressedExtent(shape, viewStrides);
    // A [2, 10] view gets strides [16, 1] and reaches 1 + 16 + 9 = 26 elements, so it is refused
    // over a tightly packed source of 20 although the element counts match.
    if (reach > 0 && offset + reach > source.extent()) throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
    auto* base = static_cast<unsigned char*>(source.dataPointer()) +
                 offset * static_cast<std::int64_t>(elementSize(source.dataType()));
    return MLMultiArray::make(base, shape, source.dataType(), std::move(viewStrides));
}

// Checks the start address only, not the row padding. A float32 view 16 elements into an aligned
// array passes; one element in, it fails.
bool ANEMemoryUtils::isAligned(const MLMultiArray& array) {
    return reinterpret_cast<std::uintptr_t>(array.dataPointer()) % aneAlignment == 0;
}

void ANEMemoryUtils::touchMetadata(const MLMultiArray& array) {
    // volatile keeps the compiler from dropping these otherwise unused reads.
    [[maybe_unused]] volatile auto pointer = array.dataPointer();
    [[maybe_unused]] volatile auto type = array.dataType();
    [[maybe_unused]] volatile auto count = array.count();
}

void ANEMemoryUtils::prefetch(const MLMultiArray& array) {
    // An empty array has no first element, and the last index would be -1.
    if (array.count() == 0) return;
    [[maybe_unused]] volatile double first = array.value(0);
    [[maybe_unused]] volatile double last = array.value(array.count() - 1);
}

}  // namespace sonaro
