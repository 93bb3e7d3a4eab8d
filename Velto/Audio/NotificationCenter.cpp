/*
 * Keeps observers by increasing id and calls those registered for a posted name, in order of
 * registration. Posting works from a snapshot, so an observer added during a round waits for the
 * next post.
 */
#include "Velto/Audio/NotificationCenter.h"

#include <vector>

namespace velto {

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter center;
    return center;
}

rt::Subscription NotificationCenter::addObserver(std::string_view name, Observer observer) {
    std::uint64_t id;
    {
        std::lock_guard lock(registry_->mutex);
        id = registry_->next++;
        registry_->entries[id] =
            Entry{std::string(name), std::make_shared<Observer>(std::move(observer))};
    }
    // Held weakly, so a subscription that outlives the center ends without effect.
    std::weak_ptr<Registry> weak = registry_;
    return rt::Subscription([weak, id] {
        if (auto r = weak.lock()) {
            std::lock_guard lock(r->mutex);
            r->entries.erase(id);
        }
    });
}

void NotificationCenter::post(std::string_view name, const std::any& object) {
    std::vector<std::pair<std::uint64_t, std::shared_ptr<Observer>>> matching;
    {
        std::lock_guard lock(registry_->mutex);
        // Sharing the function keeps it alive even if the observer removes its own entry while
        // running.
        for (auto& [id, e] : registry_->entries)
            if (e.name == name) matching.emplace_back(id, e.fn);
    }
    for (auto& [id, fn] : matching) {
        {
            // An observer removed by an earlier one in this round is not called.
            std::lock_guard lock(registry_->mutex);
            if (!registry_->entries.contains(id)) continue;
        }
        (*fn)(object);
    }
}

}  // namespace velto
