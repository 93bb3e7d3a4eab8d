/*
 * Stores n-dimensional numeric arrays and converts their elements to and from double. Both make()
 * overloads check the shape before an object exists; one allocates zeroed memory, the other wraps
 * the caller's. Element access turns a linear or per-dimension index into an element offset
 * through the strides, then readAt() or writeAt() converts the value at that offset. The bulk
 * operations copy raw bytes where type and layout allow it and otherwise fall back to that element
 * path.
 */
#include "platform/ml/MLMultiArray.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "platform/dsp/Half.h"
#include "platform/ml/MLModelError.h"

namespace velto::platform::ml {

namespace {

// Largest element count an array may have; keeps byte sizes far from overflow.
constexpr std::int64_t kMaxElements = std::int64_t{1} << 40;

// The offset counts elements, not bytes, because the pointer is cast to the element type before
// indexing. A double holds each value of the four types exactly, so reading loses nothing.
double readAt(const void* base, MLMultiArrayDataType type, std::int64_t offset) {
    switch (type) {
        case MLMultiArrayDataType::float16:
            return dsp::halfToFloat(static_cast<const std::uint16_t*>(base)[offset]);
        case MLMultiArrayDataType::float32: return static_cast<const float*>(base)[offset];
        case MLMultiArrayDataType::float64: return static_cast<const double*>(base)[offset];
        case MLMultiArrayDataType::int32: return static_cast<const std::int32_t*>(base)[offset];
    }
    return 0;
}

void writeAt(void* base, MLMultiArrayDataType type, std::int64_t offset, double v) {
    switch (type) {
        case MLMultiArrayDataType::float16:
            static_cast<std::uint16_t*>(base)[offset] = dsp::floatToHalf(static_cast<float>(v));
            break;
        case MLMultiArrayDataType::float32: static_cast<float*>(base)[offset] = static_cast<float>(v); break;
        case MLMultiArrayDataType::float64: static_cast<double*>(base)[offset] = v; break;
        case MLMultiArrayDataType::int32: {
            // Saturate instead of invoking undefined behaviour on out-of-range values.
            double c = v != v ? 0.0 : v;
            // Both int32 limits are exact as doubles, so clamping before the cast is precise: 3e9
            // becomes 2147483647, 2.9 truncates to 2, and NaN has already become 0.
            if (c > std::numeric_limits<std::int32_t>::max()) c = std::numeric_limits<std::int32_t>::max();
            if (c < std::numeric_limits<std::int32_t>::min()) c = std::numeric_limits<std::int32_t>::min();
            static_cast<std::int32_t*>(base)[offset] = static_cast<std::int32_t>(c);
            break;
        }
    }
}

// Multiplies the dimensions: [2, 3, 4] gives 24, an empty shape gives 1, and a zero dimension
// gives 0. A negative dimension throws even after a zero.
std::int64_t checkedCount(const MLMultiArray::Shape& shape) {
    std::int64_t count = 1;
    for (auto d : shape) {
        if (d < 0) throw MLModelError(MLModelError::Kind::invalidArgument, "Negative dimension in shape " + MLMultiArray::describe(shape));
        // Dividing the limit avoids computing a product that could overflow. For [2^30, 2^11] the
        // count is 2^30 while the limit divided by 2^11 is 2^29, so it throws. The d != 0 test
        // prevents a division by zero.
        if (d != 0 && count > kMaxElements / d)
            throw MLModelError(MLModelError::Kind::invalidArgument, "Shape too large: " + MLMultiArray::describe(shape));
        count *= d;
    }
    return count;
}

}  // namespace

std::size_t elementSize(MLMultiArrayDataType type) {
    switch (type) {
        case MLMultiArrayDataType::float16: return 2;
        case MLMultiArrayDataType::float64: return 8;
        default: return 4;
    }
}

std::string_view dataTypeName(MLMultiArrayDataType type) {
    switch (type) {
        case MLMultiArrayDataType::float16: return "float16";
        case MLMultiArrayDataType::float32: return "float32";
        case MLMultiArrayDataType::float64: return "float64";
        case MLMultiArrayDataType::int32: return "int32";
    }
    return "unknown";
}

std::optional<MLMultiArrayDataType> dataTypeFromName(std::string_view name) {
    if (name == "float16") return MLMultiArrayDataType::float16;
    if (name == "float32") return MLMultiArrayDataType::float32;
    if (name == "float64" || name == "double") return MLMultiArrayDataType::float64;
    if (name == "int32") return MLMultiArrayDataType::int32;
    return std::nullopt;
}

MLMultiArray::Shape contiguousStrides(const MLMultiArray::Shape& shape) {
    MLMultiArray::Shape strides(shape.size(), 1);
    // Works from the last dimension back: [2, 3, 4] gives [12, 4, 1]. A zero dimension counts as
    // 1, so [2, 0, 4] gives [4, 4, 1] rather than zero strides. Ranks 0 and 1 skip the loop.
    for (std::size_t i = shape.size(); i-- > 1;) strides[i - 1] = strides[i] * std::max<std::int64_t>(shape[i], 1);
    return strides;
}

std::shared_ptr<MLMultiArray> MLMultiArray::make(Shape shape, MLMultiArrayDataType type) {
    const std::int64_t count = checkedCount(shape);
    std::size_t bytes = static_cast<std::size_t>(count) * elementSize(type);
    // aligned_alloc expects a size that is a multiple of the alignment, so 17 floats (68 bytes)
    // become 128. The next line gives an array without elements a real 64-byte block.
    bytes = (bytes + alignment - 1) / alignment * alignment;
    if (bytes == 0) bytes = alignment;
    void* data = std::aligned_alloc(alignment, bytes);
    if (!data)
        throw MLModelError(MLModelError::Kind::allocationFailed,
                           "Failed to allocate " + std::to_string(bytes) + " bytes for a multi-array");
    std::memset(data, 0, bytes);
    auto strides = contiguousStrides(shape);
    return std::make_shared<MLMultiArray>(Private{}, data, std::move(shape), type, std::move(strides),
                                          [](void* p) { std::free(p); }, true);
}

std::shared_ptr<MLMultiArray> MLMultiArray::make(void* data, Shape shape, MLMultiArrayDataType type, Shape strides,
                                                 Deallocator deallocator) {
    // If a check below throws, the deallocator is not called, so the memory still belongs to the
    // caller.
    const std::int64_t count = checkedCount(shape);
    if (strides.size() != shape.size())
        throw MLModelError(MLModelError::Kind::invalidArgument, "Strides " + describe(strides) +
                                                                    " do not match shape " + describe(shape));
    for (auto s : strides)
        if (s < 0 || s > kMaxElements)
            throw MLModelError(MLModelError::Kind::invalidArgument, "Invalid strides " + describe(strides));
    // A null pointer is accepted only for an array without elements, which is why the bulk
    // operations test the count before touching memory.
    if (!data && count > 0) throw MLModelError(MLModelError::Kind::invalidArgument, "Multi-array data pointer is null");
    return std::make_shared<MLMultiArray>(Private{}, data, std::move(shape), type, std::move(strides),
                                          std::move(deallocator), false);
}

MLMultiArray::MLMultiArray(Private, void* data, Shape shape, MLMultiArrayDataType type, Shape strides,
                           Deallocator deallocator, bool owned)
    : data_(data),
      shape_(std::move(shape)),
      strides_(std::move(strides)),
      type_(type),
      deallocator_(std::move(deallocator)),
      owned_(owned) {
    count_ = checkedCount(shape_);
    if (count_ > 0) {
        // The last element lies (d - 1) * stride further along each dimension. Shape [2, 3] with
        // strides [4, 1] reaches 1 + 4 + 2 = 7 elements though it counts 6. Without elements the
        // extent stays 0.
        extent_ = 1;
        for (std::size_t i = 0; i < shape_.size(); ++i) extent_ += (shape_[i] - 1) * strides_[i];
    }
}

MLMultiArray::~MLMultiArray() {
    // Runs for owned and borrowed storage alike, and copying is deleted, so the memory is released
    // once. An empty deallocator leaves borrowed memory to the caller.
    if (deallocator_) deallocator_(data_);
}

// Compares strides exactly, so shape [1, 4] with strides [7, 1] is not contiguous although its
// elements are packed; such an array just takes the slower element path.
bool MLMultiArray::isContiguous() const { return strides_ == contiguousStrides(shape_); }

std::int64_t MLMultiArray::elementOffset(std::int64_t linearIndex) const {
    // Also rejects every index when the count is 0, so the modulo below never divides by a zero
    // dimension.
    if (linearIndex < 0 || linearIndex >= count_)
        throw std::out_of_range("multi-array index " + std::to_string(linearIndex) + " out of range for shape " +
                                shapeDescription());
    std::int64_t offset = 0;
    for (std::size_t i = shape_.size(); i-- > 0;) {
        // Peels off the fastest-varying dimension first. With shape [2, 3] and strides [4, 1],
        // index 5 gives 5 % 3 = 2, then 5 / 3 = 1, so the offset is 2 * 1 + 1 * 4 = 6.
        offset += (linearIndex % shape_[i]) * strides_[i];
        linearIndex /= shape_[i];
    }
    return offset;
}

std::int64_t MLMultiArray::elementOffset(std::span<const std::int64_t> indices) const {
    if (indices.size() != shape_.size()) throw std::out_of_range("wrong number of indices for shape " + shapeDescription());
    std::int64_t offset = 0;
    for (std::size_t i = 0; i < indices.size(); ++i) {
        if (indices[i] < 0 || indices[i] >= shape_[i])
            throw std::out_of_range("multi-array index out of range for shape " + shapeDescription());
        offset += indices[i] * strides_[i];
    }
    return offset;
}

double MLMultiArray::value(std::int64_t linearIndex) const { return readAt(data_, type_, elementOffset(linearIndex)); }

void MLMultiArray::setValue(std::int64_t linearIndex, double v) { writeAt(data_, type_, elementOffset(linearIndex), v); }

double MLMultiArray::value(std::initializer_list<std::int64_t> indices) const {
    return readAt(data_, type_, elementOffset(std::span<const std::int64_t>(indices.begin(), indices.size())));
}

void MLMultiArray::setValue(std::initializer_list<std::int64_t> indices, double v) {
    writeAt(data_, type_, elementOffset(std::span<const std::int64_t>(indices.begin(), indices.size())), v);
}

void MLMultiArray::checkType(MLMultiArrayDataType expected) const {
    if (type_ != expected)
        throw MLModelError(MLModelError::Kind::featureTypeMismatch,
                           "Multi-array holds " + std::string(dataTypeName(type_)) + ", not " +
                               std::string(dataTypeName(expected)));
}

// The pointer leads to the raw storage, so callers must apply strides() themselves unless
// isContiguous() holds. The same goes for the specializations below.
template <>
float* MLMultiArray::data<float>() const {
    checkType(MLMultiArrayDataType::float32);
    return static_cast<float*>(data_);
}
template <>
double* MLMultiArray::data<double>() const {
    checkType(MLMultiArrayDataType::float64);
    return static_cast<double*>(data_);
}
template <>
std::int32_t* MLMultiArray::data<std::int32_t>() const {
    checkType(MLMultiArrayDataType::int32);
    return static_cast<std::int32_t*>(data_);
}
template <>
std::uint16_t* MLMultiArray::data<std::uint16_t>() const {
    checkType(MLMultiArrayDataType::float16);
    return static_cast<std::uint16_t*>(data_);
}

void MLMultiArray::fill(double v) {
    if (count_ == 0) return;
    // Clearing raw bytes would also wipe the gaps of a strided array, so this shortcut needs
    // contiguous strides.
    if (v == 0.0 && isContiguous()) {
        std::memset(data_, 0, static_cast<std::size_t>(count_) * elementSize(type_));
        return;
    }
    for (std::int64_t i = 0; i < count_; ++i) writeAt(data_, type_, elementOffset(i), v);
}

std::vector<float> MLMultiArray::toFloatVector() const {
    std::vector<float> out(static_cast<std::size_t>(count_));
    if (type_ == MLMultiArrayDataType::float32 && isContiguous()) {
        if (count_) std::memcpy(out.data(), data_, out.size() * sizeof(float));
        return out;
    }
    for (std::int64_t i = 0; i < count_; ++i) out[static_cast<std::size_t>(i)] = static_cast<float>(value(i));
    return out;
}

void MLMultiArray::assign(std::span<const float> values) {
    if (static_cast<std::int64_t>(values.size()) != count_)
        throw MLModelError(MLModelError::Kind::shapeMismatch, std::to_string(values.size()) +
                                                                  " values do not fit shape " + shapeDescription());
    if (type_ == MLMultiArrayDataType::float32 && isContiguous()) {
        if (count_) std::memcpy(data_, values.data(), values.size() * sizeof(float));
        return;
    }
    for (std::int64_t i = 0; i < count_; ++i) setValue(i, values[static_cast<std::size_t>(i)]);
}

void MLMultiArray::copyFrom(const MLMultiArray& other) {
    if (other.shape_ != shape_)
        throw MLModelError(MLModelError::Kind::shapeMismatch, "Cannot copy shape " + other.shapeDescription() +
                                                                  " into shape " + shapeDescription());
    if (&other == this) return;
    // Equal strides alone are not enough, because with gaps the elements span more than count *
    // size bytes. memmove is needed since two arrays may wrap overlapping caller memory.
    if (other.type_ == type_ && other.strides_ == strides_ && isContiguous()) {
        if (count_) std::memmove(data_, other.data_, static_cast<std::size_t>(count_) * elementSize(type_));
        return;
    }
    for (std::int64_t i = 0; i < count_; ++i) setValue(i, other.value(i));
}

std::string MLMultiArray::shapeDescription() const { return describe(shape_); }

std::string MLMultiArray::describe(const Shape& shape) {
    std::string s = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(shape[i]);
    }
    return s + "]";
}

}  // namespace velto::platform::ml
