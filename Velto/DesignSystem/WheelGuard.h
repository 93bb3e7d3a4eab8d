#pragma once

namespace velto {

// A page scrolled with the wheel never changes a setting that passes under the pointer: a wheel
// over a slider, spin box or combo box that does not have the keyboard focus scrolls what holds
// the control instead, and the wheel no longer gives these controls the focus. A control the
// user focused (a click, Tab) still takes the wheel. Installed once on the application, before
// any window, it serves every window and page; a second call does nothing.
void installWheelGuard();

}  // namespace velto
