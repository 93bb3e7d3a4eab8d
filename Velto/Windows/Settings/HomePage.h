#pragma once

#include <functional>

#include "Velto/Windows/Settings/SettingsPage.h"
#include "Velto/Windows/Settings/SettingsTab.h"

namespace velto {

// "Get started" rows that lead to other tabs, and "What's new".
class HomePage final : public SettingsPage {
public:
    HomePage(SettingsErrorRouter& router, const SettingsEnvironment& environment,
             std::function<void(SettingsViewTab)> selectTab, QWidget* parent = nullptr);
    void render(const SettingsFeature::State& state) override;

private:
    QLabel* shortcut_ = nullptr;
    QVBoxLayout* changelog_ = nullptr;
    std::vector<ChangelogEntryData> shown_;
    bool shownLoading_ = false;
    bool rendered_ = false;
};

}  // namespace velto
