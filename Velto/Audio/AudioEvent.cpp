#include "Velto/Audio/AudioEvent.h"

namespace velto {

std::string AudioClientError::description() const {
    switch (kind_) {
        case Kind::recordingFailed:
            return "Recording failed: " + message_;
        case Kind::notRecording:
            return "No active recording session.";
        case Kind::permissionDenied:
            return "Microphone access denied.";
        case Kind::noAudioFile:
            return "Audio file not found.";
    }
    return {};
}

}  // namespace velto
