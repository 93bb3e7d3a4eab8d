#include "Velto/Services/Transcription/LiveTranscriptionClient.h"

#include "Velto/Services/Modes/ModesServices.h"
#include "Velto/Services/Transcription/BinaryTranscriptionService.h"
#include "Velto/Services/Transcription/LocalStreamingTranscriptionService.h"
#include "Velto/Services/Transcription/ModelManager.h"
#include "Velto/Services/Transcription/ParakeetTranscriptionService.h"
#include "Velto/Services/Transcription/SupportedLanguages.h"
#include "Velto/Services/Transcription/TranscriptionError.h"
#include "Velto/System/AppClient.h"
#include "runtime/MainActor.h"
#include "Velto/System/NetworkMonitor.h"
#include "VeltoCore/Models/TranscriptionModelID.h"
#include "VeltoCore/Settings/SettingsKey.h"
#include "runtime/Text.h"

namespace velto {

namespace {

using core::TranscriptionModelID;

ResolvedModel resolvedFacts(const std::string& id, const TranscriptionModel& model) {
    const ModelInfo* info = model.modelInfo();
    return ResolvedModel{id,
                         model.displayName(),
                         model.provider(),
                         model.supportsStreamingInput(),
                         model.supportsStreamingOutput(),
                         info ? static_cast<int>(info->sampleRate) : 16000};
}

// What a server session configures its runs with from the user's stores: the enabled vocabulary
// and the selected custom mode, read at each configuration on the main thread, where the modes
// services live.
StreamingTranscriptionService::Environment userStoresEnvironment() {
    using Service = StreamingTranscriptionService;
    Service::Environment env;
    env.vocabularyEntries = [] {
        return rt::onMainActor([] {
            std::vector<ClientMessage::VocabularyEntry> entries;
            if (auto services = ModesServices::shared())
                for (const auto& entry : services->vocabulary()->fetchEnabledEntries())
                    entries.push_back({entry->input(), entry->replacement()});
            return entries;
        });
    };
    env.fetchMode = [](const rt::Uuid& id) {
        return rt::onMainActor([&]() -> std::optional<Service::CustomMode> {
            auto services = ModesServices::shared();
            auto mode = services ? services->customModes()->fetchMode(id) : nullptr;
            if (!mode) return std::nullopt;
            return liveCustomMode(*mode);
        });
    };
    return env;
}

}  // namespace

StreamingTranscriptionService::CustomMode liveCustomMode(const CustomMode& mode) {
    auto unlessEmpty = [](std::optional<std::string> text) {
        return text && !text->empty() ? text : std::nullopt;
    };
    StreamingTranscriptionService::CustomMode out;
    out.instructions = unlessEmpty(mode.instructions());
    for (auto& pair : mode.vocabulary())
        out.vocabulary.push_back({std::move(pair.input), std::move(pair.replacement)});
    // An empty language is "use the global settings", and then the stored target is not read.
    // With a language of its own, an empty or missing target is "no translation", which must
    // reach the session as an empty target so that the global one is not used instead.
    out.language = unlessEmpty(mode.language());
    if (out.language) out.translateTo = mode.translateTo().value_or("");
    return out;
}

TranscriptionClient makeLiveTranscriptionClient(LiveTranscriptionEnvironment environment) {
    auto env = std::make_shared<const LiveTranscriptionEnvironment>(std::move(environment));
    auto streaming = env->streaming;
    return TranscriptionClient{
        .model =
            [env] {
                auto id = TranscriptionModelID::canonical(env->selectedModelID());
                if (auto model = env->resolveModel(id)) return resolvedFacts(id, *model);
                // A server model the catalogue does not list stays a server model: the
                // dictation fails as the transcription does, and never fetches the on-device
                // model in its place.
                if (auto cloudName = TranscriptionModelID::cloudModelName(id))
                    return ResolvedModel{id, *cloudName, core::ModelProvider::cloud,
                                         false, false, 16000};
                return resolvedFacts(std::string(TranscriptionModelID::defaultLocalID),
                                     ParakeetModel::defaultModel());
            },
        .resolveModel = [env](const std::string& modelId) -> std::optional<ResolvedModel> {
            auto id = TranscriptionModelID::canonical(modelId);
            if (auto model = env->resolveModel(id)) return resolvedFacts(id, *model);
            return std::nullopt;
        },
        .checkLanguageCompatibility =
            [env](const std::string& language, const std::string& modelId) {
                std::optional<TranscriptionModel> model;
                if (modelId.empty())
                    model = ParakeetModel::defaultModel();
                else
                    model = env->resolveModel(TranscriptionModelID::canonical(modelId));
                if (!model)
                    return LanguageCompatibilityResult{true, "Unknown", "Unknown", std::nullopt};
                auto c = SupportedLanguages::checkCompatibility(language, *model);
                LanguageCompatibilityResult out{c.isCompatible, c.languageName, c.modelName,
                                                std::nullopt};
                if (c.suggestedModel)
                    out.suggestedModel = {c.suggestedModel->id, c.suggestedModel->displayName};
                return out;
            },
        .startStreaming =
            [streaming](const StreamingConfig& config) {
                return streaming->startStreaming(config);
            },
        .processStreamingAudio =
            [streaming](std::shared_ptr<const platform::audio::PcmBuffer> buffer) {
                streaming->processStreamingAudio(std::move(buffer));
            },
        .stopStreaming = [streaming] { return streaming->stopStreaming(); },
        .resetStreaming = [streaming] { streaming->resetStreaming(); },
        .transcribe =
            [env](const std::filesystem::path& audio, const std::string& modelId,
                  const std::optional<std::string>& language) {
                auto id = TranscriptionModelID::canonical(modelId);
                auto resolved = env->resolveModel(id);
                if (!resolved) {
                    // A server model the catalogue does not list (signed out, not loaded yet,
                    // offline) is the user's to see, never a silent switch to the on-device
                    // model; its id means nothing to them and there is nothing to download.
                    if (TranscriptionModelID::isCloud(id))
                        throw TranscriptionError::cloudModelNotAvailable();
                    resolved = ParakeetModel::defaultModel();
                }
                auto engine = resolved->provider() == core::ModelProvider::cloud
                                  ? env->makeCloudEngine()
                                  : env->makeLocalEngine();
                auto result = engine->transcribe(audio, *resolved, language);

                TranscriptionClientResult out;
                out.text = result.text;
                out.model = resolved->displayName();
                auto reported = result.modelId ? rt::text::trimmed(*result.modelId) : "";
                out.modelId = reported.empty() ? id : TranscriptionModelID::normalize(reported);
                out.duration = result.duration.value_or(0);
                out.language = result.language.value_or("en");
                out.provider = result.provider;
                out.segments = result.segments;
                out.diarizedUtterances = result.diarizedUtterances;
                out.diarizationJobId = result.diarizationJobId;
                return out;
            },
    };
}

TranscriptionClient TranscriptionClient::liveValue() {
    static const TranscriptionClient client = [] {
        StreamingTranscriptionActor::Environment streaming;
        streaming.makeLocalEngine = [](const StreamingConfig&) {
            return std::static_pointer_cast<StreamingTranscriptionProvider>(
                LocalStreamingTranscriptionService::make());
        };
        streaming.makeServerEngine = [](const StreamingConfig& config) {
            return CloudStreamingProvider::make(config, userStoresEnvironment());
        };
        streaming.networkType = [] {
            return rt::onMainActor([] {
                return std::string(NetworkMonitor::name(NetworkMonitor::shared().connectionType()));
            });
        };
        streaming.appVersion = AppClient::appVersion();
        streaming.appBuild = AppClient::appBuild();
        return makeLiveTranscriptionClient({
            .resolveModel =
                [](const std::string& id) { return ModelManager::shared().resolveModel(id); },
            .makeCloudEngine = [] { return std::make_unique<BinaryTranscriptionService>(); },
            .makeLocalEngine = [] { return std::make_unique<ParakeetTranscriptionService>(); },
            // Read as the dictation's settings read it: a choice the settings file could not
            // store (a full disk) is the one in force for the run there too.
            .selectedModelID = [] { return core::SettingsKey::selectedModelID.storage("").get(); },
            .streaming = StreamingTranscriptionActor::make(std::move(streaming)),
        });
    }();
    return client;
}

}  // namespace velto
