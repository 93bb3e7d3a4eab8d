// The history client over a history store on a real SQLite file: conversions, the page rule,
// edits, speaker labels, deletion and the uploads it arms; the debounced upload against the
// test server on the test clock; the preview value's samples.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "HistoryTestSupport.h"
#include "Velto/History/HistoryClient.h"
#include "Velto/History/HistorySyncScheduler.h"
#include "Velto/History/HistorySyncService.h"
#include "Velto/Models/DeletedHistoryItem.h"
#include "VeltoCore/Settings/SettingsKey.h"
#include "devserver/TestServer.h"
#include "platform/defaults/UserDefaults.h"
#include "runtime/MainExecutor.h"
#include "runtime/Text.h"

using namespace velto;
using namespace velto::testing;
using core::HistorySortOrder;
using K = TranscriptionHistoryItem::Keys;

namespace {

// Reduces rows to their texts, so one comparison covers content, count and order.
std::vector<std::string> texts(const std::vector<HistoryItemPtr>& items) {
    std::vector<std::string> out;
    for (auto& i : items) out.push_back(i->text());
    return out;
}

// Speaker and time span are fixed, so tests tell one utterance list from another by its text
// alone.
core::DiarizedUtterance utterance(const std::string& text) {
    core::DiarizedUtterance u;
    u.speakerId = "S1";
    u.text = text;
    u.startTime = 0;
    u.endTime = 1;
    return u;
}

}  // namespace

// The client is built once, but its callbacks read the fixture at each call. A test can therefore
// reopen or replace f.manager, move f.now or switch the store to failing, and the same client
// follows. Uploads are not run here, just counted, which lets a test state exactly which
// operations ask for one.
class HistoryClientTest : public ::testing::Test {
protected:
    HistoryClientTest() {
        client = HistoryClient::live({
            .store = [this]() -> HistoryManager& {
                if (onStore) onStore();
                if (storeFails) throw HistoryError(HistoryError::Kind::fetchFailed, "disk gone");
                return *f.manager;
            },
            .scheduleUpload = [this] { ++uploadsArmed; },
            .lastSyncDate = [] { return std::optional<rt::Date>(); },
            .now = [this] { return f.now; },
        });
    }
    // An entry saved through the client at time t (seconds since 1970).
    rt::Uuid save(const std::string& text, double t) {
        // f.now stays at t after the save, so a later edit is stamped with t too unless the test
        // moves the time on first. The save also raises uploadsArmed by one, which tests either
        // count or reset.
        f.now = rt::Date::fromTimeIntervalSince1970(t);
        auto id = rt::Uuid::random();
        client.saveTranscription(request(text, id));
        return id;
    }
    // Reading through a reopened store shows what reached the file, not what a live row object
    // still holds in memory. The result is null when the entry is gone.
    HistoryItemPtr stored(const rt::Uuid& id) {
        f.reopen();  // what a later launch reads
        return f.manager->fetchItem(id);
    }

    HistoryFixture f;
    HistoryClient client;
    int uploadsArmed = 0;
    bool storeFails = false;
    std::function<void()> onStore;  // at each use of the store, before storeFails is read
};

TEST_F(HistoryClientTest, ConversionsOfAStoredEntry) {
    auto id = save("hello", 1'000);
    auto row = f.manager->fetchItem(id);
    // The two conversions treat a missing language differently: the list item below shows "en",
    // while the full data keeps it absent.
    row->set(K::language, std::nullopt);
    row->set(K::audioFilePath, std::string());
    std::string junk = "not json";
    // Tag bytes that cannot be parsed must read as no tags. One damaged column then does not stop
    // the rest of the entry from being converted.
    row->set(K::tagsData, TranscriptionHistoryItem::Data(junk.begin(), junk.end()));
    row->set(K::confidence, 0.5);

    auto summary = toHistoryClientItem(*row);
    EXPECT_EQ(summary, (HistoryClientItem{id, "hello", rt::Date::fromTimeIntervalSince1970(1'000),
                                          2.5, "Parakeet V2", "en", true, false}));
    auto data = toHistoryItemData(*row);
    EXPECT_EQ(data.language, std::nullopt);
    EXPECT_TRUE(data.tags.empty());
    EXPECT_EQ(data.confidence, 0.5);
    EXPECT_EQ(data.modelId, "local/parakeet-tdt-0.6b-v2");
    EXPECT_EQ(data.audioFilePath, "");

    // With no path at all, the list item reports that there is no audio.
    row->set(K::audioFilePath, std::nullopt);
    EXPECT_FALSE(toHistoryClientItem(*row).hasAudio);
    auto other = summary;
    other.text = "changed";
    EXPECT_NE(other, summary);
}

// The request differs from the defaults in language, provider, model and speaker-label state, so a
// field dropped on the way to the file shows up as a mismatch after the reopen.
TEST_F(HistoryClientTest, SavingStoresTheRequestAndArmsOneUploadOnlyWhenItSucceeded) {
    auto r = request("meeting notes", rt::Uuid::random());
    r.language = "de";
    r.provider = core::ModelProvider::cloud;
    r.modelId = "cloud/nova-3";
    r.diarizationStatus = DiarizationStatus::pending;
    r.diarizationJobId = "job-1";
    r.diagnostics = StreamingDiagnostics{};
    r.diagnostics->modelId = "cloud/nova-3";
    client.saveTranscription(r);
    EXPECT_EQ(uploadsArmed, 1);

    auto row = stored(*r.id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->get(K::language), "de");
    EXPECT_EQ(row->modelProvider(), "cloud");
    EXPECT_EQ(row->diarizationState(), DiarizationStatus::pending);
    EXPECT_EQ(row->get(K::diarizationJobId), "job-1");
    EXPECT_EQ(row->diagnostics()->at("modelId"), "cloud/nova-3");
    // A new entry starts unsynced, which is what makes it count as waiting for the upload that was
    // just armed.
    EXPECT_FALSE(row->isSynced());

    // The store callback now throws before anything can be saved. The error reaches the caller and
    // the counter stays at 1; arming before the save would have made it 2.
    storeFails = true;
    EXPECT_THROW(client.saveTranscription(request("lost")), HistoryError);
    EXPECT_EQ(uploadsArmed, 1);
}

TEST_F(HistoryClientTest, PagesAndRecentItemsFollowThePageRule) {
    // The loop number is also the timestamp, so oldest-first order is the numeric order and entry
    // n sits at index n - 1.
    for (int i = 1; i <= 25; ++i) save("entry " + std::to_string(i), i);
    auto page = [&](std::int64_t p, std::int64_t size) {
        return texts(client.fetchFullItemsPaged(p, size, HistorySortOrder::dateOldest));
    };
    // Pages count from zero and start at page * size. Page 2 of size 10 starts at index 20, so it
    // holds the last 5 of 25 entries, from "entry 21"; page 1 of size 24 holds just "entry 25". A
    // page past the end, a size of zero and a negative page or size give an empty page, not an
    // error or the whole list.
    struct Case {
        std::int64_t page, size;
        std::size_t count;
        const char* first;
    } cases[] = {
        {0, 10, 10, "entry 1"}, {2, 10, 5, "entry 21"}, {3, 10, 0, nullptr}, {0, 0, 0, nullptr},
        {5, 0, 0, nullptr},     {-1, 10, 0, nullptr},   {0, -3, 0, nullptr}, {1, 24, 1, "entry 25"},
    };
    for (auto& c : cases) {
        auto got = page(c.page, c.size);
        // A fatal check, because front() on an empty result would be undefined behaviour.
        ASSERT_EQ(got.size(), c.count) << c.page << "/" << c.size;
        if (c.first) EXPECT_EQ(got.front(), c.first) << c.page << "/" << c.size;
    }

    EXPECT_TRUE(client.fetchRecentItems(0).empty());
    // Recent items come newest first, so three of them are entries 25, 24 and 23. A limit above
    // the number of entries, such as 50, returns all 25.
    auto recent = client.fetchRecentItems(3);
    ASSERT_EQ(recent.size(), 3u);
    EXPECT_EQ(recent[0].text, "entry 25");
    EXPECT_EQ(recent[2].text, "entry 23");
    EXPECT_EQ(client.fetchRecentItems(50).size(), 25u);
}

TEST_F(HistoryClientTest, ListsAndSearchKeepTheStoresContentAndOrder) {
    auto a = save("Alpha meeting", 1);
    auto b = save("beta call", 2);
    save("gamma", 3);
    // The tag is written with a capital M so that the same word can test search, which ignores
    // case, and the tag list, which does not.
    client.addTag(b, "Meeting");
    client.toggleFavorite(a);

    auto ids = [](const auto& list) {
        std::vector<rt::Uuid> out;
        for (auto& d : list) out.push_back(d.id);
        return out;
    };
    EXPECT_EQ(ids(client.searchHistoryItems("MEETING", HistorySortOrder::dateNewest)),
              (std::vector{b, a}));  // b by its tag, a by its text
    EXPECT_EQ(ids(client.searchItems("meeting")), (std::vector{b, a}));
    // The two hits in newest-first order are b, then a. With one row per page, page 1 is the
    // second hit, a.
    EXPECT_EQ(texts(client.searchFullItemsPaged("meeting", 1, 1, HistorySortOrder::dateNewest)),
              std::vector<std::string>{"Alpha meeting"});
    EXPECT_EQ(ids(client.fetchItemsWithTag("Meeting", HistorySortOrder::dateNewest)),
              std::vector{b});
    // Tag lookup compares case exactly, so the lower-case form finds nothing although search
    // accepts it.
    EXPECT_TRUE(client.fetchItemsWithTag("meeting", HistorySortOrder::dateNewest).empty());
    EXPECT_EQ(ids(client.fetchFavorites(HistorySortOrder::dateNewest)), std::vector{a});
    EXPECT_EQ(client.fetchFullFavoritesPaged(0, 10, HistorySortOrder::dateNewest).size(), 1u);
    EXPECT_EQ(client.fetchFullItemsWithTagPaged("Meeting", 0, 10, HistorySortOrder::dateNewest)
                  .front()
                  ->id(),
              b);
    EXPECT_EQ(client.fetchAllHistoryItems(HistorySortOrder::dateOldest).size(), 3u);
    EXPECT_EQ(client.searchHistoryItems("", HistorySortOrder::dateNewest).size(), 3u);
}

TEST_F(HistoryClientTest, FavouritesAndTagsAreSavedAndUnknownIdsGiveNothing) {
    auto id = save("a", 100);
    // Moving the time from 100 to 200 separates the edit from the save: lastModified must take the
    // time of the edit.
    f.now = rt::Date::fromTimeIntervalSince1970(200);
    auto toggled = client.toggleFavorite(id);
    ASSERT_TRUE(toggled);
    EXPECT_TRUE(toggled->isFavorite);
    EXPECT_EQ(toggled->lastModified.timeIntervalSince1970(), 200);

    client.addTag(id, "work");
    f.now = rt::Date::fromTimeIntervalSince1970(300);
    // Adding a tag the entry already has leaves a single copy, but still counts as a modification:
    // lastModified moves to 300.
    auto again = client.addTagFullItem(id, "work");
    EXPECT_EQ(again->tags(), std::vector<std::string>{"work"});
    EXPECT_EQ(again->lastModified().timeIntervalSince1970(), 300);
    EXPECT_TRUE(stored(id)->isFavorite());
    EXPECT_EQ(client.removeTag(id, "work")->tags, std::vector<std::string>{});
    EXPECT_FALSE(client.toggleFavoriteFullItem(id)->isFavorite());

    // An id with no entry is not an error. Edits that return an item return an empty result, and
    // those that return nothing do nothing.
    auto unknown = rt::Uuid::random();
    EXPECT_FALSE(client.toggleFavorite(unknown));
    EXPECT_FALSE(client.addTag(unknown, "x"));
    EXPECT_FALSE(client.removeTagFullItem(unknown, "x"));
    EXPECT_NO_THROW(client.updateTranscriptionText(unknown, "x"));
    EXPECT_NO_THROW(client.deleteItem(unknown));
    // Favourite and tag edits arm no upload, so the count is still the 1 from save.
    EXPECT_EQ(uploadsArmed, 1);  // the save only
}

TEST_F(HistoryClientTest, TextEditKeepsTheSyncMarkAndReTranscriptionStartsAgain) {
    auto id = save("first", 100);
    auto row = f.manager->fetchItem(id);
    // The row is given every mark that a new transcription has to clear or keep: the sync mark,
    // speaker labels and a job id on one side, a tag on the other. updateItem writes them to the
    // store before the client edits the entry.
    row->set(K::isSynced, true);
    row->setDiarizedUtterances(std::vector{utterance("hi")});
    row->set(K::diarizationJobId, "job");
    row->setTags({"kept"});
    f.manager->updateItem(row);
    // Clears the count left by save, so the numbers below belong to the edits alone.
    uploadsArmed = 0;

    // Correcting the text by hand changes the text but not the sync mark, so it leaves nothing to
    // upload.
    client.updateTranscriptionText(id, "edited");
    EXPECT_EQ(uploadsArmed, 0);
    EXPECT_TRUE(stored(id)->isSynced());
    EXPECT_EQ(stored(id)->text(), "edited");

    TranscriptionClientResult result{.text = "redone",
                                     .model = "Nova 3",
                                     .modelId = " cloud/nova-3 ",
                                     .duration = 9,
                                     .language = "fr",
                                     .provider = core::ModelProvider::cloud};
    // A new transcription replaces text, model, provider, language and duration, and makes the
    // entry unsynced again. Speaker labels and their job belonged to the old result and are
    // dropped, while tags and the original timestamp stay. The spaces around the model id are
    // trimmed before it is stored.
    client.updateFullTranscription(id, result);
    EXPECT_EQ(uploadsArmed, 1);
    row = stored(id);
    EXPECT_EQ(row->text(), "redone");
    EXPECT_EQ(row->modelId(), "cloud/nova-3");
    EXPECT_EQ(row->modelProvider(), "cloud");
    EXPECT_EQ(row->get(K::language), "fr");
    EXPECT_EQ(row->duration(), 9);
    EXPECT_FALSE(row->isSynced());
    EXPECT_EQ(row->diarizationState(), DiarizationStatus::notRequested);
    EXPECT_FALSE(row->get(K::diarizedUtterancesData));
    EXPECT_FALSE(row->get(K::diarizationJobId));
    EXPECT_FALSE(row->segments());
    EXPECT_EQ(row->tags(), std::vector<std::string>{"kept"});
    EXPECT_EQ(row->timestamp().timeIntervalSince1970(), 100);

    // A result without a namespaced model id keeps the entry's model id.
    result.modelId = "nova-3";
    client.updateFullTranscription(id, result);
    EXPECT_EQ(stored(id)->modelId(), "cloud/nova-3");
    // An unknown id arms nothing: the count is 2 from the two updates of the real entry, not 3.
    client.updateFullTranscription(rt::Uuid::random(), result);
    EXPECT_EQ(uploadsArmed, 2);
}

TEST_F(HistoryClientTest, SpeakerLabelUpdatesFollowTheStatus) {
    // Each case gives the inputs first, then what must be stored. Utterances are stored just for
    // ready with a list, and the job id survives just for pending. The message is stored as given,
    // except that ready with a list drops it: "stale" becomes empty there, while ready without a
    // list keeps "no list".
    struct Case {
        DiarizationStatus status;
        bool withList;
        std::optional<std::string> message;
        bool utterancesStored;
        std::optional<std::string> storedMessage;
        bool jobKept;
    } cases[] = {
        {DiarizationStatus::notRequested, true, "m", false, "m", false},
        {DiarizationStatus::pending, true, std::nullopt, false, std::nullopt, true},
        {DiarizationStatus::ready, true, "stale", true, std::nullopt, false},
        {DiarizationStatus::ready, false, "no list", false, "no list", false},
        {DiarizationStatus::failed, true, "server error", false, "server error", false},
    };
    for (auto& c : cases) {
        auto id = save("talk", 100);
        auto row = f.manager->fetchItem(id);
        // Old labels and a job id are put in first, so an empty field after the update shows that
        // it was cleared and not merely left unset. Finding "new" shows that the old list was
        // replaced.
        row->setDiarizedUtterances(std::vector{utterance("old")});
        row->set(K::diarizationJobId, "job-7");
        f.manager->updateItem(row);

        // Moves the time from 100 to 500, so that lastModified shows that every status counts as
        // an edit, even one that stores no labels.
        f.now = rt::Date::fromTimeIntervalSince1970(500);
        auto list = c.withList ? std::optional(std::vector{utterance("new")}) : std::nullopt;
        client.updateDiarization(id, c.status, list, c.message);
        row = stored(id);
        auto what = std::string(rawValue(c.status)) + (c.withList ? " with list" : "");
        EXPECT_EQ(row->diarizationState(), c.status) << what;
        EXPECT_EQ(row->diarizedUtterances().has_value(), c.utterancesStored) << what;
        if (c.utterancesStored) {
            EXPECT_EQ(row->diarizedUtterances()->at(0).text, "new") << what;
        }
        EXPECT_EQ(row->get(K::diarizationErrorMessage), c.storedMessage) << what;
        EXPECT_EQ(row->get(K::diarizationJobId).has_value(), c.jobKept) << what;
        EXPECT_EQ(row->lastModified().timeIntervalSince1970(), 500) << what;
    }

    auto id = save("job", 100);
    client.updateDiarizationJobId(id, "job-9");
    EXPECT_EQ(stored(id)->get(K::diarizationJobId), "job-9");
    // Passing no id removes the stored job id.
    client.updateDiarizationJobId(id, std::nullopt);
    EXPECT_FALSE(stored(id)->get(K::diarizationJobId));
}

TEST_F(HistoryClientTest, DeletionRemovesEntriesAndRecordingsAndIgnoresUnknownIds) {
    auto a = save("a", 1);
    auto b = save("b", 2);
    auto c = save("c", 3);
    // A real file is needed here, because deleting the entry must also remove the recording its
    // path names.
    auto rec = f.recording("a.m4a");
    auto row = f.manager->fetchItem(a);
    row->set(K::audioFilePath, rec);
    f.manager->updateItem(row);

    client.deleteItem(a);
    EXPECT_FALSE(f.recordingExists(rec));
    // Unknown ids are skipped, whether alone or mixed with known ones, and b listed twice is
    // deleted once. Only c is left.
    client.deleteItems({rt::Uuid::random()});
    client.deleteItems({b, b, rt::Uuid::random()});
    EXPECT_EQ(texts(client.fetchFullItemsPaged(0, 10, HistorySortOrder::dateNewest)),
              std::vector<std::string>{"c"});
    client.deleteAllItems();
    EXPECT_FALSE(stored(c));
    EXPECT_TRUE(client.fetchAllHistoryItems(HistorySortOrder::dateNewest).empty());
}

TEST_F(HistoryClientTest, TrimmingKeepsTheNewestRecordingsAndANegativeCountKeepsAll) {
    std::vector<std::string> recs;
    for (int i = 0; i < 3; ++i) {
        // Timestamps are 1, 2 and 3, so r2 belongs to the newest entry and is the one that
        // trimming to 1 must spare.
        auto id = save("e" + std::to_string(i), i + 1);
        recs.push_back(f.recording("r" + std::to_string(i) + ".m4a"));
        auto row = f.manager->fetchItem(id);
        row->set(K::audioFilePath, recs.back());
        f.manager->updateItem(row);
    }
    // A negative count means no trimming. Treating it as zero would delete every recording.
    client.trimAudioToMostRecent(-1);
    for (auto& r : recs) EXPECT_TRUE(f.recordingExists(r));
    client.trimAudioToMostRecent(1);
    EXPECT_FALSE(f.recordingExists(recs[0]));
    EXPECT_FALSE(f.recordingExists(recs[1]));
    EXPECT_TRUE(f.recordingExists(recs[2]));
}

TEST_F(HistoryClientTest, CountsAndLookUpsSwallowAFailingStore) {
    save("a", 1);
    auto id = save("b", 2);
    EXPECT_EQ(client.getUnsyncedCount(), 2);
    EXPECT_EQ(client.fetchFullItem(id)->text(), "b");

    // With the store failing, the count falls back to 0 and the single look-up to null, so callers
    // of these two cannot tell a failure from nothing found. Lists and edits still throw.
    storeFails = true;
    EXPECT_EQ(client.getUnsyncedCount(), 0);
    EXPECT_EQ(client.fetchFullItem(id), nullptr);
    EXPECT_THROW(client.fetchAllHistoryItems(HistorySortOrder::dateNewest), HistoryError);
    EXPECT_THROW(client.toggleFavorite(id), HistoryError);
}

// Here the client, scheduler and sync service run together, with a local server at the far end and
// time moved by hand. The objects refer to one another, so the order of declaration matters: the
// manager outlives the service, the service outlives the scheduler, and the client, whose
// callbacks use them all, is destroyed first.
TEST(HistoryClientUploadTest, SavesWithinTheDebounceLeadToOneUploadTwoSecondsAfterTheLast) {
    HistoryFixture f;
    devserver::TestServer server;
    server.route("POST", "/api/history/sync",
                 devserver::Response::json(R"({"success":true,"count":3})"));
    auto api = std::make_shared<client::Client>(*platform::URL::parse(server.baseURL()));
    HistorySyncService::Options o;
    o.authenticatedClient = [api]() -> std::shared_ptr<const client::APIProtocol> { return api; };
    o.defaults = platform::UserDefaults::inMemory();
    HistorySyncService service(*f.manager, o);
    auto clock = std::make_shared<rt::TestClock>();
    // The scheduler gets the test clock, so the debounce ends when the test advances it and not
    // after a real wait.
    HistorySyncScheduler scheduler(service, {clock, nullptr});
    auto client = HistoryClient::live({
        .store = [&]() -> HistoryManager& { return *f.manager; },
        .scheduleUpload = [&] { scheduler.scheduleDebouncedSync(); },
        .lastSyncDate = [&] { return service.lastSyncDate(); },
        .now = [&] { return f.now; },
    });
    // Lists the number of items in each sync request the server received. The length of the list
    // is therefore the number of uploads, and {3} means one upload with three entries.
    auto uploads = [&] {
        std::vector<std::size_t> counts;
        for (auto& r : server.requests())
            if (r.path == "/api/history/sync")
                counts.push_back(rt::json::parse(r.body)["items"].size());
        return counts;
    };

    client.saveTranscription(request("one"));
    clock->advance(rt::seconds(1));
    client.saveTranscription(request("two"));
    clock->advance(rt::seconds(1));
    client.saveTranscription(request("three"));
    // The saves fall at 0, 1 and 2 seconds, and each restarts the two-second wait. This step
    // reaches 3.9, just short of the end. A wait counted from the first save would have ended at 2
    // and already sent something.
    clock->advance(rt::seconds(1.9));
    EXPECT_TRUE(uploads().empty());
    // Reaches 4.0 seconds, two after the last save. The three saves share one request, and once it
    // succeeds no entry counts as unsynced.
    clock->advance(rt::seconds(0.1));
    EXPECT_EQ(uploads(), std::vector<std::size_t>{3});
    EXPECT_EQ(client.getUnsyncedCount(), 0);
}

TEST(HistoryClientPreviewTest, SamplesAreFixedAndNothingIsWritten) {
    auto preview = HistoryClient::previewValue();
    auto all = preview.fetchAllHistoryItems(HistorySortOrder::durationLongest);
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[1].text,
              "Preview transcription 2. This is some sample text that would have been "
              "transcribed from audio.");
    EXPECT_EQ(all[1].modelProvider, "assemblyai");
    EXPECT_EQ(preview.fetchFavorites(HistorySortOrder::dateNewest).size(), 2u);
    EXPECT_EQ(preview.fetchItemsWithTag("meeting", HistorySortOrder::dateNewest).size(), 1u);
    EXPECT_EQ(
        preview.searchHistoryItems("PREVIEW TRANSCRIPTION 3", HistorySortOrder::dateNewest).size(),
        1u);
    // The sample's tags are "meeting" and "important". Unlike the stored client, the preview
    // appends without looking for a duplicate, so "meeting" appears twice in the returned copy.
    auto tagged = preview.addTag(all[0].id, "meeting");
    EXPECT_EQ(tagged->tags, (std::vector<std::string>{"meeting", "important", "meeting"}));
    // Works from the original sample and not from the result of addTag, so removing "meeting"
    // leaves just "important".
    EXPECT_EQ(preview.removeTag(all[0].id, "meeting")->tags, std::vector<std::string>{"important"});
    EXPECT_FALSE(preview.toggleFavorite(all[0].id)->isFavorite);
    // The edits above returned changed copies; the sample list must still equal the one read at
    // the start.
    EXPECT_EQ(preview.fetchAllHistoryItems(HistorySortOrder::dateNewest), all);
    EXPECT_EQ(preview.fetchRecentItems(9).size(), 5u);
    // The preview makes up this hit from the query text instead of searching the samples.
    EXPECT_EQ(preview.searchItems("x").front().text, "Search result for: x");
    EXPECT_EQ(preview.getUnsyncedCount(), 3);

    // The test value answers with empty results and needs no store behind it.
    auto test = HistoryClient::testValue();
    EXPECT_TRUE(test.fetchRecentItems(5).empty());
    EXPECT_EQ(test.fetchFullItem(rt::Uuid::random()), nullptr);
}

TEST_F(HistoryClientTest, SearchPagesAreTheSameForRareCommonAndEscapedQueries) {
    // 120 entries all say "common"; a few say "Rare"; tags hold a quote and a non-ASCII word.
    std::vector<rt::Uuid> ids;
    // The remainder is 7 for 7, 57 and 107, so three of the 120 entries say "Rare". The index is
    // also the timestamp, which gives each entry its own place in the order.
    for (int i = 0; i < 120; ++i)
        ids.push_back(save("common words " + std::to_string(i) + (i % 50 == 7 ? " Rare" : ""), i));
    client.addTag(ids[3], "say \"hi\"");
    client.addTag(ids[4], "Übung");

    auto all = client.fetchAllHistoryItems(HistorySortOrder::dateNewest);
    // A plain model of search to compare with: a case-insensitive substring match over text, model
    // name and tags, in the order of the full list. It shares no query code with the paged search,
    // so a fault in one way of reading shows up as a difference.
    auto expected = [&](const std::string& query) {
        auto q = rt::text::lowercased(query);
        std::vector<std::string> out;
        for (auto& d : all) {
            bool hit = rt::text::lowercased(d.text).find(q) != std::string::npos ||
                       rt::text::lowercased(d.modelName).find(q) != std::string::npos;
            for (auto& t : d.tags)
                hit = hit || rt::text::lowercased(t).find(q) != std::string::npos;
            if (hit) out.push_back(d.text);
        }
        return out;
    };
    // The queries cover different kinds of match: "COMMON WORDS 11" finds 11 entries (11 and 110
    // to 119), "parakeet" matches by model name, "zebra" finds nothing, and the quoted and
    // accented ones match by tag.
    for (std::string query : {"common", "rare", "COMMON WORDS 11", "\"hi\"", "übung", "ÜBUNG",
                              "parakeet", "zebra", "1"}) {
        auto want = expected(query);
        std::vector<std::string> got;
        // Small pages make a common query take the ordered read, a rare one the index.
        for (std::int64_t page = 0;; ++page) {
            auto rows = client.searchFullItemsPaged(query, page, 2, HistorySortOrder::dateNewest);
            for (auto& r : texts(rows)) got.push_back(r);
            // A page with fewer than two rows is the last. The three rare hits take pages of 2 and
            // 1; 120 common hits take 60 full pages and one empty page that ends the loop.
            if (rows.size() < 2) break;
        }
        EXPECT_EQ(got, want) << query;
        std::vector<std::string> whole;
        for (auto& d : client.searchHistoryItems(query, HistorySortOrder::dateNewest))
            whole.push_back(d.text);
        EXPECT_EQ(whole, want) << query;
    }
    // Checks the model itself, since two empty lists would also have compared equal.
    EXPECT_EQ(expected("rare").size(), 3u);
}

// The retention settings, set through the app's defaults file, prune the store on disk: by age,
// by count, 0 for no limit; favourites and the recordings of kept entries stay, and pruning
// leaves nothing for an upload nor lets a later cloud merge bring a pruned entry back.
TEST_F(HistoryClientTest, PruningKeepsWhatTheRetentionSettingsKeep) {
    struct Row {
        std::int64_t days, items;
        std::vector<std::string> kept;
    };
    const std::vector<std::string> all{"1d", "10d", "40d fav", "40d", "100d", "400d"};
    // Entries over either limit go, and zero switches a limit off. The count covers the newest
    // entries, favourites included: with 4, the favourite takes one of the places and "100d" goes.
    // With 2, the places go to "1d" and "10d", and the favourite stays as an extra. Under 30 days,
    // "40d fav" stays though "40d" of the same age goes.
    const Row rows[] = {
        {7, 0, {"1d", "40d fav"}},
        {30, 0, {"1d", "10d", "40d fav"}},
        {90, 0, {"1d", "10d", "40d fav", "40d"}},
        {0, 2, {"1d", "10d", "40d fav"}},
        {0, 4, {"1d", "10d", "40d fav", "40d"}},
        {365, 5, {"1d", "10d", "40d fav", "40d", "100d"}},
        {30, 2, {"1d", "10d", "40d fav"}},
        {0, 0, all},
    };
    const double day = 86'400, t0 = 1'767'225'600;
    auto defaults = platform::UserDefaults::open(f.folder() / "settings.plist");
    auto days = core::SettingsKey::historyDays.storage(30, defaults);
    auto items = core::SettingsKey::maxHistoryItems.storage(100, defaults);
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.days) + " days, " + std::to_string(row.items) + " items");
        // Each case starts from an empty store and creates entries with new ids, so deletions made
        // by the previous case cannot affect it.
        f.manager->deleteAllItems();
        std::vector<rt::Uuid> ids;
        for (auto [text, age] : {std::pair{"1d", 1},
                                 {"10d", 10},
                                 {"40d fav", 40},
                                 {"40d", 40},
                                 {"100d", 100},
                                 {"400d", 400}}) {
            f.now = rt::Date::fromTimeIntervalSince1970(t0 - age * day);
            auto r = request(text, rt::Uuid::random());
            r.audioFilePath = f.recording(std::string(text) + ".wav");
            // Saved through the manager and not the client, which leaves the upload counter alone.
            f.manager->saveTranscription(r);
            ids.push_back(*r.id);
        }
        // ids follows the order of the list above, so index 2 is "40d fav".
        auto fav = f.manager->fetchItem(ids[2]);
        fav->set(K::isFavorite, true);
        f.manager->updateItem(fav);
        // Everything is marked as synced before the prune, so an unsynced count above zero
        // afterwards could come only from the prune.
        f.manager->markItemsSynced(ids);
        f.now = rt::Date::fromTimeIntervalSince1970(t0);
        days.set(row.days);
        items.set(row.items);
        const int armed = uploadsArmed;

        client.pruneToRetention(days.get(), items.get());

        f.reopen();
        EXPECT_EQ(texts(f.manager->fetchAllItems(HistorySortOrder::dateNewest)), row.kept);
        for (auto& text : all) {
            bool kept = std::ranges::find(row.kept, text) != row.kept.end();
            // Checked in both directions: a kept entry still has its file, and a pruned one has
            // left none behind.
            EXPECT_EQ(f.recordingExists(text + ".wav"), kept) << text;
        }
        EXPECT_EQ(uploadsArmed, armed);
        EXPECT_EQ(f.manager->unsyncedCount(), 0u);
        // The server's copy still holds all six entries, pruned ones included. They are dated t0,
        // in milliseconds, so age alone would not rule them out; the merge has to remember that
        // they were deleted. The row count must stay as the prune left it.
        std::vector<client::Components::Schemas::HistoryItem> server;
        for (auto& id : ids) {
            client::Components::Schemas::HistoryItem s;
            s.id = id.uuidString();
            s.timestamp = t0 * 1000;
            s.duration = 1;
            s.modelId = "cloud/nova-3";
            server.push_back(s);
        }
        f.manager->mergeFromCloud(server);
        EXPECT_EQ(f.manager->fetchAllItems(HistorySortOrder::dateNewest).size(), row.kept.size());
    }
}

// A prune of many entries, a few per save, run by the client as the recording feature runs it:
// off the main thread, each step a turn of the main executor.
class HistoryClientPruneTest : public HistoryClientTest {
protected:
    static constexpr double day = 86'400, t0 = 1'767'225'600;

    // e0 (oldest) to e19 a day apart, each with its recording; e2 and e5 favourites, and e7 with
    // a favourite twin row (the same id), so all three stay beyond any limit.
    HistoryClientPruneTest() {
        // Opens a new manager on the same file with three entries per write, so that a prune of
        // this store needs several steps. The client picks up the new manager because its store
        // callback reads f.manager at each use.
        auto o = f.options();
        o.writeBatchSize = 3;
        f.manager = HistoryManager::make(f.storeFile(), o);
        for (int i = 0; i < 20; ++i) {
            auto name = "e" + std::to_string(i);
            f.now = rt::Date::fromTimeIntervalSince1970(t0 + i * day);
            auto r = request(name, rt::Uuid::random());
            r.audioFilePath = f.recording(name + ".wav");
            f.manager->saveTranscription(r);
            ids[name] = *r.id;
        }
        for (auto* name : {"e2", "e5"}) {
            auto row = f.manager->fetchItem(ids[name]);
            row->set(K::isFavorite, true);
            f.manager->updateItem(row);
        }
        // Inserted straight into the model context, which gives a second row with e7's id and
        // time. e7 itself is not a favourite, so it survives a prune only if the favourite mark
        // counts for the id and not just for the row. The store now holds 21 rows.
        auto twin = std::make_shared<TranscriptionHistoryItem>();
        twin->set(K::id, ids["e7"]);
        twin->set(K::text, "e7 twin");
        twin->set(K::timestamp, rt::Date::fromTimeIntervalSince1970(t0 + 7 * day));
        twin->set(K::lastModified, rt::Date::fromTimeIntervalSince1970(t0));
        twin->set(K::isFavorite, true);
        f.manager->modelContext().insert(twin);
        f.manager->modelContext().save();
    }

    // Runs client.pruneToRetention on a worker while this thread, the main one, runs the turns
    // it asks for; false when it failed.
    bool pruneInTurns(std::int64_t days, std::int64_t maxItems) {
        std::atomic<bool> done = false, failed = false;
        std::thread worker([&] {
            try {
                client.pruneToRetention(days, maxItems);
            } catch (const std::exception&) {
                failed = true;
            }
            done = true;
            main.post([] {});  // wakes the loop below
        });
        // The limit of 60 seconds turns a prune that hangs into a failed expectation.
        EXPECT_TRUE(main.runUntil([&] { return done.load(); }, std::chrono::seconds(60)));
        worker.join();
        return !failed;
    }

    std::size_t rowCount() {
        return f.manager->modelContext().fetchCount(
            platform::persistence::FetchDescriptor<TranscriptionHistoryItem>{});
    }

    // Every entry is whole: kept with its recording and no deletion record, or gone with its
    // recording and with a deletion record.
    void expectWhole() {
        // Collects ids in sets, so e7 and its twin count as one entry. Deletion records must match
        // the missing entries exactly, and the recordings on disk must match those present.
        // "fresh" is left out on both sides, since it was saved without a recording.
        std::set<rt::Uuid> present, recorded, gone;
        for (auto& row : f.manager->fetchAllItems(HistorySortOrder::dateNewest))
            present.insert(row->id());
        for (auto& [name, id] : ids)
            if (f.recordingExists(name + ".wav")) recorded.insert(id);
        for (auto& [name, id] : ids)
            if (name != "fresh" && !present.contains(id)) gone.insert(id);
        std::set<rt::Uuid> deleted;
        for (auto& t : f.manager->modelContext().fetch(
                 platform::persistence::FetchDescriptor<DeletedHistoryItem>{}))
            deleted.insert(t->get(DeletedHistoryItem::Keys::id));
        EXPECT_EQ(deleted, gone);
        std::set<rt::Uuid> recordedPresent;
        // Looking up "fresh" adds an empty id when no such entry was saved. That does not disturb
        // the loops above, which skip the name or find no file for it.
        for (auto& id : present)
            if (id != ids["fresh"]) recordedPresent.insert(id);
        EXPECT_EQ(recorded, recordedPresent);
    }

    rt::ManualMainExecutor main{std::make_shared<rt::TestClock>()};
    // Declared after main because it refers to it, and so destroyed before it.
    rt::ScopedMainExecutor scoped{main};
    std::map<std::string, rt::Uuid> ids;
};

// A dictation saved while a prune to 5 items runs is saved between two of its steps and is one
// of the 5 the prune keeps; the favourites (one through a twin row) stay beyond the limit.
TEST_F(HistoryClientPruneTest, PrunesInStepsWithOtherWorkBetweenThem) {
    std::optional<std::size_t> rowsAtSave;
    bool posted = false;
    // Runs at each use of the store, but the exchange lets just the first use post the extra save.
    onStore = [&] {
        if (std::exchange(posted, true)) return;
        // Posted during the first step, it runs before the worker can ask for the next one.
        main.post([&] {
            // Counted before the new entry is added, so the figure can be compared with the 21
            // rows at the start.
            rowsAtSave = rowCount();
            f.now = rt::Date::fromTimeIntervalSince1970(t0 + 30 * day);
            auto r = request("fresh", rt::Uuid::random());
            client.saveTranscription(r);
            ids["fresh"] = *r.id;
        });
    };

    ASSERT_TRUE(pruneInTurns(0, 5));

    f.reopen();
    // "fresh" is the newest and takes one of the five places, which pushes out e15. The favourites
    // and both rows of e7 follow as extras, nine rows in all.
    EXPECT_EQ(texts(f.manager->fetchAllItems(HistorySortOrder::dateNewest)),
              (std::vector<std::string>{"fresh", "e19", "e18", "e17", "e16", "e7", "e7 twin", "e5",
                                        "e2"}));
    ASSERT_TRUE(rowsAtSave);
    EXPECT_LT(*rowsAtSave, 21u) << "the save ran before the prune began";
    // Without "fresh", a finished prune would also have left nine rows: e19 to e15, both rows of
    // e7, e5 and e2. More than nine means that work was still due.
    EXPECT_GT(*rowsAtSave, 9u) << "the save ran after the prune ended";
    expectWhole();
}

// A prune cut short after two steps (the application quit: the store is closed and reopened)
// leaves every entry whole and the rest due, and the next prune, by age and count at once,
// finishes it.
TEST_F(HistoryClientPruneTest, APruneCutShortIsFinishedByTheNext) {
    int steps = 0;
    // The hook runs before storeFails is read, so the first two uses of the store succeed and the
    // third throws at once.
    onStore = [&] { storeFails = ++steps > 2; };

    EXPECT_FALSE(pruneInTurns(0, 5));

    storeFails = false;
    // The hook has to go as well as the flag; its counter is already past 2 and would make the
    // store fail again at the next use.
    onStore = nullptr;
    f.reopen();
    EXPECT_LT(rowCount(), 21u);
    EXPECT_GT(rowCount(), 9u) << "the prune was not cut short";
    // Checked halfway, because an entry must not lose its row but keep its file, or the reverse,
    // when a prune stops between steps.
    expectWhole();

    // Sets the time to that of e19. A limit of two days then keeps e17, which is exactly two days
    // old, and removes e16, although the limit of 5 items alone would have kept both e16 and e15.
    f.now = rt::Date::fromTimeIntervalSince1970(t0 + 19 * day);
    client.pruneToRetention(2, 5);

    f.reopen();
    EXPECT_EQ(texts(f.manager->fetchAllItems(HistorySortOrder::dateNewest)),
              (std::vector<std::string>{"e19", "e18", "e17", "e7", "e7 twin", "e5", "e2"}));
    expectWhole();
}

// Beyond the limit among entries of one time, the prune keeps those the history lists first,
// however its steps fall, and an older entry goes with them.
TEST_F(HistoryClientTest, PruningByCountAmongEntriesOfOneTime) {
    auto o = f.options();
    // Five entries have to go ("older", d, e, f and g), more than one write of two can take, so
    // the cut among equal times has to hold from one step to the next.
    o.writeBatchSize = 2;
    f.manager = HistoryManager::make(f.storeFile(), o);
    // One day before the others, so "older" comes last in the newest-first list.
    f.now = rt::Date::fromTimeIntervalSince1970(1'767'139'200);
    f.manager->saveTranscription(request("older"));
    f.now = rt::Date::fromTimeIntervalSince1970(1'767'225'600);
    for (auto* text : {"a", "b", "c", "d", "e", "f", "g"}) {
        auto row = f.manager->saveTranscription(request(text));
        if (std::string(text) != "c") continue;
        row->set(K::isFavorite, true);
        f.manager->updateItem(row);
    }

    // The seven entries of one time are listed in the order they were saved, so a and b fill the
    // two places. c is third and stays as a favourite.
    client.pruneToRetention(0, 2);

    f.reopen();
    EXPECT_EQ(texts(f.manager->fetchAllItems(HistorySortOrder::dateNewest)),
              (std::vector<std::string>{"a", "b", "c"}));
}
