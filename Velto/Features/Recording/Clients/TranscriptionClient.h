#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Velto/Services/Streaming/StreamingDiagnostics.h"
#include "VeltoCore/Models/DiarizedUtterance.h"
#include "VeltoCore/Models/ModelProvider.h"
#include "VeltoCore/Models/TranscriptionSegment.h"
#include "platform/audio/PcmBuffer.h"
#include "runtime/AsyncStream.h"

namespace velto {

// The model a dictation runs on, as the transcription service resolved it.
struct ResolvedModel {
    std::string id;
    std::string displayName;
    core::ModelProvider provider = core::ModelProvider::cloud;
    bool supportsStreamingInput = false;
    bool supportsStreamingOutput = false;
    double sampleRate = 16000;
    friend bool operator==(const ResolvedModel&, const ResolvedModel&) = default;
};

struct StreamingConfig {
    std::string modelId;
    std::string language;
    double sampleRate = 16000;
    bool useLocalStreaming = false;
    friend bool operator==(const StreamingConfig&, const StreamingConfig&) = default;
};

// One event of a live streaming session.
struct StreamingEvent {
    // The session's coarse state as the dictation sees it.
    enum class ConnectionState { disconnected, connecting, connected, running };
    struct connectionStateChanged {
        ConnectionState state;
        friend bool operator==(const connectionStateChanged&,
                               const connectionStateChanged&) = default;
    };
    struct partialTranscriptUpdated {
        std::string text;
        friend bool operator==(const partialTranscriptUpdated&,
                               const partialTranscriptUpdated&) = default;
    };
    struct finalTranscriptUpdated {
        std::string text;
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

// What stopping a live stream gives.
struct StreamingResult {
    std::string text;
    std::optional<std::vector<core::TranscriptionSegment>> segments;
    std::optional<StreamingDiagnostics> diagnostics;
    bool wasEdited = false;
    friend bool operator==(const StreamingResult&, const StreamingResult&) = default;
};

// A finished transcription of one recording.
struct TranscriptionClientResult {
    std::string text;
    std::string model;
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
    bool isCompatible = true;
    std::string languageName;
    std::string modelName;
    std::optional<ResolvedModel> suggestedModel;
};

// Transcription of dictations (`transcription`): model resolution, live streaming and batch
// recognition. Only the operations the dictation feature calls; the live value is installed by
// the application.
struct TranscriptionClient {
    std::function<ResolvedModel()> model;
    std::function<std::optional<ResolvedModel>(const std::string& modelId)> resolveModel;
    std::function<LanguageCompatibilityResult(const std::string& language,
                                              const std::string& modelId)>
        checkLanguageCompatibility;
    std::function<rt::AsyncStream<StreamingEvent>(const StreamingConfig&)> startStreaming;
    std::function<void(std::shared_ptr<const platform::audio::PcmBuffer>)> processStreamingAudio;
    std::function<StreamingResult()> stopStreaming;
    std::function<void()> resetStreaming;
    std::function<TranscriptionClientResult(const std::filesystem::path& audio,
                                            const std::string& modelId,
                                            const std::string& language)>
        transcribe;

    // Inert: streams nothing and transcribes to empty text.
    static TranscriptionClient previewValue() {
        return TranscriptionClient{
            .model = [] { return ResolvedModel{}; },
            .resolveModel = [](const std::string&) { return std::optional<ResolvedModel>(); },
            .checkLanguageCompatibility =
                [](const std::string&, const std::string&) {
                    return LanguageCompatibilityResult{};
                },
            .startStreaming =
                [](const StreamingConfig&) { return rt::AsyncStream<StreamingEvent>::finished(); },
            .processStreamingAudio = [](std::shared_ptr<const platform::audio::PcmBuffer>) {},
            .stopStreaming = [] { return StreamingResult{}; },
            .resetStreaming = [] {},
            .transcribe = [](const std::filesystem::path&, const std::string&,
                             const std::string&) { return TranscriptionClientResult{}; },
        };
    }
    static TranscriptionClient liveValue() { return previewValue(); }
    static TranscriptionClient testValue() { return previewValue(); }
};

}  // namespace velto
