// Custom-mode and vocabulary sync against the substitute server on loopback, on real store
// files, with the test clock for back-off and the schedulers' timers.
#include <gtest/gtest.h>

#include <atomic>

#include "Velto/Services/Auth/AuthError.h"
#include "Velto/Services/Modes/CustomModeClient.h"
#include "Velto/Services/Modes/ModesServices.h"
#include "Velto/Services/Modes/VocabularyClient.h"
#include "Velto/Services/Modes/VocabularySyncClient.h"
#include "devserver/ModesServer.h"
#include "devserver/TestServer.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SettingsOnASmallDisk.h"
#include "tests/Velto/Services/Modes/ModesTestSupport.h"

namespace velto {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using State = ModesSyncState;

// Fixture that runs the real services against a local server. Members are initialised in the order
// they are declared, and make() runs in the initialiser of services, so whatever make() uses has
// to stand above it. Tests steer the services by assigning to online, signedIn, otherAccount and
// api, which the callbacks read afresh on each call.
class SyncTest : public ::testing::Test {
protected:
    testing::ModesStore store;
    platform::persistence::ModelContainer container = store.open();
    devserver::TestServer http;
    // The server takes its time from the test clock in milliseconds, while rt::Date counts
    // seconds: an updatedAt of 1500.0 sent by the server is 1.5 s locally.
    devserver::ModesServer server{
        http, {10, [this] { return store.now().timeIntervalSince1970() * 1000.0; }}};
    std::shared_ptr<client::Client> api =
        std::make_shared<client::Client>(*platform::URL::parse(http.baseURL()));
    std::shared_ptr<platform::UserDefaults> defaults = platform::UserDefaults::inMemory();
    bool online = true;
    // Changed by a route's handler on the server's thread too.
    std::atomic<bool> signedIn = true;
    std::atomic<bool> otherAccount = false;  // signed in as someone else: a client of its own
    std::shared_ptr<client::Client> otherApi =
        std::make_shared<client::Client>(*platform::URL::parse(http.baseURL()));
    // Filled through the observer option in make(); calling it plays the part of the network
    // coming back. It stands above services so that it is already constructed when make() runs.
    std::function<void()> connectionRestored;
    std::shared_ptr<ModesServices> services = make();
    std::vector<State> vocabStates;
    // Declared last, so it is released first, while the services and the vector it writes to still
    // exist. Subscribing does not deliver the current state: the first state the offline test
    // expects here is processing, not idle.
    rt::Subscription vocabSubscription = services->vocabularySync().observeSyncState(
        [this](const State& s) { vocabStates.push_back(s); });

    // Also called by a test that swaps the settings. The callbacks look up members through this,
    // but defaults is copied into the options, so a new settings object takes effect only with
    // newly made services.
    std::shared_ptr<ModesServices> make() {
        ModesServices::Options o;
        o.executor = &store.executor;
        o.isConnected = [this] { return online; };
        // Keeps only the latest callback and hands back an empty token, so nothing unregisters it
        // when the services go.
        o.addConnectionObserver = [this](std::function<void()> callback) {
            connectionRestored = std::move(callback);
            return std::shared_ptr<void>();
        };
        // Signing out is an exception thrown before any request exists. Another account is a
        // different client object for the same server, so only the identity of the client tells
        // the two accounts apart.
        o.authenticatedClient = [this]() -> std::shared_ptr<const client::APIProtocol> {
            if (!signedIn) throw AuthError(AuthError::Kind::notAuthenticated);
            return otherAccount ? otherApi : api;
        };
        o.defaults = defaults;
        // Runs on the test's thread, which is the main thread: every step is in order.
        o.dispatch = [](std::function<void()> work) { work(); };
        return std::make_shared<ModesServices>(container, o);
    }

    VocabularyManager& vocab() { return *services->vocabulary(); }
    CustomModeManager& modes() { return *services->customModes(); }
    VocabularyOperationQueue& vocabQueue() { return *services->vocabularyQueue(); }
    CustomModeOperationQueue& modeQueue() { return *services->customModeQueue(); }
    // The run is finished when this returns, which is why tests check the server and the local
    // store on the very next line.
    void drainVocabulary() { services->vocabularySync().processPendingOperations(); }
    void drainModes() { services->customModeSync().processPendingOperations(); }

    // "METHOD path" of every request to the routes, in order.
    std::vector<std::string> calls() {
        std::vector<std::string> out;
        for (const auto& r : http.requests()) out.push_back(r.method + " " + r.path);
        return out;
    }
    // Compares the whole text, so a request to a single item's path is not counted with those to
    // the list.
    std::size_t count(const std::string& call) {
        const auto all = calls();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), call));
    }
    std::shared_ptr<CustomMode> createMode(const std::string& name) {
        return modes().createMode(name, "Rewrite", "star", std::nullopt, std::nullopt, {});
    }
    // A synced entry: added online and drained.
    std::shared_ptr<VocabularyEntry> syncedEntry(const std::string& input) {
        // The drain sends whatever else is due in the vocabulary queue as well. The entry is
        // fetched again so that the caller gets the copy as the sync left it.
        auto e = vocab().addEntry(input, std::nullopt);
        drainVocabulary();
        return vocab().fetchEntry(e->id());
    }
};

TEST_F(SyncTest, OfflineEditsAreMergedPerItemAndSentInOrderWhenTheNetworkReturns) {
    online = false;
    auto alpha = vocab().addEntry("alpha", std::nullopt);
    // Moves the clock so that alpha and gamma are not created at the same instant; the test
    // expects the server to receive them in the order they were added.
    store.clock->advance(milliseconds(10));
    vocab().updateEntry(alpha, std::nullopt, std::string("Alpha"), std::nullopt);
    auto beta = vocab().addEntry("beta", std::nullopt);
    // The create of beta never left the queue, so deleting it cancels both and the server hears
    // nothing of it.
    vocab().deleteEntry(beta);
    store.clock->advance(milliseconds(10));
    auto gamma = vocab().addEntry("gamma", std::nullopt);
    auto mode = createMode("Mail");
    // The mode's edit is folded into its waiting create, so the server later gets one POST that
    // already holds the new instructions.
    modes().updateMode(mode, {.instructions = std::string("Write a mail")});
    EXPECT_EQ(vocabQueue().count(), 2u);  // alpha's update merged into its create; beta gone
    EXPECT_EQ(modeQueue().count(), 1u);

    // Offline, a run asked for sends nothing.
    drainVocabulary();
    EXPECT_TRUE(calls().empty());

    online = true;
    ASSERT_TRUE(connectionRestored);
    // One callback drains both queues, the modes first, and each run ends by fetching its list.
    connectionRestored();

    const auto a = alpha->id().uuidString(), g = gamma->id().uuidString();
    EXPECT_EQ(calls(),
              (std::vector<std::string>{"POST /api/modes", "GET /api/modes", "POST /api/vocabulary",
                                        "POST /api/vocabulary", "GET /api/vocabulary"}));
    const auto entries = server.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["id"], a);
    EXPECT_EQ(entries[0]["replacement"], "Alpha");
    EXPECT_EQ(entries[1]["id"], g);
    EXPECT_EQ(server.mode(mode->id().uuidString())->at("instructions"), "Write a mail");

    EXPECT_EQ(vocabQueue().count(), 0u);
    EXPECT_EQ(modeQueue().count(), 0u);
    EXPECT_EQ(vocab().fetchEntry(alpha->id())->syncStatus(), SyncStatus::synced);
    // The merged create and update reach the server as a single create, hence version 1 and not 2.
    EXPECT_EQ(vocab().fetchEntry(alpha->id())->version(), 1);
    EXPECT_EQ(modes().fetchMode(mode->id())->syncStatus(), SyncStatus::synced);
    // The number counts operations sent, not edits made: alpha was added and edited but is one
    // operation, and gamma is the other.
    EXPECT_EQ(services->vocabularySync().syncState(), State::success(2));
    EXPECT_EQ(services->customModeSync().syncState(), State::success(1));
    // The refresh ends in idle by itself, and only then does the run write its own result over it.
    // Code that watches the states must expect that short idle before success.
    EXPECT_EQ(vocabStates,
              (std::vector<State>{State::processing(1, 2), State::processing(2, 2),
                                  State::refreshing(), State::idle(), State::success(2)}));
    EXPECT_EQ(defaults->doubleValue(VocabularySyncService::lastSyncDateKey),
              store.now().timeIntervalSince1970());

    // Nothing queued: a returning network starts nothing.
    http.clearRequests();
    connectionRestored();
    EXPECT_TRUE(calls().empty());
}

// The last sync date is a note for the settings page: a settings file that cannot take it (a
// full disk) leaves the changes that went through a success.
TEST_F(SyncTest, ChangesSentWhoseDateCannotBeStoredAreASuccess) {
    velto::testing::SettingsOnASmallDisk disk;
    if (!disk.mounted()) GTEST_SKIP() << disk.reason();
    defaults = disk.settings;
    // The subscription belongs to the services about to be replaced, so it is released first. From
    // here on vocabStates records nothing.
    vocabSubscription = {};
    services = make();
    // Filled only after the services are built, so the settings writes that fail are those made
    // during the edits and runs below.
    disk.fill();
    std::shared_ptr<VocabularyEntry> entry;
    std::shared_ptr<CustomMode> mode;
    EXPECT_NO_THROW(entry = vocab().addEntry("alpha", std::nullopt));
    EXPECT_NO_THROW(mode = createMode("Mail"));
    EXPECT_NO_THROW(drainVocabulary());
    EXPECT_NO_THROW(drainModes());
    EXPECT_EQ(server.entries().size(), 1u);
    ASSERT_TRUE(entry && mode);
    EXPECT_EQ(vocab().fetchEntry(entry->id())->syncStatus(), SyncStatus::synced);
    EXPECT_EQ(modes().fetchMode(mode->id())->syncStatus(), SyncStatus::synced);
    // Reported from what the server accepted; the failed date write must not turn it into an
    // error.
    EXPECT_EQ(services->vocabularySync().syncState(), State::success(1));
    EXPECT_EQ(services->customModeSync().syncState(), State::success(1));
    EXPECT_TRUE(disk.emptiedAndWhole());
}

TEST_F(SyncTest, AFullQueueRefusesNewEntriesUntilTheNetworkReturnsAndDrainsItInOrder) {
    online = false;
    // The last callback does nothing, so no run is started through it and the queue can fill up.
    auto client =
        VocabularyClient::forManager([this] { return services->vocabulary(); },
                                     [this] { return services->vocabularyQueue(); }, [] {});
    std::vector<std::string> sent;
    for (std::size_t i = 0; i < VocabularyOperationQueue::maxOperations; ++i) {
        auto e = client.addEntry("word " + std::to_string(i), std::nullopt);
        ASSERT_TRUE(e);
        sent.push_back("POST /api/vocabulary");
        // Gives each entry a time of its own, so that the order of sending has something to rest
        // on.
        store.clock->advance(milliseconds(1));
    }
    // A full queue gives an empty result instead of an exception, and the refused entry must not
    // appear among those sent later.
    EXPECT_FALSE(client.addEntry("one too many", std::nullopt));
    // Also pins maxOperations at 100: the loop follows the constant, but this number does not.
    EXPECT_EQ(client.pendingSyncCount(), 100);

    online = true;
    connectionRestored();
    sent.push_back("GET /api/vocabulary");
    EXPECT_EQ(calls(), sent);
    const auto entries = server.entries();
    ASSERT_EQ(entries.size(), 100u);
    // First in, first out: the server's list must match the order in which the words were added.
    for (std::size_t i = 0; i < entries.size(); ++i)
        ASSERT_EQ(entries[i]["input"], "word " + std::to_string(i));
    EXPECT_EQ(client.pendingSyncCount(), 0);
    // The refusal left nothing behind, so the same text is accepted once the queue has room.
    EXPECT_TRUE(client.addEntry("one too many", std::nullopt));
}

TEST_F(SyncTest, AFailedOperationWaitsOutItsBackOffAndStopsAfterFiveFailures) {
    // Exactly as many failures as the limit. A sixth request would succeed and empty the queue, so
    // the last checks would notice it.
    server.failNext("POST", "/api/vocabulary", 500, 5);
    auto e = vocab().addEntry("kubectl", std::nullopt);
    const auto post = std::string("POST /api/vocabulary");
    // Waits after the 1st..4th failure: 4, 8, 16 and 32 s.
    for (int failures = 1; failures <= 5; ++failures) {
        drainVocabulary();
        ASSERT_EQ(count(post), static_cast<std::size_t>(failures));
        EXPECT_EQ(services->vocabularySync().syncState(), State::error("1 operations failed"));
        EXPECT_EQ(vocab().fetchEntry(e->id())->syncStatus(), SyncStatus::error);
        EXPECT_EQ(vocabQueue().pendingOperations().front()->retryCount(), failures);
        if (failures == 5) break;
        const auto wait = seconds(1 << (failures + 1));
        // Adding the entry also asked for a debounced run 2 s later, which fires during this first
        // advance. The wait is 4 s, so that run must find the operation not yet due, and the count
        // stays as it was.
        store.clock->advance(wait - milliseconds(1));
        drainVocabulary();
        EXPECT_EQ(count(post), static_cast<std::size_t>(failures)) << "still backing off";
        // A run that finds nothing due still refreshes the list and ends idle, so the earlier
        // error disappears from the state. The entry itself stays marked.
        EXPECT_EQ(services->vocabularySync().syncState(), State::idle());
        store.clock->advance(milliseconds(1));
    }
    // Over the limit: kept, never sent again, still counted as waiting.
    store.clock->advance(seconds(3600));
    // An hour later the wait of any back-off is long over, so only the limit of five can be
    // holding the operation back.
    drainVocabulary();
    EXPECT_EQ(count(post), 5u);
    EXPECT_EQ(vocabQueue().count(), 1u);
}

TEST_F(SyncTest, OperationsStrandedBySigningOutDoNotCountTowardTheRetryLimit) {
    signedIn = false;
    auto mode = createMode("Notes");
    // Seven runs, more than the five failures that would end sending for good.
    for (int i = 0; i < 7; ++i) drainModes();
    EXPECT_TRUE(calls().empty());
    // The client could not be obtained, so no request was made and no attempt is counted, although
    // the run still reports an error.
    EXPECT_EQ(modeQueue().pendingOperations().front()->retryCount(), 0);
    EXPECT_EQ(services->customModeSync().syncState(), State::error("1 operations failed"));
    signedIn = true;
    // Sent without moving the clock: an attempt that was not counted starts no back-off either.
    drainModes();
    EXPECT_EQ(modeQueue().count(), 0u);
    EXPECT_TRUE(server.mode(mode->id().uuidString()));
}

// A session the server no longer takes (401) is no fault of the changes either: once the person
// signs in again they are sent, however many runs the server refused meanwhile.
TEST_F(SyncTest, ChangesRefusedForAnEndedSessionDoNotCountTowardTheRetryLimit) {
    auto entry = vocab().addEntry("kubectl", std::nullopt);
    auto mode = createMode("Notes");
    // Seven refusals exceed the limit of five, so the test would stall if a 401 were counted like
    // a 500.
    server.failNext("POST", "/api/vocabulary", 401, 7);
    server.failNext("POST", "/api/modes", 401, 7);
    for (int i = 0; i < 7; ++i) {
        drainVocabulary();
        drainModes();
    }
    // One request per run with the clock standing still shows that a 401 brings no back-off.
    EXPECT_EQ(count("POST /api/vocabulary"), 7u);
    EXPECT_EQ(count("POST /api/modes"), 7u);
    EXPECT_EQ(vocabQueue().pendingOperations().front()->retryCount(), 0);
    EXPECT_EQ(modeQueue().pendingOperations().front()->retryCount(), 0);
    // The entry is still shown as failed; only the operation's retry count is spared.
    EXPECT_EQ(vocab().fetchEntry(entry->id())->syncStatus(), SyncStatus::error);
    EXPECT_EQ(services->vocabularySync().syncState(), State::error("1 operations failed"));

    // The prepared refusals are used up, so this eighth run gets real answers.
    drainVocabulary();
    drainModes();
    EXPECT_EQ(vocabQueue().count(), 0u);
    EXPECT_EQ(modeQueue().count(), 0u);
    EXPECT_TRUE(server.entry(entry->id().uuidString()));
    EXPECT_TRUE(server.mode(mode->id().uuidString()));
}

TEST_F(SyncTest, ARequestWithoutAnAnswerFailsTheChangeUntilTheServerIsBack) {
    // A server that has gone away: its port refuses the connection.
    devserver::TestServer gone;
    const auto reachable = api;
    // The services ask for the client on every call, so this assignment is enough to redirect
    // them. The address is read before the server stops.
    api = std::make_shared<client::Client>(*platform::URL::parse(gone.baseURL()));
    gone.stop();
    auto entry = vocab().addEntry("kubectl", std::nullopt);
    auto mode = createMode("Notes");
    drainVocabulary();
    drainModes();
    // Unlike a 401, a refused connection counts as an attempt, so the change has to wait out the
    // back-off even when the server returns at once.
    EXPECT_EQ(vocabQueue().pendingOperations().front()->retryCount(), 1);
    EXPECT_EQ(modeQueue().pendingOperations().front()->retryCount(), 1);
    EXPECT_EQ(vocab().fetchEntry(entry->id())->syncStatus(), SyncStatus::error);
    EXPECT_EQ(modes().fetchMode(mode->id())->syncStatus(), SyncStatus::error);
    EXPECT_EQ(services->vocabularySync().syncState(), State::error("1 operations failed"));
    EXPECT_EQ(services->customModeSync().syncState(), State::error("1 operations failed"));

    api = reachable;
    store.clock->advance(seconds(4));  // the first back-off
    drainVocabulary();
    drainModes();
    EXPECT_EQ(vocabQueue().count(), 0u);
    EXPECT_EQ(modeQueue().count(), 0u);
    EXPECT_EQ(vocab().fetchEntry(entry->id())->syncStatus(), SyncStatus::synced);
    EXPECT_EQ(modes().fetchMode(mode->id())->syncStatus(), SyncStatus::synced);
}

// The edit made directly on the server is the first to beat the local update, and
// raceNextUpdates(races - 1) adds the others. With 1 the resend goes through; with 2 it is beaten
// too.
struct ConflictCase {
    const char* what;
    int races;  // updates another device beats
    bool resendAccepted;
};

class ConflictTest : public SyncTest, public ::testing::WithParamInterface<ConflictCase> {};

TEST_P(ConflictTest, AConflictIsResentOnceWithTheLocalValuesAndTheServerVersion) {
    const auto c = GetParam();
    auto entry = syncedEntry("teh");
    auto mode = createMode("Mail");
    drainModes();
    const auto entryId = entry->id().uuidString(), modeId = mode->id().uuidString();
    server.changeEntry(entryId, {{"replacement", "tea"}});    // version 2
    server.changeMode(modeId, {{"instructions", "Formal"}});  // version 2
    server.raceNextUpdates(c.races - 1);
    // The local entry stands at version 1 and the server at 2, so the update is answered with a
    // conflict and resent against version 2.
    vocab().updateEntry(entry, std::nullopt, std::string("the"), std::nullopt);
    drainVocabulary();
    // Set again for the mode, because the entry's update has used up the races prepared before.
    server.raceNextUpdates(c.races - 1);
    // Fetched again so that the edit starts from the copy the sync left, not from the object made
    // before the mode was sent.
    modes().updateMode(modes().fetchMode(mode->id()), {.instructions = std::string("Casual")});
    drainModes();

    // The operation leaves the queue; a resend the server refused again is reported.
    EXPECT_EQ(vocabQueue().count(), 0u) << c.what;
    EXPECT_EQ(modeQueue().count(), 0u) << c.what;
    const auto state =
        c.resendAccepted ? State::success(1) : State::error("1 conflicts unresolved");
    // The count names operations, not requests: an update that needed a resend is still one
    // success.
    EXPECT_EQ(services->vocabularySync().syncState(), state) << c.what;
    EXPECT_EQ(services->customModeSync().syncState(), state) << c.what;
    const auto serverEntry = *server.entry(entryId);
    const auto serverMode = *server.mode(modeId);
    // After the refresh the local copies stand at the server's version.
    const auto localEntry = vocab().fetchEntry(entry->id());
    const auto localMode = modes().fetchMode(mode->id());
    // Holds in both cases: a refused resend also leaves the local copy at the version the server
    // reached, so a later edit is made against the right one.
    EXPECT_EQ(localEntry->version(), serverEntry["version"]) << c.what;
    EXPECT_EQ(localMode->version(), serverMode["version"]) << c.what;
    // Either the server took the local values, or they stay local, marked failed.
    EXPECT_EQ(localEntry->replacement(), std::optional<std::string>("the")) << c.what;
    EXPECT_EQ(localMode->instructions(), "Casual") << c.what;
    if (c.resendAccepted) {
        EXPECT_EQ(serverEntry["replacement"], "the") << c.what;
        EXPECT_EQ(serverMode["instructions"], "Casual") << c.what;
        EXPECT_EQ(localEntry->syncStatus(), SyncStatus::synced) << c.what;
    } else {
        EXPECT_NE(serverEntry["replacement"], "the") << c.what;
        EXPECT_NE(serverMode["instructions"], "Casual") << c.what;
        EXPECT_EQ(localEntry->syncStatus(), SyncStatus::error) << c.what;
        EXPECT_EQ(localMode->syncStatus(), SyncStatus::error) << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(Conflicts, ConflictTest,
                         ::testing::Values(ConflictCase{"resend accepted", 1, true},
                                           ConflictCase{"second conflict", 2, false}));

// A second conflict: failed at the server's real version, never synced, the local values kept
// and the conflict reported, whether the refresh ending the run fails or replaces the copies.
class SecondConflictTest : public SyncTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SecondConflictTest, MarksTheItemFailedAtTheServersVersionAndKeepsItsValues) {
    const bool refreshFails = GetParam();
    auto entry = syncedEntry("teh");
    auto mode = createMode("Mail");
    drainModes();
    const auto entryId = entry->id().uuidString(), modeId = mode->id().uuidString();
    server.changeEntry(entryId, {{"replacement", "tea"}});
    server.changeMode(modeId, {{"instructions", "Formal"}});
    server.raceNextUpdates(1);
    // Only the next GET fails, so the later runs refresh normally. Both variants must end in the
    // same local state.
    if (refreshFails) server.failNext("GET", "/api/vocabulary", 503);
    vocab().updateEntry(entry, std::nullopt, std::string("the"), std::nullopt);
    drainVocabulary();
    server.raceNextUpdates(1);
    if (refreshFails) server.failNext("GET", "/api/modes", 503);
    modes().updateMode(modes().fetchMode(mode->id()), {.instructions = std::string("Casual")});
    drainModes();
    // The conflict takes precedence: even where the refresh was answered 503, the state names the
    // unresolved conflict and not the failed refresh.
    EXPECT_EQ(services->vocabularySync().syncState(), State::error("1 conflicts unresolved"));
    EXPECT_EQ(services->customModeSync().syncState(), State::error("1 conflicts unresolved"));

    // A later run's refresh leaves them too.
    drainVocabulary();
    drainModes();
    auto local = vocab().fetchEntry(entry->id());
    EXPECT_EQ(local->syncStatus(), SyncStatus::error);
    EXPECT_EQ(local->version(), 3);  // 2, then the racing change
    EXPECT_EQ(local->replacement(), std::optional<std::string>("the"));
    // The racing change raised the version but left the text alone, so the value from the edit at
    // version 2 is still there.
    EXPECT_EQ(server.entry(entryId)->at("replacement"), "tea");
    auto localMode = modes().fetchMode(mode->id());
    EXPECT_EQ(localMode->syncStatus(), SyncStatus::error);
    EXPECT_EQ(localMode->version(), 3);
    EXPECT_EQ(localMode->instructions(), "Casual");
    EXPECT_EQ(server.mode(modeId)->at("instructions"), "Formal");

    // The user's next edit goes over the server's copy.
    vocab().updateEntry(local, std::nullopt, std::string("thee"), std::nullopt);
    drainVocabulary();
    EXPECT_EQ(server.entry(entryId)->at("replacement"), "thee");
    EXPECT_EQ(vocab().fetchEntry(entry->id())->syncStatus(), SyncStatus::synced);
    EXPECT_EQ(services->vocabularySync().syncState(), State::success(1));
}

INSTANTIATE_TEST_SUITE_P(Refresh, SecondConflictTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Fails" : "Succeeds"; });

// The entry's id is already on the server (its create went up before, the answer lost) with
// another replacement: the local entry and its text stay, failed, and the run says so.
TEST_F(SyncTest, AVocabularyCreateAnswered409KeepsTheLocalEntryAndReportsTheConflict) {
    auto entry = vocab().addEntry("teh", std::string("the"));
    const auto id = entry->id().uuidString();
    // Puts the same id on the server before the first run, so the queued create meets an item that
    // already exists.
    server.putEntry({{"id", id}, {"input", "teh"}, {"replacement", "tea"}});
    drainVocabulary();
    // A create answered 409 is not tried again: repeating it could only meet the same id once
    // more.
    EXPECT_EQ(vocabQueue().count(), 0u);
    EXPECT_EQ(services->vocabularySync().syncState(), State::error("1 conflicts unresolved"));
    auto local = vocab().fetchEntry(entry->id());
    ASSERT_TRUE(local);
    EXPECT_EQ(local->replacement(), std::optional<std::string>("the"));
    EXPECT_EQ(local->syncStatus(), SyncStatus::error);
    EXPECT_EQ(server.entry(id)->at("replacement"), "tea");

    // No operation is left from the conflict, so this edit queues one of its own and replaces the
    // server's text.
    vocab().updateEntry(local, std::nullopt, std::string("thee"), std::nullopt);
    drainVocabulary();
    EXPECT_EQ(server.entry(id)->at("replacement"), "thee");
    EXPECT_EQ(vocab().fetchEntry(entry->id())->syncStatus(), SyncStatus::synced);
}

TEST_F(SyncTest, CustomModeOutcomesAsTheServerAnswers) {
    // Created elsewhere first: 409 drops the operation; the refresh brings the server's copy.
    auto taken = createMode("Taken");
    server.putMode({{"id", taken->id().uuidString()},
                    {"name", "Server name"},
                    {"instructions", "x"},
                    {"iconName", "star"}});
    // Deleted elsewhere: an update answered 404 deletes the local mode and queues its delete.
    auto gone = createMode("Gone");
    // Sends both creates in one run: the first is answered 409, the second is accepted.
    drainModes();
    // Differs from vocabulary, where a 409 on a create keeps the local text and marks it failed. A
    // mode takes the server's values.
    EXPECT_EQ(modes().fetchMode(taken->id())->name(), "Server name");
    server.removeMode(gone->id().uuidString());
    // The server no longer has this mode, while the local copy still believes it is synced.
    modes().updateMode(modes().fetchMode(gone->id()), {.name = std::string("Gone 2")});
    drainModes();
    // The answer 404 to an update counts as a deletion elsewhere, so the local mode goes although
    // the user has just edited it.
    EXPECT_FALSE(modes().fetchMode(gone->id()));
    // The queued delete is answered 404 and counts as sent.
    drainModes();
    EXPECT_EQ(modeQueue().count(), 0u);
    // The one success is the delete: what it asked for is already true on the server, so its 404
    // is no error.
    EXPECT_EQ(services->customModeSync().syncState(), State::success(1));

    // The server's limit: 403 marks the mode failed and keeps the operation for a retry.
    server.failNext("POST", "/api/modes", 403);
    auto extra = createMode("Extra");
    drainModes();
    EXPECT_EQ(modes().fetchMode(extra->id())->syncStatus(), SyncStatus::error);
    // A 403 uses up an attempt, unlike a 401, and so falls under the back-off and the limit of
    // five.
    EXPECT_EQ(modeQueue().pendingOperations().front()->retryCount(), 1);
    // Kept by the refresh though the server does not list it.
    EXPECT_TRUE(modes().fetchMode(extra->id()));
    EXPECT_EQ(services->customModeSync().syncState(), State::error("1 operations failed"));
}

TEST_F(SyncTest, TheRefreshKeepsQueuedItemsDropsOthersAndSkipsBadIdsAndTimes) {
    const auto remoteId = rt::Uuid::random();
    server.putEntry({{"id", remoteId.uuidString()}, {"input", "remote"}, {"updatedAt", 1500.0}});
    server.putEntry({{"id", "not-a-uuid"}, {"input", "broken"}});
    // Times beyond the year 9999.
    server.putEntry({{"id", rt::Uuid::random().uuidString()},
                     {"input", "future"},
                     {"updatedAt", 253'402'300'800'000.0}});
    // The entry above lies on the first millisecond of the year 10000. This value is a finite
    // number too, but far beyond any date, and the mode must be left out without spoiling the rest
    // of the list.
    server.putMode({{"id", rt::Uuid::random().uuidString()},
                    {"name", "Future"},
                    {"instructions", "x"},
                    {"iconName", "star"},
                    {"createdAt", 1e300}});
    // The bad id sits inside the mode's vocabulary here: only that word is dropped and the mode
    // itself is kept.
    server.putMode({{"id", rt::Uuid::random().uuidString()},
                    {"name", "Remote"},
                    {"instructions", "x"},
                    {"iconName", "star"},
                    {"vocabulary",
                     {{{"id", rt::Uuid::random().uuidString()}, {"input", "ok"}},
                      {{"id", "bad"}, {"input", "dropped"}}}}});
    online = false;
    auto queued = vocab().addEntry("queued", std::nullopt);
    online = true;
    // The create has to fail, so that its operation is still queued when the list without it
    // arrives in the same run.
    server.failNext("POST", "/api/vocabulary", 500);
    drainVocabulary();
    drainModes();
    const auto entries = vocab().fetchEntries();
    // Of the three entries on the server only one has both a usable id and a usable time; the
    // other entry here is the queued local one.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]->input(), "queued");  // its create failed and is still queued
    EXPECT_EQ(entries[1]->id(), remoteId);
    // 1500 ms on the server becomes 1.5 s, so the fraction has to survive the conversion.
    EXPECT_EQ(entries[1]->updatedAt(), rt::Date::fromTimeIntervalSince1970(1.5));
    const auto localModes = modes().fetchModes();
    ASSERT_EQ(localModes.size(), 1u);
    ASSERT_EQ(localModes[0]->vocabulary().size(), 1u);
    EXPECT_EQ(localModes[0]->vocabulary()[0].input, "ok");
    (void)queued;
}

TEST_F(SyncTest, AFailedRefreshShowsAnError) {
    // Started before the first failure, because the log checks at the end expect the messages of
    // every run in this test.
    testing::LogCapture log;
    // Nothing to send: the refresh alone fails.
    server.failNext("GET", "/api/vocabulary", 503);
    drainVocabulary();
    EXPECT_EQ(services->vocabularySync().syncState(),
              State::error("Refresh failed: Server error (503)"));

    // Every change went through, but the list did not come back.
    vocab().addEntry("sent", std::nullopt);
    server.failNext("GET", "/api/vocabulary", 500);
    drainVocabulary();
    EXPECT_EQ(server.entries().size(), 1u);
    // The change was accepted, but the error of the refresh stands in place of success(1), since
    // the local list could not be confirmed.
    EXPECT_EQ(services->vocabularySync().syncState(),
              State::error("Refresh failed: Server error (500)"));

    server.failNext("GET", "/api/modes", 502);
    drainModes();
    EXPECT_EQ(services->customModeSync().syncState(),
              State::error("Refresh failed: Server error (502)"));

    // A reply that is not the server's list: said in a sentence, and nothing replaced.
    http.route("GET", "/api/modes",
               devserver::Response::text("<html>Bad gateway</html>").header("Content-Type",
                                                                              "text/html"));
    drainModes();
    EXPECT_EQ(services->customModeSync().syncState(),
              State::error("Refresh failed: The server's reply could not be read."));
    // No mode was made locally and the page could not be read as a list, so the store must still
    // be empty.
    EXPECT_EQ(modes().fetchModes().size(), 0u);
    // A status is logged as its number, a reply that could not be read as the error it threw.
    EXPECT_EQ(log.startingWith("Failed to refresh cache: "),
              (std::vector<std::string>{"Failed to refresh cache: 503", "Failed to refresh cache: 500",
                                        "Failed to refresh cache: 502"}));
    EXPECT_EQ(log.startingWith("Cache refresh error: ").size(), 1u);

    drainVocabulary();  // the next refresh that works clears it
    // Ends in idle and not in a success, because this run had nothing to send.
    EXPECT_EQ(services->vocabularySync().syncState(), State::idle());
}

// The list arrives after the person signed out, or in as someone else: it is not applied, so the
// local items are neither dropped for it nor joined by the other account's.
class AccountChangeTest : public SyncTest, public ::testing::WithParamInterface<bool> {};

TEST_P(AccountChangeTest, AListAnsweredAfterTheAccountChangedIsNotApplied) {
    const bool signsOut = GetParam();
    auto mine = syncedEntry("mine");
    auto mode = createMode("Mine");
    drainModes();
    store.clock->advance(seconds(10));  // the debounced runs the changes asked for
    // Read only after the debounced runs have finished, since they store a date as well.
    const auto lastSync = defaults->doubleValue(VocabularySyncService::lastSyncDateKey);
    // Moves the clock on, so that a date wrongly stored by the refused refresh would differ from
    // the one remembered.
    store.clock->advance(seconds(10));
    // Called from the routes on the server's thread, which is why the two flags are atomic.
    auto changeAccount = [this, signsOut] {
        if (signsOut)
            signedIn = false;
        else
            otherAccount = true;
    };
    const auto theirs = rt::Uuid::random().uuidString();
    const auto now = store.now().timeIntervalSince1970() * 1000.0;
    // The account changes after the request has arrived and before the answer leaves. The run
    // therefore starts with a valid client and must notice the change when the list comes in.
    http.route("GET", "/api/vocabulary", [&](devserver::Exchange& ex) {
        changeAccount();
        ex.respond(devserver::Response::json(
            rt::Json::array({{{"id", theirs},
                              {"input", "theirs"},
                              {"isEnabled", true},
                              {"version", 1},
                              {"createdAt", now},
                              {"updatedAt", now}}})
                .dump()));
    });
    http.route("GET", "/api/modes", [&](devserver::Exchange& ex) {
        changeAccount();
        ex.respond(devserver::Response::json(
            rt::Json::array({{{"id", theirs},
                              {"name", "Theirs"},
                              {"instructions", "x"},
                              {"iconName", "star"},
                              {"vocabulary", rt::Json::array()},
                              {"isEnabled", true},
                              {"sortOrder", 0},
                              {"version", 1},
                              {"createdAt", now},
                              {"updatedAt", now}}})
                .dump()));
    });
    drainVocabulary();
    // Restores the first account so that the modes run can send its request at all; its route then
    // changes the account again.
    signedIn = true;
    otherAccount = false;
    drainModes();

    const auto entries = vocab().fetchEntries();
    // One entry shows both halves of the rule: the local item missing from the list was not
    // dropped, and the foreign one was not added.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]->id(), mine->id());
    EXPECT_EQ(entries[0]->syncStatus(), SyncStatus::synced);
    const auto localModes = modes().fetchModes();
    ASSERT_EQ(localModes.size(), 1u);
    EXPECT_EQ(localModes[0]->id(), mode->id());
    // A list that was set aside is not a failure, so the state returns to idle without a message.
    EXPECT_EQ(services->vocabularySync().syncState(), State::idle());
    EXPECT_EQ(services->customModeSync().syncState(), State::idle());
    EXPECT_EQ(defaults->doubleValue(VocabularySyncService::lastSyncDateKey), lastSync);
}

INSTANTIATE_TEST_SUITE_P(Refresh, AccountChangeTest, ::testing::Bool(), [](const auto& info) {
    return info.param ? "SignedOut" : "SignedInAsSomeoneElse";
});

// The server accepts a change and the list right after lacks the item, or holds it at an older
// version: the local copy is kept as it is, marked failed, and the run says so; the user's next
// edit goes over the server's copy.
struct StaleListCase {
    // Also used as the name of the gtest case, so it may hold only letters and digits.
    const char* what;
    bool update;  // the accepted change is an update (else a create)
};

class StaleListTest : public SyncTest, public ::testing::WithParamInterface<StaleListCase> {};

TEST_P(StaleListTest, AnAcceptedChangeTheListThenLacksIsKept) {
    const auto c = GetParam();
    std::shared_ptr<VocabularyEntry> entry;
    std::shared_ptr<CustomMode> mode;
    // Left empty for the create case, where the list lacks the new item altogether.
    rt::Json entries = rt::Json::array(), listedModes = rt::Json::array();
    if (c.update) {
        entry = syncedEntry("teh");
        mode = createMode("Mail");
        drainModes();
        // The lists as they stood before the update.
        for (auto& e : server.entries()) entries.push_back(e);
        for (auto& m : server.modes()) listedModes.push_back(m);
        vocab().updateEntry(entry, std::nullopt, std::string("the"), std::nullopt);
        modes().updateMode(modes().fetchMode(mode->id()), {.instructions = std::string("Casual")});
    } else {
        entry = vocab().addEntry("teh", std::string("the"));
        mode = modes().createMode("Mail", "Casual", "star", std::nullopt, std::nullopt, {});
    }
    // Only the two list routes are replaced, and they give this same answer from now on. Changes
    // still reach the working server, which is how it can accept one that its list does not show.
    http.route("GET", "/api/vocabulary", devserver::Response::json(entries.dump()));
    http.route("GET", "/api/modes", devserver::Response::json(listedModes.dump()));
    drainVocabulary();
    drainModes();
    EXPECT_EQ(server.entry(entry->id().uuidString())->at("replacement"), "the") << c.what;
    EXPECT_EQ(server.mode(mode->id().uuidString())->at("instructions"), "Casual") << c.what;

    const auto localEntry = vocab().fetchEntry(entry->id());
    ASSERT_TRUE(localEntry) << c.what;
    EXPECT_EQ(localEntry->replacement(), std::optional<std::string>("the")) << c.what;
    // Accepted but not confirmed by the list: marking it failed keeps it from being dropped by
    // this refresh and by the later ones.
    EXPECT_EQ(localEntry->syncStatus(), SyncStatus::error) << c.what;
    const auto localMode = modes().fetchMode(mode->id());
    ASSERT_TRUE(localMode) << c.what;
    EXPECT_EQ(localMode->instructions(), "Casual") << c.what;
    EXPECT_EQ(localMode->syncStatus(), SyncStatus::error) << c.what;
    const auto state = State::error("1 changes missing from the server's list");
    EXPECT_EQ(services->vocabularySync().syncState(), state) << c.what;
    EXPECT_EQ(services->customModeSync().syncState(), state) << c.what;

    // A later list that still lacks it leaves it too.
    drainVocabulary();
    // Nothing is queued any more, so these runs are pure refreshes against the same outdated
    // lists.
    drainModes();
    EXPECT_TRUE(vocab().fetchEntry(entry->id())) << c.what;
    EXPECT_TRUE(modes().fetchMode(mode->id())) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Refresh, StaleListTest,
                         ::testing::Values(StaleListCase{"create", false},
                                           StaleListCase{"update", true}),
                         [](const auto& info) { return std::string(info.param.what); });

// Lists a hostile server sends: one that cannot be read is refused whole with an error and
// changes nothing; an id listed twice gives one entry with the later values; texts are taken as
// written, however empty, long or marked up.
TEST_F(SyncTest, HostileListsEndInAnErrorOrAMerge) {
    // A synced entry with nothing queued is what a refresh may drop, so its survival shows that an
    // unreadable list was refused whole.
    auto mine = syncedEntry("mine");
    const auto now = store.now().timeIntervalSince1970() * 1000.0;
    // Takes the input as JSON and not as a string, so that a case can pass a number in its place.
    const auto entry = [&](const std::string& id, rt::Json input) {
        return rt::Json{{"id", id},      {"input", std::move(input)}, {"isEnabled", true},
                        {"version", 1},  {"createdAt", now},          {"updatedAt", now}};
    };
    const auto mineId = mine->id().uuidString();
    const auto twice = rt::Uuid::random().uuidString();
    const std::string longText(100 * 1024, 'w');
    const struct {
        const char* what;
        rt::Json list;
        // Sorted by text and not in list order: in the last case "<" comes before "w", although
        // the long text is listed first.
        std::vector<std::string> inputs;  // afterwards, in order
    } cases[] = {
        {"an input of the wrong type", rt::Json::array({entry(mineId, "mine"), entry(twice, 5)}),
         {"mine"}},
        {"a version of the wrong type",
         rt::Json::array({[&] {
             // The text "1" instead of the number 1; it must be refused, not converted.
             auto e = entry(mineId, "mine");
             e["version"] = "1";
             return e;
         }()}),
         {"mine"}},
        {"not a list", rt::Json{{"entries", rt::Json::array()}}, {"mine"}},
        {"an id twice", rt::Json::array({entry(twice, "first"), entry(twice, "second")}),
         {"second"}},
        {"empty, long and marked-up texts",
         rt::Json::array({entry(rt::Uuid::random().uuidString(), ""),
                          entry(rt::Uuid::random().uuidString(), longText),
                          entry(rt::Uuid::random().uuidString(), "<b>bold</b> <img src='/dev/zero'>")}),
         {"", "<b>bold</b> <img src='/dev/zero'>", longText}},
    };
    // The cases share one store and their order matters. The first three must leave "mine" in
    // place; the fourth can be read and lacks it, so it is gone from then on.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        http.route("GET", "/api/vocabulary", devserver::Response::json(c.list.dump()));
        drainVocabulary();
        std::vector<std::string> inputs;
        for (const auto& e : vocab().fetchEntries()) inputs.push_back(e->input());
        EXPECT_EQ(inputs, c.inputs);
        // Derived from the expected texts: a single "mine" marks a refused list. The case with
        // {"second"} also has one text, but a different one, so it counts as readable.
        const bool readable = c.inputs.size() != 1 || c.inputs[0] != "mine";
        EXPECT_EQ(services->vocabularySync().syncState(),
                  readable ? State::idle()
                           : State::error("Refresh failed: The server's reply could not be read."));
    }
}

TEST_F(SyncTest, SchedulersRunTheServicesOnTheTestClock) {
    auto syncClient = VocabularySyncClient::forService(
        [this] {
            // Shares ownership with the services but points at the sync service inside them, so a
            // holder of this pointer keeps the whole set alive.
            return std::shared_ptr<VocabularySyncService>(services, &services->vocabularySync());
        },
        [this]() -> VocabularySyncScheduler& { return services->vocabularyScheduler(); });
    syncClient.startPeriodicSync();
    // Shows a period of exactly 900 s: nothing at 899, one list request at 900.
    store.clock->advance(seconds(899));
    EXPECT_EQ(count("GET /api/vocabulary"), 0u);
    store.clock->advance(seconds(1));
    EXPECT_EQ(count("GET /api/vocabulary"), 1u);

    // A change made online reaches the server 2 s after the last one.
    vocab().addEntry("one", std::nullopt);
    // The modes have a scheduler of their own, so the second word added below does not delay them.
    createMode("Mode");
    store.clock->advance(milliseconds(1500));
    vocab().addEntry("two", std::nullopt);
    // Counted from the first word: the mode is due at 2 s, while the second word at 1.5 s moves
    // the vocabulary run to 3.5 s. The clock now reads 3.499 s, so only the mode has been sent.
    store.clock->advance(milliseconds(1999));
    EXPECT_EQ(count("POST /api/vocabulary"), 0u);
    EXPECT_EQ(count("POST /api/modes"), 1u);
    store.clock->advance(milliseconds(1));
    EXPECT_EQ(count("POST /api/vocabulary"), 2u);
    EXPECT_EQ(syncClient.getSyncState(), State::success(2));
    // The run happens within the last millisecond step, so the stored date equals the current test
    // time.
    EXPECT_EQ(syncClient.getLastSyncDate(), store.now());

    // The custom-mode client's trigger: one drain (ending in a refresh) 2 s later.
    auto modesClient = CustomModeClient::forManager(
        [this] { return services->customModes(); }, [this] { return services->customModeQueue(); },
        [this] { services->customModeScheduler().scheduleDebouncedSync(); });
    // Earlier runs have already fetched this list, so the checks below compare with this count and
    // not with zero.
    const auto lists = count("GET /api/modes");
    modesClient.triggerSync();
    store.clock->advance(milliseconds(1999));
    EXPECT_EQ(count("GET /api/modes"), lists);
    store.clock->advance(milliseconds(1));
    EXPECT_EQ(count("GET /api/modes"), lists + 1);
}

TEST_F(SyncTest, ImportedEntriesReachTheServerAndSurviveTheRefresh) {
    // Keeps the exporting side from sending anything, so whatever reaches the server comes from
    // the import.
    online = false;
    vocab().addEntry("alpha", std::string("Alpha"));
    vocab().addEntry("beta", std::nullopt);
    const auto exported = vocab().exportEntries();
    ASSERT_TRUE(exported);

    testing::ModesStore otherStore;
    auto otherContainer = otherStore.open();
    // Filled in by hand because make() would bind the services to this fixture's own store. Both
    // sides use the same client and so the same server.
    ModesServices::Options o;
    o.executor = &otherStore.executor;
    o.isConnected = [] { return true; };
    o.addConnectionObserver = [](std::function<void()>) { return std::shared_ptr<void>(); };
    o.authenticatedClient = [this]() -> std::shared_ptr<const client::APIProtocol> { return api; };
    o.defaults = platform::UserDefaults::inMemory();
    o.dispatch = [](std::function<void()> work) { work(); };
    auto other = std::make_shared<ModesServices>(otherContainer, o);
    EXPECT_EQ(other->vocabulary()->importEntries(*exported), 2u);
    // Drains the importing side directly; its clock is never moved, so no debounced run takes
    // part.
    other->vocabularySync().processPendingOperations();
    // Proves that importing queues a create for each entry: a merely local import would leave the
    // server empty.
    EXPECT_EQ(server.entries().size(), 2u);
    const auto imported = other->vocabulary()->fetchEntries();
    ASSERT_EQ(imported.size(), 2u);
    EXPECT_EQ(imported[0]->replacement(), std::optional<std::string>("Alpha"));
    // The refresh at the end of the run found both entries in the server's list, so they are kept
    // and marked as synced.
    EXPECT_EQ(imported[0]->syncStatus(), SyncStatus::synced);
}

TEST_F(SyncTest, TheSyncClientYieldsEachStateChangeOnce) {
    auto syncClient = VocabularySyncClient::forService(
        [this] {
            return std::shared_ptr<VocabularySyncService>(services, &services->vocabularySync());
        },
        [this]() -> VocabularySyncScheduler& { return services->vocabularyScheduler(); });
    // Opened before any change, so the first value it yields is the idle state the service is in
    // at that moment.
    auto stream = syncClient.observeSyncState();
    vocab().addEntry("x", std::nullopt);
    syncClient.performSync();
    syncClient.performSync();  // nothing due: refreshing, idle
    std::vector<State> seen;
    // Reads one state from the opening, four from the first run and one from the second. The idle
    // that ends the second run is left unread.
    for (int i = 0; i < 6; ++i) seen.push_back(*stream.next());
    // No state stands twice in a row. The second run has nothing to send, so it goes from success
    // straight to refreshing without a processing step.
    EXPECT_EQ(seen, (std::vector<State>{State::idle(), State::processing(1, 1), State::refreshing(),
                                        State::idle(), State::success(1), State::refreshing()}));
}

}  // namespace
}  // namespace velto
