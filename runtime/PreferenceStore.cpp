/*
 * Reads loosely typed preference values as the type a caller wants, tells observers about changed
 * keys, and keeps a store in memory. The coercions never fail: a value that does not fit becomes
 * zero, false or no string. A change updates the map under the store's mutex and notifies after
 * unlocking, or, inside a transaction, queues its key until the outermost one commits. The
 * process-wide default store falls back to memory when none was installed.
 */
#include "runtime/PreferenceStore.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "runtime/Logger.h"
#include "runtime/Text.h"

namespace velto::rt {
namespace {

// The casts matter because isspace is undefined for negative char values, which bytes above 127
// can be.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Accepts text after the number; only a string with no number at its start gives nullopt. The copy
// supplies the terminating null the parser needs.
std::optional<double> parseNumber(std::string_view text) {
    text = trim(text);
    if (text.empty()) return std::nullopt;
    std::string s(text);
    char* end = nullptr;
    double d = text::parseCNumber(s.c_str(), &end);
    if (end == s.c_str()) return std::nullopt;
    return d;
}

// Reads the leading digits, so "12.7" gives 12. A leading plus sign or a value outside 64 bits
// gives nullopt, since from_chars rejects both.
std::optional<std::int64_t> parseInteger(std::string_view text) {
    text = trim(text);
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p == text.data()) return std::nullopt;
    return v;
}

}  // namespace

std::int64_t coerceInteger(const std::optional<PreferenceValue>& v) {
    if (!v) return 0;
    if (auto* i = std::get_if<std::int64_t>(&*v)) return *i;
    if (auto* b = std::get_if<bool>(&*v)) return *b ? 1 : 0;
    if (auto* d = std::get_if<double>(&*v)) {
        if (!std::isfinite(*d)) return 0;
        // The constant is 2^63, one more than INT64_MAX. Casting a double outside the range is
        // undefined, so such values are clamped first; the cast below then cuts toward zero, -2.9
        // to -2.
        if (*d >= 9.2233720368547758e18) return INT64_MAX;
        if (*d <= -9.2233720368547758e18) return INT64_MIN;
        return static_cast<std::int64_t>(*d);
    }
    if (auto* s = std::get_if<std::string>(&*v)) {
        if (auto i = parseInteger(*s)) return *i;
        // Reached when the text does not start with an integer that fits; going through double
        // lets an oversized number clamp to the limits.
        if (auto d = parseNumber(*s)) return coerceInteger(PreferenceValue(*d));
        return 0;
    }
    return 0;
}

bool coerceBool(const std::optional<PreferenceValue>& v) {
    if (!v) return false;
    if (auto* b = std::get_if<bool>(&*v)) return *b;
    if (auto* i = std::get_if<std::int64_t>(&*v)) return *i != 0;
    if (auto* d = std::get_if<double>(&*v)) return *d != 0.0;
    if (auto* s = std::get_if<std::string>(&*v)) {
        auto t = trim(*s);
        const auto lower = text::asciiLowercased(t);
        if (lower == "yes" || lower == "true") return true;
        // Skips one sign and the leading zeros, then asks for a nonzero digit: "007" and "-3" are
        // true, while "0", "abc" and "0.5" are false, the last because the scan stops at the
        // point.
        std::size_t i = 0;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        while (i < t.size() && t[i] == '0') ++i;
        return i < t.size() && t[i] >= '1' && t[i] <= '9';
    }
    return false;
}

double coerceDouble(const std::optional<PreferenceValue>& v) {
    if (!v) return 0;
    if (auto* d = std::get_if<double>(&*v)) return *d;
    // Integers beyond 2^53 may be rounded to the nearest double.
    if (auto* i = std::get_if<std::int64_t>(&*v)) return static_cast<double>(*i);
    if (auto* b = std::get_if<bool>(&*v)) return *b ? 1.0 : 0.0;
    if (auto* s = std::get_if<std::string>(&*v)) return parseNumber(*s).value_or(0.0);
    return 0;
}

// Bytes and string arrays have no text form and give nullopt, so a caller can tell them from an
// empty string.
std::optional<std::string> coerceString(const std::optional<PreferenceValue>& v) {
    if (!v) return std::nullopt;
    if (auto* s = std::get_if<std::string>(&*v)) return *s;
    if (auto* i = std::get_if<std::int64_t>(&*v)) return std::to_string(*i);
    if (auto* b = std::get_if<bool>(&*v)) return std::string(*b ? "1" : "0");
    if (auto* d = std::get_if<double>(&*v)) {
        char buf[64];
        // Writes the shortest text that reads back as the same double, so 0.5 gives "0.5" and 2.0
        // gives "2".
        auto [p, ec] = std::to_chars(buf, buf + sizeof buf, *d);
        return std::string(buf, ec == std::errc() ? p : buf);
    }
    return std::nullopt;
}

// Tells whether coerceInteger would keep the value unchanged, so 3.0 passes and 3.5 does not. A
// bool is not counted as an integer.
bool isExactInt64(const std::optional<PreferenceValue>& v) {
    if (!v) return false;
    if (std::holds_alternative<std::int64_t>(*v)) return true;
    if (auto* d = std::get_if<double>(&*v))
        return std::isfinite(*d) && std::trunc(*d) == *d && std::fabs(*d) < 9.2233720368547758e18;
    if (auto* s = std::get_if<std::string>(&*v)) {
        auto t = trim(*s);
        std::int64_t x;
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), x);
        // Unlike parseInteger, the whole trimmed text must be used: " 42 " passes, "42a" and "4.0"
        // do not.
        return ec == std::errc() && p == t.data() + t.size() && !t.empty();
    }
    return false;
}

// No coercion here: a value of another type reads as absent, just like a missing key.
std::optional<Bytes> PreferenceStore::data(std::string_view key) const {
    auto v = object(key);
    if (v)
        if (auto* b = std::get_if<Bytes>(&*v)) return *b;
    return std::nullopt;
}

std::optional<StringArray> PreferenceStore::stringArray(std::string_view key) const {
    auto v = object(key);
    if (v)
        if (auto* a = std::get_if<StringArray>(&*v)) return *a;
    return std::nullopt;
}

Subscription PreferenceObservers::add(std::string key, PreferenceStore::Observer observer) {
    std::lock_guard lock(*mutex_);
    auto id = next_++;
    (*entries_)[id] = Entry{std::move(key), std::move(observer)};
    // Weak pointers let the subscription outlive the observers; cancelling it then does nothing.
    std::weak_ptr<std::mutex> m = mutex_;
    std::weak_ptr<std::map<std::uint64_t, Entry>> e = entries_;
    return Subscription([m, e, id] {
        auto mm = m.lock();
        auto ee = e.lock();
        if (!mm || !ee) return;
        std::lock_guard lock(*mm);
        ee->erase(id);
    });
}

// Copies the matching observers and calls them unlocked, so one may add or drop subscriptions
// while running. An observer removed after the copy can still get this call. An entry with an
// empty key hears about all keys.
void PreferenceObservers::notify(const std::string& key) {
    std::vector<PreferenceStore::Observer> toCall;
    {
        std::lock_guard lock(*mutex_);
        for (auto& [id, entry] : *entries_)
            if (entry.key.empty() || entry.key == key) toCall.push_back(entry.fn);
    }
    for (auto& fn : toCall) fn(key);
}

std::optional<PreferenceValue> InMemoryPreferenceStore::object(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

void InMemoryPreferenceStore::set(std::string_view key, const PreferenceValue& value) {
    {
        std::lock_guard lock(mutex_);
        values_.insert_or_assign(std::string(key), value);
        // Inside a transaction the same thread already holds mutex_, so the mutex must allow it to
        // lock again. The key waits in the queue because the change may yet be rolled back.
        if (transactionDepth_ > 0) {
            pendingNotifications_.emplace_back(key);
            return;
        }
    }
    observers_.notify(std::string(key));
}

void InMemoryPreferenceStore::remove(std::string_view key) {
    {
        std::lock_guard lock(mutex_);
        auto it = values_.find(key);
        // Removing a missing key changes nothing and notifies nobody.
        if (it == values_.end()) return;
        values_.erase(it);
        if (transactionDepth_ > 0) {
            pendingNotifications_.emplace_back(key);
            return;
        }
    }
    observers_.notify(std::string(key));
}

std::vector<std::string> InMemoryPreferenceStore::keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto& [k, v] : values_) out.push_back(k);
    return out;
}

// Holds the mutex for the whole body, so other threads see either none or all of its changes,
// while the body reads its own writes. Calls may nest. The rollback copies the full map at each
// level, so the cost grows with the store's size.
void InMemoryPreferenceStore::transaction(const std::function<void(PreferenceStore&)>& body) {
    std::vector<std::string> notify;
    {
        std::lock_guard lock(mutex_);
        auto saved = values_;
        // Marks where this level's keys begin: if an outer body queued 2 and this one adds 3
        // before throwing, the list is cut back to 2.
        const auto pendingBefore = pendingNotifications_.size();
        ++transactionDepth_;
        try {
            body(*this);
        } catch (...) {
            // Undo this level only: an outer body that catches the error still commits its own.
            --transactionDepth_;
            values_ = std::move(saved);
            pendingNotifications_.resize(pendingBefore);
            throw;
        }
        // An inner level leaves its keys queued, since an outer one may still fail and undo them.
        if (--transactionDepth_ == 0) notify.swap(pendingNotifications_);
    }
    // Each key is reported once, in order of first change: a, b, a becomes a, b. This runs
    // unlocked so that observers can use the store.
    std::vector<std::string> once;
    for (auto& k : notify)
        if (std::find(once.begin(), once.end(), k) == once.end()) once.push_back(k);
    for (auto& k : once) observers_.notify(k);
}

Subscription InMemoryPreferenceStore::observe(std::string key, Observer observer) {
    return observers_.add(std::move(key), std::move(observer));
}

namespace {
std::mutex g_defaultMutex;
// Callers must hold g_defaultMutex while they use the returned reference.
std::shared_ptr<PreferenceStore>& defaultStore() {
    static std::shared_ptr<PreferenceStore> s;
    return s;
}
}  // namespace

std::shared_ptr<PreferenceStore> defaultAppStorage() {
    std::lock_guard lock(g_defaultMutex);
    auto& s = defaultStore();
    // Created under the lock, so threads that ask at the same time get the same store.
    if (!s) {
        static Logger logger("velto.runtime", "AppStorage");
        logger.notice("No standard preference store was installed; using memory.");
        s = std::make_shared<InMemoryPreferenceStore>();
    }
    return s;
}

// Callers that already took the default keep the old store, so install one before first use. A
// null store brings the memory fallback back on the next request.
void setDefaultAppStorage(std::shared_ptr<PreferenceStore> store) {
    std::lock_guard lock(g_defaultMutex);
    defaultStore() = std::move(store);
}

}  // namespace velto::rt
