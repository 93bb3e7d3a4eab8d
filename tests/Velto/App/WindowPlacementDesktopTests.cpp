// Where the application's windows and its account menu open, as a person meets them on displays
// of several sizes (a second display beside the first among them): the application on a private
// display under a window manager, whose monitors the test lays out through RandR, with a panel
// reserving a strip along the top of the primary one.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QPixmap>
#include <QScreen>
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
#include "Velto/Windows/Settings/SettingsWindow.h"
#include "Velto/Windows/WindowRegistry.h"
#include "tests/Velto/App/ShellFixture.h"
#include "tests/support/QtTestSupport.h"

// Xlib defines None, Bool and Status as macros; it goes after every C++ header.
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include "tests/support/XPointer.h"

#include <poll.h>

namespace velto {
namespace {

struct Layout {
    const char* name;
    std::vector<QRect> displays;  // the primary first
    int pointerOn;                // the display the pointer rests on
};

void PrintTo(const Layout& layout, std::ostream* out) {
    *out << layout.name;
}

constexpr int kPanelHeight = 28;

// The available area the application should see on a layout's display: the display less the
// panel on a single display; Qt takes the desktop's one work area for no display of several.
QRect expectedArea(const Layout& layout, int display) {
    const QRect frame = layout.displays[display];
    return layout.displays.size() == 1 ? frame.adjusted(0, kPanelHeight, 0, 0) : frame;
}

std::string describe(const QRect& r) {
    return std::to_string(r.width()) + "x" + std::to_string(r.height()) + "+" +
           std::to_string(r.x()) + "+" + std::to_string(r.y());
}

// The X display's monitors as the layout has them, a dock window reserving the panel's strip
// along the top of the primary one, and the pointer at the centre of its display. The output's
// own monitor comes back when it goes.
class DisplayLayoutOnX11 {
public:
    explicit DisplayLayoutOnX11(const Layout& layout) : display_(XOpenDisplay(nullptr)) {
        if (!display_) return;
        root_ = DefaultRootWindow(display_);
        XRRScreenResources* resources = XRRGetScreenResources(display_, root_);
        if (!resources || resources->noutput < 1) {
            if (resources) XRRFreeScreenResources(resources);
            return;
        }
        RROutput output = resources->outputs[0];
        XRRFreeScreenResources(resources);
        int width = 0, height = 0;
        for (const QRect& d : layout.displays) {
            width = std::max(width, d.right() + 1);
            height = std::max(height, d.bottom() + 1);
        }
        if (width > DisplayWidth(display_, 0) || height > DisplayHeight(display_, 0)) return;
        for (std::size_t i = 0; i < layout.displays.size(); ++i) {
            const QRect& d = layout.displays[i];
            const std::string name = "velto-test-" + std::to_string(i);
            // The first holds the output, which takes its own monitor's place.
            XRRMonitorInfo* monitor = XRRAllocateMonitor(display_, i == 0 ? 1 : 0);
            monitor->name = XInternAtom(display_, name.c_str(), False);
            monitor->primary = i == 0;
            monitor->x = d.x();
            monitor->y = d.y();
            monitor->width = d.width();
            monitor->height = d.height();
            monitor->mwidth = d.width() / 4;
            monitor->mheight = d.height() / 4;
            if (i == 0) monitor->outputs[0] = output;
            XRRSetMonitor(display_, root_, monitor);
            XRRFreeMonitors(monitor);
            monitors_.push_back(XInternAtom(display_, name.c_str(), False));
        }
        const QRect& primary = layout.displays.front();
        panel_ = XCreateSimpleWindow(display_, root_, primary.x(), primary.y(), primary.width(),
                                     kPanelHeight, 0, 0, 0x303030);
        const Atom type = XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False);
        const Atom dock = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_DOCK", False);
        XChangeProperty(display_, panel_, type, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&dock), 1);
        // left, right, top, bottom, then the start and end of each edge's strip.
        const long strut[12] = {0, 0, primary.y() + kPanelHeight, 0, 0, 0, 0, 0,
                                primary.x(), primary.right(), 0, 0};
        XChangeProperty(display_, panel_, XInternAtom(display_, "_NET_WM_STRUT_PARTIAL", False),
                        XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(strut), 12);
        // Where it asks to be: a window manager places a window without this as it likes.
        XSizeHints hints{};
        hints.flags = USPosition;
        hints.x = primary.x();
        hints.y = primary.y();
        XSetWMNormalHints(display_, panel_, &hints);
        XMapWindow(display_, panel_);
        const QRect& rest = layout.displays[layout.pointerOn];
        XWarpPointer(display_, 0, root_, 0, 0, 0, 0, rest.center().x(), rest.center().y());
        XSync(display_, False);
        laidOut_ = true;
        // The application reads the work area once as it connects and follows its changes
        // after: one the window manager makes while the application connects may be lost (Qt
        // 6.4 then never sees the panel). On a person's desktop the panel is there long before.
        settled_ = waitForWorkArea(publishedArea(layout));
    }

    // The work area a window manager publishes for the layout: the bounds of every display's
    // area, the panel's strip taken off the primary one.
    static QRect publishedArea(const Layout& layout) {
        QRect bounds = layout.displays.front().adjusted(0, kPanelHeight, 0, 0);
        for (std::size_t i = 1; i < layout.displays.size(); ++i) bounds |= layout.displays[i];
        return bounds;
    }

    static std::optional<QRect> workArea(Display* display) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::optional<QRect> area;
        if (XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_WORKAREA", False),
                               0, 4, False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
            data && format == 32 && count == 4) {
            const long* v = reinterpret_cast<const long*>(data);
            area = QRect(int(v[0]), int(v[1]), int(v[2]), int(v[3]));
        }
        if (data) XFree(data);
        return area;
    }

    ~DisplayLayoutOnX11() {
        if (!display_) return;
        if (panel_) XDestroyWindow(display_, panel_);
        for (Atom monitor : monitors_) XRRDeleteMonitor(display_, root_, monitor);
        XSync(display_, False);
        XCloseDisplay(display_);
    }

    bool laidOut() const { return laidOut_; }
    // Whether the window manager published the layout's work area, the panel's strip taken off.
    bool settled() const { return settled_; }

private:
    Display* display_;
    Window root_ = 0;
    Window panel_ = 0;
    std::vector<Atom> monitors_;
    bool laidOut_ = false;
    bool settled_ = false;

    // Waits, for at most 10 s, for the root window's work area to become `want`, woken by the
    // changes of the root's properties (selected before the first reading: none is missed).
    bool waitForWorkArea(const QRect& want) {
        XSelectInput(display_, root_, PropertyChangeMask);
        XSync(display_, False);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool published = true;
        while (workArea(display_) != want) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                published = false;
                break;
            }
            pollfd connection{ConnectionNumber(display_), POLLIN, 0};
            if (XPending(display_) == 0) ::poll(&connection, 1, static_cast<int>(left.count()));
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
            }
        }
        XSelectInput(display_, root_, NoEventMask);
        return published;
    }
};

// The work area the window manager published on the root window, for a failure's message.
std::string publishedWorkArea() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return "no display";
    const auto area = DisplayLayoutOnX11::workArea(display);
    XCloseDisplay(display);
    return area ? describe(*area) : "none";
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

const Layout kLayouts[] = {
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
