#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "Velto/App/AppShell.h"
#include "Velto/App/StatusMenu.h"
#include "Velto/App/VeltoApplication.h"
#include "Velto/DesignSystem/Appearance.h"
#include "Velto/Features/App/ApplicationClient.h"
#include "Velto/System/AppClient.h"
#include "Velto/System/UpdateClient.h"
#include "devserver/ReferenceServer.h"
#include "devserver/TestServer.h"
#include "runtime/Clock.h"
#include "runtime/MainExecutor.h"
#include "runtime/Task.h"
#include "tests/Velto/App/ShellFixture.h"
#include "tests/support/QtTestSupport.h"

namespace velto {
namespace {

class ShellServicesTest : public ShellFixture {
protected:
    static std::vector<QMessageBox*> notices() {
        std::vector<QMessageBox*> out;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
                out.push_back(box);
        return out;
    }

    AppShell::Options options() {
        return ShellFixture::options(
            [](rt::DependencyValues& d) { d.set<UpdateClient>(UpdateClient::liveValue()); });
    }
};

TEST_F(ShellServicesTest, TheUpdaterComparesWithThisBuildAndTellsTheUserOfANewerRelease) {
    VeltoApplication app(argc_, argv_);
    devserver::TestServer server;
    auto environment = applicationUpdaterEnvironment();
    std::string base = server.baseURL();
    environment.apiServerURL = [&] { return *platform::URL::parse(base); };
    UpdateManager updater(environment);
    const auto current = AppClient::appVersion();
    // A check blocks its caller: it runs on a task, as the update client's callers do.
    auto check = [&](const std::string& at) {
        base = at;
        rt::Task::spawn([&] { updater.checkForUpdates(); }).join();
        QApplication::processEvents();
    };
    auto feed = [&](const std::string& version, const std::string& notes = "Faster start.") {
        server.route(
            "GET", "/api/releases/latest",
            devserver::Response::json(R"({"version":")" + version + R"(","releaseNotes":")" +
                                      notes + R"(","fileName":"f","fileUrl":"u","pubDate":"p"})"));
        check(server.baseURL());
    };
    // The one notice the check showed, closed once `expect` has looked at it.
    auto expectOneNotice = [&](const std::function<void(QMessageBox&)>& expect) {
        auto shown = notices();
        ASSERT_EQ(shown.size(), 1u);
        expect(*shown[0]);
        EXPECT_FALSE(shown[0]->isModal());
        shown[0]->close();
        QApplication::processEvents();
    };
    auto upToDate = [](QMessageBox& notice) {
        EXPECT_EQ(notice.text(), QStringLiteral("Velto is up to date."));
    };

    // The reference server, which publishes no release: its feed's 404 means nothing is newer.
    devserver::ReferenceServer reference;
    reference.start();
    check(reference.url());
    expectOneNotice(upToDate);

    // Asked again and again before the answer was closed: one notice, the latest answer's. Each
    // check stacked a box of its own on the last.
    feed(current + ".1");
    check(reference.url());
    check(reference.url());
    expectOneNotice([&](QMessageBox& notice) {
        upToDate(notice);
        EXPECT_EQ(notice.informativeText(), QString());
    });

    // The user asked: a check that finds nothing newer says so.
    feed(current);
    expectOneNotice(upToDate);

    // Newer than this build by the smallest step, whatever the build's version is.
    feed(current + ".1");
    expectOneNotice([&](QMessageBox& notice) {
        EXPECT_EQ(notice.text().toStdString(), "Velto " + current + ".1 is available.");
        EXPECT_EQ(notice.informativeText(), QStringLiteral("Faster start."));
    });

    // The feed's notes are shown as written: their markup is not read.
    feed(current + ".1", "<b>Faster</b> start, <i>fewer</i> clicks.");
    expectOneNotice([&](QMessageBox& notice) {
        EXPECT_EQ(notice.textFormat(), Qt::PlainText);
        auto* notes = notice.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
        ASSERT_NE(notes, nullptr);
        EXPECT_EQ(notes->textFormat(), Qt::PlainText);
        EXPECT_EQ(notes->text(), QStringLiteral("<b>Faster</b> start, <i>fewer</i> clicks."));
    });
}

TEST_F(ShellServicesTest, ClickingTheTrayIconOpensTheMenuWhichThenFollowsTheUpdater) {
    VeltoApplication app(argc_, argv_);
    AppShell shell(app, options());
    EXPECT_EQ(find(app.trayMenu(), QStringLiteral("Check for Updates...")), nullptr);
    std::vector<QPointer<QAction>> rows;
    for (QAction* row : app.trayMenu().actions()) rows.emplace_back(row);
    Q_EMIT app.trayIcon().activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(app.trayMenu().isVisible());
    // The showing started the update observer: the entry appears, enabled once a check may start.
    ASSERT_TRUE(testing::processUntil([&] {
        auto* check = find(app.trayMenu(), QStringLiteral("Check for Updates..."));
        return check && check->isEnabled();
    }));
    // Into the open menu, whose rows stay the same actions.
    EXPECT_TRUE(app.trayMenu().isVisible());
    for (const auto& row : rows) {
        ASSERT_FALSE(row.isNull());
        EXPECT_TRUE(app.trayMenu().actions().contains(row.data()));
    }
    app.trayMenu().hide();
}

TEST_F(ShellServicesTest, AboutShowsOneNoticeThatBlocksNothingAndGoesWithTheShell) {
    VeltoApplication app(argc_, argv_);
    {
        AppShell shell(app, options());
        for (int i = 0; i < 2; ++i) {
            QAction* about = find(app.trayMenu(), QStringLiteral("About Velto"));
            ASSERT_NE(about, nullptr);
            about->trigger();
            ASSERT_TRUE(testing::processUntil([&] { return !notices().empty(); }));
            QApplication::processEvents();
        }
        auto shown = notices();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0]->windowTitle(), QStringLiteral("About Velto"));
        EXPECT_TRUE(shown[0]->text().contains(QStringLiteral("Version ")));
        EXPECT_FALSE(shown[0]->isModal());
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    }
    EXPECT_TRUE(notices().empty());
}

TEST_F(ShellServicesTest, WithoutAnyStoreTheShellStopsWithTheReason) {
    VeltoApplication app(argc_, argv_);
    // A file where the store's folder should be: neither the store nor a fresh one can be made.
    const auto blocker = std::filesystem::path(dir_.filePath("blocker").toStdString());
    std::ofstream(blocker) << "not a folder";
    auto opts = options();
    opts.storeFile = blocker / "Velto.store";
    try {
        AppShell shell(app, opts);
        FAIL() << "the shell started without a store";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Could not create ModelContainer: ", 0), 0u)
            << e.what();
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(blocker));
}

TEST_F(ShellServicesTest, TheTrayIconsDotBlendsOnTheClockWhenThePhaseChanges) {
    VeltoApplication app(argc_, argv_);
    auto clock = std::make_shared<rt::TestClock>();
    rt::ManualMainExecutor executor(clock);
    AppFeature::State state;
    std::function<void()> changed;
    StatusMenu::View view([&]() -> const AppFeature::State& { return state; },
                          [](AppFeature::Action) {},
                          [&](std::function<void()> fn) {
                              changed = std::move(fn);
                              return rt::Subscription();
                          });
    StatusMenu menu(view, app.trayIcon(), app.trayMenu(), MenuBarEnvironment{}, executor);
    EXPECT_EQ(menu.shownDotColor().alpha(), 0);  // idle: no dot

    state.recording.phase = core::RecordingPhase::recording();
    changed();
    QApplication::processEvents();  // the redraw is queued on the event loop
    EXPECT_EQ(menu.shownDotColor().alpha(), 0);
    clock->advance(std::chrono::milliseconds(150));
    // Part way, fading in (frames are drawn about every 33 ms).
    EXPECT_GT(menu.shownDotColor().alpha(), 60);
    EXPECT_LT(menu.shownDotColor().alpha(), 200);
    clock->advance(std::chrono::milliseconds(150));
    EXPECT_EQ(menu.shownDotColor(), StatusMenu::dotColor({StatusDot::red, StatusDot::red, 1}));
    EXPECT_EQ(menu.shownDotColor().alpha(), 255);

    state.recording.phase = core::RecordingPhase::idle();
    changed();
    QApplication::processEvents();
    clock->advance(std::chrono::milliseconds(300));
    EXPECT_EQ(menu.shownDotColor().alpha(), 0);
    EXPECT_EQ(executor.drain(), 0u);  // no frames once the blend is over
}

TEST_F(ShellServicesTest, TheProcessingDotTakesTheAccentOfTheAppearanceDrawnIn) {
    const StatusDotTransition::Frame processing{StatusDot::accent, StatusDot::accent, 1};
    const std::pair<AppearanceResolver::Mode, QColor> cases[] = {
        {AppearanceResolver::Mode::light, QColor(0x52, 0x79, 0x6F)},
        {AppearanceResolver::Mode::dark, QColor(0x4A, 0x7A, 0x5A)},
    };
    const auto before = AppearanceResolver::mode();
    for (const auto& [mode, color] : cases) {
        AppearanceResolver::setMode(mode);
        EXPECT_EQ(StatusMenu::dotColor(processing), color) << static_cast<int>(mode);
    }
    AppearanceResolver::setMode(before);
}

// Records the keys that reach it.
class KeyTarget : public QWidget {
public:
    std::vector<int> keys;

protected:
    void keyPressEvent(QKeyEvent* event) override { keys.push_back(event->key()); }
};

// The monitors take Escape only while it can cancel something; with nothing to cancel it stays
// the window's.
TEST_F(ShellServicesTest, EscapeWithNothingToCancelReachesTheApplicationsWindows) {
    VeltoApplication app(argc_, argv_);
    AppShell shell(app, options());
    KeyTarget window;
    auto press = [&](int key) {
        QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(&window, &event);
    };
    press(Qt::Key_Escape);
    EXPECT_EQ(window.keys, std::vector<int>{Qt::Key_Escape});

    shell.delegate().installEscapeKeyMonitors();
    press(Qt::Key_Escape);
    press(Qt::Key_A);
    EXPECT_EQ(window.keys, (std::vector<int>{Qt::Key_Escape, Qt::Key_Escape, Qt::Key_A}));

    // The tray menu still closes on Escape.
    app.trayMenu().popup(QPoint(0, 0));
    ASSERT_TRUE(app.trayMenu().isVisible());
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&app.trayMenu(), &escape);
    EXPECT_FALSE(app.trayMenu().isVisible());
}

}  // namespace
}  // namespace velto
