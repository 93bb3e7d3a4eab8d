#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace velto {

// Removes one stored setting (`userDefaults`).
struct UserDefaultsClient {
    // Its entry in the table of dependency values.
    static constexpr std::string_view keyPath = "userDefaults";

    std::function<void(const std::string& key)> removeObject;

    static UserDefaultsClient liveValue();
    static UserDefaultsClient previewValue() { return testValue(); }
    static UserDefaultsClient testValue();
};

}  // namespace velto
