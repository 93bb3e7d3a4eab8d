#pragma once

#include <string>

#include "runtime/Error.h"

namespace sonaro {

// Failures of the Qwen3 recogniser and its model set.
class Qwen3AsrError : public velto::rt::Error {
public:
    enum class Kind {
        modelNotFound,
        encoderFailed,
        decoderFailed,
        generationFailed,
        invalidVocabulary
    };

    static Qwen3AsrError modelNotFound(std::string name) {
        return {Kind::modelNotFound, std::move(name)};
    }
    static Qwen3AsrError encoderFailed(std::string m) {
        return {Kind::encoderFailed, std::move(m)};
    }
    static Qwen3AsrError decoderFailed(std::string m) {
        return {Kind::decoderFailed, std::move(m)};
    }
    static Qwen3AsrError generationFailed(std::string m) {
        return {Kind::generationFailed, std::move(m)};
    }
    static Qwen3AsrError invalidVocabulary() { return {Kind::invalidVocabulary, {}}; }

    std::string description() const override;

    Kind kind;
    std::string message;

private:
    Qwen3AsrError(Kind kind, std::string message) : kind(kind), message(std::move(message)) {}
};

}  // namespace sonaro
