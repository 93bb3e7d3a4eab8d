#include "VeltoCore/DesignSystem/VeltoTheme.h"

namespace velto::core::VeltoTheme {

// Each token copies the palette colour of its name at its own first read.
#define VELTO_THEME_COPY(ns, name)                               \
    const DynamicColor& ns::name() {                             \
        static const DynamicColor c = VeltoBrandPalette::name(); \
        return c;                                                \
    }

VELTO_THEME_COPY(Brand, sage)
VELTO_THEME_COPY(Brand, deepSage)
VELTO_THEME_COPY(Brand, lightSage)
VELTO_THEME_COPY(Brand, coral)
VELTO_THEME_COPY(Brand, terracotta)
VELTO_THEME_COPY(Brand, sky)
VELTO_THEME_COPY(Brand, lightSky)
VELTO_THEME_COPY(Brand, deepSky)
VELTO_THEME_COPY(Status, success)
VELTO_THEME_COPY(Status, warning)
VELTO_THEME_COPY(Status, error)

#undef VELTO_THEME_COPY

}  // namespace velto::core::VeltoTheme
