/*
 * Applies exp, sigmoid, SiLU, a shifted exp with its sum, rounding to half precision,
 * half-to-float widening and a half-by-float dot product to whole arrays. Each operation has a
 * portable scalar loop and, on x86-64, an AVX2 version using the same constants and method, so the
 * two agree closely but not necessarily bit for bit. The versions are gathered in two constant
 * tables, and kernels() hands out the AVX2 one only after supported() has checked the processor.
 */
#include "platform/ml/mil/MilVectorMath.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define VELTO_HAS_AVX2_KERNELS 1
#endif

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "platform/ml/mil/MilWeights.h"

namespace velto::platform::ml::mil::vmath {

namespace {

// exp(x) = 2^n * exp(r), n = round(x / ln 2), r = x - n ln 2 in [-ln 2 / 2, ln 2 / 2], ln 2 split
// in two so n * ln2Hi is exact; exp(r) by a degree 7 polynomial (relative error under 2e-7).
// Past 89 every result overflows and below -104 every result is zero, so x is clamped there and
// the scale 2^n (n in [-150, 129]) is applied as two factors that each stay normal: results in
// the subnormal range are rounded once, by the last product.
constexpr float log2e = 1.44269504088896341f;
// Equal to 355/512, nine significant bits, so its product with an n of at most eight bits fits a
// float's 24 without rounding. It lies slightly above ln 2, which is why ln2Lo is negative.
constexpr float ln2Hi = 0.693359375f;
constexpr float ln2Lo = -2.12194440e-4f;
// At 89, n is 128 and the scaled result overflows to infinity; at -104, n is -150 and about 0.97 *
// 2^-150 is under half the smallest subnormal, so it rounds to zero.
constexpr float expHi = 89.0f;
constexpr float expLo = -104.0f;
constexpr float c6 = 1.9875691500e-4f;
constexpr float c5 = 1.3981999507e-3f;
constexpr float c4 = 8.3334519073e-3f;
constexpr float c3 = 4.1665795894e-2f;
constexpr float c2 = 1.6666665459e-1f;
constexpr float c1 = 5.0000001201e-1f;
// Adding and subtracting 1.5 * 2^23 rounds a float below 2^22 to the nearest integer.
constexpr float roundMagic = 12582912.0f;

// Builds 2^n by writing the biased exponent into the float's bits, which holds only for n from
// -126 to 127. The halves passed in stay between -75 and 64.
float scalePortable(std::int32_t n) {
    return std::bit_cast<float>(static_cast<std::uint32_t>(n + 127) << 23);
}

float expPortableOne(float x) {
    // NaN has to leave here: the clamp would let it through, and converting it to an integer below
    // is undefined.
    if (x != x) return x;
    x = std::min(std::max(x, expLo), expHi);
    // Ties go to even in the default rounding mode. Both operations must run as written:
    // reassociating them would cancel the constant and leave n unrounded.
    const float n = (x * log2e + roundMagic) - roundMagic;
    // For x = 10, n is 14: r is 0.29296875 here and about 0.29594 after the next line, and exp(r),
    // about 1.34439, times 2^14 gives 22026.5.
    float r = x - n * ln2Hi;
    r = r - n * ln2Lo;
    float p = c6;
    p = p * r + c5;
    p = p * r + c4;
    p = p * r + c3;
    p = p * r + c2;
    p = p * r + c1;
    const float y = p * (r * r) + r + 1.0f;
    const auto whole = static_cast<std::int32_t>(n);
    // The shift rounds down, so -149 splits into -75 and -74, each within the range scalePortable
    // can build.
    const std::int32_t half = whole >> 1;
    return y * scalePortable(half) * scalePortable(whole - half);
}

// With e = exp(-|x|) nothing overflows, and below zero e / (1 + e) keeps the small results that
// 1 / (1 + exp(-x)) would round to zero.
float sigmoidPortableOne(float x) {
    // For x = -100, e is about 3.8e-44 and r is 1, so the result is e rather than zero.
    const float e = expPortableOne(-std::fabs(x));
    const float r = 1.0f / (1.0f + e);
    return std::signbit(x) ? e * r : r;
}

void expPortable(const float* in, float* out, std::int64_t n) {
    for (std::int64_t k = 0; k < n; ++k) out[k] = expPortableOne(in[k]);
}

void sigmoidPortable(const float* in, float* out, std::int64_t n) {
    for (std::int64_t k = 0; k < n; ++k) out[k] = sigmoidPortableOne(in[k]);
}

void siluPortable(const float* in, float* out, std::int64_t n) {
    for (std::int64_t k = 0; k < n; ++k) out[k] = in[k] * sigmoidPortableOne(in[k]);
}

// Writes exp(in[k] - shift) and returns the sum of what it wrote, 0 when n is 0. With shift at the
// largest input no exponent is positive, so no term overflows, and dividing out by the sum gives a
// softmax.
float expShiftedPortable(const float* in, float* out, std::int64_t n, float shift) {
    float sum = 0;
    for (std::int64_t k = 0; k < n; ++k) sum += out[k] = expPortableOne(in[k] - shift);
    return sum;
}

void roundToHalfPortable(const float* in, float* out, std::int64_t n) {
    for (std::int64_t k = 0; k < n; ++k) out[k] = mil::roundToHalf(in[k]);
}

#if VELTO_HAS_AVX2_KERNELS
// Enables these instructions per function, so the rest of the file still runs on processors
// without them. The inline helpers carry it too, as they must match their callers to be inlined.
#define VELTO_AVX2 __attribute__((target("avx2,fma,f16c")))

// Eight lanes of the expPortableOne method. Fused multiply-adds round once where the scalar code
// rounds twice, so last bits may differ.
VELTO_AVX2 inline __m256 exp8(__m256 x) {
    // min and max return their second operand when one is NaN: a NaN x stays NaN throughout.
    x = _mm256_min_ps(_mm256_set1_ps(expHi), x);
    x = _mm256_max_ps(_mm256_set1_ps(expLo), x);
    const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(log2e)),
                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(ln2Hi), x);
    r = _mm256_fnmadd_ps(n, _mm256_set1_ps(ln2Lo), r);
    __m256 p = _mm256_set1_ps(c6);
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(c5));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(c4));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(c3));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(c2));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(c1));
    const __m256 y =
        _mm256_add_ps(_mm256_fmadd_ps(p, _mm256_mul_ps(r, r), r), _mm256_set1_ps(1.0f));
    // A NaN lane converts to the lowest integer and yields a meaningless scale, but y is already
    // NaN there and the products keep it.
    const __m256i whole = _mm256_cvtps_epi32(n);
    const __m256i half = _mm256_srai_epi32(whole, 1);
    const __m256i bias = _mm256_set1_epi32(127);
    const __m256 s1 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(half, bias), 23));
    const __m256 s2 = _mm256_castsi256_ps(
        _mm256_slli_epi32(_mm256_add_epi32(_mm256_sub_epi32(whole, half), bias), 23));
    return _mm256_mul_ps(_mm256_mul_ps(y, s1), s2);
}

VELTO_AVX2 inline __m256 sigmoid8(__m256 x) {
    const __m256 one = _mm256_set1_ps(1.0f);
    // Setting the sign bit turns any x into -|x|.
    const __m256 e = exp8(_mm256_or_ps(x, _mm256_set1_ps(-0.0f)));  // exp(-|x|)
    const __m256 r = _mm256_div_ps(one, _mm256_add_ps(one, e));
    return _mm256_blendv_ps(r, _mm256_mul_ps(e, r), x);  // by the sign of x
}

VELTO_AVX2 inline __m256 silu8(__m256 x) {
    return _mm256_mul_ps(x, sigmoid8(x));
}

// Whole lanes straight from the arrays; the last few through a padded copy.
template <__m256 (*F)(__m256)>
VELTO_AVX2 void apply8(const float* in, float* out, std::int64_t n) {
    std::int64_t k = 0;
    // Each vector is loaded before its result is stored, so out may be the same array as in.
    for (; k + 8 <= n; k += 8) _mm256_storeu_ps(out + k, F(_mm256_loadu_ps(in + k)));
    if (k == n) return;
    const auto rest = static_cast<std::size_t>(n - k);
    // With n = 19, two vectors cover 16 elements and three go through here. The copy avoids
    // touching memory past either array, and results in the zero padding are dropped.
    alignas(32) float lanes[8] = {};
    std::memcpy(lanes, in + k, rest * sizeof(float));
    _mm256_store_ps(lanes, F(_mm256_load_ps(lanes)));
    std::memcpy(out + k, lanes, rest * sizeof(float));
}

VELTO_AVX2 void expAvx2(const float* in, float* out, std::int64_t n) {
    apply8<exp8>(in, out, n);
}

VELTO_AVX2 void sigmoidAvx2(const float* in, float* out, std::int64_t n) {
    apply8<sigmoid8>(in, out, n);
}

VELTO_AVX2 void siluAvx2(const float* in, float* out, std::int64_t n) {
    apply8<silu8>(in, out, n);
}

VELTO_AVX2 float expShiftedAvx2(const float* in, float* out, std::int64_t n, float shift) {
    const __m256 s = _mm256_set1_ps(shift);
    __m256 acc = _mm256_setzero_ps();
    std::int64_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m256 e = exp8(_mm256_sub_ps(_mm256_loadu_ps(in + k), s));
        _mm256_storeu_ps(out + k, e);
        acc = _mm256_add_ps(acc, e);
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, acc);
    float sum = 0;
    for (float v : lanes) sum += v;
    if (k < n) {
        const auto rest = static_cast<std::size_t>(n - k);
        alignas(32) float tail[8] = {};
        std::memcpy(tail, in + k, rest * sizeof(float));
        _mm256_store_ps(tail, exp8(_mm256_sub_ps(_mm256_load_ps(tail), s)));
        std::memcpy(out + k, tail, rest * sizeof(float));
        // Padding lanes now hold exp(-shift), not zero, so only the first rest lanes may be added.
        for (std::size_t j = 0; j < rest; ++j) sum += tail[j];
    }
    return sum;
}

// Narrows to half and widens back, so the values stay floats but hold only what a half can: 2049
// becomes 2048, and 65520 or more becomes infinity.
VELTO_AVX2 inline __m256 roundToHalf8(__m256 x) {
    return _mm256_cvtph_ps(_mm256_cvtps_ph(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}

VELTO_AVX2 void roundToHalfAvx2(const float* in, float* out, std::int64_t n) {
    apply8<roundToHalf8>(in, out, n);
}

// The halves arrive as raw bytes, two per element, hence the 2 * k offsets, unaligned loads and
// memcpy in the tail.
VELTO_AVX2 void halvesToFloatsAvx2(const std::uint8_t* in, float* out, std::int64_t n) {
    std::int64_t k = 0;
    for (; k + 8 <= n; k += 8)
        _mm256_storeu_ps(
            out + k,
            _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * k))));
    for (; k < n; ++k) {
        std::uint16_t bits;
        std::memcpy(&bits, in + 2 * k, sizeof bits);
        out[k] = halfToFloat(bits);
    }
}

// Eight halves at `p` (any alignment) as floats.
VELTO_AVX2 inline __m256 widen8(const std::uint8_t* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

VELTO_AVX2 float dotHalvesAvx2(const std::uint8_t* halves, const float* x, std::int64_t n) {
    // Four sums of eight lanes: the additions of one do not wait for the last of another.
    __m256 sums[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(),
                      _mm256_setzero_ps()};
    std::int64_t k = 0;
    // For n = 45 this takes 32 elements, the next loop 8, and the scalar loop the last 5.
    for (; k + 32 <= n; k += 32)
        for (int s = 0; s < 4; ++s)
            sums[s] = _mm256_fmadd_ps(widen8(halves + 2 * (k + 8 * s)),
                                      _mm256_loadu_ps(x + k + 8 * s), sums[s]);
    for (; k + 8 <= n; k += 8)
        sums[0] = _mm256_fmadd_ps(widen8(halves + 2 * k), _mm256_loadu_ps(x + k), sums[0]);
    const __m256 all =
        _mm256_add_ps(_mm256_add_ps(sums[0], sums[1]), _mm256_add_ps(sums[2], sums[3]));
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, all);
    float sum = 0;
    for (float v : lanes) sum += v;
    for (; k < n; ++k) {
        std::uint16_t bits;
        std::memcpy(&bits, halves + 2 * k, sizeof bits);
        sum += halfToFloat(bits) * x[k];
    }
    return sum;
}

#undef VELTO_AVX2
#endif

// Adds strictly left to right, whereas the AVX2 version adds lane by lane, so the two sums can
// round differently.
float dotHalvesPortable(const std::uint8_t* halves, const float* x, std::int64_t n) {
    float sum = 0;
    for (std::int64_t k = 0; k < n; ++k) {
        std::uint16_t bits;
        std::memcpy(&bits, halves + 2 * k, sizeof bits);
        sum += halfToFloat(bits) * x[k];
    }
    return sum;
}

void halvesToFloatsPortable(const std::uint8_t* in, float* out, std::int64_t n) {
    for (std::int64_t k = 0; k < n; ++k) {
        std::uint16_t bits;
        std::memcpy(&bits, in + 2 * k, sizeof bits);
        out[k] = halfToFloat(bits);
    }
}

// Entries are positional and several functions share one signature, so a swapped pair would still
// compile; keep both tables in the order Kernels declares.
constexpr Kernels portableKernels{Isa::portable,          expPortable,        sigmoidPortable,
                                  siluPortable,           expShiftedPortable, roundToHalfPortable,
                                  halvesToFloatsPortable, dotHalvesPortable};
#if VELTO_HAS_AVX2_KERNELS
constexpr Kernels avx2Kernels{Isa::avx2,      expAvx2,         sigmoidAvx2,        siluAvx2,
                              expShiftedAvx2, roundToHalfAvx2, halvesToFloatsAvx2, dotHalvesAvx2};
#else
// Lets kernels(Isa) compile unchanged without AVX2 code; supported() then refuses AVX2, so the
// portable table is chosen anyway.
constexpr const Kernels& avx2Kernels = portableKernels;
#endif

}  // namespace

bool supported(Isa isa) {
    if (isa == Isa::portable) return true;
#if VELTO_HAS_AVX2_KERNELS
    // The processor is queried once, on the first call, and the answer kept. All three features
    // are required because VELTO_AVX2 lets the compiler use any of them.
    static const bool avx2 = [] {
        __builtin_cpu_init();
        // Clang's __builtin_cpu_supports has no name for F16C: its CPUID bit is read directly.
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        const bool f16c = __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_F16C) != 0;
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && f16c;
    }();
    return avx2;
#else
    return false;
#endif
}

// An unsupported request falls back to the portable table instead of failing; the Isa stored in
// the table tells which set was returned.
const Kernels& kernels(Isa isa) {
    return isa == Isa::avx2 && supported(Isa::avx2) ? avx2Kernels : portableKernels;
}

// The best table is chosen on the first call and reused, so later calls skip the selection.
const Kernels& kernels() {
    static const Kernels& best = kernels(Isa::avx2);
    return best;
}

}  // namespace velto::platform::ml::mil::vmath
