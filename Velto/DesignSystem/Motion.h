#pragma once

#include <optional>

#include "VeltoCore/DesignSystem/Animation.h"
#include "runtime/Clock.h"

namespace velto {

// Opacity, scale about the centre and downward offset of a view at a moment of its entrance.
struct MotionFrame {
    double opacity = 1;
    double scale = 1;
    double offsetY = 0;
};

// AppearAnimationModifier: from the initial values to opacity 1, scale 1 and no offset along
// `animation` delayed by `delay`, the first time the view appears; later appearances keep it.
class AppearAnimation {
public:
    AppearAnimation(core::Animation animation, double delay, double initialOpacity,
                    double initialScale, double initialOffset);
    void appear(rt::Instant now);
    bool hasAppeared() const { return appearedAt_.has_value(); }
    MotionFrame frame(rt::Instant now) const;
    // Whether the entrance has run to its end; false before the first appearance.
    bool isSettled(rt::Instant now) const;

private:
    core::Animation animation_;
    double initialOpacity_, initialScale_, initialOffset_;
    std::optional<rt::Instant> appearedAt_;
};

// StaggeredAnimationModifier: fades in and rises 20 points, starting index x stagger + base.
class StaggeredAnimation {
public:
    StaggeredAnimation(int index, double baseDelay, double staggerDelay, core::Animation animation);
    void appear(rt::Instant now);
    double delay() const { return delay_; }
    MotionFrame frame(rt::Instant now) const;
    bool isSettled(rt::Instant now) const;

private:
    double delay_;
    core::Animation animation_;
    std::optional<rt::Instant> appearedAt_;
};

// BounceOnAppearModifier: springs from half size to full size once per view.
class BounceOnAppear {
public:
    void appear(rt::Instant now);
    double scale(rt::Instant now) const;
    static constexpr core::Animation spring = core::Animation::spring(0.4, 0.6);

private:
    std::optional<rt::Instant> appearedAt_;
};

// HoverEffectModifier: grows by `scaleAmount` and glows while hovered, with the press spring.
class HoverEffect {
public:
    HoverEffect(double scaleAmount, bool glowEnabled, double glowRadius);
    void setHovered(bool hovered, rt::Instant now);
    bool isHovered() const { return hovered_; }
    double scale(rt::Instant now) const { return scale_.value(now); }
    // The glow's strength (0...1 of the style's colour) and its radius.
    double glowStrength(rt::Instant now) const { return glow_.value(now); }
    double glowRadius(rt::Instant now) const { return radius_.value(now); }

private:
    double scaleAmount_;
    bool glowEnabled_;
    double glowRadius_;
    bool hovered_ = false;
    core::AnimatedValue scale_{1}, glow_{0}, radius_{0};
};

}  // namespace velto
