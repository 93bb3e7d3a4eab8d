#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/desktop/X11ActiveWindowMonitor.h"
#include "platform/desktop/X11EscapeMonitor.h"
#include "platform/desktop/X11EventThread.h"
#include "platform/desktop/X11GlobalShortcuts.h"
#include "platform/desktop/X11KeySynthesizer.h"
#include "runtime/MainExecutor.h"

// Xlib defines None, Bool and Status as macros; it goes after every C++ header.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

extern char** environ;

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

// Holds each event thread started while it lives right before its first wait in poll (its first
// drain done), until released; released at the latest when it goes.
class HeldBeforeFirstWait {
public:
    HeldBeforeFirstWait() {
        X11EventThread::setBeforeWaitForTesting([state = state_, first = true]() mutable {
            if (!std::exchange(first, false)) return;
            std::unique_lock lock(state->mutex);
            state->held = true;
            state->changed.notify_all();
            state->changed.wait(lock, [&] { return state->released; });
        });
    }
    ~HeldBeforeFirstWait() {
        release();
        X11EventThread::setBeforeWaitForTesting({});
    }
    bool waitUntilHeld() {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, 10s, [&] { return state_->held; });
    }
    void release() {
        std::lock_guard lock(state_->mutex);
        state_->released = true;
        state_->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false;
        bool released = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A round trip on the shortcuts' connection from another thread (adding a shortcut) reads the
// key events already sent into Xlib's queue. Nothing more comes on the socket, so the event
// thread, about to wait in poll, must be woken to drain them.
TEST_F(X11Monitors, ShortcutEventsReadByARoundTripFromAnotherThreadAreDelivered) {
    std::unique_ptr<X11GlobalShortcuts> shortcuts;
    HeldBeforeFirstWait hold;  // goes first: the thread is let go before it is joined
    std::vector<std::pair<int, bool>> seen;
    shortcuts = X11GlobalShortcuts::open([&](int id, bool down) { seen.emplace_back(id, down); });
    ASSERT_TRUE(shortcuts);
    ASSERT_TRUE(hold.waitUntilHeld());
    auto id = shortcuts->add("F6", 0);
    ASSERT_TRUE(id);
    auto keys = X11KeySynthesizer::open();
    ASSERT_TRUE(keys);
    // Its XSync returns after the server has handled the press and release, so they reach the
    // shortcuts' connection ahead of the reply to its next round trip.
    ASSERT_TRUE(keys->tap({"F6"}));
    ASSERT_TRUE(shortcuts->add("F7", 0));
    hold.release();
    ASSERT_TRUE(main.runUntil([&] { return seen.size() >= 2; }, 10s));
    EXPECT_EQ(seen, (std::vector<std::pair<int, bool>>{{*id, true}, {*id, false}}));
}

// Runs `argv` with its standard output to a pipe; the read end goes to `out`.
pid_t spawnReading(const char* const* argv, int& out, const std::vector<std::string>& env = {}) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<std::string> variables(env);
    for (char** e = environ; *e; ++e) variables.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out = fds[0];
    return pid;
}

// Reads until the text holds `wanted` (or, with none, until the writer is gone); what was read.
std::string readUntil(int fd, const std::string& wanted = {}) {
    std::string text;
    char c = 0;
    while ((wanted.empty() || text.find(wanted) == std::string::npos) && read(fd, &c, 1) == 1)
        text += c;
    return text;
}

// The child of the test below: the desktop layer's connections to the X server it is given,
// two of them read by threads of their own, until that server goes.
TEST(X11LostServer, ChildHoldsConnectionsUntilItsServerGoes) {
    const char* display = std::getenv("VELTO_TEST_LOST_DISPLAY");
    if (!display) GTEST_SKIP() << "only as the child of TheProcessEndsAtOnceWhenItsServerGoes";
    auto escape = X11EscapeMonitor::open([] {}, display);
    auto shortcuts = X11GlobalShortcuts::open([](int, bool) {}, display);
    auto keys = X11KeySynthesizer::open(display);
    ASSERT_TRUE(escape && shortcuts && keys);
    // The exit handlers (static destructors among them) must not run from the threads that see
    // the server go.
    std::atexit([] {
        std::printf("exit handlers ran\n");
        std::fflush(stdout);
    });
    std::printf("connected\n");
    std::fflush(stdout);
    for (;;) pause();
}

// The X server goes away, as at the end of a session: the process ends at once with status 1.
// Xlib's default ended it from each thread that noticed, and two threads (with Qt's) running
// the exit handlers together crashed with a double free.
TEST(X11LostServer, TheProcessEndsAtOnceWhenItsServerGoes) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under scripts/test-env)";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const char* xvfb[] = {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-auth",
                              "/dev/null", "-screen", "0", "640x480x24", nullptr};
        int serverOut = -1;
        const pid_t server = spawnReading(xvfb, serverOut);
        ASSERT_GT(server, 0);
        auto number = readUntil(serverOut, "\n");
        close(serverOut);
        ASSERT_FALSE(number.empty()) << "the test's X server did not start";
        number.pop_back();

        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        const char* child[] = {self.c_str(),
                               "--gtest_filter=X11LostServer.ChildHoldsConnectionsUntilItsServerGoes",
                               nullptr};
        int childOut = -1;
        const pid_t pid = spawnReading(child, childOut, {"VELTO_TEST_LOST_DISPLAY=:" + number});
        ASSERT_GT(pid, 0);
        const auto said = readUntil(childOut, "connected");
        ASSERT_NE(said.find("connected"), std::string::npos) << said;

        kill(server, SIGKILL);
        waitpid(server, nullptr, 0);
        const auto after = readUntil(childOut);
        close(childOut);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        if (WIFEXITED(status)) EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_EQ(after.find("exit handlers ran"), std::string::npos) << after;
    }
}

}  // namespace
}  // namespace velto::platform
