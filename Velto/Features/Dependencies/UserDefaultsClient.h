#pragma once

#include <functional>
#include <string>

namespace velto {

// Removes one stored setting (`userDefaults`).
struct UserDefaultsClient {
    std::function<void(const std::string& key)> removeObject;

    static UserDefaultsClient liveValue();
    static UserDefaultsClient previewValue() { return testValue(); }
    static UserDefaultsClient testValue();
};

}  // namespace velto
