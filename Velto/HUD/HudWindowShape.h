#pragma once

#include <QPainterPath>
#include <QWidget>

namespace velto {

// The HUD windows draw their card's drop shadow in a transparent margin around it. Where a
// compositor shows translucency the margin is drawn but lets the pointer through to the windows
// below; without one the window is cut to the card's outline (no shadow, nothing in the margin).
namespace HudWindowShape {

// Whether a compositing manager runs on the X display (it owns the _NET_WM_CM_S<n> selection).
bool displayHasCompositor();

// Cuts `window` to `outline` (window coordinates): its visible shape without a compositor, only
// the area that takes pointer input with one.
void apply(QWidget& window, const QPainterPath& outline, bool compositing);

// The margin a shadow of this radius and offset needs on every side.
double marginFor(double radius, double x, double y);

}  // namespace HudWindowShape

}  // namespace velto
