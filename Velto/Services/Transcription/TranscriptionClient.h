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
#include "Velto/Services/Transcription/StreamingEvent.h"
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
