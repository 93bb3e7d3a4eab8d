#pragma once

#include <QWidget>
#include <memory>

#include "Velto/HUD/HudMotion.h"
#include "runtime/MainExecutor.h"

namespace velto {

// A window's alpha, faded on the executor's clock. While a fade runs on a compositing display
// the window's opacity follows it at display rate; without a compositor there is no
// translucency to show, so the window takes the fade's target at once. Main thread only.
class WindowFade {
public:
    WindowFade(QWidget& window, rt::MainExecutor& executor, double alpha);
    ~WindowFade();
    WindowFade(const WindowFade&) = delete;
    WindowFade& operator=(const WindowFade&) = delete;

    void setCompositing(bool compositing) { compositing_ = compositing; }
    // At `alpha` at once; a running fade stops.
    void set(double alpha);
    // From the value now to `alpha` in `duration` seconds along `curve`.
    void fade(double alpha, double duration, AlphaFade::Curve curve);
    // The alpha at this moment of the executor's clock.
    double value() const { return alpha_.value(executor_->clock().now()); }

private:
    void apply();
    void stopSteps();

    QWidget* window_;
    rt::MainExecutor* executor_;
    AlphaFade alpha_;
    bool compositing_ = false;
    std::shared_ptr<rt::TimerHandle> steps_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velto
