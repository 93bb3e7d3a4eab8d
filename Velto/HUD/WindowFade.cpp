/*
 * Drives a window's opacity from a clock-based alpha, with a repeating timer that runs only during
 * a fade on a compositing display.
 */
#include "Velto/HUD/WindowFade.h"

namespace velto {

WindowFade::WindowFade(QWidget& window, rt::MainExecutor& executor, double alpha)
    : window_(&window), executor_(&executor), alpha_(alpha) {}

WindowFade::~WindowFade() {
    *alive_ = false;
    stopSteps();
}

void WindowFade::set(double alpha) {
    stopSteps();
    alpha_.set(alpha);
    apply();
}

void WindowFade::fade(double alpha, double duration, AlphaFade::Curve curve) {
    stopSteps();
    alpha_.fade(alpha, duration, curve, executor_->clock().now());
    // Without compositing this already sets the target, so no timer is needed.
    apply();
    if (!compositing_) return;
    std::weak_ptr<bool> alive = alive_;
    steps_ = executor_->scheduleRepeating(rt::seconds(1.0 / 60), [this, alive] {
        if (auto a = alive.lock(); !a || !*a) return;
        apply();
        // Checked after applying, so the last step still sets the final alpha.
        if (!alpha_.isFading(executor_->clock().now()) && steps_) steps_->cancel();
    });
}

void WindowFade::apply() {
    window_->setWindowOpacity(compositing_ ? value() : alpha_.target());
}

void WindowFade::stopSteps() {
    if (steps_) steps_->cancel();
    steps_.reset();
}

}  // namespace velto
