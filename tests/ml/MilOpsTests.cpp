// Per op family, small programs with values worked out by hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "tests/ml/MilTestSupport.h"

using namespace velto::platform::ml::mil;
using namespace velto::testing::mil;
using ::testing::HasSubstr;

namespace {

// One row of a test table. The tables fill it by position, so the order of the members is part of
// their format: a member inserted in the middle would shift the values of the cases below.
struct OpCase {
    const char* name;
    std::string inputs;  // the function's parameters
    std::string ops;     // ops ending in a result "y"
    // Keyed by the parameter names declared in `inputs`; the two must be kept in step when a case
    // is changed.
    std::map<std::string, Tensor> values;
    // The shape expected of "y", not of an input. An empty shape stands for a scalar, as in the
    // reductions over all axes.
    Shape shape;
    // In row-major order, and floats whatever the result's type: a bool result is listed as 0 and
    // 1, an int32 result as whole numbers.
    std::vector<float> expected;
    // Comes last so that a case can leave it out; CastToFp16Rounds sets it to 0, since rounding to
    // fp16 has one right answer.
    float tolerance = 1e-5f;
};

// Builds a program from each case, runs it and compares the output "y". The cases share no state,
// so their order doesn't matter, and one that throws doesn't keep the later ones from running.
void runCases(const std::vector<OpCase>& cases) {
    for (const auto& c : cases) {
        // One TEST holds many cases, so the trace is what names the failing one in the output.
        SCOPED_TRACE(c.name);
        // Without the catch, a program that throws would end the whole TEST at that case. A
        // missing output "y" lands here too, as `at` throws std::out_of_range.
        try {
            const auto out = run(program(c.inputs, c.ops, "y"), c.values);
            expectNear(out.at("y"), c.shape, c.expected, c.tolerance);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

// Goes with m23(): a case that declares its input with this string binds "x" to that tensor.
const std::string x23 = "tensor<fp32, [2, 3]> x";
// Rows [1, -2, 3] and [-4, 5, -6]. The signs alternate so that flooring differs from truncating
// and the absolute value from the identity, and the magnitudes differ so that a swapped axis or a
// wrong index shows in the result.
Tensor m23() {
    return floats({2, 3}, {1, -2, 3, -4, 5, -6});
}

}  // namespace

// Broadcasting, the rounding rules of division and casts, and the functions applied value by
// value. Several cases sit on inputs where two plausible rules part: negative quotients, halves,
// and values between two neighbouring fp16 numbers.
TEST(MilOps, Elementwise) {
    // `b` has one axis fewer than `x`, so it is lined up with the last axis and used for both
    // rows: AddBroadcast gives [1+1, -2+2, 3+4] and [-4+1, 5+2, -6+4].
    const std::string xy = "tensor<fp32, [2, 3]> x, tensor<fp32, [3]> b";
    // The divisors 1, 2 and 4 are powers of two, so the quotients are exact in fp32: 3 / 4 is 0.75
    // and -6 / 4 is -1.5.
    const std::map<std::string, Tensor> v = {{"x", m23()}, {"b", floats({3}, {1, 2, 4})}};
    // Division floors and mod follows it: -6 over 4 gives -2, and -6 - 4 * -2 leaves 2, where
    // truncation would give -1 and -2. With integers, -7 over 3 gives -3 and 2, which add up to
    // -1. Halves round to the even neighbour, so 0.5 becomes 0 and 1.5 becomes 2, while the cast
    // to int32 drops the fraction and turns -2.7 into -2. In fp16 the numbers next to 1 are 2^-10
    // above it and those around 1000 lie 0.5 apart, so 1 + 2^-12 and 1000.06 fall back to 1 and
    // 1000.
    runCases({
        {"AddBroadcast",
         xy,
         "tensor<fp32, [2, 3]> y = add(x = x, y = b);",
         v,
         {2, 3},
         {2, 0, 7, -3, 7, -2}},
        {"SubScalarLiteral",
         x23,
         "tensor<fp32, [2, 3]> y = sub(x = x, y = fp32(1));",
         {{"x", m23()}},
         {2, 3},
         {0, -3, 2, -5, 4, -7}},
        {"RealDiv",
         xy,
         "tensor<fp32, [2, 3]> y = real_div(x = x, y = b);",
         v,
         {2, 3},
         {1, -1, 0.75f, -4, 2.5f, -1.5f}},
        {"FloorDiv",
         xy,
         "tensor<fp32, [2, 3]> y = floor_div(x = x, y = b);",
         v,
         {2, 3},
         {1, -1, 0, -4, 2, -2}},
        {"ModTakesTheDivisorsSign",
         xy,
         "tensor<fp32, [2, 3]> y = mod(x = x, y = b);",
         v,
         {2, 3},
         {0, 0, 3, 0, 1, 2}},
        {"Pow",
         xy,
         "tensor<fp32, [2, 3]> y = pow(x = x, y = b);",
         v,
         {2, 3},
         {1, 4, 81, -4, 25, 1296}},
        {"Maximum",
         xy,
         "tensor<fp32, [2, 3]> y = maximum(x = x, y = b);",
         v,
         {2, 3},
         {1, 2, 4, 1, 5, 4}},
        {"Less", xy, "tensor<bool, [2, 3]> y = less(x = x, y = b);", v, {2, 3}, {0, 1, 1, 1, 0, 1}},
        {"Equal",
         xy,
         "tensor<bool, [2, 3]> y = equal(x = x, y = b);",
         v,
         {2, 3},
         {1, 0, 0, 0, 0, 0}},
        {"LogicalAnd",
         "tensor<bool, [2]> p, tensor<bool, [2]> q",
         "tensor<bool, [2]> y = logical_and(x = p, y = q);",
         {{"p", ints({2}, {1, 1})}, {"q", ints({2}, {0, 1})}},
         {2},
         {0, 1}},
        {"IntegerFloorDivAndMod",
         "tensor<int32, [4]> p",
         "tensor<int32, [4]> d = floor_div(x = p, y = int32(3));\n"
         "tensor<int32, [4]> m = mod(x = p, y = int32(3));\n"
         "tensor<int32, [4]> y = add(x = d, y = m);",
         {{"p", ints({4}, {-7, -1, 5, 9})}},
         {4},
         {-3 + 2, -1 + 2, 1 + 2, 3 + 0}},
        {"Abs",
         x23,
         "tensor<fp32, [2, 3]> y = abs(x = x);",
         {{"x", m23()}},
         {2, 3},
         {1, 2, 3, 4, 5, 6}},
        {"Square",
         x23,
         "tensor<fp32, [2, 3]> y = square(x = x);",
         {{"x", m23()}},
         {2, 3},
         {1, 4, 9, 16, 25, 36}},
        {"Sign",
         x23,
         "tensor<fp32, [2, 3]> y = sign(x = x);",
         {{"x", m23()}},
         {2, 3},
         {1, -1, 1, -1, 1, -1}},
        {"Rsqrt",
         "tensor<fp32, [2]> x",
         "tensor<fp32, [2]> y = rsqrt(x = x, epsilon = fp32(0));",
         {{"x", floats({2}, {4, 0.25f})}},
         {2},
         {0.5f, 2}},
        {"InverseAddsEpsilon",
         "tensor<fp32, [1]> x",
         "tensor<fp32, [1]> y = inverse(x = x, epsilon = fp32(1));",
         {{"x", floats({1}, {3})}},
         {1},
         {0.25f}},
        {"LogAndExp",
         "tensor<fp32, [2]> x",
         "tensor<fp32, [2]> e = exp(x = x);\ntensor<fp32, [2]> y = log(x = e);",
         {{"x", floats({2}, {0.5f, -2})}},
         {2},
         {0.5f, -2}},
        {"Clip",
         x23,
         "tensor<fp32, [2, 3]> y = clip(x = x, alpha = fp32(-3), beta = fp32(4));",
         {{"x", m23()}},
         {2, 3},
         {1, -2, 3, -3, 4, -3}},
        {"RoundHalfToEven",
         "tensor<fp32, [4]> x",
         "tensor<fp32, [4]> y = round(x = x);",
         {{"x", floats({4}, {0.5f, 1.5f, -2.5f, 2.6f})}},
         {4},
         {0, 2, -2, 3}},
        {"CastToFp16Rounds",
         "tensor<fp32, [2]> x",
         "tensor<fp16, [2]> y = cast(x = x, dtype = string(\"fp16\"));",
         {{"x", floats({2}, {1.0f + 0x1p-12f, 1000.06f})}},
         {2},
         {1.0f, 1000.0f},
         0},
        {"CastToInt32Truncates",
         "tensor<fp32, [3]> x",
         "tensor<int32, [3]> y = cast(x = x, dtype = string(\"int32\"));",
         {{"x", floats({3}, {2.7f, -2.7f, 0.2f})}},
         {3},
         {2, -2, 0}},
        {"Select",
         "tensor<bool, [3]> c, tensor<fp32, [3]> a",
         "tensor<fp32, [3]> y = select(cond = c, a = a, b = fp32(-1));",
         {{"c", ints({3}, {1, 0, 1})}, {"a", floats({3}, {5, 6, 7})}},
         {3},
         {5, -1, 7}},
    });
}

// The activation functions, on both sides of zero and at zero, with their parameters where they
// have any. Large inputs check that a result which fits in fp32 isn't lost to an exponential on
// the way that doesn't.
TEST(MilOps, Activations) {
    const std::string xs = "tensor<fp32, [4]> x";
    // The four values reach the separate branches of the piecewise functions: -2 and -0.5 the
    // negative side, 0 the joint, and 3 the positive side, where sigmoid_hard and clamped_relu
    // meet their upper limit.
    const std::map<std::string, Tensor> v = {{"x", floats({4}, {-2, -0.5f, 0, 3})}};
    // Also gives the softmax over two values: e^a / (e^a + e^b) is sig(a - b). The first column of
    // m23() holds 1 and -4, so its results are sig(5) and sig(-5).
    auto sig = [](float x) { return 1.0f / (1.0f + std::exp(-x)); };
    // The two gelu forms differ by about 1.7e-5 at -0.5 and by more at -2 and 3, so the default
    // tolerance of 1e-5 still tells them apart; a looser one would not. sigmoid_hard computes 0.2
    // * x + 0.5 and cuts 1.1 to 1 for x = 3. prelu takes one alpha per channel, the second axis:
    // -2 becomes -1 in the first channel and -4 in the second. Softplus of 100 and softmax of 1000
    // would overflow fp32 if e^x were formed directly.
    runCases({
        {"Relu", xs, "tensor<fp32, [4]> y = relu(x = x);", v, {4}, {0, 0, 0, 3}},
        {"Relu6",
         "tensor<fp32, [2]> x",
         "tensor<fp32, [2]> y = relu6(x = x);",
         {{"x", floats({2}, {7, -1})}},
         {2},
         {6, 0}},
        {"Sigmoid",
         xs,
         "tensor<fp32, [4]> y = sigmoid(x = x);",
         v,
         {4},
         {sig(-2), sig(-0.5f), 0.5f, sig(3)}},
        {"Silu",
         xs,
         "tensor<fp32, [4]> y = silu(x = x);",
         v,
         {4},
         {-2 * sig(-2), -0.5f * sig(-0.5f), 0, 3 * sig(3)}},
        {"Tanh",
         xs,
         "tensor<fp32, [4]> y = tanh(x = x);",
         v,
         {4},
         {std::tanh(-2.0f), std::tanh(-0.5f), 0, std::tanh(3.0f)}},
        {"GeluExact",
         xs,
         "tensor<fp32, [4]> y = gelu(x = x);",
         v,
         {4},
         {-0.04550026f, -0.15426877f, 0, 2.99595031f}},
        {"GeluTanh",
         xs,
         "tensor<fp32, [4]> y = gelu(x = x, mode = string(\"TANH_APPROXIMATION\"));",
         v,
         {4},
         {-0.04540231f, -0.15428599f, 0, 2.99636261f}},
        {"LeakyRelu",
         xs,
         "tensor<fp32, [4]> y = leaky_relu(x = x, alpha = fp32(0.1));",
         v,
         {4},
         {-0.2f, -0.05f, 0, 3}},
        {"Elu",
         xs,
         "tensor<fp32, [4]> y = elu(x = x, alpha = fp32(2));",
         v,
         {4},
         {2 * (std::exp(-2.0f) - 1), 2 * (std::exp(-0.5f) - 1), 0, 3}},
        {"Softplus",
         "tensor<fp32, [2]> x",
         "tensor<fp32, [2]> y = softplus(x = x);",
         {{"x", floats({2}, {0, 100})}},
         {2},
         {std::log(2.0f), 100}},
        {"HardSigmoid",
         xs,
         "tensor<fp32, [4]> y = sigmoid_hard(x = x, alpha = fp32(0.2), beta = fp32(0.5));",
         v,
         {4},
         {0.1f, 0.4f, 0.5f, 1}},
        {"ClampedRelu",
         xs,
         "tensor<fp32, [4]> y = clamped_relu(x = x, alpha = fp32(0.5), beta = fp32(2));",
         v,
         {4},
         {-1, -0.25f, 0, 2}},
        {"PreluPerChannel",
         "tensor<fp32, [1, 2, 2]> x",
         "tensor<fp32, [1, 2, 2]> y = prelu(x = x, alpha = tensor<fp32, [2]>([0.5, 2]));",
         {{"x", floats({1, 2, 2}, {-2, 2, -2, 2})}},
         {1, 2, 2},
         {-1, 2, -4, 2}},
        {"Softmax",
         x23,
         "tensor<fp32, [2, 3]> y = softmax(x = x, axis = int32(0));",
         {{"x", m23()}},
         {2, 3},
         {sig(5), sig(-7), sig(9), sig(-5), sig(7), sig(-9)}},
        {"SoftmaxLastAxisOfEqualValues",
         "tensor<fp32, [1, 4]> x",
         "tensor<fp32, [1, 4]> y = softmax(x = x);",
         {{"x", floats({1, 4}, {1000, 1000, 1000, 1000})}},
         {1, 4},
         {0.25f, 0.25f, 0.25f, 0.25f}},
    });
}

// Products of matrices: weights given as constants or as inputs, transposed operands, broadcast
// batches and an operand without a row axis.
TEST(MilOps, LinearAndMatmul) {
    // linear keeps one row of weights per output: the row [1, 0, 1] with [1, -2, 3] gives 4, plus
    // the bias 10 makes 14. Matmul's first value is 1*1 - 2*3 + 3*5 = 10. MatmulTransposed passes
    // the same two matrices already transposed, so turning them back must give Matmul's numbers
    // again. In the batch case the one matrix [10, 1] serves both batches: 1*10 + 2*1 = 12 and
    // 3*10 + 4*1 = 34. The vector counts as a single row, and that axis is gone from the result's
    // shape [2].
    runCases({
        {"Linear",
         x23,
         "tensor<fp32, [2, 3]> w = const()[val = tensor<fp32, [2, 3]>([1, 0, 1, 0, 1, 0])];\n"
         "tensor<fp32, [2, 2]> y = linear(x = x, weight = w, bias = tensor<fp32, [2]>([10, 20]));",
         {{"x", m23()}},
         {2, 2},
         {14, 18, 0, 25}},
        {"LinearWithoutBias",
         "tensor<fp32, [1, 1, 2]> x",
         "tensor<fp32, [1, 1, 1]> y = linear(x = x, weight = tensor<fp32, [1, 2]>([2, 3]));",
         {{"x", floats({1, 1, 2}, {1, 1})}},
         {1, 1, 1},
         {5}},
        {"Matmul",
         "tensor<fp32, [2, 3]> x, tensor<fp32, [3, 2]> w",
         "tensor<fp32, [2, 2]> y = matmul(x = x, y = w);",
         {{"x", m23()}, {"w", floats({3, 2}, {1, 2, 3, 4, 5, 6})}},
         {2, 2},
         {10, 12, -19, -24}},
        {"MatmulTransposed",
         "tensor<fp32, [3, 2]> x, tensor<fp32, [2, 3]> w",
         "tensor<fp32, [2, 2]> y = matmul(x = x, y = w, transpose_x = bool(true), transpose_y = "
         "bool(true));",
         {{"x", floats({3, 2}, {1, -4, -2, 5, 3, -6})}, {"w", floats({2, 3}, {1, 3, 5, 2, 4, 6})}},
         {2, 2},
         {10, 12, -19, -24}},
        {"MatmulBroadcastsBatches",
         "tensor<fp32, [2, 1, 2]> x, tensor<fp32, [2, 1]> w",
         "tensor<fp32, [2, 1, 1]> y = matmul(x = x, y = w);",
         {{"x", floats({2, 1, 2}, {1, 2, 3, 4})}, {"w", floats({2, 1}, {10, 1})}},
         {2, 1, 1},
         {12, 34}},
        {"MatmulOfVectors",
         "tensor<fp32, [3]> x, tensor<fp32, [3, 2]> w",
         "tensor<fp32, [2]> y = matmul(x = x, y = w);",
         {{"x", floats({3}, {1, 1, 1})}, {"w", floats({3, 2}, {1, 2, 3, 4, 5, 6})}},
         {2},
         {9, 12}},
    });
}

// Reductions over all axes, over one axis, and with the reduced axis kept. Without `axes` the
// result is a scalar, so those cases expect the empty shape.
TEST(MilOps, Reductions) {
    const std::map<std::string, Tensor> v = {{"x", m23()}};
    // Writes the one line of the program. `extra` is pasted right after the first argument, so it
    // must begin with a comma or be empty: an empty one gives "tensor<fp32, []> y = reduce_sum(x =
    // x);". `type` has to agree with the shape the axes leave.
    auto reduce = [](const std::string& op, const std::string& extra, const std::string& type) {
        return type + " y = " + op + "(x = x" + extra + ");";
    };
    // Axis 1 reduces within a row, so 1 - 2 + 3 gives 2 and -4 + 5 - 6 gives -5; axis 0 reduces
    // down a column, so the first mean is (1 - 4) / 2 = -1.5. For LogSumExp e^1000 fits no
    // floating-point type in use here, so the largest value has to be taken out first: 1000 +
    // log(1 + 1). Among equal values argmax names the first: [1, 7, 7] gives index 1 and [-1, -1,
    // -3] gives 0.
    runCases({
        {"SumAll", x23, reduce("reduce_sum", "", "tensor<fp32, []>"), v, {}, {-3}},
        {"SumAxis1",
         x23,
         reduce("reduce_sum", ", axes = tensor<int32, [1]>([1])", "tensor<fp32, [2]>"),
         v,
         {2},
         {2, -5}},
        {"MeanKeepDims",
         x23,
         reduce("reduce_mean", ", axes = tensor<int32, [1]>([0]), keep_dims = bool(true)",
                "tensor<fp32, [1, 3]>"),
         v,
         {1, 3},
         {-1.5f, 1.5f, -1.5f}},
        {"Max",
         x23,
         reduce("reduce_max", ", axes = tensor<int32, [1]>([-1])", "tensor<fp32, [2]>"),
         v,
         {2},
         {3, 5}},
        {"Min",
         x23,
         reduce("reduce_min", ", axes = tensor<int32, [1]>([1])", "tensor<fp32, [2]>"),
         v,
         {2},
         {-2, -6}},
        {"Prod",
         x23,
         reduce("reduce_prod", ", axes = tensor<int32, [1]>([0])", "tensor<fp32, [3]>"),
         v,
         {3},
         {-4, -10, -18}},
        {"L1",
         x23,
         reduce("reduce_l1_norm", ", axes = tensor<int32, [1]>([1])", "tensor<fp32, [2]>"),
         v,
         {2},
         {6, 15}},
        {"L2",
         x23,
         reduce("reduce_l2_norm", ", axes = tensor<int32, [1]>([1])", "tensor<fp32, [2]>"),
         v,
         {2},
         {std::sqrt(14.0f), std::sqrt(77.0f)}},
        {"SumSquare", x23, reduce("reduce_sum_square", "", "tensor<fp32, []>"), v, {}, {91}},
        {"LogSumExp",
         "tensor<fp32, [2]> x",
         reduce("reduce_log_sum_exp", "", "tensor<fp32, []>"),
         {{"x", floats({2}, {1000, 1000})}},
         {},
         {1000 + std::log(2.0f)}},
        {"ArgmaxFirstOfTies",
         "tensor<fp32, [2, 3]> x",
         "tensor<int32, [2]> y = reduce_argmax(x = x, axis = int32(1));",
         {{"x", floats({2, 3}, {1, 7, 7, -1, -1, -3})}},
         {2},
         {1, 0}},
        {"Argmin",
         x23,
         "tensor<int32, [3]> y = reduce_argmin(x = x, axis = int32(0));",
         v,
         {3},
         {1, 0, 1}},
    });
}

// Ops that rearrange, cut, extend or generate tensors. Most expected values are input values in a
// new order, which shows the order of the axes as well as the shape.
TEST(MilOps, ShapesAndSlices) {
    const std::map<std::string, Tensor> v = {{"x", m23()}};
    // A reshape dimension of -1 is worked out from the rest, here 6 / 2 = 3, and a slice size of
    // -1 runs to the end of the axis. In the reversed slice the masks make axis 1 ignore its begin
    // and end, so the stride of -1 walks the whole row backwards; the squeezed axis 0 takes just
    // index 1, though its end is 0. Two pad numbers for a tensor of two axes apply to the last
    // one. Reflection leaves out the edge itself: 3, 2 stand before 1, 2, 3. The exclusive
    // reversed cumsum starts with 2 + 3 + 4 = 9 and ends with 0.
    runCases({
        {"Reshape",
         x23,
         "tensor<fp32, [3, 2]> y = reshape(x = x, shape = tensor<int32, [2]>([-1, 2]));",
         v,
         {3, 2},
         {1, -2, 3, -4, 5, -6}},
        {"ExpandDims",
         x23,
         "tensor<fp32, [2, 1, 3]> y = expand_dims(x = x, axes = tensor<int32, [1]>([1]));",
         v,
         {2, 1, 3},
         {1, -2, 3, -4, 5, -6}},
        {"Squeeze",
         "tensor<fp32, [1, 3, 1]> x",
         "tensor<fp32, [3]> y = squeeze(x = x);",
         {{"x", floats({1, 3, 1}, {1, 2, 3})}},
         {3},
         {1, 2, 3}},
        {"Transpose",
         x23,
         "tensor<fp32, [3, 2]> y = transpose(x = x, perm = tensor<int32, [2]>([1, 0]));",
         v,
         {3, 2},
         {1, -4, -2, 5, 3, -6}},
        {"Concat",
         x23,
         "tensor<fp32, [2, 6]> y = concat(values = (x, x), axis = int32(1), interleave = "
         "bool(false));",
         v,
         {2, 6},
         {1, -2, 3, 1, -2, 3, -4, 5, -6, -4, 5, -6}},
        {"Stack",
         "tensor<fp32, [2]> x",
         "tensor<fp32, [2, 2]> y = stack(values = (x, x), axis = int32(1));",
         {{"x", floats({2}, {1, 2})}},
         {2, 2},
         {1, 1, 2, 2}},
        {"SplitSizes",
         x23,
         "(tensor<fp32, [2, 1]> a, tensor<fp32, [2, 2]> y) = split(x = x, split_sizes = "
         "tensor<int32, [2]>([1, "
         "2]), axis = int32(1));",
         v,
         {2, 2},
         {-2, 3, 5, -6}},
        {"SplitEvenly",
         "tensor<fp32, [4]> x",
         "(tensor<fp32, [2]> a, tensor<fp32, [2]> y) = split(x = x, num_splits = int32(2), axis = "
         "int32(0));",
         {{"x", floats({4}, {1, 2, 3, 4})}},
         {2},
         {3, 4}},
        {"SliceByIndexStrided",
         x23,
         "tensor<fp32, [2, 2]> y = slice_by_index(x = x, begin = tensor<int32, [2]>([0, 0]), end = "
         "tensor<int32, [2]>([2, 3]), stride = tensor<int32, [2]>([1, 2]));",
         v,
         {2, 2},
         {1, 3, -4, -6}},
        {"SliceByIndexReversedAndSqueezed",
         x23,
         "tensor<fp32, [3]> y = slice_by_index(x = x, begin = tensor<int32, [2]>([1, 0]), end = "
         "tensor<int32, [2]>([0, 0]), stride = tensor<int32, [2]>([1, -1]), end_mask = "
         "tensor<bool, [2]>([false, true]), begin_mask = tensor<bool, [2]>([false, true]), "
         "squeeze_mask = tensor<bool, [2]>([true, false]));",
         v,
         {3},
         {-6, 5, -4}},
        {"SliceBySize",
         x23,
         "tensor<fp32, [1, 2]> y = slice_by_size(x = x, begin = tensor<int32, [2]>([1, 1]), size = "
         "tensor<int32, [2]>([1, -1]));",
         v,
         {1, 2},
         {5, -6}},
        {"PadConstant",
         "tensor<fp32, [1, 2]> x",
         "tensor<fp32, [1, 5]> y = pad(x = x, pad = tensor<int32, [2]>([1, 2]), mode = "
         "string(\"constant\"), "
         "constant_val = fp32(9));",
         {{"x", floats({1, 2}, {1, 2})}},
         {1, 5},
         {9, 1, 2, 9, 9}},
        {"PadReflect",
         "tensor<fp32, [3]> x",
         "tensor<fp32, [7]> y = pad(x = x, pad = tensor<int32, [2]>([2, 2]), mode = "
         "string(\"reflect\"));",
         {{"x", floats({3}, {1, 2, 3})}},
         {7},
         {3, 2, 1, 2, 3, 2, 1}},
        {"PadReplicate",
         "tensor<fp32, [2]> x",
         "tensor<fp32, [5]> y = pad(x = x, pad = tensor<int32, [2]>([1, 2]), mode = "
         "string(\"replicate\"));",
         {{"x", floats({2}, {1, 2})}},
         {5},
         {1, 1, 2, 2, 2}},
        {"Tile",
         "tensor<fp32, [1, 2]> x",
         "tensor<fp32, [2, 4]> y = tile(x = x, reps = tensor<int32, [2]>([2, 2]));",
         {{"x", floats({1, 2}, {1, 2})}},
         {2, 4},
         {1, 2, 1, 2, 1, 2, 1, 2}},
        {"ShapeOfFlexibleInput",
         "tensor<fp32, [?, 3]> x",
         "tensor<int32, [2]> y = shape(x = x);",
         v,
         {2},
         {2, 3}},
        {"Fill",
         "tensor<int32, [2]> s",
         "tensor<fp32, [?, ?]> y = fill(shape = s, value = fp32(1.5));",
         {{"s", ints({2}, {1, 2})}},
         {1, 2},
         {1.5f, 1.5f}},
        {"Range",
         "tensor<int32, []> n",
         "tensor<int32, [?]> y = range_1d(start = int32(1), end = n, step = int32(3));",
         {{"n", ints({}, {8})}},
         {3},
         {1, 4, 7}},
        {"BandPartLowerTriangle",
         "tensor<fp32, [3, 3]> x",
         "tensor<fp32, [3, 3]> y = band_part(x = x, lower = int32(-1), upper = int32(0));",
         {{"x", floats({3, 3}, {1, 1, 1, 1, 1, 1, 1, 1, 1})}},
         {3, 3},
         {1, 0, 0, 1, 1, 0, 1, 1, 1}},
        {"OneHot",
         "tensor<int32, [2]> i",
         "tensor<fp32, [2, 3]> y = one_hot(indices = i, one_hot_vector_size = int32(3), axis = "
         "int32(-1), on_value = "
         "fp32(1), off_value = fp32(0));",
         {{"i", ints({2}, {2, 0})}},
         {2, 3},
         {0, 0, 1, 1, 0, 0}},
        {"CumsumExclusiveReverse",
         "tensor<fp32, [4]> x",
         "tensor<fp32, [4]> y = cumsum(x = x, axis = int32(0), exclusive = bool(true), reverse = "
         "bool(true));",
         {{"x", floats({4}, {1, 2, 3, 4})}},
         {4},
         {9, 7, 4, 0}},
    });
}

// Reading and writing by index, and ordering. The cases cover indices that pick whole slices, one
// element per position, or full coordinates, and how ties are ordered.
TEST(MilOps, GatherScatterAndSorting) {
    const std::map<std::string, Tensor> v = {{"x", m23()}};
    // A negative index counts from the end, so -3 on an axis of 3 is index 0. ScatterAdd adds 10
    // to each value of row 1, while the update modes replace what they hit: ScatterAlongAxisUpdate
    // clears column 2 of the first row and column 0 of the second. topk and argsort put the
    // largest first unless told otherwise. In [3, 9, 1, 9, 4] the two nines keep their input
    // order, 1 before 3; the ascending topk finds 1 at index 2, then 3 at index 0.
    runCases({
        {"Gather",
         x23,
         "tensor<fp32, [2, 2]> y = gather(x = x, indices = tensor<int32, [2]>([2, -3]), axis = "
         "int32(1));",
         v,
         {2, 2},
         {3, 1, -6, -4}},
        {"GatherRows",
         x23,
         "tensor<fp32, [1, 3]> y = gather(x = x, indices = tensor<int32, [1]>([1]), axis = "
         "int32(0));",
         v,
         {1, 3},
         {-4, 5, -6}},
        {"GatherAlongAxis",
         x23,
         "tensor<fp32, [2, 2]> y = gather_along_axis(x = x, indices = tensor<int32, [2, 2]>([[0, "
         "0], [2, 1]]), axis = "
         "int32(1));",
         v,
         {2, 2},
         {1, 1, -6, 5}},
        {"GatherNd",
         x23,
         "tensor<fp32, [2]> y = gather_nd(x = x, indices = tensor<int32, [2, 2]>([[1, 2], [0, "
         "1]]));",
         v,
         {2},
         {-6, -2}},
        {"ScatterAdd",
         x23,
         "tensor<fp32, [2, 3]> y = scatter(data = x, indices = tensor<int32, [1]>([1]), updates = "
         "tensor<fp32, [1, "
         "3]>([10, 10, 10]), axis = int32(0), mode = string(\"add\"));",
         v,
         {2, 3},
         {1, -2, 3, 6, 15, 4}},
        {"ScatterAlongAxisUpdate",
         x23,
         "tensor<fp32, [2, 3]> y = scatter_along_axis(data = x, indices = tensor<int32, [2, "
         "1]>([[2], [0]]), updates "
         "= tensor<fp32, [2, 1]>([[0], [0]]), axis = int32(1), mode = string(\"update\"));",
         v,
         {2, 3},
         {1, -2, 0, 0, 5, -6}},
        {"ScatterNd",
         x23,
         "tensor<fp32, [2, 3]> y = scatter_nd(data = x, indices = tensor<int32, [1, 2]>([[0, 1]]), "
         "updates = "
         "tensor<fp32, [1]>([100]), mode = string(\"update\"));",
         v,
         {2, 3},
         {1, 100, 3, -4, 5, -6}},
        {"TopkValues",
         "tensor<fp32, [5]> x",
         "(tensor<fp32, [2]> y, tensor<int32, [2]> i) = topk(x = x, k = int32(2), axis = "
         "int32(-1));",
         {{"x", floats({5}, {3, 9, 1, 9, 4})}},
         {2},
         {9, 9}},
        {"TopkIndicesAscending",
         "tensor<fp32, [5]> x",
         "(tensor<fp32, [2]> vals, tensor<int32, [2]> y) = topk(x = x, k = int32(2), ascending = "
         "bool(true));",
         {{"x", floats({5}, {3, 9, 1, 9, 4})}},
         {2},
         {2, 0}},
        {"ArgsortStable",
         "tensor<fp32, [5]> x",
         "tensor<int32, [5]> y = argsort(x = x, axis = int32(0));",
         {{"x", floats({5}, {3, 9, 1, 9, 4})}},
         {5},
         {1, 3, 4, 0, 2}},
    });
}

// Conversion to and from int8, and weights stored compressed: scaled by block, or as indices into
// a table of values.
TEST(MilOps, Quantization) {
    // Quantizing divides by the scale, rounds, adds the zero point and clamps: 1.2 / 0.5 = 2.4
    // becomes 2 + 1 = 3, and 100 ends at 127. Dequantizing takes the zero point off first: (3 - 1)
    // * 2 = 4. In the blockwise case a 2 by 2 scale over 2 by 4 data covers two neighbouring
    // columns with each entry, so 3 and 4 become (3 - 1) * 10 = 20 and 30. The table case has four
    // values per row: indices 3 and 2 of the second row pick 40 and 30. Adding an `x` of 0 leaves
    // the decoded weights as they are.
    runCases({
        {"QuantizeRoundsAndClamps",
         "tensor<fp32, [4]> x",
         "tensor<int8, [4]> y = quantize(input = x, scale = fp32(0.5), zero_point = int8(1), "
         "output_dtype = "
         "string(\"int8\"));",
         {{"x", floats({4}, {1.2f, -0.6f, 100, -100})}},
         {4},
         {3, 0, 127, -128}},
        {"DequantizePerAxis",
         "tensor<int8, [2, 2]> q",
         "tensor<fp32, [2, 2]> y = dequantize(input = q, scale = tensor<fp32, [2]>([0.5, 2]), "
         "zero_point = "
         "tensor<int8, [2]>([0, 1]), axis = int32(1));",
         {{"q", ints({2, 2}, {2, 3, -2, 1})}},
         {2, 2},
         {1, 4, -1, 0}},
        {"BlockwiseShiftScale",
         "tensor<fp32, [1]> x",
         "tensor<fp32, [2, 4]> w = constexpr_blockwise_shift_scale(data = tensor<int8, [2, 4]>([1, "
         "2, 3, 4, 5, 6, 7, "
         "8]), scale = tensor<fp32, [2, 2]>([1, 10, 100, 1000]), offset = tensor<int8, [2, 2]>([0, "
         "1, 2, 3]));\n"
         "tensor<fp32, [2, 4]> y = add(x = w, y = x);",
         {{"x", floats({1}, {0})}},
         {2, 4},
         {1, 2, 20, 30, 300, 400, 4000, 5000}},
        {"LutPerBlock",
         "tensor<fp32, [1]> x",
         "tensor<fp32, [2, 2]> w = constexpr_lut_to_dense(indices = tensor<uint2, [2, 2]>([0, 1, "
         "3, 2]), lut = "
         "tensor<fp32, [2, 1, 4, 1]>([1, 2, 3, 4, 10, 20, 30, 40]));\n"
         "tensor<fp32, [2, 2]> y = add(x = w, y = x);",
         {{"x", floats({1}, {0})}},
         {2, 2},
         {1, 2, 40, 30}},
    });
}

// Programs with nested blocks: a loop that carries two values and a branch that reads a value from
// outside its block. Both outputs are compared exactly, so these cases don't go through runCases.
TEST(MilOps, ControlFlow) {
    // The loop doubles `x` n times while `i` counts up to n; then 10 is taken off if the result is
    // above 10, and otherwise the empty else block hands `p` back unchanged.
    const auto text =
        program("tensor<int32, []> n, tensor<fp32, [1]> x",
                "tensor<int32, []> zero = const()[val = int32(0)];\n"
                "(tensor<int32, []> i, tensor<fp32, [1]> p) = while_loop(loop_vars = (zero, x)) "
                "(tensor<int32, []> i0, tensor<fp32, [1]> p0) {\n"
                "  tensor<bool, []> go = less(x = i0, y = n);\n"
                "} -> (go) (tensor<int32, []> i1, tensor<fp32, [1]> p1) {\n"
                "  tensor<int32, []> i2 = add(x = i1, y = int32(1));\n"
                "  tensor<fp32, [1]> p2 = mul(x = p1, y = fp32(2));\n"
                "} -> (i2, p2);\n"
                "tensor<bool, [1]> big = greater(x = p, y = fp32(10));\n"
                "tensor<fp32, [1]> y = cond(pred = big) {\n"
                "  tensor<fp32, [1]> t = sub(x = p, y = fp32(10));\n"
                "} -> (t); {\n"
                "} -> (p);",
                "i, y");
    // Each entry is n, then the input x and the expected y. With n = 0 the condition fails at once
    // and 1.5 comes back untouched; three rounds give 1.5 * 8 = 12, above 10, so 2; two rounds
    // give 6, which stays.
    const std::pair<int, std::pair<float, float>> cases[] = {
        {0, {1.5f, 1.5f}}, {3, {1.5f, 2}}, {2, {1.5f, 6}}};
    for (const auto& [n, expected] : cases) {
        const auto out = run(text, {{"n", ints({}, {n})}, {"x", floats({1}, {expected.first})}});
        // The counter leaves the loop equal to n, which shows that the body ran exactly n times,
        // not at all for 0.
        EXPECT_EQ(out.at("i").intValues(), std::vector<std::int64_t>{n});
        // Exact comparison holds because 1.5, its doublings and the difference from 10 are all
        // representable in fp32.
        EXPECT_EQ(out.at("y").floatValues(), std::vector<float>{expected.second}) << n;
    }
    // A loop that never ends is stopped.
    const auto forever =
        program("tensor<fp32, [1]> x",
                "tensor<fp32, [1]> y = while_loop(loop_vars = (x)) (tensor<fp32, [1]> a) {\n"
                "  tensor<bool, []> go = const()[val = bool(true)];\n"
                "} -> (go) (tensor<fp32, [1]> b) {\n} -> (b);",
                "y");
    // The condition is a constant true and the body returns its value unchanged, so nothing in the
    // program can end the loop: the interpreter must give up by itself and report it as a
    // std::runtime_error. If that limit were removed, this test would hang instead of failing.
    EXPECT_THROW(run(forever, {{"x", floats({1}, {0})}}), std::runtime_error);
}
