#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "platform/desktop/X11ActiveWindowMonitor.h"
#include "platform/desktop/X11EscapeMonitor.h"
#include "platform/desktop/X11KeySynthesizer.h"
#include "runtime/MainExecutor.h"

// Xlib defines None, Bool and Status as macros; it goes after every C++ header.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace velto::platform {
namespace {

using namespace std::chrono_literals;

class X11Monitors : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under scripts/test-env)";
        display = XOpenDisplay(nullptr);
        ASSERT_TRUE(display);
    }
    void TearDown() override {
        if (display) XCloseDisplay(display);
    }
    // What a window manager does when the focus moves.
    void announceActive(unsigned long window) {
        long value = static_cast<long>(window);
        XChangeProperty(display, DefaultRootWindow(display),
                        XInternAtom(display, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                        PropModeReplace, reinterpret_cast<unsigned char*>(&value), 1);
        XSync(display, False);
    }
    Display* display = nullptr;
    rt::ManualMainExecutor main;
    rt::ScopedMainExecutor scoped{main};
};

TEST_F(X11Monitors, ActiveWindowChangesArriveOnTheMainExecutorOncePerChange) {
    Window root = DefaultRootWindow(display);
    Window a = XCreateSimpleWindow(display, root, 0, 0, 10, 10, 0, 0, 0);
    Window b = XCreateSimpleWindow(display, root, 0, 0, 10, 10, 0, 0, 0);
    announceActive(a);

    std::vector<std::optional<std::uint64_t>> seen;
    std::vector<bool> onMain;
    auto monitor = X11ActiveWindowMonitor::open([&](std::optional<std::uint64_t> window) {
        seen.push_back(window);
        onMain.push_back(main.isMainThread());
    });
    ASSERT_TRUE(monitor);
    // The monitor reads the starting window before it listens; a marker change after it shows
    // that it is listening.
    announceActive(b);
    ASSERT_TRUE(main.runUntil([&] { return !seen.empty(); }, 10s));
    // Each change is awaited before the next: the monitor reads the property when the
    // notification arrives, so changes in quick succession may fold into the latest.
    announceActive(b);  // rewritten with the same value: no change
    announceActive(a);
    ASSERT_TRUE(main.runUntil([&] { return seen.size() >= 2; }, 10s));
    announceActive(0);  // nothing active
    ASSERT_TRUE(main.runUntil([&] { return seen.size() >= 3; }, 10s));
    EXPECT_EQ(seen, (std::vector<std::optional<std::uint64_t>>{b, a, std::nullopt}));
    EXPECT_EQ(onMain, (std::vector<bool>{true, true, true}));

    monitor.reset();  // stops its thread; later changes reach nobody
    announceActive(b);
    main.drain();
    EXPECT_EQ(seen.size(), 3u);
    XDestroyWindow(display, a);
    XDestroyWindow(display, b);
}

TEST_F(X11Monitors, EscapeIsSeenWithoutTakingItFromTheFocusedWindow) {
    Window root = DefaultRootWindow(display);
    Window window = XCreateSimpleWindow(display, root, 0, 0, 100, 100, 0, 0, 0);
    XSelectInput(display, window, KeyPressMask | StructureNotifyMask);
    XMapWindow(display, window);
    for (XEvent e; XWindowEvent(display, window, StructureNotifyMask, &e), e.type != MapNotify;) {
    }
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XSync(display, False);

    int presses = 0;
    auto monitor = X11EscapeMonitor::open([&] {
        EXPECT_TRUE(main.isMainThread());
        ++presses;
    });
    ASSERT_TRUE(monitor);
    auto keys = X11KeySynthesizer::open();
    ASSERT_TRUE(keys);
    // Other keys are not Escape.
    ASSERT_TRUE(keys->tap({"a"}));
    ASSERT_TRUE(keys->tap({"Escape"}));
    ASSERT_TRUE(main.runUntil([&] { return presses >= 1; }, 10s));
    ASSERT_TRUE(keys->tap({"Control_L", "Escape"}));
    ASSERT_TRUE(main.runUntil([&] { return presses >= 2; }, 10s));

    // The focused window still got every key press: nothing was grabbed.
    int windowEscapes = 0;
    unsigned escape = XKeysymToKeycode(display, XStringToKeysym("Escape"));
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (windowEscapes < 2 && std::chrono::steady_clock::now() < deadline) {
        XEvent e;
        if (XCheckWindowEvent(display, window, KeyPressMask, &e)) {
            if (e.xkey.keycode == escape) ++windowEscapes;
        } else {
            std::this_thread::yield();
        }
    }
    EXPECT_EQ(windowEscapes, 2);
    main.drain();
    EXPECT_EQ(presses, 2);
    XDestroyWindow(display, window);
}

}  // namespace
}  // namespace velto::platform
