#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/AppStorage.h"

namespace velto::core {

// A typed key of the standard user defaults: the key string and the type stored under it. It
// carries no default: each holder declares the value it reads while nothing is stored, and all
// holders of equal keys share the one stored value.
template <class T>
struct AppStorageKey {
    std::string_view name;

    // A shared persisted value for this key; without a store it uses the default store.
    rt::AppStorage<T> storage(T defaultValue, std::shared_ptr<rt::PreferenceStore> store = nullptr) const {
        return rt::AppStorage<T>(std::string(name), std::move(defaultValue), std::move(store));
    }

    friend constexpr bool operator==(const AppStorageKey&, const AppStorageKey&) = default;
};

}  // namespace velto::core
