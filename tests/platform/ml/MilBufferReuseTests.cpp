// Buffers and output arrays reused from one prediction to the next: no value of an earlier
// prediction leaks into a later one, and no array a caller still holds is written again.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/ml/MLModel.h"
#include "devserver/MilBundles.h"
#include "tests/platform/ml/MilTestSupport.h"

using namespace velto::platform::ml;
using namespace velto::testing::mil;

namespace {

const ConformerShape smallLayer{32, 4, 64, 3, 10};

std::shared_ptr<MLFeatureProvider> features(double phase) {
    auto a =
        MLMultiArray::make({1, smallLayer.frames, smallLayer.width}, MLMultiArrayDataType::float32);
    for (std::int64_t k = 0; k < a->count(); ++k) a->setValue(k, std::sin(phase + 0.37 * k));
    return MLDictionaryFeatureProvider::withArrays({{"features", a}});
}

std::shared_ptr<MLMultiArray> encoded(MLModel& model, const MLFeatureProvider& input) {
    return model.prediction(input)->featureValue("encoded")->multiArrayValue();
}

void expectClose(const std::vector<float>& actual, const std::vector<float>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t k = 0; k < actual.size(); ++k)
        ASSERT_NEAR(actual[k], expected[k], 1e-5f + 1e-5f * std::abs(expected[k]))
            << "element " << k;
}

}  // namespace

// Every op kind of the layer (products, depthwise and pointwise convolutions, norms, attention,
// transposes, splits, casts) runs on buffers the previous prediction left with its values.
TEST(MilBufferReuse, ALaterPredictionMatchesAFreshModel) {
    TempDir dir;
    const auto bundle = dir.path() / "Layer.mlmodelc";
    writeConformerBundle(bundle, smallLayer);
    const auto first = features(0.0), second = features(1.5);

    const auto fresh = MLModel::load(bundle);
    const auto expected = encoded(*fresh, *second)->toFloatVector();

    const auto reused = MLModel::load(bundle);
    const auto earlier = encoded(*reused, *first)->toFloatVector();
    expectClose(encoded(*reused, *second)->toFloatVector(), expected);
    expectClose(encoded(*reused, *second)->toFloatVector(), expected);
    expectClose(encoded(*reused, *first)->toFloatVector(), earlier);
}

TEST(MilBufferReuse, AnOutputTheCallerHoldsIsNeverWrittenAgain) {
    TempDir dir;
    const auto bundle = dir.path() / "Layer.mlmodelc";
    writeConformerBundle(bundle, smallLayer);
    const auto model = MLModel::load(bundle);
    const auto first = features(0.0), second = features(1.5);

    const auto held = encoded(*model, *first);
    const auto heldValues = held->toFloatVector();
    auto other = encoded(*model, *second);
    EXPECT_NE(held.get(), other.get());
    EXPECT_EQ(held->toFloatVector(), heldValues);
    const auto otherValues = other->toFloatVector();
    EXPECT_NE(otherValues, heldValues);

    // Once the caller lets go, the array may serve again, holding only the new values.
    const auto* released = other.get();
    other.reset();
    const auto again = encoded(*model, *second);
    EXPECT_EQ(again.get(), released);
    EXPECT_EQ(again->toFloatVector(), otherValues);
    EXPECT_EQ(held->toFloatVector(), heldValues);
}

// A product over an empty inner dimension is zero even in a buffer an earlier op filled with NaN.
TEST(MilBufferReuse, AnEmptyProductIsZeroInAReusedBuffer) {
    const auto text =
        program("tensor<fp32, [2, 3]> x, tensor<fp32, [2, 0]> a, tensor<fp32, [0, 3]> b",
                "    tensor<fp32, [2, 3]> t = mul(x = x, y = x);\n"
                "    tensor<fp32, [1, 1]> r = reduce_sum(x = t, axes = tensor<int32, [2]>([0, 1]), "
                "keep_dims = bool(true));\n"
                "    tensor<fp32, [2, 3]> m = matmul(x = a, y = b);",
                "m, r");
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const auto parsed = velto::platform::ml::mil::MilParser::parse(text);
    velto::platform::ml::mil::Executor executor(parsed.functions.at(0), "/nonexistent");
    const std::map<std::string, velto::platform::ml::mil::Tensor> inputs = {
        {"x", floats({2, 3}, std::vector<float>(6, nan))},
        {"a", floats({2, 0}, {})},
        {"b", floats({0, 3}, {})}};
    for (int run = 0; run < 2; ++run) {
        const auto out = executor.run(inputs);
        expectNear(out.at("m"), {2, 3}, {0, 0, 0, 0, 0, 0});
        EXPECT_TRUE(std::isnan(out.at("r").floatValues().at(0)));
    }
}

// The depthwise convolution adds into its output, which must start from zero in a reused buffer.
TEST(MilBufferReuse, ADepthwiseConvolutionStartsFromZeroInAReusedBuffer) {
    const auto text = program(
        "tensor<fp32, [1, 2, 4]> x, tensor<fp32, [2, 1, 3]> w",
        "    tensor<fp32, [1, 2, 4]> t = mul(x = x, y = x);\n"
        "    tensor<fp32, [1, 1, 1]> r = reduce_sum(x = t, axes = tensor<int32, [3]>([0, 1, 2]), "
        "keep_dims = bool(true));\n"
        "    tensor<fp32, [1, 2, 4]> d = conv(x = x, weight = w, groups = int32(2), "
        "pad_type = string(\"same\"));",
        "d, r");
    const auto parsed = velto::platform::ml::mil::MilParser::parse(text);
    velto::platform::ml::mil::Executor executor(parsed.functions.at(0), "/nonexistent");
    const std::map<std::string, velto::platform::ml::mil::Tensor> inputs = {
        {"x", floats({1, 2, 4}, {1, 2, 3, 4, 5, 6, 7, 8})},
        {"w", floats({2, 1, 3}, {0, 1, 1, 0, 2, 0})}};
    for (int run = 0; run < 2; ++run) {
        const auto out = executor.run(inputs);
        expectNear(out.at("d"), {1, 2, 4}, {3, 5, 7, 4, 10, 12, 14, 16});
        expectNear(out.at("r"), {1, 1, 1}, {204});
    }
}
