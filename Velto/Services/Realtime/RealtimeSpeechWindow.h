#pragma once

#include <deque>
#include <string>
#include <vector>

namespace velto {

// The engine's local judgement of when the user speaks: an energy gate with hysteresis, run
// once per captured buffer (its level is that of the echo canceller's output). With the
// assistant silent it opens after 3 consecutive buffers at 0.018 or louder; while the assistant
// plays, after 5 at bargeInMargin times the larger of the residual echo and the noise floor, or
// louder, which also stops the assistant (barge-in). It closes after 14 consecutive buffers
// below 0.01, but not before it has been open 0.35 s. While closed it keeps the last 12 buffers
// (the current one included) to send as a pre-roll when it opens. Times are seconds of the
// engine's monotonic clock. Not thread-safe: the engine calls it under its lock.
//
// The residual echo is what the canceller leaves of the assistant's voice, roughly in proportion
// to how loud it plays: residualEchoRatio times echoReference (the assistant's level held over
// the echo's delay and reverberation). The ratio is learnt from the buffers heard while the
// window is closed and the assistant speaks: it falls slowly to lower levels and rises quickly
// to higher ones, so it sits near the top of the residual's swings, and the user's speech, which
// must stand a margin above it for 5 buffers, lifts it too late to hold off a barge-in. It starts
// where a fixed 1.8 x the assistant's level stood, until the canceller has converged (again
// after the echo's delay changed), and lasts across turns, as the room and the canceller do. The
// noise floor follows the quietest buffers heard, rising slowly.
//
// The echo can grow faster than the ratio learns (the speakers turned up while the assistant
// speaks, a loudspeaker that distorts); the canceller, blind to the speakers' volume, then
// leaves ten times what it did, but still takes most of it away, where it passes the user's
// voice nearly whole. So a loud buffer the canceller took 13 dB or more off (heardLevel, the
// microphone's level before it, against level) is the echo: it neither counts towards a
// barge-in nor resets the count.
//
// Under a loud echo the canceller takes about as much off a user well below it (13 dB off a user
// 10 dB below the echo), and it goes on taking that much for a few tenths of a second after the
// assistant falls silent. Once the assistant has played nothing whose echo could still reach the
// microphone (echoTail, its level as played held over the echo's reverberation, times the
// largest echo gain, under the microphone's own floor), nothing heard is echo: a buffer the
// microphone heard at bargeInMargin times its floor or louder counts, whatever the canceller
// left of it.
struct RealtimeSpeechWindow {
    static constexpr float silentAssistantThreshold = 0.018f;
    static constexpr float bargeInMargin = 4.0f;
    static constexpr float initialResidualEchoRatio = 1.8f / bargeInMargin;
    static constexpr float echoReferenceDecay = 0.95f;  // per buffer
    static constexpr float assistantPeakDecay = 0.999f;  // per buffer
    static constexpr float residualFallLimit = 0.97f;   // per buffer
    static constexpr float residualRiseLimit = 1.1f;    // per buffer
    static constexpr float noiseRiseLimit = 1.002f;     // per buffer
    static constexpr float lowestNoiseFloor = 1e-5f;
    static constexpr float minimumPlaybackThreshold = 0.002f;
    static constexpr float quietLevel = 0.01f;
    static constexpr int openBuffers = 3;
    static constexpr int bargeInBuffers = 5;
    static constexpr int closeBuffers = 14;
    static constexpr double minimumOpenSeconds = 0.35;
    static constexpr std::size_t prerollBuffers = 12;
    // What the canceller takes 13 dB or more off is the assistant's echo.
    static constexpr float echoSuppression = 0.224f;  // of the level, as an amplitude ratio
    // The echo at the microphone is at most 12 dB above the assistant's level as played, and dies
    // away by 60 dB within 0.3 s of it (a furnished room's reverberation): 20 dB per 0.1 s.
    static constexpr float maximumEchoGain = 4.0f;
    static constexpr float echoTailDecay = 0.794f;  // per buffer

    struct Step {
        bool bargeIn = false;
        bool opened = false;
        bool interruptedAssistant = false;
        std::vector<std::string> flush;  // pre-roll to send before the current buffer, oldest first
        bool sendCurrent = false;
        bool closed = false;
    };

    bool active = false;
    int silenceBufferCount = 0;
    double openedAt = 0;  // 0 while closed
    int openBufferCount = 0;
    int interruptBufferCount = 0;
    std::deque<std::string> preroll;
    float echoReference = 0;
    float assistantPeak = 0;
    float residualEchoRatio = initialResidualEchoRatio;
    float noiseFloor = quietLevel;
    float heardNoiseFloor = quietLevel;
    float echoTail = 0;  // the assistant's level as played, held over its echo's reverberation

    // One captured buffer: its encoded audio, the level of its samples as they left the echo
    // canceller and the microphone's level before it (0: the same, no canceller).
    Step update(const std::string& encoded, float level, double now, bool playbackModeActive,
                float playbackRecentRMS, float heardLevel = 0);
    // Opening by hand; true when it was closed (an opened event is due). The caller skips it
    // while stopped or while the assistant plays.
    bool begin(double now);
    // Closing by hand; true when it was open (a closed event is due).
    bool end();
    // Closed with every count at 0 and no pre-roll; no event. The residual echo's estimate stays.
    void reset();
    // The delay from the speakers to the microphone changed (the playback ran dry or the capture
    // overran): the canceller converges anew, and until it has, its residual may stand ten times
    // above what was learnt. The ratio starts again from at least its initial value.
    void echoPathChanged();

    // The level that counts as the user's speech now.
    float threshold(bool playbackModeActive) const;
};

}  // namespace velto
