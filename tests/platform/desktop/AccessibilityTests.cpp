#include <atspi/atspi.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSocketNotifier>
#include <QVBoxLayout>
#include <QWidget>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <sstream>
#include <thread>

#include "platform/desktop/AtspiAccessibility.h"
#include "platform/desktop/TimedWorker.h"
#include "runtime/Clock.h"
#include "tests/support/QtTestSupport.h"

extern char** environ;

namespace velto::platform {
namespace {

using namespace std::chrono_literals;

// A worker thread of the test's own with a queue, standing in for the AT-SPI thread.
class QueueThread {
public:
    QueueThread() : thread_([this] { loop(); }) {}
    ~QueueThread() {
        post({});
        thread_.join();
    }
    void post(std::function<void()> job) {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        changed_.notify_all();
    }

private:
    void loop() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            if (!job) return;
            job();
        }
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> jobs_;
    std::thread thread_;
};

TEST(TimedWorker, AHungJobCostsOneTimeLimitThenCallsFailAtOnceUntilItEnds) {
    auto clock = std::make_shared<rt::TestClock>();
    QueueThread thread;
    TimedWorker worker([&](std::function<void()> job) { thread.post(std::move(job)); }, clock,
                       250ms);

    EXPECT_EQ(worker.call<int>([] { return 7; }), 7);

    std::latch release(1);
    std::atomic<bool> hungJobEnded = false;
    auto caller = std::async(std::launch::async, [&] {
        return worker.call<int>([&] {
            release.wait();
            hungJobEnded = true;
            return 1;
        });
    });
    // The caller waits on the clock: nothing ends it until the limit passes.
    while (clock->pendingCount() == 0) std::this_thread::yield();
    clock->advance(249ms);
    EXPECT_EQ(caller.wait_for(0s), std::future_status::timeout);
    clock->advance(1ms);
    EXPECT_EQ(caller.get(), std::nullopt);

    // While the hung job runs, a call fails at once without waiting for the clock.
    EXPECT_TRUE(worker.isBusy());
    bool ran = false;
    EXPECT_FALSE(worker.run([&] { ran = true; }));
    EXPECT_EQ(clock->pendingCount(), 0u);

    release.count_down();
    while (worker.isBusy()) std::this_thread::yield();
    EXPECT_TRUE(hungJobEnded);
    EXPECT_EQ(worker.call<std::string>([] { return std::string("again"); }), "again");
    EXPECT_FALSE(ran);
    // A job that throws has finished all the same.
    EXPECT_TRUE(worker.run([] { throw std::runtime_error("bad read"); }));
    EXPECT_FALSE(worker.isBusy());
}

TEST(AccessibilityRoles, AtspiRolesMapToTheApplicationsRoleNames) {
    struct Case {
        AtspiRole role;
        bool multiLine, editable;
        const char* name;
    } cases[] = {
        {ATSPI_ROLE_TEXT, false, true, "AXTextField"},
        {ATSPI_ROLE_TEXT, true, true, "AXTextArea"},
        {ATSPI_ROLE_ENTRY, false, true, "AXTextField"},
        {ATSPI_ROLE_PASSWORD_TEXT, false, true, "AXSecureTextField"},
        {ATSPI_ROLE_COMBO_BOX, false, false, "AXComboBox"},
        {ATSPI_ROLE_TERMINAL, true, false, "AXTextArea"},
        {ATSPI_ROLE_DOCUMENT_WEB, false, false, "AXWebArea"},
        {ATSPI_ROLE_SECTION, false, true, "AXTextArea"},  // an editable web section
        {ATSPI_ROLE_PANEL, false, false, "AXGroup"},
        {ATSPI_ROLE_PUSH_BUTTON, false, false, "AXButton"},
        {ATSPI_ROLE_TOGGLE_BUTTON, false, false, "AXButton"},
        {ATSPI_ROLE_PUSH_BUTTON_MENU, false, false, "AXMenuButton"},
        {ATSPI_ROLE_IMAGE, false, false, "AXImage"},
        {ATSPI_ROLE_LABEL, false, false, "AXStaticText"},
        {ATSPI_ROLE_STATIC, false, false, "AXStaticText"},
        {ATSPI_ROLE_MENU_ITEM, false, false, "AXMenuItem"},
        {ATSPI_ROLE_CHECK_MENU_ITEM, false, false, "AXMenuItem"},
        {ATSPI_ROLE_CHECK_BOX, false, false, "AXCheckBox"},
        {ATSPI_ROLE_RADIO_BUTTON, false, false, "AXRadioButton"},
        {ATSPI_ROLE_SLIDER, false, false, "AXSlider"},
        {ATSPI_ROLE_PROGRESS_BAR, false, false, "AXProgressIndicator"},
        {ATSPI_ROLE_FRAME, false, false, "AXWindow"},
        {ATSPI_ROLE_APPLICATION, false, false, "AXApplication"},
        {ATSPI_ROLE_CALENDAR, false, false, "AXUnknown"},
        {ATSPI_ROLE_CALENDAR, false, true, "AXTextArea"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(accessibilityRoleName(c.role, c.multiLine, c.editable), c.name)
            << atspi_role_get_name(c.role) << " multiLine=" << c.multiLine
            << " editable=" << c.editable;
}

std::optional<std::string> text(AccessibilityElement& element, const char* name) {
    auto value = element.copyAttribute(name);
    if (value.kind != AccessibilityValue::Kind::string) return std::nullopt;
    return value.text;
}

// The other application: a Qt window with a focused field, in a process of its own (this test
// executable started again), published on the private accessibility bus. It prints "ready" once
// the field has the focus and quits when its standard input closes.
TEST(AtspiPeer, ShowsAFocusedFieldUntilItsInputCloses) {
    if (!std::getenv("VELTO_ATSPI_PEER")) GTEST_SKIP() << "only as the reader test's peer";
    qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    qputenv("QT_QPA_PLATFORM", "xcb");  // the bridge to the bus needs the X11 platform
    int argc = 1;
    char name[] = "velto_atspi_peer";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);

    QWidget window;
    window.setWindowTitle(QStringLiteral("Compose note"));
    auto* layout = new QVBoxLayout(&window);
    auto* notes = new QPlainTextEdit(QStringLiteral("unfocused notes"));
    auto* field = new QLineEdit(QStringLiteral("Hello dictated world"));
    field->setAccessibleDescription(QStringLiteral("Subject"));
    layout->addWidget(notes);
    layout->addWidget(field);
    window.show();
    window.activateWindow();
    field->setFocus();
    field->setSelection(6, 8);  // "dictated"
    velto::testing::processUntil([&] { return window.isActiveWindow() && field->hasFocus(); },
                                 std::chrono::seconds(20));
    // Without a window manager nothing hands the focus back once another client takes it.
    ASSERT_TRUE(field->hasFocus()) << "the window never got the keyboard focus";
    std::printf("ready\n");
    std::fflush(stdout);
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[64];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) app.quit();
    });
    app.exec();
}

// Starts the peer and waits for its "ready" (real time only as a safety net). Its standard error
// goes to a file, so a peer that fails to come up says why in the failure message.
class Peer {
public:
    Peer() {
        std::string errors =
            (std::filesystem::temp_directory_path() / "velto-atspi-peer.XXXXXX").string();
        int err = ::mkstemp(errors.data());
        if (err < 0) return;
        errorsPath_ = errors;
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            ::close(err);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
        // The peer stands for a third-party application: it runs Qt's own accessibility bridge
        // and nothing of ours, and Qt's uninstrumented locks make a ThreadSanitizer build of it
        // report races inside Qt. Its reports are switched off; the reader's are not.
        std::vector<std::string> env{"VELTO_ATSPI_PEER=1", "TSAN_OPTIONS=report_bugs=0"};
        for (char** e = environ; *e; ++e)
            if (!std::string_view(*e).starts_with("TSAN_OPTIONS=")) env.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        std::string filter = "--gtest_filter=AtspiPeer.*";
        char* argv[] = {self.data(), filter.data(), nullptr};
        if (posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(err);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    ~Peer() {
        if (input_ >= 0) ::close(input_);  // the peer quits
        if (pid_ > 0 && !exited_) ::waitpid(pid_, nullptr, 0);
        if (output_ >= 0) ::close(output_);
        if (!errorsPath_.empty()) ::unlink(errorsPath_.c_str());
    }
    // Empty once the peer said "ready"; otherwise what went wrong, with the peer's exit status
    // and standard error.
    std::string waitUntilReady() {
        if (pid_ <= 0) return "the peer could not be started";
        std::string seen;
        const auto start = std::chrono::steady_clock::now();
        const auto deadline = start + 60s;
        std::string outcome = "the peer said nothing for 60 s";
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd fd{output_, POLLIN, 0};
            if (::poll(&fd, 1, 1000) <= 0) continue;
            char buffer[256];
            auto n = ::read(output_, buffer, sizeof buffer);
            if (n <= 0) {
                outcome = "the peer closed its output";
                int status = 0;
                if (::waitpid(pid_, &status, 0) == pid_) {
                    exited_ = true;
                    if (WIFEXITED(status))
                        outcome =
                            "the peer exited with status " + std::to_string(WEXITSTATUS(status));
                    else if (WIFSIGNALED(status))
                        outcome =
                            "the peer was killed by signal " + std::to_string(WTERMSIG(status));
                }
                break;
            }
            seen.append(buffer, static_cast<std::size_t>(n));
            if (seen.find("ready\n") != std::string::npos) return {};
        }
        const auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count() /
                             1000.0;
        std::ostringstream message;
        message << outcome << " after " << seconds << " s; its output:\n"
                << seen << "\nits standard error:\n"
                << errors();
        return message.str();
    }
    int pid() const { return pid_; }

private:
    std::string errors() const {
        std::ifstream file(errorsPath_);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }

    pid_t pid_ = -1;
    bool exited_ = false;
    int input_ = -1;
    int output_ = -1;
    std::string errorsPath_;
};

// Sets the session's accessibility switch as the desktop's own setting does. The first call
// starts the accessibility bus, slow under the sanitizers, hence the generous wait.
bool setAccessibilityBusEnabled(bool enabled) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        if (error) g_error_free(error);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
        g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(enabled)),
        nullptr, G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
    if (reply) g_variant_unref(reply);
    if (error) g_error_free(error);
    g_object_unref(bus);
    return reply != nullptr;
}

// Asking with the prompt switches the bus on there and then, and the answer says so: the
// person who turned auto-paste on is not sent to change a setting elsewhere and restart.
TEST(AtspiAccessibility, AskingWithThePromptSwitchesTheBusOnAndAnswersThatItIsOn) {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "needs the private X display and session bus of scripts/test-env";
    AtspiAccessibility accessibility(rt::ContinuousClock::shared(), 15s);
    ASSERT_TRUE(setAccessibilityBusEnabled(false));
    EXPECT_FALSE(accessibility.isProcessTrusted(false));
    EXPECT_TRUE(accessibility.isProcessTrusted(true));
    EXPECT_TRUE(accessibility.isProcessTrusted(false));
}

// Reads another process's focused field over AT-SPI, as the application reads the frontmost one.
TEST(AtspiAccessibility, ReadsTheFocusedFieldOfAnotherApplication) {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "needs the private X display and session bus of scripts/test-env";
    // Generous: the first call starts the accessibility bus, slow under the sanitizers.
    AtspiAccessibility accessibility(rt::ContinuousClock::shared(), 15s);
    // Asking with the prompt switches the bus on. On a loaded machine starting the bus can
    // outlast one read's cap, so the state is asked a few times.
    bool trusted = accessibility.isProcessTrusted(true);
    for (int attempt = 0; attempt < 4 && !trusted; ++attempt)
        trusted = accessibility.isProcessTrusted(false);
    ASSERT_TRUE(trusted) << "the accessibility bus could not be switched on";

    Peer peer;
    const auto failure = peer.waitUntilReady();
    ASSERT_TRUE(failure.empty()) << "the peer window did not come up: " << failure;

    // The peer registers with the bus a moment after it starts.
    std::shared_ptr<AccessibilityElement> app;
    for (int i = 0; i < 400 && !app; ++i) {
        app = accessibility.applicationElement(peer.pid());
        if (!app) std::this_thread::sleep_for(50ms);  // waiting for a peer, not timing
    }
    ASSERT_TRUE(app) << "the peer never appeared on the bus";
    auto window = app->copyAttribute("AXFocusedWindow").element;
    ASSERT_TRUE(window);
    EXPECT_EQ(text(*window, "AXTitle"), "Compose note");
    auto focused = app->copyAttribute("AXFocusedUIElement").element;
    ASSERT_TRUE(focused);
    EXPECT_EQ(text(*focused, "AXRole"), "AXTextField");
    EXPECT_EQ(text(*focused, "AXSelectedText"), "dictated");
    EXPECT_EQ(text(*focused, "AXValue"), "Hello dictated world");
    EXPECT_EQ(text(*focused, "AXDescription"), "Subject");
    EXPECT_EQ(focused->copyAttribute("AXFocusedWindow").kind, AccessibilityValue::Kind::noValue);

    auto desktop = accessibility.systemWideElement();
    ASSERT_TRUE(desktop);
    auto front = desktop->copyAttribute("AXFocusedApplication").element;
    ASSERT_TRUE(front);
    EXPECT_EQ(text(*front, "AXRole"), "AXApplication");
    EXPECT_FALSE(accessibility.applicationElement(999999));
}

}  // namespace
}  // namespace velto::platform
