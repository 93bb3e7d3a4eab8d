#include "Velto/Features/Onboarding/OnboardingHandlers.h"

#include <algorithm>
#include <exception>
#include <variant>

#include "runtime/Error.h"
#include "runtime/Task.h"

namespace velto::onboarding {

E onCheckMicrophonePermission(State& s, const Clients& c) {
    s.hasMicrophonePermission = c.permissions.hasMicrophonePermission();
    return E::none();
}

E onRequestMicrophonePermission(const Clients& c) {
    return E::run([permissions = c.permissions](Send send) {
        send(Feature::microphonePermissionResult{permissions.requestMicrophonePermission()});
    });
}

// A later grant does not take back the message of an earlier refusal.
E onMicrophonePermissionResult(State& s, bool granted) {
    s.hasMicrophonePermission = granted;
    if (!granted) s.error = std::string(Feature::microphoneRequiredText);
    return E::none();
}

E onCheckAccessibilityPermission(State& s, const Clients& c) {
    s.hasAccessibilityPermission = c.permissions.hasAccessibilityPermission();
    return E::none();
}

E onRequestAccessibilityPermission(State& s, const Clients& c) {
    s.settings.accessibilityAttempted = true;
    const bool trusted = c.permissions.requestAccessibilityPermission();
    s.hasAccessibilityPermission = trusted;
    return E::send(Feature::accessibilityPermissionResult{trusted});
}

E onOpenMicrophoneSettings(const Clients& c) {
    return E::run([permissions = c.permissions](Send) { permissions.openMicrophoneSettings(); });
}

E onOpenAccessibilitySettings(const Clients& c) {
    return E::run(
        [permissions = c.permissions](Send) { permissions.openAccessibilitySettings(); });
}

namespace {

// A short capture through the dictation's client: its levels go to the page until the trial has
// heard its seconds of audio, then the recording is thrown away. A stream that ends by itself
// was taken over (a dictation started), and is left to its new owner.
void runMicrophoneTest(const AudioClient& audio, const Send& send) {
    std::optional<std::string> failure;
    try {
        auto stream = audio.startRecording();
        bool endedByItself = false;
        for (;;) {
            auto event = stream.next();
            if (!event) {
                endedByItself = !rt::Task::isCancelled();
                break;
            }
            if (auto* l = std::get_if<AudioEvent::levels>(&event->value)) {
                if (!l->values.empty())
                    send(Feature::microphoneTestLevelChanged{
                        *std::max_element(l->values.begin(), l->values.end())});
            } else if (auto* d = std::get_if<AudioEvent::duration>(&event->value)) {
                if (d->seconds >= Feature::microphoneTestSeconds) break;
            } else if (auto* e = std::get_if<AudioEvent::error>(&event->value)) {
                failure = e->message;
                break;
            }
        }
        if (!endedByItself) audio.cancelRecording();
    } catch (const rt::CancellationError&) {
        throw;
    } catch (const std::exception& e) {
        failure = rt::describe(e);
    }
    send(Feature::microphoneTestFinished{failure});
}

}  // namespace

E onTestMicrophone(State& s, const Clients& c) {
    if (s.isTestingMicrophone) return E::none();
    s.isTestingMicrophone = true;
    s.microphoneTestLevel = 0;
    s.microphoneTestPeak = 0.0;
    s.microphoneTestError.reset();
    return E::run([audio = c.audioClient](Send send) { runMicrophoneTest(audio, send); })
        .cancellable(std::string(Feature::microphoneTestID), true);
}

E onMicrophoneTestLevel(State& s, double level) {
    if (!s.isTestingMicrophone) return E::none();
    s.microphoneTestLevel = level;
    s.microphoneTestPeak = std::max(s.microphoneTestPeak.value_or(0.0), level);
    return E::none();
}

E onMicrophoneTestFinished(State& s, const std::optional<std::string>& error) {
    s.isTestingMicrophone = false;
    s.microphoneTestLevel = 0;
    s.microphoneTestError = error;
    return E::none();
}

// A trial cut short heard too little to judge: the meter and its caption go back to idle rather
// than keep the partial peak as if it were a result. A finished trial's verdict goes too: back
// on the page the microphone may be another one, or gone.
E endMicrophoneTest(State& s) {
    s.microphoneTestPeak.reset();
    s.microphoneTestError.reset();
    if (!s.isTestingMicrophone) return E::none();
    s.isTestingMicrophone = false;
    s.microphoneTestLevel = 0;
    return E::cancel(std::string(Feature::microphoneTestID));
}

}  // namespace velto::onboarding
