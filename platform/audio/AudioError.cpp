/*
 * Builds the readable message of an audio error from its kind, the subject it concerns and an
 * optional detail.
 */
#include "platform/audio/AudioError.h"

namespace velto::platform::audio {

namespace {
// Adds the closing full stop, so callers pass text without one. "The audio stream failed" with
// detail "timeout" gives "The audio stream failed (timeout)."; with an empty detail the
// parentheses are left out.
std::string withDetail(std::string text, const std::string& detail) {
    if (!detail.empty()) text += " (" + detail + ")";
    return text + ".";
}
}  // namespace

std::string AudioErrorCases::describe(Kind kind) const {
    // There is no default label, so compilers that check switches over enums can warn when a new
    // kind has no message.
    switch (kind) {
        case Kind::serverUnavailable:
            return withDetail("The sound server is not available", detail);
        case Kind::deviceNotFound:
            return withDetail("The audio device \"" + subject + "\" was not found", detail);
        case Kind::deviceRemoved:
            return withDetail("The audio device \"" + subject + "\" was disconnected", detail);
        case Kind::streamFailed:
            return withDetail("The audio stream failed", detail);
        case Kind::fileNotFound:
            return withDetail("The audio file \"" + subject + "\" was not found", detail);
        case Kind::unreadableFile:
            return withDetail("The file \"" + subject + "\" could not be read as audio", detail);
        case Kind::notAudio:
            return withDetail("The file \"" + subject + "\" contains no audio", detail);
        case Kind::decodeFailed:
            return withDetail("The audio of \"" + subject + "\" could not be decoded", detail);
        case Kind::encodeFailed:
            return withDetail("The audio file \"" + subject + "\" could not be written", detail);
        case Kind::unsupportedFormat:
            return withDetail("Unsupported audio format " + subject, detail);
        case Kind::invalidArgument:
            return withDetail("Invalid audio argument: " + subject, detail);
    }
    // Reached when the value matches none of the cases above; the function still returns a usable
    // sentence then.
    return "Audio error.";
}

}  // namespace velto::platform::audio
