/*
 * Runs the application's real updater setup against a local test server and checks which notices
 * the user sees. The fixture first redirects the settings folders, then the test creates the
 * application, publishes a release, runs a check on a task and looks for visible message boxes.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTemporaryDir>

#include "Velto/App/AppShell.h"
#include "Velto/App/VeltoApplication.h"
#include "Velto/Features/Dependencies/AppClient.h"
#include "devserver/TestServer.h"
#include "runtime/Task.h"

namespace velto {
namespace {

class ShellServicesTest : public testing::Test {
protected:
    // Runs before the test body creates the application, so its folders already lie in the
    // temporary directory.
    ShellServicesTest() {
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"})
            qputenv(name, dir_.filePath(QString::fromLatin1(name)).toLocal8Bit());
    }

    // Hidden boxes are left out, since a closed one may still exist as a widget.
    static std::vector<QMessageBox*> notices() {
        std::vector<QMessageBox*> out;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
                out.push_back(box);
        return out;
    }

    QTemporaryDir dir_;
    // Qt requires argc and argv to outlive the application object, hence members and not
    // temporaries.
    int argc_ = 1;
    char arg0_[8] = "velto";
    char* argv_[2] = {arg0_, nullptr};
};

TEST_F(ShellServicesTest, TheUpdaterComparesWithThisBuildAndTellsTheUserOfANewerRelease) {
    VeltoApplication app(argc_, argv_);
    devserver::TestServer server;
    auto environment = applicationUpdaterEnvironment();
    // Only the address is replaced. The server is declared before the updater and so outlives it.
    environment.apiServerURL = [&] { return *platform::URL::parse(server.baseURL()); };
    UpdateManager updater(environment);
    const auto current = AppClient::appVersion();
    auto feed = [&](const std::string& version) {
        server.route("GET", "/api/releases/latest",
                     devserver::Response::json(R"({"version":")" + version +
                                               R"(","releaseNotes":"Faster start.","fileName":"f",)"
                                               R"("fileUrl":"u","pubDate":"p"})"));
        // A check blocks its caller: it runs on a task, as the update client's callers do.
        rt::Task::spawn([&] { updater.checkForUpdates(); }).join();
        // The check has finished by now; this lets the main thread handle what it queued, such as
        // showing a notice.
        QApplication::processEvents();
    };

    feed(current);
    EXPECT_TRUE(notices().empty());

    // Newer than this build by the smallest step, whatever the build's version is.
    feed(current + ".1");
    auto shown = notices();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]->text().toStdString(), "Velto " + current + ".1 is available.");
    EXPECT_EQ(shown[0]->informativeText(), QStringLiteral("Faster start."));
    EXPECT_FALSE(shown[0]->isModal());
    shown[0]->close();
    QApplication::processEvents();
}

}  // namespace
}  // namespace velto
