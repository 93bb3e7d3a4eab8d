#pragma once

#include <QPainter>
#include <QPainterPath>
#include <array>
#include <optional>
#include <vector>

#include "Velto/DesignSystem/Theme.h"

namespace velto {

using GradientStops = std::vector<std::pair<double, core::Rgba>>;

// The top glare of glassy surfaces: an ellipse 1.4 W by 0.9 H centred at (0.5 W, 0.15 H),
// filled with a vertical white gradient over its own height.
struct SpecularHighlightGeometry {
    QRectF ellipse;
    GradientStops stops;
};
SpecularHighlightGeometry specularHighlightGeometry(double width, double height, double intensity);
// SpecularHighlightView / SpecularHighlightWithShape: the glare clipped to `shape`, within
// `bounds`.
void paintSpecularHighlight(QPainter& p, const QPainterPath& shape, const QRectF& bounds,
                            double intensity);
void paintSpecularHighlight(QPainter& p, const QRectF& r, double cornerRadius, double intensity);

// BeveledEdgeModifier: a light rim from the top-leading corner and a dark one toward the
// bottom-trailing corner, both 1.5 wide inside the edge.
struct BevelStops {
    GradientStops highlight;
    GradientStops shadow;
};
BevelStops bevelStops(double intensity, core::Appearance scheme);
void paintBeveledEdge(QPainter& p, const QRectF& r, double cornerRadius, double intensity,
                      core::Appearance scheme);

// LayeredInnerShadowModifier: two soft layers cast from the top left into the shape and a faint
// rim at the bottom right.
struct InnerShadowLayer {
    double x, y, blur, opacity, strokeWidth;
};
std::array<InnerShadowLayer, 2> innerShadowLayers(double intensity);
GradientStops innerShadowRimStops(core::Appearance scheme);
void paintLayeredInnerShadow(QPainter& p, const QPainterPath& shape, double intensity,
                             core::Appearance scheme);

// The raised glass card.
struct SkeuomorphicCardConfiguration {
    double cornerRadius = 12;
    core::DynamicColor material = Theme::Materials::ultraThin();
    bool showSpecularHighlight = true;
    double specularIntensity = 0.6;
    bool showGradientBorder = true;
    bool showBevel = false;
    double bevelIntensity = 0.4;
    bool showInnerShadow = false;
    double innerShadowIntensity = 1.0;
    std::optional<Theme::Shadows::ShadowStyle> shadowStyle = Theme::Shadows::subtle();
    std::optional<Theme::Shadows::ShadowStyle> glowStyle;
    std::optional<core::DynamicColor> tintColor;

    static const SkeuomorphicCardConfiguration& standard();
};

// What a card draws for its flags.
struct CardLook {
    double glareIntensity;
    double rimWidth;
    std::array<core::Rgba, 2> rimColors;
    std::optional<Theme::Shadows::ShadowStyle> shadow;
    std::optional<Theme::Shadows::ShadowStyle> glow;
};
CardLook skeuomorphicCardLook(const SkeuomorphicCardConfiguration& c, bool selected, bool hovered,
                              core::Appearance scheme);
// Paints the card's background layers (shadow, glow, tint, material, glare) and, with
// `overlays`, its rim, bevel and inner shadow, which lie above the content.
void paintSkeuomorphicCardBackground(QPainter& p, const QRectF& r,
                                     const SkeuomorphicCardConfiguration& c, bool selected,
                                     bool hovered, core::Appearance scheme);
void paintSkeuomorphicCardOverlays(QPainter& p, const QRectF& r,
                                   const SkeuomorphicCardConfiguration& c, bool selected,
                                   bool hovered, core::Appearance scheme);

}  // namespace velto
