// The raw-SQLite repair of the diarization status column.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "HistoryTestSupport.h"
#include "Velto/History/HistoryStoreMigration.h"

using namespace velto;
using namespace velto::testing;

namespace {

// ASSERT_EQ returns from this helper alone, so a test whose file did not open still runs its next
// lines. The helper has to stay void for that macro to compile.
void exec(const std::filesystem::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

// Reads the column through SQLite itself, so a test sees what is in the file and not what the
// manager makes of it. NULL is turned into '<null>', which keeps it apart from a blank status and
// keeps a null pointer out of std::string.
std::vector<std::string> statuses(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(
        db,
        "SELECT IFNULL(ZDIARIZATIONSTATUS, '<null>') FROM ZTRANSCRIPTIONHISTORYITEM ORDER BY Z_PK",
        -1, &st, nullptr);
    std::vector<std::string> out;
    while (sqlite3_step(st) == SQLITE_ROW)
        out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    // The statement goes first: sqlite3_close refuses a connection that still has an unfinalized
    // one.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

}  // namespace

TEST(HistoryStoreMigrationTests, RepairsMissingAndBlankStatusesOnly) {
    HistoryFixture f;
    for (auto* text : {"a", "b", "c", "d"}) f.manager->saveTranscription(request(text));
    // The manager lets go of the store before a second connection writes to it.
    f.manager.reset();
    exec(f.storeFile(),
         "UPDATE ZTRANSCRIPTIONHISTORYITEM SET ZDIARIZATIONSTATUS = NULL WHERE Z_PK = 1;"
         "UPDATE ZTRANSCRIPTIONHISTORYITEM SET ZDIARIZATIONSTATUS = '' WHERE Z_PK = 2;"
         "UPDATE ZTRANSCRIPTIONHISTORYITEM SET ZDIARIZATIONSTATUS = '  ' WHERE Z_PK = 3;"
         "UPDATE ZTRANSCRIPTIONHISTORYITEM SET ZDIARIZATIONSTATUS = 'pending' WHERE Z_PK = 4;");

    // NULL, the empty text and the two spaces make 3 repaired rows; 'pending' is a real status and
    // is left alone.
    EXPECT_EQ(HistoryStoreMigration::repairDiarizationStatus(f.storeFile()), 3);
    EXPECT_EQ(statuses(f.storeFile()), (std::vector<std::string>{"notRequested", "notRequested",
                                                                 "notRequested", "pending"}));
    // A second run finds nothing, so the repair can be repeated without harm.
    EXPECT_EQ(HistoryStoreMigration::repairDiarizationStatus(f.storeFile()), 0);
    f.reopen();
    EXPECT_EQ(f.manager->fetchAllItems(core::HistorySortOrder::dateNewest).size(), 4u);
}

TEST(HistoryStoreMigrationTests, NothingToRepairIsNoError) {
    HistoryFixture f;
    auto missing = f.folder() / "missing.store";
    EXPECT_EQ(HistoryStoreMigration::repairDiarizationStatus(missing), 0);
    // sqlite3_open would by default create the file, so a store that is not there must be noticed
    // before it is opened.
    EXPECT_FALSE(std::filesystem::exists(missing));
    auto other = f.folder() / "other.store";
    // The table is there but lacks the status column, which counts as nothing to repair.
    exec(other, "CREATE TABLE ZTRANSCRIPTIONHISTORYITEM (Z_PK INTEGER PRIMARY KEY, ZTEXT VARCHAR)");
    EXPECT_EQ(HistoryStoreMigration::repairDiarizationStatus(other), 0);
}

TEST(HistoryStoreMigrationTests, AFileThatIsNoDatabaseFailsWithTheStatement) {
    HistoryFixture f;
    auto bad = f.folder() / "bad.store";
    // SQLite reads a file's header only when the first statement needs it, so opening this file
    // succeeds and the error names the table_info query.
    std::ofstream(bad) << std::string(4096, 'x');
    try {
        HistoryStoreMigration::repairDiarizationStatus(bad);
        FAIL() << "no error";
    } catch (const HistoryStoreMigrationError& e) {
        EXPECT_EQ(e.sql, "PRAGMA table_info(ZTRANSCRIPTIONHISTORYITEM);");
        EXPECT_NE(e.code, 0);
    }
}

TEST(HistoryStoreMigrationTests, ALockedStoreFailsAndChangesNothing) {
    HistoryFixture f;
    f.manager->saveTranscription(request("a"));
    f.manager.reset();
    exec(f.storeFile(), "UPDATE ZTRANSCRIPTIONHISTORYITEM SET ZDIARIZATIONSTATUS = NULL");
    sqlite3* holder = nullptr;
    sqlite3_open(f.storeFile().c_str(), &holder);
    // BEGIN IMMEDIATE takes the write lock at once, without a change of its own, so the repair can
    // open the store but not write to it.
    sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    EXPECT_THROW(HistoryStoreMigration::repairDiarizationStatus(f.storeFile()),
                 HistoryStoreMigrationError);
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    EXPECT_EQ(statuses(f.storeFile()), std::vector<std::string>{"<null>"});
}
