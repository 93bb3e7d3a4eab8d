#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <future>
#include <string>

#include "Velto/App/QtMainExecutor.h"
#include "Velto/App/VeltoApplication.h"
#include "devserver/ReferenceServer.h"
#include "runtime/MainActor.h"
#include "runtime/MainExecutor.h"
#include "runtime/Task.h"
#include "tests/support/RuntimeIssues.h"

namespace velto {
namespace {

using namespace std::chrono_literals;

// Keeps the user's folders out of reach: the application's files go to a temporary home.
class PrivateFolders {
public:
    PrivateFolders() {
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) {
            saved_.emplace_back(name, qgetenv(name));
            qputenv(name, dir_.filePath(QString::fromLatin1(name)).toLocal8Bit());
        }
    }
    ~PrivateFolders() {
        for (const auto& [name, value] : saved_) {
            if (value.isNull())
                qunsetenv(name);
            else
                qputenv(name, value);
        }
    }

private:
    QTemporaryDir dir_;
    std::vector<std::pair<const char*, QByteArray>> saved_;
};

QAction* findAction(const QMenu& menu, const QString& text) {
    for (QAction* action : menu.actions())
        if (action->text() == text) return action;
    return nullptr;
}

std::vector<QWidget*> visibleTopLevelWidgets() {
    std::vector<QWidget*> visible;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible()) visible.push_back(w);
    return visible;
}

class VeltoApplicationTest : public ::testing::Test {
protected:
    // Runs the application's event loop; a safety net ends it with 1.
    int exec(VeltoApplication& app) {
        QTimer safety;
        safety.setSingleShot(true);
        QObject::connect(&safety, &QTimer::timeout, [] { QApplication::exit(1); });
        safety.start(10s);
        return app.exec();
    }

    PrivateFolders folders_;
    int argc_ = 1;
    char arg0_[8] = "velto";
    char* argv_[2] = {arg0_, nullptr};
};

TEST_F(VeltoApplicationTest, StartsAsATrayApplicationWithoutAWindow) {
    VeltoApplication app(argc_, argv_);

#ifdef NDEBUG
    EXPECT_EQ(applicationId(), "app.velto.Velto");
#else
    EXPECT_EQ(applicationId(), "app.velto.Velto.debug");
#endif
    EXPECT_EQ(QGuiApplication::desktopFileName().toStdString(), applicationId());
    EXPECT_FALSE(QApplication::quitOnLastWindowClosed());
    EXPECT_EQ(rt::MainExecutor::shared(), &app.mainExecutor());
    EXPECT_TRUE(app.mainExecutor().isMainThread());
    EXPECT_FALSE(app.trayIcon().icon().isNull());
    EXPECT_EQ(app.trayIcon().contextMenu(), &app.trayMenu());
    EXPECT_NE(findAction(app.trayMenu(), "Quit Velto"), nullptr);
    EXPECT_TRUE(visibleTopLevelWidgets().empty());
}

TEST_F(VeltoApplicationTest, QuitVeltoInTheTrayMenuEndsTheEventLoopWithSuccess) {
    VeltoApplication app(argc_, argv_);
    bool windowShownAtStart = true;
    app.mainExecutor().post([&] {
        windowShownAtStart = !visibleTopLevelWidgets().empty();
        QAction* quit = findAction(app.trayMenu(), "Quit Velto");
        ASSERT_NE(quit, nullptr);
        quit->trigger();
    });
    EXPECT_EQ(exec(app), 0);
    EXPECT_FALSE(windowShownAtStart);
}

TEST_F(VeltoApplicationTest, TheSharedMainExecutorGoesWithTheApplication) {
    {
        VeltoApplication app(argc_, argv_);
        ASSERT_EQ(rt::MainExecutor::shared(), &app.mainExecutor());
    }
    EXPECT_EQ(rt::MainExecutor::shared(), nullptr);
}

// A task still waiting for the main thread when the person quits (a linked-accounts load
// handing its answer over) is released with a cancellation, not left waiting for ever.
TEST_F(VeltoApplicationTest, ATaskWaitingOnTheMainThreadAtQuitIsReleased) {
    std::promise<std::string> ended;
    auto outcome = ended.get_future();
    {
        VeltoApplication app(argc_, argv_);
        rt::Task::detached([&] {
            try {
                rt::onMainActor([] {});
                ended.set_value("ran");
            } catch (const rt::CancellationError&) {
                ended.set_value("cancelled");
            }
        });
        // At rest once it waits on its queued call, which the loop never runs.
        ASSERT_TRUE(rt::waitForTasksToRest(2s));
    }
    ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready) << "still waiting";
    EXPECT_EQ(outcome.get(), "cancelled");
}

// A window that replaces its rows hands the old ones to deleteLater; when the application ends
// before its loop comes round again, they must still go with it (a widget without a parent
// would otherwise outlive the application).
TEST_F(VeltoApplicationTest, WidgetsLeftForDeletionGoWithTheApplication) {
    int deleted = 0;
    {
        VeltoApplication app(argc_, argv_);
        const auto leftForDeletion = [&] {
            auto* row = new QWidget;
            QObject::connect(row, &QObject::destroyed, [&] { ++deleted; });
            row->deleteLater();
        };
        // From inside a delivered event, as a window's render does, and at top level.
        app.mainExecutor().post(leftForDeletion);
        QApplication::processEvents();
        leftForDeletion();
    }
    EXPECT_EQ(deleted, 2);
}

// The executable as users run it (its live clients, not the test context), in a profile of its
// own, every server it reaches the loopback reference server. Quitting while the launch's work
// still runs ends it cleanly, and nothing in the log reports a runtime issue (a blocking call on
// the main thread, an unimplemented client), as no sanitizer does.
// Starts the velto executable offscreen on a fresh profile, `adjust` changing its folders first,
// and expects a clean start and quit.
void expectCleanStartAndQuit(
    int& argc, char** argv,
    const std::function<void(const QTemporaryDir& profile, QProcessEnvironment& env)>& adjust) {
    QCoreApplication host(argc, argv);
    devserver::ReferenceServer reference;
    reference.start();
    QTemporaryDir profile;
    ASSERT_TRUE(profile.isValid());
    QProcess velto;
    auto env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("VELTO_TESTING"));
    env.remove(QStringLiteral("VELTO_DEFAULTS_DIR"));
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
        env.insert(QString::fromLatin1(name), profile.filePath(QString::fromLatin1(name)));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("VELTO_API_URL", QString::fromStdString(reference.url()));
    env.insert("REGISTRY_URL", QString::fromStdString(reference.url()));
    env.insert("VELTO_LOG_STDERR", "1");
    if (adjust) adjust(profile, env);
    velto.setProcessEnvironment(env);
    velto.start(QStringLiteral(VELTO_EXECUTABLE), {QStringLiteral("--quit-after-launch")});
    ASSERT_TRUE(velto.waitForStarted(30'000)) << velto.errorString().toStdString();
    ASSERT_TRUE(velto.waitForFinished(30'000)) << "velto did not quit after launch";
    const auto log = velto.readAllStandardError().toStdString();
    EXPECT_EQ(velto.exitStatus(), QProcess::NormalExit) << log;
    EXPECT_EQ(velto.exitCode(), 0) << log;
    EXPECT_EQ(testing::runtimeIssueReports(log), std::vector<std::string>{}) << log;
}

TEST_F(VeltoApplicationTest, TheVeltoExecutableStartsAndQuitsCleanlyOffscreen) {
    expectCleanStartAndQuit(argc_, argv_, {});
}

// Folders a desktop may get wrong: the settings folder cannot be made where XDG_CONFIG_HOME is a
// file, nor where it lies below one; the application runs on settings in memory.
TEST_F(VeltoApplicationTest, TheVeltoExecutableStartsAndQuitsWhereItsSettingsFolderCannotBeMade) {
    for (const char* below : {"", "/velto-config"}) {
        SCOPED_TRACE(std::string("XDG_CONFIG_HOME: a file") + below);
        expectCleanStartAndQuit(argc_, argv_, [below](const QTemporaryDir& profile,
                                                      QProcessEnvironment& env) {
            const auto file = profile.filePath(QStringLiteral("config-file"));
            QFile(file).open(QIODevice::WriteOnly);
            env.insert("XDG_CONFIG_HOME", file + QString::fromLatin1(below));
        });
    }
}

}  // namespace
}  // namespace velto
