/*
 * Builds the text of a failure from its kind, adding the stored message except for
 * invalidVocabulary.
 */
#include "Sonaro/ASR/Qwen3/Qwen3AsrError.h"

namespace sonaro {

std::string Qwen3AsrErrorCases::describe(Kind kind) const {
    switch (kind) {
        case Kind::modelNotFound:
            return "Qwen3-ASR model not found: " + message;
        case Kind::encoderFailed:
            return "Audio encoder failed: " + message;
        case Kind::decoderFailed:
            return "Decoder failed: " + message;
        case Kind::generationFailed:
            return "Generation failed: " + message;
        case Kind::invalidVocabulary:
            return "Invalid vocabulary file";
    }
    // No enumerator gets here; the return covers a value cast from outside the enum.
    return {};
}

}  // namespace sonaro
