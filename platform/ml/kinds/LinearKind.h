#pragma once

#include <memory>

#include "platform/ml/kinds/ManifestBackend.h"

namespace velto::platform::ml {

// The built-in kind "linear": output[..., o] = sum_i input[..., i] * weight[o, i] + bias[o].
// Parameters: "input" and "output" (feature names, default "input" and "output"). Weights:
// "weight" of shape [out, in] and an optional "bias" of shape [out]. The output is float32.
std::unique_ptr<ModelKind> makeLinearKind(const ModelBundle& bundle);

}  // namespace velto::platform::ml
