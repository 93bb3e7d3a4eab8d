#pragma once

#include <QImage>

namespace velto {

// A contact sheet of the design system: all icons, the sign-in marks and logo, and each
// control in its states, in the light and the dark appearance.
QImage renderDesignSheet();
// The icons alone, large, for a close look at their outlines.
QImage renderIconSheet(int iconSize = 72);

}  // namespace velto
