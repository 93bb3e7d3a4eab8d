/*
 * Builds the three forms of the model client, a table of std::function members over the model
 * catalogue and the on-device download. The live form forwards to two managers and turns their
 * changes into streams: catalogue state is pushed by an observer, while download state is polled
 * and passed on when it differs. Both live streams start with the current state and let go of
 * their observer or poller on termination. The preview form prints many of its calls and answers
 * with fixed values, and the test form stays silent.
 */
#include "Velto/Services/Transcription/ModelClient.h"

#include "Velto/Services/Transcription/ModelManager.h"
#include "runtime/Dependencies.h"
#include "runtime/Task.h"

#include <iostream>

namespace velto {

namespace {

// Feeds both getCurrentState and the elements of observeModelState, so a field added to ModelState
// has to be filled in here, in declaration order.
ModelState currentState(const ModelManager& m) {
    return ModelState{m.cloudModels(), m.isLoading(), m.error()};
}

// The preview's lines as they stand (the package emoji comes before "[Preview]").
void preview(const std::string& line) {
    std::cout << line << std::endl;
}

// Leaves the stream unfinished after its single element, as the live streams are; testValue uses
// finished() streams instead.
template <class T>
rt::AsyncStream<T> openStream(T element) {
    auto [stream, continuation] = rt::AsyncStream<T>::makeStream();
    continuation.yield(std::move(element));
    return stream;
}

}  // namespace

// The lambdas keep plain pointers, not ownership, so both managers must outlive the client, its
// copies and the streams opened through it. The clock is shared, so a poller keeps it alive by
// itself.
ModelClient ModelClient::make(ModelManager& models, ModelDownloadManager& downloads,
                              std::shared_ptr<rt::Clock> clock) {
    auto* m = &models;
    auto* d = &downloads;
    return ModelClient{
        .fetchModels = [m](bool force) { m->fetchModels(force); },
        .clearCache = [m] { m->clearCache(); },
        .resolveModel = [m](const std::string& id) { return m->resolveModel(id); },
        .getDefaultModel = [] { return TranscriptionModel(ParakeetModel::defaultModel()); },
        .modelWithId = [m](const std::string& id) { return m->model(id); },
        .modelWithName = [m](const std::string& name) { return m->modelWithName(name); },
        .observeModelState =
            [m] {
                auto [stream, continuation] = rt::AsyncStream<ModelState>::makeStream();
                continuation.yield(currentState(*m));
                // The subscription sits behind a shared_ptr because the termination handler is not
                // a mutable lambda: it cannot change a captured value, but it can assign through
                // the pointer. Assigning an empty Subscription lets go of the manager's observer.
                auto subscription = std::make_shared<rt::Subscription>(
                    m->observeChanges([m, c = continuation] { c.yield(currentState(*m)); }));
                continuation.onTermination(
                    [subscription](rt::StreamTermination) { *subscription = rt::Subscription(); });
                return stream;
            },
        .getCurrentState = [m] { return currentState(*m); },
        .getAllCloudModels = [m] { return m->allCloudModels(); },
        .getLocalModels = [] { return ParakeetModel::availableModels(); },
        .checkModelStatus = [d] { d->checkModelStatus(); },
        .startDownload = [d] { d->startDownload(); },
        .retryDownload = [d] { d->retryDownload(); },
        .getDownloadState = [d] { return d->downloadState(); },
        .observeDownloadState =
            [d, clock] {
                auto [stream, continuation] = rt::AsyncStream<ModelDownloadStateData>::makeStream();
                // Each opened stream has a poller of its own. It yields the first state before any
                // sleep, so a consumer need not wait 0.2 s for it.
                auto poller = rt::Task::detached([d, clock, c = continuation] {
                    auto last = d->downloadState();
                    c.yield(last);
                    while (!rt::Task::isCancelled()) {
                        try {
                            clock->sleep(rt::seconds(0.2));
                        } catch (const rt::CancellationError&) {
                            // Ends with the loop check below.
                        }
                        // A cancel during the sleep lands here; without this check one more state
                        // would be read and perhaps yielded after termination.
                        if (rt::Task::isCancelled()) break;
                        // Changes inside one interval merge: if progress goes 0.10, 0.12, 0.15
                        // between two reads, just 0.15 is yielded, and a state that changes and
                        // changes back yields nothing. The comparison covers the progress payload,
                        // so a moved fraction counts as a change while the case stays downloading.
                        auto state = d->downloadState();
                        if (!(state == last)) {
                            // The yield has to come before the move, which leaves the strings in
                            // state unspecified.
                            c.yield(state);
                            last = std::move(state);
                        }
                    }
                });
                // The poller is detached, so this cancel is what ends its sleep and its loop.
                continuation.onTermination([poller](rt::StreamTermination) { poller.cancel(); });
                return stream;
            },
    };
}

// Separate live clients work on the same shared managers and so see the same catalogue and
// download state.
ModelClient ModelClient::liveValue() {
    return make(ModelManager::shared(), ModelDownloadManager::shared(),
                rt::ContinuousClock::shared());
}

ModelClient ModelClient::previewValue() {
    // Also answers resolveModel, whatever the id. It needs a non-empty list of available models,
    // since front() on an empty one is undefined.
    const auto first = [] { return TranscriptionModel(ParakeetModel::availableModels().front()); };
    return ModelClient{
        .fetchModels =
            [](bool force) {
                preview(std::string("\xF0\x9F\x93\xA6 [Preview] Fetch models (force: ") +
                        (force ? "true" : "false") + ")");
            },
        .clearCache = [] { preview("\xF0\x9F\x93\xA6 [Preview] Clear cache"); },
        .resolveModel = [first](const std::string& id) -> std::optional<TranscriptionModel> {
            preview("\xF0\x9F\x93\xA6 [Preview] Resolve model: " + id);
            return first();
        },
        .getDefaultModel = first,
        .modelWithId =
            [](const std::string& id) -> std::optional<client::Components::Schemas::ModelInfo> {
            preview("\xF0\x9F\x93\xA6 [Preview] Get model with ID: " + id);
            return std::nullopt;
        },
        .modelWithName =
            [](const std::string& name) -> std::optional<client::Components::Schemas::ModelInfo> {
            preview("\xF0\x9F\x93\xA6 [Preview] Get model with name: " + name);
            return std::nullopt;
        },
        .observeModelState = [] { return openStream(ModelState{}); },
        .getCurrentState = [] { return ModelState{}; },
        .getAllCloudModels = [] { return std::vector<client::Components::Schemas::ModelInfo>{}; },
        .getLocalModels = [] { return ParakeetModel::availableModels(); },
        .checkModelStatus = [] { preview("\xF0\x9F\x93\xA6 [Preview] Check model status"); },
        .startDownload = [] { preview("\xF0\x9F\x93\xA6 [Preview] Start download"); },
        .retryDownload = [] { preview("\xF0\x9F\x93\xA6 [Preview] Retry download"); },
        .getDownloadState = [] { return ModelDownloadStateData{ModelDownloadStateData::ready{}}; },
        .observeDownloadState =
            [] { return openStream(ModelDownloadStateData{ModelDownloadStateData::ready{}}); },
    };
}

// Lookups find nothing and both streams are already finished, so a loop over them ends at once
// instead of waiting. getDefaultModel still gives a model because its return type has no empty
// answer.
ModelClient ModelClient::testValue() {
    // Inert values, nothing reported.
    return ModelClient{
        .fetchModels = [](bool) {},
        .clearCache = [] {},
        .resolveModel = [](const std::string&) { return std::optional<TranscriptionModel>(); },
        .getDefaultModel =
            [] { return TranscriptionModel(ParakeetModel::availableModels().front()); },
        .modelWithId =
            [](const std::string&) {
                return std::optional<client::Components::Schemas::ModelInfo>();
            },
        .modelWithName =
            [](const std::string&) {
                return std::optional<client::Components::Schemas::ModelInfo>();
            },
        .observeModelState = [] { return rt::AsyncStream<ModelState>::finished(); },
        .getCurrentState = [] { return ModelState{}; },
        .getAllCloudModels = [] { return std::vector<client::Components::Schemas::ModelInfo>{}; },
        .getLocalModels = [] { return ParakeetModel::availableModels(); },
        .checkModelStatus = [] {},
        .startDownload = [] {},
        .retryDownload = [] {},
        .getDownloadState = [] { return ModelDownloadStateData{ModelDownloadStateData::ready{}}; },
        .observeDownloadState = [] { return rt::AsyncStream<ModelDownloadStateData>::finished(); },
    };
}

}  // namespace velto
