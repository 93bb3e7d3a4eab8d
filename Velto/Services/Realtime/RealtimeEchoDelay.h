#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace velto {

// The delay from a rendered block to the microphone block that hears it, as the echo shows it:
// the lag at which the rises of the level the microphone heard follow those played best. The sound
// server's own latency misses what lies past the device (a Bluetooth speaker's radio and
// buffers, a room's distance); the echo does not. Levels come in the order the blocks reached
// the engine's processing thread, 10 ms each; lags are in such blocks. Not thread-safe.
class RealtimeEchoDelay {
public:
    static constexpr int kBlockMs = 10;
    static constexpr std::size_t kMaxLagBlocks = 60;    // 600 ms
    static constexpr std::size_t kWindowBlocks = 400;   // the last 4 s heard
    static constexpr std::size_t kEveryBlocks = 25;     // a look every 0.25 s
    // How well the rises of the levels must follow each other (Pearson's r of their rises in dB),
    // and over how many clear onsets of the assistant's (6 dB or more), before the lag counts.
    static constexpr double kMinimumCorrelation = 0.4;
    static constexpr std::size_t kMinimumSounding = 10;
    static constexpr float kOnsetDb = 6;
    // How much better a lag away from the known delay must follow before the delay moves there.
    static constexpr double kClearlyBetter = 0.1;
    // Under this the known delay no longer follows: the path changed, and the best lag counts.
    static constexpr double kStillFollows = 0.3;

    // How many judgements in a row, each at least this alike at one lag (within a block), show
    // the delay in what the microphone's samples follow of what was played. Beyond the
    // canceller's reach nothing takes the echo until its delay is told, and a room's ringing
    // keeps a late speaker's echo only 0.6-0.9 alike: there a likely judgement counts too.
    static constexpr float kSureLikeness = 0.85f;
    static constexpr float kLikelyLikeness = 0.75f;
    static constexpr int kSureJudgements = 6;
    // A room that rings 0.6 s or longer keeps a late speaker's echo 0.5-0.8 alike for the first
    // second of a reply, seldom 0.75 six times, but at one lag throughout: twice as many there
    // at 0.5 show it too (a chance likeness that high wanders from lag to lag).
    static constexpr float kSteadyLikeness = 0.5f;
    static constexpr int kSteadyJudgements = 12;

    void played(float rms);
    void heard(float rms);
    // Where a judgement's lag lies for the echo canceller: within its filter's reach of the delay
    // it was told, the canceller having taken most of what was heard or not, or beyond it.
    enum class Canceller { tookIt, reaches, outOfReach };
    // How closely the microphone's latest samples follow what was played, and at which lag
    // (RealtimeEchoLikeness), while no delay is known: an echo heard that alike shows its delay
    // within half a second of speech, where the level's clear onsets may take two seconds to be
    // enough. A canceller that took most of what was heard found the echo by itself and is best
    // left to it: that judgement starts the count again.
    void followed(int lagMs, float likeness, Canceller canceller);
    // The echo's path moved: the delay is found anew, from what is heard from now on.
    void forget();
    // The lag found last by two looks in a row, in blocks; nothing until the echo showed one.
    std::optional<int> delayBlocks() const { return delay_; }

private:
    void look();

    std::deque<float> played_;  // rises in dB, the latest last
    float lastPlayedDb_ = -80;
    float lastHeardDb_ = -80;
    std::uint64_t playedCount_ = 0;
    struct Heard {
        float rise;                  // dB over the block heard before
        std::uint64_t playedBefore;  // blocks played when it was heard
    };
    std::deque<Heard> heard_;
    std::size_t sinceLook_ = 0;
    std::optional<int> candidate_;  // what the last look found
    struct Run {
        int lagMs = 0;  // where it began
        int length = 0;
        // Its length with one more judgement at this lag: a lag elsewhere begins a run of its own.
        int add(int lag);
    };
    Run sure_;    // sure or likely judgements
    Run steady_;  // steady ones beyond the canceller's reach
    std::optional<int> delay_;
};

}  // namespace velto
