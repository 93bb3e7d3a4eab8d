/*
 * Checks the realtime conversation feature from its reducer's transitions up to whole
 * conversations run on a test clock. A harness puts a test store over spy clients that share one
 * ordered call record; sending an action runs the reducer, lets the effects settle and leaves the
 * resulting state and calls to be inspected. Events reach the feature either directly as actions
 * or through the stream that the connect spy returned, which exists only after a successful
 * connect. Taking the record empties it, so each expectation covers just the calls since the
 * previous one, and time passes only when a test advances it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Velto/Features/RealtimeConversation/RealtimeConversationFeature.h"
#include "Velto/Services/Realtime/RealtimeClients.h"
#include "Velto/System/ContextClient.h"
#include "runtime/PreferenceStore.h"
#include "runtime/Store.h"
#include "runtime/TestStore.h"

namespace velto::testing {
namespace {

using namespace std::chrono_literals;
using Feature = RealtimeConversationFeature;
using Phase = RealtimeConversationPhase;
using Event = RealtimeConversationEvent;
using Outcome = RealtimeInsertionResult::Outcome;

// The one proposal used throughout; the insert spy records only its prompt, so that is the field
// compared after an insertion.
const PendingRealtimeHandoff kHandoff{"Reply", "Thanks, see you at 3.", "Mail", "reply"};

// The calls the spy clients record, each with the arguments that matter.
namespace call {
// The defaulted equality lets whole call lists be compared at once. Calls without fields are equal
// whenever their kinds are.
struct show {
    bool operator==(const show&) const = default;
};
struct hide {
    // Tells the two ways of hiding apart: false when a hand-off is approved, true for a stop or
    // the dismissal after an insertion.
    bool animated;
    bool operator==(const hide&) const = default;
};
struct checkSupport {
    bool operator==(const checkSupport&) const = default;
};
struct captureContext {
    bool operator==(const captureContext&) const = default;
};
struct connect {
    std::string voice;
    bool operator==(const connect&) const = default;
};
struct disconnect {
    bool operator==(const disconnect&) const = default;
};
struct refreshContext {
    // Empty when the captured context had no title, which is what the default context gives.
    std::optional<std::string> windowTitle;
    bool operator==(const refreshContext&) const = default;
};
struct insert {
    std::string prompt;
    bool operator==(const insert&) const = default;
};
struct activate {
    std::string id;
    bool operator==(const activate&) const = default;
};
struct approveHandoff {
    Outcome outcome;
    bool operator==(const approveHandoff&) const = default;
};
struct rejectHandoff {
    bool operator==(const rejectHandoff&) const = default;
};
struct cancelAssistantResponse {
    bool operator==(const cancelAssistantResponse&) const = default;
};
}  // namespace call

using Call =
    std::variant<call::show, call::hide, call::checkSupport, call::captureContext, call::connect,
                 call::disconnect, call::refreshContext, call::insert, call::activate,
                 call::approveHandoff, call::rejectHandoff, call::cancelAssistantResponse>;
using Calls = std::vector<Call>;

// Calls made on threads that race, in an order of their own: sorted by kind.
Calls sortedByKind(Calls calls) {
    // The key is the position in the variant, so hide (1) comes before disconnect (5): disconnect,
    // hide, hide becomes hide, hide, disconnect. Being stable, the sort keeps calls of one kind in
    // the order they were recorded.
    std::ranges::stable_sort(calls, {}, &Call::index);
    return calls;
}

// Spy clients over one ordered record of calls; the conversation's events are a real stream
// the test feeds and disconnect finishes.
struct Spies {
    std::mutex mutex;
    Calls calls;
    core::CapturedContext context;
    // The switches below change what the spies answer, not whether the call is recorded. Apart
    // from `context`, they are read without the lock, so set them before the action that triggers
    // the call.
    bool supportFails = false;
    bool connectFails = false;
    bool applicationRunning = true;
    Outcome outcome = Outcome::inserted;
    // Empty until a connect succeeds, and not cleared by a disconnect. It also tells whether
    // `events` belongs to a real stream.
    std::optional<RealtimeConversationConnectConfig> connected;
    rt::AsyncStream<Event>::Continuation events;

    void log(Call call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    // Swaps in an empty list under the lock, so no call is lost or reported twice between two
    // takes.
    Calls take() {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }

    // The closures own the spies through shared pointers, so the record stays valid for as long as
    // a client does.
    static void install(rt::DependencyValues& d, const std::shared_ptr<Spies>& s) {
        d.set<ContextClient>(ContextClient{.captureContext = [s] {
            s->log(call::captureContext{});
            // `log` has released the mutex by now; locking before calling it would deadlock, as
            // the mutex is not recursive. The other spies that lock keep the same order.
            std::lock_guard lock(s->mutex);
            return s->context;
        }});
        d.set<RealtimeAudioClient>(RealtimeAudioClient{.checkSupport = [s] {
            s->log(call::checkSupport{});
            if (s->supportFails) throw rt::GenericError("No duplex audio route.");
        }});
        d.set<RealtimeWindowClient>(
            RealtimeWindowClient{.show = [s] { s->log(call::show{}); },
                                 .hide = [s](bool animated) { s->log(call::hide{animated}); }});
        d.set<RealtimeInsertionClient>(
            RealtimeInsertionClient{.insert =
                                        [s](PendingRealtimeHandoff h) {
                                            s->log(call::insert{h.prompt});
                                            return RealtimeInsertionResult{s->outcome};
                                        },
                                    .activateApplication =
                                        [s](std::string id) {
                                            s->log(call::activate{id});
                                            return s->applicationRunning;
                                        }});
        auto conversation = RealtimeConversationClient::unimplemented();
        conversation.connect = [s](RealtimeConversationConnectConfig config) {
            s->log(call::connect{config.voice});
            // Thrown after logging but before a stream is made, so a refused connect is recorded
            // while `connected` stays empty.
            if (s->connectFails)
                throw RealtimeConversationClientError(
                    RealtimeConversationClientError::Kind::notAuthenticated);
            auto [stream, continuation] = rt::AsyncStream<Event>::makeStream();
            std::lock_guard lock(s->mutex);
            s->connected = config;
            // A later connect replaces this, so `serverSays` speaks to the newest session only.
            s->events = continuation;
            return stream;
        };
        conversation.disconnect = [s] {
            s->log(call::disconnect{});
            std::lock_guard lock(s->mutex);
            // Without a successful connect there is no stream to finish: a start that failed is
            // still followed by a disconnect call.
            if (s->connected) s->events.finish();
        };
        conversation.refreshContext = [s](core::CapturedContext c) {
            s->log(call::refreshContext{c.windowTitle});
        };
        conversation.approveHandoff = [s](Outcome o) { s->log(call::approveHandoff{o}); };
        conversation.rejectHandoff = [s] { s->log(call::rejectHandoff{}); };
        conversation.cancelAssistantResponse = [s] { s->log(call::cancelAssistantResponse{}); };
        d.set<RealtimeConversationClient>(conversation);
    }
};

// One conversation's store over spy clients and the default settings. Non-exhaustive: tests
// look at the calls made and the states that matter.
struct Harness {
    // Shared with the clients that the store installs, and declared ahead of the store so that the
    // store is destroyed first.
    std::shared_ptr<Spies> spies = std::make_shared<Spies>();
    std::unique_ptr<rt::TestStore<Feature>> store;

    // `prepare` edits the initial state before the store exists, which lets a test begin in the
    // middle of a conversation without running the effects that would normally lead there.
    explicit Harness(std::function<void(Feature::State&)> prepare = {}) {
        Feature::State initial;
        if (prepare) prepare(initial);
        store = std::make_unique<rt::TestStore<Feature>>(
            std::move(initial), [s = spies](rt::DependencyValues& d) { Spies::install(d, s); });
        store->exhaustivity = rt::Exhaustivity::off;
    }
    ~Harness() {
        // Stops whatever conversation the test left running, so that polls, waits and the event
        // stream end before the store is destroyed.
        store->send(Feature::stopRequested{});
        settle();
    }
    const Feature::State& state() const { return store->state(); }
    // A change of the stored settings, as the feature's observation of them reports it.
    void changeSettings(const std::function<void(Feature::Settings&)>& change) {
        auto settings = state().settings;
        change(settings);
        // Only the settings are expected to change. Nothing is settled here, so received actions
        // wait for the next helper that settles.
        store->send(Feature::settingsLoaded{settings},
                    [&](Feature::State& s) { s.settings = settings; });
    }
    void settle() {
        // Effects run first, then the actions they sent back are passed over, so the next send
        // starts from an up-to-date state with none of them outstanding.
        store->settle();
        store->skipReceivedActions();
    }
    // Sends and takes whatever the reducer makes of the state as expected: the tests check the
    // fields that matter themselves.
    void send(const Feature::Action& a) {
        // The expected state comes from running the reducer on a copy, under the store's own
        // dependencies and with its effects discarded. The reducer therefore runs twice per send,
        // while effects run once, from the store's pass.
        Feature::State after = state();
        rt::DependencyValues::withValues(store->dependencies(),
                                         [&] { (void)Feature().reduce(after, a); });
        store->send(a, [&](Feature::State& s) { s = after; });
        settle();
    }
    void event(Event e) { send(Feature::_conversationEvent{std::move(e)}); }
    // The server side of the running conversation says something.
    void serverSays(Event e) {
        {
            // The inner scope releases the lock before settling. Handling an event can call a spy,
            // which needs the same mutex.
            std::lock_guard lock(spies->mutex);
            spies->events.yield(std::move(e));
        }
        settle();
    }
    void advance(rt::Duration d) {
        store->advance(d);
        settle();
    }
    // Started from the menu bar and connected with session "sess_1".
    void connect() {
        // Leaves an empty call record, so tests that use this see only what happens after the
        // session has started. The assertion returns from this helper alone, not from the calling
        // test.
        send(Feature::toggleFromMenuBar{});
        serverSays(Event::sessionStarted{"sess_1"});
        ASSERT_EQ(state().phase, Phase::ready);
        spies->take();
    }
};

// ---- the reducer: event x phase x pending hand-off ----

struct EventRow {
    const char* name;
    Phase phase;
    // Whether a hand-off is set is independent of the phase, so rows can pair them freely, such as
    // inserting with none or listening with one.
    bool pending;
    Event event;
    Phase expectedPhase;
    const char* expectedSubtitle;  // the status line afterwards
};

// Each row starts from the subtitle "status", so an expected "status" means the event left the
// line untouched, while "" means it was cleared. Without a pending hand-off, speaking and turn
// events move the phase and may rewrite the line. With one, both stay as they are, except that the
// start of speech still clears the line.
TEST(RealtimeConversationReducer, EventsMovePhasesUnlessAHandoffFreezesThem) {
    const EventRow rows[] = {
        {"speaking starts", Phase::ready, false, Event::assistantSpeakingChanged{true},
         Phase::speaking, ""},
        {"speaking starts in thinking", Phase::thinking, false,
         Event::assistantSpeakingChanged{true}, Phase::speaking, ""},
        {"speaking starts, pending", Phase::handoffPending, true,
         Event::assistantSpeakingChanged{true}, Phase::handoffPending, ""},
        {"speaking starts, inserting", Phase::inserting, true,
         Event::assistantSpeakingChanged{true}, Phase::inserting, ""},
        {"speaking stops", Phase::speaking, false, Event::assistantSpeakingChanged{false},
         Phase::ready, "Listening..."},
        {"speaking stops, pending", Phase::handoffPending, true,
         Event::assistantSpeakingChanged{false}, Phase::handoffPending, "status"},
        {"speaking stops, inserting without hand-off", Phase::inserting, false,
         Event::assistantSpeakingChanged{false}, Phase::inserting, "status"},
        {"interrupted", Phase::speaking, false, Event::assistantInterrupted{}, Phase::ready,
         "Listening..."},
        {"interrupted, pending", Phase::handoffPending, true, Event::assistantInterrupted{},
         Phase::handoffPending, "status"},
        {"turn starts", Phase::ready, false, Event::userTurnStarted{}, Phase::listening,
         "Listening..."},
        {"turn starts over the assistant", Phase::speaking, false, Event::userTurnStarted{},
         Phase::listening, "Listening..."},
        {"turn starts, pending", Phase::handoffPending, true, Event::userTurnStarted{},
         Phase::handoffPending, "status"},
        {"turn ends", Phase::listening, false, Event::userTurnEnded{}, Phase::thinking,
         "Thinking..."},
        {"turn ends outside listening", Phase::ready, false, Event::userTurnEnded{}, Phase::ready,
         "status"},
        {"turn ends while speaking", Phase::speaking, false, Event::userTurnEnded{},
         Phase::speaking, "status"},
        {"turn ends, pending", Phase::listening, true, Event::userTurnEnded{}, Phase::listening,
         "status"},
        {"proposal", Phase::speaking, false, Event::handoffProposed{kHandoff},
         Phase::handoffPending, "status"},
        {"proposal while inserting", Phase::inserting, true, Event::handoffProposed{kHandoff},
         Phase::handoffPending, "status"},
        {"cleared while inserting", Phase::inserting, true, Event::handoffCleared{}, Phase::ready,
         "status"},
        {"cleared in idle", Phase::idle, false, Event::handoffCleared{}, Phase::ready, "status"},
        {"session started", Phase::connecting, false, Event::sessionStarted{"s"}, Phase::ready,
         "Listening..."},
        {"delta on a status", Phase::thinking, false, Event::assistantSubtitleDelta{" Hi"},
         Phase::thinking, "status Hi"},
        {"done replaces", Phase::speaking, false, Event::assistantSubtitleDone{"Hello."},
         Phase::speaking, "Hello."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh store for every row keeps one row's effects and phase out of the next.
        Harness h([&](Feature::State& s) {
            s.phase = row.phase;
            s.assistantSubtitle = "status";
            s.userPartialSubtitle = "partial";
            if (row.pending) s.pendingHandoff = kHandoff;
        });
        h.event(row.event);
        EXPECT_EQ(h.state().phase, row.expectedPhase);
        EXPECT_EQ(h.state().assistantSubtitle, row.expectedSubtitle);
    }
}

// A server that sends subtitle deltas without end: the subtitle builds up to its cap and no
// further, cut before a character, so neither the state nor the panel's redraws grow with the
// server's words (it grew by every delta, for as long as the session lasted). A "done" still
// replaces it.
TEST(RealtimeConversationReducer, SubtitleDeltasBuildUpOnlyToTheCap) {
    // Starts from an empty subtitle, so that everything in it comes from the repeated delta and
    // can be rebuilt for comparison.
    Harness h([](Feature::State& s) {
        s.phase = Phase::speaking;
        s.assistantSubtitle.clear();
    });
    // Three-byte characters across the cap: the cut falls inside one.
    const std::string delta = "Hi \xe2\x80\xa6 ";  // "Hi … ", 7 bytes
    // The division gives about as many deltas as fill the cap; the extra 100, or 700 bytes, make
    // sure it is overrun.
    const std::size_t deltas = Feature::kMaxSubtitleBytes / delta.size() + 100;
    // The reducer is applied to a plain copy, which spares a store send and a settle for each of
    // the many deltas. The dependencies still have to be supplied for it.
    Feature::State s = h.state();
    auto reduce = [&](Event e) {
        rt::DependencyValues::withValues(h.store->dependencies(), [&] {
            (void)Feature().reduce(s, Feature::_conversationEvent{std::move(e)});
        });
    };
    for (std::size_t i = 0; i < deltas; ++i) reduce(Event::assistantSubtitleDelta{delta});
    EXPECT_LE(s.assistantSubtitle.size(), Feature::kMaxSubtitleBytes);
    // The result must also come within one delta of the cap, so dropping whole deltas too early
    // fails as well.
    EXPECT_GT(s.assistantSubtitle.size(), Feature::kMaxSubtitleBytes - delta.size());
    // Whole deltas up to the cut, then the cut one's first characters only.
    std::string expected;
    while (expected.size() + delta.size() <= s.assistantSubtitle.size()) expected += delta;
    // What is left after the whole deltas. Tails of 0, 1, 2, 3 or 6 bytes end between characters;
    // 4 or 5 bytes would end inside the three-byte ellipsis and fail below.
    const std::string tail = s.assistantSubtitle.substr(expected.size());
    EXPECT_EQ(s.assistantSubtitle.substr(0, expected.size()), expected);
    EXPECT_TRUE(tail == "" || tail == "H" || tail == "Hi" || tail == "Hi " ||
                tail == "Hi \xe2\x80\xa6")
        << "cut inside a character: " << tail.size() << " bytes";
    const auto full = s.assistantSubtitle;
    // Once the text has been cut, a shorter delta must not slip in behind the gap.
    reduce(Event::assistantSubtitleDelta{"more"});
    EXPECT_EQ(s.assistantSubtitle, full);
    // Replacing the text makes room again, so the next delta is appended to "Hello." as usual.
    reduce(Event::assistantSubtitleDone{"Hello."});
    EXPECT_EQ(s.assistantSubtitle, "Hello.");
    reduce(Event::assistantSubtitleDelta{" again"});
    EXPECT_EQ(s.assistantSubtitle, "Hello. again");
}

// The failure drops the hand-off and the user's partial words, while the assistant's line, session
// id and duration stay readable.
TEST(RealtimeConversationReducer, AnErrorEndsTheSessionButKeepsThePanelAndWhatItShows) {
    for (Phase phase : {Phase::listening, Phase::handoffPending, Phase::inserting}) {
        SCOPED_TRACE(static_cast<int>(phase));
        Harness h([&](Feature::State& s) {
            s.phase = phase;
            s.assistantSubtitle = "status";
            s.userPartialSubtitle = "partial";
            s.sessionId = "sess";
            s.duration = 4;
            // The other two phases get a hand-off, so that its removal is really tested there.
            if (phase != Phase::listening) s.pendingHandoff = kHandoff;
        });
        h.event(Event::error{"Quota exceeded"});
        EXPECT_EQ(h.state().phase, Phase::error);
        EXPECT_EQ(h.state().failureMessage, "Quota exceeded");
        EXPECT_EQ(h.state().pendingHandoff, std::nullopt);
        EXPECT_EQ(h.state().userPartialSubtitle, "");
        EXPECT_EQ(h.state().assistantSubtitle, "status");
        EXPECT_EQ(h.state().sessionId, "sess");
        EXPECT_EQ(h.state().duration, 4);
        // A disconnect with no hide: the session is over but the panel stays up to show the error.
        EXPECT_EQ(h.spies->take(), Calls{call::disconnect{}});
    }
}

TEST(RealtimeConversationReducer, StartIsAcceptedOnlyInIdleAndToggleStopsOtherwise) {
    for (Phase phase : {Phase::connecting, Phase::ready, Phase::speaking, Phase::error}) {
        SCOPED_TRACE(static_cast<int>(phase));
        Harness h([&](Feature::State& s) {
            s.phase = phase;
            s.failureMessage = "earlier";
        });
        // Ignored completely: neither the phase nor the call record changes, so a running
        // conversation is not connected twice.
        h.send(Feature::startRequested{RealtimeConversationEntryPoint::floatingWindow});
        EXPECT_EQ(h.state().phase, phase);
        EXPECT_TRUE(h.spies->take().empty());
        h.send(Feature::toggleFromMenuBar{});  // a stop: hidden, disconnected, reset
        EXPECT_EQ(h.state().phase, Phase::idle);
        EXPECT_EQ(h.state().failureMessage, std::nullopt);
        EXPECT_EQ(h.spies->take(), (Calls{call::hide{true}, call::disconnect{}}));
    }
}

TEST(RealtimeConversationReducer, ClearErrorAndResetLeaveTheVoiceAlone) {
    Harness h([](Feature::State& s) {
        s.phase = Phase::speaking;
        s.failureMessage = "old";
    });
    // A value other than the "alloy" that a conversation connects with by default, so a reset that
    // also restored the settings would be noticed.
    h.changeSettings([](auto& s) { s.realtimeConversationVoice = "verse"; });
    // Clearing removes the message in any case here, but moves to idle only from the error phase;
    // a conversation that is speaking goes on.
    h.send(Feature::clearError{});
    EXPECT_EQ(h.state().phase, Phase::speaking);
    EXPECT_EQ(h.state().failureMessage, std::nullopt);
    h.event(Event::error{"boom"});
    h.send(Feature::clearError{});
    EXPECT_EQ(h.state().phase, Phase::idle);
    h.send(Feature::_resetState{});
    Feature::State fresh;
    // The whole state is compared with a new one. The settings are copied over first because the
    // reset is meant to leave them alone.
    fresh.settings = h.state().settings;
    EXPECT_EQ(h.state(), fresh);
    EXPECT_EQ(h.state().settings.realtimeConversationVoice, "verse");
    // Levels are taken over as sent: three values stay three, even in idle and whatever the
    // initial number of bars.
    h.event(Event::audioLevelsUpdated{{0.2, 0.5, 0.9}});
    EXPECT_EQ(h.state().audioLevels, (std::vector<double>{0.2, 0.5, 0.9}));
}

// ---- voice commands ----

TEST(RealtimeConversationVoiceCommands, NormalisedWholeTextMatches) {
    struct Row {
        const char* said;
        bool approves, rejects;
    } rows[] = {
        {"Go ahead!", true, false},
        {"  go   AHEAD  ", true, false},
        {"Don't insert.", false, true},
        {"go ahead please", false, false},
        {"?!...", false, false},
        {"\xc3\xa9\xc3\xa0", false, false},  // letters outside a-z become spaces
        {"Paste it", true, false},
        {"wait, no", false, true},
    };
    // Both lists are tried for each text, so an approval that also counted as a rejection would
    // fail. Text made only of punctuation must match neither list.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.said);
        auto n = Feature::normalizeVoiceCommand(r.said);
        EXPECT_EQ(Feature::matchesVoiceCommand(n, Feature::approvalPhrases()), r.approves);
        EXPECT_EQ(Feature::matchesVoiceCommand(n, Feature::rejectionPhrases()), r.rejects);
    }
    // Lower-cased, the apostrophe turned into a space and the trailing full stop gone. The phrase
    // list has to match this form, not the spelling with the apostrophe.
    EXPECT_EQ(Feature::normalizeVoiceCommand("Don't insert."), "don t insert");
}

TEST(RealtimeConversationVoiceCommands, OnlyTheUsersOwnWordsApproveAHandoff) {
    Harness h;
    h.connect();
    h.serverSays(Event::handoffProposed{kHandoff});
    ASSERT_EQ(h.state().phase, Phase::handoffPending);

    // The server's transcript of "go ahead" approves nothing.
    h.serverSays(Event::userTranscriptDone{"Go ahead!"});
    EXPECT_EQ(h.state().phase, Phase::handoffPending);
    EXPECT_EQ(h.spies->take(), Calls{});

    // The same words heard by the local recogniser do.
    h.serverSays(Event::localTranscriptDone{"Go ahead!"});
    EXPECT_EQ(h.state().phase, Phase::inserting);
    // Only the immediate hide is recorded: the insertion waits on the test clock, which is not
    // advanced here.
    EXPECT_EQ(h.spies->take(), Calls{call::hide{false}});
}

TEST(RealtimeConversationVoiceCommands, EitherTranscriptMayReject) {
    for (bool local : {false, true}) {
        Harness h;
        h.connect();
        h.serverSays(Event::handoffProposed{kHandoff});
        // Contains an approval phrase but is not one as a whole, so it decides nothing.
        h.serverSays(Event::userTranscriptDone{"go ahead please"});
        EXPECT_EQ(h.state().phase, Phase::handoffPending);
        if (local)
            h.serverSays(Event::localTranscriptDone{"Never mind."});
        else
            h.serverSays(Event::userTranscriptDone{"Never mind."});
        EXPECT_EQ(h.state().phase, Phase::ready);
        EXPECT_EQ(h.state().pendingHandoff, std::nullopt);
        // The rejection is passed on with no disconnect or hide, so the conversation continues in
        // ready.
        EXPECT_EQ(h.spies->take(), Calls{call::rejectHandoff{}});
    }
}

// ---- the effects on the test clock ----

TEST(RealtimeConversationEffects, AConversationStartsConnectsAndPushesOnlyChangedContexts) {
    Harness h;
    // Set before the start, because the first context is captured on the way to connecting.
    h.spies->context.windowTitle = "Inbox";
    h.send(Feature::toggleFromMenuBar{});
    EXPECT_EQ(h.state().phase, Phase::connecting);
    EXPECT_EQ(h.state().entryPoint, RealtimeConversationEntryPoint::menuBar);
    EXPECT_EQ(h.state().assistantSubtitle, "Connecting to Velto realtime mode...");
    EXPECT_EQ(h.state().audioLevels, std::vector<double>(50, 0.0));
    // The order matters: the panel shows first, audio support is checked before the context is
    // captured, and the context must exist before it can go into the connect configuration.
    EXPECT_EQ(h.spies->take(), (Calls{call::show{}, call::checkSupport{}, call::captureContext{},
                                      call::connect{"alloy"}}));
    EXPECT_EQ(h.spies->connected->context.windowTitle, "Inbox");

    // Too late for this conversation.
    h.changeSettings([](auto& s) { s.realtimeConversationVoice = "verse"; });
    h.serverSays(Event::sessionStarted{"sess_1"});
    EXPECT_EQ(h.state().sessionId, "sess_1");
    EXPECT_EQ(h.state().assistantSubtitle, "Listening...");

    // Brackets the polling period: nothing at 599 ms, one capture at 600 ms.
    h.advance(599ms);
    EXPECT_TRUE(h.spies->take().empty());
    h.advance(1ms);
    EXPECT_EQ(h.spies->take(), Calls{call::captureContext{}});  // unchanged
    // Two more polls follow. The first finds "Draft" in place of "Inbox" and pushes it; the second
    // finds "Draft" again and only captures.
    h.spies->context.windowTitle = "Draft";
    h.advance(600ms);
    h.advance(600ms);
    EXPECT_EQ(h.spies->take(), (Calls{call::captureContext{}, call::refreshContext{"Draft"},
                                      call::captureContext{}}));
    h.send(Feature::stopRequested{});
    // Two polling periods after the stop, and still no capture, so the stop has ended the polling
    // too.
    h.advance(1200ms);
    EXPECT_EQ(h.spies->take(), (Calls{call::hide{true}, call::disconnect{}}));
    EXPECT_EQ(h.state().phase, Phase::idle);
}

TEST(RealtimeConversationEffects, NoContextIsPolledWhileSharingIsOff) {
    Harness h;
    h.changeSettings([](auto& s) { s.realtimeContextSharingEnabled = false; });
    h.connect();
    // Long enough for five polls at 600 ms each, had sharing been on.
    h.advance(3s);
    EXPECT_EQ(h.spies->take(), Calls{});
    // A poll that was already on its way when the setting changed pushes nothing either.
    h.spies->context.windowTitle = "Bank";
    // Sent by hand, as no poll is running that could deliver it. The changed title would be worth
    // a push if sharing were on.
    h.send(Feature::_contextPolled{h.spies->context});
    EXPECT_EQ(h.spies->take(), Calls{});
}

TEST(RealtimeConversationEffects, FailuresToStartBecomeOneErrorEvent) {
    {
        Harness h;
        h.spies->supportFails = true;
        h.send(Feature::toggleFromMenuBar{});
        EXPECT_EQ(h.state().phase, Phase::error);
        EXPECT_EQ(h.state().failureMessage, "No duplex audio route.");
        // The chain breaks at the support check, so there is no capture and no connect. The
        // disconnect comes from handling the error, although no session was opened.
        EXPECT_EQ(h.spies->take(), (Calls{call::show{}, call::checkSupport{}, call::disconnect{}}));
    }
    {
        Harness h;
        h.spies->connectFails = true;
        h.send(Feature::toggleFromMenuBar{});
        EXPECT_EQ(h.state().phase, Phase::error);
        // The client's error kind is turned into wording for the user, whereas the support failure
        // above shows its own message unchanged.
        EXPECT_EQ(h.state().failureMessage, "Please sign in to use realtime mode.");
    }
}

TEST(RealtimeConversationEffects, AnApprovedHandoffIsInsertedReportedAndDismissed) {
    // With a bundle id the application is activated before the insert, which comes 300 ms after
    // the approval. Without one nothing has happened at 179 ms, and capture, refresh and insert
    // all fall at 180 ms. The context is refreshed even though its title is unchanged, unlike in a
    // poll.
    struct Row {
        std::optional<std::string> bundleId;
        Outcome outcome;
        Calls beforeInsert;  // calls made by the time just before the insert
        Calls atInsert;      // and the ones made at its time
        rt::Duration toInsert;
        const char* text;
    } rows[] = {
        {"org.gnome.Evolution",
         Outcome::inserted,
         {call::captureContext{}, call::refreshContext{std::nullopt},
          call::activate{"org.gnome.Evolution"}},
         {call::insert{kHandoff.prompt}, call::approveHandoff{Outcome::inserted},
          call::disconnect{}},
         300ms,
         "Inserted into the active app."},
        {std::nullopt,
         Outcome::clipboardFallback,
         {},
         {call::captureContext{}, call::refreshContext{std::nullopt}, call::insert{kHandoff.prompt},
          call::approveHandoff{Outcome::clipboardFallback}, call::disconnect{}},
         180ms,
         "Copied to clipboard because direct insert was unavailable."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        Harness h;
        h.connect();
        // Set after connecting, so the activation can only work from the context captured again
        // after the approval.
        h.spies->context.bundleId = row.bundleId;
        h.spies->outcome = row.outcome;
        h.serverSays(Event::handoffProposed{kHandoff});
        h.send(Feature::approveHandoff{});
        EXPECT_EQ(h.state().phase, Phase::inserting);
        EXPECT_EQ(h.spies->take(), Calls{call::hide{false}});
        // Stops 1 ms short of the insert, at 299 or 179 ms, to separate the calls that lead up to
        // it from those made at its time.
        h.advance(row.toInsert - 1ms);
        EXPECT_EQ(h.spies->take(), row.beforeInsert);
        h.advance(1ms);
        EXPECT_EQ(h.spies->take(), row.atInsert);
        EXPECT_EQ(h.state().phase, Phase::ready);
        EXPECT_EQ(h.state().assistantSubtitle, row.text);
        EXPECT_EQ(h.state().pendingHandoff, std::nullopt);
        // A poll that survived the insertion would be due within this wait: 600 ms after
        // connecting is 300 ms after the insert in the first row and 420 ms in the second. The
        // empty record shows that polling ended with the session.
        h.advance(799ms);
        EXPECT_TRUE(h.spies->take().empty());
        h.advance(1ms);
        // Dismissal comes 800 ms after the insert and only hides: the session was already
        // disconnected at the insertion.
        EXPECT_EQ(h.spies->take(), Calls{call::hide{true}});
        EXPECT_EQ(h.state().phase, Phase::idle);
    }
}

TEST(RealtimeConversationEffects, ARejectionDuringTheInsertionsWaitInsertsNothing) {
    Harness h;
    // No polls among the calls.
    h.changeSettings([](auto& s) { s.realtimeContextSharingEnabled = false; });
    h.connect();
    h.serverSays(Event::handoffProposed{kHandoff});
    h.send(Feature::approveHandoff{});
    // Well inside the wait of 180 ms that applies without a bundle id, so nothing has been
    // captured or inserted yet.
    h.advance(100ms);
    h.send(Feature::rejectHandoff{});
    h.advance(1s);
    // Neither a capture nor an insert in the second that followed, so the rejection cancelled the
    // wait itself.
    EXPECT_EQ(h.spies->take(), (Calls{call::hide{false}, call::rejectHandoff{}}));
    EXPECT_EQ(h.state().phase, Phase::ready);
    // A late result of an insertion that no longer runs changes nothing.
    h.send(Feature::_insertionFinished{{Outcome::inserted}});
    EXPECT_EQ(h.state().assistantSubtitle, "Listening...");
}

TEST(RealtimeConversationEffects, ASecondApprovalDuringTheInsertionDoesNotStartItOver) {
    for (bool byVoice : {false, true}) {
        SCOPED_TRACE(byVoice ? "the user's words heard here" : "a second click");
        Harness h;
        // Keeps polls out of the call list, so the one capture expected below belongs to the
        // insertion.
        h.changeSettings([](auto& s) { s.realtimeContextSharingEnabled = false; });
        h.connect();
        h.serverSays(Event::handoffProposed{kHandoff});
        h.send(Feature::approveHandoff{});
        h.advance(100ms);
        if (byVoice)
            h.serverSays(Event::localTranscriptDone{"Go ahead."});
        else
            h.send(Feature::approveHandoff{});
        EXPECT_EQ(h.state().phase, Phase::inserting);
        // Had the second approval restarted the wait, the insert would be due at 280 ms and only
        // the hide would have been recorded here.
        h.advance(80ms);  // 180 ms after the first approval
        EXPECT_EQ(h.spies->take(),
                  (Calls{call::hide{false}, call::captureContext{},
                         call::refreshContext{std::nullopt}, call::insert{kHandoff.prompt},
                         call::approveHandoff{Outcome::inserted}, call::disconnect{}}));
    }
}

TEST(RealtimeConversationEffects, AStopDuringTheAutoDismissResetsOnce) {
    Harness h;
    h.connect();
    h.serverSays(Event::handoffProposed{kHandoff});
    h.send(Feature::approveHandoff{});
    // The insert falls at 180 ms and its dismissal at 980 ms. Together these advances reach 700
    // ms, so the stop arrives 280 ms before the dismissal would end by itself.
    h.advance(300ms);
    h.advance(400ms);
    // Drops the insertion's calls, so that those below come from the stop and the cut-short
    // dismissal.
    h.spies->take();
    h.send(Feature::stopRequested{});
    EXPECT_EQ(h.state().phase, Phase::idle);
    // Both the cut-short dismissal and the stop hide the panel.
    EXPECT_EQ(sortedByKind(h.spies->take()),
              (Calls{call::hide{true}, call::hide{true}, call::disconnect{}}));
    // The dismissal's own reset never arrives: it would end the next conversation.
    h.send(Feature::toggleFromMenuBar{});
    // Runs far past the time of the old dismissal. Connecting is the phase to expect because no
    // session start has been sent; a leftover reset would have put it back to idle.
    h.advance(2s);
    EXPECT_EQ(h.state().phase, Phase::connecting);
}

TEST(RealtimeConversationEffects, TheServerClosingTheSessionIsAStop) {
    Harness h;
    h.connect();
    h.serverSays(Event::sessionClosed{});
    EXPECT_EQ(h.state().phase, Phase::idle);
    // The same calls as for a stop by the user, including the disconnect, although the server
    // closed the session first.
    EXPECT_EQ(h.spies->take(), (Calls{call::hide{true}, call::disconnect{}}));
    // With no conversation running, an interruption must not reach the client as a request to
    // cancel a response.
    h.send(Feature::interruptAssistant{});
    EXPECT_TRUE(h.spies->take().empty());
}

}  // namespace
}  // namespace velto::testing
