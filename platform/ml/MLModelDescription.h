#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLMultiArray.h"

namespace velto::platform::ml {

// Shape and element type a multi-array feature takes; a dimension of -1 accepts any size.
struct MLMultiArrayConstraint {
    MLMultiArray::Shape shape;
    MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;

    bool accepts(const MLMultiArray::Shape& candidate) const;
};

struct MLFeatureDescription {
    std::string name;
    MLFeatureType type = MLFeatureType::multiArray;
    bool isOptional = false;
    std::optional<MLMultiArrayConstraint> multiArrayConstraint;
};

// What a model takes and gives: its inputs, outputs and state buffers by name, and free-form
// metadata (author, description, version, ...).
struct MLModelDescription {
    std::map<std::string, MLFeatureDescription> inputDescriptionsByName;
    std::map<std::string, MLFeatureDescription> outputDescriptionsByName;
    std::map<std::string, MLFeatureDescription> stateDescriptionsByName;
    std::map<std::string, std::string> metadata;
};

// Which processors a model may use. Kept for parity with the callers' choices; every model of
// this layer runs on the CPU. The raw values are the platform's.
enum class MLComputeUnits : std::int32_t {
    cpuOnly = 0,
    cpuAndGPU = 1,
    all = 2,
    cpuAndNeuralEngine = 3
};

struct MLModelConfiguration {
    MLComputeUnits computeUnits = MLComputeUnits::all;
    bool allowLowPrecisionAccumulationOnGPU = false;
    // The function of a multi-function program to run; empty for its default one.
    std::string functionName;
    // Threads one prediction may use on the CPU; 0 for one per core, fewer while other work
    // keeps cores busy (a prediction's split ops would wait for them).
    int cpuThreads = 0;
};

}  // namespace velto::platform::ml
