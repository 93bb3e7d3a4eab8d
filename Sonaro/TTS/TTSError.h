#pragma once

#include <string>

#include "runtime/Error.h"

namespace sonaro {

// Errors of speech synthesis; every case carries one message.
class TTSError : public velto::rt::Error {
public:
    enum class Kind { downloadFailed, corruptedModel, modelNotFound, processingFailed };
    TTSError(Kind kind, std::string message) : kind(kind), message(std::move(message)) {}
    static TTSError downloadFailed(std::string m) { return {Kind::downloadFailed, std::move(m)}; }
    static TTSError corruptedModel(std::string m) { return {Kind::corruptedModel, std::move(m)}; }
    static TTSError modelNotFound(std::string m) { return {Kind::modelNotFound, std::move(m)}; }
    static TTSError processingFailed(std::string m) {
        return {Kind::processingFailed, std::move(m)};
    }

    std::string description() const override {
        switch (kind) {
            case Kind::downloadFailed:
                return "Download failed: " + message;
            case Kind::corruptedModel:
                return "Model " + message + " is corrupted";
            case Kind::modelNotFound:
                return "Model " + message + " not found";
            case Kind::processingFailed:
                return "Processing failed: " + message;
        }
        return message;
    }

    Kind kind;
    std::string message;
};

}  // namespace sonaro
