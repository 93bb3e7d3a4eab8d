#include "Velto/Windows/Onboarding/FirstLaunchView.h"

#include <QVBoxLayout>

#include "Velto/Windows/Onboarding/OnboardingControls.h"
#include "runtime/MainExecutor.h"

namespace velto {

using Feature = OnboardingFeature;
using Step = Feature::OnboardingStep;

FirstLaunchView::FirstLaunchView(OnboardingPageContext context, std::function<void()> onComplete,
                                 QWidget* parent)
    : QWidget(parent), context_(std::move(context)), onComplete_(std::move(onComplete)) {
    setFixedSize(480, 560);
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(24, 24, 24, 24);
    column_->setSpacing(0);
    progress_ = new OnboardingProgressIndicator(0, 7);
    column_->addSpacing(16);
    column_->addWidget(progress_, 0, Qt::AlignHCenter);
    column_->addSpacing(16);
    shownStep_ = context_.store.state().currentStep();
    page_ = makeStepView(shownStep_, context_, [this] { complete(); });
    column_->insertWidget(0, page_.get(), 1);
    // The stored progress is part of the state: a change of it is a change the store reports.
    subscription_ = context_.store.observe([this](const Feature::State&) { render(); });
    render();
}

FirstLaunchView::~FirstLaunchView() {
    *alive_ = false;
    subscription_ = {};
}

void FirstLaunchView::showEvent(QShowEvent*) {
    // Each appearance tells the store; onboarding completed from here on closes the window,
    // whichever action completed it.
    completeWhenShown_ = !context_.store.state().settings.isComplete;
    context_.store.send(Feature::onAppear{});
    if (page_) page_->appeared();
}

namespace {

// The first control of `page` that Tab would reach.
void focusFirstControl(QWidget& page) {
    for (QWidget* w = page.nextInFocusChain(); w && w != &page; w = w->nextInFocusChain()) {
        if (!page.isAncestorOf(w)) continue;
        if ((w->focusPolicy() & Qt::TabFocus) && w->isEnabled() && w->isVisibleTo(&page)) {
            w->setFocus(Qt::TabFocusReason);
            return;
        }
    }
}

}  // namespace

void FirstLaunchView::render() {
    const auto& state = context_.store.state();
    const Step step = state.currentStep();
    if (step != shownStep_ || !page_) {
        // The focus was on the page that goes (its button moved the walk on): it moves to the
        // new page, where it would go to no widget at all, and a screen reader read nothing.
        QWidget* focused = focusWidget();
        const bool hadFocus = page_ && focused && page_->isAncestorOf(focused);
        // The old page goes first, and with it any timed step it had scheduled.
        page_.reset();
        shownStep_ = step;
        page_ = makeStepView(step, context_, [this] { complete(); });
        column_->insertWidget(0, page_.get(), 1);
        page_->show();
        if (hadFocus) focusFirstControl(*page_);
        // Outside the reduction that changed the step, so its sends are reduced at once.
        auto executor = context_.executor ? context_.executor : rt::MainExecutor::shared();
        std::weak_ptr<bool> alive = alive_;
        OnboardingStepView* page = page_.get();
        executor->post([this, alive, page] {
            if (alive.lock() && *alive.lock() && page_.get() == page) page_->appeared();
        });
    }
    progress_->setVisible(step != Step::complete);
    progress_->setCurrentStep(static_cast<int>(Feature::rawValue(step)));
    page_->render(state);
    if (completeWhenShown_ && state.settings.isComplete && !completed_) {
        auto executor = context_.executor ? context_.executor : rt::MainExecutor::shared();
        std::weak_ptr<bool> alive = alive_;
        executor->post([this, alive] {
            if (auto a = alive.lock(); a && *a) complete();
        });
    }
}

void FirstLaunchView::complete() {
    if (completed_) return;
    completed_ = true;
    if (onComplete_) onComplete_();
}

}  // namespace velto
