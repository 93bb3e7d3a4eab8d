#pragma once

#include <cstddef>
#include <cstdint>

// IEEE 754 half precision (binary16) held as raw 16-bit patterns. Conversion from single
// precision rounds to nearest, ties to even; overflow gives infinity, NaN stays NaN.
namespace velto::platform::dsp {

std::uint16_t floatToHalf(float value);
float halfToFloat(std::uint16_t bits);

// Contiguous runs.
void convertFloatToHalf(const float* src, std::uint16_t* dst, std::size_t n);
void convertHalfToFloat(const std::uint16_t* src, float* dst, std::size_t n);

// Rows of `cols` elements whose starts lie `srcRowStride` / `dstRowStride` elements apart, so
// padding between rows is neither read nor written.
void convertFloatToHalf(const float* src, std::ptrdiff_t srcRowStride, std::uint16_t* dst,
                        std::ptrdiff_t dstRowStride, std::size_t rows, std::size_t cols);
void convertHalfToFloat(const std::uint16_t* src, std::ptrdiff_t srcRowStride, float* dst,
                        std::ptrdiff_t dstRowStride, std::size_t rows, std::size_t cols);

}  // namespace velto::platform::dsp
