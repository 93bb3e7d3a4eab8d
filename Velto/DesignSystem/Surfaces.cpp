/*
 * Paints the glass look of raised cards with QPainter: glare, bevel, inner shadow, rim, drop
 * shadow and glow. Functions that return geometry, gradient stops or a CardLook work out the look,
 * and the paint functions turn the results into fills and strokes. A card is drawn in two passes
 * around its content, background first and overlays afterwards. Each pass derives its own
 * CardLook, so a caller must give both the same configuration and flags, or the rim and the shadow
 * will show different states.
 */
#include "Velto/DesignSystem/Surfaces.h"

#include "Velto/DesignSystem/Appearance.h"
#include "Velto/DesignSystem/Painting.h"

namespace velto {

using core::Rgba;

// For a 100 by 40 box the ellipse starts at (-20, -12) and measures 140 by 36, so it overhangs the
// top and both sides. White runs out at 0.6 of its height, y = -12 + 21.6 = 9.6, which keeps the
// glare in the top quarter of the box.
SpecularHighlightGeometry specularHighlightGeometry(double w, double h, double k) {
    return {QRectF(0.5 * w - 0.7 * w, 0.15 * h - 0.45 * h, 1.4 * w, 0.9 * h),
            {{0, Rgba::white(0.22 * k)},
             {0.2, Rgba::white(0.1 * k)},
             {0.5, Rgba::white(0.02 * k)},
             {0.6, Rgba::clear()}}};
}

void paintSpecularHighlight(QPainter& p, const QPainterPath& shape, const QRectF& b,
                            double intensity) {
    // Empty or inverted bounds draw nothing and leave the painter's state untouched.
    if (b.width() <= 0 || b.height() <= 0) return;
    const auto g = specularHighlightGeometry(b.width(), b.height(), intensity);
    const QRectF e = g.ellipse.translated(b.topLeft());
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // The ellipse is larger than the shape, so the clip trims it; intersecting keeps a clip the
    // caller has already set.
    p.setClipPath(shape, Qt::IntersectClip);
    p.setPen(Qt::NoPen);
    p.setBrush(painting::gradient(e.topLeft() + QPointF(e.width() / 2, 0),
                                  e.bottomLeft() + QPointF(e.width() / 2, 0), g.stops));
    p.drawEllipse(e);
    p.restore();
}

void paintSpecularHighlight(QPainter& p, const QRectF& r, double radius, double intensity) {
    paintSpecularHighlight(p, painting::roundedRect(r, radius), r, intensity);
}

// Both gradients are clear at 0.5, so each owns one half of the diagonal. At intensity 0.4 in the
// light scheme white falls from 0.16 through 0.08 to nothing, then black climbs through 0.03 to
// 0.06.
BevelStops bevelStops(double i, core::Appearance s) {
    const double k = core::isDark(s) ? 0.25 : 0.4, m = core::isDark(s) ? 0.3 : 0.15;
    return {{{0, Rgba::white(k * i)}, {0.3, Rgba::white(k * i * 0.5)}, {0.5, Rgba::clear()}},
            {{0.5, Rgba::clear()}, {0.7, Rgba::black(m * i * 0.5)}, {1.0, Rgba::black(m * i)}}};
}

void paintBeveledEdge(QPainter& p, const QRectF& r, double radius, double intensity,
                      core::Appearance s) {
    const auto stops = bevelStops(intensity, s);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    painting::strokeInside(p, r, radius,
                           painting::gradient(r.topLeft(), r.bottomRight(), stops.highlight), 1.5);
    painting::strokeInside(p, r, radius,
                           painting::gradient(r.topLeft(), r.bottomRight(), stops.shadow), 1.5);
    p.restore();
}

std::array<InnerShadowLayer, 2> innerShadowLayers(double i) {
    return {InnerShadowLayer{1.5, 2, 3, 0.15 * i, 6}, InnerShadowLayer{0, 1, 2, 0.08 * i, 4}};
}

GradientStops innerShadowRimStops(core::Appearance s) {
    return {{0, Rgba::clear()},
            {0.6, Rgba::clear()},
            {1.0, Rgba::white(core::isDark(s) ? 0.06 : 0.15)}};
}

void paintLayeredInnerShadow(QPainter& p, const QPainterPath& shape, double intensity,
                             core::Appearance s) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setClipPath(shape, Qt::IntersectClip);
    for (const auto& l : innerShadowLayers(intensity)) {
        if (l.opacity <= 0) continue;
        // The outline stroked, softened in rings and moved: only its inside part shows.
        for (int ring = 3; ring >= 1; --ring) {
            // At intensity 1 the first layer strokes widths 9, 6 and 3, each with alpha int(12.75)
            // = 12. The narrow strokes lie over the wide ones, so darkness builds toward the
            // outline and fades inwards without a blur.
            QPen pen(QColor(0, 0, 0, int(255 * l.opacity / 3)), l.strokeWidth * ring / 2.0);
            p.setPen(pen);
            p.setBrush(Qt::NoBrush);
            p.drawPath(shape.translated(l.x, l.y));
        }
    }
    p.restore();
    const QRectF b = shape.boundingRect();
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // The pen is centred on the outline and the clip hides its outer half, leaving a rim 0.5 wide.
    QPen rim(painting::gradient(b.topLeft(), b.bottomRight(), innerShadowRimStops(s)), 1);
    p.setPen(rim);
    p.setBrush(Qt::NoBrush);
    p.setClipPath(shape);
    p.drawPath(shape);
    p.restore();
}

const SkeuomorphicCardConfiguration& SkeuomorphicCardConfiguration::standard() {
    static const SkeuomorphicCardConfiguration c{};
    return c;
}

// Hover raises the glare by 15 percent, 0.6 to 0.69, and swaps the configured shadow for the
// lifted one, but a configuration without a shadow stays without one. Glow needs selection:
// glowStyle has no effect on an unselected card, and accentGlow steps in when it is unset.
CardLook skeuomorphicCardLook(const SkeuomorphicCardConfiguration& c, bool selected, bool hovered,
                              core::Appearance s) {
    CardLook l;
    l.glareIntensity = hovered ? c.specularIntensity * 1.15 : c.specularIntensity;
    l.rimWidth = selected ? 1.5 : 1.0;
    l.rimColors = selected ? Theme::Skeuomorphic::selectedBorderGradient(s)
                           : Theme::Skeuomorphic::borderGradient(s);
    if (c.shadowStyle) l.shadow = hovered ? Theme::Shadows::lifted() : *c.shadowStyle;
    if (selected) l.glow = c.glowStyle ? *c.glowStyle : Theme::Shadows::accentGlow();
    return l;
}

void paintSkeuomorphicCardBackground(QPainter& p, const QRectF& r,
                                     const SkeuomorphicCardConfiguration& c, bool selected,
                                     bool hovered, core::Appearance s) {
    const CardLook l = skeuomorphicCardLook(c, selected, hovered, s);
    const QPainterPath shape = painting::roundedRect(r, c.cornerRadius);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    if (l.shadow) painting::drawShadow(p, shape, *l.shadow, s);
    if (l.glow) painting::drawShadow(p, shape, *l.glow, s);
    p.setPen(Qt::NoPen);
    // The tint goes under the material, whose translucency lets it show through.
    if (c.tintColor) {
        p.setBrush(toQColor(*c.tintColor, s));
        p.drawPath(shape);
    }
    p.setBrush(toQColor(c.material, s));
    p.drawPath(shape);
    if (c.showSpecularHighlight) paintSpecularHighlight(p, shape, r, l.glareIntensity);
    p.restore();
}

void paintSkeuomorphicCardOverlays(QPainter& p, const QRectF& r,
                                   const SkeuomorphicCardConfiguration& c, bool selected,
                                   bool hovered, core::Appearance s) {
    const CardLook l = skeuomorphicCardLook(c, selected, hovered, s);
    if (c.showGradientBorder) {
        painting::strokeInside(p, r, c.cornerRadius,
                               painting::gradient(r.topLeft(), r.bottomRight(),
                                                  {{0, l.rimColors[0]}, {1, l.rimColors[1]}}),
                               l.rimWidth);
    }
    if (c.showBevel) paintBeveledEdge(p, r, c.cornerRadius, c.bevelIntensity, s);
    if (c.showInnerShadow)
        paintLayeredInnerShadow(p, painting::roundedRect(r, c.cornerRadius), c.innerShadowIntensity,
                                s);
}

}  // namespace velto
