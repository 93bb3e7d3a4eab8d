/*
 * Three kinds of test share this code: TimedWorker driven by a clock the test moves by hand, a
 * table of role names, and a live read of a Qt window over AT-SPI. In the live test one process is
 * both reader and application, so the reads go to a second thread through whileQtRuns while the
 * test thread keeps processing Qt events; a read made on the test thread would wait for an answer
 * that same thread has to give. The bus is switched on before the QApplication is built, and the
 * window must hold the focus before the reads start.
 */
#include <atspi/atspi.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QVBoxLayout>
#include <QWidget>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <latch>
#include <thread>

#include "platform/desktop/AtspiAccessibility.h"
#include "platform/desktop/TimedWorker.h"
#include "runtime/Clock.h"

namespace velto::platform {
namespace {

using namespace std::chrono_literals;

// A worker thread of the test's own with a queue, standing in for the AT-SPI thread.
class QueueThread {
public:
    QueueThread() : thread_([this] { loop(); }) {}
    // An empty function is the stop signal. It queues behind the jobs posted earlier, so those
    // still run before join returns, and a job that never ends would keep the destructor waiting.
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
                // The lock covers only taking the job out, not running it. A job that hangs
                // therefore leaves post() free to queue more from other threads.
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
    // Declared last because members are built in declaration order: the thread enters loop() at
    // once and needs the mutex, the condition and the queue to exist already.
    std::thread thread_;
};

TEST(TimedWorker, AHungJobCostsOneTimeLimitThenCallsFailAtOnceUntilItEnds) {
    auto clock = std::make_shared<rt::TestClock>();
    QueueThread thread;
    TimedWorker worker([&](std::function<void()> job) { thread.post(std::move(job)); }, clock,
                       250ms);

    EXPECT_EQ(worker.call<int>([] { return 7; }), 7);

    // The latch keeps the job hanging until the test lets go. The flag is atomic because the queue
    // thread writes it and the test thread reads it.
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
    // One millisecond short of the 250 ms limit the caller must still be waiting; wait_for(0s)
    // just polls. The next millisecond makes 249 + 1 = 250, and the call gives up with nullopt
    // although its job is still running.
    clock->advance(249ms);
    EXPECT_EQ(caller.wait_for(0s), std::future_status::timeout);
    clock->advance(1ms);
    EXPECT_EQ(caller.get(), std::nullopt);

    // While the hung job runs, a call fails at once without waiting for the clock.
    EXPECT_TRUE(worker.isBusy());
    // Stays false to the end of the test. The queue runs jobs in order, so if the refused job had
    // been posted after all, it would have run before the "again" job below and the later check
    // would see it.
    bool ran = false;
    EXPECT_FALSE(worker.run([&] { ran = true; }));
    EXPECT_EQ(clock->pendingCount(), 0u);

    // Lets the hung job return. Its result of 1 reaches nobody, since the caller already has
    // nullopt; what matters is that the worker stops being busy and takes jobs again.
    release.count_down();
    while (worker.isBusy()) std::this_thread::yield();
    EXPECT_TRUE(hungJobEnded);
    EXPECT_EQ(worker.call<std::string>([] { return std::string("again"); }), "again");
    EXPECT_FALSE(ran);
    // A job that throws has finished all the same.
    EXPECT_TRUE(worker.run([] { throw std::runtime_error("bad read"); }));
    EXPECT_FALSE(worker.isBusy());
}

// The two flags can change the name for the same role: ATSPI_ROLE_TEXT becomes a field or an area
// by multiLine, and a calendar goes from AXUnknown to AXTextArea once it is editable.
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

// Runs reads on a thread of their own while the Qt event loop answers the accessibility bus.
template <class F>
auto whileQtRuns(F&& read) {
    auto result = std::async(std::launch::async, std::forward<F>(read));
    QElapsedTimer timer;
    timer.start();
    // The 30 second bound ends the event processing, not the read: get() below waits for the read
    // to finish and passes on its result or its exception.
    while (result.wait_for(0s) != std::future_status::ready && timer.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return result.get();
}

std::optional<std::string> text(AccessibilityElement& element, const char* name) {
    // A value of another kind becomes nullopt, so an attribute that is missing fails a comparison
    // with the expected text instead of passing as an empty string.
    auto value = element.copyAttribute(name);
    if (value.kind != AccessibilityValue::Kind::string) return std::nullopt;
    return value.text;
}

// A Qt window of this process, published on the private accessibility bus, read back over
// AT-SPI as another process would.
TEST(AtspiAccessibility, ReadsTheFocusedFieldOfARealApplication) {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "needs the private X display and session bus of scripts/test-env";
    AtspiAccessibility accessibility(rt::ContinuousClock::shared(), 2s);
    // Asking with the prompt switches the bus on; the answer is the state before.
    whileQtRuns([&] { return accessibility.isProcessTrusted(true); });
    ASSERT_TRUE(whileQtRuns([&] { return accessibility.isProcessTrusted(false); }))
        << "the accessibility bus could not be switched on";

    // Has to be set before the QApplication is built, because Qt reads it from the environment
    // while it sets up accessibility.
    qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    // QApplication keeps references to argc and argv, so these locals are declared before it and
    // outlive it.
    int argc = 1;
    char name[] = "velto_desktop_accessibility_tests";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));

    QWidget window;
    window.setWindowTitle(QStringLiteral("Compose note"));
    // The layout belongs to the window, and addWidget makes the window the parent of both editors,
    // so destroying the window frees them all.
    auto* layout = new QVBoxLayout(&window);
    auto* notes = new QPlainTextEdit(QStringLiteral("unfocused notes"));
    auto* field = new QLineEdit(QStringLiteral("Hello dictated world"));
    field->setAccessibleDescription(QStringLiteral("Subject"));
    layout->addWidget(notes);
    layout->addWidget(field);
    window.show();
    window.activateWindow();
    field->setFocus();
    // Start 6, length 8: "Hello " fills positions 0 to 5, and the word fills 6 to 13.
    field->setSelection(6, 8);  // "dictated"
    QElapsedTimer timer;
    timer.start();
    // Activation is granted by the X side some time after it is asked for, so events are processed
    // for up to 10 seconds until it arrives.
    while (!(window.isActiveWindow() && field->hasFocus()) && timer.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    ASSERT_TRUE(field->hasFocus());

    // Filled on the reading thread and checked on the test thread after it ends. The optionals
    // keep "not read" apart from an empty text.
    struct Read {
        bool registered = false;
        std::optional<std::string> windowTitle, role, selected, value, label;
        std::optional<std::string> focusedAppRole;
    };
    auto read = whileQtRuns([&] {
        Read r;
        // The application registers with the bus a moment after it starts.
        std::shared_ptr<AccessibilityElement> element;
        // At most 200 tries with 50 ms between them, about 10 seconds; a null element means the
        // application is not on the bus yet.
        for (int i = 0; i < 200 && !element; ++i) {
            element = accessibility.applicationElement(static_cast<int>(::getpid()));
            if (!element) std::this_thread::sleep_for(50ms);  // waiting for a peer, not timing
        }
        if (!element) return r;
        r.registered = true;
        if (auto w = element->copyAttribute("AXFocusedWindow").element)
            r.windowTitle = text(*w, "AXTitle");
        if (auto focused = element->copyAttribute("AXFocusedUIElement").element) {
            r.role = text(*focused, "AXRole");
            r.selected = text(*focused, "AXSelectedText");
            r.value = text(*focused, "AXValue");
            r.label = text(*focused, "AXDescription");
        }
        // The second way in starts from the desktop instead of the process id, and must lead to a
        // focused application too.
        if (auto desktop = accessibility.systemWideElement())
            if (auto front = desktop->copyAttribute("AXFocusedApplication").element)
                r.focusedAppRole = text(*front, "AXRole");
        return r;
    });
    ASSERT_TRUE(read.registered) << "the test application never appeared on the bus";
    EXPECT_EQ(read.windowTitle, "Compose note");
    EXPECT_EQ(read.role, "AXTextField");
    EXPECT_EQ(read.selected, "dictated");
    EXPECT_EQ(read.value, "Hello dictated world");
    EXPECT_EQ(read.label, "Subject");
    EXPECT_EQ(read.focusedAppRole, "AXApplication");

    // A process id without an application on the bus gives no element.
    EXPECT_FALSE(whileQtRuns([&] { return accessibility.applicationElement(999999); }));
}

}  // namespace
}  // namespace velto::platform
