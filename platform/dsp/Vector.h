#pragma once

#include <cstddef>
#include <cstdint>

// Vector operations on contiguous single-precision arrays (the counterparts of the platform's
// vector signal-processing routines). Every function takes raw pointers and an element count;
// `out` may alias an input unless noted.
namespace velto::platform::dsp {

void copy(const float* src, float* dst, std::size_t n);  // overlapping ranges are allowed
void clear(float* dst, std::size_t n);
void fill(float* dst, float value, std::size_t n);

void add(const float* a, const float* b, float* out, std::size_t n);
void subtract(const float* a, const float* b, float* out, std::size_t n);  // a - b
void multiply(const float* a, const float* b, float* out, std::size_t n);
void scale(const float* a, float s, float* out, std::size_t n);
// out = a * s + b
void scaleAdd(const float* a, float s, const float* b, float* out, std::size_t n);
void square(const float* a, float* out, std::size_t n);
void clip(const float* a, float lo, float hi, float* out, std::size_t n);
// Natural logarithm of each element.
void log(const float* a, float* out, std::size_t n);
// ln(a + offset)
void logOffset(const float* a, float offset, float* out, std::size_t n);

float sum(const float* a, std::size_t n);
float mean(const float* a, std::size_t n);  // 0 for n = 0
float dot(const float* a, const float* b, std::size_t n);
// Largest element and its first index; n = 0 gives (-infinity, 0).
float maxValue(const float* a, std::size_t n);
std::size_t argMax(const float* a, std::size_t n);
float maxMagnitude(const float* a, std::size_t n);  // 0 for n = 0

// Strided copy: dst[i * dstStride] = src[i * srcStride] for i < n (BLAS copy).
void stridedCopy(const float* src, std::ptrdiff_t srcStride, float* dst, std::ptrdiff_t dstStride,
                 std::size_t n);

}  // namespace velto::platform::dsp
