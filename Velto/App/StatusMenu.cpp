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

using Send = std::function<void(const std::string&)>;

// Which of the three shapes a row has: a separator, a submenu, or a plain row (button or label).
int shapeOf(const MenuBarItem& item) {
    switch (item.kind) {
        case MenuBarItem::Kind::separator:
            return 0;
        case MenuBarItem::Kind::submenu:
            return 1;
        default:
            return 2;
    }
}
int shapeOf(const QAction& action) {
    return action.isSeparator() ? 0 : action.menu() ? 1 : 2;
}

// The title a row shows, without the detail Qt puts after a tab.
QString titleOf(const QAction& action) {
    return action.text().section('\t', 0, 0);
}

bool sameRow(const QAction& action, const MenuBarItem& item) {
    return shapeOf(action) == shapeOf(item) &&
           (shapeOf(item) == 0 || titleOf(action) == QString::fromStdString(item.title));
}

// Brings one action up to its row: text, state, shortcut and what choosing it sends.
void apply(QAction& action, const MenuBarItem& item, const StatusMenu::View& store,
           const Send& openWindow) {
    QString text = QString::fromStdString(item.title);
    // Qt shows what follows a tab in the shortcut column, right-aligned.
    if (!item.detail.empty()) text += '\t' + QString::fromStdString(item.detail);
    if (action.text() != text) action.setText(text);
    action.setEnabled(item.enabled);
    action.setCheckable(item.checked);
    action.setChecked(item.checked);
    const QKeySequence shortcut(QString::fromStdString(item.keyboardShortcut));
    if (action.shortcut() != shortcut) action.setShortcut(shortcut);
    QObject::disconnect(&action, &QAction::triggered, nullptr, nullptr);
    if (item.kind != MenuBarItem::Kind::button) return;
    QObject::connect(&action, &QAction::triggered,
                     [store, sends = item.action, window = item.windowId, openWindow] {
                         if (sends) store.send(*sends);
                         if (!window.empty() && openWindow) openWindow(window);
                     });
}

void sync(QMenu& menu, const std::vector<MenuBarItem>& items, const StatusMenu::View& store,
          const Send& openWindow);

QAction* makeRow(QMenu& menu, QAction* before, const MenuBarItem& item) {
    if (item.kind == MenuBarItem::Kind::separator) {
        auto* action = new QAction(&menu);
        action->setSeparator(true);
        menu.insertAction(before, action);
        return action;
    }
    if (item.kind == MenuBarItem::Kind::submenu) {
        auto* sub = new QMenu(QString::fromStdString(item.title), &menu);
        menu.insertMenu(before, sub);
        return sub->menuAction();
    }
    auto* action = new QAction(&menu);
    menu.insertAction(before, action);
    return action;
}

void removeRow(QMenu& menu, QAction* action) {
    menu.removeAction(action);
    if (auto* sub = action->menu()) sub->deleteLater();
    action->deleteLater();
}

// Makes the menu's rows the items, changing the rows that stay in place: an open menu stays
// open and keeps its rows while the state changes under it.
void sync(QMenu& menu, const std::vector<MenuBarItem>& items, const StatusMenu::View& store,
          const Send& openWindow) {
    auto rows = menu.actions();
    qsizetype next = 0;
    for (auto item = items.begin(); item != items.end(); ++item) {
        // The same row further down (rows between went away), else the next row changed in
        // place when it has the item's shape and no later item claims it (a title that follows
        // the state), else a new row.
        qsizetype found = next;
        while (found < rows.size() && !sameRow(*rows[found], *item)) ++found;
        if (found == rows.size() && next < rows.size() &&
            shapeOf(*rows[next]) == shapeOf(*item) &&
            std::none_of(item + 1, items.end(),
                         [&](const MenuBarItem& later) { return sameRow(*rows[next], later); }))
            found = next;
        QAction* row = nullptr;
        if (found < rows.size()) {
            for (qsizetype gone = next; gone < found; ++gone) removeRow(menu, rows[gone]);
            row = rows[found];
            next = found + 1;
        } else {
            row = makeRow(menu, next < rows.size() ? rows[next] : nullptr, *item);
        }
        if (item->kind == MenuBarItem::Kind::submenu) {
            const auto title = QString::fromStdString(item->title);
            if (row->text() != title) row->setText(title);
            sync(*row->menu(), item->children, store, openWindow);
        } else if (item->kind != MenuBarItem::Kind::separator) {
            apply(*row, *item, store, openWindow);
        }
    }
    for (qsizetype gone = next; gone < rows.size(); ++gone) removeRow(menu, rows[gone]);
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
        sync(menu_, items, store_, openWindow_);
        shown_ = std::move(items);
    }
    const auto dot = statusDot(state.recording.phase);
    if (!shownDot_.isValid() || dot != dot_.target()) {
        dot_.set(dot, executor_.clock().now());
        stepIcon();
    }
}

void StatusMenu::setRecordingShortcut(std::string text) {
    if (text == environment_.recordingShortcut) return;
    environment_.recordingShortcut = std::move(text);
    render();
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
