#pragma once

#include <string>

#include "runtime/Error.h"

namespace velto {

// What the batch engines throw; features show description() on the HUD and in banners.
class TranscriptionError : public rt::Error {
public:
    enum class Kind {
        unsupportedModel,
        networkError,
        apiError,
        modelNotAvailable,
        systemError,
        invalidAudioFile,
        invalidAudioFormat,
        timeout,
        invalidResponse
    };

    explicit TranscriptionError(Kind kind, std::string text = {})
        : kind(kind), text(std::move(text)) {}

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

    std::string description() const override;
    friend bool operator==(const TranscriptionError& a, const TranscriptionError& b) {
        return a.kind == b.kind && a.text == b.text;
    }

    Kind kind;
    // The model name, the message or the wrapped error's description, by kind.
    std::string text;
};

}  // namespace velto
