// The realtime conversation's audio on the private sound server (run under scripts/test-env):
// - echo return loss enhancement: 4 s of a 440 Hz tone played as the assistant's voice while
//   the microphone hears it through a loopback (a null sink's monitor), with the echo
//   canceller and, as the baseline, without: 10 log10 of the microphone's power over the power
//   of what leaves the canceller, from the second second on;
// - the latency from a microphone block reaching the engine to its frame coming out of the
//   audio service's event stream (what the conversation service puts on the socket), with and
//   without the canceller, on the test microphone's tone. Run it on one core
//   (taskset -c N) for the goal's setting;
// - the echo-delay look the processing thread makes every 0.25 s under the engine's lock (which
//   the audio thread's render also takes): its time over a full window (no server needed).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "Velto/Services/Realtime/RealtimeAudioEngine.h"
#include "Velto/Services/Realtime/RealtimeAudioService.h"
#include "Velto/Services/Realtime/RealtimeEchoDelay.h"
#include "tests/support/PulseLoopback.h"

using namespace velto;
using Event = RealtimeAudioEvent;
using SteadyClock = std::chrono::steady_clock;

namespace {

std::string pcmTone(std::size_t samples, double amplitude, std::size_t offset) {
    std::string out;
    for (std::size_t i = 0; i < samples; ++i) {
        double s = amplitude * std::sin(2 * std::numbers::pi * 440 * double(i + offset) / 24000.0);
        auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(s * 32767));
        out.push_back(static_cast<char>(v & 0xff));
        out.push_back(static_cast<char>(v >> 8));
    }
    return out;
}

double meanSquare(std::span<const float> s) {
    double sum = 0;
    for (float v : s) sum += double(v) * v;
    return s.empty() ? 0 : sum / double(s.size());
}

// A service whose engine runs on `route` with a tap on every microphone block.
std::shared_ptr<RealtimeAudioService> makeService(RealtimeAudioRoute route, bool echoCancellation,
                                                  std::function<void(const RealtimeCapturedBlock&)> tap) {
    return RealtimeAudioService::make({
        .requestMicrophoneAccess = [] { return true; },
        .resolveRoute = [route] { return route; },
        .makeEngine =
            [echoCancellation, tap](const RealtimeAudioRoute& r, RealtimeAudioEventSink sink) {
                RealtimeAudioEngineOptions options;
                options.echoCancellation = echoCancellation;
                options.captureTap = tap;
                return std::make_unique<RealtimeAudioEngine>(r, std::move(sink), std::move(options));
            },
        .clock = nullptr,
    });
}

void BM_RealtimeEchoReturnLossEnhancement(benchmark::State& state) {
    if (!std::getenv("PULSE_SERVER")) {
        state.SkipWithError("no private sound server (run under scripts/test-env)");
        return;
    }
    bool echoCancellation = state.range(0) != 0;
    test::PulseLoopback loop("velto_bench_loop");
    RealtimeAudioRoute route{.inputName = "loop", .inputSourceName = loop.monitor(), .outputName = "loop",
                             .outputSinkName = loop.sink};
    double raw = 0, processed = 0;
    for (auto _ : state) {
        std::mutex mutex;
        std::size_t blocks = 0;
        auto service = makeService(route, echoCancellation, [&](const RealtimeCapturedBlock& b) {
            std::lock_guard lock(mutex);
            double r = meanSquare(b.raw);
            if (++blocks > 100 && r > 1e-3) {
                raw += r;
                processed += meanSquare(b.processed);
            }
        });
        auto stream = service->start();
        std::thread consumer([&] {
            while (auto e = stream.next())
                if (std::holds_alternative<Event::playbackFinished>(e->value)) break;
        });
        for (std::size_t i = 0; i < 40; ++i) service->enqueueAssistantAudio(pcmTone(2400, 0.3, i * 2400), "a", "r");
        service->markAssistantResponseFinished();
        consumer.join();
        service->stop();
    }
    state.counters["erle_dB"] = 10 * std::log10(raw / std::max(processed, 1e-12));
}
BENCHMARK(BM_RealtimeEchoReturnLossEnhancement)->ArgName("aec")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()
    ->Unit(benchmark::kSecond);

void BM_RealtimeMicrophoneToFrameLatency(benchmark::State& state) {
    if (!std::getenv("PULSE_SERVER")) {
        state.SkipWithError("no private sound server (run under scripts/test-env)");
        return;
    }
    bool echoCancellation = state.range(0) != 0;
    RealtimeAudioRoute route = RealtimeAudioEngine::resolveBuiltInRoute();  // the test microphone's tone
    std::vector<double> latenciesMs;
    for (auto _ : state) {
        std::mutex mutex;
        std::vector<SteadyClock::time_point> captured;
        std::vector<double> level;
        std::vector<SteadyClock::time_point> delivered;
        int openings = 0, closings = 0;
        auto service = makeService(route, echoCancellation, [&](const RealtimeCapturedBlock& b) {
            std::lock_guard lock(mutex);
            captured.push_back(b.capturedAt);
            level.push_back(std::sqrt(meanSquare(b.processed)));
        });
        auto stream = service->start();
        std::thread consumer([&] {
            while (auto e = stream.next()) {
                auto now = SteadyClock::now();
                std::lock_guard lock(mutex);
                if (std::holds_alternative<Event::outboundAudio>(e->value)) delivered.push_back(now);
                if (std::holds_alternative<Event::speechWindowOpened>(e->value)) ++openings;
                if (std::holds_alternative<Event::speechWindowClosed>(e->value)) ++closings;
            }
        });
        std::this_thread::sleep_for(std::chrono::seconds(3));
        service->stop();
        consumer.join();
        if (openings != 1 || closings != 0) {
            state.SkipWithError("the microphone's turn did not stay open");
            return;
        }
        // The window opened on the third loud block in a row, sending up to eleven earlier
        // ones first: the first frame is that block's. Frames then follow block by block.
        std::size_t opening = 0;
        for (std::size_t i = 0, run = 0; i < level.size(); ++i) {
            run = level[i] >= 0.018 ? run + 1 : 0;
            if (run == 3) {
                opening = i;
                break;
            }
        }
        std::size_t first = opening >= 11 ? opening - 11 : 0;
        for (std::size_t k = 0; k < delivered.size() && first + k < captured.size(); ++k) {
            if (first + k <= opening) continue;  // the pre-roll waited for the opening by design
            latenciesMs.push_back(std::chrono::duration<double, std::milli>(delivered[k] - captured[first + k]).count());
        }
    }
    std::sort(latenciesMs.begin(), latenciesMs.end());
    auto at = [&](double q) { return latenciesMs.empty() ? 0.0 : latenciesMs[std::size_t(q * double(latenciesMs.size() - 1))]; };
    state.counters["frames"] = double(latenciesMs.size());
    state.counters["median_ms"] = at(0.5);
    state.counters["p95_ms"] = at(0.95);
    state.counters["max_ms"] = at(1.0);
}
BENCHMARK(BM_RealtimeMicrophoneToFrameLatency)->ArgName("aec")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()
    ->Unit(benchmark::kSecond);

void BM_RealtimeEchoDelayLook(benchmark::State& state) {
    RealtimeEchoDelay delay;
    std::uint32_t seed = 1;
    auto level = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return 0.001f + 0.2f * static_cast<float>(seed >> 8) / float(1u << 24);
    };
    // A full window of both; the blocks then come in tens of one look's worth.
    for (std::size_t i = 0; i < RealtimeEchoDelay::kWindowBlocks + RealtimeEchoDelay::kMaxLagBlocks; ++i) {
        delay.played(level());
        delay.heard(level());
    }
    for (auto _ : state)
        for (std::size_t i = 0; i < RealtimeEchoDelay::kEveryBlocks; ++i) {
            delay.played(level());
            delay.heard(level());
        }
    state.SetLabel("per look and the 25 blocks around it");
}
BENCHMARK(BM_RealtimeEchoDelayLook)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
