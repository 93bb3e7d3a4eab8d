#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "Velto/App/DesktopIntegration.h"
#include "Velto/App/VeltoApplication.h"
#include "Velto/System/FileClient.h"
#include "platform/desktop/SingleInstance.h"
#include "runtime/Clock.h"
#include "runtime/MainExecutor.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::TempDir;

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// URLs delivered by the listener thread; waits in real time only as a safety net.
class URLInbox {
public:
    void push(const std::string& url) {
        std::lock_guard lock(mutex_);
        urls_.push_back(url);
        changed_.notify_all();
    }
    std::vector<std::string> waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(20), [&] { return urls_.size() >= count; });
        return urls_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> urls_;
};

TEST(URLScheme, SchemeOfEachBuildAndTheLaunchURL) {
    struct Case {
        std::string applicationId, scheme;
    } cases[] = {{"app.velto.Velto", "velto"},
                 {"app.velto.Velto.debug", "velto-debug"},
                 {"app.velto.Velto.nightly", "velto-nightly"},
                 {"app.velto.Velto.debugger", "velto"},
                 {"app.velto.Velto.Debug", "velto"},
                 {"", "velto"}};
    for (const auto& c : cases)
        EXPECT_EQ(urlSchemeForApplicationId(c.applicationId), c.scheme) << c.applicationId;

    EXPECT_EQ(launchURL({"--quit-after-launch", "velto://auth-callback?code=1"}),
              "velto://auth-callback?code=1");
    EXPECT_EQ(launchURL({"VELTO-Nightly://open-settings"}), "VELTO-Nightly://open-settings");
    EXPECT_EQ(launchURL({"velto-debug:x"}), "velto-debug:x");
    EXPECT_FALSE(launchURL({"https://velto.app", "/home/u/velto:notes", "veltox://a", "velto"}));
}

TEST(DesktopEntry, DeclaresTheSchemeHandlerAndQuotesTheExecutable) {
    auto text = desktopEntry("/opt/My Apps/velto$1\"%", "velto-debug");
    EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
    EXPECT_NE(text.find("\nMimeType=x-scheme-handler/velto-debug;\n"), std::string::npos);
    // Reserved characters escaped for the Exec key, then backslashes doubled for the value.
    EXPECT_NE(text.find("\nExec=\"/opt/My Apps/velto\\\\$1\\\\\"%%\" %u\n"), std::string::npos)
        << text;
    // A path that needs no quoting stays bare: xdg-open's own launcher, on desktops it does not
    // know, runs the line's first word as it stands, quotes included.
    const auto bare = desktopEntry("/opt/velto-1.2/bin/velto", "velto");
    EXPECT_NE(bare.find("\nExec=/opt/velto-1.2/bin/velto %u\n"), std::string::npos) << bare;
}

TEST(DesktopEntry, InstalledIntoTheApplicationsFolderOnlyWhenChanged) {
    TempDir home;
    auto folder = home.path() / "data" / "applications";
    ASSERT_TRUE(installDesktopEntry(folder, "app.velto.Velto", "/usr/bin/velto"));
    auto file = folder / "app.velto.Velto.desktop";
    EXPECT_EQ(readText(file), desktopEntry("/usr/bin/velto", "velto"));

    auto before = fs::last_write_time(file);
    fs::last_write_time(file, before - std::chrono::hours(1));
    ASSERT_TRUE(installDesktopEntry(folder, "app.velto.Velto", "/usr/bin/velto"));
    EXPECT_EQ(fs::last_write_time(file), before - std::chrono::hours(1));  // untouched

    ASSERT_TRUE(installDesktopEntry(folder, "app.velto.Velto", "/opt/velto/velto"));
    EXPECT_EQ(readText(file), desktopEntry("/opt/velto/velto", "velto"));
    // Only the entry is left behind, no temporary files.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

    EXPECT_FALSE(installDesktopEntry(folder, "app.velto.Velto", "velto"));  // not absolute
    testing::ScopedEnv data("XDG_DATA_HOME", (home.path() / "d").string());
    EXPECT_EQ(userApplicationsFolder(), home.path() / "d" / "applications");
}

TEST(IncomingURLs, WaitForAHandlerAndArriveInOrder) {
    URLInbox inbox;
    setIncomingURLHandler({});
    receiveIncomingURL("velto://one");
    receiveIncomingURL("velto://two");
    setIncomingURLHandler([&](const std::string& url) { inbox.push(url); });
    receiveIncomingURL("velto://three");
    EXPECT_EQ(inbox.waitFor(3),
              (std::vector<std::string>{"velto://one", "velto://two", "velto://three"}));
    setIncomingURLHandler({});
}

// A runtime folder of its own for the instance socket, and the URLs this process is handed there
// as the running instance.
class InstanceHandOver : public ::testing::Test {
protected:
    InstanceHandOver() { setIncomingURLHandler([this](const std::string& url) { inbox.push(url); }); }
    ~InstanceHandOver() override { setIncomingURLHandler({}); }
    TempDir runtime;
    testing::ScopedEnv env{"XDG_RUNTIME_DIR", runtime.path().string()};
    URLInbox inbox;
};

// The real executable, launched a second time, hands its URL to this process, which holds the
// instance socket as the first launch.
TEST_F(InstanceHandOver, ASecondLaunchHandsItsURLOverAndExits) {

    auto first = claimSingleInstance(applicationId(), {"--quit-after-launch"});
    ASSERT_TRUE(first.listener);
    EXPECT_FALSE(first.handedOver);
    EXPECT_FALSE(first.url);

    auto launch = [](const QStringList& arguments) {
        QProcess velto;
        velto.setProcessChannelMode(QProcess::SeparateChannels);
        velto.start(QStringLiteral(VELTO_EXECUTABLE), arguments);
        EXPECT_TRUE(velto.waitForFinished(60'000)) << "the second launch did not end";
        return std::pair{velto.exitCode(), velto.readAllStandardError().toStdString()};
    };
    auto [code, errors] = launch({QStringLiteral("velto://auth-callback?code=42")});
    EXPECT_EQ(code, 0) << errors;
    EXPECT_EQ(inbox.waitFor(1), std::vector<std::string>{"velto://auth-callback?code=42"});

    std::tie(code, errors) = launch({});
    EXPECT_EQ(code, 0);
    EXPECT_NE(errors.find("Velto is already running."), std::string::npos) << errors;

    // In-process: a second claim with a URL hands it over too.
    auto second = claimSingleInstance(applicationId(), {"velto-debug://open-settings"});
    EXPECT_TRUE(second.handedOver);
    EXPECT_FALSE(second.listener);
    // The launch without a link is heard as an empty one.
    EXPECT_EQ(inbox.waitFor(3), (std::vector<std::string>{"velto://auth-callback?code=42", "",
                                                          "velto-debug://open-settings"}));
}

// A link longer than the socket carries (a hostile page can hand the desktop one of 1 MB) still
// ends the launch at the running instance: it never starts a second one beside it. The running
// instance is not given the link.
TEST_F(InstanceHandOver, ALinkTooLongToHandOverStartsNoSecondInstance) {
    auto first = claimSingleInstance(applicationId(), {});
    ASSERT_TRUE(first.listener);

    const auto tooLong = "velto://start-session?handoff_id=" +
                         std::string(platform::SingleInstance::maximumMessage, 'a');
    for (const auto& link : {tooLong, std::string(1 << 20, 'x').insert(0, "velto://a?q=")}) {
        auto second = claimSingleInstance(applicationId(), {link});
        EXPECT_TRUE(second.handedOver);
        EXPECT_FALSE(second.listener);
    }
    // A link after them arrives alone.
    ASSERT_TRUE(claimSingleInstance(applicationId(), {"velto://open-settings"}).handedOver);
    EXPECT_EQ(inbox.waitFor(1), std::vector<std::string>{"velto://open-settings"});
}

// A later launch without a link (the applications menu's) reaches the running instance as an
// empty URL, which the shell answers; one whose link was dropped does not.
TEST_F(InstanceHandOver, ALaterLaunchWithoutALinkReachesTheRunningInstance) {
    auto first = claimSingleInstance(applicationId(), {});
    ASSERT_TRUE(first.listener);
    auto second = claimSingleInstance(applicationId(), {});
    EXPECT_TRUE(second.handedOver);
    EXPECT_FALSE(second.listener);
    EXPECT_EQ(inbox.waitFor(1), std::vector<std::string>{""});
}

// A restart keeps the single-instance socket until the new instance asks for it with its token:
// meanwhile later launches still reach this instance, and a start that fails or a new instance
// that never asks leaves the socket here. The wait runs on the executor's clock.
TEST(Restart, TheSocketIsHandedOverOnlyToTheNewInstanceThatAsksForIt) {
    TempDir runtime;
    testing::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
    auto clock = std::make_shared<rt::TestClock>();
    rt::ManualMainExecutor main(clock);
    rt::ScopedMainExecutor scoped(main);
    URLInbox inbox;
    setIncomingURLHandler([&](const std::string& url) { inbox.push(url); });
    const auto socket = platform::SingleInstance::socketPath(applicationId());
    auto first = claimSingleInstance(applicationId(), {});
    ASSERT_TRUE(first.listener);

    std::vector<bool> answers;
    std::vector<std::string> started;
    auto restart = [&](bool starts) {
        restartHandingOver({.start =
                                [&, starts](const std::vector<std::string>& arguments) {
                                    started = arguments;
                                    return starts;
                                },
                            .release = [&] { first.listener.reset(); },
                            .executor = &main},
                           [&](bool handedOver) { answers.push_back(handedOver); });
    };
    // A later launch's URL reaches this instance.
    auto stillHere = [&](const std::string& url) {
        const auto before = inbox.waitFor(0).size();
        EXPECT_TRUE(platform::SingleInstance::forward(socket, url));
        EXPECT_TRUE(main.runUntil([&] { return inbox.waitFor(0).size() > before; }, 20s)) << url;
    };

    restart(false);
    EXPECT_EQ(answers, std::vector<bool>{false});
    ASSERT_TRUE(first.listener);
    stillHere("velto://one");

    restart(true);
    ASSERT_EQ(started.size(), 1u);
    // A request with another token is not the new instance's (the URL after it arrives once
    // the request was handled).
    EXPECT_TRUE(platform::SingleInstance::forward(socket, " take-over not-the-token"));
    stillHere("velto://two");
    clock->advance(rt::seconds(9.9));
    EXPECT_EQ(answers.size(), 1u);
    clock->advance(rt::seconds(0.1));
    EXPECT_EQ(answers, (std::vector<bool>{false, false}));
    ASSERT_TRUE(first.listener);
    stillHere("velto://three");

    // The new instance, started with the argument, asks and takes the socket.
    restart(true);
    ASSERT_EQ(started.size(), 1u);
    std::optional<InstanceClaim> second;
    std::thread launch([&] { second = claimSingleInstance(applicationId(), started); });
    EXPECT_TRUE(main.runUntil([&] { return answers.size() == 3; }, 20s));
    launch.join();
    EXPECT_EQ(answers, (std::vector<bool>{false, false, true}));
    EXPECT_FALSE(first.listener);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->handedOver);
    EXPECT_TRUE(second->listener);
    EXPECT_TRUE(fs::exists(socket));
    stillHere("velto://four");
    second.reset();
    setIncomingURLHandler({});
}

// The first launch installs its desktop entry into the user's applications folder.
TEST(SingleInstanceLaunch, TheFirstLaunchInstallsItsDesktopEntry) {
    TempDir home;
    QProcess velto;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString((home.path() / "run").string()));
    env.insert("XDG_DATA_HOME", QString::fromStdString((home.path() / "data").string()));
    env.insert("XDG_CONFIG_HOME", QString::fromStdString((home.path() / "config").string()));
    env.insert("XDG_STATE_HOME", QString::fromStdString((home.path() / "state").string()));
    fs::create_directories(home.path() / "run");
    fs::permissions(home.path() / "run", fs::perms::owner_all);
    velto.setProcessEnvironment(env);
    velto.start(QStringLiteral(VELTO_EXECUTABLE),
                {QStringLiteral("--quit-after-launch"), QStringLiteral("velto://open-settings")});
    ASSERT_TRUE(velto.waitForFinished(60'000));
    EXPECT_EQ(velto.exitCode(), 0) << velto.readAllStandardError().toStdString();
    auto file = home.path() / "data" / "applications" / (applicationId() + ".desktop");
    auto text = readText(file);
    EXPECT_NE(text.find("MimeType=x-scheme-handler/" + urlSchemeForApplicationId(applicationId())),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(fs::canonical(VELTO_EXECUTABLE).string()), std::string::npos) << text;
    // The socket went with the instance.
    EXPECT_FALSE(fs::exists(home.path() / "run" / "velto" / (applicationId() + ".socket")));
}

TEST(SavePanel, NameFiltersOfContentTypes) {
    EXPECT_EQ(saveNameFilters({"public.json"}), std::vector<std::string>{"JSON (*.json)"});
    EXPECT_EQ(saveNameFilters({"public.plain-text", "public.text", "com.example.unknown"}),
              std::vector<std::string>{"Text (*.txt)"});
    EXPECT_TRUE(saveNameFilters({}).empty());
    EXPECT_TRUE(saveNameFilters({"com.example.unknown"}).empty());
}

class SavePanelDialog : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "velto_desktop_integration_tests";
        static char* argv[] = {name, nullptr};
        app = new QApplication(argc, argv);
    }
    static void TearDownTestSuite() {
        delete app;
        app = nullptr;
    }
    static inline QApplication* app = nullptr;
    // Answers the next save panel that opens: the path typed in and confirmed, or cancelled.
    static void answerPanel(std::optional<fs::path> choice, QStringList* filters = nullptr,
                            QString* typedName = nullptr, QString* folder = nullptr) {
        auto* timer = new QTimer;
        QObject::connect(timer, &QTimer::timeout, [=] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!dialog) return;
            timer->stop();
            timer->deleteLater();
            if (filters) *filters = dialog->nameFilters();
            if (typedName) *typedName = dialog->selectedFiles().value(0);
            if (folder) *folder = dialog->directory().absolutePath();
            if (!choice) return dialog->reject();
            dialog->selectFile(QString::fromStdString(choice->string()));
            static_cast<QDialog*>(dialog)->accept();
        });
        timer->start(10);
    }
};

TEST_F(SavePanelDialog, TheFileClientSavesWhereTheUserConfirmed) {
    TempDir folder;
    FileClient::setSavePanel(runSavePanel);
    auto files = FileClient::liveValue();

    QStringList filters;
    QString typedName;
    answerPanel(folder.path() / "export.json", &filters, &typedName);
    auto saved = files.saveText("{\"a\":1}", "history.json", {"public.json"});
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, folder.path() / "export.json");
    EXPECT_EQ(readText(*saved), "{\"a\":1}");
    EXPECT_EQ(filters, QStringList{QStringLiteral("JSON (*.json)")});
    EXPECT_TRUE(typedName.endsWith(QStringLiteral("history.json"))) << typedName.toStdString();

    answerPanel(std::nullopt);
    EXPECT_FALSE(files.saveFile("bytes", "audio.wav", {}));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
    FileClient::setSavePanel({});
}

TEST_F(SavePanelDialog, ProposesTheHomeFolderNotTheWorkingDirectory) {
    TempDir home, elsewhere;
    testing::ScopedEnv homeVariable("HOME", home.path().string());
    const auto before = fs::current_path();
    fs::current_path(elsewhere.path());
    FileClient::setSavePanel(runSavePanel);
    const auto canonical = [](const QString& p) { return fs::weakly_canonical(p.toStdString()); };
    const auto homeFolder = fs::canonical(home.path());

    QString typedName, folder;
    answerPanel(std::nullopt, nullptr, &typedName, &folder);
    EXPECT_FALSE(FileClient::liveValue().saveText("[]", "transcription-history.json",
                                                 {"public.json"}));
    EXPECT_EQ(canonical(folder), homeFolder);
    EXPECT_EQ(canonical(typedName), homeFolder / "transcription-history.json");
    // The dialogs that take a proposed path directly get the same folder.
    EXPECT_EQ(canonical(proposedSavePath("diagnostics.json")), homeFolder / "diagnostics.json");

    FileClient::setSavePanel({});
    fs::current_path(before);
}

}  // namespace
}  // namespace velto
