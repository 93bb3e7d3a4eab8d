#include "Velto/Windows/Onboarding/OnboardingWindow.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>
#include <chrono>

#include "Velto/DesignSystem/Appearance.h"
#include "Velto/DesignSystem/ScreenPlacement.h"
#include "Velto/DesignSystem/Theme.h"
#include "Velto/DesignSystem/TokenColors.h"
#include "runtime/Dependencies.h"
#include "runtime/MainExecutor.h"
#include "runtime/Store.h"

namespace velto {

OnboardingWindow::OnboardingWindow(std::function<std::optional<OnboardingStore>()> scoped,
                                   Options options, QWidget* parent)
    : QWidget(parent), scoped_(std::move(scoped)), options_(std::move(options)) {
    setWindowTitle(windowTitleText);
    setAttribute(Qt::WA_StyledBackground);
    setFixedSize(480, 560);
    // On a display lower than the window it is made to fit and its pages scroll.
    layout_ = new QVBoxLayout(screen_placement::scrollingBody(*this));
    layout_->setContentsMargins(0, 0, 0, 0);
    build();
    drawnIn_ = AppearanceResolver::current();  // built in it: the first paint restyles nothing
    if (options_.shortcutChanges)
        // A change told after the window went finds nothing to update.
        shortcutChanges_ = options_.shortcutChanges([window = QPointer<OnboardingWindow>(this)] {
            if (window && window->content_) window->content_->shortcutChanged();
        });
}

void OnboardingWindow::build() {
    std::optional<OnboardingStore> scoped = scoped_ ? scoped_() : std::nullopt;
    if (!scoped) {
        // The first settings come from the client the feature then writes through.
        rt::DependencyValues values;
        if (options_.prepare) options_.prepare(values);
        auto initial =
            rt::DependencyValues::withValues(values, [] { return OnboardingFeature::State{}; });
        own_ = std::make_unique<rt::Store<OnboardingFeature>>(std::move(initial),
                                                              options_.prepare, &executor());
        scoped = own_->view();
    }
    OnboardingPageContext context{*scoped, options_.executor, options_.shortcutKeys,
                                  options_.relaunch, options_.quit};
    // Completion is stored by the feature, whichever action completed it.
    content_ = std::make_unique<FirstLaunchView>(std::move(context), [this] {
        // Closed on the next turn: the page that finished is still on the stack.
        executor().post([window = QPointer<OnboardingWindow>(this)] {
            if (window) window->close();
        });
    });
    layout_->addWidget(content_.get());
}

rt::MainExecutor& OnboardingWindow::executor() const {
    return options_.executor ? *options_.executor : *rt::MainExecutor::shared();
}

// The window's own background in the current appearance, under the pages' themed texts, which
// take the appearance chosen while a page is shown.
void OnboardingWindow::paintEvent(QPaintEvent*) {
    followAppearance(*this, drawnIn_);
    QPainter p(this);
    p.fillRect(rect(), toQColor(Theme::System::windowBackground()));
}

void OnboardingWindow::showEvent(QShowEvent* event) {
    if (!content_) build();
    QWidget::showEvent(event);
}

OnboardingWindow::~OnboardingWindow() {
    // The page and its timers go before the store they send to.
    content_.reset();
    endOwnEffects();
}

namespace {
// Each look posts the next one and owns nothing but the store: when the executor goes first
// (the application quits), the pending look is dropped and the store with it.
void keepUntilEffectsEnd(rt::MainExecutor& executor,
                         std::shared_ptr<rt::Store<OnboardingFeature>> store) {
    if (!store->hasEffectsInFlight()) return;
    // Runs on this executor only, so the executor is there whenever the look runs.
    executor.postAfter(std::chrono::milliseconds(10), [&executor, store = std::move(store)] {
        keepUntilEffectsEnd(executor, store);
    });
}
}  // namespace

// A cancelled effect ends at its next wait (the observation's is its stream); the store is kept
// until then, checked on the main executor, which never waits for it.
void OnboardingWindow::endOwnEffects() {
    if (!own_) return;
    own_->cancelEffects();
    keepUntilEffectsEnd(executor(), std::move(own_));
}

void OnboardingWindow::closeEvent(QCloseEvent* event) {
    // The page and its timed steps go with the window, then the store's effects.
    content_.reset();
    endOwnEffects();
    QWidget::closeEvent(event);
    if (options_.onClosed) options_.onClosed();
}

// Return and Enter press the focused button, as in the desktop's dialogs: the pages' buttons
// take Space alone, and a person walking the pages by keyboard pressed Return to no effect.
void OnboardingWindow::keyPressEvent(QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    auto* focused = qobject_cast<QAbstractButton*>(focusWidget());
    if (enter && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier && focused && focused->isEnabled() &&
        focused->isVisibleTo(this) && isAncestorOf(focused)) {
        if (!event->isAutoRepeat()) focused->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

}  // namespace velto
