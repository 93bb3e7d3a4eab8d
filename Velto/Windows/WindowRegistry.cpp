/*
 * Keeps application windows by id, makes each from its factory when first opened, and works out
 * where it appears. Opening and raising are separate steps: openWindow shows the window at once,
 * while bringWindowToFront waits on the executor's timer before raise moves and activates it. Both
 * ask the same desktop functions for the displays and the pointer. The timers capture the registry
 * itself, so its destructor cancels them.
 */
#include "Velto/Windows/WindowRegistry.h"

#include <QApplication>
#include <QCursor>
#include <QWidget>
#include <chrono>

#include "Velto/DesignSystem/ScreenPlacement.h"
#include "runtime/MainExecutor.h"

namespace velto {

namespace {

// The reference lets shared, setShared and the destructor work on one static pointer, which
// doesn't own the registry.
WindowRegistry*& sharedRegistry() {
    static WindowRegistry* registry = nullptr;
    return registry;
}

}  // namespace

std::optional<QRect> frontWindowFrame(const QRect& windowFrame, const QSize& minimumFrame,
                                      std::optional<QPoint> pointer,
                                      const std::vector<WindowScreen>& screens) {
    const WindowScreen* target = screen_placement::displayAt(pointer, screens);
    if (!target) return std::nullopt;
    const QRect& area = target->availableFrame;
    // The display a window is on is the one holding its centre.
    const QRect frame =
        target->frame.contains(windowFrame.center())
            ? screen_placement::keptInside(windowFrame, area, minimumFrame)
            : screen_placement::centredIn(windowFrame.size(), area, minimumFrame);
    // An unchanged frame is reported as absent, so raise leaves the window's geometry alone.
    if (frame == windowFrame) return std::nullopt;
    return frame;
}

WindowRegistry::WindowRegistry(rt::MainExecutor& executor, Desktop desktop)
    : executor_(executor), desktop_(std::move(desktop)) {
    // Each function is filled in on its own, so a Desktop giving only one keeps it, and later code
    // calls both without testing them.
    if (!desktop_.screens) desktop_.screens = screen_placement::displays;
    if (!desktop_.pointer) desktop_.pointer = [] { return std::optional<QPoint>(QCursor::pos()); };
}

WindowRegistry::~WindowRegistry() {
    for (auto& [id, handle] : pending_)
        if (handle) handle->cancel();
    // Only the registry currently shared clears the pointer; destroying another one leaves it in
    // place.
    if (sharedRegistry() == this) sharedRegistry() = nullptr;
}

void WindowRegistry::registerWindow(const std::string& id, Factory make) {
    factories_[id] = std::move(make);
}

bool WindowRegistry::isRegistered(const std::string& id) const {
    return factories_.contains(id);
}

QWidget* WindowRegistry::openWindow(const std::string& id) {
    // This inserts an empty slot for a new id, so both failure paths below erase it again before
    // returning.
    auto& window = windows_[id];
    if (!window) {
        auto factory = factories_.find(id);
        if (factory == factories_.end() || !factory->second) {
            windows_.erase(id);
            return nullptr;
        }
        window = factory->second();
        if (!window) {
            windows_.erase(id);
            return nullptr;
        }
        // The registry keeps the window: closing it only hides it.
        window->setAttribute(Qt::WA_DeleteOnClose, false);
        window->setObjectName(QString::fromStdString(id));
        // Placed before the window manager would choose, which may run it past an edge.
        const auto screens = desktop_.screens();
        // Placement happens only when the window is made; a hidden window opened again is shown
        // where it was. With no display found, the window keeps its own default position.
        if (const auto* screen = screen_placement::displayAt(desktop_.pointer(), screens)) {
            screen_placement::fitMinimumInto(*window, screen->availableFrame);
            screen_placement::applyFrame(
                *window, screen_placement::centredIn(window->frameGeometry().size(),
                                                     screen->availableFrame,
                                                     screen_placement::minimumFrameSize(*window)));
        }
    }
    window->show();
    return window.get();
}

QWidget* WindowRegistry::window(const std::string& id) const {
    auto found = windows_.find(id);
    return found == windows_.end() ? nullptr : found->second.get();
}

void WindowRegistry::bringWindowToFront(const std::string& id, std::function<void()> then) {
    auto& handle = pending_[id];
    // A repeated call restarts the wait: calls for one id at 0 ms and 100 ms give a single raise,
    // at about 250 ms.
    if (handle) handle->cancel();
    // A raise already handed to the executor when the registry goes finds it gone.
    handle = executor_.postAfter(std::chrono::milliseconds(150),
                                 [this, id, then = std::move(then),
                                  alive = std::weak_ptr<int>(alive_)] {
        if (alive.expired()) return;
        // Erased before the raise, so `then` already sees isBringingToFront as false and can
        // schedule the same id again without losing the new entry.
        pending_.erase(id);
        raise(id);
        // Runs even when raise found no window for the id.
        if (then) then();
    });
}

void WindowRegistry::raise(const std::string& id) {
    QWidget* target = window(id);
    if (!target) return;
    // Again with the window manager's decoration, known once the window is shown.
    const auto screens = desktop_.screens();
    if (const auto* screen = screen_placement::displayAt(desktop_.pointer(), screens))
        screen_placement::fitMinimumInto(*target, screen->availableFrame);
    if (auto frame = frontWindowFrame(target->frameGeometry(),
                                      screen_placement::minimumFrameSize(*target),
                                      desktop_.pointer(), screens))
        screen_placement::applyFrame(*target, *frame);
    // show alone would leave a minimized window minimized, so its state is restored first.
    if (target->isMinimized()) target->showNormal();
    target->show();
    target->raise();
    target->activateWindow();
}

WindowRegistry* WindowRegistry::shared() {
    return sharedRegistry();
}

void WindowRegistry::setShared(WindowRegistry* registry) {
    sharedRegistry() = registry;
}

// True means the window is shown and its raise is scheduled; the activation itself comes later,
// from the executor.
bool openAndBringToFront(const std::string& id) {
    auto* registry = WindowRegistry::shared();
    if (!registry || !registry->openWindow(id)) return false;
    registry->bringWindowToFront(id);
    return true;
}

}  // namespace velto
