/*
 * Converts between single and half precision with integer operations on the bit patterns, so
 * rounding does not depend on the processor's floating-point mode. The array forms apply the
 * scalar functions element by element, and the strided forms call the contiguous ones row by row.
 */
#include "platform/dsp/Half.h"

#include <bit>

namespace velto::platform::dsp {

std::uint16_t floatToHalf(float value) {
    const std::uint32_t x = std::bit_cast<std::uint32_t>(value);
    const std::uint16_t sign = static_cast<std::uint16_t>((x >> 16) & 0x8000u);
    const std::uint32_t a = x & 0x7FFFFFFFu;
    if (a >= 0x7F800000u) {  // infinity or NaN (keep a quiet NaN with the top payload bits)
        if (a == 0x7F800000u) return sign | 0x7C00u;
        // 0x7E00 includes the quiet bit, so a NaN whose upper payload bits are all zero cannot
        // turn into infinity.
        return static_cast<std::uint16_t>(sign | 0x7E00u | ((a >> 13) & 0x3FFu));
    }
    if (a >= 0x477FF000u) return sign | 0x7C00u;  // 65520 and above round to infinity
    if (a < 0x38800000u) {                          // below 2^-14: subnormal half or zero
        if (a < 0x33000000u) return sign;           // below 2^-25 rounds to zero
        const std::uint32_t mant = (a & 0x7FFFFFu) | 0x800000u;
        // The shift runs from 14 to 24 and scales to units of 2^-24. For 2^-24 the exponent field
        // is 103, the shift 23 and the result 1; for 2^-25 the shift is 24, an exact tie that goes
        // to the even 0.
        const std::uint32_t shift = 126u - (a >> 23);
        std::uint32_t result = mant >> shift;
        const std::uint32_t rem = mant & ((1u << shift) - 1u);
        const std::uint32_t halfway = 1u << (shift - 1u);
        // Rounding up may carry to 0x400, which is correctly the smallest normal half.
        if (rem > halfway || (rem == halfway && (result & 1u))) ++result;
        return static_cast<std::uint16_t>(sign | result);
    }
    // Subtracting 112 from the exponent field changes bias 127 to 15: 1.0 is 0x3F800000 and
    // becomes 0x3C00. A carry from rounding moves into the exponent as it should.
    std::uint32_t h = (a - 0x38000000u) >> 13;
    const std::uint32_t rem = a & 0x1FFFu;
    if (rem > 0x1000u || (rem == 0x1000u && (h & 1u))) ++h;
    return static_cast<std::uint16_t>(sign | h);
}

float halfToFloat(std::uint16_t bits) {
    const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000u) << 16;
    std::uint32_t exp = (bits >> 10) & 0x1Fu;
    std::uint32_t mant = bits & 0x3FFu;
    std::uint32_t out;
    if (exp == 0) {
        if (mant == 0) {
            out = sign;
        } else {
            // 113 is the single-precision exponent field of 2^-14. Each shift that brings the
            // leading bit up to 0x400 lowers it by one: mantissa 1 takes ten shifts, giving 103,
            // or 2^-24.
            std::uint32_t e = 113;
            while (!(mant & 0x400u)) {
                mant <<= 1;
                --e;
            }
            out = sign | (e << 23) | ((mant & 0x3FFu) << 13);
        }
    } else if (exp == 31) {
        out = sign | 0x7F800000u | (mant << 13);
    } else {
        out = sign | ((exp + 112u) << 23) | (mant << 13);
    }
    return std::bit_cast<float>(out);
}

void convertFloatToHalf(const float* src, std::uint16_t* dst, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) dst[i] = floatToHalf(src[i]);
}

void convertHalfToFloat(const std::uint16_t* src, float* dst, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) dst[i] = halfToFloat(src[i]);
}

void convertFloatToHalf(const float* src, std::ptrdiff_t srcRowStride, std::uint16_t* dst,
                        std::ptrdiff_t dstRowStride, std::size_t rows, std::size_t cols) {
    // The row index is made signed before multiplying, so a negative stride steps backwards
    // through memory.
    for (std::size_t r = 0; r < rows; ++r)
        convertFloatToHalf(src + static_cast<std::ptrdiff_t>(r) * srcRowStride,
                           dst + static_cast<std::ptrdiff_t>(r) * dstRowStride, cols);
}

void convertHalfToFloat(const std::uint16_t* src, std::ptrdiff_t srcRowStride, float* dst,
                        std::ptrdiff_t dstRowStride, std::size_t rows, std::size_t cols) {
    for (std::size_t r = 0; r < rows; ++r)
        convertHalfToFloat(src + static_cast<std::ptrdiff_t>(r) * srcRowStride,
                           dst + static_cast<std::ptrdiff_t>(r) * dstRowStride, cols);
}

}  // namespace velto::platform::dsp
