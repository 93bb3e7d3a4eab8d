// The realtime conversation's echo canceller at its three suppression levels (level 0 low, 1
// moderate, 2 high), with the speech window's barge-in after it, on speech-like
// voices in a simulated room (tests/Velto/Services/Realtime/EchoPathSimulation.h), through the
// engine's capture path on a test clock:
// - echo_reduction_dB: with the assistant alone, 10 log10 of the echo's power over the power
//   left after the canceller, from the third second on;
// - kept_<n>dB: with the user speaking n dB below the echo, the median over the 10 ms blocks in
//   which the user speaks of 10 log10 of the cleaned block's power over the user's (0: all of
//   the user's voice is kept; the residual echo adds to it);
// - bargein_ms / bargein_max_ms: from the user's speech, 6 dB below the echo, to the barge-in
//   (from the first 10 ms within 10 dB of the user's speech level; 0 when a softer sound before
//   it interrupted), median and worst of the trials; missed: trials without a barge-in within 2 s;
// - false_bargeins: barge-ins in 15 s of the assistant alone, or before the user's first sound.
// At the engine's suppression level, 20 trials each:
// - BM_EchoGrowsWhileTheAssistantSpeaks false_bargeins: the assistant alone for 12 s with the
//   speakers' volume raised at 5 s (a step, or a ramp) behind the canceller's back, or for 15 s
//   through a loudspeaker that saturates (tanh);
// - BM_UserBargesInAtTheModerateLevel bargein_ms / bargein_max_ms / missed / false_bargeins: the
//   user n dB below the echo, as above.
// - BM_EchoInARingingRoom false_bargeins / phantom_turns: in a room ringing for rt60_ms, its direct
//   sound drr_dB above its reverberation, 12 s replies of the assistant alone, steady or step_dB
//   louder from 5 s on, each followed by 2 s of silence: the replies cut, and the turns opened
//   after a reply;
// - BM_UserBargesInInARingingRoom: the user n dB below the echo in those rooms, as above.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <vector>

#include "tests/Velto/Services/Realtime/EchoPathSimulation.h"

using namespace velto;
using Suppression = platform::audio::EchoCanceller::Suppression;

namespace {

constexpr std::size_t kFrames = RealtimeAudioEngine::kBlockFrames;
constexpr int kRate = RealtimeAudioEngine::kDeviceSampleRate;
constexpr int kTrials = 10;

double blockPower(const std::vector<float>& s, std::size_t block) {
    double sum = 0;
    for (std::size_t i = block * kFrames; i < (block + 1) * kFrames; ++i) sum += double(s[i]) * s[i];
    return sum / kFrames;
}

double median(std::vector<double> values) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double echoReduction(Suppression level) {
    double echo = 0, left = 0;
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
        auto run = test::runEchoPath({.suppression = level, .seconds = 10, .seed = seed});
        for (std::size_t b = 3 * kRate / kFrames; b < run.processed.size() / kFrames; ++b) {
            echo += blockPower(run.echo, b);
            left += blockPower(run.processed, b);
        }
    }
    return 10 * std::log10(echo / std::max(left, 1e-20));
}

// The median loss of the user's voice this far below the echo, the assistant talking on.
double nearEndKept(Suppression level, double userDb) {
    std::vector<double> kept;
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
        auto run = test::runEchoPath({.suppression = level, .seconds = 8, .userDb = userDb, .seed = seed,
                                      .untilBargeIn = false});
        const double loudest = [&] {
            double m = 0;
            for (std::size_t b = 0; b < run.nearEnd.size() / kFrames; ++b) m = std::max(m, blockPower(run.nearEnd, b));
            return m;
        }();
        for (std::size_t b = 0; b < run.processed.size() / kFrames; ++b) {
            const double user = blockPower(run.nearEnd, b);
            if (user > 0 && user >= loudest * 1e-2)
                kept.push_back(10 * std::log10(std::max(blockPower(run.processed, b), 1e-20) / user));
        }
    }
    return median(kept);
}

// The user's barge-ins over trials: each one early (before their first sound), within 2 s of
// their onset (its latency kept) or missed.
struct BargeIns {
    std::vector<double> latencies;
    int missed = 0, early = 0;

    void add(const test::EchoPathRun& run) {
        if (run.bargeInAt && *run.bargeInAt < run.userFirstSound.value_or(0))
            ++early;
        else if (run.bargeInAt && *run.bargeInAt - run.userOnset.value_or(0) <= 2.0)
            latencies.push_back(1000 * std::max(0.0, *run.bargeInAt - run.userOnset.value_or(0)));
        else
            ++missed;
    }
    // `falseBargeIns` adds those of the echo alone.
    void report(benchmark::State& state, int falseBargeIns = 0) const {
        state.counters["bargein_ms"] = median(latencies);
        state.counters["bargein_max_ms"] =
            latencies.empty() ? NAN : *std::max_element(latencies.begin(), latencies.end());
        state.counters["missed"] = missed;
        state.counters["false_bargeins"] = early + falseBargeIns;
    }
};

void BM_EchoSuppression(benchmark::State& state) {
    const auto level = static_cast<Suppression>(state.range(0));
    for (auto _ : state) {
        state.counters["echo_reduction_dB"] = echoReduction(level);
        for (double db : {0.0, -6.0, -10.0})
            state.counters["kept_" + std::to_string(int(-db)) + "dB"] = nearEndKept(level, db);
        BargeIns user;
        int alone = 0;
        for (std::uint32_t seed = 1; seed <= kTrials; ++seed) {
            user.add(test::runEchoPath({.suppression = level, .seconds = 6, .userDb = -6.0, .seed = seed}));
            if (test::runEchoPath({.suppression = level, .seconds = 15, .seed = seed}).bargeInAt) ++alone;
        }
        user.report(state, alone);
    }
}
struct ChangingEcho {
    const char* name;
    test::EchoPathScenario scenario;
};
const ChangingEcho kChangingEchoes[] = {
    {"step +6 dB", {.seconds = 12, .volumeChangeDb = 6}},
    {"step +10 dB", {.seconds = 12, .volumeChangeDb = 10}},
    {"ramp +6 dB over 1 s", {.seconds = 12, .volumeChangeDb = 6, .volumeRampSeconds = 1}},
    {"ramp +10 dB over 0.3 s", {.seconds = 12, .volumeChangeDb = 10, .volumeRampSeconds = 0.3}},
    {"saturating loudspeaker (drive 2)", {.seconds = 15, .loudspeakerDrive = 2}},
    {"saturating loudspeaker (drive 4)", {.seconds = 15, .loudspeakerDrive = 4}},
};
constexpr int kChangingEchoTrials = 20;

void BM_EchoGrowsWhileTheAssistantSpeaks(benchmark::State& state) {
    const auto& c = kChangingEchoes[state.range(0)];
    state.SetLabel(c.name);
    for (auto _ : state) {
        int falseBargeIns = 0;
        for (std::uint32_t seed = 1; seed <= kChangingEchoTrials; ++seed) {
            auto scenario = c.scenario;
            scenario.seed = seed;
            if (test::runEchoPath(scenario).bargeInAt) ++falseBargeIns;
        }
        state.counters["false_bargeins"] = falseBargeIns;
        state.counters["trials"] = kChangingEchoTrials;
    }
}
BENCHMARK(BM_EchoGrowsWhileTheAssistantSpeaks)->ArgName("case")->DenseRange(0, std::size(kChangingEchoes) - 1)
    ->Iterations(1)->Unit(benchmark::kSecond);

void BM_UserBargesInAtTheModerateLevel(benchmark::State& state) {
    const double db = -double(state.range(0));
    for (auto _ : state) {
        BargeIns user;
        for (std::uint32_t seed = 1; seed <= kChangingEchoTrials; ++seed)
            user.add(test::runEchoPath({.seconds = 6, .userDb = db, .seed = seed}));
        user.report(state);
    }
}
BENCHMARK(BM_UserBargesInAtTheModerateLevel)->ArgName("dB_below_echo")->Arg(0)->Arg(6)->Arg(12)
    ->Iterations(1)->Unit(benchmark::kSecond);

// Rooms that ring on: reverberation time in ms, direct-to-reverberant ratio in dB.
test::Reverberation ringingRoom(const benchmark::State& state) {
    return test::Reverberation::ringing(double(state.range(0)) / 1000, double(state.range(1)));
}
void ringingRoomArgs(benchmark::internal::Benchmark* b, std::vector<std::int64_t> last) {
    for (std::int64_t rt60 : {300, 500, 600, 800, 1000, 1200})
        for (std::int64_t ratio : {-3, 0, 5, 10})
            for (std::int64_t x : last) b->Args({rt60, ratio, x});
}

void BM_EchoInARingingRoom(benchmark::State& state) {
    for (auto _ : state) {
        int interruptions = 0, phantomTurns = 0;
        for (std::uint32_t seed = 1; seed <= kChangingEchoTrials; ++seed) {
            const auto run = test::runEchoPath({.seconds = 12, .reverberation = ringingRoom(state), .afterReply = 2,
                                                .seed = seed, .volumeChangeDb = double(state.range(2))});
            if (run.bargeInAt) ++interruptions;
            if (run.userTurnAt) ++phantomTurns;
        }
        state.counters["false_bargeins"] = interruptions;
        state.counters["phantom_turns"] = phantomTurns;
    }
}
BENCHMARK(BM_EchoInARingingRoom)->ArgNames({"rt60_ms", "drr_dB", "step_dB"})
    ->Apply([](auto* b) { ringingRoomArgs(b, {0, 6, 10}); })->Iterations(1)->Unit(benchmark::kSecond);

void BM_UserBargesInInARingingRoom(benchmark::State& state) {
    for (auto _ : state) {
        BargeIns user;
        for (std::uint32_t seed = 1; seed <= kChangingEchoTrials; ++seed)
            user.add(test::runEchoPath({.seconds = 6, .reverberation = ringingRoom(state),
                                        .userDb = -double(state.range(2)), .seed = seed}));
        user.report(state);
    }
}
BENCHMARK(BM_UserBargesInInARingingRoom)->ArgNames({"rt60_ms", "drr_dB", "dB_below_echo"})
    ->Apply([](auto* b) { ringingRoomArgs(b, {0, 6, 12}); })->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK(BM_EchoSuppression)->ArgName("level")->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
