#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "Velto/Windows/Onboarding/FirstLaunchView.h"
#include "VeltoCore/DesignSystem/DesignColor.h"

namespace velto {

namespace rt {
class DependencyValues;
template <class Feature>
class Store;
}  // namespace rt

// The "Welcome to Velto" window. It shows the walk-through over the root store's onboarding
// child when there is one, else over a store of its own; both read the same persisted step.
// Once onboarding is completed (the feature stores "hasCompletedOnboarding") the window closes.
// Closing ends the own store's effects (the account observation), and the store stays until
// they have ended. The pages that show the recording shortcut follow its changes.
class OnboardingWindow : public QWidget {
public:
    struct Options {
        rt::MainExecutor* executor = nullptr;
        // The recording shortcut's keycaps as configured now, and its changes: `changed` is
        // called on the main thread after each, until the subscription ends.
        std::function<std::vector<KeyCapText>()> shortcutKeys;
        std::function<rt::Subscription(std::function<void()> changed)> shortcutChanges;
        std::function<void(std::function<void(bool)>)> relaunch;
        std::function<void()> quit;
        std::function<void()> onClosed;
        // The dependencies of a store of its own.
        std::function<void(rt::DependencyValues&)> prepare;
    };

    static constexpr const char* windowTitleText = "Welcome to Velto";

    // `scoped` gives the root store's onboarding child while the root presents one.
    OnboardingWindow(std::function<std::optional<OnboardingStore>()> scoped, Options options,
                     QWidget* parent = nullptr);
    ~OnboardingWindow() override;

    FirstLaunchView* content() const { return content_.get(); }
    // Whether the window (still) runs a store of its own.
    bool ownsStore() const { return static_cast<bool>(own_); }

protected:
    void showEvent(QShowEvent*) override;
    void paintEvent(QPaintEvent*) override;
    void closeEvent(QCloseEvent*) override;
    void keyPressEvent(QKeyEvent*) override;

private:
    // The content over the root's child or a new store of its own; made again on each showing
    // after a close, since closing ended the store's effects for good.
    void build();
    void endOwnEffects();
    rt::MainExecutor& executor() const;

    std::function<std::optional<OnboardingStore>()> scoped_;

    Options options_;
    std::unique_ptr<rt::Store<OnboardingFeature>> own_;
    std::unique_ptr<FirstLaunchView> content_;
    QLayout* layout_;
    rt::Subscription shortcutChanges_;
    std::optional<core::Appearance> drawnIn_;  // see followAppearance
};

}  // namespace velto
