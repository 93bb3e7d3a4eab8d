#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <numbers>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Velto/Services/Realtime/RealtimeAssistantPlayback.h"
#include "Velto/Services/Realtime/RealtimeAudioService.h"
#include "Velto/Services/Realtime/RealtimeEchoDelay.h"
#include "Velto/Services/Realtime/RealtimeEchoLikeness.h"
#include "Velto/Services/Realtime/RealtimeSpeechWindow.h"
#include "Velto/Services/Realtime/RealtimeWaveformDisplayProcessor.h"
#include "tests/support/SpeechLikeSignal.h"

namespace velto {
namespace {

using namespace std::chrono_literals;
using Progress = RealtimePlaybackProgress;
namespace ra = realtime_audio;

std::vector<std::int16_t> pcmValues(const std::string& bytes) {
    std::vector<std::int16_t> out;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        out.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                                (static_cast<std::uint8_t>(bytes[i + 1]) << 8)));
    return out;
}

std::string pcmBytes(std::size_t samples, std::int16_t value = 1000) {
    std::string out;
    for (std::size_t i = 0; i < samples; ++i) {
        auto u = static_cast<std::uint16_t>(value);
        out.push_back(static_cast<char>(u & 0xff));
        out.push_back(static_cast<char>(u >> 8));
    }
    return out;
}

// ---- conversions ----

TEST(RealtimeAudioConversion, ResamplesLinearly) {
    std::vector<float> hundred(100, 0.25f);
    EXPECT_EQ(ra::resampleLinear(hundred, 48000, 48000), hundred);
    EXPECT_EQ(ra::resampleLinear(hundred, 48000, 24000).size(), 50u);
    EXPECT_EQ(ra::resampleLinear(std::vector<float>{0.0f, 0.5f, 1.0f}, 24000, 48000),
              (std::vector<float>{0.0f, 0.25f, 0.5f, 0.75f, 1.0f, 1.0f}));
    EXPECT_TRUE(ra::resampleLinear({}, 48000, 24000).empty());
    EXPECT_TRUE(ra::resampleLinear(hundred, 0, 24000).empty());
    EXPECT_EQ(ra::resampleLinear(std::vector<float>{0.5f}, 48000, 24000), std::vector<float>{0.5f});
}

TEST(RealtimeAudioConversion, EncodesCaptureAsClampedPcm16) {
    // At 24 kHz no resampling happens, so each sample maps to one value.
    EXPECT_EQ(pcmValues(ra::encodeCaptureSamples(std::vector<float>{1.0f, -1.0f, 0.5f, 1.5f, -2.0f}, 24000)),
              (std::vector<std::int16_t>{32767, -32767, 16383, 32767, -32767}));
    EXPECT_TRUE(ra::encodeCaptureSamples({}, 48000).empty());
    EXPECT_EQ(ra::encodeCaptureSamples(std::vector<float>(480, 0.1f), 48000).size(), 480u);  // 240 samples
}

TEST(RealtimeAudioConversion, DecodesAndTimesAssistantAudio) {
    EXPECT_EQ(ra::decodePCM16(pcmBytes(2, 32767)), (std::vector<float>{1.0f, 1.0f}));
    EXPECT_FLOAT_EQ(ra::decodePCM16(pcmBytes(1, -32768))[0], -32768.0f / 32767.0f);
    struct Case {
        std::size_t bytes;
        std::int64_t ms;
    } cases[] = {{0, 0}, {1, 0}, {2, 1}, {46, 1}, {48, 1}, {4800, 100}, {48000, 1000}, {48046, 1000}};
    for (auto c : cases) EXPECT_EQ(ra::playbackDurationMs(c.bytes), c.ms) << c.bytes;
}

// ---- waveform display ----

struct WaveformHarness {
    rt::Instant t{};
    RealtimeWaveformDisplayProcessor processor{1, t};
    std::vector<double> step(rt::Duration dt, std::vector<float> samples) {
        t += dt;
        return processor.process(samples, t);
    }
};

// Two thirds of a second turn the breathing phase by exactly one cycle: no ripple.
constexpr double kFloor = RealtimeWaveformDisplayProcessor::minimumLevel;
constexpr auto kCycle = std::chrono::nanoseconds(666'666'667);

TEST(RealtimeWaveformDisplayProcessor, AttacksReleasesAndDecays) {
    WaveformHarness h;
    // RMS 0.12 is the reference: target 1 / (1 + 1.2).
    EXPECT_NEAR(h.step(kCycle, std::vector<float>(480, 0.12f))[0], 0.4 * (1 / 2.2), 1e-5);
    // An empty buffer: 15 % lower, peaks untouched.
    EXPECT_NEAR(h.step(kCycle, {})[0], 0.4 * (1 / 2.2) * 0.85, 1e-5);
    // Silence: the floor.
    WaveformHarness quiet;
    EXPECT_EQ(quiet.step(kCycle, std::vector<float>(480, 0.0f))[0], kFloor);
    EXPECT_EQ(quiet.step(kCycle, {})[0], kFloor);
}

TEST(RealtimeWaveformDisplayProcessor, HoldsAPeakForItsHoldTimeThenDecays) {
    WaveformHarness h;
    double peak = 0.4 * (1 / 2.2);
    EXPECT_NEAR(h.step(100ms, std::vector<float>(480, 0.12f))[0], peak, 1e-5);
    // Quiet but not silent buffers: the bar stays at the peak for 0.15 s of dt, then the peak
    // falls by 0.92 a call (above 0.16 no breathing shows).
    std::vector<float> soft(480, 0.006f);
    EXPECT_NEAR(h.step(100ms, soft)[0], peak, 1e-5);
    EXPECT_NEAR(h.step(100ms, soft)[0], peak, 1e-5);
    EXPECT_NEAR(h.step(100ms, soft)[0], peak * 0.92, 1e-5);
}

TEST(RealtimeWaveformDisplayProcessor, GivesBinsPastTheLastSampleNoLevel) {
    rt::Instant t{};
    RealtimeWaveformDisplayProcessor p(5, t);
    auto levels = p.process(std::vector<float>{0.5f, 0.5f, 0.5f}, t + kCycle);
    ASSERT_EQ(levels.size(), 5u);
    for (int i = 0; i < 3; ++i) EXPECT_GT(levels[i], 0.2) << i;
    EXPECT_EQ(levels[3], kFloor);
    EXPECT_EQ(levels[4], kFloor);
    // reset: back to nothing, as when new.
    p.reset(t + 2 * kCycle);
    auto again = p.process(std::vector<float>{0.5f, 0.5f, 0.5f}, t + 3 * kCycle);
    EXPECT_EQ(again, levels);
}

TEST(RealtimeWaveformDisplayProcessor, BreathesOnQuietInputOrLowBarsOnly) {
    // A quarter cycle (1/6 s) turns the ripple of bin 0 to its crest: sin(pi / 2).
    rt::Instant t{};
    auto quarter = std::chrono::nanoseconds(166'666'667);
    RealtimeWaveformDisplayProcessor p(1, t);
    // x / (x + 1.2) = 0.25 gives a first attack of 0.1 (a full cycle: no ripple yet).
    float rms = 0.12f * 0.4f;
    ASSERT_NEAR(p.process(std::vector<float>(480, rms), t + kCycle)[0], 0.1, 1e-5);
    // A silent buffer a quarter cycle later: the bar held at its peak 0.1, plus the crest.
    EXPECT_NEAR(p.process(std::vector<float>(480, 0.0f), t + kCycle + quarter)[0], 0.1 + 0.03, 1e-4);
    // A loud buffer one cycle later, at the crest again: a bar above 0.16 shows no ripple.
    EXPECT_NEAR(p.process(std::vector<float>(480, 0.6f), t + 2 * kCycle + quarter)[0],
                0.1 * 0.6 + (5.0 / 6.2) * 0.4, 1e-5);
}

// ---- echo delay ----

// Syllables played at random levels with pauses; the microphone hears them `delay` blocks later
// through a room that rings (each block's echo decays over the next ones) over its own hiss. The
// delay is found from the echo alone; a microphone that hears only something else finds none.
TEST(RealtimeEchoDelay, FindsTheDelayTheEchoShowsAndNoneWithoutAnEcho) {
    for (int delay : {3, 24, 45}) {
        SCOPED_TRACE(std::to_string(delay) + " blocks");
        std::mt19937 random(7);
        std::uniform_real_distribution<float> level(0.02f, 0.3f), chance(0, 1), hiss(0.0008f, 0.0012f);
        RealtimeEchoDelay echo, unrelated;
        std::vector<float> played;
        float ringing = 0, other = 0;
        for (int block = 0; block < 1000; ++block) {
            const bool syllable = block % 25 < 15 && chance(random) < 0.9f;
            played.push_back(syllable ? level(random) : 0.0f);
            echo.played(played.back());
            unrelated.played(played.back());
            const float direct = block >= delay ? played[static_cast<std::size_t>(block - delay)] * 0.5f : 0.0f;
            ringing = std::max(direct, ringing * 0.93f);
            echo.heard(std::max(ringing, hiss(random)));
            // Someone else's syllables, at their own random times.
            other = chance(random) < 0.1f ? level(random) : std::max(other * 0.9f, hiss(random));
            unrelated.heard(other);
        }
        EXPECT_EQ(echo.delayBlocks(), std::optional<int>(delay));
        EXPECT_EQ(unrelated.delayBlocks(), std::nullopt);
    }
}

// Syllables in a steady rhythm (one every 250 ms), heard through a ringing room after `delay(block)`
// blocks; what the delay reads at each block.
std::vector<std::optional<int>> echoDelayReadings(unsigned seed, int blocks, const std::function<int(int)>& delay) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> level(0.05f, 0.3f), chance(0, 1), hiss(0.0008f, 0.0012f);
    RealtimeEchoDelay echo;
    std::vector<float> played;
    std::vector<std::optional<int>> readings;
    float ringing = 0;
    for (int block = 0; block < blocks; ++block) {
        const bool syllable = block % 25 < 15 && chance(random) < 0.9f;
        played.push_back(syllable ? level(random) : 0.0f);
        echo.played(played.back());
        const int lag = delay(block);
        const float direct = block >= lag ? played[static_cast<std::size_t>(block - lag)] * 0.3f : 0.0f;
        ringing = std::max(direct, ringing * 0.93f);
        echo.heard(std::max(ringing, hiss(random)));
        readings.push_back(echo.delayBlocks());
    }
    return readings;
}

// Speech has a rhythm: for a while a lag a syllable or two away may follow the played rises about
// as well as the echo's own. Once the delay is known, it stays while the path does (a move took
// the canceller off the echo for seconds, and the assistant cut itself meanwhile); when the path
// changes, the delay still follows.
TEST(RealtimeEchoDelay, AKnownDelayHoldsAgainstTheSpeechsRhythmAndFollowsAChangedPath) {
    for (unsigned seed : {10u, 52u, 65u, 86u, 99u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const auto readings = echoDelayReadings(seed, 2400, [](int) { return 12; });
        ASSERT_TRUE(readings[800] && std::abs(*readings[800] - 12) <= 1);
        int away = 0;
        for (std::size_t block = 800; block < readings.size(); ++block) away += std::abs(readings[block].value_or(12) - 12) > 1;
        EXPECT_EQ(away, 0);
    }
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("moved, seed " + std::to_string(seed));
        const auto readings = echoDelayReadings(seed, 2400, [](int block) { return block < 1200 ? 10 : 30; });
        EXPECT_EQ(readings[1199], std::optional<int>(10));
        EXPECT_EQ(readings.back(), std::optional<int>(30));
    }
}

// What the microphone's samples follow of what was played shows the delay long before the
// level's onsets do: six judgements in a row, each 0.85 alike or more at one lag (within a
// block), or 0.75 beyond the canceller's reach, where twelve at 0.5 do too (a ringing room's late
// echo), give it, rounded to blocks. A judgement the canceller took most of starts the count again
// (it found the echo by itself); a softer likeness neither counts nor breaks the run; a lag
// elsewhere starts a run of its own; a delay already known stays.
TEST(RealtimeEchoDelay, ASureLikenessShowsTheDelayBeforeTheLevelsDo) {
    using Canceller = RealtimeEchoDelay::Canceller;
    struct Judgement {
        int lagMs;
        float likeness;
        Canceller canceller = Canceller::reaches;
    };
    const Judgement sure{225, 0.9f}, near{231, 0.86f}, soft{225, 0.6f},
        taken{225, 0.9f, Canceller::tookIt}, elsewhere{105, 0.88f}, likely{225, 0.78f},
        likelyOutOfReach{225, 0.78f, Canceller::outOfReach},
        softOutOfReach{225, 0.7f, Canceller::outOfReach},
        steadyOutOfReach{231, 0.52f, Canceller::outOfReach},
        elsewhereOutOfReach{245, 0.7f, Canceller::outOfReach},
        tooSoftOutOfReach{225, 0.45f, Canceller::outOfReach};
    // Runs of a judgement repeated, one after another.
    const auto runs = [](std::initializer_list<std::pair<int, Judgement>> parts) {
        std::vector<Judgement> judgements;
        for (const auto& [n, j] : parts)
            judgements.insert(judgements.end(), static_cast<std::size_t>(n), j);
        return judgements;
    };
    struct Case {
        const char* name;
        std::vector<Judgement> judgements;
        std::optional<int> delay;
    } cases[] = {
        {"six sure", {sure, near, sure, near, sure, sure}, 23},
        {"five sure", {sure, sure, sure, sure, sure}, std::nullopt},
        {"soft ones between", {sure, soft, sure, soft, sure, sure, soft, sure, sure}, 23},
        {"the canceller took one",
         {sure, sure, sure, taken, sure, sure, sure, sure, sure},
         std::nullopt},
        {"a lag elsewhere",
         {sure, sure, sure, elsewhere, sure, sure, sure, sure, sure},
         std::nullopt},
        {"then the run goes on", {sure, sure, sure, taken, sure, sure, sure, sure, sure, sure}, 23},
        {"likely ones the canceller reaches",
         {likely, likely, likely, likely, likely, likely, likely},
         std::nullopt},
        {"likely ones beyond its reach",
         {likelyOutOfReach, sure, likelyOutOfReach, likelyOutOfReach, near, likelyOutOfReach},
         23},
        {"softer ones beyond its reach",
         {softOutOfReach, softOutOfReach, softOutOfReach, softOutOfReach, softOutOfReach,
          softOutOfReach},
         std::nullopt},
        {"twelve softer ones beyond its reach", runs({{6, softOutOfReach}, {6, steadyOutOfReach}}),
         23},
        {"eleven", runs({{11, softOutOfReach}}), std::nullopt},
        {"softer ones wandering beyond its reach",
         runs({{6, softOutOfReach}, {1, elsewhereOutOfReach}, {6, softOutOfReach}}), std::nullopt},
        {"too soft ones between",
         runs({{6, softOutOfReach}, {4, tooSoftOutOfReach}, {6, softOutOfReach}}), 23},
        {"softer ones the canceller reaches", runs({{12, soft}}), std::nullopt},
        {"the canceller took one of the softer",
         runs({{6, softOutOfReach}, {1, taken}, {6, softOutOfReach}}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RealtimeEchoDelay echo;
        for (const auto& j : c.judgements) echo.followed(j.lagMs, j.likeness, j.canceller);
        EXPECT_EQ(echo.delayBlocks(), c.delay);
    }
    // Known from the levels, the delay is theirs; forgotten, a sure run shows it anew.
    std::mt19937 random(3);
    std::uniform_real_distribution<float> level(0.05f, 0.3f), chance(0, 1);
    RealtimeEchoDelay echo;
    std::vector<float> played;
    for (int block = 0; block < 800; ++block) {
        played.push_back(block % 25 < 15 && chance(random) < 0.9f ? level(random) : 0.0f);
        echo.played(played.back());
        echo.heard(std::max(block >= 12 ? played[static_cast<std::size_t>(block - 12)] * 0.3f : 0.0f, 0.001f));
    }
    ASSERT_EQ(echo.delayBlocks(), std::optional<int>(12));
    for (int i = 0; i < 8; ++i) echo.followed(sure.lagMs, sure.likeness, Canceller::reaches);
    EXPECT_EQ(echo.delayBlocks(), std::optional<int>(12));
    echo.forget();
    for (int i = 0; i < 6; ++i) echo.followed(sure.lagMs, sure.likeness, Canceller::reaches);
    EXPECT_EQ(echo.delayBlocks(), std::optional<int>(23));
}

// Forgotten (the echo's path moved), the delay is unknown until the echo shows it again, and
// then it is the new one, from what was heard since: the old lag, though it followed for
// seconds, counts for nothing.
TEST(RealtimeEchoDelay, ForgottenItIsFoundAnewFromWhatIsHeardSince) {
    std::mt19937 random(3);
    std::uniform_real_distribution<float> level(0.05f, 0.3f), chance(0, 1);
    RealtimeEchoDelay echo;
    std::vector<float> played;
    std::optional<int> afterForget;
    int lag = 10;
    for (int block = 0; block < 1600; ++block) {
        if (block == 800) {
            echo.forget();
            lag = 30;
            EXPECT_EQ(echo.delayBlocks(), std::nullopt);
        }
        played.push_back(block % 25 < 15 && chance(random) < 0.9f ? level(random) : 0.0f);
        echo.played(played.back());
        echo.heard(std::max(block >= lag ? played[static_cast<std::size_t>(block - lag)] * 0.3f : 0.0f, 0.001f));
        if (block == 799) EXPECT_EQ(echo.delayBlocks(), std::optional<int>(10));
        if (block > 800 && echo.delayBlocks() && !afterForget) afterForget = echo.delayBlocks();
    }
    EXPECT_EQ(afterForget, std::optional<int>(30)) << "the first delay found after forgetting";
    EXPECT_EQ(echo.delayBlocks(), std::optional<int>(30));
}

// ---- echo likeness ----

// What the microphone hears against what was played: the echo at any delay looked for, through a
// room, follows it closely, and shows its delay; another voice, and the echo from further back
// than looked for, do not; silence says nothing.
TEST(RealtimeEchoLikeness, TheEchoFollowsWhatWasPlayedAndAVoiceDoesNot) {
    constexpr int rate = RealtimeEchoLikeness::kInputRate;
    const auto assistant = test::speechLike(3, rate, {.pitchHz = 200, .formantScale = 1.15, .seed = 4}, 0.2f);
    const auto user = test::speechLike(3, rate, {.pitchHz = 115, .formantScale = 1.0, .seed = 9}, 0.1f);
    struct Case {
        const char* name;
        double delay;
        std::optional<test::Reverberation> room;  // nothing: another voice, no echo
        bool echo;
    } cases[] = {
        {"dry, 30 ms", 0.03, test::Reverberation{.reflections = 0}, true},
        {"dry, 250 ms", 0.25, test::Reverberation{.reflections = 0}, true},
        {"0.3 s room, 100 ms", 0.1, test::Reverberation{}, true},
        {"0.6 s room at +3 dB, 550 ms", 0.55, test::Reverberation::ringing(0.6, 3), true},
        {"dry, 800 ms: further back than looked for", 0.8, test::Reverberation{.reflections = 0}, false},
        {"another voice", 0, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> heard(assistant.size(), 0.0f);
        if (c.room)
            test::SimulatedRoom(rate, c.delay, 0.5f, 11, *c.room).addTo(assistant, 0, heard);
        else
            heard = user;
        RealtimeEchoLikeness likeness;
        for (std::size_t at = 0; at + 480 <= assistant.size(); at += 480) {
            likeness.played(std::span(assistant).subspan(at, 480));
            likeness.heard(std::span(heard).subspan(at, 480));
        }
        const auto result = likeness.likeness();
        if (c.echo) {
            EXPECT_GE(result.likeness, 0.7f);
            EXPECT_NEAR(result.lagMs, c.delay * 1000, 5);
        } else {
            EXPECT_LT(result.likeness, 0.35f);
        }
    }
    RealtimeEchoLikeness silent;
    silent.played(std::span(assistant).subspan(0, 48000));
    silent.heard(std::vector<float>(48000, 0.0f));
    EXPECT_EQ(silent.likeness().likeness, 0.0f);
}

// ---- speech window ----

struct WindowHarness {
    RealtimeSpeechWindow window;
    double t = 100;
    int n = 0;
    std::vector<std::string> sent;
    std::vector<std::string> events;
    bool playing = false;
    float playbackRMS = 0;
    float heard = 0;  // the microphone before the canceller; 0: no canceller
    float sounding = 0;  // what the device may still be playing of the assistant, past its playing
    bool delayUnknown = false;  // the echo has not shown its delay yet
    bool muted = false;         // the microphone delivers digital silence
    std::optional<float> arriving;  // the assistant's echo reaching the microphone now, if not what it plays
    float echoWindow = 0;  // the loudest the device played that may reach the microphone now
    float likeness = -1;   // how much the microphone's last 60 ms follow what was played; -1: not judged
    float surely = 0;      // what surely reaches the microphone of the assistant now (0: not known)
    bool likenessAhead = false;  // found sooner than the canceller was told the echo comes

    // One buffer of `level`, 10 ms after the last.
    RealtimeSpeechWindow::Step feed(float level) { return feedAt(level, t + 0.01); }
    RealtimeSpeechWindow::Step feedAt(float level, double time) {
        t = time;
        std::string frame = "b" + std::to_string(n++);
        auto step =
            window.update(frame,
                          {.level = level,
                           .heardLevel = heard,
                           .playbackModeActive = playing,
                           .playbackRecentRMS = playbackRMS,
                           .soundingRMS = playing ? playbackRMS : sounding,
                           .echoWindowRMS = echoWindow,
                           .echoArrivingRMS = arriving.value_or(playing ? playbackRMS : sounding),
                           .echoDelayUnknown = delayUnknown,
                           .microphoneSilent = muted,
                           .echoSurelyArrivingRMS = surely,
                           .heardLikeness = likeness,
                           .likenessAheadOfCanceller = likenessAhead},
                          t);
        if (step.bargeIn) events.push_back("bargeIn");
        if (step.opened) {
            events.push_back(step.interruptedAssistant ? "opened(true)" : "opened(false)");
            for (auto& f : step.flush) sent.push_back(f);
        }
        if (step.sendCurrent) sent.push_back(frame);
        if (step.closed) events.push_back("closed");
        return step;
    }
    void feed(std::initializer_list<float> levels) {
        for (float l : levels) feed(l);
    }
    // Buffers of `level` until the window has an event, at most `buffers` of them.
    void feedUntilEvent(float level, int buffers) {
        for (int i = 0; i < buffers && events.empty(); ++i) feed(level);
    }
    // Two seconds of the assistant speaking at 0.2 through a canceller that leaves 0.0015 of it:
    // the residual is learnt. With a reverberation time, in three pauses the microphone hears its
    // echo die away in that room, down to the hiss at 0.001: the room is learnt too.
    void learnTheCancelledEcho(double rt60 = 0) {
        playing = true;
        for (int pause = 0; pause < (rt60 > 0 ? 3 : 0); ++pause) {
            playbackRMS = 0.2f;
            heard = 0.2f;
            for (int i = 0; i < 50; ++i) feed(0.0015f);
            ringOut(rt60);
        }
        playbackRMS = 0.2f;
        heard = 0.2f;
        for (int i = 0; i < 200; ++i) feed(0.0015f);
    }
    // The room's hiss at 0.001, then the assistant speaking at 0.2 for `buffers`, of which the
    // canceller leaves `left`.
    void hissThenAssistant(int buffers, float left) {
        heard = 0.001f;
        for (int i = 0; i < 20; ++i) feed(0.0008f);
        playing = true;
        playbackRMS = 0.2f;
        heard = 0.2f;
        for (int i = 0; i < buffers; ++i) feed(left);
    }
    // The assistant falls silent; the microphone hears its echo at 0.2 die away by 60 dB in
    // `rt60` seconds, then the hiss, for `buffers`.
    void ringOut(double rt60, int buffers = 100) {
        playbackRMS = 0;
        for (int i = 0; i < buffers; ++i) {
            heard = std::max(0.2f * static_cast<float>(std::pow(10.0, -0.03 * i / rt60)), 0.001f);
            feed(0.0008f);
        }
    }
};

// The window's events after a barge-in, or none.
std::vector<std::string> bargedIn(bool interrupts = true) {
    return interrupts ? std::vector<std::string>{"bargeIn", "opened(true)"}
                      : std::vector<std::string>{};
}

// The cancelled echo learnt in a room whose echo the microphone's samples follow `alike`; then the
// microphone hears 0.3.
WindowHarness withTheEchoLearnt(float alike) {
    WindowHarness h;
    h.likeness = alike;
    h.learnTheCancelledEcho();
    h.heard = 0.3f;
    return h;
}

// The assistant speaking at 0.2 in a session's first reply, before the echo has shown its delay,
// the microphone hearing `heard`.
WindowHarness beforeTheDelay(float heard) {
    WindowHarness h;
    h.playing = true;
    h.playbackRMS = 0.2f;
    h.delayUnknown = true;
    h.heard = heard;
    return h;
}

// The same behind a speaker later than its stream says: told the streams' latency, the canceller
// takes nothing for 0.3 s (the microphone hearing 0.2, 0.15 left); then the echo shows its delay.
WindowHarness toldTheDelayLate() {
    WindowHarness h = beforeTheDelay(0.2f);
    for (int i = 0; i < 30; ++i) h.feed(0.15f);
    h.window.echoDelayShown();
    h.delayUnknown = false;
    return h;
}

TEST(RealtimeSpeechWindow, OpensAfterThreeConsecutiveLoudBuffers) {
    struct Case {
        const char* name;
        std::vector<float> levels;
        bool open;
    } cases[] = {
        {"a quiet buffer restarts the count", {0.02f, 0.02f, 0.005f, 0.02f, 0.02f}, false},
        {"then a third loud one opens", {0.02f, 0.02f, 0.005f, 0.02f, 0.02f, 0.02f}, true},
        {"exactly the threshold is loud", {0.018f, 0.018f, 0.018f}, true},
        {"just below is quiet", {0.0179f, 0.0179f, 0.0179f}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WindowHarness h;
        for (float l : c.levels) h.feed(l);
        EXPECT_EQ(h.window.active, c.open);
    }
}

TEST(RealtimeSpeechWindow, SendsThePreRollThenTheOpeningBuffer) {
    WindowHarness first;
    first.feed({0.02f, 0.02f, 0.02f});
    EXPECT_EQ(first.events, std::vector<std::string>{"opened(false)"});
    EXPECT_EQ(first.sent, (std::vector<std::string>{"b0", "b1", "b2"}));

    WindowHarness longQuiet;
    for (int i = 0; i < 30; ++i) longQuiet.feed(0.001f);
    longQuiet.feed({0.5f, 0.5f, 0.5f});
    // Twelve buffers are kept with the current one: eleven earlier ones, then the current.
    ASSERT_EQ(longQuiet.sent.size(), 12u);
    EXPECT_EQ(longQuiet.sent.front(), "b21");
    EXPECT_EQ(longQuiet.sent.back(), "b32");
}

TEST(RealtimeSpeechWindow, ClosesAfterFourteenQuietBuffersOnceOpenLongEnough) {
    WindowHarness h;
    h.feedAt(0.5f, 0.98);
    h.feedAt(0.5f, 0.99);
    h.feedAt(0.5f, 1.0);  // opens at 1.0
    // Level exactly 0.01 is not quiet: it restarts the silence count.
    for (int i = 0; i < 13; ++i) h.feedAt(0.001f, 1.0 + 0.001 * (i + 1));
    h.feedAt(0.01f, 1.02);
    EXPECT_EQ(h.window.silenceBufferCount, 0);
    // 14 quiet buffers, the last at the opening + 0.3 s: still open.
    for (int i = 0; i < 13; ++i) h.feedAt(0.001f, 1.03 + 0.001 * i);
    h.feedAt(0.001f, 1.3);
    EXPECT_TRUE(h.window.active);
    EXPECT_EQ(h.window.silenceBufferCount, 14);
    // The next quiet one at the opening + 0.35 s closes; it is sent before the closed event.
    h.feedAt(0.001f, 1.35);
    EXPECT_FALSE(h.window.active);
    EXPECT_EQ(h.events, (std::vector<std::string>{"opened(false)", "closed"}));
    // Every buffer from the opening to the closing one was sent, in order, once.
    ASSERT_EQ(h.sent.size(), static_cast<std::size_t>(h.n));
    for (int i = 0; i < h.n; ++i) EXPECT_EQ(h.sent[i], "b" + std::to_string(i));
}

TEST(RealtimeSpeechWindow, FollowsTheAssistantsLoudnessWhilePlaying) {
    // Before anything was heard: 1.8 x the assistant's level, and 4 x the noise floor's start.
    struct Case {
        bool playing;
        float reference;
        float threshold;
    } cases[] = {{true, 0.05f, 0.09f}, {true, 0.01f, 0.04f}, {false, 0.05f, 0.018f}};
    for (auto c : cases) {
        RealtimeSpeechWindow window;
        window.echoReference = c.reference;
        window.heldEchoReference = c.reference;
        EXPECT_FLOAT_EQ(window.threshold(c.playing), c.threshold);
    }

    // Once the canceller leaves little of the assistant, four loud buffers and a quiet one do
    // not interrupt it; five in a row do.
    WindowHarness h;
    h.playing = true;
    h.playbackRMS = 0.05f;
    for (int i = 0; i < 200; ++i) h.feed(0.0005f);
    EXPECT_LT(h.window.threshold(true), 0.005f);
    h.feed({0.02f, 0.02f, 0.02f, 0.02f, 0.0005f});
    EXPECT_FALSE(h.window.active);
    EXPECT_EQ(h.window.interruptBufferCount, 0);
    h.feed({0.02f, 0.02f, 0.02f, 0.02f, 0.02f});
    EXPECT_EQ(h.events, bargedIn());
    EXPECT_EQ(h.sent.size(), 12u);  // eleven earlier buffers, then the opening one

    // An echo that stays louder than the fixed 1.8 x allowed lifts the threshold above itself
    // faster than it can interrupt.
    WindowHarness loudEcho;
    loudEcho.playing = true;
    loudEcho.playbackRMS = 0.05f;
    for (int i = 0; i < 500; ++i) loudEcho.feed(0.12f);
    EXPECT_TRUE(loudEcho.events.empty());

    // Loud buffers while playing do not add to the silent-assistant count.
    WindowHarness mixed;
    mixed.playing = true;
    mixed.playbackRMS = 0.0f;
    mixed.feed({0.05f, 0.05f});
    EXPECT_EQ(mixed.window.openBufferCount, 0);
    mixed.playing = false;
    mixed.feed(0.05f);
    EXPECT_FALSE(mixed.window.active);
    EXPECT_EQ(mixed.window.interruptBufferCount, 2);  // left alone while the assistant is silent
}

// A canceller told the echo's delay takes 40 dB off it within the reply's first tenths of a
// second; the residual falls from its initial guess to that at once, where a user 6 dB below the
// echo waited seconds for it (missed in the first reply through the real sound server). After
// the echo's path changed it falls as fast, but no lower than the first residual then heard
// (the canceller not yet converged again), and slowly from there.
TEST(RealtimeSpeechWindow, TheFirstResidualHeardIsReachedWithinTheReplysFirstHalfSecond) {
    WindowHarness h;
    h.playing = true;
    h.playbackRMS = 0.1f;
    h.heard = 0.1f;
    for (int i = 0; i < 40; ++i) h.feed(0.0005f);
    h.heard = 0.112f;  // the user, 6 dB below the echo
    h.feedUntilEvent(0.05f, 10);
    EXPECT_EQ(h.events, bargedIn());

    WindowHarness changed;
    changed.playing = true;
    changed.playbackRMS = 0.1f;
    changed.heard = 0.1f;
    for (int i = 0; i < 300; ++i) changed.feed(0.001f);
    changed.window.echoPathChanged();
    for (int i = 0; i < 30; ++i) changed.feed(0.03f);
    EXPECT_GE(changed.window.residualEchoRatio, 0.3f * RealtimeSpeechWindow::residualFallLimit);
    for (int i = 0; i < 10; ++i) changed.feed(0.0005f);
    EXPECT_GE(changed.window.residualEchoRatio, 0.3f * std::pow(RealtimeSpeechWindow::residualFallLimit, 11.0f));
    EXPECT_TRUE(changed.events.empty());
}

// A speaker far later than the streams say: the microphone hears the echo of a pause while the
// assistant already speaks, then its speech, which the canceller, still looking for the echo,
// hardly touches. Until the echo has shown its delay, what is heard teaches no lower residual.
TEST(RealtimeSpeechWindow, BeforeTheEchoShowsItsDelayTheResidualDoesNotFall) {
    WindowHarness h = beforeTheDelay(0.002f);
    for (int i = 0; i < 50; ++i) h.feed(0.0015f);
    h.heard = 0.12f;
    for (int i = 0; i < 20; ++i) h.feed(0.1f);
    EXPECT_EQ(h.events, std::vector<std::string>{});
    // Once it has, the residual heard is learnt as before.
    h.delayUnknown = false;
    h.heard = 0.2f;
    for (int i = 0; i < 100; ++i) h.feed(0.0015f);
    h.heard = 0.2f;
    h.feed({0.05f, 0.05f, 0.05f, 0.05f, 0.05f});
    EXPECT_EQ(h.events, bargedIn());
}

// A session's first reply, before the echo has shown its delay (seconds of speech): a canceller
// that takes most of what the microphone hears, buffer after buffer, has found the echo, and the
// residual it leaves is learnt; a user 6 dB under the echo, of whom it takes less, interrupts.
// (Before, nothing was learnt until the delay was measured and the reply played on over the
// user.) One that takes the echo only now and then teaches nothing: its echo let through is not
// the user.
TEST(RealtimeSpeechWindow, BeforeTheEchoShowsItsDelayACancellerThatTakesItTeachesTheResidual) {
    WindowHarness h = beforeTheDelay(0.2f);
    for (int i = 0; i < 60; ++i) h.feed(0.0015f);
    h.heard = 0.22f;
    h.feed({0.05f, 0.05f, 0.05f, 0.05f, 0.05f});
    EXPECT_EQ(h.events, bargedIn());

    WindowHarness sometimes = beforeTheDelay(0.2f);
    for (int i = 0; i < 60; ++i) sometimes.feed(i % 4 == 0 ? 0.1f : 0.015f);
    for (int i = 0; i < 30; ++i) sometimes.feed(0.15f);
    EXPECT_EQ(sometimes.events, std::vector<std::string>{});

    // After a barge-in nothing more is learnt before the delay is shown: a reply cut by its own
    // echo must not make the next one as easy to cut.
    h.window.end();
    h.window.echoPathChanged();  // as the engine does at a barge-in
    h.events.clear();
    h.heard = 0.2f;
    for (int i = 0; i < 60; ++i) h.feed(0.0015f);
    h.feed({0.15f, 0.15f, 0.15f, 0.15f, 0.15f, 0.15f});
    EXPECT_EQ(h.events, std::vector<std::string>{});
}

// Behind a speaker far later than the streams say, the canceller finds the echo only once told
// its delay, and converges while the assistant already speaks softly, its louder words before
// still on their way to the microphone: the residual comes down there, where they arrive, and a
// user who speaks over them is heard. (Before, it came down only where the assistant sounded loud
// both now and a delay ago, and stood ten times above what the canceller left until then.)
TEST(RealtimeSpeechWindow, BehindALateSpeakerTheResidualComesDownWhereTheEchoArrives) {
    WindowHarness h = toldTheDelayLate();
    h.playbackRMS = 0.03f;
    h.arriving = 0.2f;
    h.echoWindow = 0.2f;
    for (int i = 0; i < 40; ++i) h.feed(0.001f);
    EXPECT_EQ(h.events, std::vector<std::string>{});
    h.heard = 0.25f;
    h.feed({0.08f, 0.08f, 0.08f, 0.08f, 0.08f});
    EXPECT_EQ(h.events, bargedIn());
}

// Behind such a speaker, the canceller just converged still leaks 16-24 dB under the microphone
// for a few buffers at a word's onset after a pause: that is the echo by what it took off, not a
// residual to hold a user off, whose voice over the reply it takes 8-15 dB off too. A leak it took
// less off still holds the user's equal off.
TEST(RealtimeSpeechWindow, TheConvergingCancellersLeakItTookMostOfDoesNotHoldTheUserOff) {
    for (const bool tookMost : {true, false}) {
        SCOPED_TRACE(tookMost ? "a leak 18 dB under the microphone" : "a leak 8 dB under it");
        WindowHarness h = toldTheDelayLate();
        h.heard = 0.08f;
        for (int i = 0; i <= RealtimeSpeechWindow::convergingRunBuffers; ++i)
            h.feed(0.0006f);  // converged
        const float leak = tookMost ? 0.01f : 0.032f;
        h.feed({leak, leak, leak});
        for (int i = 0; i < 5; ++i) h.feed(0.0006f);
        EXPECT_EQ(h.events, std::vector<std::string>{});
        h.heard = 0.12f;
        h.feed({0.03f, 0.03f, 0.03f, 0.03f, 0.03f});  // 12 dB taken off
        EXPECT_EQ(h.events, bargedIn(tookMost));
    }
}

// Told the echo's delay as a pause of the reply arrives (the assistant already speaking again, its
// words still on their way), a canceller that found no echo before converges over the room
// ringing (0.05 heard, 0.0006 left), and the user speaks as those words arrive, 12 dB taken off.
// Converged for 0.19 s, the residual came down and the user interrupts; for 0.09 s, nothing says
// yet that it converged, and the guess stands. (Before, a canceller converging in the 0.2 s
// before a user left the residual at its guess, and the user was not heard.)
TEST(RealtimeSpeechWindow, ACancellerConvergingAsAPauseArrivesStillHearsTheUser) {
    for (const int converging : {19, 9}) {
        SCOPED_TRACE(std::to_string(converging) + " buffers converged");
        WindowHarness h = toldTheDelayLate();
        h.arriving = 0.01f;
        h.heard = 0.05f;
        for (int i = 0; i < converging; ++i) h.feed(0.0006f);
        h.arriving.reset();
        h.heard = 0.12f;
        h.feedUntilEvent(0.03f, 10);
        EXPECT_EQ(h.events, bargedIn(converging == 19));
    }
}

// Behind a speaker later than its stream says, the canceller converges only once told the echo's
// delay, and through that reply it takes a user who speaks over it 13-26 dB off, as it takes the
// echo. The microphone's samples then follow what was played 0.3 less than this room's echo
// usually does (0.4 against 0.7): in that reply such a voice counts, unless it follows what was
// played sooner than the canceller was told the echo comes (a room's tail ahead of the direct
// sound, which the canceller does not reach, is as unlike), or more than 1.5 s after the
// canceller converged (the echo of louder speech later in a long reply falls as far). In a later
// reply it takes as far unlike as a dry room's voice; the echo's own swings (0.15 under its
// usual) never count.
TEST(RealtimeSpeechWindow, InTheReplyTheCancellerConvergesInAVoiceLessAlikeThanTheEchoInterrupts) {
    struct Case {
        const char* name;
        float likeness;
        bool ahead, laterReply;
        int converged;  // buffers since the canceller converged
        bool interrupts;
    } cases[] = {
        {"a voice over the converging reply", 0.4f, false, false, 40, true},
        {"the echo's own swing", 0.55f, false, false, 40, false},
        {"as unlike, ahead of the canceller", 0.4f, true, false, 40, false},
        {"as unlike, 1.6 s after it converged", 0.4f, false, false, 160, false},
        {"as unlike, in a later reply", 0.4f, false, true, 40, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WindowHarness h = toldTheDelayLate();
        h.heard = 0.08f;
        h.likeness = 0.7f;
        for (int i = 0; i < c.converged; ++i) h.feed(0.0006f);  // converged
        if (c.laterReply) {
            h.playing = false;
            h.heard = 0.001f;
            h.likeness = -1;
            for (int i = 0; i < 100; ++i) h.feed(0.0005f);
            h.playing = true;
            h.heard = 0.08f;
            h.likeness = 0.7f;
            for (int i = 0; i < 40; ++i) h.feed(0.0006f);
        }
        ASSERT_EQ(h.events, std::vector<std::string>{});
        h.heard = 0.12f;
        h.likeness = c.likeness;
        h.likenessAhead = c.ahead;
        h.feedUntilEvent(0.02f, 5);  // 15.6 dB taken off
        EXPECT_EQ(h.events, bargedIn(c.interrupts));
    }
}

// The user says "Wait," and pauses: the window closes on that word, dying away with the room as
// the echo let through would, in under half a second, and the answer begins as they go on over
// it. Judged by its level alone (in a room that rings, a voice follows what was played as little
// as the room's own ringing does), that interrupts the answer. (A guard that took such a short
// turn after a cut for the echo let through, and let only a voice unlike the echo interrupt the
// next reply, missed 3 to 5 of 10 users at 0 dB in a room ringing 0.8 s on both room loops.)
TEST(RealtimeSpeechWindow, AUserWhoSaysAWordAndPausesIsHeardOverTheAnswer) {
    WindowHarness h;
    h.learnTheCancelledEcho();
    const auto decay = static_cast<float>(std::pow(10.0, -3.0 / (0.8 * 100)));
    h.window.roomDecay = decay;
    h.heard = 0.4f;
    h.feedUntilEvent(0.3f, 20);  // "Wait," over the reply
    ASSERT_EQ(h.events, bargedIn());
    h.events.clear();
    h.playing = false;
    h.playbackRMS = 0;
    for (float level = 0.3f; level > 0.011f; level *= decay) {
        h.heard = 0.4f / 0.3f * level;
        h.feed(level);
    }
    h.heard = 0.001f;
    h.feedUntilEvent(0.0005f, 100);
    ASSERT_EQ(h.events, std::vector<std::string>{"closed"});
    h.events.clear();
    h.learnTheCancelledEcho();  // the answer
    h.heard = 0.4f;
    h.feedUntilEvent(0.3f, 20);  // "stop there" over it
    EXPECT_EQ(h.events, bargedIn());
}

// In the assistant's soft passage after loud speech, the microphone hears the room ringing with
// its earlier words. In a room that rings, that follows what was played as little as a voice
// does (0.3 alike, where its direct sound is 0.8): a run of it the canceller took most of is the
// echo, not a voice unlike it (on the external room loop such runs cut nearly every answer). In
// a room whose soft passages stay as alike as its echo, a voice 0.3 alike there still interrupts.
TEST(RealtimeSpeechWindow, TheRingingOfASoftPassageIsJudgedByHowAlikeTheRoomLeavesIt) {
    struct Case {
        const char* name;
        float softPassageLikeness;  // what the room leaves of the echo there
        bool interrupts;
    } cases[] = {
        {"a room that rings", 0.3f, false},
        {"a dry room", 0.8f, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WindowHarness h;
        h.heard = 0.0002f;
        for (int i = 0; i < 20; ++i) h.feed(0.0002f);  // the room's noise
        h.playing = true;
        h.playbackRMS = 0.2f;
        h.arriving = 0.2f;
        h.surely = 0.2f;
        h.heard = 0.1f;
        h.likeness = 0.8f;
        for (int i = 0; i < 200; ++i) h.feed(0.0006f);  // loud speech, the canceller converged
        h.arriving = 0.02f;  // a soft passage: the room rings, beyond what the canceller takes
        h.surely = 0.02f;
        h.heard = 0.005f;
        h.likeness = c.softPassageLikeness;
        for (int i = 0; i < 40; ++i) h.feed(0.002f);
        ASSERT_EQ(h.events, std::vector<std::string>{});
        h.heard = 0.1f;
        h.likeness = 0.3f;
        h.feedUntilEvent(0.02f, 20);  // 14 dB taken off
        EXPECT_EQ(h.events, bargedIn(c.interrupts));
    }
}

// A user just above the threshold over the reply, every other buffer of whose voice the
// canceller takes 13 dB or more off, as it takes the echo: the residual learns from all of them,
// and rising a tenth a buffer, it stood over the user's next counted buffer before the fifth.
// Through the external room loop a user 6 dB under the echo waited for the reply's next pause.
// Near its guess the residual still rises over an echo louder than guessed (that test above).
TEST(RealtimeSpeechWindow, AUserJustOverTheResidualIsHeardThoughTheirVoiceTeachesIt) {
    WindowHarness h;
    h.learnTheCancelledEcho();
    const float threshold = h.window.threshold(true);
    ASSERT_LT(threshold, 0.01f);
    h.heard = 6 * threshold;  // the echo in a soft stretch, with the user
    for (int i = 0; i < 20 && h.events.empty(); ++i)
        h.feed((i % 2 == 0 ? 1.4f : 1.2f) * threshold);  // counted; taken for the echo (12 dB off)
    EXPECT_EQ(h.events, bargedIn());

    // Heard far unlike the echo, the voice interrupts sooner, and the residual stands where the
    // user found it, not where their voice lifted it: they go on speaking over the answer.
    WindowHarness voice = withTheEchoLearnt(0.8f);
    const float residual = voice.window.residualEchoRatio;
    voice.heard = 0.1f;
    voice.likeness = 0.2f;
    voice.feedUntilEvent(0.04f, 10);
    EXPECT_EQ(voice.events, bargedIn());
    EXPECT_FLOAT_EQ(voice.window.residualEchoRatio, residual);

    // The echo's path changes as a run begins: the canceller converges anew and leaks, and the
    // run is judged by the residual started again, not by the one learnt before.
    WindowHarness moved;
    moved.learnTheCancelledEcho();
    moved.heard = 0.2f;
    moved.feed(0.05f);
    ASSERT_EQ(moved.window.interruptBufferCount, 1);
    moved.window.echoPathChanged();
    for (int i = 0; i < 10; ++i) moved.feed(0.05f);
    EXPECT_EQ(moved.events, bargedIn(false));
}

// A user who begins in the assistant's soft passage, the canceller taking their first word 34 dB
// off, then none of their voice as the assistant falls silent: the soft passages' likeness is learnt from what the ringing of what was played can
// bring, not from them. Dragged down to their own likeness, it let their voice be taken for the
// ringing (the microphone's level held, which they had held up): in a room ringing 0.3 s a user
// at the echo's level went unheard until they paused.
TEST(RealtimeSpeechWindow, AUserInASoftPassageDoesNotTeachItsLikeness) {
    const float decay = RealtimeSpeechWindow::defaultRoomDecay;
    WindowHarness h;
    h.heard = 0.0002f;
    for (int i = 0; i < 20; ++i) h.feed(0.0002f);  // the room's noise
    h.playing = true;
    auto speakThenSoftly = [&](int loud, int soft) {
        h.playbackRMS = h.arriving.emplace(0.2f);
        h.surely = 0.2f;
        h.heard = 0.1f;
        h.likeness = 0.85f;
        for (int i = 0; i < loud; ++i) h.feed(0.0006f);
        h.playbackRMS = h.arriving.emplace(0.005f);
        h.surely = 0;
        h.likeness = 0.75f;  // the room rings a little less alike than its echo
        for (int i = 0; i < soft; ++i) {
            h.heard *= decay;
            h.feed(0.5f * h.heard);  // the canceller takes little off the room's ringing
        }
    };
    for (int sentence = 0; sentence < 3; ++sentence) speakThenSoftly(100, 10);
    speakThenSoftly(100, 40);
    ASSERT_EQ(h.events, std::vector<std::string>{});
    h.heard = 0.03f;
    h.likeness = 0.25f;
    for (int i = 0; i < 6; ++i) h.feed(0.0006f);  // their first word, taken by the canceller
    h.heard = 0.1f;
    h.feed(0.1f);
    h.playbackRMS = h.arriving.emplace(0.0f);  // the assistant falls silent; they go on
    h.feedUntilEvent(0.1f, 10);
    EXPECT_EQ(h.events, bargedIn());
}

// Where the assistant speaks softly, the microphone hears mostly what the canceller left of its
// louder speech before; learnt against the soft level, that would lift the threshold far above a
// user who then speaks over its loud speech.
TEST(RealtimeSpeechWindow, TheAssistantsSoftPassagesDoNotLiftTheResidualEcho) {
    WindowHarness h;
    for (int i = 0; i < 20; ++i) h.feed(0.0002f);  // the room's noise
    h.playing = true;
    h.playbackRMS = 0.2f;
    for (int i = 0; i < 200; ++i) h.feed(0.0008f);
    h.playbackRMS = 0.01f;
    for (int i = 0; i < 150; ++i) h.feed(0.0012f);
    h.playbackRMS = 0.2f;
    h.feed({0.02f, 0.02f, 0.02f, 0.02f, 0.02f});
    EXPECT_EQ(h.events, bargedIn());
}

// When the playback runs dry the echo's delay changes, and until the canceller has found it again
// it leaves ten times the echo it did (as measured on the sound server: 0.0015 to 0.017 of a tone
// played at 0.21). That is not the user; once converged again, the user interrupts as before.
TEST(RealtimeSpeechWindow, AChangedEchoPathIsNotTakenForTheUser) {
    WindowHarness h;
    h.playing = true;
    h.playbackRMS = 0.2f;
    for (int i = 0; i < 200; ++i) h.feed(0.0015f);
    h.window.echoPathChanged();
    for (int i = 0; i < 100; ++i) h.feed(0.017f);
    EXPECT_TRUE(h.events.empty()) << "the echo interrupted the assistant";
    for (int i = 0; i < 300; ++i) h.feed(0.0015f);
    h.feed({0.02f, 0.02f, 0.02f, 0.02f, 0.02f});
    EXPECT_EQ(h.events, bargedIn());
}

// When the speakers grow louder behind the canceller's back (the volume raised, a loudspeaker
// that distorts), what it leaves of the echo jumps far above what was learnt, yet it still takes
// most of it away; the user's voice it passes nearly whole, even under the louder echo.
TEST(RealtimeSpeechWindow, AnEchoTheCancellerTakesMostOfIsNotTakenForTheUser) {
    struct Case {
        const char* name;
        float heard, level;
        bool interrupts;
    } cases[] = {
        {"the echo 10 dB louder, 26 dB taken off", 0.6f, 0.03f, false},
        {"the echo 10 dB louder, 14 dB taken off", 0.6f, 0.12f, false},
        {"the user 6 dB below the louder echo, 12 dB taken off", 0.6f, 0.151f, true},
        {"the user as loud as the louder echo, 3 dB taken off", 0.6f, 0.42f, true},
        {"no canceller to tell: the level alone decides", 0.0f, 0.03f, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WindowHarness h;
        h.learnTheCancelledEcho();
        h.heard = c.heard;
        h.feedUntilEvent(c.level, 100);
        EXPECT_EQ(h.events, bargedIn(c.interrupts));
    }
}

// How alike the microphone is to what was played, against how alike this room leaves its echo,
// judges what the canceller left. The canceller may take 13 dB or more off a voice that begins
// over the echo too, as if it were more of it (a fresh session's first reply on an echo path with
// its own loopback, heard in 1 of 10 sessions at most). Where the room's echo stays alike to what
// was played (a dry room: 0.9), the microphone hearing something far less alike (0.3) is a voice:
// it counts, and interrupts in three buffers. Where the room's echo is little more alike than a
// voice (a ringing room), or what is heard is as alike as the echo (a leak), the canceller alone
// judges. When the canceller lets the echo through (6 dB taken off where it took 40), what is
// heard more alike than this room's echo usually is (0.9 against 0.7) is that echo, not a voice,
// which makes it less alike; where the room leaves its echo hardly alike at all, the likeness
// says nothing either way; in a dry room, what is heard 0.99 alike is the echo though its echo
// is usually 0.95 alike, and a voice 6 dB under it (0.85) still interrupts. (Before, a leak as
// alike as 0.9 cut the reply, and in the dry room one 0.99 alike did.)
TEST(RealtimeSpeechWindow, TheRoomsEchoLikenessJudgesWhatTheCancellerLeft) {
    struct Case {
        const char* name;
        float echoLikeness, heardLikeness;
        float level;  // of 0.3 heard: 0.04 is 17 dB taken off, 0.15 is 6 dB
        int buffers;
        bool interrupts;
    } cases[] = {
        {"a dry room, a voice", 0.9f, 0.3f, 0.04f, 3, true},
        {"a dry room, the echo leaking", 0.9f, 0.85f, 0.04f, 3, false},
        {"a ringing room, a voice", 0.5f, 0.3f, 0.04f, 3, false},
        {"not judged (the microphone near its floor)", 0.9f, -1.0f, 0.04f, 3, false},
        {"the echo let through, more alike than usual", 0.7f, 0.9f, 0.15f, 20, false},
        {"a voice over the echo let through, less alike", 0.7f, 0.5f, 0.15f, 20, true},
        {"let through, as alike as usual", 0.7f, 0.75f, 0.15f, 20, true},
        {"let through, in a room whose echo is hardly alike", 0.4f, 0.6f, 0.15f, 20, true},
        {"let through, not judged", 0.7f, -1.0f, 0.15f, 20, true},
        {"let through in a dry room, all but exactly as played", 0.95f, 0.99f, 0.15f, 20, false},
        {"a voice over the echo let through in a dry room", 0.95f, 0.85f, 0.15f, 20, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WindowHarness h = withTheEchoLearnt(c.echoLikeness);
        h.likeness = c.heardLikeness;
        h.feedUntilEvent(c.level, c.buffers);
        EXPECT_EQ(h.events, bargedIn(c.interrupts));
    }
}

// A run the canceller left half of (0.15 of 0.3 heard) interrupts the assistant, the user pauses,
// the answer begins and the user goes on speaking, unlike the echo, of which the canceller
// leaves 0.04. Where the run that interrupted was a voice far unlike the echo, the residual
// learnt before stands and the user interrupts the answer at once; where it was as alike as the
// echo (the canceller may have let the echo through), the residual starts again and holds the
// same voice off. (Before, it started again after every barge-in: a user who went on speaking
// was heard neither over the answer nor early in the next reply, their own voice having taught
// the residual.)
TEST(RealtimeSpeechWindow, AfterAVoiceInterruptedTheResidualStands) {
    struct Case {
        const char* name;
        float likeness;  // of the run that interrupted; the room's echo is 0.9 alike
        bool heardOverTheAnswer;
    } cases[] = {
        {"a voice far unlike the echo", 0.3f, true},
        {"as alike as the echo", 0.85f, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WindowHarness h = withTheEchoLearnt(0.9f);
        h.likeness = c.likeness;
        h.feedUntilEvent(0.15f, 20);
        ASSERT_EQ(h.events, bargedIn());
        h.playing = false;
        h.playbackRMS = 0;
        h.heard = 0.001f;
        h.likeness = -1;
        for (int i = 0; i < 40; ++i) h.feed(0.0008f);
        ASSERT_EQ(h.events.back(), "closed");
        h.events.clear();
        h.playing = true;
        h.playbackRMS = 0.2f;
        h.heard = 0.3f;
        h.likeness = 0.3f;
        h.feedUntilEvent(0.04f, 50);
        EXPECT_EQ(h.events, bargedIn(c.heardOverTheAnswer));
    }
}

// The canceller leaves half of what the microphone hears (0.15 of 0.3) for twenty buffers. Nearly
// as alike as the room's echo (0.75 against 0.9) at a lag sooner than the canceller was told the
// echo comes, it is the echo by a path the canceller does not reach (a room's tail ahead of the
// direct sound); where the canceller reaches, or far less alike, it counts.
TEST(RealtimeSpeechWindow, TheEchoAheadOfTheCancellersReachIsNotTakenForTheUser) {
    struct Case {
        const char* name;
        float likeness;
        bool ahead;
        bool interrupts;
    } cases[] = {
        {"about as alike as the echo, ahead of the canceller", 0.75f, true, false},
        {"as alike, where the canceller reaches", 0.75f, false, true},
        {"a voice, ahead of the canceller", 0.3f, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WindowHarness h = withTheEchoLearnt(0.9f);
        h.likeness = c.likeness;
        h.likenessAhead = c.ahead;
        h.feedUntilEvent(0.15f, 20);
        EXPECT_EQ(h.events, bargedIn(c.interrupts));
    }
}

// In a room ringing 0.8 s the assistant falls silent after loud speech; 30 ms later the
// microphone hears 0.1, under the room's ringing held from the echo at 0.2. Far less like what
// was played than this room's echo (0.3 against 0.9), it is a voice and interrupts at once; as
// alike as the echo, it is the ringing until the ringing has fallen under it. (Before, the
// ringing held the voice off as long, whatever it was like: the held ringing is the
// microphone's own level, which a voice holds up as well.)
TEST(RealtimeSpeechWindow, AVoiceUnlikeTheEchoIsNotTakenForTheRoomsRinging) {
    struct Case {
        const char* name;
        float heardLikeness;
        bool interrupts;
    } cases[] = {
        {"unlike the echo", 0.3f, true},
        {"as alike as the echo", 0.9f, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WindowHarness h;
        h.likeness = 0.9f;
        h.learnTheCancelledEcho(0.8);
        h.playbackRMS = 0.2f;
        h.heard = 0.2f;
        for (int i = 0; i < 20; ++i) h.feed(0.0015f);
        h.playbackRMS = 0.005f;
        h.heard = 0.18f;
        h.feed({0.001f, 0.001f});
        h.heard = 0.1f;
        h.likeness = c.heardLikeness;
        h.feedUntilEvent(0.05f, 6);
        EXPECT_EQ(h.events, bargedIn(c.interrupts));
    }
}

// The canceller goes on taking a user's voice away for a while after the assistant falls silent;
// once what was played has died away in this room, nothing the microphone hears is echo, and its
// level before the canceller counts, above the microphone's own hiss. How long the room rings is
// learnt from how the echo died away in the assistant's earlier pauses; a room not yet heard is
// taken to ring for 1 s. (Before, the echo was taken to die away in 0.3 s in any room, and the
// ringing of a room that rings for 0.8 s counted as the user.)
TEST(RealtimeSpeechWindow, TheUserInTheAssistantsPauseIsHeardBeforeTheCanceller) {
    struct Case {
        const char* name;
        double rt60;  // as learnt; 0: not yet heard
        int pauseBuffers;
        float heard;
        bool interrupts;
    } cases[] = {
        {"its echo died away", 0.3, 40, 0.006f, true},
        {"its echo may still ring", 0.3, 10, 0.006f, false},
        {"hardly above the microphone's hiss", 0.3, 40, 0.003f, false},
        {"a room that rings for 0.8 s rings on", 0.8, 40, 0.006f, false},
        {"a room that rings for 0.8 s, rung out", 0.8, 90, 0.006f, true},
        {"a room not yet heard may ring on", 0, 40, 0.006f, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WindowHarness h;
        h.learnTheCancelledEcho(c.rt60);
        h.heard = 0.001f;
        for (int i = 0; i < c.pauseBuffers; ++i) {
            h.playbackRMS *= 0.7f;  // as the playback's recent level falls
            h.feed(0.0008f);
        }
        h.heard = c.heard;
        for (int i = 0; i < 20 && h.events.empty(); ++i) {
            h.playbackRMS *= 0.7f;
            h.feed(0.0012f);  // 14 dB taken off
        }
        EXPECT_EQ(h.events, bargedIn(c.interrupts));
    }
}

// After the reply's last chunk was handed to the device, the device still plays it and the room
// rings after that: what the canceller leaves of that echo opens no turn until it has died away,
// then the user opens one as with the assistant silent. (Before, the silent assistant's threshold
// judged the echo as soon as the last chunk was rendered.)
TEST(RealtimeSpeechWindow, TheReplysEchoAfterItsLastChunkOpensNoTurn) {
    struct Case {
        const char* name;
        double learnt;  // the room's reverberation time as learnt; 0: not yet heard
        double rt60;
        int soundingBuffers;  // the device still playing the reply, its echo heard at 0.2
    } cases[] = {
        {"the device still plays the reply", 0.3, 0.3, 3},
        {"a room that rings for 0.3 s", 0.3, 0.3, 0},
        {"a room that rings for 0.8 s", 0.8, 0.8, 0},
        {"a room not yet heard, that rings for 0.8 s", 0, 0.8, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WindowHarness h;
        h.learnTheCancelledEcho(c.learnt);
        h.playing = false;  // the last chunk was rendered
        h.sounding = 0.2f;
        h.heard = 0.2f;
        for (int i = 0; i < c.soundingBuffers; ++i) h.feed(0.03f);  // a canceller not yet converged
        h.sounding = 0;
        // The echo dies away in the room; the canceller takes 6 dB off it.
        for (int i = 0; i < 150; ++i) {
            h.heard = std::max(0.2f * static_cast<float>(std::pow(10.0, -0.03 * i / c.rt60)), 0.001f);
            h.feed(h.heard / 2);
        }
        EXPECT_TRUE(h.events.empty()) << "the echo opened a turn";
        h.heard = 0.06f;
        h.feed({0.03f, 0.03f, 0.03f});
        EXPECT_EQ(h.events, std::vector<std::string>{"opened(false)"});
    }
}

// The assistant goes on far softer than before while the room, as learnt, rings with its louder
// speech for 0.8 s; the canceller takes 14 dB off two buffers of three, and of the third, heard
// 8 dB above the ringing (its own swing), little. Those loud buffers, scattered among buffers
// taken for the echo, never add up to a barge-in; a user who speaks into the same passage, in a
// run of buffers, does. (Before, buffers taken for the echo left the count as it
// was, and five scattered loud buffers cut the assistant off.)
TEST(RealtimeSpeechWindow, LoudBuffersScatteredThroughARingingPassageNeverAddUp) {
    for (const bool userSpeaks : {false, true}) {
        SCOPED_TRACE(userSpeaks ? "the user speaks into the passage" : "the room rings alone");
        WindowHarness h;
        h.learnTheCancelledEcho(0.8);
        h.playbackRMS = 0.005f;
        for (int i = 0; i < 100 && h.events.empty(); ++i) {
            h.heard = std::max(0.2f * static_cast<float>(std::pow(10.0, -0.03 * i / 0.8)), 0.001f);
            const bool loud = i >= 10 && (userSpeaks || i % 3 == 2);
            if (loud) h.heard = userSpeaks ? h.heard + 0.04f : 2.5f * h.heard;
            h.feed((loud ? 0.8f : 0.2f) * h.heard);
        }
        EXPECT_EQ(h.events, bargedIn(userSpeaks));
    }
}

// In a room that rings 1 s the assistant pauses, and the canceller, with nothing arriving to take
// away, lets half the ringing through. The assistant speaks again; until that word's echo reaches
// the microphone 80 ms later, the microphone still hears the ringing: no barge-in. A user who
// speaks then is heard. (Before, the ringing counted from the moment the next word was played,
// and through the real server the reply was cut at the first word after a sentence's pause.)
TEST(RealtimeSpeechWindow, ThePausesRingingIsNotTheUserWhileTheNextWordsEchoIsOnItsWay) {
    for (const bool userSpeaks : {false, true}) {
        SCOPED_TRACE(userSpeaks ? "the user speaks as the next word plays" : "the room rings alone");
        WindowHarness h;
        h.learnTheCancelledEcho(1.0);
        auto ringing = [](int i) { return 0.2f * static_cast<float>(std::pow(10.0, -0.03 * i / 0.9)); };
        h.playbackRMS = 0;
        for (int i = 0; i < 30; ++i) {
            h.heard = ringing(i);
            h.feed(0.5f * h.heard);
        }
        ASSERT_TRUE(h.events.empty());
        h.playbackRMS = 0.2f;
        h.arriving = 0.001f;
        for (int i = 30; i < 38; ++i) {
            const float user = userSpeaks ? 0.04f : 0.0f;
            h.heard = ringing(i) + user;
            h.feed(0.5f * ringing(i) + 0.8f * user);
        }
        const std::vector<std::string> expected = bargedIn(userSpeaks);
        EXPECT_EQ(h.events, expected);
    }
}

// A dry room's echo falls to the microphone's floor within a few tenths of a second: that first fall
// is the room's, and counts at once, where a fall cut short by something else heard leaves the
// 1 s taken for a room not yet heard. (Before, any room was taken to ring 1 s until two falls
// were measured, and a user in the first reply's pauses waited for that ringing to fall.)
TEST(RealtimeSpeechWindow, AFirstFallToTheFloorCountsAtOnce) {
    WindowHarness dry;
    dry.hissThenAssistant(50, 0.0015f);
    dry.ringOut(0.3);
    EXPECT_NEAR(dry.window.roomDecay, std::pow(10.0f, -0.03f / 0.3f), 0.01f);  // 0.3 s, as heard

    WindowHarness cut;
    cut.hissThenAssistant(50, 0.0015f);
    cut.ringOut(0.3, 12);
    cut.heard = 0.05f;  // something else heard before the floor
    cut.feed(0.0008f);
    EXPECT_FLOAT_EQ(cut.window.roomDecay, RealtimeSpeechWindow::defaultRoomDecay);
}

// Muted, the microphone delivers digital silence, which says nothing of the echo, the room or the
// microphone's own floor. (Before, the residual and both floors fell towards nothing while it was
// muted, and a fall of the echo it cut off was taken for a dry room's.)
TEST(RealtimeSpeechWindow, AMutedMicrophoneTeachesNothing) {
    WindowHarness h;
    h.hissThenAssistant(100, 0.003f);
    const float residual = h.window.residualEchoRatio;
    const float floor = h.window.noiseFloor, heardFloor = h.window.heardNoiseFloor;
    h.muted = true;
    h.heard = 0;
    for (int i = 0; i < 200; ++i) h.feed(0.0f);
    EXPECT_FLOAT_EQ(h.window.residualEchoRatio, residual);
    EXPECT_FLOAT_EQ(h.window.noiseFloor, floor);
    EXPECT_FLOAT_EQ(h.window.heardNoiseFloor, heardFloor);

    // The assistant falls silent and its echo dies away in a room that rings 0.5 s, until the
    // microphone is muted.
    h.muted = false;
    h.heard = 0.2f;
    for (int i = 0; i < 50; ++i) h.feed(0.003f);
    h.ringOut(0.5, 14);
    h.muted = true;
    h.heard = 0;
    h.feed(0.0f);
    EXPECT_FLOAT_EQ(h.window.roomDecay, RealtimeSpeechWindow::defaultRoomDecay);
}

// A speaker later than its stream says, before the echo has shown its delay: the reply's first
// word has been played but its echo has not reached the microphone, which hears only its hiss.
// When the echo comes, the canceller, still looking for it, lets much of it through: that is
// not a user heard with the assistant's echo gone. (Before, the echo counted as soon as the
// microphone had heard nothing of the assistant, and such a reply was cut 0.4 s in.)
TEST(RealtimeSpeechWindow, BeforeTheDelayIsKnownAnEchoOnItsWayIsNotTakenForTheUser) {
    WindowHarness h;
    h.delayUnknown = true;
    h.heard = 0.001f;
    for (int i = 0; i < 30; ++i) h.feed(0.0008f);
    h.playing = true;
    h.playbackRMS = 0.2f;
    h.echoWindow = 0.2f;
    for (int i = 0; i < 10; ++i) h.feed(0.0008f);  // the first word, not heard yet
    h.playbackRMS = 0;                              // a pause in the reply
    for (int i = 0; i < 12; ++i) h.feed(0.0008f);
    h.heard = 0.1f;  // the first word's echo arrives
    for (int i = 0; i < 10; ++i) h.feed(0.03f);
    EXPECT_EQ(h.events, std::vector<std::string>{});
}

TEST(RealtimeSpeechWindow, OpensAndClosesByHand) {
    WindowHarness h;
    h.feed({0.5f, 0.001f});
    EXPECT_TRUE(h.window.begin(h.t));  // opened: the pre-roll is dropped, not sent
    EXPECT_TRUE(h.window.preroll.empty());
    EXPECT_FALSE(h.window.begin(h.t + 0.1));  // already open: the time restarts, no event
    EXPECT_DOUBLE_EQ(h.window.openedAt, h.t + 0.1);
    EXPECT_TRUE(h.window.end());
    EXPECT_FALSE(h.window.end());

    // Opened by hand, then silence: it closes by itself after 14 quiet buffers and 0.35 s.
    WindowHarness quiet;
    quiet.window.begin(1.0);
    for (int i = 1; i <= 20; ++i) quiet.feedAt(0.001f, 1.0 + 0.0125 * i);  // up to 0.25 s
    EXPECT_TRUE(quiet.window.active);
    quiet.feedAt(0.001f, 1.35);
    EXPECT_EQ(quiet.events, std::vector<std::string>{"closed"});
    EXPECT_EQ(quiet.sent.size(), 21u);
}

// ---- assistant playback ----

struct PlaybackHarness {
    RealtimeAssistantPlayback playback{48000};
    void enqueue(std::size_t bytes, std::optional<std::string> item, std::optional<std::string> response = {}) {
        playback.enqueue(*playback.prepare(pcmBytes(bytes / 2), std::move(item), std::move(response)));
    }
    RealtimeAssistantPlayback::RenderResult render(std::size_t frames) {
        std::vector<float> out(frames, 0.0f);
        return playback.render(out);
    }
};

TEST(RealtimeAssistantPlayback, ValidatesAndCapsChunks) {
    RealtimeAssistantPlayback p(48000);
    EXPECT_FALSE(p.prepare("", "i", std::nullopt).has_value());
    auto invalid = RealtimeAudioClientError(RealtimeAudioClientError::Kind::invalidAssistantAudioChunk);
    struct Case {
        std::size_t bytes;
        bool valid;
    } cases[] = {{3, false}, {2, true}, {RealtimeAssistantPlayback::kMaxChunkBytes, true},
                 {RealtimeAssistantPlayback::kMaxChunkBytes + 2, false}};
    for (auto c : cases) {
        SCOPED_TRACE(c.bytes);
        std::string data(c.bytes, '\0');
        if (c.valid) {
            EXPECT_NO_THROW(p.prepare(data, "i", std::nullopt));
        } else {
            try {
                p.prepare(data, "i", std::nullopt);
                ADD_FAILURE();
            } catch (const RealtimeAudioClientError& e) {
                EXPECT_EQ(e, invalid);
            }
        }
    }
    auto chunk = p.prepare(std::string(4800, '\0'), "i", std::nullopt);
    EXPECT_EQ(chunk->durationMs, 100);
    EXPECT_EQ(chunk->samples.size(), 4800u);
    EXPECT_EQ(p.prepare(std::string(2, '\0'), "i", std::nullopt)->durationMs, 1);

    // The queue holds at most two minutes: a chunk beyond is refused and changes nothing.
    PlaybackHarness h;
    for (int i = 0; i < 15; ++i) h.enqueue(384'000, "i");  // 8 s each
    EXPECT_EQ(h.playback.pendingDurationMs(), 120'000);
    try {
        h.enqueue(2, "i");
        ADD_FAILURE();
    } catch (const RealtimeAudioClientError& e) {
        EXPECT_EQ(e.kind, RealtimeAudioClientError::Kind::assistantPlaybackAllocationFailed);
    }
    EXPECT_EQ(h.playback.pendingChunks(), 15);
    EXPECT_EQ(h.playback.pendingDurationMs(), 120'000);
}

TEST(RealtimeAssistantPlayback, ReportsProgressPerItemInWholeChunks) {
    PlaybackHarness h;
    h.enqueue(4800, "a", "r");  // 100 ms, 4800 frames at 48 kHz
    h.enqueue(2400, "a", "r");  // 50 ms
    h.enqueue(2400, std::nullopt);  // no item: plays, no progress
    h.enqueue(4800, "b", std::nullopt);
    EXPECT_TRUE(h.playback.playbackModeActive());
    EXPECT_EQ(h.playback.pendingDurationMs(), 300);
    // A chunk longer than one render reports once, when its last sample plays.
    EXPECT_TRUE(h.render(4000).progressEvents.empty());
    auto second = h.render(4800 + 2400 - 4000);  // ends chunks one and two together
    EXPECT_EQ(second.progressEvents, (std::vector<Progress>{{"a", "r", 100}, {"a", "r", 150}}));
    EXPECT_EQ(second.renderedFrames, 3200u);
    auto third = h.render(2400 + 4800 + 100);
    EXPECT_EQ(third.progressEvents, (std::vector<Progress>{{"b", std::nullopt, 100}}));
    EXPECT_EQ(third.renderedFrames, 7200u);
    EXPECT_FALSE(third.shouldFinish);  // the response is not marked finished
    // Marked after everything played: finished at once, with the latest progress.
    auto finished = h.playback.markResponseFinished();
    ASSERT_TRUE(finished.has_value());
    EXPECT_EQ(*finished, (Progress{"b", std::nullopt, 100}));
    EXPECT_FALSE(h.playback.playbackModeActive());
    // No playback at all: nothing.
    EXPECT_FALSE(h.playback.markResponseFinished().has_value());
}

// A server that names every chunk anew (each id up to the frame's size): the playback keeps the
// played position of the latest items only, where it kept one, id and all, for every item of the
// session. An item among them goes on from its position; an older one starts again.
TEST(RealtimeAssistantPlayback, KeepsThePositionOfTheLatestItemsOnly) {
    PlaybackHarness h;
    const std::string longId(64 * 1024, 'x');
    h.enqueue(4800, "a");
    h.render(4800);
    for (int i = 0; i < 200; ++i) {
        h.enqueue(480, longId + std::to_string(i));
        h.render(480);
    }
    EXPECT_EQ(h.playback.trackedItems(), RealtimeAssistantPlayback::kMaxTrackedItems);
    h.enqueue(480, longId + "199");
    EXPECT_EQ(h.render(480).progressEvents,
              (std::vector<Progress>{{longId + "199", std::nullopt, 20}}));
    h.enqueue(4800, "a");
    EXPECT_EQ(h.render(4800).progressEvents, (std::vector<Progress>{{"a", std::nullopt, 100}}));
    EXPECT_EQ(h.playback.trackedItems(), RealtimeAssistantPlayback::kMaxTrackedItems);
}

TEST(RealtimeAssistantPlayback, FinishesFromTheRenderThatEndsTheLastChunk) {
    PlaybackHarness h;
    h.enqueue(4800, "a");
    EXPECT_FALSE(h.playback.markResponseFinished().has_value());  // a chunk is pending
    auto result = h.render(6000);
    EXPECT_TRUE(result.shouldFinish);
    EXPECT_EQ(result.finishedProgress, (Progress{"a", std::nullopt, 100}));
    EXPECT_FALSE(h.playback.playbackModeActive());
    // Render with nothing queued: silence, the recent RMS decays by 0.7.
    h.playback.updateRecentRMS(0.5f);
    auto silent = h.render(480);
    EXPECT_EQ(silent.renderedFrames, 0u);
    h.playback.updateRecentRMS(0.0f);
    EXPECT_FLOAT_EQ(h.playback.recentRMS(), 0.35f);
}

// The device plays what it was handed after playback mode ends: the assistant still sounds until
// the frames rendered after its last sample have filled the device's buffer.
TEST(RealtimeAssistantPlayback, SoundsUntilTheDeviceHasPlayedItsLastSample) {
    struct Case {
        const char* name;
        std::size_t latencyFrames;
        int soundingRenders;  // after the one that ends the last chunk
    } cases[] = {{"no output latency", 0, 0}, {"30 ms of output latency", 1440, 2}, {"35 ms", 1680, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlaybackHarness h;
        h.playback.setOutputLatencyFrames(c.latencyFrames);
        h.enqueue(9600, "a");  // 200 ms at 1000 / 32767
        EXPECT_FALSE(h.playback.markResponseFinished().has_value());
        EXPECT_FALSE(h.render(4800).shouldFinish);
        EXPECT_NEAR(h.playback.soundingRMS(), 1000.0f / 32767, 1e-6);
        // The last chunk's end, 240 frames into a render: playback mode ends.
        EXPECT_TRUE(h.render(5040).shouldFinish);
        EXPECT_FALSE(h.playback.playbackModeActive());
        const float last = h.playback.soundingRMS();
        EXPECT_NEAR(last, 1000.0f / 32767 * std::sqrt(4800.0f / 5040), 1e-6);
        for (int i = 0; i < c.soundingRenders; ++i) {
            h.render(480);
            EXPECT_FLOAT_EQ(h.playback.soundingRMS(), last) << "render " << i;
        }
        h.render(480);
        EXPECT_EQ(h.playback.soundingRMS(), 0.0f);
    }
}

TEST(RealtimeAssistantPlayback, StopDropsTheQueueAndItemsResumeFromTheirCursor) {
    PlaybackHarness h;
    h.enqueue(4800, "a");
    h.enqueue(4800, "a");
    h.render(4800);  // the first chunk plays: a at 100
    h.render(1000);  // part of the second
    auto generation = h.playback.generation();
    auto stopped = h.playback.stop();
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(*stopped, (Progress{"a", std::nullopt, 100}));  // the cut chunk does not count
    EXPECT_EQ(h.playback.generation(), generation + 1);
    EXPECT_FALSE(h.playback.stop().has_value());  // twice: one finish only
    EXPECT_EQ(h.render(4800).renderedFrames, 0u);
    // The item resumes from its cursor.
    h.enqueue(4800, "a");
    EXPECT_EQ(h.render(4800).progressEvents, (std::vector<Progress>{{"a", std::nullopt, 200}}));
    // After the engine's stop nothing renders.
    h.enqueue(4800, "a");
    h.playback.stopForGood();
    EXPECT_EQ(h.render(4800).renderedFrames, 0u);
}

}  // namespace
}  // namespace velto
