// A new user's way from the tray to a dictation: velto runs under a window manager with a tray
// on a profile with nothing stored but a finished walk-through, Settings is chosen from the tray
// icon's menu, "Sign in with Google" is clicked on the account page. The desktop opens the
// sign-in address in its browser: a stand-in script (fixtures/stand-in-browser), made the
// profile's handler of http links, loads it from the reference server, follows the redirect to
// the application's link and hands that to the desktop, which starts the link's handler (the
// desktop entry velto installs), a second velto, which hands it to the running one. Signed in,
// the user picks the reference server's cloud model on the models page and dictates into a
// text field of another window with the shortcut.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "Velto/App/DesktopIntegration.h"
#include "Velto/App/VeltoApplication.h"
#include "devserver/ReferenceServer.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/e2e/DesktopTest.h"
#include "tests/e2e/Dictation.h"

namespace velto::e2e {
namespace {

using devserver::ReferenceServer;

const char* const transcript = "Signed in through the browser, dictated with the cloud model.";
// The user the reference server's Google sign-in through the browser signs in.
const char* const browserUserName = "google user";
const char* const browserUserEmail = "google-browser@example.com";
const std::string cloudModel = std::string("cloud/") + ReferenceServer::streamingModelName;
// Its card on the models page, named by the reference catalogue's display name.
const char* const modelShown = "Reference Streaming";

class SignInEndToEnd : public DesktopTest {
protected:
    void SetUp() override {
        reference.setFixedTranscript(transcript);
        DesktopTest::SetUp();
    }

    void TearDown() override {
        stop(velto);
        field.close();
        DesktopTest::TearDown();
    }

    // The stand-in browser as the profile's handler of http links, the way a desktop records
    // the user's browser (a desktop entry and the default application of the link's type).
    void installStandInBrowser() {
        const auto applications = profile / "data" / "applications";
        fs::create_directories(applications);
        std::ofstream(applications / "velto-e2e-browser.desktop")
            << "[Desktop Entry]\nType=Application\nName=Stand-in browser\n"
            << "Exec=" VELTO_E2E_FIXTURES "/stand-in-browser %u\n"
            << "MimeType=x-scheme-handler/http;\nNoDisplay=true\n";
        std::ofstream(profile / "config" / "mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/http=velto-e2e-browser.desktop\n";
    }

    // Whether velto made itself the handler of its links (it does so in the background at
    // start-up).
    bool handlesItsLinks() const {
        return readFile(profile / "config" / "mimeapps.list")
                   .find("x-scheme-handler/" + urlSchemeForApplicationId(applicationId()) + "=") !=
               std::string::npos;
    }

    FocusedTextField field;
};

TEST_F(SignInEndToEnd, SettingsFromTheTraySignInThroughTheBrowserPickACloudModelAndDictate) {
    // A user past the walk-through, whose window would otherwise take the focus.
    platform::UserDefaults::open(settingsFile())
        ->set("hasCompletedOnboarding", rt::PreferenceValue(true));
    installStandInBrowser();
    startWatched();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(waitUntil([&] { return handlesItsLinks(); }, stepDeadline))
        << "velto did not become the handler of its links:\n"
        << readFile(profile / "config" / "mimeapps.list") << log();

    openSettingsFromTheTray();
    if (HasFatalFailure()) return;
    AccessibleApplication app(velto.processId());
    clickButton(app, "Account", ATSPI_ROLE_CHECK_BOX);
    if (HasFatalFailure()) return;
    clickButton(app, "Sign in with Google");
    if (HasFatalFailure()) return;

    // The account page turns to the signed-in card, and the sidebar names the user.
    EXPECT_TRUE(waitUntil([&] { return app.find("Cloud Sync", ATSPI_ROLE_LABEL).has_value(); },
                          stepDeadline))
        << "the account page did not show the signed-in card:\n"
        << app.describe() << log();
    EXPECT_TRUE(waitUntil(
        [&] {
            return app.find(std::string(browserUserName) + ", " + browserUserEmail).has_value();
        },
        stepDeadline))
        << "the signed-in user is not shown:\n"
        << app.describe();
    screenshot("signed-in");
    // The link took the desktop's road: the browser handed it over, a second velto passed it on.
    const auto text = log();
    EXPECT_NE(text.find("stand-in browser: hands " +
                        urlSchemeForApplicationId(applicationId()) + "://auth-callback"),
              std::string::npos)
        << text;
    EXPECT_EQ(count(text, launchedLine), 1u) << "the second velto did not hand the link over";
    if (HasFailure()) return;

    // The cloud models come below the on-device ones.
    pickModel(app, modelShown, cloudModel);
    if (HasFatalFailure()) return;
    screenshot("cloud-model-chosen");

    // The text field of another window takes the focus from the settings, and the dictation
    // streams to the chosen model as the signed-in user.
    field.start(profile / "text-field.txt");
    if (HasFatalFailure()) return;
    dictateIntoTheField(
        reference, field, transcript, [this] { return log(); }, [this] { return logAndStacks(); });
    const auto connections = reference.streaming().connections();
    ASSERT_EQ(connections.size(), 1u);
    const auto token = reference.auth().lastSessionToken();
    ASSERT_TRUE(token);
    EXPECT_NE(connections[0].request.header("Cookie").value_or("").find(*token), std::string::npos)
        << "the dictation did not stream as the user signed in through the browser";
    expectNoSanitizerReport();
}

}  // namespace
}  // namespace velto::e2e
