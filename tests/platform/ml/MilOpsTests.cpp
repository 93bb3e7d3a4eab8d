// Per op family, small programs with values worked out by hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>

#include "tests/platform/ml/MilTestSupport.h"

using namespace velto::platform::ml::mil;
using namespace velto::testing::mil;
using ::testing::HasSubstr;

namespace {

// One row of the tables below. The rows are brace-initialised by position, so reordering or
// inserting a field changes what existing rows mean; tolerance stays last because it has a default
// and nearly all rows leave it out.
struct OpCase {
    const char* name;
    std::string inputs;  // the function's parameters
    std::string ops;     // ops ending in a result "y"
    // Tensors fed to the run, keyed by the parameter names declared in inputs.
    std::map<std::string, Tensor> values;
    Shape shape;
    // Row-major, and float even where y is an integer or bool tensor: a bool result is written as
    // 0 or 1.
    std::vector<float> expected;
    // Set to 0 where the result has to be exact, as in the cast to fp16.
    float tolerance = 1e-5f;
};

// Runs the rows one after another, building and executing a separate program for each. Failures
// are collected rather than fatal, so a single run reports the broken rows of a whole family.
void runCases(const std::vector<OpCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Covers the lookup as well as the run: if the result has no "y", at() throws
        // std::out_of_range, which is reported under the row's name like an error from the program
        // itself.
        try {
            const auto out = run(program(c.inputs, c.ops, "y"), c.values);
            expectNear(out.at("y"), c.shape, c.expected, c.tolerance);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

// Declares the parameter that m23() fills; the two shapes have to stay equal.
const std::string x23 = "tensor<fp32, [2, 3]> x";
// Rows [1, -2, 3] and [-4, 5, -6]. The alternating signs make row sums, extremes and roundings of
// negatives differ, and many expected values below are worked out from exactly these six numbers.
Tensor m23() {
    return floats({2, 3}, {1, -2, 3, -4, 5, -6});
}

}  // namespace

// Covers broadcasting of a vector and of a scalar literal, the rounding direction of division and
// casts, and the comparisons, whose bool results are compared as 0 and 1.
TEST(MilOps, Elementwise) {
    // b has one axis, so it lines up with the last axis of x and is repeated for both rows.
    const std::string xy = "tensor<fp32, [2, 3]> x, tensor<fp32, [3]> b";
    // The divisors 1, 2 and 4 are powers of two, so the quotients are exact in binary; -6 / 4 =
    // -1.5 is the entry that separates flooring from truncation.
    const std::map<std::string, Tensor> v = {{"x", m23()}, {"b", floats({3}, {1, 2, 4})}};
    // Floor division rounds down and mod follows it: -6 by 4 gives -2, and -6 - (-2 * 4) = 2, with
    // the divisor's sign. The integer row adds quotient and remainder so that one y checks both:
    // -7 by 3 gives -3 + 2 = -1, where truncation would give -2 - 1 = -3. Halves round to even, so
    // 0.5 becomes 0 and -2.5 becomes -2. Near 1 the fp16 step is 2^-10 and near 1000 it is 0.5, so
    // 1 + 2^-12 and 1000.06 fall back to 1 and 1000 exactly.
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

// Expected values come from formulas written out in the table, or from constants for the two GELU
// forms. Besides the curves it covers axis handling in softmax and prelu, and inputs whose
// exponential does not fit in a float.
TEST(MilOps, Activations) {
    const std::string xs = "tensor<fp32, [4]> x";
    // Two negatives, zero and a positive, so both branches of the piecewise functions and the
    // point where they meet are hit.
    const std::map<std::string, Tensor> v = {{"x", floats({4}, {-2, -0.5f, 0, 3})}};
    // The logistic function, used for sigmoid and silu and also for softmax over two entries,
    // because e^a / (e^a + e^b) equals sig(a - b).
    auto sig = [](float x) { return 1.0f / (1.0f + std::exp(-x)); };
    // Softmax over axis 0 pairs the rows of m23: the first column holds 1 and -4, giving sig(5)
    // and sig(-5). Four inputs of 1000 must give 0.25 each although e^1000 overflows, and softplus
    // of 100 must give 100 although e^100 exceeds the float range. The hard sigmoid reaches 0.2 *
    // 3 + 0.5 = 1.1 and is cut to 1. Prelu has one alpha per entry of axis 1, so -2 becomes -1 in
    // the first channel and -4 in the second. At -2 the two GELU forms differ by about 1e-4, ten
    // times the default tolerance.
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
        {"SoftmaxRowsEachNormalised",
         "tensor<fp32, [2, 2]> x",
         "tensor<fp32, [2, 2]> y = softmax(x = x, axis = int32(-1));",
         {{"x", floats({2, 2}, {0, std::log(3.0f), -5, -5})}},
         {2, 2},
         {0.25f, 0.75f, 0.5f, 0.5f}},
    });
}

// Fixes the weight layout of linear, the two transpose flags of matmul, and how matmul treats
// batch axes and operands of rank 1.
TEST(MilOps, LinearAndMatmul) {
    // Linear weights are laid out [outputs, inputs]: row [1, 0, 1] on [1, -2, 3] gives 4, and the
    // bias 10 makes 14. The transposed matmul feeds both operands of the plain one already
    // transposed, so the flags must bring back the same four numbers. In the batched row a single
    // [10, 1] column serves both batches: 1 * 10 + 2 * 1 = 12 and 3 * 10 + 4 * 1 = 34. A vector on
    // the left acts as a one-row matrix and that axis is dropped from the result, leaving shape
    // [2].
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

// Reduces over no given axes, over a single one and over a negative one, with and without keeping
// the reduced axis.
TEST(MilOps, Reductions) {
    const std::map<std::string, Tensor> v = {{"x", m23()}};
    // Writes the statement for one reduction. The text in extra follows "x = x" directly, so when
    // it isn't empty it has to start with its own comma; type is the declared type of y.
    auto reduce = [](const std::string& op, const std::string& extra, const std::string& type) {
        return type + " y = " + op + "(x = x" + extra + ");";
    };
    // Without axes the whole tensor collapses to a scalar, written as the empty shape {} with one
    // value: 1 - 2 + 3 - 4 + 5 - 6 = -3. Over axis 1 the rows remain, giving 2 and -5. With
    // keep_dims the reduced axis stays with size 1, so the mean over axis 0 has shape [1, 3]. The
    // log-sum-exp of two 1000s is 1000 + log 2, which a direct e^1000 could not reach. On ties
    // argmax takes the lowest index: [1, 7, 7] gives 1 and [-1, -1, -3] gives 0.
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

// These ops move, repeat or count elements, or create them from a size, so most rows pin down an
// index convention: which end a mask opens, whether an edge is repeated, what -1 stands for.
TEST(MilOps, ShapesAndSlices) {
    // Also feeds the row declared with a "?" axis, which takes its size 2 from this tensor.
    const std::map<std::string, Tensor> v = {{"x", m23()}};
    // In reshape -1 is worked out as 6 / 2 = 3, and as a slice size it means up to the end. The
    // reversed slice has both ends of axis 1 masked with stride -1, so it walks row 1 from its
    // last element to its first, -6, 5, -4, and the squeeze removes axis 0. A pad list of two
    // numbers applies to the last axis only; reflect does not repeat the edge, so 1, 2, 3 begins
    // 3, 2, 1, 2. An exclusive reversed cumsum adds just the later elements: 2 + 3 + 4 = 9 first,
    // 0 last.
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

// Covers the three ways of addressing elements, by whole slices, by position along one axis and by
// full coordinates, for reading and for writing, and then the orderings built on sorting.
TEST(MilOps, GatherScatterAndSorting) {
    // Scatters return a changed copy of x as y, so the places that no index names must still show
    // these values.
    const std::map<std::string, Tensor> v = {{"x", m23()}};
    // Negative indices count from the end: -3 on an axis of 3 is 0, so gather yields 3, 1 from the
    // first row. Scatter with mode add puts 10 on the whole of row 1, while the along-axis form
    // writes one column per row, column 2 in row 0 and column 0 in row 1. For 3, 9, 1, 9, 4
    // argsort runs from largest to smallest by default and leaves equal values in input order, so
    // the 9s give 1 before 3. Ascending topk picks the smallest instead: 1 at index 2, then 3 at
    // index 0.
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

// Checks both directions between real and stored integers, and two constant ops that expand
// compressed weights block by block.
TEST(MilOps, Quantization) {
    // Quantizing divides by the scale, rounds, adds the zero point and clamps: 1.2 / 0.5 = 2.4
    // becomes 2 + 1 = 3, and 100 ends at 127. Dequantizing reverses it per column: (3 - 1) * 2 =
    // 4. A [2, 2] scale over [2, 4] data makes blocks of two columns, so 3 in row 0 becomes (3 -
    // 1) * 10 = 20 and 7 in row 1 becomes (7 - 3) * 1000 = 4000. The lookup has one table of four
    // entries per row, so index 3 in row 1 reads 40. The expanded weights reach y by adding a fed
    // zero, which leaves them unchanged.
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

// Runs a loop whose length depends on an input, followed by a branch on its result, and then
// checks that a loop without an end is given up.
TEST(MilOps, ControlFlow) {
    // The loop carries two variables: a counter from 0 and x. Its first block decides whether to
    // go on, its second returns the next values in the same order, here the counter plus 1 and x
    // doubled. After n rounds p is x * 2^n, and y is p - 10 if p exceeds 10, else p itself. The
    // predicate is a tensor of one element rather than a scalar.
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
    // Each entry is n, then x and the expected y. n = 0 never enters the body; n = 3 gives 1.5 * 8
    // = 12, which takes the first branch to 2; n = 2 gives 6 and takes the second.
    const std::pair<int, std::pair<float, float>> cases[] = {
        {0, {1.5f, 1.5f}}, {3, {1.5f, 2}}, {2, {1.5f, 6}}};
    for (const auto& [n, expected] : cases) {
        const auto out = run(text, {{"n", ints({}, {n})}, {"x", floats({1}, {expected.first})}});
        // The counter stops at n itself, because the condition is tested before a round and not
        // after it.
        EXPECT_EQ(out.at("i").intValues(), std::vector<std::int64_t>{n});
        // Exact equality is fine here: doubling 1.5 and subtracting 10 lose nothing in a float.
        EXPECT_EQ(out.at("y").floatValues(), std::vector<float>{expected.second}) << n;
    }
    // A loop that never ends is stopped.
    const auto forever =
        program("tensor<fp32, [1]> x",
                "tensor<fp32, [1]> y = while_loop(loop_vars = (x)) (tensor<fp32, [1]> a) {\n"
                "  tensor<bool, []> go = const()[val = bool(true)];\n"
                "} -> (go) (tensor<fp32, [1]> b) {\n} -> (b);",
                "y");
    // The executor has to break off by itself, and with std::runtime_error or a type derived from
    // it; another exception type fails the check.
    EXPECT_THROW(run(forever, {{"x", floats({1}, {0})}}), std::runtime_error);
}

// Covers padding modes, stride, dilation, groups, one and two spatial axes, and the transposed
// form. Inputs are laid out [batch, channel, space...] and weights [output channels, input
// channels per group, space...].
TEST(MilOps, Convolutions) {
    const std::string x14 = "tensor<fp32, [1, 1, 4]> x";
    const std::map<std::string, Tensor> v = {{"x", floats({1, 1, 4}, {1, 2, 3, 4})}};
    // Writes a 1-D convolution of x. The text in params begins with its own comma, and out is the
    // bracketed result shape placed in the declared type.
    auto conv1 = [](const std::string& w, const std::string& params, const std::string& out) {
        return "tensor<fp32, " + out + "> y = conv(x = x, weight = " + w + params + ");";
    };
    // Kernels are applied unflipped: [1, -1] on 1, 2 gives -1, plus the bias 10 makes 9. An even
    // kernel needs one padding element, in front for same_lower (0 * 1 + 1 * 10 = 10 first) and
    // behind for same (4 * 1 + 0 = 4 last). Dilation 2 adds elements two apart, 1 + 3 = 4;
    // combined with stride 3 it reads 1 - 4 = -3 and 8 - 32 = -24. The transposed form spreads
    // each input over the kernel at steps of the stride, (2 - 1) * 2 + 3 = 5 wide, and sums the
    // overlap: 1 + 2 = 3 in the middle.
    runCases({
        {"Valid",
         x14,
         conv1("tensor<fp32, [1, 1, 2]>([1, -1])",
               ", bias = tensor<fp32, [1]>([10]), pad_type = string(\"valid\")", "[1, 1, 3]"),
         v,
         {1, 1, 3},
         {9, 9, 9}},
        {"Same",
         x14,
         conv1("tensor<fp32, [1, 1, 3]>([1, 1, 1])", ", pad_type = string(\"same\")", "[1, 1, 4]"),
         v,
         {1, 1, 4},
         {3, 6, 9, 7}},
        {"SameLowerWithEvenKernel",
         x14,
         conv1("tensor<fp32, [1, 1, 2]>([1, 10])", ", pad_type = string(\"same_lower\")",
               "[1, 1, 4]"),
         v,
         {1, 1, 4},
         {10, 21, 32, 43}},
        {"SameUpperWithEvenKernel",
         x14,
         conv1("tensor<fp32, [1, 1, 2]>([1, 10])", ", pad_type = string(\"same\")", "[1, 1, 4]"),
         v,
         {1, 1, 4},
         {21, 32, 43, 4}},
        {"Custom",
         x14,
         conv1("tensor<fp32, [1, 1, 2]>([1, 1])",
               ", pad_type = string(\"custom\"), pad = tensor<int32, [2]>([2, 0])", "[1, 1, 5]"),
         v,
         {1, 1, 5},
         {0, 1, 3, 5, 7}},
        {"Dilated",
         x14,
         conv1("tensor<fp32, [1, 1, 2]>([1, 1])", ", dilations = tensor<int32, [1]>([2])",
               "[1, 1, 2]"),
         v,
         {1, 1, 2},
         {4, 6}},
        {"Strided",
         x14,
         conv1("tensor<fp32, [1, 1, 2]>([1, 1])", ", strides = tensor<int32, [1]>([2])",
               "[1, 1, 2]"),
         v,
         {1, 1, 2},
         {3, 7}},
        {"Depthwise",
         "tensor<fp32, [1, 2, 3]> x",
         "tensor<fp32, [1, 2, 3]> y = conv(x = x, weight = tensor<fp32, [2, 1, 1]>([2, 3]), groups "
         "= int32(2));",
         {{"x", floats({1, 2, 3}, {1, 2, 3, 4, 5, 6})}},
         {1, 2, 3},
         {2, 4, 6, 12, 15, 18}},
        {"DepthwiseSame",
         "tensor<fp32, [1, 2, 3]> x",
         "tensor<fp32, [1, 2, 3]> y = conv(x = x, weight = tensor<fp32, [2, 1, 3]>([1, 1, 1, 0, 1, "
         "0]), groups = "
         "int32(2), pad_type = string(\"same\"));",
         {{"x", floats({1, 2, 3}, {1, 2, 3, 4, 5, 6})}},
         {1, 2, 3},
         {3, 6, 5, 4, 5, 6}},
        {"DepthwiseDilatedStrided",
         "tensor<fp32, [1, 1, 6]> x",
         "tensor<fp32, [1, 1, 2]> y = conv(x = x, weight = tensor<fp32, [1, 1, 2]>([1, -1]), "
         "groups = int32(1), "
         "dilations = tensor<int32, [1]>([2]), strides = tensor<int32, [1]>([3]));",
         {{"x", floats({1, 1, 6}, {1, 2, 4, 8, 16, 32})}},
         {1, 1, 2},
         {-3, -24}},
        {"Pointwise",
         "tensor<fp32, [1, 2, 1, 1]> x",
         "tensor<fp32, [1, 3, 1, 1]> y = conv(x = x, weight = tensor<fp32, [3, 2, 1, 1]>([1, 1, 1, "
         "-1, 2, 0]));",
         {{"x", floats({1, 2, 1, 1}, {1, 2})}},
         {1, 3, 1, 1},
         {3, -1, 2}},
        {"TwoD",
         "tensor<fp32, [1, 1, 3, 3]> x",
         "tensor<fp32, [1, 1, 2, 2]> y = conv(x = x, weight = tensor<fp32, [1, 1, 2, 2]>([1, 0, 0, "
         "1]));",
         {{"x", floats({1, 1, 3, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9})}},
         {1, 1, 2, 2},
         {6, 8, 12, 14}},
        {"TwoDSame",
         "tensor<fp32, [1, 1, 2, 2]> x",
         "tensor<fp32, [1, 1, 2, 2]> y = conv(x = x, weight = tensor<fp32, [1, 1, 3, 3]>([0, 1, 0, "
         "1, 1, 1, 0, 1, 0]), "
         "pad_type = string(\"same\"));",
         {{"x", floats({1, 1, 2, 2}, {1, 2, 3, 4})}},
         {1, 1, 2, 2},
         {6, 7, 8, 9}},
        {"Transposed",
         "tensor<fp32, [1, 1, 2]> x",
         "tensor<fp32, [1, 1, 5]> y = conv_transpose(x = x, weight = tensor<fp32, [1, 1, 3]>([1, "
         "1, 1]), strides = "
         "tensor<int32, [1]>([2]));",
         {{"x", floats({1, 1, 2}, {1, 2})}},
         {1, 1, 5},
         {1, 1, 3, 2, 2}},
        {"TransposedSame",
         "tensor<fp32, [1, 1, 2]> x",
         "tensor<fp32, [1, 1, 4]> y = conv_transpose(x = x, weight = tensor<fp32, [1, 1, 2]>([1, "
         "10]), strides = "
         "tensor<int32, [1]>([2]), pad_type = string(\"same\"));",
         {{"x", floats({1, 1, 2}, {1, 2})}},
         {1, 1, 4},
         {1, 10, 2, 20}},
    });
}

// Pools over pairs of neighbours, then normalisations whose epsilon is set to 0 so that the
// results follow from the mean and variance alone.
TEST(MilOps, PoolingAndNorms) {
    const std::map<std::string, Tensor> v = {{"x", floats({1, 1, 4}, {1, 2, 3, 4})}};
    const std::string x14 = "tensor<fp32, [1, 1, 4]> x";
    // Kernel 2 with stride 2 splits the four inputs into the pairs 1, 2 and 3, 4 without overlap.
    const std::string window =
        "kernel_sizes = tensor<int32, [1]>([2]), strides = tensor<int32, [1]>([2])";
    // L2 pooling takes the root of the sum, not of the mean: 9 + 16 gives 5. In the padding row
    // the last window holds 4 and one padded zero, so it averages to 4 with padding excluded and 2
    // with it counted; joining both on axis 2 checks them in one y. Variance divides by the number
    // of elements: 1, 2, 3, 4 has mean 2.5 and variance 1.25, so 4 becomes 1.3416, then times
    // gamma 2 plus beta 1 gives 3.683. Instance norm works per channel: 5, 7 becomes -1, 1, then
    // -2, 4.
    runCases({
        {"AvgPool",
         x14,
         "tensor<fp32, [1, 1, 2]> y = avg_pool(x = x, " + window + ");",
         v,
         {1, 1, 2},
         {1.5f, 3.5f}},
        {"MaxPool",
         x14,
         "tensor<fp32, [1, 1, 2]> y = max_pool(x = x, " + window + ");",
         v,
         {1, 1, 2},
         {2, 4}},
        {"L2Pool",
         x14,
         "tensor<fp32, [1, 1, 2]> y = l2_pool(x = x, " + window + ");",
         v,
         {1, 1, 2},
         {std::sqrt(5.0f), 5}},
        {"AvgPoolPaddingCountedOrNot",
         x14,
         "tensor<fp32, [1, 1, 4]> a = avg_pool(x = x, kernel_sizes = tensor<int32, [1]>([2]), "
         "pad_type = "
         "string(\"same\"), exclude_padding_from_average = bool(true));\n"
         "tensor<fp32, [1, 1, 4]> b = avg_pool(x = x, kernel_sizes = tensor<int32, [1]>([2]), "
         "pad_type = "
         "string(\"same\"));\n"
         "tensor<fp32, [1, 1, 8]> y = concat(values = (a, b), axis = int32(2));",
         v,
         {1, 1, 8},
         {1.5f, 2.5f, 3.5f, 4, 1.5f, 2.5f, 3.5f, 2}},
        {"BatchNorm",
         "tensor<fp32, [1, 2, 1]> x",
         "tensor<fp32, [1, 2, 1]> y = batch_norm(x = x, mean = tensor<fp32, [2]>([0, 1]), variance "
         "= tensor<fp32, "
         "[2]>([4, 1]), gamma = tensor<fp32, [2]>([1, 2]), beta = tensor<fp32, [2]>([0, 1]), "
         "epsilon = fp32(0));",
         {{"x", floats({1, 2, 1}, {1, 2})}},
         {1, 2, 1},
         {0.5f, 3}},
        {"LayerNorm",
         "tensor<fp32, [1, 4]> x",
         "tensor<fp32, [1, 4]> y = layer_norm(x = x, axes = tensor<int32, [1]>([-1]), gamma = "
         "tensor<fp32, [4]>([1, 1, "
         "2, 2]), beta = tensor<fp32, [4]>([0, 0, 0, 1]), epsilon = fp32(0));",
         {{"x", floats({1, 4}, {1, 2, 3, 4})}},
         {1, 4},
         {-1.3416408f, -0.4472136f, 0.8944272f, 3.6832816f}},
        {"InstanceNorm",
         "tensor<fp32, [1, 2, 2]> x",
         "tensor<fp32, [1, 2, 2]> y = instance_norm(x = x, gamma = tensor<fp32, [2]>([1, 3]), beta "
         "= tensor<fp32, "
         "[2]>([0, 1]), epsilon = fp32(0));",
         {{"x", floats({1, 2, 2}, {0, 2, 5, 7})}},
         {1, 2, 2},
         {-1, 1, -2, 4}},
        {"L2Norm",
         "tensor<fp32, [1, 1, 2]> x",
         "tensor<fp32, [1, 1, 2]> y = l2_norm(x = x, epsilon = fp32(0));",
         {{"x", floats({1, 1, 2}, {3, 4})}},
         {1, 1, 2},
         {0.6f, 0.8f}},
    });
}

// The expected values follow the cell equations by hand. Weights are given as one stacked tensor,
// so the point is which row feeds which gate, along with feedback between steps and the joining of
// two directions.
TEST(MilOps, RecurrentGateOrder) {
    // Activation of the gates; the candidate values go through tanh instead.
    auto sig = [](float x) { return 1.0f / (1.0f + std::exp(-x)); };
    // LSTM gates are stacked input, forget, output, cell: each weight below feeds one gate only.
    const float c1 = sig(2) * 1.0f + sig(1) * std::tanh(0.5f);
    // The output gate, fed by the weight -1, scales the squashed new cell state. The cell state
    // above keeps sig(2) of the initial 1 and takes in sig(1) of the candidate tanh(0.5).
    const float h1 = sig(-1) * std::tanh(c1);
    // With x = 1, zero recurrent weights and zero bias, the gate inputs are simply the four
    // weights 1, 2, -1 and 0.5. They all differ, so reading the rows in another order changes the
    // result. The text ends in a newline because the cases append a statement to it.
    const std::string lstm =
        "(tensor<fp32, [1, 1, 1]> s, tensor<fp32, [1, 1]> h, tensor<fp32, [1, 1]> c) = lstm(x = x, "
        "initial_h = "
        "tensor<fp32, [1, 1]>([0]), initial_c = tensor<fp32, [1, 1]>([1]), weight_ih = "
        "tensor<fp32, [4, 1]>([1, 2, -1, "
        "0.5]), weight_hh = tensor<fp32, [4, 1]>([0, 0, 0, 0]), bias = tensor<fp32, [4]>([0, 0, 0, "
        "0]));\n";
    // The same LSTM is run twice, with identity copying first its final hidden state and then its
    // final cell state into y.
    runCases({
        {"LstmHidden",
         "tensor<fp32, [1, 1, 1]> x",
         lstm + "tensor<fp32, [1, 1]> y = identity(x = h);",
         {{"x", floats({1, 1, 1}, {1})}},
         {1, 1},
         {h1}},
        {"LstmCell",
         "tensor<fp32, [1, 1, 1]> x",
         lstm + "tensor<fp32, [1, 1]> y = identity(x = c);",
         {{"x", floats({1, 1, 1}, {1})}},
         {1, 1},
         {c1}},
    });
    // Two steps, every step returned, the recurrent weights feeding back.
    {
        // With weights of 1 and no bias all four gate inputs are equal, x plus the previous hidden
        // state. output_sequence makes y hold the hidden state of both steps instead of the last
        // one alone.
        const auto out = run(program("tensor<fp32, [2, 1, 1]> x",
                                     "(tensor<fp32, [2, 1, 1]> y, tensor<fp32, [1, 1]> h, "
                                     "tensor<fp32, [1, 1]> c) = lstm(x = x, "
                                     "initial_h = tensor<fp32, [1, 1]>([0]), initial_c = "
                                     "tensor<fp32, [1, 1]>([0]), weight_ih = "
                                     "tensor<fp32, [4, 1]>([1, 1, 1, 1]), weight_hh = tensor<fp32, "
                                     "[4, 1]>([1, 1, 1, 1]), "
                                     "output_sequence = bool(true));",
                                     "y"),
                             {{"x", floats({2, 1, 1}, {1, -1})}});
        // In the first step h and c start at 0, so the gate input is x = 1 and the forget term
        // vanishes from the cell state.
        const float ca = sig(1) * std::tanh(1.0f), ha = sig(1) * std::tanh(ca);
        // The second input is -1, and the hidden state of step one comes back through a recurrent
        // weight of 1.
        const float pre = -1 + ha;
        // Now the forget term counts: the old cell state is kept by the same factor that admits
        // the new candidate.
        const float cb = sig(pre) * ca + sig(pre) * std::tanh(pre), hb = sig(pre) * std::tanh(cb);
        expectNear(out.at("y"), {2, 1, 1}, {ha, hb});
    }
    // GRU gates are stacked reset, new, update.
    const float r = sig(1 + 0.5f * 0.5f), z = sig(-1 + 0.3f * 0.5f);
    // The candidate uses the previous hidden state 0.5 through its recurrent weight 1, scaled by
    // the reset gate r, while the input contributes 2 unscaled.
    const float n = std::tanh(2 + r * (1 * 0.5f));
    // In the GRU, z weighs the old state: y is (1 - z) * n + z * 0.5, so a larger update gate
    // keeps more of the past. The bidirectional row has the forward weights from above, so its
    // first entry is h1 again. The backward weights are zero, so its gates are sig(0) = 0.5 and
    // its candidate is 0: the cell state is 0.5 * 1 and the output 0.5 * tanh(0.5). The directions
    // are joined on the last axis, forward first.
    runCases({
        {"Gru",
         "tensor<fp32, [1, 1, 1]> x",
         "(tensor<fp32, [1, 1, 1]> y, tensor<fp32, [1, 1]> h) = gru(x = x, initial_h = "
         "tensor<fp32, [1, 1]>([0.5]), "
         "weight_ih = tensor<fp32, [3, 1]>([1, 2, -1]), weight_hh = tensor<fp32, [3, 1]>([0.5, 1, "
         "0.3]));",
         {{"x", floats({1, 1, 1}, {1})}},
         {1, 1, 1},
         {(1 - z) * n + z * 0.5f}},
        {"BidirectionalLstmConcatenatesDirections",
         "tensor<fp32, [1, 1, 1]> x",
         "(tensor<fp32, [1, 1, 2]> y, tensor<fp32, [1, 2]> h, tensor<fp32, [1, 2]> c) = lstm(x = "
         "x, initial_h = "
         "tensor<fp32, [1, 2]>([0, 0]), initial_c = tensor<fp32, [1, 2]>([1, 1]), weight_ih = "
         "tensor<fp32, [4, 1]>([1, 2, "
         "-1, 0.5]), weight_hh = tensor<fp32, [4, 1]>([0, 0, 0, 0]), weight_ih_back = tensor<fp32, "
         "[4, 1]>([0, 0, 0, "
         "0]), weight_hh_back = tensor<fp32, [4, 1]>([0, 0, 0, 0]), direction = "
         "string(\"bidirectional\"));",
         {{"x", floats({1, 1, 1}, {1})}},
         {1, 1, 2},
         {h1, 0.5f * std::tanh(0.5f * 1.0f + 0.5f * 0.0f)}},
    });
}

// One query over two keys, small enough to follow by hand, shows how bool and float masks act on
// the scores and what remains when no key is left.
TEST(MilOps, AttentionAndMasks) {
    const std::string qkv =
        "tensor<fp32, [1, 1, 2]> q, tensor<fp32, [1, 2, 2]> k, tensor<fp32, [1, 2, 1]> v";
    // The query [1, 0] matches the first key and is orthogonal to the second, so the raw scores
    // are 1 and 0. The values 10 and 20 then show how much weight went to which key.
    const std::map<std::string, Tensor> values = {{"q", floats({1, 1, 2}, {1, 0})},
                                                  {"k", floats({1, 2, 2}, {1, 0, 0, 1})},
                                                  {"v", floats({1, 2, 1}, {10, 20})}};
    // Softmax weight of the first key after dividing the scores by the root of the depth 2:
    // e^0.707 / (e^0.707 + 1) is about 0.67, which makes the unmasked result about 13.3.
    const float w0 = std::exp(1 / std::sqrt(2.0f)) / (std::exp(1 / std::sqrt(2.0f)) + 1);
    // Left open on purpose: a case either closes the call or appends a mask argument first.
    const std::string sdpa =
        "tensor<fp32, [1, 1, 1]> y = scaled_dot_product_attention(query = q, key = k, value = v";
    // In a bool mask true means the key takes part, so [false, true] leaves only 20. A float mask
    // is added to the scores, and -1000 pushes the second weight to practically nothing, leaving
    // 10. With both keys masked the result must be 0: a softmax over scores that are all minus
    // infinity would divide zero by zero and give NaN.
    runCases({
        {"Unmasked", qkv, sdpa + ");", values, {1, 1, 1}, {10 * w0 + 20 * (1 - w0)}},
        {"BoolMaskDropsKeys",
         qkv,
         sdpa + ", attn_mask = tensor<bool, [1, 2]>([false, true]));",
         values,
         {1, 1, 1},
         {20}},
        {"FloatMaskIsAdded",
         qkv,
         sdpa + ", attn_mask = tensor<fp32, [1, 2]>([0, -1000]));",
         values,
         {1, 1, 1},
         {10}},
        {"EveryKeyMaskedAttendsToNothing",
         qkv,
         sdpa + ", attn_mask = tensor<bool, [1, 2]>([false, false]));",
         values,
         {1, 1, 1},
         {0}},
    });
}

// Every order of the axes of a tensor whose last two axes span several cache tiles and end in
// partial ones, against indexing the input directly.
TEST(MilOps, TransposeInEveryAxisOrder) {
    // 19 and 37 are prime, so a tile with an edge from 2 up to 18 leaves a partial one on both of
    // the last axes.
    const Shape shape = {2, 3, 19, 37};
    std::vector<float> values(static_cast<std::size_t>(shapeCount(shape)));
    // An element's value is its own flat index, so a misplaced element can't pass for the right
    // one. The 4218 indices are small enough to be exact in a float.
    for (std::size_t k = 0; k < values.size(); ++k) values[k] = static_cast<float>(k);
    // Row-major steps of the input, that is how far the flat index moves for one step along each
    // axis: 2109, 703, 37 and 1.
    const std::array<std::int64_t, 4> strides = {3 * 19 * 37, 19 * 37, 37, 1};
    // Has to start sorted: std::next_permutation goes up in lexicographic order and returns false
    // after the last one, so from here the loop sees all 24 orders. The do-while form includes
    // this first one, the identity.
    std::array<std::int64_t, 4> perm = {0, 1, 2, 3};
    do {
        std::string permText, typeText;
        Shape outShape;
        for (std::size_t d = 0; d < 4; ++d) {
            permText += (d ? ", " : "") + std::to_string(perm[d]);
            // Output axis d is input axis perm[d], so the order 3, 0, 1, 2 gives the shape [37, 2,
            // 3, 19].
            outShape.push_back(shape[perm[d]]);
            typeText += (d ? ", " : "") + std::to_string(outShape.back());
        }
        SCOPED_TRACE(permText);
        std::vector<float> expected;
        std::array<std::int64_t, 4> i{};
        // Walks the output in row-major order, last axis fastest, so push_back alone puts the
        // expected values in their places.
        for (i[0] = 0; i[0] < outShape[0]; ++i[0])
            for (i[1] = 0; i[1] < outShape[1]; ++i[1])
                for (i[2] = 0; i[2] < outShape[2]; ++i[2])
                    for (i[3] = 0; i[3] < outShape[3]; ++i[3]) {
                        std::int64_t at = 0;
                        // A step along output axis d moves along input axis perm[d], so it takes
                        // that axis's stride. For the order 1, 0, 3, 2 the output index [2, 1, 5,
                        // 4] gives 2 * 703 + 1 * 2109 + 5 * 1 + 4 * 37 = 3668, which is input [1,
                        // 2, 4, 5].
                        for (std::size_t d = 0; d < 4; ++d) at += i[d] * strides[perm[d]];
                        expected.push_back(values[at]);
                    }
        const auto out = run(
            program("tensor<fp32, [2, 3, 19, 37]> x",
                    "tensor<fp32, [" + typeText +
                        "]> y = transpose(x = x, perm = tensor<int32, [4]>([" + permText + "]));",
                    "y"),
            {{"x", floats(shape, values)}});
        // Tolerance 0, because a transpose only moves values and never computes new ones.
        expectNear(out.at("y"), outShape, expected, 0.0f);
    } while (std::next_permutation(perm.begin(), perm.end()));
}

// Attention over [batch, length, heads, depth] operands that the program transposes to
// [batch, heads, length, depth] and back: the transposes read only there are folded into the
// attention, the others run; the values are the same either way.
TEST(MilOps, AttentionReadsHeadsWhereTheTransposesLeaveThem) {
    // Query and key lengths differ, as do the depths of keys and values, so swapping either pair
    // would not fit the shapes.
    const std::int64_t N = 2, L = 3, S = 5, H = 2, E = 4, EV = 3;
    // A fixed seed makes the operands the same on repeated runs.
    std::mt19937 random(3);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    // Captures the generator by reference, so successive calls continue one sequence and the four
    // operands get different numbers.
    auto values = [&](std::int64_t count) {
        std::vector<float> out(static_cast<std::size_t>(count));
        for (auto& v : out) v = uniform(random);
        return out;
    };
    const auto q = values(N * L * H * E), k = values(N * S * H * E), v = values(N * S * H * EV),
               m = values(L * S);
    // Laid out [batch, length, heads, depth] like the final y, after the transpose back.
    std::vector<float> expected(static_cast<std::size_t>(N * L * H * EV));
    for (std::int64_t n = 0; n < N; ++n)
        for (std::int64_t h = 0; h < H; ++h)
            for (std::int64_t i = 0; i < L; ++i) {
                // One score per key position, starting at zero because the dot product below is
                // accumulated into it.
                std::vector<double> w(S);
                // top starts below any score that can occur, so the first one replaces it. The
                // reference is computed in double, and subtracting top before the exponential
                // keeps the largest term at 1.
                double top = -1e300, sum = 0;
                for (std::int64_t j = 0; j < S; ++j) {
                    // Dot product of one head's query and key. The operands are indexed in their
                    // layout before the transposes, heads after length: q at n = 1, i = 2, h = 1,
                    // e = 3 is ((1 * 3 + 2) * 2 + 1) * 4 + 3 = 47, the last of its 48 values.
                    for (std::int64_t e = 0; e < E; ++e)
                        w[j] += double(q[((n * L + i) * H + h) * E + e]) *
                                k[((n * S + j) * H + h) * E + e];
                    // The mask is added after scaling, not before. It has only the axes [L, S], so
                    // the same row serves both batches and both heads.
                    w[j] = w[j] / std::sqrt(double(E)) + m[i * S + j];
                    top = std::max(top, w[j]);
                }
                // Replaces the scores by unnormalised weights in place while summing them. One
                // weight is exactly 1, so the sum can't be zero in the division below.
                for (auto& x : w) sum += x = std::exp(x - top);
                for (std::int64_t e = 0; e < EV; ++e) {
                    double o = 0;
                    for (std::int64_t j = 0; j < S; ++j)
                        o += w[j] / sum * v[((n * S + j) * H + h) * EV + e];
                    expected[((n * L + i) * H + h) * EV + e] = static_cast<float>(o);
                }
            }
    // steps is the number of steps the executor should be left with, which shows whether the
    // transposes were folded; the values alone could not tell.
    struct Case {
        const char* name;
        const char* perm;
        std::string outputs;
        std::size_t steps;
    };
    // The order 0, 2, 1, 3 swaps length and heads and is its own inverse, so one text serves both
    // directions. Its negative form names the same axes, as -4 + 4 = 0 and -2 + 4 = 2. If only y
    // is returned, the four transposes vanish into a single attention step. Returning qt as well
    // keeps the query's transpose as a step of its own, and returning a keeps the final transpose
    // apart from the attention, so both give 2.
    const Case cases[] = {
        {"EveryTransposeFolded", "[0, 2, 1, 3]", "y", 1},
        {"NegativeAxes", "[-4, -2, -3, -1]", "y", 1},
        {"TransposedQueryAlsoReturned", "[0, 2, 1, 3]", "y, qt", 2},
        {"AttentionAlsoReturned", "[0, 2, 1, 3]", "y, a", 2},
    };
    // Spells out a rank-4 fp32 type; the order of the arguments tells which of the two layouts is
    // meant.
    auto type = [](std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d) {
        return "tensor<fp32, [" + std::to_string(a) + ", " + std::to_string(b) + ", " +
               std::to_string(c) + ", " + std::to_string(d) + "]>";
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string perm = std::string("tensor<int32, [4]>(") + c.perm + ")";
        // The operands are declared with length before heads, the transposed copies with heads
        // before length, and y returns to the first layout. The names qt and a matter, since the
        // cases ask for them as extra outputs.
        const auto text = program(
            type(N, L, H, E) + " q, " + type(N, S, H, E) + " k, " + type(N, S, H, EV) +
                " v, tensor<fp32, [" + std::to_string(L) + ", " + std::to_string(S) + "]> m",
            type(N, H, L, E) + " qt = transpose(x = q, perm = " + perm + ");\n" + type(N, H, S, E) +
                " kt = transpose(x = k, perm = " + perm + ");\n" + type(N, H, S, EV) +
                " vt = transpose(x = v, perm = " + perm + ");\n" + type(N, H, L, EV) +
                " a = scaled_dot_product_attention(query = qt, key = kt, value = vt, "
                "attn_mask = m);\n" +
                type(N, L, H, EV) + " y = transpose(x = a, perm = " + perm + ");",
            c.outputs);
        // Parses and builds the executor directly instead of calling run(), because the step count
        // is read from the executor and the same one is run twice.
        const auto parsed = MilParser::parse(text);
        Executor executor(parsed.functions.at(0), "/nonexistent");
        EXPECT_EQ(executor.stepCount(), c.steps);
        // The second pass runs on whatever the first left in the executor and must give the same
        // values.
        for (int again = 0; again < 2; ++again) {
            const auto out = executor.run({{"q", floats({N, L, H, E}, q)},
                                           {"k", floats({N, S, H, E}, k)},
                                           {"v", floats({N, S, H, EV}, v)},
                                           {"m", floats({L, S}, m)}});
            expectNear(out.at("y"), {N, L, H, EV}, expected);
            // Present only in the case that returns it, where it has to come out in the transposed
            // layout, [2, 2, 3, 4].
            if (out.contains("qt")) {
                EXPECT_EQ(out.at("qt").shape, (Shape{N, H, L, E}));
            }
            // Likewise the attention's own result must still have heads before length when it is
            // returned, although y is transposed back.
            if (out.contains("a")) {
                EXPECT_EQ(out.at("a").shape, (Shape{N, H, L, EV}));
            }
        }
    }
}

TEST(MilOps, BuffersReusedBetweenRunsStartClean) {
    // Accumulating kernels (transposed and depthwise convolutions) over reused buffers, and the
    // outputs of one run untouched by the next.
    const auto parsed =
        MilParser::parse(program("tensor<fp32, [1, 1, 2]> x",
                                 "tensor<fp32, [1, 1, 5]> t = conv_transpose(x = x, weight = "
                                 "tensor<fp32, [1, 1, 3]>([1, 1, 1]), strides = "
                                 "tensor<int32, [1]>([2]));\n"
                                 "tensor<fp32, [1, 1, 5]> d = conv(x = t, weight = tensor<fp32, "
                                 "[1, 1, 3]>([0, 1, 0]), pad_type = "
                                 "string(\"same\"));\n"
                                 "tensor<fp32, [1, 1, 5]> y = relu(x = d);",
                                 "y"));
    // A single executor for the whole test: building a new one per run would leave no buffers to
    // reuse.
    Executor executor(parsed.functions[0], "/nonexistent");
    // Kept until the end, to show that later runs do not write into results already handed out.
    const auto first = executor.run({{"x", floats({1, 1, 2}, {1, 2})}});
    // Alternates two inputs, so each run follows one that left other numbers behind. If the
    // transposed convolution added onto an old buffer instead of a cleared one, its sums would
    // carry over into y.
    for (int k = 0; k < 3; ++k) {
        const auto again = executor.run({{"x", floats({1, 1, 2}, {1, 2})}});
        expectNear(again.at("y"), {1, 1, 5}, {1, 1, 3, 2, 2});
        // The inputs -1 and 4 spread to -1, -1, 3, 4, 4, with -1 + 4 = 3 where they overlap; the
        // middle kernel [0, 1, 0] passes this on and relu cuts the negatives to 0.
        const auto other = executor.run({{"x", floats({1, 1, 2}, {-1, 4})}});
        expectNear(other.at("y"), {1, 1, 5}, {0, 0, 3, 4, 4});
    }
    // After six more runs, three of them with another input, the first result must still hold its
    // own values.
    expectNear(first.at("y"), {1, 1, 5}, {1, 1, 3, 2, 2});
}
