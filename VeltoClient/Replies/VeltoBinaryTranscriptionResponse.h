#pragma once

// Replies of the endpoints that services call with requests of their own: the file upload for
// transcription and the server's speaker-diarization jobs. They are only ever decoded; their
// JSON keys are the field names.

#include <optional>
#include <string>
#include <vector>

#include "VeltoClient/Runtime/JSONCoding.h"

namespace velto::client {

// One recognised word with its timing in seconds from the start of the audio.
struct VeltoTranscriptionWord {
    std::string text;
    double startTime = 0;
    double endTime = 0;
    std::optional<double> confidence;

    static VeltoTranscriptionWord decode(const Json& json, const std::string& path = {});
    friend bool operator==(const VeltoTranscriptionWord&, const VeltoTranscriptionWord&) = default;
};

// One stretch of speech of one speaker, in seconds.
struct VeltoDiarizedUtteranceResponse {
    std::string text;
    double startTime = 0;
    double endTime = 0;
    std::optional<double> confidence;
    std::optional<std::string> speakerId;

    static VeltoDiarizedUtteranceResponse decode(const Json& json, const std::string& path = {});
    friend bool operator==(const VeltoDiarizedUtteranceResponse&,
                           const VeltoDiarizedUtteranceResponse&) = default;
};

// The reply of a file upload for transcription.
struct VeltoBinaryTranscriptionResponse {
    std::string text;
    std::optional<double> confidence;
    std::optional<std::string> language;
    std::optional<double> duration;
    std::optional<std::string> modelUsed;
    std::optional<std::string> provider;
    std::optional<std::string> diarizationJobId;
    std::optional<std::vector<VeltoTranscriptionWord>> words;
    std::optional<std::vector<VeltoDiarizedUtteranceResponse>> utterances;

    static VeltoBinaryTranscriptionResponse decode(const Json& json, const std::string& path = {});
    friend bool operator==(const VeltoBinaryTranscriptionResponse&,
                           const VeltoBinaryTranscriptionResponse&) = default;
};

}  // namespace velto::client
