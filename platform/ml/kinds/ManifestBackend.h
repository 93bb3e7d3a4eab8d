#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/MLModel.h"
#include "runtime/Json.h"

namespace velto::platform::ml {

// The first model backend: a bundle folder whose "coremldata.bin" is a small JSON manifest
// naming a registered C++ model kind, its parameters, its inputs, outputs and states, and
// weight arrays stored in files of the bundle:
//
//   { "format": "velto.mlmodelc", "formatVersion": 1, "kind": "linear",
//     "parameters": { ... },
//     "inputs":  [ { "name": "x", "type": "multiArray", "dataType": "float32", "shape": [1, 4] } ],
//     "outputs": [ ... ], "states": [ ... ], "metadata": { "author": "..." },
//     "weights": { "weight": { "file": "weights.bin", "offset": 0, "dataType": "float32",
//                              "shape": [2, 4] } } }
//
// Bundles are untrusted: every size, offset and path is checked, and a malformed bundle is an
// MLModelError (invalidBundle), never a crash. The arrays a manifest declares (states, outputs
// of fixed shape, weights) together stay within MLModelBackend::bundleByteBudget.
class ModelBundle {
public:
    static constexpr const char* manifestFileName = "coremldata.bin";
    static constexpr const char* formatName = "velto.mlmodelc";
    static constexpr int formatVersion = 1;
    static constexpr std::uintmax_t maxManifestBytes = 4 * 1024 * 1024;

    // Whether `file` starts as one of these manifests: a JSON object naming formatName near its
    // start, as every manifest written by ModelBundleWriter does. Other bundles keep a binary
    // "coremldata.bin" under the same name.
    static bool isManifest(const std::filesystem::path& file);

    // Reads and checks the manifest of the bundle folder. A manifest of another format version
    // is unsupportedModel.
    static ModelBundle open(const std::filesystem::path& folder);

    const std::filesystem::path& folder() const { return folder_; }
    const std::string& kind() const { return kind_; }
    const rt::Json& manifest() const { return manifest_; }
    const rt::Json& parameters() const { return parameters_; }
    const MLModelDescription& description() const { return description_; }

    // Parameters with clear errors for a missing or mistyped one.
    std::string stringParameter(const std::string& key,
                                std::optional<std::string> fallback = std::nullopt) const;
    std::int64_t integerParameter(const std::string& key,
                                  std::optional<std::int64_t> fallback = std::nullopt) const;
    double numberParameter(const std::string& key,
                           std::optional<double> fallback = std::nullopt) const;

    bool hasWeight(const std::string& name) const;
    // The weight array `name`, read from its file (bounds-checked) into owned storage.
    std::shared_ptr<MLMultiArray> weight(const std::string& name) const;

    // An invalidBundle error about this bundle.
    [[noreturn]] void fail(const std::string& message) const;

private:
    std::filesystem::path folder_;
    rt::Json manifest_;
    rt::Json parameters_;
    std::string kind_;
    MLModelDescription description_;
};

// One model implementation, made from a bundle. predict() runs under the model's lock.
class ModelKind {
public:
    virtual ~ModelKind() = default;
    virtual void predict(MLPredictionContext& context) = 0;
};

using ModelKindFactory = std::function<std::unique_ptr<ModelKind>(const ModelBundle& bundle)>;

// The model kinds manifests may name. "linear" is built in; tests and tools register their own.
class ModelKindRegistry {
public:
    static void registerKind(const std::string& name, ModelKindFactory factory);  // replaces
    static void unregisterKind(const std::string& name);
    static std::optional<ModelKindFactory> factory(const std::string& name);
    static std::vector<std::string> names();
};

// Registers a kind for the life of the scope (tests).
class ScopedModelKind {
public:
    ScopedModelKind(std::string name, ModelKindFactory factory);
    ~ScopedModelKind();
    ScopedModelKind(const ScopedModelKind&) = delete;
    ScopedModelKind& operator=(const ScopedModelKind&) = delete;

private:
    std::string name_;
};

class ManifestBackend final : public MLModelBackend {
public:
    std::string name() const override { return "manifest"; }
    bool recognizes(const std::filesystem::path& bundle) const override;
    Loaded load(const std::filesystem::path& bundle,
                const MLModelConfiguration& configuration) const override;
};

// Writes a bundle of this backend: the manifest and the weights file (tests and tools).
class ModelBundleWriter {
public:
    explicit ModelBundleWriter(std::string kind);

    ModelBundleWriter& parameter(const std::string& key, rt::Json value);
    ModelBundleWriter& input(const std::string& name, MLMultiArrayDataType type,
                             MLMultiArray::Shape shape);
    ModelBundleWriter& scalarInput(const std::string& name, MLFeatureType type);
    ModelBundleWriter& output(const std::string& name, MLMultiArrayDataType type,
                              MLMultiArray::Shape shape);
    ModelBundleWriter& state(const std::string& name, MLMultiArrayDataType type,
                             MLMultiArray::Shape shape);
    ModelBundleWriter& metadata(const std::string& key, std::string value);
    // A float32 weight array appended to "weights.bin".
    ModelBundleWriter& weight(const std::string& name, const std::vector<float>& values,
                              MLMultiArray::Shape shape);

    rt::Json manifest() const { return manifest_; }
    // Creates `folder` (and its parents) and writes the bundle into it.
    void write(const std::filesystem::path& folder) const;

private:
    rt::Json manifest_;
    std::vector<std::uint8_t> weights_;
};

}  // namespace velto::platform::ml
