/*
 * Computes progress fractions for timing curves and springs and moves single numbers along them.
 * Animation::progress takes off the delay, then passes the remaining time to a plain ratio, to
 * cubicTimingCurve or to the closed-form springProgress, while totalDuration finds when a spring
 * may be treated as finished. AnimatedValue keeps its endpoints, start instant and animation and
 * works out the value afresh for the instant it is given, so nothing has to tick between reads.
 */
#include "VeltoCore/DesignSystem/Animation.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velto::core {

namespace {

// Below this distance from the target a spring counts as settled.
constexpr double kSettleEpsilon = 1e-3;

double bezier(double a, double b, double s) {
    // One coordinate of the cubic through 0, a, b, 1.
    const double u = 1 - s;
    return 3 * u * u * s * a + 3 * u * s * s * b + s * s * s;
}

double bezierSlope(double a, double b, double s) {
    const double u = 1 - s;
    return 3 * u * u * a + 6 * u * s * (b - a) + 3 * s * s * (1 - b);
}

// An upper bound of the spring's distance from its target at time t.
double springEnvelope(double response, double zeta, double t) {
    const double w0 = 2 * std::numbers::pi / response;
    if (zeta < 1) {
        const double wd = w0 * std::sqrt(1 - zeta * zeta);
        return std::exp(-zeta * w0 * t) * std::hypot(1.0, zeta * w0 / wd);
    }
    if (zeta == 1) return std::exp(-w0 * t) * (1 + w0 * t);
    const double s = std::sqrt(zeta * zeta - 1);
    const double r1 = -w0 * (zeta - s);
    // In springProgress c2 is negative for zeta above 1, so c1 times the slower exponential
    // already bounds the distance; c1 equals (zeta + s) / (2 * s).
    return std::exp(r1 * t) * (1 + std::abs(zeta + s) / (2 * s));
}

}  // namespace

double cubicTimingCurve(double x1, double y1, double x2, double y2, double x) {
    if (x <= 0) return 0;
    if (x >= 1) return 1;
    double s = x;
    for (int i = 0; i < 8; ++i) {  // Newton, then bisection if it strays
        const double err = bezier(x1, x2, s) - x;
        if (std::abs(err) < 1e-9) return bezier(y1, y2, s);
        const double d = bezierSlope(x1, x2, s);
        // Dividing by a nearly flat slope would throw s far away, so bisection takes over.
        if (std::abs(d) < 1e-9) break;
        s -= err / d;
    }
    // Bisection starts again from x, not from where Newton ended. It relies on the x coordinate
    // rising with s, which holds for x1 and x2 within 0...1.
    double lo = 0, hi = 1;
    s = x;
    for (int i = 0; i < 60; ++i) {
        const double v = bezier(x1, x2, s);
        if (std::abs(v - x) < 1e-10) break;
        (v < x ? lo : hi) = s;
        s = (lo + hi) / 2;
    }
    return bezier(y1, y2, s);
}

double springProgress(double response, double zeta, double t) {
    if (t <= 0) return 0;
    if (response <= 0) return 1;
    const double w0 = 2 * std::numbers::pi / response;
    if (zeta < 1) {
        const double wd = w0 * std::sqrt(1 - zeta * zeta);
        return 1 -
               std::exp(-zeta * w0 * t) * (std::cos(wd * t) + zeta * w0 / wd * std::sin(wd * t));
    }
    if (zeta == 1) return 1 - std::exp(-w0 * t) * (1 + w0 * t);
    const double s = std::sqrt(zeta * zeta - 1);
    const double r1 = -w0 * (zeta - s), r2 = -w0 * (zeta + s);
    // x(0) = 0 and x'(0) = 0 for displacement 1 - x.
    const double c2 = r1 / (r1 - r2), c1 = 1 - c2;
    return 1 - (c1 * std::exp(r1 * t) + c2 * std::exp(r2 * t));
}

double Animation::totalDuration() const {
    if (curve != Curve::spring) return delay + std::max(0.0, duration);
    if (response <= 0) return delay;
    // Doubles hi until the envelope is within kSettleEpsilon, then bisects. With response 0.5 and
    // damping 1, hi goes from 0.5 to 1 and the search narrows to about 0.73 s. Returning hi keeps
    // the result on the settled side.
    double lo = 0, hi = response;
    while (springEnvelope(response, dampingFraction, hi) > kSettleEpsilon) hi *= 2;
    for (int i = 0; i < 50; ++i) {
        const double mid = (lo + hi) / 2;
        (springEnvelope(response, dampingFraction, mid) > kSettleEpsilon ? lo : hi) = mid;
    }
    return delay + hi;
}

double Animation::progress(double t) const {
    const double local = t - delay;
    if (local <= 0) return 0;
    switch (curve) {
        case Curve::spring:
            // Snaps to exactly 1 once the envelope is within kSettleEpsilon, as the formula itself
            // only approaches 1.
            return local >= totalDuration() - delay
                       ? 1.0
                       : springProgress(response, dampingFraction, local);
        case Curve::linear:
            return duration <= 0 ? 1.0 : std::min(1.0, local / duration);
        case Curve::easeIn:
            return duration <= 0 ? 1.0 : cubicTimingCurve(0.42, 0, 1, 1, local / duration);
        case Curve::easeOut:
            return duration <= 0 ? 1.0 : cubicTimingCurve(0, 0, 0.58, 1, local / duration);
        case Curve::easeInOut:
            return duration <= 0 ? 1.0 : cubicTimingCurve(0.42, 0, 0.58, 1, local / duration);
    }
    return 1.0;
}

void AnimatedValue::set(double value) {
    from_ = to_ = value;
    animating_ = false;
}

void AnimatedValue::animate(double target, const Animation& animation, rt::Instant now) {
    // Must come first, since value() reads the fields overwritten below. Retargeting a 0 to 10
    // linear move halfway through starts the new one at 5.
    from_ = value(now);
    to_ = target;
    start_ = now;
    animation_ = animation;
    animating_ = true;
}

double AnimatedValue::value(rt::Instant now) const {
    if (!animating_) return to_;
    const double t = rt::toSeconds(now - start_);
    return from_ + (to_ - from_) * animation_.progress(t);
}

bool AnimatedValue::isAnimating(rt::Instant now) const {
    return animating_ && rt::toSeconds(now - start_) < animation_.totalDuration();
}

}  // namespace velto::core
