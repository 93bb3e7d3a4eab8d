/*
 * Builds the functions for starting vocabulary syncs and watching their state, over a service and
 * scheduler looked up at each call. State reads and sync runs go to the service on the caller's
 * thread; only starting the periodic sync moves to the main thread. Observing turns the service's
 * callbacks into a stream that opens with the current state and leaves out repeats.
 */
#include "Velto/Services/Modes/VocabularySyncClient.h"

#include <mutex>
#include <stdexcept>

#include "Velto/Services/Modes/ModesServices.h"
#include "runtime/MainActor.h"
#include "runtime/Subscription.h"

namespace velto {

namespace {

template <class F>
auto onMain(F&& fn) -> std::invoke_result_t<F> {
    return rt::onMainActor(std::forward<F>(fn));
}

}  // namespace

VocabularySyncClient VocabularySyncClient::forService(
    std::function<std::shared_ptr<VocabularySyncService>()> service,
    std::function<VocabularySyncScheduler&()> scheduler) {
    VocabularySyncClient c;
    c.getSyncState = [service] { return service()->syncState(); };
    c.getLastSyncDate = [service] { return service()->lastSyncDate(); };
    c.syncNow = [service] { service()->processPendingOperations(); };
    c.observeSyncState = [service] {
        auto [stream, continuation] = rt::AsyncStream<VocabSyncStateData>::makeStream();
        struct Holder {
            std::mutex mutex;
            std::optional<VocabSyncStateData> last;
            rt::Subscription subscription;
        };
        auto holder = std::make_shared<Holder>();
        auto s = service();
        {
            // Held while registering and sending the first state, so a change reported from
            // another thread waits and comes after it.
            std::lock_guard lock(holder->mutex);
            holder->subscription =
                s->observeSyncState([holder, continuation](const VocabSyncStateData& state) {
                    std::lock_guard lock(holder->mutex);
                    // Only neighbouring states are compared: after a first A, the reports A, B, B,
                    // A yield B and then A.
                    if (holder->last == state) return;
                    holder->last = state;
                    continuation.yield(state);
                });
            holder->last = s->syncState();
            continuation.yield(*holder->last);
        }
        continuation.onTermination([holder](rt::StreamTermination) {
            // Declared outside the locked block so that the subscription is destroyed after the
            // mutex is released, as a callback running at that moment needs the same mutex. Moving
            // it out also stops the holder and the callback that captures it from keeping each
            // other alive.
            rt::Subscription ended;
            {
                std::lock_guard lock(holder->mutex);
                ended = std::move(holder->subscription);
            }
        });
        return stream;
    };
    c.startPeriodicSync = [scheduler] { onMain([&] { scheduler().startPeriodicSync(); }); };
    c.performSync = [service] { service()->processPendingOperations(); };
    return c;
}

VocabularySyncClient VocabularySyncClient::liveValue() {
    auto services = [] {
        auto s = ModesServices::shared();
        if (!s) throw std::logic_error("The vocabulary sync is used before launch installed it");
        return s;
    };
    return forService(
        [services] {
            // The returned pointer aims at the service but shares ownership of the whole services
            // object, which therefore lives at least as long as the caller holds it.
            auto s = services();
            return std::shared_ptr<VocabularySyncService>(s, &s->vocabularySync());
        },
        [services]() -> VocabularySyncScheduler& {
            // The installed services live for the whole run of the application.
            return services()->vocabularyScheduler();
        });
}

VocabularySyncClient VocabularySyncClient::previewValue() {
    VocabularySyncClient c;
    c.getSyncState = [] { return VocabSyncStateData::idle(); };
    c.getLastSyncDate = [] { return std::optional(rt::Date::systemNow()); };
    c.syncNow = [] {};
    // The stream is already finished, so a reader's loop ends at once without seeing a state.
    c.observeSyncState = [] { return rt::AsyncStream<VocabSyncStateData>::finished(); };
    c.startPeriodicSync = [] {};
    c.performSync = [] {};
    return c;
}

VocabularySyncClient VocabularySyncClient::testValue() {
    auto c = previewValue();
    c.getLastSyncDate = [] { return std::optional<rt::Date>{}; };
    return c;
}

}  // namespace velto
