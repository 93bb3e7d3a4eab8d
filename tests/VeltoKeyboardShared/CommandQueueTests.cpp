/*
 * Covers the keyboard command queue from the JSON form of a single command up to several processes
 * sharing one suite file. The stores work on one entry of a preference suite: enqueue adds to the
 * JSON array there, load reads it, and drainAll hands it over and removes the entry. The
 * CommandQueueTest cases run against an in-memory suite and a real file, and check both the stored
 * bytes and the queue_metric log lines. Small integers stand for command ids: uuid() packs a
 * number into an id and ids() unpacks it, so expected queues can be written as lists of numbers.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "KeyboardTestSupport.h"
#include "VeltoKeyboardShared/AppGroup/VeltoSharedDefaultsKey.h"
#include "VeltoKeyboardShared/CommandQueue/VeltoCommandQueue.h"
#include "VeltoKeyboardShared/CommandQueue/VeltoCommandQueueStore.h"

using namespace velto::keyboard;
using namespace velto::keyboard::testing;
using velto::rt::Bytes;
using velto::rt::DecodingError;
using velto::rt::Json;
using velto::rt::Uuid;
using T = VeltoKeyboardCommandType;

namespace {

// The tests also read and write this entry directly, to plant broken values and compare raw bytes.
constexpr auto kQueueKey = VeltoSharedDefaultsKey::keyboardCommandQueue;

// Puts n big-endian into the last two bytes, so numbers from 0 to 65535 give distinct ids. For
// example, 1000 becomes 3 and 232, and ids() gets it back as 3 * 256 + 232.
Uuid uuid(int n) {
    std::array<std::uint8_t, 16> b{};
    b[14] = static_cast<std::uint8_t>(n >> 8);
    b[15] = static_cast<std::uint8_t>(n);
    return Uuid(b);
}

// The timestamp moves with n as well, so command 1 has createdAtMs 1767225600001, the value
// spelled out in the JSON expectations.
VeltoKeyboardCommand command(int n, T type, std::optional<std::string> handoff = std::nullopt) {
    return VeltoKeyboardCommand{uuid(n), 1'767'225'600'000 + n, type, VeltoKeyboardCommandOrigin::keyboard,
                                std::move(handoff), std::nullopt};
}

// Keeps the queue order, which lets one comparison check both membership and position.
std::vector<int> ids(const std::vector<VeltoKeyboardCommand>& queue) {
    std::vector<int> out;
    for (const auto& c : queue) out.push_back(c.id.bytes()[14] * 256 + c.id.bytes()[15]);
    return out;
}

// Copies the bytes without checking them, so it can carry text that is not valid UTF-8.
Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace

// ---- The command's JSON form ----

TEST(KeyboardCommandTests, JsonRoundTripAndOmittedKeys) {
    auto c = command(1, T::startRun);
    auto j = c.toJson();
    // handoffId and payload are unset here and must be left out of the object, not written as
    // null.
    EXPECT_EQ(j, Json::parse(R"({"id":"00000000-0000-0000-0000-000000000001","createdAtMs":1767225600001,
                                 "type":"start_run","origin":"keyboard"})"));
    EXPECT_EQ(VeltoKeyboardCommand::fromJson(j), c);

    c.origin = VeltoKeyboardCommandOrigin::liveActivity;
    c.handoffId = "h-1";
    c.payload = VeltoKeyboardCommandPayload{"notes"};
    j = c.toJson();
    EXPECT_EQ(j["origin"], "live_activity");
    EXPECT_EQ(j["payload"], Json::parse(R"({"transcription_mode":"notes"})"));
    EXPECT_EQ(VeltoKeyboardCommand::fromJson(j), c);

    // A payload without a mode is not the same as no payload: it is written as {} and comes back
    // as a present but empty payload.
    c.payload = VeltoKeyboardCommandPayload{};
    EXPECT_EQ(c.toJson()["payload"], Json::object());
    EXPECT_EQ(VeltoKeyboardCommand::fromJson(c.toJson()), c);

    const std::pair<T, const char*> types[] = {{T::startSession, "start_session"}, {T::stopSession, "stop_session"},
                                               {T::startRun, "start_run"},         {T::stopRun, "stop_run"},
                                               {T::cancelRun, "cancel_run"},       {T::commitInsert, "commit_insert"},
                                               {T::cancel, "cancel"}};
    for (auto [type, raw] : types) EXPECT_EQ(velto::rt::rawValue(type), raw);
    EXPECT_EQ(velto::rt::rawValue(VeltoKeyboardCommandOrigin::appUI), "app_ui");
    // Start and stop of a session form one group, and the run commands another. cancel belongs to
    // no group, unlike cancelRun, so it never displaces a queued command.
    EXPECT_EQ(coalescingGroup(T::stopSession), "session");
    EXPECT_EQ(coalescingGroup(T::cancelRun), "run");
    EXPECT_EQ(coalescingGroup(T::commitInsert), std::nullopt);
    EXPECT_EQ(coalescingGroup(T::cancel), std::nullopt);
}

TEST(KeyboardCommandTests, DecodingRules) {
    // Lower-case ids, missing or null origin, null optionals, unknown keys.
    auto c = VeltoKeyboardCommand::fromJson(Json::parse(
        R"({"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","createdAtMs":5,"type":"cancel","origin":null,
            "handoffId":null,"payload":{"transcription_mode":null},"extra":1})"));
    // The id was given in lower case and is printed in upper case.
    EXPECT_EQ(c.id.uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    // A null origin falls back to unknown.
    EXPECT_EQ(c.origin, VeltoKeyboardCommandOrigin::unknown);
    EXPECT_EQ(c.handoffId, std::nullopt);
    ASSERT_TRUE(c.payload);
    EXPECT_EQ(c.payload->transcriptionMode, std::nullopt);

    // Each entry breaks one rule, so a decoder that relaxes that rule fails on that line. Types
    // are strict: "5" and 5.5 are refused as timestamps, and "Cancel" is refused because raw names
    // are case-sensitive. A missing or null origin is accepted, but an unrecognised one such as
    // "widget" throws.
    const char* bad[] = {
        R"({"createdAtMs":5,"type":"cancel"})",
        R"({"id":null,"createdAtMs":5,"type":"cancel"})",
        R"({"id":"x","createdAtMs":5,"type":"cancel"})",
        R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","type":"cancel"})",
        R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","createdAtMs":"5","type":"cancel"})",
        R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","createdAtMs":5.5,"type":"cancel"})",
        R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","createdAtMs":5})",
        R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","createdAtMs":5,"type":null})",
        R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","createdAtMs":5,"type":"Cancel"})",
        R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","createdAtMs":5,"type":"cancel","origin":"widget"})",
        R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","createdAtMs":5,"type":"cancel","handoffId":3})",
        R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","createdAtMs":5,"type":"cancel","payload":"notes"})",
        R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","createdAtMs":5,"type":"cancel","payload":{"transcription_mode":1}})",
    };
    for (const char* b : bad) EXPECT_THROW(VeltoKeyboardCommand::fromJson(Json::parse(b)), DecodingError) << b;
}

// ---- The queue in the suite ----

class CommandQueueTest : public SuiteFixture {
protected:
    // Builds a new store on each call, so the steps of a test share nothing but what is in the
    // suite.
    VeltoCommandQueueStore store() { return VeltoCommandQueueStore(suite); }
    // save() replaces the whole queue and applies neither coalescing nor the limit, so a test can
    // start from a queue that enqueue would not have produced.
    void seed(const std::vector<VeltoKeyboardCommand>& commands) { store().save(commands); }
};

TEST_P(CommandQueueTest, CoalescingReplacesOnlyTheNewestOfTheGroup) {
    struct Case {
        const char* name;
        std::vector<VeltoKeyboardCommand> queue;
        VeltoKeyboardCommand added;
        std::vector<int> expected;
        std::optional<std::string> metric;
    };
    // The part of the metric line that is the same for all the added commands, which come from the
    // keyboard without a handoff.
    const std::string rest = ", origin=keyboard, handoffId=none";
    // In the first case the queue is 1 (session), 2 (run), 3 (insert). Adding run command 9 takes
    // out 2 and appends 9 at the end, not in the freed place, giving 1, 3, 9. In the second case
    // both 1 and 2 are run commands, yet only 2, the newer one, goes. A nullopt metric means that
    // nothing may be logged.
    const std::vector<Case> cases = {
        {"run replaces the run command, passing over others",
         {command(1, T::startSession), command(2, T::startRun), command(3, T::commitInsert)},
         command(9, T::startRun),
         {1, 3, 9},
         "queue_metric event=coalesced, reason=group_replace_run, type=start_run, commandId=" + uuid(9).uuidString() +
             rest + ", replacedType=start_run, replacedId=" + uuid(2).uuidString() +
             ", droppedCount=0, queueCount=3"},
        {"only the newest of the group goes",
         {command(1, T::startRun), command(2, T::stopRun)}, command(9, T::cancelRun), {1, 9},
         "queue_metric event=coalesced, reason=group_replace_run, type=cancel_run, commandId=" + uuid(9).uuidString() +
             rest + ", replacedType=stop_run, replacedId=" + uuid(2).uuidString() + ", droppedCount=0, queueCount=2"},
        {"session group",
         {command(1, T::startSession), command(2, T::startRun)}, command(9, T::stopSession), {2, 9},
         "queue_metric event=coalesced, reason=group_replace_session, type=stop_session, commandId=" +
             uuid(9).uuidString() + rest + ", replacedType=start_session, replacedId=" + uuid(1).uuidString() +
             ", droppedCount=0, queueCount=2"},
        {"no command of the group", {command(1, T::startSession)}, command(9, T::startRun), {1, 9}, std::nullopt},
        {"empty queue", {}, command(9, T::startRun), {9}, std::nullopt},
        {"ungrouped commands accumulate",
         {command(1, T::commitInsert), command(2, T::cancel)}, command(9, T::commitInsert), {1, 2, 9}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Seeding overwrites the queue left by the previous case, and happens before the capture
        // starts so that only the enqueue is observed.
        seed(c.queue);
        LogCapture log("command-queue");
        store().enqueue(c.added);
        EXPECT_EQ(ids(store().load()), c.expected);
        if (c.metric)
            EXPECT_EQ(log.messages(), std::vector<std::string>{*c.metric});
        else
            EXPECT_TRUE(log.messages().empty());
    }
}

TEST_P(CommandQueueTest, DuplicateIdLeavesTheStoredBytesUntouched) {
    seed({command(1, T::startRun), command(2, T::commitInsert)});
    auto before = suite->data(kQueueKey);
    LogCapture log("command-queue");
    // Only the id matches the stored command; type and handoff differ. The id alone decides, and
    // the metric describes the refused command, not the stored one.
    auto dup = command(2, T::stopSession, "h-7");
    store().enqueue(dup);
    // Comparing raw bytes also rules out a rewrite of the entry with the same commands in another
    // form.
    EXPECT_EQ(suite->data(kQueueKey), before);
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"queue_metric event=dropped, reason=duplicate_id, type=stop_session, commandId=" +
                                       uuid(2).uuidString() +
                                       ", origin=keyboard, handoffId=h-7, replacedType=none, replacedId=none, "
                                       "droppedCount=0, queueCount=2"});
}

TEST_P(CommandQueueTest, NeverHoldsMoreThanTwentyCommands) {
    EXPECT_EQ(VeltoCommandQueue::maxQueuedCommands, 20);
    // Insert commands belong to no group, so they pile up instead of replacing each other.
    for (int i = 1; i <= 20; ++i) store().enqueue(command(i, T::commitInsert));
    ASSERT_EQ(store().load().size(), 20u);
    LogCapture log("command-queue");
    // cancel is ungrouped too, so the limit is what acts here: id 1, the oldest, is dropped and 2
    // to 21 remain.
    store().enqueue(command(21, T::cancel));
    auto queue = store().load();
    ASSERT_EQ(queue.size(), 20u);
    EXPECT_EQ(ids(queue).front(), 2);
    EXPECT_EQ(ids(queue).back(), 21);
    // The metric names the command that was added, although it was kept; the oldest one that was
    // lost shows up only in droppedCount.
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"queue_metric event=dropped, reason=queue_limit, type=cancel, commandId=" +
                                       uuid(21).uuidString() +
                                       ", origin=keyboard, handoffId=none, replacedType=none, replacedId=none, "
                                       "droppedCount=1, queueCount=20"});

    // A longer stored queue (written by another writer) is cut to the newest 20 at once.
    std::vector<VeltoKeyboardCommand> many;
    // These are 25 commands, 100 to 124. With 200 added there are 26, so 6 must go: 100 to 105 are
    // dropped and 106 becomes the front.
    for (int i = 100; i < 125; ++i) many.push_back(command(i, T::commitInsert));
    seed(many);
    LogCapture log2("command-queue");
    store().enqueue(command(200, T::commitInsert));
    EXPECT_EQ(ids(store().load()).front(), 106);
    ASSERT_EQ(log2.messages().size(), 1u);
    EXPECT_NE(log2.messages()[0].find("droppedCount=6, queueCount=20"), std::string::npos);
}

TEST_P(CommandQueueTest, UnreadableQueuesAreDiscarded) {
    struct Case {
        const char* name;
        velto::rt::PreferenceValue stored;
    };
    // The values fail at different depths: JSON syntax, array shape, element fields, text encoding
    // and finally the stored type. The last one holds valid JSON, but as a string value where the
    // queue expects bytes.
    const Case cases[] = {
        {"not JSON", bytesOf("[{")},
        {"not an array", bytesOf(R"({"id":"x"})")},
        {"unknown type", bytesOf(R"([{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","createdAtMs":1,"type":"pause"}])")},
        {"one bad element spoils all",
         bytesOf(R"([{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","createdAtMs":1,"type":"cancel"},{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"}])")},
        {"not UTF-8", bytesOf("[\"\xff\"]")},
        {"stored as text", std::string("[]")},
    };
    // No command can be named when the queue is unreadable, so the command fields read none and
    // both counts are 0.
    const std::string metric =
        "queue_metric event=dropped, reason=decode_failure, type=none, commandId=none, origin=none, handoffId=none, "
        "replacedType=none, replacedId=none, droppedCount=0, queueCount=0";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int op = 0; op < 3; ++op) {
            // Planted again for each operation, because the previous one has already got rid of
            // the bad value.
            suite->set(kQueueKey, c.stored);
            LogCapture log("command-queue");
            if (op == 0) {
                EXPECT_TRUE(store().load().empty());
                // load() is not a pure read: it removes an entry it cannot decode, so the same
                // failure is not reported again.
                EXPECT_FALSE(suite->contains(kQueueKey));
            } else if (op == 1) {
                EXPECT_TRUE(store().drainAll().empty());
                EXPECT_FALSE(suite->contains(kQueueKey));
            } else {
                store().enqueue(command(5, T::cancel));  // goes on over an empty queue
                EXPECT_EQ(ids(store().load()), std::vector<int>{5});
            }
            // One line per operation, even after the enqueue, where a load follows: by then the
            // bad value has been replaced by a readable queue.
            EXPECT_EQ(log.messages(), std::vector<std::string>{metric});
        }
    }
}

TEST_P(CommandQueueTest, ElementsWithoutOriginOrWithAnEmptyPayloadAreRead) {
    suite->set(kQueueKey, bytesOf(R"([{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","createdAtMs":1,"type":"start_run",
                                        "payload":{}}])"));
    auto queue = store().load();
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0].origin, VeltoKeyboardCommandOrigin::unknown);
    ASSERT_TRUE(queue[0].payload);
    EXPECT_EQ(queue[0].payload->transcriptionMode, std::nullopt);
}

TEST_P(CommandQueueTest, SaveWritesCompactJsonAndKeepsThePreviousValueOnEncodingFailure) {
    auto c = command(1, T::startSession);
    store().save({c});
    auto bytes = suite->data(kQueueKey).value();
    std::string text(bytes.begin(), bytes.end());
    // Pins the exact bytes: no whitespace, keys in alphabetical order, and no keys for unset
    // optionals.
    EXPECT_EQ(text, R"([{"createdAtMs":1767225600001,"id":"00000000-0000-0000-0000-000000000001","origin":"keyboard","type":"start_session"}])");

    LogCapture log("command-queue");
    auto broken = command(2, T::cancel, std::string("bad \xff text"));  // not UTF-8: cannot be encoded
    store().save({c, broken});
    // The first command could be encoded, but a save is all or nothing, so the earlier entry stays
    // as it was. queueCount=2 is the size of the queue that could not be written.
    EXPECT_EQ(suite->data(kQueueKey), bytes);
    EXPECT_EQ(log.messages(), std::vector<std::string>{
                                  "queue_metric event=dropped, reason=encode_failure, type=none, commandId=none, "
                                  "origin=none, handoffId=none, replacedType=none, replacedId=none, droppedCount=0, "
                                  "queueCount=2"});
}

TEST_P(CommandQueueTest, DrainHandsEachCommandOutOnce) {
    EXPECT_TRUE(store().drainAll().empty());
    EXPECT_FALSE(suite->contains(kQueueKey));
    store().enqueue(command(1, T::startSession));
    store().enqueue(command(2, T::commitInsert));
    EXPECT_EQ(ids(store().drainAll()), (std::vector<int>{1, 2}));
    // Draining removes the entry altogether instead of leaving an empty array, which the
    // concurrent test below relies on to notice an empty queue.
    EXPECT_FALSE(suite->contains(kQueueKey));
    EXPECT_TRUE(store().drainAll().empty());
}

// A consumer drains while producers enqueue: every command comes out exactly once.
TEST_P(CommandQueueTest, ConcurrentDrainsLoseNoCommand) {
    constexpr int kProducers = 3;
    constexpr int kPerProducer = 60;
    std::atomic<int> produced{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            // Each producer has its own store on the shared suite, so no state inside a single
            // store object can be what keeps the updates apart.
            VeltoCommandQueueStore s(suite);
            for (int i = 0; i < kPerProducer; ++i) {
                // Stay below the limit so that only a lost update could drop a command.
                while (s.load().size() >= 10) std::this_thread::yield();
                // Ids run from 0 to 59, 1000 to 1059 and 2000 to 2059, so they don't overlap. The
                // size check and this call are separate steps, but three producers that all pass
                // the check at 9 reach at most 12, well under the limit of 20.
                s.enqueue(command(p * 1000 + i, T::commitInsert));
                // Raised after the enqueue, so once the total is reached no command is still on
                // its way into the suite.
                ++produced;
            }
        });
    }
    // A multiset keeps repeats, so a command handed out twice shows up as a count of 2.
    std::multiset<int> drained;
    VeltoCommandQueueStore consumer(suite);
    // The draining has to go on while producers run, since they wait whenever ten commands are
    // queued. The loop ends when 3 * 60 = 180 commands have been produced and the entry is gone.
    while (produced.load() < kProducers * kPerProducer || suite->contains(kQueueKey)) {
        for (int id : ids(consumer.drainAll())) drained.insert(id);
    }
    for (auto& t : producers) t.join();
    for (int id : ids(consumer.drainAll())) drained.insert(id);
    // The total catches ids that should not be there; the counts below catch a lost or repeated
    // command.
    EXPECT_EQ(drained.size(), static_cast<std::size_t>(kProducers * kPerProducer));
    for (int p = 0; p < kProducers; ++p)
        for (int i = 0; i < kPerProducer; ++i) EXPECT_EQ(drained.count(p * 1000 + i), 1u) << p * 1000 + i;
}

// Runs each TEST_P above once per backing, with backingName supplying the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Backings, CommandQueueTest, ::testing::Values(Backing::memory, Backing::suiteFile),
                         backingName);

// Two keyboard-like processes enqueue into the suite file while this process drains it: the
// transactions of the defaults layer keep every command.
TEST(CommandQueueProcessTests, DrainingWhileOtherProcessesEnqueueLosesNothing) {
    TempDir folder;
    auto file = folder.path() / "group.sqlite3";
    auto suite = velto::platform::UserDefaults::open(file);
    VeltoCommandQueueStore consumer(suite);

    constexpr int kCount = 150;
    std::vector<pid_t> producers;
    // The bases lie further apart than kCount, so the ranges 1000 to 1149 and 2000 to 2149 stay
    // separate.
    for (int first : {1000, 2000}) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child replaces itself with the producer program, passing the file path, first id and
        // count. If execl fails, _exit ends the child without running destructors or the rest of
        // the test, and status 127 then fails the exit check in the parent.
        if (pid == 0) {
            // Named strings keep the buffers behind the c_str() pointers alive until execl has
            // used them.
            std::string a = file.string(), b = std::to_string(first), c = std::to_string(kCount);
            ::execl(VELTO_KEYBOARD_QUEUE_PRODUCER, VELTO_KEYBOARD_QUEUE_PRODUCER, a.c_str(), b.c_str(), c.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        producers.push_back(pid);
    }

    std::multiset<int> drained;
    std::size_t running = producers.size();
    while (running > 0) {
        for (int id : ids(consumer.drainAll())) drained.insert(id);
        for (auto& pid : producers) {
            if (pid <= 0) continue;
            int status = 0;
            // WNOHANG makes this a poll, so the parent returns to draining while the producers are
            // still working.
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
                // Marks the child as reaped, so the loop skips it and it is counted down only
                // once.
                pid = -1;
                --running;
            }
        }
    }
    // A producer may have enqueued between the last drain and its exit, so what is left is
    // collected here.
    for (int id : ids(consumer.drainAll())) drained.insert(id);

    // Two producers of 150 commands make 300.
    EXPECT_EQ(drained.size(), 2u * kCount);
    for (int first : {1000, 2000})
        for (int n = first; n < first + kCount; ++n) EXPECT_EQ(drained.count(n), 1u) << n;
}
