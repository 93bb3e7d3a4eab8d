#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/audio/PcmBuffer.h"
#include "runtime/KindError.h"

namespace velto {

// One captured PCM buffer: a private copy, so the consumer may keep it. Equal only to data
// holding the same buffer object.
struct AudioBufferData {
    std::shared_ptr<const platform::audio::PcmBuffer> buffer;

    friend bool operator==(const AudioBufferData& a, const AudioBufferData& b) {
        return a.buffer == b.buffer;
    }
};

// One event of a running capture. Equal when the cases match and the payloads are equal (levels
// element by element, so a NaN level is never equal; buffers by identity).
struct AudioEvent {
    struct levels {
        std::vector<double> values;  // 50 display levels, 0.08 to 1.0
        friend bool operator==(const levels&, const levels&) = default;
    };
    struct duration {
        double seconds = 0;  // since the recording started
        friend bool operator==(const duration&, const duration&) = default;
    };
    struct buffer {
        AudioBufferData data;
        friend bool operator==(const buffer&, const buffer&) = default;
    };
    struct formatInfo {
        double sampleRate = 0;
        int channelCount = 0;
        friend bool operator==(const formatInfo&, const formatInfo&) = default;
    };
    struct error {
        std::string message;
        friend bool operator==(const error&, const error&) = default;
    };

    std::variant<levels, duration, buffer, formatInfo, error> value;

    friend bool operator==(const AudioEvent&, const AudioEvent&) = default;
};

struct AudioClientErrorCases;
using AudioClientError = rt::KindError<AudioClientErrorCases>;
struct AudioClientErrorCases {
    enum class Kind { recordingFailed, notRecording, permissionDenied, noAudioFile };

    static AudioClientError recordingFailed(std::string message) {
        return AudioClientError(Kind::recordingFailed, std::move(message));
    }
    static AudioClientError notRecording() { return AudioClientError(Kind::notRecording); }
    static AudioClientError permissionDenied() { return AudioClientError(Kind::permissionDenied); }
    static AudioClientError noAudioFile() { return AudioClientError(Kind::noAudioFile); }

    std::string describe(Kind kind) const;
    friend bool operator==(const AudioClientErrorCases&, const AudioClientErrorCases&) = default;

    std::string message;  // recordingFailed only
};

}  // namespace velto
