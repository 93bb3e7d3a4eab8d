/*
 * Defines one error type for the streaming code: a kind plus the data that kind needs, wrapped in
 * KindError so that it can be thrown and caught as StreamingAsrError.
 */
#pragma once

#include <exception>
#include <string>

#include "Sonaro/ASR/ASRConfig.h"
#include "runtime/KindError.h"

namespace sonaro {

std::string audioSourceName(AudioSource source);

// Errors of the streaming recognisers and the streaming session.
struct StreamingAsrErrorCases;
using StreamingAsrError = velto::rt::KindError<StreamingAsrErrorCases>;
// KindError is named before this struct is complete, which works because the factories only
// declare it as a return type; the inline bodies are compiled once the struct is whole.
struct StreamingAsrErrorCases {
    enum class Kind {
        streamAlreadyExists,
        audioBufferProcessingFailed,
        audioConversionFailed,
        modelProcessingFailed,
        invalidConfiguration,
        modelsNotLoaded,
        bufferOverflow,
    };

    static StreamingAsrError streamAlreadyExists(AudioSource source);
    static StreamingAsrError audioBufferProcessingFailed(std::exception_ptr underlying);
    static StreamingAsrError audioConversionFailed(std::exception_ptr underlying);
    static StreamingAsrError modelProcessingFailed(std::exception_ptr underlying);
    static StreamingAsrError invalidConfiguration(std::string message);
    static StreamingAsrError modelsNotLoaded() { return StreamingAsrError(Kind::modelsNotLoaded); }
    static StreamingAsrError bufferOverflow() { return StreamingAsrError(Kind::bufferOverflow); }

    // The kind is passed in because this struct holds only the data.
    std::string describe(Kind kind) const;

    AudioSource source = AudioSource::microphone;  // streamAlreadyExists
    std::exception_ptr underlying;                 // the three wrapping cases
    std::string message;                           // invalidConfiguration
};

}  // namespace sonaro
