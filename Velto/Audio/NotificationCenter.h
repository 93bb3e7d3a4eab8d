#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "runtime/Subscription.h"

namespace velto {

// Posted by AudioDeviceManager::selectDevice with the new device id (std::uint32_t) as object.
inline constexpr std::string_view audioInputDeviceChangedNotification = "audioInputDeviceChanged";

// Named notifications within the process. Observers run synchronously on the posting thread
// (the main thread for every notification the application posts), without a lock held, so an
// observer may post or unsubscribe.
class NotificationCenter {
public:
    using Observer = std::function<void(const std::any& object)>;

    static NotificationCenter& defaultCenter();

    NotificationCenter() = default;
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    rt::Subscription addObserver(std::string_view name, Observer observer);
    void post(std::string_view name, const std::any& object = {});

private:
    struct Entry {
        std::string name;
        std::shared_ptr<Observer> fn;
    };
    struct Registry {
        std::mutex mutex;
        std::map<std::uint64_t, Entry> entries;
        std::uint64_t next = 1;
    };
    std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
};

}  // namespace velto
