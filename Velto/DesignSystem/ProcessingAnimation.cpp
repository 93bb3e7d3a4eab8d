/*
 * Animates a row of bars that shows whether work is idle, running, done or failed. The model is
 * driven by the instants passed to it: starting a state or reading the heights first replays the
 * wave ticks and delayed settles that have come due, in time order. The widget's timer merely asks
 * for repaints, and painting is what moves the model on. A state set before the first show is held
 * back and started then.
 */
#include "Velto/DesignSystem/ProcessingAnimation.h"

#include <QPainter>
#include <QTimerEvent>
#include <cmath>

#include "Velto/DesignSystem/Appearance.h"
#include "Velto/DesignSystem/Painting.h"
#include "Velto/DesignSystem/Theme.h"

namespace velto {

namespace {
constexpr double kProcessingInterval = 1.0 / 30, kThinkingInterval = 0.05;
}

// A negative count becomes 0. The conversions to size_t here and in the other methods rely on
// this, since -1 would turn into an enormous length.
ProcessingAnimationModel::ProcessingAnimationModel(int barCount, double barWidth, double barGap,
                                                   double maxHeight)
    : barCount_(std::max(0, barCount)),
      barWidth_(barWidth),
      barGap_(barGap),
      maxHeight_(maxHeight) {
    bars_.assign(static_cast<std::size_t>(barCount_), core::AnimatedValue(0.2));
}

double ProcessingAnimationModel::width() const {
    // Five bars 3 wide with gaps of 2 take 15 + 8 + 8 = 31. layout() centres the bars, so the
    // extra 8 becomes 4 on either side.
    return barCount_ * barWidth_ + (barCount_ - 1) * barGap_ + 8;
}

// Replaces the bar list with one as long as `values`. Bars that exist at an index keep their
// animated value and are retargeted from there, new ones start at 0.2, and surplus ones are
// dropped.
void ProcessingAnimationModel::setBars(const std::vector<double>& values, const core::Animation& a,
                                       rt::Instant at) {
    std::vector<core::AnimatedValue> next(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        next[i] = i < bars_.size() ? bars_[i] : core::AnimatedValue(0.2);
        next[i].animate(values[i], a, at);
    }
    bars_ = std::move(next);
}

void ProcessingAnimationModel::setAllBars(double value, const core::Animation& a, rt::Instant at) {
    setBars(std::vector<double>(static_cast<std::size_t>(barCount_), value), a, at);
}

void ProcessingAnimationModel::startAnimation(ProcessingState state, rt::Instant now) {
    // What came due under the old state is replayed before state_ changes; otherwise those ticks
    // would be judged against the new state and the wave would end too early.
    advance(now);
    state_ = state;
    namespace A = Theme::Animation;
    switch (state) {
        case ProcessingState::idle:
            setAllBars(0.2, A::gentle, now);
            break;
        case ProcessingState::processing:
        case ProcessingState::thinking:
            // The phase is not reset, so a wave that starts again continues from where the last
            // one stood. Leaving these two states does not clear wave_; the next tick notices the
            // change and does so.
            wave_ = state;
            nextTick_ = now + rt::seconds(state == ProcessingState::processing ? kProcessingInterval
                                                                               : kThinkingInterval);
            break;
        case ProcessingState::success:
            setAllBars(1.0, A::bouncy, now);
            // A peak, then a fall: the bars head for full height now and are sent to 0.6 once 0.3
            // s have passed.
            settles_.push_back({now + rt::seconds(0.3), 0.6});
            break;
        case ProcessingState::error:
            // The pattern sets its own number of bars, which may differ from barCount_. The settle
            // 0.15 s later goes through setAllBars and restores the count.
            setBars(std::vector<double>(std::begin(errorPattern), std::end(errorPattern)),
                    A::spring, now);
            settles_.push_back({now + rt::seconds(0.15), 0.3});
            break;
    }
}

// Handles one due event per pass, earliest first, until none is left. Events are applied at their
// own time rather than at `now`, so a late call leads to the same motion as frequent ones. The
// guard limits a single call to 100000 passes, about 55 minutes of processing ticks; any remainder
// waits for the next call.
void ProcessingAnimationModel::advance(rt::Instant now) {
    for (int guard = 0; guard < 100000; ++guard) {
        auto settle =
            std::min_element(settles_.begin(), settles_.end(),
                             [](const Settle& a, const Settle& b) { return a.at < b.at; });
        // With no settles queued, min_element returns end(), which must be ruled out before
        // reading the time.
        const bool hasSettle = settle != settles_.end() && settle->at <= now;
        const bool hasTick = wave_ && nextTick_ <= now;
        if (!hasSettle && !hasTick) return;
        // At equal times the settle goes first, so the wave's tick has the last word on the
        // targets.
        if (hasSettle && (!hasTick || settle->at <= nextTick_)) {
            // Copied because erasing invalidates the iterator.
            const Settle s = *settle;
            settles_.erase(settle);
            setAllBars(s.value, Theme::Animation::gentle, s.at);
            continue;
        }
        // A tick: stop when the state moved on, else step the wave.
        const rt::Instant at = nextTick_;
        if (state_ != *wave_) {
            wave_.reset();
            continue;
        }
        const bool processing = *wave_ == ProcessingState::processing;
        // Per second the phase moves 4.5 radians when processing (0.15 at 30 ticks) and 1 when
        // thinking (0.05 at 20 ticks).
        phase_ += processing ? 0.15 : 0.05;
        std::vector<double> values(static_cast<std::size_t>(barCount_));
        for (int i = 0; i < barCount_; ++i) {
            // The sine is shifted to 0...2 and scaled, so processing bars range from 0.3 to 1.0
            // and thinking bars from 0.25 to 0.75. The factor on i sets how far neighbouring bars
            // are apart in the wave.
            values[static_cast<std::size_t>(i)] =
                processing ? (std::sin(0.5 * i + phase_) + 1) * 0.7 * 0.5 + 0.3
                           : (std::sin(0.8 * i + phase_) + 1) * 0.5 * 0.5 + 0.25;
        }
        // The list grows back to barCount when a wave follows the five-bar error pattern.
        setBars(values,
                processing ? core::Animation::linear(0.033) : core::Animation::easeInOut(0.05), at);
        // Counted from the tick's own time, so late frames do not slow the wave. The animations
        // above last about one interval, so a bar arrives roughly as its next target is set.
        nextTick_ = at + rt::seconds(processing ? kProcessingInterval : kThinkingInterval);
    }
}

std::vector<double> ProcessingAnimationModel::barHeights(rt::Instant now) {
    advance(now);
    std::vector<double> h;
    h.reserve(bars_.size());
    for (const auto& b : bars_) h.push_back(b.value(now));
    return h;
}

std::vector<ProcessingAnimationModel::Bar> ProcessingAnimationModel::layout(double w, double h,
                                                                            rt::Instant now) {
    std::vector<Bar> out;
    // Also avoids a gap count of -1 in the total below.
    if (barCount_ == 0) return out;
    const auto heights = barHeights(now);
    const double total = barCount_ * barWidth_ + (barCount_ - 1) * barGap_;
    const double left = (w - total) / 2, middle = h / 2;
    for (int i = 0; i < barCount_; ++i) {
        const auto k = static_cast<std::size_t>(i);
        // While the error pattern is up the list may be shorter than barCount_; bars without a
        // value stand at 0.2, and surplus values are not drawn.
        const double rel = k < heights.size() ? heights[k] : 0.2;
        // A bar is at least as tall as it is wide, so the rounded ends always fit: 0.2 of 16 is
        // 3.2, which a width of 4 raises to 4.
        const double drawn = std::max(rel * maxHeight_, barWidth_);
        out.push_back({left + i * (barWidth_ + barGap_), middle - drawn / 2, barWidth_, drawn,
                       barWidth_ / 2});
    }
    return out;
}

ProcessingAnimation::ProcessingAnimation(ProcessingState state, int barCount, double barWidth,
                                         double barGap, double maxHeight, core::DynamicColor color,
                                         std::shared_ptr<rt::Clock> clock, QWidget* parent)
    : QWidget(parent),
      model_(barCount, barWidth, barGap, maxHeight),
      color_(color),
      clock_(std::move(clock)),
      pending_(state) {
    setAttribute(Qt::WA_TranslucentBackground);
}

void ProcessingAnimation::setState(ProcessingState state) {
    // Setting the same state again does not replay its animation. Before the first show the state
    // is just remembered for showEvent.
    if (state == pending_) return;
    pending_ = state;
    if (appeared_) model_.startAnimation(state, clock_->now());
    update();
}

QSize ProcessingAnimation::sizeHint() const {
    return {static_cast<int>(std::ceil(model_.width())),
            static_cast<int>(std::ceil(model_.height()))};
}

void ProcessingAnimation::showEvent(QShowEvent*) {
    // Later shows restart the repaint timer but not the state's animation.
    if (!appeared_) {
        appeared_ = true;
        model_.startAnimation(pending_, clock_->now());
    }
    if (timer_ == 0) timer_ = startTimer(16);
}

void ProcessingAnimation::hideEvent(QHideEvent*) {
    // No frames while hidden; the motion itself follows the clock, so nothing is lost.
    if (timer_ != 0) killTimer(timer_);
    timer_ = 0;
}

void ProcessingAnimation::timerEvent(QTimerEvent* e) {
    if (e->timerId() == timer_) update();
}

void ProcessingAnimation::paint(QPainter& p, ProcessingAnimationModel& model, const QRectF& frame,
                                const QColor& color, rt::Instant now) {
    // The fill follows the state at once, while the heights are still moving.
    const ProcessingState s = model.state();
    const QColor fill = s == ProcessingState::error     ? toQColor(Theme::System::red())
                        : s == ProcessingState::success ? toQColor(Theme::System::green())
                                                        : color;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    // layout() advances the model to `now`, which is why paint takes it by non-const reference.
    for (const auto& b : model.layout(frame.width(), frame.height(), now)) {
        p.drawPath(painting::roundedRect(
            QRectF(frame.x() + b.x, frame.y() + b.y, b.width, b.height), b.cornerRadius));
    }
    p.restore();
}

void ProcessingAnimation::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paint(p, model_, QRectF(rect()), toQColor(color_), clock_->now());
}

}  // namespace velto
