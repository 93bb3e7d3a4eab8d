#pragma once

#include <string>

#include "runtime/Error.h"

namespace velto::platform::ml {

// Failures of the model layer: bad arguments, unreadable bundles, predictions that cannot run.
class MLModelError : public rt::Error {
public:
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

    MLModelError(Kind kind, std::string message) : kind(kind), message(std::move(message)) {}
    std::string description() const override { return message; }

    Kind kind;
    std::string message;
};

}  // namespace velto::platform::ml
