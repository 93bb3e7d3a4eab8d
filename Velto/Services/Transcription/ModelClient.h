#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Velto/Services/Transcription/ModelDownloadManager.h"
#include "Velto/Services/Transcription/ParakeetModel.h"
#include "Velto/Services/Transcription/TranscriptionModel.h"
#include "VeltoClient/Generated/Components.h"
#include "runtime/AsyncStream.h"
#include "runtime/Clock.h"

namespace velto {

class ModelManager;

// The catalogue manager at one moment. Equal when the lists and loading flags are equal and
// both or neither have an error (the errors themselves are not compared).
struct ModelState {
    std::vector<client::Components::Schemas::ModelInfo> cloudModels;
    bool isLoading = false;
    std::exception_ptr error;

    friend bool operator==(const ModelState& a, const ModelState& b) {
        return a.cloudModels == b.cloudModels && a.isLoading == b.isLoading &&
               static_cast<bool>(a.error) == static_cast<bool>(b.error);
    }
};

// The download manager's state as the client hands it out (the same cases and payloads).
using ModelDownloadStateData = ModelDownloadState;

// The model catalogue and the on-device model download (`modelClient`). No operation throws:
// a failed fetch shows as the state's error, a failed download as `failed`.
struct ModelClient {
    // Its entry in the table of dependency values.
    static constexpr std::string_view keyPath = "modelClient";

    std::function<void(bool forceRefresh)> fetchModels;
    std::function<void()> clearCache;
    std::function<std::optional<TranscriptionModel>(const std::string& modelId)> resolveModel;
    std::function<TranscriptionModel()> getDefaultModel;
    std::function<std::optional<client::Components::Schemas::ModelInfo>(const std::string& id)>
        modelWithId;
    std::function<std::optional<client::Components::Schemas::ModelInfo>(const std::string& name)>
        modelWithName;
    // The current state, then one element after every assignment in the manager (equal ones
    // included). Never finished by the producer.
    std::function<rt::AsyncStream<ModelState>()> observeModelState;
    std::function<ModelState()> getCurrentState;
    std::function<std::vector<client::Components::Schemas::ModelInfo>()> getAllCloudModels;
    std::function<std::vector<ParakeetModel>()> getLocalModels;
    std::function<void()> checkModelStatus;
    std::function<void()> startDownload;
    std::function<void()> retryDownload;
    std::function<ModelDownloadStateData()> getDownloadState;
    // The current state, then each change seen by a poll every 0.2 s of the clock. Never
    // finished by the producer.
    std::function<rt::AsyncStream<ModelDownloadStateData>()> observeDownloadState;

    // A client over the given managers; `clock` paces the download-state poll.
    static ModelClient make(ModelManager& models, ModelDownloadManager& downloads,
                            std::shared_ptr<rt::Clock> clock);

    static ModelClient liveValue();
    static ModelClient previewValue();
    static ModelClient testValue();
};

}  // namespace velto
