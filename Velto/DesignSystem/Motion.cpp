/*
 * Turns the time since a view first appeared into opacity, scale and offset. The entrance classes
 * store just the instant of the first appear call; their frames are computed from it and the
 * instant the caller passes, so skipped or repeated frames do no harm. Hovering has no such start:
 * a change of state sends three animated values towards new targets.
 */
#include "Velto/DesignSystem/Motion.h"

#include "Velto/DesignSystem/Theme.h"

namespace velto {

namespace {
double lerp(double a, double b, double k) {
    // k is not clamped, so a curve that passes 1 overshoots b: from 0.5 to 1 at k = 1.1 gives
    // 1.05.
    return a + (b - a) * k;
}
}  // namespace

AppearAnimation::AppearAnimation(core::Animation animation, double delay, double o, double s,
                                 double y)
    : animation_(animation.delayed(delay)),
      initialOpacity_(o),
      initialScale_(s),
      initialOffset_(y) {}

void AppearAnimation::appear(rt::Instant now) {
    if (!appearedAt_) appearedAt_ = now;
}

MotionFrame AppearAnimation::frame(rt::Instant now) const {
    // Before appear, k is 0 and the view holds its initial values.
    const double k = appearedAt_ ? animation_.progress(rt::toSeconds(now - *appearedAt_)) : 0.0;
    return {lerp(initialOpacity_, 1, k), lerp(initialScale_, 1, k), lerp(initialOffset_, 0, k)};
}

bool AppearAnimation::isSettled(rt::Instant now) const {
    return appearedAt_ && rt::toSeconds(now - *appearedAt_) >= animation_.totalDuration();
}

StaggeredAnimation::StaggeredAnimation(int index, double base, double stagger,
                                       core::Animation animation)
    : delay_(static_cast<double>(index) * stagger + base), animation_(animation.delayed(delay_)) {}

void StaggeredAnimation::appear(rt::Instant now) {
    if (!appearedAt_) appearedAt_ = now;
}

MotionFrame StaggeredAnimation::frame(rt::Instant now) const {
    const double k = appearedAt_ ? animation_.progress(rt::toSeconds(now - *appearedAt_)) : 0.0;
    // Scale stays 1; at k = 0.25 the opacity is 0.25 and the offset 15.
    return {lerp(0, 1, k), 1, lerp(20, 0, k)};
}

bool StaggeredAnimation::isSettled(rt::Instant now) const {
    return appearedAt_ && rt::toSeconds(now - *appearedAt_) >= animation_.totalDuration();
}

void BounceOnAppear::appear(rt::Instant now) {
    if (!appearedAt_) appearedAt_ = now;
}

double BounceOnAppear::scale(rt::Instant now) const {
    if (!appearedAt_) return 0.5;
    return lerp(0.5, 1.0, spring.progress(rt::toSeconds(now - *appearedAt_)));
}

HoverEffect::HoverEffect(double scaleAmount, bool glowEnabled, double glowRadius)
    : scaleAmount_(scaleAmount), glowEnabled_(glowEnabled), glowRadius_(glowRadius) {}

void HoverEffect::setHovered(bool hovered, rt::Instant now) {
    // A repeated event must not restart the springs.
    if (hovered == hovered_) return;
    hovered_ = hovered;
    const auto& spring = Theme::Animation::Interactive::press;
    // scaleAmount_ is the target scale itself, not an addition to 1.
    scale_.animate(hovered ? scaleAmount_ : 1.0, spring, now);
    glow_.animate(hovered && glowEnabled_ ? 1.0 : 0.0, spring, now);
    radius_.animate(hovered ? glowRadius_ : 0.0, spring, now);
}

}  // namespace velto
