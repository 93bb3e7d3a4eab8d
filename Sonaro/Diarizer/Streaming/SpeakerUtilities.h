/*
 * Declares the rules that decide what happens to a speech segment's embedding: distances are
 * compared with the limits in AssignmentConfig, and creation, update, history and merge operations
 * return their outcome as new values. The inputs are const or passed by value, so a caller has to
 * store what comes back for a change to take effect. Optional and variant results let an operation
 * decline, and have to be checked before use.
 */
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Sonaro/Diarizer/Streaming/Speaker.h"

namespace sonaro {

// Thresholds of the assignment decision.
struct AssignmentConfig {
    // In cosine terms the similarity has to be above 0.35; a distance of exactly 0.65 is already
    // too far.
    float maxDistanceForAssignment = 0.65f;  // exclusive
    // Smaller than the assignment limit, which leaves a band between the two: a distance of 0.5
    // passes the limit for assigning but not the one for updating.
    float maxDistanceForUpdate = 0.45f;      // inclusive
    float minSpeakerDuration = 4.0f;
    float minSegmentDuration = 1.0f;

    // The values are matched to the fields by position, and all four are floats, so reordering the
    // fields would swap thresholds without a compile error.
    static AssignmentConfig macOS() { return {0.65f, 0.45f, 4.0f, 1.0f}; }
    // Only the assignment limit differs from macOS(): a distance of 0.6 passes there but not here.
    static AssignmentConfig iOS() { return {0.55f, 0.45f, 4.0f, 1.0f}; }
    // The same numbers as the member defaults, so current() and a plain {} agree as long as both
    // are changed together.
    static AssignmentConfig current() { return macOS(); }
};

struct AssignmentDecision {
    bool shouldAssign = false;
    bool shouldUpdate = false;
    // Not a probability: a distance of 0.3 gives 0.7, but any distance above 1 gives a negative
    // value.
    float confidence = 0;  // 1 - distance
    std::string reason;
};

struct SpeakerCreationParams {
    // Without a name, id "3" becomes "Speaker 3"; a name that is present is kept even when empty.
    // The fallback reads this->id because the parameter has already been moved from.
    SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration,
                          std::vector<float> embedding, velto::rt::Date createdAt,
                          velto::rt::Date updatedAt)
        : id(std::move(id)),
          name(name ? std::move(*name) : "Speaker " + this->id),
          duration(duration),
          embedding(std::move(embedding)),
          createdAt(createdAt),
          updatedAt(updatedAt) {}
    // Must stay declared before name, whose initialiser reads it: members are initialised in
    // declaration order, whatever order the constructor lists.
    std::string id;
    std::string name;
    float duration;
    std::vector<float> embedding;
    velto::rt::Date createdAt;
    velto::rt::Date updatedAt;
};

struct SpeakerCreationFailure {
    std::string reason;
};
using SpeakerCreationResult = std::variant<SpeakerCreationParams, SpeakerCreationFailure>;

struct SpeakerUpdateResult {
    std::optional<std::vector<float>> updatedMainEmbedding;
    std::vector<RawEmbedding> updatedRawEmbeddings;
    float updatedDuration = 0;
    bool shouldRecalculate = false;
};

// Stateless functions around speaker embeddings; only logging has effects.
struct SpeakerUtilities {
    static constexpr float veryHighConfidenceDistance = 0.2f;
    static constexpr float minimumMagnitude = 0.1f;
    static constexpr float unitTolerance = 0.001f;
    static constexpr std::size_t historyCapacity = 50;

    // 1 - cosine similarity (0 to 2); +infinity for empty, mismatched or zero vectors.
    static float cosineDistance(const std::vector<float>& a, const std::vector<float>& b);
    // Not empty, norm strictly above minMagnitude, every value finite.
    static bool validateEmbedding(const std::vector<float>& embedding, float minMagnitude);
    // The first candidate with the smallest finite distance.
    static std::pair<std::optional<Speaker>, float> findClosestSpeaker(
        const std::vector<float>& embedding, const std::vector<Speaker>& candidates);
    // Leaving config out applies the macOS numbers, so a caller that wants the iOS limit has to
    // pass iOS() on each call.
    static AssignmentDecision shouldAssignSpeaker(float distance, float duration,
                                                  const AssignmentConfig& config = {});
    static SpeakerCreationResult validateSpeakerCreation(const std::string& id,
                                                         const std::optional<std::string>& name,
                                                         float duration,
                                                         const std::vector<float>& embedding,
                                                         const AssignmentConfig& config = {});
    static std::optional<Speaker> createSpeaker(const std::string& id,
                                                const std::optional<std::string>& name,
                                                float duration, const std::vector<float>& embedding,
                                                const AssignmentConfig& config = {});
    static std::optional<std::vector<float>> updateEmbedding(const std::vector<float>& current,
                                                             const std::vector<float>& newEmbedding,
                                                             float alpha);
    static std::optional<std::vector<float>> averageEmbeddings(
        const std::vector<std::vector<float>>& embeddings);

    struct HistoryAppend {
        std::vector<RawEmbedding> updated;
        bool shouldRecalculate;
    };
    static std::optional<HistoryAppend> addRawEmbedding(const std::vector<RawEmbedding>& history,
                                                        velto::rt::Uuid segmentId,
                                                        const std::vector<float>& embedding,
                                                        velto::rt::Date timestamp,
                                                        std::size_t maxCapacity);
    struct HistoryRemoval {
        std::vector<RawEmbedding> updated;
        std::optional<RawEmbedding> removed;
        bool shouldRecalculate;
    };
    static HistoryRemoval removeRawEmbedding(const std::vector<RawEmbedding>& history,
                                             velto::rt::Uuid segmentId);
    // The minimum duration is a separate argument that does not follow an AssignmentConfig; a
    // caller with another limit has to pass it here too.
    static std::optional<SpeakerUpdateResult> updateSpeakerWithSegment(
        const std::vector<float>& currentMainEmbedding,
        const std::vector<RawEmbedding>& currentRawEmbeddings, float currentDuration,
        float segmentDuration, const std::vector<float>& segmentEmbedding,
        velto::rt::Uuid segmentId, float alpha = 0.9f, float minSegmentDuration = 1.0f);

    struct MergeResult {
        std::vector<RawEmbedding> mergedRaw;
        float mergedDuration;
        std::optional<std::vector<float>> newMainEmbedding;
    };
    // The default capacity repeats the value of historyCapacity as a literal, so the two have to
    // be changed together.
    static MergeResult mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw,
                                     float speaker1Duration,
                                     const std::vector<RawEmbedding>& speaker2Raw,
                                     float speaker2Duration, std::size_t maxCapacity = 50);
};

}  // namespace sonaro
