/*
 * Each factory pairs a kind with its message, and describe later joins the two into the text for
 * the user; TTSErrorCases is declared ahead because the alias its factories return already names
 * it.
 */
#pragma once

#include <string>

#include "runtime/KindError.h"

namespace sonaro {

// Errors of speech synthesis; every case carries one message.
struct TTSErrorCases;
using TTSError = velto::rt::KindError<TTSErrorCases>;
struct TTSErrorCases {
    enum class Kind { downloadFailed, corruptedModel, modelNotFound, processingFailed };
    static TTSError downloadFailed(std::string m) {
        return TTSError(Kind::downloadFailed, std::move(m));
    }
    static TTSError corruptedModel(std::string m) {
        return TTSError(Kind::corruptedModel, std::move(m));
    }
    static TTSError modelNotFound(std::string m) {
        return TTSError(Kind::modelNotFound, std::move(m));
    }
    static TTSError processingFailed(std::string m) {
        return TTSError(Kind::processingFailed, std::move(m));
    }

    // For corruptedModel and modelNotFound the message is the model's name, so "x" gives "Model x
    // not found"; the other two kinds append it as detail. The last return covers a value outside
    // the enumerators.
    std::string describe(Kind kind) const {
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

    std::string message;
};

}  // namespace sonaro
