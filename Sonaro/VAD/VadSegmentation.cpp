#include "Sonaro/VAD/VadSegmentation.h"

#include <algorithm>
#include <cmath>

namespace sonaro {

float VadSegmentationConfig::effectiveNegativeThreshold(float speechThreshold) const {
    if (negativeThreshold) return *negativeThreshold;
    return std::max(speechThreshold - negativeThresholdOffset, 0.01f);
}

float VadSegmentationConfig::speechThreshold(float defaultThreshold) const {
    if (!negativeThreshold) return defaultThreshold;
    return std::min(*negativeThreshold + negativeThresholdOffset, 1.0f);
}

std::optional<std::string> VadSegmentationConfig::validate() const {
    if (!(minSpeechDuration >= 0)) return "minSpeechDuration must be at least 0";
    if (!(minSilenceDuration >= 0)) return "minSilenceDuration must be at least 0";
    if (!(maxSpeechDuration > 0)) return "maxSpeechDuration must be greater than 0";
    if (!(speechPadding >= 0)) return "speechPadding must be at least 0";
    if (!(silenceThresholdForSplit >= 0 && silenceThresholdForSplit <= 1))
        return "silenceThresholdForSplit must lie between 0 and 1";
    if (!(negativeThresholdOffset >= 0)) return "negativeThresholdOffset must be at least 0";
    if (negativeThreshold && !(*negativeThreshold >= 0 && *negativeThreshold <= 1))
        return "negativeThreshold must lie between 0 and 1";
    if (!(minSilenceAtMaxSpeech >= 0)) return "minSilenceAtMaxSpeech must be at least 0";
    return std::nullopt;
}

namespace {

struct CandidateSilence {
    std::int64_t start;
    std::int64_t duration;
    float minProbability;
};

struct Range {
    std::int64_t start;
    std::int64_t end;
};

// The longest candidate; the earliest of equals.
const CandidateSilence* longest(const std::vector<const CandidateSilence*>& candidates) {
    const CandidateSilence* best = nullptr;
    for (const auto* c : candidates)
        if (!best || c->duration > best->duration) best = c;
    return best;
}

}  // namespace

std::int64_t VadSegmentation::durationSamples(double seconds) {
    constexpr std::int64_t saturated = std::int64_t{1} << 60;
    const double count = seconds * sampleRate;
    if (!(count < static_cast<double>(saturated))) return saturated;
    return static_cast<std::int64_t>(count);
}

std::vector<VadSegment> VadSegmentation::segments(const std::vector<float>& probabilities,
                                                  std::int64_t sampleCount,
                                                  const VadSegmentationConfig& config,
                                                  float defaultThreshold) {
    const std::int64_t L = sampleCount;
    if (probabilities.empty() || L <= 0) return {};

    const float T = config.speechThreshold(defaultThreshold);
    const float N = config.effectiveNegativeThreshold(T);
    const std::int64_t minSpeech = durationSamples(config.minSpeechDuration);
    const std::int64_t minSilence = durationSamples(config.minSilenceDuration);
    const std::int64_t padding = durationSamples(config.speechPadding);
    const bool limited = !std::isinf(config.maxSpeechDuration);
    const std::int64_t maxSpeech =
        limited ? std::max<std::int64_t>(
                      durationSamples(config.maxSpeechDuration) - chunkSize - 2 * padding, 0)
                : 0;
    const std::int64_t minSplitSilence = durationSamples(config.minSilenceAtMaxSpeech);

    bool triggered = false;
    std::int64_t segmentStart = 0;
    std::optional<std::int64_t> tempEnd;
    float tempMin = 0;
    std::vector<CandidateSilence> candidates;
    std::vector<Range> ranges;

    auto close = [&](std::int64_t end) {
        if (segmentStart < end && end - segmentStart >= minSpeech)
            ranges.push_back({segmentStart, std::min(end, L)});
    };

    for (std::size_t i = 0; i < probabilities.size(); ++i) {
        const std::int64_t cur = static_cast<std::int64_t>(i) * chunkSize;
        const float p = probabilities[i];

        if (p >= T) {
            if (tempEnd && cur - *tempEnd > minSplitSilence)
                candidates.push_back({*tempEnd, cur - *tempEnd, tempMin});
            if (!triggered) {
                triggered = true;
                segmentStart = cur;
                tempEnd.reset();
                continue;
            }
            tempEnd.reset();
        } else if (!triggered) {
            continue;
        }

        if (limited && cur - segmentStart > maxSpeech) {
            const CandidateSilence* chosen = nullptr;
            if (!candidates.empty()) {
                std::vector<const CandidateSilence*> quiet, all;
                for (const auto& c : candidates) {
                    all.push_back(&c);
                    if (c.minProbability <= config.silenceThresholdForSplit) quiet.push_back(&c);
                }
                if (!quiet.empty())
                    chosen = longest(quiet);
                else
                    chosen =
                        config.useMaxPossibleSilenceAtMaxSpeech ? longest(all) : &candidates.back();
            }
            const std::int64_t cut = chosen ? chosen->start : cur;
            const std::int64_t resumed = chosen ? chosen->start + chosen->duration : cur;
            close(cut);
            candidates.clear();
            if (!chosen || resumed >= cur) {
                triggered = false;
                tempEnd.reset();
                continue;
            }
            segmentStart = resumed;
            tempEnd.reset();
        }

        if (p >= N) continue;
        if (!tempEnd) {
            tempEnd = cur;
            tempMin = p;
        } else {
            tempMin = std::min(tempMin, p);
        }
        if (cur - *tempEnd >= minSilence) {
            close(*tempEnd);
            triggered = false;
            tempEnd.reset();
            candidates.clear();
        }
    }
    if (triggered && segmentStart < L && L - segmentStart >= minSpeech)
        ranges.push_back({segmentStart, L});

    if (!ranges.empty()) {
        ranges.front().start = std::max<std::int64_t>(ranges.front().start - padding, 0);
        for (std::size_t k = 0; k + 1 < ranges.size(); ++k) {
            const std::int64_t gap = ranges[k + 1].start - ranges[k].end;
            const std::int64_t widen = gap < 2 * padding ? gap / 2 : padding;
            ranges[k].end = std::min(ranges[k].end + widen, L);
            ranges[k + 1].start = std::max<std::int64_t>(ranges[k + 1].start - widen, 0);
        }
        ranges.back().end = std::min(ranges.back().end + padding, L);
    }

    std::vector<VadSegment> out;
    for (auto r : ranges) {
        r.start = std::clamp<std::int64_t>(r.start, 0, L);
        r.end = std::clamp<std::int64_t>(r.end, r.start, L);
        if (r.start >= r.end) continue;
        out.push_back(
            {static_cast<double>(r.start) / sampleRate, static_cast<double>(r.end) / sampleRate});
    }
    return out;
}

}  // namespace sonaro
