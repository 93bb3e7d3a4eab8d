/*
 * Ties each settings tab to the text and icon it is known by. The strings are written once, in
 * rawValue; settingsViewTab finds a tab by comparing against them and title builds the label from
 * them. The list of tabs is separate from the switches, so a tab left out of it would compile, yet
 * could not be found from its text.
 */
#include "Velto/Windows/Settings/SettingsTab.h"

#include <cctype>

namespace velto {

using core::NucleoIcon;

const std::vector<SettingsViewTab>& allSettingsViewTabs() {
    static const std::vector<SettingsViewTab> tabs{
        SettingsViewTab::home,  SettingsViewTab::general,    SettingsViewTab::model,
        SettingsViewTab::language, SettingsViewTab::behavior, SettingsViewTab::vocabulary,
        SettingsViewTab::modes, SettingsViewTab::account,    SettingsViewTab::history};
    return tabs;
}

std::string_view rawValue(SettingsViewTab tab) {
    switch (tab) {
        case SettingsViewTab::home: return "home";
        case SettingsViewTab::general: return "general";
        case SettingsViewTab::model: return "model";
        case SettingsViewTab::language: return "language";
        case SettingsViewTab::behavior: return "behavior";
        case SettingsViewTab::vocabulary: return "vocabulary";
        case SettingsViewTab::modes: return "modes";
        case SettingsViewTab::account: return "account";
        case SettingsViewTab::history: return "history";
    }
    // Reached only by a value outside the enumerators. With no default label, a compiler that
    // warns on unhandled enumerators can point out a tab added without a case.
    return "home";
}

std::optional<SettingsViewTab> settingsViewTab(std::string_view raw) {
    // "history" is found like the others, so a caller that can only show pages has to turn it away
    // itself.
    for (auto tab : allSettingsViewTabs())
        if (rawValue(tab) == raw) return tab;
    return std::nullopt;
}

std::string title(SettingsViewTab tab) {
    std::string text(rawValue(tab));
    // toupper is undefined for negative values, which a plain char may hold, hence the cast.
    // Indexing the first character relies on rawValue returning no empty text.
    text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text;
}

NucleoIcon icon(SettingsViewTab tab) {
    switch (tab) {
        case SettingsViewTab::home: return NucleoIcon::house;
        case SettingsViewTab::general: return NucleoIcon::gear;
        case SettingsViewTab::model: return NucleoIcon::microchip;
        case SettingsViewTab::language: return NucleoIcon::earth;
        case SettingsViewTab::behavior: return NucleoIcon::sliders;
        case SettingsViewTab::vocabulary: return NucleoIcon::book;
        case SettingsViewTab::modes: return NucleoIcon::sparkle;
        case SettingsViewTab::account: return NucleoIcon::circleUser;
        case SettingsViewTab::history: return NucleoIcon::clockRotateAnticlockwise;
    }
    return NucleoIcon::house;
}

}  // namespace velto
