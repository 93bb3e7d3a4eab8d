/*
 * Checks what a crash reporter writes to its spool and when a hang tracker reports a stalled main
 * thread. The spool tests give a reporter a folder, capture events and read the events file back
 * as JSON. The hang tests pair a test clock with a main thread run by hand: a test blocks that
 * thread, advances the clock and counts the reports. The order of those steps decides which ping
 * stays unanswered, so moving one changes the expected counts.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/crash/AppHangTracker.h"
#include "platform/crash/CrashReporter.h"
#include "runtime/Clock.h"
#include "runtime/Json.h"
#include "tests/support/ScopedEnv.h"

namespace velto::platform {
namespace {

std::filesystem::path freshFolder(const std::string& name) {
    // The name keeps the tests of one process apart and the process id keeps parallel runs apart.
    // Removing the folder first clears what an earlier process with the same id left; it is not
    // created again here.
    auto folder = std::filesystem::temp_directory_path() /
                  ("velto-crash-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    return folder;
}

// Each line of the events file is one JSON object. A file that cannot be opened yields an empty
// vector, because the first getline fails.
std::vector<rt::Json> events(const CrashReporter& reporter) {
    std::vector<rt::Json> out;
    std::ifstream in(reporter.eventsFile());
    for (std::string line; std::getline(in, line);) out.push_back(rt::json::parse(line));
    return out;
}

// ---- start-up options ----

TEST(CrashReporterStart, EventsCarryTheEnvironmentReleaseAndStackOnlyOnceStarted) {
    auto folder = freshFolder("start");
    CrashReporter reporter(folder);
    reporter.captureMessage("before", {});

    CrashReporter::Options options;
    options.enableUncaughtExceptionReporting = false;
    options.releaseName = "app.velto.Velto@1.2.3+45";
    reporter.start(options);
    reporter.captureMessage("after", {});

    // A second start() on the same reporter must replace the earlier options, so the third event
    // has to lose both the release and the stack.
    options.attachStacktrace = false;
    options.releaseName.reset();
    reporter.start(options);
    reporter.captureMessage("plain", {});

    auto all = events(reporter);
    // Stops the test here on a wrong count, since the checks below index up to all[2].
    ASSERT_EQ(all.size(), 3u);
    EXPECT_FALSE(all[0].contains("environment"));
    EXPECT_FALSE(all[0].contains("stacktrace"));
    EXPECT_EQ(all[1]["environment"], "production");
    EXPECT_EQ(all[1]["release"], "app.velto.Velto@1.2.3+45");
    ASSERT_TRUE(all[1]["stacktrace"].is_array());
    EXPECT_FALSE(all[1]["stacktrace"].empty());
    EXPECT_FALSE(all[2].contains("release"));
    EXPECT_FALSE(all[2].contains("stacktrace"));
    std::filesystem::remove_all(folder);
}

// Reports hold what the user did: the spool is never another user's folder, where they could
// read the events, nor, without a state folder or home, a fixed name in the shared /tmp.
TEST(CrashReporterSpool, EventsGoOnlyToAFolderOfThisUserAlone) {
    auto base = freshFolder("spool");
    std::filesystem::create_directories(base);
    const auto theirs = base / "theirs";
    std::filesystem::create_directories(theirs);
    // Open to everyone, so a plain write would succeed and the folder can stay empty only if the
    // reporter declines it.
    std::filesystem::permissions(theirs, std::filesystem::perms::all);
    if (::geteuid() != 0 || ::chown(theirs.c_str(), 65534, 65534) != 0)
        GTEST_SKIP() << "a folder of another user needs root to be made";
    CrashReporter intoTheirs(theirs);
    intoTheirs.captureMessage("what the user did", {});
    EXPECT_TRUE(std::filesystem::is_empty(theirs));

    {
        velto::testing::ScopedEnv noState("XDG_STATE_HOME", std::nullopt);
        velto::testing::ScopedEnv noHome("HOME", std::nullopt);
        // A runtime folder of this run's own: the one the test environment shares would hold the
        // spool of another run of this test (its other build, or an earlier run).
        const auto runtime = base / "runtime";
        std::filesystem::create_directories(runtime);
        // The XDG base directory specification asks for a runtime folder that its user alone can
        // access, which is mode 0700.
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        velto::testing::ScopedEnv ownRuntime("XDG_RUNTIME_DIR", runtime.string());
        const auto folder = CrashReporter::defaultSpoolFolder();
        EXPECT_NE(folder.parent_path(), std::filesystem::temp_directory_path()) << folder;
        CrashReporter reporter(folder);
        reporter.captureMessage("kept", {});
        struct stat st {};
        // lstat() does not follow links, so a symbolic link at this path would be judged itself
        // and not by its target.
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
        EXPECT_EQ(st.st_uid, ::geteuid());
        // The mask drops the file type but keeps the setuid, setgid and sticky bits, so 02700
        // would fail as well as 0755.
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(events(reporter).size(), 1u);
    }
    std::filesystem::remove_all(base);
}

TEST(CrashReporterStart, DefaultsAreTheApplicationsSettings) {
    CrashReporter::Options options;
    EXPECT_FALSE(options.debug);
    EXPECT_TRUE(options.enableUncaughtExceptionReporting);
    EXPECT_TRUE(options.enableAppHangTracking);
    EXPECT_DOUBLE_EQ(options.appHangTimeoutInterval, 2.0);
    EXPECT_TRUE(options.attachStacktrace);
    EXPECT_DOUBLE_EQ(options.tracesSampleRate, 0.2);
    EXPECT_EQ(options.environment, "production");
}

TEST(CrashReporterStart, ReleaseNameNeedsBothVersionKeys) {
    struct Case {
        std::optional<std::string> version, build, expected;
    };
    const Case cases[] = {
        {"2.4.1", "17", "app.velto.Velto@2.4.1+17"},
        {std::nullopt, "17", std::nullopt},
        {"2.4.1", std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CrashReporter::releaseName("app.velto.Velto", c.version, c.build), c.expected);
}

// EXPECT_DEATH runs its block in a child process, so start() takes effect there and the parent
// learns of the event only through the file. In googletest's fast style the child is a fork that
// inherits the folder path, parent's process id included.
TEST(CrashReporterDeathTest, AnUncaughtExceptionIsSpooledAsAFatalEventBeforeTheProcessEnds) {
    auto folder = freshFolder("uncaught");
    CrashReporter reporter(folder);
    EXPECT_DEATH(
        {
            reporter.start({});
            try {
                throw std::runtime_error("the model file vanished");
            } catch (...) {
                // Called inside the handler, where the exception is still current and a terminate
                // handler can get its text. Letting it escape the block would not do: googletest
                // would catch it and fail the death test.
                std::terminate();  // what the runtime does when nothing catches it
            }
        },
        "");
    auto all = events(reporter);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["level"], "fatal");
    EXPECT_EQ(all[0]["message"], "Uncaught exception: the model file vanished");
    std::filesystem::remove_all(folder);
}

// ---- hang tracking ----

// A main thread the test runs by hand: posted work waits until the test lets it run.
struct ManualMain {
    // Guards both the queue and the responsive flag.
    std::mutex mutex;
    std::vector<std::function<void()>> queue;
    bool responsive = true;

    // The returned function holds a pointer to this object, which must therefore outlive the
    // tracker using it.
    AppHangTracker::PostToMain post() {
        return [this](std::function<void()> fn) {
            std::unique_lock lock(mutex);
            if (responsive) {
                // Work runs on the calling thread with the mutex released; otherwise work that
                // posts again would deadlock on it.
                lock.unlock();
                fn();
                return;
            }
            queue.push_back(std::move(fn));
        };
    }
    void hang() {
        std::lock_guard lock(mutex);
        responsive = false;
    }
    // The queue is swapped out under the lock and run after it, in posting order. As responsive is
    // already true, anything this work posts runs at once instead of being queued.
    void recover() {
        std::vector<std::function<void()>> pending;
        {
            std::lock_guard lock(mutex);
            responsive = true;
            pending.swap(queue);
        }
        for (auto& fn : pending) fn();
    }
};

// Each test holds its tracker in a local variable, so it is destroyed before the clock, main
// thread and report list it refers to.
struct HangFixture : ::testing::Test {
    rt::TestClock clock;
    ManualMain main;
    std::mutex mutex;
    std::vector<rt::Duration> reports;

    std::unique_ptr<AppHangTracker> makeTracker() {
        return std::make_unique<AppHangTracker>(clock, rt::seconds(2.0), main.post(),
                                                [this](rt::Duration d) {
                                                    std::lock_guard lock(mutex);
                                                    reports.push_back(d);
                                                });
    }
    std::size_t reportCount() {
        std::lock_guard lock(mutex);
        return reports.size();
    }
};

TEST_F(HangFixture, AnsweringMainThreadIsNeverReported) {
    auto tracker = makeTracker();
    clock.advance(rt::seconds(30));
    EXPECT_EQ(reportCount(), 0u);
}

TEST_F(HangFixture, AHangIsReportedOnceAfterTheThresholdAndAgainAfterRecovery) {
    auto tracker = makeTracker();
    clock.advance(rt::seconds(0.6));  // a ping answered; the next one goes out at 0.5 s
    main.hang();
    clock.advance(rt::seconds(1.0));  // ping sent at 1.0 s (first check after the hang)
    EXPECT_EQ(reportCount(), 0u);
    // The clock now reaches 0.6 + 1.0 + 1.8 = 3.4 s. At the previous count it stood at 1.6 s, only
    // 0.6 s after the ping.
    clock.advance(rt::seconds(1.8));  // reported at the 3.0 s check, 2.0 s after the ping
    EXPECT_EQ(reportCount(), 1u);
    clock.advance(rt::seconds(10));  // the same hang is not reported again
    ASSERT_EQ(reportCount(), 1u);
    EXPECT_GE(reports[0], rt::seconds(2.0));
    // The upper bound is the 2.0 s threshold plus one 0.5 s step between checks.
    EXPECT_LT(reports[0], rt::seconds(2.5));

    main.recover();
    clock.advance(rt::seconds(1.0));
    EXPECT_EQ(reportCount(), 1u);
    main.hang();
    // The clock goes from 14.4 s to 17.4 s: the unanswered ping leaves at 14.5 s and is due for a
    // report at 16.5 s.
    clock.advance(rt::seconds(3.0));
    EXPECT_EQ(reportCount(), 2u);
}

TEST_F(HangFixture, ABriefStallBelowTheThresholdIsNotReported) {
    auto tracker = makeTracker();
    main.hang();
    clock.advance(rt::seconds(1.5));
    main.recover();
    // The late answer has to clear the ping; if it still counted as open, it would pass the
    // threshold during these 5 s.
    clock.advance(rt::seconds(5));
    EXPECT_EQ(reportCount(), 0u);
}

TEST_F(HangFixture, DestroyingTheTrackerStopsIt) {
    auto tracker = makeTracker();
    main.hang();
    tracker.reset();
    clock.advance(rt::seconds(10));
    main.recover();  // the answer posted before the end finds nothing to touch
    EXPECT_EQ(reportCount(), 0u);
    // No timer may stay on the clock, as it would fire into a destroyed tracker.
    EXPECT_EQ(clock.pendingCount(), 0u);
}

}  // namespace
}  // namespace velto::platform
