/*
 * Drives the mode and vocabulary managers directly and checks that an accepted change reaches both
 * the store and the matching queue, while a refused one reaches neither. The managers and queues
 * share one container and executor; the tests switch the connection flag and count sync requests,
 * so no network is involved. Several tests empty the queue and call markSynced to imitate a
 * finished sync, then look at what the next edit queues. Others apply server lists, drain the
 * executor to deliver status readings, or carry exported entries into a second store.
 */
#include <gtest/gtest.h>

#include "Velto/Services/Modes/CustomModeManager.h"
#include "Velto/Services/Modes/VocabularyManager.h"
#include "runtime/Json.h"
#include "tests/Velto/Services/Modes/ModesTestSupport.h"

namespace velto {
namespace {

using T = PendingOperationType;

// Managers and queues on one store file, as the application builds them, with the network
// state and sync requests in the test's hands.
class ManagerTest : public ::testing::Test {
protected:
    // Declaration order matters: the container comes from the store, the queues need the
    // container, and the managers at the end need the queues and the options.
    testing::ModesStore store;
    platform::persistence::ModelContainer container = store.open();
    std::shared_ptr<VocabularyOperationQueue> vocabQueue =
        std::make_shared<VocabularyOperationQueue>(container, nullptr, store.now(),
                                                   &store.executor);
    std::shared_ptr<CustomModeOperationQueue> modeQueue =
        std::make_shared<CustomModeOperationQueue>(container, &store.executor);
    bool online = true;
    int syncRequests = 0;

    // One template fills the options of both managers, since they name these members alike. The
    // closures capture the fixture, so all managers built with them share its clock, connection
    // flag and request counter.
    template <class Options>
    Options options() {
        Options o;
        o.now = [this] { return store.now(); };
        o.isConnected = [this] { return online; };
        o.requestSync = [this] { ++syncRequests; };
        o.executor = &store.executor;
        return o;
    }
    VocabularyManager vocab{container, vocabQueue, options<VocabularyManager::Options>()};
    CustomModeManager modes{container, modeQueue, options<CustomModeManager::Options>()};

    // Creates a mode with no languages or vocabulary. It passes on the manager's exceptions, which
    // the tests rely on to see refusals.
    std::shared_ptr<CustomMode> mode(const std::string& name) {
        return modes.createMode(name, " instructions ", "star", std::nullopt, std::nullopt, {});
    }
};

TEST_F(ManagerTest, CreateModeTrimsChecksNamesAndQueuesACreate) {
    online = false;
    const auto a = modes.createMode("  Mail ", "\n Write mail \n", "envelope", "", "fr",
                                    {{rt::Uuid::random(), "asap", "as soon as possible"}});
    EXPECT_EQ(a->name(), "Mail");
    EXPECT_EQ(a->instructions(), "Write mail");
    // Creating a mode keeps an empty language as given, whereas updating one with an empty
    // language clears it.
    EXPECT_EQ(a->language(), std::optional<std::string>(""));
    EXPECT_EQ(syncRequests, 0);  // offline: nothing asked for
    online = true;
    const auto b = mode("Notes");
    // Positions count from 0, so the second mode gets 1.
    EXPECT_EQ(b->sortOrder(), 1);
    EXPECT_EQ(syncRequests, 1);
    try {
        // Matches "Mail" after trimming and ignoring case. The two operations counted below show
        // that the refused mode was not queued.
        mode(" mAIL ");
        FAIL();
    } catch (const CustomModeError& e) {
        EXPECT_EQ(e.kind, CustomModeError::Kind::duplicateName);
    }
    auto ops = modeQueue->pendingOperations();
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0]->type(), T::create);
    EXPECT_EQ(ops[0]->modeId(), a->id());
    // The create operation carries the mode's values itself, including vocabulary, target language
    // and position.
    EXPECT_EQ(ops[0]->vocabulary()->at(0).input, "asap");
    EXPECT_EQ(ops[0]->translateTo(), std::optional<std::string>("fr"));
    EXPECT_EQ(ops[0]->sortOrder(), std::optional<std::int64_t>(0));

    // Adds "Mode 2" to "Mode 9", eight modes that with "Mail" and "Notes" reach the limit of ten.
    for (int i = 2; i < 10; ++i) mode("Mode " + std::to_string(i));
    try {
        mode("Mail");  // also a duplicate: the limit is tested first
        FAIL();
    } catch (const CustomModeError& e) {
        EXPECT_EQ(e.kind, CustomModeError::Kind::limitReached);
        EXPECT_EQ(e.description(), "You've reached the maximum of 10 custom modes.");
    }
    // Ordered by sortOrder, then name.
    EXPECT_EQ(modes.fetchModes().front()->name(), "Mail");
    EXPECT_EQ(modes.fetchModes().back()->name(), "Mode 9");
}

TEST_F(ManagerTest, ModeChangesTheQueueCannotTakeAreRefusedBeforeAnythingChanges) {
    auto kept = mode("Kept");
    // The create for "Kept" takes the first place, so 49 deletes bring the queue to 50, where it
    // refuses more.
    for (int i = 1; i < 50; ++i)
        modeQueue->enqueue(PendingCustomModeOperation::delete_(rt::Uuid::random(), store.now()));
    ASSERT_EQ(modeQueue->count(), 50u);
    EXPECT_THROW(mode("Lost"), CustomModeQueueError);
    EXPECT_THROW(modes.updateMode(kept, {.name = "Renamed"}), CustomModeQueueError);
    EXPECT_THROW(modes.deleteMode(kept), CustomModeQueueError);
    // Opens the store again and reads through a second manager, so the check sees what was saved
    // and not objects the first manager may still hold changed in memory.
    CustomModeManager reopened(store.open(), modeQueue, options<CustomModeManager::Options>());
    auto stored = reopened.fetchModes();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]->name(), "Kept");
}

TEST_F(ManagerTest, UpdateModeRenamesClearsLanguagesAndQueuesTheOldVersion) {
    auto a = mode("Alpha");
    auto b = mode("Beta");
    // Sets version 4 and a synced status while the create is still queued. The pending status
    // checked below must therefore come from the update.
    modes.markSynced(a->id(), 4, store.now());
    // " beta" equals "Beta" once trimmed and compared without case. The name is checked after the
    // throw to show the mode was left alone.
    EXPECT_THROW(modes.updateMode(a, {.name = " beta"}), CustomModeError);
    EXPECT_EQ(a->name(), "Alpha");
    // A mode may change the case of its own name: the duplicate check does not count the mode
    // being updated.
    modes.updateMode(a, {.name = "ALPHA", .language = "", .translateTo = "de"});
    EXPECT_EQ(a->name(), "ALPHA");
    EXPECT_FALSE(a->language());
    EXPECT_EQ(a->syncStatus(), SyncStatus::pending);
    modes.updateMode(b, {});  // no change still queues an update
    auto ops = modeQueue->pendingOperations();
    // Two creates and two updates leave two operations, because each update merged into its mode's
    // queued create.
    ASSERT_EQ(ops.size(), 2u);
    // A's create merged the update: still a create, carrying the new values.
    EXPECT_EQ(ops[0]->modeId(), a->id());
    EXPECT_EQ(ops[0]->type(), T::create);
    EXPECT_EQ(ops[0]->name(), std::optional<std::string>("ALPHA"));
    EXPECT_EQ(ops[0]->translateTo(), std::optional<std::string>("de"));

    // With the create gone there is nothing to merge into, so the next edit is queued as an update
    // of its own.
    modeQueue->remove(ops[0]->id());
    modes.updateMode(a, {.isEnabled = false});
    auto update = modeQueue->pendingOperations().back();
    EXPECT_EQ(update->type(), T::update);
    // The expected version is the 4 set by markSynced; the edits made since have not raised it.
    EXPECT_EQ(update->expectedVersion(), std::optional<std::int64_t>(4));
    EXPECT_EQ(update->isEnabled(), std::optional<bool>(false));
    EXPECT_EQ(modes.fetchEnabledModes().size(), 1u);
}

TEST_F(ManagerTest, ReorderQueuesMovedAndUnsyncedModes) {
    auto a = mode("A"), b = mode("B"), c = mode("C");
    // Leaves the three modes synced with an empty queue. The first pass removes all the creates,
    // and the later passes find none.
    for (auto& m : {a, b, c}) {
        for (auto& op : modeQueue->pendingOperations()) modeQueue->remove(op->id());
        modes.markSynced(m->id(), 1, store.now());
    }
    // C stays in third place, so only its error status can cause it to be queued. A moves from 0
    // to 1 and B from 1 to 0, and they are queued for having moved.
    modes.markError(c->id());
    modes.reorderModes({b, a, c});
    EXPECT_EQ(a->sortOrder(), 1);
    EXPECT_EQ(b->sortOrder(), 0);
    std::set<rt::Uuid> queued;
    for (auto& op : modeQueue->pendingOperations()) queued.insert(op->modeId());
    EXPECT_EQ(queued, (std::set<rt::Uuid>{a->id(), b->id(), c->id()}));
}

TEST_F(ManagerTest, ServerListReplacesModesWithoutQueuedChanges) {
    auto local = mode("Local only");  // has a queued create
    auto synced = mode("Synced");
    // Takes away only this mode's create, so it counts as having no local change while "Local
    // only" still has one.
    for (auto& op : modeQueue->pendingOperations())
        if (op->modeId() == synced->id()) modeQueue->remove(op->id());
    const auto created = synced->createdAt();
    auto server = [&](rt::Uuid id, std::string name, std::int64_t version) {
        CustomMode::Fields f;
        f.id = id;
        f.name = std::move(name);
        f.version = version;
        // Differs from the local creation time, so the check below can tell that the stored date
        // was kept and not replaced by the server's.
        f.createdAt = store.now() - 1000;
        f.updatedAt = store.now() + 5;
        return CustomMode::make(f);
    };
    const auto fresh = rt::Uuid::random();
    // Three cases in one list: a mode without queued changes takes the server's values, one with a
    // queued create ignores them despite version 9, and an unknown id is added as synced.
    modes.replaceWithServerModes({server(synced->id(), "Synced on server", 3),
                                  server(local->id(), "Server copy", 9), server(fresh, "New", 1)});
    auto stored = modes.fetchModes();
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(modes.fetchMode(local->id())->name(), "Local only");
    auto s = modes.fetchMode(synced->id());
    EXPECT_EQ(s->name(), "Synced on server");
    EXPECT_EQ(s->version(), 3);
    EXPECT_EQ(s->createdAt(), created);
    EXPECT_EQ(s->syncStatus(), SyncStatus::synced);
    EXPECT_EQ(modes.fetchMode(fresh)->syncStatus(), SyncStatus::synced);
    // Modes absent from the server's list are removed unless they have a queued change, so an
    // empty list clears two of the three.
    modes.replaceWithServerModes({});
    EXPECT_EQ(modes.fetchModes().size(), 1u);  // only the one with a queued change
    // Marking an unknown id must do nothing and not throw, as a mode can be gone by the time a
    // result arrives.
    modes.markSynced(rt::Uuid::random(), 1, store.now());
    modes.markError(rt::Uuid::random());
}

// The modes' sync statuses as the modes page follows them: read at once, then on the main
// thread's next turn after saves (one reading for a burst), until the observation ends.
TEST_F(ManagerTest, SyncStatusesAreReadAgainAfterSavesUntilTheObservationEnds) {
    using Statuses = CustomModeManager::SyncStatuses;
    online = false;
    const auto mail = mode("Mail");
    // Declared before the observation because the callback writes to it for as long as the
    // observation lives.
    std::vector<Statuses> seen;
    auto observation = modes.observeSyncStatuses([&](const Statuses& s) { seen.push_back(s); });
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (Statuses{{mail->id(), "pending"}}));

    modes.markSynced(mail->id(), 1, store.now());
    const auto notes = mode("Notes");
    // Both changes are saved by now, but no reading arrives until the executor is drained; then a
    // single one shows both modes.
    EXPECT_EQ(seen.size(), 1u);
    store.executor.drain();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], (Statuses{{mail->id(), "synced"}, {notes->id(), "pending"}}));

    modes.markError(notes->id());
    store.executor.drain();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2], (Statuses{{mail->id(), "synced"}, {notes->id(), "error"}}));

    // The delete saves and would lead to another reading. Cancelling before the drain drops it, so
    // the count stays at three.
    modes.deleteMode(modes.fetchMode(mail->id()));
    observation.cancel();
    store.executor.drain();
    EXPECT_EQ(seen.size(), 3u);
}

TEST_F(ManagerTest, AddEntryRefusesBlankDuplicateAndFullQueue) {
    // The input is stored trimmed, and a replacement of only spaces becomes none both in the entry
    // and in its queued create.
    auto e = vocab.addEntry("  Velto ", "   ");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->input(), "Velto");
    EXPECT_FALSE(e->replacement());
    auto ops = vocabQueue->pendingOperations();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0]->type(), T::create);
    EXPECT_FALSE(ops[0]->replacement());
    EXPECT_FALSE(vocab.addEntry(" \n ", std::nullopt));
    EXPECT_FALSE(vocab.addEntry(" vELTO", "x"));
    // One create and 99 deletes fill the queue to 100, so the next entry is refused although its
    // text is new.
    for (int i = 1; i < 100; ++i)
        vocabQueue->enqueue(PendingVocabularyOperation::delete_(rt::Uuid::random(), store.now()));
    EXPECT_FALSE(vocab.addEntry("brand new", std::nullopt));
    EXPECT_EQ(vocab.fetchEntries().size(), 1u);
}

TEST_F(ManagerTest, EntryEditsAndDeletesAreQueued) {
    auto a = vocab.addEntry("alpha", "A");
    auto b = vocab.addEntry("beta", std::nullopt);
    // Clears the queued creates so that the edit below is queued by itself with an expected
    // version.
    for (auto& op : vocabQueue->pendingOperations()) vocabQueue->remove(op->id());
    vocab.markSynced(a->id(), 2, store.now());
    // The absent input is kept, the empty replacement is cleared and the entry is disabled, which
    // leaves only "beta" enabled.
    vocab.updateEntry(a, std::nullopt, "", false);
    EXPECT_FALSE(a->replacement());
    EXPECT_EQ(vocab.fetchEnabledEntries().size(), 1u);
    auto op = vocabQueue->pendingOperations().at(0);
    EXPECT_EQ(op->expectedVersion(), std::optional<std::int64_t>(2));
    EXPECT_EQ(op->isEnabled(), std::optional<bool>(false));
    const int before = syncRequests;
    // Deleting nothing still asks for one sync, since the fixture is online.
    vocab.deleteEntries({});
    EXPECT_EQ(syncRequests, before + 1);
    vocab.deleteEntries({a, b});
    EXPECT_TRUE(vocab.fetchEntries().empty());
    auto ops = vocabQueue->pendingOperations();
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0]->type(), T::delete_);  // the update turned into a delete
    EXPECT_EQ(ops[1]->entryId(), b->id());
}

TEST_F(ManagerTest, ExportImportRoundTripQueuesTheImportedEntries) {
    // With no entries the export is an empty JSON array, not a missing result.
    EXPECT_EQ(vocab.exportEntries(), std::optional<std::string>("[]"));
    vocab.addEntry("gonna", "going to");
    auto off = vocab.addEntry("k8s", std::nullopt);
    vocab.updateEntry(off, std::nullopt, std::nullopt, false);
    const auto file = vocab.exportEntries();
    ASSERT_TRUE(file);
    const auto json = rt::json::parse(*file);
    ASSERT_EQ(json.size(), 2u);
    // A missing replacement is written as an empty string, and import reads that back as none.
    EXPECT_EQ(json[1]["replacement"], "");
    EXPECT_EQ(json[1]["createdAt"].get<std::string>().size(), 20u);  // 2026-01-01T00:00:00Z

    testing::ModesStore other;
    auto container2 = other.open();
    auto queue2 = std::make_shared<VocabularyOperationQueue>(container2, nullptr, other.now(),
                                                             &other.executor);
    // Has its own container and queue, but its options still use the fixture's clock and executor.
    VocabularyManager target(container2, queue2, options<VocabularyManager::Options>());
    EXPECT_EQ(target.importEntries(*file), 2u);
    EXPECT_EQ(target.importEntries(*file), 2u);  // no duplicate check on import
    auto entries = target.fetchEntries();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0]->input(), "gonna");
    EXPECT_EQ(entries[0]->replacement(), std::optional<std::string>("going to"));
    // Copies of the same entry stand side by side after two imports, so index 2 is the first
    // "k8s".
    EXPECT_EQ(entries[2]->input(), "k8s");
    EXPECT_FALSE(entries[2]->replacement());
    EXPECT_FALSE(entries[2]->isEnabled());
    EXPECT_EQ(entries[2]->syncStatus(), SyncStatus::pending);
    // Imported entries get new ids and do not take over the id of the entry they were exported
    // from.
    EXPECT_NE(entries[2]->id(), off->id());
    // Each imported entry waits as a create, so a refresh from the server keeps it.
    EXPECT_EQ(queue2->pendingOperations().size(), 4u);
    target.replaceWithServerEntries({});
    EXPECT_EQ(target.fetchEntries().size(), 4u);
}

TEST_F(ManagerTest, ImportRejectsMalformedFilesAndSkipsEntriesWithoutInput) {
    EXPECT_EQ(vocab.importEntries("{\"input\":\"a\"}"), 0u);
    // One element that is not an object rejects the whole file, so the valid entry before it is
    // not added either.
    EXPECT_EQ(vocab.importEntries("[{\"input\":\"a\"}, 3]"), 0u);
    EXPECT_EQ(vocab.importEntries("not json"), 0u);
    // An empty or missing input skips just that entry. The third is accepted with its spaces kept,
    // as import does not trim, and its isEnabled of the wrong type falls back to true.
    EXPECT_EQ(vocab.importEntries(
                  R"([{"input":""},{"replacement":"x"},{"input":" b ","isEnabled":"no"}])"),
              1u);
    auto entries = vocab.fetchEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]->input(), " b ");
    EXPECT_TRUE(entries[0]->isEnabled());
}

TEST_F(ManagerTest, ImportAddsOnlyWhatTheQueueCanTake) {
    // Leaves room for two operations in a queue of 100, so two of the three entries are imported
    // and the return value counts only those. No entry is stored without an operation to send it.
    for (int i = 0; i < 98; ++i)
        vocabQueue->enqueue(PendingVocabularyOperation::delete_(rt::Uuid::random(), store.now()));
    EXPECT_EQ(vocab.importEntries(R"([{"input":"a"},{"input":"b"},{"input":"c"}])"), 2u);
    EXPECT_EQ(vocab.fetchEntries().size(), 2u);
    EXPECT_EQ(vocabQueue->count(), 100u);
}

}  // namespace
}  // namespace velto
