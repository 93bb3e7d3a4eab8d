#pragma once

#include <QIcon>
#include <QObject>
#include <functional>
#include <memory>
#include <string>

#include "Velto/App/MenuBarModel.h"
#include "runtime/MainExecutor.h"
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

    // The icon's dot blends on the executor's clock.
    StatusMenu(View store, QSystemTrayIcon& icon, QMenu& menu, MenuBarEnvironment environment,
               rt::MainExecutor& executor,
               std::function<void(const std::string& windowId)> openWindow = {});
    ~StatusMenu();

    void render();
    // The recording shortcut's text changed (a new one recorded in the settings).
    void setRecordingShortcut(std::string text);
    const QColor& shownDotColor() const { return shownDot_; }
    // The tray icon with the dot for a recording phase.
    static QIcon statusIcon(StatusDot dot);
    // The dot's colour in a frame of its blend (transparent where there is none).
    static QColor dotColor(const StatusDotTransition::Frame& frame);

private:
    void stepIcon();

    View store_;
    QSystemTrayIcon& icon_;
    QMenu& menu_;
    MenuBarEnvironment environment_;
    std::function<void(const std::string&)> openWindow_;
    std::vector<MenuBarItem> shown_;
    rt::MainExecutor& executor_;
    StatusDotTransition dot_;
    QColor shownDot_;  // invalid until the icon is first drawn
    std::shared_ptr<rt::TimerHandle> frameTimer_;
    bool renderPending_ = false;
    // Owns the connections and queued redraws, so none outlives the menu's renderer.
    std::unique_ptr<QObject> context_;
    rt::Subscription subscription_;
};

}  // namespace velto
