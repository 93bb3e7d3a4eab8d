// The conversation service against the reference server's voice session over a real WebSocket,
// with the conversation audio played by a test engine: what goes on the socket, in which order,
// and what the feature is told.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include "Velto/Features/RealtimeConversation/RealtimeConversationFeature.h"
#include "Velto/Services/Realtime/RealtimeAssistantPlayback.h"
#include "Velto/Services/Realtime/RealtimeConversationService.h"
#include "devserver/ReferenceServer.h"
#include "Velto/System/ContextClient.h"
#include "platform/net/WebSocketTask.h"
#include "runtime/Logger.h"
#include "runtime/PreferenceStore.h"
#include "runtime/TestStore.h"
#include "tests/support/LogCapture.h"

namespace velto {
namespace {

using devserver::VoiceSessionServer;
using rt::Json;
using Event = RealtimeConversationEvent;
using Audio = RealtimeAudioEvent;
using Step = VoiceSessionServer::Step;
using namespace std::chrono_literals;

// Stands in for the echo-cancelled audio: records what the service asks of it and reports the
// events a test emits, in order, on the stream start returned. Its state outlives the test: the
// service's tasks may still be finishing a teardown when the test ends.
class TestAudio {
public:
    RealtimeAudioClient client() {
        auto s = state_;
        auto call = [s](std::string name) {
            std::lock_guard lock(s->mutex);
            s->calls.push_back(std::move(name));
            s->changed.notify_all();
        };
        return {
            .checkSupport = [] {},
            .start =
                [s, call] {
                    call("start");
                    std::lock_guard lock(s->mutex);
                    if (s->failStart) throw std::runtime_error("The microphone is busy.");
                    auto [stream, continuation] = rt::AsyncStream<Audio>::makeStream();
                    s->continuation = continuation;
                    return stream;
                },
            .beginUserTurn = [call] { call("beginUserTurn"); },
            .endUserTurn = [call] { call("endUserTurn"); },
            .stop =
                [s, call] {
                    call("stop");
                    std::lock_guard lock(s->mutex);
                    if (s->continuation) s->continuation->finish();
                    s->continuation.reset();
                },
            .enqueueAssistantAudio =
                [s](const std::string& pcm, std::optional<std::string> item,
                    std::optional<std::string>) {
                    std::lock_guard lock(s->mutex);
                    s->played += pcm;
                    s->calls.push_back("enqueue " + item.value_or("nil"));
                    s->changed.notify_all();
                },
            .markAssistantResponseFinished = [call] { call("markAssistantResponseFinished"); },
            .stopAssistantPlayback = [call] { call("stopAssistantPlayback"); },
        };
    }
    void failStart() {
        std::lock_guard lock(state_->mutex);
        state_->failStart = true;
    }
    void emit(Audio event) {
        std::lock_guard lock(state_->mutex);
        ASSERT_TRUE(state_->continuation) << "the audio is not running";
        state_->continuation->yield(std::move(event));
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(state_->mutex);
        return state_->calls;
    }
    std::size_t count(const std::string& name) const {
        auto c = calls();
        return static_cast<std::size_t>(std::count(c.begin(), c.end(), name));
    }
    // Waits (real time, as a safety net) until `name` was called `n` times.
    bool waitForCount(const std::string& name, std::size_t n) {
        std::unique_lock lock(state_->mutex);
        auto& calls = state_->calls;
        return state_->changed.wait_for(lock, 10s, [&] {
            return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), name)) >= n;
        });
    }
    std::string played() const {
        std::lock_guard lock(state_->mutex);
        return state_->played;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> calls;
        std::string played;
        bool failStart = false;
        std::optional<rt::AsyncStream<Audio>::Continuation> continuation;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Stands in for the on-device recogniser: hears in a turn's audio the text the test set for
// that audio (nothing for any other) and keeps every call. A test may hold the recogniser
// until it lets it answer.
class TestRecognizer {
public:
    RealtimeLocalRecognitionClient client() {
        auto s = state_;
        return {
            .isAvailable =
                [s] {
                    std::lock_guard lock(s->mutex);
                    return s->available;
                },
            .recognize =
                [s](std::vector<float> samples, double rate) {
                    std::unique_lock lock(s->mutex);
                    s->calls.push_back({std::move(samples), rate});
                    s->changed.notify_all();
                    // Real time only as a safety net: a held test releases it.
                    s->changed.wait_for(lock, 10s, [&] { return !s->held; });
                    for (const auto& [pcm, text] : s->texts)
                        if (realtime_audio::decodePCM16(pcm) == s->calls.back().samples)
                            return text;
                    return std::string();
                },
        };
    }
    void hears(const std::string& pcm, std::string text) {
        std::lock_guard lock(state_->mutex);
        state_->texts[pcm] = std::move(text);
    }
    void setAvailable(bool available) {
        std::lock_guard lock(state_->mutex);
        state_->available = available;
    }
    void hold(bool held) {
        std::lock_guard lock(state_->mutex);
        state_->held = held;
        state_->changed.notify_all();
    }
    struct Call {
        std::vector<float> samples;
        double rate = 0;
    };
    std::vector<Call> calls() const {
        std::lock_guard lock(state_->mutex);
        return state_->calls;
    }
    bool waitForCalls(std::size_t n) {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, 10s, [&] { return state_->calls.size() >= n; });
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool available = true;
        bool held = false;
        std::map<std::string, std::string> texts;  // by the audio's bytes
        std::vector<Call> calls;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Reads a stream on a task of its own and keeps what arrives.
class EventLog {
public:
    explicit EventLog(rt::AsyncStream<Event> stream) {
        task_ = rt::Task::detached([this, stream = std::move(stream)] {
            while (auto e = stream.next()) {
                std::lock_guard lock(mutex_);
                events_.push_back(std::move(*e));
                changed_.notify_all();
            }
            std::lock_guard lock(mutex_);
            ended_ = true;
            changed_.notify_all();
        });
    }
    ~EventLog() {
        task_.cancel();
        task_.join();
    }

    // Waits (real time, as a safety net) until `pred` holds.
    bool waitFor(const std::function<bool(const std::vector<Event>&)>& pred) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return pred(events_); });
    }
    bool waitForEvent(const Event& e) {
        return waitFor([&](const auto& events) {
            return std::find(events.begin(), events.end(), e) != events.end();
        });
    }
    bool waitForEnd() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return ended_; });
    }
    // Waits (real time, as a safety net) until `marker` arrived or the stream ended, and says
    // whether it ended: a marker sent after a possible end settles whether it came.
    bool endedBefore(const Event& marker) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 10s, [&] {
            return ended_ || std::find(events_.begin(), events_.end(), marker) != events_.end();
        });
        return ended_;
    }
    std::vector<Event> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    template <class T>
    std::vector<Event> only() {
        std::vector<Event> out;
        for (auto& e : events())
            if (std::holds_alternative<T>(e.value)) out.push_back(e);
        return out;
    }
    bool ended() {
        std::lock_guard lock(mutex_);
        return ended_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    bool ended_ = false;
    rt::TaskHandle<void> task_;
};

// Watches the log while it lives. A line that starts with `held` keeps its thread there until
// release(): a gate in the middle of whatever logs it.
class LogWatch {
public:
    explicit LogWatch(std::string held = {}) : held_(std::move(held)) {
        rt::Logger::setSink([this](const rt::Logger::Record& r) {
            std::unique_lock lock(mutex_);
            messages_.push_back(r.message);
            changed_.notify_all();
            if (!held_.empty() && r.message.starts_with(held_))
                changed_.wait(lock, [&] { return released_; });
        });
    }
    ~LogWatch() {
        release();
        rt::Logger::setSink({});
    }
    LogWatch(const LogWatch&) = delete;
    LogWatch& operator=(const LogWatch&) = delete;

    // Waits (real time, as a safety net) for a line that starts with `prefix`.
    bool waitFor(const std::string& prefix) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] {
            return std::any_of(messages_.begin(), messages_.end(),
                               [&](const auto& m) { return m.starts_with(prefix); });
        });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::string held_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> messages_;
    bool released_ = false;
};

// Events without the level and duration ticks.
std::vector<Event> conversation(const std::vector<Event>& events) {
    std::vector<Event> out;
    for (const auto& e : events)
        if (!std::holds_alternative<Event::audioLevelsUpdated>(e.value) &&
            !std::holds_alternative<Event::durationUpdated>(e.value))
            out.push_back(e);
    return out;
}

class RealtimeConversationServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        reference.start();
        auto setCookie = reference.signIn();
        cookie = setCookie.substr(0, setCookie.find(';'));
        service = makeService();
    }
    std::shared_ptr<RealtimeConversationService> makeService(
        std::shared_ptr<rt::Clock> clock = nullptr) {
        return RealtimeConversationService::make(
            {.audio = audio.client(),
             .cookieProvider = [this]() -> std::optional<std::string> { return cookie; },
             .deviceId = [] { return std::string("device-1"); },
             .apiBaseURL = [this] { return reference.url(); },
             .tls = {},
             .localRecognition = recognizer.client(),
             .clock = std::move(clock)});
    }
    void TearDown() override {
        if (service) service->disconnect();
    }

    VoiceSessionServer& server() { return reference.voice(); }
    // Connects and waits for the session to start.
    std::unique_ptr<EventLog> open(RealtimeConversationConnectConfig config = {}) {
        auto log = std::make_unique<EventLog>(service->connect(config));
        EXPECT_TRUE(log->waitFor([](const auto& events) {
            return !events.empty() &&
                   std::holds_alternative<Event::sessionStarted>(events.front().value);
        }));
        return log;
    }
    // Waits until the last connection's client frames hold `count` of type `type`.
    bool serverGot(const std::string& type, std::size_t count = 1) {
        return server().waitFor([&](const auto& connections) {
            if (connections.empty()) return false;
            auto types = connections.back().types();
            return static_cast<std::size_t>(std::count(types.begin(), types.end(), type)) >= count;
        });
    }
    VoiceSessionServer::Connection last() { return server().connections().back(); }
    // Waits until the last connection ended and says whether it ended with the client's
    // close frame of a normal closure.
    bool serverSawTheClose() {
        if (!server().waitFor([](const auto& c) { return !c.empty() && c.back().ended; }))
            return false;
        return last().clientCloseCode == std::uint16_t{1000};
    }
    // One turn of the user's as the engine reports it: the window opens, the frames go out,
    // the window closes.
    void speak(const std::vector<std::string>& frames) {
        audio.emit(Audio::speechWindowOpened{false});
        for (const auto& f : frames) audio.emit(Audio::outboundAudio{f});
        audio.emit(Audio::speechWindowClosed{});
    }

    // The conversation feature over this service, its insertions counted in `inserted`.
    std::unique_ptr<rt::TestStore<RealtimeConversationFeature>> featureStore(
        RealtimeConversationFeature::State initial, RealtimeWindowClient window,
        std::shared_ptr<std::atomic<int>> inserted) {
        auto store = std::make_unique<rt::TestStore<RealtimeConversationFeature>>(
            std::move(initial), [&](rt::DependencyValues& d) {
                d.set<ContextClient>(
                    ContextClient{.captureContext = [] { return core::CapturedContext{}; }});
                d.set<RealtimeAudioClient>(audio.client());
                d.set<RealtimeWindowClient>(std::move(window));
                d.set<RealtimeInsertionClient>(RealtimeInsertionClient{
                    .insert = [inserted](PendingRealtimeHandoff) {
                        ++*inserted;
                        return RealtimeInsertionResult{RealtimeInsertionResult::Outcome::inserted};
                    },
                    .activateApplication = [](std::string) { return true; }});
                d.set<RealtimeConversationClient>(service->client());
            });
        store->exhaustivity = rt::Exhaustivity::off;
        store->timeout = 10s;
        return store;
    }
    // Waits for an action the effects send; the state it leaves is the reducer's.
    template <class Matches>
    static void receivedBy(rt::TestStore<RealtimeConversationFeature>& store, Matches matches) {
        using Feature = RealtimeConversationFeature;
        std::optional<Feature::Action> seen;
        store.receive(
            [&](const Feature::Action& a) {
                if (matches(a)) seen = a;
                return seen.has_value();
            },
            [&](Feature::State& s) {
                rt::DependencyValues::withValues(store.dependencies(),
                                                 [&] { (void)Feature().reduce(s, *seen); });
            });
    }

    devserver::ReferenceServer reference;
    TestAudio audio;
    TestRecognizer recognizer;
    std::optional<std::string> cookie;
    std::shared_ptr<RealtimeConversationService> service;
};

TEST_F(RealtimeConversationServiceTest, ConnectStartsTheSessionWithCookieAndContextThenTheAudio) {
    core::CapturedContext context;
    context.appName = "Terminal";
    context.windowTitle = "Sign in";
    context.selectedText = "hunter2";
    context.focusedElementRole = "AXSecureTextField";
    auto log = open({context, RealtimeConversationEntryPoint::floatingWindow, "alloy"});
    EXPECT_EQ(log->events().front(), Event(Event::sessionStarted{"voice-1"}));

    auto connection = last();
    EXPECT_EQ(connection.request.header("Cookie"), cookie);
    EXPECT_EQ(connection.request.path, "/api/voice/session");
    EXPECT_EQ(connection.request.queryItems(),
              (std::map<std::string, std::string>{{"device_id", "device-1"}}));
    ASSERT_FALSE(connection.messages.empty());
    // A password field's title and selection stay on the machine.
    EXPECT_EQ(connection.messages.front(),
              (Json{{"type", "session.start"},
                    {"entryPoint", "floatingWindow"},
                    {"voice", "alloy"},
                    {"context",
                     {{"appName", "Terminal"},
                      {"focusedElementRole", "AXSecureTextField"},
                      {"contextMode", "general"}}}}));
    EXPECT_EQ(audio.calls(), (std::vector<std::string>{"stopAssistantPlayback", "stop", "start"}));

    service->disconnect();
    EXPECT_TRUE(log->waitForEnd());
    ASSERT_TRUE(serverGot("session.stop"));
    EXPECT_TRUE(serverSawTheClose());
    EXPECT_EQ(audio.calls().back(), "stop");
}

TEST_F(RealtimeConversationServiceTest, SignedOutConnectThrowsAndOpensNothing) {
    cookie.reset();
    try {
        service->connect({});
        FAIL() << "connect should throw";
    } catch (const RealtimeConversationClientError& e) {
        EXPECT_EQ(e.kind, RealtimeConversationClientError::Kind::notAuthenticated);
        EXPECT_EQ(e.description(), "Please sign in to use realtime mode.");
    }
    EXPECT_TRUE(server().connections().empty());
    EXPECT_EQ(audio.count("start"), 0u);
}

TEST_F(RealtimeConversationServiceTest, WholeTurnStreamsTheUsersAudioAndPlaysTheReply) {
    auto log = open();
    const std::string before(480, '\x01'), first(480, '\x02'), second(480, '\x03'),
        after(480, '\x04');
    // Microphone audio goes out only while the turn is open, each buffer as one frame, in order.
    audio.emit(Audio::outboundAudio{before});
    audio.emit(Audio::speechWindowOpened{false});
    audio.emit(Audio::outboundAudio{first});
    audio.emit(Audio::levels{{0.5, 0.25}});
    audio.emit(Audio::outboundAudio{second});
    audio.emit(Audio::speechWindowClosed{});
    audio.emit(Audio::outboundAudio{after});
    ASSERT_TRUE(log->waitForEvent(Event::assistantSpeakingChanged{false}));

    EXPECT_EQ(conversation(log->events()),
              (std::vector<Event>{Event::sessionStarted{"voice-1"}, Event::userTurnStarted{},
                                  Event::userTranscriptDone{"What's the weather like?"},
                                  Event::userTurnEnded{}, Event::assistantSpeakingChanged{true},
                                  Event::assistantSubtitleDelta{"It is sunny."},
                                  Event::assistantSubtitleDone{"It is sunny."},
                                  Event::assistantSpeakingChanged{false}}));
    EXPECT_EQ(log->only<Event::audioLevelsUpdated>(),
              (std::vector<Event>{Event::audioLevelsUpdated{{0.5, 0.25}}}));
    auto connection = last();
    EXPECT_EQ(connection.audio, first + second);
    EXPECT_EQ(connection.audioFrames, 2u);
    EXPECT_EQ(connection.types(),
              (std::vector<std::string>{"session.start", "user.turn.start", "user.turn.end"}));
    EXPECT_EQ(audio.played(), VoiceSessionServer::tonePCM(200));
    auto calls = audio.calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + 3, calls.end()),
              (std::vector<std::string>{"endUserTurn", "enqueue item-1", "enqueue item-1",
                                        "markAssistantResponseFinished",
                                        "markAssistantResponseFinished"}));
}

TEST_F(RealtimeConversationServiceTest, PlaybackPositionIsThrottledAndFinishedReportsDeduplicated) {
    auto log = open();
    const std::vector<Audio> reports{
        Audio::playbackProgress{{"A", "r", 1000}},  // a new item: sent
        Audio::playbackProgress{{"A", "r", 1100}},  // 100 ms on: skipped
        Audio::playbackProgress{{"A", "r", 1180}},  // 180 ms on: sent
        Audio::playbackProgress{{"A", "r", 1200}},  // 20 ms on: skipped
        Audio::playbackProgress{{"A", "r", 900}},   // backwards: skipped
        Audio::playbackProgress{{"A", "r", 0}},     // zero: sent
        Audio::playbackProgress{{"B", std::nullopt, 5}},
        Audio::playbackFinished{RealtimePlaybackProgress{"A", "r", 1200}},
        Audio::playbackFinished{RealtimePlaybackProgress{"A", "r", 1200}},  // the same: not sent
        Audio::playbackFinished{RealtimePlaybackProgress{"B", std::nullopt, 5}},
        Audio::playbackFinished{RealtimePlaybackProgress{"A", "r", 1200}},
        Audio::playbackFinished{std::nullopt},
        Audio::playbackFinished{std::nullopt},  // the same: not sent
    };
    for (const auto& r : reports) audio.emit(r);
    const std::vector<Json> expected{
        {{"type", "assistant.playback.progress"}, {"itemId", "A"}, {"responseId", "r"}, {"audioEndMs", 1000}},
        {{"type", "assistant.playback.progress"}, {"itemId", "A"}, {"responseId", "r"}, {"audioEndMs", 1180}},
        {{"type", "assistant.playback.progress"}, {"itemId", "A"}, {"responseId", "r"}, {"audioEndMs", 0}},
        {{"type", "assistant.playback.progress"}, {"itemId", "B"}, {"audioEndMs", 5}},
        {{"type", "assistant.playback.finished"}, {"itemId", "A"}, {"responseId", "r"}, {"audioEndMs", 1200}},
        {{"type", "assistant.playback.finished"}, {"itemId", "B"}, {"audioEndMs", 5}},
        {{"type", "assistant.playback.finished"}, {"itemId", "A"}, {"responseId", "r"}, {"audioEndMs", 1200}},
        {{"type", "assistant.playback.finished"}},
    };
    // A marker behind the reports: everything before it has been handled.
    audio.emit(Audio::speechWindowOpened{false});
    ASSERT_TRUE(serverGot("user.turn.start"));
    auto messages = last().messages;
    EXPECT_EQ(std::vector<Json>(messages.begin() + 1, messages.end() - 1), expected);
    EXPECT_TRUE(log->waitFor([](const auto& events) {
        return std::count_if(events.begin(), events.end(), [](const Event& e) {
                   return std::holds_alternative<Event::assistantSpeakingChanged>(e.value);
               }) == 6;
    }));
}

// A server that names every chunk anew: the throttle keeps the last position of the latest
// items only (it kept one, id and all, for every item of the session). An item among them is
// still throttled; an older one is reported as a new one.
TEST_F(RealtimeConversationServiceTest, PlaybackThrottleKeepsTheLatestItemsOnly) {
    auto log = open();
    audio.emit(Audio::playbackProgress{{"A", "r", 1000}});  // sent
    for (int i = 0; i < 100; ++i)
        audio.emit(Audio::playbackProgress{{"item-" + std::to_string(i), "r", 1000}});
    audio.emit(Audio::playbackProgress{{"item-99", "r", 1050}});  // 50 ms on: skipped
    audio.emit(Audio::playbackProgress{{"A", "r", 1050}});        // forgotten: sent
    audio.emit(Audio::speechWindowOpened{false});
    ASSERT_TRUE(serverGot("user.turn.start"));
    std::vector<Json> progress;
    for (const auto& m : last().messages)
        if (m.value("type", "") == "assistant.playback.progress") progress.push_back(m);
    ASSERT_EQ(progress.size(), 102u);
    EXPECT_EQ(progress.front()["itemId"], "A");
    EXPECT_EQ(progress[100]["itemId"], "item-99");
    EXPECT_EQ(progress.back(), (Json{{"type", "assistant.playback.progress"},
                                     {"itemId", "A"},
                                     {"responseId", "r"},
                                     {"audioEndMs", 1050}}));
}

TEST_F(RealtimeConversationServiceTest, BargeInStopsPlaybackAndOpensTheUsersTurn) {
    VoiceSessionServer::Script script;
    // The reply goes on being spoken until it is interrupted.
    script.onTurnEnd = {Step::frame({{"type", "assistant.speaking"}, {"isSpeaking", true}}),
                        Step::frame({{"type", "assistant.audio.delta"},
                                     {"audio", VoiceSessionServer::base64(
                                                   VoiceSessionServer::tonePCM(100))},
                                     {"itemId", "item-1"}})};
    server().setScript(script);
    std::size_t chunks = 0;
    for (bool byHand : {false, true}) {
        SCOPED_TRACE(byHand ? "beginUserTurn" : "speech window");
        auto log = open();
        service->beginUserTurn();
        service->endUserTurn();
        ASSERT_TRUE(log->waitForEvent(Event::assistantSpeakingChanged{true}));
        ASSERT_TRUE(audio.waitForCount("enqueue item-1", ++chunks));
        auto stopsBefore = audio.count("stopAssistantPlayback");
        if (byHand)
            service->beginUserTurn();
        else
            audio.emit(Audio::speechWindowOpened{true});
        ASSERT_TRUE(log->waitForEvent(Event::assistantInterrupted{}));
        audio.emit(Audio::outboundAudio{"barge"});
        ASSERT_TRUE(server().waitFor([](const auto& c) { return c.back().audio == "barge"; }));

        std::vector<Event> tail;
        for (auto& e : conversation(log->events()))
            if (!std::holds_alternative<Event::sessionStarted>(e.value)) tail.push_back(e);
        std::vector<Event> expected{Event::assistantSpeakingChanged{true},
                                    Event::assistantSpeakingChanged{false}};
        if (!byHand) expected.push_back(Event::userTurnStarted{});
        expected.push_back(Event::assistantInterrupted{});
        EXPECT_EQ(tail, expected);
        EXPECT_EQ(last().types(),
                  (std::vector<std::string>{"session.start", "user.turn.start", "user.turn.end",
                                            "user.turn.start"}));
        // Stopped by the barge-in by hand, and by the server's interruption.
        EXPECT_EQ(audio.count("stopAssistantPlayback") - stopsBefore, byHand ? 2u : 1u);
        service->disconnect();
    }
}

TEST_F(RealtimeConversationServiceTest, MisbehavingServerEndsTheStreamWithOneError) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::optional<std::string> said;  // the panel's text, where it is the client's own
    };
    // A frame the client cannot read is said in a sentence; the decoder's words stay in the log.
    const std::string unreadable = "Realtime mode received an invalid message from the server.";
    const Case cases[] = {
        {"not JSON", {Step::rawText("{not json")}, unreadable},
        {"a known key of the wrong type",
         {Step::frame({{"type", "assistant.speaking"}, {"isSpeaking", "yes"}})},
         unreadable},
        {"no type", {Step::frame({{"text", "hi"}})}, unreadable},
        {"over the frame cap", {Step::rawText(std::string((1 << 20) + 1, 'x'))}, std::nullopt},
        {"abrupt close", {Step::drop()}, std::nullopt},
        // A text frame announcing 1000 bytes, ten of them sent, then the connection's end.
        {"closed mid-frame",
         {Step::raw(std::string("\x81\x7e\x03\xe8", 4) + std::string(10, 'a'))},
         std::nullopt},
        {"text that is not UTF-8",
         {Step::rawText("{\"type\":\"user.transcript.partial\",\"text\":\"a\xff\xfe\"}")},
         std::nullopt},
        {"a binary frame over the frame cap",
         {Step::binary(std::string(50 << 20, 'x'))},
         std::nullopt},
        {"closed with an error code", {Step::close(1011)}, std::nullopt},
    };
    velto::testing::LogCapture logs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        VoiceSessionServer::Script script;
        script.afterStart = c.steps;
        server().setScript(script);
        auto log = open();
        ASSERT_TRUE(log->waitForEnd());
        auto events = conversation(log->events());
        ASSERT_EQ(events.size(), 2u);
        auto* error = std::get_if<Event::error>(&events[1].value);
        ASSERT_TRUE(error);
        EXPECT_FALSE(error->value.empty());
        if (c.said) {
            EXPECT_EQ(error->value, *c.said);
            const std::string prefix = "Realtime server frame did not decode: ";
            const auto records = logs.records();
            EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const rt::Logger::Record& r) {
                return r.level == rt::LogLevel::error && r.message.starts_with(prefix) &&
                       r.message.size() > prefix.size();
            })) << "the decoder's detail is not in the log";
        }
        // The feature's disconnect still stops the audio.
        service->disconnect();
        EXPECT_EQ(audio.calls().back(), "stop");
    }
}

// A server that takes the socket but never starts the session: after the request's time-out the
// session ends with an error, as a failed socket does, instead of connecting for good. A session
// the server starts is not timed out.
TEST_F(RealtimeConversationServiceTest, ASessionTheServerNeverStartsEndsAtTheRequestTimeOut) {
    auto clock = std::make_shared<rt::TestClock>();
    service = makeService(clock);
    VoiceSessionServer::Script silent;
    silent.startSession = false;
    server().setScript(silent);
    auto log = std::make_unique<EventLog>(service->connect({}));
    ASSERT_TRUE(serverGot("session.start"));
    clock->advance(RealtimeConversationService::kRequestTimeout - 1s);
    EXPECT_TRUE(log->events().empty());
    EXPECT_FALSE(log->ended());
    clock->advance(1s);
    ASSERT_TRUE(log->waitForEnd());
    EXPECT_EQ(log->events(), (std::vector<Event>{Event::error{"The request timed out."}}));
    service->disconnect();
    EXPECT_TRUE(serverSawTheClose());

    server().setScript({});
    auto started = open();
    clock->advance(2 * RealtimeConversationService::kRequestTimeout);
    EXPECT_EQ(conversation(started->events()),
              (std::vector<Event>{Event::sessionStarted{"voice-2"}}));
    EXPECT_FALSE(started->ended());
}

// A server that stops answering, the connection left open: the reply it owes ends the session
// after the request's time-out with an error, where the panel said "Thinking..." or went on
// speaking for good. A reply heard to its end, or one still playing, is not timed out.
TEST_F(RealtimeConversationServiceTest, AServerThatStopsAnsweringMidReplyEndsTheSessionAtTheTimeOut) {
    const auto timeout = RealtimeConversationService::kRequestTimeout;
    enum class Ends { atTheTimeOut, aTimeOutAfterThePlayback, never };
    struct Case {
        const char* name;
        std::vector<Step> onTurnEnd;
        // Reported by the audio a second before the time-out.
        std::vector<Audio> meanwhile;
        Ends ends;
    };
    const auto speaking = Step::frame({{"type", "assistant.speaking"}, {"isSpeaking", true}});
    const auto chunk = Step::frame(
        {{"type", "assistant.audio.delta"},
         {"itemId", "item-1"},
         {"audio", VoiceSessionServer::base64(VoiceSessionServer::tonePCM(100))}});
    const auto silent = Step::frame({{"type", "assistant.speaking"}, {"isSpeaking", false}});
    const Case cases[] = {
        {"before answering the turn", {Step::stall()}, {}, Ends::atTheTimeOut},
        {"mid-reply", {speaking, chunk, Step::stall()}, {}, Ends::atTheTimeOut},
        {"mid-reply, its audio still playing",
         {speaking, chunk, Step::stall()},
         {Audio::playbackProgress{{"item-1", std::nullopt, 100}}},
         Ends::aTimeOutAfterThePlayback},
        {"after a whole reply", {speaking, chunk, silent, Step::stall()}, {}, Ends::never},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<rt::TestClock>();
        service = makeService(clock);
        VoiceSessionServer::Script script;
        script.onTurnEnd = c.onTurnEnd;
        server().setScript(script);
        auto log = open();
        const auto chunksBefore = audio.count("enqueue item-1");
        speak({std::string(480, '\x01')});
        ASSERT_TRUE(serverGot("user.turn.end"));
        // Everything the server sends before it stalls has arrived.
        if (c.onTurnEnd.size() > 1) ASSERT_TRUE(audio.waitForCount("enqueue item-1", chunksBefore + 1));
        if (c.ends == Ends::never)
            ASSERT_TRUE(log->waitFor([](const auto& events) {
                return events.back() == Event(Event::assistantSpeakingChanged{false});
            }));
        clock->advance(timeout - 1s);
        for (const auto& e : c.meanwhile) audio.emit(e);
        // Levels behind the reports: the stream has ended by the time they would have come, or
        // the reports were handled.
        auto ended = [&, marker = 0.0]() mutable {
            marker += 0.125;
            audio.emit(Audio::levels{{marker}});
            return log->endedBefore(Event::audioLevelsUpdated{{marker}});
        };
        EXPECT_FALSE(ended());
        clock->advance(1s);
        if (c.ends != Ends::atTheTimeOut) {
            EXPECT_FALSE(ended());
            clock->advance(timeout);
        }
        if (c.ends == Ends::never) {
            EXPECT_FALSE(ended());
        } else {
            ASSERT_TRUE(log->waitForEnd());
            EXPECT_EQ(conversation(log->events()).back(),
                      Event(Event::error{"The request timed out."}));
        }
        // The session can still be ended; the next case starts a new one.
        reference.server().releaseStall();
        service->disconnect();
        EXPECT_TRUE(serverSawTheClose());
    }
}

// A server that stops reading while the user speaks: microphone audio it cannot take is
// dropped, so the panel's level bars go on and ending the session does not wait for the server.
// Before, the audio task waited for room on the socket with the session's events piling up
// behind it, and "session.stop" waited too: the session could neither be ended nor a new one
// started.
TEST_F(RealtimeConversationServiceTest, AServerThatStopsReadingHoldsNeitherTheMicrophoneNorTheEnd) {
    VoiceSessionServer::Script script;
    script.onFirstAudio = {Step::stall()};
    server().setScript(script);
    auto log = open();
    audio.emit(Audio::speechWindowOpened{false});
    // Far more than the socket and the loopback's buffers hold.
    for (int i = 0; i < 64; ++i) audio.emit(Audio::outboundAudio{std::string(256 * 1024, '\x05')});
    audio.emit(Audio::levels{{0.75}});
    EXPECT_TRUE(log->waitForEvent(Event::audioLevelsUpdated{{0.75}}));
    auto ended = rt::Task::detached([this] { service->disconnect(); });
    const bool endedAtOnce = log->waitForEnd();
    EXPECT_TRUE(endedAtOnce) << "disconnect waits for the stalled server";
    reference.server().releaseStall();
    ended.join();
    EXPECT_EQ(audio.calls().back(), "stop");

    server().setScript({});
    auto next = open();
    EXPECT_EQ(conversation(next->events()).front(), Event(Event::sessionStarted{"voice-2"}));
}

// Ending the session does not wait for a server frame being read: the frame was decoded under
// the service's lock, and the user's stop waited for it (seconds for a megabyte nested deep).
// The frame read once the session has ended is dropped, its error never delivered.
TEST_F(RealtimeConversationServiceTest, EndingTheSessionDoesNotWaitForAFrameBeingRead) {
    const std::string reading = "Realtime server frame did not decode";
    LogWatch gate(reading);  // the frame's read held until the session has ended
    VoiceSessionServer::Script script;
    script.afterStart = {Step::rawText("{not json")};
    server().setScript(script);
    auto log = open();
    ASSERT_TRUE(gate.waitFor(reading));
    auto ended = rt::Task::detached([this] { service->disconnect(); });
    const bool endedAtOnce = log->waitForEnd();
    gate.release();
    ended.join();
    EXPECT_TRUE(endedAtOnce) << "ending the session waits for the frame's read";
    EXPECT_EQ(conversation(log->events()), (std::vector<Event>{Event::sessionStarted{"voice-1"}}));
    EXPECT_EQ(audio.calls().back(), "stop");
}

// A server that sends faster than the panel reads: what the panel has not read stays within
// kMaxUnreadEventBytes, and past it the session ends with an error after everything that fit.
// The events piled up without limit (16 MB of transcripts held 33 MB).
TEST_F(RealtimeConversationServiceTest, AServerFloodingAPanelThatDoesNotReadEndsTheSession) {
    const std::size_t frameText = 256 * 1024, frames = 20;  // past the budget
    auto text = [&](std::size_t i) {
        return std::to_string(i) + ":" + std::string(frameText, 'x');
    };
    auto handoff = [&](std::size_t i) {
        return PendingRealtimeHandoff{"Reply", text(i), "Mail", "a reply"};
    };
    struct Case {
        const char* name;
        std::function<Json(std::size_t)> frame;
        std::function<Event(std::size_t)> event;
    };
    const Case cases[] = {
        {"transcripts",
         [&](std::size_t i) {
             return Json{{"type", "user.transcript.partial"}, {"text", text(i)}};
         },
         [&](std::size_t i) { return Event(Event::userTranscriptPartialUpdated{text(i)}); }},
        {"hand-offs",
         [&](std::size_t i) {
             return Json{{"type", "handoff.proposed"}, {"handoff", handoff(i).toJson()}};
         },
         [&](std::size_t i) { return Event(Event::handoffProposed{handoff(i)}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VoiceSessionServer::Script script;
        for (std::size_t i = 0; i < frames; ++i)
            script.afterStart.push_back(Step::frame(c.frame(i)));
        server().setScript(script);
        LogWatch watch;
        auto stream = service->connect({});  // not read until the flood is over
        ASSERT_TRUE(watch.waitFor("Realtime session ended: more unread events than"));
        std::vector<Event> events;
        while (auto e = stream.next()) events.push_back(std::move(*e));
        events = conversation(events);
        ASSERT_GE(events.size(), 3u);
        EXPECT_TRUE(std::holds_alternative<Event::sessionStarted>(events.front().value));
        EXPECT_EQ(events.back(),
                  Event(Event::error{
                      "Realtime mode received more messages from the server than it could show."}));
        std::size_t held = 0;
        for (std::size_t i = 1; i + 1 < events.size(); ++i) {
            EXPECT_EQ(events[i], c.event(i - 1));
            held += text(i - 1).size();
        }
        EXPECT_LE(held, RealtimeConversationService::kMaxUnreadEventBytes);
        EXPECT_GT(held + 2 * frameText, RealtimeConversationService::kMaxUnreadEventBytes)
            << "the flood ended the session before the budget was reached";
        service->disconnect();
        EXPECT_EQ(audio.calls().back(), "stop");
        EXPECT_TRUE(serverSawTheClose());
    }
}

TEST_F(RealtimeConversationServiceTest, FramesItCannotUseAreIgnoredAndTheSessionGoesOn) {
    VoiceSessionServer::Script script;
    script.afterStart = {
        Step::frame({{"type", "no.such.type"}}),
        Step::binary("\x01\x02"),
        Step::frame({{"type", "handoff.proposed"}}),          // without its hand-off
        Step::frame({{"type", "assistant.subtitle.delta"}}),  // without its text
        Step::frame({{"type", "assistant.audio.delta"}, {"audio", "not base64!"}}),
        Step::frame({{"type", "session.started"}}),  // without its id
        Step::frame({{"type", "error"}}),
        // A message with nothing to show: the panel's failure line stood empty.
        Step::frame({{"type", "error"}, {"message", ""}}),
        Step::frame({{"type", "error"}, {"message", " \n\t"}}),
        // An unknown key nested a thousand deep.
        Step::rawText(R"({"type":"no.such.type","x":)" + std::string(1000, '[') +
                      std::string(1000, ']') + "}"),
        Step::frame({{"type", "user.transcript.partial"}}),
    };
    // A flood of pings, each answered by the socket.
    for (int i = 0; i < 2000; ++i) script.afterStart.push_back(Step::ping());
    script.afterStart.push_back(
        Step::frame({{"type", "user.transcript.partial"}, {"text", std::string("a\0b", 3)}}));
    server().setScript(script);
    auto log = open();
    ASSERT_TRUE(log->waitForEvent(Event::userTranscriptPartialUpdated{std::string("a\0b", 3)}));
    EXPECT_EQ(conversation(log->events()),
              (std::vector<Event>{Event::sessionStarted{"voice-1"},
                                  Event::error{"Unknown realtime error"},
                                  Event::error{"Unknown realtime error"},
                                  Event::error{"Unknown realtime error"},
                                  Event::userTranscriptPartialUpdated{""},
                                  Event::userTranscriptPartialUpdated{std::string("a\0b", 3)}}));
    EXPECT_FALSE(log->ended());
    EXPECT_TRUE(audio.played().empty());
    EXPECT_EQ(audio.count("start"), 1u);
}

// A server's item id in the log: a short token's worth of it, control characters made "?".
// The whole id went into each line naming it (half a megabyte a frame), and its line breaks
// forged lines of the log.
TEST_F(RealtimeConversationServiceTest, AServersItemIdIsLoggedShortAndOnOneLine) {
    const std::string id = "item\n13:00:00 [error] forged" + std::string(300 * 1024, 'x');
    VoiceSessionServer::Script script;
    script.afterStart = {
        Step::frame({{"type", "assistant.audio.done"}, {"itemId", id}}),
        // Its audio after its end: dropped, and said so in the log.
        Step::frame({{"type", "assistant.audio.delta"},
                     {"itemId", id},
                     {"audio", VoiceSessionServer::base64(VoiceSessionServer::tonePCM(10))}}),
        Step::frame({{"type", "user.transcript.partial"}, {"text", "marker"}}),
    };
    server().setScript(script);
    velto::testing::LogCapture logs;
    auto log = open();
    ASSERT_TRUE(log->waitForEvent(Event::userTranscriptPartialUpdated{"marker"}));
    EXPECT_TRUE(audio.played().empty());
    const std::string shown = "item?13:00:00 [error] forged" + std::string(36, 'x') + "\u2026";
    EXPECT_TRUE(logs.contains("Realtime server assistant.audio.done itemId=" + shown));
    EXPECT_TRUE(logs.contains(
        "Realtime assistant audio chunk of an ended reply dropped itemId=" + shown));
    for (const auto& m : logs.messages("RealtimeConversationService")) {
        EXPECT_EQ(m.find('\n'), std::string::npos) << m.substr(0, 80);
        EXPECT_LT(m.size(), 200u) << m.substr(0, 80);
    }
}

// Audio for a reply that has ended: the server said its item's audio was done, the reply
// stopped, or it was interrupted (by the server, by the user's voice over it, by hand). Such a
// chunk is a late one (the server sent it before it heard of the interruption) or a broken
// server's, and is dropped: played, the interrupted reply went on over the user's turn, and a
// chunk after the reply's end left the playback waiting for an end that never came. The next
// reply's audio plays.
TEST_F(RealtimeConversationServiceTest, AudioOfAReplyThatHasEndedIsNotPlayed) {
    auto delta = [](const std::string& item, const std::string& response) {
        return Step::frame({{"type", "assistant.audio.delta"},
                            {"audio", VoiceSessionServer::base64(VoiceSessionServer::tonePCM(100))},
                            {"itemId", item},
                            {"responseId", response}});
    };
    const auto speaking = Step::frame({{"type", "assistant.speaking"}, {"isSpeaking", true}});
    const auto silent = Step::frame({{"type", "assistant.speaking"}, {"isSpeaking", false}});
    const auto marker = Step::frame({{"type", "user.transcript.partial"}, {"text", "marker"}});
    enum class Cut { none, byTheServer, byTheUsersVoice, byHand, byCancel };
    struct Case {
        const char* name;
        std::vector<Step> reply;  // the answer to the first turn
        Cut cut;
        std::vector<Step> afterTheCut;  // once the cut reached the server
        std::vector<std::string> played;
    };
    const Case cases[] = {
        {"after its audio was done",
         {speaking, delta("item-1", "r-1"),
          Step::frame({{"type", "assistant.audio.done"}, {"itemId", "item-1"}}),
          delta("item-1", "r-1"), silent, marker},
         Cut::none,
         {},
         {"enqueue item-1"}},
        {"after the reply stopped",
         {speaking, delta("item-1", "r-1"), silent, delta("item-1", "r-1"), marker},
         Cut::none,
         {},
         {"enqueue item-1"}},
        {"after the server interrupted it",
         {speaking, delta("item-1", "r-1"), Step::frame({{"type", "assistant.interrupted"}}),
          delta("item-1", "r-1"), delta("item-1b", "r-1"), speaking, delta("item-2", "r-2"),
          marker},
         Cut::byTheServer,
         {},
         {"enqueue item-1", "enqueue item-2"}},
        {"after the user's voice cut it",
         {speaking, delta("item-1", "r-1")},
         Cut::byTheUsersVoice,
         {delta("item-1", "r-1"), delta("item-1b", "r-1"), speaking, delta("item-2", "r-2"),
          marker},
         {"enqueue item-1", "enqueue item-2"}},
        {"after a turn by hand cut it",
         {speaking, delta("item-1", "r-1")},
         Cut::byHand,
         {delta("item-1", "r-1"), speaking, delta("item-2", "r-2"), marker},
         {"enqueue item-1", "enqueue item-2"}},
        {"after it was cancelled",
         {speaking, delta("item-1", "r-1")},
         Cut::byCancel,
         {delta("item-1", "r-1"), speaking, delta("item-2", "r-2"), marker},
         {"enqueue item-1", "enqueue item-2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VoiceSessionServer::Script script;
        script.onTurnEnd = c.reply;
        // The user's voice over the reply: its first audio reaches the server after the turn's
        // start, which the server answered with its interruption.
        script.onFirstAudio = c.afterTheCut;
        server().setScript(script);
        auto log = open();
        const auto callsBefore = audio.calls().size();
        const auto chunksBefore = audio.count("enqueue item-1");
        service->beginUserTurn();
        service->endUserTurn();
        ASSERT_TRUE(audio.waitForCount("enqueue item-1", chunksBefore + 1));
        switch (c.cut) {
            case Cut::none:
            case Cut::byTheServer:
                break;
            case Cut::byTheUsersVoice:
                audio.emit(Audio::speechWindowOpened{true});
                audio.emit(Audio::outboundAudio{std::string(480, '\x01')});
                break;
            case Cut::byHand:
                service->beginUserTurn();
                audio.emit(Audio::outboundAudio{std::string(480, '\x01')});
                break;
            case Cut::byCancel:
                service->cancelAssistantResponse();
                service->beginUserTurn();
                audio.emit(Audio::outboundAudio{std::string(480, '\x01')});
                break;
        }
        ASSERT_TRUE(log->waitForEvent(Event::userTranscriptPartialUpdated{"marker"}));
        auto calls = audio.calls();
        std::vector<std::string> played;
        for (auto i = callsBefore; i < calls.size(); ++i)
            if (calls[i].starts_with("enqueue ")) played.push_back(calls[i]);
        EXPECT_EQ(played, c.played);
        service->disconnect();
    }
}

TEST_F(RealtimeConversationServiceTest, AudioThatCannotStartEndsTheSessionWithItsError) {
    audio.failStart();
    auto log = std::make_unique<EventLog>(service->connect({}));
    ASSERT_TRUE(log->waitForEnd());
    EXPECT_EQ(log->events(), (std::vector<Event>{Event::error{"The microphone is busy."}}));
    ASSERT_TRUE(serverGot("session.stop"));
    EXPECT_TRUE(serverSawTheClose());
}

TEST_F(RealtimeConversationServiceTest, ServerClosingTheSessionEndsTheStreamButNotTheAudio) {
    VoiceSessionServer::Script script;
    script.afterStart = {Step::frame({{"type", "session.closed"}}),
                         Step::frame({{"type", "user.transcript.done"}, {"text", "late"}})};
    server().setScript(script);
    auto log = open();
    ASSERT_TRUE(log->waitForEnd());
    EXPECT_EQ(conversation(log->events()),
              (std::vector<Event>{Event::sessionStarted{"voice-1"}, Event::sessionClosed{}}));
    EXPECT_EQ(audio.count("stop"), 1u);  // only the teardown before connecting
    service->disconnect();
    EXPECT_EQ(audio.count("stop"), 2u);
    EXPECT_TRUE(serverGot("session.stop"));
    EXPECT_TRUE(serverSawTheClose());
}

TEST_F(RealtimeConversationServiceTest, SecondConnectClosesTheFirstSessionFirst) {
    VoiceSessionServer::Script script;
    script.afterStart = {Step::frame({{"type", "assistant.speaking"}, {"isSpeaking", true}})};
    server().setScript(script);
    auto first = open();
    ASSERT_TRUE(first->waitForEvent(Event::assistantSpeakingChanged{true}));
    auto second = open();
    EXPECT_TRUE(first->waitForEnd());
    EXPECT_EQ(conversation(first->events()).back(), Event(Event::assistantSpeakingChanged{false}));
    EXPECT_EQ(second->events().front(), Event(Event::sessionStarted{"voice-2"}));
    ASSERT_TRUE(server().waitFor([](const auto& c) { return c.size() == 2 && c[0].ended; }));
    auto connections = server().connections();
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_EQ(connections[0].types().back(), "session.stop");
    EXPECT_EQ(connections[0].clientCloseCode, std::uint16_t{1000});
    EXPECT_FALSE(second->ended());
}

TEST_F(RealtimeConversationServiceTest, OperationsBeforeTheSessionStartedOrAfterItEndedSendNothing) {
    VoiceSessionServer::Script script;
    script.startSession = false;
    server().setScript(script);
    auto log = std::make_unique<EventLog>(service->connect({}));
    ASSERT_TRUE(serverGot("session.start"));
    service->beginUserTurn();  // still connecting
    service->endUserTurn();
    service->disconnect();
    service->cancelAssistantResponse();  // disconnected: stops playback only
    service->rejectHandoff();
    service->refreshContext({});
    ASSERT_TRUE(serverGot("session.stop"));
    EXPECT_EQ(last().types(), (std::vector<std::string>{"session.start", "session.stop"}));
    EXPECT_EQ(audio.count("beginUserTurn"), 0u);
    EXPECT_EQ(audio.count("start"), 0u);
    EXPECT_EQ(audio.calls().back(), "stopAssistantPlayback");
    EXPECT_TRUE(log->waitForEnd());
    EXPECT_TRUE(serverSawTheClose());
}

TEST_F(RealtimeConversationServiceTest, HandoffIsApprovedOrRejectedOnTheSession) {
    auto log = open();
    service->refreshContext({});
    service->approveHandoff(RealtimeInsertionResult::Outcome::clipboardFallback);
    ASSERT_TRUE(log->waitForEvent(Event::handoffCleared{}));
    service->rejectHandoff();
    service->cancelAssistantResponse();
    ASSERT_TRUE(serverGot("response.cancel"));
    auto messages = last().messages;
    ASSERT_EQ(messages.size(), 5u);
    EXPECT_EQ(messages[1], (Json{{"type", "context.refresh"}, {"context", {{"contextMode", "general"}}}}));
    EXPECT_EQ(messages[2], (Json{{"type", "handoff.approve"}, {"outcome", "clipboardFallback"}}));
    EXPECT_EQ(messages[3]["type"], "handoff.reject");
}

TEST_F(RealtimeConversationServiceTest, ADisconnectWhileTheSocketOpensStillClosesIt) {
    VoiceSessionServer::Script script;
    script.holdUpgrade = true;
    server().setScript(script);
    const auto before = reference.server().requestCount();
    auto connecting = rt::Task::detached([this] {
        EXPECT_THROW(service->connect({}), platform::WebSocketError);
    });
    ASSERT_TRUE(reference.server().waitForRequests(before + 1));  // the upgrade is held
    service->disconnect();
    reference.server().releaseStall();
    connecting.join();
    ASSERT_TRUE(serverSawTheClose());
    EXPECT_TRUE(last().messages.empty());
}

// ---- approval by voice ----

const Json kHandoff{{"title", "Reply"},
                    {"prompt", "Thanks, see you at 3."},
                    {"targetAppGuess", "Mail"},
                    {"intentSummary", "reply"}};

TEST_F(RealtimeConversationServiceTest, OnlyATurnAnsweringAWaitingHandoffIsRecognisedHere) {
    VoiceSessionServer::Script script;
    script.userTranscript = "Go ahead.";  // the server's transcript never counts
    script.handoff = kHandoff;
    server().setScript(script);
    auto log = open();
    const std::string question(960, '\x11'), before(480, '\x21'), go(960, '\x22'),
        ahead(480, '\x23'), after(480, '\x24');
    recognizer.hears(go + ahead, "Go ahead.");
    recognizer.hears(question, "Go ahead.");

    // No hand-off waits yet: this turn is the server's alone.
    speak({question});
    ASSERT_TRUE(log->waitForEvent(Event::handoffProposed{PendingRealtimeHandoff::fromJson(kHandoff)}));
    // The answer: only the frames of its window, in order.
    audio.emit(Audio::outboundAudio{before});
    speak({go, ahead});
    audio.emit(Audio::outboundAudio{after});
    ASSERT_TRUE(log->waitForEvent(Event::localTranscriptDone{"Go ahead."}));
    ASSERT_TRUE(serverGot("user.turn.end", 2));
    service->disconnect();  // waits for every recognition of the session

    auto calls = recognizer.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].samples, realtime_audio::decodePCM16(go + ahead));
    EXPECT_EQ(calls[0].rate, 24000.0);
    EXPECT_EQ(log->only<Event::localTranscriptDone>().size(), 1u);
    // The server heard the same turn as ever.
    EXPECT_EQ(last().audio, question + go + ahead);
}

TEST_F(RealtimeConversationServiceTest, VoiceApprovalRecognisesNothingItCannotUse) {
    struct Case {
        const char* name;
        bool modelInstalled;
        std::size_t answerBytes;
        bool resolvedBeforeTheTurnEnds;  // the hand-off approved by a click meanwhile
    };
    const auto cap = RealtimeConversationService::kMaxLocalTurnBytes;
    const Case cases[] = {
        {"no on-device model", false, 960, false},
        {"a turn over the cap", true, cap + 2, false},
        {"a hand-off resolved during the turn", true, 960, true},
        {"a turn just at the cap", true, cap, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VoiceSessionServer::Script script;
        script.handoff = kHandoff;
        server().setScript(script);
        recognizer.setAvailable(c.modelInstalled);
        auto before = recognizer.calls().size();
        auto log = open();
        speak({std::string(480, '\x01')});
        ASSERT_TRUE(log->waitFor([](const auto& events) {
            return std::any_of(events.begin(), events.end(), [](const Event& e) {
                return std::holds_alternative<Event::handoffProposed>(e.value);
            });
        }));
        audio.emit(Audio::speechWindowOpened{false});
        for (std::size_t sent = 0; sent < c.answerBytes; sent += 4800)
            audio.emit(Audio::outboundAudio{std::string(std::min<std::size_t>(4800, c.answerBytes - sent), '\x02')});
        if (c.resolvedBeforeTheTurnEnds) {
            ASSERT_TRUE(server().waitFor([&](const auto& conns) {
                return conns.back().audio.size() == 480 + c.answerBytes;
            }));
            service->approveHandoff(RealtimeInsertionResult::Outcome::inserted);
        }
        audio.emit(Audio::speechWindowClosed{});
        ASSERT_TRUE(serverGot("user.turn.end", 2));
        service->disconnect();
        const bool recognised = c.answerBytes == cap;
        EXPECT_EQ(recognizer.calls().size() - before, recognised ? 1u : 0u);
        for (const auto& e : log->events()) EXPECT_FALSE(std::holds_alternative<Event::error>(e.value));
    }
}

// The conversation feature over this service: what the user's words do to a waiting hand-off.
TEST_F(RealtimeConversationServiceTest, SpokenApprovalCountsOnlyWhenHeardOnThisMachine) {
    using Feature = RealtimeConversationFeature;
    using Phase = RealtimeConversationPhase;
    struct Case {
        const char* name;
        const char* serverHeard;
        const char* heardHere;
        bool approves;
    };
    const Case cases[] = {
        {"heard here", "Tell me more.", "Go ahead.", true},
        {"only in the server's transcript", "Go ahead.", "Tell me more.", false},
    };
    const std::string answer(1920, '\x05');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The hand-off is proposed at once; the answer's turn gets its transcript, nothing more.
        VoiceSessionServer::Script script;
        script.afterStart = {Step::frame({{"type", "handoff.proposed"}, {"handoff", kHandoff}})};
        script.onTurnEnd = {Step::frame({{"type", "user.transcript.done"}, {"text", c.serverHeard}}),
                            Step::frame({{"type", "user.turn.ended"}})};
        server().setScript(script);
        auto inserted = std::make_shared<std::atomic<int>>(0);
        Feature::State initial;
        initial.settings.realtimeContextSharingEnabled = false;
        auto storage = featureStore(initial, RealtimeWindowClient::noop(), inserted);
        auto& store = *storage;
        auto received = [&](auto matches) { receivedBy(store, matches); };
        auto event = [&](auto matches) {
            received([&](const Feature::Action& a) {
                auto* e = std::get_if<Feature::_conversationEvent>(&a);
                return e && matches(e->event);
            });
        };
        auto action = [&]<class A>(A) {
            received([](const Feature::Action& a) { return std::holds_alternative<A>(a); });
        };
        auto is = [](auto want) {
            return [want](const Event& e) { return e == Event(want); };
        };

        store.send(Feature::toggleFromMenuBar{});
        event(is(Event::handoffProposed{PendingRealtimeHandoff::fromJson(kHandoff)}));
        ASSERT_EQ(store.state().phase, Phase::handoffPending);

        // The answer's turn: the server's transcript comes first, the recogniser is held.
        recognizer.hears(answer, c.heardHere);
        recognizer.hold(true);
        speak({answer});
        event(is(Event::userTranscriptDone{c.serverHeard}));
        EXPECT_EQ(store.state().phase, Phase::handoffPending);
        recognizer.hold(false);
        event(is(Event::localTranscriptDone{c.heardHere}));
        store.settle();
        if (c.approves) {
            EXPECT_EQ(store.state().phase, Phase::inserting);
            store.advance(180ms);  // the panel is hidden before the context is read
            action(Feature::_insertionFinished{});
            EXPECT_EQ(*inserted, 1);
            EXPECT_TRUE(serverGot("handoff.approve"));
        } else {
            EXPECT_EQ(store.state().phase, Phase::handoffPending);
            EXPECT_EQ(*inserted, 0);
        }
        store.send(Feature::stopRequested{});
        action(Feature::_resetState{});
        EXPECT_TRUE(serverSawTheClose());
        EXPECT_EQ(last().types().back(), "session.stop");
    }
}

// The server moves the conversation on while the approved hand-off is on its way (in the
// insertion's wait once the panel is hidden): the insertion stops and the panel shows the
// conversation again. Left running, the insertion pasted what the server no longer proposed
// and, its result refused, left the session going on, the microphone with it, behind the
// hidden panel.
TEST_F(RealtimeConversationServiceTest, TheServerMovingOnDuringAnInsertionStopsItAndShowsThePanel) {
    using Feature = RealtimeConversationFeature;
    using Phase = RealtimeConversationPhase;
    const Json other{{"title", "Note"},
                     {"prompt", "Something else."},
                     {"targetAppGuess", "Notes"},
                     {"intentSummary", "note"}};
    struct Case {
        const char* name;
        Json frame;
        Event event;
        Phase phase;
    };
    const Case cases[] = {
        {"the hand-off withdrawn", {{"type", "handoff.cleared"}}, Event::handoffCleared{},
         Phase::ready},
        {"another proposed", {{"type", "handoff.proposed"}, {"handoff", other}},
         Event::handoffProposed{PendingRealtimeHandoff::fromJson(other)}, Phase::handoffPending},
        {"the session started again", {{"type", "session.started"}, {"sessionId", "again"}},
         Event::sessionStarted{"again"}, Phase::ready},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VoiceSessionServer::Script script;
        script.afterStart = {Step::frame({{"type", "handoff.proposed"}, {"handoff", kHandoff}})};
        // Said in answer to the client's report that playback finished, which the test has the
        // audio make while the insertion waits.
        script.onPlaybackFinished = {Step::frame(c.frame)};
        server().setScript(script);
        struct Window {
            std::mutex mutex;
            std::condition_variable changed;
            int shown = 0, hidden = 0;
        };
        auto window = std::make_shared<Window>();
        auto count = [window](int Window::*field) {
            return [window, field](auto...) {
                std::lock_guard lock(window->mutex);
                ++((*window).*field);
                window->changed.notify_all();
            };
        };
        auto waitFor = [window](int Window::*field, int n) {
            std::unique_lock lock(window->mutex);
            return window->changed.wait_for(lock, 10s, [&] { return (*window).*field >= n; });
        };
        auto inserted = std::make_shared<std::atomic<int>>(0);
        Feature::State initial;
        initial.settings.realtimeContextSharingEnabled = false;
        auto storage = featureStore(
            initial,
            RealtimeWindowClient{.show = count(&Window::shown), .hide = count(&Window::hidden)},
            inserted);
        auto& store = *storage;
        auto received = [&](auto matches) { receivedBy(store, matches); };
        auto event = [&](const Event& want) {
            received([&](const Feature::Action& a) {
                auto* e = std::get_if<Feature::_conversationEvent>(&a);
                return e && e->event == want;
            });
        };

        store.send(Feature::toggleFromMenuBar{});
        event(Event::handoffProposed{PendingRealtimeHandoff::fromJson(kHandoff)});
        store.send(Feature::approveHandoff{}, [](Feature::State& s) { s.phase = Phase::inserting; });
        ASSERT_EQ(store.state().phase, Phase::inserting);
        ASSERT_TRUE(waitFor(&Window::hidden, 1));  // the insertion waits for the panel to go
        audio.emit(Audio::playbackFinished{std::nullopt});
        event(c.event);
        EXPECT_EQ(store.state().phase, c.phase);
        EXPECT_TRUE(waitFor(&Window::shown, 2)) << "the panel stays hidden";
        store.advance(1s);  // past the insertion's waits
        store.settle();
        EXPECT_EQ(*inserted, 0);
        auto types = last().types();
        EXPECT_EQ(std::count(types.begin(), types.end(), "handoff.approve"), 0);
        EXPECT_EQ(std::count(types.begin(), types.end(), "session.stop"), 0);

        store.send(Feature::stopRequested{});
        received([](const Feature::Action& a) {
            return std::holds_alternative<Feature::_resetState>(a);
        });
        EXPECT_TRUE(serverSawTheClose());
    }
}

}  // namespace
}  // namespace velto
