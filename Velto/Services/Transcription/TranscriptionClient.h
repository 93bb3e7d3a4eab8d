#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Velto/Services/Streaming/StreamingDiagnostics.h"
#include "VeltoCore/Models/DiarizedUtterance.h"
#include "VeltoCore/Models/ModelProvider.h"
#include "VeltoCore/Models/TranscriptionSegment.h"
#include "platform/audio/PcmBuffer.h"
#include "runtime/AsyncStream.h"

namespace velto {

// The facts a feature needs about one model.
struct ResolvedModel {
    std::string id;  // canonical, namespaced
    std::string displayName;
    core::ModelProvider provider = core::ModelProvider::cloud;
    bool supportsStreamingInput = false;   // live preview possible
    bool supportsStreamingOutput = false;  // partial text while listening
    int sampleRate = 16000;
    friend bool operator==(const ResolvedModel&, const ResolvedModel&) = default;
};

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

// A finished transcription of one recording.
struct TranscriptionClientResult {
    std::string text;
    std::string model;  // display name
    std::optional<std::string> modelId;
    double duration = 0;
    std::string language;
    core::ModelProvider provider = core::ModelProvider::cloud;
    std::optional<std::vector<core::TranscriptionSegment>> segments;
    std::optional<std::vector<core::DiarizedUtterance>> diarizedUtterances;
    std::optional<std::string> diarizationJobId;
    friend bool operator==(const TranscriptionClientResult&,
                           const TranscriptionClientResult&) = default;
};

struct LanguageCompatibilityResult {
    struct SuggestedModel {
        std::string id;
        std::string displayName;
        friend bool operator==(const SuggestedModel&, const SuggestedModel&) = default;
    };
    bool isCompatible = true;
    std::string languageName;
    std::string modelName;
    std::optional<SuggestedModel> suggestedModel;
    friend bool operator==(const LanguageCompatibilityResult&,
                           const LanguageCompatibilityResult&) = default;
};

// The features' one door to speech recognition (`transcription`): batch transcription of a
// file, one live streaming session at a time, the language check and model facts. Every
// operation blocks and belongs on a task. Without an open session processStreamingAudio does
// nothing and stopStreaming returns an empty result.
struct TranscriptionClient {
    // Its entry in the table of dependency values.
    static constexpr std::string_view keyPath = "transcription";

    std::function<ResolvedModel()> model;
    std::function<std::optional<ResolvedModel>(const std::string& modelId)> resolveModel;
    std::function<LanguageCompatibilityResult(const std::string& language,
                                              const std::string& modelId)>
        checkLanguageCompatibility;
    // Ends any open session first; throws when the engine cannot start.
    std::function<rt::AsyncStream<StreamingEvent>(const StreamingConfig&)> startStreaming;
    std::function<void(std::shared_ptr<const platform::audio::PcmBuffer>)> processStreamingAudio;
    // Throws when the engine's stop fails; the session then stays open.
    std::function<StreamingResult()> stopStreaming;
    std::function<void()> resetStreaming;
    // Throws the engine's error unchanged.
    std::function<TranscriptionClientResult(const std::filesystem::path& audio,
                                            const std::string& modelId,
                                            const std::optional<std::string>& language)>
        transcribe;

    // Routes every call to the engine the model needs.
    static TranscriptionClient liveValue();
    // Canned values for previews and tests alike: no engine, no network. The stream announces
    // a connection and six growing partials on the injected clock and is never finished.
    static TranscriptionClient previewValue();
    static TranscriptionClient testValue() { return previewValue(); }
};

}  // namespace velto
