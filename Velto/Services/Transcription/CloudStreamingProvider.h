#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Velto/Services/Streaming/StreamingSupport.h"
#include "Velto/Services/Streaming/StreamingTranscriptionService.h"
#include "Velto/Services/Transcription/StreamingTranscriptionProvider.h"
#include "VeltoCore/Models/TranscriptionSegment.h"

namespace velto {

struct StreamingConfig;

// The server's streaming session as the transcription client drives it: the common engine
// interface plus the published values only the server session has.
class CloudStreamingProvider : public StreamingTranscriptionProvider {
public:
    struct TerminationInfo {
        std::string reason;
        double audioDurationSec = 0;
        friend bool operator==(const TerminationInfo&, const TerminationInfo&) = default;
    };
    struct RunStats {
        std::int64_t totalAudioBytes = 0;
        std::int64_t droppedAudioBytes = 0;
        std::optional<std::int64_t> providerConnectedMs;
        friend bool operator==(const RunStats&, const RunStats&) = default;
    };
    struct Values {
        std::string finalTranscript;
        bool vadSpeechDetected = false;
        bool connectionUnstable = false;
        StreamingConnectionState connectionState;
        std::optional<std::string> error;  // the session error's user-readable description
        std::vector<core::TranscriptionSegment> accumulatedSegments;
        std::int64_t droppedAudioChunks = 0;
        std::int64_t preRunBufferPeakChunks = 0;
        std::optional<TerminationInfo> lastTerminationInfo;
        std::optional<RunStats> lastRunStats;
        friend bool operator==(const Values&, const Values&) = default;
    };

    // Calls the observer with the current values at once and after every change, on the
    // thread that made it; the observer must not call back into the engine.
    virtual rt::Subscription observeValues(std::function<void(const Values&)> observer) = 0;
    virtual Values values() const = 0;

    // A new server session for the config's model, rate and language, in the environment.
    static std::shared_ptr<CloudStreamingProvider> make(
        const StreamingConfig& config, StreamingTranscriptionService::Environment environment);
    // The given session (set up with an environment of its own).
    static std::shared_ptr<CloudStreamingProvider> wrapping(
        std::shared_ptr<StreamingTranscriptionService> session);
};

}  // namespace velto
