/*
 * Holds the server's model list in memory, mirrors it to the preference store and tells observers
 * about changes. Construction restores the stored copy; fetchModels replaces the list, then saves
 * it, and leaves a failure in error() for callers to read. The setters change state under mutex_
 * and call notify after releasing it, since observers may call the getters, which lock the same
 * mutex. Lookups use the list in memory, so a cloud id resolves only once a restore or a fetch has
 * brought its record.
 */
#include "Velto/Services/Transcription/ModelManager.h"

#include <variant>

#include "Velto/Services/Auth/AuthError.h"
#include "Velto/Services/Auth/AuthManager.h"
#include "VeltoCore/Models/TranscriptionModelID.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/net/RequestTimeLimit.h"
#include "runtime/Json.h"

namespace velto {

using ApiModel = client::Components::Schemas::ModelInfo;

std::string ModelManagerErrorCases::describe(Kind kind) const {
    switch (kind) {
        case Kind::fetchFailed:
            return "Failed to fetch models (HTTP " + std::to_string(statusCode) + ")";
        case Kind::modelNotFound:
            return "Model not found: " + name;
    }
    return {};
}

ModelManager& ModelManager::shared() {
    static ModelManager instance;
    return instance;
}

ModelManager::ModelManager(Environment environment)
    : env_(std::move(environment)),
      logger_(platform::UserDefaults::standardDomain(), "ModelManager") {
    // Empty members are filled here once, and the other methods use them without a null check.
    // This must come before loadCachedModels, which reads the store.
    if (!env_.defaults) env_.defaults = platform::UserDefaults::standard();
    // The account layer is asked at each fetch, not here, so the manager can be built before
    // anyone signs in.
    if (!env_.client)
        env_.client = []() -> std::shared_ptr<const client::APIProtocol> {
            return AuthManager::shared().authenticatedClient();
        };
    if (!env_.clock) env_.clock = rt::ContinuousClock::shared();
    loadCachedModels();
}

std::vector<ApiModel> ModelManager::cloudModels() const {
    std::lock_guard lock(mutex_);
    return cloudModels_;
}

bool ModelManager::isLoading() const {
    std::lock_guard lock(mutex_);
    return isLoading_;
}

std::exception_ptr ModelManager::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

std::optional<rt::Date> ModelManager::lastFetch() const {
    std::lock_guard lock(mutex_);
    return lastFetch_;
}

rt::Subscription ModelManager::observeChanges(std::function<void()> observer) {
    std::lock_guard lock(*observersMutex_);
    const auto id = nextObserver_++;
    (*observers_)[id] = std::move(observer);
    // The closure shares ownership of the mutex but holds the map weakly, so it can run after the
    // manager is gone and then does nothing.
    return rt::Subscription([m = observersMutex_, weak = std::weak_ptr(observers_), id] {
        std::lock_guard l(*m);
        if (auto map = weak.lock()) map->erase(id);
    });
}

// Calls a copy of the observers with no lock held, so that one of them may subscribe, unsubscribe
// or read state without deadlock. An observer removed after the copy is made is still called this
// time.
void ModelManager::notify() {
    std::vector<std::function<void()>> observers;
    {
        std::lock_guard lock(*observersMutex_);
        for (const auto& [id, fn] : *observers_) observers.push_back(fn);
    }
    for (const auto& fn : observers) fn();
}

void ModelManager::setCloudModels(std::vector<ApiModel> models) {
    {
        std::lock_guard lock(mutex_);
        cloudModels_ = std::move(models);
    }
    notify();
}

void ModelManager::setLoading(bool loading) {
    {
        std::lock_guard lock(mutex_);
        isLoading_ = loading;
    }
    notify();
}

void ModelManager::setError(std::exception_ptr error) {
    {
        std::lock_guard lock(mutex_);
        error_ = std::move(error);
    }
    notify();
}

// Decodes into a local list first: one bad element rejects the whole stored copy and leaves the
// current list and fetch time as they were.
void ModelManager::loadCachedModels() {
    const auto data = env_.defaults->data(cacheKey);
    if (!data) {
        logger_.debug("No cached models found");
        return;
    }
    std::vector<ApiModel> models;
    try {
        const auto json = rt::json::parse(std::string(data->begin(), data->end()));
        if (!json.is_array())
            throw rt::DecodingError(rt::DecodingError::Kind::typeMismatch, "", "Expected an array");
        for (std::size_t i = 0; i < json.size(); ++i)
            models.push_back(ApiModel::decode(json[i], "[" + std::to_string(i) + "]"));
    } catch (const std::exception& e) {
        logger_.error("Failed to decode cached models: " + rt::describe(e));
        return;
    }
    std::optional<rt::Date> timestamp;
    // A stored time that is absent or not a double leaves no fetch time, so the next unforced
    // fetch goes to the server whatever the list holds.
    if (auto stored = env_.defaults->object(cacheTimestampKey))
        if (auto* seconds = std::get_if<double>(&*stored))
            timestamp = rt::Date::fromTimeIntervalSince1970(*seconds);
    const auto count = models.size();
    {
        // The time is set before the list because only setting the list notifies; an observer
        // woken by it already sees the matching time.
        std::lock_guard lock(mutex_);
        lastFetch_ = timestamp;
    }
    setCloudModels(std::move(models));
    logger_.debug("Loaded " + std::to_string(count) + " models from cache");
}

// Copies the list and time under the lock, then encodes and writes without it, so the getters do
// not wait for the store.
void ModelManager::saveModelsToCache() {
    std::vector<ApiModel> models;
    std::optional<rt::Date> lastFetch;
    {
        std::lock_guard lock(mutex_);
        models = cloudModels_;
        lastFetch = lastFetch_;
    }
    std::string text;
    try {
        auto json = rt::Json::array();
        for (const auto& m : models) json.push_back(m.encode());
        text = json.dump();
    } catch (const std::exception& e) {
        logger_.error("Failed to encode models for cache: " + rt::describe(e));
        return;
    }
    // Only the next start's copy is lost when the settings file takes no writes (a full disk):
    // the fetched list stays in use, and the fetch is no failure.
    try {
        env_.defaults->set(cacheKey, rt::Bytes(text.begin(), text.end()));
        // With no fetch time the old stored one is removed, or the next start would take it for
        // this list's time.
        if (lastFetch)
            env_.defaults->set(cacheTimestampKey, lastFetch->timeIntervalSince1970());
        else
            env_.defaults->remove(cacheTimestampKey);
    } catch (const std::exception& e) {
        logger_.error("Failed to save models to cache: " + rt::describe(e));
        return;
    }
    logger_.debug("Saved " + std::to_string(models.size()) + " models to cache");
}

// Reuse needs a fetch time, a non-empty list and an age below cacheValidity: at 299 s the list is
// reused, at 300 s it is fetched. An empty list never counts as fresh. A failed request keeps the
// previous list and its time.
void ModelManager::fetchModels(bool forceRefresh) {
    if (!forceRefresh) {
        std::unique_lock lock(mutex_);
        if (lastFetch_ && !cloudModels_.empty() &&
            env_.clock->wallNow().timeIntervalSince(*lastFetch_) < cacheValidity) {
            const auto count = cloudModels_.size();
            lock.unlock();
            logger_.debug("Using cached models (" + std::to_string(count) + " models)");
            return;
        }
    }
    setLoading(true);
    setError(nullptr);
    try {
        auto client = env_.client();
        auto output = platform::withinTimeLimit(*env_.clock, requestTimeLimit,
                                                [&] { return client->models_list(); });
        // An undocumented reply is thrown here to reach the handlers below, which store it as the
        // error; it does not leave this method.
        if (auto* undocumented = std::get_if<client::Undocumented>(&output.value))
            throw ModelManagerError::fetchFailed(undocumented->statusCode);
        auto models = output.ok().body.json;
        const auto count = models.size();
        {
            std::lock_guard lock(mutex_);
            lastFetch_ = env_.clock->wallNow();
        }
        setCloudModels(std::move(models));
        saveModelsToCache();
        logger_.notice("Fetched " + std::to_string(count) + " models from API");
    } catch (const AuthError& e) {
        // The stored pointer keeps the thrown type, so a caller can rethrow it and tell AuthError
        // from other failures.
        setError(std::current_exception());
        logger_.error("Auth error fetching models: " + e.description());
    } catch (const std::exception& e) {
        setError(std::current_exception());
        logger_.error("Failed to fetch models: " + rt::describe(e));
    }
    setLoading(false);
}

void ModelManager::clearCache() {
    {
        std::lock_guard lock(mutex_);
        lastFetch_.reset();
    }
    setCloudModels({});
    env_.defaults->remove(cacheKey);
    env_.defaults->remove(cacheTimestampKey);
    logger_.debug("Model cache cleared");
}

std::vector<ApiModel> ModelManager::allCloudModels() const {
    std::vector<ApiModel> out;
    // cloudModels() returns a copy, so moving records out of it leaves the shared list intact.
    for (auto& m : cloudModels())
        if (m.runtime == ApiModel::RuntimePayload::cloud) out.push_back(std::move(m));
    return out;
}

std::optional<ApiModel> ModelManager::model(const std::string& id) const {
    std::lock_guard lock(mutex_);
    for (const auto& m : cloudModels_)
        if (m.id == id) return m;
    return std::nullopt;
}

std::optional<ApiModel> ModelManager::modelWithName(const std::string& name) const {
    std::lock_guard lock(mutex_);
    for (const auto& m : cloudModels_)
        if (m.name == name) return m;
    return std::nullopt;
}

std::optional<TranscriptionModel> ModelManager::resolveModel(const std::string& modelId) const {
    // An id in neither namespaced nor empty form (a legacy bare id) is normalised first.
    const auto canonical = core::TranscriptionModelID::canonical(modelId);
    // Splits the canonical text at its first slash: "cloud/a/b" gives kind "cloud" and name "a/b",
    // while "/a", "cloud/" and a text with no slash resolve to nothing.
    const auto slash = canonical.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 >= canonical.size())
        return std::nullopt;
    const auto kind = canonical.substr(0, slash);
    const auto name = canonical.substr(slash + 1);
    if (kind == "local") {
        if (auto* m = ParakeetModel::named(name)) return TranscriptionModel(*m);
        return std::nullopt;
    }
    if (kind == "cloud") {
        // model() locks mutex_ itself, so this method must not hold it here.
        if (auto m = model(name)) return TranscriptionModel(ModelInfo::fromAPIModel(*m));
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace velto
