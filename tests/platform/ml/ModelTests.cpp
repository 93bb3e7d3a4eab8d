/*
 * Checks loading and prediction of model bundles written to a temporary directory: a small linear
 * model, kinds and a backend registered by the tests themselves, and a table of damaged bundles.
 * Tests load through MLModel::load and then look at the outputs, or at the kind and message of the
 * MLModelError. The kinds defined here read inputs and state from the prediction context and give
 * their outputs back through it, either by filling an array the context makes or by setting one of
 * their own. A kind or backend has to be registered before the load that needs it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelError.h"
#include "platform/ml/kinds/ManifestBackend.h"
#include "tests/support/TempDir.h"

using namespace velto::platform::ml;
namespace fs = std::filesystem;
using Json = velto::rt::Json;

namespace {

using velto::testing::TempDir;

// y = W x + b with W = [[1, 2, 3], [0, -1, 1]], b = [0.5, -0.5].
ModelBundleWriter linearBundle() {
    // The parameters tell the kind which features to read and write. -1 leaves the number of rows
    // open, so the same bundle serves the one-row and two-row inputs below. The weight values are
    // listed row by row.
    ModelBundleWriter w("linear");
    w.parameter("input", "x")
        .parameter("output", "y")
        .input("x", MLMultiArrayDataType::float32, {-1, 3})
        .output("y", MLMultiArrayDataType::float32, {-1, 2})
        .metadata("author", "tests")
        .weight("weight", {1, 2, 3, 0, -1, 1}, {2, 3})
        .weight("bias", {0.5f, -0.5f}, {2});
    return w;
}

// Splits the values into n rows, so their count must be a multiple of n and n must not be 0: six
// values with n = 2 make a 2 x 3 array.
std::shared_ptr<MLMultiArray> rows(std::vector<float> values, std::int64_t n) {
    auto a = MLMultiArray::make({n, static_cast<std::int64_t>(values.size()) / n},
                                MLMultiArrayDataType::float32);
    a->assign(values);
    return a;
}

// A stateful kind: the state "total" accumulates the input, which is also the output.
class AccumulatorKind : public ModelKind {
public:
    // Adds each input element to the state before copying the sum out, so the output already
    // includes this call. The sums last between calls because the state array belongs to the state
    // the caller passes in, not to this object. Input and state are walked by the same flat index
    // and must hold the same number of elements.
    void predict(MLPredictionContext& context) override {
        auto x = context.inputArray("x");
        auto total = context.stateArray("total");
        auto y = context.makeOutput("y", x->shape(), MLMultiArrayDataType::float32);
        for (std::int64_t i = 0; i < x->count(); ++i) {
            total->setValue(i, total->value(i) + x->value(i));
            y->setValue(i, total->value(i));
        }
    }
};

// A kind that returns its own array, never the caller's backing.
class FreshOutputKind : public ModelKind {
public:
    // Takes no array from the context, so a caller who gave a backing gets these values only if
    // they are copied into it after this returns.
    void predict(MLPredictionContext& context) override {
        auto y = MLMultiArray::make({2}, MLMultiArrayDataType::float32);
        y->assign(std::vector<float>{4, 5});
        context.setOutput("y", MLFeatureValue::make(y));
    }
};

// Gives the kind of the error that loading throws. If loading succeeds the test is marked as
// failed, and the value returned then is one that none of the callers expects. Exceptions of other
// types pass through.
MLModelError::Kind loadError(const fs::path& bundle) {
    try {
        MLModel::load(bundle);
    } catch (const MLModelError& e) {
        return e.kind;
    }
    ADD_FAILURE() << "loading " << bundle << " succeeded";
    return MLModelError::Kind::invalidArgument;
}

}  // namespace

TEST(ManifestModel, LinearBundleLoadsDescribesAndPredicts) {
    TempDir dir;
    const auto bundle = dir.path() / "Linear.mlmodelc";
    linearBundle().write(bundle);
    EXPECT_TRUE(fs::exists(bundle / "coremldata.bin"));
    // Asks for compute units explicitly, so the check on configuration() below can tell that the
    // model kept what it was given.
    auto model =
        MLModel::load(bundle, MLModelConfiguration{MLComputeUnits::cpuAndNeuralEngine, true});
    const auto& d = model->modelDescription();
    ASSERT_TRUE(d.inputDescriptionsByName.contains("x"));
    // The open dimension stays -1 in the description; it is not replaced by a size at load.
    EXPECT_EQ(d.inputDescriptionsByName.at("x").multiArrayConstraint->shape,
              (MLMultiArray::Shape{-1, 3}));
    EXPECT_EQ(d.metadata.at("author"), "tests");
    EXPECT_EQ(model->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);

    auto out = model->prediction(
        *MLDictionaryFeatureProvider::withArrays({{"x", rows({1, 1, 1, 2, 0, -1}, 2)}}));
    auto y = out->featureValue("y")->multiArrayValue();
    EXPECT_EQ(y->shape(), (MLMultiArray::Shape{2, 2}));
    // Row (1, 1, 1) gives 1 + 2 + 3 + 0.5 = 6.5 and 0 - 1 + 1 - 0.5 = -0.5; row (2, 0, -1) gives 2
    // + 0 - 3 + 0.5 = -0.5 and 0 - 0 - 1 - 0.5 = -1.5.
    EXPECT_EQ(y->toFloatVector(), (std::vector<float>{6.5f, -0.5f, -0.5f, -1.5f}));
}

TEST(ManifestModel, OutputBackingsAreWrittenInPlaceAndReturned) {
    TempDir dir;
    linearBundle().write(dir.path() / "Linear.mlmodelc");
    auto model = MLModel::load(dir.path() / "Linear.mlmodelc");
    auto input = MLDictionaryFeatureProvider::withArrays({{"x", rows({1, 0, 0}, 1)}});

    // A padded backing: the kind writes through its strides, padding untouched.
    std::vector<float> memory(4, -9.0f);
    // The strides count elements: with a column stride of 2 the two outputs go to memory[0] and
    // memory[2], and 1 and 3 are padding. The array works directly on this vector, which must
    // therefore outlive it.
    auto backing = MLMultiArray::make(memory.data(), {1, 2}, MLMultiArrayDataType::float32, {4, 2});
    MLPredictionOptions options;
    options.outputBackings["y"] = backing;
    auto out = model->prediction(*input, options);
    // Compares the pointers: the caller must get its own array back, not one with equal contents.
    EXPECT_EQ(out->featureValue("y")->multiArrayValue(), backing);
    // The input (1, 0, 0) picks the first column of W, so y is 1 + 0.5 and 0 - 0.5; the -9 values
    // show that the padding was left alone.
    EXPECT_EQ(memory, (std::vector<float>{1.5f, -9.0f, -0.5f, -9.0f}));

    // A backing of another element type is filled by conversion and still returned.
    auto doubles = MLMultiArray::make({1, 2}, MLMultiArrayDataType::float64);
    options.outputBackings["y"] = doubles;
    out = model->prediction(*input, options);
    EXPECT_EQ(out->featureValue("y")->multiArrayValue(), doubles);
    EXPECT_EQ(doubles->value(0), 1.5);

    // Element types are converted but shapes are not: three elements cannot take the 1 x 2 output.
    options.outputBackings["y"] = MLMultiArray::make({3}, MLMultiArrayDataType::float32);
    try {
        model->prediction(*input, options);
        FAIL();
    } catch (const MLModelError& e) {
        EXPECT_EQ(e.kind, MLModelError::Kind::shapeMismatch);
    }
    // Cleared first, so that the backing for "z", a name the model has no output for, is the only
    // possible cause of the error.
    options.outputBackings.clear();
    options.outputBackings["z"] = doubles;
    EXPECT_THROW(model->prediction(*input, options), MLModelError);

    // Registers the kind for as long as this object lives, so it has to be created before the load
    // below.
    ScopedModelKind fresh("fresh",
                          [](const ModelBundle&) { return std::make_unique<FreshOutputKind>(); });
    ModelBundleWriter("fresh")
        .output("y", MLMultiArrayDataType::float32, {2})
        .write(dir.path() / "Fresh.mlmodelc");
    auto freshModel = MLModel::load(dir.path() / "Fresh.mlmodelc");
    auto backing2 = MLMultiArray::make({2}, MLMultiArrayDataType::float32);
    MLPredictionOptions o2;
    o2.outputBackings["y"] = backing2;
    auto out2 = freshModel->prediction(MLDictionaryFeatureProvider({}), o2);
    // The kind never touched the backing, yet the caller must get that same array, now filled with
    // the kind's values.
    EXPECT_EQ(out2->featureValue("y")->multiArrayValue(), backing2);
    EXPECT_EQ(backing2->toFloatVector(), (std::vector<float>{4, 5}));
}

TEST(ManifestModel, InputsAreCheckedAgainstTheDescription) {
    TempDir dir;
    linearBundle().write(dir.path() / "Linear.mlmodelc");
    auto model = MLModel::load(dir.path() / "Linear.mlmodelc");
    struct Case {
        const char* name;
        MLDictionaryFeatureProvider input;
        MLModelError::Kind kind;
    };
    // In "wrong width" the row count is open but the three columns are not, so 1 x 4 is refused.
    // In "wrong rank" a flat array of 3 has enough values for one row, but it is not reshaped into
    // one.
    const Case cases[] = {
        {"missing", MLDictionaryFeatureProvider({}), MLModelError::Kind::featureMissing},
        {"scalar", MLDictionaryFeatureProvider({{"x", MLFeatureValue::make(1.0)}}),
         MLModelError::Kind::featureTypeMismatch},
        {"wrong width", *MLDictionaryFeatureProvider::withArrays({{"x", rows({1, 2, 3, 4}, 1)}}),
         MLModelError::Kind::shapeMismatch},
        {"wrong rank",
         *MLDictionaryFeatureProvider::withArrays(
             {{"x", MLMultiArray::make({3}, MLMultiArrayDataType::float32)}}),
         MLModelError::Kind::shapeMismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            model->prediction(c.input);
            ADD_FAILURE() << "prediction succeeded";
        } catch (const MLModelError& e) {
            EXPECT_EQ(e.kind, c.kind) << e.description();
        }
    }
}

TEST(ManifestModel, StatefulPredictionsCarryTheirState) {
    TempDir dir;
    // The registration must outlive both loads below, which create their engines through it.
    ScopedModelKind kind("accumulator",
                         [](const ModelBundle&) { return std::make_unique<AccumulatorKind>(); });
    auto writer = ModelBundleWriter("accumulator")
                      .input("x", MLMultiArrayDataType::float32, {2})
                      .output("y", MLMultiArrayDataType::float32, {2})
                      .state("total", MLMultiArrayDataType::float32, {2});
    writer.write(dir.path() / "Acc.mlmodelc");
    auto model = MLModel::load(dir.path() / "Acc.mlmodelc");
    // Loads the same bundle a second time: equal contents, but a separate model, needed for the
    // foreign-state check at the end.
    auto other = MLModel::load(dir.path() / "Acc.mlmodelc");
    auto x = MLMultiArray::make({2}, MLMultiArrayDataType::float32);
    x->assign(std::vector<float>{1, 2});
    auto input = MLDictionaryFeatureProvider::withArrays({{"x", x}});
    // Both states come from the same model, so any mixing of their totals would show in the
    // outputs.
    auto s1 = model->makeState();
    auto s2 = model->makeState();
    EXPECT_EQ(s1->stateNames(), (std::set<std::string>{"total"}));
    model->prediction(*input, *s1);
    // The second call on the same state: the totals go from {1, 2} to {2, 4}, and the output
    // follows them.
    auto out = model->prediction(*input, *s1);
    EXPECT_EQ(out->featureValue("y")->multiArrayValue()->toFloatVector(),
              (std::vector<float>{2, 4}));
    // Reads the state directly to show that the total is kept there and not just in the output:
    // element 1 has received 2 twice.
    EXPECT_EQ(s1->withMultiArray("total", [](MLMultiArray& a) { return a.value(1); }), 4.0);
    // A second state is independent.
    out = model->prediction(*input, *s2);
    EXPECT_EQ(out->featureValue("y")->multiArrayValue()->toFloatVector(),
              (std::vector<float>{1, 2}));
    // Stateless predictions and foreign states are refused.
    EXPECT_THROW(model->prediction(*input), MLModelError);
    // A state is tied to the model that made it, even when another was loaded from the same
    // bundle.
    EXPECT_THROW(other->prediction(*input, *s1), MLModelError);
    EXPECT_THROW(s1->multiArray("nope"), MLModelError);
}

TEST(ManifestModel, MalformedBundlesAreClearErrors) {
    TempDir dir;
    const auto good = linearBundle().manifest();
    // Writes any text as the manifest, always beside the same 32 bytes of valid weights, so a
    // refusal comes from the manifest and not from the data.
    auto writeManifest = [&](const std::string& name, const std::string& text) {
        const auto b = dir.path() / name;
        fs::create_directories(b);
        std::ofstream(b / "coremldata.bin") << text;
        std::vector<float> weights{1, 2, 3, 0, -1, 1, 0.5f, -0.5f};
        std::ofstream(b / "weights.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(weights.data()),
                   static_cast<std::streamsize>(weights.size() * 4));
        return b;
    };
    // Changes a copy of the good manifest, so each case has one fault and the changes do not add
    // up from case to case.
    auto variant = [&](const std::string& name, auto mutate) {
        Json m = good;
        mutate(m);
        return writeManifest(name, m.dump());
    };
    using K = MLModelError::Kind;
    // At 64 bytes the file is big enough for the 24-byte weight, so its size gives no reason to
    // refuse it; only its place outside the bundle does.
    std::ofstream(dir.path() / "outside.bin", std::ios::binary) << std::string(64, 'x');
    struct Case {
        fs::path bundle;
        K kind;
    };
    // The bundles are written while this table is built. A well-formed manifest of another format,
    // version or kind is unsupported, while a field that is missing or of the wrong type is
    // invalid: version 2 is the first, the text "1" the second. The offset 28 fails because 28 +
    // 24 = 52 runs past the 32 bytes of weights, and the largest int64 offset would overflow if
    // the size were simply added to it.
    const Case cases[] = {
        {dir.path() / "Missing.mlmodelc", K::bundleNotFound},
        {[&] {
             // The lambda runs on the spot, so the folder exists by the time the table is
             // complete. With neither a manifest nor a program in it, no backend recognises it.
             fs::create_directories(dir.path() / "Empty.mlmodelc");
             return dir.path() / "Empty.mlmodelc";
         }(),
         K::unsupportedModel},
        // A damaged manifest is invalid; a file that is no manifest of ours is another format.
        {writeManifest("NotJson.mlmodelc", "{\"format\": \"velto.mlmodelc\", \"formatVer"),
         K::invalidBundle},
        {writeManifest("Binary.mlmodelc", std::string("\x08\x01\x12\x00\xff", 5)),
         K::unsupportedModel},
        {writeManifest("Array.mlmodelc", "[1, 2]"), K::unsupportedModel},
        {variant("Format.mlmodelc", [](Json& m) { m["format"] = "other"; }), K::unsupportedModel},
        {variant("Version.mlmodelc", [](Json& m) { m["formatVersion"] = 2; }), K::unsupportedModel},
        {variant("VersionText.mlmodelc", [](Json& m) { m["formatVersion"] = "1"; }),
         K::invalidBundle},
        {variant("Kind.mlmodelc", [](Json& m) { m["kind"] = "no-such-kind"; }),
         K::unsupportedModel},
        {variant("NoKind.mlmodelc", [](Json& m) { m.erase("kind"); }), K::invalidBundle},
        {variant("Offset.mlmodelc", [](Json& m) { m["weights"]["weight"]["offset"] = 28; }),
         K::invalidBundle},
        {variant("HugeOffset.mlmodelc",
                 [](Json& m) { m["weights"]["weight"]["offset"] = 9223372036854775807LL; }),
         K::invalidBundle},
        {variant("HugeShape.mlmodelc",
                 [](Json& m) {
                     // 2^32 * 2^32 is 2^64, which wraps to 0 in 64 bits; an unchecked product
                     // would make this shape look empty and let it fit any file.
                     m["weights"]["weight"]["shape"] = {4294967296LL, 4294967296LL};
                 }),
         K::invalidBundle},
        {variant("NegativeDim.mlmodelc",
                 [](Json& m) {
                     // The product is negative, so a check that only asks whether the size is too
                     // large would let it through.
                     m["weights"]["weight"]["shape"] = {-2, 3};
                 }),
         K::invalidBundle},
        {variant("Escape.mlmodelc",
                 [](Json& m) { m["weights"]["weight"]["file"] = "../outside.bin"; }),
         K::invalidBundle},
        {variant("Absolute.mlmodelc",
                 [&](Json& m) {
                     // Joining an absolute path to the bundle's folder with fs::path drops the
                     // folder, so this form has to be refused as well as "..".
                     m["weights"]["weight"]["file"] = (dir.path() / "outside.bin").string();
                 }),
         K::invalidBundle},
        {variant("MissingFile.mlmodelc",
                 [](Json& m) { m["weights"]["weight"]["file"] = "nope.bin"; }),
         K::invalidBundle},
        {variant("WeightRank.mlmodelc", [](Json& m) { m["weights"]["weight"]["shape"] = {6}; }),
         K::invalidBundle},
        {variant("NoWeight.mlmodelc", [](Json& m) { m["weights"].erase("weight"); }),
         K::invalidBundle},
        {variant("DataType.mlmodelc", [](Json& m) { m["inputs"][0]["dataType"] = "complex"; }),
         K::invalidBundle},
        {variant("Duplicate.mlmodelc", [](Json& m) { m["inputs"].push_back(m["inputs"][0]); }),
         K::invalidBundle},
        {variant("InputNoName.mlmodelc", [](Json& m) { m["inputs"][0].erase("name"); }),
         K::invalidBundle},
        {variant("ShapeText.mlmodelc", [](Json& m) { m["outputs"][0]["shape"] = "1x2"; }),
         K::invalidBundle},
        {variant("FlexibleState.mlmodelc",
                 [](Json& m) {
                     // A state is allocated by makeState before any input is seen, so nothing
                     // could settle an open dimension.
                     m["states"] = Json::array(
                         {Json{{"name", "s"}, {"dataType", "float32"}, {"shape", {-1}}}});
                 }),
         K::invalidBundle},
        {variant("Params.mlmodelc", [](Json& m) { m["parameters"]["input"] = 5; }),
         K::invalidBundle},
        {writeManifest("Huge.mlmodelc",
                       "{\"format\": \"velto.mlmodelc\"" + std::string(5 * 1024 * 1024, ' ') + "}"),
         K::invalidBundle},
        {writeManifest("Nested.mlmodelc",
                       "{\"format\": \"velto.mlmodelc\", \"x\": " + std::string(512 * 1024, '[') +
                           std::string(512 * 1024, ']') + "}"),
         K::invalidBundle},
    };
    for (const auto& c : cases) {
        // Names the folder in a failure; the table has no other label for its cases.
        SCOPED_TRACE(c.bundle.filename().string());
        EXPECT_EQ(loadError(c.bundle), c.kind);
    }
    // A weight file that is a link out of the bundle is refused too.
    const auto linked =
        variant("Linked.mlmodelc", [](Json& m) { m["weights"]["weight"]["file"] = "link.bin"; });
    // The link can only be made once variant has created the folder. The manifest's name,
    // link.bin, looks local, so the refusal depends on where the link leads.
    fs::create_symlink(dir.path() / "outside.bin", linked / "link.bin");
    EXPECT_EQ(loadError(linked), K::invalidBundle);
}

// A load error is shown to the user: it names the bundle as the folder of models has it, never
// by the whole path into the user's profile.
TEST(ManifestModel, LoadErrorsNameTheBundleWithoutItsPath) {
    TempDir dir;
    // Several folders deep, so a message that used the full path would show the parts above the
    // bundle.
    const auto models = dir.path() / "home" / "data" / "Models" / "some-model";
    fs::create_directories(models);
    // Creates the parent folders first, because an ofstream does not make them and would write
    // nothing.
    const auto write = [&](const fs::path& relative, const std::string& content) {
        fs::create_directories((models / relative).parent_path());
        std::ofstream(models / relative, std::ios::binary) << content;
    };
    write("Plain.mlmodelc", "a file");
    // The message must point to the first wrong word: "program(1.0) { " is 15 characters, so
    // "this" starts at column 16.
    write("Program.mlmodelc/model.mil", "program(1.0) { this is not MIL");
    // Makes a folder where the manifest file belongs, so the name exists but cannot be read as a
    // file.
    fs::create_directories(models / "Manifest.mlmodelc" / "coremldata.bin");
    write("Damaged.mlmodelc/coremldata.bin", "{\"format\": \"velto.mlmodelc\", \"formatVer");
    // Complete apart from its kind, which is not registered, so loading gets as far as looking the
    // kind up.
    ModelBundleWriter("no-such-kind")
        .input("x", MLMultiArrayDataType::float32, {1})
        .output("y", MLMultiArrayDataType::float32, {1})
        .write(models / "Kind.mlmodelc");
    fs::create_directories(models / "Other.mlmodelc");
    struct Case {
        const char* bundle;
        std::string message;  // the whole message, or its start when it ends in ": "
    };
    const Case cases[] = {
        {"Missing.mlmodelc", "Model bundle not found: Missing.mlmodelc"},
        {"Plain.mlmodelc", "Model bundle is not a directory: Plain.mlmodelc"},
        {"Program.mlmodelc",
         "The model Program.mlmodelc cannot be loaded: model.mil, line 1, column 16: expected "
         "'func', found 'this'"},
        {"Manifest.mlmodelc",
         "The model Manifest.mlmodelc cannot be loaded: Manifest.mlmodelc/coremldata.bin is not "
         "a regular file"},
        {"Damaged.mlmodelc", "Invalid model bundle Damaged.mlmodelc: "},
        {"Kind.mlmodelc", "Unknown model kind \"no-such-kind\" in Kind.mlmodelc"},
        {"Other.mlmodelc",
         "Unsupported model format: no model backend can read the bundle Other.mlmodelc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bundle);
        try {
            MLModel::load(models / c.bundle);
            ADD_FAILURE() << "loaded";
        } catch (const MLModelError& e) {
            // The Damaged message goes on with details of the parse error, so just its start is
            // fixed here; rfind with position 0 matches at the beginning or not at all.
            if (c.message.ends_with(": "))
                EXPECT_EQ(e.message.rfind(c.message, 0), 0u) << e.message;
            else
                EXPECT_EQ(e.message, c.message);
            // Also covers the open-ended message, whose tail is not compared above.
            EXPECT_EQ(e.message.find(dir.path().string()), std::string::npos) << e.message;
        }
    }
}

TEST(ManifestModel, OtherBackendsCanBeRegistered) {
    // Stands for a format of its own: it claims a bundle by the presence of one file, and its load
    // supplies both the description and the engine, so no manifest is involved.
    class MarkerBackend : public MLModelBackend {
    public:
        std::string name() const override { return "marker"; }
        bool recognizes(const fs::path& bundle) const override {
            return fs::exists(bundle / "marker");
        }
        Loaded load(const fs::path&, const MLModelConfiguration&) const override {
            class Engine : public MLModelEngine {
                void predict(MLPredictionContext& c) override {
                    c.setOutput("answer", MLFeatureValue::make(std::int64_t{42}));
                }
            };
            MLModelDescription d;
            // The description declares the output under the same name and type that the engine
            // sets: "answer", an int64. There is no array constraint, since the value is a scalar.
            d.outputDescriptionsByName["answer"] =
                MLFeatureDescription{"answer", MLFeatureType::int64, false, std::nullopt};
            return {d, std::make_unique<Engine>()};
        }
    };
    TempDir dir;
    fs::create_directories(dir.path() / "M.mlmodelc");
    // An empty file will do, as only its existence is asked about.
    std::ofstream(dir.path() / "M.mlmodelc" / "marker") << "";
    // Nothing here takes the registration back, so recognizes has to be narrow: a backend that
    // claimed other bundles could change the result of tests that run later in the same process.
    MLModelBackend::registerBackend(std::make_shared<MarkerBackend>());
    auto model = MLModel::load(dir.path() / "M.mlmodelc");
    EXPECT_EQ(
        model->prediction(MLDictionaryFeatureProvider({}))->featureValue("answer")->int64Value(),
        42);
}
