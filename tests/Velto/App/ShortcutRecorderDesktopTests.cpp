// The settings' shortcut recorder under the keyboard layouts people use: the key a person presses
// is recorded, named as the layout writes it, grabbed, and the recorded shortcut then fires, on a
// display of its own (setxkbmap changes it for every client).
#include <gtest/gtest.h>

#include <QApplication>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "Velto/App/AppDelegate.h"
#include "Velto/App/GlobalShortcutStore.h"
#include "Velto/DesignSystem/ShortcutRecorder.h"
#include "runtime/PreferenceStore.h"
#include "tests/support/KeyboardLayout.h"
#include "tests/support/QtTestSupport.h"

// Xlib defines None, Bool and Status as macros; it goes after every C++ header.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include "tests/support/XKeyboard.h"

namespace velto {
namespace {

using velto::testing::processUntil;

using velto::testing::setKeyboardLayout;

// The keys pressed as a person presses them, as the current layout has them.
void press(const std::vector<KeySym>& keysyms) {
    EXPECT_TRUE(testing::pressKeys(keysyms)) << "a key is on no key of the layout";
}

class ShortcutRecorderOnX11 : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under scripts/test-env)";
        display = XOpenDisplay(nullptr);
        ASSERT_TRUE(display);
        ASSERT_TRUE(setKeyboardLayout({"-layout", "us"})) << "setxkbmap (x11-xkb-utils) is missing";
        app = std::make_unique<QApplication>(argc, argv);
        rt::setDefaultAppStorage(std::make_shared<rt::InMemoryPreferenceStore>());
        delegate = std::make_unique<AppDelegate>(
            [this](const AppFeature::Action& action) {
                std::lock_guard lock(mutex);
                if (std::holds_alternative<AppFeature::shortcutKeyDown>(action)) sent += "down ";
                if (std::holds_alternative<AppFeature::shortcutKeyUp>(action)) sent += "up ";
            },
            AppDelegate::Options{true, &out});
        delegate->applicationDidFinishLaunching();
        store = std::make_shared<GlobalShortcutStore>(
            [this](const KeyboardShortcuts::Name& name,
                   const std::optional<KeyboardShortcut>& shortcut) {
                return delegate->rebindShortcut(name, shortcut);
            },
            [this](bool suspended) { delegate->suspendShortcuts(suspended); });
        recorder = std::make_unique<ShortcutRecorderView>(
            ShortcutName{"secondaryToggle", std::nullopt}, store, QStringLiteral("Click to record"));
        recorder->show();
        recorder->activateWindow();
        recorder->setFocus();
        ASSERT_TRUE(processUntil([&] { return recorder->isActiveWindow() && recorder->hasFocus(); }));
    }
    void TearDown() override {
        recorder.reset();
        if (delegate) delegate->applicationWillTerminate();
        delegate.reset();
        if (app) QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        app.reset();
        if (!display) return;
        XkbLockGroup(display, XkbUseCoreKbd, 0);
        XkbLockModifiers(display, XkbUseCoreKbd, Mod2Mask, 0);
        XSync(display, False);
        setKeyboardLayout({"-layout", "us"});
        XCloseDisplay(display);
    }

    std::string takeSent() {
        std::lock_guard lock(mutex);
        return std::exchange(sent, {});
    }

    Display* display = nullptr;
    int argc = 1;
    char* argv[2] = {program_invocation_short_name, nullptr};
    std::unique_ptr<QApplication> app;
    std::ostringstream out;
    std::mutex mutex;
    std::string sent;
    std::unique_ptr<AppDelegate> delegate;
    std::shared_ptr<GlobalShortcutStore> store;
    std::unique_ptr<ShortcutRecorderView> recorder;
};

// Each layout's key as a person presses it: the recorder shows it as that layout writes it,
// stores it, and pressing it again fires the shortcut once. Punctuation and letters outside
// ASCII were handed to the desktop under Qt's text ("&", "Ü"), which names no key, and were
// refused as "used by another application"; and a combination that a global shortcut held
// (the one being changed, or D's key under a Cyrillic layout) fired it instead of being recorded.
TEST_F(ShortcutRecorderOnX11, RecordsAndFiresTheKeyOfEachLayout) {
    const struct {
        const char* name;
        std::vector<const char*> layout;
        int group;
        std::vector<KeySym> keys;
        const char* shown;
        unsigned locked = 0;  // lock modifiers on
    } cases[] = {
        {"us", {"-layout", "us"}, 0, {XK_Control_L, XK_Alt_L, XK_d}, "Ctrl+Alt+D"},
        // The combination it holds now: recorded again, not fired by its own grab.
        {"us, the shortcut again", {"-layout", "us"}, 0, {XK_Control_L, XK_Alt_L, XK_d},
         "Ctrl+Alt+D"},
        {"us, a shifted digit", {"-layout", "us"}, 0, {XK_Control_L, XK_Shift_L, XK_1},
         "Ctrl+Shift+!"},
        {"us, punctuation", {"-layout", "us"}, 0, {XK_Control_L, XK_Alt_L, XK_semicolon},
         "Ctrl+Alt+;"},
        // Mode_switch, a modifier, on the way to the key: it was taken for the key and refused.
        {"us, through Mode_switch", {"-layout", "us"}, 0, {XK_Control_L, XK_Mode_switch, XK_d},
         "Ctrl+D"},
        {"Dvorak", {"-layout", "us", "-variant", "dvorak"}, 0, {XK_Control_L, XK_Alt_L, XK_e},
         "Ctrl+Alt+E"},
        {"French AZERTY's top row", {"-layout", "fr"}, 0,
         {XK_Control_L, XK_Alt_L, XK_ampersand}, "Ctrl+Alt+&"},
        {"German umlaut", {"-layout", "de"}, 0, {XK_Control_L, XK_Alt_L, XK_udiaeresis},
         "Ctrl+Alt+Ü"},
        {"German plus", {"-layout", "de"}, 0, {XK_Control_L, XK_Alt_L, XK_plus}, "Ctrl+Alt++"},
        {"us,ru with the Russian group active", {"-layout", "us,ru"}, 1,
         {XK_Control_L, XK_Alt_L, XK_Cyrillic_ve}, "Ctrl+Alt+D"},
        {"Cyrillic only", {"-layout", "ru"}, 0, {XK_Control_L, XK_Alt_L, XK_Cyrillic_ve},
         "Ctrl+Alt+В"},
        // The keypad's keys, not the main keys that type the same: those were grabbed instead.
        {"keypad End", {"-layout", "us"}, 0, {XK_Control_L, XK_Alt_L, XK_KP_End},
         "Ctrl+Alt+Num+End"},
        {"keypad 1 with Num Lock", {"-layout", "us"}, 0, {XK_Control_L, XK_Alt_L, XK_KP_1},
         "Ctrl+Alt+Num+1", Mod2Mask},
        {"keypad plus", {"-layout", "us"}, 0, {XK_Control_L, XK_KP_Add}, "Ctrl+Num++"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(setKeyboardLayout(c.layout));
        XkbLockGroup(display, XkbUseCoreKbd, c.group);
        XkbLockModifiers(display, XkbUseCoreKbd, Mod2Mask, c.locked);
        XSync(display, False);

        press({XK_space});  // Space on the focused field starts the recording
        ASSERT_TRUE(processUntil([&] { return recorder->model().isRecording(); }));
        press(c.keys);
        ASSERT_TRUE(processUntil([&] { return !recorder->model().isRecording(); }));
        EXPECT_EQ(recorder->text().toStdString(), c.shown);
        EXPECT_EQ(recorder->model().refusal(), std::nullopt);
        EXPECT_EQ(takeSent(), "");  // the keys went to the recorder

        press(c.keys);
        EXPECT_TRUE(processUntil([&] {
            std::lock_guard lock(mutex);
            return sent.find("up") != std::string::npos;
        }));
        EXPECT_EQ(takeSent(), "down up ");
    }
}

// The primary's Ctrl+Alt+Space recorded for the secondary as well is refused: the server keeps one
// grab of a combination, which fired both, a dictation started and ended by one press.
TEST_F(ShortcutRecorderOnX11, TheOtherShortcutsCombinationIsRefusedAndItStillFiresOnce) {
    const std::vector<KeySym> ctrlAltSpace{XK_Control_L, XK_Alt_L, XK_space};
    press({XK_space});
    ASSERT_TRUE(processUntil([&] { return recorder->model().isRecording(); }));
    press(ctrlAltSpace);
    ASSERT_TRUE(processUntil([&] { return !recorder->model().isRecording(); }));
    EXPECT_EQ(recorder->model().refusal(),
              "This shortcut is already the other recording shortcut. Choose a different one.");
    EXPECT_EQ(recorder->text().toStdString(), "Click to record");
    EXPECT_EQ(takeSent(), "");

    press(ctrlAltSpace);
    EXPECT_TRUE(processUntil([&] {
        std::lock_guard lock(mutex);
        return sent.find("up") != std::string::npos;
    }));
    EXPECT_EQ(takeSent(), "down up ");
}

// Escape with a modifier is refused: the Escape monitor hears every Escape, so pressing it during
// a dictation cancelled the dictation and its key-down started another.
TEST_F(ShortcutRecorderOnX11, EscapeWithAModifierIsRefused) {
    press({XK_space});
    ASSERT_TRUE(processUntil([&] { return recorder->model().isRecording(); }));
    press({XK_Shift_L, XK_Escape});
    ASSERT_TRUE(processUntil([&] { return !recorder->model().isRecording(); }));
    EXPECT_EQ(recorder->model().refusal(),
              "Escape cancels a dictation, so it cannot start one. Choose a different key.");
    EXPECT_EQ(recorder->text().toStdString(), "Click to record");
    EXPECT_EQ(store->shortcut(ShortcutName{"secondaryToggle", std::nullopt}), std::nullopt);
    EXPECT_EQ(takeSent(), "");
}

// A combination another application holds (here this test's own connection, a client apart from
// the application's) reaches the recorder while it records, and is refused as taken. The other
// application's grab got it instead: the field went on waiting and nothing said why.
TEST_F(ShortcutRecorderOnX11, ACombinationAnotherApplicationGrabbedIsRecordedAndRefused) {
    const KeyCode k = XKeysymToKeycode(display, XK_k);
    XGrabKey(display, k, ControlMask | ShiftMask, DefaultRootWindow(display), False, GrabModeAsync,
             GrabModeAsync);
    XSync(display, False);
    press({XK_space});
    ASSERT_TRUE(processUntil([&] { return recorder->model().isRecording(); }));
    press({XK_Control_L, XK_Shift_L, XK_k});
    EXPECT_TRUE(processUntil([&] { return !recorder->model().isRecording(); }));
    EXPECT_EQ(recorder->model().refusal(),
              "This shortcut is used by another application. Choose a different one.");
    EXPECT_EQ(recorder->text().toStdString(), "Click to record");
    // Once the field is done the keyboard is everyone's again: the other application's key fires
    // there, not in the field.
    int pressesThere = 0;
    press({XK_Control_L, XK_Shift_L, XK_k});
    ASSERT_TRUE(processUntil([&] {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == KeyPress) ++pressesThere;
        }
        return pressesThere > 0;
    }));
    EXPECT_FALSE(recorder->model().isRecording());
    XUngrabKey(display, k, ControlMask | ShiftMask, DefaultRootWindow(display));
    XSync(display, False);
}

// Keys that Qt names otherwise than the keysym (the volume and media keys) are refused as keys a
// shortcut cannot use, not as taken: no application holds them.
TEST_F(ShortcutRecorderOnX11, AKeyTheDesktopCannotNameIsRefusedAsUnusable) {
    const struct {
        const char* name;
        std::vector<KeySym> keys;
    } cases[] = {
        {"volume up", {XK_Control_L, XF86XK_AudioRaiseVolume}},
        {"play", {XK_Control_L, XK_Alt_L, XF86XK_AudioPlay}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        press({XK_space});
        ASSERT_TRUE(processUntil([&] { return recorder->model().isRecording(); }));
        press(c.keys);
        ASSERT_TRUE(processUntil([&] { return !recorder->model().isRecording(); }));
        EXPECT_EQ(recorder->model().refusal(), "This key cannot be used as a global shortcut.");
        EXPECT_EQ(recorder->text().toStdString(), "Click to record");
    }
}

}  // namespace
}  // namespace velto
