/*
 * Binds single reads, batched writes and a stream of changed keys to one preference store. The
 * callables share nothing but the way they find that store, so copies of a client are
 * interchangeable. Failures of reading or storing are logged here and do not reach the feature.
 */
#include "Velto/System/SettingsClient.h"

#include <exception>

#include "runtime/AppStorage.h"
#include "runtime/Error.h"
#include "runtime/Logger.h"

namespace velto {

namespace {
const rt::Logger& logger() {
    static const rt::Logger log("velto", "Settings");
    return log;
}
}  // namespace

SettingsClient SettingsClient::over(std::shared_ptr<rt::PreferenceStore> fixed) {
    auto store = [fixed] { return fixed ? fixed : rt::defaultAppStorage(); };
    SettingsClient c;
    // A store that cannot be read reads as the defaults: settings never take a feature down.
    c.object = [store](const std::string& key) -> std::optional<rt::PreferenceValue> {
        try {
            return rt::currentValue(store(), key);
        } catch (const std::exception& e) {
            logger().error("Could not read the setting \"" + key + "\": " + rt::describe(e));
            return std::nullopt;
        }
    };
    // A batch the store cannot take (a full disk) is held for the run, read as if stored.
    c.write = [store](const std::vector<SettingsWrite>& writes) {
        // Looked up once per batch: the transaction, the hold and the forget below must concern
        // the same store, and a second lookup could find another default.
        const auto s = store();
        try {
            s->transaction([&](rt::PreferenceStore& t) {
                for (const auto& w : writes) {
                    if (w.value)
                        t.set(w.key, *w.value);
                    else
                        t.remove(w.key);
                }
            });
        } catch (const std::exception& e) {
            logger().error("Could not store " + std::to_string(writes.size()) +
                           " setting(s), first \"" + (writes.empty() ? "" : writes.front().key) +
                           "\": " + rt::describe(e));
            for (const auto& w : writes) rt::holdUnstored(s, w.key, w.value);
            return;
        }
        // The batch is stored, so values held for these keys after an earlier failed write are
        // obsolete and must not stand in for the new ones.
        for (const auto& w : writes) rt::forgetUnstored(s, w.key);
    };
    c.changes = [store] {
        auto [stream, continuation] = rt::AsyncStream<std::string>::makeStream();
        // Shared so that the termination handler can keep the subscription after this function
        // returns; the handler empties it when the stream ends, which stops the observing.
        auto subscription = std::make_shared<rt::Subscription>(store()->observe(
            "", [continuation](const std::string& key) { continuation.yield(key); }));
        continuation.onTermination([subscription](rt::StreamTermination) { *subscription = {}; });
        return stream;
    };
    return c;
}

SettingsClient SettingsClient::testValue() {
    auto c = over(nullptr);
    // A finished stream ends a consumer's loop at its first next(), so an effect that follows
    // settings completes after its initial load instead of waiting.
    c.changes = [] { return rt::AsyncStream<std::string>::finished(); };
    return c;
}

}  // namespace velto
