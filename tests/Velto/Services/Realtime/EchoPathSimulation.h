#pragma once

// The realtime engine's capture path with the echo canceller, in a simulated room, block by
// block on a test clock, as the engine's processing thread runs it: every 10 ms the speakers'
// block is rendered and shown to the canceller, the microphone hears the room's echo of what was
// played plus the user, the canceller cleans that and the engine takes it. The assistant and the
// user speak with speech-like voices (tests/support/SpeechLikeSignal.h).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Velto/Services/Realtime/RealtimeAudioEngine.h"
#include "platform/audio/EchoCanceller.h"
#include "runtime/Clock.h"
#include "tests/support/SpeechLikeSignal.h"

namespace velto::test {

struct EchoPathScenario {
    platform::audio::EchoCanceller::Suppression suppression = RealtimeAudioEngine::kEchoSuppression;
    double seconds = 8;
    float assistantRMS = 0.2f;  // the assistant's speech as played
    float roomGain = 0.5f;      // of the direct sound from the speakers to the microphone
    Reverberation reverberation;
    // From a rendered block to the microphone hearing it (the sound server's buffers, the
    // device and the air).
    double outputLatency = 0.03;
    // What the streams report of it, as the engine and the canceller are told (nothing: all of
    // it). A Bluetooth speaker, say, holds far more than its stream knows of.
    std::optional<double> reportedLatency;
    // The run goes on this long in silence after the assistant's reply has been played.
    double afterReply = 0;
    // The user's speech level against the echo's, in dB; nothing: the user stays silent.
    std::optional<double> userDb;
    double userStart = 3.0;
    float micNoiseRMS = 0.001f;  // the microphone's own hiss, white
    std::uint32_t seed = 1;
    // Whether the run ends at a barge-in (or a turn opened after the reply); if not, the
    // assistant's voice plays on regardless, for measuring the canceller in double talk.
    bool untilBargeIn = true;
    // The speakers' volume changes by volumeChangeDb from volumeChangeAt on, over
    // volumeRampSeconds (0: at once, as a step). The canceller is shown the playback as rendered.
    double volumeChangeDb = 0;
    double volumeChangeAt = 5.0;
    double volumeRampSeconds = 0;
    // A loudspeaker that saturates: it plays tanh(drive x) / drive (0: linear).
    float loudspeakerDrive = 0;
    // From pathMoveAt on, the echo comes pathMoveSeconds later (a device's buffer grew, as after
    // an underrun): the speakers play that much silence there, and all after it that much late.
    // Negative, it comes that much sooner (the buffer shrank): what the speakers were still to
    // play of the span before is skipped.
    double pathMoveAt = 0;
    double pathMoveSeconds = 0;
    // A session of this many replies (each seconds long, another voice each), the next one
    // played replyGap after the last finished or was cut and any turn it opened has closed, as
    // the server answers; the run then counts every barge-in and turn and stops at none. Only
    // the assistant speaks.
    int replies = 1;
    double replyGap = 1.0;
    bool monotone = false;  // the assistant's voice (SpeechLikeVoice::monotone)
};

struct EchoPathRun {
    std::vector<float> echo, nearEnd, processed;  // what the microphone heard of each; the cleaned sum
    double echoRMS = 0;                           // active speech level of the echo
    std::optional<double> userFirstSound;         // seconds
    std::optional<double> userOnset;              // seconds; see runEchoPath
    std::optional<double> bargeInAt;              // seconds of audio when the assistant was interrupted
    std::optional<double> userTurnAt;             // seconds of audio when a turn opened after the reply
    std::vector<int> cutReplies;                  // of a session, the replies barged in (from 0)
    int turns = 0;                                // of a session, turns opened after a reply
};

inline std::string pcm16(std::span<const float> samples) {
    std::string out;
    out.reserve(samples.size() * 2);
    for (float s : samples) {
        const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::clamp(s, -1.0f, 1.0f) * 32767));
        out.push_back(static_cast<char>(v & 0xff));
        out.push_back(static_cast<char>(v >> 8));
    }
    return out;
}

// Runs the scenario; it stops at a barge-in or a turn opened after the reply.
inline EchoPathRun runEchoPath(const EchoPathScenario& scenario) {
    constexpr int rate = RealtimeAudioEngine::kDeviceSampleRate;
    constexpr std::size_t frames = RealtimeAudioEngine::kBlockFrames;
    EchoPathRun run;
    // The assistant's voice; each reply says other words.
    auto assistantSays = [&](std::uint32_t seed) {
        return speechLike(
            scenario.seconds, realtime_audio::kWireSampleRate,
            {.pitchHz = 200, .formantScale = 1.15, .seed = seed, .monotone = scenario.monotone},
            scenario.assistantRMS);
    };
    const auto assistant = assistantSays(scenario.seed);
    const SimulatedRoom room(rate, scenario.outputLatency, scenario.roomGain, scenario.seed + 50, scenario.reverberation);
    // The echo's level, from the assistant's audio as the engine will play it.
    const auto willPlay = realtime_audio::resampleLinear(assistant, realtime_audio::kWireSampleRate, rate);
    if (scenario.userDb) {
        std::vector<float> echo(willPlay.size());
        room.addTo(willPlay, 0, echo);
        run.echoRMS = activeRMS(echo, frames);
    }
    // A session leaves each reply its gap and a second more, for a turn a cut opened to close.
    const double played =
        scenario.replies == 1 ? scenario.seconds : scenario.replies * (scenario.seconds + scenario.replyGap + 1);
    const auto total = static_cast<std::size_t>((played + scenario.afterReply) * rate) / frames * frames;
    std::vector<float> user(total, 0.0f);
    if (scenario.userDb) {
        const auto start = static_cast<std::size_t>(scenario.userStart * rate);
        const auto voice = speechLike(scenario.seconds - scenario.userStart, rate,
                                      {.pitchHz = 115, .formantScale = 1.0, .seed = scenario.seed + 100},
                                      static_cast<float>(run.echoRMS * std::pow(10.0, *scenario.userDb / 20)));
        std::copy(voice.begin(), voice.begin() + static_cast<std::ptrdiff_t>(std::min(voice.size(), total - start)),
                  user.begin() + static_cast<std::ptrdiff_t>(start));
        // The user starts speaking with the first 10 ms at the level of their speech (within 10
        // dB of it); softer sounds before it are hardly to be told from the echo.
        const double level = activeRMS(voice, frames);
        for (std::size_t n = start; n < total && !run.userFirstSound; ++n)
            if (user[n] != 0) run.userFirstSound = double(n) / rate;
        for (std::size_t at = start / frames * frames; at + frames <= total && !run.userOnset; at += frames) {
            double power = 0;
            for (std::size_t i = at; i < at + frames; ++i) power += double(user[i]) * user[i];
            if (std::sqrt(power / frames) >= level * 0.316) run.userOnset = double(at) / rate;
        }
    }

    auto clock = std::make_shared<rt::TestClock>();
    std::size_t processedBlocks = 0;
    int reply = 0;
    bool turnOpen = false, replyOver = false;
    auto engine = RealtimeAudioEngine::detached(
        [&](RealtimeAudioEvent event) {
            const double at = double(processedBlocks * frames) / rate;
            if (auto* opened = std::get_if<RealtimeAudioEvent::speechWindowOpened>(&event.value)) {
                if (opened->interruptedAssistant && !run.bargeInAt) run.bargeInAt = at;
                if (!opened->interruptedAssistant && !run.userTurnAt) run.userTurnAt = at;
                if (opened->interruptedAssistant) run.cutReplies.push_back(reply);
                if (!opened->interruptedAssistant) ++run.turns;
                turnOpen = true;
            }
            if (std::holds_alternative<RealtimeAudioEvent::speechWindowClosed>(event.value)) turnOpen = false;
            if (std::holds_alternative<RealtimeAudioEvent::playbackFinished>(event.value)) replyOver = true;
        },
        {.clock = clock});
    const int latencyMs = static_cast<int>(std::lround(scenario.reportedLatency.value_or(scenario.outputLatency) * 1000));
    engine->setPlaybackLatencyMs(latencyMs);
    auto enqueue = [&](const std::vector<float>& speech) {
        for (std::size_t at = 0; at < speech.size(); at += realtime_audio::kWireSampleRate)
            engine->enqueueAssistantAudio(
                pcm16(std::span(speech).subspan(
                    at, std::min<std::size_t>(realtime_audio::kWireSampleRate, speech.size() - at))),
                "item", "response");
        engine->markAssistantResponseFinished();
    };
    enqueue(assistant);
    // Of a session: when the next reply is due (blocks of audio), the one playing having ended.
    std::optional<std::size_t> nextReplyAt;
    const auto gapBlocks = static_cast<std::size_t>(scenario.replyGap * rate) / frames;

    platform::audio::EchoCanceller canceller(rate, scenario.suppression);
    std::mt19937 random(scenario.seed + 200);
    std::normal_distribution<float> hiss(0.0f, scenario.micNoiseRMS);
    auto speakerGain = [&](std::size_t n) {
        const double t = double(n) / rate - scenario.volumeChangeAt;
        if (scenario.volumeChangeDb == 0 || t < 0) return 1.0f;
        const double done = scenario.volumeRampSeconds > 0 ? std::min(1.0, t / scenario.volumeRampSeconds) : 1.0;
        return static_cast<float>(std::pow(10.0, done * scenario.volumeChangeDb / 20));
    };
    std::vector<float> emitted, block(frames);
    const auto stops = [&] {
        return scenario.replies == 1 && scenario.untilBargeIn && (run.bargeInAt || run.userTurnAt);
    };
    for (std::size_t at = 0; at < total && !stops(); at += frames) {
        if (std::exchange(replyOver, false) && reply + 1 < scenario.replies) nextReplyAt = at / frames + gapBlocks;
        if (nextReplyAt && at / frames >= *nextReplyAt && !turnOpen) {
            nextReplyAt.reset();
            ++reply;
            const std::uint32_t voice = scenario.seed + 1000u * static_cast<std::uint32_t>(reply);
            enqueue(assistantSays(voice));
        }
        std::fill(block.begin(), block.end(), 0.0f);
        engine->renderPlayback(block);
        if (!scenario.untilBargeIn)
            for (std::size_t i = 0; i < frames; ++i) block[i] = at + i < willPlay.size() ? willPlay[at + i] : 0.0f;
        canceller.analyzePlayback(block);
        engine->notePlayedBlock(std::span<const float>(block));  // as the processing thread does
        for (std::size_t i = 0; i < frames; ++i) {
            if (scenario.pathMoveSeconds != 0 && at + i == static_cast<std::size_t>(scenario.pathMoveAt * rate)) {
                const auto moved = static_cast<std::size_t>(std::abs(scenario.pathMoveSeconds) * rate);
                if (scenario.pathMoveSeconds > 0)
                    emitted.insert(emitted.end(), moved, 0.0f);
                else
                    emitted.resize(emitted.size() - std::min(moved, emitted.size()));
            }
            float out = speakerGain(at + i) * block[i];
            if (scenario.loudspeakerDrive > 0)
                out = std::tanh(scenario.loudspeakerDrive * out) / scenario.loudspeakerDrive;
            emitted.push_back(out);
        }
        std::fill(block.begin(), block.end(), 0.0f);
        room.addTo(emitted, at, block);
        run.echo.insert(run.echo.end(), block.begin(), block.end());
        for (std::size_t i = 0; i < frames; ++i) {
            run.nearEnd.push_back(user[at + i]);
            block[i] = block[i] + user[at + i] + hiss(random);
        }
        const float heard = rootMeanSquare(block);
        const std::vector<float> raw = block;
        canceller.setStreamDelayMs(engine->cancellerDelayMs());
        canceller.processCapture(block);
        run.processed.insert(run.processed.end(), block.begin(), block.end());
        clock->advance(std::chrono::milliseconds(10));
        ++processedBlocks;
        engine->processCapturedSamples(block, heard, raw);
    }
    return run;
}

}  // namespace velto::test
