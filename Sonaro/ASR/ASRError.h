#pragma once

#include <exception>
#include <filesystem>
#include <string>

#include "runtime/KindError.h"

namespace sonaro {

// The speech package's recognition error, raised by the recognisers, the keyword spotter and
// the diarizers. Underlying errors keep their own text.
struct ASRErrorCases;
using ASRError = velto::rt::KindError<ASRErrorCases>;
struct ASRErrorCases {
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

    std::string describe(Kind kind) const;

    std::string message;            // processingFailed, unsupportedPlatform
    std::filesystem::path file;     // fileAccessFailed
    std::exception_ptr underlying;  // streamingConversionFailed, fileAccessFailed
};

}  // namespace sonaro
