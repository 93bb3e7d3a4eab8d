/*
 * Exercises the clients that stand between the application and the system: settings panes, version
 * texts, launch at login, opening URLs, permissions, saving files and checking for updates. Tests
 * that need a desktop keep the current DesktopServices, install a set with one service replaced
 * before they build the live client, and put the earlier set back at the end. File tests share a
 * fixture with a fresh folder and a scripted save panel. Update tests run a manager against a
 * local server and collect what it announces and reports. Preview clients are judged by their
 * captured standard output.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "Velto/System/AppClient.h"
#include "Velto/System/FileClient.h"
#include "Velto/System/PermissionsClient.h"
#include "VeltoClient/Configuration/InfoDictionary.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/desktop/Desktop.h"
#include "runtime/Error.h"
#include "runtime/MainExecutor.h"
#include "runtime/Task.h"
#include "runtime/Uuid.h"
#include "tests/Velto/System/FakeDesktop.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/SettingsOnASmallDisk.h"
#include "tests/support/TempDir.h"

namespace velto {
namespace {

TEST(SettingsPanes, RawValuesRoundTripAndMicrophoneIsOnePane) {
    // Goes from pane to text and back, so a pane whose raw value the parser does not know, or
    // takes for another pane, fails here.
    for (auto pane :
         {SystemSettingsPane::accessibility, SystemSettingsPane::security,
          SystemSettingsPane::privacy, SystemSettingsPane::microphone, SystemSettingsPane::general})
        EXPECT_EQ(systemSettingsPane(rawValue(pane)), pane);
    EXPECT_EQ(rawValue(SystemSettingsPane::microphone),
              "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone");
    EXPECT_FALSE(systemSettingsPane("x-apple.systempreferences:other"));
    // The command is mapped apart from the raw value: the raw text names a privacy section of the
    // security settings, while the command opens the sound panel.
    EXPECT_EQ(settingsCommand(SystemSettingsPane::microphone),
              (std::vector<std::string>{"gnome-control-center", "sound"}));
}

TEST(AppVersions, FallBackWhenTheBuildInformationHasNoText) {
    // The installed dictionary is shared by the whole process and read by static getters, so the
    // test begins with an empty object to see the fallbacks and installs an empty one again at the
    // end, which keeps 2.4.1 out of later tests.
    client::InfoDictionary::install(rt::Json::object());
    EXPECT_EQ(AppClient::appVersion(), "1.0.0");
    EXPECT_EQ(AppClient::appBuild(), "1");
    client::InfoDictionary::install(
        rt::Json{{"CFBundleShortVersionString", "2.4.1"}, {"CFBundleVersion", 17}});
    EXPECT_EQ(AppClient::appVersion(), "2.4.1");
    EXPECT_EQ(AppClient::appBuild(), "1");  // a number is not a text
    client::InfoDictionary::install(rt::Json::object());
}

TEST(AppPreview, PrintsWhatItWasAsked) {
    auto app = AppClient::previewValue();
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(app.openURL("https://velto.app"));
    app.openSystemSettings(SystemSettingsPane::microphone);
    app.setLaunchAtLogin(false);
    // The three lines are compared as one string, so their order and the absence of other output
    // are checked together with their wording.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "📱 [Preview] Open URL: https://velto.app\n"
              "📱 [Preview] Open system settings: microphone\n"
              "📱 [Preview] Set launch at login: false\n");
    EXPECT_EQ(app.getAppVersion(), "1.0.0-preview");
    EXPECT_EQ(app.getAppBuild(), "999");
}

// The switch writes the session's autostart entry, which starts this very executable, and
// removes it again.
TEST(AppLaunchAtLogin, WritesAndRemovesTheAutostartEntryOfThisExecutable) {
    // The entry is written below XDG_CONFIG_HOME, so pointing that at a temporary directory keeps
    // the test out of the user's real autostart folder. The variable has to be set before the
    // client is first asked.
    testing::TempDir config("velto-autostart-");
    testing::ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
    const auto file =
        config / ("autostart/" + platform::UserDefaults::standardDomain() + ".desktop");
    auto app = AppClient::liveValue();
    EXPECT_FALSE(app.isLaunchAtLoginEnabled());

    app.setLaunchAtLogin(true);
    // If the entry was not written, the stream fails to open and text stays empty. The search
    // below then fails the test with an ordinary message.
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // On Linux this link leads to the running executable, here the test binary, which is the path
    // the entry has to start.
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    // The newlines on both sides make this match a whole line, so a key that merely ends in Exec=
    // or a path followed by arguments does not pass.
    EXPECT_NE(text.find("\nExec=" + self + "\n"), std::string::npos) << text;
    EXPECT_TRUE(app.isLaunchAtLoginEnabled());

    app.setLaunchAtLogin(false);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(app.isLaunchAtLoginEnabled());
}

// Opening a URL waits for its handler's answer (xdg-open's exit, which a browser can hold up):
// the caller waits on its own task while the main executor runs other work, and gets the answer.
TEST(AppOpenURL, TheHandlersAnswerIsWaitedForOffTheMainThread) {
    // The desktop's handler, held until the test lets it answer.
    struct HeldWorkspace final : platform::Workspace {
        // Guards the flags and caller. The one condition variable serves both directions: the
        // handler signals arrived to the test, and the test signals released to the handler.
        std::mutex mutex;
        std::condition_variable cv;
        bool arrived = false, released = false, answered = false;
        std::thread::id caller;
        std::optional<platform::RunningApplication> frontmostApplication() override {
            return std::nullopt;
        }
        bool openURL(const std::string& url) override {
            std::unique_lock lock(mutex);
            caller = std::this_thread::get_id();
            arrived = true;
            cv.notify_all();
            // Bounded, so that a caller on the main thread fails the test rather than hanging it.
            cv.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
            // Set under the lock once the wait has ended, by release or by the time limit. While
            // the test holds the mutex, a false value therefore means that the handler has not got
            // past its wait.
            answered = true;
            // The answer depends on the address, so a true result at the end shows both that the
            // URL arrived unchanged and that the handler's answer came back to the caller.
            return url == "https://velto.app/dashboard";
        }
    };
    auto workspace = std::make_shared<HeldWorkspace>();
    auto previous = platform::DesktopServices::current();
    auto services = platform::DesktopServices::inert();
    services.workspace = workspace;
    platform::DesktopServices::install(services);
    rt::ManualMainExecutor main;
    // The test thread plays the part of the main thread, running posted work by hand with drain().
    rt::ScopedMainExecutor installed(main);
    auto app = AppClient::liveValue();

    auto opening = rt::Task::spawn([&] { return app.openURL("https://velto.app/dashboard"); });
    // Bounds the wait for the handler. If it is never called, the loop ends after about 30 seconds
    // and the expectation on arrived fails.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    {
        std::unique_lock lock(workspace->mutex);
        while (!workspace->arrived && std::chrono::steady_clock::now() < limit) {
            // The mutex is released while posted work runs, because that work could itself end up
            // in openURL, which locks the same mutex; locking it twice on one thread would be an
            // error. Each round then waits at most 10 ms before draining again.
            lock.unlock();
            main.drain();
            lock.lock();
            workspace->cv.wait_for(lock, std::chrono::milliseconds(10),
                                   [&] { return workspace->arrived; });
        }
    }
    // Posted while the handler is still being held, so ran turning true shows that the main
    // executor can do other work during the wait.
    bool ran = false;
    main.post([&] { ran = true; });
    main.drain();
    {
        // The checks and the release share one lock. The handler needs this mutex to leave its
        // wait, so answered cannot change between being checked and released being set.
        std::lock_guard lock(workspace->mutex);
        EXPECT_TRUE(ran);
        EXPECT_TRUE(workspace->arrived);
        EXPECT_FALSE(workspace->answered) << "the main thread waited for the handler";
        EXPECT_NE(workspace->caller, std::this_thread::get_id());
        workspace->released = true;
    }
    workspace->cv.notify_all();
    // Taking the value waits for the task to finish, so the handler is no longer in use when the
    // earlier services are put back.
    EXPECT_TRUE(opening.value());
    platform::DesktopServices::install(previous);
}

TEST(Permissions, AccessibilityIsTheDesktopTrustAndOnlyTheRequestPrompts) {
    // The test keeps its own pointer to the fake, so it can change the trust after the services
    // are installed and read the recorded prompts afterwards.
    auto accessibility = std::make_shared<testing::FakeAccessibility>();
    accessibility->trusted = false;
    auto previous = platform::DesktopServices::current();
    auto services = platform::DesktopServices::inert();
    services.accessibility = accessibility;
    platform::DesktopServices::install(services);

    auto permissions = PermissionsClient::liveValue();
    EXPECT_FALSE(permissions.checkAccessibilityPermission());
    EXPECT_FALSE(permissions.hasAccessibilityPermission());
    EXPECT_FALSE(permissions.requestAccessibilityPermission());  // the state at the call
    // The trust changes after the client was built, and the next question must see it: an answer
    // remembered from the earlier calls would still be false.
    accessibility->trusted = true;
    EXPECT_TRUE(permissions.hasAccessibilityPermission());
    // One entry for each of the four questions, in call order: check, has, request, has. The true
    // in third place belongs to the request.
    EXPECT_EQ(accessibility->prompts, (std::vector<bool>{false, false, true, false}));
    // Microphone access: MicrophoneAccessTests.cpp, over a sound server of its own.
    platform::DesktopServices::install(previous);

    auto preview = PermissionsClient::previewValue();
    ::testing::internal::CaptureStdout();
    preview.openMicrophoneSettings();
    preview.openAccessibilitySettings();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[Preview] Open microphone settings\n[Preview] Open accessibility settings\n");
    EXPECT_TRUE(preview.requestAccessibilityPermission());
}

class Files : public ::testing::Test {
protected:
    // The random part of the name gives each test a folder of its own, so parallel runs cannot
    // meet in the temporary directory and TearDown removes only what its own test made.
    std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("velto-files-" + rt::Uuid::random().uuidString());
    // The user's answer in the save panel: empty stands for a cancelled panel, a path for the
    // chosen target.
    std::optional<std::filesystem::path> chosen;
    // The panel reads chosen at the moment of the call, so a test sets it before each save. The
    // suggested name and content types are ignored here, which means that the target depends on
    // chosen alone.
    FileClient files = FileClient::withPanel(
        [this](const std::string&, const FileClient::ContentTypes&) { return chosen; });
    void SetUp() override { std::filesystem::create_directories(folder); }
    void TearDown() override { std::filesystem::remove_all(folder); }
};

TEST_F(Files, SaveReadDeleteAndCancel) {
    // Nothing has been chosen yet, so cancelling gives an empty result and is not an error.
    EXPECT_FALSE(files.saveText("x", "a.txt", {"public.plain-text"}));  // cancelled
    EXPECT_TRUE(std::filesystem::is_empty(folder));

    chosen = folder / "empty.txt";
    // An empty text is still a real save: the path comes back and a file of 0 bytes exists.
    EXPECT_EQ(files.saveText("", "empty.txt", {}), chosen);
    EXPECT_EQ(files.readFile(*chosen), "");
    EXPECT_EQ(std::filesystem::file_size(*chosen), 0u);

    chosen = folder / "data.bin";
    // The length is given because the data begins with a zero byte; built from the literal alone,
    // the string would end there and hold nothing.
    std::string bytes("\0\1\2", 3);
    EXPECT_EQ(files.saveFile(bytes, "data.bin", {}), chosen);
    EXPECT_EQ(files.readFile(*chosen), bytes);
    EXPECT_TRUE(files.fileExists(folder));  // a folder exists too
    files.deleteFile(*chosen);
    EXPECT_FALSE(files.fileExists(*chosen));
    // Once the file is gone, fileExists simply answers false, whereas reading and deleting throw.
    EXPECT_THROW(files.readFile(*chosen), rt::Error);
    EXPECT_THROW(files.deleteFile(*chosen), rt::Error);

    chosen = folder;  // a folder as the target fails the write
    EXPECT_THROW(files.saveFile("x", "f", {}), rt::Error);
    EXPECT_THROW(files.saveText("x", "f", {}), rt::Error);
    // The one entry is empty.txt: data.bin was deleted above, and neither failed save may add
    // anything.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);  // no leftovers
}

TEST_F(Files, AWriteThatFailsLeavesTheEarlierFileAndNoTemporaryFile) {
    // A file-size limit makes the write itself fail part-way.
    struct ScopedFileSizeLimit {
        rlimit previous{};
        void (*previousHandler)(int) = nullptr;
        explicit ScopedFileSizeLimit(rlim_t bytes) {
            ::getrlimit(RLIMIT_FSIZE, &previous);
            // By default SIGXFSZ ends the process. With the signal ignored, a write beyond the
            // limit fails with an error code instead, which is the failure the test wants to see.
            previousHandler = std::signal(SIGXFSZ, SIG_IGN);
            // Only the soft limit is lowered and the hard one is kept, so the destructor can raise
            // it again without special rights.
            rlimit limit = previous;
            limit.rlim_cur = bytes;
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        // The limit is raised before the signal handler returns, so no write can meet the low
        // limit while the default action is in force.
        ~ScopedFileSizeLimit() {
            ::setrlimit(RLIMIT_FSIZE, &previous);
            std::signal(SIGXFSZ, previousHandler);
        }
    };
    // Both saves replace the earlier file only once the new one is whole.
    const struct {
        const char* name;
        // Both saves are callable fields of the same type, so a pointer to member can select
        // either one and the loop runs the same steps for both.
        decltype(FileClient::saveText) FileClient::*save;
    } saves[] = {{"text", &FileClient::saveText}, {"data", &FileClient::saveFile}};
    for (const auto& c : saves) {
        SCOPED_TRACE(c.name);
        // Each round writes the earlier file afresh before the limit applies. Its text is 18 bytes
        // long and would not fit under the limit of 16 itself.
        chosen = folder / "history.json";
        { std::ofstream(*chosen) << "the earlier export"; }
        {
            // The limit covers the whole process, so the block holds just the save: 4096 bytes
            // against 16, which cannot complete.
            ScopedFileSizeLimit limit(16);
            EXPECT_THROW((files.*c.save)(std::string(4096, 'x'), "history.json", {}), rt::Error);
        }
        // Lists the whole folder rather than looking for one name, so a temporary file is noticed
        // whatever it is called.
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"history.json"});
        EXPECT_EQ(files.readFile(*chosen), "the earlier export");
    }
}

TEST_F(Files, ASaveOverAFileKeepsItsPermissions) {
    namespace fs = std::filesystem;
    chosen = folder / "private.json";
    { std::ofstream(*chosen) << "earlier"; }
    // Readable and writable by the owner alone, which is narrower than a new file gets under a
    // common umask such as 022. A save that replaces the file has to carry this over.
    fs::permissions(*chosen, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(files.saveFile("later", "private.json", {}), chosen);
    EXPECT_EQ(files.readFile(*chosen), "later");
    EXPECT_EQ(fs::status(*chosen).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(FilePreview, PrintsAndTouchesNothing) {
    auto files = FileClient::previewValue();
    ::testing::internal::CaptureStdout();
    // The text is counted in characters and the file in bytes: "héllo" is 6 bytes in UTF-8 but is
    // printed as 5 chars.
    EXPECT_EQ(files.saveText("héllo", "notes.txt", {}), std::filesystem::path("/tmp/notes.txt"));
    EXPECT_EQ(files.saveFile("abc", "a.bin", {}), std::filesystem::path("/tmp/a.bin"));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "📁 [Preview] Save text: notes.txt (5 chars)\n"
              "📁 [Preview] Save file: a.bin (3 bytes)\n");
}

}  // namespace
}  // namespace velto

#include "Velto/System/UpdateClient.h"
#include "Velto/System/UpdateManager.h"
#include "devserver/TestServer.h"

namespace velto {
namespace {

TEST(UpdateVersions, DottedNumericComparison) {
    struct Case {
        const char* candidate;
        const char* current;
        bool newer;
    };
    // Parts compare as numbers, so 1.10.0 is newer than 1.9.3 although it sorts earlier as text. A
    // missing part counts as zero, which makes 2.0.0 no older than 2.0, and a suffix such as -beta
    // ranks below the plain version.
    const Case cases[] = {
        {"1.10.0", "1.9.3", true}, {"1.9.3", "1.10.0", false},    {"2.0", "2.0.0", false},
        {"2.0.1", "2.0", true},    {"2.0.0", "2.0.0-beta", true}, {"2.0.0-beta", "2.0.0", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UpdateManager::isNewer(c.candidate, c.current), c.newer)
            << c.candidate << " vs " << c.current;
}

class Updates : public ::testing::Test {
protected:
    devserver::TestServer server;
    std::vector<std::string> announced;
    // Shared with the manager, so a test can remove a stored date behind its back.
    std::shared_ptr<rt::InMemoryPreferenceStore> defaults =
        std::make_shared<rt::InMemoryPreferenceStore>();
    // The running version is 1.5.0 on the stable channel, and the clock is fixed so that the date
    // of a check can be compared exactly. The last two callbacks take the place of the user
    // interface and only record what they are given.
    UpdateManager manager{UpdateManager::Environment{
        std::make_shared<platform::URLSession>(),
        [this] { return *platform::URL::parse(server.baseURL()); },
        "1.5.0",
        "stable",
        defaults,
        [] { return rt::Date::fromTimeIntervalSince1970(1.7e9); },
        [this](const std::string& version, const std::string&) { announced.push_back(version); },
        [this](const std::string& message) { reported.push_back(message); },
    }};
    std::vector<std::string> reported;
};

TEST_F(Updates, ANewerReleaseIsAnnouncedAndNothingIsDownloaded) {
    server.route(
        "GET", "/api/releases/latest",
        devserver::Response::json(
            R"({"version":"1.6.0","fileName":"velto.tar.gz","fileUrl":"https://x/velto.tar.gz","releaseNotes":"n","pubDate":"2025-03-14T09:30:00Z"})"));
    auto client = UpdateClient::forManager([this]() -> UpdateManager& { return manager; });
    // Opened before the check: the first value is the state at that moment, and the later ones
    // follow the check as it runs.
    auto stream = client.canCheckForUpdates();
    EXPECT_EQ(stream.next(), true);
    EXPECT_FALSE(client.getLastUpdateCheckDate());

    client.checkForUpdates();
    EXPECT_EQ(announced, std::vector<std::string>{"1.6.0"});
    EXPECT_EQ(manager.availableVersion(), "1.6.0");
    EXPECT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.lastRequest()->queryItems().at("channel"), "stable");
    EXPECT_EQ(client.getLastUpdateCheckDate(), rt::Date::fromTimeIntervalSince1970(1.7e9));
    // The check has already returned, so both changes were kept for the reader: false while it
    // ran, then true when it ended.
    EXPECT_EQ(stream.next(), false);
    EXPECT_EQ(stream.next(), true);

    // The feed now offers the version that is already running, so announced keeps its single entry
    // from the first check and a message is reported instead.
    server.route("GET", "/api/releases/latest",
                 devserver::Response::json(
                     R"({"version":"1.5.0","fileName":"f","fileUrl":"u","pubDate":"p"})"));
    client.checkForUpdates();
    EXPECT_EQ(announced.size(), 1u);
    EXPECT_EQ(reported, std::vector<std::string>{"Velto is up to date."});

    client.setAutomaticallyChecksForUpdates(true);
    EXPECT_TRUE(client.automaticallyChecksForUpdates());
}

TEST_F(Updates, ACheckThatFindsNothingOrFailsSaysSo) {
    struct Case {
        const char* name;
        devserver::Response reply;
        const char* said;
    };
    const char* upToDate = "Velto is up to date.";
    const Case cases[] = {
        {"same version", devserver::Response::json(R"({"version":"1.5.0"})"), upToDate},
        {"older version", devserver::Response::json(R"({"version":"1.4.9"})"), upToDate},
        // The channel has no release yet; the body is not the feed's and is never read.
        {"no release", devserver::Response::text("<html>Not Found</html>", 404), upToDate},
        {"server error", devserver::Response::text("down", 500), "Could not check for updates."},
        {"not a release", devserver::Response::json(R"({"name":"x"})"),
         "Could not check for updates."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reported.clear();
        // All rows share one manager and one store. Without this, the date left by an up-to-date
        // row would make the failing rows after it look like answered checks.
        defaults->remove(UpdateManager::lastCheckKey);
        server.route("GET", "/api/releases/latest", c.reply);
        manager.checkForUpdates();
        EXPECT_EQ(reported, std::vector<std::string>{c.said});
        EXPECT_TRUE(announced.empty());
        // Holds after the failing rows too, so a failed check does not block the next one.
        EXPECT_TRUE(manager.canCheckForUpdates());
        // Only a check that got its answer counts as the last one.
        EXPECT_EQ(manager.lastUpdateCheck().has_value(), std::string(c.said) == upToDate);
    }
}

// The date of the last check is a note for the next start: a settings file that cannot take it
// (a full disk) leaves a check that got its answer a success, the newer version announced and
// the date in force for the run.
TEST_F(Updates, ACheckWhoseDateCannotBeStoredStillAnnouncesTheRelease) {
    velto::testing::SettingsOnASmallDisk disk;
    // Where the small disk cannot be set up, the test is skipped with the reason, since a full
    // disk could not be produced.
    if (!disk.mounted()) GTEST_SKIP() << disk.reason();
    // The fixture's manager keeps its dates in memory, so this test needs a second one whose
    // settings live on the small disk. Server, clock and recording vectors are used as before.
    UpdateManager onTheDisk{UpdateManager::Environment{
        std::make_shared<platform::URLSession>(),
        [this] { return *platform::URL::parse(server.baseURL()); }, "1.5.0", "stable",
        disk.settings, [] { return rt::Date::fromTimeIntervalSince1970(1.7e9); },
        [this](const std::string& version, const std::string&) { announced.push_back(version); },
        [this](const std::string& message) { reported.push_back(message); }}};
    server.route("GET", "/api/releases/latest",
                 devserver::Response::json(R"({"version":"1.6.0","pubDate":"p"})"));
    // Filled after the manager is built and right before the check, so that storing the date is
    // what meets the full disk.
    disk.fill();
    onTheDisk.checkForUpdates();
    EXPECT_EQ(announced, std::vector<std::string>{"1.6.0"});
    // The streamed part is evaluated only when the expectation fails, and then there is a first
    // entry to show.
    EXPECT_TRUE(reported.empty()) << reported.front();
    EXPECT_EQ(onTheDisk.availableVersion(), "1.6.0");
    EXPECT_EQ(onTheDisk.lastUpdateCheck(), rt::Date::fromTimeIntervalSince1970(1.7e9));
    EXPECT_TRUE(onTheDisk.canCheckForUpdates());
    EXPECT_TRUE(disk.emptiedAndWhole());
}

TEST(UpdateClientValues, TestAndPreview) {
    // The test client is disabled and its stream offers nothing true, while the preview is enabled
    // and gives true once before it ends.
    auto test = UpdateClient::testValue();
    EXPECT_FALSE(test.isEnabled());
    EXPECT_FALSE(test.canCheckForUpdates().next());
    auto preview = UpdateClient::previewValue();
    EXPECT_TRUE(preview.isEnabled());
    auto stream = preview.canCheckForUpdates();
    EXPECT_EQ(stream.next(), true);
    EXPECT_FALSE(stream.next());
}

}  // namespace
}  // namespace velto
