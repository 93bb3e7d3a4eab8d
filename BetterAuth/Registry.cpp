/*
 * Keeps the plugins that the factories build for a client, in the order of installation. Readers
 * get copies made under the mutex and can walk them without holding it. setPlugins() replaces the
 * list as given, without checking for duplicate ids.
 */
#include "BetterAuth/Registry.h"

#include <algorithm>

namespace betterauth {

void PluginRegistry::installPlugins(BetterAuthClient& client) {
    for (const auto& factory : factories_) {
        auto plugin = factory->create(client);
        auto id = factory->pluginID();
        // Locked only after create() has returned, so a plugin under construction can call
        // allPlugins() or plugins(). When an id is already present, the earlier plugin stays and
        // the new one is dropped.
        std::lock_guard lock(mutex_);
        bool taken = std::any_of(plugins_.begin(), plugins_.end(),
                                 [&](const Entry& e) { return e.id == id; });
        if (!taken) plugins_.push_back({std::move(id), std::move(plugin)});
    }
}

std::vector<std::shared_ptr<Pluggable>> PluginRegistry::allPlugins() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Pluggable>> out;
    for (const auto& e : plugins_) out.push_back(e.plugin);
    return out;
}

std::vector<PluginRegistry::Entry> PluginRegistry::plugins() const {
    std::lock_guard lock(mutex_);
    return plugins_;
}

void PluginRegistry::setPlugins(std::vector<Entry> plugins) {
    std::lock_guard lock(mutex_);
    plugins_ = std::move(plugins);
}

}  // namespace betterauth
