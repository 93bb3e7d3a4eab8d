#include "Velto/Features/Onboarding/OnboardingHandlers.h"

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
    s.accessibilityAttempted.set(true);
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

}  // namespace velto::onboarding
