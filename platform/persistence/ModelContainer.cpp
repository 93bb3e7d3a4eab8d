/*
 * Opens a model store in SQLite, creating it or migrating it to fit a schema, and then serves
 * connections, ready-made SQL per entity and save notices from the shared ContainerState. The
 * ModelContainer constructor chooses the target (a private file or a named memory database), opens
 * the keeper connection and runs prepareStore, which does the table work in one transaction. There
 * each entity gets its number, its table, indexes and text search are brought in line, and its
 * EntityStore is added. A JSON description of the schema goes into Z_METADATA, where the next
 * opening reads which attribute types were stored. Target, flags and stores are set during
 * construction and only read afterwards in this code, while the observers are guarded by
 * observersMutex.
 */
#include "platform/persistence/ModelContainer.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "platform/persistence/PersistenceError.h"
#include "platform/persistence/detail/ContainerState.h"
#include "platform/persistence/detail/Query.h"
#include "runtime/Json.h"

namespace velto::platform::persistence {
namespace detail {
namespace {

using Kind = PersistenceError::Kind;

// The folders of a store that do not exist yet, made for this user alone (0700 whatever the
// umask). Folders that exist are left as they are.
void createPrivateFolders(const std::filesystem::path& folder) {
    // A failed check counts as "not a directory", so the error shows up at mkdir below. An empty
    // path, the parent of a bare file name, needs no folder.
    std::error_code ec;
    if (folder.empty() || std::filesystem::is_directory(folder, ec)) return;
    // Parents come first, since mkdir makes one level only. The root is its own parent, so the
    // comparison ends the recursion there.
    if (folder.has_parent_path() && folder.parent_path() != folder)
        createPrivateFolders(folder.parent_path());
    // The umask can take bits away from mkdir's mode, hence the chmod. EEXIST is accepted because
    // another process may have made the folder since the check above.
    if (::mkdir(folder.c_str(), 0700) == 0)
        ::chmod(folder.c_str(), 0700);
    else if (errno != EEXIST)
        throw PersistenceError(Kind::openFailed, "cannot create the folder " + folder.string() +
                                                     ": " + std::generic_category().message(errno));
}

// The store file is this user's alone (0600), created so before SQLite opens it: SQLite gives
// its write-ahead log and shared-memory files the mode of the database file. A store and
// journals left readable to others by an earlier version are closed too.
void makeStoreFilesPrivate(const std::filesystem::path& file) {
    // O_EXCL makes exactly one opener the creator and turns an existing file, or a symbolic link
    // at that path, into EEXIST. The empty file left here is a valid empty database to SQLite.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        ::fchmod(fd, 0600);
        ::close(fd);
        return;
    }
    if (errno != EEXIST)
        throw PersistenceError(Kind::openFailed, "cannot create " + file.string() + ": " +
                                                     std::generic_category().message(errno));
    // The empty suffix stands for the store file itself. It and its journals are handled alike,
    // and one that does not exist is passed over when lstat fails.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        auto path = file.string() + suffix;
        struct stat st {};
        // lstat does not follow links, so a symbolic link fails the S_ISREG test and its target
        // keeps its mode. Only the owner's bits survive: 0644 & 0077 is 0044, not zero, so the
        // file becomes 0644 & 0700 = 0600.
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0077) != 0)
            ::chmod(path.c_str(), st.st_mode & 0700);
    }
}

// Column types as Core Data declares them.
const char* columnType(AttributeType type) {
    // The names must stay in upper case, because prepareEntity compares them with the upper-cased
    // type of an existing column. Integer and boolean share a name, as do uuid and data, so a
    // column's type alone cannot tell those pairs apart.
    switch (type) {
        case AttributeType::text:
            return "VARCHAR";
        case AttributeType::integer:
            return "INTEGER";
        case AttributeType::real:
            return "FLOAT";
        case AttributeType::boolean:
            return "INTEGER";
        case AttributeType::date:
            return "TIMESTAMP";
        case AttributeType::uuid:
            return "BLOB";
        case AttributeType::data:
            return "BLOB";
    }
    return "BLOB";
}

// Finds the type by comparing with attributeTypeName for each listed type, so a new AttributeType
// has to be added to this list too. An unknown name gives nullopt, which recordedTypes treats as
// nothing recorded.
std::optional<AttributeType> attributeTypeNamed(std::string_view name) {
    for (auto t :
         {AttributeType::text, AttributeType::integer, AttributeType::real, AttributeType::boolean,
          AttributeType::date, AttributeType::uuid, AttributeType::data})
        if (attributeTypeName(t) == name) return t;
    return std::nullopt;
}

// Changes ASCII letters only, whatever the locale, which is also how SQLite matches the case of
// table and column names.
std::string upper(std::string s) {
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// The text names no store: the ModelContainer constructor puts the location in front when it
// catches this kind.
PersistenceError incompatible(std::string text) {
    return PersistenceError(Kind::incompatibleStore, std::move(text));
}

// NOCASE follows SQLite's own rule for table names. Virtual tables are listed with type 'table' as
// well, so this also finds the full-text table of prepareTextSearch.
bool tableExists(Connection& c, const std::string& name) {
    auto st =
        c.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ? COLLATE NOCASE");
    st.bindText(1, name);
    return st.step();
}

// Builds the statements once per entity. Attributes keep the order of e.attributes(), so callers
// must bind and read in that order, after the key: with two attributes the insert ends in VALUES
// (?, ?, 1, ?, ?), taking Z_PK, Z_ENT and then the two values. The result points at the
// description, so the schema must outlive it.
EntityStore makeEntityStore(const EntityDescription& e, std::int64_t number) {
    EntityStore s;
    s.entity = &e;
    s.entityNumber = number;
    auto table = quoted(e.tableName());
    std::string columns, params;
    for (auto& a : e.attributes()) {
        columns += ", " + quoted(a.columnName);
        params += ", ?";
    }
    s.selectSql = "SELECT Z_PK" + columns + " FROM " + table;
    s.countSql = "SELECT COUNT(*) FROM " + table;
    s.insertSql = "INSERT INTO " + table + " (Z_PK, Z_ENT, Z_OPT" + columns + ") VALUES (?, ?, 1" +
                  params + ")";
    s.deleteSql = "DELETE FROM " + table + " WHERE Z_PK = ?";
    // Rows written by raw SQL may not have moved Z_MAX, so never hand out a key below them.
    s.allocateSql =
        "UPDATE Z_PRIMARYKEY SET Z_MAX = MAX(IFNULL(Z_MAX, 0), IFNULL((SELECT MAX(Z_PK) FROM " +
        table + "), 0)) + ? WHERE Z_ENT = ? RETURNING Z_MAX";
    // The allocation binds the number of keys first and the entity number second. With Z_MAX 5, a
    // highest Z_PK of 9 and 3 keys wanted, it stores and returns 9 + 3 = 12, which leaves 10 to 12
    // free for the caller. Raising and reading in one statement lets no other writer in between.
    return s;
}

// recordedTypes reads this layout back, so the two must change together. Only the entities of the
// current schema are written: one that is left out loses its recorded types, and if it returns
// later its columns are judged by their declared SQL types.
rt::Json describe(const Schema& schema, const ModelConfiguration& configuration,
                  const std::vector<EntityStore>& stores) {
    rt::Json entities = rt::Json::object();
    for (auto& s : stores) {
        rt::Json attributes = rt::Json::object();
        for (auto& a : s.entity->attributes())
            attributes[a.name] = {{"type", std::string(attributeTypeName(a.type))},
                                  {"optional", a.isOptional}};
        entities[s.entity->name()] = {{"entityNumber", s.entityNumber}, {"attributes", attributes}};
    }
    return {{"schemaVersion", schema.version()},
            {"configuration", configuration.name},
            {"entities", entities}};
}

// The attribute types the store recorded for an entity, by attribute name.
std::map<std::string, AttributeType> recordedTypes(const rt::Json& metadata,
                                                   const std::string& entity) {
    // Each level is checked before it is entered, so missing or misshapen parts give an empty or
    // shorter map instead of an error. For a new store the metadata is an empty object and so is
    // the result.
    std::map<std::string, AttributeType> out;
    auto entities = metadata.find("entities");
    if (entities == metadata.end() || !entities->is_object()) return out;
    auto e = entities->find(entity);
    if (e == entities->end() || !e->is_object()) return out;
    auto attributes = e->find("attributes");
    if (attributes == e->end() || !attributes->is_object()) return out;
    for (auto& [name, a] : attributes->items()) {
        if (!a.is_object() || !a.contains("type") || !a["type"].is_string()) continue;
        if (auto t = attributeTypeNamed(a["type"].get<std::string>())) out[name] = *t;
    }
    return out;
}

// One index per indexed attribute; an index is never dropped, so an older build still finds
// the layout it knows.
void createIndexes(Connection& c, const EntityDescription& e) {
    // IF NOT EXISTS lets this run at every opening, which also gives an old column its index when
    // the attribute becomes indexed later.
    for (auto& a : e.attributes())
        if (a.isIndexed)
            c.exec("CREATE INDEX IF NOT EXISTS " +
                   quoted(e.tableName() + "_" + a.columnName + "_INDEX") + " ON " +
                   quoted(e.tableName()) + " (" + quoted(a.columnName) + ")");
}

// The full-text index of the searchable attributes: an FTS5 table of trigrams over each
// column's case fold, keyed by Z_PK and kept in step by triggers. A store that lacks it (or has
// one over other columns) gets it built from the rows already stored.
void prepareTextSearch(Connection& c, const EntityDescription& e) {
    auto name = e.textSearchTableName();
    auto table = detail::quoted(e.tableName()), fts = detail::quoted(name);
    // The triggers sit on the entity's own table, so dropping the full-text table would not remove
    // them. Left behind, they would make writes to the entity fail for want of their target.
    auto dropAll = [&] {
        for (auto* suffix : {"_INSERT", "_DELETE", "_UPDATE"})
            c.exec("DROP TRIGGER IF EXISTS " + detail::quoted(name + suffix));
        c.exec("DROP TABLE IF EXISTS " + fts);
    };
    std::vector<std::string> columns;
    for (auto i : e.searchableAttributes()) columns.push_back(e.attribute(i).columnName);
    // When no attribute is searchable any more, an index from an earlier schema is removed so that
    // writes stop feeding it.
    if (columns.empty()) {
        if (tableExists(c, name)) dropAll();
        return;
    }
    if (tableExists(c, name)) {
        std::vector<std::string> indexed;
        auto st = c.prepare("SELECT name FROM pragma_table_info(?)");
        st.bindText(1, name);
        while (st.step()) indexed.push_back(upper(st.columnText(0)));
        // Names and order must both match. The stored names are upper-cased first, so columnName
        // has to be in upper case, or the index would be rebuilt at every opening.
        if (indexed == columns) return;
        dropAll();
    }
    // The three lists run in step: for a column ZTITLE they hold "ZTITLE", velto_fold("ZTITLE")
    // and velto_fold(new."ZTITLE"), used for naming, for the first fill and inside the triggers.
    std::string list, folded, newFolded;
    for (auto& column : columns) {
        auto sep = list.empty() ? "" : ", ";
        list += sep + detail::quoted(column);
        folded += sep + ("velto_fold(" + detail::quoted(column) + ")");
        newFolded += sep + ("velto_fold(new." + detail::quoted(column) + ")");
    }
    // The tokenizer can be case sensitive because the text is folded before it is stored; a search
    // term needs the same fold to match. The triggers call velto_fold too, so a connection that
    // inserts rows or changes these columns must have that function registered.
    c.exec("CREATE VIRTUAL TABLE " + fts + " USING fts5(" + list +
           ", tokenize = 'trigram case_sensitive 1')");
    c.exec("INSERT INTO " + fts + " (rowid, " + list + ") SELECT Z_PK, " + folded + " FROM " +
           table);
    auto insertNew =
        "INSERT INTO " + fts + " (rowid, " + list + ") VALUES (new.Z_PK, " + newFolded + ");";
    // The update trigger runs this before the insert, because the new entry normally has the same
    // rowid as the old one and would clash with it.
    auto deleteOld = "DELETE FROM " + fts + " WHERE rowid = old.Z_PK;";
    c.exec("CREATE TRIGGER " + detail::quoted(name + "_INSERT") + " AFTER INSERT ON " + table +
           " BEGIN " + insertNew + " END");
    c.exec("CREATE TRIGGER " + detail::quoted(name + "_DELETE") + " AFTER DELETE ON " + table +
           " BEGIN " + deleteOld + " END");
    // Only writes of the indexed columns touch the index (the store writes changed columns
    // only, and raw repairs of other columns need no fold function).
    c.exec("CREATE TRIGGER " + detail::quoted(name + "_UPDATE") + " AFTER UPDATE OF " + list +
           " ON " + table + " BEGIN " + deleteOld + " " + insertNew + " END");
}

// Brings one entity's table in line with its description, adding missing columns and indexes.
void prepareEntity(Connection& c, const EntityDescription& e, const rt::Json& metadata) {
    auto table = quoted(e.tableName());
    if (!tableExists(c, e.tableName())) {
        std::string sql =
            "CREATE TABLE " + table + " (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER";
        for (auto& a : e.attributes())
            sql += ", " + quoted(a.columnName) + " " + columnType(a.type);
        c.exec(sql + ")");
        createIndexes(c, e);
        prepareTextSearch(c, e);
        return;
    }
    // Keys are upper-cased, so the lookup by columnName below relies on that name being in upper
    // case.
    std::map<std::string, std::string> columns;  // upper case name -> declared type
    {
        auto st = c.prepare("SELECT name, type FROM pragma_table_info(?)");
        st.bindText(1, e.tableName());
        while (st.step()) columns[upper(st.columnText(0))] = upper(st.columnText(1));
    }
    auto recorded = recordedTypes(metadata, e.name());
    std::optional<std::int64_t> rows;
    for (auto& a : e.attributes()) {
        auto column = columns.find(a.columnName);
        if (column != columns.end()) {
            auto r = recorded.find(a.name);
            // The recorded type wins because it is more exact than the column's. A recorded
            // boolean now declared as integer is refused although both are INTEGER columns; with
            // nothing recorded, the same change would pass.
            bool compatible =
                r != recorded.end() ? r->second == a.type : column->second == columnType(a.type);
            if (!compatible)
                throw incompatible("attribute '" + a.name + "' of '" + e.name() +
                                   "' is stored as " +
                                   (r != recorded.end() ? std::string(attributeTypeName(r->second))
                                                        : column->second) +
                                   " but declared as " + std::string(attributeTypeName(a.type)));
            continue;
        }
        Value initial = a.initialValue();
        // Counted only when the first missing column turns up, then reused: the surrounding
        // transaction holds the write lock, so no other connection can change the number.
        if (!rows) {
            auto st = c.prepare("SELECT COUNT(*) FROM " + table);
            st.step();
            rows = st.columnInt64(0);
        }
        // An empty table can take a required attribute without a default, since no stored row
        // would be left without a value.
        if (!a.isOptional && std::holds_alternative<std::monostate>(a.defaultValue) && *rows > 0)
            throw incompatible("the new attribute '" + a.name + "' of '" + e.name() +
                               "' is required and has no default for the rows already stored");
        c.exec("ALTER TABLE " + table + " ADD COLUMN " + quoted(a.columnName) + " " +
               columnType(a.type));
        // ADD COLUMN leaves NULL in the rows already there, so the initial value is written to all
        // of them, unless it is itself absent.
        if (*rows > 0 && !std::holds_alternative<std::monostate>(initial)) {
            auto st = c.prepare("UPDATE " + table + " SET " + quoted(a.columnName) + " = ?");
            st.bind(1, initial);
            st.run();
        }
    }
    // Both steps need the new columns in place and filled: the text index copies its content from
    // the rows, including the values just written.
    createIndexes(c, e);
    prepareTextSearch(c, e);
}

// The number is looked up by name, so an entity keeps it from one opening to the next. A new one
// gets the highest number plus one: after 1 and 2 comes 3, and the first in an empty table gets 1.
// Renaming an entity therefore gives it a new number.
std::int64_t entityNumber(Connection& c, const EntityDescription& e) {
    {
        auto st = c.prepare("SELECT Z_ENT FROM Z_PRIMARYKEY WHERE Z_NAME = ?");
        st.bindText(1, e.name());
        if (st.step()) return st.columnInt64(0);
    }
    std::int64_t number;
    {
        auto st = c.prepare("SELECT IFNULL(MAX(Z_ENT), 0) + 1 FROM Z_PRIMARYKEY");
        st.step();
        number = st.columnInt64(0);
    }
    auto st =
        c.prepare("INSERT INTO Z_PRIMARYKEY (Z_ENT, Z_NAME, Z_SUPER, Z_MAX) VALUES (?, ?, 0, 0)");
    st.bindInt64(1, number);
    st.bindText(2, e.name());
    st.run();
    return number;
}

// Creates the store or checks and migrates it, in one transaction.
void prepareStore(ContainerState& s) {
    auto& c = *s.keeper;
    // SQLite cannot switch to WAL inside a transaction, so this has to come before BEGIN.
    if (!s.configuration.isStoredInMemoryOnly) c.exec("PRAGMA journal_mode=WAL");
    // IMMEDIATE takes the write lock before anything is read. Two processes opening the same store
    // thus prepare it one after the other, and the second sees what the first committed.
    c.exec("BEGIN IMMEDIATE");
    try {
        rt::Json metadata = rt::Json::object();
        std::string storeUuid, oldPlist;
        if (tableExists(c, "Z_METADATA")) {
            auto st = c.prepare("SELECT Z_UUID, Z_PLIST FROM Z_METADATA WHERE Z_VERSION = 1");
            if (!st.step()) throw incompatible("the store has no metadata");
            storeUuid = st.columnText(0);
            auto plist = st.column(1, AttributeType::data);
            if (auto* bytes = std::get_if<Data>(&plist))
                oldPlist.assign(bytes->begin(), bytes->end());
            try {
                metadata = rt::json::parse(oldPlist);
            } catch (const std::exception&) {
                throw incompatible("the store's metadata cannot be read");
            }
            if (!metadata.is_object()) throw incompatible("the store's metadata cannot be read");
        } else {
            // Without Z_METADATA the file must hold no tables at all, as is the case for the empty
            // file made by makeStoreFilesPrivate. Another program's database is refused before
            // anything is created in it.
            auto st = c.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'");
            st.step();
            if (st.columnInt64(0) > 0)
                throw incompatible("the file holds a database that is not a model store");
            c.exec(
                "CREATE TABLE Z_PRIMARYKEY (Z_ENT INTEGER PRIMARY KEY, Z_NAME VARCHAR, Z_SUPER "
                "INTEGER, Z_MAX INTEGER)");
            c.exec(
                "CREATE TABLE Z_METADATA (Z_VERSION INTEGER PRIMARY KEY, Z_UUID VARCHAR(255), "
                "Z_PLIST BLOB)");
        }
        if (!tableExists(c, "Z_PRIMARYKEY"))
            throw incompatible("the store has no primary key table");
        // The order matters for new entities, which are numbered as they come. The number must
        // exist before makeEntityStore, which keeps it for later inserts and key allocation.
        for (auto* e : s.schema.entities()) {
            auto number = entityNumber(c, *e);
            prepareEntity(c, *e, metadata);
            s.stores.push_back(makeEntityStore(*e, number));
        }
        auto plist = describe(s.schema, s.configuration, s.stores).dump();
        // When the description is unchanged, the metadata row is not rewritten. After a migration
        // the row is replaced but keeps the store's UUID; a random one is drawn only when there is
        // none.
        if (plist != oldPlist) {
            if (storeUuid.empty()) storeUuid = rt::Uuid::random().uuidString();
            auto st = c.prepare(
                "INSERT OR REPLACE INTO Z_METADATA (Z_VERSION, Z_UUID, Z_PLIST) VALUES (1, ?, ?)");
            st.bindText(1, storeUuid);
            st.bind(2, Value(Data(plist.begin(), plist.end())));
            st.run();
        }
        // Being inside the try block, a commit that fails is rolled back like any other error.
        c.exec("COMMIT");
    } catch (...) {
        rollbackQuietly(c);
        throw;
    }
}

// Numbers the memory databases of this process, so that two containers never share one by name. It
// is atomic because containers may be built on several threads.
std::atomic<std::uint64_t> g_memoryStores{0};

}  // namespace

ContainerState::ContainerState(Schema schema, ModelConfiguration configuration)
    : schema(std::move(schema)), configuration(std::move(configuration)) {}

// Compares addresses, not names: the description must be the one inside this container's schema,
// and an equal copy is refused as unknown.
const EntityStore& ContainerState::storeFor(const EntityDescription& entity) const {
    for (auto& s : stores)
        if (s.entity == &entity) return s;
    throw PersistenceError(
        Kind::unknownModel,
        "'" + entity.name() + "' is not in the schema of store '" + configuration.name + "'");
}

std::unique_ptr<Connection> ContainerState::connect() const {
    // Without the CREATE flag, a store file that has vanished makes opening fail instead of
    // quietly yielding an empty database. A memory database can be opened this way because the
    // keeper holds it in existence.
    auto c = std::make_unique<Connection>(target, openFlags & ~SQLITE_OPEN_CREATE);
    // This setting belongs to a connection, not to the file, so it is repeated here after the
    // constructor set it for the keeper.
    c->exec("PRAGMA synchronous=FULL");
    // A negative cache_size is read by SQLite as KiB instead of pages: 2048 becomes -2048, a cache
    // of 2 MiB.
    if (configuration.pageCacheKiB)
        c->exec("PRAGMA cache_size=-" + std::to_string(*configuration.pageCacheKiB));
    return c;
}

void ContainerState::didSave() {
    // The handlers are copied under the lock and called without it, so a handler may itself add or
    // end an observation. One removed on another thread after the copy can still run once more,
    // and one that throws keeps the rest from being called.
    std::vector<std::function<void()>> handlers;
    {
        std::lock_guard lock(observersMutex);
        for (auto& [id, h] : observers) handlers.push_back(h);
    }
    for (auto& h : handlers) h();
}

}  // namespace detail

using detail::ContainerState;
using Kind = PersistenceError::Kind;

ModelContainer::ModelContainer(Schema schema, ModelConfiguration configuration)
    : state_(std::make_shared<ContainerState>(std::move(schema), std::move(configuration))) {
    auto& s = *state_;
    if (s.configuration.isStoredInMemoryOnly) {
        // A private memdb database that every connection of this container can share.
        s.target = "file:/velto-memory-" + std::to_string(::getpid()) + "-" +
                   std::to_string(++detail::g_memoryStores) + "?vfs=memdb";
        // The URI flag is needed for SQLite to read the target as a URI and obey its vfs=memdb
        // part.
        s.openFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI;
    } else {
        if (s.configuration.url.empty())
            throw PersistenceError(Kind::openFailed, "no store file was given");
        // The folders must exist before the file can be created in them, and the file must have
        // its private mode before the keeper opens it.
        detail::createPrivateFolders(s.configuration.url.parent_path());
        detail::makeStoreFilesPrivate(s.configuration.url);
        s.target = s.configuration.url.string();
        s.openFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    }
    std::string where = s.configuration.isStoredInMemoryOnly ? std::string("memory") : s.target;
    try {
        // The keeper stays open as long as the state lives. For a memory store this is essential,
        // since the database vanishes with its last connection.
        s.keeper = std::make_unique<detail::Connection>(s.target, s.openFlags);
        s.keeper->exec("PRAGMA synchronous=FULL");
        detail::prepareStore(s);
    } catch (const detail::SqliteError& e) {
        throw PersistenceError(Kind::openFailed, where + ": " + e.what(), e.code);
    } catch (const PersistenceError& e) {
        // Only this kind gets the location added here; the others leave unchanged. SqliteError was
        // turned into openFailed above, with its code kept.
        if (e.kind == Kind::incompatibleStore)
            throw PersistenceError(e.kind, where + ": " + e.detail);
        throw;
    }
}

const Schema& ModelContainer::schema() const {
    return state_->schema;
}
const ModelConfiguration& ModelContainer::configuration() const {
    return state_->configuration;
}

rt::Subscription ModelContainer::observeSaves(std::function<void()> handler) const {
    std::lock_guard lock(state_->observersMutex);
    auto id = state_->nextObserver++;
    state_->observers.emplace(id, std::move(handler));
    // A weak pointer lets the subscription outlive the container without keeping the store open;
    // once the state is gone, ending the subscription does nothing.
    std::weak_ptr<ContainerState> weak = state_;
    return rt::Subscription([weak, id] {
        if (auto s = weak.lock()) {
            std::lock_guard lock(s->observersMutex);
            s->observers.erase(id);
        }
    });
}

}  // namespace velto::platform::persistence
