/*
 * Fills in missing diarization statuses by working on the SQLite file itself. The steps narrow
 * down: the file must exist, the table must have the status column, and at least one row must lack
 * a value; otherwise the result is 0 and no write transaction begins. One connection serves every
 * step and its guard closes it, while prepared statements are finalized by hand before that.
 */
#include "Velto/History/HistoryStoreMigration.h"

#include <sqlite3.h>

#include <optional>

#include "Velto/History/HistoryError.h"

namespace velto::HistoryStoreMigration {

namespace {

// Reads the code and message the connection holds for its latest call, so it has to run before any
// further call on that connection replaces them.
HistoryStoreMigrationError sqliteError(sqlite3* db, const std::string& sql) {
    if (!db) return {1, "SQLite operation failed", sql};
    return {sqlite3_errcode(db), sqlite3_errmsg(db), sql};
}

// Closes the connection on every way out.
struct Connection {
    sqlite3* db = nullptr;
    ~Connection() {
        // SQLite usually hands out a connection even when opening fails, so a failed open has one
        // to close too.
        if (db) sqlite3_close(db);
    }
};

}  // namespace

int repairDiarizationStatus(const std::filesystem::path& storeFile) {
    // With the error code overload a failed lookup does not throw; it counts as a missing file.
    std::error_code ec;
    if (!std::filesystem::exists(storeFile, ec)) return 0;

    Connection c;
    // Never create the file: it existed a moment ago, and a vanished store is not repaired.
    int rc = sqlite3_open_v2(storeFile.c_str(), &c.db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK || !c.db) {
        std::string reason = c.db ? sqlite3_errmsg(c.db) : "unknown";
        throw HistoryError(HistoryError::Kind::updateFailed,
                           "Failed to open history store at " + storeFile.string() + ": " + reason);
    }

    const std::string tableInfo = "PRAGMA table_info(ZTRANSCRIPTIONHISTORYITEM);";
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(c.db, tableInfo.c_str(), -1, &st, nullptr) != SQLITE_OK)
        throw sqliteError(c.db, tableInfo);
    bool found = false;
    while (sqlite3_step(st) == SQLITE_ROW) {
        auto* name = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
        if (name && std::string_view(name) == "ZDIARIZATIONSTATUS") {
            found = true;
            break;
        }
    }
    // The loop may stop midway through the rows; sqlite3_close refuses to close a connection that
    // still has an unfinalized statement.
    sqlite3_finalize(st);
    if (!found) return 0;

    // TRIM with one argument strips spaces only: of the values NULL, two spaces and 'done', the
    // first two count, giving 2.
    const std::string countSql =
        "SELECT COUNT(*) FROM ZTRANSCRIPTIONHISTORYITEM WHERE ZDIARIZATIONSTATUS IS NULL OR "
        "TRIM(ZDIARIZATIONSTATUS) = '';";
    st = nullptr;
    if (sqlite3_prepare_v2(c.db, countSql.c_str(), -1, &st, nullptr) != SQLITE_OK ||
        sqlite3_step(st) != SQLITE_ROW) {
        auto error = sqliteError(c.db, countSql);
        if (st) sqlite3_finalize(st);
        throw error;
    }
    int count = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    if (count < 1) return 0;

    // IMMEDIATE takes the write lock at once, so a competing writer makes this statement fail,
    // when there is nothing to roll back yet.
    const std::string begin = "BEGIN IMMEDIATE TRANSACTION;";
    if (sqlite3_exec(c.db, begin.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        throw sqliteError(c.db, begin);
    const std::string update =
        "UPDATE ZTRANSCRIPTIONHISTORYITEM\n"
        "SET ZDIARIZATIONSTATUS = 'notRequested'\n"
        "WHERE ZDIARIZATIONSTATUS IS NULL OR TRIM(ZDIARIZATIONSTATUS) = '';";
    const std::string commit = "COMMIT TRANSACTION;";
    for (auto* sql : {&update, &commit}) {
        if (sqlite3_exec(c.db, sql->c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            // Captured before the rollback, which would overwrite the connection's error. A failed
            // commit comes through here too, as it can leave the transaction open.
            auto error = sqliteError(c.db, *sql);
            sqlite3_exec(c.db, "ROLLBACK TRANSACTION;", nullptr, nullptr, nullptr);
            throw error;
        }
    }
    return count;
}

}  // namespace velto::HistoryStoreMigration
