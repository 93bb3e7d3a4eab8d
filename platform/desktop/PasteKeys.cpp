/*
 * Chooses the key combination that pastes into a window from the window's class, then spells it as
 * keysym names. The class is looked up in a fixed table, and the value found there selects the
 * list of keys; both steps are pure functions without shared state.
 */
#include "platform/desktop/PasteKeys.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "runtime/Text.h"

namespace velto::platform {

namespace {

// Terminal classes as their WM_CLASS names them, lower case.
constexpr std::array<std::pair<std::string_view, PasteKeys>, 40> terminals{{
    {"xterm", PasteKeys::shiftInsert},
    {"uxterm", PasteKeys::shiftInsert},
    {"urxvt", PasteKeys::shiftInsert},
    {"rxvt", PasteKeys::shiftInsert},
    {"eterm", PasteKeys::shiftInsert},
    {"aterm", PasteKeys::shiftInsert},
    {"gnome-terminal", PasteKeys::ctrlShiftV},
    {"gnome-terminal-server", PasteKeys::ctrlShiftV},
    {"org.gnome.console", PasteKeys::ctrlShiftV},
    {"kgx", PasteKeys::ctrlShiftV},
    {"org.gnome.ptyxis", PasteKeys::ctrlShiftV},
    {"konsole", PasteKeys::ctrlShiftV},
    {"yakuake", PasteKeys::ctrlShiftV},
    {"xfce4-terminal", PasteKeys::ctrlShiftV},
    {"mate-terminal", PasteKeys::ctrlShiftV},
    {"lxterminal", PasteKeys::ctrlShiftV},
    {"qterminal", PasteKeys::ctrlShiftV},
    {"terminator", PasteKeys::ctrlShiftV},
    {"tilix", PasteKeys::ctrlShiftV},
    {"guake", PasteKeys::ctrlShiftV},
    {"tilda", PasteKeys::ctrlShiftV},
    {"sakura", PasteKeys::ctrlShiftV},
    {"terminology", PasteKeys::ctrlShiftV},
    {"roxterm", PasteKeys::ctrlShiftV},
    {"alacritty", PasteKeys::ctrlShiftV},
    {"kitty", PasteKeys::ctrlShiftV},
    {"wezterm", PasteKeys::ctrlShiftV},
    {"org.wezfurlong.wezterm", PasteKeys::ctrlShiftV},
    {"foot", PasteKeys::ctrlShiftV},
    {"footclient", PasteKeys::ctrlShiftV},
    {"st", PasteKeys::ctrlShiftV},
    {"st-256color", PasteKeys::ctrlShiftV},
    {"cool-retro-term", PasteKeys::ctrlShiftV},
    {"deepin-terminal", PasteKeys::ctrlShiftV},
    {"io.elementary.terminal", PasteKeys::ctrlShiftV},
    {"com.mitchellh.ghostty", PasteKeys::ctrlShiftV},
    {"ghostty", PasteKeys::ctrlShiftV},
    {"termite", PasteKeys::ctrlShiftV},
    {"hyper", PasteKeys::ctrlShiftV},
    {"contour", PasteKeys::ctrlShiftV},
}};

}  // namespace

// "XTerm" is lowered to "xterm", found in the table and gives shiftInsert; a class without a row,
// such as "Firefox", gives ctrlV.
PasteKeys pasteKeysForWindowClass(std::string_view windowClass) {
    const auto name = rt::text::asciiLowercased(windowClass);
    // Whole names are compared, so "st" does not catch other classes that begin with it, and a
    // variant such as "st-256color" needs its own row. Only the window's class is lowered here: a
    // row with a capital letter would never match.
    auto found = std::find_if(terminals.begin(), terminals.end(),
                              [&](const auto& entry) { return entry.first == name; });
    return found == terminals.end() ? PasteKeys::ctrlV : found->second;
}

// Modifiers come first, so that they are already held when the last key goes down; reordering a
// list would type a bare "v" or Insert.
std::vector<std::string> pasteKeysyms(PasteKeys keys) {
    // No default label, so a compiler that checks enum switches can point out a new value without
    // a case; such a value would paste with Ctrl+V.
    switch (keys) {
        case PasteKeys::ctrlShiftV:
            return {"Control_L", "Shift_L", "v"};
        case PasteKeys::shiftInsert:
            return {"Shift_L", "Insert"};
        case PasteKeys::ctrlV:
            break;
    }
    return {"Control_L", "v"};
}

}  // namespace velto::platform
