#pragma once

#include <string>

#include "runtime/KindError.h"

namespace velto::platform::ml {

// Failures of the model layer: bad arguments, unreadable bundles, predictions that cannot run.
struct MLModelErrorCases;
using MLModelError = rt::KindError<MLModelErrorCases>;
struct MLModelErrorCases {
    enum class Kind {
        invalidArgument,
        allocationFailed,
        bundleNotFound,
        invalidBundle,
        unsupportedModel,
        featureMissing,
        featureTypeMismatch,
        shapeMismatch,
        predictionFailed,
    };

    std::string describe(Kind) const { return message; }

    std::string message;
};

}  // namespace velto::platform::ml
