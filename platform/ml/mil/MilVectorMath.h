#pragma once

#include <cstdint>

// The exp-based activations and fp16 rounding over float arrays: eight lanes at a time with
// AVX2, FMA and F16C where
// the CPU has them (chosen at run time, the build targets generic x86-64), a portable loop of the
// same polynomial elsewhere. Both agree with std::exp to a few ulp over the whole float range,
// NaN and infinities included. `in` and `out` may be the same array.
namespace velto::platform::ml::mil::vmath {

enum class Isa { portable, avx2 };

struct Kernels {
    Isa isa;
    void (*exp)(const float* in, float* out, std::int64_t n);
    // 1 / (1 + exp(-x))
    void (*sigmoid)(const float* in, float* out, std::int64_t n);
    // x * sigmoid(x)
    void (*silu)(const float* in, float* out, std::int64_t n);
    // out[k] = exp(in[k] - shift); returns the sum of the outputs.
    float (*expShifted)(const float* in, float* out, std::int64_t n, float shift);
    // Each value rounded to the nearest fp16 value (ties to even), as a float.
    void (*roundToHalf)(const float* in, float* out, std::int64_t n);
    // n little-endian fp16 values at `in` (any alignment) as floats.
    void (*halvesToFloats)(const std::uint8_t* in, float* out, std::int64_t n);
    // The sum of halves[k] * x[k] over n (halves as above), each half widened where it is used.
    float (*dotHalves)(const std::uint8_t* halves, const float* x, std::int64_t n);
};

// Whether this CPU runs `isa`.
bool supported(Isa isa);
// The kernels of one instruction set (the portable ones when the CPU lacks it).
const Kernels& kernels(Isa isa);
// The fastest kernels this CPU runs.
const Kernels& kernels();

}  // namespace velto::platform::ml::mil::vmath
