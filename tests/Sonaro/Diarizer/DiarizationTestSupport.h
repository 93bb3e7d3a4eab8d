/*
 * Runs diarizer tests without real models and lets them read debug logs. makeFakeModel turns lists
 * of feature shapes into a model description and wraps the test's function in a LambdaEngine that
 * the MLModel then owns. The call counter is shared between the engine and the returned FakeModel,
 * so a test can still read it after the engine has been moved away. DebugLogs changes the logger's
 * global minimum level, so it must outlive the calls whose records are checked.
 */
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Sonaro/Shared/ML/MLTypes.h"
#include "platform/ml/MLModel.h"
#include "runtime/Logger.h"
#include "tests/Sonaro/SonaroTestSupport.h"

namespace sonaro::testing {

using velto::platform::ml::MLFeatureDescription;
using velto::platform::ml::MLModelDescription;
using velto::platform::ml::MLModelEngine;
using velto::platform::ml::MLMultiArrayConstraint;
using velto::platform::ml::MLPredictionContext;

// Collects log records down to debug level for the life of the scope.
class DebugLogs : public LogCapture {
public:
    // The old level is read before the body lowers it, so the destructor can put it back.
    DebugLogs() : saved_(velto::rt::Logger::minimumLevel()) {
        velto::rt::Logger::setMinimumLevel(velto::rt::LogLevel::debug);
    }
    ~DebugLogs() { velto::rt::Logger::setMinimumLevel(saved_); }

private:
    velto::rt::LogLevel saved_;
};

// A model whose prediction is a test's function; counts its calls.
class LambdaEngine : public MLModelEngine {
public:
    using Body = std::function<void(MLPredictionContext&)>;
    LambdaEngine(Body body, std::shared_ptr<int> calls)
        : body_(std::move(body)), calls_(std::move(calls)) {}
    void predict(MLPredictionContext& context) override {
        // Counted before the body runs, so a body that throws still counts as a call.
        ++*calls_;
        body_(context);
    }

private:
    Body body_;
    std::shared_ptr<int> calls_;
};

struct FeatureShape {
    std::string name;
    Shape shape;  // -1 accepts any size
    MLMultiArrayDataType type = MLMultiArrayDataType::float32;
};

struct FakeModel {
    std::shared_ptr<MLModel> model;
    std::shared_ptr<int> calls = std::make_shared<int>(0);
};

inline FakeModel makeFakeModel(const std::vector<FeatureShape>& inputs,
                               const std::vector<FeatureShape>& outputs, LambdaEngine::Body body) {
    MLModelDescription description;
    for (const auto& in : inputs)
        description.inputDescriptionsByName[in.name] = MLFeatureDescription{
            in.name, MLFeatureType::multiArray, false, MLMultiArrayConstraint{in.shape, in.type}};
    for (const auto& out : outputs)
        description.outputDescriptionsByName[out.name] =
            MLFeatureDescription{out.name, MLFeatureType::multiArray, false,
                                 MLMultiArrayConstraint{out.shape, out.type}};
    FakeModel fake;
    // fake.calls is copied, not moved, so the engine and the caller hold the same counter.
    fake.model =
        MLModel::make(description, std::make_unique<LambdaEngine>(std::move(body), fake.calls));
    return fake;
}

}  // namespace sonaro::testing
