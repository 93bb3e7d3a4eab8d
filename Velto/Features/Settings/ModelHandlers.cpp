/*
 * Turns the settings page's model actions into state changes and effects over the model client.
 * Handlers touch the state at once, while client calls run inside effects and answer with actions
 * such as modelsLoaded. Choosing a local model stores its id first and then sends
 * startModelDownload.
 */
#include "Velto/Features/Settings/SettingsHandlers.h"
#include "VeltoCore/Models/TranscriptionModelID.h"
#include "VeltoCore/Settings/SettingsKey.h"

namespace velto::settings {

Feature::ModelInfoData modelInfo(const ParakeetModel& model) {
    Feature::ModelInfoData info;
    // The "local/" prefix is what onSelectModel tests to decide whether a choice needs a download.
    info.id = "local/" + model.name;
    info.name = model.name;
    info.displayName = model.displayName;
    info.description = model.description;
    info.runtime = "local";
    info.supportsStreaming = model.supportsStreamingOutput;
    // Two listed languages make a model multilingual; one or none does not.
    info.isMultilingual = model.supportedLanguages.size() >= 2;
    for (const auto& [code, name] : model.supportedLanguages) info.languages.push_back(code);
    return info;
}

// The loading flag stays up until modelsLoaded is applied.
E onLoadModels(State& s, const Clients& c) {
    s.isLoadingModels = true;
    return E::run([model = c.model](Send send) {
        model.fetchModels(false);
        std::vector<Feature::ModelInfoData> local;
        for (const auto& m : model.getLocalModels()) local.push_back(modelInfo(m));
        auto cloud = model.getAllCloudModels();
        send(Feature::modelsLoaded{std::move(local), std::move(cloud)});
    });
}

E onSelectModel(State& s, const Clients& c, const Feature::selectModel& a) {
    const auto id = core::TranscriptionModelID::canonical(a.id);
    s.settings.selectedModelId = id;
    auto write = store(c, {SettingsWrite::of(core::SettingsKey::selectedModelID, id)});
    // The download reads the stored id: it starts once the id is stored.
    if (id.starts_with("local/"))
        return E::concatenate(std::move(write), E::send(Feature::startModelDownload{}));
    return write;
}

E onCheckModelDownloadStatus(const Clients& c) {
    return E::run([model = c.model](Send send) {
        // The check comes first so that the state read next reflects it.
        model.checkModelStatus();
        send(Feature::downloadStateChanged{model.getDownloadState()});
    });
}

E onStartModelDownload(const Clients& c) {
    return E::run([model = c.model](Send) { model.startDownload(); });
}

E onRetryModelDownload(const Clients& c) {
    return E::run([model = c.model](Send) { model.retryDownload(); });
}

}  // namespace velto::settings
