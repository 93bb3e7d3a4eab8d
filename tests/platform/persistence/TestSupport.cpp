/*
 * Opens a store file directly through SQLite and turns query results into optional strings,
 * reporting each SQLite error as a test failure instead of throwing, so a test carries on with the
 * rows read so far.
 */
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace velto::platform::persistence::testing {

RawDatabase::RawDatabase(const std::filesystem::path& file) {
    // sqlite3_open creates a missing file, so a mistyped path shows up as missing tables and not
    // as an open error.
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK)
        ADD_FAILURE() << "cannot open " << file << ": " << sqlite3_errmsg(db_);
}

RawDatabase::~RawDatabase() {
    sqlite3_close(db_);
}

void RawDatabase::exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK)
        ADD_FAILURE() << sql << ": " << error;
    // Freeing a null pointer does nothing, so success needs no separate path.
    sqlite3_free(error);
}

std::vector<std::vector<std::optional<std::string>>> RawDatabase::query(const std::string& sql) {
    std::vector<std::vector<std::optional<std::string>>> rows;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
        return rows;
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        std::vector<std::optional<std::string>> row;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            // NULL is tested first, because its text would be a null pointer, from which no string
            // can be built.
            if (sqlite3_column_type(st, i) == SQLITE_NULL)
                row.emplace_back(std::nullopt);
            else
                row.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
        }
        rows.push_back(std::move(row));
    }
    // The loop also ends on an error, which only the last result code tells from the normal end.
    if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    sqlite3_finalize(st);
    return rows;
}

std::optional<std::string> RawDatabase::scalar(const std::string& sql) {
    auto rows = query(sql);
    if (rows.empty() || rows[0].empty()) return std::nullopt;
    return rows[0][0];
}

}  // namespace velto::platform::persistence::testing
