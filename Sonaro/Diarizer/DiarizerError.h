/*
 * Gives diarizer failures a kind and a readable text. The kinds and their wording live in one case
 * struct, which is declared ahead of the alias so that its own factory can return the finished
 * error type. Only one kind carries text from the caller; the others map to fixed sentences.
 */
#pragma once

#include <string>

#include "runtime/KindError.h"

namespace sonaro {

// Errors of the package's diarizers (also raised by the aligned model buffers).
struct DiarizerErrorCases;
using DiarizerError = velto::rt::KindError<DiarizerErrorCases>;
struct DiarizerErrorCases {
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

    static DiarizerError processingFailed(std::string message) {
        return DiarizerError(Kind::processingFailed, std::move(message));
    }

    // Depends on the kind passed in and, for processingFailed alone, on the stored message, so a
    // new kind needs its own case here.
    std::string describe(Kind kind) const {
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
        // Reached only by a value outside the enumerators; the text is then empty.
        return {};
    }

    std::string message;  // processingFailed only
};

}  // namespace sonaro
