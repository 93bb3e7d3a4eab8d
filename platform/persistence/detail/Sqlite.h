#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/persistence/Value.h"

struct sqlite3;
struct sqlite3_stmt;

namespace velto::platform::persistence::detail {

// A failure reported by SQLite: its result code and message.
class SqliteError : public std::runtime_error {
public:
    SqliteError(int code, const std::string& message) : std::runtime_error(message), code(code) {}
    int code;
};

class Connection;

// A prepared statement borrowed from a connection's cache; reset and unbound when it goes.
class Statement {
public:
    Statement(Connection& connection, sqlite3_stmt* stmt, bool* inUse, bool owned);
    ~Statement();
    Statement(Statement&& o) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement& operator=(Statement&&) = delete;

    // Parameters are numbered from 1.
    void bind(int index, const Value& value);
    void bindInt64(int index, std::int64_t value);
    void bindText(int index, std::string_view text);

    // Runs one step: true when a row is ready. Throws SqliteError.
    bool step();
    // Steps to the end, ignoring rows.
    void run();

    // Column values, numbered from 0, read as an attribute of `type` (absent for NULL).
    Value column(int index, AttributeType type) const;
    std::int64_t columnInt64(int index) const;
    std::string columnText(int index) const;
    bool columnIsNull(int index) const;

private:
    Connection* connection_;
    sqlite3_stmt* stmt_;
    bool* inUse_;
    bool owned_;
};

// One SQLite connection with the settings and functions the store relies on: a busy timeout,
// full synchronous commits, the LOCALIZED_STANDARD collation and velto_contains().
class Connection {
public:
    // Throws SqliteError when the database cannot be opened.
    Connection(const std::string& target, int openFlags);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // A statement from the cache (prepared on first use).
    Statement prepare(const std::string& sql);
    // Runs fixed SQL text that takes no values (transaction control, pragmas, DDL).
    void exec(const std::string& sql);

    // Moves whenever the database may have changed: by this connection's writes, or by another
    // connection's commits.
    std::pair<std::int64_t, std::int64_t> version();

    sqlite3* handle() const { return db_; }
    [[noreturn]] void fail() const;
    [[noreturn]] void fail(int code) const;

private:
    struct Cached {
        sqlite3_stmt* stmt = nullptr;
        bool inUse = false;
    };
    sqlite3* db_ = nullptr;
    std::unordered_map<std::string, Cached> cache_;
};

// Rolls back the open transaction; a failure to do so is ignored because the caller is already
// reporting the failure that made it roll back.
void rollbackQuietly(Connection& connection);

inline constexpr int kBusyTimeoutMs = 5000;

}  // namespace velto::platform::persistence::detail
