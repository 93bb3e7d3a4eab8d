#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "runtime/AsyncStream.h"
#include "runtime/Date.h"

namespace velto {

class UpdateManager;

// Update checks (`updateClient`).
struct UpdateClient {
    // Its entry in the table of dependency values.
    static constexpr std::string_view keyPath = "updateClient";

    std::function<void()> checkForUpdates;
    // The current value first, then one element per change; ends when the consumer stops.
    std::function<rt::AsyncStream<bool>()> canCheckForUpdates;
    std::function<bool()> isEnabled;
    std::function<std::optional<rt::Date>()> getLastUpdateCheckDate;
    std::function<bool()> automaticallyChecksForUpdates;
    std::function<void(bool)> setAutomaticallyChecksForUpdates;

    static UpdateClient forManager(std::function<UpdateManager&()> manager);
    static UpdateClient liveValue();
    static UpdateClient previewValue();
    static UpdateClient testValue();
};

}  // namespace velto
