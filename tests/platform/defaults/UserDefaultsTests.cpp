/*
 * Exercises the SQLite-backed preference store through its public interface and checks the outcome
 * from a second side: a reopened store, a raw SQL connection or the files on disk. Most tests open
 * a named suite, which lands in the fixture's own folder, so a suite name needs to be unique only
 * within its test. Observers record the keys they hear, which lets the tests compare notifications
 * with what was committed at that moment. The later tests cover permissions, recovery from corrupt
 * files, name checks, folder lookup and the AppStorage wrapper on top. Tests that change
 * process-wide state, such as the umask or the standard domain, put it back through a destructor.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <future>
#include <limits>
#include <mutex>
#include <regex>
#include <thread>

#include "DefaultsTestSupport.h"
#include "platform/defaults/UserDefaults.h"
#include "runtime/AppStorage.h"
#include "runtime/Logger.h"

namespace fs = std::filesystem;
using namespace std::string_literals;
using namespace velto;
using namespace velto::platform;
using namespace velto::platform::test;
using rt::Bytes;
using rt::PreferenceValue;
using rt::StringArray;

namespace {

// Stricter than == in one way and looser in another: NaN matches NaN, and -0.0 does not match 0.0.
// The index comparison comes first so that std::get cannot throw, and so that 3.0 read back as the
// integer 3 counts as different.
bool sameValue(const PreferenceValue& a, const PreferenceValue& b) {
    if (a.index() != b.index()) return false;
    if (auto* x = std::get_if<double>(&a)) {
        double y = std::get<double>(b);
        if (std::isnan(*x)) return std::isnan(y);
        return *x == y && std::signbit(*x) == std::signbit(y);
    }
    return a == b;
}

// Collects the keys an observer hears.
struct Heard {
    std::vector<std::string> keys;
    rt::PreferenceStore::Observer observer() {
        // The callback captures this, so a Heard has to outlive its subscription; the tests
        // declare it first.
        return [this](const std::string& key) { keys.push_back(key); };
    }
};

// Runs the callable and hands back the DefaultsError it throws, so a test can look at both kind
// and description. Any other exception passes through and ends the test.
template <class F>
DefaultsError catchDefaultsError(F&& f) {
    try {
        f();
    } catch (const DefaultsError& e) {
        return e;
    }
    ADD_FAILURE() << "no DefaultsError was thrown";
    // ADD_FAILURE does not stop the test, so a placeholder is returned and the caller's own checks
    // still run.
    return DefaultsError::invalidName("");
}

class UmaskGuard {
public:
    // umask can only be read by setting it, so the one call both installs the new mask and yields
    // the old one for the destructor.
    explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskGuard() { ::umask(old_); }

private:
    mode_t old_;
};

using UserDefaultsTest = DefaultsTest;

TEST_F(UserDefaultsTest, EveryTypeReadsBackExactlyFromFileAndMemory) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::pair<std::string, PreferenceValue>> cases = {
        {"bool.true", true},
        {"bool.false", false},
        {"int.zero", std::int64_t{0}},
        {"int.min", std::numeric_limits<std::int64_t>::min()},
        {"int.max", std::numeric_limits<std::int64_t>::max()},
        {"double.fraction", 0.1},
        {"double.whole", 3.0},  // must stay a double, not become an integer
        {"double.negativeZero", -0.0},
        {"double.huge", 1e308},
        {"double.infinity", -inf},
        {"double.nan", std::numeric_limits<double>::quiet_NaN()},
        {"text.empty", ""s},
        {"text.unicode", "Grüße, 世界 🎙"s},
        {"text.embeddedNul", "a\0b"s},
        {"text.numeric", "42"s},  // must stay text
        {"blob.empty", Bytes{}},
        {"blob.bytes", Bytes{0, 1, 0xff, 0}},
        {"array.empty", StringArray{}},
        {"array.items", StringArray{"", "quote \" and \\", "Grüße", "x\0y"s, "[1]"}},
    };

    const fs::path file = root() / "typed.sqlite3";
    {
        // The inner scope drops this store before the file is opened again, so the second one
        // cannot lean on the first one's state.
        auto store = UserDefaults::open(file);
        for (auto& [key, value] : cases) store->set(key, value);
    }
    auto reopened = UserDefaults::open(file);  // a new connection: the values come from disk
    auto memory = UserDefaults::inMemory();
    for (auto& [key, value] : cases) memory->set(key, value);

    for (auto* store : {reopened.get(), memory.get()}) {
        for (auto& [key, value] : cases) {
            auto read = store->object(key);
            // Fatal, because the next check dereferences the optional.
            ASSERT_TRUE(read.has_value()) << key;
            EXPECT_TRUE(sameValue(*read, value))
                << key << " came back as alternative " << read->index();
        }
        std::vector<std::string> expectedKeys;
        for (auto& [key, value] : cases) expectedKeys.push_back(key);
        // The cases are grouped by type, while keys() is expected in sorted order.
        std::sort(expectedKeys.begin(), expectedKeys.end());
        EXPECT_EQ(store->keys(), expectedKeys);

        // Writing another type replaces the type too.
        store->set("int.max", "now text"s);
        EXPECT_TRUE(sameValue(*store->object("int.max"), PreferenceValue("now text"s)));
    }
}

// Each row gives one stored value and what the integer, boolean and exact-integer readers make of
// it. Fractions are cut toward zero, so 3.9 reads as 3 and -2.5 as -2. Text is parsed as a number
// where it can be, so "12.7" reads as 12, while "YES" is true as a boolean but 0 as an integer.
// Blobs and arrays read as 0 and false.
TEST_F(UserDefaultsTest, ReadersApplyThePlatformCoercions) {
    struct Case {
        PreferenceValue value;
        std::int64_t integer;
        bool boolean;
        // True only where no information is lost: 4.0, "007" and " 12 " qualify, 3.9 and "12.7" do
        // not. A stored boolean does not qualify either, although it reads as 1 or 0.
        bool exactInt64;
    };
    const std::vector<Case> cases = {
        {std::int64_t{42}, 42, true, true},
        {std::int64_t{0}, 0, false, true},
        {std::int64_t{-7}, -7, true, true},
        {3.9, 3, true, false},
        {-2.5, -2, true, false},
        {4.0, 4, true, true},
        {0.0, 0, false, true},
        {"17"s, 17, true, true},
        {" 12 "s, 12, true, true},
        {"12.7"s, 12, true, false},
        {"007"s, 7, true, true},
        {"0"s, 0, false, true},
        {"YES"s, 0, true, false},
        {"true"s, 0, true, false},
        {"TRUE"s, 0, true, false},
        {"no"s, 0, false, false},
        {"abc"s, 0, false, false},
        {""s, 0, false, false},
        {true, 1, true, false},
        {false, 0, false, false},
        {Bytes{1}, 0, false, false},
        {StringArray{"1"}, 0, false, false},
    };
    auto store = UserDefaults::suite("coercions");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string key = "k" + std::to_string(i);
        store->set(key, cases[i].value);
        EXPECT_EQ(store->integer(key), cases[i].integer) << "case " << i;
        EXPECT_EQ(store->boolean(key), cases[i].boolean) << "case " << i;
        EXPECT_EQ(rt::isExactInt64(store->object(key)), cases[i].exactInt64) << "case " << i;
    }
    // A missing key reads like a zero value, so integer() alone cannot tell absent from 0.
    EXPECT_EQ(store->integer("missing"), 0);
    EXPECT_FALSE(store->boolean("missing"));
    EXPECT_FALSE(rt::isExactInt64(store->object("missing")));
    store->set("pi", "3.25"s);
    EXPECT_DOUBLE_EQ(store->doubleValue("pi"), 3.25);
    store->set("n", std::int64_t{5});
    // Numbers convert to text on request, but data() does not turn an integer into bytes.
    EXPECT_EQ(store->string("n"), "5");
    EXPECT_FALSE(store->data("n").has_value());
}

TEST_F(UserDefaultsTest, RemoveDeletesOnlyThatKey) {
    auto store = UserDefaults::suite("remove");
    store->set("a", std::int64_t{1});
    store->set("b", std::int64_t{2});
    store->remove("a");
    // Removing a key that was never set must be harmless.
    store->remove("never-set");
    EXPECT_FALSE(store->contains("a"));
    EXPECT_EQ(store->integer("b"), 2);
    EXPECT_EQ(store->keys(), std::vector<std::string>{"b"});
    // Looks at the table itself, to show that the row is gone and not merely hidden by the store.
    RawConnection raw(defaultsDir() / "remove.sqlite3");
    EXPECT_FALSE(raw.text("SELECT value FROM defaults WHERE key = 'a'"));
}

TEST_F(UserDefaultsTest, StringArrayThatIsNotUtf8IsRefusedAndNothingStored) {
    auto store = UserDefaults::suite("utf8");
    store->set("events", StringArray{"kept"});
    // The byte 0xff cannot occur in UTF-8. The first element is valid, so this also shows that the
    // array is refused as a whole and the earlier value survives.
    auto e = catchDefaultsError([&] { store->set("events", StringArray{"ok", "bad \xff byte"}); });
    EXPECT_EQ(e.kind, DefaultsError::Kind::invalidValue);
    EXPECT_NE(e.description().find("events"), std::string::npos) << e.description();
    EXPECT_EQ(store->stringArray("events"), StringArray{"kept"});
}

TEST_F(UserDefaultsTest, ObserversOfEveryObjectOnTheFileHearEachCommittedChange) {
    auto a = UserDefaults::suite("shared");
    auto b = UserDefaults::suite("shared");
    RawConnection raw(defaultsDir() / "shared.sqlite3");
    Heard heardA, heardAll;
    std::vector<std::optional<std::string>> committed;
    auto subA = a->observe("k", [&](const std::string& key) {
        heardA.keys.push_back(key);
        // Reads through the raw connection while the observer runs. That connection sees only
        // committed data, so finding "one" here proves that the commit came before the call, and
        // nullopt proves the same for the removal.
        committed.push_back(raw.text("SELECT value FROM defaults WHERE key = 'k'"));
    });
    // An empty key subscribes to changes of every key. It is registered on b, yet must also hear
    // what a writes.
    auto subAll = b->observe("", heardAll.observer());

    b->set("k", "one"s);
    a->set("other", true);
    a->remove("k");
    a->remove("k");  // nothing to remove: nothing to hear

    EXPECT_EQ(heardA.keys, (std::vector<std::string>{"k", "k"}));
    EXPECT_EQ(committed, (std::vector<std::optional<std::string>>{"one", std::nullopt}));
    EXPECT_EQ(heardAll.keys, (std::vector<std::string>{"k", "other", "k"}));

    // Cancelling one subscription leaves the others in place: the next write brings heardAll from
    // 3 keys to 4, while heardA stays at 2.
    subA.cancel();
    b->set("k", "two"s);
    EXPECT_EQ(heardA.keys.size(), 2u);
    EXPECT_EQ(heardAll.keys.size(), 4u);

    // Registered through an object that is gone at once, with no other object on the file
    // left: the observation lasts as long as its subscription.
    Heard heardAlone;
    auto subAlone = UserDefaults::suite("alone")->observe("k", heardAlone.observer());
    UserDefaults::suite("alone")->set("k", true);
    EXPECT_EQ(heardAlone.keys, std::vector<std::string>{"k"});
}

// Three writes to one key inside a transaction must give one notification, sent after the commit
// and with no lock held. The observer checks the commit through another connection and the lock
// through another thread.
TEST_F(UserDefaultsTest, TransactionNotifiesOnceAfterCommitOutsideTheLock) {
    auto store = UserDefaults::suite("tx");
    auto other = UserDefaults::suite("tx");
    RawConnection raw(defaultsDir() / "tx.sqlite3");
    std::vector<std::string> heard;
    std::optional<std::string> seenByOtherConnection;
    std::optional<PreferenceValue> seenByOtherThread;
    auto sub = store->observe("", [&](const std::string& key) {
        heard.push_back(key);
        // The probes below concern only the counter; "label" is recorded and needs no more.
        if (key != "counter") return;
        seenByOtherConnection = raw.text("SELECT value FROM defaults WHERE key = 'counter'");
        // A thread of this process reading now must not wait on a lock the notifier holds.
        auto result = std::make_shared<std::promise<std::optional<PreferenceValue>>>();
        auto future = result->get_future();
        // Detached rather than joined, because a join would hang the test if the read were
        // blocked. The promise is shared and the store is captured by value, so both stay alive
        // should the thread outlast this callback.
        std::thread([other, result] { result->set_value(other->object("counter")); }).detach();
        ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << "the observer was called with the store locked";
        seenByOtherThread = future.get();
    });

    store->transaction([&](rt::PreferenceStore& s) {
        for (int i = 1; i <= 3; ++i) s.set("counter", std::int64_t{i});
        other->set("label", "done"s);  // another object on the file joins the transaction
        EXPECT_TRUE(heard.empty());
        // The raw connection finds no row while the transaction is open, although three values
        // have been written inside it.
        EXPECT_FALSE(raw.text("SELECT value FROM defaults WHERE key = 'counter'"));
    });

    EXPECT_EQ(heard, (std::vector<std::string>{"counter", "label"}));
    EXPECT_EQ(seenByOtherConnection, "3");
    ASSERT_TRUE(seenByOtherThread.has_value());
    EXPECT_TRUE(sameValue(*seenByOtherThread, PreferenceValue(std::int64_t{3})));
}

TEST_F(UserDefaultsTest, ThrowingBodyRollsBackAndNotifiesNothing) {
    auto store = UserDefaults::suite("rollback");
    store->set("kept", std::int64_t{1});
    Heard heard;
    auto sub = store->observe("", heard.observer());

    // "kept" is overwritten and then removed before the throw, so the rollback has to restore both
    // the row and its old value 1. The exception must also reach the caller.
    EXPECT_THROW(store->transaction([](rt::PreferenceStore& s) {
        s.set("kept", std::int64_t{2});
        s.set("added", std::int64_t{5});
        s.remove("kept");
        throw std::runtime_error("abandon");
    }),
                 std::runtime_error);

    EXPECT_TRUE(heard.keys.empty());
    EXPECT_EQ(store->integer("kept"), 1);
    EXPECT_FALSE(store->contains("added"));
    RawConnection raw(defaultsDir() / "rollback.sqlite3");
    // Counting rows shows that "added" left nothing behind: only "kept" remains.
    EXPECT_EQ(raw.text("SELECT count(*) FROM defaults"), "1");

    // A nested body that throws undoes only its own writes; the outer one still commits.
    store->transaction([](rt::PreferenceStore& s) {
        s.set("outer", true);
        try {
            s.transaction([](rt::PreferenceStore& inner) {
                inner.set("inner", true);
                // Overwrites a key the outer body has already set. Undoing the inner writes must
                // bring back true, not delete the key.
                inner.set("outer", false);
                throw std::runtime_error("inner");
            });
        } catch (const std::runtime_error&) {
        }
    });
    EXPECT_TRUE(store->boolean("outer"));
    EXPECT_FALSE(store->contains("inner"));
    // The abandoned inner writes are not announced, so the second transaction yields a single
    // "outer", and the first one has added nothing.
    EXPECT_EQ(heard.keys, std::vector<std::string>{"outer"});
}

TEST_F(UserDefaultsTest, NestedTransactionCommitsWithTheOuterOne) {
    auto store = UserDefaults::suite("nested");
    RawConnection raw(defaultsDir() / "nested.sqlite3");
    store->transaction([&](rt::PreferenceStore& s) {
        s.transaction([](rt::PreferenceStore& inner) { inner.set("x", std::int64_t{1}); });
        // Ending the inner transaction does not commit: the raw connection still sees no row,
        // while the next line reads 1 from inside the outer transaction.
        EXPECT_FALSE(raw.text("SELECT value FROM defaults WHERE key = 'x'"));
        EXPECT_EQ(s.integer("x"), 1);
    });
    EXPECT_EQ(raw.text("SELECT value FROM defaults WHERE key = 'x'"), "1");
}

TEST_F(UserDefaultsTest, AnotherConnectionSeesWritesBothWays) {
    const fs::path file = defaultsDir() / "raw.sqlite3";
    auto store = UserDefaults::suite("raw");
    store->set("fromStore", std::int64_t{7});
    RawConnection raw(file);
    // Pins down the stored form, a type name beside the value, which other programs on the same
    // file depend on.
    EXPECT_EQ(raw.text("SELECT type || ':' || value FROM defaults WHERE key = 'fromStore'"),
              "int64:7");

    raw.exec("INSERT OR REPLACE INTO defaults VALUES ('fromRaw', 'text', 'hello')");
    EXPECT_EQ(store->string("fromRaw"), "hello");
    // Changes only the value and leaves the type column at int64. The store has read this database
    // before, so getting 8 next shows that it does not answer from an outdated copy.
    raw.exec("UPDATE defaults SET value = 8 WHERE key = 'fromStore'");
    EXPECT_EQ(store->integer("fromStore"), 8);
    raw.exec("DELETE FROM defaults WHERE key = 'fromRaw'");
    EXPECT_FALSE(store->contains("fromRaw"));
    // A malformed array written by another program reads as absent, not as a crash, and is
    // reported once however often it is read, until this store writes the key.
    std::vector<std::string> warnings;
    std::mutex warningsMutex;
    rt::ScopedLogSink sink([&](const rt::Logger::Record& r) {
        std::lock_guard lock(warningsMutex);
        if (r.level == rt::LogLevel::warning) warnings.push_back(r.message);
    });
    // One array is cut off and the other is valid JSON of the wrong kind. Both must read as
    // absent.
    raw.exec("INSERT INTO defaults VALUES ('badArray', 'stringArray', '[1, 2')");
    raw.exec("INSERT INTO defaults VALUES ('otherArray', 'stringArray', '{}')");
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(store->contains("badArray"));
        EXPECT_FALSE(store->object("otherArray"));
    }
    // Six reads over two keys give two warnings, one for each key.
    EXPECT_EQ(warnings.size(), 2u);
    // A write by the store makes the key reportable again. The damage that follows is read twice
    // but adds one warning, which makes 3.
    store->set("badArray", StringArray{"a"});
    raw.exec("UPDATE defaults SET value = '[1' WHERE key = 'badArray'");
    EXPECT_FALSE(store->contains("badArray"));
    EXPECT_FALSE(store->contains("badArray"));
    EXPECT_EQ(warnings.size(), 3u);
}

// Four threads add 1 two hundred times each, so the total must be 800. Reading and writing happen
// in one transaction; otherwise two threads could read the same number and one increment would be
// lost. The first read finds no key and starts from 0.
TEST_F(UserDefaultsTest, ThreadsIncrementingInTransactionsLoseNothing) {
    auto store = UserDefaults::suite("threads");
    constexpr int kThreads = 4, kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i)
                store->transaction([](rt::PreferenceStore& s) { s.set("n", s.integer("n") + 1); });
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(store->integer("n"), kThreads * kEach);
}

TEST_F(UserDefaultsTest, FilesAre0600InFolders0700WhateverTheUmask) {
    // With a umask of 0 the system strips no permission bits, so the modes below can come only
    // from what the store asks for.
    UmaskGuard umask(0);
    // None of these three folders exists yet, so the modes of the intermediate ones are tested as
    // well.
    const fs::path folder = root() / "a" / "b" / "c";
    ScopedEnv env("VELTO_DEFAULTS_DIR", folder.string());
    auto store = UserDefaults::suite("modes");
    store->set("k", std::int64_t{1});  // the WAL and shared-memory files exist from here on

    for (const fs::path& dir : {root() / "a", root() / "a" / "b", folder})
        EXPECT_EQ(modeOf(dir), 0700u) << dir;
    // The store is still open here. SQLite normally deletes the -wal and -shm files when the last
    // connection closes.
    for (const char* name : {"modes.sqlite3", "modes.sqlite3-wal", "modes.sqlite3-shm"}) {
        ASSERT_TRUE(fs::exists(folder / name)) << name;
        EXPECT_EQ(modeOf(folder / name), 0600u) << name;
    }
}

// Builds three kinds of unusable file, opens the standard store on each and expects the old bytes
// kept under a new name beside a working, empty store. Every case has its own folder, so the files
// of one cannot affect the next.
TEST_F(UserDefaultsTest, CorruptFileIsMovedAsideWithItsBytesAndAFreshOneStarted) {
    struct Case {
        const char* what;
        std::function<std::string(const fs::path& scratch)> bytes;
    };
    const std::vector<Case> cases = {
        {"text that is not a database",
         [](const fs::path&) {
             std::string s;
             for (int i = 0; i < 300; ++i) s += "this is not a database\n";
             return s;
         }},
        {"a database with damaged pages",
         [](const fs::path& scratch) {
             {
                 auto db = UserDefaults::open(scratch);
                 for (int i = 0; i < 300; ++i)
                     db->set("key" + std::to_string(i), std::string(100, 'v'));
             }
             std::string s = readFile(scratch);
             // Makes sure the file is long enough for the overwrite below; 300 values of 100
             // characters come to well over 12288 bytes.
             EXPECT_GT(s.size(), 3u * 4096);
             // Overwrites bytes 4096 to 8191 and leaves the start intact, so the file still
             // carries a valid SQLite header and the damage lies further in.
             std::fill(s.begin() + 4096, s.begin() + 8192, '\xA5');
             return s;
         }},
        {"a database whose defaults table has another shape",
         [](const fs::path& scratch) {
             // RawConnection does not create files, so an empty one is put there first; SQLite
             // treats an empty file as an empty database.
             writeFile(scratch, "");
             {
                 RawConnection raw(scratch);
                 raw.exec("CREATE TABLE defaults (a, b); INSERT INTO defaults VALUES (1, 2)");
             }
             return readFile(scratch);
         }},
    };
    const std::regex aside(R"(app\.velto\.Velto\.sqlite3\.corrupt-\d{8}T\d{6}Z)");

    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const fs::path folder = root() / ("case" + std::to_string(i));
        ScopedEnv env("VELTO_DEFAULTS_DIR", folder.string());
        // The bytes are prepared at a scratch path outside the case folder, so nothing from that
        // step lies beside the file under test.
        const std::string original = cases[i].bytes(root() / ("scratch" + std::to_string(i)));
        writeFile(folder / "app.velto.Velto.sqlite3", original);
        // A write-ahead log belongs to its file: it must go with it, not be replayed into the
        // fresh one.
        const std::string wal = "stale write-ahead log of case " + std::to_string(i);
        writeFile(folder / "app.velto.Velto.sqlite3-wal", wal);

        std::vector<rt::Logger::Record> records;
        std::mutex recordsMutex;
        std::shared_ptr<UserDefaults> store;
        {
            rt::ScopedLogSink sink([&](const rt::Logger::Record& r) {
                std::lock_guard lock(recordsMutex);
                records.push_back(r);
            });
            store = UserDefaults::standard();
        }
        auto moved = store->recoveredFrom();
        ASSERT_TRUE(moved.has_value());
        EXPECT_EQ(moved->parent_path(), folder);
        EXPECT_TRUE(std::regex_match(moved->filename().string(), aside)) << *moved;
        // Compared inside EXPECT_TRUE so that a failure does not print the whole binary content.
        EXPECT_TRUE(readFile(*moved) == original) << "the moved file's bytes differ";
        EXPECT_EQ(readFile(moved->string() + "-wal"), wal);
        EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](auto& r) {
            return r.level == rt::LogLevel::error && r.message.find("corrupt") != std::string::npos;
        }));

        EXPECT_TRUE(store->keys().empty());
        store->set("k", "fresh"s);
        // Gives up the recovering store before the reopening, which must find a healthy file,
        // report no recovery and still have the value.
        store.reset();
        auto reopened = UserDefaults::standard();
        EXPECT_FALSE(reopened->recoveredFrom().has_value());
        EXPECT_EQ(reopened->string("k"), "fresh");
        EXPECT_TRUE(readFile(*moved) == original) << "the moved file's bytes differ";
    }
}

// Both ways of supplying a name must refuse the same list. It holds empty and hidden names,
// separators, ".." even in the middle of a name, and an embedded NUL, which the s suffix keeps in
// the string.
TEST_F(UserDefaultsTest, NamesThatCouldLeaveTheFolderAreRefused) {
    for (const std::string& bad :
         {""s, "."s, ".."s, ".hidden"s, "a/b"s, "/etc/passwd"s, "../outside"s, "a..b"s, "x\0y"s}) {
        auto e = catchDefaultsError([&] { UserDefaults::suite(bad); });
        EXPECT_EQ(e.kind, DefaultsError::Kind::invalidName) << bad;
        EXPECT_NE(e.description().find("is not allowed"), std::string::npos) << e.description();
        EXPECT_EQ(catchDefaultsError([&] { UserDefaults::setStandardDomain(bad); }).kind,
                  DefaultsError::Kind::invalidName)
            << bad;
    }
    EXPECT_EQ(UserDefaults::standardDomain(), "app.velto.Velto");
    // Has to run before the accepted names below, which do create files. Even the defaults folder
    // must not exist yet.
    EXPECT_EQ(std::distance(fs::directory_iterator(root()), fs::directory_iterator()), 0)
        << "a refused name created something";

    for (const std::string& good :
         {"group.app.velto.Velto"s, "app.velto.Velto.debug"s, "My Suite"s}) {
        UserDefaults::suite(good)->set("k", true);
        EXPECT_TRUE(fs::is_regular_file(defaultsDir() / (good + ".sqlite3"))) << good;
    }
}

TEST_F(UserDefaultsTest, StandardOpensTheDomainFile) {
    ASSERT_EQ(UserDefaults::standardDomain(), "app.velto.Velto");
    UserDefaults::standard()->set("k", std::int64_t{1});
    EXPECT_TRUE(fs::exists(defaultsDir() / "app.velto.Velto.sqlite3"));

    UserDefaults::setStandardDomain("app.velto.Velto.debug");
    struct Restore {
        // The domain is shared by the whole process, so a destructor restores it even if the test
        // ends early.
        ~Restore() { UserDefaults::setStandardDomain("app.velto.Velto"); }
    } restore;
    auto debug = UserDefaults::standard();
    // The new domain has its own file, so the key written under the old one is not visible.
    EXPECT_FALSE(debug->contains("k"));
    debug->set("k", std::int64_t{2});
    EXPECT_TRUE(fs::exists(defaultsDir() / "app.velto.Velto.debug.sqlite3"));
}

// Checks the order of lookup: the override is used as it stands, then an absolute XDG_CONFIG_HOME
// with velto appended, then .config/velto under HOME. Later guards shadow earlier settings and are
// undone in reverse order.
TEST_F(UserDefaultsTest, DirectoryFollowsTheEnvironment) {
    EXPECT_EQ(UserDefaults::directory(), defaultsDir());
    ScopedEnv noOverride("VELTO_DEFAULTS_DIR", std::nullopt);
    ScopedEnv home("HOME", "/home/tester");
    {
        ScopedEnv config("XDG_CONFIG_HOME", "/srv/config");
        EXPECT_EQ(UserDefaults::directory(), fs::path("/srv/config/velto"));
    }
    {
        ScopedEnv config("XDG_CONFIG_HOME", "relative/config");  // invalid: ignored
        EXPECT_EQ(UserDefaults::directory(), fs::path("/home/tester/.config/velto"));
    }
    ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(UserDefaults::directory(), fs::path("/home/tester/.config/velto"));
}

TEST_F(UserDefaultsTest, UnusableFolderOrFileGivesAClearError) {
    writeFile(root() / "blocker", "a file, not a folder");
    {
        // The parent is a regular file, so this folder cannot be created, whatever rights the test
        // runs with.
        const fs::path folder = root() / "blocker" / "defaults";
        ScopedEnv env("VELTO_DEFAULTS_DIR", folder.string());
        auto e = catchDefaultsError([] { UserDefaults::suite("x"); });
        EXPECT_EQ(e.kind, DefaultsError::Kind::folderUnavailable);
        EXPECT_NE(e.description().find(folder.string()), std::string::npos) << e.description();
    }
    fs::create_directories(root() / "a-folder");
    // Here the folder exists but the path given as the database is itself a directory, so the
    // error kind differs from the one above.
    auto e = catchDefaultsError([&] { UserDefaults::open(root() / "a-folder"); });
    EXPECT_EQ(e.kind, DefaultsError::Kind::openFailed);
    EXPECT_NE(e.description().find((root() / "a-folder").string()), std::string::npos)
        << e.description();
}

TEST_F(UserDefaultsTest, InMemoryStoresAreSeparate) {
    auto a = UserDefaults::inMemory();
    auto b = UserDefaults::inMemory();
    Heard heard;
    auto sub = a->observe("k", heard.observer());
    // An in-memory store supports transactions and observers like one on a file, and a write to it
    // stays invisible to the other.
    a->transaction([](rt::PreferenceStore& s) { s.set("k", std::int64_t{1}); });
    EXPECT_EQ(a->integer("k"), 1);
    EXPECT_FALSE(b->contains("k"));
    EXPECT_EQ(heard.keys, std::vector<std::string>{"k"});
    EXPECT_FALSE(a->recoveredFrom().has_value());
}

// The two holders have different defaults, 60 and 120, to show that a default belongs to its
// holder and is not stored: until something is set, each returns its own.
TEST_F(UserDefaultsTest, AppStorageHoldersOfOneKeyShareTheStoredValue) {
    const std::string key = "velto_settings_recording_timeout_seconds";
    rt::AppStorage<std::int64_t> a(key, 60, UserDefaults::suite("group.app.velto.Velto"));
    rt::AppStorage<std::int64_t> b(key, 120, UserDefaults::suite("group.app.velto.Velto"));
    EXPECT_EQ(a.get(), 60);
    EXPECT_EQ(b.get(), 120);

    std::vector<std::int64_t> heardByB;
    auto sub = b.observe([&](const std::int64_t& v) { heardByB.push_back(v); });
    a.set(300);
    EXPECT_EQ(b.get(), 300);
    EXPECT_TRUE(a == b);
    // Changes the value in place, from 300 to 301. The observer on b hears the result once, as it
    // did for the plain set.
    a.withLock([](std::int64_t& v) { v += 1; });
    EXPECT_EQ(b.get(), 301);
    EXPECT_EQ(heardByB, (std::vector<std::int64_t>{300, 301}));

    // Resetting through b clears the shared value for both, so a falls back to 60 and b to 120.
    b.reset();
    EXPECT_EQ(a.get(), 60);
    EXPECT_EQ(b.get(), 120);
}

}  // namespace
