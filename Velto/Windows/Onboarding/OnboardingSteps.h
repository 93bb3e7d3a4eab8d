#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Velto/Features/Onboarding/OnboardingFeature.h"
#include "Velto/Windows/Onboarding/OnboardingControls.h"
#include "runtime/Clock.h"
#include "runtime/Store.h"

class QLabel;

namespace velto {

namespace rt {
class MainExecutor;
}
class VeltoButton;
class IconBadge;
class SocialSignInButton;

using OnboardingStore = rt::ScopedStore<OnboardingFeature::State, OnboardingFeature::Action>;

// What the pages need beyond the store.
struct OnboardingPageContext {
    OnboardingStore store;
    rt::MainExecutor* executor = nullptr;  // runs the timed steps on its clock
    // The keycaps of the recording shortcut as configured now: read by each page that shows
    // them when it is made and each time the shortcut changes.
    std::function<std::vector<KeyCapText>()> shortcutKeys;
    // Starts a new instance and answers later, on the main thread, whether it runs (it has
    // taken over); this one then quits.
    std::function<void(std::function<void(bool)> answer)> relaunch;
    std::function<void()> quit;
};

// One page of the walk-through. A page is made anew each time its step becomes current and
// destroyed when the step changes or the window closes, and its timed steps go with it.
class OnboardingStepView : public QWidget {
public:
    OnboardingStepView(OnboardingPageContext context, QWidget* parent = nullptr);
    ~OnboardingStepView() override;
    // Follows the store's state.
    virtual void render(const OnboardingFeature::State& state) = 0;
    // Called once after the page is shown and outside any reduction, so a send here is reduced
    // before it returns.
    virtual void appeared() {}
    // The recording shortcut changed: a page that shows it reads it again.
    virtual void shortcutChanged() {}
    // Whether a timed step is waiting.
    bool hasPendingTimer() const { return static_cast<bool>(timer_); }

protected:
    void send(OnboardingFeature::Action action) const { context_.store.send(std::move(action)); }
    std::vector<KeyCapText> shortcutKeys() const {
        return context_.shortcutKeys ? context_.shortcutKeys() : std::vector<KeyCapText>{};
    }
    const OnboardingFeature::State& state() const { return context_.store.state(); }
    // Runs `fn` after `delay` on the executor's clock unless the page goes first.
    void after(rt::Duration delay, std::function<void()> fn);
    QWidget* backRow();

    OnboardingPageContext context_;

private:
    std::shared_ptr<rt::TimerHandle> timer_;
};

// The page of a step.
std::unique_ptr<OnboardingStepView> makeStepView(OnboardingFeature::OnboardingStep step,
                                                 OnboardingPageContext context,
                                                 std::function<void()> onComplete);

// What the microphone page says of its trial capture: empty before the first.
QString microphoneTestCaption(const OnboardingFeature::State& state);

// The greeting after a sign-in: "Welcome, <name>!" or "You're signed in!".
QString signedInGreeting(const std::optional<std::string>& userName);

}  // namespace velto
