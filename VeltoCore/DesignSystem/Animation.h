#pragma once

#include "runtime/Clock.h"

namespace velto::core {

// An animation curve: a timing curve over a fixed duration or a spring given by its response
// and damping fraction. Progress is a pure function of the parameters and the time since the
// animation started, so a value at any time is computable without a display.
struct Animation {
    enum class Curve { linear, easeIn, easeOut, easeInOut, spring };

    Curve curve = Curve::linear;
    double duration = 0;         // timing curves, seconds
    double response = 0;         // springs: period of the undamped oscillation, seconds
    double dampingFraction = 1;  // springs: 1 is critically damped, below 1 overshoots
    double blendDuration = 0;
    double delay = 0;  // seconds before the curve starts

    static constexpr Animation linear(double d) { return {Curve::linear, d}; }
    static constexpr Animation easeIn(double d) { return {Curve::easeIn, d}; }
    static constexpr Animation easeOut(double d) { return {Curve::easeOut, d}; }
    static constexpr Animation easeInOut(double d) { return {Curve::easeInOut, d}; }
    static constexpr Animation spring(double response, double damping, double blend = 0) {
        return {Curve::spring, 0, response, damping, blend};
    }
    constexpr Animation delayed(double seconds) const {
        Animation a = *this;
        a.delay = seconds;
        return a;
    }

    // Fraction of the way from the start value to the end value `t` seconds after the
    // animation began (delay included): 0 before the delay ends, 1 once settled; an
    // underdamped spring overshoots 1 on the way.
    double progress(double t) const;
    // Seconds from the start (delay included) after which progress stays 1.
    double totalDuration() const;

    friend constexpr bool operator==(const Animation&, const Animation&) = default;
};

// The point of a cubic timing curve through (0,0), (x1,y1), (x2,y2), (1,1) at time fraction x.
double cubicTimingCurve(double x1, double y1, double x2, double y2, double x);

// A spring's displacement fraction (0 at rest start, 1 at target) after `t` seconds.
double springProgress(double response, double dampingFraction, double t);

// One animated number: the value moves from where it stands toward the target along an
// animation, timed by the instants of the injected clock.
class AnimatedValue {
public:
    explicit AnimatedValue(double value = 0) : from_(value), to_(value) {}

    // Jumps to `value` without animating.
    void set(double value);
    // Moves to `target` from the value at `now`, along `animation`.
    void animate(double target, const Animation& animation, rt::Instant now);
    double value(rt::Instant now) const;
    double target() const { return to_; }
    bool isAnimating(rt::Instant now) const;

private:
    double from_;
    double to_;
    rt::Instant start_{};
    Animation animation_{};
    bool animating_ = false;
};

}  // namespace velto::core
