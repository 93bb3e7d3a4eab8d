#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VeltoCore/Settings/AppStorageKey.h"
#include "runtime/AppStorage.h"
#include "runtime/AsyncStream.h"
#include "runtime/Effect.h"
#include "runtime/PreferenceStore.h"
#include "runtime/Task.h"

namespace velto {

// One write of a batch: a value for a key, or none to remove what is stored.
struct SettingsWrite {
    std::string key;
    std::optional<rt::PreferenceValue> value;

    template <class T>
    static SettingsWrite of(core::AppStorageKey<T> key, T value) {
        return {std::string(key.name), rt::PreferenceValue(std::move(value))};
    }
    template <class T>
    static SettingsWrite removal(core::AppStorageKey<T> key) {
        return {std::string(key.name), std::nullopt};
    }
};

// The user's settings in the preference store (`settings`): features read them into plain
// values of their state, write them through effects, and hear of changes made elsewhere, so a
// store sees every change of a setting as a change of its state.
struct SettingsClient {
    // Its entry in the table of dependency values.
    static constexpr std::string_view keyPath = "settings";

    // The stored value of a key; absent while nothing is stored or the store cannot be read.
    std::function<std::optional<rt::PreferenceValue>(const std::string& key)> object;
    // Writes a batch together: observers hear of it once the whole batch is stored.
    std::function<void(const std::vector<SettingsWrite>& writes)> write;
    // The key of every change of a stored setting from now on, until the consumer is cancelled.
    std::function<rt::AsyncStream<std::string>()> changes;

    // The value stored under a typed key, or the reader's own default.
    template <class T>
    T get(core::AppStorageKey<T> key, T fallback) const {
        T out;
        if (rt::detail::readStored(object(std::string(key.name)), out)) return out;
        return fallback;
    }

    // Over the given preference store; without one over the application's default store at
    // each call.
    static SettingsClient over(std::shared_ptr<rt::PreferenceStore> store);
    static SettingsClient liveValue() { return over(nullptr); }
    // Previews and tests read and write the process's default store (a fresh one in memory per
    // test) but report no changes: a test that follows them installs `over(store)`.
    static SettingsClient previewValue() { return testValue(); }
    static SettingsClient testValue();
};

// Writes `writes` in a later turn of the main executor, in the order the reductions asked for
// them (a task per write could store an older value after a newer one).
template <class Action>
rt::Effect<Action> writeSettings(const SettingsClient& client, std::vector<SettingsWrite> writes) {
    if (writes.empty()) return rt::Effect<Action>::none();
    return rt::Effect<Action>::runOnMain(
        [client, writes = std::move(writes)](rt::Send<Action>) { client.write(writes); });
}

// Loads the settings at once and again after each change of a stored setting, sending each
// loaded value that differs from the last one known (`known` at first, the state's) as
// `Loaded{settings}`. A feature's own write comes back as the value it already holds, which
// changes nothing. `Settings::load(client)` reads them. Runs under `id`, replacing the
// observation running there, until cancelled or until the client's changes end.
template <class Loaded, class Action, class Settings>
rt::Effect<Action> observeStoredSettings(const SettingsClient& client, Settings known,
                                         std::string id) {
    struct Observation {
        std::optional<rt::AsyncStream<std::string>> changes;
        Settings last;
    };
    auto o = std::make_shared<Observation>(Observation{std::nullopt, std::move(known)});
    auto reload = [client, o](const rt::Send<Action>& send) {
        auto now = Settings::load(client);
        if (now == o->last) return;
        o->last = std::move(now);
        send(Loaded{o->last});
    };
    return rt::Effect<Action>::concatenate(
        // The first load runs on the main executor, before any write the feature asks for
        // after this (those run there too, in order): it finds only changes made elsewhere.
        // Subscribed before it, so no change falls between the two.
        rt::Effect<Action>::runOnMain([client, o, reload](rt::Send<Action> send) {
            o->changes = client.changes();
            reload(send);
        }),
        rt::Effect<Action>::run([o, reload](rt::Send<Action> send) {
            while (o->changes->next()) {
                rt::Task::checkCancellation();
                reload(send);
            }
        }))
        .cancellable(std::move(id), true);
}

}  // namespace velto
