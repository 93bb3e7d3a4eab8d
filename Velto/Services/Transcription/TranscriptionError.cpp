/*
 * Builds the errors that wrap another exception and words the message for each kind. The wrapped
 * exception is flattened to a string at once, so its type is lost and equality compares only the
 * text.
 */
#include "Velto/Services/Transcription/TranscriptionError.h"

namespace velto {

TranscriptionError TranscriptionErrorCases::networkError(const std::exception& underlying) {
    return TranscriptionError(Kind::networkError, rt::describe(underlying));
}

TranscriptionError TranscriptionErrorCases::systemError(const std::exception& underlying) {
    return TranscriptionError(Kind::systemError, rt::describe(underlying));
}

// The first five kinds build text into the message, so a networkError holding "offline" reads
// "Network error: offline"; the others are fixed sentences that ignore it.
std::string TranscriptionErrorCases::describe(Kind kind) const {
    switch (kind) {
        case Kind::unsupportedModel:
            return "Model '" + text + "' is not supported by this service.";
        case Kind::networkError:
            return "Network error: " + text;
        case Kind::apiError:
            return "API error: " + text;
        case Kind::modelNotAvailable:
            return "Model '" + text + "' is not available. It may need to be downloaded.";
        case Kind::systemError:
            return "System error: " + text;
        case Kind::invalidAudioFile:
            return "The audio file is invalid or cannot be read.";
        case Kind::invalidAudioFormat:
            return "The audio format is not supported.";
        case Kind::timeout:
            return "Transcription request timed out.";
        case Kind::invalidResponse:
            return "Received invalid response from transcription service.";
        case Kind::cloudModelNotAvailable:
            return "Cloud models are not available right now. Sign in to use them, or choose a "
                   "local model in Settings \u2192 Models.";
    }
    // Reached only by a value outside the enumerators; with no default label, compilers can warn
    // about a new kind left unhandled.
    return {};
}

}  // namespace velto
