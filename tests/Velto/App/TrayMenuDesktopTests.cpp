// The tray menu as a person meets it: the application's icon sits in a real system tray under a
// window manager on a private display, and the menu opens with a click on the icon.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Velto/App/AppShell.h"
#include "Velto/App/QtMainExecutor.h"
#include "Velto/App/VeltoApplication.h"
#include "Velto/DesignSystem/ShortcutRecorder.h"
#include "Velto/Features/App/LaunchMigrationClient.h"
#include "Velto/System/AppClient.h"
#include "Velto/System/SettingsClient.h"
#include "Velto/Windows/Settings/GeneralPage.h"
#include "Velto/Windows/WindowRegistry.h"
#include "Velto/System/UpdateClient.h"
#include "tests/Velto/App/ShellFixture.h"
#include "tests/support/QtTestSupport.h"

// Xlib defines None, Bool and Status as macros; it goes after every C++ header.
#include "tests/support/XKeyboard.h"
#include "tests/support/XPointer.h"

#include <X11/Xatom.h>
#include <X11/keysym.h>

namespace velto {
namespace {

// The managed windows from the bottom of the stack to its top, as the window manager has them.
std::vector<Window> stackingOrder() {
    std::vector<Window> out;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return out;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, DefaultRootWindow(display),
                           XInternAtom(display, "_NET_CLIENT_LIST_STACKING", False), 0, 4096,
                           False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
        data) {
        const auto* windows = reinterpret_cast<const Window*>(data);
        out.assign(windows, windows + count);
        XFree(data);
    }
    XCloseDisplay(display);
    return out;
}

// Whether `upper` stands above `lower`, both managed.
bool stacksAbove(const QWidget& upper, const QWidget& lower) {
    const auto order = stackingOrder();
    const auto at = [&](const QWidget& w) {
        return std::find(order.begin(), order.end(), static_cast<Window>(w.winId()));
    };
    return at(upper) != order.end() && at(lower) != order.end() && at(upper) > at(lower);
}

// The centre of the tray icon on the screen. The icon's window is embedded in the tray's, so its
// position comes from the X server: Qt reports it relative to the tray.
std::optional<QPoint> iconCentre() {
    for (QWindow* window : QGuiApplication::allWindows()) {
        auto* widget = QWidget::find(window->winId());
        if (!widget || std::strcmp(widget->metaObject()->className(), "QSystemTrayIconSys") != 0)
            continue;
        Display* display = XOpenDisplay(nullptr);
        if (!display) return std::nullopt;
        int x = 0, y = 0;
        Window child = 0;
        const bool placed =
            XTranslateCoordinates(display, static_cast<Window>(window->winId()),
                                  DefaultRootWindow(display), window->width() / 2,
                                  window->height() / 2, &x, &y, &child);
        XCloseDisplay(display);
        if (placed) return QPoint(x, y);
    }
    return std::nullopt;
}

class TrayMenuOnTheDesktop : public ShellFixture {
protected:
    void SetUp() override {
        if (!std::getenv("VELTO_TEST_TRAY"))
            GTEST_SKIP() << "no tray on the display (a DESKTOP test of scripts/test-env)";
    }
    AppShell::Options options() {
        return ShellFixture::options(
            [](rt::DependencyValues& d) { d.set<UpdateClient>(UpdateClient::liveValue()); });
    }
};

// Opening the menu asks for the update state; its answer adds "Check for Updates..." to the open
// menu, which stays open with its rows changed in place.
TEST_F(TrayMenuOnTheDesktop, TheMenuOpenedFromTheIconStaysOpenWhenTheUpdateStateArrives) {
    VeltoApplication app(argc_, argv_);
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    AppShell shell(app, options());
    QSystemTrayIcon& icon = app.trayIcon();
    ASSERT_TRUE(testing::processUntil([&] {
        return QSystemTrayIcon::isSystemTrayAvailable() && icon.isVisible() &&
               !icon.geometry().isEmpty();
    })) << "the icon never reached the tray";
    ASSERT_TRUE(testing::processUntil([&] { return iconCentre().has_value(); }));
    QMenu& menu = app.trayMenu();
    ASSERT_EQ(find(menu, QStringLiteral("Check for Updates...")), nullptr);
    std::vector<QPointer<QAction>> rows;
    for (QAction* row : menu.actions()) rows.emplace_back(row);

    auto centre = iconCentre();
    ASSERT_TRUE(centre) << "the icon has no window in the tray";
    ASSERT_TRUE(testing::clickAt(centre->x(), centre->y()));
    ASSERT_TRUE(testing::processUntil([&] { return menu.isVisible(); }))
        << "a click on the icon did not open the menu";
    ASSERT_TRUE(testing::processUntil([&] {
        auto* check = find(menu, QStringLiteral("Check for Updates..."));
        return check && check->isEnabled();
    })) << "the update state never reached the menu";
    QApplication::processEvents();

    EXPECT_TRUE(menu.isVisible());
    EXPECT_EQ(QApplication::activePopupWidget(), &menu);
    // The rows shown before are the same actions, not a refilled menu.
    for (const auto& row : rows) {
        ASSERT_FALSE(row.isNull());
        EXPECT_TRUE(menu.actions().contains(row.data())) << row->text().toStdString();
    }
    menu.hide();
}

// The title the X server holds for a window: what the window manager and the task bar show.
std::string shownTitle(WId window) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return {};
    std::string title;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, static_cast<Window>(window),
                           XInternAtom(display, "_NET_WM_NAME", False), 0, 1024, False,
                           XInternAtom(display, "UTF8_STRING", False), &type, &format, &count,
                           &after, &data) == Success &&
        data) {
        title.assign(reinterpret_cast<const char*>(data), count);
        XFree(data);
    }
    XCloseDisplay(display);
    return title;
}

using WindowsOnTheDesktop = ShellFixture;

TEST_F(WindowsOnTheDesktop, EachWindowIsTitledAsItIsNamed) {
    VeltoApplication app(argc_, argv_);
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    AppShell shell(app, options());
    struct Case {
        const char* row;
        const char* id;
        const char* title;
    };
    const Case cases[] = {
        {"Settings...", "settings", "Velto Settings"},
        {"History...", "history", "Transcription History"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        QAction* row = find(app.trayMenu(), QString::fromLatin1(c.row));
        ASSERT_NE(row, nullptr);
        row->trigger();
        QWidget* window = nullptr;
        ASSERT_TRUE(testing::processUntil([&] {
            window = shell.windows().window(c.id);
            return window && window->isVisible() && !shownTitle(window->winId()).empty();
        }));
        EXPECT_EQ(shownTitle(window->winId()), c.title);
        window->close();
    }
}

// The window of the id, open, at the front and holding the keyboard focus.
QWidget* focusedWindow(AppShell& shell, const char* id) {
    QWidget* window = shell.windows().openWindow(id);
    if (!window) return nullptr;
    window->raise();
    window->activateWindow();
    const bool focused = testing::processUntil(
        [&] { return window->isActiveWindow() && QApplication::focusWidget() != nullptr; });
    return focused ? window : nullptr;
}

// Ctrl+Q pressed in any of the windows, the tray's menu closed, chooses "Quit Velto": the
// application ends through the same termination. Its shortcut was the tray menu's alone, which
// Qt never fires while the menu is hidden, so without a tray nothing but a signal quit Velto.
// A text field has no use of its own for the keys.
TEST_F(WindowsOnTheDesktop, CtrlQInEachWindowQuitsAsQuitVeltoDoes) {
    const struct {
        const char* id;
        bool inTextField;  // the focus in the window's first text field (the history's search)
    } cases[] = {{"settings", false},
                 {"history", false},
                 {"history", true},
                 {"fileTranscription", false},
                 {"onboarding", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.id) + (c.inTextField ? ", in a text field" : ""));
        VeltoApplication app(argc_, argv_);
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
        AppShell shell(app, options());
        QWidget* window = focusedWindow(shell, c.id);
        ASSERT_NE(window, nullptr) << "the window never took the focus";
        if (c.inTextField) {
            auto* field = window->findChild<QLineEdit*>();
            ASSERT_NE(field, nullptr);
            field->setFocus();
            ASSERT_TRUE(testing::processUntil([&] { return field->hasFocus(); }));
        }
        bool terminated = false;
        QObject::connect(qApp, &QCoreApplication::aboutToQuit, [&] { terminated = true; });
        app.mainExecutor().post([] { EXPECT_TRUE(testing::pressKeys({XK_Control_L, XK_q})); });
        QTimer safety;
        safety.setSingleShot(true);
        QObject::connect(&safety, &QTimer::timeout, [] { QApplication::exit(1); });
        safety.start(std::chrono::seconds(10));
        EXPECT_EQ(app.exec(), 0);
        EXPECT_TRUE(terminated);
    }
}

// While the dictation shortcut is being recorded, Ctrl+Q is the recording's: stored, not a quit
// (which would have taken the key from the recorder).
TEST_F(WindowsOnTheDesktop, CtrlQIsRecordedByARecordingShortcutRecorder) {
    VeltoApplication app(argc_, argv_);
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    AppShell shell(app, options());
    QWidget* window = focusedWindow(shell, "settings");
    ASSERT_NE(window, nullptr) << "the window never took the focus";
    dynamic_cast<SettingsWindow&>(*window).selectTab(SettingsViewTab::general);
    // Neither has a meta-object of its own: findChildren would take any widget for them.
    ShortcutRecorderView* recorder = nullptr;
    for (auto* widget : window->findChildren<QWidget*>())
        if (auto* page = dynamic_cast<GeneralPage*>(widget); page && !recorder)
            for (auto* child : page->findChildren<QWidget*>())
                if (auto* found = dynamic_cast<ShortcutRecorderView*>(child); found && !recorder)
                    recorder = found;
    ASSERT_NE(recorder, nullptr);
    recorder->setFocus();
    ASSERT_TRUE(testing::processUntil([&] { return recorder->hasFocus(); }));
    ASSERT_TRUE(testing::pressKeys({XK_space}));  // Space on the focused field starts recording
    ASSERT_TRUE(testing::processUntil([&] { return recorder->model().isRecording(); }));

    ASSERT_TRUE(testing::pressKeys({XK_Control_L, XK_q}));
    ASSERT_TRUE(testing::processUntil([&] { return !recorder->model().isRecording(); }));
    EXPECT_EQ(recorder->model().refusal(), std::nullopt);
    EXPECT_EQ(recorder->text().toStdString(), "Ctrl+Q");
    window->close();
}

// Ctrl+Alt+Space held by another application when Velto starts: the shortcut would do nothing,
// unexplained, so the start says which one and where to choose another. On a first start the
// notice stays in front of the walk-through, which opened over it and hid it while teaching the
// very shortcut that does nothing.
TEST_F(ShellFixture, AStoredShortcutAnotherApplicationHoldsIsToldAtTheStart) {
    VeltoApplication app(argc_, argv_);
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    Display* holder = XOpenDisplay(nullptr);
    ASSERT_TRUE(holder);
    XGrabKey(holder, XKeysymToKeycode(holder, XK_space), ControlMask | Mod1Mask,
             DefaultRootWindow(holder), True, GrabModeAsync, GrabModeAsync);
    XSync(holder, False);
    for (bool firstStart : {false, true}) {
        SCOPED_TRACE(firstStart ? "first start" : "past onboarding");
        // The clients a launch reaches, as the application has them.
        auto withInput = options([](rt::DependencyValues& d) {
            d.set<AppClient>(AppClient::liveValue());
            d.set<SettingsClient>(SettingsClient::liveValue());
            d.set<LaunchMigrationClient>(LaunchMigrationClient::liveValue());
        });
        withInput.globalInput = true;
        if (firstStart)
            rt::defaultAppStorage()->set("hasCompletedOnboarding", rt::PreferenceValue(false));
        AppShell shell(app, withInput);
        shell.scheduleLaunch();
        QMessageBox* notice = nullptr;
        ASSERT_TRUE(testing::processUntil([&] {
            for (auto* widget : QApplication::topLevelWidgets())
                if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible())
                    notice = box;
            return notice != nullptr;
        })) << out_.str();
        EXPECT_EQ(notice->text().toStdString(),
                  "The shortcut Ctrl+Alt+Space is used by another application, so it does not "
                  "start a dictation. Choose a different one in Settings, General.");
        EXPECT_NE(out_.str().find("Shortcut control+option+space is used by another application"),
                  std::string::npos);
        if (!firstStart) continue;
        ASSERT_TRUE(testing::processUntil([&] {
            auto* walk = shell.windows().window("onboarding");
            return walk && walk->isVisible();
        }));
        // Once the walk-through's own raise (0.15 s after its opening) is past and the window
        // manager has both, the notice is the upper one and has the focus. (While the window
        // manager takes the walk-through in, the notice can stand above it for a moment.)
        auto* walk = shell.windows().window("onboarding");
        EXPECT_TRUE(testing::processUntil([&] {
            return !shell.windows().isBringingToFront("onboarding") &&
                   stacksAbove(*notice, *walk) && notice->isActiveWindow();
        })) << "the walk-through covers the notice";
        walk->close();
    }
    XCloseDisplay(holder);
}

}  // namespace
}  // namespace velto
