#pragma once

#include <deque>
#include <string>
#include <vector>

namespace velto {

// The engine's local judgement of when the user speaks: an energy gate with hysteresis, run
// once per captured buffer. With the assistant silent it opens after 3 consecutive buffers at
// 0.018 or louder; while the assistant plays, after 5 at max(1.8 x its output's recent RMS,
// 0.03) or louder, which also stops the assistant (barge-in). It closes after 14 consecutive
// buffers below 0.01, but not before it has been open 0.35 s. While closed it keeps the last
// 12 buffers (the current one included) to send as a pre-roll when it opens. Times are
// seconds of the engine's monotonic clock. Not thread-safe: the engine calls it under its lock.
struct RealtimeSpeechWindow {
    static constexpr float silentAssistantThreshold = 0.018f;
    static constexpr float playbackRMSFactor = 1.8f;
    static constexpr float minimumPlaybackThreshold = 0.03f;
    static constexpr float quietLevel = 0.01f;
    static constexpr int openBuffers = 3;
    static constexpr int bargeInBuffers = 5;
    static constexpr int closeBuffers = 14;
    static constexpr double minimumOpenSeconds = 0.35;
    static constexpr std::size_t prerollBuffers = 12;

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

    // One captured buffer: its encoded audio and the level of its raw samples.
    Step update(const std::string& encoded, float level, double now, bool playbackModeActive,
                float playbackRecentRMS);
    // Opening by hand; true when it was closed (an opened event is due). The caller skips it
    // while stopped or while the assistant plays.
    bool begin(double now);
    // Closing by hand; true when it was open (a closed event is due).
    bool end();
    // Closed with every count at 0 and no pre-roll; no event.
    void reset();

    static float threshold(bool playbackModeActive, float playbackRecentRMS);
};

}  // namespace velto
