/*
 * Gives the defaults tests a private folder and a view of stored data from outside the store under
 * test. The fixture sets the folder and the environment before a test body runs, so stores opened
 * by name land there. RawConnection then reads or changes such a file in plain SQL, and the free
 * functions handle its bytes and mode on disk.
 */
#include "DefaultsTestSupport.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fs = std::filesystem;

namespace velto::platform::test {

void DefaultsTest::SetUp() {
    folder_.emplace("velto-defaults-");
    root_ = folder_->path();
    env_.emplace("VELTO_DEFAULTS_DIR", defaultsDir().string());
}

void DefaultsTest::TearDown() {
    // Ends the override before the folder, so the variable never names a folder that is already
    // gone.
    env_.reset();
    folder_.reset();
}

RawConnection::RawConnection(const fs::path& file) {
    // SQLITE_OPEN_CREATE is left out, so a missing file is an error and something else must create
    // it first.
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        throw std::runtime_error("cannot open " + file.string());
    sqlite3_busy_timeout(db_, 10000);
}

RawConnection::~RawConnection() {
    sqlite3_close_v2(db_);
}

void RawConnection::exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string message = err ? err : "?";
        sqlite3_free(err);
        throw std::runtime_error(sql + ": " + message);
    }
}

std::optional<std::string> RawConnection::text(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
        throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
    std::optional<std::string> out;
    if (sqlite3_step(s) == SQLITE_ROW) {
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        // A NULL column gives an empty string, while no row gives nullopt. The byte count keeps
        // text that follows an embedded NUL.
        out = p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, 0))) : "";
    }
    sqlite3_finalize(s);
    return out;
}

std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

unsigned modeOf(const fs::path& path) {
    struct stat st {};
    // A path that cannot be examined gives 0, which matches none of the modes the tests expect.
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

}  // namespace velto::platform::test
