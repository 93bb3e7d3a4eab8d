#pragma once

#include <QWidget>
#include <memory>
#include <optional>
#include <vector>

#include "VeltoCore/DesignSystem/Animation.h"
#include "VeltoCore/DesignSystem/DesignColor.h"
#include "runtime/Clock.h"

namespace velto {

enum class ProcessingState { idle, processing, thinking, success, error };

// The bars of the processing indicator as a function of the injected clock's time: each state
// starts its motion when set; waves advance in fixed ticks; the delayed settle of success and
// error runs once even when the state changed meanwhile.
class ProcessingAnimationModel {
public:
    ProcessingAnimationModel(int barCount, double barWidth, double barGap, double maxHeight);

    // startAnimation(for:): called when the view appears and on every later change of state.
    void startAnimation(ProcessingState state, rt::Instant now);
    ProcessingState state() const { return state_; }
    // The relative heights (1.0 = maxHeight) at `now`; may be shorter or longer than barCount.
    std::vector<double> barHeights(rt::Instant now);
    double phase() const { return phase_; }

    struct Bar {
        double x, y, width, height, cornerRadius;
    };
    // The rounded bars to fill in a canvas of the given size.
    std::vector<Bar> layout(double canvasWidth, double canvasHeight, rt::Instant now);
    double width() const;
    double height() const { return maxHeight_; }

    static constexpr double errorPattern[5] = {0.8, 0.4, 0.9, 0.3, 0.7};

private:
    struct Settle {
        rt::Instant at;
        double value;
    };
    void setAllBars(double value, const core::Animation& a, rt::Instant at);
    void setBars(const std::vector<double>& values, const core::Animation& a, rt::Instant at);
    void advance(rt::Instant now);

    int barCount_;
    double barWidth_, barGap_, maxHeight_;
    ProcessingState state_ = ProcessingState::idle;
    std::vector<core::AnimatedValue> bars_;
    double phase_ = 0;
    // The running wave (processing or thinking) and the time of its next tick.
    std::optional<ProcessingState> wave_;
    rt::Instant nextTick_{};
    std::vector<Settle> settles_;
};

// The animated bars; redraws at up to 60 frames a second while shown.
class ProcessingAnimation : public QWidget {
public:
    ProcessingAnimation(ProcessingState state, int barCount, double barWidth, double barGap,
                        double maxHeight, core::DynamicColor color,
                        std::shared_ptr<rt::Clock> clock, QWidget* parent = nullptr);
    void setState(ProcessingState state);
    QSize sizeHint() const override;

    // Paints the bars of `model` centred in `frame`.
    static void paint(QPainter& p, ProcessingAnimationModel& model, const QRectF& frame,
                      const QColor& color, rt::Instant now);

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;
    void timerEvent(QTimerEvent*) override;

private:
    ProcessingAnimationModel model_;
    core::DynamicColor color_;
    std::shared_ptr<rt::Clock> clock_;
    ProcessingState pending_;
    bool appeared_ = false;
    int timer_ = 0;
};

}  // namespace velto
