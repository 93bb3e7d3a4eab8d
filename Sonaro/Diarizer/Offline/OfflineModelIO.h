#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Sonaro/Shared/ML/MLTypes.h"

namespace sonaro::offline {

// The values of a model output array as floats, checked before they are read: the array must
// hold 32-bit floats and at least `minimumCount` elements, else OfflineDiarizationError
// (processingFailed) names the model and the output.
std::vector<float> readFloatOutput(const MLMultiArray& array, std::int64_t minimumCount,
                                   const std::string& what);

// ["a", "b"]
std::string namesText(const std::set<std::string>& names);
// [1, 589, 7]
std::string shapeText(const Shape& shape);

}  // namespace sonaro::offline
