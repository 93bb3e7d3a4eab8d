// The global shortcuts and the paste under the keyboard layouts people use, switched while the
// shortcuts and the key synthesizer are open, as a person switches them mid-day, with the locks
// and the auto-repeat of a held key. The display is private to this executable (setxkbmap and
// the repeat rate change it for every client).
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/X11GlobalShortcuts.h"
#include "platform/desktop/X11KeySynthesizer.h"
#include "tests/support/KeyboardLayout.h"

// Xlib defines None, Bool and Status as macros; it goes after every C++ header.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/record.h>
#include <X11/keysym.h>

namespace velto::platform {
namespace {

// Collects what other threads deliver; waits in real time only as a safety net.
class Inbox {
public:
    void push(std::pair<int, bool> value) {
        std::lock_guard lock(mutex_);
        items_.push_back(value);
        changed_.notify_all();
    }
    std::vector<std::pair<int, bool>> waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return items_.size() >= count; });
        return items_;
    }
    std::vector<std::pair<int, bool>> take(std::size_t count) {
        auto items = waitFor(count);
        std::lock_guard lock(mutex_);
        items_.clear();
        return items;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<int, bool>> items_;
};

// Each shortcut pressed once, in order: its key-down, then its key-up.
std::vector<std::pair<int, bool>> firedOnce(std::initializer_list<int> ids) {
    std::vector<std::pair<int, bool>> events;
    for (int id : ids) {
        events.emplace_back(id, true);
        events.emplace_back(id, false);
    }
    return events;
}

struct Layout {
    const char* name;
    std::vector<const char*> setxkbmap;  // arguments
    int group;                           // the group the person has active
};

const Layout layouts[] = {
    {"us", {"-layout", "us"}, 0},
    {"Dvorak", {"-layout", "us", "-variant", "dvorak"}, 0},
    {"French AZERTY", {"-layout", "fr"}, 0},
    {"German", {"-layout", "de"}, 0},
    {"us,ru with the Russian group active", {"-layout", "us,ru"}, 1},
    {"ru,us with the Russian group active", {"-layout", "ru,us"}, 0},
    {"Cyrillic only", {"-layout", "ru"}, 0},
};

using velto::testing::setKeyboardLayout;

// The window of the application the person types into, holding the keyboard focus: the keys
// reach the shortcuts only through their grabs, never as events of the root window.
class FocusedField {
public:
    explicit FocusedField(Display* display) : display_(display) {
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 200, 100, 0, 0, 0);
        XSelectInput(display_, window_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
        XMapWindow(display_, window_);
        for (XEvent e; XWindowEvent(display_, window_, StructureNotifyMask, &e), e.type != MapNotify;) {
        }
        XSetInputFocus(display_, window_, RevertToPointerRoot, CurrentTime);
        XSync(display_, False);
    }
    ~FocusedField() {
        XDestroyWindow(display_, window_);
        XSync(display_, False);
    }

private:
    Display* display_;
    Window window_;
};

class KeyboardLayouts : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under scripts/test-env)";
        display = XOpenDisplay(nullptr);
        ASSERT_TRUE(display);
        ASSERT_TRUE(setKeyboardLayout({"-layout", "us"})) << "setxkbmap (x11-xkb-utils) is missing";
        field.emplace(display);
    }
    void TearDown() override {
        if (!display) return;
        field.reset();
        XkbLockModifiers(display, XkbUseCoreKbd, LockMask | Mod2Mask, 0);
        XkbLockGroup(display, XkbUseCoreKbd, 0);
        XSync(display, False);
        setKeyboardLayout({"-layout", "us"});
        XCloseDisplay(display);
    }

    void useLayout(const Layout& layout) {
        ASSERT_TRUE(setKeyboardLayout(layout.setxkbmap));
        XkbLockGroup(display, XkbUseCoreKbd, layout.group);
        XSync(display, False);
    }

    // The key a person presses for the keysym: looked up on a connection opened now, whose copy
    // of the keyboard map is the current layout's; `otherwise` when the layout has no such key.
    static KeyCode personsKey(KeySym keysym, KeyCode otherwise = 0) {
        Display* now = XOpenDisplay(nullptr);
        KeyCode code = XKeysymToKeycode(now, keysym);
        XCloseDisplay(now);
        return code ? code : otherwise;
    }

    void press(const std::vector<KeyCode>& keys) {
        for (auto code : keys) XTestFakeKeyEvent(display, code, True, CurrentTime);
        for (auto it = keys.rbegin(); it != keys.rend(); ++it)
            XTestFakeKeyEvent(display, *it, False, CurrentTime);
        XSync(display, False);
    }

    Display* display = nullptr;
    std::optional<FocusedField> field;
};

// Opened under us; the person then switches to each layout and lock state and presses the
// default Ctrl+Alt+Space and a recorded Ctrl+Alt+D: each press fires once, down then up. A
// keysym that moved (D under Dvorak) is grabbed on its new key; one the layout lacks (D under a
// Cyrillic-only layout) stays on the key that had it.
TEST_F(KeyboardLayouts, ShortcutsFireOnceInEveryLayoutAndLockState) {
    Inbox inbox;
    auto shortcuts = X11GlobalShortcuts::open([&](int id, bool down) { inbox.push({id, down}); });
    ASSERT_TRUE(shortcuts);
    const unsigned ctrlAlt = X11GlobalShortcuts::control | X11GlobalShortcuts::option;
    auto toggle = shortcuts->add("space", ctrlAlt);
    auto recorded = shortcuts->add("d", ctrlAlt);
    // F12 sits on the same key everywhere; its events come after the layout change's.
    auto marker = shortcuts->add("F12", 0);
    ASSERT_TRUE(toggle && recorded && marker);
    const KeyCode usD = personsKey(XK_d);
    const KeyCode f12 = personsKey(XK_F12);

    const struct {
        const char* name;
        unsigned locked;
    } states[] = {{"no lock", 0}, {"Caps Lock", LockMask}, {"Num Lock", Mod2Mask}};
    for (const auto& layout : layouts) {
        useLayout(layout);
        press({f12});
        ASSERT_EQ(inbox.take(2), firedOnce({*marker})) << layout.name;
        for (const auto& state : states) {
            SCOPED_TRACE(std::string(layout.name) + ", " + state.name);
            XkbLockModifiers(display, XkbUseCoreKbd, LockMask | Mod2Mask, state.locked);
            const KeyCode ctrl = personsKey(XK_Control_L), alt = personsKey(XK_Alt_L);
            press({ctrl, alt, personsKey(XK_space)});
            press({ctrl, alt, personsKey(XK_d, usD)});
            press({f12});
            EXPECT_EQ(inbox.take(6), firedOnce({*toggle, *recorded, *marker}));
        }
        XkbLockModifiers(display, XkbUseCoreKbd, LockMask | Mod2Mask, 0);
    }
}

// The level locks of the layouts that have them (AltGr's level 3, Neo's level 5, on a modifier
// of their own) leave the shortcut working, alone and with Num Lock.
TEST_F(KeyboardLayouts, ShortcutsFireWithALevelLockOn) {
    const struct {
        const char* name;
        Layout layout;
        KeySym level;  // the modifier carrying this key is locked
        unsigned alsoLocked;
    } cases[] = {
        {"German level 3", {"German", {"-layout", "de"}, 0}, XK_ISO_Level3_Shift, 0},
        {"Neo level 5", {"Neo", {"-layout", "de", "-variant", "neo"}, 0}, XK_ISO_Level5_Shift, 0},
        {"Neo level 5 and Num Lock", {"Neo", {"-layout", "de", "-variant", "neo"}, 0},
         XK_ISO_Level5_Shift, Mod2Mask},
    };
    Inbox inbox;
    auto shortcuts = X11GlobalShortcuts::open([&](int id, bool down) { inbox.push({id, down}); });
    ASSERT_TRUE(shortcuts);
    auto toggle = shortcuts->add("space", X11GlobalShortcuts::control | X11GlobalShortcuts::option);
    ASSERT_TRUE(toggle);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        useLayout(c.layout);
        Display* now = XOpenDisplay(nullptr);
        const unsigned level = XkbKeysymToModifiers(now, c.level);
        XCloseDisplay(now);
        ASSERT_NE(level, 0u) << "the layout has no key for the level";
        XkbLockModifiers(display, XkbUseCoreKbd, 0xff, level | c.alsoLocked);
        XSync(display, False);
        press({personsKey(XK_Control_L), personsKey(XK_Alt_L), personsKey(XK_space)});
        EXPECT_EQ(inbox.take(2), firedOnce({*toggle}));
        XkbLockModifiers(display, XkbUseCoreKbd, 0xff, 0);
        XSync(display, False);
    }
}

// Two shortcuts on the same modifiers whose letters trade keys in the new layout: one moves to
// the key the other leaves. Each still fires once on the key that now types its letter, and the
// key it left fires only the other.
TEST_F(KeyboardLayouts, ShortcutsWhoseKeysTradePlacesBothFollowTheLayout) {
    const struct {
        const char* name;
        Layout layout;
        const char* first;
        const char* second;
    } cases[] = {
        {"German Y and Z swap", {"German", {"-layout", "de"}, 0}, "y", "z"},
        {"German Z and Y swap", {"German", {"-layout", "de"}, 0}, "z", "y"},
        {"AZERTY A and Q swap", {"French AZERTY", {"-layout", "fr"}, 0}, "a", "q"},
        // Dvorak's E sits where D was, and D moves on to the key of H.
        {"Dvorak E takes D's key", {"Dvorak", {"-layout", "us", "-variant", "dvorak"}, 0}, "e", "d"},
    };
    const unsigned ctrlAlt = X11GlobalShortcuts::control | X11GlobalShortcuts::option;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(setKeyboardLayout({"-layout", "us"}));
        Inbox inbox;
        auto shortcuts =
            X11GlobalShortcuts::open([&](int id, bool down) { inbox.push({id, down}); });
        ASSERT_TRUE(shortcuts);
        auto first = shortcuts->add(c.first, ctrlAlt);
        auto second = shortcuts->add(c.second, ctrlAlt);
        auto marker = shortcuts->add("F12", 0);
        ASSERT_TRUE(first && second && marker);
        const KeyCode f12 = personsKey(XK_F12);

        useLayout(c.layout);
        press({f12});
        ASSERT_EQ(inbox.take(2), firedOnce({*marker}));
        const KeyCode ctrl = personsKey(XK_Control_L), alt = personsKey(XK_Alt_L);
        press({ctrl, alt, personsKey(XStringToKeysym(c.first))});
        press({ctrl, alt, personsKey(XStringToKeysym(c.second))});
        press({f12});
        EXPECT_EQ(inbox.take(6), firedOnce({*first, *second, *marker}));
    }
}

// The key events the server processes, its auto-repeats included, as a witness of what the
// keyboard did (the record extension, a part of XTest's library).
class RecordedKeys {
public:
    RecordedKeys() : control_(XOpenDisplay(nullptr)), data_(XOpenDisplay(nullptr)) {
        XRecordRange* range = XRecordAllocRange();
        range->device_events.first = KeyPress;
        range->device_events.last = KeyRelease;
        XRecordClientSpec clients = XRecordAllClients;
        context_ = XRecordCreateContext(control_, 0, &clients, 1, &range, 1);
        XFree(range);
        XSync(control_, False);
        ok_ = context_ &&
              XRecordEnableContextAsync(data_, context_, received, reinterpret_cast<XPointer>(this));
    }
    ~RecordedKeys() {
        if (context_) {
            XRecordDisableContext(control_, context_);
            XRecordFreeContext(control_, context_);
            XSync(control_, False);
        }
        XCloseDisplay(data_);
        XCloseDisplay(control_);
    }
    bool ok() const { return ok_; }

    // Reads until one key is released and the other is pressed after it (a held key's repeat);
    // false when the server says nothing more for 10 seconds.
    bool pressAfterRelease(KeyCode released, KeyCode pressed) {
        released_ = released;
        pressed_ = pressed;
        seenRelease_ = seenPress_ = false;
        while (!seenPress_) {
            XRecordProcessReplies(data_);
            if (seenPress_) break;
            pollfd fd{ConnectionNumber(data_), POLLIN, 0};
            if (::poll(&fd, 1, 10000) <= 0) return false;
        }
        return true;
    }

private:
    static void received(XPointer self, XRecordInterceptData* data) {
        auto* keys = reinterpret_cast<RecordedKeys*>(self);
        if (data->category == XRecordFromServer) {
            const int type = data->data[0] & 0x7f, code = data->data[1];
            if (type == KeyRelease && code == keys->released_) keys->seenRelease_ = true;
            if (type == KeyPress && code == keys->pressed_ && keys->seenRelease_)
                keys->seenPress_ = true;
        }
        XRecordFreeData(data);
    }

    Display* control_;
    Display* data_;
    XRecordContext context_ = 0;
    bool ok_ = false;
    int released_ = 0, pressed_ = 0;
    bool seenRelease_ = false, seenPress_ = false;
};

// A held key auto-repeats. The person holds Ctrl+Alt+Space and lets go of Alt first while Space
// still repeats: the repeats, now Ctrl+Space, are the held key, not a press of a second shortcut
// on Ctrl+Space (in toggle mode that ended the dictation just started).
TEST_F(KeyboardLayouts, AHeldKeysRepeatsFireNoOtherShortcutOfTheKey) {
    RecordedKeys recorded;
    ASSERT_TRUE(recorded.ok());
    unsigned delay = 0, interval = 0;
    XkbGetAutoRepeatRate(display, XkbUseCoreKbd, &delay, &interval);
    XkbSetAutoRepeatRate(display, XkbUseCoreKbd, 20, 20);
    XSync(display, False);
    Inbox inbox;
    auto shortcuts = X11GlobalShortcuts::open([&](int id, bool down) { inbox.push({id, down}); });
    ASSERT_TRUE(shortcuts);
    auto held = shortcuts->add("space", X11GlobalShortcuts::control | X11GlobalShortcuts::option);
    auto other = shortcuts->add("space", X11GlobalShortcuts::control);
    auto marker = shortcuts->add("F12", 0);
    ASSERT_TRUE(held && other && marker);
    const KeyCode ctrl = personsKey(XK_Control_L), alt = personsKey(XK_Alt_L),
                  space = personsKey(XK_space);
    auto key = [&](KeyCode code, bool down) {
        XTestFakeKeyEvent(display, code, down, CurrentTime);
        XSync(display, False);
    };
    key(ctrl, true);
    key(alt, true);
    key(space, true);
    key(alt, false);
    ASSERT_TRUE(recorded.pressAfterRelease(alt, space));
    key(space, false);
    key(ctrl, false);
    XkbSetAutoRepeatRate(display, XkbUseCoreKbd, delay, interval);
    press({personsKey(XK_F12)});
    EXPECT_EQ(inbox.take(4), firedOnce({*held, *marker}));
}

// What reaches the focused window for the paste: Ctrl and a key that is V in the layout's map,
// as the window reads the map now (Qt and GTK take Ctrl with the key of V in any group as Ctrl+V).
struct PasteChord {
    unsigned state = 0;  // modifiers at the key's press
    bool keyIsV = false;
};

class FocusedWindow {
public:
    FocusedWindow() : display_(XOpenDisplay(nullptr)) {
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 200, 100, 0, 0, 0);
        XSelectInput(display_, window_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
        XMapWindow(display_, window_);
        for (XEvent e; XWindowEvent(display_, window_, StructureNotifyMask, &e), e.type != MapNotify;) {
        }
        grabbed_ = XGrabKeyboard(display_, window_, False, GrabModeAsync, GrabModeAsync,
                                 CurrentTime) == GrabSuccess;
        XSync(display_, False);
    }
    ~FocusedWindow() {
        XUngrabKeyboard(display_, CurrentTime);
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }
    bool grabbed() const { return grabbed_; }

    // The non-modifier keys pressed, read until one is released.
    std::vector<PasteChord> chords() {
        std::vector<PasteChord> pressed;
        const int ctrl = XKeysymToKeycode(display_, XK_Control_L);
        for (;;) {
            XEvent e;
            XWindowEvent(display_, window_, KeyPressMask | KeyReleaseMask, &e);
            if (static_cast<int>(e.xkey.keycode) == ctrl) continue;
            if (e.type == KeyRelease) return pressed;
            PasteChord chord{e.xkey.state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask)};
            for (int group = 0; group < 4; ++group)
                chord.keyIsV |= XkbKeycodeToKeysym(display_, e.xkey.keycode, group, 0) == XK_v;
            pressed.push_back(chord);
        }
    }

private:
    Display* display_;
    Window window_;
    bool grabbed_ = false;
};

TEST_F(KeyboardLayouts, ThePasteIsCtrlVInEveryLayout) {
    auto keys = X11KeySynthesizer::open();
    ASSERT_TRUE(keys);
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        useLayout(layout);
        FocusedWindow field;
        ASSERT_TRUE(field.grabbed());
        ASSERT_TRUE(keys->postPaste(PasteKeys::ctrlV));
        const auto chords = field.chords();
        ASSERT_EQ(chords.size(), 1u);
        EXPECT_EQ(chords[0].state, static_cast<unsigned>(ControlMask));
        EXPECT_TRUE(chords[0].keyIsV);
    }
}

}  // namespace
}  // namespace velto::platform
