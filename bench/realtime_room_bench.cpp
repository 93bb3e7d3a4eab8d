// The realtime conversation through the real path (tests/Velto/Services/Realtime/RealPathSession.h):
// the application's conversation service, audio service, engine and duplex stream on the private
// sound server, its speaker looped into the microphone through a room, against the reference
// server's spoken replies (about 14 s, with ordinary pauses). Real time: a row of 10 replies takes
// two to three minutes. Each row reports the room as measured through the loop (delay_ms from a
// rendered block to the capture that hears it, rt60_ms, drr_dB, and gain_dB, what the microphone
// hears against what was played; all as a voice hears them, under 6 kHz), then:
// - BM_AssistantAloneInARoom: 10 replies, the speakers 10 dB louder from 5 s into every second
//   one, nobody speaking: cuts (replies barged in), phantom_turns (turns opened), whole (replies
//   played to their end), replies (begun, the server's answers to phantom turns included);
// - BM_RoomChangesMidSession: the same, the room changing after the fifth reply;
// - BM_EchoDelayMovesMidSession: the same in a 0.8 s room whose extra delay moves after the
//   fifth reply (a speaker whose buffering grows or shrinks: the delay must be followed);
// - BM_UserInARoom: the user, dB_below_echo under the assistant's echo, speaks 3 to 4.6 s into
//   every reply: bargein_ms / bargein_max_ms (median and worst from the user's onset, their first 10 ms
//   within 10 dB of their speech level), missed (not heard within 2 s), cuts before the user's
//   onset and phantom_turns;
// - BM_UserInTheFirstReply: the same, 1.5 s into the first reply of ten fresh sessions;
// - BM_FirstReplyAlone: the first reply of ten fresh sessions, nobody speaking.
// Rows: --benchmark_filter picks some; several processes (each under scripts/test-env) can run
// rows side by side. With VELTO_BENCH_EXTERNAL_LOOP=1 every row runs on the external room loop
// (shared/tools/external-room-loop, built outside the application) instead of the harness's own,
// and reports tail_late_ms: the most its tail fell behind its direct sound for a second or more,
// its processes starved. A tail 150 ms late is a second echo, which no room makes; the cuts of
// such a row say nothing of a room (a sound server stalled for a few hundred ms leaves it
// seconds behind for good).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tests/Velto/Services/Realtime/RealPathSession.h"

using namespace velto;

namespace {

platform::audio::PulseServerOptions server() {
    static const bool loaded = [] {
        // The room's own sink, whose monitor the engine records.
        return std::system("pactl load-module module-null-sink sink_name=velto_test_room norewinds=1 "
                           "sink_properties=device.description=Room >/dev/null") == 0;
    }();
    platform::audio::PulseServerOptions options;
    if (const char* s = std::getenv("PULSE_SERVER")) options.server = s;
    if (!loaded) std::cerr << "the room's sink could not be loaded (run under scripts/test-env)\n";
    return options;
}

bool externalLoop() {
    const char* flag = std::getenv("VELTO_BENCH_EXTERNAL_LOOP");
    return flag && std::string(flag) == "1";
}

test::RealPathReport runRow(test::RealPathRow row) {
    row.externalLoop = externalLoop();
    return test::runRealPath(row, server());
}

void report(benchmark::State& state, const test::RealPathReport& r) {
    if (!r.failure.empty()) state.SkipWithError(r.failure.c_str());
    state.counters["delay_ms"] = r.room.delay * 1000;
    state.counters["rt60_ms"] = r.room.rt60.value_or(0) * 1000;
    state.counters["drr_dB"] = r.room.drrDb;
    state.counters["gain_dB"] = r.room.gainDb;
    if (r.changedRoom) {
        state.counters["delay2_ms"] = r.changedRoom->delay * 1000;
        state.counters["rt60_2_ms"] = r.changedRoom->rt60.value_or(0) * 1000;
        state.counters["drr2_dB"] = r.changedRoom->drrDb;
        state.counters["gain2_dB"] = r.changedRoom->gainDb;
    }
    state.counters["replies"] = r.replies;
    state.counters["whole"] = r.whole;
    state.counters["cuts"] = r.cuts;
    state.counters["phantom_turns"] = r.phantomTurns;
    state.counters["longest_cut_run"] = r.longestCutRun;
    if (externalLoop()) state.counters["tail_late_ms"] = r.tailLateMs;
}

test::RoomSpec room(const benchmark::State& state) {
    return {.rt60 = double(state.range(0)) / 1000, .drrDb = double(state.range(1)),
            .extraDelay = double(state.range(2)) / 1000};
}

void BM_AssistantAloneInARoom(benchmark::State& state) {
    test::RealPathReport r;
    for (auto _ : state) r = runRow({.room = room(state)});
    report(state, r);
}
BENCHMARK(BM_AssistantAloneInARoom)
    ->ArgNames({"rt60_ms", "drr_dB", "delay_ms"})
    ->Args({300, 0, 30})->Args({300, 3, 30})->Args({300, 10, 30})->Args({600, 0, 30})->Args({600, 3, 30})
    ->Args({600, 10, 30})->Args({800, 0, 30})->Args({800, 3, 30})->Args({800, 10, 30})->Args({800, 4, 100})
    ->Args({800, 4, 200})
    ->Args({1000, 0, 30})->Args({1000, 10, 30})->Args({800, -3, 30})->Args({1000, -3, 30})
    ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_RoomChangesMidSession(benchmark::State& state) {
    const bool toRinging = state.range(0) == 1;
    const test::RoomSpec dry{.rt60 = 0, .drrDb = 99, .extraDelay = 0.03};
    const test::RoomSpec ringing{.rt60 = 0.8, .drrDb = 0, .extraDelay = 0.03};
    test::RealPathReport r;
    for (auto _ : state)
        r = runRow({.room = toRinging ? dry : ringing, .changeTo = toRinging ? ringing : dry});
    report(state, r);
}
BENCHMARK(BM_RoomChangesMidSession)->ArgName("dry_to_ringing")->Arg(1)->Arg(0)
    ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_EchoDelayMovesMidSession(benchmark::State& state) {
    const test::RoomSpec from{.rt60 = 0.8, .drrDb = 4, .extraDelay = double(state.range(0)) / 1000};
    test::RoomSpec to = from;
    to.extraDelay = double(state.range(1)) / 1000;
    test::RealPathReport r;
    for (auto _ : state) r = runRow({.room = from, .changeTo = to});
    report(state, r);
}
BENCHMARK(BM_EchoDelayMovesMidSession)->ArgNames({"from_ms", "to_ms"})->Args({30, 200})->Args({200, 30})
    ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The speakers turned 10 dB down from 5 s into every second reply, and back up at the next.
void BM_SpeakersTurnedDownMidReply(benchmark::State& state) {
    test::RealPathReport r;
    for (auto _ : state) r = runRow({.room = room(state), .stepDb = -10});
    report(state, r);
}
BENCHMARK(BM_SpeakersTurnedDownMidReply)
    ->ArgNames({"rt60_ms", "drr_dB", "delay_ms"})
    ->Args({300, 0, 30})->Args({300, 10, 30})->Args({800, 0, 30})->Args({800, 10, 30})->Args({800, 4, 200})
    ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The microphone muted for 2 s from 4 s into every reply (a mute key pressed while the assistant
// speaks), in a ringing room and behind a late speaker.
void BM_MicrophoneMutedMidReply(benchmark::State& state) {
    test::RealPathReport r;
    for (auto _ : state) r = runRow({.room = room(state), .muteAt = 4.0});
    report(state, r);
}
BENCHMARK(BM_MicrophoneMutedMidReply)
    ->ArgNames({"rt60_ms", "drr_dB", "delay_ms"})
    ->Args({600, 0, 30})->Args({800, 0, 30})->Args({800, 4, 200})
    ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void reportUser(benchmark::State& state, const test::RealPathReport& r) {
    report(state, r);
    auto delays = r.bargeIns;
    std::sort(delays.begin(), delays.end());
    state.counters["bargein_ms"] = delays.empty() ? NAN : delays[delays.size() / 2] * 1000;
    state.counters["bargein_max_ms"] = delays.empty() ? NAN : delays.back() * 1000;
    state.counters["missed"] = r.missed;
    state.counters["user_turns"] = r.userTurns;
    // Each turn's delay, in the order heard: a median of ten hides two clusters (the user's
    // first words heard, or only their next ones).
    std::string each;
    for (const double delay : r.bargeIns) each += (each.empty() ? "" : ",") + std::to_string(std::lround(delay * 1000));
    state.SetLabel("bargeins_ms=" + each);
}

void BM_UserInARoom(benchmark::State& state) {
    test::RealPathReport r;
    for (auto _ : state)
        r = runRow({.room = room(state), .stepInHalf = false, .userDb = -double(state.range(3))});
    reportUser(state, r);
}
BENCHMARK(BM_UserInARoom)
    ->ArgNames({"rt60_ms", "drr_dB", "delay_ms", "dB_below_echo"})
    ->Args({300, 10, 30, 0})->Args({300, 10, 30, 6})->Args({800, 0, 30, 0})->Args({800, 0, 30, 6})
    ->Args({800, 4, 200, 0})->Args({800, 4, 200, 6})->Args({0, 99, 30, 6})->Args({800, 0, 30, 12})
    ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Ten fresh sessions of one reply each: the first reply, before the engine has measured the
// echo's delay.
test::RealPathReport freshSessions(test::RealPathRow row) {
    test::RealPathReport all;
    row.replies = 1;
    row.stepInHalf = false;
    for (int session = 0; session < 10 && all.failure.empty(); ++session) {
        const auto r = runRow(row);
        all.room = r.room;
        all.failure = r.failure;
        all.replies += r.replies;
        all.whole += r.whole;
        all.cuts += r.cuts;
        all.phantomTurns += r.phantomTurns;
        all.longestCutRun = std::max(all.longestCutRun, r.longestCutRun);
        all.bargeIns.insert(all.bargeIns.end(), r.bargeIns.begin(), r.bargeIns.end());
        all.missed += r.missed;
        all.userTurns += r.userTurns;
    }
    return all;
}

// The user speaks 1.5 s into the first reply of a fresh session.
void BM_UserInTheFirstReply(benchmark::State& state) {
    test::RealPathReport all;
    for (auto _ : state)
        all = freshSessions({.room = room(state), .userDb = -double(state.range(3)), .userStart = 1.5, .userInReply = 1});
    reportUser(state, all);
}
BENCHMARK(BM_UserInTheFirstReply)
    ->ArgNames({"rt60_ms", "drr_dB", "delay_ms", "dB_below_echo"})
    ->Args({0, 99, 30, 0})
    ->Args({0, 99, 30, 6})
    ->Args({800, 0, 30, 0})
    ->Args({800, 4, 200, 0})
    ->Args({300, 10, 30, 0})
    ->Args({800, 0, 30, 6})
    ->Args({0, 99, 30, 12})
    // Behind a speaker later than its stream says, across rooms.
    ->Args({0, 99, 200, 0})
    ->Args({300, 10, 200, 0})
    ->Args({600, 3, 200, 0})
    ->Args({1000, 0, 200, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Nobody speaks in the first reply of a fresh session.
void BM_FirstReplyAlone(benchmark::State& state) {
    test::RealPathReport all;
    for (auto _ : state) all = freshSessions({.room = room(state)});
    report(state, all);
}
BENCHMARK(BM_FirstReplyAlone)
    ->ArgNames({"rt60_ms", "drr_dB", "delay_ms"})
    ->Args({0, 99, 30})
    ->Args({300, 10, 30})
    ->Args({600, 3, 30})
    ->Args({800, 0, 30})
    ->Args({800, 4, 200})
    ->Args({1000, 0, 30})
    ->Args({0, 99, 200})
    ->Args({300, 10, 200})
    ->Args({600, 3, 200})
    ->Args({1000, 0, 200})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The user speaks as the microphone comes back from 2 s muted (6.0 to 7.6 s into the reply).
void BM_UserAsTheMicrophoneComesBack(benchmark::State& state) {
    test::RealPathReport r;
    for (auto _ : state)
        r = runRow({.room = room(state), .stepInHalf = false, .userDb = -double(state.range(3)), .userStart = 6.0,
                    .muteAt = 4.0});
    reportUser(state, r);
}
BENCHMARK(BM_UserAsTheMicrophoneComesBack)
    ->ArgNames({"rt60_ms", "drr_dB", "delay_ms", "dB_below_echo"})
    ->Args({300, 10, 30, 0})->Args({800, 0, 30, 0})->Args({800, 0, 30, 6})
    ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
