#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Velto/Services/Realtime/RealtimeAudioEngine.h"
#include "Velto/Services/Realtime/RealtimeAudioService.h"
#include "runtime/Clock.h"
#include "tests/Velto/Services/Realtime/EchoPathSimulation.h"
#include "tests/support/LogCapture.h"
#include "tests/platform/audio/AudioTestSupport.h"
#include "tests/support/PulseLoopback.h"

namespace velto {
namespace {

using namespace std::chrono_literals;
using Event = RealtimeAudioEvent;
using Progress = RealtimePlaybackProgress;
constexpr std::size_t kBlock = RealtimeAudioEngine::kBlockFrames;

// What the engine emitted, in order. The engine calls the sink under its lock, one call at a
// time, so the vector's order is the emission order.
struct Recorder {
    std::mutex mutex;
    std::vector<Event> events;
    RealtimeAudioEventSink sink() {
        return [this](Event e) {
            std::lock_guard lock(mutex);
            events.push_back(std::move(e));
        };
    }
    std::vector<Event> take() {
        std::lock_guard lock(mutex);
        return std::exchange(events, {});
    }
};

// A microphone block whose samples all carry `value`; its encoded frame tells which it was.
std::vector<float> block(float value) { return std::vector<float>(kBlock, value); }
std::int16_t frameValue(const std::string& frame) {
    return static_cast<std::int16_t>(static_cast<std::uint8_t>(frame[0]) |
                                     (static_cast<std::uint8_t>(frame[1]) << 8));
}

std::string pcmTone(std::size_t samples, double amplitude, double hz, std::size_t offset = 0) {
    std::string out;
    for (std::size_t i = 0; i < samples; ++i) {
        double s = amplitude * std::sin(2 * std::numbers::pi * hz * double(i + offset) / 24000.0);
        auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(s * 32767));
        out.push_back(static_cast<char>(v & 0xff));
        out.push_back(static_cast<char>(v >> 8));
    }
    return out;
}

// A detached engine on the test clock, fed block by block, 10 ms apart.
struct DetachedHarness {
    std::shared_ptr<rt::TestClock> clock = std::make_shared<rt::TestClock>();
    Recorder recorder;
    std::unique_ptr<RealtimeAudioEngine> engine =
        RealtimeAudioEngine::detached(recorder.sink(), {.clock = clock});

    rt::Duration interval = 10ms;
    void capture(float value) {
        clock->advance(interval);
        engine->processCapturedSamples(block(value));
    }
    void render(std::size_t blocks = 1) {
        for (std::size_t i = 0; i < blocks; ++i) {
            std::vector<float> out(kBlock, 0.0f);
            engine->renderPlayback(out);
        }
    }
    // The events without levels (which follow their own clock).
    std::vector<Event> takeWithoutLevels() {
        auto events = recorder.take();
        std::erase_if(events, [](const Event& e) { return std::holds_alternative<Event::levels>(e.value); });
        return events;
    }
};

TEST(RealtimeAudioEngine, LimitsLevelsToThirtyASecond) {
    DetachedHarness h;
    auto levelCount = [&] {
        auto events = h.recorder.take();
        return std::count_if(events.begin(), events.end(),
                             [](const Event& e) { return std::holds_alternative<Event::levels>(e.value); });
    };
    h.capture(0.001f);  // the first buffer always reports
    EXPECT_EQ(levelCount(), 1);
    h.capture(0.001f);  // 10 ms later: not yet
    h.capture(0.001f);  // 20 ms
    EXPECT_EQ(levelCount(), 0);
    h.clock->advance(14ms);
    h.engine->processCapturedSamples(block(0.001f));  // 34 ms
    EXPECT_EQ(levelCount(), 1);
    // An enqueued chunk lays the meter flat at once.
    h.engine->enqueueAssistantAudio(pcmTone(240, 0.1, 440), "a", std::nullopt);
    auto events = h.recorder.take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], Event{Event::levels{std::vector<double>(50, double(0.08f))}});
}

// Two turns of speech: every block from each turn's pre-roll to its closing block leaves in
// capture order, exactly once, between the turn's opened and closed events.
TEST(RealtimeAudioEngine, SendsEveryFrameOfATurnInOrder) {
    DetachedHarness h;
    h.interval = 11ms;  // 0.35 s fall between two blocks: the 32nd of the window closes it
    std::vector<float> values;
    auto feed = [&](int count, float base) {
        for (int i = 0; i < count; ++i) {
            float v = base + 0.00005f * static_cast<float>(values.size());  // distinct as PCM
            values.push_back(v);
            h.capture(v);
        }
    };
    for (int turn = 0; turn < 2; ++turn) {
        feed(4, 0.0f);    // quiet
        feed(10, 0.2f);   // speech: opens on its third block
        feed(40, 0.0f);   // quiet: closes after 0.35 s
    }
    auto events = h.takeWithoutLevels();
    std::vector<std::string> shape;
    std::vector<std::int16_t> sent;
    for (const auto& e : events) {
        if (auto* f = std::get_if<Event::outboundAudio>(&e.value)) {
            sent.push_back(frameValue(f->value));
            if (shape.empty() || shape.back() != "audio") shape.push_back("audio");
        } else if (std::holds_alternative<Event::speechWindowOpened>(e.value)) {
            shape.push_back("opened");
        } else if (std::holds_alternative<Event::speechWindowClosed>(e.value)) {
            shape.push_back("closed");
        } else {
            ADD_FAILURE() << "unexpected event";
        }
    }
    EXPECT_EQ(shape, (std::vector<std::string>{"opened", "audio", "closed", "opened", "audio", "closed"}));
    // Each turn sends as pre-roll up to eleven blocks captured before its opening one (all
    // four quiet blocks and the first speech in the first turn, the tail of the first turn's
    // silence in the second), then everything until the closing block, the first quiet one at
    // least 0.35 s after the opening.
    std::vector<std::int16_t> expected;
    for (int turn = 0, firstUnsent = 0; turn < 2; ++turn) {
        int opening = turn * 54 + 6;
        int closing = opening + 32;
        for (int i = std::max(firstUnsent, opening - 11); i <= closing; ++i)
            expected.push_back(static_cast<std::int16_t>(values[static_cast<std::size_t>(i)] * 32767.0f));
        firstUnsent = closing + 1;
    }
    EXPECT_EQ(sent, expected);
}

TEST(RealtimeAudioEngine, BargesInOverTheAssistant) {
    DetachedHarness h;
    // 0.2 s of the assistant at RMS about 0.035: the barge-in threshold is about 0.064.
    h.engine->enqueueAssistantAudio(pcmTone(2400, 0.05, 440), "a", "r");
    h.engine->enqueueAssistantAudio(pcmTone(2400, 0.05, 440, 2400), "a", "r");
    h.render(10);  // the first chunk plays to its end
    h.recorder.take();
    h.capture(0.1f);
    h.capture(0.1f);
    h.capture(0.1f);
    h.capture(0.1f);
    EXPECT_TRUE(h.takeWithoutLevels().empty());  // four are not enough over the assistant
    h.capture(0.1f);
    auto events = h.takeWithoutLevels();
    ASSERT_EQ(events.size(), 7u);
    Event finished = Event::playbackFinished{Progress{"a", "r", 100}};
    EXPECT_EQ(events[0], finished);
    EXPECT_EQ(events[1], Event{Event::speechWindowOpened{true}});
    for (std::size_t i = 2; i < 7; ++i) EXPECT_TRUE(std::holds_alternative<Event::outboundAudio>(events[i].value));
    // The rest of the assistant's audio is gone; the user can now open turns by hand.
    std::vector<float> out(kBlock, 0.0f);
    h.engine->renderPlayback(out);
    EXPECT_EQ(out, std::vector<float>(kBlock, 0.0f));
}

// A reply in syllables (150 ms of tone, 100 ms of silence), played block by block; the microphone
// hears its echo 30 ms later at half its level, and `cancelled(heard, block)` of it is left after
// the canceller, except in the blocks `muted` names, which are digital silence. True once the
// assistant was interrupted.
bool playReplyThroughARoom(DetachedHarness& h, double seconds, const std::function<float(float, int)>& cancelled,
                           const std::function<bool(int)>& muted = {}) {
    std::string reply;
    for (double at = 0; at < seconds; at += 0.25) reply += pcmTone(3600, 0.2, 440) + std::string(4800, '\0');
    h.engine->enqueueAssistantAudio(reply, "item", "response");
    std::deque<float> played(3, 0.0f);
    bool interrupted = false;
    for (int n = 0; n < static_cast<int>(seconds * 100); ++n) {
        std::vector<float> out(kBlock, 0.0f);
        h.engine->renderPlayback(out);
        const float rms = rootMeanSquare(out);
        h.engine->notePlayedBlock(std::span<const float>(out));
        played.push_back(rms);
        const float heard = std::max(0.5f * played.front(), 0.001f);
        played.pop_front();
        h.clock->advance(h.interval);
        if (muted && muted(n))
            h.engine->processCapturedSamples(block(0.0f), 0.0f);
        else
            h.engine->processCapturedSamples(block(cancelled(heard, n)), heard);
        for (const auto& e : h.takeWithoutLevels())
            if (const auto* opened = std::get_if<Event::speechWindowOpened>(&e.value); opened && opened->interruptedAssistant)
                interrupted = true;
    }
    return interrupted;
}

// The user interrupts a reply; before the next, the echo's path moves and the canceller, told the
// delay it had, lets the echo through until the delay is measured anew. After a barge-in the
// residual echo is learnt again, so that echo is not taken for the user (a cut at the start of
// every reply followed until the delay was found again).
TEST(RealtimeAudioEngine, AfterABargeInAnEchoTheCancellerLetsThroughInterruptsNothing) {
    DetachedHarness h;
    auto converged = [](float heard, int) { return 0.01f * heard + 0.0005f; };
    EXPECT_FALSE(playReplyThroughARoom(h, 5, converged));
    for (int i = 0; i < 5; ++i) {
        h.clock->advance(h.interval);
        h.engine->processCapturedSamples(block(0.1f), 0.15f);
    }
    EXPECT_TRUE(std::ranges::any_of(h.takeWithoutLevels(), [](const Event& e) {
        return e == Event{Event::speechWindowOpened{true}};
    }));
    for (int i = 0; i < 50; ++i) h.capture(0.001f);  // the user stops; the turn closes
    h.recorder.take();
    EXPECT_FALSE(playReplyThroughARoom(h, 3, [](float heard, int) { return heard; }));
}

// A person mutes the microphone for 2 s while the assistant speaks. Shown that silence against the
// assistant's voice, the canceller drifts off the echo, and lets it through for a while once the
// microphone sounds again. None of that is the user: the reply plays on. (Before, the residual
// learnt from the silence stood far under that echo, and the reply was cut as the microphone
// came back.)
TEST(RealtimeAudioEngine, AMicrophoneMutedWhileTheAssistantSpeaksCutsNothingAsItComesBack) {
    DetachedHarness h;
    auto muted = [](int n) { return n >= 300 && n < 500; };
    auto canceller = [](float heard, int n) {
        const bool drifted = n >= 500 && n < 560;
        return drifted ? 0.3f * heard : 0.01f * heard + 0.0005f;
    };
    EXPECT_FALSE(playReplyThroughARoom(h, 8, canceller, muted));
}

// The echo's delay, measured block by block, flits between neighbouring blocks (here the echo itself
// moves between 5 and 6 blocks late every 4 s): the log tells the delay once, and again only when
// it moves further (to 20 blocks). (Before, every flit was a line: 115 in 45 minutes.)
TEST(RealtimeAudioEngine, LogsTheEchoDelayWhenItMovesMoreThanABlock) {
    velto::testing::LogCapture logs;
    DetachedHarness h;
    std::mt19937 random(3);
    std::uniform_real_distribution<float> level(0.05f, 0.3f);
    std::uniform_int_distribution<int> syllableBlocks(8, 20), gapBlocks(3, 15);
    std::vector<float> played;
    float ringing = 0;
    int left = 0;
    bool syllable = false;
    for (int n = 0; n < 3200; ++n) {
        if (--left <= 0) {
            syllable = !syllable;
            left = syllable ? syllableBlocks(random) : gapBlocks(random);
        }
        played.push_back(syllable ? level(random) : 0.0f);
        h.engine->notePlayedBlock(block(played.back()));
        const int lag = n < 2400 ? 5 + (n / 400) % 2 : 20;
        const float direct = n >= lag ? played[static_cast<std::size_t>(n - lag)] * 0.3f : 0.0f;
        ringing = std::max({direct, ringing * 0.93f, 0.001f});
        h.clock->advance(10ms);
        h.engine->processCapturedSamples(block(ringing), ringing);
    }
    const auto told = logs.startingWith("Realtime echo delay");
    ASSERT_EQ(told.size(), 2u) << ::testing::PrintToString(told);
    EXPECT_TRUE(told[0].starts_with("Realtime echo delay 50 ms") || told[0].starts_with("Realtime echo delay 60 ms"))
        << told[0];
    EXPECT_TRUE(told[1].starts_with("Realtime echo delay 200 ms")) << told[1];
}

// The assistant's speech-like voice at the wire rate.
std::vector<float> assistantVoice(double seconds, std::uint32_t seed) {
    return test::speechLike(seconds, realtime_audio::kWireSampleRate,
                            {.pitchHz = 200, .formantScale = 1.15, .seed = seed}, 0.2f);
}

struct DelayKept {
    bool measuredBefore = false;  // the echo had shown its delay by block `from`
    bool forgotten = false;       // from there on the engine held no measured delay at some block
};

// A detached engine plays `reply` for `blocks` blocks (in chunks the engine takes); the microphone
// hears its echo half as loud, lagBlocks(n) blocks late (nothing: no echo arrives), over the
// room's hiss, and the canceller leaves left(n) of what it hears. What became of the measured
// delay from block `from` on.
DelayKept followTheEchoDelay(const std::vector<float>& reply, std::size_t blocks, std::size_t from,
                             const std::function<std::optional<std::size_t>(std::size_t)>& lagBlocks,
                             const std::function<float(std::size_t)>& left) {
    DetachedHarness h;
    constexpr std::size_t wire = realtime_audio::kWireSampleRate;
    for (std::size_t at = 0; at < reply.size(); at += wire)
        h.engine->enqueueAssistantAudio(
            test::pcm16(std::span(reply).subspan(at, std::min(wire, reply.size() - at))), "item",
            "response");
    DelayKept kept;
    std::vector<float> played;
    for (std::size_t n = 0; n < blocks; ++n) {
        std::vector<float> out(kBlock, 0.0f);
        h.engine->renderPlayback(out);
        h.engine->notePlayedBlock(std::span<const float>(out));
        played.insert(played.end(), out.begin(), out.end());
        std::vector<float> heard(kBlock, 0.0005f);  // the room's hiss where nothing arrives
        if (const auto lag = lagBlocks(n))
            for (std::size_t i = 0; i < kBlock; ++i)
                if (n * kBlock + i >= *lag * kBlock)
                    heard[i] += 0.5f * played[n * kBlock + i - *lag * kBlock];
        std::vector<float> cleaned(heard);
        for (float& v : cleaned) v *= left(n);
        h.clock->advance(10ms);
        h.engine->processCapturedSamples(cleaned, rootMeanSquare(heard), heard);
        h.engine->cancellerDelayMs();  // as the processing thread tells the canceller
        const bool measured = h.engine->measuredEchoDelayMs().has_value();
        if (n + 1 == from) kept.measuredBefore = measured;
        if (n >= from && !measured) kept.forgotten = true;
    }
    return kept;
}

// The echo, 200 ms late, has shown its delay over 6 s of speech; at the start of the next phrase,
// after a pause, the microphone hears for 100 ms what was played 80 ms before, where nothing was
// played as long ago as the delay (as a device's buffer that shrank brings it, or a steady voice
// that follows itself at many lags, or a room's later path with the echo of what was played
// before the pause). Where the canceller, told that delay, takes little of it, the echo's path
// moved, and the delay is measured anew; where it takes most of it, the echo still comes where
// it was told, and the delay stands. (Before, the delay was forgotten there too, and the speech
// window, learning nothing until it was measured again, missed a user for seconds.)
TEST(RealtimeAudioEngine, AnEchoSoonerThanItsDelayMovesItOnlyWhereTheCancellerTookLittle) {
    constexpr std::size_t phrase = 650;  // the block the next phrase is played from
    auto reply = assistantVoice(6, 4);
    reply.resize(reply.size() + realtime_audio::kWireSampleRate / 2, 0.0f);
    const auto next = assistantVoice(2, 5);
    reply.insert(reply.end(), next.begin(), next.end());
    auto sooner = [](std::size_t n) { return n >= phrase + 8 && n < phrase + 18; };
    struct Case {
        float left;  // of what the microphone hears sooner, after the canceller
        bool moves;
    } cases[] = {{1.0f, true}, {0.01f, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE("the canceller leaves " + std::to_string(c.left));
        const auto kept = followTheEchoDelay(
            reply, 840, phrase,
            [&](std::size_t n) { return std::optional<std::size_t>(sooner(n) ? 8 : 20); },
            [&](std::size_t n) { return sooner(n) ? c.left : 0.01f; });
        ASSERT_TRUE(kept.measuredBefore) << "the echo never showed its delay";
        EXPECT_EQ(kept.forgotten, c.moves);
    }
}

// The echo, 200 ms late, has shown its delay, and the canceller was told it 20 ms early; mid-phrase
// it goes missing and comes back later (a device's buffer grew, or the measure had settled on a
// path that reaches the microphone before the echo's louder one). Come back within the canceller's
// reach (60 ms later), the delay stands: the canceller takes it from the delay it was told.
// Beyond that reach (150 ms later), the echo's path moved, and the delay is measured anew.
// (Before, any lag 30 ms off the delay counted as a move, and the speech window, learning nothing
// until the delay was measured again, missed a user for seconds.)
TEST(RealtimeAudioEngine, AnEchoComingBackLaterMovesItsDelayOnlyBeyondTheCancellersReach) {
    constexpr std::size_t grown = 560;  // the block from which the echo comes later
    const auto reply = assistantVoice(8, 4);
    struct Case {
        std::size_t laterBlocks;
        bool moves;
    } cases[] = {{6, false}, {15, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.laterBlocks * 10) + " ms later");
        const auto kept = followTheEchoDelay(
            reply, 780, grown,
            [&](std::size_t n) -> std::optional<std::size_t> {
                if (n < grown) return 20;
                // The grown buffer plays silence first: nothing played before it repeats.
                if (n < grown + c.laterBlocks) return std::nullopt;
                return 20 + c.laterBlocks;
            },
            [](std::size_t) { return 0.01f; });
        ASSERT_TRUE(kept.measuredBefore) << "the echo never showed its delay";
        EXPECT_EQ(kept.forgotten, c.moves);
    }
}

TEST(RealtimeAudioEngine, TurnsByHandAndStop) {
    DetachedHarness h;
    h.engine->beginUserTurn();
    h.engine->beginUserTurn();  // already open: no event
    h.capture(0.0f);
    h.engine->endUserTurn();
    h.engine->endUserTurn();  // already closed: no event
    EXPECT_EQ(h.takeWithoutLevels(), (std::vector<Event>{Event::speechWindowOpened{false},
                                                         Event::outboundAudio{std::string(480, '\0')},
                                                         Event::speechWindowClosed{}}));
    // While the assistant plays a turn cannot be opened by hand.
    h.engine->enqueueAssistantAudio(pcmTone(2400, 0.05, 440), "a", std::nullopt);
    h.engine->beginUserTurn();
    h.engine->stopAssistantPlayback();
    h.engine->stopAssistantPlayback();  // nothing plays any more: no second event
    EXPECT_EQ(h.takeWithoutLevels(),
              (std::vector<Event>{Event::playbackFinished{std::nullopt}}));
    // After stop nothing is emitted and nothing plays.
    h.engine->enqueueAssistantAudio(pcmTone(2400, 0.05, 440), "a", std::nullopt);
    h.engine->stop();
    h.engine->beginUserTurn();
    h.engine->markAssistantResponseFinished();
    h.engine->enqueueAssistantAudio(pcmTone(2400, 0.05, 440), "a", std::nullopt);
    h.capture(0.5f);
    h.render();
    // Only the flat meter of the chunk queued before stop.
    std::vector<Event> flat{Event::levels{std::vector<double>(50, double(0.08f))}};
    EXPECT_EQ(h.recorder.take(), flat);
}

// The capture, render and caller threads at once (run under ThreadSanitizer too): the frames
// still leave in capture order, each between its turn's opened and closed events.
TEST(RealtimeAudioEngine, KeepsCaptureOrderWhileOtherThreadsAct) {
    auto clock = std::make_shared<rt::TestClock>();
    Recorder recorder;
    auto engine = RealtimeAudioEngine::detached(recorder.sink(), {.clock = clock});
    std::atomic<bool> done{false};
    std::thread capture([&] {
        for (int i = 0; i < 3000; ++i) engine->processCapturedSamples(block(0.05f + 0.0003f * static_cast<float>(i)));
        done = true;
    });
    std::thread render([&] {
        std::vector<float> out(kBlock);
        while (!done) engine->renderPlayback(out);
    });
    for (int i = 0; !done; ++i) {
        if (i % 3 == 0) engine->enqueueAssistantAudio(pcmTone(480, 0.05, 440), "a", std::nullopt);
        if (i % 7 == 0) engine->stopAssistantPlayback();
        engine->beginUserTurn();
        engine->endUserTurn();
    }
    capture.join();
    render.join();
    engine->stop();
    std::int16_t last = -1;
    int frames = 0;
    bool open = false;
    for (const auto& e : recorder.take()) {
        if (std::holds_alternative<Event::speechWindowOpened>(e.value)) open = true;
        if (std::holds_alternative<Event::speechWindowClosed>(e.value)) open = false;
        auto* f = std::get_if<Event::outboundAudio>(&e.value);
        if (!f) continue;
        // Every frame lies inside its turn: none after the turn's closed event.
        if (!open) {
            ADD_FAILURE() << "frame outside a turn";
            break;
        }
        std::int16_t v = frameValue(f->value);
        // Values grow with the block index: a frame never comes twice or out of order.
        if (v > last) {
            last = v;
        } else {
            ADD_FAILURE() << "frame " << v << " after " << last;
            break;
        }
        ++frames;
    }
    EXPECT_GT(frames, 0);
}

// ---- the engine on the private sound server ----

RealtimeAudioRoute loopRoute(const test::PulseLoopback& loop) {
    return {.inputName = "loop", .inputSourceName = loop.monitor(), .outputName = "loop",
            .outputSinkName = loop.sink};
}

struct LoopbackRun {
    std::vector<Event> events;
    double rawPower = 0;        // mean square of the microphone, tone heard
    double processedPower = 0;  // the same blocks after the echo canceller
    std::size_t measuredBlocks = 0;
};

// Plays 4 s of a 440 Hz tone as the assistant's voice while the microphone hears it through
// the loopback; measures from the second second on, where the canceller has converged.
LoopbackRun playTone(const test::PulseLoopback& loop, bool echoCancellation) {
    LoopbackRun result;
    std::mutex tapMutex;
    std::size_t blocks = 0;
    auto service = RealtimeAudioService::make({
        .requestMicrophoneAccess = [] { return true; },
        .resolveRoute = [&] { return loopRoute(loop); },
        .makeEngine =
            [&](const RealtimeAudioRoute& route, RealtimeAudioEventSink sink) {
                RealtimeAudioEngineOptions options;
                options.echoCancellation = echoCancellation;
                options.captureTap = [&](const RealtimeCapturedBlock& b) {
                    std::lock_guard lock(tapMutex);
                    auto raw = b.raw;
                    auto processed = b.processed;
                    double r = 0, p = 0;
                    for (std::size_t i = 0; i < raw.size(); ++i) {
                        r += double(raw[i]) * raw[i];
                        p += double(processed[i]) * processed[i];
                    }
                    r /= double(raw.size());
                    p /= double(raw.size());
                    if (++blocks > 100 && r > 1e-3) {
                        result.rawPower += r;
                        result.processedPower += p;
                        ++result.measuredBlocks;
                    }
                };
                return std::make_unique<RealtimeAudioEngine>(route, std::move(sink), std::move(options));
            },
        .clock = nullptr,
    });
    auto stream = service->start();
    std::mutex mutex;
    std::condition_variable cv;
    bool finished = false;
    std::thread consumer([&] {
        while (auto e = stream.next()) {
            std::lock_guard lock(mutex);
            if (std::holds_alternative<Event::durationUpdated>(e->value) ||
                std::holds_alternative<Event::levels>(e->value))
                continue;
            if (std::holds_alternative<Event::playbackFinished>(e->value)) finished = true;
            result.events.push_back(std::move(*e));
            cv.notify_all();
        }
    });
    for (std::size_t i = 0; i < 40; ++i)
        service->enqueueAssistantAudio(pcmTone(2400, 0.3, 440, i * 2400), "a", "r");
    service->markAssistantResponseFinished();
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return finished; })) << "playback never finished";
    }
    service->stop();
    consumer.join();
    return result;
}

TEST(RealtimeAudioEngineOnSoundServer, CancelsTheAssistantsEchoFromTheMicrophone) {
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no private sound server (scripts/test-env)";
    test::PulseLoopback loop("velto_realtime_loop");
    ASSERT_FALSE(loop.module.empty()) << "could not load a null sink";

    LoopbackRun plain = playTone(loop, false);
    LoopbackRun cancelled = playTone(loop, true);

    for (auto* r : {&plain, &cancelled}) {
        // Progress per 100 ms chunk in order, then the end of the response.
        std::vector<Event> expected;
        for (std::int64_t ms = 100; ms <= 4000; ms += 100) expected.push_back(Event::playbackProgress{{"a", "r", ms}});
        expected.push_back(Event::playbackFinished{Progress{"a", "r", 4000}});
        std::vector<Event> playback;
        for (auto& e : r->events)
            if (std::holds_alternative<Event::playbackProgress>(e.value) ||
                std::holds_alternative<Event::playbackFinished>(e.value))
                playback.push_back(e);
        EXPECT_EQ(playback, expected);
        ASSERT_GT(r->measuredBlocks, 150u);  // the microphone heard the tone for 2 s and more
    }
    // The loopback hears the tone at its own level (RMS 0.3 / sqrt 2).
    double heard = std::sqrt(plain.rawPower / double(plain.measuredBlocks));
    EXPECT_NEAR(heard, 0.3 / std::sqrt(2.0), 0.05);
    EXPECT_NEAR(plain.processedPower, plain.rawPower, plain.rawPower * 1e-6);
    double erle = 10 * std::log10(cancelled.rawPower / std::max(cancelled.processedPower, 1e-12));
    std::printf("echo return loss enhancement: %.1f dB over %zu blocks\n", erle, cancelled.measuredBlocks);
    EXPECT_GE(erle, 20.0);
    // The echo never opened a turn of the user's.
    for (auto& e : cancelled.events)
        EXPECT_FALSE(std::holds_alternative<Event::speechWindowOpened>(e.value));
}

// A device unplugged mid-conversation ends it with one error that names the side it was on: the
// speaker is not the microphone.
TEST(RealtimeAudioEngineOnSoundServer, AnUnpluggedDeviceIsReportedAsTheSideItWasOn) {
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no private sound server (scripts/test-env)";
    for (bool speaker : {true, false}) {
        SCOPED_TRACE(speaker ? "speaker" : "microphone");
        auto microphone = std::make_unique<test::PulseLoopback>("velto_realtime_unplug_mic");
        auto output = std::make_unique<test::PulseLoopback>("velto_realtime_unplug_speaker");
        ASSERT_FALSE(microphone->module.empty() || output->module.empty()) << "no null sinks";
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<std::string> errors;
        int levels = 0;
        RealtimeAudioEngine engine(
            {.inputName = "mic", .inputSourceName = microphone->monitor(), .outputName = "speaker",
             .outputSinkName = output->sink},
            [&](Event e) {
                std::lock_guard lock(mutex);
                if (auto* error = std::get_if<Event::error>(&e.value)) errors.push_back(error->value);
                if (std::holds_alternative<Event::levels>(e.value)) ++levels;
                cv.notify_all();
            });
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return levels >= 3; })) << "the streams run";
        }
        (speaker ? output : microphone).reset();
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return !errors.empty(); }));
        EXPECT_EQ(errors.size(), 1u);
        const std::string expected = speaker ? "Realtime mode could not play the assistant's audio ("
                                             : "Realtime mode could not capture microphone audio (";
        EXPECT_EQ(errors[0].substr(0, expected.size()), expected) << errors[0];
        EXPECT_NE(errors[0].find("was disconnected"), std::string::npos) << errors[0];
    }
}

// Destroyed while the assistant speaks and the microphone listens, without a stop: the
// streams end before the engine's state goes (AddressSanitizer would see a callback reach
// freed state), and nothing is reported after.
TEST(RealtimeAudioEngineOnSoundServer, StopsItsStreamsWhenDestroyedWhileRunning) {
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no private sound server (scripts/test-env)";
    test::PulseLoopback loop("velto_realtime_raii");
    ASSERT_FALSE(loop.module.empty()) << "could not load a null sink";
    std::mutex mutex;
    std::condition_variable cv;
    int progress = 0;
    bool destroyed = false;
    bool lateEvent = false;
    auto engine = std::make_unique<RealtimeAudioEngine>(loopRoute(loop), [&](Event e) {
        std::lock_guard lock(mutex);
        if (destroyed) lateEvent = true;
        if (std::holds_alternative<Event::playbackProgress>(e.value)) ++progress;
        cv.notify_all();
    });
    for (std::size_t i = 0; i < 20; ++i) engine->enqueueAssistantAudio(pcmTone(2400, 0.3, 440, i * 2400), "a", "r");
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return progress >= 3; }));
    }
    engine.reset();
    std::lock_guard lock(mutex);
    destroyed = true;
    EXPECT_FALSE(lateEvent);
}

TEST(RealtimeAudioEngineOnSoundServer, ResolvesTheDefaultRoute) {
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no private sound server (scripts/test-env)";
    auto route = RealtimeAudioEngine::resolveBuiltInRoute();
    EXPECT_EQ(route.inputSourceName, "velto_test_mic");
    EXPECT_EQ(route.inputName, "Velto Test Microphone");
    EXPECT_EQ(route.outputSinkName, "velto_test_speaker");
    EXPECT_EQ(route.outputName, "Velto Test Speaker");
    EXPECT_NE(route.inputDeviceID, 0u);

    struct Case {
        const char* bus;
        bool builtIn;
    } cases[] = {{"", true}, {"pci", true}, {"usb", false}, {"bluetooth", false}, {"firewire", false}};
    for (auto c : cases) EXPECT_EQ(RealtimeAudioEngine::isBuiltInBus(c.bus), c.builtIn) << c.bus;

    // No server at all, or only the speaker's monitor as the default source (what the server
    // falls back to once the microphone is gone): no microphone to be found. The microphone is
    // unplugged on a server of this executable's own: the shared one's default source is the
    // microphone every other test records from.
    for (bool monitor : {false, true}) {
        SCOPED_TRACE(monitor ? "monitor" : "no server");
        try {
            if (monitor) {
                if (auto reason = platform::audio::test::PulseTestServer::unavailableReason())
                    GTEST_SKIP() << *reason;
                auto& server = platform::audio::test::PulseTestServer::shared();
                EXPECT_EQ(RealtimeAudioEngine::resolveBuiltInRoute(server.options()).inputSourceName,
                          "velto_test_mic");
                server.unloadModule(server.moduleOfSource("velto_test_mic"));
                RealtimeAudioEngine::resolveBuiltInRoute(server.options());
            } else {
                RealtimeAudioEngine::resolveBuiltInRoute(
                    {.server = "unix:/nonexistent/velto-no-server",
                     .timeout = std::chrono::milliseconds(500)});
            }
            ADD_FAILURE();
        } catch (const RealtimeAudioClientError& e) {
            EXPECT_EQ(e.kind, RealtimeAudioClientError::Kind::unsupportedDeviceConfiguration);
            EXPECT_EQ(e.description(),
                      "Realtime mode could not find an active microphone. Use your system default "
                      "microphone or headphones.");
        }
    }
}

}  // namespace
}  // namespace velto
