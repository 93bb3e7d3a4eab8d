#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/PreferenceStore.h"

struct sqlite3;
struct sqlite3_stmt;

namespace velto::platform {

// One SQLite connection to a defaults file (or to memory), shared by every UserDefaults of
// this process on that file. All use of the connection is serialised by one recursive mutex;
// a transaction holds it from BEGIN to COMMIT so other threads wait rather than join it.
class DefaultsDatabase : public std::enable_shared_from_this<DefaultsDatabase> {
public:
    // The database of `file` in this process, opened (and created, or recovered when corrupt)
    // on first use. `file` must be absolute.
    static std::shared_ptr<DefaultsDatabase> shared(const std::filesystem::path& file);
    static std::shared_ptr<DefaultsDatabase> memory();

    ~DefaultsDatabase();
    DefaultsDatabase(const DefaultsDatabase&) = delete;
    DefaultsDatabase& operator=(const DefaultsDatabase&) = delete;

    const std::filesystem::path& file() const { return file_; }
    const std::optional<std::filesystem::path>& recoveredFrom() const { return recoveredFrom_; }

    std::optional<rt::PreferenceValue> get(std::string_view key);
    void put(std::string_view key, const rt::PreferenceValue& value);
    void erase(std::string_view key);
    std::vector<std::string> keys();
    void transaction(const std::function<void()>& body);
    rt::Subscription observe(std::string key, rt::PreferenceStore::Observer observer);

    struct Statements;  // the prepared statements, defined in the source

private:
    DefaultsDatabase(std::filesystem::path file, sqlite3* db, std::unique_ptr<Statements> stmts);

    // Called with the mutex held: outside a transaction returns the keys to notify now,
    // inside one records them for the commit.
    std::vector<std::string> changed(std::string_view key);
    void notify(const std::vector<std::string>& keys);
    void exec(const char* sql, bool write);
    void rollbackQuietly();
    [[noreturn]] void fail(bool write, int rc);

    std::filesystem::path file_;
    std::optional<std::filesystem::path> recoveredFrom_;
    sqlite3* db_;
    std::unique_ptr<Statements> stmts_;
    std::recursive_mutex mutex_;
    int depth_ = 0;
    std::vector<std::string> pending_;
    rt::PreferenceObservers observers_;
    std::set<std::string, std::less<>> malformedReported_;  // keys whose malformed row was logged
};

}  // namespace velto::platform
