#include "Velto/App/StatusMenu.h"

#include <QAction>
#include <QCursor>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <algorithm>
#include <cmath>

#include "Velto/App/VeltoApplication.h"
#include "Velto/DesignSystem/Appearance.h"
#include "Velto/DesignSystem/Theme.h"

namespace velto {

namespace {

QColor solidColor(StatusDot dot) {
    switch (dot) {
        case StatusDot::red:
            return QColor(255, 59, 48);
        case StatusDot::green:
            return QColor(52, 199, 89);
        case StatusDot::orange:
            return QColor(255, 149, 0);
        case StatusDot::accent:
            return toQColor(Theme::Colors::accent());  // in the appearance drawn in
        case StatusDot::none:
            break;
    }
    return QColor(0, 0, 0, 0);
}

void fill(QMenu& menu, const std::vector<MenuBarItem>& items, const StatusMenu::View& store,
          const std::function<void(const std::string&)>& openWindow) {
    for (const auto& item : items) {
        switch (item.kind) {
            case MenuBarItem::Kind::separator:
                menu.addSeparator();
                break;
            case MenuBarItem::Kind::submenu: {
                QMenu* sub = menu.addMenu(QString::fromStdString(item.title));
                fill(*sub, item.children, store, openWindow);
                break;
            }
            case MenuBarItem::Kind::label:
            case MenuBarItem::Kind::button: {
                QString text = QString::fromStdString(item.title);
                // Qt shows what follows a tab in the shortcut column, right-aligned.
                if (!item.detail.empty()) text += '\t' + QString::fromStdString(item.detail);
                QAction* action = menu.addAction(text);
                action->setEnabled(item.enabled);
                if (item.checked) {
                    action->setCheckable(true);
                    action->setChecked(true);
                }
                if (!item.keyboardShortcut.empty())
                    action->setShortcut(
                        QKeySequence(QString::fromStdString(item.keyboardShortcut)));
                if (item.kind == MenuBarItem::Kind::label) break;
                QObject::connect(action, &QAction::triggered,
                                 [store, sends = item.action, window = item.windowId, openWindow] {
                                     if (sends) store.send(*sends);
                                     if (!window.empty() && openWindow) openWindow(window);
                                 });
                break;
            }
        }
    }
}

}  // namespace

QIcon StatusMenu::statusIcon(StatusDot dot) {
    return drawTrayIcon(solidColor(dot));
}

QColor StatusMenu::dotColor(const StatusDotTransition::Frame& frame) {
    QColor from = solidColor(frame.from), to = solidColor(frame.to);
    // A dot that comes or goes keeps its colour and fades.
    if (frame.from == StatusDot::none) from = QColor(to.red(), to.green(), to.blue(), 0);
    if (frame.to == StatusDot::none) to = QColor(from.red(), from.green(), from.blue(), 0);
    const double t = frame.progress;
    auto mix = [t](int a, int b) { return static_cast<int>(std::lround(a + (b - a) * t)); };
    return QColor(mix(from.red(), to.red()), mix(from.green(), to.green()),
                  mix(from.blue(), to.blue()), std::clamp(mix(from.alpha(), to.alpha()), 0, 255));
}

StatusMenu::StatusMenu(View store, QSystemTrayIcon& icon, QMenu& menu,
                       MenuBarEnvironment environment, rt::MainExecutor& executor,
                       std::function<void(const std::string&)> openWindow)
    : store_(std::move(store)),
      icon_(icon),
      menu_(menu),
      environment_(std::move(environment)),
      openWindow_(std::move(openWindow)),
      executor_(executor),
      context_(std::make_unique<QObject>()) {
    // Each showing follows the updater again.
    QObject::connect(&menu_, &QMenu::aboutToShow, context_.get(),
                     [store = store_] { store.send(AppFeature::loadUpdateState{}); });
    // A click on the icon opens the menu, as clicking a menu-bar item does; the context-menu
    // button opens it through the tray.
    QObject::connect(&icon_, &QSystemTrayIcon::activated, context_.get(),
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         if (reason == QSystemTrayIcon::Trigger) menu_.popup(QCursor::pos());
                     });
    shown_.push_back(MenuBarItem{.title = "(not rendered)"});
    render();
    // Redrawn from the event loop: a change made by a row's own action must not delete that
    // row while it is still signalling.
    subscription_ = store_.observe([this](const AppFeature::State&) {
        if (renderPending_) return;
        renderPending_ = true;
        QMetaObject::invokeMethod(
            context_.get(),
            [this] {
                renderPending_ = false;
                render();
            },
            Qt::QueuedConnection);
    });
}

StatusMenu::~StatusMenu() {
    if (frameTimer_) frameTimer_->cancel();
}

void StatusMenu::render() {
    const auto& state = store_.state();
    auto items = menuBarItems(state, environment_);
    if (items != shown_) {
        menu_.clear();
        fill(menu_, items, store_, openWindow_);
        shown_ = std::move(items);
    }
    const auto dot = statusDot(state.recording.phase);
    if (!shownDot_.isValid() || dot != dot_.target()) {
        dot_.set(dot, executor_.clock().now());
        stepIcon();
    }
}

void StatusMenu::stepIcon() {
    const auto now = executor_.clock().now();
    const auto color = dotColor(dot_.frame(now));
    if (!shownDot_.isValid() || color != shownDot_ || icon_.icon().isNull()) {
        icon_.setIcon(drawTrayIcon(color));
        shownDot_ = color;
    }
    if (frameTimer_) frameTimer_->cancel();
    frameTimer_.reset();
    // About 30 frames a second until the blend ends.
    if (dot_.isAnimating(now))
        frameTimer_ = executor_.postAfter(std::chrono::milliseconds(33), [this] { stepIcon(); });
}

}  // namespace velto
