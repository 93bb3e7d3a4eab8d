/*
 * Holds in memory the preference values that a store failed to take, and converts stored values to
 * the types a holder reads. Writers call holdUnstored() after a failure and forgetUnstored() after
 * a success; readers go through currentValue(), where a held value wins over the store. One
 * process-wide table under one mutex serves all stores, and an atomic flag lets readers pass
 * without the lock while it is empty.
 */
#include "runtime/AppStorage.h"

#include <atomic>
#include <map>
#include <mutex>

#include "runtime/Error.h"
#include "runtime/Logger.h"

namespace velto::rt {

namespace {
// Keyed by the store's control block: a weak pointer keeps it from being reused by another
// store while the entry is there.
using Held = std::map<std::weak_ptr<PreferenceStore>, std::map<std::string, std::optional<PreferenceValue>>,
                      std::owner_less<>>;
struct Unstored {
    std::mutex mutex;
    Held held;
    std::atomic<bool> any{false};  // readers skip the lock while nothing is held
};
Unstored& unstored() {
    static auto* u = new Unstored();  // never destroyed: read by tasks that outlive static teardown
    return *u;
}
}  // namespace

// The outer optional tells whether something is held, the inner one whether that is a value or a
// removal.
std::optional<std::optional<PreferenceValue>> unstoredValue(
    const std::shared_ptr<PreferenceStore>& store, const std::string& key) {
    auto& u = unstored();
    if (!u.any.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard lock(u.mutex);
    auto at = u.held.find(store);
    if (at == u.held.end()) return std::nullopt;
    auto value = at->second.find(key);
    if (value == at->second.end()) return std::nullopt;
    return value->second;
}

void holdUnstored(const std::shared_ptr<PreferenceStore>& store, const std::string& key,
                  std::optional<PreferenceValue> value) {
    auto& u = unstored();
    std::lock_guard lock(u.mutex);
    // Entries of destroyed stores are swept here; until then they merely keep `any` set, which
    // costs readers a lock. Ordering by owner stays valid after a pointer expires.
    std::erase_if(u.held, [](const auto& entry) { return entry.first.expired(); });
    u.held[store][key] = std::move(value);
    u.any.store(true, std::memory_order_release);
}

void forgetUnstored(const std::shared_ptr<PreferenceStore>& store, const std::string& key) {
    auto& u = unstored();
    if (!u.any.load(std::memory_order_acquire)) return;
    std::lock_guard lock(u.mutex);
    auto at = u.held.find(store);
    if (at == u.held.end()) return;
    at->second.erase(key);
    if (at->second.empty()) u.held.erase(at);
    if (u.held.empty()) u.any.store(false, std::memory_order_release);
}

std::optional<PreferenceValue> currentValue(const std::shared_ptr<PreferenceStore>& store,
                                            const std::string& key) {
    // Checking the held value first means that a store which cannot be read still yields it;
    // otherwise an exception from object() reaches the caller.
    if (auto held = unstoredValue(store, key)) return *held;
    return store->object(key);
}

}  // namespace velto::rt

namespace velto::rt::detail {

namespace {
bool isNumeric(const PreferenceValue& v) {
    return std::holds_alternative<bool>(v) || std::holds_alternative<std::int64_t>(v) ||
           std::holds_alternative<double>(v);
}
}  // namespace

// A missing or non-numeric value leaves `out` untouched and returns false, which makes the holder
// use its default.
bool readStored(const std::optional<PreferenceValue>& v, bool& out) {
    if (!v || !isNumeric(*v)) return false;
    out = coerceBool(v);
    return true;
}

bool readStored(const std::optional<PreferenceValue>& v, std::int64_t& out) {
    if (!v || !isNumeric(*v)) return false;
    out = coerceInteger(v);
    return true;
}

bool readStored(const std::optional<PreferenceValue>& v, double& out) {
    if (!v || !isNumeric(*v)) return false;
    out = coerceDouble(v);
    return true;
}

bool readStored(const std::optional<PreferenceValue>& v, std::string& out) {
    if (!v) return false;
    // Numbers are not turned into text: a stored integer 5 makes a string holder read its default.
    if (auto* s = std::get_if<std::string>(&*v)) {
        out = *s;
        return true;
    }
    return false;
}

void reportStorageFailure(const char* what, const std::string& key, const std::exception& e) {
    static Logger logger("velto.runtime", "AppStorage");
    logger.error(std::string("Could not ") + what + " the setting \"" + key + "\": " + describe(e));
}

}  // namespace velto::rt::detail
