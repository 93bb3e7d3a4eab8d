#include "Velto/Services/Realtime/RealtimeEchoDelay.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace velto {

namespace {
// Levels far below any speech are all one silence.
float decibels(float rms) { return 20 * std::log10(std::max(rms, 1e-4f)); }
}  // namespace

// The rise of the level in dB from the block before: the direct sound's onsets, which a room's
// reverberation smears nothing of (its decays follow the sound by as long as the room rings).
void RealtimeEchoDelay::played(float rms) {
    const float db = decibels(rms);
    played_.push_back(std::max(0.0f, db - lastPlayedDb_));
    lastPlayedDb_ = db;
    ++playedCount_;
    while (played_.size() > kWindowBlocks + kMaxLagBlocks + 50) played_.pop_front();
}

void RealtimeEchoDelay::heard(float rms) {
    const float db = decibels(rms);
    heard_.push_back({std::max(0.0f, db - lastHeardDb_), playedCount_});
    lastHeardDb_ = db;
    while (heard_.size() > kWindowBlocks) heard_.pop_front();
    if (++sinceLook_ >= kEveryBlocks) {
        sinceLook_ = 0;
        look();
    }
}

int RealtimeEchoDelay::Run::add(int lag) {
    if (length > 0 && std::abs(lag - lagMs) <= kBlockMs) return ++length;
    lagMs = lag;
    return length = 1;
}

void RealtimeEchoDelay::followed(int lagMs, float likeness, Canceller canceller) {
    if (canceller == Canceller::tookIt) {
        sure_.length = steady_.length = 0;
        return;
    }
    if (delay_) return;
    const bool outOfReach = canceller == Canceller::outOfReach;
    std::optional<int> shownMs;
    if (outOfReach && likeness >= kSteadyLikeness && steady_.add(lagMs) >= kSteadyJudgements)
        shownMs = steady_.lagMs;
    if (likeness >= (outOfReach ? kLikelyLikeness : kSureLikeness) &&
        sure_.add(lagMs) >= kSureJudgements)
        shownMs = sure_.lagMs;
    if (shownMs) {
        delay_ = (*shownMs + kBlockMs / 2) / kBlockMs;
        candidate_ = delay_;
    }
}

void RealtimeEchoDelay::forget() {
    sure_.length = steady_.length = 0;
    heard_.clear();
    sinceLook_ = 0;
    candidate_.reset();
    delay_.reset();
}

void RealtimeEchoDelay::look() {
    // Sums per lag, heard block by heard block: the level played `lag` blocks before the last one
    // played when a block was heard, against that block's.
    struct Sums {
        double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
        std::size_t n = 0, sounding = 0;
    };
    std::array<Sums, kMaxLagBlocks + 1> sums{};
    const std::uint64_t firstKept = playedCount_ - played_.size();
    const std::vector<float> played(played_.begin(), played_.end());
    for (const auto& h : heard_) {
        if (h.playedBefore <= firstKept) continue;
        const auto last = static_cast<std::size_t>(h.playedBefore - 1 - firstKept);
        const double y = h.rise;
        for (std::size_t lag = 0; lag <= std::min(last, kMaxLagBlocks); ++lag) {
            const float p = played[last - lag];
            const double x = p;
            Sums& t = sums[lag];
            t.sx += x, t.sy += y, t.sxx += x * x, t.syy += y * y, t.sxy += x * y;
            ++t.n;
            if (p >= kOnsetDb) ++t.sounding;
        }
    }
    double best = kMinimumCorrelation, current = 0;
    std::optional<int> found;
    for (std::size_t lag = 0; lag <= kMaxLagBlocks; ++lag) {
        const Sums& t = sums[lag];
        if (t.sounding < kMinimumSounding) continue;
        const double n = double(t.n);
        const double cov = n * t.sxy - t.sx * t.sy, vx = n * t.sxx - t.sx * t.sx, vy = n * t.syy - t.sy * t.sy;
        if (vx <= 0 || vy <= 0) continue;
        const double r = cov / std::sqrt(vx * vy);
        if (delay_ && std::abs(static_cast<int>(lag) - *delay_) <= 1) current = std::max(current, r);
        if (r > best) {
            best = r;
            found = static_cast<int>(lag);
        }
    }
    // Speech has a rhythm, so a lag a few syllables away may follow nearly as well for a while:
    // away from the delay known, a lag counts only when it follows clearly better, or the known
    // one no longer follows at all (the path changed).
    if (found && delay_ && std::abs(*found - *delay_) > 1 && current >= kStillFollows &&
        best < current + kClearlyBetter)
        found = delay_;
    // A lag counts once two looks in a row find it: one look may find a lag by chance.
    if (found && candidate_ && std::abs(*found - *candidate_) <= 1) delay_ = found;
    candidate_ = found;
}

}  // namespace velto
