#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "BetterAuth/Events.h"

namespace betterauth {

class BetterAuthClient;

// Sees, and may change, requests sent with an action and their successful replies. A hook
// that throws stops the request with its error.
class Middleware {
public:
    virtual ~Middleware() = default;
    virtual void processRequest(const MiddlewareAction& action, HTTPRequestContext& context) = 0;
    virtual void processResponse(const MiddlewareAction& action, HTTPResponseContext& context) = 0;
};

class Pluggable : public Middleware {};

// Makes one plugin per client, registered under its id.
class PluginFactory {
public:
    virtual ~PluginFactory() = default;
    virtual std::string pluginID() const = 0;
    virtual std::shared_ptr<Pluggable> create(BetterAuthClient& client) const = 0;
};

// The registered plugins, in registration order; an id is registered once.
class PluginRegistry {
public:
    struct Entry {
        std::string id;
        std::shared_ptr<Pluggable> plugin;
    };
    explicit PluginRegistry(std::vector<std::shared_ptr<PluginFactory>> factories = {})
        : factories_(std::move(factories)) {}

    void installPlugins(BetterAuthClient& client);
    // The first plugin of that id as T; null when there is none or it is of another type.
    template <class T>
    std::shared_ptr<T> findPlugin(const std::string& id) const {
        std::lock_guard lock(mutex_);
        for (const auto& e : plugins_)
            if (e.id == id) return std::dynamic_pointer_cast<T>(e.plugin);
        return nullptr;
    }
    std::vector<std::shared_ptr<Pluggable>> allPlugins() const;
    std::vector<Entry> plugins() const;
    void setPlugins(std::vector<Entry> plugins);

private:
    mutable std::mutex mutex_;
    std::vector<Entry> plugins_;
    std::vector<std::shared_ptr<PluginFactory>> factories_;
};

}  // namespace betterauth
