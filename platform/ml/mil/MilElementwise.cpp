// Elementwise unary and binary ops, activations, casts and selection.
#include <cmath>

#include "platform/ml/mil/MilOpsCommon.h"
#include "platform/ml/mil/MilVectorMath.h"
#include "platform/ml/mil/MilWeights.h"

namespace velto::platform::ml::mil::detail {

namespace {

// out[k] = f(a[k * sa], b[k * sb]) for k in [0, n), each stride 0 or 1: the four cases apart, so
// each loop is one the compiler vectorises.
template <class A, class B, class O, class F>
void runStrided(const A* a, std::int64_t sa, const B* b, std::int64_t sb, O* out, std::int64_t n,
                F f) {
    // Stride 0 repeats one element: adding a scalar b to a row is sa = 1, sb = 0, and each step
    // reads b[0].
    if (sa && sb)
        for (std::int64_t k = 0; k < n; ++k) out[k] = f(a[k], b[k]);
    else if (sa)
        for (std::int64_t k = 0, v = 0; k < n; ++k) out[k] = f(a[k], b[v]);
    else if (sb)
        for (std::int64_t k = 0, v = 0; k < n; ++k) out[k] = f(a[v], b[k]);
    else
        for (std::int64_t k = 0; k < n; ++k) out[k] = f(a[0], b[0]);
}

// Runs f over the broadcast of a and b, into out (already shaped): a row of the last axis at a
// time, large ones split over the prediction's threads.
template <class A, class B, class O, class F>
void broadcastLoop(const A* a, const Shape& sa, const B* b, const Shape& sb, O* out,
                   const Shape& so, F f) {
    const auto n = shapeCount(so);
    const auto na = shapeCount(sa), nb = shapeCount(sb);
    // Covers equal shapes and single-element operands without any row arithmetic. An operand with
    // as many elements as the output differs from it only by axes of size 1, so both have the same
    // element order. Shapes [2, 3, 4] and [1] give n = 24 with strides 1 and 0.
    if ((na == n || na == 1) && (nb == n || nb == 1)) {
        const std::int64_t strideA = na == n ? 1 : 0, strideB = nb == n ? 1 : 0;
        forRanges(n, [&](std::int64_t from, std::int64_t to) {
            runStrided(a + from * strideA, strideA, b + from * strideB, strideB, out + from,
                       to - from, f);
        });
        return;
    }
    const auto stA = broadcastStrides(sa, so), stB = broadcastStrides(sb, so);
    const auto rank = so.size();
    const auto length = so.back();
    // The test avoids dividing by zero when the last axis is empty; there are then no rows to run.
    const auto rows = length == 0 ? 0 : n / length;
    // Where row r of the output reads a and b.
    auto offsets = [&](std::int64_t r) {
        std::int64_t ia = 0, ib = 0;
        // Peels the row number into indices from the second last axis outwards. For an output of
        // [2, 3, 4], row 4 gives index 4 % 3 = 1 on axis 1 and then 1 on axis 0. An operand of
        // shape [3, 1] has strides 0, 1, 0, so that row starts at its element 1 and repeats it
        // four times.
        for (std::size_t d = rank - 1; d-- > 0;) {
            const auto i = r % so[d];
            r /= so[d];
            ia += i * stA[d];
            ib += i * stB[d];
        }
        return std::pair{ia, ib};
    };
    forRanges(
        rows,
        [&](std::int64_t from, std::int64_t to) {
            for (auto r = from; r < to; ++r) {
                const auto [ia, ib] = offsets(r);
                runStrided(a + ia, stA[rank - 1], b + ib, stB[rank - 1], out + r * length, length,
                           f);
            }
        },
        length);
}

// Whether an op gives values of the node's result type or truth values stored as 0 and 1.
enum class Result { same, boolean };

// Runs ff on floats or fi on int64, chosen from the operands and result type at run time, which is
// why each op supplies both forms.
template <class FF, class FI>
void binary(OpContext& c, FF ff, FI fi, Result kind = Result::same) {
    const Tensor& x = c.in("x");
    const Tensor& y = c.in("y");
    const Shape shape = broadcastShapes(x.shape, y.shape);
    // One floating operand, or a floating result type, moves the whole op to floats. So real_div
    // of the integers 7 and 2 gives 3.5 for a floating result and 3 for an integer one.
    const bool floating = x.isFloating() || y.isFloating() || isFloat(c.resultType());
    if (floating && kind == Result::same) {
        auto out = Tensor::floatsToOverwrite(shape, c.resultType());
        const auto a = x.asFloats(), b = y.asFloats();
        broadcastLoop(a.fd(), a.shape, b.fd(), b.shape, out.fd(), shape, ff);
        c.set(0, std::move(out));
    } else if (floating) {
        // Truth values live in integer storage, so the float 0 or 1 that ff returns is turned into
        // an int64 here.
        auto out = Tensor::ints(shape, DType::boolean);
        const auto a = x.asFloats(), b = y.asFloats();
        broadcastLoop(a.fd(), a.shape, b.fd(), b.shape, out.id(), shape,
                      [&](float p, float q) -> std::int64_t { return ff(p, q) != 0; });
        c.set(0, std::move(out));
    } else {
        // Integer operands are compared as int64, so large neighbours such as 16777216 and
        // 16777217, which are equal as floats, stay distinct.
        auto out = Tensor::ints(shape, kind == Result::boolean ? DType::boolean : c.resultType());
        broadcastLoop(x.id(), x.shape, y.id(), y.shape, out.id(), shape, fi);
        c.set(0, std::move(out));
    }
}

// Both expressions see their operands as a and b, once as float and once as int64, and the macro
// expects the kernel table to be in scope as t.
#define BINARY(NAME, FLOAT_EXPR, INT_EXPR, KIND)                                            \
    t[NAME] = [](OpContext& c) {                                                            \
        binary(                                                                             \
            c, [](float a, float b) -> float { return FLOAT_EXPR; },                        \
            [](std::int64_t a, std::int64_t b) -> std::int64_t { return INT_EXPR; }, KIND); \
    }

// Integer arithmetic on a program's values wraps like the machine's instead of trapping: the
// least value divided by -1 and overflowing sums are the program's business, not a crash.
std::int64_t wrapAdd(std::int64_t a, std::int64_t b) {
    // Signed overflow is undefined in C++ while unsigned arithmetic wraps, hence the detour:
    // INT64_MAX + 1 gives INT64_MIN.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
std::int64_t wrapSub(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}
std::int64_t wrapMul(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}
// Rounds toward zero, so -7 / 2 is -3. Dividing by zero gives 0, and dividing by -1 becomes a
// wrapping negation because INT64_MIN / -1 does not fit in an int64.
std::int64_t truncDiv(std::int64_t a, std::int64_t b) {
    if (b == 0) return 0;
    return b == -1 ? wrapSub(0, a) : a / b;
}
// A double as the nearest int64 (NaN as 0).
std::int64_t saturate(double v) {
    // NaN is the one value that differs from itself.
    if (!(v == v)) return 0;
    // This literal rounds up to 2^63 as a double, so the test catches each value too large for the
    // cast below, which would be undefined for it.
    if (v >= 9223372036854775807.0) return INT64_MAX;
    if (v <= -9223372036854775808.0) return INT64_MIN;
    // Drops the fraction, so 0.5 becomes 0.
    return static_cast<std::int64_t>(v);
}

// Rounds down where truncDiv rounds toward zero: -7 / 2 truncates to -3 with remainder -1, and as
// the signs differ q becomes -4. The cases 0 and -1 are handled as in truncDiv.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    if (b == 0) return 0;
    if (b == -1) return wrapSub(0, a);
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// The result takes the sign of b, matching floorDiv: -7 mod 2 has r = -1 and gives 1, while 7 mod
// -2 gives -1. A divisor of -1 returns early because INT64_MIN % -1 can trap although the
// remainder is 0.
std::int64_t floorMod(std::int64_t a, std::int64_t b) {
    if (b == 0 || b == -1) return 0;
    std::int64_t r = a % b;
    if (r != 0 && ((r < 0) != (b < 0))) r += b;
    return r;
}

// The float form of floorMod: -7.5 mod 2 has r = -1.5 and gives 0.5. A zero b makes fmod return
// NaN, which passes through unchanged.
float floatMod(float a, float b) {
    const float r = std::fmod(a, b);
    return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}

// The ranges may run on several threads at once, so f must not change shared state. Being a
// template parameter rather than a function pointer, f can be inlined into the loop.
template <class F>
void unary(OpContext& c, F f) {
    const auto x = c.in("x").asFloats();
    auto out = Tensor::floatsToOverwrite(x.shape, c.resultType());
    const float* in = x.fd();
    float* o = out.fd();
    forRanges(x.count(), [&](std::int64_t from, std::int64_t to) {
        for (std::int64_t k = from; k < to; ++k) o[k] = f(in[k]);
    });
    c.set(0, std::move(out));
}

// A unary op computed by an array kernel.
void unaryArray(OpContext& c, void (*kernel)(const float*, float*, std::int64_t)) {
    // Each range is handed to the kernel as an array of its own, so the kernel must compute
    // element k from input k alone or the result would depend on how the work is split.
    const auto x = c.in("x").asFloats();
    auto out = Tensor::floatsToOverwrite(x.shape, c.resultType());
    forRanges(x.count(), [&](std::int64_t from, std::int64_t to) {
        kernel(x.fd() + from, out.fd() + from, to - from);
    });
    c.set(0, std::move(out));
}

// x * sigmoid(scale * x + cube * x^3): gelu's sigmoid form, and its tanh form through
// 1 + tanh(y) = 2 sigmoid(2 y).
void geluBySigmoid(OpContext& c, float scale, float cube) {
    const auto x = c.in("x").asFloats();
    auto out = Tensor::floatsToOverwrite(x.shape, c.resultType());
    const float* in = x.fd();
    float* o = out.fd();
    const auto n = x.count();
    // The output serves as scratch space for the sigmoid's argument, and the kernel then works in
    // place. The input must stay intact, since the last loop multiplies by it.
    for (std::int64_t k = 0; k < n; ++k) o[k] = scale * in[k] + cube * in[k] * in[k] * in[k];
    vmath::kernels().sigmoid(o, o, n);
    for (std::int64_t k = 0; k < n; ++k) o[k] *= in[k];
    c.set(0, std::move(out));
}

// The expression sees its operand as a float x, whatever type the input tensor has.
#define UNARY(NAME, EXPR) \
    t[NAME] = [](OpContext& c) { unary(c, [](float x) -> float { return EXPR; }); }

// alpha/beta parameters captured per call, by value: a reference would be read again for every
// element (the output might alias it), and the loop would not be vectorised.
#define UNARY_AB(NAME, EXPR)                                          \
    t[NAME] = [](OpContext& c) {                                      \
        const float alpha = static_cast<float>(c.number("alpha", 0)); \
        const float beta = static_cast<float>(c.number("beta", 0));   \
        (void)alpha;                                                  \
        (void)beta;                                                   \
        unary(c, [=](float x) -> float { return EXPR; });             \
    }

// Per-channel parameters (axis 1 of a rank >= 3 input, or the last axis of rank 1-2).
template <class F>
void channelwise(OpContext& c, F f) {
    const auto x = c.in("x").asFloats();
    const auto alpha = c.in("alpha").floatValues();
    std::vector<float> beta;
    if (c.has("beta")) beta = c.in("beta").floatValues();
    // Must come before shape[1] is read. Channels are taken from axis 1 only, and lower ranks
    // fail.
    if (x.rank() < 3) c.fail("needs an input of rank 3 or more");
    const auto channels = x.shape[1];
    // A single shared parameter is not broadcast: alpha, and beta when given, need exactly one
    // value per channel, which keeps the lookups below in bounds.
    if (static_cast<std::int64_t>(alpha.size()) != channels ||
        (!beta.empty() && static_cast<std::int64_t>(beta.size()) != channels))
        c.fail("needs one parameter per channel");
    const auto inner = product(x.shape, 2, x.shape.size());
    auto out = Tensor::floatsToOverwrite(x.shape, c.resultType());
    const auto n = x.count();
    for (std::int64_t k = 0; k < n; ++k) {
        // Here inner is the number of elements behind one channel entry. For a shape of [2, 3, 4]
        // it is 4, so k = 17 gives 17 / 4 = 4 and 4 % 3 = channel 1. With an empty axis n is 0,
        // and the division is not reached.
        const auto ch = (k / inner) % channels;
        out.fd()[k] = f(x.fd()[k], alpha[ch], beta.empty() ? 0.0f : beta[ch]);
    }
    c.set(0, std::move(out));
}

// Converts to the type named by "dtype", not to the node's result type. Floating targets keep
// float storage and are only rounded to the target's precision; the others go to int64 storage.
void cast(OpContext& c) {
    const Tensor& x = c.in("x");
    const auto name = c.text("dtype");
    const auto target = dtypeFromName(name == "bool" ? "bool" : name);
    if (!target || *target == DType::string) c.fail("cannot cast to \"" + name + "\"");
    if (isFloat(*target)) {
        const auto in = x.asFloats(*target);
        auto out = Tensor::floatsToOverwrite(x.shape, *target);
        const float* from = in.fd();
        float* to = out.fd();
        const auto n = out.count();
        // fp16 is rounded by the kernel. bf16 keeps the upper 16 bits of the float, which
        // truncates: 1.0075 becomes 1.0, as the next bf16 value is 1.0078125. Other floating types
        // are copied as floats.
        if (*target == DType::fp16)
            vmath::kernels().roundToHalf(from, to, n);
        else if (*target == DType::bf16)
            for (std::int64_t k = 0; k < n; ++k)
                to[k] = bf16ToFloat(
                    static_cast<std::uint16_t>(std::bit_cast<std::uint32_t>(from[k]) >> 16));
        else
            std::copy(from, from + n, to);
        c.set(0, std::move(out));
        return;
    }
    auto out = Tensor::ints(x.shape, *target);
    for (std::int64_t k = 0; k < x.count(); ++k) {
        const double v = x.at(k);
        // For a boolean, anything but zero is true, including 0.5 and NaN. Integers drop the
        // fraction, so -2.7 gives -2, while infinities and NaN give 0 rather than the limits of
        // the range.
        std::int64_t r = *target == DType::boolean ? (v != 0)
                         : std::isfinite(v)        ? saturate(std::trunc(v))
                                                   : 0;
        out.id()[k] = r;
    }
    c.set(0, std::move(out));
}

// Both branches are already computed; this only picks between them per element, taking a where
// cond is not zero. All three operands broadcast together, so cond [2, 1], a [1, 3] and a scalar b
// give [2, 3].
void select(OpContext& c) {
    const Tensor& cond = c.in("cond");
    const Tensor& a = c.in("a");
    const Tensor& b = c.in("b");
    const Shape shape = broadcastShapes(broadcastShapes(cond.shape, a.shape), b.shape);
    const auto pc = broadcastTo(cond, shape), pa = broadcastTo(a, shape),
               pb = broadcastTo(b, shape);
    auto out = Tensor::floatsToOverwrite(shape, c.resultType());
    for (std::size_t k = 0; k < pc.size(); ++k) out.fd()[k] = pc[k] != 0 ? pa[k] : pb[k];
    c.set(0, std::move(out));
}

}  // namespace

// Fills the table with one kernel per op name. An entry reads its operands from the context and
// stores its result as output 0.
void addElementwiseKernels(KernelTable& t) {
    BINARY("add", a + b, wrapAdd(a, b), Result::same);
    BINARY("sub", a - b, wrapSub(a, b), Result::same);
    BINARY("mul", a * b, wrapMul(a, b), Result::same);
    // Division by zero differs by type: floats follow IEEE and give an infinity or NaN, integers
    // give 0.
    BINARY("real_div", a / b, truncDiv(a, b), Result::same);
    BINARY("floor_div", std::floor(a / b), floorDiv(a, b), Result::same);
    BINARY("mod", floatMod(a, b), floorMod(a, b), Result::same);
    // Integer powers go through double and are then clamped: 2^-1 is 0.5 and gives 0, while 2^64
    // gives INT64_MAX.
    BINARY("pow", std::pow(a, b),
           saturate(std::pow(static_cast<double>(a), static_cast<double>(b))), Result::same);
    BINARY("maximum", std::max(a, b), std::max(a, b), Result::same);
    BINARY("minimum", std::min(a, b), std::min(a, b), Result::same);
    BINARY("equal", a == b, a == b, Result::boolean);
    BINARY("not_equal", a != b, a != b, Result::boolean);
    BINARY("less", a < b, a < b, Result::boolean);
    BINARY("less_equal", a <= b, a <= b, Result::boolean);
    BINARY("greater", a > b, a > b, Result::boolean);
    BINARY("greater_equal", a >= b, a >= b, Result::boolean);
    // Operands count as true when not zero, so these work on truth values and not on bits: 2 and 4
    // is true, 2 xor 4 is false.
    BINARY("logical_and", (a != 0) && (b != 0), (a != 0) && (b != 0), Result::boolean);
    BINARY("logical_or", (a != 0) || (b != 0), (a != 0) || (b != 0), Result::boolean);
    BINARY("logical_xor", (a != 0) != (b != 0), (a != 0) != (b != 0), Result::boolean);

    UNARY("abs", std::fabs(x));
    UNARY("acos", std::acos(x));
    UNARY("asin", std::asin(x));
    UNARY("atan", std::atan(x));
    UNARY("atanh", std::atanh(x));
    UNARY("acosh", std::acosh(x));
    UNARY("asinh", std::asinh(x));
    UNARY("ceil", std::ceil(x));
    UNARY("cos", std::cos(x));
    UNARY("cosh", std::cosh(x));
    UNARY("erf", std::erf(x));
    t["exp"] = [](OpContext& c) { unaryArray(c, vmath::kernels().exp); };
    UNARY("exp2", std::exp2(x));
    UNARY("floor", std::floor(x));
    UNARY("logical_not", x == 0 ? 1.0f : 0.0f);
    // In the default rounding mode ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
    UNARY("round", std::nearbyint(x));
    // NaN fails both comparisons and gives 0, like zero itself.
    UNARY("sign", x > 0 ? 1.0f : (x < 0 ? -1.0f : 0.0f));
    UNARY("sin", std::sin(x));
    UNARY("sinh", std::sinh(x));
    UNARY("sqrt", std::sqrt(x));
    UNARY("square", x * x);
    UNARY("tan", std::tan(x));
    UNARY("tanh", std::tanh(x));
    UNARY("relu", x > 0 ? x : 0.0f);
    UNARY("relu6", std::min(std::max(x, 0.0f), 6.0f));
    t["sigmoid"] = [](OpContext& c) { unaryArray(c, vmath::kernels().sigmoid); };
    t["silu"] = [](OpContext& c) { unaryArray(c, vmath::kernels().silu); };
    // Equal to log(1 + e^x), but the exponent is never positive, so it cannot overflow. At x = 100
    // the first term is practically 0 and the result is 100, where e^100 would be infinite as a
    // float.
    UNARY("softplus", std::log1p(std::exp(-std::fabs(x))) + std::max(x, 0.0f));
    UNARY("softsign", x / (1.0f + std::fabs(x)));
    // The epsilon keeps a zero input finite: by default 0 gives 1 / 1e-4 = 10000.
    t["inverse"] = [](OpContext& c) {
        const float eps = static_cast<float>(c.number("epsilon", 1e-4));
        unary(c, [&](float x) { return 1.0f / (x + eps); });
    };
    // As a float the default epsilon is the least value above zero. It leaves ordinary inputs
    // unchanged but turns the log of 0 from minus infinity into about -103.3.
    t["log"] = [](OpContext& c) {
        const float eps = static_cast<float>(c.number("epsilon", 1e-45));
        unary(c, [&](float x) { return std::log(x + eps); });
    };
    // With the default epsilon an input of 0 gives 1 / sqrt(1e-12), about 1000000.
    t["rsqrt"] = [](OpContext& c) {
        const float eps = static_cast<float>(c.number("epsilon", 1e-12));
        unary(c, [&](float x) { return 1.0f / std::sqrt(x + eps); });
    };
    // The upper bound is applied last, so beta wins if alpha is the larger. A bound missing from
    // the op is read as 0.
    UNARY_AB("clip", std::min(std::max(x, alpha), beta));
    UNARY_AB("threshold", std::max(x, alpha));
    // Splits x into its positive and negative parts, one of which is 0 as long as beta is not
    // negative. With alpha 0.1 and beta 6, 8 gives 6 + 0 and -2 gives 0 - 0.2.
    UNARY_AB("clamped_relu",
             std::min(std::max(x, 0.0f), beta) + std::min(std::min(x, 0.0f) * alpha, beta));
    UNARY_AB("elu", x > 0 ? x : alpha * (std::exp(x) - 1.0f));
    // Branch-free, so the loop runs on whole vectors.
    UNARY_AB("leaky_relu", std::max(x, 0.0f) + alpha * std::min(x, 0.0f));
    UNARY_AB("linear_activation", alpha * x + beta);
    UNARY_AB("scaled_tanh", alpha * std::tanh(beta * x));
    // A straight line cut off at 0 and 1: with alpha 0.2 and beta 0.5, 1 gives 0.7 and 3 gives
    // 1.1, cut to 1.
    UNARY_AB("sigmoid_hard", std::min(std::max(alpha * x + beta, 0.0f), 1.0f));
    // Unlike "threshold", which raises small values to alpha, this sets them to 0. With alpha 1,
    // 0.5 gives 0 here and 1 there; a value equal to alpha is kept.
    UNARY_AB("thresholded_relu", x >= alpha ? x : 0.0f);
    t["gelu"] = [](OpContext& c) {
        const auto mode = c.text("mode", "EXACT");
        // The tanh form is 0.5 * x * (1 + tanh(y)), which equals x * sigmoid(2 * y), so both
        // factors passed for it carry an extra 2. The sigmoid form has no cubic term. An unknown
        // mode fails instead of falling back to the exact form.
        if (mode == "EXACT")
            unary(c,
                  [](float x) { return 0.5f * x * (1.0f + std::erf(x * 0.70710678118654752f)); });
        else if (mode == "TANH_APPROXIMATION")
            geluBySigmoid(c, 2 * 0.79788456080286536f, 2 * 0.79788456080286536f * 0.044715f);
        else if (mode == "SIGMOID_APPROXIMATION")
            geluBySigmoid(c, 1.702f, 0.0f);
        else
            c.fail("unknown mode \"" + mode + "\"");
    };
    // Negative values are scaled by their channel's alpha, so -2 with 0.25 gives -0.5. The beta
    // argument is unused.
    t["prelu"] = [](OpContext& c) {
        channelwise(c, [](float x, float a, float) { return x >= 0 ? x : a * x; });
    };
    // Alpha scales the result and beta the input, per channel: alpha 2 and beta 1 at x = 0 give 2
    // * log(2), about 1.386.
    t["softplus_parametric"] = [](OpContext& c) {
        channelwise(c, [](float x, float a, float b) { return a * std::log1p(std::exp(b * x)); });
    };
    t["cast"] = cast;
    t["select"] = select;
}

}  // namespace velto::platform::ml::mil::detail
