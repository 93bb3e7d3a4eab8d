#pragma once

#include <optional>
#include <string_view>

#include "platform/ml/MLFeatureProvider.h"
#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelError.h"
#include "platform/ml/MLMultiArray.h"
#include "platform/ml/MLPredictionOptions.h"

namespace sonaro {

// The model layer's types under the names the package uses.
using velto::platform::ml::MLComputeUnits;
using velto::platform::ml::MLDictionaryFeatureProvider;
using velto::platform::ml::MLFeatureProvider;
using velto::platform::ml::MLFeatureType;
using velto::platform::ml::MLFeatureValue;
using velto::platform::ml::MLModel;
using velto::platform::ml::MLModelConfiguration;
using velto::platform::ml::MLModelError;
using velto::platform::ml::MLMultiArray;
using velto::platform::ml::MLMultiArrayDataType;
using velto::platform::ml::MLPredictionOptions;
using velto::platform::ml::MLState;

using Shape = MLMultiArray::Shape;

// Writes `n` values into the elements of `array` with linear indices start ... start + n - 1
// (row-major over its shape, through its strides), converting to its element type; null
// `values` writes zeros. Rows with unit innermost stride are copied in blocks.
void writeElements(MLMultiArray& array, std::int64_t start, const float* values, std::int64_t n);

// "cpuOnly", "cpuAndGPU", "all" or "cpuAndNeuralEngine"; none for a raw value outside these.
std::optional<std::string_view> knownComputeUnitsName(MLComputeUnits units);

}  // namespace sonaro
