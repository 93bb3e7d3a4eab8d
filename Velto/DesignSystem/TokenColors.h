#pragma once

#include "VeltoCore/DesignSystem/DesignColor.h"

class QWidget;

namespace velto {

// Text drawn in a token of the theme (a colour that lives as long as the program), resolved
// again by refreshTokenColors when the appearance changes.
void setTokenTextColor(QWidget* widget, const core::DynamicColor& color);
void refreshTokenColors(QWidget* root);

}  // namespace velto
