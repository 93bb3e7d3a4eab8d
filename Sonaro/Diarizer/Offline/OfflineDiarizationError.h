#pragma once

#include <string>

#include "runtime/Error.h"

namespace sonaro {

// Failures of the offline diarizer; the description is a fixed prefix and the case's text.
class OfflineDiarizationError : public velto::rt::Error {
public:
    enum class Kind {
        modelNotLoaded,
        invalidConfiguration,
        invalidBatchSize,
        processingFailed,
        exportFailed,
        noSpeechDetected
    };

    static OfflineDiarizationError modelNotLoaded(std::string text) {
        return {Kind::modelNotLoaded, std::move(text)};
    }
    static OfflineDiarizationError invalidConfiguration(std::string text) {
        return {Kind::invalidConfiguration, std::move(text)};
    }
    static OfflineDiarizationError invalidBatchSize(std::string text) {
        return {Kind::invalidBatchSize, std::move(text)};
    }
    static OfflineDiarizationError processingFailed(std::string text) {
        return {Kind::processingFailed, std::move(text)};
    }
    static OfflineDiarizationError exportFailed(std::string text) {
        return {Kind::exportFailed, std::move(text)};
    }
    static OfflineDiarizationError noSpeechDetected() { return {Kind::noSpeechDetected, {}}; }

    std::string description() const override {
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
        return {};
    }

    Kind kind;
    std::string text;

private:
    OfflineDiarizationError(Kind kind, std::string text) : kind(kind), text(std::move(text)) {}
};

}  // namespace sonaro
