/*
 * Computes on speaker embeddings: distances between them, assignment decisions, creation of
 * speakers, and updates, averages and merges of their sample histories. The functions take their
 * inputs by value or const reference and hand back new values, so a caller must store the result
 * itself; the only object they share is a logger. Embeddings pass a quality check before they are
 * blended into a main embedding or added to a history. Main embeddings are normalized whenever
 * they are created, blended or averaged, which lets the distance function often skip its square
 * roots. Rejected input comes back as an empty optional, a failure reason or an infinite distance,
 * not as an exception.
 */
#include "Sonaro/Diarizer/Streaming/SpeakerUtilities.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Sonaro/Shared/AppLogger.h"
#include "Sonaro/Shared/NumberText.h"
#include "platform/dsp/Vector.h"

namespace sonaro {

namespace rt = velto::rt;
namespace dsp = velto::platform::dsp;

namespace {
// The function-local static is built on first use, with initialization that C++ makes thread-safe,
// so it does not depend on the order of static objects elsewhere.
const AppLogger& utilitiesLogger() {
    static const AppLogger logger("SpeakerUtilities");
    return logger;
}
constexpr float infinity = std::numeric_limits<float>::infinity();
}  // namespace

// Returns 1 minus the cosine similarity, from 0 for the same direction through 1 for orthogonal to
// 2 for opposite. Empty, mismatched or zero vectors give infinity, which no finite threshold
// accepts.
float SpeakerUtilities::cosineDistance(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.empty() || b.empty() || a.size() != b.size()) {
        utilitiesLogger().error("Invalid embeddings: a.count=" + std::to_string(a.size()) +
                                ", b.count=" + std::to_string(b.size()));
        return infinity;
    }
    const float dot = dsp::dot(a.data(), b.data(), a.size());
    const float squaresA = dsp::dot(a.data(), a.data(), a.size());
    const float squaresB = dsp::dot(b.data(), b.data(), b.size());
    // The negated comparison also catches NaN, which a plain "<= 0" would let through.
    if (!(squaresA > 0) || !(squaresB > 0)) {
        utilitiesLogger().warning("Zero magnitude embedding detected");
        return infinity;
    }
    float similarity;
    // When both squared lengths are close to 1, the dot product already is the cosine, within the
    // tolerance.
    if (std::abs(squaresA - 1) <= unitTolerance && std::abs(squaresB - 1) <= unitTolerance) {
        similarity = dot;
    } else {
        const float normA = std::sqrt(squaresA), normB = std::sqrt(squaresB);
        if (!(normA > 0) || !(normB > 0)) {
            utilitiesLogger().warning("Zero magnitude after normalization guard");
            return infinity;
        }
        // For example, (3, 0) and (2, 2) give 6 / (3 * 2.828) = 0.707, a distance of about 0.293.
        similarity = dot / (normA * normB);
    }
    // Rounding can push the similarity slightly past 1 or -1; clamping keeps the distance from
    // going below 0 or above 2.
    if (similarity <= -1) return 2;
    return 1 - std::min(similarity, 1.0f);
}

bool SpeakerUtilities::validateEmbedding(const std::vector<float>& embedding, float minMagnitude) {
    if (embedding.empty()) {
        utilitiesLogger().error("Empty embedding");
        return false;
    }
    const float magnitude = std::sqrt(dsp::dot(embedding.data(), embedding.data(), embedding.size()));
    // A NaN element makes the magnitude NaN and is rejected here with the low-magnitude warning;
    // an infinite element passes this test and is caught by the scan below.
    if (!(magnitude > minMagnitude)) {
        utilitiesLogger().warning("Low magnitude embedding: " + numberText(magnitude));
        return false;
    }
    if (std::any_of(embedding.begin(), embedding.end(), [](float v) { return !std::isfinite(v); })) {
        utilitiesLogger().error("Embedding contains NaN or Inf");
        return false;
    }
    return true;
}

std::pair<std::optional<Speaker>, float> SpeakerUtilities::findClosestSpeaker(
    const std::vector<float>& embedding, const std::vector<Speaker>& candidates) {
    const Speaker* best = nullptr;
    float bestDistance = infinity;
    for (const auto& candidate : candidates) {
        const float d = cosineDistance(embedding, candidate.currentEmbedding);
        // The strict comparison keeps the earliest candidate on a tie and never picks one at
        // infinite distance, so the result is empty when no candidate is comparable.
        if (d < bestDistance) {
            bestDistance = d;
            best = &candidate;
        }
    }
    if (!best) return {std::nullopt, infinity};
    return {*best, bestDistance};
}

// Decides on assignment and, separately, on whether the segment may refine the speaker's
// embedding. A very close match is assigned whatever its duration, but still needs
// minSpeakerDuration to update. Confidence is 1 - distance, so it turns negative for distances
// above 1.
AssignmentDecision SpeakerUtilities::shouldAssignSpeaker(float distance, float duration,
                                                         const AssignmentConfig& config) {
    const float confidence = 1 - distance;
    if (distance < veryHighConfidenceDistance)
        return {true, duration >= config.minSpeakerDuration, confidence,
                "Very high confidence match"};
    if (distance < config.maxDistanceForAssignment && duration >= config.minSegmentDuration)
        return {true,
                duration >= config.minSpeakerDuration && distance <= config.maxDistanceForUpdate,
                confidence, "Sufficient confidence and duration"};
    // When both the distance and the duration fail, the distance is the reason reported.
    return {false, false, confidence,
            distance >= config.maxDistanceForAssignment ? "Distance too far" : "Duration too short"};
}

SpeakerCreationResult SpeakerUtilities::validateSpeakerCreation(
    const std::string& id, const std::optional<std::string>& name, float duration,
    const std::vector<float>& embedding, const AssignmentConfig& config) {
    // A duration equal to the minimum passes. This test comes first, so a short segment is
    // reported as short even if its embedding is also bad.
    if (duration < config.minSpeakerDuration)
        return SpeakerCreationFailure{"Duration " + numberText(duration) + " < minimum " +
                                      numberText(config.minSpeakerDuration)};
    if (!validateEmbedding(embedding, minimumMagnitude))
        return SpeakerCreationFailure{"Invalid embedding: failed quality checks"};
    // The clock is read twice, so the two times of a new speaker may differ slightly; don't test
    // them for equality.
    const auto createdAt = rt::Date::systemNow();
    const auto updatedAt = rt::Date::systemNow();
    return SpeakerCreationParams(id, name, duration, l2Normalized(embedding), createdAt, updatedAt);
}

std::optional<Speaker> SpeakerUtilities::createSpeaker(const std::string& id,
                                                       const std::optional<std::string>& name,
                                                       float duration,
                                                       const std::vector<float>& embedding,
                                                       const AssignmentConfig& config) {
    auto result = validateSpeakerCreation(id, name, duration, embedding, config);
    if (auto* failure = std::get_if<SpeakerCreationFailure>(&result)) {
        utilitiesLogger().error("Failed to create speaker: " + failure->reason);
        return std::nullopt;
    }
    const auto& p = std::get<SpeakerCreationParams>(result);
    Speaker speaker(p.id, p.name, p.embedding, p.duration, p.createdAt, p.updatedAt, false);
    speaker.currentEmbedding = p.embedding;
    return speaker;
}

// Blends two normalized vectors, alpha being the weight of the current one, so a higher alpha
// means slower change. With alpha 0.9, (1, 0) and (0, 1) blend to (0.9, 0.1), which is
// renormalized to about (0.994, 0.110).
std::optional<std::vector<float>> SpeakerUtilities::updateEmbedding(
    const std::vector<float>& current, const std::vector<float>& newEmbedding, float alpha) {
    if (current.empty() || current.size() != newEmbedding.size() ||
        !validateEmbedding(newEmbedding, minimumMagnitude)) {
        utilitiesLogger().error("Invalid embeddings for update");
        return std::nullopt;
    }
    const auto c = l2Normalized(current), n = l2Normalized(newEmbedding);
    std::vector<float> blended(c.size());
    for (std::size_t i = 0; i < c.size(); ++i) blended[i] = alpha * c[i] + (1 - alpha) * n[i];
    return l2Normalized(blended);
}

// The first embedding sets the expected length, and those of another length are skipped. Inputs
// are not normalized first, so longer vectors pull the mean more.
std::optional<std::vector<float>> SpeakerUtilities::averageEmbeddings(
    const std::vector<std::vector<float>>& embeddings) {
    if (embeddings.empty() || embeddings.front().empty()) return std::nullopt;
    const auto n = embeddings.front().size();
    std::vector<float> sum(n, 0.0f);
    std::size_t count = 0;
    for (const auto& e : embeddings) {
        if (e.size() != n) continue;
        dsp::add(sum.data(), e.data(), sum.data(), n);
        ++count;
    }
    // The count is at least 1, because the first embedding always matches its own length.
    for (auto& v : sum) v /= static_cast<float>(count);
    return l2Normalized(sum);
}

std::optional<SpeakerUtilities::HistoryAppend> SpeakerUtilities::addRawEmbedding(
    const std::vector<RawEmbedding>& history, rt::Uuid segmentId,
    const std::vector<float>& embedding, rt::Date timestamp, std::size_t maxCapacity) {
    if (!validateEmbedding(embedding, minimumMagnitude)) {
        utilitiesLogger().warning("Invalid embedding for segment " + segmentId.uuidString());
        return std::nullopt;
    }
    HistoryAppend out{history, false};
    // At capacity the oldest sample makes room. Just one is dropped per call, so a history already
    // over capacity stays at its length; the empty check protects the erase when maxCapacity is 0.
    if (out.updated.size() >= maxCapacity && !out.updated.empty())
        out.updated.erase(out.updated.begin());
    out.updated.emplace_back(segmentId, embedding, timestamp);
    // Recalculation is signalled once the history holds three samples, the new one included.
    out.shouldRecalculate = out.updated.size() >= 3;
    return out;
}

// Removes only the first sample with this segment id and returns it alongside the shortened copy;
// an unknown id returns the history unchanged.
SpeakerUtilities::HistoryRemoval SpeakerUtilities::removeRawEmbedding(
    const std::vector<RawEmbedding>& history, rt::Uuid segmentId) {
    auto it = std::find_if(history.begin(), history.end(),
                           [&](const RawEmbedding& r) { return r.segmentId == segmentId; });
    if (it == history.end()) return {history, std::nullopt, false};
    HistoryRemoval out{history, *it, false};
    // The iterator belongs to the input vector, so its offset is used to find the same element in
    // the copy.
    out.updated.erase(out.updated.begin() + (it - history.begin()));
    out.shouldRecalculate = !out.updated.empty();
    return out;
}

// Applies one segment to history, main embedding and duration together. The history receives the
// normalized embedding, whereas addRawEmbedding stores what it is given.
std::optional<SpeakerUpdateResult> SpeakerUtilities::updateSpeakerWithSegment(
    const std::vector<float>& currentMainEmbedding,
    const std::vector<RawEmbedding>& currentRawEmbeddings, float currentDuration,
    float segmentDuration, const std::vector<float>& segmentEmbedding, rt::Uuid segmentId,
    float alpha, float minSegmentDuration) {
    if (segmentDuration < minSegmentDuration) return std::nullopt;
    if (!validateEmbedding(segmentEmbedding, minimumMagnitude)) return std::nullopt;
    const auto normalized = l2Normalized(segmentEmbedding);
    const auto timestamp = rt::Date::systemNow();
    if (!validateEmbedding(normalized, minimumMagnitude)) {
        utilitiesLogger().warning("Invalid embedding for segment " + segmentId.uuidString());
        return std::nullopt;
    }
    SpeakerUpdateResult result;
    result.updatedRawEmbeddings = currentRawEmbeddings;
    if (result.updatedRawEmbeddings.size() >= historyCapacity)
        result.updatedRawEmbeddings.erase(result.updatedRawEmbeddings.begin());
    result.updatedRawEmbeddings.emplace_back(segmentId, normalized, timestamp);
    result.shouldRecalculate = result.updatedRawEmbeddings.size() >= 3;
    // This is empty if the current embedding is empty or of another length, while the history and
    // duration in the result still include the segment; callers must check it before use.
    result.updatedMainEmbedding = updateEmbedding(currentMainEmbedding, normalized, alpha);
    result.updatedDuration = currentDuration + segmentDuration;
    return result;
}

SpeakerUtilities::MergeResult SpeakerUtilities::mergeSpeakers(
    const std::vector<RawEmbedding>& speaker1Raw, float speaker1Duration,
    const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration,
    std::size_t maxCapacity) {
    MergeResult out{Speaker::joinedHistory(speaker1Raw, speaker2Raw, maxCapacity),
                    speaker1Duration + speaker2Duration, std::nullopt};
    std::vector<std::vector<float>> embeddings;
    embeddings.reserve(out.mergedRaw.size());
    for (const auto& r : out.mergedRaw) embeddings.push_back(r.embedding);
    // The new main embedding comes from the joined samples alone, without weighting by duration,
    // and is empty when there are none.
    out.newMainEmbedding = averageEmbeddings(embeddings);
    return out;
}

}  // namespace sonaro
