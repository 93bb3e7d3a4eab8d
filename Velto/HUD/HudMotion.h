#pragma once

#include <QGraphicsEffect>
#include <QWidget>
#include <algorithm>
#include <functional>
#include <optional>

#include "Velto/DesignSystem/Motion.h"
#include "Velto/DesignSystem/MotionEffect.h"
#include "Velto/DesignSystem/NucleoIconView.h"
#include "Velto/DesignSystem/Theme.h"
#include "Velto/HUD/HudGeometry.h"
#include "VeltoCore/DesignSystem/Animation.h"
#include "runtime/Clock.h"

namespace velto {

// The panel's animated resize: every frame between the one it had and the one asked for,
// along the ease-in-ease-out curve over 0.25 s.
class FrameAnimation {
public:
    static constexpr core::Animation curve = core::Animation::easeInOut(0.25);

    FrameAnimation(const HudRect& from, const HudRect& to, rt::Instant start);
    HudRect frame(rt::Instant now) const;
    bool isFinished(rt::Instant now) const;
    const HudRect& target() const { return to_; }
    // A new end while running (the content changed its size meanwhile); the start stays.
    void retarget(const HudRect& to) { to_ = to; }

private:
    HudRect from_, to_;
    rt::Instant start_;
};

// The repeating pulse of small status marks: from rest (scale 1, opacity 1) to scale 1.2 and
// opacity 0.7 and back, 0.8 s each way on the ease-in-out curve, from the moment the mark comes
// on screen until it goes.
class PulseAnimation {
public:
    static constexpr double halfPeriod = 0.8;

    void start(rt::Instant now) {
        if (!startedAt_) startedAt_ = now;
    }
    void stop() { startedAt_.reset(); }
    bool isPulsing() const { return startedAt_.has_value(); }
    MotionFrame frame(rt::Instant now) const;

private:
    std::optional<rt::Instant> startedAt_;
};

// How a card enters and leaves: scaled from 0.98 about its centre with a fade, along the
// gentle spring.
class CardTransition {
public:
    static constexpr double initialScale = 0.98;

    void enter(rt::Instant now);
    void leave(rt::Instant now);
    // In place at once, without the transition.
    void show() {
        leaving_ = false;
        progress_.set(1);
    }
    bool isLeaving() const { return leaving_; }
    MotionFrame frame(rt::Instant now) const;
    bool isSettled(rt::Instant now) const { return !progress_.isAnimating(now); }

private:
    core::AnimatedValue progress_{0};
    bool leaving_ = false;
};

// A hover state whose visible consequences (scale, colour, fill) follow along an animation:
// 0 at rest, 1 hovered.
class HoverMotion {
public:
    HoverMotion(core::Animation animation, double hoveredScale)
        : animation_(animation), hoveredScale_(hoveredScale) {}
    void setHovered(bool hovered, rt::Instant now);
    bool isHovered() const { return hovered_; }
    double progress(rt::Instant now) const { return progress_.value(now); }
    double scale(rt::Instant now) const { return 1 + (hoveredScale_ - 1) * progress(now); }
    bool isAnimating(rt::Instant now) const { return progress_.isAnimating(now); }
    double hoveredScale() const { return hoveredScale_; }

private:
    core::Animation animation_;
    double hoveredScale_;
    bool hovered_ = false;
    core::AnimatedValue progress_{0};
};

// How the live transcript panel comes and goes: moving in from and out to the bottom edge by
// its own height, with a fade, along the gentle spring. Jumps when not animated.
class EdgeSlideTransition {
public:
    void setShown(bool shown, bool animated, rt::Instant now);
    bool isShown() const { return shown_; }
    // Shown, or still on its way out.
    bool isPresent(rt::Instant now) const { return shown_ || progress_.isAnimating(now); }
    MotionFrame frame(double height, rt::Instant now) const;
    // 0 gone, 1 in place.
    double progress(rt::Instant now) const { return std::clamp(progress_.value(now), 0.0, 1.0); }
    bool isSettled(rt::Instant now) const { return !progress_.isAnimating(now); }

private:
    core::AnimatedValue progress_{0};
    bool shown_ = false;
};

// Two values mixed as a cross-fade draws them: colours premultiplied, so a fade from clear
// keeps the target's hue; shadows field by field.
core::Rgba mix(const core::Rgba& a, const core::Rgba& b, double k);
core::DynamicColor mix(const core::DynamicColor& a, const core::DynamicColor& b, double k);
Theme::Shadows::ShadowStyle mix(const Theme::Shadows::ShadowStyle& a,
                                const Theme::Shadows::ShadowStyle& b, double k);

// A value that cross-fades from the one shown to a new one along an animation, or jumps to it
// when none is given. A change during a fade starts from what is shown at that moment.
template <class T>
class Crossfade {
public:
    explicit Crossfade(T value = {}) : from_(value), to_(value) {}
    void set(const T& target, std::optional<core::Animation> animation, rt::Instant now) {
        if (!animation) {
            from_ = to_ = target;
            progress_.set(1);
            return;
        }
        if (target == to_) return;
        from_ = value(now);
        to_ = target;
        progress_.set(0);
        progress_.animate(1, *animation, now);
    }
    T value(rt::Instant now) const {
        return mix(from_, to_, std::clamp(progress_.value(now), 0.0, 1.0));
    }
    const T& target() const { return to_; }
    bool isAnimating(rt::Instant now) const { return progress_.isAnimating(now); }

private:
    T from_, to_;
    core::AnimatedValue progress_{1};
};

// An alpha value that fades to a new value over a fixed time along a cubic timing curve.
class AlphaFade {
public:
    struct Curve {
        double x1, y1, x2, y2;
    };
    // The platform animation context's default pacing.
    static constexpr Curve defaultCurve{0.25, 0.1, 0.25, 1};
    static constexpr Curve easeIn{0.42, 0, 1, 1};

    explicit AlphaFade(double alpha) : from_(alpha), to_(alpha) {}
    // At `alpha` at once; a running fade stops.
    void set(double alpha);
    // From the value at `now` to `alpha` in `duration` seconds.
    void fade(double alpha, double duration, Curve curve, rt::Instant now);
    double value(rt::Instant now) const;
    double target() const { return to_; }
    bool isFading(rt::Instant now) const;

private:
    double from_, to_;
    double duration_ = 0;
    Curve curve_ = defaultCurve;
    rt::Instant start_{};
};

// An icon that draws its own motion (scale about its centre, opacity, offset), for icons inside
// a card that already has a MotionEffect: Qt cannot nest graphics effects (the inner one paints
// nothing and every frame logs painter errors).
class MotionIconView : public NucleoIconView {
public:
    MotionIconView(core::NucleoIcon icon, core::DynamicColor color, double size,
                   MotionEffect::Source motion, QWidget* parent = nullptr);
    MotionFrame motion() const { return motion_(); }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    MotionEffect::Source motion_;
};

// The colour `k` of the way from `a` to `b` (k clamped to 0...1).
QColor blend(const QColor& a, const QColor& b, double k);

// The product of two motions: opacities and scales multiply, offsets add.
MotionFrame combined(const MotionFrame& a, const MotionFrame& b);

}  // namespace velto
