#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/desktop/PasteKeys.h"
#include "platform/desktop/SingleInstance.h"
#include "platform/desktop/X11GlobalShortcuts.h"
#include "platform/desktop/X11KeySynthesizer.h"
#include "platform/desktop/X11Workspace.h"
#include "runtime/Uuid.h"

// Xlib defines None, Bool and Status as macros; it goes after every C++ header.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace velto::platform {
namespace {

// Collects what other threads deliver; waits in real time only as a safety net.
template <class T>
class Inbox {
public:
    void push(T value) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(value));
        changed_.notify_all();
    }
    std::vector<T> waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return items_.size() >= count; });
        return items_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<T> items_;
};

class X11Desktop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under scripts/test-env)";
        display = XOpenDisplay(nullptr);
        ASSERT_TRUE(display);
    }
    void TearDown() override {
        if (display) XCloseDisplay(display);
    }
    Display* display = nullptr;
};

TEST_F(X11Desktop, ActiveWindowClassPidAndGeometry) {
    Window root = DefaultRootWindow(display);
    Window window = XCreateSimpleWindow(display, root, 40, 50, 320, 200, 0, 0, 0);
    XClassHint hint{const_cast<char*>("velto-test"), const_cast<char*>("org.example.Notes")};
    XSetClassHint(display, window, &hint);
    long pid = 4242;
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
    XStoreName(display, window, "Notes window");
    XMapWindow(display, window);
    // No window manager runs under Xvfb: announce the active window as one would.
    long active = static_cast<long>(window);
    XChangeProperty(display, root, XInternAtom(display, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&active), 1);
    XSync(display, False);

    auto workspace = X11Workspace::open();
    ASSERT_TRUE(workspace);
    EXPECT_EQ(workspace->activeWindow(), window);
    auto app = workspace->frontmostApplication();
    ASSERT_TRUE(app);
    EXPECT_EQ(app->bundleIdentifier, "org.example.Notes");
    EXPECT_EQ(app->processIdentifier, 4242);
    EXPECT_EQ(workspace->windowTitle(window), "Notes window");
    EXPECT_EQ(workspace->windowFrame(window), (WindowFrame{40, 50, 320, 200}));
    EXPECT_EQ(workspace->pasteKeys(window), PasteKeys::ctrlV);  // no terminal's class

    XDestroyWindow(display, window);
    XSync(display, False);
    EXPECT_FALSE(workspace->windowClass(window));  // a vanished window is no error
    // The property still names the closed window, as a window manager may leave it.
    EXPECT_FALSE(workspace->activeWindow());
    EXPECT_FALSE(workspace->frontmostApplication());
    EXPECT_FALSE(workspace->openURL("--help"));
}

// Whether the window manager names the active window is read from the hints it announces.
TEST_F(X11Desktop, TheActiveWindowIsTrackedOnlyWhereTheWindowManagerAnnouncesIt) {
    Window root = DefaultRootWindow(display);
    const Atom supported = XInternAtom(display, "_NET_SUPPORTED", False);
    auto workspace = X11Workspace::open();
    ASSERT_TRUE(workspace);
    const Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    const Atom other = XInternAtom(display, "_NET_WM_NAME", False);
    const struct {
        std::vector<Atom> hints;  // empty: no _NET_SUPPORTED at all
        bool tracked;
    } cases[] = {{{}, false}, {{other}, false}, {{other, active}, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hints.size());
        if (c.hints.empty()) {
            XDeleteProperty(display, root, supported);
        } else {
            std::vector<long> atoms(c.hints.begin(), c.hints.end());
            XChangeProperty(display, root, supported, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(atoms.data()),
                            static_cast<int>(atoms.size()));
        }
        XSync(display, False);
        EXPECT_EQ(workspace->tracksActiveWindow(), c.tracked);
    }
    XDeleteProperty(display, root, supported);
    XSync(display, False);
}

// Raising an application asks the window manager to activate its topmost window. The test holds
// the root's redirect as a window manager does and lists its clients, so it receives the request.
TEST_F(X11Desktop, ActivatingAnApplicationAsksTheWindowManagerForItsTopmostWindow) {
    Window root = DefaultRootWindow(display);
    auto window = [&](const char* cls) {
        Window w = XCreateSimpleWindow(display, root, 0, 0, 50, 50, 0, 0, 0);
        XClassHint hint{const_cast<char*>("velto-test"), const_cast<char*>(cls)};
        XSetClassHint(display, w, &hint);
        return w;
    };
    Window lower = window("org.example.Mail");
    Window other = window("org.example.Notes");
    Window upper = window("org.example.Mail");
    long stacking[] = {static_cast<long>(lower), static_cast<long>(other), static_cast<long>(upper)};
    XChangeProperty(display, root, XInternAtom(display, "_NET_CLIENT_LIST_STACKING", False),
                    XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(stacking), 3);
    XSelectInput(display, root, SubstructureRedirectMask);
    XSync(display, False);

    auto workspace = X11Workspace::open();
    ASSERT_TRUE(workspace);
    EXPECT_FALSE(workspace->activateApplication("org.example.Calendar"));
    EXPECT_FALSE(workspace->activateApplication(""));
    ASSERT_TRUE(workspace->activateApplication("org.example.Mail"));

    // The request travels through the X server from the workspace's own connection: wait for it
    // on this one, bounded, without sleeping.
    XEvent event{};
    bool received = false;
    for (int tries = 0; tries < 50 && !received; ++tries) {
        received = XCheckTypedWindowEvent(display, upper, ClientMessage, &event) ||
                   XCheckTypedWindowEvent(display, lower, ClientMessage, &event);
        if (!received) {
            pollfd fd{ConnectionNumber(display), POLLIN, 0};
            poll(&fd, 1, 100);
            XSync(display, False);
        }
    }
    ASSERT_TRUE(received);
    EXPECT_EQ(event.xclient.window, upper);
    EXPECT_EQ(event.xclient.message_type, XInternAtom(display, "_NET_ACTIVE_WINDOW", False));
    EXPECT_EQ(event.xclient.data.l[0], 2);
    XSelectInput(display, root, NoEventMask);
    XDeleteProperty(display, root, XInternAtom(display, "_NET_CLIENT_LIST_STACKING", False));
    for (Window w : {lower, other, upper}) XDestroyWindow(display, w);
    XSync(display, False);
}

// Terminals keep Ctrl+V for the terminal line; each gets the keys that paste there, and a class
// that merely contains "term" is no terminal.
TEST(PasteKeysTable, TerminalsGetTheirOwnPasteKeys) {
    const std::vector<std::string> ctrlV{"Control_L", "v"};
    const std::vector<std::string> ctrlShiftV{"Control_L", "Shift_L", "v"};
    const std::vector<std::string> shiftInsert{"Shift_L", "Insert"};
    const struct {
        const char* windowClass;
        const std::vector<std::string>& keysyms;
    } cases[] = {
        {"XTerm", shiftInsert},          {"UXTerm", shiftInsert},
        {"URxvt", shiftInsert},          {"Gnome-terminal", ctrlShiftV},
        {"org.gnome.Console", ctrlShiftV}, {"konsole", ctrlShiftV},
        {"Xfce4-terminal", ctrlShiftV},  {"kitty", ctrlShiftV},
        {"Alacritty", ctrlShiftV},       {"st-256color", ctrlShiftV},
        {"firefox", ctrlV},              {"org.example.Determinant", ctrlV},
        {"Sublime_text", ctrlV},         {"", ctrlV},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pasteKeysyms(pasteKeysForWindowClass(c.windowClass)), c.keysyms)
            << c.windowClass;
}

TEST_F(X11Desktop, GrabbedShortcutGivesKeyDownAndKeyUp) {
    Inbox<std::pair<int, bool>> inbox;
    auto shortcuts = X11GlobalShortcuts::open([&](int id, bool down) { inbox.push({id, down}); });
    ASSERT_TRUE(shortcuts);
    auto id = shortcuts->add("space", X11GlobalShortcuts::control | X11GlobalShortcuts::option);
    ASSERT_TRUE(id);
    EXPECT_FALSE(shortcuts->add("NoSuchKeyName", 0));

    auto keys = X11KeySynthesizer::open();
    ASSERT_TRUE(keys);
    ASSERT_TRUE(keys->tap({"Control_L", "Alt_L", "space"}));
    auto events = inbox.waitFor(2);
    EXPECT_EQ(events, (std::vector<std::pair<int, bool>>{{*id, true}, {*id, false}}));

    // Without the modifiers nothing is grabbed; after removal nothing arrives.
    shortcuts->remove(*id);
    ASSERT_TRUE(keys->tap({"Control_L", "Alt_L", "space"}));
    ASSERT_TRUE(keys->tap({"space"}));
    auto id2 = shortcuts->add("F5", X11GlobalShortcuts::shift);
    ASSERT_TRUE(id2);
    ASSERT_TRUE(keys->tap({"Shift_L", "F5"}));
    events = inbox.waitFor(4);
    EXPECT_EQ(events, (std::vector<std::pair<int, bool>>{
                          {*id, true}, {*id, false}, {*id2, true}, {*id2, false}}));
}

// At the end of a dictation the person may still hold the shortcut's modifiers, or a Shift:
// the paste reaches the window as Ctrl+V all the same, not as Ctrl+Alt+V, which pastes nothing.
TEST_F(X11Desktop, ThePasteLeavesOutTheModifiersThePersonStillHolds) {
    auto keys = X11KeySynthesizer::open();
    ASSERT_TRUE(keys);
    const std::vector<std::vector<const char*>> cases{
        {"Alt_L"}, {"Control_L", "Alt_L"}, {"Shift_R"}, {"Control_R", "Alt_R", "Shift_L"}};
    for (const auto& held : cases) {
        SCOPED_TRACE(held.front());
        Inbox<std::pair<int, bool>> inbox;
        auto shortcuts =
            X11GlobalShortcuts::open([&](int id, bool down) { inbox.push({id, down}); });
        ASSERT_TRUE(shortcuts);
        // Ctrl+V alone: a grab takes the key with exactly its own modifiers.
        auto paste = shortcuts->add("v", X11GlobalShortcuts::control);
        ASSERT_TRUE(paste);
        std::vector<KeyCode> codes;
        for (const char* name : held)
            codes.push_back(XKeysymToKeycode(display, XStringToKeysym(name)));
        for (auto code : codes) XTestFakeKeyEvent(display, code, True, CurrentTime);
        XSync(display, False);

        EXPECT_TRUE(keys->postPaste(PasteKeys::ctrlV));
        EXPECT_EQ(inbox.waitFor(2),
                  (std::vector<std::pair<int, bool>>{{*paste, true}, {*paste, false}}));

        for (auto code : codes) XTestFakeKeyEvent(display, code, False, CurrentTime);
        XSync(display, False);
    }
}

TEST(SingleInstanceForwarding, ASecondProcessHandsItsURLToTheFirst) {
    auto socket = std::filesystem::temp_directory_path() /
                  ("velto-single-" + rt::Uuid::random().uuidString()) / "velto.socket";
    Inbox<std::string> inbox;
    auto first = SingleInstance::acquire(socket, [&](const std::string& url) { inbox.push(url); });
    ASSERT_TRUE(first);
    EXPECT_EQ(
        std::filesystem::status(socket.parent_path()).permissions() & std::filesystem::perms::all,
        std::filesystem::perms::owner_all);
    EXPECT_FALSE(SingleInstance::acquire(socket, [](const std::string&) {}));

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        bool ok = SingleInstance::forward(socket, "velto://auth-callback?code=1");
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(inbox.waitFor(1), std::vector<std::string>{"velto://auth-callback?code=1"});

    // Once the first instance is gone its socket is taken over.
    first.reset();
    EXPECT_FALSE(SingleInstance::forward(socket, "velto://x"));
    EXPECT_TRUE(SingleInstance::acquire(socket, [](const std::string&) {}));
    std::filesystem::remove_all(socket.parent_path());
}

}  // namespace
}  // namespace velto::platform
