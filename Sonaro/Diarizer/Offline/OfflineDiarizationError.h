/*
 * Defines the error cases of the offline diarizer and their wording. The static functions pair a
 * Kind with the caller's detail text to build the KindError, and describe() turns a kind plus the
 * stored text into the full message.
 */
#pragma once

#include <string>

#include "runtime/KindError.h"

namespace sonaro {

// Failures of the offline diarizer; the description is a fixed prefix and the case's text.
struct OfflineDiarizationErrorCases;
using OfflineDiarizationError = velto::rt::KindError<OfflineDiarizationErrorCases>;
// A new case needs an enumerator, a factory function and a branch in describe(); without the
// branch its description would be empty.
struct OfflineDiarizationErrorCases {
    enum class Kind {
        modelNotLoaded,
        invalidConfiguration,
        invalidBatchSize,
        processingFailed,
        exportFailed,
        noSpeechDetected
    };

    static OfflineDiarizationError modelNotLoaded(std::string text) {
        return OfflineDiarizationError(Kind::modelNotLoaded, std::move(text));
    }
    static OfflineDiarizationError invalidConfiguration(std::string text) {
        return OfflineDiarizationError(Kind::invalidConfiguration, std::move(text));
    }
    static OfflineDiarizationError invalidBatchSize(std::string text) {
        return OfflineDiarizationError(Kind::invalidBatchSize, std::move(text));
    }
    static OfflineDiarizationError processingFailed(std::string text) {
        return OfflineDiarizationError(Kind::processingFailed, std::move(text));
    }
    static OfflineDiarizationError exportFailed(std::string text) {
        return OfflineDiarizationError(Kind::exportFailed, std::move(text));
    }
    // Takes no text because the message is complete by itself.
    static OfflineDiarizationError noSpeechDetected() {
        return OfflineDiarizationError(Kind::noSpeechDetected);
    }

    // Puts the fixed prefix for the kind before the text member, so text should hold only the
    // detail: "x.bin" under exportFailed reads "Failed to export data: x.bin".
    std::string describe(Kind kind) const {
        switch (kind) {
            case Kind::modelNotLoaded:
                return "Model not loaded: " + text;
            case Kind::invalidConfiguration:
                return "Invalid configuration: " + text;
            case Kind::invalidBatchSize:
                return "Invalid batch size: " + text;
            case Kind::processingFailed:
                return "Processing failed: " + text;
            case Kind::exportFailed:
                return "Failed to export data: " + text;
            case Kind::noSpeechDetected:
                return "No speech detected in audio";
        }
        // Reached only for a value that matches none of the enumerators.
        return {};
    }

    std::string text;
};

}  // namespace sonaro
