#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include "Velto/App/QtMainExecutor.h"
#include "Velto/App/VeltoApplication.h"
#include "runtime/MainExecutor.h"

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

class VeltoApplicationTest : public testing::Test {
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

TEST_F(VeltoApplicationTest, TheVeltoExecutableStartsAndQuitsCleanlyOffscreen) {
    QCoreApplication host(argc_, argv_);
    QProcess velto;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    velto.setProcessEnvironment(env);
    velto.start(QStringLiteral(VELTO_EXECUTABLE), {QStringLiteral("--quit-after-launch")});
    ASSERT_TRUE(velto.waitForStarted(30'000)) << velto.errorString().toStdString();
    ASSERT_TRUE(velto.waitForFinished(30'000)) << "velto did not quit after launch";
    EXPECT_EQ(velto.exitStatus(), QProcess::NormalExit)
        << velto.readAllStandardError().toStdString();
    EXPECT_EQ(velto.exitCode(), 0) << velto.readAllStandardError().toStdString();
}

}  // namespace
}  // namespace velto
