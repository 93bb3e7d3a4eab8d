#pragma once

#include <exception>
#include <filesystem>
#include <string>

#include "runtime/Error.h"

namespace sonaro {

// The speech package's recognition error, raised by the recognisers, the keyword spotter and
// the diarizers. Underlying errors keep their own text.
class ASRError : public velto::rt::Error {
public:
    enum class Kind {
        processingFailed,
        unsupportedPlatform,
        streamingConversionFailed,
        fileAccessFailed,
        notInitialized,
        invalidAudioData,
        modelLoadFailed,
        modelCompilationFailed,
    };

    static ASRError processingFailed(std::string message);
    static ASRError unsupportedPlatform(std::string message);
    static ASRError streamingConversionFailed(std::exception_ptr underlying);
    static ASRError fileAccessFailed(std::filesystem::path file, std::exception_ptr underlying);
    static ASRError notInitialized() { return ASRError(Kind::notInitialized); }
    static ASRError invalidAudioData() { return ASRError(Kind::invalidAudioData); }
    static ASRError modelLoadFailed() { return ASRError(Kind::modelLoadFailed); }
    static ASRError modelCompilationFailed() { return ASRError(Kind::modelCompilationFailed); }

    std::string description() const override { return errorDescription(); }
    std::string errorDescription() const;

    Kind kind;
    std::string message;            // processingFailed, unsupportedPlatform
    std::filesystem::path file;     // fileAccessFailed
    std::exception_ptr underlying;  // streamingConversionFailed, fileAccessFailed

private:
    explicit ASRError(Kind kind) : kind(kind) {}
};

}  // namespace sonaro
