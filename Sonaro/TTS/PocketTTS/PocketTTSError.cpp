/*
 * Turns an error kind and its one text into a message; the return after the switch serves a value
 * outside the named kinds.
 */
#include "Sonaro/TTS/PocketTTS/PocketTTSError.h"

namespace sonaro {

std::string PocketTTSErrorCases::describe(Kind kind) const {
    switch (kind) {
        case Kind::downloadFailed:
            return "Download failed: " + text;
        case Kind::corruptedModel:
            return "Model " + text + " is corrupted";
        case Kind::modelNotFound:
            return "Model " + text + " not found";
        case Kind::processingFailed:
            return "Processing failed: " + text;
    }
    return text;
}

}  // namespace sonaro
