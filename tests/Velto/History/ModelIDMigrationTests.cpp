// The launch migrations and their flags, on a real store file and in-memory user defaults.
#include <gtest/gtest.h>

#include <fstream>

#include "HistoryTestSupport.h"
#include "Velto/History/ModelIDMigration.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/support/SettingsOnASmallDisk.h"

using namespace velto;
using namespace velto::testing;
using K = TranscriptionHistoryItem::Keys;

// Runs the launch migrations on a real store file and in-memory defaults, and checks the
// selection, flags, history rows and failure record they leave. The tests share one environment:
// they shape its input through the defaults, the manager's context or a file at a store path, call
// run, and read the results back from the same places. A run that throws is handed to
// recordFailure, whose count lives in the defaults and so carries over to the next attempt.
class ModelIDMigrationTest : public ::testing::Test {
protected:
    ModelIDMigrationTest() {
        env.defaults = defaults;
        // The manager is looked up on each call, so the environment follows the fixture if it
        // replaces its manager.
        env.history = [this]() -> HistoryManager& { return *f.manager; };
        // The first path is the manager's own store; the second does not exist unless a test
        // writes it.
        env.storeFiles = {f.storeFile(), f.folder() / "Velto.store"};
    }
    // A flag that was never set reads as false; a stored value that is not a bool makes std::get
    // throw.
    bool flag(const char* key) {
        auto v = defaults->object(key);
        return v && std::get<bool>(*v);
    }
    HistoryFixture f;
    std::shared_ptr<platform::UserDefaults> defaults = platform::UserDefaults::inMemory();
    ModelIDMigration::Environment env;
};

TEST_F(ModelIDMigrationTest, FirstLaunchSetsEveryFlagAndAStoredCanonicalSelection) {
    // A missing selection and "parakeet:small" both end at the local default, while a bare known
    // name only gains its prefix: "nova-3" becomes "cloud/nova-3".
    struct Case {
        std::optional<std::string> stored;
        std::string expected;
    } cases[] = {
        {std::nullopt, "local/parakeet-tdt-0.6b-v2"},
        {"parakeet-tdt-0.6b-v2", "local/parakeet-tdt-0.6b-v2"},
        {"parakeet:small", "local/parakeet-tdt-0.6b-v2"},
        {"nova-3", "cloud/nova-3"},
    };
    for (auto& c : cases) {
        // Removing the flags along with the selection makes each case a first launch again,
        // although all cases share one defaults object.
        for (auto& key : defaults->keys()) defaults->remove(key);
        if (c.stored) defaults->set("selectedModelID", *c.stored);
        EXPECT_EQ(ModelIDMigration::run(env), c.expected);
        EXPECT_EQ(std::get<std::string>(*defaults->object("selectedModelID")), c.expected);
        for (auto* key :
             {"didRunModelIDMigrationV1", "didRunHistoryStoreMigrationV2",
              "didRunHistoryModelIDMigrationV3", "didRunHistoryDeduplicationMigrationV4"})
            EXPECT_TRUE(flag(key)) << key;
    }
    // Looking for the second store must not create it.
    EXPECT_FALSE(std::filesystem::exists(f.folder() / "Velto.store"));
}

TEST_F(ModelIDMigrationTest, HistoryStepsRunOnceAndLaterLaunchesOnlyTidyTheSelection) {
    auto id = rt::Uuid::random();
    // Two rows under one id give the deduplication something to fold, and their bare model id
    // gives the id migration something to rewrite.
    for (int i = 0; i < 2; ++i) {
        auto r = std::make_shared<TranscriptionHistoryItem>();
        r->set(K::id, id);
        r->set(K::text, "dup");
        r->set(K::modelId, std::string("parakeet-tdt-0.6b-v2"));
        r->set(K::modelProvider, "parakeet");
        f.manager->modelContext().insert(r);
    }
    f.manager->modelContext().save();
    ModelIDMigration::run(env);
    auto rows = f.manager->fetchItemsMatchingID(id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]->modelId(), "local/parakeet-tdt-0.6b-v2");

    // The flags are set by now, yet the padded selection must still be trimmed, both in the
    // returned value and in the defaults.
    defaults->set("selectedModelID", "  cloud/nova-3 ");
    EXPECT_EQ(ModelIDMigration::run(env), "cloud/nova-3");
    EXPECT_EQ(std::get<std::string>(*defaults->object("selectedModelID")), "cloud/nova-3");
}

TEST_F(ModelIDMigrationTest, FailedRunsAreCountedAndTheNextSuccessClearsThem) {
    auto bad = f.folder() / "Velto.store";
    // The file sits at the second store path, so the store step meets it and throws.
    std::ofstream(bad) << std::string(4096, 'x');
    defaults->set("selectedModelID", "nova-3");
    for (std::int64_t expected : {1, 2}) {
        try {
            ModelIDMigration::run(env);
            FAIL() << "the repair of a file that is no database must fail";
        } catch (const std::exception& e) {
            auto snapshot = ModelIDMigration::recordFailure("app_launch", e, env);
            EXPECT_EQ(snapshot.count, expected);
            EXPECT_EQ(snapshot.phase, "app_launch");
        }
    }
    // The failed step's flag stays unset, which is what lets the next run try it again.
    EXPECT_FALSE(flag("didRunHistoryStoreMigrationV2"));
    EXPECT_EQ(std::get<std::string>(*defaults->object("selectedModelID")), "nova-3");
    // The canonical selection can be had without a successful run, while the stored value is still
    // the bare "nova-3".
    EXPECT_EQ(ModelIDMigration::canonicalSelectedModelID(env), "cloud/nova-3");

    std::filesystem::remove(bad);
    EXPECT_EQ(ModelIDMigration::run(env), "cloud/nova-3");
    for (auto* key : {"pendingMigrationFailureCountV2", "pendingMigrationFailureReasonV2",
                      "pendingMigrationFailurePhaseV2", "pendingMigrationFailureDateV2"})
        EXPECT_FALSE(defaults->object(key)) << key;
}

// The failure's record is a note for the next launch: a settings file that cannot take it (a full
// disk, where the run itself failed) goes without it, and the launch goes on with the selection.
TEST_F(ModelIDMigrationTest, AFailureThatCannotBeRecordedStillGivesItsSnapshot) {
    SettingsOnASmallDisk disk;
    if (!disk.mounted()) GTEST_SKIP() << disk.reason();
    env.defaults = disk.settings;
    env.defaults->set("selectedModelID", std::string("nova-3"));
    // The disk is filled only after the selection is stored, so the run fails on its own writes
    // and not for want of a selection.
    disk.fill();
    try {
        ModelIDMigration::run(env);
        FAIL() << "the migration's flags were written to a full disk";
    } catch (const std::exception& e) {
        // Kept optional so that a throwing recordFailure shows up as failed expectations below,
        // not as a read of an empty snapshot.
        std::optional<ModelIDMigration::FailureSnapshot> snapshot;
        EXPECT_NO_THROW(snapshot = ModelIDMigration::recordFailure("app_launch", e, env));
        EXPECT_EQ(snapshot ? snapshot->count : 0, 1);
        EXPECT_EQ(snapshot ? snapshot->reason : "", rt::describe(e));
    }
    EXPECT_EQ(ModelIDMigration::canonicalSelectedModelID(env), "cloud/nova-3");
    EXPECT_TRUE(disk.emptiedAndWhole());
    // The same settings now take the flags, and the selection stored before the disk filled is
    // still there.
    EXPECT_EQ(ModelIDMigration::run(env), "cloud/nova-3");
}
