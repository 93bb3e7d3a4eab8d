#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velto::platform::ml {

// Element types of a multi-array; the values are the platform's raw values.
enum class MLMultiArrayDataType : std::int32_t {
    float16 = 0x10000 | 16,
    float32 = 0x10000 | 32,
    float64 = 0x10000 | 64,
    int32 = 0x20000 | 32,
};

// 2 bytes for float16, 8 for float64, 4 for float32 and int32.
std::size_t elementSize(MLMultiArrayDataType type);
std::string_view dataTypeName(MLMultiArrayDataType type);  // "float16", "float32", "float64", "int32"
std::optional<MLMultiArrayDataType> dataTypeFromName(std::string_view name);

// A multi-dimensional array of numbers: a shape, strides in elements, an element type and a
// data pointer. The storage is either owned (64-byte aligned, zero-filled, contiguous) or the
// caller's memory, released by an optional deallocator when the array is destroyed. Arrays
// are shared by reference (std::shared_ptr), so feature values and output backings hand the
// same object around. An empty shape is a scalar (one element).
class MLMultiArray {
    struct Private {};

public:
    using Shape = std::vector<std::int64_t>;
    using Deallocator = std::function<void(void* data)>;
    static constexpr std::size_t alignment = 64;

    // Owned storage with row-major contiguous strides. Throws MLModelError (invalidArgument for
    // a negative or oversized shape, allocationFailed when memory runs out).
    static std::shared_ptr<MLMultiArray> make(Shape shape, MLMultiArrayDataType type);
    // An array over caller memory with the given strides (one per dimension, non-negative).
    // The memory must cover every element the strides address.
    static std::shared_ptr<MLMultiArray> make(void* data, Shape shape, MLMultiArrayDataType type, Shape strides,
                                              Deallocator deallocator = {});

    MLMultiArray(Private, void* data, Shape shape, MLMultiArrayDataType type, Shape strides,
                 Deallocator deallocator, bool owned);
    ~MLMultiArray();
    MLMultiArray(const MLMultiArray&) = delete;
    MLMultiArray& operator=(const MLMultiArray&) = delete;

    const Shape& shape() const { return shape_; }
    const Shape& strides() const { return strides_; }
    MLMultiArrayDataType dataType() const { return type_; }
    std::int64_t count() const { return count_; }
    void* dataPointer() const { return data_; }
    // Elements from the data pointer up to and including the last addressed one (0 when the
    // array has no element): the memory the array reaches through its strides.
    std::int64_t extent() const { return extent_; }
    bool isContiguous() const;

    // Element offset from the data pointer of the element with this row-major linear index,
    // or of these per-dimension indices. Throws std::out_of_range.
    std::int64_t elementOffset(std::int64_t linearIndex) const;
    std::int64_t elementOffset(std::span<const std::int64_t> indices) const;

    // Element access by linear index (row-major over the shape, through the strides).
    double value(std::int64_t linearIndex) const;
    void setValue(std::int64_t linearIndex, double value);
    double value(std::initializer_list<std::int64_t> indices) const;
    void setValue(std::initializer_list<std::int64_t> indices, double value);

    // Typed data pointer: float for float32, double for float64, int32_t for int32 and
    // uint16_t (raw half bits) for float16. Throws MLModelError on a type mismatch.
    template <class T>
    T* data() const;

    // Sets every element (padding untouched).
    void fill(double value);
    // The elements in row-major order, converted to float.
    std::vector<float> toFloatVector() const;
    // Copies `values` (row-major) into the elements; sizes must match.
    void assign(std::span<const float> values);
    // Copies the elements of an array of the same shape, converting the element type.
    void copyFrom(const MLMultiArray& other);

    // "[1, 240000]"
    std::string shapeDescription() const;
    static std::string describe(const Shape& shape);

private:
    void checkType(MLMultiArrayDataType expected) const;

    void* data_;
    Shape shape_;
    Shape strides_;
    MLMultiArrayDataType type_;
    Deallocator deallocator_;
    bool owned_;
    std::int64_t count_ = 1;
    std::int64_t extent_ = 0;
};

// Row-major contiguous strides of a shape.
MLMultiArray::Shape contiguousStrides(const MLMultiArray::Shape& shape);

template <>
float* MLMultiArray::data<float>() const;
template <>
double* MLMultiArray::data<double>() const;
template <>
std::int32_t* MLMultiArray::data<std::int32_t>() const;
template <>
std::uint16_t* MLMultiArray::data<std::uint16_t>() const;

}  // namespace velto::platform::ml
