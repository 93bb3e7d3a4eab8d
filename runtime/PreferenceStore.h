#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/Subscription.h"

namespace velto::rt {

using Bytes = std::vector<std::uint8_t>;
using StringArray = std::vector<std::string>;

// A stored preference value.
using PreferenceValue = std::variant<bool, std::int64_t, double, std::string, Bytes, StringArray>;

// The platform's reading coercions.
// Integer: an integer as is, a double truncated, a boolean 0/1, numeric text parsed, else 0.
std::int64_t coerceInteger(const std::optional<PreferenceValue>& v);
// Boolean: a non-zero number; text "YES"/"true" (any case) or starting with 1-9; else false.
bool coerceBool(const std::optional<PreferenceValue>& v);
// Double: a number as is, numeric text parsed, else 0.
double coerceDouble(const std::optional<PreferenceValue>& v);
// Text: text as is, a number as its text, else absent.
std::optional<std::string> coerceString(const std::optional<PreferenceValue>& v);
// Whether the value is stored as an integer, or as a double or text that is exactly one.
bool isExactInt64(const std::optional<PreferenceValue>& v);

// A key-value store of preferences: the standard user defaults, a named suite, or memory.
class PreferenceStore {
public:
    virtual ~PreferenceStore() = default;

    virtual std::optional<PreferenceValue> object(std::string_view key) const = 0;
    virtual void set(std::string_view key, const PreferenceValue& value) = 0;
    virtual void remove(std::string_view key) = 0;
    virtual std::vector<std::string> keys() const = 0;

    // Runs `body` so that no other writer (thread or process) interleaves with its reads and
    // writes; the writes become visible together when it returns, and none of them when it
    // throws.
    virtual void transaction(const std::function<void(PreferenceStore&)>& body) = 0;

    // Calls `observer` with the key after a change made through any store object of this
    // process on the same data. An empty key observes every key.
    using Observer = std::function<void(const std::string& key)>;
    virtual Subscription observe(std::string key, Observer observer) = 0;

    bool contains(std::string_view key) const { return object(key).has_value(); }
    std::int64_t integer(std::string_view key) const { return coerceInteger(object(key)); }
    bool boolean(std::string_view key) const { return coerceBool(object(key)); }
    double doubleValue(std::string_view key) const { return coerceDouble(object(key)); }
    std::optional<std::string> string(std::string_view key) const { return coerceString(object(key)); }
    std::optional<Bytes> data(std::string_view key) const;
    std::optional<StringArray> stringArray(std::string_view key) const;
};

// Observers keyed by preference key; shared by store implementations.
class PreferenceObservers {
public:
    Subscription add(std::string key, PreferenceStore::Observer observer);
    void notify(const std::string& key);

private:
    struct Entry {
        std::string key;
        PreferenceStore::Observer fn;
    };
    std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
    std::shared_ptr<std::map<std::uint64_t, Entry>> entries_ =
        std::make_shared<std::map<std::uint64_t, Entry>>();
    std::uint64_t next_ = 1;
};

// A store in memory (tests, previews).
class InMemoryPreferenceStore final : public PreferenceStore {
public:
    std::optional<PreferenceValue> object(std::string_view key) const override;
    void set(std::string_view key, const PreferenceValue& value) override;
    void remove(std::string_view key) override;
    std::vector<std::string> keys() const override;
    void transaction(const std::function<void(PreferenceStore&)>& body) override;
    Subscription observe(std::string key, Observer observer) override;

private:
    mutable std::recursive_mutex mutex_;
    std::map<std::string, PreferenceValue, std::less<>> values_;
    PreferenceObservers observers_;
    int transactionDepth_ = 0;
    std::vector<std::string> pendingNotifications_;
};

// The store that AppStorage values use when none is given: the standard user defaults in the
// application, a fresh in-memory store per test.
std::shared_ptr<PreferenceStore> defaultAppStorage();
void setDefaultAppStorage(std::shared_ptr<PreferenceStore> store);

}  // namespace velto::rt
