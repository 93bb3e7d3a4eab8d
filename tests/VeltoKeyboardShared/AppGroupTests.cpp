/*
 * Checks how VeltoAppGroup::makeDefaults chooses a preference store and what it logs on the way.
 * With a container the group suite is tried first; if there is no container or that suite fails,
 * the fallback suite is used, and the standard defaults come last. The AppGroupTest cases swap in
 * a FakePlatform through the dependency values, so they touch no disk. The live cases point
 * VELTO_DEFAULTS_DIR at a temporary folder and look at the real file. The bootstrap line is logged
 * once per process, so the fixture resets that state before its tests.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "KeyboardTestSupport.h"
#include "VeltoKeyboardShared/AppGroup/VeltoAppGroup.h"
#include "VeltoKeyboardShared/AppGroup/VeltoSharedDefaultsKey.h"
#include "VeltoKeyboardShared/CommandQueue/VeltoCommandQueueStore.h"
#include "VeltoKeyboardShared/Store/VeltoSharedStore.h"

using namespace velto::keyboard;
using namespace velto::keyboard::testing;
using velto::rt::DependencyValues;
using velto::rt::InMemoryPreferenceStore;
using velto::rt::PreferenceStore;

namespace {

// A platform whose container and suites the test decides.
struct FakePlatform {
    // The callbacks built by environment() read these flags when they are called, so a test may
    // flip them at any time before its makeDefaults call.
    bool hasContainer = true;
    bool groupOpens = true;
    bool fallbackOpens = true;
    std::shared_ptr<InMemoryPreferenceStore> group = std::make_shared<InMemoryPreferenceStore>();
    std::shared_ptr<InMemoryPreferenceStore> fallback = std::make_shared<InMemoryPreferenceStore>();
    std::shared_ptr<InMemoryPreferenceStore> standard = std::make_shared<InMemoryPreferenceStore>();
    // Atomic because the concurrency test opens suites from eight threads at once.
    std::atomic<int> opens{0};

    // The callbacks capture this, not copies of the stores, so the FakePlatform has to outlive any
    // copy of the returned environment.
    VeltoAppGroup::Environment environment() {
        VeltoAppGroup::Environment env;
        env.containerURL = [this]() -> std::optional<std::filesystem::path> {
            if (!hasContainer) return std::nullopt;
            return std::filesystem::path("/run/velto/group");
        };
        env.openSuite = [this](const std::string& name) -> std::shared_ptr<PreferenceStore> {
            // Counted before the name is looked at, so attempts that fail are included.
            ++opens;
            if (name == VeltoAppGroup::identifier) {
                // The two suites fail in different ways on purpose: the group suite throws, while
                // the fallback suite comes back as nullptr. makeDefaults has to move on to the
                // next choice in both cases.
                if (!groupOpens) throw velto::platform::DefaultsError::openFailed("/run/velto/group/x", "locked");
                return group;
            }
            if (name == VeltoAppGroup::fallbackSuiteName) return fallbackOpens ? fallback : nullptr;
            ADD_FAILURE() << "unexpected suite " << name;
            return nullptr;
        };
        env.standardDefaults = [this] { return standard; };
        env.processName = [] { return std::string("velto-tests"); };
        return env;
    }

    template <class F>
    decltype(auto) run(F&& fn) {
        // The fake environment is in force only while fn runs, so a test wraps each makeDefaults
        // call in its own run.
        DependencyValues values;
        values.set<VeltoAppGroup::EnvironmentKey>(environment());
        return DependencyValues::withValues(values, std::forward<F>(fn));
    }
};

class AppGroupTest : public ::testing::Test {
protected:
    // The once-only bootstrap state outlives a single test. Without this reset the log
    // expectations would depend on which test ran first in the process.
    void SetUp() override { VeltoAppGroup::resetBootstrapForTesting(); }
    FakePlatform platform;
};

// Held as std::string so that the expected log lines can be put together with +.
const std::string kGroup(VeltoAppGroup::identifier);
const std::string kFallback(VeltoAppGroup::fallbackSuiteName);

}  // namespace

TEST_F(AppGroupTest, OpensTheGroupSuiteAndLogsTheBootstrapOnce) {
    LogCapture log("app-group");
    auto first = platform.run([] { return VeltoAppGroup::makeDefaults(); });
    auto second = platform.run([] { return VeltoAppGroup::makeDefaults(); });
    // Compares the shared pointers, so this demands the very store the fake handed out and not
    // merely one with equal contents.
    EXPECT_EQ(first, platform.group);
    EXPECT_EQ(second, platform.group);
    EXPECT_TRUE(platform.group->keys().empty());  // nothing is written to the group suite
    // Two calls, one line. The ASSERT ends the test here if the count is wrong, before
    // records()[0] is read.
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].level, velto::rt::LogLevel::info);
    EXPECT_EQ(log.records()[0].subsystem, VeltoAppGroup::logSubsystem);
    EXPECT_EQ(log.messages()[0],
              "App Group bootstrap process=velto-tests, suite=" + kGroup + ", container=/run/velto/group");
}

TEST_F(AppGroupTest, WithoutAContainerTheFallbackSuiteIsMarked) {
    platform.hasContainer = false;
    LogCapture log("app-group");
    auto a = platform.run([] { return VeltoAppGroup::makeDefaults(); });
    auto b = platform.run([] { return VeltoAppGroup::makeDefaults(); });
    EXPECT_EQ(a, platform.fallback);
    EXPECT_EQ(b, platform.fallback);
    // The fallback suite carries the name of the suite it stands in for, which lets a reader tell
    // it from the real group suite.
    EXPECT_EQ(platform.fallback->string(VeltoAppGroup::fallbackSourceSuiteKey), kGroup);
    // One open per call gives 2; trying the group suite first would have given 4.
    EXPECT_EQ(platform.opens.load(), 2);  // the group suite is not even tried
    // The missing-container line belongs to the bootstrap and comes once, whereas the unavailable
    // line is repeated for each call: 1 + 2 = 3 messages.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "App Group bootstrap missing container process=velto-tests, suite=" + kGroup,
                                  "App Group container unavailable for suite " + kGroup,
                                  "App Group container unavailable for suite " + kGroup,
                              }));
    for (const auto& r : log.records()) EXPECT_EQ(r.level, velto::rt::LogLevel::error);
}

TEST_F(AppGroupTest, AGroupSuiteThatFailsFallsBack) {
    // The container is still there, so message 0 is the bootstrap line and message 1 reports the
    // suite. The error thrown by the fake must not escape from makeDefaults.
    platform.groupOpens = false;
    LogCapture log("app-group");
    auto suite = platform.run([] { return VeltoAppGroup::makeDefaults(); });
    EXPECT_EQ(suite, platform.fallback);
    ASSERT_EQ(log.messages().size(), 2u);
    EXPECT_EQ(log.messages()[1], "Failed to create UserDefaults for App Group suite " + kGroup);
}

TEST_F(AppGroupTest, WhenNeitherSuiteOpensTheStandardDefaultsAreUsedUntouched) {
    platform.hasContainer = false;
    platform.fallbackOpens = false;
    LogCapture log("app-group");
    auto suite = platform.run([] { return VeltoAppGroup::makeDefaults(); });
    EXPECT_EQ(suite, platform.standard);
    // The fallback marker must not end up in the standard defaults.
    EXPECT_TRUE(platform.standard->keys().empty());
    EXPECT_EQ(log.messages().back(), "Failed to create fallback UserDefaults suite " + kFallback);
}

// Eight threads make five calls each, and those 40 calls together may log a single bootstrap line.
TEST_F(AppGroupTest, ConcurrentFirstCallsWriteOneBootstrapLine) {
    LogCapture log("app-group");
    std::vector<std::thread> threads;
    // Each thread gets its own copy of the environment, but the callbacks in the copies still
    // point at this one platform, which the fixture keeps alive past the joins.
    auto env = platform.environment();
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([env] {
            DependencyValues values;
            values.set<VeltoAppGroup::EnvironmentKey>(env);
            DependencyValues::withValues(values, [] {
                for (int k = 0; k < 5; ++k) VeltoAppGroup::makeDefaults();
            });
        });
    }
    // Joining comes before reading the log, so no thread can still be adding records while
    // messages() walks them.
    for (auto& t : threads) t.join();
    EXPECT_EQ(log.messages().size(), 1u);
}

// The live platform: the shared suite is a real defaults file in VELTO_DEFAULTS_DIR.
TEST(AppGroupLiveTests, TheSharedSuiteIsAPrivateFileInTheContainer) {
    TempDir folder;
    // The test creates neither of these two levels; the stat calls below show that opening the
    // suite does.
    auto container = folder.path() / "shared" / "velto";
    ::setenv("VELTO_DEFAULTS_DIR", container.c_str(), 1);
    // Clears the variable on leaving the scope, even when an ASSERT returns early, so later tests
    // don't see this folder. Being declared after folder, it is destroyed before the folder is.
    struct Unset {
        ~Unset() { ::unsetenv("VELTO_DEFAULTS_DIR"); }
    } unset;

    EXPECT_EQ(VeltoAppGroup::containerURL(), container);
    auto app = VeltoAppGroup::makeDefaults();
    auto keyboard = VeltoAppGroup::makeDefaults();  // the other side, opened anew

    VeltoSharedStore(app).setAppearanceMode("Light");
    // Written as "Light" and read back as "light": the store normalises the case between the two.
    EXPECT_EQ(VeltoSharedStore(keyboard).appearanceMode(), "light");
    // The setting went from the app's handle to the keyboard's; the command travels the opposite
    // way, so both directions are covered.
    VeltoCommandQueueStore(keyboard).enqueue(VeltoKeyboardCommand{velto::rt::Uuid::random(), 1,
                                                                  VeltoKeyboardCommandType::startSession,
                                                                  VeltoKeyboardCommandOrigin::keyboard,
                                                                  std::nullopt, std::nullopt});
    EXPECT_EQ(VeltoCommandQueueStore(app).drainAll().size(), 1u);

    auto file = container / (std::string(VeltoAppGroup::identifier) + ".sqlite3");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for anyone else. The folder below also needs the execute bit to be entered, hence
    // 0700.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(container.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // No marker means the group suite itself was opened, not the fallback.
    EXPECT_FALSE(app->contains(VeltoAppGroup::fallbackSourceSuiteKey));
}

TEST(AppGroupLiveTests, AFileInPlaceOfTheContainerMeansNone) {
    TempDir folder;
    // A regular file sits at the path where the container folder is expected. The stream below
    // lives in its own block so that it is closed, and the file written, before containerURL()
    // looks.
    auto notAFolder = folder.path() / "velto";
    { std::ofstream(notAFolder) << "x"; }
    ::setenv("VELTO_DEFAULTS_DIR", notAFolder.c_str(), 1);
    EXPECT_EQ(VeltoAppGroup::containerURL(), std::nullopt);
    ::unsetenv("VELTO_DEFAULTS_DIR");
}
