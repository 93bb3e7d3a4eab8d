#pragma once

#include "Velto/Windows/Settings/SettingsPage.h"

class QSlider;

namespace velto {

// What happens around a dictation: media, the realtime voice, the result's destinations, the
// floating window and the history's limits.
class BehaviorPage final : public SettingsPage {
public:
    BehaviorPage(SettingsErrorRouter& router, const SettingsEnvironment& environment,
                 QWidget* parent = nullptr);
    void render(const SettingsFeature::State& state) override;

private:
    AccentToggle* pause_ = nullptr;
    QComboBox* voice_ = nullptr;
    AccentToggle* autoPaste_ = nullptr;
    AccentToggle* copy_ = nullptr;
    AccentToggle* save_ = nullptr;
    AccentToggle* showResult_ = nullptr;
    AccentToggle* keepOpen_ = nullptr;
    QWidget* dismissRow_ = nullptr;
    QSlider* dismiss_ = nullptr;
    QLabel* dismissValue_ = nullptr;
    QComboBox* days_ = nullptr;
    QComboBox* items_ = nullptr;
    QComboBox* retention_ = nullptr;
    AccentToggle* speakers_ = nullptr;
    QLabel* error_ = nullptr;
};

}  // namespace velto
