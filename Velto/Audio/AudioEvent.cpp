/*
 * Turns each capture error kind into readable text, appending the stored message only for
 * recordingFailed.
 */
#include "Velto/Audio/AudioEvent.h"

namespace velto {

std::string AudioClientErrorCases::describe(Kind kind) const {
    switch (kind) {
        case Kind::recordingFailed:
            return "Recording failed: " + message;
        case Kind::notRecording:
            return "No active recording session.";
        case Kind::permissionDenied:
            return "Microphone access denied.";
        case Kind::noAudioFile:
            return "Audio file not found.";
    }
    // Reached only by a value outside the four enumerators.
    return {};
}

}  // namespace velto
