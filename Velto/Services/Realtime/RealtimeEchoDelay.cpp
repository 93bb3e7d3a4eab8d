#include "Velto/Services/Realtime/RealtimeEchoDelay.h"

#include <algorithm>
#include <cmath>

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

void RealtimeEchoDelay::look() {
    const std::uint64_t firstKept = playedCount_ - played_.size();
    // The level played `lag` blocks before the last one played when a block was heard.
    auto playedAt = [&](const Heard& h, std::size_t lag) -> std::optional<float> {
        if (h.playedBefore < lag + 1 || h.playedBefore - lag - 1 < firstKept) return std::nullopt;
        return played_[static_cast<std::size_t>(h.playedBefore - lag - 1 - firstKept)];
    };
    double best = kMinimumCorrelation;
    std::optional<int> found;
    for (std::size_t lag = 0; lag <= kMaxLagBlocks; ++lag) {
        double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
        std::size_t n = 0, sounding = 0;
        for (const auto& h : heard_) {
            const auto p = playedAt(h, lag);
            if (!p) continue;
            const double x = *p, y = h.rise;
            sx += x, sy += y, sxx += x * x, syy += y * y, sxy += x * y;
            ++n;
            if (*p >= kOnsetDb) ++sounding;
        }
        if (sounding < kMinimumSounding) continue;
        const double cov = n * sxy - sx * sy, vx = n * sxx - sx * sx, vy = n * syy - sy * sy;
        if (vx <= 0 || vy <= 0) continue;
        const double r = cov / std::sqrt(vx * vy);
        if (r > best) {
            best = r;
            found = static_cast<int>(lag);
        }
    }
    // A lag counts once two looks in a row find it: one look may find a lag by chance.
    if (found && candidate_ && std::abs(*found - *candidate_) <= 1) delay_ = found;
    candidate_ = found;
}

}  // namespace velto
