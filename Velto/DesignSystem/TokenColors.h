#pragma once

#include <functional>
#include <optional>

#include "VeltoCore/DesignSystem/DesignColor.h"

class QComboBox;
class QString;
class QWidget;

namespace velto {

// Text drawn in a token of the theme (a colour that lives as long as the program), resolved
// again by refreshTokenColors when the appearance changes.
void setTokenTextColor(QWidget* widget, const core::DynamicColor& color);
// A style sheet in tokens of the theme: `make` writes it in the current appearance, and
// refreshTokenColors has it written again. Replaces the widget's earlier one.
void setTokenStyleSheet(QWidget* widget, std::function<QString()> make);
void refreshTokenColors(QWidget* root);

// Called as a window paints, so that it follows an appearance changed while it is open: when
// the appearance is not `drawnIn` (none before the first paint), `restyle` sets the window's own
// colours, its token texts take their colours again, and `drawnIn` becomes the appearance.
void followAppearance(QWidget& window, std::optional<core::Appearance>& drawnIn,
                      const std::function<void()>& restyle = {});

// The combo box's drop-down list takes the combo's palette each time it opens: the list is a
// window of its own, which the style gives the application's menu palette, blind to the
// appearance the combo's window is drawn in.
void themeDropDownList(QComboBox& box);

}  // namespace velto
