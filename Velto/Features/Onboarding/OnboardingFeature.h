#pragma once

#include <string>
#include <variant>

#include "runtime/AppStorage.h"
#include "runtime/Effect.h"

namespace velto {

// The first-launch onboarding. Its steps and views are not built yet; the reducer does nothing.
struct OnboardingFeature {
    struct State {
        rt::AppStorage<bool> hasCompletedOnboarding{"hasCompletedOnboarding", false};
        rt::AppStorage<std::string> selectedModelID{"selectedModelID", ""};
        friend bool operator==(const State&, const State&) = default;
    };

    struct onAppear {
        friend bool operator==(const onAppear&, const onAppear&) = default;
    };
    using Action = std::variant<onAppear>;

    rt::Effect<Action> reduce(State&, const Action&) const { return {}; }
};

}  // namespace velto
