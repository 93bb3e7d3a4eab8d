/*
 * Implements the array primitives by viewing raw pointers as Eigen arrays, so that element-wise
 * expressions are vectorised without temporaries or copies. The maps assume no alignment, so
 * pointers into the middle of a buffer are fine. Because element i of a result depends only on
 * element i of the inputs, out may be the same pointer as an input. Reductions handle n = 0
 * themselves before reaching Eigen.
 */
#include "platform/dsp/Vector.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace velto::platform::dsp {

namespace {
using CMap = Eigen::Map<const Eigen::ArrayXf>;
using Map = Eigen::Map<Eigen::ArrayXf>;
// Eigen sizes are signed, so counts are converted here in one place.
inline Eigen::Index idx(std::size_t n) { return static_cast<Eigen::Index>(n); }
}  // namespace

void copy(const float* src, float* dst, std::size_t n) {
    // The early return also keeps memmove from being called with null pointers for an empty range.
    if (n == 0 || src == dst) return;
    std::memmove(dst, src, n * sizeof(float));
}

void clear(float* dst, std::size_t n) {
    if (n) std::memset(dst, 0, n * sizeof(float));
}

void fill(float* dst, float value, std::size_t n) { std::fill(dst, dst + n, value); }

void add(const float* a, const float* b, float* out, std::size_t n) {
    Map(out, idx(n)) = CMap(a, idx(n)) + CMap(b, idx(n));
}

void subtract(const float* a, const float* b, float* out, std::size_t n) {
    Map(out, idx(n)) = CMap(a, idx(n)) - CMap(b, idx(n));
}

void multiply(const float* a, const float* b, float* out, std::size_t n) {
    Map(out, idx(n)) = CMap(a, idx(n)) * CMap(b, idx(n));
}

void scale(const float* a, float s, float* out, std::size_t n) { Map(out, idx(n)) = CMap(a, idx(n)) * s; }

void scaleAdd(const float* a, float s, const float* b, float* out, std::size_t n) {
    Map(out, idx(n)) = CMap(a, idx(n)) * s + CMap(b, idx(n));
}

void square(const float* a, float* out, std::size_t n) { Map(out, idx(n)) = CMap(a, idx(n)).square(); }

void clip(const float* a, float lo, float hi, float* out, std::size_t n) {
    // The upper bound is applied last, so hi wins if lo is greater than hi.
    Map(out, idx(n)) = CMap(a, idx(n)).max(lo).min(hi);
}

void log(const float* a, float* out, std::size_t n) {
    // Zero gives -infinity and a negative element NaN; nothing is clamped.
    for (std::size_t i = 0; i < n; ++i) out[i] = std::log(a[i]);
}

void logOffset(const float* a, float offset, float* out, std::size_t n) {
    // A small positive offset keeps silence finite: 0 with offset 1e-6 gives about -13.8.
    for (std::size_t i = 0; i < n; ++i) out[i] = std::log(a[i] + offset);
}

float sum(const float* a, std::size_t n) { return n ? CMap(a, idx(n)).sum() : 0.0f; }

float mean(const float* a, std::size_t n) { return n ? sum(a, n) / static_cast<float>(n) : 0.0f; }

float dot(const float* a, const float* b, std::size_t n) {
    return n ? (CMap(a, idx(n)) * CMap(b, idx(n))).sum() : 0.0f;
}

float maxValue(const float* a, std::size_t n) {
    // maxCoeff() requires at least one element, hence the separate result for an empty array.
    return n ? CMap(a, idx(n)).maxCoeff() : -std::numeric_limits<float>::infinity();
}

std::size_t argMax(const float* a, std::size_t n) {
    if (n == 0) return 0;
    std::size_t best = 0;
    // The strict comparison keeps the first of equal maxima: {2, 5, 5} gives 1.
    for (std::size_t i = 1; i < n; ++i)
        if (a[i] > a[best]) best = i;
    return best;
}

float maxMagnitude(const float* a, std::size_t n) { return n ? CMap(a, idx(n)).abs().maxCoeff() : 0.0f; }

void stridedCopy(const float* src, std::ptrdiff_t srcStride, float* dst, std::ptrdiff_t dstStride,
                 std::size_t n) {
    // Unit strides take the memmove path, which allows overlap. The loop below copies in index
    // order, so with overlapping ranges it may read elements it has already overwritten.
    if (srcStride == 1 && dstStride == 1) return copy(src, dst, n);
    for (std::size_t i = 0; i < n; ++i)
        dst[static_cast<std::ptrdiff_t>(i) * dstStride] = src[static_cast<std::ptrdiff_t>(i) * srcStride];
}

}  // namespace velto::platform::dsp
