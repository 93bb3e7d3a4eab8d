/*
 * Holds one failure out of a closed set of kinds, each a small struct with only the data that kind
 * needs. The variant inside RecordingFailure says which kind it is, so a reader must visit or test
 * the alternative before using its data. classifyRecordingFailure yields six of the kinds from
 * text; the others are never its result and have to be constructed directly.
 */
#pragma once

#include <string>
#include <variant>

namespace velto {

// The kind of a failed dictation, kept beside the error text the HUD shows.
struct RecordingFailure {
    struct audioSessionConfigurationFailed {
        std::string message;
        friend bool operator==(const audioSessionConfigurationFailed&,
                               const audioSessionConfigurationFailed&) = default;
    };
    // Also the classifier's fallback: text that matches none of its phrases, the empty string
    // included, ends up here unchanged.
    struct recordingFailed {
        std::string message;
        friend bool operator==(const recordingFailed&, const recordingFailed&) = default;
    };
    struct transcriptionFailed {
        std::string message;
        friend bool operator==(const transcriptionFailed&, const transcriptionFailed&) = default;
    };
    struct networkError {
        std::string message;
        friend bool operator==(const networkError&, const networkError&) = default;
    };
    struct streamingConnectionFailed {
        std::string message;
        friend bool operator==(const streamingConnectionFailed&,
                               const streamingConnectionFailed&) = default;
    };
    struct modelNotAvailable {
        std::string message;
        friend bool operator==(const modelNotAvailable&, const modelNotAvailable&) = default;
    };
    struct modelDownloadFailed {
        std::string message;
        friend bool operator==(const modelDownloadFailed&, const modelDownloadFailed&) = default;
    };
    struct languageNotSupported {
        std::string languageName;
        std::string modelName;
        friend bool operator==(const languageNotSupported&, const languageNotSupported&) = default;
    };
    // Carries no text, so the message that led to this kind is not kept in the failure itself.
    struct microphonePermissionDenied {
        friend bool operator==(const microphonePermissionDenied&,
                               const microphonePermissionDenied&) = default;
    };
    struct engineNotAvailable {
        friend bool operator==(const engineNotAvailable&, const engineNotAvailable&) = default;
    };
    struct recordingTooShort {
        friend bool operator==(const recordingTooShort&, const recordingTooShort&) = default;
    };

    // A default-constructed RecordingFailure holds the first alternative,
    // audioSessionConfigurationFailed with an empty message, so reordering this list changes that
    // default.
    std::variant<audioSessionConfigurationFailed, recordingFailed, transcriptionFailed,
                 networkError, streamingConnectionFailed, modelNotAvailable, modelDownloadFailed,
                 languageNotSupported, microphonePermissionDenied, engineNotAvailable,
                 recordingTooShort>
        value;

    // Equal only when both hold the same kind and the same data: two networkError values with
    // different messages differ.
    friend bool operator==(const RecordingFailure&, const RecordingFailure&) = default;
};

// Maps a capture failure text to its kind; the tests are case-sensitive and the first match wins.
RecordingFailure classifyRecordingFailure(const std::string& message);

}  // namespace velto
