#pragma once

#include <QWidget>
#include <map>
#include <memory>

#include "Velto/DesignSystem/AccountPreviewButton.h"
#include "Velto/Windows/Settings/SettingsPage.h"
#include "Velto/Windows/Settings/SettingsTab.h"
#include "runtime/Subscription.h"

class QStackedWidget;
class QVBoxLayout;

namespace velto {

class AccountPreviewButton;
class SettingsSidebar;

// The settings window: the sidebar of tabs beside the page of the selected tab. It starts on
// Home (or on a pending tab stored under "pendingSettingsTab"), sends onAppear each time it
// comes on screen, and opens the history window from the sidebar's History row.
class SettingsWindow final : public QWidget {
public:
    SettingsWindow(SettingsStore store, SettingsEnvironment environment, QWidget* parent = nullptr);
    ~SettingsWindow() override;

    SettingsViewTab selectedTab() const { return selected_; }
    void selectTab(SettingsViewTab tab);
    // The page shown for a tab, made on first selection; null for history.
    SettingsPage* page(SettingsViewTab tab) const;
    SettingsSidebar& sidebar() const { return *sidebar_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void appear();
    // Shows the tab's page without telling it that it appeared.
    void showTab(SettingsViewTab tab);
    void render();
    SettingsPage* makePage(SettingsViewTab tab);

    SettingsStore store_;
    SettingsEnvironment environment_;
    SettingsErrorRouter router_;
    SettingsViewTab selected_ = SettingsViewTab::home;
    SettingsSidebar* sidebar_ = nullptr;
    QStackedWidget* pages_ = nullptr;
    std::map<SettingsViewTab, SettingsPage*> made_;
    rt::Subscription subscription_;
};

// The sidebar: one row per tab but history, a History row that opens the history window, the
// account button while signed in, and the brand footer.
class SettingsSidebar final : public QWidget {
public:
    SettingsSidebar(std::function<void(SettingsViewTab)> select, std::function<void()> openHistory,
                    AccountActions accountActions, std::shared_ptr<rt::Clock> clock,
                    QWidget* parent = nullptr);
    void render(SettingsViewTab selected, const SettingsFeature::State& state);
    // The row of a tab (its object name is the tab's title).
    QWidget* row(SettingsViewTab tab) const;
    AccountPreviewButton* accountButton() const { return account_; }
    // The column's ideal and least widths, whatever its rows would ask for, so that signing in
    // (which shows the wider account row) does not widen it.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

private:
    std::map<SettingsViewTab, QWidget*> rows_;
    AccountPreviewButton* account_ = nullptr;
};

}  // namespace velto
