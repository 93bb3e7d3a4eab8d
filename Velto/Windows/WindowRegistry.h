#pragma once

#include <QRect>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Velto/DesignSystem/ScreenPlacement.h"

class QWidget;

namespace velto {

namespace rt {
class MainExecutor;
class TimerHandle;
}  // namespace rt

// A display as a window placement sees it, in the desktop's y-down coordinates.
using WindowScreen = screen_placement::Display;

// The frame a window brought to the front takes, inside the available frame of the first
// display holding the pointer, else of the main display (the first): kept where it is, moved the
// least, on that display; centred there when it comes from another one. A window larger than the
// available frame is made smaller, down to its minimum frame. Absent when the window stays as it
// is: no display at all, or the window already inside that available frame.
std::optional<QRect> frontWindowFrame(const QRect& windowFrame, const QSize& minimumFrame,
                                      std::optional<QPoint> pointer,
                                      const std::vector<WindowScreen>& screens);

// The application's single-instance windows ("settings", "history", "fileTranscription",
// "onboarding"): one window per id, made on first opening and kept (hidden) when closed, so a
// reopened window keeps its state. Main thread only.
class WindowRegistry {
public:
    using Factory = std::function<std::unique_ptr<QWidget>()>;
    // The displays and the pointer; the Qt application's when not given.
    struct Desktop {
        std::function<std::vector<WindowScreen>()> screens;
        std::function<std::optional<QPoint>()> pointer;
    };

    explicit WindowRegistry(rt::MainExecutor& executor, Desktop desktop = {});
    ~WindowRegistry();
    WindowRegistry(const WindowRegistry&) = delete;
    WindowRegistry& operator=(const WindowRegistry&) = delete;

    // A later registration of the same id replaces the factory (a made window stays).
    void registerWindow(const std::string& id, Factory make);
    bool isRegistered(const std::string& id) const;
    // Makes the window on first use, centred on the display under the pointer (as
    // frontWindowFrame), and shows it; the same window afterwards. Null for an id nobody
    // registered.
    QWidget* openWindow(const std::string& id);
    // The window made for the id, null before its first opening.
    QWidget* window(const std::string& id) const;

    // Schedules, 0.15 s later on the executor's clock: activating the application, moving the
    // window with that id into the display under the pointer (see frontWindowFrame), raising it
    // and giving it the keyboard focus, then runs `then` (dropped with the raise when a later call
    // for the same id takes its place). An id no made window bears does nothing else.
    void bringWindowToFront(const std::string& id, std::function<void()> then = {});
    // Whether a bringWindowToFront for the id is still to run.
    bool isBringingToFront(const std::string& id) const { return pending_.contains(id); }

    // The registry the application made (null before and after it).
    static WindowRegistry* shared();
    static void setShared(WindowRegistry* registry);

private:
    void raise(const std::string& id);

    rt::MainExecutor& executor_;
    Desktop desktop_;
    std::map<std::string, Factory> factories_;
    std::map<std::string, std::unique_ptr<QWidget>> windows_;
    std::map<std::string, std::shared_ptr<rt::TimerHandle>> pending_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// Opens the window through the shared registry and brings it to the front: what a menu row or
// a page's link does. False when no registry or no window of that id exists.
bool openAndBringToFront(const std::string& id);

}  // namespace velto
