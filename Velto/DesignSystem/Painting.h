#pragma once

#include <QPainter>
#include <QPainterPath>
#include <utility>
#include <vector>

#include "Velto/DesignSystem/Theme.h"

namespace velto::painting {

// A rounded rectangle with the corner radius clamped to half the shorter side.
QPainterPath roundedRect(const QRectF& r, double radius);
QPainterPath capsule(const QRectF& r);

// A linear gradient between two points with (location, colour) stops.
QLinearGradient gradient(QPointF from, QPointF to,
                         const std::vector<std::pair<double, core::Rgba>>& stops);

// Strokes `shape` inside its own edge: the shape inset by half the line width.
void strokeInside(QPainter& p, const QRectF& r, double radius, const QBrush& brush, double width);

// A soft drop shadow of `shape`: layered translucent fills spreading over `radius`.
void drawShadow(QPainter& p, const QPainterPath& shape, const QColor& color, double radius,
                double dx, double dy);
void drawShadow(QPainter& p, const QPainterPath& shape, const Theme::Shadows::ShadowStyle& style,
                core::Appearance a);

// The colour with its brightness moved by `amount` (-1...1).
QColor brightness(const QColor& c, double amount);

// `text` as wrapped at `width` in `font`: whole when it takes at most `maxLines` lines, else its
// first `maxLines` lines, the last cut at the tail with an ellipsis.
QString textWithinLines(const QFont& font, const QString& text, double width, int maxLines);

}  // namespace velto::painting
