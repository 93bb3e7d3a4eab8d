/*
 * Runs real streaming sessions against a scripted local server and checks what they send, the text
 * they return and how they end. A script decides how the server answers hello, start_run, audio
 * and stop_run. The network runs in real time while back-offs and time-outs wait on a test clock,
 * so the fixture moves that clock in small steps and lets pending answers in first. Calls that
 * block, such as start and stop, run in detached tasks so that the test thread stays free to drive
 * the clock. The last tests need no server and check language rules, the configure payload, sample
 * conversion and the endpoint URL.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Velto/Services/Streaming/StreamingDiagnostics.h"
#include "Velto/Services/Streaming/StreamingTranscriptionService.h"
#include "devserver/ReferenceServer.h"
#include "devserver/StreamingServer.h"
#include "devserver/TestServer.h"
#include "runtime/Logger.h"
#include "tests/support/LogCapture.h"

namespace velto {
namespace {

using devserver::StreamingServer;
using rt::Json;
using Service = StreamingTranscriptionService;
using Snapshot = Service::Snapshot;
using Kind = StreamingConnectionState::Kind;

bool isRunning(const Snapshot& s) {
    return s.connectionState.is(Kind::running);
}

// A 16 kHz mono buffer whose samples all hold `value`.
platform::audio::PcmBuffer tone(float value, std::size_t frames = 160) {
    // The default 160 frames are 10 ms at 16 kHz and become 320 bytes of 16-bit audio. The byte
    // and duration figures in the tests below rest on these numbers.
    std::vector<float> samples(frames, value);
    return platform::audio::PcmBuffer::mono(samples, 16000);
}

// Holds the server, clock and settings shared by the sessions of one test. Sessions ask for the
// cookie through a lambda that captures the fixture, so they must not start an attempt once the
// fixture is gone.
class StreamingSessionTest : public ::testing::Test {
protected:
    devserver::TestServer server;
    // Built on server, so it has to be declared after it.
    StreamingServer streaming{server};
    std::shared_ptr<rt::TestClock> clock = std::make_shared<rt::TestClock>();
    std::shared_ptr<rt::InMemoryPreferenceStore> defaults =
        std::make_shared<rt::InMemoryPreferenceStore>();
    // Read anew at each connection attempt; a test that clears it makes the next attempt
    // unauthenticated.
    std::optional<std::string> cookie = "velto.session=abc";

    std::shared_ptr<Service> makeSession(std::string model = "cloud/s1", int rate = 16000,
                                         std::optional<platform::URL> base = std::nullopt) {
        Service::Environment env;
        env.cookieProvider = [this] {
            // Counted before the cookie is returned, so an attempt without a cookie counts too.
            // That is why everyAttemptConnects must stay false in a test where such attempts
            // occur.
            ++attemptsStarted;
            return cookie;
        };
        env.deviceId = "device-1";
        // A test can pass its own base address, for example one where nothing listens; otherwise
        // the session goes to the fixture's server.
        env.baseURL = base ? base : platform::URL::parse(server.baseURL());
        env.clock = clock;
        env.defaults = defaults;
        // Without jitter the back-offs have fixed lengths, which the tests add up and compare with
        // the clock.
        env.jitter = [] { return 0.0; };
        env.appVersion = "2.0";
        env.appBuild = "42";
        return Service::make(std::move(model), rate, "en", std::move(env));
    }

    // Whether the server's script answers hello (cleared by tests of a silent server).
    bool helloAnswered = true;
    // Set where every connection attempt reaches the server: the clock then also waits until
    // the server has each attempt's connection, so a slow machine's connect (in real time, while
    // its time limit waits on the clock) never uses up a handshake wait of a silent server.
    bool everyAttemptConnects = false;
    // Connection attempts the sessions have started (each asks for the cookie once).
    std::atomic<std::size_t> attemptsStarted{0};

    // Lets the session's tasks settle and moves the test clock on by one poll step.
    void step() {
        // Rest comes before the advance: a task that has not yet begun to wait on the clock would
        // start its wait from the later time and so miss this step.
        rt::waitForTasksToRest();
        clock->advance(Service::connectionPollInterval);
    }

    // The same for a session whose network work runs in real time: the clock moves on only
    // while something waits on it, and an answer to hello is let in first, so neither a slow
    // machine nor the network's latency uses up a handshake wait.
    void step(const std::shared_ptr<Service>& session) {
        rt::waitForTasksToRest();
        // The result is not checked. If the server has not seen the connection after 5 s of real
        // time, the step goes on and the test's own expectations decide.
        if (everyAttemptConnects)
            streaming.waitFor([this](const auto& all) { return all.size() >= attemptsStarted; },
                              std::chrono::seconds(5));
        // Skipped for a server that stays silent, where the state would not change and each step
        // would cost the full 5 s of real time.
        if (helloAnswered)
            session->waitUntil(
                [](const Snapshot& s) { return !s.connectionState.is(Kind::awaitingWelcome); },
                std::chrono::seconds(5));
        // With nothing waiting on the clock, the session is held up by the network alone. Moving
        // on would only make the measured times longer than the waits they stand for.
        if (clock->pendingCount() > 0) clock->advance(Service::connectionPollInterval);
    }

    // Steps the clock until `done` holds; each step first gives the network a moment.
    template <class Done>
    bool driveUntil(const std::shared_ptr<Service>& session, Done done, int maxSteps = 1200) {
        // The condition is tested both before and after the short wait, so the clock does not move
        // once it holds. That matters to tests that measure elapsed clock time afterwards. The
        // step limit turns a session that hangs into a failed expectation instead of an endless
        // loop.
        for (int i = 0; i < maxSteps; ++i) {
            if (done()) return true;
            session->waitUntil([&](const Snapshot&) { return done(); },
                               std::chrono::milliseconds(5));
            if (done()) return true;
            step(session);
        }
        // One last look, since the final step may have been the one that made it true.
        return done();
    }

    template <class T>
    T finish(const std::shared_ptr<Service>& session, const rt::TaskHandle<T>& task) {
        // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return without a value and so
        // cannot be used in a function that returns one.
        EXPECT_TRUE(driveUntil(session, [&] { return task.isFinished(); }));
        return task.value();
    }

    // Returns a session whose run is under way. The script is set before the session exists, so
    // the first connection already follows it, and later connections do too until another script
    // is set.
    std::shared_ptr<Service> startRunning(StreamingServer::Script script = {}) {
        streaming.setScript(std::move(script));
        auto session = makeSession();
        auto task = rt::Task::detached([session] { session->start(); });
        finish(session, task);
        EXPECT_TRUE(isRunning(session->snapshot()));
        return session;
    }

    std::string stop(const std::shared_ptr<Service>& session) {
        // stop blocks until the run has ended or timed out. On the test thread it would keep the
        // clock from moving, and a time-out could then not come about.
        auto task = rt::Task::detached([session] { return session->stop(); });
        return finish(session, task);
    }

    std::string startError(const std::shared_ptr<Service>& session) {
        // Turns the outcome of start into text, so that a test can compare a success and an error
        // in the same way. Both returns must be std::string for the lambda to have a single return
        // type.
        auto task = rt::Task::detached([session] {
            try {
                session->start();
                return std::string("no error");
            } catch (const rt::Error& e) {
                return e.description();
            }
        });
        return finish(session, task);
    }
};

// Builds a final event for a script. Keys in extra are merged last and win, which is how tests
// force a certain eventId or runId. The word final is special to C++ only in certain places, so it
// is valid as a function name.
Json final(std::string text, Json extra = Json::object()) {
    Json j = {{"type", "final"}, {"text", std::move(text)}, {"formatted", true}};
    j.update(extra);
    return j;
}

// Follows one dictation from the first buffer to the close, then compares both ends: the session's
// snapshot and what the server received.
TEST_F(StreamingSessionTest, HappyPathStreamsBufferedThenLiveAudioAndReturnsTheFinals) {
    StreamingServer::Script script;
    script.afterRunStarted = {
        {{"type", "speech_started"}, {"itemId", "i1"}},
        {{"type", "partial"}, {"text", "hel"}},
        final("Hello",
              {{"words", Json::array({{{"text", "Hello"}, {"start", 120}, {"end", 480}}})}}),
    };
    script.beforeTerminated = {final("world", {{"wasEdited", true}})};
    streaming.setScript(script);
    velto::testing::LogCapture logs;
    auto session = makeSession();

    auto task = rt::Task::detached([session] { session->start(); });
    // Either state comes before the run, so audio sent from here on has to be held back. Accepting
    // idle as well means the wait also succeeds if the start task has not begun yet.
    ASSERT_TRUE(session->waitUntil([](const Snapshot& s) {
        return s.connectionState.is(Kind::awaitingWelcome) || s.connectionState.is(Kind::idle);
    }));
    // Captured before the run runs: held back, then sent first and in order.
    for (float v : {0.1f, 0.2f, 0.3f}) session->sendAudio(tone(v));
    EXPECT_EQ(session->snapshot().preRunBufferPeakChunks, 3);
    finish(session, task);
    // finish only waits for start; the events scripted after run_started may still be on their
    // way.
    ASSERT_TRUE(session->waitUntil([](const Snapshot& s) { return s.finalTranscript == "Hello"; }));
    EXPECT_TRUE(session->snapshot().eouDetected);
    // The flag goes out again by itself after some time on the clock, without a further event.
    EXPECT_TRUE(driveUntil(session, [&] { return !session->snapshot().eouDetected; }));
    session->sendAudio(tone(0.4f));
    // -2.0 must reach the server as the same bytes that int16PCMData gives for it; the comparison
    // of the audio at the end checks this.
    session->sendAudio(tone(-2.0f));  // out of range: clamped

    EXPECT_EQ(stop(session), "Hello world");

    auto s = session->snapshot();
    EXPECT_TRUE(s.wasEdited);
    EXPECT_EQ(s.preRunBufferFlushedChunks, 3);
    // Only "Hello" came with word times; "world" had none and adds no segment.
    ASSERT_EQ(s.accumulatedSegments.size(), 1u);
    // The server's 120 and 480 ms are kept as seconds.
    EXPECT_DOUBLE_EQ(s.accumulatedSegments[0].start, 0.12);
    EXPECT_DOUBLE_EQ(s.accumulatedSegments[0].end, 0.48);
    ASSERT_TRUE(s.lastTerminationInfo);
    EXPECT_EQ(s.lastTerminationInfo->reason, "user_stop");
    ASSERT_TRUE(s.lastRunStats);
    // Three held-back and two live buffers of 320 bytes make 1600 bytes, or 50 ms at 32000 bytes a
    // second. The log line below gives the same duration.
    EXPECT_EQ(s.lastRunStats->totalAudioBytes, 5 * 320);
    EXPECT_EQ(s.connectionState, StreamingConnectionState::disconnected());
    {
        // The log names the times as they read: the first word's span and the run's 5 x 10 ms.
        const auto logged = logs.messages();
        EXPECT_EQ(logs.count("First word timing: 'Hello' at 120 ms - 480 ms"), 1);
        // The run id and the provider are left out of the comparison; only the fixed parts of the
        // line are matched.
        EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                                [](const std::string& m) {
                                    return m.starts_with("Run terminated: ") &&
                                           m.find(", reason=user_stop, duration=50 ms, provider=") !=
                                               std::string::npos;
                                }),
                  1);
    }

    // The close arrives at the server in its own time, so the record is read only after the
    // connection is marked as ended.
    ASSERT_TRUE(streaming.waitFor([](const auto& c) { return c.size() == 1 && c[0].ended; }));
    auto c = streaming.connections()[0];
    // The audio does not appear among the types: it is collected apart, in c.audio.
    EXPECT_EQ(c.types(), (std::vector<std::string>{"hello", "configure", "start_run", "stop_run"}));
    auto query = c.request.queryItems();
    EXPECT_EQ(c.request.path, "/api/transcribe/stream");
    EXPECT_EQ(query["sample_rate"], "16000");
    EXPECT_EQ(query["model"], "cloud/s1");
    EXPECT_EQ(query["language"], "en");
    EXPECT_EQ(query["device_id"], "device-1");
    EXPECT_EQ(c.request.header("Cookie"), "velto.session=abc");
    EXPECT_EQ(c.messages[0]["app"], (Json{{"name", "Velto"}, {"version", "2.0"}, {"build", "42"}}));
    // With no translation wanted, the key is still sent, as an empty string.
    EXPECT_EQ(c.messages[1]["config"]["translateTo"], "");
    EXPECT_EQ(c.messages[1]["config"]["sarvamOutputStyle"], "transcribe");
    EXPECT_FALSE(c.messages[1]["config"].contains("vocabulary"));
    EXPECT_EQ(c.messages[2]["runId"], c.messages[3]["runId"]);
    // 1000 is the WebSocket code for a normal closure.
    EXPECT_EQ(c.clientCloseCode, 1000);

    // The expected bytes come from the same conversion that the session uses. This therefore
    // proves order and completeness, while the sample values themselves are checked in a test of
    // their own further down.
    std::string expected;
    for (float v : {0.1f, 0.2f, 0.3f, 0.4f, -2.0f})
        expected += Service::int16PCMData(tone(v).channel(0), 160);
    EXPECT_EQ(c.audio, expected);
}

// Covers how stop joins finals and the last partial. After a final, a pending partial is appended
// whether or not its turn has ended: "One" and "tw" give "One tw". With no final at all, a partial
// counts only if it carries endOfTurn. Empty finals and those of another run add nothing.
TEST_F(StreamingSessionTest, StopChoosesTheTextFromWhatArrived) {
    struct Case {
        std::vector<Json> events;
        std::string expected;
    };
    const Case cases[] = {
        {{final("One"), {{"type", "partial"}, {"text", "two"}, {"endOfTurn", true}}}, "One two"},
        {{final("One"), {{"type", "partial"}, {"text", "tw"}}}, "One tw"},
        {{{{"type", "partial"}, {"text", "alone"}, {"endOfTurn", true}}}, "alone"},
        {{{{"type", "partial"}, {"text", "only partial"}}}, ""},
        {{final(""), final("Hi", {{"runId", "another-run"}})}, ""},
    };
    for (const auto& c : cases) {
        StreamingServer::Script script;
        // These events go out in answer to stop_run, ahead of run_terminated, so the text is still
        // changing while stop waits.
        script.beforeTerminated = c.events;
        auto session = startRunning(script);
        EXPECT_EQ(stop(session), c.expected) << c.events.front().dump();
    }
}

TEST_F(StreamingSessionTest, TheServersSpeechEdgesOfTheCurrentRunSetWhetherSpeechIsHeard) {
    const Json started = {{"type", "speech_started"}, {"itemId", "i1"}};
    const Json stopped = {{"type", "speech_stopped"}, {"itemId", "i1"}};
    auto ofAnotherRun = [](Json event) {
        event["runId"] = "another-run";
        return event;
    };
    struct Case {
        std::vector<Json> events;
        bool heard;
    };
    // The third and fourth cases differ from the first two only in the run id: an edge of another
    // run must neither end nor begin speech in this one.
    const Case cases[] = {
        {{started}, true},
        {{started, stopped}, false},
        {{started, ofAnotherRun(stopped)}, true},
        {{ofAnotherRun(started)}, false},
    };
    for (const auto& c : cases) {
        StreamingServer::Script script;
        script.afterRunStarted = c.events;
        // Events arrive in order: once this partial shows, the edges before it were handled.
        script.afterRunStarted.push_back({{"type", "partial"}, {"text", "mark"}});
        auto session = startRunning(script);
        ASSERT_TRUE(
            session->waitUntil([](const Snapshot& s) { return s.partialTranscript == "mark"; }));
        EXPECT_EQ(session->snapshot().vadSpeechDetected, c.heard) << Json(c.events).dump();
        stop(session);
    }
}

// One stream mixes repeated, stale, incomplete and merely informative events. The run has to
// survive them, and the final with id 63 proves that events are still heard afterwards.
TEST_F(StreamingSessionTest, DuplicateAndUndecodableEventsAreIgnored) {
    StreamingServer::Script script;
    // Id 50 is accepted once; its repeat and the older 40 are dropped. The final without
    // "formatted" fails to decode and is skipped without ending the run.
    script.afterRunStarted = {
        final("first", {{"eventId", 50}}),
        final("again", {{"eventId", 50}}),
        final("older", {{"eventId", 40}}),
        {{"type", "final"}, {"text", "no formatted flag"}},
        {{"type", "buffer_dropped"},
         {"scope", "session_buffer"},
         {"droppedChunks", 2},
         {"droppedBytes", 9},
         {"reason", "x"},
         {"eventId", 60}},
        {{"type", "buffer_dropped"},
         {"scope", "provider_buffer"},
         {"droppedChunks", 3},
         {"droppedBytes", 9},
         {"reason", "x"},
         {"eventId", 61}},
        {{"type", "error"},
         {"code", "PROVIDER_TIMEOUT"},
         {"message", "slow"},
         {"fatal", false},
         {"retryable", true},
         {"eventId", 62}},
        final("last", {{"eventId", 63}}),
    };
    auto session = startRunning(script);
    ASSERT_TRUE(
        session->waitUntil([](const Snapshot& s) { return s.finalTranscript == "first last"; }));
    auto s = session->snapshot();
    EXPECT_TRUE(s.connectionUnstable);
    // The two drops add up, 2 + 3, although they come from different scopes.
    EXPECT_EQ(s.serverDroppedChunks, 5);
    ASSERT_TRUE(s.error);
    // A non-fatal error is shown to the user of the snapshot but leaves the run going.
    EXPECT_EQ(s.error->description(), "Transcription error: slow");
    EXPECT_TRUE(isRunning(s));
    EXPECT_EQ(stop(session), "first last");
}

TEST_F(StreamingSessionTest, ADroppedConnectionReconnectsAndKeepsTheFinalisedText) {
    StreamingServer::Script first;
    first.afterRunStarted = {final("kept")};
    first.dropOnFirstAudio = true;
    // The queued script serves the first connection; the one set below serves those that follow.
    streaming.queueScript(first);
    StreamingServer::Script second;
    second.beforeTerminated = {final("after")};
    streaming.setScript(second);

    auto session = makeSession();
    auto task = rt::Task::detached([session] { session->start(); });
    finish(session, task);
    ASSERT_TRUE(session->waitUntil([](const Snapshot& s) { return s.finalTranscript == "kept"; }));
    // This buffer triggers the drop, since the first script closes on the first audio it gets.
    session->sendAudio(tone(0.5f));

    ASSERT_TRUE(session->waitUntil([](const Snapshot& s) { return s.reconnectAttempt == 1; }));
    auto lost = session->snapshot();
    // The session goes on working after reconnectAttempt became 1, so the snapshot may already
    // show a later state than failed.
    EXPECT_TRUE(lost.connectionState.is(Kind::failed) ||
                lost.connectionState.is(Kind::connecting) ||
                lost.connectionState.is(Kind::awaitingWelcome));
    auto lostAt = clock->now();
    // The new connection numbers its events from 1 again; they are still heard.
    ASSERT_TRUE(driveUntil(session, [&] { return isRunning(session->snapshot()); }));
    // The first back-off is 1 s. Nothing but driveUntil has moved the clock since lostAt, so the
    // difference is the session's own waiting.
    EXPECT_GE(clock->now() - lostAt, rt::seconds(1));
    EXPECT_EQ(streaming.connectionCount(), 2u);
    EXPECT_EQ(session->snapshot().finalTranscript, "kept");
    // The reconnection counts until a run ends properly.
    EXPECT_EQ(session->snapshot().reconnectAttempt, 1);
    // Text from both connections is joined: "kept" from the lost run and "after" from the new one.
    EXPECT_EQ(stop(session), "kept after");
    EXPECT_EQ(session->snapshot().reconnectAttempt, 0);
}

// A refusal during a reconnection does not end the attempts, unlike one during start: the session
// goes through its three tries and then stays failed.
TEST_F(StreamingSessionTest, ReconnectionGivesUpAfterThreeFailedAttempts) {
    StreamingServer::Script first;
    first.dropOnFirstAudio = true;
    streaming.queueScript(first);
    StreamingServer::Script refused;
    refused.refuseWith = "Access denied: no subscription";
    streaming.setScript(refused);
    // The log sink may be called from the session's threads while the test reads the lines, so
    // both sides take this lock.
    std::mutex linesMutex;
    std::vector<std::string> backOffLines;
    rt::ScopedLogSink sink([&](const rt::Logger::Record& r) {
        std::lock_guard lock(linesMutex);
        if (r.message.rfind("Attempting reconnection", 0) == 0) backOffLines.push_back(r.message);
    });

    auto session = makeSession();
    auto task = rt::Task::detached([session] { session->start(); });
    finish(session, task);
    session->sendAudio(tone(0.5f));
    ASSERT_TRUE(session->waitUntil([](const Snapshot& s) { return s.reconnectAttempt == 1; }));
    auto lostAt = clock->now();
    ASSERT_TRUE(driveUntil(session, [&] {
        auto s = session->snapshot();
        // Four connections are the original one and three reconnections. The count alone is not
        // enough, since the fourth is counted before its refusal has reached the session; hence
        // the check for the failed state.
        return streaming.connectionCount() == 4 &&
               s.reconnectAttempt == Service::maxReconnectAttempts &&
               s.connectionState.is(Kind::failed);
    }));
    rt::waitForTasksToRest();
    EXPECT_GE(clock->now() - lostAt, rt::seconds(7));  // waits of 1, 2 and 4 s
    {
        std::lock_guard lock(linesMutex);
        EXPECT_EQ(backOffLines, (std::vector<std::string>{"Attempting reconnection 1/3 after 1 s",
                                                           "Attempting reconnection 2/3 after 2 s",
                                                           "Attempting reconnection 3/3 after 4 s"}));
    }
    auto s = session->snapshot();
    EXPECT_TRUE(s.connectionState.is(Kind::failed));
    // A hundred more steps give a fourth attempt time to show itself, if one were pending.
    for (int i = 0; i < 100; ++i) step();
    EXPECT_EQ(streaming.connectionCount(), 4u);
    // Ends the session while the objects that its lambdas refer to are still alive.
    session->reset();
}

TEST_F(StreamingSessionTest, RefusalsEndTheAttemptsAtOnce) {
    StreamingServer::Script refused;
    refused.refuseWith = "Access denied: no subscription";
    streaming.setScript(refused);
    // start() has returned the refusal after one connection: no retry was made or is pending.
    EXPECT_EQ(startError(makeSession()), "Connection failed: Access denied: no subscription");
    EXPECT_EQ(streaming.connectionCount(), 1u);
    for (int i = 0; i < 30; ++i) step();  // past the first retry's back-off of 1 s
    EXPECT_EQ(streaming.connectionCount(), 1u);

    // Without a cookie the start has to fail before any connection is made, so the count stays at
    // 1.
    cookie.reset();
    auto session = makeSession();
    EXPECT_EQ(startError(session), "Please sign in to use streaming transcription.");
    EXPECT_EQ(session->snapshot().connectionState,
              StreamingConnectionState::failed("Not authenticated"));
    EXPECT_EQ(streaming.connectionCount(), 1u);
}

// A server that leaves out one answer lets the wait for it run out. Both handshake waits, for the
// welcome and for the start of the run, are checked for their error text, their total time and the
// number of connections made.
TEST_F(StreamingSessionTest, EachHandshakeWaitTimesOutOnTheClockAndIsRetriedFiveTimes) {
    struct Case {
        StreamingServer::Script script;
        std::string error;
    };
    StreamingServer::Script silent;
    silent.welcome = false;
    StreamingServer::Script noRun;
    noRun.runStarted = false;
    const Case cases[] = {{silent, "Connection failed: Welcome timeout after 10s"},
                          {noRun, "Connection failed: Run start timeout after 10s"}};
    // The server counts connections over the whole test, so each case subtracts those made before
    // it.
    std::size_t before = 0;
    everyAttemptConnects = true;
    for (const auto& c : cases) {
        streaming.setScript(c.script);
        // For the silent server the step must not wait for a welcome that will not come; for the
        // other one it must, or slow answers would eat into the waits being measured.
        helloAnswered = c.script.welcome;
        auto started = clock->now();
        EXPECT_EQ(startError(makeSession()), c.error);
        auto elapsed = clock->now() - started;
        // Five waits of 10 s and back-offs of 0.5, 1, 2 and 4 s.
        EXPECT_GE(elapsed, rt::seconds(57.5));
        EXPECT_LT(elapsed, rt::seconds(60));
        EXPECT_EQ(streaming.connectionCount() - before, 5u);
        // A failed start leaves no connection open.
        EXPECT_TRUE(streaming.waitFor([](const auto& all) {
            return std::all_of(all.begin(), all.end(), [](const auto& c) { return c.ended; });
        }));
        before = streaming.connectionCount();
    }
}

// When run_terminated stays away, stop gives up after the model's own limit and still returns the
// finalised text. The two cases have the same rate, so the model name alone makes the difference
// between 10 and 25 s.
TEST_F(StreamingSessionTest, TerminationWaitEndsAtItsTimeOutWithTheTextSoFar) {
    struct Case {
        std::string model;
        int rate;
        double seconds;
    };
    const Case cases[] = {{"cloud/s1", 16000, 10}, {"cloud/q8-large", 16000, 25}};
    for (const auto& c : cases) {
        StreamingServer::Script script;
        script.terminate = false;
        script.afterRunStarted = {final("partial dictation")};
        streaming.setScript(script);
        auto session = makeSession(c.model, c.rate);
        auto task = rt::Task::detached([session] { session->start(); });
        finish(session, task);
        ASSERT_TRUE(
            session->waitUntil([](const Snapshot& s) { return !s.finalTranscript.empty(); }));
        auto stopping = rt::Task::detached([session] { return session->stop(); });
        // The time is read only after the session has entered runStopping, so the measurement
        // covers the termination wait and not the start.
        ASSERT_TRUE(session->waitUntil(
            [](const Snapshot& s) { return s.connectionState.is(Kind::runStopping); }));
        auto started = clock->now();
        EXPECT_EQ(finish(session, stopping), "partial dictation");
        EXPECT_GE(clock->now() - started, rt::seconds(c.seconds));
        EXPECT_LT(clock->now() - started, rt::seconds(c.seconds + 0.5));
        EXPECT_EQ(session->snapshot().stopReason.kind,
                  Service::StopReason::Kind::terminationTimeout);
    }
}

// A reset discards the run: the server hears cancel_run as the last message instead of stop_run.
// The session is finished after that.
TEST_F(StreamingSessionTest, ResetCancelsTheRunBeforeClosingAndRefusesANewStart) {
    auto session = startRunning();
    session->reset();
    ASSERT_TRUE(streaming.waitFor([](const auto& c) { return c.size() == 1 && c[0].ended; }));
    auto c = streaming.connections()[0];
    EXPECT_EQ(c.types().back(), "cancel_run");
    EXPECT_EQ(c.messages.back()["runId"], c.runId);
    auto s = session->snapshot();
    EXPECT_EQ(s.connectionState, StreamingConnectionState::disconnected());
    EXPECT_EQ(s.stopReason.kind, Service::StopReason::Kind::sessionReset);

    // A start after the reset returns without an error, yet it opens no connection. Callers cannot
    // tell from the missing error that a run is under way.
    EXPECT_EQ(startError(session), "no error");
    EXPECT_EQ(streaming.connectionCount(), 1u);
    EXPECT_EQ(stop(session), "");
}

// Feeds the session and a recorder with the same audio and checks that their figures agree. The
// recorder is filled by the test itself, from the buffers it sends and from the session's
// snapshot.
TEST_F(StreamingSessionTest, DiagnosticsOfASessionAreStoredAndExported) {
    StreamingServer::Script script;
    script.beforeTerminated = {final("Hello there")};
    auto session = startRunning(script);
    StreamingDiagnosticsRecorder recorder(
        {"cloud/s1", 16000, "en", "wifi", Service::streamingTerminationTimeout("cloud/s1", 16000)},
        clock);
    recorder.recordEvent("model_resolved", "modelId=cloud/s1");
    for (int i = 0; i < 50; ++i) {
        session->sendAudio(tone(0.25f));
        recorder.recordAudioBuffer(320);
    }
    auto text = stop(session);
    recorder.recordFinalTranscript(static_cast<std::int64_t>(text.size()));
    auto s = session->snapshot();
    recorder.recordPreRunFlushStart(s.preRunBufferPeakChunks);
    recorder.recordPreRunFlushEnd();
    recorder.recordEvent("termination", "reason=" + s.lastTerminationInfo->reason);
    auto report = recorder.makeReport();
    StreamingDiagnostics::saveLast(report, defaults);

    EXPECT_EQ(report.audioDurationMs, 500);  // 50 buffers of 10 ms
    // The left side is the server's count and the right side the recorder's: 50 x 320 = 16000
    // bytes on both.
    EXPECT_EQ(s.lastRunStats->totalAudioBytes, report.counters.totalAudioBytes);
    auto exported = StreamingDiagnostics::lastReportData(true, defaults);
    ASSERT_TRUE(exported);
    auto json = Json::parse(*exported);
    EXPECT_EQ(json["counters"]["finalUpdates"], 1);
    EXPECT_EQ(json["events"].back()["detail"], "reason=user_stop");
    // The limit passed to the recorder for cloud/s1 at 16000 Hz comes back in the exported JSON.
    EXPECT_EQ(json["terminationTimeoutSeconds"], 10.0);
}

// A server that stops reading fills the socket: no call may wait on it past its own time-out.
TEST_F(StreamingSessionTest, AServerThatStopsReadingHoldsNoSendStopOrResetPastItsTimeOut) {
    enum class Call { sendAudio, stop, reset };
    for (auto call : {Call::sendAudio, Call::stop, Call::reset}) {
        SCOPED_TRACE(static_cast<int>(call));
        StreamingServer::Script script;
        script.afterRunStarted = {final("kept")};
        script.stallAfterRunStarted = true;
        auto session = startRunning(script);
        ASSERT_TRUE(
            session->waitUntil([](const Snapshot& s) { return s.finalTranscript == "kept"; }));
        // One frame of 8 MB: more than the client's send buffer (at most 4 MB) and the stalled
        // server's shrunken receive buffer hold, so the first send can never finish, however
        // fast or slow the machine. With frames of a few hundred kilobytes, some still trickled
        // out while the clock moved, and the send waiting at the deadline was a later one.
        auto sender = rt::Task::detached([session, audio = tone(0.25f, 4'000'000)] {
            for (int i = 0; i < 2; ++i) session->sendAudio(audio);
        });
        // Until the send waits on the full socket: making and masking the frame takes a
        // ThreadSanitizer build seconds of processor time, more than 10 s on a shared core.
        ASSERT_TRUE(rt::waitForTasksToRest(std::chrono::seconds(60)));
        // Without this check the rest would prove nothing, because a send that went through at
        // once meets any deadline.
        ASSERT_FALSE(sender.isFinished()) << "the socket never filled";
        // For the expectation that the task is still waiting: one rest is enough, as the clock has
        // not reached the deadline.
        auto finished = [](const auto& task) {
            rt::waitForTasksToRest(std::chrono::seconds(10));
            return task.isFinished();
        };
        // A socket's time-out is seen on its I/O thread, outside the runtime: the caller it
        // wakes may still be on its way when the tasks look at rest. No clock moves meanwhile.
        auto finishes = [](const auto& task) {
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!task.isFinished() && std::chrono::steady_clock::now() < until) {
                rt::waitForTasksToRest(std::chrono::milliseconds(20));
                std::this_thread::yield();
            }
            return task.isFinished();
        };
        switch (call) {
            case Call::sendAudio:
                // Stops half a second short of the deadline, where the send must still wait; the
                // next advance ends half a second beyond it. Together they bound the time-out from
                // both sides.
                clock->advance(Service::sendTimeout - rt::seconds(0.5));
                EXPECT_FALSE(finished(sender));
                clock->advance(rt::seconds(1));
                EXPECT_TRUE(finishes(sender)) << "sendAudio outlived its deadline";
                break;
            case Call::stop: {
                auto stopping = rt::Task::detached([session] { return session->stop(); });
                clock->advance(rt::seconds(10));
                EXPECT_TRUE(finishes(stopping)) << "stop outlived its time-out";
                // The stall is lifted only after stop has returned, so the stop cannot owe its end
                // to a server that reads again.
                server.releaseStall();
                EXPECT_EQ(stopping.value(), "kept");
                break;
            }
            case Call::reset: {
                // The clock is not moved in this case. Both the reset and the blocked sender must
                // therefore end through the reset itself and not through a time-out.
                auto resetting = rt::Task::detached([session] { session->reset(); });
                EXPECT_TRUE(finishes(resetting)) << "reset waited for the sender";
                EXPECT_TRUE(finishes(sender)) << "the sender outlived the reset";
                break;
            }
        }
        // The stalled connection ends (if the stop case has not let it go already), and with it
        // anything still waiting on it.
        if (call != Call::stop) server.releaseStall();
        session->reset();
        // Connections of this round must be over before the next round starts another session on
        // the same server.
        ASSERT_TRUE(streaming.waitFor([](const auto& all) {
            return std::all_of(all.begin(), all.end(), [](const auto& c) { return c.ended; });
        }));
        sender.join();
    }
}

// Text the server finalised is the dictation's, however the run comes to an end.
TEST_F(StreamingSessionTest, StopKeepsTheFinalTextOfARunThatEndsOddly) {
    struct Case {
        const char* name;
        StreamingServer::Script script;
        // Absent where the run's end never reaches the session.
        std::optional<std::string> terminationReason;
    };
    StreamingServer::Script secondWelcome;
    // The final comes after the second welcome, so its arrival also shows that the welcome did not
    // interrupt the run.
    secondWelcome.afterRunStarted = {{{"type", "welcome"},
                                      {"sessionId", "again"},
                                      {"deviceId", "device-1"},
                                      {"resumed", false},
                                      {"protocol", {{"v", 2}, {"supportsEventReplay", false}}}},
                                     final("kept")};
    StreamingServer::Script unknownReason;
    unknownReason.afterRunStarted = {final("kept")};
    // A reason that the client does not know has to be passed on as sent and still ends the wait.
    unknownReason.terminationReason = "maintenance";
    // A fatal error in answer to stop_run ends receiving before the run_terminated behind it.
    StreamingServer::Script fatalOnStop;
    fatalOnStop.afterRunStarted = {final("kept")};
    fatalOnStop.beforeTerminated = {{{"type", "error"},
                                     {"code", "STREAMING_FAILED"},
                                     {"message", "provider gone"},
                                     {"fatal", true},
                                     {"retryable", false}}};
    const Case cases[] = {{"second welcome mid-run", secondWelcome, "user_stop"},
                          {"unknown termination reason", unknownReason, "maintenance"},
                          {"fatal error answering stop_run", fatalOnStop, std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = startRunning(c.script);
        ASSERT_TRUE(
            session->waitUntil([](const Snapshot& s) { return s.finalTranscript == "kept"; }));
        EXPECT_TRUE(isRunning(session->snapshot()));
        // The server answers stop_run at once, so the stop ends while the test clock stands
        // still; a stop that waited for a time-out would wait on that clock for good.
        auto started = clock->now();
        auto stopping = rt::Task::detached([session] { return session->stop(); });
        // Polls in real time, for at least 10 s if the stop hangs, and leaves the clock alone.
        // driveUntil would advance it and so hide a stop that ended by its time-out.
        for (int i = 0; i < 2000 && !stopping.isFinished(); ++i)
            session->waitUntil([&](const Snapshot&) { return stopping.isFinished(); },
                               std::chrono::milliseconds(5));
        EXPECT_TRUE(stopping.isFinished()) << "stop waited for a time-out";
        // The task has finished by now, so finish returns its value without a step; the clock
        // comparison below relies on that.
        EXPECT_EQ(finish(session, stopping), "kept");
        EXPECT_EQ(clock->now(), started);
        auto s = session->snapshot();
        if (c.terminationReason) {
            ASSERT_TRUE(s.lastTerminationInfo);
            EXPECT_EQ(s.lastTerminationInfo->reason, *c.terminationReason);
        } else {
            EXPECT_FALSE(s.lastTerminationInfo);
        }
        // The user asked for the stop, so this stays the reason even if the server ended the run
        // with an error.
        EXPECT_EQ(s.stopReason.kind, Service::StopReason::Kind::userCompleted);
    }
}

TEST_F(StreamingSessionTest, StopDuringAReconnectionThatNeverCompletesKeepsTheTextAndEndsIt) {
    StreamingServer::Script first;
    first.afterRunStarted = {final("kept")};
    first.dropOnFirstAudio = true;
    streaming.queueScript(first);
    StreamingServer::Script held;
    // The server takes the request but does not complete the WebSocket upgrade, so the client
    // stays in its connection attempt.
    held.upgrade = false;
    streaming.setScript(held);

    auto session = makeSession();
    finish(session, rt::Task::detached([session] { session->start(); }));
    ASSERT_TRUE(session->waitUntil([](const Snapshot& s) { return s.finalTranscript == "kept"; }));
    session->sendAudio(tone(0.5f));
    // The reconnection is under way: its connection never opens.
    helloAnswered = false;
    ASSERT_TRUE(driveUntil(session, [&] {
        // Requests are counted on the plain server here, because a connection that is not upgraded
        // does not become a streaming connection. The two are the first connection and the
        // reconnection.
        return server.requestCount() == 2 &&
               session->snapshot().connectionState.is(Kind::awaitingWelcome);
    }));
    auto stopping = rt::Task::detached([session] { return session->stop(); });
    auto stoppedAt = clock->now();
    EXPECT_EQ(finish(session, stopping), "kept");
    // The stop may last as long as the open attempt is allowed to, plus a little for the clock
    // steps, but no further attempt may follow.
    EXPECT_LE(clock->now() - stoppedAt, rt::seconds(Service::connectionTimeoutSeconds + 0.2));

    // Nothing of the session goes on: no further attempt, however long one waits.
    auto attempts = server.requestCount();
    // Sixty seconds of clock time, well beyond the reconnection back-offs of 1, 2 and 4 s.
    for (int i = 0; i < 60; ++i) {
        rt::waitForTasksToRest();
        clock->advance(rt::seconds(1));
    }
    EXPECT_EQ(server.requestCount(), attempts);
    auto state = session->snapshot().connectionState;
    EXPECT_TRUE(state.is(Kind::disconnected) || state.is(Kind::failed)) << state.description();
}

// A server that accepts every run and loses it at the first audio: the session reconnects
// three times in all, not three times after every run that started.
TEST_F(StreamingSessionTest, ReconnectionsStayBoundedAcrossRunsThatNeverEndProperly) {
    StreamingServer::Script flaky;
    flaky.afterRunStarted = {final("kept")};
    flaky.dropOnFirstAudio = true;
    // Set and not queued, so each reconnection meets the same failure again.
    streaming.setScript(flaky);
    auto session = makeSession();
    finish(session, rt::Task::detached([session] { session->start(); }));
    // 60 s of a microphone that keeps sending while the session runs. The server answers
    // every hello and start_run: their answers are let in before the clock moves on.
    for (int i = 0; i < 600; ++i) {
        session->waitUntil(
            [](const Snapshot& s) {
                return !s.connectionState.is(Kind::awaitingWelcome) &&
                       !s.connectionState.is(Kind::runStarting);
            },
            std::chrono::seconds(5));
        if (isRunning(session->snapshot())) {
            session->sendAudio(tone(0.5f));
            // The run is lost only when the drop comes back over the network. Waiting for it keeps
            // the next buffer from going into a run that is already dead.
            session->waitUntil([](const Snapshot& s) { return !isRunning(s); },
                               std::chrono::seconds(5));
        }
        rt::waitForTasksToRest();
        clock->advance(Service::connectionPollInterval);
    }
    rt::waitForTasksToRest();
    // The bound holds only because reaching running does not clear the attempt count. If it did,
    // each lost run would earn three new attempts and the connections would grow with time.
    EXPECT_EQ(streaming.connectionCount(), 1u + Service::maxReconnectAttempts);
    auto s = session->snapshot();
    EXPECT_EQ(s.reconnectAttempt, Service::maxReconnectAttempts);
    EXPECT_TRUE(s.connectionState.is(Kind::failed)) << s.connectionState.description();
    // One "kept" for each of the four runs: the text gathers over reconnections.
    EXPECT_EQ(s.finalTranscript, "kept kept kept kept");
    session->reset();
}

// Tries one code and one that the decoder does not know. It is the fatal flag that ends the start,
// so both must behave alike.
TEST_F(StreamingSessionTest, AFatalErrorOfAnyCodeEndsTheStartAtOnce) {
    for (const char* code : {"STREAMING_FAILED", "QUOTA_EXCEEDED"}) {
        SCOPED_TRACE(code);
        StreamingServer::Script refused;
        // No welcome is sent, so the error is the first answer to hello and meets the session in
        // the middle of its handshake.
        refused.welcome = false;
        refused.afterHello = {{{"type", "error"},
                               {"code", code},
                               {"message", "Quota exceeded"},
                               {"fatal", true},
                               {"retryable", false}}};
        streaming.setScript(refused);
        helloAnswered = false;
        auto before = streaming.connectionCount();
        auto started = clock->now();
        auto session = makeSession();
        // Written out here and not left to startError, because the test has to wait for the
        // refusal before finish begins to move the clock.
        auto starting = rt::Task::detached([session] {
            try {
                session->start();
                return std::string("no error");
            } catch (const rt::Error& e) {
                return e.description();
            }
        });
        // The refusal is let in before the clock moves on.
        session->waitUntil([](const Snapshot& s) { return s.connectionState.is(Kind::failed); },
                           std::chrono::seconds(5));
        EXPECT_EQ(finish(session, starting), "Connection failed: Quota exceeded");
        // One connection and less than a second on the clock: neither a retry nor the 10 s wait
        // for the welcome took place.
        EXPECT_EQ(streaming.connectionCount() - before, 1u);
        EXPECT_LT(clock->now() - started, rt::seconds(1));
        EXPECT_TRUE(session->snapshot().connectionState.is(Kind::failed));
    }
}

// Counts the threads of this process. On Linux, /proc/self/task has one entry for each of them.
std::size_t threadCount() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

// Dictations that fail to start while the server is down leave nothing running: no
// reconnection, no connection attempt and no thread, however much time passes.
TEST_F(StreamingSessionTest, FailedStartsWithTheServerDownLeaveNothingRunning) {
    // Started only to obtain a local address and then stopped, so that nothing listens there and
    // connections are refused.
    devserver::ReferenceServer reference;
    reference.start();
    auto down = platform::URL::parse(reference.url());
    reference.stop();

    std::vector<std::shared_ptr<Service>> sessions;
    // Kept for the whole test, so that attempts made long after a failed start are still observed.
    std::vector<rt::Subscription> observations;
    auto attempts = std::make_shared<std::atomic<int>>(0);
    auto failDictation = [&] {
        auto session = makeSession("cloud/s1", 16000, down);
        observations.push_back(
            session->observe([attempts, last = std::optional<Kind>()](const Snapshot& s) mutable {
                auto kind = s.connectionState.kind;
                if (kind == Kind::connecting && last != kind) ++*attempts;
                last = kind;
            }));
        auto start = rt::Task::detached([session] {
            try {
                session->start();
            } catch (const std::exception&) {
            }
        });
        // A stopped server refuses at once; whatever retries the start makes run on the clock.
        for (int i = 0; i < 200 && !start.isFinished(); ++i) {
            rt::waitForTasksToRest();
            clock->advance(rt::seconds(0.5));
        }
        ASSERT_TRUE(start.isFinished());
        auto s = session->snapshot();
        EXPECT_FALSE(s.isConnected);
        EXPECT_TRUE(s.connectionState.is(Kind::failed) || s.connectionState.is(Kind::disconnected))
            << s.connectionState.description();
        sessions.push_back(session);  // kept, as a dictation keeps its session until reset
    };
    failDictation();
    rt::waitForTasksToRest();
    // The first dictation sets the measure for attempts. Threads are counted after it as well, so
    // that those created once on first use are not mistaken for growth.
    const int firstAttempts = attempts->load();
    const auto threads = threadCount();
    for (int i = 0; i < 4; ++i) failDictation();
    // Three minutes later.
    for (int i = 0; i < 180; ++i) {
        rt::waitForTasksToRest();
        clock->advance(rt::seconds(1));
    }
    rt::waitForTasksToRest();
    // Four more dictations should make as many attempts each as the first, five times as many in
    // total. One late reconnection would break the equality.
    EXPECT_EQ(attempts->load(), 5 * firstAttempts) << "connection attempts went on by themselves";
    // Two extra threads are tolerated; one left behind by each of the four dictations would exceed
    // that.
    EXPECT_LE(threadCount(), threads + 2) << "threads grew with each failed dictation";
    // Reconnection belongs to runs that were lost. A start that failed must not count as one.
    for (const auto& session : sessions) EXPECT_EQ(session->snapshot().reconnectAttempt, 0);
}

TEST(StreamingConfigurationTest, LanguageCodesAndTranslationRule) {
    EXPECT_EQ(Service::normalizedLanguageCode("en_US"), "en");
    EXPECT_EQ(Service::normalizedLanguageCode("  PT-br \n"), "pt");
    // The region is cut off first, then od is replaced by or.
    EXPECT_EQ(Service::normalizedLanguageCode("od-IN"), "or");
    EXPECT_EQ(Service::normalizedLanguageCode("AUTO"), "auto");
    // Languages are compared without their region, so de-DE to de is no translation. With auto the
    // spoken language is open, so a target always applies; a target of "unknown" is none.
    EXPECT_FALSE(Service::shouldTranslate("de-DE", "de"));
    EXPECT_TRUE(Service::shouldTranslate("en", "de"));
    EXPECT_TRUE(Service::shouldTranslate("auto", "de"));
    EXPECT_FALSE(Service::shouldTranslate("en", "unknown"));
    EXPECT_EQ(Service::modelShortName("cloud/s1"), "s1");
    EXPECT_EQ(Service::modelShortName("s1/"), "s1");
    EXPECT_EQ(Service::modelShortName("plain"), "plain");
    // A rate of 24000 Hz is enough for the long limit, whatever the model. Below it the name
    // decides, and at 23999 only x-q7-ultra gets 25 s, while the bare q7 stays at 10.
    EXPECT_EQ(Service::streamingTerminationTimeout("m", 24000), 25);
    EXPECT_EQ(Service::streamingTerminationTimeout("x-q7-ultra", 23999), 25);
    EXPECT_EQ(Service::streamingTerminationTimeout("q7", 16000), 10);
}

TEST(StreamingConfigurationTest, SettingsAndStoresGiveTheConfigurePayload) {
    auto defaults = std::make_shared<rt::InMemoryPreferenceStore>();
    auto modeId = rt::Uuid::random();
    Service::CustomMode mode{"Be brief", {{"k8s", "Kubernetes"}}, "fr", std::nullopt};
    Service::Environment env;
    env.defaults = defaults;
    env.deviceId = "d";
    // Captures the mode by reference, so the change to mode.translateTo near the end takes effect
    // at the next lookup, without a new session.
    env.fetchMode = [&](const rt::Uuid& id) -> std::optional<Service::CustomMode> {
        if (id == modeId) return mode;
        return std::nullopt;
    };
    env.vocabularyEntries = [] {
        std::vector<ClientMessage::VocabularyEntry> entries;
        // Every fifteenth entry, from 0 to 135, has an input of 51 characters: ten entries that
        // must be left out. The remaining 140 exceed the limit of 100 and are cut to it.
        for (int i = 0; i < 150; ++i)
            entries.push_back(
                {i % 15 == 0 ? std::string(51, 'x') : "w" + std::to_string(i),
                 i == 1 ? std::optional<std::string>("") : std::optional<std::string>("W")});
        return entries;
    };
    auto session = Service::make("cloud/s1", 16000, "fr_FR", env);

    defaults->set("translateTo", std::string("de"));
    defaults->set("selectedLanguage", std::string("de-DE"));
    // The settings are read at each call, so the same session gives different targets as they
    // change. Here the chosen language already is the target.
    EXPECT_EQ(session->resolveTranslateTarget(), std::nullopt);
    defaults->set("selectedLanguage", std::string("en"));
    EXPECT_EQ(session->resolveTranslateTarget(), "de");
    defaults->set("selectedLanguage", std::string("de"));
    // Detection overrides the selected language. The speech may be in another one, so the target
    // de applies although de is also selected.
    defaults->set("autoDetectLanguage", true);
    EXPECT_EQ(session->resolveTranslateTarget(), "de");

    defaults->set("sarvamOutputStyle", std::string("codemix"));
    EXPECT_EQ(session->resolveSarvamOutputStyle(), "codemix");
    // A style outside the known set falls back to transcribe and is not passed on.
    defaults->set("sarvamOutputStyle", std::string("shouting"));
    EXPECT_EQ(session->resolveSarvamOutputStyle(), "transcribe");

    auto vocabulary = session->configureVocabularyWithReplacements();
    ASSERT_EQ(vocabulary.size(), 100u);
    // Entry 0 was too long, so the list begins with w1.
    EXPECT_EQ(vocabulary[0].input, "w1");
    EXPECT_FALSE(vocabulary[0].replacement);  // an empty replacement is left out
    EXPECT_EQ(vocabulary[1].replacement, "W");

    // A custom mode translating to the session's own language: no target, global one ignored.
    defaults->set("selectedMode", modeId.uuidString());
    auto payload = session->configurationPayload();
    // Just before, the global settings still gave de. The empty string therefore shows that the
    // mode's own fr was used, and dropped for matching fr_FR.
    EXPECT_EQ(payload.translateTo, "");
    EXPECT_EQ(payload.modeInstructions, "Be brief");
    EXPECT_EQ(payload.modeVocabulary, mode.vocabulary);
    // An empty target in the mode means no translation and does not fall back to the global one.
    mode.translateTo = "";
    EXPECT_EQ(session->resolveTranslateTarget(), std::nullopt);
}

TEST(StreamingConfigurationTest, SamplesBecomeClampedLittleEndianInt16) {
    const float samples[] = {1.5f, -1.5f, 0.5f, std::numeric_limits<float>::quiet_NaN(),
                             -std::numeric_limits<float>::infinity()};
    auto bytes = Service::int16PCMData(samples, 5);
    ASSERT_EQ(bytes.size(), 10u);
    auto at = [&](int i) {
        // Puts the low byte first. The casts to an unsigned type matter: a char may be signed, and
        // a negative low byte would fill the upper bits with ones before the two are joined.
        return static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                         (static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8));
    };
    EXPECT_EQ(at(0), 32767);
    // The scale is 32767 in both directions, so -1.0 gives -32767 and the value -32768 is not
    // produced by clamping.
    EXPECT_EQ(at(1), -32767);
    // 0.5 x 32767 = 16383.5, and the fraction is cut off, not rounded.
    EXPECT_EQ(at(2), 16383);
    // NaN compares false with every bound, so clamping alone would not catch it; it has to come
    // out as silence.
    EXPECT_EQ(at(3), 0);
    EXPECT_EQ(at(4), -32767);
}

TEST(StreamingConfigurationTest, TheCookieNeverTravelsInTheClear) {
    Service::Environment env;
    env.deviceId = "dev";
    auto session = Service::make("m", 16000, "en", env);
    auto url = [&](const char* base) {
        auto u = session->endpointURL(*platform::URL::parse(base), 16000);
        return u ? u->absoluteString() : std::string("none");
    };
    // The scheme becomes wss, host and port are kept, and the path of the base address is
    // replaced, not extended.
    EXPECT_EQ(url("https://api.example.com:8443/base/path"),
              "wss://api.example.com:8443/api/transcribe/"
              "stream?sample_rate=16000&model=m&language=en&device_id=dev");
    EXPECT_EQ(url("http://127.0.0.1:9000"),
              "ws://127.0.0.1:9000/api/transcribe/"
              "stream?sample_rate=16000&model=m&language=en&device_id=dev");
    // Unencrypted http is accepted for the loopback address above, where nothing leaves the
    // machine. For another host no URL is made at all, so no connection can carry the cookie
    // there.
    EXPECT_EQ(url("http://api.example.com"), "none");
}

}  // namespace
}  // namespace velto
