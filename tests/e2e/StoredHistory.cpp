/*
 * Reads the history table of a store through its own read-only SQLite connection and renders rows
 * as text for failure messages. Table and column names come from the entity description, so the
 * query follows the model. A missing store, a failed open and a failed prepare all give an empty
 * list, which callers can't tell from a store without items.
 */
#include "tests/e2e/StoredHistory.h"

#include <sqlite3.h>

#include "Velto/Models/TranscriptionHistoryItem.h"

namespace velto::e2e {

namespace fs = std::filesystem;

namespace {
std::optional<std::string> columnText(sqlite3_stmt* statement, int column) {
    // Blobs (the utterances' JSON) read as their bytes.
    auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, column));
    // SQLite gives a null pointer for SQL NULL and for a zero-length blob, so both become nullopt.
    if (!bytes) return std::nullopt;
    return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}
}  // namespace

std::vector<HistoryRow> historyRows(const fs::path& store) {
    std::vector<HistoryRow> rows;
    if (!fs::exists(store)) return rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // A failed open can still hand out a handle, which must be closed.
        sqlite3_close(db);
        return rows;
    }
    sqlite3_busy_timeout(db, 2000);
    using Keys = TranscriptionHistoryItem::Keys;
    const auto& entity = TranscriptionHistoryItem::entityDescription();
    // "SELECT " is seven characters long, so a size above 7 means a column already stands before
    // this one.
    std::string sql = "SELECT ";
    for (auto index : {Keys::text.index(), Keys::audioFilePath.index(),
                       Keys::diarizationStatus.index(), Keys::diarizedUtterancesData.index()})
        sql += (sql.size() > 7 ? ", \"" : "\"") + entity.attribute(index).columnName + "\"";
    sql += " FROM \"" + entity.tableName() + "\"";
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            HistoryRow row;
            row.text = columnText(statement, 0).value_or("");
            row.audioFilePath = columnText(statement, 1);
            row.diarizationStatus = columnText(statement, 2).value_or("");
            row.diarizedUtterances = columnText(statement, 3);
            rows.push_back(std::move(row));
        }
    }
    // The statement goes before its connection; finalizing null after a failed prepare does
    // nothing.
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

std::string describe(const std::vector<HistoryRow>& rows) {
    std::string out;
    for (const auto& row : rows)
        out += "  \"" + row.text + "\" audio " + row.audioFilePath.value_or("(none)") +
               " speakers " + row.diarizationStatus + " " +
               row.diarizedUtterances.value_or("(none)") + "\n";
    return out.empty() ? "  (no rows)\n" : out;
}

}  // namespace velto::e2e
