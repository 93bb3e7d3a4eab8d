#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <utility>

#include "Velto/Features/Recording/RecordingFeature.h"
#include "runtime/PreferenceStore.h"
#include "runtime/TestStore.h"
#include "tests/Velto/Features/Recording/RecordingSpies.h"

namespace velto::testing {

// One dictation's test store over spy clients and settings of its own (a fresh in-memory
// preference store), so nothing one test or table row writes reaches the next. Non-exhaustive:
// the tests look at what the clients were asked and at the states that matter.
struct Harness {
    using Feature = RecordingFeature;

    std::shared_ptr<Spies> spies = std::make_shared<Spies>();
    RecordingSettings settings{std::make_shared<rt::InMemoryPreferenceStore>()};
    std::unique_ptr<rt::TestStore<Feature>> store;
    // Set before start: puts real clients in place of spies.
    std::function<void(rt::DependencyValues&)> overrides;

    Harness() = default;
    explicit Harness(Feature::State initial) { start(std::move(initial)); }
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;
    // Lets every blocked effect end before the store goes.
    ~Harness() {
        if (!store) return;
        spies->endAll();
        settle();
        store.reset();
    }

    // Builds the store over `initial`; settings may be written before or after.
    void start(Feature::State initial = {}) {
        store = std::make_unique<rt::TestStore<Feature>>(
            std::move(initial),
            [s = spies, overrides = overrides](rt::DependencyValues& d) {
                s->install(d, s);
                if (overrides) overrides(d);
            },
            [settings = settings] { return Feature(settings); });
        store->exhaustivity = rt::Exhaustivity::off;
    }

    const Feature::State& state() const { return store->state(); }
    // Reduces what effects have sent so far and lets running tasks rest.
    void settle() {
        store->settle();
        store->skipReceivedActions();
    }
    // Sends and checks the state change the action itself makes, then lets effects run.
    void send(const Feature::Action& action, rt::TestStore<Feature>::Mutation expected = {}) {
        store->send(action, std::move(expected));
        settle();
    }
    void advance(rt::Duration d) {
        store->advance(d);
        settle();
    }
    // Starts a dictation and lets capture and the streaming set-up report.
    void startDictation() {
        store->send(Feature::toggleRecording{});
        settle();
        ASSERT_TRUE(state().phase.is(core::RecordingPhase::Case::recording));
        ASSERT_FALSE(state().isStartingRecording);
    }
    void recordFor(double seconds) {
        spies->yield(AudioEvent{AudioEvent::duration{seconds}});
        settle();
    }
};

}  // namespace velto::testing
