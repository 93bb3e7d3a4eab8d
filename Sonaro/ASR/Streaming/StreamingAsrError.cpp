/*
 * Builds the streaming errors and words them for logs. Each factory here sets the kind and the one
 * member that describe() reads for it; the other members keep their defaults, so a value has to be
 * worded under the kind it was built with.
 */
#include "Sonaro/ASR/Streaming/StreamingAsrError.h"

#include <utility>

namespace sonaro {

// Everything other than the microphone is named "system".
std::string audioSourceName(AudioSource source) {
    return source == AudioSource::microphone ? "microphone" : "system";
}

StreamingAsrError StreamingAsrErrorCases::streamAlreadyExists(AudioSource source) {
    StreamingAsrError e(Kind::streamAlreadyExists);
    e.source = source;
    return e;
}

StreamingAsrError StreamingAsrErrorCases::audioBufferProcessingFailed(
    std::exception_ptr underlying) {
    // Keeps the caught exception itself rather than its text, so describe() can word the cause
    // later and its type is not lost.
    StreamingAsrError e(Kind::audioBufferProcessingFailed);
    e.underlying = std::move(underlying);
    return e;
}

StreamingAsrError StreamingAsrErrorCases::audioConversionFailed(std::exception_ptr underlying) {
    StreamingAsrError e(Kind::audioConversionFailed);
    e.underlying = std::move(underlying);
    return e;
}

StreamingAsrError StreamingAsrErrorCases::modelProcessingFailed(std::exception_ptr underlying) {
    StreamingAsrError e(Kind::modelProcessingFailed);
    e.underlying = std::move(underlying);
    return e;
}

StreamingAsrError StreamingAsrErrorCases::invalidConfiguration(std::string message) {
    StreamingAsrError e(Kind::invalidConfiguration);
    e.message = std::move(message);
    return e;
}

std::string StreamingAsrErrorCases::describe(Kind kind) const {
    switch (kind) {
        case Kind::streamAlreadyExists:
            return "A stream already exists for source: " + audioSourceName(source);
        case Kind::audioBufferProcessingFailed:
            return "Audio buffer processing failed: " + velto::rt::describe(underlying);
        case Kind::audioConversionFailed:
            return "Audio conversion failed: " + velto::rt::describe(underlying);
        case Kind::modelProcessingFailed:
            return "Model processing failed: " + velto::rt::describe(underlying);
        case Kind::invalidConfiguration:
            return "Invalid configuration: " + message;
        case Kind::modelsNotLoaded:
            return "ASR models have not been loaded";
        case Kind::bufferOverflow:
            return "Audio buffer overflow occurred";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // that checks enum switches can point out a newly added kind left without a sentence.
    return {};
}

}  // namespace sonaro
