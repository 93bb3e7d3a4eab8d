/*
 * Works out HUD motion as plain functions of time: frames, pulses, card transitions, hover, edge
 * slides and alpha fades. Starting calls record a target and an instant, and readers pass in `now`
 * to get the value for that moment, so nothing here runs a timer. Several results are a
 * MotionFrame of opacity, scale and vertical offset, which MotionIconView applies while painting.
 * The colour helpers blend the looks between two such states.
 */
#include "Velto/HUD/HudMotion.h"

#include <QPainter>
#include <algorithm>
#include <cmath>

#include "Velto/DesignSystem/Theme.h"

namespace velto {

namespace {
double lerp(double a, double b, double k) {
    return a + (b - a) * k;
}
}  // namespace

FrameAnimation::FrameAnimation(const HudRect& from, const HudRect& to, rt::Instant start)
    : from_(from), to_(to), start_(start) {}

HudRect FrameAnimation::frame(rt::Instant now) const {
    // One progress value drives all four numbers, so position and size arrive together.
    const double k = curve.progress(rt::toSeconds(now - start_));
    return {lerp(from_.x, to_.x, k), lerp(from_.y, to_.y, k), lerp(from_.width, to_.width, k),
            lerp(from_.height, to_.height, k)};
}

bool FrameAnimation::isFinished(rt::Instant now) const {
    return rt::toSeconds(now - start_) >= curve.duration;
}

MotionFrame PulseAnimation::frame(rt::Instant now) const {
    if (!startedAt_) return {};
    // A time before the start counts as the start.
    const double t = std::max(0.0, rt::toSeconds(now - *startedAt_));
    // Autoreversing: odd half periods run back from the pulsed state to rest.
    const double cycles = t / halfPeriod;
    const double whole = std::floor(cycles);
    // The curve lasts 1, so the fraction of the current half period serves directly as its time.
    // After exactly one half period the fraction is 0 and `whole` is 1, so k flips from 0 to 1:
    // opacity 0.7, scale 1.2.
    double k = core::Animation::easeInOut(1).progress(cycles - whole);
    if (std::fmod(whole, 2.0) != 0) k = 1 - k;
    return {lerp(1, 0.7, k), lerp(1, 1.2, k), 0};
}

void CardTransition::enter(rt::Instant now) {
    leaving_ = false;
    progress_.animate(1, Theme::Animation::gentle, now);
}

void CardTransition::leave(rt::Instant now) {
    leaving_ = true;
    progress_.animate(0, Theme::Animation::gentle, now);
}

MotionFrame CardTransition::frame(rt::Instant now) const {
    // Keeps a spring's overshoot out of both the opacity and the scale.
    const double k = std::clamp(progress_.value(now), 0.0, 1.0);
    return {k, lerp(initialScale, 1, k), 0};
}

void HoverMotion::setHovered(bool hovered, rt::Instant now) {
    if (hovered == hovered_) return;
    hovered_ = hovered;
    progress_.animate(hovered ? 1 : 0, animation_, now);
}

void EdgeSlideTransition::setShown(bool shown, bool animated, rt::Instant now) {
    // Comes before the equality test, so an unanimated call also cuts short a slide already
    // heading to the same state.
    if (!animated) {
        shown_ = shown;
        progress_.set(shown ? 1 : 0);
        return;
    }
    if (shown == shown_) return;
    shown_ = shown;
    progress_.animate(shown ? 1 : 0, Theme::Animation::gentle, now);
}

MotionFrame EdgeSlideTransition::frame(double height, rt::Instant now) const {
    const double k = progress(now);
    // A quarter of the way in, a height of 40 leaves an offset of 30.
    return {k, 1, (1 - k) * height};
}

core::Rgba mix(const core::Rgba& a, const core::Rgba& b, double k) {
    if (k <= 0) return a;
    if (k >= 1) return b;
    const double alpha = lerp(a.alpha, b.alpha, k);
    // Guards the division by alpha below.
    if (alpha <= 0) return core::Rgba::clear();
    // Channels are weighted by their alpha, so a transparent end adds no tint: opaque red mixed
    // halfway with a fully clear colour stays pure red at alpha 0.5.
    auto channel = [&](double ca, double cb) {
        return lerp(ca * a.alpha, cb * b.alpha, k) / alpha;
    };
    return {channel(a.red, b.red), channel(a.green, b.green), channel(a.blue, b.blue), alpha};
}

core::DynamicColor mix(const core::DynamicColor& a, const core::DynamicColor& b, double k) {
    return {mix(a.light, b.light, k), mix(a.dark, b.dark, k)};
}

Theme::Shadows::ShadowStyle mix(const Theme::Shadows::ShadowStyle& a,
                                const Theme::Shadows::ShadowStyle& b, double k) {
    if (k <= 0) return a;
    if (k >= 1) return b;
    return {mix(a.color, b.color, k), lerp(a.radius, b.radius, k), lerp(a.x, b.x, k),
            lerp(a.y, b.y, k)};
}

void AlphaFade::set(double alpha) {
    from_ = to_ = alpha;
    // A zero duration makes isFading() false, so value() returns the target at once.
    duration_ = 0;
}

void AlphaFade::fade(double alpha, double duration, Curve curve, rt::Instant now) {
    // Read before the other fields change, so a fade that interrupts another goes on from the
    // alpha reached so far.
    from_ = value(now);
    to_ = alpha;
    duration_ = duration;
    curve_ = curve;
    start_ = now;
}

double AlphaFade::value(rt::Instant now) const {
    // Also keeps a zero duration away from the division below.
    if (!isFading(now)) return to_;
    const double t = std::max(0.0, rt::toSeconds(now - start_)) / duration_;
    return lerp(from_, to_, core::cubicTimingCurve(curve_.x1, curve_.y1, curve_.x2, curve_.y2, t));
}

bool AlphaFade::isFading(rt::Instant now) const {
    return duration_ > 0 && rt::toSeconds(now - start_) < duration_;
}

MotionIconView::MotionIconView(core::NucleoIcon icon, core::DynamicColor color, double size,
                               MotionEffect::Source motion, QWidget* parent)
    : NucleoIconView(icon, color, size, parent), motion_(std::move(motion)) {}

void MotionIconView::paintEvent(QPaintEvent*) {
    const MotionFrame f = motion_();
    if (f.opacity <= 0) return;
    QPainter p(this);
    // The transform has to be in place before the icon is drawn; it is applied about the widget's
    // centre.
    applyMotion(p, f, QRectF(rect()).center());
    paintIcon(p);
}

QColor blend(const QColor& a, const QColor& b, double k) {
    // Unlike mix(), this blends the channels without weighting them by alpha.
    k = std::clamp(k, 0.0, 1.0);
    return QColor::fromRgbF(
        float(lerp(a.redF(), b.redF(), k)), float(lerp(a.greenF(), b.greenF(), k)),
        float(lerp(a.blueF(), b.blueF(), k)), float(lerp(a.alphaF(), b.alphaF(), k)));
}

MotionFrame combined(const MotionFrame& a, const MotionFrame& b) {
    // Opacities and scales multiply while offsets add, so a frame at rest changes nothing.
    return {a.opacity * b.opacity, a.scale * b.scale, a.offsetY + b.offsetY};
}

}  // namespace velto
