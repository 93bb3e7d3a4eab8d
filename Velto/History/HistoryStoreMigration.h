#pragma once

#include <filesystem>
#include <string>

#include "runtime/Error.h"

namespace velto {

// An error of the store repair, in the domain "HistoryStoreMigration": SQLite's result code,
// its message and the statement that failed.
class HistoryStoreMigrationError : public rt::Error {
public:
    HistoryStoreMigrationError(int code, std::string message, std::string sql)
        : code(code), message(std::move(message)), sql(std::move(sql)) {}
    std::string description() const override { return message; }

    static constexpr std::string_view domain = "HistoryStoreMigration";
    int code;
    std::string message;
    std::string sql;
};

// Repairs a store file below the persistent-model layer, with SQLite directly.
namespace HistoryStoreMigration {

// Sets "notRequested" in every history row whose diarization status is NULL or blank, in one
// immediate transaction; returns the number of such rows (0 for a missing file, table or
// column). Throws HistoryError(updateFailed) when the file cannot be opened and
// HistoryStoreMigrationError when a statement fails (the transaction is rolled back).
int repairDiarizationStatus(const std::filesystem::path& storeFile);

}  // namespace HistoryStoreMigration

}  // namespace velto
