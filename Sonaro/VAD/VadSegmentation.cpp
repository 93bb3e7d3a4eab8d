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

using VadSegmentation::chunkSize;
using VadSegmentation::durationSamples;
using VadSegmentation::sampleRate;

struct CandidateSilence {
    std::int64_t start;
    std::int64_t duration;
    float minProbability;
};

struct Range {
    std::int64_t start;
    std::int64_t end;
};

// The thresholds and durations of one run, durations in samples.
struct Limits {
    float speech = 0;    // a chunk at or above it is speech
    float negative = 0;  // a chunk below it is silence
    std::int64_t minSpeech = 0;
    std::int64_t minSilence = 0;
    std::int64_t padding = 0;
    bool limited = false;        // whether long segments are split
    std::int64_t maxSpeech = 0;  // when limited: the longest unpadded segment
    std::int64_t minSplitSilence = 0;
    float quietSplit = 0;
    bool preferLongestSilence = true;

    static Limits from(const VadSegmentationConfig& config, float defaultThreshold) {
        Limits l;
        l.speech = config.speechThreshold(defaultThreshold);
        l.negative = config.effectiveNegativeThreshold(l.speech);
        l.minSpeech = durationSamples(config.minSpeechDuration);
        l.minSilence = durationSamples(config.minSilenceDuration);
        l.padding = durationSamples(config.speechPadding);
        l.limited = !std::isinf(config.maxSpeechDuration);
        // The chunk in progress and the padding on both sides count towards the maximum.
        if (l.limited)
            l.maxSpeech = std::max<std::int64_t>(
                durationSamples(config.maxSpeechDuration) - chunkSize - 2 * l.padding, 0);
        l.minSplitSilence = durationSamples(config.minSilenceAtMaxSpeech);
        l.quietSplit = config.silenceThresholdForSplit;
        l.preferLongestSilence = config.useMaxPossibleSilenceAtMaxSpeech;
        return l;
    }
};

// The longest candidate; the earliest of equals.
const CandidateSilence* longest(const std::vector<const CandidateSilence*>& candidates) {
    const CandidateSilence* best = nullptr;
    for (const auto* c : candidates)
        if (!best || c->duration > best->duration) best = c;
    return best;
}

// Where a segment that reached the maximum length is split: the longest silence quiet enough,
// else the longest (or the latest) silence; null when the segment had none.
const CandidateSilence* chooseSplit(const std::vector<CandidateSilence>& candidates,
                                    const Limits& limits) {
    if (candidates.empty()) return nullptr;
    std::vector<const CandidateSilence*> quiet, all;
    for (const auto& c : candidates) {
        all.push_back(&c);
        if (c.minProbability <= limits.quietSplit) quiet.push_back(&c);
    }
    if (!quiet.empty()) return longest(quiet);
    return limits.preferLongestSilence ? longest(all) : &candidates.back();
}

// Follows the chunk probabilities and collects the unpadded speech ranges: a segment starts at
// a speech chunk, ends after enough silence, and is split when it grows too long.
class RangeCollector {
public:
    RangeCollector(const Limits& limits, std::int64_t length) : limits_(limits), length_(length) {}

    void step(std::int64_t cur, float p) {
        if (p >= limits_.speech) {
            if (!continueAfterSpeech(cur)) return;
        } else if (!triggered_) {
            return;
        }
        if (limits_.limited && cur - segmentStart_ > limits_.maxSpeech && !splitLongSegment(cur))
            return;
        if (p < limits_.negative) trackSilence(cur, p);
    }

    std::vector<Range> finish() {
        if (triggered_ && segmentStart_ < length_ && length_ - segmentStart_ >= limits_.minSpeech)
            ranges_.push_back({segmentStart_, length_});
        return std::move(ranges_);
    }

private:
    // A speech chunk: remembers the silence it ends as a split point and starts a segment.
    // False when the chunk needs nothing more.
    bool continueAfterSpeech(std::int64_t cur) {
        if (inSilence_ && cur - silenceStart_ > limits_.minSplitSilence)
            candidates_.push_back({silenceStart_, cur - silenceStart_, silenceMin_});
        inSilence_ = false;
        if (triggered_) return true;
        triggered_ = true;
        segmentStart_ = cur;
        return false;
    }

    // Ends the segment at the chosen silence and resumes after it. False when there is nothing
    // to resume (no silence, or it reaches the current chunk): the segment is over.
    bool splitLongSegment(std::int64_t cur) {
        const auto* chosen = chooseSplit(candidates_, limits_);
        const bool found = chosen != nullptr;
        const std::int64_t cut = found ? chosen->start : cur;
        const std::int64_t resumed = found ? chosen->start + chosen->duration : cur;
        close(cut);
        candidates_.clear();
        inSilence_ = false;
        if (!found || resumed >= cur) {
            triggered_ = false;
            return false;
        }
        segmentStart_ = resumed;
        return true;
    }

    // A silent chunk: extends the silence, which ends the segment once long enough.
    void trackSilence(std::int64_t cur, float p) {
        if (!inSilence_) {
            inSilence_ = true;
            silenceStart_ = cur;
            silenceMin_ = p;
        } else {
            silenceMin_ = std::min(silenceMin_, p);
        }
        if (cur - silenceStart_ >= limits_.minSilence) {
            close(silenceStart_);
            triggered_ = false;
            inSilence_ = false;
            candidates_.clear();
        }
    }

    void close(std::int64_t end) {
        if (segmentStart_ < end && end - segmentStart_ >= limits_.minSpeech)
            ranges_.push_back({segmentStart_, std::min(end, length_)});
    }

    const Limits& limits_;
    const std::int64_t length_;
    bool triggered_ = false;
    std::int64_t segmentStart_ = 0;
    bool inSilence_ = false;  // silenceStart_ holds where the current silence began
    std::int64_t silenceStart_ = 0;
    float silenceMin_ = 0;
    std::vector<CandidateSilence> candidates_;
    std::vector<Range> ranges_;
};

// Widens each range by the padding, sharing a gap narrower than two paddings between its
// neighbours, within the recording.
void pad(std::vector<Range>& ranges, std::int64_t padding, std::int64_t length) {
    if (ranges.empty()) return;
    ranges.front().start = std::max<std::int64_t>(ranges.front().start - padding, 0);
    for (std::size_t k = 0; k + 1 < ranges.size(); ++k) {
        const std::int64_t gap = ranges[k + 1].start - ranges[k].end;
        const std::int64_t widen = gap < 2 * padding ? gap / 2 : padding;
        ranges[k].end = std::min(ranges[k].end + widen, length);
        ranges[k + 1].start = std::max<std::int64_t>(ranges[k + 1].start - widen, 0);
    }
    ranges.back().end = std::min(ranges.back().end + padding, length);
}

std::vector<VadSegment> toSegments(const std::vector<Range>& ranges, std::int64_t length) {
    std::vector<VadSegment> out;
    for (auto r : ranges) {
        r.start = std::clamp<std::int64_t>(r.start, 0, length);
        r.end = std::clamp<std::int64_t>(r.end, r.start, length);
        if (r.start >= r.end) continue;
        out.push_back(
            {static_cast<double>(r.start) / sampleRate, static_cast<double>(r.end) / sampleRate});
    }
    return out;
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
    if (probabilities.empty() || sampleCount <= 0) return {};
    const auto limits = Limits::from(config, defaultThreshold);
    RangeCollector collector(limits, sampleCount);
    for (std::size_t i = 0; i < probabilities.size(); ++i)
        collector.step(static_cast<std::int64_t>(i) * chunkSize, probabilities[i]);
    auto ranges = collector.finish();
    pad(ranges, limits.padding, sampleCount);
    return toSegments(ranges, sampleCount);
}

}  // namespace sonaro
