// The history store on a real SQLite file: saving, queries, pages, search, edits, deletion,
// trimming, marking synced and merging the server's list.
#include <gtest/gtest.h>


#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>

#include "HistoryTestSupport.h"
#include "Velto/History/HistoryManager.h"
#include "runtime/Text.h"
#include "tests/support/FrozenFolder.h"
#include "tests/support/SmallFileSystem.h"

using namespace velto;
using namespace velto::testing;
using core::HistorySortOrder;
using K = TranscriptionHistoryItem::Keys;
using ServerItem = client::Components::Schemas::HistoryItem;

namespace {

std::vector<std::string> texts(const std::vector<HistoryItemPtr>& items) {
    std::vector<std::string> out;
    for (auto& i : items) out.push_back(i->text());
    return out;
}

ServerItem serverItem(const rt::Uuid& id, double timestampMs) {
    ServerItem s;
    s.id = id.uuidString();
    s.timestamp = timestampMs;
    s.duration = 4;
    s.modelId = "cloud/nova-3";
    s.modelName = "Nova 3";
    s.provider = "deepgram";
    return s;
}

}  // namespace

class HistoryManagerTest : public ::testing::Test {
protected:
    HistoryFixture f;
    HistoryManager& m() { return *f.manager; }
    HistoryItemPtr saveAt(const std::string& text, double t,
                          std::optional<rt::Uuid> id = std::nullopt) {
        f.now = rt::Date::fromTimeIntervalSince1970(t);
        return m().saveTranscription(request(text, id));
    }
};

TEST_F(HistoryManagerTest, SavingCreatesARowWithTheGivenOrAFreshIdAndTheTimeOfSaving) {
    auto id = rt::Uuid::random();
    auto r = request("hello world", id);
    r.modelId = "parakeet-tdt-0.6b-v2";  // legacy form: stored canonical
    r.segments =
        std::vector<core::TranscriptionSegment>{{rt::Uuid::random(), "hello", 0, 0.5, 0.9}};
    r.diagnostics = StreamingDiagnostics{};
    r.diagnostics->modelId = "cloud/x";
    f.now = rt::Date::fromTimeIntervalSince1970(1000);
    m().saveTranscription(r);
    auto other = m().saveTranscription(request("second"));
    EXPECT_NE(other->id(), id);

    f.reopen();
    auto row = m().fetchItem(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->text(), "hello world");
    EXPECT_EQ(row->timestamp().timeIntervalSince1970(), 1000);
    EXPECT_EQ(row->lastModified().timeIntervalSince1970(), 1000);
    EXPECT_EQ(row->modelId(), "local/parakeet-tdt-0.6b-v2");
    EXPECT_EQ(row->modelProvider(), "parakeet");
    EXPECT_FALSE(row->isSynced());
    EXPECT_EQ(row->diarizationState(), DiarizationStatus::notRequested);
    ASSERT_TRUE(row->segments());
    EXPECT_EQ(row->segments()->at(0).text, "hello");
    EXPECT_EQ(row->diagnostics()->at("modelId"), "cloud/x");
}

TEST_F(HistoryManagerTest, SavingWithAnExistingIdUpdatesInPlaceAndKeepsTheUsersMarks) {
    auto id = rt::Uuid::random();
    auto r = request("first", id);
    r.audioFilePath = f.recording("a.wav");
    f.now = rt::Date::fromTimeIntervalSince1970(100);
    auto row = m().saveTranscription(r);
    row->toggleFavorite(f.now);
    row->addTag("work", f.now);
    row->set(K::isSynced, true);
    m().updateItem(row);

    f.now = rt::Date::fromTimeIntervalSince1970(200);
    auto again = request("second", id);
    again.duration = 9;
    m().saveTranscription(again);
    f.reopen();
    auto rows = m().fetchItemsMatchingID(id);
    ASSERT_EQ(rows.size(), 1u);
    auto& u = *rows[0];
    EXPECT_EQ(u.text(), "second");
    EXPECT_EQ(u.duration(), 9);
    EXPECT_EQ(u.timestamp().timeIntervalSince1970(), 100);
    EXPECT_EQ(u.lastModified().timeIntervalSince1970(), 200);
    EXPECT_TRUE(u.isFavorite());
    EXPECT_EQ(u.tags(), std::vector<std::string>{"work"});
    EXPECT_EQ(u.audioFilePath(), "a.wav");
    EXPECT_FALSE(u.isSynced());
}

// The history client encodes a long file's words and speaker turns before its hop to the main
// thread and saves them encoded. Over a row that has both and onto a new row: given ones are
// stored (turns make the status "ready"), absent ones leave none, and timings that cannot be
// encoded (text that is not UTF-8) keep what the row had.
TEST_F(HistoryManagerTest, ASaveStoresTheTimingsAndTurnsAsGivenEncodedOrNot) {
    using Segments = std::vector<core::TranscriptionSegment>;
    using Utterances = std::vector<core::DiarizedUtterance>;
    const Segments words{{rt::Uuid::random(), "hello", 0, 0.5, 0.9},
                         {rt::Uuid::random(), "there", 0.5, 1, std::nullopt}};
    const Segments badWords{{rt::Uuid::random(), "\xFF", 0, 0.5, 0.9}};
    const Segments oldWords{{rt::Uuid::random(), "old", 0, 1, 0.5}};
    const Utterances turns{{rt::Uuid::random(), "S1", 0, 1, "hello there", 0.8}};
    const Utterances oldTurns{{rt::Uuid::random(), "S2", 0, 1, "old", 0.5}};
    const struct {
        std::optional<Segments> segments;
        std::optional<Utterances> utterances;
        std::optional<Segments> storedOverOld, storedNew;
    } cases[] = {
        {words, turns, words, words},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {badWords, turns, oldWords, std::nullopt},
        {words, std::nullopt, words, words},
    };
    for (const auto& c : cases)
        for (const bool encoded : {false, true})
            for (const bool overOld : {true, false}) {
                const auto id = rt::Uuid::random();
                if (overOld) {
                    auto before = request("before", id);
                    before.segments = oldWords;
                    before.diarizedUtterances = oldTurns;
                    m().saveTranscription(before);
                }
                auto r = request("after", id);
                r.segments = c.segments;
                r.diarizedUtterances = c.utterances;
                r.diarizationStatus = DiarizationStatus::failed;
                r.diarizationErrorMessage = "Speaker labeling failed.";
                if (encoded)
                    m().saveTranscription(r, HistoryManager::encode(r));
                else
                    m().saveTranscription(r);
                f.reopen();
                const auto row = m().fetchItem(id);
                SCOPED_TRACE(::testing::Message() << "encoded " << encoded << ", over old " << overOld
                                                  << ", words " << c.segments.has_value()
                                                  << ", turns " << c.utterances.has_value());
                ASSERT_TRUE(row);
                EXPECT_EQ(row->segments(), overOld ? c.storedOverOld : c.storedNew);
                const auto stored = row->diarizedUtterances();
                ASSERT_EQ(stored.has_value(), c.utterances.has_value());
                if (stored) EXPECT_EQ(stored->at(0).text, "hello there");
                EXPECT_EQ(row->diarizationState(),
                          stored ? DiarizationStatus::ready : DiarizationStatus::failed);
                // The request's message is stored last, as it was given.
                EXPECT_EQ(row->get(K::diarizationErrorMessage), "Speaker labeling failed.");
            }
}

TEST_F(HistoryManagerTest, QueriesFollowTheSortOrderAndPagesCutTheList) {
    saveAt("bravo", 10)->set(K::duration, 3.0);
    saveAt("alpha", 20)->set(K::duration, 1.0);
    saveAt("charlie", 30)->set(K::duration, 2.0);
    m().updateItem(m().fetchAllItems(HistorySortOrder::dateNewest)[0]);
    f.reopen();
    struct Case {
        HistorySortOrder order;
        std::vector<std::string> expected;
    } cases[] = {
        {HistorySortOrder::dateNewest, {"charlie", "alpha", "bravo"}},
        {HistorySortOrder::dateOldest, {"bravo", "alpha", "charlie"}},
        {HistorySortOrder::durationLongest, {"bravo", "charlie", "alpha"}},
        {HistorySortOrder::durationShortest, {"alpha", "charlie", "bravo"}},
        {HistorySortOrder::textLength, {"charlie", "bravo", "alpha"}},
    };
    for (auto& c : cases) EXPECT_EQ(texts(m().fetchAllItems(c.order)), c.expected) << int(c.order);
    EXPECT_EQ(texts(m().fetchItemsPage(HistorySortOrder::dateNewest, 1, 5)),
              (std::vector<std::string>{"alpha", "bravo"}));
    EXPECT_TRUE(m().fetchItemsPage(HistorySortOrder::dateNewest, 3, 5).empty());
    EXPECT_TRUE(m().fetchItemsPage(HistorySortOrder::dateNewest, 0, 0).empty());
}

TEST_F(HistoryManagerTest, SearchMatchesTextModelNameOrATagInLowerCaseAndTagFilterIsExact) {
    saveAt("Meeting notes about budget", 10);
    auto tagged = saveAt("something else", 20);
    tagged->addTag("Quarterly", f.now);
    m().updateItem(tagged);
    auto cloud = request("third entry");
    cloud.model = "Nova BUDGET edition";
    f.now = rt::Date::fromTimeIntervalSince1970(30);
    m().saveTranscription(cloud);
    for (int i = 0; i < 600; ++i) saveAt("filler " + std::to_string(i), 100 + i);
    f.reopen();

    EXPECT_EQ(texts(m().searchItems("BUDGET", HistorySortOrder::dateOldest)),
              (std::vector<std::string>{"Meeting notes about budget", "third entry"}));
    EXPECT_EQ(texts(m().searchItems("quarter", HistorySortOrder::dateNewest)),
              std::vector<std::string>{"something else"});
    EXPECT_EQ(m().searchItems("", HistorySortOrder::dateNewest).size(), 603u);
    // A page of matches ("filler 5", "filler 50", ...) beyond the first batch of candidates.
    auto page = m().searchItemsPage("filler 5", HistorySortOrder::dateOldest, 5, 3);
    EXPECT_EQ(texts(page), (std::vector<std::string>{"filler 54", "filler 55", "filler 56"}));
    EXPECT_EQ(texts(m().fetchItemsWithTag("Quarterly", HistorySortOrder::dateNewest)),
              std::vector<std::string>{"something else"});
    EXPECT_TRUE(m().fetchItemsWithTag("quarterly", HistorySortOrder::dateNewest).empty());
}

TEST_F(HistoryManagerTest, FavoritesAndUnsyncedRows) {
    auto a = saveAt("a", 30);
    auto b = saveAt("b", 10);
    saveAt("c", 20);
    a->toggleFavorite(f.now);
    m().updateItem(a);
    m().markItemsSynced({b->id(), rt::Uuid::random()});
    f.reopen();
    EXPECT_EQ(texts(m().fetchFavorites(HistorySortOrder::dateNewest)),
              std::vector<std::string>{"a"});
    EXPECT_EQ(texts(m().fetchFavoritesPage(HistorySortOrder::dateNewest, 0, 5)),
              std::vector<std::string>{"a"});
    EXPECT_EQ(texts(m().fetchUnsyncedItems()), (std::vector<std::string>{"c", "a"}));
    EXPECT_EQ(m().unsyncedCount(), 2u);
}

// In batches of three, the ids span three batches; one id has a twin row, which is marked too.
TEST_F(HistoryManagerTest, MarkingInBatchesMarksEveryRowOfTheGivenIds) {
    auto o = f.options();
    o.writeBatchSize = 3;
    f.manager = HistoryManager::make(f.storeFile(), o);
    std::vector<rt::Uuid> marked;
    for (int i = 0; i < 10; ++i) {
        auto row = saveAt("entry " + std::to_string(i), 100 + i);
        if (i % 4 != 3) marked.push_back(row->id());
    }
    auto twin = std::make_shared<TranscriptionHistoryItem>();
    twin->set(K::id, marked.front());
    twin->set(K::text, "twin");
    twin->set(K::modelName, "Parakeet V2");
    m().modelContext().insert(twin);
    m().modelContext().save();
    marked.insert(marked.begin() + 4, rt::Uuid::random());  // not stored: nothing to mark

    m().markItemsSynced(marked);
    f.reopen();
    EXPECT_EQ(texts(m().fetchUnsyncedItems()), (std::vector<std::string>{"entry 3", "entry 7"}));
    auto twins = m().fetchItemsMatchingID(marked.front());
    ASSERT_EQ(twins.size(), 2u);
    for (auto& row : twins) EXPECT_TRUE(row->isSynced());
}

TEST_F(HistoryManagerTest,
       DeletingRemovesRowsAndRecordingsButNeverAFileOutsideTheRecordingsFolder) {
    auto outside = f.folder() / "outside.wav";
    std::ofstream(outside) << "keep me";
    auto r1 = request("one");
    r1.audioFilePath = f.recording("one.wav");
    auto r2 = request("two");
    r2.audioFilePath = outside.string();
    auto r3 = request("three");
    r3.audioFilePath = "../outside.wav";
    auto one = m().saveTranscription(r1);
    auto two = m().saveTranscription(r2);
    auto three = m().saveTranscription(r3);
    m().saveTranscription(request("four"));

    m().deleteItem(one);
    EXPECT_FALSE(f.recordingExists("one.wav"));
    m().deleteItems({two, three});
    EXPECT_TRUE(std::filesystem::exists(outside));
    m().deleteItems({});
    f.reopen();
    EXPECT_EQ(texts(m().fetchAllItems(HistorySortOrder::dateNewest)),
              std::vector<std::string>{"four"});
    EXPECT_EQ(m().deleteAllItems(), 1u);
    EXPECT_TRUE(m().fetchAllItems(HistorySortOrder::dateNewest).empty());
}

TEST_F(HistoryManagerTest, TrimmingKeepsTheRecordingsOfTheNewestRowsOnly) {
    for (int i = 0; i < 5; ++i) {
        auto r = request("r" + std::to_string(i));
        r.audioFilePath = f.recording("r" + std::to_string(i) + ".wav");
        f.now = rt::Date::fromTimeIntervalSince1970(10 + i);
        m().saveTranscription(r);
    }
    saveAt("no audio", 1);
    m().trimAudioToMostRecent(5);
    EXPECT_TRUE(f.recordingExists("r0.wav"));

    f.now = rt::Date::fromTimeIntervalSince1970(500);
    m().trimAudioToMostRecent(2);
    f.reopen();
    for (auto& row : m().fetchAllItems(HistorySortOrder::dateOldest)) {
        bool kept = row->text() == "r3" || row->text() == "r4";
        EXPECT_EQ(row->audioFilePath().has_value(), kept) << row->text();
        if (row->text()[0] == 'r') {
            EXPECT_EQ(f.recordingExists(row->text() + ".wav"), kept);
            EXPECT_EQ(row->lastModified().timeIntervalSince1970() == 500, !kept) << row->text();
        }
    }
    m().trimAudioToMostRecent(0);
    EXPECT_EQ(m().fetchAllItems(HistorySortOrder::dateNewest).size(), 6u);
    EXPECT_FALSE(f.recordingExists("r4.wav"));
}

TEST_F(HistoryManagerTest, MergeUpdatesNewerRowsCreatesPlaceholdersAndSkipsBadItems) {
    auto known = saveAt("local text", 100);
    known->addTag("old", f.now);
    m().updateItem(known);
    auto stale = saveAt("stale", 100);
    auto cloudOnly = rt::Uuid::random();

    auto newer = serverItem(known->id(), 200'000);  // 200 s: later than the row
    newer.isFavorite = true;                        // no tags: clears them
    auto older = serverItem(stale->id(), 50'000);
    auto created = serverItem(cloudOnly, 300'000);
    created.tags = std::vector<std::string>{"t"};
    auto badId = serverItem(rt::Uuid::random(), 1);
    badId.id = "not-a-uuid";
    f.now = rt::Date::fromTimeIntervalSince1970(400);
    m().mergeFromCloud({newer, older, created, badId});
    f.reopen();

    auto k = m().fetchItem(known->id());
    EXPECT_EQ(k->text(), "local text");
    EXPECT_EQ(k->modelId(), "cloud/nova-3");
    EXPECT_EQ(k->modelProvider(), "deepgram");
    EXPECT_TRUE(k->isFavorite());
    EXPECT_TRUE(k->tags().empty());
    EXPECT_EQ(k->lastModified().timeIntervalSince1970(), 200);
    EXPECT_TRUE(k->isSynced());
    auto s = m().fetchItem(stale->id());
    EXPECT_EQ(s->modelId(), "local/parakeet-tdt-0.6b-v2");
    EXPECT_FALSE(s->isSynced());
    auto p = m().fetchItem(cloudOnly);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->text(), TranscriptionHistoryItem::placeholderText);
    EXPECT_EQ(p->timestamp().timeIntervalSince1970(), 300);
    EXPECT_EQ(p->lastModified().timeIntervalSince1970(), 400);
    EXPECT_EQ(p->tags(), std::vector<std::string>{"t"});
    EXPECT_TRUE(p->isSynced());
    EXPECT_EQ(m().fetchAllItems(HistorySortOrder::dateNewest).size(), 3u);
}

TEST_F(HistoryManagerTest, MergeNeverBringsBackALocallyDeletedEntryUntilItIsSavedAgain) {
    auto row = saveAt("gone", 100);
    auto id = row->id();
    m().deleteItem(row);
    f.reopen();
    m().mergeFromCloud({serverItem(id, 900'000)});
    EXPECT_FALSE(m().fetchItem(id));
    m().saveTranscription(request("back", id));
    m().mergeFromCloud({serverItem(id, 900'000)});
    EXPECT_EQ(m().fetchItem(id)->text(), "back");
}

TEST_F(HistoryManagerTest, MergeInBatchesWritesEveryItem) {
    auto o = f.options();
    o.writeBatchSize = 7;
    f.manager = HistoryManager::make(f.storeFile(), o);
    std::vector<ServerItem> items;
    for (int i = 0; i < 50; ++i) items.push_back(serverItem(rt::Uuid::random(), 1000.0 * i));
    m().mergeFromCloud(items);
    f.reopen();
    EXPECT_EQ(m().fetchAllItems(HistorySortOrder::dateNewest).size(), 50u);
}

// The merge keeps the full-text index exact: after reopening, searches find the merged entries
// and the index holds nothing they said before. In chunks of three, the list holds one id in two
// chunks and another twice in its last chunk, beside twin rows and a deleted entry.
TEST_F(HistoryManagerTest, AMergeLeavesTheTextIndexExact) {
    auto o = f.options();
    o.writeBatchSize = 3;
    f.manager = HistoryManager::make(f.storeFile(), o);
    std::vector<HistoryItemPtr> local;
    for (int i = 0; i < 5; ++i) local.push_back(saveAt("local note " + std::to_string(i), 100));
    auto gone = saveAt("gone entry", 100);
    m().deleteItem(gone);
    auto twinId = rt::Uuid::random();
    for (double t : {50.0, 60.0}) {
        auto twin = std::make_shared<TranscriptionHistoryItem>();
        twin->set(K::id, twinId);
        twin->set(K::text, "twin words");
        twin->set(K::modelName, "Parakeet V2");
        twin->set(K::timestamp, rt::Date::fromTimeIntervalSince1970(t));
        twin->set(K::lastModified, rt::Date::fromTimeIntervalSince1970(t));
        m().modelContext().insert(twin);
    }
    m().modelContext().save();

    auto cloud = [](const rt::Uuid& id) {
        auto s = serverItem(id, 900'000);
        s.modelName = "Zephyr Cloud";
        s.tags = std::vector<std::string>{"roaming"};
        return s;
    };
    auto fresh = rt::Uuid::random(), other = rt::Uuid::random();
    m().mergeFromCloud({cloud(local[0]->id()), cloud(other), cloud(gone->id()), cloud(twinId),
                        cloud(local[3]->id()), cloud(other), cloud(fresh), cloud(fresh)});
    f.reopen();

    auto all = m().fetchAllItems(HistorySortOrder::dateNewest);
    ASSERT_EQ(all.size(), 8u);  // 5 local, 1 twin survivor, 2 new; nothing twice or revived
    const std::string needles[] = {"zephyr",
                                   "roaming",
                                   "parakeet",
                                   "local note",
                                   "twin words",
                                   "gone entry",
                                   std::string(TranscriptionHistoryItem::placeholderText)};
    for (const auto& needle : needles) {
        std::set<std::string> expected, found;
        auto lower = rt::text::lowercased(needle);
        for (auto& row : all) {
            auto tags = row->tags();
            auto holds = [&](const std::string& s) {
                return rt::text::lowercased(s).find(lower) != std::string::npos;
            };
            if (holds(row->text()) || holds(row->modelName()) ||
                std::any_of(tags.begin(), tags.end(), holds))
                expected.insert(row->id().uuidString());
        }
        for (auto& row : m().searchItems(needle, HistorySortOrder::dateNewest))
            found.insert(row->id().uuidString());
        EXPECT_EQ(found, expected) << needle;  // a merged row missing from the index
        // The index's own count: an entry left from before the merge, or one written twice.
        EXPECT_EQ(m().modelContext().textSearchCount<TranscriptionHistoryItem>(needle, 100),
                  expected.size())
            << needle;
    }
    EXPECT_EQ(m().searchItems("zephyr", HistorySortOrder::dateNewest).size(), 5u);
    EXPECT_EQ(m().searchItems("parakeet", HistorySortOrder::dateNewest).size(), 3u);
}

TEST_F(HistoryManagerTest, ASlowSaveLeavesABreadcrumbAndAFailedOneDoesNot) {
    auto clock = std::make_shared<rt::TestClock>();
    auto start = clock->now();
    clock->advance(std::chrono::milliseconds(250));
    auto o = f.options();
    o.clock = clock;
    f.manager = HistoryManager::make(f.storeFile(), o);
    std::mutex logMutex;
    std::vector<std::string> logged;
    rt::ScopedLogSink sink([&](const rt::Logger::Record& r) {
        std::lock_guard lock(logMutex);
        logged.push_back(r.message);
    });
    // The log line reads the time as a person would write it.
    const auto loggedWith = [&](const std::string& part) {
        std::lock_guard lock(logMutex);
        return std::count_if(logged.begin(), logged.end(), [&](const std::string& line) {
            return line.find(part) != std::string::npos;
        });
    };
    m().logPersistenceTiming("saveTranscription", 1, start, std::nullopt);
    ASSERT_EQ(f.breadcrumbs.size(), 1u);
    EXPECT_EQ(f.breadcrumbs[0].message, "slow_history_persistence");
    EXPECT_EQ(f.breadcrumbs[0].data[2],
              (std::pair<std::string, std::string>{"elapsedMs", "250.0"}));
    EXPECT_EQ(loggedWith("Slow history persistence operation=saveTranscription affectedCount=1 "
                         "elapsed=250 ms mainThread="),
              1);
    m().logPersistenceTiming("saveTranscription", 1, start, std::string("disk full"));
    EXPECT_EQ(loggedWith(" elapsed=250 ms mainThread="), 2);
    m().logPersistenceTiming("saveTranscription", 1, clock->now() - std::chrono::milliseconds(249),
                             std::nullopt);
    EXPECT_EQ(f.breadcrumbs.size(), 1u);
}

TEST_F(HistoryManagerTest, AStoreThatCannotBeOpenedIsKeptAsideAndANewOneStarted) {
    f.manager.reset();
    std::filesystem::remove(f.storeFile());
    std::ofstream(f.storeFile()) << "this is not a database, but the user's data all the same";
    auto manager = HistoryManager::make(f.storeFile(), f.options());
    ASSERT_TRUE(manager->openNotice());
    EXPECT_NE(manager->openNotice()->find("could not be opened"), std::string::npos);
    EXPECT_TRUE(manager->fetchAllItems(HistorySortOrder::dateNewest).empty());
    int aside = 0;
    for (auto& e : std::filesystem::directory_iterator(f.folder()))
        if (e.path().filename().string().starts_with("default.store.unreadable-")) {
            ++aside;
            std::ifstream in(e.path());
            std::string content((std::istreambuf_iterator<char>(in)), {});
            EXPECT_EQ(content, "this is not a database, but the user's data all the same");
        }
    EXPECT_EQ(aside, 1);
}


// A store the disk cannot take a write for now is the user's history all the same: it is not
// taken for a damaged file and moved aside for an empty one.
TEST_F(HistoryManagerTest, AStoreThatCannotBeWrittenNowIsKeptWhereItIs) {
    struct Setup {
        const char* name;
        std::function<bool(const SmallFileSystem&, const std::filesystem::path&)> apply, undo;
    };
    const std::vector<Setup> setups{
        {"a full disk", [](auto& disk, auto&) { return disk.fill(), true; },
         [](auto& disk, auto&) { return disk.empty(), true; }},
        {"a read-only file system", [](auto& disk, auto&) { return disk.setReadOnly(true); },
         [](auto& disk, auto&) { return disk.setReadOnly(false); }},
        {"a store file nothing may write",
         [](auto&, auto& store) { return setImmutable(store, true); },
         [](auto&, auto& store) { return setImmutable(store, false); }},
    };
    for (const auto& setup : setups) {
        SCOPED_TRACE(setup.name);
        SmallFileSystem disk(f.folder() / "small", "1m");
        if (!disk.mounted()) GTEST_SKIP() << disk.reason();
        const auto store = disk.path() / "default.store";
        const auto id = rt::Uuid::random();
        HistoryManager::make(store, f.options())->saveTranscription(request("kept words", id));
        ASSERT_TRUE(setup.apply(disk, store));
        std::optional<std::string> notice;
        try {
            notice = HistoryManager::make(store, f.options())->openNotice();
        } catch (const HistoryError& e) {
            EXPECT_EQ(e.kind, HistoryError::Kind::containerCreationFailed);
        }
        ASSERT_TRUE(setup.undo(disk, store));
        EXPECT_FALSE(notice) << *notice;
        for (const auto& entry : std::filesystem::directory_iterator(disk.path()))
            EXPECT_EQ(entry.path().filename().string().find(".unreadable-"), std::string::npos)
                << entry.path();
        auto reopened = HistoryManager::make(store, f.options());
        ASSERT_TRUE(reopened->fetchItem(id));
        EXPECT_EQ(reopened->fetchItem(id)->text(), "kept words");
    }
}

TEST(HistoryStatisticsTests, FormattedTotalDuration) {
    EXPECT_EQ(formattedTotalDuration(3599.9), "59m");
    EXPECT_EQ(formattedTotalDuration(3600), "1h 0m");
    EXPECT_EQ(formattedTotalDuration(7385), "2h 3m");
}
