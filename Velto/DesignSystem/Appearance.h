#pragma once

#include <QColor>

#include "VeltoCore/DesignSystem/DesignColor.h"

namespace velto {

// The appearance the application draws in: the user's appearance setting, with "system"
// following the desktop's colour scheme as far as Qt reports it.
class AppearanceResolver {
public:
    enum class Mode { light, dark, system };

    static void setMode(Mode mode);
    static Mode mode();
    // The appearance tokens resolve in at draw time.
    static core::Appearance current();
    // Reads "light", "dark" or "system" (the settings' raw values); anything else is system.
    static Mode modeFromRaw(std::string_view raw);
};

QColor toQColor(const core::Rgba& c);
// Resolved in the current appearance.
QColor toQColor(const core::DynamicColor& c);
QColor toQColor(const core::DynamicColor& c, core::Appearance appearance);

}  // namespace velto
