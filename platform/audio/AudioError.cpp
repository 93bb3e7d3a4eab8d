#include "platform/audio/AudioError.h"

namespace velto::platform::audio {

namespace {
std::string withDetail(std::string text, const std::string& detail) {
    if (!detail.empty()) text += " (" + detail + ")";
    return text + ".";
}
}  // namespace

std::string AudioError::description() const {
    switch (kind_) {
        case Kind::serverUnavailable:
            return withDetail("The sound server is not available", detail_);
        case Kind::deviceNotFound:
            return withDetail("The audio device \"" + subject_ + "\" was not found", detail_);
        case Kind::deviceRemoved:
            return withDetail("The audio device \"" + subject_ + "\" was disconnected", detail_);
        case Kind::streamFailed:
            return withDetail("The audio stream failed", detail_);
        case Kind::fileNotFound:
            return withDetail("The audio file \"" + subject_ + "\" was not found", detail_);
        case Kind::unreadableFile:
            return withDetail("The file \"" + subject_ + "\" could not be read as audio", detail_);
        case Kind::notAudio:
            return withDetail("The file \"" + subject_ + "\" contains no audio", detail_);
        case Kind::decodeFailed:
            return withDetail("The audio of \"" + subject_ + "\" could not be decoded", detail_);
        case Kind::encodeFailed:
            return withDetail("The audio file \"" + subject_ + "\" could not be written", detail_);
        case Kind::unsupportedFormat:
            return withDetail("Unsupported audio format " + subject_, detail_);
        case Kind::invalidArgument:
            return withDetail("Invalid audio argument: " + subject_, detail_);
    }
    return "Audio error.";
}

}  // namespace velto::platform::audio
