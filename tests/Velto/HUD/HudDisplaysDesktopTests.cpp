// Which display the dictation HUD opens on with several of them, laid out (one above the other,
// the primary on the right) and scaled (a 4K laptop at 2x, a desktop at 1.5x, one display scaled
// and the other not) as people have them: the display of the focused window, another client's
// window that the X server reports in device pixels from the root's corner, while the pointer
// rests on another display. The application on a private display under a window manager, whose
// monitors the test lays out through RandR.
#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>
#include <QWindow>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Velto/HUD/FloatingRealtimeWindow.h"
#include "Velto/HUD/WindowClientLive.h"
#include "tests/Velto/HUD/HudTestSupport.h"
#include "tests/support/QtTestSupport.h"
#include "tests/support/ScopedEnv.h"

// Xlib defines None, Bool and Status as macros; it goes after every C++ header.
#include "tests/support/X11DisplayLayout.h"

namespace velto {
namespace {

struct ScaledSetup {
    const char* name;
    testing::Layout layout;  // in device pixels, the primary display first
    const char* scaleVariable;
    const char* scale;
    std::vector<qreal> ratios;  // each display's scale
    QRect focusedWindow;        // in device pixels
    int focusedOn;        // the display that holds it
};

void PrintTo(const ScaledSetup& setup, std::ostream* out) {
    *out << setup.name;
}

std::string displayName(int index) {
    return "velto-test-" + std::to_string(index);
}

// A window of another client at a place of its own choosing, made the active one by the window
// manager as a click on it would.
class ForeignWindow {
public:
    explicit ForeignWindow(const QRect& at) : display_(XOpenDisplay(nullptr)) {
        if (!display_) return;
        const Window root = DefaultRootWindow(display_);
        window_ = XCreateSimpleWindow(display_, root, at.x(), at.y(), at.width(), at.height(), 0,
                                      0, 0xf0f0f0);
        XSizeHints hints{};
        hints.flags = USPosition | USSize;
        hints.x = at.x();
        hints.y = at.y();
        hints.width = at.width();
        hints.height = at.height();
        XSetWMNormalHints(display_, window_, &hints);
        XMapWindow(display_, window_);
        XSync(display_, False);
    }
    ~ForeignWindow() {
        if (!display_) return;
        if (window_) XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }

    // Asks the window manager to focus it (as a pager does) until the root names it active.
    bool activate() {
        if (!display_) return false;
        const Window root = DefaultRootWindow(display_);
        const Atom active = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
        return testing::processUntil([&] {
            XEvent e{};
            e.xclient.type = ClientMessage;
            e.xclient.window = window_;
            e.xclient.message_type = active;
            e.xclient.format = 32;
            e.xclient.data.l[0] = 2;
            e.xclient.data.l[1] = CurrentTime;
            XSendEvent(display_, root, False, SubstructureRedirectMask | SubstructureNotifyMask,
                       &e);
            XSync(display_, False);
            Atom type = 0;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            bool isActive = false;
            if (XGetWindowProperty(display_, root, active, 0, 1, False, XA_WINDOW, &type, &format,
                                   &count, &after, &data) == Success &&
                data && count == 1)
                isActive = *reinterpret_cast<const Window*>(data) == window_;
            if (data) XFree(data);
            return isActive;
        });
    }

private:
    Display* display_;
    Window window_ = 0;
};

// The setup's displays laid out before the application starts, as a person's session has them.
// The work area the window manager publishes plays no part: Qt takes the whole display as the
// available area when there are several (and openbox's, with a display above the primary one or
// beside it at the top, is none that the layout's wait foresees).
template <class Setup>
class OnLaidOutDisplays : public ::testing::TestWithParam<Setup> {
protected:
    void SetUp() override {
        if (!std::getenv("VELTO_TEST_TRAY"))
            GTEST_SKIP() << "no window manager on the display (a DESKTOP test of scripts/test-env)";
        desktop_.emplace(this->GetParam().layout, /*awaitWorkArea=*/false);
        ASSERT_TRUE(desktop_->laidOut())
            << "RandR could not lay the displays out (is VELTO_TEST_XVFB_SIZE large enough?)";
    }
    void TearDown() override { desktop_.reset(); }

    int argc_ = 1;
    char* argv_[2] = {program_invocation_short_name, nullptr};
    std::optional<testing::DisplayLayoutOnX11> desktop_;
};

using HudOnDisplays = OnLaidOutDisplays<ScaledSetup>;

TEST_P(HudOnDisplays, TheHudOpensOnTheFocusedWindowsDisplay) {
    const ScaledSetup& setup = GetParam();
    // Read as the application starts, as a person's session sets it.
    testing::ScopedEnv scale(setup.scaleVariable, std::string(setup.scale));
    QApplication app(argc_, argv_);
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    const auto count = static_cast<qsizetype>(setup.layout.displays.size());
    ASSERT_TRUE(testing::processUntil([&] { return QGuiApplication::screens().size() == count; }));
    // The displays as the application sees them, scaled as the setup asks.
    ASSERT_TRUE(testing::processUntil([&] {
        int matching = 0;
        for (QScreen* s : QGuiApplication::screens())
            for (std::size_t i = 0; i < setup.ratios.size(); ++i)
                if (s->name().toStdString() == displayName(static_cast<int>(i)) &&
                    s->devicePixelRatio() == setup.ratios[i])
                    ++matching;
        return matching == count;
    })) << "the displays are not scaled as the setup asks";

    ForeignWindow focused(setup.focusedWindow);
    ASSERT_TRUE(focused.activate()) << "the window manager never made the window active";

    auto clock = std::make_shared<rt::TestClock>();
    rt::ManualMainExecutor main{clock};
    test::HudStore store;
    RecordingFeature::State recording;
    recording.phase = core::RecordingPhase::recording();
    store.set(recording);
    auto actor = std::make_shared<WindowClientActor>(
        store.scoped(), main, std::make_shared<QtScreenEnvironment>(), x11FocusedWindowSource(),
        std::make_shared<rt::InMemoryPreferenceStore>());
    const auto target = actor->initialTargetScreen();
    ASSERT_TRUE(target);
    EXPECT_EQ(target->id, displayName(setup.focusedOn));

    // Shown there, the whole card on that display.
    actor->show();
    FloatingRecordingWindow& panel = actor->window();
    ASSERT_TRUE(testing::processUntil(
        [&] { return panel.windowHandle() && panel.windowHandle()->isExposed(); }));
    const QRect card(panel.contentView()->mapTo(&panel, QPoint(0, 0)) + panel.pos(),
                     panel.contentView()->size());
    QScreen* on = QGuiApplication::screenAt(card.center());
    ASSERT_NE(on, nullptr) << "the card's centre lies on no display";
    EXPECT_EQ(on->name().toStdString(), displayName(setup.focusedOn));
    EXPECT_TRUE(on->geometry().contains(card));
    actor->hide(false, std::nullopt);
    main.drain();
}

const ScaledSetup kSetups[] = {
    // A second display above the primary one: the window's frame read flipped across the primary
    // display also lies on a display, the primary.
    {"SecondAbove",
     {"", {QRect(0, 1080, 1920, 1080), QRect(0, 0, 1920, 1080)}, 0},
     "QT_SCALE_FACTOR", "1", {1, 1}, QRect(1200, 200, 500, 300), 1},
    // Two displays side by side at 2x: a window on the first's right half lies, in device
    // pixels, where the second begins in the application's coordinates.
    {"TwiceSideBySideWindowOnTheFirst",
     {"", {QRect(0, 0, 1920, 1080), QRect(1920, 0, 1920, 1080)}, 1},
     "QT_SCALE_FACTOR", "2", {2, 2}, QRect(1100, 300, 500, 300), 0},
    {"TwiceSideBySideWindowOnTheSecond",
     {"", {QRect(0, 0, 1920, 1080), QRect(1920, 0, 1920, 1080)}, 0},
     "QT_SCALE_FACTOR", "2", {2, 2}, QRect(3000, 500, 600, 300), 1},
    // A larger primary on the right at 1.5x, a smaller one to its left.
    {"OneAndAHalfPrimaryOnTheRight",
     {"", {QRect(1366, 0, 1920, 1080), QRect(0, 0, 1366, 768)}, 1},
     "QT_SCALE_FACTOR", "1.5", {1.5, 1.5}, QRect(2700, 500, 500, 400), 0},
    // Only the second display, above the primary, scaled.
    {"SecondAboveScaledTwice",
     {"", {QRect(0, 1080, 1920, 1080), QRect(0, 0, 1920, 1080)}, 0},
     "QT_SCREEN_SCALE_FACTORS", "velto-test-0=1;velto-test-1=2", {1, 2},
     QRect(1200, 200, 500, 300), 1},
};

INSTANTIATE_TEST_SUITE_P(Setups, HudOnDisplays, ::testing::ValuesIn(kSetups),
                         [](const auto& info) { return std::string(info.param.name); });

struct Unplugging {
    const char* name;
    testing::Layout layout;  // in device pixels, the primary display first
    const char* scale;       // QT_SCALE_FACTOR
    std::size_t unplugged;   // the display the panels are on, then unplugged
};

void PrintTo(const Unplugging& setup, std::ostream* out) {
    *out << setup.name;
}

using PanelsWhenADisplayGoes = OnLaidOutDisplays<Unplugging>;

// The rectangle lies wholly inside the available area of a display there is.
bool wholeOnADisplay(const QRect& r) {
    for (QScreen* s : QGuiApplication::screens())
        if (s->availableGeometry().contains(r)) return true;
    return false;
}

// The dictation HUD and the realtime panel, shown on a display that is then unplugged, come back
// onto the display that is left: no one else moves windows that the window manager leaves alone.
TEST_P(PanelsWhenADisplayGoes, TheShownPanelsComeBackOntoADisplay) {
    const Unplugging& setup = GetParam();
    testing::ScopedEnv scale("QT_SCALE_FACTOR", std::string(setup.scale));
    QApplication app(argc_, argv_);
    const auto count = static_cast<qsizetype>(setup.layout.displays.size());
    ASSERT_TRUE(testing::processUntil([&] { return QGuiApplication::screens().size() == count; }));

    auto clock = std::make_shared<rt::TestClock>();
    rt::ManualMainExecutor main{clock};
    auto screens = std::make_shared<QtScreenEnvironment>();
    const auto unplugged = screens->screen(displayName(static_cast<int>(setup.unplugged)));
    ASSERT_TRUE(unplugged);
    test::HudStore store;
    RecordingFeature::State recording;
    recording.phase = core::RecordingPhase::recording();
    store.set(recording);
    FloatingRecordingWindow hud(store.scoped(), screens, main,
                                std::make_shared<rt::InMemoryPreferenceStore>());
    RealtimeConversationFeature::State conversation;
    FloatingRealtimeWindow realtime(
        FloatingRealtimeContentView::Store([&]() -> const RealtimeConversationFeature::State& {
            return conversation;
        }, [](RealtimeConversationFeature::Action) {}, [](std::function<void()>) {
            return rt::Subscription();
        }),
        screens, main);
    clock->advance(rt::seconds(0.3));
    main.drain();
    hud.show(unplugged);
    realtime.show(unplugged);
    const auto card = [&] {
        return QRect(hud.contentView()->mapTo(&hud, QPoint(0, 0)) + hud.pos(),
                     hud.contentView()->size());
    };
    const auto realtimeCard = [&] {
        const int m = realtime.shadowMargin();
        return realtime.geometry().adjusted(m, m, -m, -m);
    };
    ASSERT_TRUE(testing::processUntil([&] {
        return hud.windowHandle() && hud.windowHandle()->isExposed() &&
               realtime.windowHandle() && realtime.windowHandle()->isExposed();
    }));
    QScreen* before = QGuiApplication::screenAt(card().center());
    ASSERT_TRUE(before && before->name().toStdString() == unplugged->id);

    ASSERT_TRUE(desktop_->removeDisplay(setup.unplugged));
    ASSERT_TRUE(testing::processUntil([&] { return QGuiApplication::screens().size() == count - 1; }))
        << "the application never saw the display go";
    EXPECT_TRUE(testing::processUntil([&] {
        main.drain();
        return wholeOnADisplay(card());
    })) << "the HUD stayed where the display was";
    EXPECT_TRUE(testing::processUntil([&] {
        main.drain();
        return wholeOnADisplay(realtimeCard());
    })) << "the realtime panel stayed where the display was";
    EXPECT_TRUE(hud.isOnScreen());
    EXPECT_TRUE(realtime.isOnScreen());
}

const Unplugging kUnpluggings[] = {
    {"TheRightOneAtTwice",
     {"", {QRect(0, 0, 1920, 1080), QRect(1920, 0, 1920, 1080)}, 0}, "2", 1},
    {"TheOneAbove", {"", {QRect(0, 1080, 1920, 1080), QRect(0, 0, 1920, 1080)}, 0}, "1", 1},
    // The primary on the right: the one on the left goes, and with it the desktop's left part.
    {"TheSmallerOneOnTheLeft",
     {"", {QRect(1366, 0, 1920, 1080), QRect(0, 0, 1366, 768)}, 0}, "1", 1},
};

INSTANTIATE_TEST_SUITE_P(Setups, PanelsWhenADisplayGoes, ::testing::ValuesIn(kUnpluggings),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velto
