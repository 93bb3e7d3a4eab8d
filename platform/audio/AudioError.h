#pragma once

#include <string>

#include "runtime/KindError.h"

namespace velto::platform::audio {

// Why the audio layer could not do what it was asked. `detail` is the lower library's own
// wording (PulseAudio or FFmpeg), kept for logs; description() is a sentence for the user.
struct AudioErrorCases;
using AudioError = rt::KindError<AudioErrorCases>;
struct AudioErrorCases {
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

    std::string describe(Kind kind) const;

    // The device name, file name or argument concerned (may be empty).
    std::string subject;
    std::string detail;
};

}  // namespace velto::platform::audio
