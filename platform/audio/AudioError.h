#pragma once

#include <string>

#include "runtime/Error.h"

namespace velto::platform::audio {

// Why the audio layer could not do what it was asked. `detail()` is the lower library's own
// wording (PulseAudio or FFmpeg), kept for logs; description() is a sentence for the user.
class AudioError : public rt::Error {
public:
    enum class Kind {
        serverUnavailable,  // no connection to the sound server, or it went away
        deviceNotFound,     // no source or sink of that name
        deviceRemoved,      // the device went away while a stream used it
        streamFailed,       // the sound server refused or ended a stream
        fileNotFound,
        unreadableFile,     // the file cannot be opened or parsed (truncated, damaged)
        notAudio,           // the file holds no audio this layer can read
        decodeFailed,
        encodeFailed,       // encoding or writing a file failed
        unsupportedFormat,  // a file type, rate or channel count this layer cannot write
        invalidArgument,
    };

    AudioError(Kind kind, std::string subject, std::string detail = {})
        : kind_(kind), subject_(std::move(subject)), detail_(std::move(detail)) {}

    Kind kind() const { return kind_; }
    // The device name, file name or argument concerned (may be empty).
    const std::string& subject() const { return subject_; }
    const std::string& detail() const { return detail_; }

    std::string description() const override;

private:
    Kind kind_;
    std::string subject_;
    std::string detail_;
};

}  // namespace velto::platform::audio
