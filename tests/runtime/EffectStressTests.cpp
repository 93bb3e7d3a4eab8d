// Many effects started at once while the main executor and the task threads are busy: every one
// starts, and every action it sends is reduced.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "runtime/Store.h"

using namespace velto::rt;

namespace {

constexpr int kEffects = 400;

struct StressFeature {
    struct State {
        std::vector<int> began = std::vector<int>(kEffects), ended = std::vector<int>(kEffects);
        int endedCount = 0;
        bool operator==(const State&) const = default;
    };
    struct start {
        int i;
    };
    struct began {
        int i;
    };
    struct ended {
        int i;
    };
    using Action = std::variant<start, began, ended>;

    // Each form that starts an effect: on a task, after another effect on the thread that ended
    // it, on the main thread, and merged; each under a cancellation id of its own.
    Effect<Action> reduce(State& state, Action&& action) {
        return std::visit(
            overloaded{
                [&](const start& a) -> Effect<Action> {
                    const int i = a.i;
                    auto body = [i](Send<Action> send) {
                        send(began{i});
                        send(ended{i});
                    };
                    Effect<Action> effect;
                    switch (i % 4) {
                        case 0: effect = Effect<Action>::run(body); break;
                        case 1:
                            effect = Effect<Action>::concatenate(
                                Effect<Action>::run([](Send<Action>) {}), Effect<Action>::run(body));
                            break;
                        case 2: effect = Effect<Action>::runOnMain(body); break;
                        default:
                            effect = Effect<Action>::merge(Effect<Action>::run(body),
                                                           Effect<Action>::none());
                    }
                    return effect.cancellable("stress." + std::to_string(i), true);
                },
                [&](const began& a) -> Effect<Action> {
                    ++state.began[a.i];
                    return {};
                },
                [&](const ended& a) -> Effect<Action> {
                    ++state.ended[a.i];
                    ++state.endedCount;
                    return {};
                },
            },
            action);
    }
};

}  // namespace

TEST(EffectStressTests, EveryEffectStartedUnderLoadRunsAndItsSendsAreReduced) {
    ManualMainExecutor main;
    Store<StressFeature> store(StressFeature::State{}, {}, &main);
    std::atomic<bool> stop = false;
    // Load: closures flooding the main executor, and tasks that hold threads for a while.
    std::vector<std::thread> load;
    std::atomic<int> queued = 0;
    for (int t = 0; t < 2; ++t)
        load.emplace_back([&] {
            while (!stop) {
                if (queued.load() >= 256) {
                    std::this_thread::yield();
                    continue;
                }
                ++queued;
                main.post([&] { --queued; });
            }
        });
    load.emplace_back([&] {
        while (!stop) {
            std::vector<TaskHandle<void>> tasks;
            for (int k = 0; k < 16; ++k)
                tasks.push_back(Task::detached([] { std::this_thread::yield(); }));
            for (auto& t : tasks) t.join();
        }
    });
    // Starts sent from the main thread and from others, as shortcuts and services send them.
    std::vector<std::thread> senders;
    for (int s = 0; s < 4; ++s)
        senders.emplace_back([&, s] {
            for (int i = s; i < kEffects; i += 8) store.send(StressFeature::start{i});
        });
    for (int i = 4; i < kEffects; i += 8)
        for (int k = 0; k < 4 && i + k < kEffects; ++k) store.send(StressFeature::start{i + k});
    // The main thread turns until every effect ended (real time only as a safety net).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (store.state().endedCount < kEffects && std::chrono::steady_clock::now() < deadline)
        if (!main.runOne()) std::this_thread::yield();
    const bool all = store.state().endedCount == kEffects;
    stop = true;
    for (auto& t : senders) t.join();
    for (auto& t : load) t.join();
    main.drain();
    EXPECT_TRUE(all) << store.state().endedCount << " of " << kEffects << " effects ended";
    for (int i = 0; i < kEffects; ++i) {
        EXPECT_EQ(store.state().began[i], 1) << i;
        EXPECT_EQ(store.state().ended[i], 1) << i;
    }
}
