#pragma once

#include <QIcon>
#include <QObject>
#include <functional>
#include <memory>
#include <string>

#include "Velto/App/MenuBarModel.h"
#include "runtime/Store.h"
#include "runtime/Subscription.h"

class QMenu;
class QSystemTrayIcon;

namespace velto {

// The tray icon and its menu, rendered from the root state (see menuBarItems) and redrawn when
// the state changes. Choosing a row sends its action; a row that names a window opens it.
class StatusMenu {
public:
    using View = rt::ScopedStore<AppFeature::State, AppFeature::Action>;

    StatusMenu(View store, QSystemTrayIcon& icon, QMenu& menu, MenuBarEnvironment environment,
               std::function<void(const std::string& windowId)> openWindow = {});
    ~StatusMenu();

    void render();
    // The tray icon with the dot for a recording phase.
    static QIcon statusIcon(StatusDot dot);

private:
    View store_;
    QSystemTrayIcon& icon_;
    QMenu& menu_;
    MenuBarEnvironment environment_;
    std::function<void(const std::string&)> openWindow_;
    std::vector<MenuBarItem> shown_;
    StatusDot shownDot_ = StatusDot::none;
    bool renderPending_ = false;
    // Owns the connections and queued redraws, so none outlives the menu's renderer.
    std::unique_ptr<QObject> context_;
    rt::Subscription subscription_;
};

}  // namespace velto
