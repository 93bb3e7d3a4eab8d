#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoCore/DesignSystem/NucleoIcon.h"
#include "VeltoCore/Settings/SettingsKey.h"

namespace velto {

// The settings window's tabs in sidebar order; `history` opens the history window instead of
// a page. Raw values are the case names.
enum class SettingsViewTab { home, general, model, language, behavior, vocabulary, modes, account, history };

std::string_view rawValue(SettingsViewTab tab);
// Exactly the nine raw values, case-sensitive.
std::optional<SettingsViewTab> settingsViewTab(std::string_view raw);
// The raw value capitalised: "Behavior".
std::string title(SettingsViewTab tab);
core::NucleoIcon icon(SettingsViewTab tab);
const std::vector<SettingsViewTab>& allSettingsViewTabs();

// Where a request to open the settings window on a page is kept until the window shows it.
inline constexpr std::string_view pendingSettingsTabKey =
    core::SettingsKey::pendingSettingsTab.name;

}  // namespace velto
