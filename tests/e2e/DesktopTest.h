#pragma once

// The application under a window manager with a system tray on the private display
// (VELTO_TEST_WM=1 scripts/test-env), driven as a person drives it: the tray icon's menu, and
// clicks at buttons found in the accessibility tree.
#include <QProcess>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/defaults/UserDefaults.h"
#include "platform/desktop/X11KeySynthesizer.h"
#include "tests/e2e/AccessibleApplication.h"
#include "tests/e2e/DesktopDriver.h"
#include "tests/e2e/VeltoProcess.h"

namespace velto::e2e {

class DesktopTest : public VeltoProcessTest {
protected:
    void SetUp() override {
        if (!std::getenv("VELTO_TEST_TRAY"))
            GTEST_SKIP() << "no tray on the display (VELTO_TEST_WM=1 scripts/test-env)";
        VeltoProcessTest::SetUp();
    }

    long pid() const { return static_cast<long>(velto.processId()); }

    // Velto on the accessibility bus, with the focus followed from before its start: the
    // application sends the events it learnt are listened to.
    void startWatched(std::initializer_list<std::pair<const char*, const char*>> more = {}) {
        focus.emplace();
        startOnTheAccessibilityBus(more);
    }

    // The tray icon's menu, opened with a click on the icon, and its row `row`, reached with
    // the arrow keys as the focus follows them and chosen with Return.
    void chooseFromTrayMenu(const std::string& row) {
        ASSERT_TRUE(focus) << "start velto with startWatched()";
        std::optional<ScreenRect> icon;
        ASSERT_TRUE(
            waitUntil([&] { return (icon = embeddedWindowOf(pid())).has_value(); }, stepDeadline))
            << "the icon never reached the tray\n"
            << log();
        ASSERT_TRUE(click(icon->centre()));
        auto keys = platform::X11KeySynthesizer::open();
        ASSERT_TRUE(keys);
        std::vector<std::string> passed;
        const auto isRow = [&] {
            auto now = focus->last();
            return now && now->processId == pid() && now->role == "menu item" && now->name == row;
        };
        // Once the menu is open each press moves to the next row; before, a press may be lost.
        for (int press = 0; press < 30 && !isRow(); ++press) {
            const int seen = focus->last() ? focus->last()->sequence : 0;
            ASSERT_TRUE(keys->tap({"Down"}));
            if (waitUntil([&] { return focus->last() && focus->last()->sequence > seen; }, 2s))
                passed.push_back(focus->last()->name);
        }
        ASSERT_TRUE(isRow()) << "no \"" << row << "\" row in the tray menu; the focus went "
                             << "through " << ::testing::PrintToString(passed) << "\n"
                             << log();
        ASSERT_TRUE(keys->tap({"Return"}));
    }

    // Waits until the button is shown and clicks its centre. The settings sidebar's rows are
    // buttons that stay pressed: check boxes (ATSPI_ROLE_CHECK_BOX) to assistive technology.
    void clickButton(AccessibleApplication& app, const std::string& name,
                     AtspiRole role = ATSPI_ROLE_PUSH_BUTTON) {
        std::optional<Box> shown;
        ASSERT_TRUE(waitUntil([&] { return (shown = app.find(name, role)).has_value(); },
                              stepDeadline))
            << "no button \"" << name << "\" is shown:\n"
            << app.describe() << log();
        ASSERT_TRUE(click({shown->centreX(), shown->centreY()}));
    }

    // Settings from the tray icon's menu, its window awaited.
    void openSettingsFromTheTray() {
        chooseFromTrayMenu("Settings...");
        if (::testing::Test::HasFatalFailure()) return;
        ASSERT_TRUE(
            waitUntil([] { return windowTitled("Velto Settings").has_value(); }, stepDeadline))
            << "\"Settings...\" opened no window\n"
            << log();
    }

    // Waits until the element is shown, scrolls the window's page with the wheel until the
    // element's middle is inside the window, and clicks it there.
    void scrollToAndClick(AccessibleApplication& app, const std::string& name, AtspiRole role,
                          const std::string& windowTitle) {
        std::optional<Box> shown;
        ASSERT_TRUE(waitUntil([&] { return (shown = app.find(name, role)).has_value(); },
                              stepDeadline))
            << "no \"" << name << "\" is shown:\n"
            << app.describe() << log();
        const auto window = windowTitled(windowTitle);
        ASSERT_TRUE(window) << "no window \"" << windowTitle << "\"";
        const auto inside = [&] {
            shown = app.find(name, role);
            return shown && window->contains({shown->centreX(), shown->centreY()});
        };
        ASSERT_TRUE(waitUntil(
            [&] {
                if (inside()) return true;
                wheel({window->centre().x + 150, window->centre().y}, 1);  // over the page
                return false;
            },
            stepDeadline))
            << "\"" << name << "\" never scrolled into the window";
        ASSERT_TRUE(click({shown->centreX(), shown->centreY()}));
    }

    // The model the settings store.
    std::optional<std::string> selectedModel() const {
        auto defaults = platform::UserDefaults::open(settingsFile());
        return defaults ? defaults->string("selectedModelID") : std::nullopt;
    }

    // On the settings' models page, the card named `card` is clicked (scrolled to: the page is
    // longer than the window) until the settings store the model `id`. A model card is checked
    // while it is the chosen one: a check box to assistive technology.
    void pickModel(AccessibleApplication& app, const std::string& card, const std::string& id) {
        clickButton(app, "Model", ATSPI_ROLE_CHECK_BOX);
        if (::testing::Test::HasFatalFailure()) return;
        scrollToAndClick(app, card, ATSPI_ROLE_CHECK_BOX, "Velto Settings");
        if (::testing::Test::HasFatalFailure()) return;
        EXPECT_TRUE(waitUntil([&] { return selectedModel() == id; }, stepDeadline))
            << "the model stored is " << selectedModel().value_or("none");
    }

    // The desktop as it looks now, when VELTO_E2E_SCREENSHOTS names a folder for it (with
    // imagemagick's import, to look at the window as a person would).
    static void screenshot(const std::string& name) {
        const char* folder = std::getenv("VELTO_E2E_SCREENSHOTS");
        if (!folder) return;
        QProcess::execute(
            QStringLiteral("import"),
            {QStringLiteral("-window"), QStringLiteral("root"),
             QString::fromStdString((std::filesystem::path(folder) / (name + ".png")).string())});
    }

    std::optional<FocusWatcher> focus;
};

}  // namespace velto::e2e
