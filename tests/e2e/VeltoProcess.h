#pragma once

// The running application as a process of its own, for the end-to-end tests: a fresh profile
// (empty XDG folders) in a temporary folder, the local reference server as its API, its output
// kept in a log file. Two processes run in real time here, so every wait polls its condition
// with a bounded deadline.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "BetterAuth/CookieStorage.h"
#include "BetterAuth/KeychainStorage.h"
#include "Velto/App/VeltoApplication.h"
#include "Velto/Audio/AudioStorageService.h"
#include "devserver/ReferenceServer.h"
#include "platform/net/URL.h"
#include "tests/support/RuntimeIssues.h"

namespace velto::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Deadlines are generous: an AddressSanitizer build of the application starts and runs
// alongside every other test of the suite.
constexpr auto launchDeadline = 120s;
constexpr auto stepDeadline = 60s;

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Polls `condition` until it holds or the deadline passes.
inline bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > deadline.count()) return condition();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(25);
    }
    return true;
}

// The log without the one critical libatspi prints of its own code: when the registry's
// list of applications does not come within the time limit (a loaded machine), it warns and
// then releases the desktop it failed to make, a null object. Any other critical stays.
inline std::string withoutLibraryLapses(std::string text) {
    static const std::string warning = "dbind-WARNING **: ";
    static const std::string listMissing = "Couldn't get application list";
    static const std::string nullRelease =
        "GLib-GObject-CRITICAL **: ";
    static const std::string assertion =
        "g_object_unref: assertion 'G_IS_OBJECT (object)' failed";
    const auto lineAt = [&](std::size_t at) {
        const auto end = text.find('\n', at);
        return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    };
    for (auto at = text.find(warning); at != std::string::npos;
         at = text.find(warning, at + 1)) {
        const auto line = lineAt(at);
        if (line.find(listMissing) == std::string::npos) continue;
        // The critical is the next message, after a blank line.
        const auto next = text.find_first_not_of('\n', at + line.size());
        if (next == std::string::npos) break;
        const auto following = lineAt(next);
        const auto critical = following.find(nullRelease);
        if (critical != std::string::npos &&
            following.find(assertion, critical) != std::string::npos)
            text.erase(next, following.size());
    }
    return text;
}

class VeltoProcessTest : public ::testing::Test {
protected:
    // QProcess wants an application object; the test's own main has none.
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "velto_e2e_tests";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) application = new QCoreApplication(argc, argv);
    }
    static void TearDownTestSuite() {
        delete application;
        application = nullptr;
    }
    static inline QCoreApplication* application = nullptr;

    // Skips the test outside scripts/test-env; otherwise makes the profile and starts the
    // reference server.
    void SetUp() override {
        for (const char* name : {"DISPLAY", "PULSE_SERVER", "DBUS_SESSION_BUS_ADDRESS"})
            if (!std::getenv(name))
                GTEST_SKIP() << name << " is not set: run under scripts/test-env";
        auto pattern = (fs::temp_directory_path() / "velto-e2e.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        profile = pattern;
        for (const char* folder : {"config", "data", "state", "cache"})
            fs::create_directories(profile / folder);
        logFile = profile / "velto.log";
        reference.start();
    }

    void TearDown() override {
        stop(velto);
        reference.stop();
        if (!profile.empty()) {
            std::error_code ec;
            fs::remove_all(profile, ec);
        }
    }

    static void stop(QProcess& process) {
        if (process.state() == QProcess::NotRunning) return;
        process.terminate();
        if (!process.waitForFinished(15000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    // The profile's settings file, as the application names it.
    fs::path settingsFile() const {
        return profile / "config" / "velto" / (applicationId() + ".sqlite3");
    }

    // The application's runtime folder: the profile's own, so that a capture an earlier test's
    // application left behind (stopped while it recorded) is not taken for this one's.
    fs::path runtimeFolder() const { return profile / "runtime"; }
    // Makes the runtime folder, private as the session's is, for velto's XDG_RUNTIME_DIR.
    std::string privateRuntimeFolder() const {
        fs::create_directories(runtimeFolder());
        fs::permissions(runtimeFolder(), fs::perms::owner_all);
        return runtimeFolder().string();
    }
    // The WAV files below the runtime folder, where captures are written before they are kept.
    std::vector<fs::path> temporaryRecordings() const {
        std::vector<fs::path> found;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(runtimeFolder(), ec), end; !ec && it != end;
             it.increment(ec))
            if (it->path().extension() == ".wav") found.push_back(it->path());
        return found;
    }

    // Starts velto on the profile and waits until it reports its launch. `more` names further
    // variables of its environment. The log is appended to, so a second start keeps the first's.
    void startVelto(const std::vector<std::pair<const char*, const char*>>& more = {}) {
        auto env = QProcessEnvironment::systemEnvironment();
        // The application as users run it: its live clients, not the test context.
        env.remove(QStringLiteral("VELTO_TESTING"));
        env.remove(QStringLiteral("VELTO_DEFAULTS_DIR"));
        auto set = [&](const char* name, const std::string& value) {
            env.insert(QString::fromLatin1(name), QString::fromStdString(value));
        };
        set("XDG_CONFIG_HOME", (profile / "config").string());
        set("XDG_DATA_HOME", (profile / "data").string());
        set("XDG_STATE_HOME", (profile / "state").string());
        set("XDG_CACHE_HOME", (profile / "cache").string());
        set("QT_QPA_PLATFORM", "xcb");
        // Every server it reaches is the loopback reference server, the model hub too (with its
        // generated on-device models).
        set("VELTO_API_URL", reference.url());
        set("REGISTRY_URL", reference.url());
        set("VELTO_LOG_STDERR", "1");
        for (const auto& [name, value] : more) set(name, value);
        launchesBefore = count(log(), launchedLine);
        velto.setProcessEnvironment(env);
        velto.setStandardOutputFile(QString::fromStdString(logFile.string()), QIODevice::Append);
        velto.setProcessChannelMode(QProcess::MergedChannels);
        velto.start(QStringLiteral(VELTO_EXECUTABLE), {});
        ASSERT_TRUE(velto.waitForStarted(30000));
        // The shortcut is grabbed before the launch is reported.
        ASSERT_TRUE(
            waitUntil([&] { return count(log(), launchedLine) > launchesBefore; }, launchDeadline))
            << "velto did not finish launching\n"
            << log();
    }

    // Velto publishing its widgets on the accessibility bus, as for a screen reader. The leaks
    // the bus's libraries leave at exit are told apart from ours by whole stacks (the file says
    // why).
    void startOnTheAccessibilityBus(
        std::initializer_list<std::pair<const char*, const char*>> more = {}) {
        std::string leaks = std::getenv("LSAN_OPTIONS") ? std::getenv("LSAN_OPTIONS") : "";
        leaks += std::string(leaks.empty() ? "" : ":") + "fast_unwind_on_malloc=0:suppressions=" +
                 VELTO_E2E_FIXTURES "/accessibility-bus.supp";
        std::vector<std::pair<const char*, const char*>> variables{
            {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}, {"LSAN_OPTIONS", leaks.c_str()}};
        variables.insert(variables.end(), more.begin(), more.end());
        startVelto(variables);
    }

    // The signed-in account as the application keeps it: the session cookie in the keyring
    // item of its authentication client (the build's own), received from the server it is
    // configured with.
    void signIn() {
        const auto setCookie = reference.signIn();
        betterauth::CookieStorage cookies(
            std::make_shared<betterauth::KeychainStorage>(applicationId() + ".auth"),
            betterauth::CookieStorage::defaultCookiePrefixes());
        cookies.storeSetCookieHeader(setCookie,
                                     *platform::URL::parse(reference.url() + "/api/auth"));
        ASSERT_TRUE(cookies.getSessionCookie())
            << "the session cookie was not stored: " << setCookie;
    }

    // The history manager's own store beside the application's.
    fs::path historyStore() const { return profile / "data" / applicationId() / "default.store"; }

    // Where a stored audio path leads: a name is one in the recordings folder of the profile.
    fs::path recording(const std::string& audioFilePath) const {
        fs::path audio = audioFilePath;
        if (audio.is_relative())
            audio = profile / "data" / applicationId() /
                    fs::path(AudioStorageService::recordingsPath) / audio;
        return audio;
    }

    std::string log() const { return readFile(logFile); }

    // The log, and where every thread of the running application stands (when gdb is
    // installed): what a step that timed out shows, so that a hang says where it hangs.
    std::string logAndStacks() {
        auto text = log();
        if (velto.state() != QProcess::Running) return text;
        QProcess gdb;
        gdb.setProcessChannelMode(QProcess::MergedChannels);
        // Symbols come from the files here only: no debug-information server is asked.
        auto env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DEBUGINFOD_URLS"));
        gdb.setProcessEnvironment(env);
        gdb.start(QStringLiteral("gdb"),
                  {QStringLiteral("-iex"), QStringLiteral("set debuginfod enabled off"),
                   QStringLiteral("-p"), QString::number(velto.processId()),
                   QStringLiteral("--batch"), QStringLiteral("-nx"), QStringLiteral("-iex"),
                   QStringLiteral("set print thread-events off"), QStringLiteral("-ex"),
                   QStringLiteral("thread apply all bt 40")});
        if (!gdb.waitForStarted(5000)) return text + "\n(no thread stacks: gdb did not start)\n";
        if (!gdb.waitForFinished(120000)) gdb.kill();
        return text + "\nThe application's threads:\n" + gdb.readAll().toStdString();
    }

    static std::size_t count(const std::string& text, const std::string& line) {
        std::size_t n = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n;
    }

    // A sanitizer report in the application's output fails the test, and so does a GLib
    // critical, a library's report of its misuse (libatspi's bus served on two threads printed
    // them once an assistive technology listened to events), and a runtime issue report (a
    // blocking call on the main thread, which the user meets as a frozen application).
    void expectNoSanitizerReport() const {
        const auto text = withoutLibraryLapses(log());
        for (const char* report :
             {"ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer", "-CRITICAL **"})
            EXPECT_EQ(text.find(report), std::string::npos) << text;
        const auto issues = testing::runtimeIssueReports(text);
        EXPECT_TRUE(issues.empty()) << issues.front() << "\n" << text;
    }

    static constexpr const char* launchedLine = "Velto initialized";

    devserver::ReferenceServer reference;
    fs::path profile;
    fs::path logFile;
    QProcess velto;
    std::size_t launchesBefore = 0;
};

}  // namespace velto::e2e
