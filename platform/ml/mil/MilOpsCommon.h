#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/ml/mil/MilOps.h"

// Helpers shared by the op families.
namespace velto::platform::ml::mil::detail {

// An axis in [-rank, rank) made non-negative; throws OpError otherwise.
std::int64_t normalizeAxis(std::int64_t axis, std::int64_t rank);
Shape broadcastShapes(const Shape& a, const Shape& b);
// Element strides of `shape` read as `out` (0 along broadcast dimensions).
std::vector<std::int64_t> broadcastStrides(const Shape& shape, const Shape& out);
std::vector<std::int64_t> contiguous(const Shape& shape);
// Steps a multi-index over dimensions [0, dims) of `shape` like an odometer (the last fastest),
// keeping `offset` = sum(index_d * strides_d) in step.
inline void advanceIndex(std::vector<std::int64_t>& index, std::int64_t& offset, const Shape& shape,
                         const std::vector<std::int64_t>& strides, std::size_t dims) {
    for (std::size_t d = dims; d-- > 0;) {
        ++index[d];
        offset += strides[d];
        if (index[d] < shape[d]) return;
        offset -= strides[d] * index[d];
        index[d] = 0;
    }
}
// Shape arithmetic on values a program chose: an overflow is the program's fault, not ours.
inline std::int64_t checkedAdd(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r)) throw OpError("a dimension overflows 64 bits");
    return r;
}
inline std::int64_t checkedMul(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_mul_overflow(a, b, &r)) throw OpError("a dimension overflows 64 bits");
    return r;
}
// Throws OpError unless `shape` broadcasts to `out` (no more axes; each 1 or equal).
void checkBroadcast(const Shape& shape, const Shape& out, std::string_view what);
// Product of dimensions [from, to).
std::int64_t product(const Shape& shape, std::size_t from, std::size_t to);

// C = alpha * op(A) * op(B) + beta * C, row-major, through the BLAS.
void sgemm(bool transA, bool transB, std::int64_t m, std::int64_t n, std::int64_t k, float alpha,
           const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float beta, float* c,
           std::int64_t ldc);

// A matrix operand given as floats or as fp16 halves (a weight kept in its file).
struct Operand {
    const float* floats = nullptr;
    const std::uint8_t* halves = nullptr;
    // Element `offset` of a float or halves tensor.
    static Operand of(const Tensor& t, std::int64_t offset = 0) {
        return t.h ? Operand{nullptr, t.h->data + 2 * offset} : Operand{t.fd() + offset};
    }
};
// A product's operand as it may be read: halves stay halves, anything else as floats.
inline Tensor floatsOrHalves(const Tensor& t) {
    return t.h ? t : t.asFloats();
}
// The same product where either operand may be halves: their blocks are converted as the
// product reaches them, so the weight is never held as floats whole.
void sgemm(bool transA, bool transB, std::int64_t m, std::int64_t n, std::int64_t k, float alpha,
           Operand a, std::int64_t lda, Operand b, std::int64_t ldb, float beta, float* c,
           std::int64_t ldc);

// Calls body(from, to) over items [0, n) of `itemValues` values each in ranges: split over the
// prediction's threads when they hold enough values to pay for waking them (a pass over a few
// hundred thousand), else at once.
void forRanges(std::int64_t n, const std::function<void(std::int64_t, std::int64_t)>& body,
               std::int64_t itemValues = 1);

// Values of a float tensor broadcast to `shape` (a copy); throws OpError when it does not.
std::vector<float> broadcastTo(const Tensor& t, const Shape& shape);

using KernelTable = std::map<std::string, Kernel, std::less<>>;
// The op families, each adding its kernels.
void addElementwiseKernels(KernelTable& table);
void addTensorKernels(KernelTable& table);
void addNetworkKernels(KernelTable& table);

}  // namespace velto::platform::ml::mil::detail
