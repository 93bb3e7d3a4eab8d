#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Velto/Services/Streaming/StreamingDiagnostics.h"
#include "VeltoCore/Models/TranscriptionSegment.h"

namespace velto {

// The settings of one streaming session, built by the dictation feature.
struct StreamingConfig {
    std::string modelId;   // "local/..." or "cloud/..."
    std::string language;  // "auto" when detected
    int sampleRate = 16000;
    bool useLocalStreaming = false;
    friend bool operator==(const StreamingConfig&, const StreamingConfig&) = default;
};

// A streaming session's coarse state as the features see it.
enum class ClientStreamingConnectionState { disconnected, connecting, connected, running };

// One event of a live streaming session.
struct StreamingEvent {
    using ConnectionState = ClientStreamingConnectionState;
    struct connectionStateChanged {
        ConnectionState state;
        friend bool operator==(const connectionStateChanged&,
                               const connectionStateChanged&) = default;
    };
    struct partialTranscriptUpdated {
        std::string text;  // may be empty
        friend bool operator==(const partialTranscriptUpdated&,
                               const partialTranscriptUpdated&) = default;
    };
    struct finalTranscriptUpdated {
        std::string text;  // the whole accumulated final text, never empty
        friend bool operator==(const finalTranscriptUpdated&,
                               const finalTranscriptUpdated&) = default;
    };
    struct eouDetected {
        bool flag;
        friend bool operator==(const eouDetected&, const eouDetected&) = default;
    };
    struct vadSpeechDetected {
        bool flag;
        friend bool operator==(const vadSpeechDetected&, const vadSpeechDetected&) = default;
    };
    struct connectionUnstable {
        bool flag;
        friend bool operator==(const connectionUnstable&, const connectionUnstable&) = default;
    };
    struct error {
        std::string message;
        friend bool operator==(const error&, const error&) = default;
    };
    std::variant<connectionStateChanged, partialTranscriptUpdated, finalTranscriptUpdated,
                 eouDetected, vadSpeechDetected, connectionUnstable, error>
        value;
    friend bool operator==(const StreamingEvent&, const StreamingEvent&) = default;
};

// What stopping a live session gives.
struct StreamingResult {
    std::string text;
    std::optional<std::vector<core::TranscriptionSegment>> segments;
    std::optional<StreamingDiagnostics> diagnostics;  // server sessions only
    bool wasEdited = false;
    friend bool operator==(const StreamingResult&, const StreamingResult&) = default;
};

}  // namespace velto
