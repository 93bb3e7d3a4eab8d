#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/ml/MLMultiArray.h"

namespace velto::platform::ml {

// Options of one prediction. An output backing is an array the caller made for an output: the
// model writes that output into it and returns the backing itself as the output's value.
struct MLPredictionOptions {
    std::map<std::string, std::shared_ptr<MLMultiArray>> outputBackings;
};

}  // namespace velto::platform::ml
