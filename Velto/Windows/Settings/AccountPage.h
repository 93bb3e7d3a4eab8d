#pragma once

#include <string>

#include "Velto/Windows/Settings/SettingsPage.h"

class QPushButton;
class QStackedWidget;

namespace velto {

// The cloud sync card's status line: "Syncing... 42%", "Synced 3 items", "Error: ...", or
// "Auto-syncs every 15 minutes".
std::string syncStatusLine(const HistorySyncState& state);

// Signed out: the sign-in card (Google, GitHub) with its authenticating overlay and the
// sign-in's error. Signed in: the cloud sync card.
class AccountPage final : public SettingsPage {
public:
    AccountPage(SettingsErrorRouter& router, const SettingsEnvironment& environment,
                QWidget* parent = nullptr);
    void render(const SettingsFeature::State& state) override;

private:
    QStackedWidget* cards_ = nullptr;
    QWidget* signIn_ = nullptr;
    QWidget* sync_ = nullptr;
    QPushButton* google_ = nullptr;
    QPushButton* gitHub_ = nullptr;
    QWidget* waiting_ = nullptr;  // "Authenticating..." and its Cancel
    QLabel* authenticating_ = nullptr;
    QLabel* error_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* lastSynced_ = nullptr;
    QLabel* pending_ = nullptr;
    QPushButton* syncNow_ = nullptr;
};

}  // namespace velto
