#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "Sonaro/Diarizer/Streaming/Speaker.h"
#include "Sonaro/Shared/AppLogger.h"

namespace sonaro {

// The streaming diarizer's speaker database: records by id, each assigned segment embedding
// attributed to the closest known speaker or to a new one. Reads share the lock, writes hold it
// alone; every query hands out copies, so no caller changes a stored record outside the lock.
// The four settings may be read and written from any thread.
class SpeakerManager {
public:
    static constexpr std::size_t embeddingSize = 256;

    struct GlobalSpeakerStats {
        std::int64_t speakerCount = 0;
        float totalDuration = 0;
        float averageConfidence = 0;  // mean update count / 10, at most 1
        std::int64_t speakersWithHistory = 0;
    };

    using Predicate = std::function<bool(const Speaker&)>;

    explicit SpeakerManager(float speakerThreshold = 0.84f, float embeddingThreshold = 0.56f,
                            float minSpeechDuration = 1.0f, float minEmbeddingUpdateDuration = 2.0f);

    float speakerThreshold() const { return speakerThreshold_.load(); }
    void setSpeakerThreshold(float value) { speakerThreshold_.store(value); }
    float embeddingThreshold() const { return embeddingThreshold_.load(); }
    void setEmbeddingThreshold(float value) { embeddingThreshold_.store(value); }
    float minSpeechDuration() const { return minSpeechDuration_.load(); }
    void setMinSpeechDuration(float value) { minSpeechDuration_.store(value); }
    float minEmbeddingUpdateDuration() const { return minEmbeddingUpdateDuration_.load(); }
    void setMinEmbeddingUpdateDuration(float value) { minEmbeddingUpdateDuration_.store(value); }

    // Attributes a segment's embedding (256 values) to the closest speaker strictly within the
    // threshold (default: speakerThreshold), refining it when also within embeddingThreshold, or
    // creates a speaker when the segment lasts at least minSpeechDuration. A new speaker takes
    // the next decimal id not in use. Nothing when the size is wrong, the segment is too short to
    // create a speaker, or no id is left.
    std::optional<Speaker> assignSpeaker(const std::vector<float>& embedding, float speechDuration,
                                         float confidence = 1.0f,
                                         std::optional<float> speakerThreshold = std::nullopt,
                                         const std::optional<std::string>& newName = std::nullopt);

    // The closest speaker at a distance within the threshold (inclusive), or (nothing, +inf).
    std::pair<std::optional<std::string>, float> findSpeaker(
        const std::vector<float>& embedding,
        std::optional<float> speakerThreshold = std::nullopt) const;
    // Every speaker within the threshold (inclusive), nearest first.
    std::vector<std::pair<std::string, float>> findMatchingSpeakers(
        const std::vector<float>& embedding,
        std::optional<float> speakerThreshold = std::nullopt) const;
    // The predicate runs under the lock and must not call back into the database.
    std::vector<std::string> findSpeakers(const Predicate& predicate) const;
    bool hasSpeaker(const std::string& id) const;
    std::size_t speakerCount() const;
    std::vector<std::string> speakerIds() const;  // ascending string order
    std::vector<std::string> permanentSpeakerIds() const;
    std::map<std::string, Speaker> getAllSpeakers() const;
    std::vector<Speaker> getSpeakerList() const;
    std::optional<Speaker> getSpeaker(const std::string& id) const;

    // Stores the record's values under its id (its name is not taken); an existing record keeps
    // its name, creation time and permanence (an upsert never clears it).
    void upsertSpeaker(const Speaker& speaker);
    void upsertSpeaker(const std::string& id, const std::vector<float>& currentEmbedding,
                       float duration, const std::vector<RawEmbedding>& rawEmbeddings,
                       std::int64_t updateCount, std::optional<velto::rt::Date> createdAt,
                       std::optional<velto::rt::Date> updatedAt, bool isPermanent);

    // Loads known speakers (256 values each); what happens to an id already stored depends on
    // the mode. The next id follows the largest decimal id of the list.
    void initializeKnownSpeakers(const std::vector<Speaker>& speakers,
                                 SpeakerInitializationMode mode = SpeakerInitializationMode::skip,
                                 bool preserveIfPermanent = true);
    void makeSpeakerPermanent(const std::string& id);
    void revokePermanence(const std::string& id);
    void resetPermanentFlags();
    // Pairs (source, destination) closer than the threshold; a permanent record is always the
    // destination.
    std::vector<std::pair<std::string, std::string>> findMergeablePairs(
        std::optional<float> threshold = std::nullopt, bool excludeIfBothPermanent = true) const;
    void mergeSpeaker(const std::string& sourceId, const std::string& destinationId,
                      const std::optional<std::string>& mergedName = std::nullopt,
                      bool stopIfPermanent = true);
    void removeSpeaker(const std::string& id, bool keepIfPermanent = true);
    void removeSpeakersInactive(velto::rt::Date cutoff, bool keepIfPermanent = true);
    void removeSpeakersInactive(double ageSeconds, bool keepIfPermanent = true);
    void removeSpeakers(const Predicate& predicate, bool keepIfPermanent);
    void removeSpeakers(const Predicate& predicate) { removeSpeakers(predicate, true); }
    void reset(bool keepIfPermanent = false);

    // Moves one segment's sample from one speaker's history to the end of another's.
    bool reassignSegment(velto::rt::Uuid segmentId, const std::string& fromSpeakerId,
                         const std::string& toSpeakerId);
    std::vector<std::string> getCurrentSpeakerNames() const;
    GlobalSpeakerStats getGlobalSpeakerStats() const;

    std::int64_t nextSpeakerId() const;
    std::int64_t highestSpeakerId() const;

private:
    // Both run with the lock held exclusively.
    void updateExistingSpeaker(const std::string& id, const std::vector<float>& embedding,
                               float duration, float distance);
    std::optional<std::string> createNewSpeaker(const std::vector<float>& embedding,
                                                const std::optional<std::string>& name,
                                                bool isPermanent, float duration, float distance);
    std::pair<const Speaker*, float> closestLocked(const std::vector<float>& embedding) const;
    void resetLocked(bool keepIfPermanent);
    void setPermanence(const std::string& id, bool permanent, const std::string& done,
                       const std::string& notFound);

    AppLogger logger_{"SpeakerManager"};
    std::map<std::string, Speaker> speakerDatabase_;
    std::int64_t nextSpeakerId_ = 1;
    std::int64_t highestSpeakerId_ = 0;
    mutable std::shared_mutex mutex_;
    std::atomic<float> speakerThreshold_;
    std::atomic<float> embeddingThreshold_;
    std::atomic<float> minSpeechDuration_;
    std::atomic<float> minEmbeddingUpdateDuration_;
};

}  // namespace sonaro
