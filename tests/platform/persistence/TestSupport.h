#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"

struct sqlite3;

namespace velto::platform::persistence::testing {

using velto::testing::TempDir;

// A plain SQLite connection to a store file, as an outside tool would open it.
class RawDatabase {
public:
    explicit RawDatabase(const std::filesystem::path& file);
    ~RawDatabase();
    RawDatabase(const RawDatabase&) = delete;
    RawDatabase& operator=(const RawDatabase&) = delete;

    // Runs SQL text; fails the test on an error.
    void exec(const std::string& sql);
    // The rows of a query, each column as text (NULL as std::nullopt).
    std::vector<std::vector<std::optional<std::string>>> query(const std::string& sql);
    std::optional<std::string> scalar(const std::string& sql);
    sqlite3* handle() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

}  // namespace velto::platform::persistence::testing
