// A failed or interrupted save leaves the last saved state; an outside repair with raw SQL works
// on a store the layer wrote.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "TestModels.h"
#include "TestSupport.h"
#include "platform/persistence/PersistenceError.h"
#include "tests/support/SmallFileSystem.h"

// Drives the persistence layer into failing saves, failing opens and a killed process; what a
// broken save left behind is read back through a fresh container. The crash case takes two
// processes: the parent starts this same binary again, filtered to the child test, and the child
// reports its progress as single bytes on a pipe. An environment variable holding the store path
// is what turns the child test on. The repair helper goes straight to SQLite and shares nothing
// with the layer except the file.
extern char** environ;

using namespace velto;
using namespace velto::platform::persistence;
using namespace velto::platform::persistence::testing;

namespace {

// Set by the parent for the child alone; when it is unset, the child test skips itself.
const char* const kCrashStoreVariable = "VELTO_PERSISTENCE_CRASH_STORE";
// The parent's dup2 puts the pipe's write end on this number, so the child needs no message
// telling it which descriptor to use.
constexpr int kMarkerFd = 3;

std::vector<std::string> titlesIn(ModelContext& context) {
    std::vector<std::string> out;
    for (auto& s :
         context.fetch(FetchDescriptor<Sample>{.sortBy = {SortDescriptor(Sample::Keys::title)}}))
        out.push_back(s->title());
    return out;
}

// The diarization-status repair, exactly as an outside tool runs it on a store file.
int repairDiarizationStatus(const std::filesystem::path& file) {
    // The result is the number of rows found in need of repair, 0 if the table or column is absent
    // or no row needs it, and -1 after recording a test failure. Each way out closes the
    // connection.
    sqlite3* db = nullptr;
    // sqlite3_open can hand back a handle even when it fails, so the message is read from it and
    // it still has to be closed.
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
        ADD_FAILURE() << "open: " << sqlite3_errmsg(db);
        sqlite3_close(db);
        return -1;
    }
    // The message is read before the close, which ends the life of db. Statements must be
    // finalized before this is called, because sqlite3_close refuses with SQLITE_BUSY while one is
    // open.
    auto fail = [&](const char* sql) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db) << " (" << sqlite3_errcode(db) << ")";
        sqlite3_close(db);
        return -1;
    };
    const std::string tableInfo =
        std::string("PRAGMA table_info(") + "ZTRANSCRIPTIONHISTORYITEM" + ");";
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, tableInfo.c_str(), -1, &st, nullptr) != SQLITE_OK)
        return fail(tableInfo.c_str());
    bool hasColumn = false;
    while (sqlite3_step(st) == SQLITE_ROW) {
        auto* name = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
        if (name && std::string(name) == "ZDIARIZATIONSTATUS") {
            hasColumn = true;
            break;
        }
    }
    sqlite3_finalize(st);
    if (!hasColumn) {
        sqlite3_close(db);
        return 0;
    }
    // TRIM of NULL is NULL and equals nothing, so NULL needs its own test. TRIM turns '  ' into
    // '', which brings blanks and empty text under one condition.
    const char* count =
        "SELECT COUNT(*) FROM ZTRANSCRIPTIONHISTORYITEM WHERE ZDIARIZATIONSTATUS IS NULL OR "
        "TRIM(ZDIARIZATIONSTATUS) = '';";
    if (sqlite3_prepare_v2(db, count, -1, &st, nullptr) != SQLITE_OK ||
        sqlite3_step(st) != SQLITE_ROW) {
        // After a failed prepare st is null and this does nothing; after a failed step it frees
        // the statement so that fail can close the connection.
        sqlite3_finalize(st);
        return fail(count);
    }
    int n = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    if (n < 1) {
        sqlite3_close(db);
        return 0;
    }
    // IMMEDIATE takes the write lock here rather than at the first write, so a competing writer
    // shows up before any row is touched.
    if (sqlite3_exec(db, "BEGIN IMMEDIATE TRANSACTION;", nullptr, nullptr, nullptr) != SQLITE_OK)
        return fail("BEGIN IMMEDIATE TRANSACTION;");
    const char* update =
        "UPDATE ZTRANSCRIPTIONHISTORYITEM\nSET ZDIARIZATIONSTATUS = 'notRequested'\n"
        "WHERE ZDIARIZATIONSTATUS IS NULL OR TRIM(ZDIARIZATIONSTATUS) = '';";
    if (sqlite3_exec(db, update, nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_exec(db, "ROLLBACK TRANSACTION;", nullptr, nullptr, nullptr);
        return fail(update);
    }
    if (sqlite3_exec(db, "COMMIT TRANSACTION;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_exec(db, "ROLLBACK TRANSACTION;", nullptr, nullptr, nullptr);
        return fail("COMMIT TRANSACTION;");
    }
    sqlite3_close(db);
    return n;
}

// In the crash child: every connection gets a commit hook that, once armed, reports that a
// commit is under way and then waits to be killed.
std::atomic<bool> g_blockCommits{false};

// SQLite calls this on the committing thread before the commit is written, so waiting here holds
// the transaction open. Returning 0 lets the commit go on; a nonzero result would turn it into a
// rollback.
int blockingCommitHook(void*) {
    if (g_blockCommits.load()) {
        (void)!::write(kMarkerFd, "C", 1);
        for (;;) ::pause();
    }
    return 0;
}

// Has the signature of an extension entry point, which SQLite calls for each new connection. That
// is how the hook reaches connections the layer opens by itself.
int installCommitHook(sqlite3* db, const char**, const struct sqlite3_api_routines*) {
    sqlite3_commit_hook(db, blockingCommitHook, nullptr);
    return SQLITE_OK;
}

}  // namespace

// RAISE(ABORT) undoes just the refused statement and leaves an open transaction open, so the other
// writes of the failing save stay out of the file only if the save as a whole is rolled back.
TEST(DurabilityTests, AFailedSaveLeavesTheLastSavedStateAndKeepsTheChanges) {
    TempDir folder;
    auto file = folder / "Velto.store";
    ModelContainer container(testSchema(), ModelConfiguration::file("Velto", file));
    ModelContext context(container);
    for (auto* t : {"a", "b", "c"}) context.insert(Sample::make(t));
    context.save();
    {
        // An outside trigger makes one insert fail halfway through the next save.
        RawDatabase raw(file);
        raw.exec(
            "CREATE TRIGGER poison BEFORE INSERT ON ZSAMPLE WHEN NEW.ZTITLE = 'poison' "
            "BEGIN SELECT RAISE(ABORT, 'poisoned row'); END;");
    }
    auto rows =
        context.fetch(FetchDescriptor<Sample>{.sortBy = {SortDescriptor(Sample::Keys::title)}});
    // Sorted by title, rows[0] is "a" and rows[1] is "b"; "c" is left alone.
    rows[0]->set(Sample::Keys::title, "a changed");
    context.deleteModel(rows[1]);
    context.insert(Sample::make("d"));
    auto poison = Sample::make("poison");
    context.insert(poison);
    context.insert(Sample::make("e"));

    try {
        context.save();
        FAIL() << "the save went through";
    } catch (const PersistenceError& e) {
        EXPECT_EQ(e.kind, PersistenceError::Kind::saveFailed);
        EXPECT_NE(e.description().find("poisoned row"), std::string::npos) << e.description();
    }
    ModelContainer other(testSchema(), ModelConfiguration::file("Velto", file));
    ModelContext reader(other);
    EXPECT_EQ(titlesIn(reader), (std::vector<std::string>{"a", "b", "c"}));
    // What could not be saved must stay pending in the context, ready for the next attempt.
    EXPECT_TRUE(context.hasChanges());
    EXPECT_TRUE(rows[1]->isDeleted());
    EXPECT_EQ(rows[0]->title(), "a changed");

    // The same changes save once the bad row is gone; keys handed out in the failed attempt
    // were rolled back with it.
    context.deleteModel(poison);
    context.save();
    EXPECT_EQ(titlesIn(reader), (std::vector<std::string>{"a changed", "c", "d", "e"}));
    RawDatabase raw(file);
    // "a", "b" and "c" took keys 1 to 3, so "d" and "e" must get 4 and 5. Keys used up by the
    // failed attempt would push the maximum above 5.
    EXPECT_EQ(raw.scalar("SELECT MAX(Z_PK) FROM ZSAMPLE"), "5");
}

// Only a file that is no store of ours is unreadable; a disk that cannot take a write now says
// nothing of the file, and its reason is named.
TEST(DurabilityTests, AnOpeningFailureTellsADamagedFileFromAFullDisk) {
    TempDir folder;
    velto::testing::SmallFileSystem disk(folder / "small", "1m");
    if (!disk.mounted()) GTEST_SKIP() << disk.reason();
    // The store is made while the disk still has room; the second case then opens this existing
    // file.
    const auto store = disk.path() / "Velto.store";
    { ModelContainer made(testSchema(), ModelConfiguration::file("Velto", store)); }
    struct Case {
        const char* name;
        std::filesystem::path file;
        std::function<void()> setup;
        bool unreadable;
        std::string named;
    };
    // The order matters: the text file needs room for its 8192 bytes, so it is written before the
    // case that fills the disk.
    const std::vector<Case> cases{
        {"text that is no database", disk.path() / "text.store",
         [&] { std::ofstream(disk.path() / "text.store") << std::string(8192, 'x'); }, true,
         "file is not a database"},
        {"a store on a full disk", store, [&] { disk.fill(); }, false, std::strerror(ENOSPC)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup();
        try {
            ModelContainer opened(testSchema(), ModelConfiguration::file("Velto", c.file));
            ADD_FAILURE() << "it opened";
        } catch (const PersistenceError& e) {
            EXPECT_EQ(e.kind, PersistenceError::Kind::openFailed);
            // The kind is openFailed both times, so isUnreadableStore is what has to tell the two
            // failures apart.
            EXPECT_EQ(isUnreadableStore(e), c.unreadable) << e.description();
            EXPECT_NE(e.description().find(c.named), std::string::npos) << e.description();
        }
    }
}

// Runs only as the child of the next test.
TEST(DurabilityCrashChild, SavesThenDiesInTheMiddleOfASave) {
    const char* store = std::getenv(kCrashStoreVariable);
    if (!store) GTEST_SKIP() << "runs only as the child of CrashMidSaveLeavesTheLastSavedState";
    // Must come before the container is made, because an automatic extension applies to
    // connections opened after it was registered.
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(installCommitHook));
    ModelContainer container(testSchema(), ModelConfiguration::file("Velto", store));
    ModelContext context(container);
    for (int i = 0; i < 100; ++i) context.insert(Sample::make("first " + std::to_string(i)));
    // g_blockCommits is still false, so this commit passes the hook. These 100 rows are the state
    // the parent expects to find.
    context.save();
    (void)!::write(kMarkerFd, "S", 1);
    // A save large enough to spill pages into the WAL before its commit.
    for (int i = 0; i < 5000; ++i) {
        auto s = Sample::make("second " + std::to_string(i));
        // 5000 payloads of 1024 bytes put about 5 MB into one transaction.
        s->set(Sample::Keys::payload, Data(1024, static_cast<std::uint8_t>(i)));
        context.insert(s);
    }
    g_blockCommits = true;
    // Does not return when the hook works: the hook writes "C" and pauses until the parent's
    // SIGKILL.
    context.save();
    FAIL() << "the commit hook did not stop the save";
}

TEST(DurabilityTests, CrashMidSaveLeavesTheLastSavedState) {
    TempDir folder;
    auto file = folder / "Velto.store";
    int markers[2];
    ASSERT_EQ(::pipe(markers), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the order they were added. The read end may itself be descriptor 3, so
    // it is closed before the dup2; the other way round, the close would take away the marker
    // descriptor.
    posix_spawn_file_actions_addclose(&actions, markers[0]);
    posix_spawn_file_actions_adddup2(&actions, markers[1], kMarkerFd);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(std::string(kCrashStoreVariable) + "=" + file.string());
    // Pointers are taken once env is complete, since growing it could move the strings. The null
    // entry marks the end of the list.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=DurabilityCrashChild.*";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, self.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(markers[1]);

    // "S": the first save is done; "C": the second save is committing. Then kill it there.
    auto walSize = [&] {
        std::error_code ec;
        auto size = std::filesystem::file_size(file.string() + "-wal", ec);
        return ec ? 0 : size;
    };
    std::string seen;
    std::uintmax_t walAfterFirstSave = 0, walWhenKilled = 0;
    char c;
    // The parent has closed its own copy of the write end, so if the child dies early this read
    // returns 0 instead of waiting, and seen stays shorter than "SC".
    while (seen.size() < 2 && ::read(markers[0], &c, 1) == 1) {
        seen.push_back(c);
        (c == 'S' ? walAfterFirstSave : walWhenKilled) = walSize();
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(markers[0]);
    ASSERT_EQ(seen, "SC") << "the child ended before it was killed mid-save";
    ASSERT_TRUE(WIFSIGNALED(status));
    // Part of the interrupted save had already reached the WAL, without its commit record.
    EXPECT_GT(walWhenKilled, walAfterFirstSave);

    // Opening the store again is what recovers it: SQLite disregards WAL frames that no commit
    // record follows.
    ModelContainer container(testSchema(), ModelConfiguration::file("Velto", file));
    ModelContext context(container);
    EXPECT_EQ(context.fetchCount<Sample>(), 100u);
    EXPECT_EQ(context.fetchCount(FetchDescriptor<Sample>{
                  .predicate = Predicate::contains(Sample::Keys::title, "second")}),
              0u);
    RawDatabase raw(file);
    EXPECT_EQ(raw.scalar("PRAGMA integrity_check;"), "ok");
    context.insert(Sample::make("after the crash"));
    context.save();
    EXPECT_EQ(context.fetchCount<Sample>(), 101u);
}

TEST(DurabilityTests, RawRepairOfTheDiarizationStatusColumnWorksOnOurStore) {
    using K = HistoryItem::Keys;
    TempDir folder;
    auto file = folder / "default.store";
    ModelContainer container(testSchema(), ModelConfiguration::file("Velto", file));
    ModelContext context(container);
    struct Row {
        const char* text;
        std::optional<std::string> status;  // std::nullopt: NULL written by an older version
    } rows[] = {{"null", std::nullopt},
                {"empty", ""},
                {"spaces", "  "},
                {"pending", "pending"},
                {"ready", "ready"}};
    for (auto& r : rows) {
        auto item = HistoryItem::make(r.text, 1);
        // The row without a status is saved with a placeholder text, which the raw UPDATE below
        // turns into NULL.
        item->set(K::diarizationStatus, r.status.value_or("to be nulled"));
        context.insert(item);
    }
    context.save();
    RawDatabase(file).exec(
        "UPDATE ZTRANSCRIPTIONHISTORYITEM SET ZDIARIZATIONSTATUS = NULL WHERE ZTEXT = 'null'");

    auto status = [&](const char* text) {
        // Fetches anew on each call, because the repair changes rows without the context taking
        // part.
        auto found = context.fetch(
            FetchDescriptor<HistoryItem>{.predicate = Predicate::equal(K::text, text)});
        return found.empty() ? std::string("<missing>") : found[0]->get(K::diarizationStatus);
    };
    // Before the repair a NULL reads as the declared default; blanks read as they are.
    EXPECT_EQ(status("null"), "notRequested");
    EXPECT_EQ(status("spaces"), "  ");

    // The repair runs while the store is open in this process, as it does at launch.
    EXPECT_EQ(repairDiarizationStatus(file), 3);
    for (auto* t : {"null", "empty", "spaces"}) EXPECT_EQ(status(t), "notRequested") << t;
    EXPECT_EQ(status("pending"), "pending");
    EXPECT_EQ(status("ready"), "ready");
    EXPECT_EQ(repairDiarizationStatus(file), 0);
    RawDatabase raw(file);
    // The layer reads NULL as "notRequested", so status() cannot tell a repaired row from one
    // still NULL. The raw count can.
    EXPECT_EQ(
        raw.scalar(
            "SELECT COUNT(*) FROM ZTRANSCRIPTIONHISTORYITEM WHERE ZDIARIZATIONSTATUS IS NULL"),
        "0");

    // The layer keeps working on the repaired file.
    auto item = context.fetch(
        FetchDescriptor<HistoryItem>{.predicate = Predicate::equal(K::text, "empty")})[0];
    item->set(K::isFavorite, true);
    context.save();
    EXPECT_EQ(raw.scalar("SELECT ZISFAVORITE FROM ZTRANSCRIPTIONHISTORYITEM WHERE ZTEXT = 'empty'"),
              "1");
}
