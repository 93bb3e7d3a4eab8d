/*
 * Defines the PocketTTS error as four kinds that share one text. The factory functions pair a kind
 * with its text in a KindError, and describe later builds the message from both.
 */
#pragma once

#include <string>

#include "runtime/KindError.h"

namespace sonaro {

// The error of PocketTTS operations; every case carries one text.
struct PocketTTSErrorCases;
using PocketTTSError = velto::rt::KindError<PocketTTSErrorCases>;
struct PocketTTSErrorCases {
    enum class Kind { downloadFailed, corruptedModel, modelNotFound, processingFailed };

    static PocketTTSError downloadFailed(std::string text) {
        return PocketTTSError(Kind::downloadFailed, std::move(text));
    }
    static PocketTTSError corruptedModel(std::string text) {
        return PocketTTSError(Kind::corruptedModel, std::move(text));
    }
    static PocketTTSError modelNotFound(std::string text) {
        return PocketTTSError(Kind::modelNotFound, std::move(text));
    }
    static PocketTTSError processingFailed(std::string text) {
        return PocketTTSError(Kind::processingFailed, std::move(text));
    }

    std::string describe(Kind kind) const;

    // Placed mid-sentence for corruptedModel and modelNotFound, appended after a colon for the
    // other two.
    std::string text;
};

}  // namespace sonaro
