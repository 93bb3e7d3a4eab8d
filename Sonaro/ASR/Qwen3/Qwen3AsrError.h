/*
 * Defines the failure kinds and a factory for each, which sets the kind and, where there is
 * detail, moves in the text that describe() puts after a fixed prefix.
 */
#pragma once

#include <string>

#include "runtime/KindError.h"

namespace sonaro {

// Failures of the Qwen3 recogniser and its model set.
struct Qwen3AsrErrorCases;
using Qwen3AsrError = velto::rt::KindError<Qwen3AsrErrorCases>;
// Member function bodies are compiled as if they stood after the closing brace, so the factories
// can construct an error type that is itself templated on this struct.
struct Qwen3AsrErrorCases {
    enum class Kind {
        modelNotFound,
        encoderFailed,
        decoderFailed,
        generationFailed,
        invalidVocabulary
    };

    static Qwen3AsrError modelNotFound(std::string name) {
        return Qwen3AsrError(Kind::modelNotFound, std::move(name));
    }
    static Qwen3AsrError encoderFailed(std::string m) {
        return Qwen3AsrError(Kind::encoderFailed, std::move(m));
    }
    static Qwen3AsrError decoderFailed(std::string m) {
        return Qwen3AsrError(Kind::decoderFailed, std::move(m));
    }
    static Qwen3AsrError generationFailed(std::string m) {
        return Qwen3AsrError(Kind::generationFailed, std::move(m));
    }
    static Qwen3AsrError invalidVocabulary() { return Qwen3AsrError(Kind::invalidVocabulary); }

    std::string describe(Kind kind) const;

    std::string message;
};

}  // namespace sonaro
