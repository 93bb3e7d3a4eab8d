#pragma once

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Velto/Services/Transcription/TranscriptionModel.h"
#include "VeltoClient/Generated/Client.h"
#include "runtime/Clock.h"
#include "runtime/Date.h"
#include "runtime/KindError.h"
#include "runtime/Logger.h"
#include "runtime/PreferenceStore.h"
#include "runtime/Subscription.h"

namespace velto {

struct ModelManagerErrorCases;
using ModelManagerError = rt::KindError<ModelManagerErrorCases>;
struct ModelManagerErrorCases {
    enum class Kind { fetchFailed, modelNotFound };
    static ModelManagerError fetchFailed(int statusCode) {
        ModelManagerError e(Kind::fetchFailed);
        e.statusCode = statusCode;
        return e;
    }
    static ModelManagerError modelNotFound(std::string name) {
        ModelManagerError e(Kind::modelNotFound);
        e.name = std::move(name);
        return e;
    }
    std::string describe(Kind kind) const;

    int statusCode = 0;
    std::string name;
};

// The catalogue of cloud models offered by the server, cached in the user defaults so that a
// restart shows the last list at once; a fetch within 300 s of the last successful one reuses
// the list. Resolves namespaced model ids ("local/...", "cloud/...") to models. Thread-safe:
// fetchModels blocks on the network and belongs on a task.
class ModelManager {
public:
    struct Environment {
        std::shared_ptr<rt::PreferenceStore> defaults;  // the standard user defaults when null
        // The signed-in user's server client; the account layer's when empty. Throws AuthError
        // when nobody is signed in.
        std::function<std::shared_ptr<const client::APIProtocol>()> client;
        // Wall time and the request's limit; the continuous clock when null.
        std::shared_ptr<rt::Clock> clock;
    };

    static constexpr double cacheValidity = 300;
    // The whole of the list's request, however its reply trickles in (the transport's idle
    // limit never fires while bytes keep coming): ample for a long catalogue on a slow line.
    static constexpr rt::Duration requestTimeLimit = rt::seconds(300);
    static constexpr const char* cacheKey = "cachedCloudModels";
    static constexpr const char* cacheTimestampKey = "cachedCloudModelsTimestamp";

    static ModelManager& shared();
    explicit ModelManager(Environment environment = {});
    ModelManager(const ModelManager&) = delete;
    ModelManager& operator=(const ModelManager&) = delete;

    std::vector<client::Components::Schemas::ModelInfo> cloudModels() const;
    bool isLoading() const;
    std::exception_ptr error() const;
    std::optional<rt::Date> lastFetch() const;

    // Called after every assignment to the cloud models, the loading flag or the error, also of
    // an equal value, on the thread that made it.
    rt::Subscription observeChanges(std::function<void()> observer);

    void loadCachedModels();
    void saveModelsToCache();
    void fetchModels(bool forceRefresh);
    void clearCache();

    std::vector<client::Components::Schemas::ModelInfo> allCloudModels() const;
    std::optional<client::Components::Schemas::ModelInfo> model(const std::string& id) const;
    std::optional<client::Components::Schemas::ModelInfo> modelWithName(
        const std::string& name) const;
    // Depends on the catalogue already being loaded for "cloud/" ids; never fetches.
    std::optional<TranscriptionModel> resolveModel(const std::string& modelId) const;

private:
    void setCloudModels(std::vector<client::Components::Schemas::ModelInfo> models);
    void setLoading(bool loading);
    void setError(std::exception_ptr error);
    void notify();

    Environment env_;
    rt::Logger logger_;
    mutable std::mutex mutex_;
    std::vector<client::Components::Schemas::ModelInfo> cloudModels_;
    bool isLoading_ = false;
    std::exception_ptr error_;
    std::optional<rt::Date> lastFetch_;
    std::shared_ptr<std::mutex> observersMutex_ = std::make_shared<std::mutex>();
    std::shared_ptr<std::map<std::uint64_t, std::function<void()>>> observers_ =
        std::make_shared<std::map<std::uint64_t, std::function<void()>>>();
    std::uint64_t nextObserver_ = 1;
};

}  // namespace velto
