// 1-D convolutions and transposed convolutions of the shapes synthesis networks run (many
// channels, long inputs, strides, groups, padding, a bias and the activation after them), on one
// thread and on four, against a plain loop over every tap: the blocked, unfolded and per-phase
// products must add up the same terms.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "tests/platform/ml/MilTestSupport.h"

using namespace velto::platform::ml::mil;
using namespace velto::testing::mil;

namespace {

struct ConvCase {
    const char* name;
    bool transposed;
    std::int64_t batch, cin, cout, kernel, stride, dilation, groups, width;
    std::int64_t padBefore, padAfter;
    std::int64_t extraOutput = 0;  // conv_transpose: output_shape this much past the natural one
    bool bias = false;
    const char* activation = nullptr;  // "relu" or "leaky_relu" on the result
    bool keepConvolution = false;      // the result before the activation is an output too
};

float activate(const ConvCase& c, float v) {
    if (!c.activation) return v;
    if (std::string(c.activation) == "relu") return v > 0 ? v : 0.0f;
    return v >= 0 ? v : 0.2f * v;
}

std::int64_t outputWidth(const ConvCase& c) {
    const auto span = (c.kernel - 1) * c.dilation + 1;
    if (c.transposed)
        return (c.width - 1) * c.stride + span - c.padBefore - c.padAfter + c.extraOutput;
    return (c.width + c.padBefore + c.padAfter - span) / c.stride + 1;
}

// Weight shape: conv [cout, cin / groups, k]; conv_transpose [cin, cout / groups, k].
std::vector<float> reference(const ConvCase& c, const std::vector<float>& x,
                             const std::vector<float>& w, const std::vector<float>& bias) {
    const auto out = outputWidth(c);
    const auto cinG = c.cin / c.groups, coutG = c.cout / c.groups;
    std::vector<double> y(static_cast<std::size_t>(c.batch * c.cout * out), 0.0);
    for (std::size_t k = 0; k < y.size() && !bias.empty(); ++k)
        y[k] = bias[(k / static_cast<std::size_t>(out)) % static_cast<std::size_t>(c.cout)];
    for (std::int64_t n = 0; n < c.batch; ++n)
        for (std::int64_t g = 0; g < c.groups; ++g)
            for (std::int64_t ic = 0; ic < cinG; ++ic)
                for (std::int64_t oc = 0; oc < coutG; ++oc)
                    for (std::int64_t k = 0; k < c.kernel; ++k) {
                        const auto ci = g * cinG + ic, co = g * coutG + oc;
                        const double weight = c.transposed ? w[(ci * coutG + oc) * c.kernel + k]
                                                           : w[(co * cinG + ic) * c.kernel + k];
                        for (std::int64_t i = 0; i < (c.transposed ? c.width : out); ++i) {
                            // conv: output i reads input p; conv_transpose: input i feeds output p.
                            const auto p = i * c.stride + k * c.dilation - c.padBefore;
                            const auto limit = c.transposed ? out : c.width;
                            if (p < 0 || p >= limit) continue;
                            const auto in = c.transposed ? i : p, at = c.transposed ? p : i;
                            y[(n * c.cout + co) * out + at] +=
                                weight * x[(n * c.cin + ci) * c.width + in];
                        }
                    }
    return {y.begin(), y.end()};
}

std::string values(const std::vector<float>& v) {
    std::string s;
    for (float f : v) s += (s.empty() ? "" : ", ") + std::to_string(f);
    return s;
}

std::string ints(std::initializer_list<std::int64_t> v) {
    std::string s;
    for (auto i : v) s += (s.empty() ? "" : ", ") + std::to_string(i);
    return "tensor<int32, [" + std::to_string(v.size()) + "]>([" + s + "])";
}

class MilConvolution : public ::testing::TestWithParam<ConvCase> {};

TEST_P(MilConvolution, AddsUpEveryTap) {
    const auto& c = GetParam();
    std::mt19937 random(7);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> x(static_cast<std::size_t>(c.batch * c.cin * c.width));
    for (auto& v : x) v = uniform(random);
    const Shape weightShape = c.transposed ? Shape{c.cin, c.cout / c.groups, c.kernel}
                                           : Shape{c.cout, c.cin / c.groups, c.kernel};
    std::vector<float> w(static_cast<std::size_t>(weightShape[0] * weightShape[1] * c.kernel));
    // Eighths: the program text spells them exactly.
    for (auto& v : w) v = std::round(uniform(random) * 16) / 8;
    std::vector<float> bias(c.bias ? static_cast<std::size_t>(c.cout) : 0);
    for (auto& v : bias) v = std::round(uniform(random) * 16) / 8;
    const auto out = outputWidth(c);
    // The weight a constant, as a model's are (a transposed convolution keeps them rearranged).
    const auto type = "tensor<fp32, " + describeShape(weightShape) + ">";
    const auto outType = "tensor<fp32, [" + std::to_string(c.batch) + ", " +
                         std::to_string(c.cout) + ", " + std::to_string(out) + "]>";
    std::string op =
        "    " + type + " w = const()[val = " + type + "([" + values(w) + "])];\n" + "    " +
        outType + (c.activation ? " v = " : " y = ") + (c.transposed ? "conv_transpose" : "conv") +
        "(x = x, weight = w, strides = " + ints({c.stride}) +
        ", dilations = " + ints({c.dilation}) + ", groups = int32(" + std::to_string(c.groups) +
        "), pad_type = string(\"custom\"), pad = " + ints({c.padBefore, c.padAfter});
    if (c.extraOutput) op += ", output_shape = " + ints({out});
    if (c.bias)
        op += ", bias = tensor<fp32, [" + std::to_string(c.cout) + "]>([" + values(bias) + "])";
    op += ");";
    if (c.activation)
        op += "\n    " + outType + " y = " + c.activation + "(x = v" +
              (std::string(c.activation) == "leaky_relu" ? ", alpha = fp32(0.2)" : "") + ");";
    const auto text = program("tensor<fp32, [" + std::to_string(c.batch) + ", " +
                                  std::to_string(c.cin) + ", " + std::to_string(c.width) + "]> x",
                              op, c.keepConvolution ? "v, y" : "y");
    const auto summed = reference(c, x, w, bias);
    std::vector<float> expected;
    for (float v : summed) expected.push_back(activate(c, v));
    const auto parsed = MilParser::parse(text);
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        const Executor executor(parsed.functions.at(0), "/nonexistent", threads);
        // An activation read by nothing else runs inside the convolution.
        EXPECT_EQ(executor.stepCount(), c.keepConvolution ? 2u : 1u);
        // Twice: the second run reads the kept weights and reused buffers.
        for (int run = 0; run < 2; ++run) {
            const auto y = executor.run({{"x", floats({c.batch, c.cin, c.width}, x)}});
            expectNear(y.at("y"), {c.batch, c.cout, out}, expected, 1e-4f);
            if (c.keepConvolution) expectNear(y.at("v"), {c.batch, c.cout, out}, summed, 1e-4f);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, MilConvolution,
    ::testing::Values(
        // Unfolded in blocks of columns (several on four threads).
        ConvCase{"ManyChannelsSamePadding", false, 1, 12, 16, 5, 1, 1, 1, 3000, 2, 2},
        ConvCase{"GroupedStridedDilated", false, 2, 8, 12, 3, 2, 2, 2, 1500, 3, 1},
        // Few output channels: tap by tap.
        ConvCase{"FewOutputsStridedDilated", false, 1, 5, 3, 7, 2, 2, 1, 5000, 3, 1},
        ConvCase{"OneOutputSame", false, 1, 8, 1, 7, 1, 1, 1, 9000, 3, 3},
        // Transposed, by phases: kernel twice the stride, a kernel the stride does not divide,
        // a kernel shorter than the stride with a longer output, groups and batches.
        ConvCase{"TransposedUpsampling", true, 1, 16, 8, 12, 6, 1, 1, 2000, 3, 3},
        ConvCase{"TransposedGroupedUneven", true, 2, 4, 6, 5, 3, 1, 2, 700, 1, 2},
        ConvCase{"TransposedShortKernelLongerOutput", true, 1, 3, 2, 2, 4, 1, 1, 900, 0, 0, 3},
        // Dilated: by columns added back.
        ConvCase{"TransposedDilated", true, 1, 3, 4, 3, 2, 2, 1, 400, 1, 1},
        // A bias, and the activation after it folded into each way of computing.
        ConvCase{"ByColumnsBiasLeaky", false, 1, 12, 16, 5, 1, 1, 1, 3000, 2, 2, 0, true,
                 "leaky_relu"},
        ConvCase{"DirectBiasRelu", false, 1, 5, 3, 7, 2, 2, 1, 5000, 3, 1, 0, true, "relu"},
        ConvCase{"PointwiseGroupedBiasRelu", false, 2, 8, 6, 1, 1, 1, 2, 700, 0, 0, 0, true,
                 "relu"},
        ConvCase{"DepthwiseBiasLeaky", false, 1, 6, 6, 3, 1, 1, 6, 900, 1, 1, 0, true,
                 "leaky_relu"},
        ConvCase{"TransposedGroupedBiasLeaky", true, 2, 4, 6, 5, 3, 1, 2, 700, 1, 2, 0, true,
                 "leaky_relu"},
        ConvCase{"TransposedDilatedBiasRelu", true, 1, 3, 4, 3, 2, 2, 1, 400, 1, 1, 0, true,
                 "relu"},
        // Read twice: the activation stays an op of its own.
        ConvCase{"TransposedKeptBeforeItsActivation", true, 1, 16, 8, 12, 6, 1, 1, 2000, 3, 3, 0,
                 false, "leaky_relu", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
