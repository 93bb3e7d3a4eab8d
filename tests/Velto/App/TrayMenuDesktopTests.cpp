// The tray menu as a person meets it: the application's icon sits in a real system tray under a
// window manager on a private display, and the menu opens with a click on the icon.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QWindow>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Velto/App/AppShell.h"
#include "Velto/App/VeltoApplication.h"
#include "Velto/Features/App/LaunchMigrationClient.h"
#include "Velto/System/AppClient.h"
#include "Velto/System/SettingsClient.h"
#include "Velto/Windows/WindowRegistry.h"
#include "Velto/System/UpdateClient.h"
#include "tests/Velto/App/ShellFixture.h"
#include "tests/support/QtTestSupport.h"

// Xlib defines None, Bool and Status as macros; it goes after every C++ header.
#include "tests/support/XPointer.h"

#include <X11/keysym.h>

namespace velto {
namespace {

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

// Ctrl+Alt+Space held by another application when Velto starts: the shortcut would do nothing,
// unexplained, so the start says which one and where to choose another.
TEST_F(ShellFixture, AStoredShortcutAnotherApplicationHoldsIsToldAtTheStart) {
    VeltoApplication app(argc_, argv_);
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    Display* holder = XOpenDisplay(nullptr);
    ASSERT_TRUE(holder);
    XGrabKey(holder, XKeysymToKeycode(holder, XK_space), ControlMask | Mod1Mask,
             DefaultRootWindow(holder), True, GrabModeAsync, GrabModeAsync);
    XSync(holder, False);
    // The clients a launch reaches, as the application has them.
    auto withInput = options([](rt::DependencyValues& d) {
        d.set<AppClient>(AppClient::liveValue());
        d.set<SettingsClient>(SettingsClient::liveValue());
        d.set<LaunchMigrationClient>(LaunchMigrationClient::liveValue());
    });
    withInput.globalInput = true;
    {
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
    }
    XCloseDisplay(holder);
}

}  // namespace
}  // namespace velto
