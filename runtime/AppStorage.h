#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/PreferenceStore.h"
#include "runtime/Subscription.h"

namespace velto::rt {

namespace detail {
bool readStored(const std::optional<PreferenceValue>& v, bool& out);
bool readStored(const std::optional<PreferenceValue>& v, std::int64_t& out);
bool readStored(const std::optional<PreferenceValue>& v, double& out);
bool readStored(const std::optional<PreferenceValue>& v, std::string& out);
void reportStorageFailure(const char* what, const std::string& key, const std::exception& e);
}  // namespace detail

// What a store could not take (a full disk) is held in memory for the run, per store and key,
// and read in place of what the store has: a change holds until the process ends, and a later
// write that the store takes ends the hold. None stands for a removal.
std::optional<std::optional<PreferenceValue>> unstoredValue(
    const std::shared_ptr<PreferenceStore>& store, const std::string& key);
void holdUnstored(const std::shared_ptr<PreferenceStore>& store, const std::string& key,
                  std::optional<PreferenceValue> value);
void forgetUnstored(const std::shared_ptr<PreferenceStore>& store, const std::string& key);
// The value a reader sees: the one held for the run, else the stored one.
std::optional<PreferenceValue> currentValue(const std::shared_ptr<PreferenceStore>& store,
                                            const std::string& key);

// A persisted value shared through a preference store (Bool, Int, Double, String). Every
// holder of one key reads the one stored value, falling back to its own default while nothing
// is stored; a write through any holder is what all others read next. Copies of a holder refer
// to the same stored value, and two holders compare equal when their current values are equal.
template <class T>
class AppStorage {
    static_assert(std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> ||
                      std::is_same_v<T, double> || std::is_same_v<T, std::string>,
                  "AppStorage holds bool, int64_t, double or std::string");

public:
    // Without a store the holder uses defaultAppStorage() at each access.
    AppStorage(std::string key, T defaultValue, std::shared_ptr<PreferenceStore> store = nullptr)
        : key_(std::move(key)), default_(std::move(defaultValue)), store_(std::move(store)) {}

    // A store that cannot be read (a locked or damaged file) reads as the default: settings
    // must never take a reducer down.
    T get() const {
        T out;
        try {
            if (detail::readStored(currentValue(store(), key_), out)) return out;
        } catch (const std::exception& e) {
            detail::reportStorageFailure("read", key_, e);
        }
        return default_;
    }
    operator T() const { return get(); }
    T operator*() const { return get(); }

    void set(const T& value) const {
        const auto s = store();
        try {
            s->set(key_, toStored(value));
        } catch (const std::exception& e) {
            holdUnstored(s, key_, toStored(value));
            detail::reportStorageFailure("write", key_, e);
            return;
        }
        forgetUnstored(s, key_);
    }

    // Read-modify-write without another writer in between.
    // A change the store cannot take is held for the run, as with set().
    template <class F>
    void withLock(F&& fn) const {
        const auto target = store();
        std::optional<T> changed;
        try {
            target->transaction([&](PreferenceStore& s) {
                T value;
                auto current = unstoredValue(target, key_);
                if (!detail::readStored(current ? *current : s.object(key_), value))
                    value = default_;
                std::forward<F>(fn)(value);
                changed = value;
                s.set(key_, toStored(value));
            });
        } catch (const std::exception& e) {
            detail::reportStorageFailure("write", key_, e);
            if (!changed) {  // the store failed before the change was made: made on what is read
                T value = get();
                std::forward<F>(fn)(value);
                changed = value;
            }
            holdUnstored(target, key_, toStored(*changed));
            return;
        }
        forgetUnstored(target, key_);
    }

    // Removes the stored value, so holders read their defaults again.
    void reset() const {
        const auto s = store();
        try {
            s->remove(key_);
        } catch (const std::exception& e) {
            holdUnstored(s, key_, std::nullopt);
            detail::reportStorageFailure("remove", key_, e);
            return;
        }
        forgetUnstored(s, key_);
    }
    bool hasStoredValue() const {
        if (auto held = unstoredValue(store(), key_)) return held->has_value();
        return store()->contains(key_);
    }

    Subscription observe(std::function<void(const T&)> onChange) const {
        auto self = *this;
        return store()->observe(key_, [self, onChange = std::move(onChange)](const std::string&) {
            onChange(self.get());
        });
    }

    const std::string& key() const { return key_; }
    const T& defaultValue() const { return default_; }
    std::shared_ptr<PreferenceStore> store() const { return store_ ? store_ : defaultAppStorage(); }

    friend bool operator==(const AppStorage& a, const AppStorage& b) { return a.get() == b.get(); }

private:
    static PreferenceValue toStored(const T& v) { return PreferenceValue(v); }

    std::string key_;
    T default_;
    std::shared_ptr<PreferenceStore> store_;
};

}  // namespace velto::rt
