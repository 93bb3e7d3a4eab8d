/*
 * Wraps the changelog service in callbacks that read its state on the main actor and hand out
 * converted copies. forService builds the getters, the fetch and two streams; the streams come
 * from poll, which turns repeated reads into a value per change. liveValue binds this to the
 * shared service and clock, while the test and preview values need no service.
 */
#include "Velto/System/ChangelogClient.h"

#include "runtime/MainActor.h"
#include "runtime/Task.h"

namespace velto {
namespace {

std::vector<ChangelogEntryData> converted(const std::vector<ChangelogEntry>& entries) {
    std::vector<ChangelogEntryData> out;
    out.reserve(entries.size());
    // Keeps the order and number of the entries.
    for (auto& e : entries) out.push_back(ChangelogEntryData::from(e));
    return out;
}

// Turns a property of the service into a stream: the present value at once, then, every
// `period` of the clock, the value when `key` of it differs from the last one yielded. The
// polling task ends with the stream.
template <class T, class Read, class Key>
rt::AsyncStream<T> poll(std::shared_ptr<rt::Clock> clock, double period, Read read, Key key) {
    auto [stream, continuation] = rt::AsyncStream<T>::makeStream();
    T first = rt::onMainActor(read);
    // Taken before the value is moved into the stream, so the loop compares against exactly what
    // was yielded first.
    auto last = key(first);
    continuation.yield(std::move(first));
    auto task = rt::Task::detached([clock, period, read, key, last, continuation]() mutable {
        while (!rt::Task::isCancelled()) {
            try {
                clock->sleep(rt::seconds(period));
            } catch (const rt::CancellationError&) {
                // Cancellation during the wait ends the loop here; the loop condition catches it
                // at other moments.
                break;
            }
            T value = rt::onMainActor(read);
            auto now = key(value);
            // With keys 0, 0, 5, 5 the stream yields twice: the initial value and the first one
            // with key 5.
            if (now == last) continue;
            last = now;
            continuation.yield(std::move(value));
        }
    });
    // Registered after the task starts because the handler captures it; without it the polling
    // would go on after the stream has ended.
    continuation.onTermination([task](rt::StreamTermination) { task.cancel(); });
    return stream;
}

}  // namespace

ChangelogClient ChangelogClient::forService(std::function<ChangelogService&()> service,
                                            std::shared_ptr<rt::Clock> clock) {
    ChangelogClient c;
    // The service is looked up on each call, on the main actor, not when the client is built.
    c.getEntries = [service] {
        return rt::onMainActor([&] { return converted(service().entries()); });
    };
    c.isLoading = [service] { return rt::onMainActor([&] { return service().isLoading(); }); };
    // The fetch hands its state to the main thread itself; its request runs on this task.
    c.fetchChangelog = [service] { rt::onMainActor([&] { return &service(); })->fetchChangelog(); };
    c.observeEntries = [service, clock] {
        // The key is the number of entries, so a list is yielded again when its length changes.
        return poll<std::vector<ChangelogEntryData>>(
            clock, entriesPollInterval, [service] { return converted(service().entries()); },
            [](const std::vector<ChangelogEntryData>& list) { return list.size(); });
    };
    c.observeLoadingState = [service, clock] {
        return poll<bool>(
            clock, loadingPollInterval, [service] { return service().isLoading(); },
            [](bool flag) { return flag; });
    };
    return c;
}

ChangelogClient ChangelogClient::liveValue() {
    return forService([]() -> ChangelogService& { return ChangelogService::shared(); },
                      rt::ContinuousClock::shared());
}

ChangelogClient ChangelogClient::previewValue() {
    // Only the entries differ from the test client; nothing is loading and both streams are
    // finished.
    auto c = testValue();
    c.getEntries = [] {
        return std::vector<ChangelogEntryData>{
            {"Jan 2026", "Version 1.5", "New streaming transcription feature"},
            {"Dec 2025", "Version 1.4", "Added custom modes support"},
        };
    };
    return c;
}

ChangelogClient ChangelogClient::testValue() {
    ChangelogClient c;
    c.getEntries = [] { return std::vector<ChangelogEntryData>{}; };
    c.isLoading = [] { return false; };
    c.fetchChangelog = [] {};
    // A finished stream lets a consumer's loop end at once instead of waiting for a value.
    c.observeEntries = [] { return rt::AsyncStream<std::vector<ChangelogEntryData>>::finished(); };
    c.observeLoadingState = [] { return rt::AsyncStream<bool>::finished(); };
    return c;
}

}  // namespace velto
