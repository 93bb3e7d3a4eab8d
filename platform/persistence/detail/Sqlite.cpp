/*
 * Wraps SQLite's C interface: it opens a connection, registers the collation and SQL functions,
 * lends out prepared statements and turns result codes into SqliteError. A caller prepares SQL,
 * binds values, steps and reads columns; destroying the Statement resets it and hands it back to
 * the cache. A Statement keeps plain pointers to its Connection and to a flag in that connection's
 * cache, so it must be gone before the Connection is. The cache has no lock of its own.
 */
#include "platform/persistence/detail/Sqlite.h"

#include <sqlite3.h>

#include <array>
#include <cstring>
#include <utility>

#include "platform/persistence/TextComparison.h"

namespace velto::platform::persistence::detail {
namespace {

// Lengths are byte counts, with no terminating zero to rely on. An index built with this collation
// is sorted by its result, so a changed ordering leaves existing indexes out of order until they
// are rebuilt.
int localizedStandardCollation(void*, int lengthA, const void* a, int lengthB, const void* b) {
    auto order = localizedStandardCompare(
        std::string_view(static_cast<const char*>(a), static_cast<std::size_t>(lengthA)),
        std::string_view(static_cast<const char*>(b), static_cast<std::size_t>(lengthB)));
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

std::string_view textArgument(sqlite3_value* v) {
    // The text call comes before the byte count because it may convert the value to UTF-8, which
    // changes its length. The view borrows SQLite's memory and is good only during the function
    // call.
    auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
    return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_value_bytes(v)))
             : std::string_view();
}

// velto_contains(text, needle, caseInsensitive): 0 when either text is NULL.
void containsFunction(sqlite3_context* ctx, int, sqlite3_value** args) {
    // The answer is 0 rather than NULL so that a negated condition still holds for such rows: NOT
    // 0 is 1, while NOT NULL is NULL and would drop the row from a WHERE clause.
    if (sqlite3_value_type(args[0]) == SQLITE_NULL || sqlite3_value_type(args[1]) == SQLITE_NULL) {
        sqlite3_result_int(ctx, 0);
        return;
    }
    auto match = sqlite3_value_int(args[2]) ? TextMatch::caseInsensitive : TextMatch::caseSensitive;
    sqlite3_result_int(ctx,
                       textContains(textArgument(args[0]), textArgument(args[1]), match) ? 1 : 0);
}

// velto_fold(text): the case fold that the full-text indexes hold; NULL stays NULL. Data reads
// as UTF-8 text.
void foldFunction(sqlite3_context* ctx, int, sqlite3_value** args) {
    if (sqlite3_value_type(args[0]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    auto folded = searchFold(textArgument(args[0]));
    sqlite3_result_text(ctx, folded.data(), static_cast<int>(folded.size()), SQLITE_TRANSIENT);
}

// SQLite names a failure of the file system only by its kind ("disk I/O error", "unable to open
// database file"); the system's reason (a full disk, a read-only file system, a permission) is
// what tells the user what to do.
std::string withSystemReason(sqlite3* db, int code, std::string message) {
    // An extended result code keeps its primary kind in the low byte: SQLITE_IOERR_WRITE is 778,
    // and 778 & 0xff gives 10, SQLITE_IOERR.
    const int primary = code & 0xff;
    const int error = db ? sqlite3_system_errno(db) : 0;
    // SQLite records the system's error for these two kinds only.
    if ((primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN) && error != 0)
        message += std::string(" (") + std::strerror(error) + ")";
    return message;
}

}  // namespace

Statement::Statement(Connection& connection, sqlite3_stmt* stmt, bool* inUse, bool owned)
    : connection_(&connection), stmt_(stmt), inUse_(inUse), owned_(owned) {}

Statement::Statement(Statement&& o) noexcept
    : connection_(o.connection_),
      stmt_(std::exchange(o.stmt_, nullptr)),
      inUse_(o.inUse_),
      owned_(o.owned_) {}

Statement::~Statement() {
    if (!stmt_) return;
    // Resetting lets go of the statement's locks even when the caller stopped before the last row.
    // It leaves parameters bound, so they are cleared too; otherwise the next borrower would
    // inherit them.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    if (owned_)
        sqlite3_finalize(stmt_);
    else if (inUse_)
        *inUse_ = false;
}

void Statement::bind(int index, const Value& value) {
    int rc = std::visit(
        [&](const auto& v) -> int {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::monostate>) {
                return sqlite3_bind_null(stmt_, index);
            } else if constexpr (std::is_same_v<V, std::string>) {
                // SQLITE_TRANSIENT makes SQLite copy the bytes, so the value may go away before
                // the step.
                return sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT,
                                           SQLITE_UTF8);
            } else if constexpr (std::is_same_v<V, std::int64_t>) {
                return sqlite3_bind_int64(stmt_, index, v);
            } else if constexpr (std::is_same_v<V, double>) {
                return sqlite3_bind_double(stmt_, index, v);
            } else if constexpr (std::is_same_v<V, bool>) {
                return sqlite3_bind_int(stmt_, index, v ? 1 : 0);
            } else if constexpr (std::is_same_v<V, rt::Date>) {
                // Core Data keeps dates as seconds since 2001-01-01.
                return sqlite3_bind_double(stmt_, index, v.timeIntervalSinceReferenceDate());
            } else if constexpr (std::is_same_v<V, rt::Uuid>) {
                return sqlite3_bind_blob(stmt_, index, v.bytes().data(), 16, SQLITE_TRANSIENT);
            } else {
                // An empty blob bound from a null pointer would read back as NULL.
                if (v.empty()) return sqlite3_bind_zeroblob(stmt_, index, 0);
                return sqlite3_bind_blob64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT);
            }
        },
        value);
    if (rc != SQLITE_OK) connection_->fail(rc);
}

void Statement::bindInt64(int index, std::int64_t value) {
    if (int rc = sqlite3_bind_int64(stmt_, index, value); rc != SQLITE_OK) connection_->fail(rc);
}

void Statement::bindText(int index, std::string_view text) {
    if (int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
        rc != SQLITE_OK)
        connection_->fail(rc);
}

bool Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    connection_->fail(rc);
}

void Statement::run() {
    while (step()) {
    }
}

Value Statement::column(int index, AttributeType type) const {
    // The stored kind is read first, because SQLite leaves it undefined once a column call has
    // converted the value.
    int kind = sqlite3_column_type(stmt_, index);
    if (kind == SQLITE_NULL) return Value{};
    // Fetches the pointer before the size, since the fetch may convert the value. A null pointer
    // here means an empty blob and becomes empty Data, as NULL was handled above.
    auto blob = [&]() {
        auto* p = static_cast<const std::uint8_t*>(
            kind == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(stmt_, index))
                                : sqlite3_column_blob(stmt_, index));
        auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index));
        return p ? Data(p, p + n) : Data();
    };
    switch (type) {
        case AttributeType::text:
            return Value(columnText(index));
        case AttributeType::integer:
            return Value(std::in_place_type<std::int64_t>, sqlite3_column_int64(stmt_, index));
        case AttributeType::real:
            return Value(std::in_place_type<double>, sqlite3_column_double(stmt_, index));
        case AttributeType::boolean:
            // Read as 64 bits: a 32-bit read of 4294967296 would keep just the low half, 0, and
            // turn true into false.
            return Value(std::in_place_type<bool>, sqlite3_column_int64(stmt_, index) != 0);
        case AttributeType::date:
            return Value(
                rt::Date::fromTimeIntervalSinceReferenceDate(sqlite3_column_double(stmt_, index)));
        case AttributeType::uuid: {
            // Accepts text as well as the 16-byte blob that bind() writes. Text that does not
            // parse, or a blob of another length, reads as absent instead of throwing.
            if (kind == SQLITE_TEXT) {
                if (auto u = rt::Uuid::parse(columnText(index))) return Value(*u);
                return Value{};
            }
            auto bytes = blob();
            if (bytes.size() != 16) return Value{};
            std::array<std::uint8_t, 16> a{};
            std::memcpy(a.data(), bytes.data(), 16);
            return Value(rt::Uuid(a));
        }
        case AttributeType::data:
            return Value(blob());
    }
    return Value{};
}

std::int64_t Statement::columnInt64(int index) const {
    return sqlite3_column_int64(stmt_, index);
}

std::string Statement::columnText(int index) const {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)))
             : std::string();
}

bool Statement::columnIsNull(int index) const {
    return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

// data_version moves for commits by other connections but not for this one's own, so the count of
// rows changed here fills that gap. The pair is comparable only with earlier pairs from the same
// connection.
std::pair<std::int64_t, std::int64_t> Connection::version() {
    auto st = prepare("PRAGMA data_version");
    st.step();
    return {static_cast<std::int64_t>(sqlite3_total_changes64(db_)), st.columnInt64(0)};
}

Connection::Connection(const std::string& target, int openFlags) {
    int rc = sqlite3_open_v2(target.c_str(), &db_, openFlags, nullptr);
    if (rc != SQLITE_OK) {
        // The message is copied before the close because its text belongs to the handle. The
        // destructor does not run when a constructor throws, so the handle is closed here.
        std::string message =
            withSystemReason(db_, rc, db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw SqliteError(rc, message);
    }
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    rc = sqlite3_create_collation_v2(db_, "LOCALIZED_STANDARD", SQLITE_UTF8, nullptr,
                                     localizedStandardCollation, nullptr);
    // Each step runs only when the one before it succeeded, so rc keeps the first failure.
    // SQLITE_DETERMINISTIC promises equal results for equal arguments, which SQLite requires of
    // functions used in indexes.
    if (rc == SQLITE_OK)
        rc = sqlite3_create_function_v2(db_, "velto_contains", 3,
                                        SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                        nullptr, containsFunction, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_create_function_v2(db_, "velto_fold", 1,
                                        SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                        nullptr, foldFunction, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        std::string message = sqlite3_errmsg(db_);
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw SqliteError(rc, message);
    }
}

Connection::~Connection() {
    // Statements are finalized first, since sqlite3_close_v2 keeps the connection alive while any
    // remain.
    for (auto& [sql, cached] : cache_) sqlite3_finalize(cached.stmt);
    sqlite3_close_v2(db_);
}

// Lends the cached statement when it is free, a private one when it is busy, and otherwise
// compiles and caches a new one. Each new text adds an entry that stays until the connection
// closes, so varying values belong in parameters. Only the first statement in the text is
// compiled.
Statement Connection::prepare(const std::string& sql) {
    auto it = cache_.find(sql);
    if (it != cache_.end() && !it->second.inUse) {
        it->second.inUse = true;
        return Statement(*this, it->second.stmt, &it->second.inUse, false);
    }
    sqlite3_stmt* stmt = nullptr;
    bool cacheIt = it == cache_.end();
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                cacheIt ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
    if (rc != SQLITE_OK) fail(rc);
    if (!cacheIt)
        return Statement(*this, stmt, nullptr, true);  // the cached one is busy (nested use)
    // The entry is made after compilation succeeded, so bad SQL leaves no null statement behind.
    // Pointers to unordered_map elements survive rehashing, which keeps &cached.inUse valid as the
    // cache grows.
    auto& cached = cache_[sql];
    cached.stmt = stmt;
    cached.inUse = true;
    return Statement(*this, stmt, &cached.inUse, false);
}

void Connection::exec(const std::string& sql) {
    char* error = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        std::string message = withSystemReason(db_, rc, error ? error : sqlite3_errstr(rc));
        sqlite3_free(error);
        throw SqliteError(rc, message);
    }
}

void Connection::fail() const {
    fail(sqlite3_errcode(db_));
}

void Connection::fail(int code) const {
    // This is the message of the handle's latest call, so fail() must come right after the
    // failure, before another call on the connection replaces it.
    const char* message = sqlite3_errmsg(db_);
    throw SqliteError(code, withSystemReason(db_, code, message ? message : sqlite3_errstr(code)));
}

void rollbackQuietly(Connection& connection) {
    // Autocommit is on when no transaction is open. SQLite may already have rolled back by itself,
    // on a full disk for instance, and ROLLBACK would then be an error.
    if (sqlite3_get_autocommit(connection.handle())) return;
    try {
        connection.exec("ROLLBACK");
    } catch (const SqliteError&) {
    }
}

}  // namespace velto::platform::persistence::detail
