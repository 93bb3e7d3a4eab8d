#pragma once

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

}  // namespace velto
