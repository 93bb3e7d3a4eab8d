#pragma once

#include <string>

#include "runtime/Error.h"

namespace sonaro {

// The error of PocketTTS operations; every case carries one text.
class PocketTTSError : public velto::rt::Error {
public:
    enum class Kind { downloadFailed, corruptedModel, modelNotFound, processingFailed };

    static PocketTTSError downloadFailed(std::string text) {
        return {Kind::downloadFailed, std::move(text)};
    }
    static PocketTTSError corruptedModel(std::string text) {
        return {Kind::corruptedModel, std::move(text)};
    }
    static PocketTTSError modelNotFound(std::string text) {
        return {Kind::modelNotFound, std::move(text)};
    }
    static PocketTTSError processingFailed(std::string text) {
        return {Kind::processingFailed, std::move(text)};
    }

    std::string description() const override { return errorDescription(); }
    std::string errorDescription() const;

    Kind kind;
    std::string text;

private:
    PocketTTSError(Kind kind, std::string text) : kind(kind), text(std::move(text)) {}
};

}  // namespace sonaro
