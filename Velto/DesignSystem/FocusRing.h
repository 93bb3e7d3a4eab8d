#pragma once

class QPainter;
class QRectF;
class QWidget;

namespace velto {

// The keyboard focus shows: the custom-painted controls draw no focus of their own, so while the
// keyboard moves through a window (the last input was a key, not a click), the focused control
// gets a ring in the accent colour, lined inside with the window's colour, over what it paints.
// Text fields keep their caret, with no ring. Installed once on the application, before any
// window, it serves every window; a second call does nothing.
void installFocusRing();

// Whether the ring is drawn on `widget` now (it has the focus, the keyboard moved it there).
bool showsFocusRing(const QWidget& widget);

// For a widget whose focus is one of its parts (a list's current row): the ring is not drawn over
// the whole widget; the widget draws it on that part while showsFocusRing holds.
void drawOwnFocusRing(QWidget& widget);

// The ring as it is drawn over a focused control, inside `bounds`, its corners of `radius`.
void paintFocusRing(QPainter& p, const QRectF& bounds, double radius);

}  // namespace velto
