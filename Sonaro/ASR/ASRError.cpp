/*
 * Builds the recognition errors that carry data and words the message of each kind. A factory sets
 * the kind and fills just the fields that belong to it, and describe later picks the fields to
 * read by that same kind. A kind with new data therefore needs its factory and its case here to
 * agree.
 */
#include "Sonaro/ASR/ASRError.h"

namespace sonaro {

ASRError ASRErrorCases::processingFailed(std::string message) {
    ASRError e(Kind::processingFailed);
    e.message = std::move(message);
    return e;
}

ASRError ASRErrorCases::unsupportedPlatform(std::string message) {
    ASRError e(Kind::unsupportedPlatform);
    e.message = std::move(message);
    return e;
}

ASRError ASRErrorCases::streamingConversionFailed(std::exception_ptr underlying) {
    ASRError e(Kind::streamingConversionFailed);
    e.underlying = std::move(underlying);
    return e;
}

ASRError ASRErrorCases::fileAccessFailed(std::filesystem::path file,
                                         std::exception_ptr underlying) {
    ASRError e(Kind::fileAccessFailed);
    e.file = std::move(file);
    e.underlying = std::move(underlying);
    return e;
}

std::string ASRErrorCases::describe(Kind kind) const {
    switch (kind) {
        case Kind::processingFailed:
            return "ASR processing failed: " + message;
        case Kind::unsupportedPlatform:
            // Returned without a prefix, unlike processingFailed, so the text given to the factory
            // must make sense alone.
            return message;
        case Kind::streamingConversionFailed:
            return "Streaming audio conversion failed: " + velto::rt::describe(underlying);
        case Kind::fileAccessFailed:
            return "Failed to access audio file at " + file.string() + ": " +
                   velto::rt::describe(underlying);
        case Kind::notInitialized:
            return "AsrManager not initialized. Call initialize() first.";
        case Kind::invalidAudioData:
            return "Invalid audio data provided. Must be at least 1 second of 16kHz audio.";
        case Kind::modelLoadFailed:
            return "Failed to load Parakeet CoreML models.";
        case Kind::modelCompilationFailed:
            return "CoreML model compilation failed after recovery attempts.";
    }
    // Each enumerator returns above, so this is reached only by a value outside the enum; it also
    // gives every path a return.
    return {};
}

}  // namespace sonaro
