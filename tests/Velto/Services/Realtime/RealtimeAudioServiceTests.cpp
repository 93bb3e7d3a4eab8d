/*
 * Checks how the audio service starts and stops an engine, carries its events to the caller's
 * stream and passes the caller's operations back to the engine. No device or real time is
 * involved: a harness gives the service a scripted engine, a test clock and failures that can be
 * set. Events travel from the engine's sink through the service into the stream that start
 * returned, while operations travel the other way into a log of strings. A stream is drained only
 * after a stop or a second start has finished it, because draining reads until the end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Velto/Services/Realtime/RealtimeAudioService.h"
#include "Velto/Services/Realtime/RealtimeClients.h"
#include "runtime/Clock.h"

namespace velto {
namespace {

using Event = RealtimeAudioEvent;
using ErrorKind = RealtimeAudioClientError::Kind;

// An engine the test drives: it records the calls and emits what the test asks for through
// the sink it was made with.
struct ScriptedEngine : RealtimeAudioEngineControl {
    RealtimeAudioEventSink sink;
    std::mutex mutex;
    std::vector<std::string> calls;
    // Atomic because emit reads it without taking the mutex, possibly on another thread than the
    // one that stops the engine.
    std::atomic<bool> stopped{false};

    void record(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    // Returns a copy made under the lock, so a test can compare it while other threads may still
    // record.
    std::vector<std::string> recorded() {
        std::lock_guard lock(mutex);
        return calls;
    }
    void emit(Event e) {
        if (!stopped) sink(std::move(e));
    }
    void stop() override {
        stopped = true;
        record("stop");
    }
    void enqueueAssistantAudio(const std::string& pcm, std::optional<std::string> itemId,
                               std::optional<std::string> responseId) override {
        // Throws before recording, so a refused chunk leaves no trace in the log.
        if (pcm.size() % 2) throw RealtimeAudioClientError(ErrorKind::invalidAssistantAudioChunk);
        // The log holds the size in bytes and "-" for an absent id: four bytes with both ids give
        // "enqueue 4 item resp", two bytes with none give "enqueue 2 - -".
        record("enqueue " + std::to_string(pcm.size()) + " " + itemId.value_or("-") + " " +
               responseId.value_or("-"));
    }
    void markAssistantResponseFinished() override { record("finished"); }
    void stopAssistantPlayback() override { record("stopPlayback"); }
    void beginUserTurn() override { record("begin"); }
    void endUserTurn() override { record("end"); }
};

// Owns what the service depends on. The callbacks capture this harness by pointer, so it must stay
// where it was built and outlive any use of the service. They read the fields when called, which
// lets a test set a failure after construction, as long as it does so before start.
struct Harness {
    std::shared_ptr<rt::TestClock> clock = std::make_shared<rt::TestClock>();
    bool permitted = true;
    std::optional<RealtimeAudioClientError> routeError;
    std::optional<RealtimeAudioClientError> engineError;
    std::vector<std::shared_ptr<ScriptedEngine>> engines;
    // Declared last, so the harness lets go of the service first, while the fields its callbacks
    // point to still exist.
    std::shared_ptr<RealtimeAudioService> service;

    Harness() {
        service = RealtimeAudioService::make({
            .requestMicrophoneAccess = [this] { return permitted; },
            .resolveRoute =
                [this] {
                    if (routeError) throw *routeError;
                    return RealtimeAudioRoute{.inputName = "Mic", .outputName = "Speaker"};
                },
            .makeEngine =
                [this](const RealtimeAudioRoute&, RealtimeAudioEventSink sink)
                -> std::unique_ptr<RealtimeAudioEngineControl> {
                // Throws before an engine is added, so a failed start leaves the list of engines
                // empty.
                if (engineError) throw *engineError;
                auto engine = std::make_shared<ScriptedEngine>();
                engine->sink = std::move(sink);
                // Engines are kept in the order they were made: index 0 belongs to the first
                // successful start, index 1 to the second.
                engines.push_back(engine);
                // The service owns a proxy; the test keeps the engine to drive it.
                struct Proxy : RealtimeAudioEngineControl {
                    // Shared with the harness, so the engine and its log can still be inspected
                    // after the service has destroyed the proxy.
                    std::shared_ptr<ScriptedEngine> e;
                    void stop() override { e->stop(); }
                    void enqueueAssistantAudio(const std::string& pcm,
                                               std::optional<std::string> item,
                                               std::optional<std::string> response) override {
                        e->enqueueAssistantAudio(pcm, std::move(item), std::move(response));
                    }
                    void markAssistantResponseFinished() override {
                        e->markAssistantResponseFinished();
                    }
                    void stopAssistantPlayback() override { e->stopAssistantPlayback(); }
                    void beginUserTurn() override { e->beginUserTurn(); }
                    void endUserTurn() override { e->endUserTurn(); }
                };
                auto proxy = std::make_unique<Proxy>();
                proxy->e = engine;
                return proxy;
            },
            .clock = clock,
        });
    }
};

// Collects events until next returns nothing. The stream must already be finished, or the loop
// would go on waiting for more.
std::vector<Event> drain(const rt::AsyncStream<Event>& stream) {
    std::vector<Event> out;
    while (auto e = stream.next()) out.push_back(std::move(*e));
    return out;
}

TEST(RealtimeAudioService, DeliversEngineEventsInOrderUntilStop) {
    Harness h;
    auto stream = h.service->start();
    ASSERT_EQ(h.engines.size(), 1u);
    auto engine = h.engines[0];
    engine->emit(Event::speechWindowOpened{false});
    engine->emit(Event::outboundAudio{"ab"});
    engine->emit(Event::speechWindowClosed{});
    h.service->stop();
    // Calls the sink directly because emit would drop the event itself once the engine is stopped;
    // this way it is the service that has to refuse it.
    engine->sink(Event::outboundAudio{"late"});  // after stop: dropped
    EXPECT_EQ(drain(stream), (std::vector<Event>{Event::speechWindowOpened{false},
                                                 Event::outboundAudio{"ab"},
                                                 Event::speechWindowClosed{}}));
    EXPECT_EQ(engine->recorded(), std::vector<std::string>{"stop"});
    EXPECT_FALSE(h.service->isRunning());
}

// Frames emitted from the capture thread while the caller's thread opens and closes turns
// reach the stream exactly in the order the engine emitted them: nothing between the engine
// and the stream may reorder (as one task per event would).
TEST(RealtimeAudioService, KeepsTheEngineOrderAcrossThreads) {
    Harness h;
    auto stream = h.service->start();
    auto engine = h.engines[0];
    std::mutex emitOrder;  // the engine's own lock: emission order is well defined
    std::vector<Event> emitted;
    auto emitLocked = [&](Event e) {
        // One lock covers both the noting and the emitting. Were it released between them, the
        // other thread could emit first and the expected order would no longer be the real one.
        std::lock_guard lock(emitOrder);
        emitted.push_back(e);
        engine->emit(std::move(e));
    };
    // 2000 frames here and 400 window events from the loop below make 2400 events competing for
    // the same stream.
    std::thread capture([&] {
        for (int i = 0; i < 2000; ++i) emitLocked(Event::outboundAudio{std::to_string(i)});
    });
    for (int i = 0; i < 200; ++i) {
        emitLocked(Event::speechWindowOpened{false});
        emitLocked(Event::speechWindowClosed{});
    }
    // Join before stopping: an event emitted after the stop would be dropped yet still stand in
    // the expected list.
    capture.join();
    h.service->stop();
    auto received = drain(stream);
    // Duration updates come from the service's clock and not from the engine, so they have no
    // counterpart in the expected list.
    std::erase_if(received, [](const Event& e) {
        return std::holds_alternative<Event::durationUpdated>(e.value);
    });
    EXPECT_EQ(received, emitted);
}

TEST(RealtimeAudioService, SecondStartFinishesTheFirstStreamAndEngine) {
    Harness h;
    auto first = h.service->start();
    auto second = h.service->start();
    ASSERT_EQ(h.engines.size(), 2u);
    EXPECT_TRUE(h.engines[0]->stopped);
    EXPECT_FALSE(h.engines[1]->stopped);
    EXPECT_TRUE(drain(first).empty());  // finished, not hanging
    // The replacement engine must feed the second stream, even though the first was stopped during
    // the same start.
    h.engines[1]->emit(Event::levels{{0.5}});
    h.service->stop();
    EXPECT_EQ(drain(second), std::vector<Event>{Event::levels{{0.5}}});
}

TEST(RealtimeAudioService, StartFailuresLeaveNothingRunning) {
    struct Case {
        const char* name;
        bool permitted;
        std::optional<RealtimeAudioClientError> routeError, engineError;
        RealtimeAudioClientError expected;
    };
    RealtimeAudioClientError noRoute(ErrorKind::unsupportedDeviceConfiguration,
                                     "Realtime mode could not find an active output device.");
    RealtimeAudioClientError broken(ErrorKind::audioEngineFailure, "broken");
    Case cases[] = {
        {"permission", false, {}, {}, RealtimeAudioClientError(ErrorKind::permissionDenied)},
        {"route", true, noRoute, {}, noRoute},
        {"engine", true, {}, broken, broken},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh harness for each case, so no failure set for one carries over to the next.
        Harness h;
        h.permitted = c.permitted;
        h.routeError = c.routeError;
        h.engineError = c.engineError;
        try {
            h.service->start();
            ADD_FAILURE() << "start succeeded";
        } catch (const RealtimeAudioClientError& e) {
            EXPECT_EQ(e, c.expected);
            // The text is compared as well as the error, so the message a user would read is
            // checked too.
            EXPECT_EQ(e.description(), c.expected.description());
        }
        // Permission and route fail before an engine is asked for, and the engine case throws
        // while it is being made.
        EXPECT_TRUE(h.engines.empty());
        EXPECT_FALSE(h.service->isRunning());
        h.clock->advance(std::chrono::seconds(1));  // no tick runs
        // Stopping after a failed start must do no harm.
        h.service->stop();
    }
    EXPECT_EQ(RealtimeAudioClientError(ErrorKind::permissionDenied).description(),
              "Microphone access denied. Please grant permission in System Settings.");
}

TEST(RealtimeAudioService, TicksTheDurationOnTheClock) {
    Harness h;
    auto stream = h.service->start();
    // One millisecond short of the first tick, so the level emitted next comes ahead of any
    // duration. The following 1 ms reaches 100 ms and gives 0.1, the next 100 ms gives 0.2, and
    // the 500 ms after the stop give nothing: three events in all.
    h.clock->advance(std::chrono::milliseconds(99));
    h.engines[0]->emit(Event::levels{{0.08}});
    h.clock->advance(std::chrono::milliseconds(1));
    h.clock->advance(std::chrono::milliseconds(100));
    h.service->stop();
    h.clock->advance(std::chrono::milliseconds(500));
    auto events = drain(stream);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], Event{Event::levels{{0.08}}});
    EXPECT_NEAR(std::get<Event::durationUpdated>(events[1].value).value, 0.1, 1e-9);
    EXPECT_NEAR(std::get<Event::durationUpdated>(events[2].value).value, 0.2, 1e-9);
}

TEST(RealtimeAudioService, ForwardsOperationsOnlyWhileRunning) {
    Harness h;
    auto client = RealtimeAudioClient::over(h.service);
    // Idle: every operation returns at once without error.
    client.beginUserTurn();
    client.endUserTurn();
    // Three bytes would be refused by a running engine; with none running, the chunk is not
    // checked at all.
    client.enqueueAssistantAudio("abc", std::nullopt, std::nullopt);
    client.markAssistantResponseFinished();
    client.stopAssistantPlayback();
    client.stop();

    auto stream = client.start();
    // The idle calls above, stop included, made no engine, so the first one belongs to the start
    // just before.
    auto engine = h.engines.at(0);
    client.beginUserTurn();
    client.enqueueAssistantAudio("abcd", "item", "resp");
    client.enqueueAssistantAudio("ab", std::nullopt, std::nullopt);
    // The engine's exception must reach the caller through the proxy and the service. It does not
    // end the session: the operations after it are still recorded.
    EXPECT_THROW(client.enqueueAssistantAudio("abc", "item", std::nullopt),
                 RealtimeAudioClientError);
    client.markAssistantResponseFinished();
    client.stopAssistantPlayback();
    client.endUserTurn();
    client.stop();
    client.beginUserTurn();  // after stop: nothing reaches the engine
    EXPECT_EQ(engine->recorded(),
              (std::vector<std::string>{"begin", "enqueue 4 item resp", "enqueue 2 - -",
                                        "finished", "stopPlayback", "end", "stop"}));
}

TEST(RealtimeAudioClient, TestValueIsInert) {
    auto client = RealtimeAudioClient::testValue();
    auto stream = client.start();
    // The stream is already finished and empty, so next returns at once.
    EXPECT_FALSE(stream.next().has_value());
    // An odd size raises no error here either, since no engine checks it.
    client.enqueueAssistantAudio("abc", std::nullopt, std::nullopt);
    client.stop();
}

}  // namespace
}  // namespace velto
