// Where the application's windows and its account menu open, as a person meets them on displays
// of several sizes (a second display beside the first among them): the application on a private
// display under a window manager, whose monitors the test lays out through RandR, with a panel
// reserving a strip along the top of the primary one.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Velto/App/AppShell.h"
#include "Velto/App/QtMainExecutor.h"
#include "Velto/App/VeltoApplication.h"
#include "Velto/DesignSystem/AccountPreviewButton.h"
#include "Velto/HUD/RealtimeWindowClientLive.h"
#include "Velto/HUD/ScreenEnvironment.h"
#include "Velto/System/AppClient.h"
#include "Velto/Windows/Settings/ModesPage.h"
#include "Velto/Windows/Settings/SettingsWindow.h"
#include "Velto/Windows/WindowRegistry.h"
#include "tests/Velto/App/ShellFixture.h"
#include "tests/support/QtTestSupport.h"

// Xlib defines None, Bool and Status as macros; it goes after every C++ header.
#include "tests/support/X11DisplayLayout.h"
#include "tests/support/XPointer.h"

namespace velto {
namespace {

using testing::describe;
using testing::DisplayLayoutOnX11;
using testing::kPanelHeight;
using testing::Layout;
using testing::publishedWorkArea;

// The available area the application should see on a layout's display: the display less the
// panel on a single display; Qt takes the desktop's one work area for no display of several.
QRect expectedArea(const Layout& layout, int display) {
    const QRect frame = layout.displays[display];
    return layout.displays.size() == 1 ? frame.adjusted(0, kPanelHeight, 0, 0) : frame;
}

// Waits until the X server has the window's client area where the application placed it: a move
// shows in Qt's geometry at once, and takes effect once the window manager has carried it out.
bool movedOnX(QWidget& window) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    const bool moved = testing::processUntil([&] {
        int x = 0, y = 0;
        Window child = 0;
        return XTranslateCoordinates(display, static_cast<Window>(window.winId()), DefaultRootWindow(display), 0,
                                     0, &x, &y, &child) &&
               QPoint(x, y) == window.geometry().topLeft();
    });
    XCloseDisplay(display);
    return moved;
}

class WindowPlacementOnTheDesktop : public ShellFixture,
                                    public ::testing::WithParamInterface<Layout> {
protected:
    void SetUp() override {
        if (!std::getenv("VELTO_TEST_TRAY"))
            GTEST_SKIP() << "no window manager on the display (a DESKTOP test of scripts/test-env)";
        desktop_.emplace(GetParam());
        ASSERT_TRUE(desktop_->laidOut())
            << "RandR could not lay the displays out (is VELTO_TEST_XVFB_SIZE large enough?)";
        ASSERT_TRUE(desktop_->settled())
            << "the window manager never took the panel's strip off the work area: published "
            << publishedWorkArea() << " for " << describe(DisplayLayoutOnX11::publishedArea(GetParam()));
    }
    void TearDown() override { desktop_.reset(); }

    // Waits until the application sees the layout, panel included; the available area of the
    // display the pointer rests on.
    static std::optional<QRect> areaSeen(const Layout& layout) {
        const bool seen = testing::processUntil([&] {
            const auto screens = QGuiApplication::screens();
            if (screens.size() != static_cast<qsizetype>(layout.displays.size())) return false;
            for (int i = 0; i < screens.size(); ++i) {
                QScreen* screen = QGuiApplication::screenAt(layout.displays[i].center());
                if (!screen || screen->geometry() != layout.displays[i] ||
                    screen->availableGeometry() != expectedArea(layout, i))
                    return false;
            }
            return QGuiApplication::primaryScreen()->geometry() == layout.displays.front();
        });
        if (!seen) {
            for (QScreen* screen : QGuiApplication::screens())
                ADD_FAILURE() << "seen: " << screen->name().toStdString() << " "
                              << describe(screen->geometry()) << ", available "
                              << describe(screen->availableGeometry()) << "; work area published "
                              << publishedWorkArea();
            return std::nullopt;
        }
        return expectedArea(layout, layout.pointerOn);
    }

    // True once the window stands inside the area, with the window manager's frame around it.
    static bool standsInside(QWidget& window, const QRect& area) {
        return testing::processUntil([&] {
            return window.isVisible() && window.windowHandle() &&
                   window.windowHandle()->isExposed() &&
                   window.frameGeometry() != window.geometry() &&
                   area.contains(window.frameGeometry());
        });
    }

    std::optional<DisplayLayoutOnX11> desktop_;
};

// Every window opens inside the available area of the pointer's display, and comes back inside
// it when opened again after being left running past the bottom edge (as a window manager may
// place it, or a person drag it); the realtime panel shows inside it too.
TEST_P(WindowPlacementOnTheDesktop, WindowsOpenInsideTheAvailableArea) {
    VeltoApplication app(argc_, argv_);
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    AppShell shell(app, options());
    const auto area = areaSeen(GetParam());
    ASSERT_TRUE(area) << "the application never saw the displays as laid out";
    shell.store().send(AppFeature::showOnboarding{});

    for (const char* id : {"settings", "history", "fileTranscription", "onboarding"}) {
        SCOPED_TRACE(id);
        // Opened as a menu row opens it.
        ASSERT_TRUE(openAndBringToFront(id));
        QWidget* window = shell.windows().window(id);
        ASSERT_NE(window, nullptr);
        EXPECT_TRUE(standsInside(*window, *area))
            << describe(window->frameGeometry()) << " opened outside " << describe(*area);

        // Its top 300 points above the bottom edge: the rest of it below.
        window->move(area->x() + 40, area->bottom() + 1 - 300);
        ASSERT_TRUE(testing::processUntil([&] { return window->y() > area->bottom() - 300; }));
        ASSERT_TRUE(openAndBringToFront(id));
        EXPECT_TRUE(standsInside(*window, *area))
            << describe(window->frameGeometry()) << " reopened outside " << describe(*area);
    }

    RealtimeWindowClientActor realtime(
        shell.store().scope<RealtimeConversationFeature::State, RealtimeConversationFeature::Action>(
            [](const AppFeature::State& s) -> const RealtimeConversationFeature::State& {
                return s.realtimeConversation;
            },
            [](RealtimeConversationFeature::Action a) -> AppFeature::Action {
                return AppFeature::realtimeConversation{std::move(a)};
            }),
        std::make_shared<QtScreenEnvironment>(), app.mainExecutor());
    realtime.show();
    FloatingRealtimeWindow& panel = realtime.window();
    ASSERT_TRUE(testing::processUntil(
        [&] { return panel.windowHandle() && panel.windowHandle()->isExposed(); }));
    const int margin = panel.shadowMargin();
    const QRect card = panel.geometry().adjusted(margin, margin, -margin, -margin);
    EXPECT_TRUE(area->contains(card)) << "realtime panel " << describe(card);
    realtime.hide(false);
}

// With the settings window at the bottom of the area, the account menu opens on the display and
// its rows answer a click.
TEST_P(WindowPlacementOnTheDesktop, TheAccountMenuOpensOnTheDisplayWithItsRowsReachable) {
    VeltoApplication app(argc_, argv_);
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    auto opened = std::make_shared<std::atomic<bool>>(false);
    AppShell shell(app, options([opened](rt::DependencyValues& d) {
        auto client = AppClient::previewValue();
        client.openURL = [opened](const std::string& url) {
            if (url.ends_with("/dashboard")) *opened = true;
            return true;
        };
        d.set<AppClient>(client);
    }));
    const auto area = areaSeen(GetParam());
    ASSERT_TRUE(area) << "the application never saw the displays as laid out";
    shell.store().send(AppFeature::settings{SettingsFeature::authStateChanged{
        {.isAuthenticated = true,
         .isInitialized = true,
         .userName = "Ada Lovelace",
         .userEmail = "ada@example.com",
         .primaryProvider = "github"}}});

    ASSERT_TRUE(openAndBringToFront("settings"));
    auto* settings = dynamic_cast<SettingsWindow*>(shell.windows().window("settings"));
    ASSERT_NE(settings, nullptr);
    ASSERT_TRUE(standsInside(*settings, *area));
    // Moved down until its frame meets the bottom of the area.
    const QRect frame = settings->frameGeometry();
    settings->move(frame.x(), area->bottom() + 1 - frame.height());
    ASSERT_TRUE(testing::processUntil(
        [&] { return settings->frameGeometry().bottom() == area->bottom(); }));
    settings->activateWindow();

    AccountPreviewButton* button = settings->sidebar().accountButton();
    // On a display lower than the window's content a person scrolls down to the row first.
    for (QWidget* w = button->parentWidget(); w; w = w->parentWidget())
        if (auto* scroll = qobject_cast<QScrollArea*>(w)) scroll->ensureWidgetVisible(button, 0, 0);
    // On a loaded machine the window manager may not yet have moved the window, or made it
    // active: a click before then lands where it stood, or elsewhere.
    ASSERT_TRUE(movedOnX(*settings)) << "the window manager never moved Settings to "
                                     << describe(settings->frameGeometry());
    ASSERT_TRUE(testing::processUntil([&] { return button->isVisible() && settings->isActiveWindow(); }));
    const QPoint centre = button->mapToGlobal(button->rect().center());
    ASSERT_TRUE(testing::clickAt(centre.x(), centre.y()));
    ASSERT_TRUE(testing::processUntil([&] {
        return button->isShowingPopover() && button->popover()->windowHandle()->isExposed();
    })) << "the account menu did not open after a click at " << centre.x() << "," << centre.y()
        << " on the row " << describe(QRect(button->mapToGlobal(QPoint(0, 0)), button->size()))
        << "; settings " << describe(settings->frameGeometry()) << (settings->isActiveWindow() ? " active" : "")
        << (QApplication::widgetAt(centre) == button ? "; the row is there" : "; another widget is there")
        << "; popover " << (button->popover() ? (button->popover()->isVisible() ? "shown" : "hidden") : "never made");
    if (const char* dir = std::getenv("VELTO_SCREENSHOTS"))
        QGuiApplication::screenAt(centre)->grabWindow(0).save(
            QStringLiteral("%1/account-menu-%2.png")
                .arg(QString::fromLocal8Bit(dir), QString::fromLatin1(GetParam().name)));
    const QRect menu = button->popover()->frameGeometry();
    EXPECT_TRUE(area->contains(menu)) << "menu " << describe(menu) << " in " << describe(*area);

    // "Open Dashboard" and "Sign Out" are the menu's last two rows, 28 points each.
    const QPoint dashboard(menu.center().x(), menu.bottom() + 1 - 50);
    const QPoint signOut(menu.center().x(), menu.bottom() + 1 - 20);
    EXPECT_TRUE(area->contains(dashboard));
    EXPECT_TRUE(area->contains(signOut));
    ASSERT_TRUE(testing::clickAt(dashboard.x(), dashboard.y()));
    EXPECT_TRUE(testing::processUntil([&] { return opened->load(); }))
        << "a click on \"Open Dashboard\" did not open the dashboard";
}

// The custom mode editor opens inside the available area, its buttons on screen: on a display
// lower than its own height it ran past the bottom edge, Create and Cancel out of reach.
TEST_P(WindowPlacementOnTheDesktop, TheModeEditorOpensInsideTheAvailableArea) {
    VeltoApplication app(argc_, argv_);
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    AppShell shell(app, options());
    const auto area = areaSeen(GetParam());
    ASSERT_TRUE(area) << "the application never saw the displays as laid out";
    ASSERT_TRUE(openAndBringToFront("settings"));
    auto* settings = dynamic_cast<SettingsWindow*>(shell.windows().window("settings"));
    ASSERT_NE(settings, nullptr);
    ASSERT_TRUE(standsInside(*settings, *area));
    settings->selectTab(SettingsViewTab::modes);
    auto* page = dynamic_cast<ModesPage*>(settings->page(SettingsViewTab::modes));
    ASSERT_NE(page, nullptr);
    auto* create = page->findChild<QPushButton*>(QStringLiteral("New Mode"));
    ASSERT_NE(create, nullptr);
    create->click();
    CustomModeEditor* editor = page->editor();
    ASSERT_NE(editor, nullptr);
    EXPECT_TRUE(standsInside(*editor, *area))
        << describe(editor->frameGeometry()) << " opened outside " << describe(*area);
    for (const char* button : {"Cancel", "save"}) {
        auto* shown = editor->findChild<QPushButton*>(QString::fromLatin1(button));
        ASSERT_NE(shown, nullptr);
        EXPECT_TRUE(area->contains(QRect(shown->mapToGlobal(QPoint(0, 0)), shown->size())))
            << button << " at " << describe(QRect(shown->mapToGlobal(QPoint(0, 0)), shown->size()));
    }
    editor->reject();
}

const Layout kLayouts[] = {
    // Smaller than the settings window's and the onboarding window's own frames.
    {"640x480", {QRect(0, 0, 640, 480)}, 0},
    {"1024x768", {QRect(0, 0, 1024, 768)}, 0},
    {"1280x720", {QRect(0, 0, 1280, 720)}, 0},
    {"1440x900", {QRect(0, 0, 1440, 900)}, 0},
    {"1920x1080", {QRect(0, 0, 1920, 1080)}, 0},
    // The pointer on a second display, to the right and lower than the primary one.
    {"1440x900_beside_1920x1080", {QRect(0, 0, 1920, 1080), QRect(1920, 180, 1440, 900)}, 1},
};

INSTANTIATE_TEST_SUITE_P(Displays, WindowPlacementOnTheDesktop, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velto
