#pragma once

#include <string>

#include "runtime/Error.h"

namespace sonaro {

// Errors of the package's diarizers (also raised by the aligned model buffers).
class DiarizerError : public velto::rt::Error {
public:
    enum class Kind {
        processingFailed,
        notInitialized,
        modelDownloadFailed,
        modelCompilationFailed,
        embeddingExtractionFailed,
        invalidAudioData,
        memoryAllocationFailed,
        invalidArrayBounds,
    };

    explicit DiarizerError(Kind kind, std::string message = {}) : kind(kind), message(std::move(message)) {}
    static DiarizerError processingFailed(std::string message) {
        return DiarizerError(Kind::processingFailed, std::move(message));
    }

    std::string description() const override {
        switch (kind) {
            case Kind::processingFailed: return "Processing failed: " + message;
            case Kind::notInitialized: return "Diarization system not initialized. Call initialize() first.";
            case Kind::modelDownloadFailed: return "Failed to download required models.";
            case Kind::modelCompilationFailed: return "Failed to compile CoreML models.";
            case Kind::embeddingExtractionFailed: return "Failed to extract speaker embedding from audio.";
            case Kind::invalidAudioData: return "Invalid audio data provided.";
            case Kind::memoryAllocationFailed: return "Failed to allocate ANE-aligned memory.";
            case Kind::invalidArrayBounds: return "Array bounds exceeded for zero-copy view.";
        }
        return {};
    }

    Kind kind;
    std::string message;  // processingFailed only
};

}  // namespace sonaro
