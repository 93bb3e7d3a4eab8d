#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ml/MLFeatureProvider.h"
#include "platform/ml/MLModelDescription.h"
#include "platform/ml/MLPredictionOptions.h"
#include "platform/ml/MLState.h"

namespace velto::platform::ml {

// What one prediction sees: the validated input, the state (for stateful predictions) and the
// caller's output backings, and where the engine puts its outputs.
class MLPredictionContext {
public:
    MLPredictionContext(const MLModelDescription& description, const MLFeatureProvider& input,
                        MLState* state, const MLPredictionOptions& options);

    const MLModelDescription& description() const { return description_; }
    const MLFeatureProvider& input() const { return input_; }
    // The multi-array input under `name`; throws MLModelError when absent or not an array.
    std::shared_ptr<MLMultiArray> inputArray(const std::string& name) const;
    std::shared_ptr<MLFeatureValue> inputValue(const std::string& name) const;

    // The state of a stateful prediction (null otherwise) and one of its buffers.
    MLState* state() const { return state_; }
    std::shared_ptr<MLMultiArray> stateArray(const std::string& name) const;

    // The array to write output `name` into: the caller's backing when it has this shape and
    // type, else `spare` when it fits (an engine's array no caller holds any more; the caller
    // overwrites it whole), else a new zero-filled array. It becomes the output's value.
    std::shared_ptr<MLMultiArray> makeOutput(const std::string& name, MLMultiArray::Shape shape,
                                             MLMultiArrayDataType type,
                                             std::shared_ptr<MLMultiArray> spare = nullptr);
    void setOutput(const std::string& name, std::shared_ptr<MLFeatureValue> value);

    const std::map<std::string, std::shared_ptr<MLFeatureValue>>& outputs() const {
        return outputs_;
    }

private:
    const MLModelDescription& description_;
    const MLFeatureProvider& input_;
    MLState* state_;
    const MLPredictionOptions& options_;
    std::map<std::string, std::shared_ptr<MLFeatureValue>> outputs_;
};

// A loaded model as a backend runs it.
class MLModelEngine {
public:
    virtual ~MLModelEngine() = default;
    // Reads the context's inputs (and state) and sets every output.
    virtual void predict(MLPredictionContext& context) = 0;
};

// Reads one kind of bundle folder. Backends are tried newest first; the first that recognises
// a bundle loads it.
class MLModelBackend {
public:
    virtual ~MLModelBackend() = default;
    virtual std::string name() const = 0;
    // Whether the bundle is of this backend's format (a cheap look, not a full check).
    virtual bool recognizes(const std::filesystem::path& bundle) const = 0;

    struct Loaded {
        MLModelDescription description;
        std::unique_ptr<MLModelEngine> engine;
    };
    // Throws MLModelError (invalidBundle, unsupportedModel) for a bundle it cannot run.
    virtual Loaded load(const std::filesystem::path& bundle,
                        const MLModelConfiguration& configuration) const = 0;

    // Memory one bundle may have the layer allocate on its word alone: its states, its outputs
    // of fixed shape and its weights. Backends refuse a bundle that declares more before
    // allocating any of it.
    static constexpr std::int64_t bundleByteBudget = std::int64_t{2} << 30;
    // Bytes of an array of this shape and type, saturating at INT64_MAX; 0 for a flexible shape
    // (the engine sizes it at prediction time).
    static std::int64_t arrayBytes(const MLMultiArray::Shape& shape, MLMultiArrayDataType type);
    // Bytes of the states and fixed-shape outputs of a description, saturating.
    static std::int64_t declaredBytes(const MLModelDescription& description);

    static void registerBackend(std::shared_ptr<MLModelBackend> backend);
    static std::vector<std::shared_ptr<MLModelBackend>> registeredBackends();
};

// A model loaded from a compiled bundle folder (".mlmodelc"). Predictions on one model are
// serialised; a model may be shared between threads.
class MLModel {
    struct Private {};

public:
    // Throws MLModelError: bundleNotFound, invalidBundle (malformed bundle), unsupportedModel
    // (a sound bundle of a format or model kind this build does not run).
    static std::shared_ptr<MLModel> load(const std::filesystem::path& bundle,
                                         const MLModelConfiguration& configuration = {});
    // A model over an engine made in code (tests and tools).
    static std::shared_ptr<MLModel> make(MLModelDescription description,
                                         std::unique_ptr<MLModelEngine> engine,
                                         MLModelConfiguration configuration = {});

    MLModel(Private, std::filesystem::path bundle, MLModelDescription description,
            std::unique_ptr<MLModelEngine> engine, MLModelConfiguration configuration);

    const MLModelDescription& modelDescription() const { return description_; }
    const MLModelConfiguration& configuration() const { return configuration_; }
    const std::filesystem::path& bundlePath() const { return bundle_; }

    // Runs the model. Inputs are checked against the description (presence, type, shape);
    // outputs with a backing in `options` are written into the backing, which is returned as
    // the output value. Throws MLModelError.
    std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& input,
                                                  const MLPredictionOptions& options = {}) const;
    // A stateful prediction: reads and updates `state`, which this model made.
    std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& input, MLState& state,
                                                  const MLPredictionOptions& options = {}) const;

    // A new state with every buffer of the description zero-filled.
    std::shared_ptr<MLState> makeState() const;

private:
    std::shared_ptr<MLFeatureProvider> run(const MLFeatureProvider& input, MLState* state,
                                           const MLPredictionOptions& options) const;

    std::filesystem::path bundle_;
    MLModelDescription description_;
    std::unique_ptr<MLModelEngine> engine_;
    MLModelConfiguration configuration_;
    mutable std::mutex mutex_;
};

}  // namespace velto::platform::ml
