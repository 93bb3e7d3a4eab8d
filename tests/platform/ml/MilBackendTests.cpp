// Whole bundles through MLModel::load: the real sample, descriptions, functions, states, and
// hostile bundles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelError.h"
#include "tests/platform/ml/MilTestSupport.h"

using namespace velto::platform::ml;
using namespace velto::testing::mil;
using ::testing::HasSubstr;

namespace {

// The real bundle the hub's tools compile, kept with the format notes outside the project.
std::filesystem::path sampleBundle() {
    // The environment variable wins over the fixed path whenever it is set. Neither path has to
    // exist, since the test using it skips itself when the bundle is absent.
    if (const char* p = std::getenv("VELTO_MIL_SAMPLE")) return p;
    return "/work/shared/reference/mil/sample/add_model.mlmodelc";
}

// The values are given as floats whatever the element type, so one helper serves both the fp16
// sample and the fp32 programs. Callers pass as many values as the shape has elements.
std::shared_ptr<MLMultiArray> array(MLMultiArray::Shape shape, std::vector<float> values,
                                    MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
    auto a = MLMultiArray::make(std::move(shape), type);
    a->assign(values);
    return a;
}

// Returns the error a load ends in, with an optional configuration to choose a function. After an
// unexpected success the returned error has an empty message, so the caller's check for a text
// fails as well.
MLModelError loadError(const std::filesystem::path& bundle, MLModelConfiguration config = {}) {
    try {
        MLModel::load(bundle, config);
    } catch (const MLModelError& e) {
        return e;
    }
    ADD_FAILURE() << "loaded " << bundle;
    return MLModelError(MLModelError::Kind::invalidArgument, "");
}

}  // namespace

TEST(MilBackend, TheRealSampleLoadsDescribesItselfAndMultiplies) {
    if (!std::filesystem::exists(sampleBundle())) GTEST_SKIP() << "no sample bundle";
    const auto model = MLModel::load(sampleBundle());
    const auto& d = model->modelDescription();
    // Asserted rather than expected, because the lookup that follows throws when the name is
    // missing.
    ASSERT_EQ(d.inputDescriptionsByName.size(), 2u);
    const auto& x = d.inputDescriptionsByName.at("x");
    EXPECT_EQ(x.multiArrayConstraint->shape, (MLMultiArray::Shape{1, 10}));
    EXPECT_EQ(x.multiArrayConstraint->dataType, MLMultiArrayDataType::float16);
    ASSERT_EQ(d.outputDescriptionsByName.count("var_3"), 1u);
    EXPECT_EQ(d.outputDescriptionsByName.at("var_3").multiArrayConstraint->dataType,
              MLMultiArrayDataType::float16);
    EXPECT_EQ(d.metadata.at("com.github.apple.coremltools.source"), "torch==2.5.1");

    std::vector<float> a, b, expected;
    for (int k = 0; k < 10; ++k) {
        // The steps are multiples of a quarter, which keeps the factors exact: a runs from -2 to
        // 2.5 and b from 1.5 down to -0.75. At k = 3 the product is -0.5 x 0.75 = -0.375.
        a.push_back(0.5f * k - 2);
        b.push_back(1.5f - 0.25f * k);
        expected.push_back(a.back() * b.back());
    }
    const auto out = model->prediction(*MLDictionaryFeatureProvider::withArrays(
        {{"x", array({1, 10}, a, MLMultiArrayDataType::float16)},
         {"y", array({1, 10}, b, MLMultiArrayDataType::float16)}}));
    const auto z = out->featureValue("var_3")->multiArrayValue();
    EXPECT_EQ(z->dataType(), MLMultiArrayDataType::float16);
    EXPECT_EQ(z->toFloatVector(), expected);  // every product is exact in fp16
}

TEST(MilBackend, FunctionsFlexibleShapesAndStates) {
    TempDir dir;
    // The three functions differ in how they treat state. In main, coreml_update_state stores the
    // sum and also yields it as the output; count stores through write_state, which gives no
    // result; twice has no state.
    dir.write("M.mlmodelc/model.mil",
              "program(1.0)\n{\n"
              "  func main<ios18>(tensor<fp32, [?, 2]> x, state<tensor<fp32, [1, 2]>> acc) {\n"
              "    tensor<fp32, [1, 2]> old = read_state(input = acc);\n"
              "    tensor<int32, [1]> axes = const()[val = tensor<int32, [1]>([0])];\n"
              "    tensor<fp32, [1, 2]> s = reduce_sum(x = x, axes = axes, keep_dims = "
              "bool(true));\n"
              "    tensor<fp32, [1, 2]> sum = add(x = old, y = s);\n"
              "    tensor<fp32, [1, 2]> new = coreml_update_state(state = acc, value = sum);\n"
              "  } -> (new);\n"
              "  func count<ios18>(tensor<fp32, [2]> x, state<tensor<fp32, [2]>> total) {\n"
              "    tensor<fp32, [2]> t = read_state(input = total);\n"
              "    tensor<fp32, [2]> s = add(x = t, y = x);\n"
              "    write_state(state = total, value = s);\n"
              "  } -> (s);\n"
              "  func twice<ios17>(tensor<fp32, [2]> x) {\n"
              "    tensor<fp32, [2]> y = mul(x = x, y = fp32(2));\n"
              "  } -> (y);\n"
              "}\n");
    const auto bundle = dir.path() / "M.mlmodelc";
    // No function is named here, and the description checked below is that of main.
    const auto model = MLModel::load(bundle);
    // An axis written "?" in the program appears as -1 in the description.
    EXPECT_EQ(model->modelDescription().inputDescriptionsByName.at("x").multiArrayConstraint->shape,
              (MLMultiArray::Shape{-1, 2}));
    ASSERT_EQ(model->modelDescription().stateDescriptionsByName.count("acc"), 1u);
    auto state = model->makeState();
    // The row count changes between two predictions on one model and one state. Summing rows of
    // ones gives {3, 3} and then {1, 1}; added to a state that starts at zero, they leave {4, 4}.
    // A state lost between the runs would end as {1, 1}.
    for (auto rows : {3, 1}) {
        std::vector<float> values(rows * 2, 1.0f);
        model->prediction(
            *MLDictionaryFeatureProvider::withArrays({{"x", array({rows, 2}, values)}}), *state);
    }
    EXPECT_EQ(state->multiArray("acc")->toFloatVector(), (std::vector<float>{4, 4}));

    // One configuration is reused for the three loads below, with the function name replaced
    // before each.
    MLModelConfiguration config;
    config.functionName = "twice";
    const auto twice = MLModel::load(bundle, config);
    const auto out =
        twice->prediction(*MLDictionaryFeatureProvider::withArrays({{"x", array({2}, {1, -3})}}));
    EXPECT_EQ(out->featureValue("y")->multiArrayValue()->toFloatVector(),
              (std::vector<float>{2, -6}));
    config.functionName = "count";
    const auto counter = MLModel::load(bundle, config);
    auto counts = counter->makeState();
    // Three runs add {1, 2} to the same state, giving {3, 6}. The outputs are ignored, as the
    // state is what is tested.
    for (int k = 0; k < 3; ++k)
        counter->prediction(*MLDictionaryFeatureProvider::withArrays({{"x", array({2}, {1, 2})}}),
                            *counts);
    EXPECT_EQ(counts->multiArray("total")->toFloatVector(), (std::vector<float>{3, 6}));
    config.functionName = "missing";
    EXPECT_THAT(loadError(bundle, config).message, HasSubstr("no function \"missing\""));
}

TEST(MilBackend, HostileBundlesAreClearErrors) {
    TempDir dir;
    std::vector<std::uint64_t> o;
    // A well-formed weight file with a single record of four floats. The cases cut it, replace its
    // record or ask it for too much.
    const auto weights = blobFile({{2, floats32({1, 2, 3, 4})}}, &o);
    // The type is a parameter so that a program can declare a constant whose shape disagrees with
    // the file. It is written twice, as the declared type and as the type of the value, and the
    // offset of 64 is where the file's record begins.
    auto withConstant = [](const std::string& type) {
        return program("tensor<fp32, [4]> x",
                       type + " c = const()[val = " + type +
                           "(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = "
                           "uint64(64)))];\ntensor<fp32, [4]> y = add(x = x, y = x);",
                       "y");
    };
    // 10000 blocks are opened and none is closed. The parser has to stop at its depth limit, long
    // before the missing braces matter and before recursion could exhaust the stack.
    std::string deep;
    for (int k = 0; k < 10000; ++k) deep += "tensor<fp32, [4]> y = cond(pred = p) {\n";
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        MLModelError::Kind kind;
        const char* message;
    };
    // TruncatedWeights keeps 36 bytes from offset 64 on, too few for a record. OffsetPastEnd
    // builds a 128-byte file whose record points to 1 << 20. A shape of 1048576 x 1048576 has 2^40
    // elements, 4 TiB as fp32, and must be refused from the declared type alone, for constants and
    // outputs alike. The BadText program is 14 characters long, so column 15 is the point just
    // after its end.
    const Case cases[] = {
        {"TruncatedWeights",
         {{"model.mil", withConstant("tensor<fp32, [4]>")},
          {"weights/weight.bin", weights.substr(0, 100)}},
         MLModelError::Kind::invalidBundle,
         "no blob record at offset 64"},
        {"OffsetPastEnd",
         {{"model.mil", withConstant("tensor<fp32, [4]>")},
          {"weights/weight.bin", weights.substr(0, 64) + le(0xDEADBEEF, 4) + le(2, 4) + le(16, 8) +
                                     le(1 << 20, 8) + std::string(40, '\0')}},
         MLModelError::Kind::invalidBundle,
         "past the end of the weight file"},
        {"ShapeOf2To40",
         {{"model.mil", withConstant("tensor<fp32, [1048576, 1048576]>")},
          {"weights/weight.bin", weights}},
         MLModelError::Kind::invalidBundle,
         "more than the 2048 MiB a model may use"},
        {"HugeOutput",
         {{"model.mil", program("tensor<fp32, [1]> x",
                                "tensor<fp32, [1048576, 1048576]> y = "
                                "tile(x = x, reps = tensor<int32, [1]>([1]));",
                                "y")}},
         MLModelError::Kind::invalidBundle,
         "more than the 2048 MiB a model may use"},
        {"DeepNesting",
         {{"model.mil", program("tensor<fp32, [4]> x", deep, "x")}},
         MLModelError::Kind::invalidBundle,
         "nesting deeper than 64"},
        {"UnknownOp",
         {{"model.mil",
           program("tensor<fp32, [4]> x", "tensor<fp32, [4]> y = frobnicate(x = x);", "y")}},
         MLModelError::Kind::unsupportedModel,
         "unsupported operation \"frobnicate\" at line 4, column 1"},
        {"UnknownVariable",
         {{"model.mil", program("tensor<fp32, [4]> x", "tensor<fp32, [4]> y = relu(x = z);", "y")}},
         MLModelError::Kind::invalidBundle,
         "unknown variable \"z\""},
        {"BadText",
         {{"model.mil", "program(1.0) {"}},
         MLModelError::Kind::invalidBundle,
         "model.mil, line 1, column 15"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case writes into a folder of its own name, so no file of an earlier case can
        // complete a later bundle.
        for (const auto& [name, content] : c.files)
            dir.write(std::string(c.name) + "/" + name, content);
        const auto error = loadError(dir.path() / c.name);
        // The kind separates a damaged bundle from a sound one that uses an operation this layer
        // lacks; the message is printed because a wrong kind says little by itself.
        EXPECT_EQ(error.kind, c.kind) << error.message;
        EXPECT_THAT(error.message, HasSubstr(c.message));
    }
}

TEST(MilBackend, APredictionThatCannotRunNamesTheOp) {
    TempDir dir;
    // The axis of x is flexible and the index is an input, so nothing is wrong at load time. The
    // index can be checked against the axis once a prediction brings both.
    dir.write("M/model.mil", program("tensor<fp32, [?]> x, tensor<int32, [1]> i",
                                     "tensor<fp32, [1]> y = gather(x = x, indices = i);", "y"));
    const auto model = MLModel::load(dir.path() / "M");
    auto i = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    // Index 7 into the two elements of x given below.
    i->setValue(0, 7);
    try {
        model->prediction(
            *MLDictionaryFeatureProvider::withArrays({{"x", array({2}, {1, 2})}, {"i", i}}));
        ADD_FAILURE() << "predicted";
    } catch (const MLModelError& e) {
        EXPECT_EQ(e.kind, MLModelError::Kind::predictionFailed);
        // The error names the operation and its line in model.mil as well as the cause, so a
        // failure in a long program can be traced to its source.
        EXPECT_THAT(e.message, HasSubstr("'gather' at line 4"));
        EXPECT_THAT(e.message, HasSubstr("index 7 outside an axis of 2"));
    }
}
