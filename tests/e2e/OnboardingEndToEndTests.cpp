// The first launch as a new user meets it: velto starts on a fresh profile under a window
// manager, the "Welcome to Velto" window opens by itself, and the user walks it to the end with
// pointer clicks (XTest) at the buttons where they are on the screen. The buttons are found the
// way assistive technology finds them, in the application's accessibility tree (AT-SPI), by
// their text. The microphone page meets the private sound server of scripts/test-env. A second
// start of the same profile does not open the window again.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/defaults/UserDefaults.h"
#include "tests/e2e/AccessibleApplication.h"
#include "tests/e2e/VeltoProcess.h"

// Xlib defines None, Bool and Status as macros; it goes after every C++ header.
#include <X11/Xatom.h>

#include "tests/support/XPointer.h"

namespace velto {
namespace {

using namespace e2e;

constexpr const char* windowTitle = "Welcome to Velto";
// From the launch to the window: its first-launch delay is half a second.
constexpr auto appearDeadline = 2s;

// Whether the window manager manages a window of that title (its client list holds the mapped
// top-level windows).
bool windowManaged(const std::string& title) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    const Atom clientList = XInternAtom(display, "_NET_CLIENT_LIST", False);
    const Atom wmName = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    bool found = false;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, DefaultRootWindow(display), clientList, 0, 4096, False,
                           XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
        data) {
        const auto* windows = reinterpret_cast<const Window*>(data);
        for (unsigned long i = 0; i < count && !found; ++i) {
            unsigned char* name = nullptr;
            unsigned long length = 0;
            if (XGetWindowProperty(display, windows[i], wmName, 0, 1024, False, utf8, &type,
                                   &format, &length, &after, &name) == Success &&
                name) {
                found = std::string(reinterpret_cast<const char*>(name), length) == title;
                XFree(name);
            }
        }
        XFree(data);
    }
    XCloseDisplay(display);
    return found;
}

class OnboardingEndToEnd : public VeltoProcessTest {
protected:
    void SetUp() override {
        if (!std::getenv("VELTO_TEST_TRAY"))
            GTEST_SKIP() << "no window manager on the display (VELTO_TEST_WM of scripts/test-env)";
        VeltoProcessTest::SetUp();
    }

    void start() { startOnTheAccessibilityBus(); }

    bool completedOnboarding() const {
        auto defaults = platform::UserDefaults::open(settingsFile());
        return defaults && defaults->boolean("hasCompletedOnboarding");
    }

    // Waits for the page that shows `page` and clicks its button `button` at its centre.
    void clickOn(AccessibleApplication& app, const char* page, const char* button) {
        ASSERT_TRUE(waitUntil([&] { return app.find(page).has_value(); }, stepDeadline))
            << "the page \"" << page << "\" did not show; the window shows:\n"
            << app.describe() << log();
        std::optional<Box> box;
        ASSERT_TRUE(
            waitUntil([&] { return (box = app.find(button, ATSPI_ROLE_PUSH_BUTTON)).has_value(); },
                      stepDeadline))
            << "no button \"" << button << "\" on the page \"" << page << "\":\n"
            << app.describe();
        ASSERT_TRUE(testing::clickAt(box->x + box->width / 2, box->y + box->height / 2));
    }
};

TEST_F(OnboardingEndToEnd, FirstStartOpensTheWalkThroughWhichEndsOnceForGood) {
    ASSERT_FALSE(fs::exists(settingsFile()));
    start();
    QElapsedTimer launched;
    launched.start();
    ASSERT_TRUE(waitUntil([] { return windowManaged(windowTitle); }, appearDeadline))
        << "no \"" << windowTitle << "\" window " << launched.elapsed() << " ms after the launch\n"
        << log();

    AccessibleApplication app(velto.processId());
    // Each page (a text it shows) and the button a new user presses on it. The microphone page
    // found a source to record from on the private sound server, so it offers its trial and
    // "Continue", not "Continue anyway"; the trial hears the server's tone.
    struct Click {
        const char* page;
        const char* button;
    };
    for (const auto& click : {Click{"Welcome to Velto", "Get Started"},
                              Click{"Capture your voice instantly", "Test Microphone"},
                              Click{"Sound arrives from your microphone.", "Continue"},
                              Click{"Paste transcriptions automatically", "Skip for now"},
                              Click{"Start recording in a snap", "Got it"},
                              Click{"Choose your transcription model", "Continue"},
                              Click{"Sign in for cloud features", "Skip for now"}}) {
        SCOPED_TRACE(click.page);
        clickOn(app, click.page, click.button);
        if (HasFatalFailure()) return;
    }
    // The last page sums up: the microphone met the sound server, no account, manual copy,
    // and the configured shortcut (Ctrl+Alt+Space) to start with.
    ASSERT_TRUE(waitUntil([&] { return app.find("You're all set!").has_value(); }, stepDeadline))
        << app.describe();
    for (const char* shown :
         {"Voice recording enabled", "Using local mode", "Manual copy mode", "Space"})
        EXPECT_TRUE(app.find(shown)) << shown << " is missing:\n" << app.describe();
    EXPECT_FALSE(completedOnboarding());
    clickOn(app, "You're all set!", "Start Using Velto");
    if (HasFatalFailure()) return;

    EXPECT_TRUE(waitUntil([] { return !windowManaged(windowTitle); }, stepDeadline))
        << "the window stayed open";
    EXPECT_TRUE(waitUntil([&] { return completedOnboarding(); }, stepDeadline));
    EXPECT_NE(log().find("First launch: the onboarding window opens"), std::string::npos);

    // A second start of the same profile decides at launch that the walk-through is done.
    stop(velto);
    start();
    EXPECT_TRUE(waitUntil(
        [&] {
            return log().find("Onboarding was completed before: no first-launch window") !=
                   std::string::npos;
        },
        stepDeadline))
        << log();
    EXPECT_FALSE(windowManaged(windowTitle));
    EXPECT_EQ(count(log(), "First launch: the onboarding window opens"), 1u);
    expectNoSanitizerReport();
}

// The windows the tests look at may go at any moment; a request on a gone one fails, and the test
// process goes on.
TEST(DesktopDriverErrors, ARequestOnAVanishedWindowFailsWithoutEndingTheProcess) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) GTEST_SKIP() << "no display (scripts/test-env)";
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10,
                                              0, 0, 0);
    XDestroyWindow(display, window);
    XSync(display, False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    EXPECT_NE(XGetWindowProperty(display, window, XInternAtom(display, "WM_NAME", False), 0, 16,
                                 False, AnyPropertyType, &type, &format, &count, &after, &data),
              Success);
    if (data) XFree(data);
    XSync(display, False);
    XCloseDisplay(display);
}

}  // namespace
}  // namespace velto
