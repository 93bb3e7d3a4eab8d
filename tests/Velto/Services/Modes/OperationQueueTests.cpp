/*
 * Drives the custom-mode and vocabulary operation queues over a test store, checking how a new
 * change combines with one already waiting for the same item, when a full queue refuses it, and
 * what is left after a failed save. Timestamps are passed in explicitly because results are
 * asserted by position and pending operations come back in timestamp order. Some tests open a
 * second queue on the same store, to read what was saved instead of what the first queue holds in
 * memory. The last test covers the one-time import of a JSON queue from the preferences.
 */
#include <gtest/gtest.h>

#include "Velto/Services/Modes/CustomModeOperationQueue.h"
#include "Velto/Services/Modes/VocabularyOperationQueue.h"
#include "runtime/Logger.h"
#include "tests/Velto/Services/Modes/ModesTestSupport.h"

namespace velto {
namespace {

using Kind = OperationQueueError::Kind;
using T = PendingOperationType;
using ModeOp = PendingCustomModeOperation;
using VocabOp = PendingVocabularyOperation;

// The store has to be declared before the queue: members are initialised in declaration order, and
// the queue's initialiser uses both store.open() and the store's executor.
class ModeQueueTest : public ::testing::Test {
protected:
    testing::ModesStore store;
    CustomModeOperationQueue queue{store.open(), &store.executor};
    // Seconds relative to the store's time. Expectations such as at(9) rebuild a timestamp by
    // calling this again, so store.now() must give the same value throughout a test.
    rt::Date at(double s) const { return store.now() + s; }
    std::shared_ptr<ModeOp> op(T type, rt::Uuid id, ModeOp::Payload p, double t,
                               std::optional<std::int64_t> expected = std::nullopt) {
        // The argument order changes here: the helper takes the time before the optional expected
        // version, while make takes the expected version first.
        return ModeOp::make(type, id, p, expected, at(t));
    }
};

// Eight enqueues on four modes collapse to four operations. Each takes the time of its latest
// change, which gives the order a (3), b (4), c (7), d (9) that the indexed checks rely on.
TEST_F(ModeQueueTest, MergesPerModeAsTheTableSays) {
    const auto a = rt::Uuid::random(), b = rt::Uuid::random(), c = rt::Uuid::random(),
               d = rt::Uuid::random();
    // create + update: still a create, fields merged, no expected version.
    queue.enqueue(op(T::create, a, {.name = "A", .instructions = "i", .translateTo = "de"}, 1));
    // The expected version 3 is here to be lost: the later update of b carries none, and the
    // merged operation must then have none either.
    queue.enqueue(op(T::update, b, {.name = "B"}, 2, 3));
    // The 9 must not reach the merged operation, which stays a create and so has no expected
    // version.
    queue.enqueue(op(T::update, a, {.translateTo = "fr", .sortOrder = 4}, 3, 9));
    // update + update: the later expected version, even when absent.
    queue.enqueue(op(T::update, b, {.iconName = "star"}, 4));
    // update + delete: a bare delete that keeps its id and retries.
    queue.enqueue(op(T::update, c, {.name = "C"}, 5, 2));
    // At this point c has the latest timestamp, so back() is its update. Keeping the pointer lets
    // the id be compared after the delete has been merged.
    auto cOp = queue.pendingOperations().back();
    cOp->incrementRetry(at(6));
    queue.enqueue(op(T::delete_, c, {}, 7));
    // delete + create: an update with the create's payload and fresh retries.
    queue.enqueue(op(T::delete_, d, {}, 8));
    // Without a recorded retry, the later checks for a zero count and no last retry time would
    // pass even if the merge failed to reset them.
    queue.pendingOperations().back()->incrementRetry(at(8.5));
    queue.enqueue(op(T::create, d, {.name = "D", .isEnabled = false}, 9));

    auto ops = queue.pendingOperations();
    // A fatal assertion, because the lines below index up to ops[3].
    ASSERT_EQ(ops.size(), 4u);
    EXPECT_EQ(ops[0]->modeId(), a);  // merged operations move to the end in timestamp order
    EXPECT_EQ(ops[0]->type(), T::create);
    EXPECT_EQ(ops[0]->name(), std::optional<std::string>("A"));
    EXPECT_EQ(ops[0]->translateTo(), std::optional<std::string>("fr"));
    EXPECT_EQ(ops[0]->sortOrder(), std::optional<std::int64_t>(4));
    EXPECT_FALSE(ops[0]->expectedVersion());
    EXPECT_EQ(ops[1]->modeId(), b);
    EXPECT_EQ(ops[1]->name(), std::optional<std::string>("B"));
    EXPECT_EQ(ops[1]->iconName(), std::optional<std::string>("star"));
    EXPECT_FALSE(ops[1]->expectedVersion());
    EXPECT_EQ(ops[2]->modeId(), c);
    EXPECT_EQ(ops[2]->id(), cOp->id());
    EXPECT_EQ(ops[2]->type(), T::delete_);
    EXPECT_FALSE(ops[2]->name() || ops[2]->expectedVersion());
    EXPECT_EQ(ops[2]->retryCount(), 1);
    EXPECT_EQ(ops[3]->modeId(), d);
    EXPECT_EQ(ops[3]->type(), T::update);
    EXPECT_EQ(ops[3]->name(), std::optional<std::string>("D"));
    EXPECT_EQ(ops[3]->isEnabled(), std::optional<bool>(false));
    EXPECT_FALSE(ops[3]->instructions() || ops[3]->expectedVersion());
    EXPECT_EQ(ops[3]->retryCount(), 0);
    EXPECT_FALSE(ops[3]->lastRetryAt());
    EXPECT_EQ(ops[3]->timestamp(), at(9));

    // The merged state is what the file holds.
    CustomModeOperationQueue reopened(store.open(), &store.executor);
    EXPECT_EQ(reopened.pendingOperations().size(), 4u);
}

TEST_F(ModeQueueTest, CreateThenDeleteLeavesNothingAndUnexpectedSequencesAreKept) {
    const auto a = rt::Uuid::random(), b = rt::Uuid::random();
    std::vector<std::string> errors;
    // Collects error-level messages until the end of the test, so the comparison below covers
    // every enqueue made before it.
    rt::ScopedLogSink sink([&](const rt::Logger::Record& r) {
        if (r.level == rt::LogLevel::error) errors.push_back(r.message);
    });
    queue.enqueue(op(T::create, a, {.name = "A"}, 1));
    queue.enqueue(op(T::delete_, a, {}, 2));
    EXPECT_TRUE(queue.pendingOperations().empty());
    queue.enqueue(op(T::create, b, {.name = "B"}, 3));
    // A second create for the same mode has no merge rule: the queue logs an error but keeps both
    // operations, so neither payload is lost.
    queue.enqueue(op(T::create, b, {.name = "B2"}, 4));
    EXPECT_EQ(queue.pendingOperations().size(), 2u);
    // Comparing the whole list also shows that the create + delete pair above logged no error.
    EXPECT_EQ(errors, std::vector<std::string>{"Unexpected operation sequence: create + create"});
    queue.remove(rt::Uuid::random());  // unknown: no error
    // Removal goes by operation id, not mode id. Both remaining operations belong to b, so
    // removing by mode would leave none instead of one.
    queue.remove(queue.pendingOperations().front()->id());
    EXPECT_EQ(queue.pendingOperations().size(), 1u);
}

TEST_F(ModeQueueTest, FullQueueRefusesEvenMerges) {
    const auto first = rt::Uuid::random();
    queue.enqueue(op(T::create, first, {.name = "first"}, 0));
    // One create and these 48 deletes make 49, leaving exactly one place.
    for (int i = 1; i < 49; ++i) queue.enqueue(op(T::delete_, rt::Uuid::random(), {}, i));
    queue.enqueue(op(T::delete_, rt::Uuid::random(), {}, 49));  // the 50th is accepted
    EXPECT_EQ(queue.count(), 50u);
    // The update would merge into the waiting create and the delete would cancel it, so neither
    // would make the queue longer. They are refused all the same, just like the operation for a
    // new mode.
    for (auto next : {op(T::update, first, {.name = "x"}, 60), op(T::delete_, first, {}, 61),
                      op(T::create, rt::Uuid::random(), {}, 62)}) {
        try {
            queue.enqueue(next);
            FAIL() << "accepted past the limit";
        } catch (const CustomModeQueueError& e) {
            EXPECT_EQ(e.kind, Kind::queueFull);
            EXPECT_EQ(e.description(),
                      "Operation queue is full. Please wait for sync to complete.");
        }
    }
    EXPECT_EQ(queue.count(), 50u);
    // Still "first", not "x": the refused update did not touch the operation it would have merged
    // into.
    EXPECT_EQ(queue.pendingOperations().front()->name(), std::optional<std::string>("first"));
}

// A change merges only into the one waiting for its item under the same account: one made under
// another account, or signed out, stays a record of its own, and the file keeps whose each is.
TEST(ModeQueueAccounts, ChangesMergeOnlyUnderTheAccountTheyWereMadeUnder) {
    testing::ModesStore store;
    std::optional<std::string> account = "user-a";
    // The callback reads account by reference, so assigning to the variable switches accounts for
    // the enqueues that follow.
    CustomModeOperationQueue queue(store.open(), &store.executor, [&] { return account; });
    const auto m = rt::Uuid::random();
    const auto at = [&](double s) { return store.now() + s; };
    queue.enqueue(ModeOp::make(T::create, m, {.name = "A's", .instructions = "i", .iconName = "star"},
                               std::nullopt, at(1)));
    account = "user-b";
    queue.enqueue(ModeOp::make(T::update, m, {.name = "B's"}, 0, at(2)));
    account = std::nullopt;
    queue.enqueue(ModeOp::delete_(m, at(3)));
    account = "user-a";
    // This passes over user-b's update and the signed-out delete and merges into user-a's create
    // from time 1. The result stays a create but takes time 4, which puts it last.
    queue.enqueue(ModeOp::make(T::update, m, {.name = "A's later"}, 0, at(4)));

    // Opened without an account callback, this queue still lists the operations of all owners.
    CustomModeOperationQueue reopened(store.open(), &store.executor);
    const auto ops = reopened.pendingOperations();
    ASSERT_EQ(ops.size(), 3u);
    EXPECT_EQ(ops[0]->accountId(), std::optional<std::string>("user-b"));
    EXPECT_EQ(ops[0]->type(), T::update);
    EXPECT_EQ(ops[0]->name(), std::optional<std::string>("B's"));
    EXPECT_EQ(ops[1]->accountId(), std::nullopt);
    EXPECT_EQ(ops[1]->type(), T::delete_);
    EXPECT_EQ(ops[2]->accountId(), std::optional<std::string>("user-a"));
    EXPECT_EQ(ops[2]->type(), T::create);
    EXPECT_EQ(ops[2]->name(), std::optional<std::string>("A's later"));
}

// The limit counts what the signed-in account's sync would send, its own changes and those made
// signed out: another account's waiting changes, sent only once it signs in again, leave room.
TEST(ModeQueueAccounts, TheLimitCountsOnlyWhatTheAccountsSyncWouldSend) {
    testing::ModesStore store;
    std::optional<std::string> account = "user-a";
    CustomModeOperationQueue queue(store.open(), &store.executor, [&] { return account; });
    const auto at = [&](double s) { return store.now() + s; };
    // Tries a real enqueue, so an accepted operation would stay in the queue and raise the final
    // count. An error of another kind counts as not refused.
    const auto refused = [&] {
        try {
            queue.enqueue(ModeOp::delete_(rt::Uuid::random(), at(100)));
            return false;
        } catch (const CustomModeQueueError& e) {
            return e.kind == Kind::queueFull;
        }
    };
    for (int i = 0; i < 50; ++i) queue.enqueue(ModeOp::delete_(rt::Uuid::random(), at(i)));
    EXPECT_TRUE(refused());
    account = "user-b";
    // Accepted although 50 operations are already stored, since those belong to user-a. A refusal
    // would throw and fail the test.
    queue.enqueue(ModeOp::delete_(rt::Uuid::random(), at(60)));
    account = std::nullopt;
    queue.enqueue(ModeOp::delete_(rt::Uuid::random(), at(61)));
    account = "user-b";  // its own one and the one made signed out
    // For user-b the count is 1 of its own, 1 made signed out and these 48, which is 50, so the
    // next one is refused.
    for (int i = 0; i < 48; ++i) queue.enqueue(ModeOp::delete_(rt::Uuid::random(), at(70 + i)));
    EXPECT_TRUE(refused());
    // 50 + 1 + 1 + 48: count() covers every account, unlike the limit.
    EXPECT_EQ(queue.count(), 100u);
}

TEST(VocabularyQueue, HoldsAHundredAndMergesPerEntry) {
    testing::ModesStore store;
    VocabularyOperationQueue queue(store.open(), nullptr, store.now(), &store.executor);
    const auto e = rt::Uuid::random();
    queue.enqueue(VocabOp::create(e, "gonna", "going to", true, store.now()));
    // Only the enabled flag is given. The absent input and replacement must leave the create's
    // values alone, and the expected version 5 is dropped because the result is still a create.
    queue.enqueue(
        VocabOp::make(T::update, e, std::nullopt, std::nullopt, false, 5, store.now() + 1));
    auto ops = queue.pendingOperations();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0]->type(), T::create);
    EXPECT_EQ(ops[0]->replacement(), std::optional<std::string>("going to"));
    EXPECT_EQ(ops[0]->isEnabled(), std::optional<bool>(false));
    EXPECT_FALSE(ops[0]->expectedVersion());
    // The merged create takes one place, so 99 deletes fill the queue to 100.
    for (int i = 1; i < 100; ++i)
        queue.enqueue(VocabOp::delete_(rt::Uuid::random(), store.now() + 1 + i));
    EXPECT_EQ(queue.count(), 100u);
    try {
        queue.enqueue(VocabOp::delete_(e, store.now() + 200));  // would cancel the create
        FAIL();
    } catch (const VocabularyQueueError& err) {
        EXPECT_EQ(err.kind, Kind::queueFull);
    }
    EXPECT_EQ(queue.count(), 100u);
}

TEST(VocabularyQueue, ARefusedSaveRollsBackAndReportsPersistenceFailed) {
    testing::ModesStore store;
    { VocabularyOperationQueue create(store.open(), nullptr, store.now(), &store.executor); }
    using namespace platform::persistence;
    auto config = ModelConfiguration::file("Velto", store.file());
    // The same file as above, but opened so that saving fails when the queue tries to store the
    // operation.
    config.allowsSave = false;
    ModelContainer readOnly(Schema::of<CustomMode, VocabularyEntry, PendingCustomModeOperation,
                                       PendingVocabularyOperation>("1.0.0"),
                            config);
    VocabularyOperationQueue queue(readOnly, nullptr, store.now(), &store.executor);
    try {
        queue.enqueue(VocabOp::delete_(rt::Uuid::random(), store.now()));
        FAIL();
    } catch (const VocabularyQueueError& e) {
        EXPECT_EQ(e.kind, Kind::persistenceFailed);
        // rfind with position 0 tests for a prefix; the text after it is left unchecked.
        EXPECT_EQ(e.description().rfind("Failed to save operation: ", 0), 0u);
    }
    EXPECT_TRUE(queue.pendingOperations().empty());
    // Without the rollback the rejected operation would linger in the context as an unsaved
    // change.
    EXPECT_FALSE(queue.modelContext().hasChanges());
}

rt::Bytes bytes(const std::string& s) {
    return rt::Bytes(s.begin(), s.end());
}

TEST(VocabularyQueue, MovesTheLegacyQueueOutOfTheDefaultsOnce) {
    testing::ModesStore store;
    const std::string key(VocabularyOperationQueue::legacyPersistenceKey);
    // The quotes are part of these strings, so they can be joined straight into the JSON below.
    const std::string e1 = "\"11111111-1111-4111-8111-111111111111\"";
    const std::string e2 = "\"22222222-2222-4222-8222-222222222222\"";
    const std::string id = "\"33333333-3333-4333-8333-333333333333\"";
    {
        rt::InMemoryPreferenceStore defaults;
        defaults.set(key, bytes("[]"));
        VocabularyOperationQueue q(store.open(), &defaults, store.now(), &store.executor);
        EXPECT_TRUE(defaults.object(key).has_value());  // an empty array stays
    }
    {
        rt::InMemoryPreferenceStore defaults;
        // This record has no timestamp, unlike the ones accepted further down.
        defaults.set(key,
                     bytes("[{\"id\":" + id + ",\"type\":\"create\",\"entryId\":" + e1 + "}]"));
        VocabularyOperationQueue q(store.open(), &defaults, store.now(), &store.executor);
        EXPECT_FALSE(defaults.object(key).has_value());  // unreadable: dropped, nothing made
        EXPECT_TRUE(q.pendingOperations().empty());
    }
    rt::InMemoryPreferenceStore defaults;
    // All three records share one id, and the second spells its type in capitals, which is read as
    // a create instead of an update.
    defaults.set(key, bytes("[{\"id\":" + id + ",\"type\":\"update\",\"entryId\":" + e1 +
                            ",\"input\":\"a\",\"expectedVersion\":2,\"timestamp\":1},"
                            "{\"id\":" +
                            id + ",\"type\":\"UPDATE\",\"entryId\":" + e2 +
                            ",\"timestamp\":2},"
                            "{\"id\":" +
                            id + ",\"type\":\"delete\",\"entryId\":" + e1 +
                            ",\"replacement\":null,\"timestamp\":3}]"));
    VocabularyOperationQueue q(store.open(), &defaults, store.now(), &store.executor);
    EXPECT_FALSE(defaults.object(key).has_value());
    auto ops = q.pendingOperations();
    // The import does not merge: the update and the delete for the first entry stay separate
    // operations.
    ASSERT_EQ(ops.size(), 3u);
    EXPECT_EQ(ops[0]->type(), T::update);
    EXPECT_EQ(ops[0]->input(), std::optional<std::string>("a"));
    EXPECT_EQ(ops[0]->expectedVersion(), std::optional<std::int64_t>(2));
    EXPECT_EQ(ops[1]->type(), T::create);
    EXPECT_EQ(ops[2]->type(), T::delete_);
    EXPECT_FALSE(ops[2]->isEnabled());
    // The stored id is not carried over to the imported operation.
    EXPECT_NE(ops[0]->id().uuidString(), "33333333-3333-4333-8333-333333333333");
}

}  // namespace
}  // namespace velto
