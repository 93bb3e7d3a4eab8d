/*
 * Keeps the database of known speakers, matches new embeddings to it by cosine distance, and
 * creates, merges, removes and resets records. assignSpeaker is the main path: it finds the
 * closest record, then either updates it or creates a new one under a numeric id. Public methods
 * take mutex_, shared for reading and exclusive for changes, while closestLocked,
 * updateExistingSpeaker, createNewSpeaker and resetLocked expect the caller to hold it already.
 * Lookups hand out copies, so changing a returned Speaker does not change the database. Two
 * counters, the next id to try and the highest one seen, move along with the numeric ids.
 */
#include "Sonaro/Diarizer/Streaming/SpeakerManager.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "Sonaro/Diarizer/Streaming/SpeakerUtilities.h"
#include "Sonaro/Shared/NumberText.h"

namespace sonaro {

namespace rt = velto::rt;

namespace {
constexpr float infinity = std::numeric_limits<float>::infinity();
constexpr std::int64_t maxId = std::numeric_limits<std::int64_t>::max();

// One past `value`, staying at the largest id instead of overflowing.
std::int64_t saturatingNext(std::int64_t value) { return value == maxId ? maxId : value + 1; }

// String order is not numeric order: "10" comes before "2".
std::vector<std::string> sortedKeys(const std::map<std::string, Speaker>& speakers,
                                    bool permanentOnly) {
    std::vector<std::string> ids;
    for (const auto& [id, speaker] : speakers)
        if (!permanentOnly || speaker.isPermanent) ids.push_back(id);
    return ids;  // a std::map iterates in ascending string order
}
}  // namespace

// speakerThreshold is the default distance limit for a match, embeddingThreshold decides whether a
// match may also move the stored embedding, and minSpeechDuration is the least speech that can
// create a speaker. The values are stored as given, without a range check.
SpeakerManager::SpeakerManager(float speakerThreshold, float embeddingThreshold,
                               float minSpeechDuration, float minEmbeddingUpdateDuration)
    : speakerThreshold_(speakerThreshold),
      embeddingThreshold_(embeddingThreshold),
      minSpeechDuration_(minSpeechDuration),
      minEmbeddingUpdateDuration_(minEmbeddingUpdateDuration) {}

// Scans all records. The returned pointer refers into the map, so it may be used only while the
// caller's lock is held. An empty database gives a null pointer and an infinite distance.
std::pair<const Speaker*, float> SpeakerManager::closestLocked(
    const std::vector<float>& embedding) const {
    const Speaker* best = nullptr;
    float bestDistance = infinity;
    for (const auto& [id, speaker] : speakerDatabase_) {
        const float d = SpeakerUtilities::cosineDistance(embedding, speaker.currentEmbedding);
        // The strict comparison gives a tie to the record whose id comes first in string order.
        if (d < bestDistance) {
            bestDistance = d;
            best = &speaker;
        }
    }
    return {best, bestDistance};
}

// Returns a copy of the matched or created speaker, or nothing if the size is wrong, the speech is
// too short or ids have run out. With a threshold of 0.6, a distance of 0.5 updates the closest
// speaker; a distance of exactly 0.6 does not match and goes on to the creation check.
std::optional<Speaker> SpeakerManager::assignSpeaker(const std::vector<float>& embedding,
                                                     float speechDuration, float /*confidence*/,
                                                     std::optional<float> threshold,
                                                     const std::optional<std::string>& /*newName*/) {
    if (embedding.size() != embeddingSize) {
        logger_.error("Invalid embedding size: " + std::to_string(embedding.size()));
        return std::nullopt;
    }
    const auto e = l2Normalized(embedding);
    const float t = threshold.value_or(speakerThreshold());

    // One exclusive lock covers search, update and creation; otherwise two threads could both find
    // no match and create the same voice twice.
    std::unique_lock lock(mutex_);
    const auto [closest, distance] = closestLocked(e);
    if (closest && t > distance) {
        // Records are stored under their own id, so this id is also the map key and the lookup
        // after the update finds it.
        const std::string id = closest->id();
        updateExistingSpeaker(id, e, speechDuration, distance);
        return speakerDatabase_.at(id);
    }
    // Speech lasting exactly the minimum is enough. A match above has no such requirement, so
    // short segments can still go to known speakers.
    if (speechDuration >= minSpeechDuration()) {
        auto id = createNewSpeaker(e, std::nullopt, false, speechDuration, distance);
        if (!id) return std::nullopt;
        return speakerDatabase_.at(*id);
    }
    logger_.debug("Audio segment too short (" + numberText(speechDuration) +
                  "s) to create new speaker");
    return std::nullopt;
}

// Works in two steps of closeness. With embeddingThreshold at 0.4, a match at 0.3 goes through
// updateMainEmbedding, while one at 0.5 adds its duration and a new date but leaves embedding,
// history and update count alone. This keeps loose matches from pulling the stored voice away. The
// caller must hold the exclusive lock.
void SpeakerManager::updateExistingSpeaker(const std::string& id,
                                           const std::vector<float>& embedding, float duration,
                                           float distance) {
    auto it = speakerDatabase_.find(id);
    if (it == speakerDatabase_.end()) {
        logger_.error("Speaker " + id + " not found in database");
        return;
    }
    Speaker& speaker = it->second;
    if (embeddingThreshold() > distance) {
        if (squaredMagnitude(embedding) > Speaker::minimumSquaredMagnitude)
            speaker.updateMainEmbedding(duration, embedding, rt::Uuid::random(), 0.9f);
    } else {
        speaker.duration += duration;
        speaker.updatedAt = rt::Date::systemNow();
    }
}

// Needs the exclusive lock, since it moves the id counters and inserts. If the next id is 3 while
// "3" and "4" are stored, the new speaker becomes "5" and the next id 6.
std::optional<std::string> SpeakerManager::createNewSpeaker(const std::vector<float>& embedding,
                                                            const std::optional<std::string>& name,
                                                            bool isPermanent, float duration,
                                                            float distance) {
    const auto normalized = l2Normalized(embedding);
    // Loaded or upserted records may already hold the next id: skip every id in use.
    while (speakerDatabase_.contains(std::to_string(nextSpeakerId_))) {
        // Tested before the increment, which would otherwise overflow a signed integer.
        if (nextSpeakerId_ == maxId) {
            logger_.error("No speaker id left to create a new speaker");
            return std::nullopt;
        }
        ++nextSpeakerId_;
    }
    const std::int64_t numeric = nextSpeakerId_;
    const std::string id = std::to_string(numeric);
    // After the largest id is given out the counter stays on it, so the next call finds it in use
    // and reports that none is left.
    nextSpeakerId_ = saturatingNext(numeric);
    highestSpeakerId_ = std::max(highestSpeakerId_, numeric);

    const auto now = rt::Date::systemNow();
    Speaker speaker(id, name.value_or("Speaker " + id), normalized, duration, now, now, isPermanent);
    // The founding sample enters the history too. Without it, the first update would average only
    // the newer sample and lose the embedding the speaker was created from.
    speaker.addRawEmbedding(RawEmbedding(rt::Uuid::random(), normalized, now));
    speakerDatabase_.insert_or_assign(id, std::move(speaker));
    logger_.info("Created new speaker " + id + " (distance to closest: " +
                 numberText(distance) + ")");
    return id;
}

// A distance equal to the threshold counts as a match here, whereas assignSpeaker needs one below
// it. When nothing is near enough the distance is infinity, not that of the closest speaker that
// was rejected.
std::pair<std::optional<std::string>, float> SpeakerManager::findSpeaker(
    const std::vector<float>& embedding, std::optional<float> threshold) const {
    const float t = threshold.value_or(speakerThreshold());
    std::shared_lock lock(mutex_);
    const auto [closest, distance] = closestLocked(embedding);
    if (closest && t >= distance) return {closest->id(), distance};
    return {std::nullopt, infinity};
}

// Gives every speaker within the threshold, the limit included, nearest first.
std::vector<std::pair<std::string, float>> SpeakerManager::findMatchingSpeakers(
    const std::vector<float>& embedding, std::optional<float> threshold) const {
    const float t = threshold.value_or(speakerThreshold());
    std::vector<std::pair<std::string, float>> matches;
    {
        std::shared_lock lock(mutex_);
        for (const auto& [id, speaker] : speakerDatabase_) {
            const float d = SpeakerUtilities::cosineDistance(embedding, speaker.currentEmbedding);
            if (d <= t) matches.emplace_back(id, d);
        }
    }
    // The sort works on copied ids and distances, so the lock is already released. Being stable,
    // it leaves equal distances in id order.
    std::stable_sort(matches.begin(), matches.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    return matches;
}

// The predicate runs while the lock is held, so it must not call back into this manager.
std::vector<std::string> SpeakerManager::findSpeakers(const Predicate& predicate) const {
    std::shared_lock lock(mutex_);
    std::vector<std::string> ids;
    for (const auto& [id, speaker] : speakerDatabase_)
        if (predicate(speaker)) ids.push_back(id);
    return ids;
}

bool SpeakerManager::hasSpeaker(const std::string& id) const {
    std::shared_lock lock(mutex_);
    return speakerDatabase_.contains(id);
}

std::size_t SpeakerManager::speakerCount() const {
    std::shared_lock lock(mutex_);
    return speakerDatabase_.size();
}

std::vector<std::string> SpeakerManager::speakerIds() const {
    std::shared_lock lock(mutex_);
    return sortedKeys(speakerDatabase_, false);
}

std::vector<std::string> SpeakerManager::permanentSpeakerIds() const {
    std::shared_lock lock(mutex_);
    return sortedKeys(speakerDatabase_, true);
}

// Returns ids, not the speakers' name fields.
std::vector<std::string> SpeakerManager::getCurrentSpeakerNames() const { return speakerIds(); }

// Copies the whole database with all histories, which costs far more than asking for ids or a
// single speaker.
std::map<std::string, Speaker> SpeakerManager::getAllSpeakers() const {
    std::shared_lock lock(mutex_);
    return speakerDatabase_;
}

// The list follows the map, so it is ordered by id as text.
std::vector<Speaker> SpeakerManager::getSpeakerList() const {
    std::shared_lock lock(mutex_);
    std::vector<Speaker> list;
    list.reserve(speakerDatabase_.size());
    for (const auto& [id, speaker] : speakerDatabase_) list.push_back(speaker);
    return list;
}

// The copy is detached; a change made to it has to be written back, for example with
// upsertSpeaker.
std::optional<Speaker> SpeakerManager::getSpeaker(const std::string& id) const {
    std::shared_lock lock(mutex_);
    auto it = speakerDatabase_.find(id);
    if (it == speakerDatabase_.end()) return std::nullopt;
    return it->second;
}

void SpeakerManager::upsertSpeaker(const Speaker& speaker) {
    upsertSpeaker(speaker.id(), speaker.currentEmbedding, speaker.duration, speaker.rawEmbeddings,
                  speaker.updateCount, speaker.createdAt, speaker.updatedAt, speaker.isPermanent);
}

// Replaces the data of a stored speaker or inserts a new one. For a stored speaker the name and
// creation date stay, and createdAt is ignored.
void SpeakerManager::upsertSpeaker(const std::string& id, const std::vector<float>& currentEmbedding,
                                   float duration, const std::vector<RawEmbedding>& rawEmbeddings,
                                   std::int64_t updateCount, std::optional<rt::Date> createdAt,
                                   std::optional<rt::Date> updatedAt, bool isPermanent) {
    const auto now = rt::Date::systemNow();
    std::unique_lock lock(mutex_);
    if (auto it = speakerDatabase_.find(id); it != speakerDatabase_.end()) {
        Speaker& existing = it->second;
        existing.currentEmbedding = currentEmbedding;
        existing.duration = duration;
        // The history is assigned without recomputing, so the embedding passed in stands as the
        // main one.
        existing.rawEmbeddings = rawEmbeddings;
        existing.updateCount = updateCount;
        existing.updatedAt = updatedAt.value_or(now);
        // Permanence can be granted here but not withdrawn; revokePermanence and
        // resetPermanentFlags do that.
        existing.isPermanent = isPermanent || existing.isPermanent;
        logger_.info("Updated existing speaker: " + id);
        return;
    }
    Speaker speaker(id, std::nullopt, currentEmbedding, duration, createdAt.value_or(now),
                    updatedAt.value_or(now), isPermanent);
    // Assigned directly because addRawEmbedding would recompute the main embedding and could drop
    // samples.
    speaker.rawEmbeddings = rawEmbeddings;
    speaker.updateCount = updateCount;
    speakerDatabase_.insert_or_assign(id, std::move(speaker));
    // Only ids that read as numbers move the counters, and only upwards. Inserting "12" while the
    // next id is 5 makes it 13; inserting "alice" changes neither counter.
    if (auto k = decimalSpeakerId(id)) {
        highestSpeakerId_ = std::max(highestSpeakerId_, *k);
        nextSpeakerId_ = std::max(nextSpeakerId_, saturatingNext(*k));
    }
    logger_.info("Inserted new speaker: " + id);
}

// Loads a list of speakers, with mode deciding what happens when an id is already stored. Entries
// with a wrong embedding size are passed over with a warning and do not stop the rest.
void SpeakerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers,
                                             SpeakerInitializationMode mode,
                                             bool preserveIfPermanent) {
    // Has to come before the lock below, because reset takes the same mutex itself.
    if (mode == SpeakerInitializationMode::reset) reset(preserveIfPermanent);

    std::unique_lock lock(mutex_);
    std::int64_t m = 0;
    for (const auto& listed : speakers) {
        const auto& id = listed.id();
        if (listed.currentEmbedding.size() != embeddingSize) {
            logger_.warning("Skipping speaker " + id + " - invalid embedding size: " +
                            std::to_string(listed.currentEmbedding.size()));
            continue;
        }
        if (auto it = speakerDatabase_.find(id); it != speakerDatabase_.end()) {
            Speaker& stored = it->second;
            switch (mode) {
                case SpeakerInitializationMode::skip:
                    logger_.warning("Speaker " + id + " is already initialized. Skipping new speaker.");
                    // Inside the switch, continue belongs to the for loop: it moves to the next
                    // listed speaker and bypasses the id count and the log line below.
                    continue;
                case SpeakerInitializationMode::merge:
                    if (stored.isPermanent && preserveIfPermanent) {
                        logger_.warning("Failed to merge Speaker " + id + " into Speaker " + id +
                                        " because the existing speaker is permanent. Skipping");
                        continue;
                    }
                    logger_.warning("Speaker " + id + " is already initialized. Merging with old speaker.");
                    // The stored record takes the listed speaker's name along with its history,
                    // duration and count.
                    stored.mergeWith(listed, listed.name);
                    break;
                case SpeakerInitializationMode::overwrite:
                // Even after a reset an id can already be present: a permanent record may have
                // been kept, or the list may hold the same id twice, in which case the later entry
                // replaces the earlier one unless that one is protected.
                case SpeakerInitializationMode::reset:
                    if (stored.isPermanent && preserveIfPermanent) {
                        logger_.warning("Failed to overwrite Speaker " + id +
                                        " because it is permanent. Skipping");
                        continue;
                    }
                    logger_.warning("Speaker " + id + " is already initialized. Overwriting old speaker.");
                    // Replaces the entire record, permanence and dates included.
                    stored = listed;
                    break;
            }
        } else {
            speakerDatabase_.insert_or_assign(id, listed);
        }
        if (auto k = decimalSpeakerId(id)) m = std::max(m, *k);
        logger_.info("Initialized known speaker: " + id + " with " +
                     std::to_string(listed.rawEmbeddings.size()) + " raw embeddings");
    }
    highestSpeakerId_ = m;
    // With "2" and "4" accepted the next id is 5, and with no numeric id it is 1. Records kept
    // from before may hold higher ids; createNewSpeaker steps over those when it reaches them.
    nextSpeakerId_ = saturatingNext(m);
    logger_.info("Initialized with " + std::to_string(speakerDatabase_.size()) +
                 " known speakers, next ID will be: " + std::to_string(nextSpeakerId_));
}

// Shared by the two methods below, which differ in the flag and in the log texts. An unknown id
// leads to a warning and no change.
void SpeakerManager::setPermanence(const std::string& id, bool permanent, const std::string& done,
                                   const std::string& notFound) {
    std::unique_lock lock(mutex_);
    auto it = speakerDatabase_.find(id);
    if (it == speakerDatabase_.end()) {
        logger_.warning(notFound);
        return;
    }
    logger_.info(done);
    it->second.isPermanent = permanent;
}

void SpeakerManager::makeSpeakerPermanent(const std::string& id) {
    setPermanence(id, true, "Marking speaker " + id + " as permanent.",
                  "Failed to mark speaker " + id + " as permanent (speaker not found).");
}

void SpeakerManager::revokePermanence(const std::string& id) {
    setPermanence(id, false, "Revoking permanence from speaker " + id + ".",
                  "Failed to revoke permanence from speaker " + id + " (speaker not found).");
}

// Afterwards no record is shielded by the keepIfPermanent and stopIfPermanent options until it is
// marked again.
void SpeakerManager::resetPermanentFlags() {
    std::unique_lock lock(mutex_);
    for (auto& [id, speaker] : speakerDatabase_) speaker.isPermanent = false;
}

// Each pair is (source, destination), the argument order of mergeSpeaker. Pairs are judged
// independently, so one speaker can appear in several: with "1", "2" and "3" all close and none
// permanent, the result is (2, 1), (3, 1), (3, 2). Once the first two are merged, the third names
// missing speakers and mergeSpeaker ignores it.
std::vector<std::pair<std::string, std::string>> SpeakerManager::findMergeablePairs(
    std::optional<float> threshold, bool excludeIfBothPermanent) const {
    const float t = threshold.value_or(speakerThreshold());
    std::shared_lock lock(mutex_);
    // Pointers avoid copying the histories; they stay valid because the shared lock keeps writers
    // out until the method returns.
    std::vector<const Speaker*> records;
    records.reserve(speakerDatabase_.size());
    for (const auto& [id, speaker] : speakerDatabase_) records.push_back(&speaker);
    std::vector<std::pair<std::string, std::string>> pairs;
    // Written as i + 1 < size because size() - 1 would wrap around to a huge value for an empty
    // database.
    for (std::size_t i = 0; i + 1 < records.size(); ++i)
        for (std::size_t j = i + 1; j < records.size(); ++j) {
            const Speaker& a = *records[i];
            const Speaker& b = *records[j];
            if (excludeIfBothPermanent && a.isPermanent && b.isPermanent) {
                logger_.info("findMergeablePairs: Skipping " + a.id() + " and " + b.id() +
                             " as both are permanent");
                continue;
            }
            const float d = SpeakerUtilities::cosineDistance(a.currentEmbedding, b.currentEmbedding);
            if (t > d) {
                // If only one of the two is permanent it becomes the destination and survives the
                // merge. If neither is, the record with the earlier id survives.
                if (b.isPermanent)
                    pairs.emplace_back(a.id(), b.id());
                else
                    pairs.emplace_back(b.id(), a.id());
            }
        }
    return pairs;
}

// Folds the source into the destination and deletes the source. Unknown ids and a protected source
// end the call without a change or a log line. Only the source's permanence is checked, since the
// destination remains.
void SpeakerManager::mergeSpeaker(const std::string& sourceId, const std::string& destinationId,
                                  const std::optional<std::string>& mergedName,
                                  bool stopIfPermanent) {
    // Merging a speaker into itself would double its history and then erase the record.
    if (sourceId == destinationId) return;
    std::unique_lock lock(mutex_);
    auto source = speakerDatabase_.find(sourceId);
    auto destination = speakerDatabase_.find(destinationId);
    if (source == speakerDatabase_.end() || destination == speakerDatabase_.end()) return;
    if (stopIfPermanent && source->second.isPermanent) return;
    destination->second.mergeWith(source->second, mergedName);
    // Erased last, because the merge reads from this record.
    speakerDatabase_.erase(source);
}

// A permanent speaker is kept only when keepIfPermanent is set; both refusals log a warning and
// change nothing. The id counters stay as they are, so removing the newest speaker does not free
// its number for the next one.
void SpeakerManager::removeSpeaker(const std::string& id, bool keepIfPermanent) {
    std::unique_lock lock(mutex_);
    auto it = speakerDatabase_.find(id);
    if (keepIfPermanent && it != speakerDatabase_.end() && it->second.isPermanent) {
        logger_.warning("Failed to remove speaker: " + id + " (Speaker is permanent)");
        return;
    }
    if (it == speakerDatabase_.end()) {
        logger_.warning("Failed to remove speaker: " + id + " (Speaker not found)");
        return;
    }
    speakerDatabase_.erase(it);
    logger_.info("Removing speaker: " + id);
}

// Removes speakers last updated before the cutoff; one updated exactly at the cutoff stays.
void SpeakerManager::removeSpeakersInactive(rt::Date cutoff, bool keepIfPermanent) {
    std::unique_lock lock(mutex_);
    for (auto it = speakerDatabase_.begin(); it != speakerDatabase_.end();) {
        const Speaker& speaker = it->second;
        if (speaker.updatedAt < cutoff && !(keepIfPermanent && speaker.isPermanent)) {
            logger_.info("Removing speaker " + it->first + " due to inactivity");
            // erase returns the following element. Incrementing the erased iterator instead would
            // be undefined behaviour.
            it = speakerDatabase_.erase(it);
        } else {
            ++it;
        }
    }
}

// Turns an age into a cutoff date: 300 removes speakers not updated within the last 300 seconds.
// It takes no lock because the overload it calls does.
void SpeakerManager::removeSpeakersInactive(double ageSeconds, bool keepIfPermanent) {
    removeSpeakersInactive(rt::Date::systemNow() - ageSeconds, keepIfPermanent);
}

// The predicate runs under the exclusive lock, so it must not call this manager. It is also asked
// about permanent speakers, as their protection is checked after it.
void SpeakerManager::removeSpeakers(const Predicate& predicate, bool keepIfPermanent) {
    std::unique_lock lock(mutex_);
    for (auto it = speakerDatabase_.begin(); it != speakerDatabase_.end();) {
        if (predicate(it->second) && !(keepIfPermanent && it->second.isPermanent)) {
            logger_.info("Removing speaker " + it->first + " based on predicate");
            it = speakerDatabase_.erase(it);
        } else {
            ++it;
        }
    }
}

// The caller must hold the exclusive lock. When permanent speakers are kept, the counters are
// rebuilt from their ids: with "2" and "7" left, the highest is 7 and the next 8. With no numeric
// id left they come out as 0 and 1, just as after a full clear.
void SpeakerManager::resetLocked(bool keepIfPermanent) {
    if (keepIfPermanent) {
        std::erase_if(speakerDatabase_, [](const auto& entry) { return !entry.second.isPermanent; });
        std::int64_t highest = 0;
        for (const auto& [id, speaker] : speakerDatabase_)
            if (auto k = decimalSpeakerId(id)) highest = std::max(highest, *k);
        highestSpeakerId_ = highest;
        nextSpeakerId_ = saturatingNext(highest);
    } else {
        speakerDatabase_.clear();
        nextSpeakerId_ = 1;
        highestSpeakerId_ = 0;
    }
    logger_.info("Speaker database reset");
}

void SpeakerManager::reset(bool keepIfPermanent) {
    std::unique_lock lock(mutex_);
    resetLocked(keepIfPermanent);
}

// Moves one history sample, the first with this segment id, to another speaker. Both speakers and
// the sample are looked up before anything changes, so a false result means the database is
// untouched.
bool SpeakerManager::reassignSegment(rt::Uuid segmentId, const std::string& fromSpeakerId,
                                     const std::string& toSpeakerId) {
    std::unique_lock lock(mutex_);
    auto from = speakerDatabase_.find(fromSpeakerId);
    auto to = speakerDatabase_.find(toSpeakerId);
    if (from == speakerDatabase_.end() || to == speakerDatabase_.end()) {
        logger_.warning("One or both speakers not found: from=" + fromSpeakerId + ", to=" +
                        toSpeakerId);
        return false;
    }
    auto& history = from->second.rawEmbeddings;
    auto it = std::find_if(history.begin(), history.end(),
                           [&](const RawEmbedding& r) { return r.segmentId == segmentId; });
    if (it == history.end()) {
        logger_.warning("Segment " + segmentId.uuidString() + " not found in speaker " +
                        fromSpeakerId);
        return false;
    }
    // Taken out before the erase, which would invalidate the iterator.
    RawEmbedding moved = *it;
    history.erase(it);
    to->second.rawEmbeddings.push_back(std::move(moved));
    logger_.info("\xE2\x9C\x85 Reassigned segment " + segmentId.uuidString() + " from " +
                 fromSpeakerId + " to " + toSpeakerId);
    return true;
}

SpeakerManager::GlobalSpeakerStats SpeakerManager::getGlobalSpeakerStats() const {
    std::shared_lock lock(mutex_);
    GlobalSpeakerStats stats;
    // Returning here also keeps the average below from dividing by zero.
    if (speakerDatabase_.empty()) return stats;
    std::int64_t totalUpdates = 0;
    for (const auto& [id, speaker] : speakerDatabase_) {
        ++stats.speakerCount;
        stats.totalDuration += speaker.duration;
        totalUpdates += speaker.updateCount;
        if (!speaker.rawEmbeddings.empty()) ++stats.speakersWithHistory;
    }
    // The confidence is the mean update count divided by 10. Counts of 4 and 8 average 6 and give
    // 0.6; a mean of 15 gives 1.5, which is logged as it is and returned as 1.
    const float average =
        static_cast<float>(totalUpdates) / static_cast<float>(stats.speakerCount) / 10.0f;
    logger_.info("Global stats - Speakers: " + std::to_string(stats.speakerCount) +
                 ", Duration: " + fixedText(stats.totalDuration, 1) +
                 "s, Avg confidence: " + fixedText(average, 2) +
                 ", With history: " + std::to_string(stats.speakersWithHistory));
    stats.averageConfidence = std::min(average, 1.0f);
    return stats;
}

// This is where the search for a free id starts, not a reservation: createNewSpeaker moves past it
// if a stored speaker already uses that number.
std::int64_t SpeakerManager::nextSpeakerId() const {
    std::shared_lock lock(mutex_);
    return nextSpeakerId_;
}

std::int64_t SpeakerManager::highestSpeakerId() const {
    std::shared_lock lock(mutex_);
    return highestSpeakerId_;
}

}  // namespace sonaro
