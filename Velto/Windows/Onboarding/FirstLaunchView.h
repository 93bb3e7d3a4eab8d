#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "Velto/Windows/Onboarding/OnboardingSteps.h"
#include "runtime/Subscription.h"

class QVBoxLayout;

namespace velto {

class OnboardingProgressIndicator;

// The onboarding window's content: the page of the store's current step with the progress dots
// under it. It follows the stored step and decides nothing about navigation; it tells the store
// each time it is shown, and ends the flow through `onComplete` once onboarding completes.
class FirstLaunchView : public QWidget {
public:
    FirstLaunchView(OnboardingPageContext context, std::function<void()> onComplete,
                    QWidget* parent = nullptr);
    ~FirstLaunchView() override;

    OnboardingFeature::OnboardingStep shownStep() const { return shownStep_; }
    OnboardingStepView* page() const { return page_.get(); }
    OnboardingProgressIndicator* progress() const { return progress_; }
    const OnboardingStore& store() const { return context_.store; }
    // The recording shortcut changed: the page shown reads it again.
    void shortcutChanged() {
        if (page_) page_->shortcutChanged();
    }

protected:
    void showEvent(QShowEvent*) override;

private:
    // Follows the state: the page of a changed step, the progress, and the end of the flow
    // once onboarding completed after the view was shown (on the next turn of the executor).
    void render();
    // Runs `onComplete`, once.
    void complete();

    OnboardingPageContext context_;
    std::function<void()> onComplete_;
    rt::Subscription subscription_;
    QVBoxLayout* column_;
    std::unique_ptr<OnboardingStepView> page_;
    OnboardingProgressIndicator* progress_;
    OnboardingFeature::OnboardingStep shownStep_ = OnboardingFeature::OnboardingStep::welcome;
    bool completeWhenShown_ = false;
    bool completed_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velto
