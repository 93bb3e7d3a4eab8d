/*
 * Derives window and step lengths in samples, builds configurations from flat values or speaker
 * counts, and checks the settings. The checks live in firstError(), which stops at the first one
 * that fails; validate() turns its result into text and requireValid() throws it. The with...
 * functions change a copy and leave the original as it was.
 */
#include "Sonaro/Diarizer/Offline/OfflineDiarizerConfig.h"

#include <cmath>
#include <limits>

#include "Sonaro/Shared/NumberText.h"

namespace sonaro {

namespace {
// Truncation toward zero of a product that may not fit; nothing for NaN or out of range.
std::optional<std::int64_t> truncated(double value) {
    // The bound is 2^63, the first double above the int64 range. Converting a NaN or a value out
    // of range to an integer is undefined behaviour, so the test has to come before the cast. The
    // lower test also turns away -2^63 itself, although it would fit.
    if (!std::isfinite(value) || value >= 9.2233720368547758e18 || value <= -9.2233720368547758e18)
        return std::nullopt;
    return static_cast<std::int64_t>(value);
}
}  // namespace

std::int64_t OfflineDiarizerConfig::Segmentation::windowSamples() const {
    // With the defaults, 16000 * 10.0 gives 160000 samples.
    return truncated(static_cast<double>(sampleRate) * windowDurationSeconds).value_or(0);
}

std::int64_t OfflineDiarizerConfig::Segmentation::stepSamples() const {
    // Builds on the truncated window: 160000 * 0.2 gives 32000 samples. A tiny ratio can truncate
    // to 0, and the floor of 1 keeps successive window starts from coinciding.
    const auto step = truncated(static_cast<double>(windowSamples()) * stepRatio).value_or(1);
    return step < 1 ? 1 : step;
}

OfflineDiarizerConfig OfflineDiarizerConfig::flat(
    double windowDurationSeconds, int sampleRate, double minDurationOn, double minDurationOff,
    double stepRatio, float speechOnsetThreshold, float speechOffsetThreshold, int batchSize,
    bool excludeOverlap, double minSegmentDurationSeconds, double threshold, double warmStartFa,
    double warmStartFb, int maxIterations, double convergenceTolerance,
    double minGapDurationSeconds, bool exclusiveSegments,
    std::optional<std::string> embeddingsPath) {
    OfflineDiarizerConfig c;
    // These brace lists fill the members by position, so their order must follow the declarations
    // in the header. Swapping two neighbouring doubles there would still compile and silently
    // exchange the settings.
    c.segmentation = {windowDurationSeconds, sampleRate, minDurationOn,
                      minDurationOff,        stepRatio,  speechOnsetThreshold,
                      speechOffsetThreshold};
    c.embedding = {batchSize, excludeOverlap, minSegmentDurationSeconds};
    c.clustering = {threshold, warmStartFa, warmStartFb, std::nullopt, std::nullopt, std::nullopt};
    c.vbx = {maxIterations, convergenceTolerance};
    c.postProcessing = {minGapDurationSeconds, exclusiveSegments};
    c.exportSettings = {std::move(embeddingsPath)};
    return c;
}

OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakerRange(std::optional<int> min,
                                                              std::optional<int> max) const {
    auto copy = *this;
    copy.clustering.minSpeakers = min;
    copy.clustering.maxSpeakers = max;
    // An exact count and a range are alternatives, so setting one clears the other;
    // withSpeakerCount does the reverse.
    copy.clustering.numSpeakers = std::nullopt;
    return copy;
}

OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakerCount(int count) const {
    auto copy = *this;
    copy.clustering.numSpeakers = count;
    copy.clustering.minSpeakers = std::nullopt;
    copy.clustering.maxSpeakers = std::nullopt;
    return copy;
}

// The conditions are written as negated requirements so that NaN fails them: !(t > 0) is true for
// NaN, while t <= 0 would let it through. With several bad settings only the earliest check here
// is reported. The speaker counts and the export path are not checked.
std::optional<OfflineDiarizationError> OfflineDiarizerConfig::firstError() const {
    using E = OfflineDiarizationError;
    const double t = clustering.threshold;
    // The upper limit is the distance between two unit vectors at right angles.
    if (!(t > 0 && t <= 1.4142135623730951))
        return E::invalidConfiguration("clustering.threshold must be within (0, sqrt(2)], got " +
                                       numberText(t));
    if (!(clustering.warmStartFa > 0 && clustering.warmStartFb > 0))
        return E::invalidConfiguration("clustering warm-start Fa/Fb must be positive (Fa=" +
                                       numberText(clustering.warmStartFa) +
                                       ", Fb=" + numberText(clustering.warmStartFb) + ")");
    if (!(segmentation.windowDurationSeconds > 0))
        return E::invalidConfiguration("segmentation.windowDurationSeconds must be positive, got " +
                                       numberText(segmentation.windowDurationSeconds));
    if (!(segmentation.sampleRate > 0))
        return E::invalidConfiguration("sampleRate must be positive");
    if (!(segmentation.stepRatio > 0 && segmentation.stepRatio <= 1))
        return E::invalidConfiguration("segmentation.stepRatio must be within (0, 1], got " +
                                       numberText(segmentation.stepRatio));
    if (!(embedding.batchSize > 0)) return E::invalidBatchSize("embeddingBatchSize must be > 0");
    // This is a separate test from the one above so that the message can name the upper limit.
    if (!(embedding.batchSize <= 32))
        return E::invalidBatchSize("embeddingBatchSize must be <= 32 to fit PLDA batch limits");
    if (!(vbx.maxIterations > 0))
        return E::invalidConfiguration("maxVBxIterations must be > 0, got " +
                                       std::to_string(vbx.maxIterations));
    if (!(vbx.convergenceTolerance > 0))
        return E::invalidConfiguration("convergenceTolerance must be positive");
    if (!(embedding.minSegmentDurationSeconds >= 0))
        return E::invalidConfiguration("embedding.minSegmentDuration must be >= 0");
    if (!(postProcessing.minGapDurationSeconds >= 0))
        return E::invalidConfiguration("minGapDuration must be >= 0");
    if (!(segmentation.minDurationOn >= 0))
        return E::invalidConfiguration("segmentation.minDurationOn must be >= 0");
    if (!(segmentation.minDurationOff >= 0))
        return E::invalidConfiguration("segmentation.minDurationOff must be >= 0");
    const float onset = segmentation.speechOnsetThreshold;
    if (!(onset >= 0 && onset <= 1))
        return E::invalidConfiguration("speechOnsetThreshold must be within [0, 1], got " +
                                       numberText(onset));
    const float offset = segmentation.speechOffsetThreshold;
    // Needs the onset check above to have passed, as onset is the upper bound here. With onset 0.5
    // an offset of 0.5 is accepted and 0.6 is refused.
    if (!(offset >= 0 && offset <= onset))
        return E::invalidConfiguration(
            "speechOffsetThreshold must be within [0, speechOnsetThreshold], got " +
            numberText(offset));
    return std::nullopt;
}

std::optional<std::string> OfflineDiarizerConfig::validate() const {
    if (auto error = firstError()) return error->description();
    return std::nullopt;
}

// Throws the typed error rather than its text, so a caller can still tell an invalid batch size
// from another invalid setting.
void OfflineDiarizerConfig::requireValid() const {
    if (auto error = firstError()) throw *error;
}

}  // namespace sonaro
