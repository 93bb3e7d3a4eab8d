#pragma once

#include <string>

#include "runtime/KindError.h"

namespace velto {

// What the batch engines throw; features show description() on the HUD and in banners.
struct TranscriptionErrorCases;
using TranscriptionError = rt::KindError<TranscriptionErrorCases>;
struct TranscriptionErrorCases {
    enum class Kind {
        unsupportedModel,
        networkError,
        apiError,
        modelNotAvailable,
        systemError,
        invalidAudioFile,
        invalidAudioFormat,
        timeout,
        invalidResponse,
        // A server model the catalogue does not list: signed out, or the list not loaded yet.
        cloudModelNotAvailable
    };

    static TranscriptionError unsupportedModel(std::string name) {
        return TranscriptionError(Kind::unsupportedModel, std::move(name));
    }
    // The wrapped error is kept as its description.
    static TranscriptionError networkError(const std::exception& underlying);
    static TranscriptionError apiError(std::string message) {
        return TranscriptionError(Kind::apiError, std::move(message));
    }
    static TranscriptionError modelNotAvailable(std::string name) {
        return TranscriptionError(Kind::modelNotAvailable, std::move(name));
    }
    static TranscriptionError systemError(const std::exception& underlying);
    static TranscriptionError cloudModelNotAvailable() {
        return TranscriptionError(Kind::cloudModelNotAvailable);
    }

    std::string describe(Kind kind) const;

    // The model name, the message or the wrapped error's description, by kind.
    std::string text;
    bool operator==(const TranscriptionErrorCases&) const = default;
};

}  // namespace velto
