#pragma once

#include "platform/desktop/Accessibility.h"

namespace velto {

// Whether a text input most likely has the keyboard focus. Only a focused control without a
// readable value answers false; every uncertain case answers true, which favours pasting.
struct AccessibilityHelper {
    static bool isTextFieldFocused(platform::Accessibility& accessibility);
};

}  // namespace velto
