// The history window closed by the window manager, as a person closes it from its title bar: the
// window on a private display under a window manager, asked to close through the desktop's
// protocol.
#include <gtest/gtest.h>

#include <QWindow>
#include <algorithm>
#include <cstdlib>

#include "tests/Velto/Windows/History/HistoryWindowHarness.h"
#include "tests/support/QtTestSupport.h"

// Xlib defines None, Bool and Status as macros; it goes after every C++ header.
#include <X11/Xlib.h>

namespace velto {
namespace {

using Feature = HistoryFeature;

struct HistoryWindowOnTheDesktop : velto::testing::HistoryWindowHarness {
    void SetUp() override {
        if (!std::getenv("VELTO_TEST_TRAY"))
            GTEST_SKIP() << "no window manager on the display (a DESKTOP test of scripts/test-env)";
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    }

    // Once the window manager has framed the window.
    bool managed() {
        return testing::processUntil([&] {
            return view->windowHandle() && view->windowHandle()->isExposed() &&
                   view->frameGeometry() != view->geometry();
        });
    }
    // Asks the window manager to close the window, as its close button does.
    void closeFromTheDesktop() {
        Display* display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = static_cast<Window>(view->winId());
        event.xclient.message_type = XInternAtom(display, "_NET_CLOSE_WINDOW", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = CurrentTime;
        event.xclient.data.l[1] = 2;  // from a pager or a task bar: the person's request
        XSendEvent(display, DefaultRootWindow(display), False,
                   SubstructureRedirectMask | SubstructureNotifyMask, &event);
        XCloseDisplay(display);
    }
};

// The window manager's close stops the recording the window plays, which no other control
// reaches once the window is gone; with nothing loaded there is nothing to stop.
TEST_F(HistoryWindowOnTheDesktop, TheWindowManagersCloseStopsTheRecording) {
    for (const bool loaded : {true, false}) {
        SCOPED_TRACE(loaded ? "a recording playing" : "nothing loaded");
        auto items = velto::testing::entries(2);
        auto state = velto::testing::withItems(items);
        if (loaded) {
            state.playingItemId = items[1].id;
            state.playbackState.isPlaying = true;
            state.playbackState.duration = 30;
        }
        view->render(state);
        view->show();
        ASSERT_TRUE(managed());
        sent.clear();
        closeFromTheDesktop();
        ASSERT_TRUE(testing::processUntil([&] { return !view->isVisible(); }))
            << "the window manager did not close the window";
        const auto stops = std::count_if(sent.begin(), sent.end(), [](const Feature::Action& a) {
            return std::holds_alternative<Feature::stopAudio>(a);
        });
        EXPECT_EQ(stops, loaded ? 1 : 0);
    }
}

}  // namespace
}  // namespace velto
