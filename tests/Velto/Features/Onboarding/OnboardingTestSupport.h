/*
 * Lets tests run the onboarding feature against clients that record what they are asked and answer
 * from plain fields. A test builds its store through the fixture, which installs the spies into
 * the store's dependencies; actions sent to that store then reach the spies' closures. The
 * closures append to one mutex-guarded log and keep the sending end of each stream they hand out,
 * so the test can feed or end it later. Streams are finished before the store is, and the spies
 * must outlive every client call.
 */
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Velto/Audio/AudioClient.h"
#include "Velto/Features/Onboarding/OnboardingFeature.h"
#include "Velto/Services/Auth/AuthClient.h"
#include "Velto/Services/Transcription/ModelClient.h"
#include "Velto/System/PermissionsClient.h"
#include "runtime/AsyncStream.h"
#include "runtime/Dependencies.h"
#include "runtime/PreferenceStore.h"
#include "runtime/TestStore.h"

namespace velto::testing {

// Spy clients of the onboarding feature: calls are logged in order, results are the fields
// below, and every observed account stream is one the test feeds.
struct OnboardingSpies {
    // What a spy client was asked, in order.
    enum class Call {
        requestMicrophonePermission,
        requestAccessibilityPermission,
        openMicrophoneSettings,
        openAccessibilitySettings,
        signInWithGitHub,
        signInWithGoogle,
        observeAuthState,
        startRecording,
        cancelRecording,
    };
    // Guards `calls`, `authFeeds` and `captures`. The result fields are read without it, so set
    // them before sending the action that reads them.
    std::mutex mutex;
    std::vector<Call> calls;

    // A request only returns its configured answer and leaves these flags alone. With the
    // defaults, a microphone request returns true while `hasMicrophonePermission` still says
    // false, until the test sets `microphone` itself.
    bool microphone = false;
    bool microphoneRequestGrants = true;
    bool accessibility = false;
    bool accessibilityRequestTrusts = false;
    std::optional<std::exception_ptr> signInError;
    AuthState current;  // what getCurrentState answers
    std::vector<rt::AsyncStream<AuthState>::Continuation> authFeeds;
    // The trial captures: each start throws this, or answers a stream holding these events,
    // finished after them when `captureEnds`.
    std::optional<std::exception_ptr> recordingError;
    std::vector<AudioEvent> captureEvents;
    bool captureEnds = false;
    std::vector<AudioEventStream::Continuation> captures;

    void log(Call call) {
        std::lock_guard lock(mutex);
        calls.push_back(call);
    }
    std::vector<Call> all() {
        std::lock_guard lock(mutex);
        return calls;
    }
    // Streams are numbered in the order they were observed. `at` throws when the feature has not
    // observed that many yet, so let the observing effect run first.
    rt::AsyncStream<AuthState>::Continuation feed(std::size_t i) {
        std::lock_guard lock(mutex);
        return authFeeds.at(i);
    }
    void finishStreams() {
        std::lock_guard lock(mutex);
        for (auto& f : authFeeds) f.finish();
        for (auto& c : captures) c.finish();
    }

    // The closures hold a weak pointer, so the clients do not keep the spies alive. Each call
    // dereferences the locked pointer directly, which makes a living `self` a precondition of
    // every client call.
    void install(rt::DependencyValues& d, const std::shared_ptr<OnboardingSpies>& self) {
        std::weak_ptr<OnboardingSpies> weak = self;
        auto spy = [weak] { return weak.lock(); };

        PermissionsClient p = PermissionsClient::testValue();
        p.hasMicrophonePermission = [spy] { return spy()->microphone; };
        p.requestMicrophonePermission = [spy] {
            spy()->log(Call::requestMicrophonePermission);
            return spy()->microphoneRequestGrants;
        };
        p.hasAccessibilityPermission = [spy] { return spy()->accessibility; };
        p.requestAccessibilityPermission = [spy] {
            spy()->log(Call::requestAccessibilityPermission);
            return spy()->accessibilityRequestTrusts;
        };
        p.openMicrophoneSettings = [spy] { spy()->log(Call::openMicrophoneSettings); };
        p.openAccessibilitySettings = [spy] { spy()->log(Call::openAccessibilitySettings); };
        d.set<PermissionsClient>(p);

        AuthClient a = AuthClient::testValue();
        // Builds one closure per provider. The call is logged before the error is thrown, so a
        // failed sign-in still shows in the log.
        auto signIn = [spy](Call call) {
            return [spy, call] {
                auto s = spy();
                s->log(call);
                if (s->signInError) std::rethrow_exception(*s->signInError);
            };
        };
        a.signInWithGitHub = signIn(Call::signInWithGitHub);
        a.signInWithGoogle = signIn(Call::signInWithGoogle);
        a.getCurrentState = [spy] { return spy()->current; };
        a.observeAuthState = [spy] {
            auto s = spy();
            s->log(Call::observeAuthState);
            auto [stream, continuation] = rt::AsyncStream<AuthState>::makeStream();
            // Taken only after `log` has returned: `log` locks the same non-recursive mutex.
            std::lock_guard lock(s->mutex);
            s->authFeeds.push_back(continuation);
            return stream;
        };
        d.set<AuthClient>(a);
        d.set<ModelClient>(ModelClient::testValue());

        AudioClient audio = AudioClient::testValue();
        audio.startRecording = [spy] {
            auto s = spy();
            s->log(Call::startRecording);
            if (s->recordingError) std::rethrow_exception(*s->recordingError);
            auto [stream, continuation] = AudioEventStream::makeStream();
            // The events go in before the stream is returned, so they precede whatever the test
            // later yields through `captures`.
            for (const auto& event : s->captureEvents) continuation.yield(event);
            if (s->captureEnds) continuation.finish();
            std::lock_guard lock(s->mutex);
            s->captures.push_back(continuation);
            // A structured binding is not moved implicitly on return, hence the explicit move.
            return std::move(stream);
        };
        audio.cancelRecording = [spy] { spy()->log(Call::cancelRecording); };
        d.set<AudioClient>(audio);
    }
};

struct OnboardingTest : ::testing::Test {
    using Feature = OnboardingFeature;
    using S = Feature::State;
    using Step = Feature::OnboardingStep;
    using Store = rt::TestStore<Feature>;
    // Declared before `store` so that it is destroyed after it; the store's clients can then still
    // lock their weak pointers while the store goes away.
    std::shared_ptr<OnboardingSpies> spies = std::make_shared<OnboardingSpies>();
    std::unique_ptr<Store> store;

    Store& make(S state = {}) {
        store = std::make_unique<Store>(
            std::move(state), [this](rt::DependencyValues& d) { spies->install(d, spies); });
        return *store;
    }
    // The streams end first, so that effects still iterating over them can complete before the
    // store is asked to finish.
    void finish() {
        spies->finishStreams();
        store->finish();
    }
    static std::shared_ptr<rt::PreferenceStore> defaults() { return rt::defaultAppStorage(); }
    static void storeStep(std::int64_t raw) {
        defaults()->set("onboardingCurrentStep", rt::PreferenceValue(raw));
    }
    // Reads the step through a newly built state instead of the raw preference, so it goes the way
    // the feature's own settings do.
    static std::int64_t storedStep() { return S{}.settings.currentStepRaw; }
    // A missing key, a stored false and a value of another type all give false.
    static bool storedBool(const char* key) {
        auto v = defaults()->object(key);
        return v && *v == rt::PreferenceValue(true);
    }
};

}  // namespace velto::testing
