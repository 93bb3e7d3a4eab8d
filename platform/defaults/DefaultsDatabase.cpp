/*
 * Keeps typed preference values in one SQLite table and lets several owners in a process share a
 * single connection per file. `shared` looks the path up in a registry of weak pointers; on a miss
 * it creates the folder and file, opens and checks the connection, and moves a corrupt file aside
 * before starting a fresh one. Reads and writes then run cached statements under the object's
 * mutex. A write passes its key through `changed`, which either returns it for immediate
 * notification or queues it until the outermost transaction commits. Observers are called after
 * the mutex is released, and they hear writes made through this object, not those of other
 * processes.
 */
#include "platform/defaults/DefaultsDatabase.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/defaults/DefaultsError.h"
#include "runtime/Logger.h"

namespace fs = std::filesystem;

namespace velto::platform {
namespace {

// How long a write waits for another process's transaction before it gives up.
constexpr int kBusyTimeoutMs = 10000;

// Type tags of the `type` column, so a value reads back as the type it was written with.
constexpr std::string_view kBool = "bool";
constexpr std::string_view kInt64 = "int64";
constexpr std::string_view kDouble = "double";
constexpr std::string_view kText = "text";
constexpr std::string_view kBlob = "blob";
constexpr std::string_view kStringArray = "stringArray";

const rt::Logger& logger() {
    static const rt::Logger l("velto.platform", "defaults");
    return l;
}

std::string errnoText(int e) {
    return std::generic_category().message(e);
}

// Extended result codes carry the primary code in their low byte, so SQLITE_CORRUPT_INDEX (779)
// masks to 11, which is SQLITE_CORRUPT.
bool isCorruption(int rc) {
    rc &= 0xff;
    return rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT;
}

// Creates the missing folders of `folder`, each 0700 whatever the umask.
void ensureFolder(const fs::path& folder) {
    // Walks up to the nearest existing ancestor, then creates downwards. For /a/b/c with only /a
    // present, `missing` holds c, b, and the reversed loop makes b before c. Folders that already
    // exist keep their mode.
    std::vector<fs::path> missing;
    for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                throw DefaultsError::folderUnavailable(folder,
                                                       "\"" + p.string() + "\" is not a folder");
            break;
        }
        if (errno != ENOENT) throw DefaultsError::folderUnavailable(folder, errnoText(errno));
        missing.push_back(p);
        // The root is its own parent, so without this stop the walk would not end.
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;  // another process was quicker
            throw DefaultsError::folderUnavailable(folder, errnoText(errno));
        }
        // mkdir applies the umask to its mode, so the mode is set again explicitly.
        if (::chmod(it->c_str(), 0700) != 0)
            throw DefaultsError::folderUnavailable(folder, errnoText(errno));
    }
}

// Creates the file 0600 before SQLite opens it; SQLite gives its WAL and shared-memory files
// the mode of the database file.
void createFile(const fs::path& file) {
    // O_EXCL makes creation and the existence test one step: an existing file, or one another
    // process has just made, is left untouched with the mode it has.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return;
        throw DefaultsError::openFailed(file, errnoText(errno));
    }
    int rc = ::fchmod(fd, 0600);
    // close may overwrite errno, so the result of fchmod is saved first.
    int err = errno;
    ::close(fd);
    if (rc != 0) throw DefaultsError::openFailed(file, errnoText(err));
}

std::string utcStamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    // The stamp takes 16 characters plus the terminator, and it holds no character that is awkward
    // in a file name.
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

// Renames without replacing an existing file.
bool renameNoReplace(const fs::path& from, const fs::path& to) {
    // On a false return errno tells the caller why; `moveAside` relies on EEXIST to try the next
    // name.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // File systems without RENAME_NOREPLACE.
    struct stat st {};
    // lstat does not follow links, so even a dangling symbolic link counts as an existing target.
    if (::lstat(to.c_str(), &st) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::rename(from.c_str(), to.c_str()) == 0;
}

// Moves a corrupt file (and its WAL, shared-memory and journal files, which belong to it and
// must not be replayed into the fresh file) to "<file>.corrupt-<UTC timestamp>".
fs::path moveAside(const fs::path& file) {
    // Taken once, so the numbered attempts share one stamp.
    const std::string stamp = utcStamp();
    fs::path target;
    for (int n = 1;; ++n) {
        target = file;
        // The first attempt has no number, the second ends in "-2", and so on. Only a name that is
        // already taken leads to another attempt, and the hundredth one gives up.
        target += ".corrupt-" + stamp + (n > 1 ? "-" + std::to_string(n) : "");
        if (renameNoReplace(file, target)) break;
        if (errno != EEXIST || n >= 100)
            throw DefaultsError::recoveryFailed(file, errnoText(errno));
    }
    // SQLite finds these files by the database name plus a suffix, so they take the new name with
    // the same suffix and still belong to the moved database. One that does not exist is no error.
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        fs::path from = file;
        from += suffix;
        fs::path to = target;
        to += suffix;
        if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT)
            throw DefaultsError::recoveryFailed(from, errnoText(errno));
    }
    return target;
}

struct ConnectionCloser {
    // The v2 close tolerates statements that are still prepared and finishes once the last is
    // finalized. `openConnection` needs this when a later statement fails to prepare: the
    // connection is reset before the earlier statements are destroyed.
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

struct StatementFinalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Resets a cached statement when its use ends, so it never holds a read transaction open
// (which would hide other processes' later writes).
class StatementUse {
public:
    // Borrows the statement without owning it. Create it after taking the mutex, so that it is
    // destroyed, and the statement reset, before another thread can get in.
    explicit StatementUse(sqlite3_stmt* s) : s_(s) {}
    ~StatementUse() {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
    StatementUse(const StatementUse&) = delete;
    StatementUse& operator=(const StatementUse&) = delete;
    sqlite3_stmt* get() const { return s_; }

private:
    sqlite3_stmt* s_;
};

void bindText(sqlite3_stmt* s, int index, std::string_view text) {
    // An empty view may have a null pointer, which SQLite would bind as NULL, so it is replaced by
    // "". SQLITE_STATIC means SQLite keeps no copy: the text must stay alive until the statement
    // has been stepped and its bindings cleared.
    sqlite3_bind_text64(s, index, text.empty() ? "" : text.data(), text.size(), SQLITE_STATIC,
                        SQLITE_UTF8);
}

std::string columnText(sqlite3_stmt* s, int index) {
    // The text must be fetched before its length, because the fetch may convert the value and so
    // change the byte count. Passing the length keeps embedded NUL characters.
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, index));
    int n = sqlite3_column_bytes(s, index);
    return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

std::optional<rt::PreferenceValue> decodeStringArray(const std::string& text) {
    // With exceptions turned off, a parse error yields a discarded value. One element that is not
    // a string rejects the whole array, so ["a", 1] gives nothing rather than a shortened list.
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_array()) return std::nullopt;
    rt::StringArray out;
    for (auto& e : json) {
        if (!e.is_string()) return std::nullopt;
        out.push_back(e.get<std::string>());
    }
    return out;
}

// Reads (type, value) of the current row; a row whose value does not decode reads as absent
// and sets `malformed`.
std::optional<rt::PreferenceValue> decodeRow(sqlite3_stmt* s, bool& malformed) {
    // The tag decides the type, since SQLite's own storage class cannot: `true` and the integer 1
    // are both stored as the integer 1 and differ only in "bool" and "int64".
    const std::string type = columnText(s, 0);
    const int storage = sqlite3_column_type(s, 1);
    if (type == kBool) return rt::PreferenceValue(sqlite3_column_int64(s, 1) != 0);
    if (type == kInt64) return rt::PreferenceValue(std::int64_t{sqlite3_column_int64(s, 1)});
    if (type == kDouble) {
        // SQLite stores NaN as NULL.
        if (storage == SQLITE_NULL)
            return rt::PreferenceValue(std::numeric_limits<double>::quiet_NaN());
        return rt::PreferenceValue(sqlite3_column_double(s, 1));
    }
    if (type == kText) return rt::PreferenceValue(columnText(s, 1));
    if (type == kBlob) {
        auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, 1));
        int n = sqlite3_column_bytes(s, 1);
        return rt::PreferenceValue(p ? rt::Bytes(p, p + n) : rt::Bytes());
    }
    if (type == kStringArray) {
        auto v = decodeStringArray(columnText(s, 1));
        malformed = !v;
        return v;
    }
    // A row written by hand without a known tag: go by what SQLite holds.
    switch (storage) {
        case SQLITE_INTEGER:
            return rt::PreferenceValue(std::int64_t{sqlite3_column_int64(s, 1)});
        case SQLITE_FLOAT:
            return rt::PreferenceValue(sqlite3_column_double(s, 1));
        case SQLITE_TEXT:
            return rt::PreferenceValue(columnText(s, 1));
        case SQLITE_BLOB: {
            auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, 1));
            return rt::PreferenceValue(rt::Bytes(p, p + sqlite3_column_bytes(s, 1)));
        }
        default:
            // Reached by a NULL under an unknown tag, which reads as absent but leaves `malformed`
            // as it was.
            return std::nullopt;
    }
}

// A connection that passed the checks, or why there is none.
struct Opened {
    Connection db;
    bool corrupt = false;
    std::string reason;
};

}  // namespace

struct DefaultsDatabase::Statements {
    Statement get, put, erase, keys;
};

namespace {

Statement prepare(sqlite3* db, const char* sql, int& rc) {
    sqlite3_stmt* s = nullptr;
    // The persistent flag tells SQLite that the statement will be kept for a long time. On failure
    // `s` stays null and the caller has to look at `rc`.
    rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    return Statement(s);
}

// The first column of the first row of `sql` ("" without rows); `rc` is SQLITE_OK on success.
std::string firstText(sqlite3* db, const char* sql, int& rc) {
    sqlite3_stmt* raw = nullptr;
    rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
    Statement s(raw);
    if (rc != SQLITE_OK) return {};
    std::string first;
    bool seen = false;
    // Steps to the end even though just the first row is kept, so that an error on a later row
    // still reaches `rc`.
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW)
        if (!std::exchange(seen, true)) first = columnText(raw, 0);
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
    return first;
}

void setKeepFilesOnClose(sqlite3* db, bool keep) {
    // Two settings are needed: one stops the checkpoint on close, the other stops the deletion of
    // the write-ahead log.
    int flag = keep ? 1 : 0;
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, flag, nullptr);
    sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &flag);
}

// Opens a connection, checks that a file is a sound defaults file, and prepares the statements.
Opened openConnection(const std::string& name, bool isFile,
                      std::unique_ptr<DefaultsDatabase::Statements>& stmts) {
    Opened out;
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(name.c_str(), &raw,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    // SQLite usually hands out a handle even when opening fails, so it is owned before `rc` is
    // examined; the handle also supplies the error message.
    out.db.reset(raw);
    auto failed = [&](int code) {
        out.corrupt = isCorruption(code);
        // The message belongs to the connection, so it is copied before the reset closes it.
        // Without a handle the generic text for the code is used.
        out.reason = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(code);
        out.db.reset();
        return std::move(out);
    };
    auto corrupt = [&](std::string reason) {
        out.corrupt = true;
        out.reason = std::move(reason);
        out.db.reset();
        return std::move(out);
    };
    if (rc != SQLITE_OK) return failed(rc);
    // Set before the first statement, so the checks below also wait for another process instead of
    // failing at once.
    sqlite3_busy_timeout(raw, kBusyTimeoutMs);

    if (isFile) {
        // Until the file has passed the checks nothing may write to it, not even the close of
        // this connection (no checkpoint, and its write-ahead log stays), so a corrupt file is
        // moved aside exactly as it was found.
        setKeepFilesOnClose(raw, true);

        // A sound database gives the single row "ok"; otherwise the first row describes a problem
        // and becomes part of the reason. A newly created empty file passes.
        const std::string verdict = firstText(raw, "PRAGMA quick_check", rc);
        if (rc != SQLITE_OK) return failed(rc);
        if (verdict != "ok") return corrupt("integrity check failed: " + verdict);

        // A database whose `defaults` table has another shape is not a defaults file either.
        const std::string hasTable = firstText(
            raw, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'defaults'", rc);
        if (rc != SQLITE_OK) return failed(rc);
        if (hasTable == "1") {
            // LIMIT 0 reads no rows: the statement is there to make SQLite resolve the three
            // column names. A missing column gives SQLITE_ERROR, while other codes, such as a busy
            // database, must not cause the file to be moved aside.
            firstText(raw, "SELECT key, type, value FROM defaults LIMIT 0", rc);
            if (rc == SQLITE_ERROR)
                return corrupt(std::string("not a defaults file: ") + sqlite3_errmsg(raw));
            if (rc != SQLITE_OK) return failed(rc);
        }

        setKeepFilesOnClose(raw, false);
        const std::string mode = firstText(raw, "PRAGMA journal_mode=WAL", rc);
        if (rc != SQLITE_OK) return failed(rc);
        if (mode != "wal")
            logger().warning("The defaults file " + rt::privateValue(name) +
                             " stays in journal mode " + mode +
                             "; other processes may wait longer.");
        // With a write-ahead log this level does not sync at each commit: a power cut may lose the
        // latest writes but leaves the database consistent.
        firstText(raw, "PRAGMA synchronous=NORMAL", rc);
        if (rc != SQLITE_OK) return failed(rc);
    }
    // `value` has no declared type, so SQLite applies no conversion: the text "12" stays text and
    // 3.0 stays a floating-point number.
    rc = sqlite3_exec(raw,
                      "CREATE TABLE IF NOT EXISTS defaults ("
                      "key TEXT PRIMARY KEY NOT NULL, type TEXT NOT NULL, value"
                      ") WITHOUT ROWID",
                      nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return failed(rc);

    auto s = std::make_unique<DefaultsDatabase::Statements>();
    struct {
        Statement* target;
        const char* sql;
    } const sqls[] = {
        {&s->get, "SELECT type, value FROM defaults WHERE key = ?1"},
        {&s->put, "INSERT OR REPLACE INTO defaults (key, type, value) VALUES (?1, ?2, ?3)"},
        {&s->erase, "DELETE FROM defaults WHERE key = ?1"},
        {&s->keys, "SELECT key FROM defaults ORDER BY key"},
    };
    for (auto& q : sqls) {
        *q.target = prepare(raw, q.sql, rc);
        if (rc != SQLITE_OK) return failed(rc);
    }
    // Handed over only when every statement is ready, so after a failure the caller's pointer is
    // unchanged.
    stmts = std::move(s);
    return out;
}

// Held by `shared` for the whole open and recovery, so two threads asking for the same file cannot
// both open it or both move it aside.
std::mutex g_registryMutex;
std::map<std::string, std::weak_ptr<DefaultsDatabase>>& registry() {
    static std::map<std::string, std::weak_ptr<DefaultsDatabase>> r;
    return r;
}

}  // namespace

DefaultsDatabase::DefaultsDatabase(fs::path file, sqlite3* db, std::unique_ptr<Statements> stmts)
    : file_(std::move(file)), db_(db), stmts_(std::move(stmts)) {}

DefaultsDatabase::~DefaultsDatabase() {
    // Finalizes the statements while the connection they belong to is still open.
    stmts_.reset();
    sqlite3_close_v2(db_);
}

std::shared_ptr<DefaultsDatabase> DefaultsDatabase::shared(const fs::path& file) {
    std::string key;
    try {
        // Resolves symbolic links in the part of the path that exists, so two spellings of one
        // file share a connection. The file itself need not exist yet.
        key = fs::weakly_canonical(file).string();
    } catch (const fs::filesystem_error&) {
        key = file.lexically_normal().string();
    }
    std::lock_guard lock(g_registryMutex);
    auto& reg = registry();
    std::erase_if(reg, [](const auto& e) { return e.second.expired(); });
    // The last owner may let go after the sweep above, so the entry can still be dead here; a
    // failed `lock` then falls through to a fresh open.
    if (auto it = reg.find(key); it != reg.end())
        if (auto db = it->second.lock()) return db;

    ensureFolder(file.parent_path());
    createFile(file);
    std::unique_ptr<Statements> stmts;
    Opened opened = openConnection(file.string(), true, stmts);
    std::optional<fs::path> recovered;
    if (opened.corrupt) {
        // Never empty a damaged file in place: keep its bytes beside the fresh one.
        fs::path target = moveAside(file);
        logger().error("The defaults file " + rt::privateValue(file.string()) + " is corrupt (" +
                       opened.reason + "); it was moved aside to " +
                       rt::privateValue(target.string()) + " and a new file was started.");
        recovered = target;
        createFile(file);
        // Tried once more only. If the fresh file cannot be opened either, the check below throws
        // with the new reason.
        opened = openConnection(file.string(), true, stmts);
    }
    if (!opened.db) throw DefaultsError::openFailed(file, opened.reason);

    // The constructor is private, which rules out make_shared. `release` passes the handle on, and
    // from here the destructor closes it.
    std::shared_ptr<DefaultsDatabase> db(
        new DefaultsDatabase(file, opened.db.release(), std::move(stmts)));
    db->recoveredFrom_ = std::move(recovered);
    // The registry holds a weak pointer, so the connection closes with its last owner and a later
    // call opens the file again.
    reg[key] = db;
    return db;
}

std::shared_ptr<DefaultsDatabase> DefaultsDatabase::memory() {
    std::unique_ptr<Statements> stmts;
    // Each call gets a separate database that disappears with its connection. It is not
    // registered, and the file checks and journal settings are skipped.
    Opened opened = openConnection(":memory:", false, stmts);
    if (!opened.db) throw DefaultsError::openFailed(":memory:", opened.reason);
    return std::shared_ptr<DefaultsDatabase>(
        new DefaultsDatabase(":memory:", opened.db.release(), std::move(stmts)));
}

void DefaultsDatabase::fail(bool write, int rc) {
    // Reads the message of the latest call on the connection, so it must run with the mutex held
    // and before anything else uses the connection. In the callers, the statement is reset only
    // when the exception unwinds.
    std::string reason = sqlite3_errmsg(db_);
    if (reason.empty()) reason = sqlite3_errstr(rc);
    if (write) throw DefaultsError::writeFailed(file_, std::move(reason));
    throw DefaultsError::readFailed(file_, std::move(reason));
}

void DefaultsDatabase::exec(const char* sql, bool write) {
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) fail(write, rc);
}

void DefaultsDatabase::rollbackQuietly() {
    // SQLite ends the transaction itself after some errors, and autocommit is then on again. The
    // result is ignored because the caller is about to throw the original error.
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

std::optional<rt::PreferenceValue> DefaultsDatabase::get(std::string_view key) {
    std::lock_guard lock(mutex_);
    StatementUse use(stmts_->get.get());
    bindText(use.get(), 1, key);
    int rc = sqlite3_step(use.get());
    // `key` is the primary key, so there is at most one row; finishing without one means the key
    // is absent.
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) fail(false, rc);
    bool malformed = false;
    auto value = decodeRow(use.get(), malformed);
    // Read again on every access (a settings page reads its values many times a second), a
    // malformed row is reported once until this store writes the key.
    if (malformed && malformedReported_.emplace(key).second)
        logger().warning("The string array stored under " + rt::privateValue(key) +
                         " is malformed; it reads as absent.");
    return value;
}

void DefaultsDatabase::put(std::string_view key, const rt::PreferenceValue& value) {
    std::string arrayText;
    if (auto* a = std::get_if<rt::StringArray>(&value)) {
        try {
            // Encoded before the lock is taken and before anything is bound, so a refused array
            // changes nothing. `arrayText` is declared outside the block because the binding
            // points into it until `use` is destroyed.
            arrayText = nlohmann::json(*a).dump();
        } catch (const nlohmann::json::exception&) {
            throw DefaultsError::invalidValue(file_, std::string(key),
                                              "a string array holds text that is not UTF-8");
        }
    }
    std::vector<std::string> now;
    {
        std::lock_guard lock(mutex_);
        StatementUse use(stmts_->put.get());
        sqlite3_stmt* s = use.get();
        bindText(s, 1, key);
        if (auto* b = std::get_if<bool>(&value)) {
            bindText(s, 2, kBool);
            sqlite3_bind_int64(s, 3, *b ? 1 : 0);
        } else if (auto* i = std::get_if<std::int64_t>(&value)) {
            bindText(s, 2, kInt64);
            sqlite3_bind_int64(s, 3, *i);
        } else if (auto* d = std::get_if<double>(&value)) {
            bindText(s, 2, kDouble);
            // SQLite turns a bound NaN into NULL; the "double" tag lets `decodeRow` turn it back.
            sqlite3_bind_double(s, 3, *d);
        } else if (auto* t = std::get_if<std::string>(&value)) {
            bindText(s, 2, kText);
            bindText(s, 3, *t);
        } else if (auto* bytes = std::get_if<rt::Bytes>(&value)) {
            bindText(s, 2, kBlob);
            // An empty vector may have no storage, and a null blob pointer would store NULL.
            if (bytes->empty())
                sqlite3_bind_zeroblob(s, 3, 0);
            else
                sqlite3_bind_blob64(s, 3, bytes->data(), bytes->size(), SQLITE_STATIC);
        } else {
            bindText(s, 2, kStringArray);
            bindText(s, 3, arrayText);
        }
        int rc = sqlite3_step(s);
        if (rc != SQLITE_DONE) fail(true, rc);
        now = changed(key);
    }
    // Runs after the block has released the mutex, so an observer can use the store without
    // holding up other threads. Inside a transaction the list is empty. Writing an equal value
    // also notifies.
    notify(now);
}

void DefaultsDatabase::erase(std::string_view key) {
    std::vector<std::string> now;
    {
        std::lock_guard lock(mutex_);
        StatementUse use(stmts_->erase.get());
        bindText(use.get(), 1, key);
        int rc = sqlite3_step(use.get());
        if (rc != SQLITE_DONE) fail(true, rc);
        // Counts the rows the DELETE removed; erasing an absent key notifies nobody. The mutex
        // keeps another thread's write from changing the count in between.
        if (sqlite3_changes(db_) > 0) now = changed(key);
    }
    notify(now);
}

std::vector<std::string> DefaultsDatabase::keys() {
    std::lock_guard lock(mutex_);
    StatementUse use(stmts_->keys.get());
    std::vector<std::string> out;
    int rc;
    while ((rc = sqlite3_step(use.get())) == SQLITE_ROW) out.push_back(columnText(use.get(), 0));
    if (rc != SQLITE_DONE) fail(false, rc);
    return out;
}

std::vector<std::string> DefaultsDatabase::changed(std::string_view key) {
    // A write or removal replaces the bad row, so a malformed one found later under this key is
    // reported again.
    if (auto it = malformedReported_.find(key); it != malformedReported_.end())
        malformedReported_.erase(it);
    if (depth_ > 0) {
        pending_.emplace_back(key);
        return {};
    }
    return {std::string(key)};
}

void DefaultsDatabase::notify(const std::vector<std::string>& keys) {
    for (const auto& k : keys) observers_.notify(k);
}

void DefaultsDatabase::transaction(const std::function<void()>& body) {
    std::vector<std::string> toNotify;
    {
        std::lock_guard lock(mutex_);
        // The mutex is recursive and held for the whole transaction, so a depth above zero here
        // means that the same thread has come back from inside `body`.
        if (depth_ > 0) {
            // Nested: part of the outer transaction, but a throwing body undoes its own writes.
            exec("SAVEPOINT nested", true);
            // Marks where this level's keys begin. If "a" is pending and the body writes "b" and
            // "c" before throwing, the resize to 1 keeps just "a".
            const auto mark = pending_.size();
            ++depth_;
            try {
                body();
            } catch (...) {
                --depth_;
                // ROLLBACK TO undoes the writes but leaves the savepoint on the stack; RELEASE
                // then removes it.
                sqlite3_exec(db_, "ROLLBACK TO nested; RELEASE nested", nullptr, nullptr, nullptr);
                pending_.resize(mark);
                throw;
            }
            --depth_;
            exec("RELEASE nested", true);
            return;
        }

        // Takes the write lock at the start, so what the body reads cannot be changed by another
        // process before it writes. The depth goes up only once this has succeeded.
        exec("BEGIN IMMEDIATE", true);
        ++depth_;
        try {
            body();
        } catch (...) {
            --depth_;
            pending_.clear();
            rollbackQuietly();
            throw;
        }
        --depth_;
        int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) {
            pending_.clear();
            // Copied first, because the rollback would replace the connection's message.
            std::string reason = sqlite3_errmsg(db_);
            rollbackQuietly();
            throw DefaultsError::writeFailed(file_, std::move(reason));
        }
        // A key written several times is announced once, in the order of first writes: a, b, a
        // becomes a, b.
        std::set<std::string> seen;
        for (auto& k : pending_)
            if (seen.insert(k).second) toNotify.push_back(std::move(k));
        pending_.clear();
    }
    notify(toNotify);
}

rt::Subscription DefaultsDatabase::observe(std::string key,
                                           rt::PreferenceStore::Observer observer) {
    // The subscription keeps the connection (and so its observers) alive, so an observer
    // registered through a short-lived UserDefaults still hears writes through later ones.
    auto inner =
        std::make_shared<rt::Subscription>(observers_.add(std::move(key), std::move(observer)));
    // Needs the object to be owned by a shared_ptr, which both `shared` and `memory` ensure.
    return rt::Subscription([self = shared_from_this(), inner] { inner->cancel(); });
}

}  // namespace velto::platform
