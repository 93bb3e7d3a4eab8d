// Which format a bundle folder holds (a foreign one is unsupported, never damaged), the bytes a
// manifest may have the layer allocate, and a bundle's own files of another kind than a regular
// file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>

#include "platform/ml/MLBundleFormat.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelError.h"
#include "platform/ml/kinds/ManifestBackend.h"
#include "tests/support/HeldReads.h"
#include "tests/support/ProgramBundle.h"
#include "tests/support/TempDir.h"

using namespace velto::platform::ml;
namespace fs = std::filesystem;
using Json = velto::rt::Json;
using ::testing::HasSubstr;

namespace {

using velto::testing::TempDir;

// Keys are paths relative to the folder and may name subfolders, as "weights/weight.bin" does, so
// the parent of each file is made first. That also makes the bundle folder itself, and a map with
// no entries creates nothing at all. Binary mode keeps bytes such as 0x0A as given, and a file
// already there is replaced.
void writeFiles(const fs::path& folder, const std::map<std::string, std::string>& files) {
    for (const auto& [name, content] : files) {
        fs::create_directories((folder / name).parent_path());
        std::ofstream(folder / name, std::ios::binary) << content;
    }
}

// The counterpart of writeFiles: keys are relative paths with forward slashes on every platform,
// so the result compares equal to the map that was written as long as nothing was added, removed
// or changed. Subfolders are walked too, but an empty one leaves no trace in the map.
std::map<std::string, std::string> readFiles(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) {
            std::ifstream in(entry.path(), std::ios::binary);
            out[fs::relative(entry.path(), folder).generic_string()] =
                std::string(std::istreambuf_iterator<char>(in), {});
        }
    return out;
}

MLModelError loadError(const fs::path& bundle) {
    try {
        MLModel::load(bundle);
    } catch (const MLModelError& e) {
        return e;
    }
    ADD_FAILURE() << "loading " << bundle << " succeeded";
    return MLModelError(MLModelError::Kind::invalidArgument, "");
}

// A kind that needs nothing from its bundle; counts how often it was made.
class NothingKind : public ModelKind {
public:
    void predict(MLPredictionContext&) override {}
};

}  // namespace

TEST(BundleFormat, FoldersAreTakenForWhatTheyHold) {
    TempDir dir;
    // The writer's own output is the positive case, so the format it writes and the format
    // detection looks for cannot drift apart unnoticed.
    ModelBundleWriter("linear").write(dir.path() / "Ours.mlmodelc");
    writeFiles(dir.path() / "Program.mlmodelc", velto::testing::programBundleFiles());
    // The length is given because the bytes hold zeros; built from the literal alone, the string
    // would end after its first byte. What sets this folder apart from BinaryOnly below is the
    // model.espresso.net file beside the binary coremldata.bin.
    writeFiles(
        dir.path() / "Network.mlmodelc",
        {{"coremldata.bin", std::string("\x01\x00\x00\x00", 4)}, {"model.espresso.net", "{}"}});
    writeFiles(dir.path() / "BinaryOnly.mlmodelc",
               {{"coremldata.bin", std::string("\x08\x01\x12\x00", 4)}});
    // Well-formed JSON with a kind this layer has is still not enough: the "format" member has to
    // match.
    writeFiles(dir.path() / "OtherJson.mlmodelc",
               {{"coremldata.bin", R"({"format": "other", "kind": "linear"})"}});
    // Leading white space must not hide the manifest, and the text lacks its closing brace on
    // purpose: detection has to answer from the beginning of the file, without a complete parse.
    // Whether the manifest is intact is a matter for loading.
    writeFiles(dir.path() / "Indented.mlmodelc",
               {{"coremldata.bin", "\n\t {\"format\":\"velto.mlmodelc\""}});
    fs::create_directories(dir.path() / "Empty.mlmodelc");

    // Missing.mlmodelc is not created above. Like the empty folder it must give unknown as an
    // ordinary answer, since an exception from detectBundleFormat would end the test.
    const std::pair<const char*, MLBundleFormat> cases[] = {
        {"Ours.mlmodelc", MLBundleFormat::manifest},
        {"Program.mlmodelc", MLBundleFormat::mlProgram},
        {"Network.mlmodelc", MLBundleFormat::neuralNetwork},
        {"BinaryOnly.mlmodelc", MLBundleFormat::unknown},
        {"OtherJson.mlmodelc", MLBundleFormat::unknown},
        {"Indented.mlmodelc", MLBundleFormat::manifest},
        {"Empty.mlmodelc", MLBundleFormat::unknown},
        {"Missing.mlmodelc", MLBundleFormat::unknown},
    };
    for (const auto& [name, format] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(detectBundleFormat(dir.path() / name), format);
    }
}

TEST(BundleFormat, AnOlderNeuralNetworkIsUnsupportedAndLeftAsItIs) {
    TempDir dir;
    const auto bundle = dir.path() / "Network.mlmodelc";
    const std::map<std::string, std::string> files = {
        {"coremldata.bin", std::string("\x01\x00\x00\x00", 4)},
        {"model.espresso.net", "{}"},
        {"model.espresso.weights", std::string("\x00\x01", 2)}};
    writeFiles(bundle, files);

    const auto error = loadError(bundle);
    EXPECT_EQ(error.kind, MLModelError::Kind::unsupportedModel);
    EXPECT_THAT(error.message, HasSubstr("Unsupported model format"));
    EXPECT_THAT(error.message, HasSubstr("neural network"));
    // Comparing whole contents catches a load that rewrites, deletes or adds a file in a bundle it
    // cannot run.
    EXPECT_EQ(readFiles(bundle), files);

    // A folder of no known format says so in the same words.
    writeFiles(dir.path() / "Binary.mlmodelc", {{"coremldata.bin", std::string("\x08\x01", 2)}});
    const auto unknown = loadError(dir.path() / "Binary.mlmodelc");
    EXPECT_EQ(unknown.kind, MLModelError::Kind::unsupportedModel);
    EXPECT_THAT(unknown.message, HasSubstr("Unsupported model format"));
}

// A model as published before compiling (a package: a manifest and the model's description
// under Data/) is no bundle this layer runs; nothing here compiles it.
TEST(BundleFormat, AnUncompiledPackageIsRefusedAsAnUnsupportedFormat) {
    TempDir dir;
    const auto package = dir.path() / "Encoder.mlpackage";
    const std::map<std::string, std::string> files = {
        {"Manifest.json", R"({"fileFormatVersion": "1.0.0", "itemInfoEntries": {}})"},
        {"Data/com.apple.CoreML/model.mlmodel", std::string("\x08\x07\x12\x00", 4)},
        {"Data/com.apple.CoreML/weights/weight.bin", std::string(64, '\0')}};
    writeFiles(package, files);
    // The package has a Manifest.json but no coremldata.bin at its top, and that name must not be
    // mistaken for this layer's own manifest.
    EXPECT_EQ(detectBundleFormat(package), MLBundleFormat::unknown);
    const auto error = loadError(package);
    EXPECT_EQ(error.kind, MLModelError::Kind::unsupportedModel);
    EXPECT_THAT(error.message, HasSubstr("Unsupported model format"));
    EXPECT_EQ(readFiles(package), files);
}

TEST(BundleFormat, ACompiledProgramLoadsAndIsLeftAsItIs) {
    TempDir dir;
    const auto bundle = dir.path() / "Program.mlmodelc";
    const auto files = velto::testing::programBundleFiles();
    writeFiles(bundle, files);

    const auto model = MLModel::load(bundle);
    auto x = MLMultiArray::make({1, 4}, MLMultiArrayDataType::float16);
    // The expected output is this input raised by 1, 2, 3 and 4, for example -1 + 3 = 2. Inputs
    // and results are exact in float16, so the vectors can be compared without a tolerance.
    x->assign(std::vector<float>{0.5f, 0.5f, -1.0f, 10.0f});
    const auto out = model->prediction(*MLDictionaryFeatureProvider::withArrays({{"x", x}}));
    EXPECT_EQ(out->featureValue("z")->multiArrayValue()->toFloatVector(),
              (std::vector<float>{1.5f, 2.5f, 2.0f, 14.0f}));
    EXPECT_EQ(readFiles(bundle), files);
}

TEST(BundleBudget, AManifestCannotAskForMoreThanTheBudget) {
    TempDir dir;
    // Declared before the kind, whose factory holds a reference to it, so the counter outlives the
    // registration.
    int made = 0;
    ScopedModelKind kind("nothing", [&](const ModelBundle&) {
        ++made;
        return std::make_unique<NothingKind>();
    });
    auto array = [](MLMultiArray::Shape shape, const char* type = "float32") {
        return Json{{"name", "a"}, {"dataType", type}, {"shape", shape}};
    };
    // Takes its argument by value and renames that copy. The helper above names each array "a",
    // and two states in one manifest need different names for the total to be what fails.
    auto named = [](Json j, const char* name) {
        j["name"] = name;
        return j;
    };
    const std::int64_t big = std::int64_t{1} << 16;  // 65536 x 65536 float32: 16 GiB
    struct Case {
        const char* name;
        Json manifest;  // members added to a minimal manifest of the "nothing" kind
        bool fits;
    };
    // The budget is 2048 MiB. Each of the ManyStates arrays takes 3 x 2^27 x 4 bytes = 1536 MiB
    // and passes alone, but the two need 3072 MiB. The Overflowing shape has 2^96 elements, a
    // product that wraps to 0 in 64 bits, so an unchecked multiplication would take it for an
    // empty array. Modest needs 320 KiB for its state and 2 KiB for its output.
    const Case cases[] = {
        {"HugeState", {{"states", Json::array({array({big, big})})}}, false},
        {"HugeOutput", {{"outputs", Json::array({array({big, big})})}}, false},
        {"HugeWeight",
         {{"weights",
           {{"w", {{"file", "w.bin"}, {"dataType", "float32"}, {"shape", {big, big}}}}}}},
         false},
        // Each under the budget, together over it.
        {"ManyStates",
         {{"states",
           Json::array({named(array({3, 1 << 27}), "a"), named(array({3, 1 << 27}), "b")})}},
         false},
        {"Overflowing",
         {{"states", Json::array({array({4294967296LL, 4294967296LL, 4294967296LL})})}},
         false},
        // Flexible outputs are sized by the engine, not the manifest.
        {"FlexibleOutput", {{"outputs", Json::array({array({-1, big, big})})}}, true},
        {"Modest",
         {{"states", Json::array({array({1, 640, 128})})},
          {"outputs", Json::array({array({1, 1024}, "float16")})}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json m = {{"format", "velto.mlmodelc"}, {"formatVersion", 1}, {"kind", "nothing"}};
        // Merges the case's members into the minimal manifest; a member of the same name would
        // replace the one set above.
        m.update(c.manifest);
        const auto bundle = dir.path() / (std::string(c.name) + ".mlmodelc");
        writeFiles(bundle, {{"coremldata.bin", m.dump()}});
        // The counter is shared by the cases, so it starts again at zero for each; otherwise a
        // load that fitted would spoil the later checks.
        made = 0;
        if (c.fits) {
            EXPECT_NO_THROW(MLModel::load(bundle));
            // Shows that the factory really runs for an accepted bundle, without which the zero
            // expected for a refused one would prove nothing.
            EXPECT_EQ(made, 1);
            continue;
        }
        const auto error = loadError(bundle);
        EXPECT_EQ(error.kind, MLModelError::Kind::invalidBundle);
        EXPECT_THAT(error.message, HasSubstr("more than the 2048 MiB a model may use"));
        EXPECT_EQ(made, 0) << "refused before the kind allocates anything";
    }
}

// A bundle's own file that is no regular file is never opened (a FIFO would hold the load, and
// what waits on it, for good; /dev/zero never ends), nor read past its bound, and the load fails
// naming it as the bundle has it.
TEST(BundleFiles, FilesOfAnotherKindAreNeverOpenedAndNamedAsTheBundleHasThem) {
    using namespace std::chrono_literals;
    velto::testing::HeldThreadGuard guard("loading a bundle with a file of another kind", 20s);
    TempDir dir;
    // A complete manifest bundle: the 2 x 3 weight fits the 3 input and 2 output columns. The same
    // writer serves each case that is not a program.
    ModelBundleWriter linear("linear");
    linear.parameter("input", "x")
        .parameter("output", "y")
        .input("x", MLMultiArrayDataType::float32, {-1, 3})
        .output("y", MLMultiArrayDataType::float32, {-1, 2})
        .weight("weight", {1, 2, 3, 0, -1, 1}, {2, 3});
    // Filled by aFifo, which holds a reference to it, and left empty in the other cases, so its
    // presence tells whether there is a FIFO to ask about.
    std::optional<velto::testing::FifoWithWriter> fifo;
    const std::function<void(const fs::path&)> aFifo = [&](const fs::path&p) { fifo.emplace(p); },
                                               aFolder =
                                                   [](const fs::path&p) {
                                                       fs::create_directory(p);
                                                   },
                                               aLinkToZero = [](const fs::path&p) {
                                                   // The link's target is a character device, so a
                                                   // check that follows links finds no regular file
                                                   // behind it.
                                                   fs::create_symlink("/dev/zero", p);
                                               };
    // The oversized metadata.json is valid JSON, "{}" followed by 4194303 spaces. That makes
    // 4194305 bytes, one more than 4 MiB, so its size is the sole reason to refuse it.
    const struct {
        const char* bundle;  // a program, else a manifest bundle
        const char* file;
        const char* placed;
        std::function<void(const fs::path&)> place;
        const char* problem;
    } cases[] = {
        {"Program.mlmodelc", "metadata.json", "a FIFO", aFifo, "is not a regular file"},
        {"Program.mlmodelc", "metadata.json", "a folder", aFolder, "is not a regular file"},
        {"Program.mlmodelc", "metadata.json", "over its bound",
         [](const fs::path& p) { std::ofstream(p) << "{}" << std::string((4 << 20) - 1, ' '); },
         "is larger than 4 MiB"},
        {"Program.mlmodelc", "model.mil", "a FIFO", aFifo, "is not a regular file"},
        {"Program.mlmodelc", "weights/weight.bin", "a FIFO", aFifo, "is not a regular file"},
        {"Program.mlmodelc", "weights/weight.bin", "a link to /dev/zero", aLinkToZero,
         "is not a regular file"},
        {"Ours.mlmodelc", "coremldata.bin", "a FIFO", aFifo, "is not a regular file"},
        {"Ours.mlmodelc", "weights.bin", "a FIFO", aFifo, "is not a regular file"},
        // Last: read, it never ends, and the guard ends the program.
        {"Program.mlmodelc", "metadata.json", "a link to /dev/zero", aLinkToZero,
         "is not a regular file"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " as " + c.placed);
        guard.beat();
        // The number goes into a parent folder, which gives each case a fresh bundle while the
        // bundle keeps the name expected in the message.
        const auto bundle = dir.path() / std::to_string(++n) / c.bundle;
        if (std::string(c.bundle) == "Program.mlmodelc")
            writeFiles(bundle, velto::testing::programBundleFiles());
        else
            linear.write(bundle);
        // Proves the bundle loads before the swap, so the failure below can come from nothing but
        // the replaced file.
        ASSERT_NO_THROW(MLModel::load(bundle)) << "as written";
        // The name must be free first: a FIFO, a folder or a link cannot be created where the
        // regular file still stands.
        fs::remove(bundle / c.file);
        c.place(bundle / c.file);

        const auto error = loadError(bundle);
        EXPECT_EQ(error.kind, MLModelError::Kind::invalidBundle);
        // For the first case this is "Program.mlmodelc/metadata.json is not a regular file". For a
        // link the message gives the name inside the bundle, not the target.
        EXPECT_THAT(error.message,
                    HasSubstr(std::string(c.bundle) + "/" + c.file + " " + c.problem));
        // Asked before the reset, which destroys the FIFO's helper and leaves the optional empty
        // for the next case.
        if (fifo) EXPECT_FALSE(fifo->opened()) << "the FIFO was opened";
        fifo.reset();
    }
}
