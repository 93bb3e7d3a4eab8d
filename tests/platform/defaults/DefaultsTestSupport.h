#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace velto::platform::test {

using velto::testing::ScopedEnv;

// Every test gets its own folder, and VELTO_DEFAULTS_DIR points into it.
class DefaultsTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path defaultsDir() const { return root_ / "defaults"; }

private:
    std::optional<velto::testing::TempDir> folder_;
    std::filesystem::path root_;
    std::optional<ScopedEnv> env_;
};

// A second SQLite connection of its own to a defaults file, as another program would open it.
class RawConnection {
public:
    explicit RawConnection(const std::filesystem::path& file);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    void exec(const std::string& sql);
    // The first column of the first row as text; absent when there is no row.
    std::optional<std::string> text(const std::string& sql);

private:
    sqlite3* db_ = nullptr;
};

std::string readFile(const std::filesystem::path& file);
void writeFile(const std::filesystem::path& file, const std::string& bytes);
unsigned modeOf(const std::filesystem::path& path);

}  // namespace velto::platform::test
