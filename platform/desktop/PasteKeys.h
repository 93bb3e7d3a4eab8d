#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velto::platform {

// The keys that paste the dictated text into a window. Terminals keep Ctrl+V for the terminal
// line (it arrives as a literal ^V), so they get their own.
enum class PasteKeys {
    ctrlV,       // text fields everywhere else
    ctrlShiftV,  // terminals that paste the clipboard with Ctrl+Shift+V
    shiftInsert  // the xterm family: pastes the primary selection, which must hold the text
};

// Decided from the window's WM_CLASS class (case ignored) against a table of known terminals;
// any other class pastes with Ctrl+V.
PasteKeys pasteKeysForWindowClass(std::string_view windowClass);

// The keysyms pressed in order (and released in reverse) for the keys.
std::vector<std::string> pasteKeysyms(PasteKeys keys);

}  // namespace velto::platform
