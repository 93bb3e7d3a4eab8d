#pragma once

#include <QFont>
#include <QLabel>
#include <QString>

#include "VeltoCore/DesignSystem/DesignColor.h"

namespace velto {

// UTF-8 text from a literal.
inline QString u8text(const char* text) {
    return QString::fromUtf8(text);
}

// The white hairlines and tints of the dark appearance; on the light window white vanishes, so
// there they are the same opacity of black.
inline core::DynamicColor onboardingHairline(double opacity) {
    return core::DynamicColor(core::Rgba::black(opacity), core::Rgba::white(opacity));
}

// A label shown verbatim (never read as rich text) in a font and a colour token.
QLabel* onboardingLabel(const QString& text, const QFont& font, core::DynamicColor color,
                        bool centred = false);

}  // namespace velto
