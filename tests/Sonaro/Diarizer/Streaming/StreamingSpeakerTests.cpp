// The streaming diarizer's speaker record, utilities and speaker database.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Sonaro/Diarizer/Streaming/SpeakerManager.h"
#include "Sonaro/Diarizer/Streaming/SpeakerUtilities.h"
#include "tests/Sonaro/Diarizer/Streaming/StreamingDiarizerTestSupport.h"
#include "tests/Sonaro/SonaroTestSupport.h"

namespace sonaro {
namespace {

using testing::LogCapture;
using testing::voiceEmbedding;
namespace rt = velto::rt;

// Stands for no usable distance: cosineDistance returns it for vectors it cannot compare, and
// findSpeaker when the database is empty.
constexpr float inf = std::numeric_limits<float>::infinity();

// A unit vector of `n` values at `distance` (cosine) from `base` (a unit vector), turned towards
// the axis `axis` (which must be orthogonal to base).
std::vector<float> atDistance(const std::vector<float>& base, const std::vector<float>& other,
                              float distance) {
    // Works like a cosine and sine pair: distance 0.3 gives 0.7 of base and sqrt(1 - 0.49), about
    // 0.714, of the other vector, so the length stays 1. The max keeps rounding from putting a
    // negative number under the root.
    const float similarity = 1 - distance;
    const float s = std::sqrt(std::max(0.0f, 1 - similarity * similarity));
    std::vector<float> out(base.size());
    for (std::size_t i = 0; i < base.size(); ++i) out[i] = similarity * base[i] + s * other[i];
    return out;
}
// Unit vectors along different axes are orthogonal, so two of them are at cosine distance exactly
// 1. The default of 256 values is the length the speaker database accepts for assignment.
std::vector<float> axis(std::size_t i, std::size_t n = 256) {
    std::vector<float> v(n, 0.0f);
    v[i] = 1;
    return v;
}

// Writes two values, so n must be at least 2. Each sample gets a random segment id to recognise it
// by, and the time in seconds decides its age when histories are merged.
RawEmbedding sample(float x, double time, std::size_t n = 2) {
    std::vector<float> e(n, 0.0f);
    e[0] = x;
    e[1] = 1;
    return RawEmbedding(rt::Uuid::random(), e, rt::Date::fromTimeIntervalSince1970(time));
}

// ---- record ----

TEST(Speaker, ConstructionNormalisesAndStartsWithoutHistory) {
    // With no arguments the id is a generated UUID in its 36-character text form, and a name that
    // is not given falls back to the id.
    Speaker anonymous;
    EXPECT_EQ(anonymous.id().size(), 36u);
    EXPECT_EQ(anonymous.name, anonymous.id());
    // The vector {3, 4} has length 5 and is stored as {0.6, 0.8}.
    Speaker twelve("12", std::nullopt, {3, 4});
    EXPECT_EQ(twelve.name, "12");
    EXPECT_FLOAT_EQ(twelve.currentEmbedding[0], 0.6f);
    EXPECT_FLOAT_EQ(twelve.currentEmbedding[1], 0.8f);
    EXPECT_TRUE(twelve.rawEmbeddings.empty());
    EXPECT_EQ(twelve.updateCount, 1);
    // Equality goes by the id; a different name does not make two records different.
    EXPECT_EQ(Speaker("3", "a"), Speaker("3", "b"));
}

TEST(Speaker, HistoryIsCappedAndAveraged) {
    Speaker s("1", std::nullopt, {1, 0});
    for (int i = 0; i < 50; ++i) s.addRawEmbedding(sample(static_cast<float>(i), i));
    // The second sample is remembered because it must become the first one once the 51st sample
    // pushes out the oldest.
    const auto front = s.rawEmbeddings[1].segmentId;
    s.addRawEmbedding(sample(99, 99));
    EXPECT_EQ(s.rawEmbeddings.size(), 50u);
    EXPECT_EQ(s.rawEmbeddings.front().segmentId, front);
    // A sample of another length stays but is not averaged.
    Speaker mixed("2", std::nullopt, {1, 0});
    mixed.addRawEmbedding(RawEmbedding(rt::Uuid::random(), {1, 0}, {}));
    mixed.addRawEmbedding(RawEmbedding(rt::Uuid::random(), {0, 1, 0}, {}));
    EXPECT_EQ(mixed.rawEmbeddings.size(), 2u);
    EXPECT_EQ(mixed.currentEmbedding, (std::vector<float>{1, 0}));
}

TEST(Speaker, UpdatesIgnoreSilentEmbeddingsAndBlendTheRest) {
    Speaker s("1", std::nullopt, {1, 0}, 2, rt::Date::fromTimeIntervalSince1970(5),
              rt::Date::fromTimeIntervalSince1970(5));
    // An embedding of zeros carries no voice, so the whole update is dropped: not even the
    // duration or the time of the last update changes.
    s.updateMainEmbedding(3, {0, 0}, rt::Uuid::random());
    EXPECT_EQ(s.duration, 2);
    EXPECT_EQ(s.updateCount, 1);
    EXPECT_EQ(s.updatedAt, rt::Date::fromTimeIntervalSince1970(5));
    EXPECT_TRUE(s.rawEmbeddings.empty());

    // The sample {0, 2} is normalised to {0, 1} and is the only one in the history, so the mean is
    // {0, 1} as well. Blending that with the same vector at 0.9 changes nothing, which is why no
    // trace of the initial {1, 0} is left.
    s.updateMainEmbedding(3, {0, 2}, rt::Uuid::random(), 0.9f);
    ASSERT_EQ(s.rawEmbeddings.size(), 1u);
    EXPECT_NEAR(s.currentEmbedding[0], 0, 1e-6);  // mean of one sample, blended with itself
    EXPECT_NEAR(s.currentEmbedding[1], 1, 1e-6);
    EXPECT_EQ(s.duration, 5);
    EXPECT_EQ(s.updateCount, 2);
}

TEST(Speaker, MergeKeepsTheNewestFiftyOrTheJoinedOrder) {
    struct Case {
        int mine, theirs;
        std::size_t kept;
        bool newestFirst;
    };
    for (const Case c : {Case{30, 30, 50, true}, Case{20, 20, 40, false}}) {
        Speaker a("a", std::nullopt, {1, 0}), b("b", std::nullopt, {0, 1});
        // Even seconds go to one speaker and odd seconds to the other, so the two histories
        // interleave in time and keeping the newest has to draw from both.
        for (int i = 0; i < c.mine; ++i) a.addRawEmbedding(sample(1, 2 * i));
        for (int i = 0; i < c.theirs; ++i) b.addRawEmbedding(sample(1, 2 * i + 1));
        const auto firstOfA = a.rawEmbeddings.front().segmentId;
        a.mergeWith(b, std::string("joined"));
        ASSERT_EQ(a.rawEmbeddings.size(), c.kept);
        EXPECT_EQ(a.name, "joined");
        // Both speakers start at 1. The samples added above do not raise the count, otherwise it
        // would be far higher than 2.
        EXPECT_EQ(a.updateCount, 2);
        if (c.newestFirst) {
            // The 60 samples have the times 0 to 59. The newest fifty are 59 down to 10, stored
            // newest first.
            EXPECT_EQ(a.rawEmbeddings.front().timestamp.timeIntervalSince1970(), 59);
            EXPECT_EQ(a.rawEmbeddings.back().timestamp.timeIntervalSince1970(), 10);
        } else {
            // 20 + 20 samples fit under the cap, so nothing is sorted or dropped and the target's
            // own samples stay in front.
            EXPECT_EQ(a.rawEmbeddings.front().segmentId, firstOfA);
        }
    }
    // With no samples on either side there is nothing to average, so the target keeps its
    // embedding while durations and counts still add up.
    Speaker empty("e", std::nullopt, {1, 0}, 1), other("o", std::nullopt, {0, 1}, 2);
    empty.mergeWith(other);
    EXPECT_EQ(empty.currentEmbedding, (std::vector<float>{1, 0}));
    EXPECT_EQ(empty.duration, 3);
    EXPECT_EQ(empty.updateCount, 2);
}

TEST(Speaker, RemovesOneSampleBySegment) {
    Speaker s("1", std::nullopt, {1, 0});
    s.addRawEmbedding(sample(0, 0));
    const auto id = s.rawEmbeddings.front().segmentId;
    EXPECT_FALSE(s.removeRawEmbedding(rt::Uuid::random()));
    // Removing the last sample leaves an empty history. The main embedding then stays as it was
    // instead of becoming a mean over nothing.
    const auto before = s.currentEmbedding;
    ASSERT_TRUE(s.removeRawEmbedding(id));
    EXPECT_TRUE(s.rawEmbeddings.empty());
    EXPECT_EQ(s.currentEmbedding, before);
}

TEST(Speaker, JsonRoundTripAndMissingKeys) {
    Speaker s("7", "Seven", {3, 4}, 1.5f);
    s.addRawEmbedding(sample(1, 10));
    s.isPermanent = true;
    // The conversion has to carry the history with its segment ids and the permanence flag, not
    // only the id and the name.
    rt::Json j = s;
    const auto back = j.get<Speaker>();
    EXPECT_EQ(back.id(), "7");
    EXPECT_EQ(back.name, "Seven");
    EXPECT_EQ(back.currentEmbedding, s.currentEmbedding);
    EXPECT_EQ(back.rawEmbeddings.size(), 1u);
    EXPECT_EQ(back.rawEmbeddings[0].segmentId, s.rawEmbeddings[0].segmentId);
    EXPECT_TRUE(back.isPermanent);
    // A missing flag is an error when decoding; it is not silently read as false.
    j.erase("isPermanent");
    EXPECT_THROW(j.get<Speaker>(), rt::DecodingError);
}

// Snapshot ids: decimal ids read as numbers; any other id gets a hash that is the same in every
// run and never negative (the absolute value of the most negative integer does not exist).
TEST(SendableSpeaker, NumericIdsAreStableAndNeverNegativeForText) {
    // A sign is accepted, and so are both ends of the 64-bit range. Negative numbers stay negative
    // here, because these ids are read as numbers and not hashed.
    struct Case {
        const char* id;
        std::int64_t expected;
    } numeric[] = {{"7", 7}, {"+7", 7}, {"-3", -3}, {"9223372036854775807", INT64_MAX},
                   {"-9223372036854775808", INT64_MIN}};
    for (const auto& c : numeric) EXPECT_EQ(SendableSpeaker::numericId(c.id), c.expected) << c.id;
    // Text that is almost a number is hashed too: the leading space in " 7" is not skipped, and
    // 9223372036854775808 is one more than the largest 64-bit value.
    for (const char* text : {"alice", "", " 7", "9223372036854775808", "0F1D2C3B-AAAA-4BBB-8CCC-0123456789AB"}) {
        const auto id = SendableSpeaker::numericId(text);
        EXPECT_GE(id, 0) << text;
        EXPECT_EQ(id, SendableSpeaker::numericId(text)) << text;
    }
    // FNV-1a of "alice", its top bit cleared: fixed across runs and builds.
    EXPECT_EQ(SendableSpeaker::numericId("alice"), 0x508b2abb65a03907LL);
    // An empty name makes the label fall back to the number.
    Speaker five("5", std::string(""), {1, 0});
    EXPECT_EQ(five.toSendable().label(), "Speaker #5");
    // Unlike Speaker, two snapshots with the same id but different contents are not equal.
    EXPECT_NE(five.toSendable(), SendableSpeaker(5, "other", 0, {}, {}, {}));
}

// ---- utilities ----

TEST(SpeakerUtilities, CosineDistance) {
    LogCapture logs;
    // The distance is 1 minus the cosine, so it runs from 0 for the same direction through 1 for
    // orthogonal vectors to 2 for opposite ones.
    EXPECT_FLOAT_EQ(SpeakerUtilities::cosineDistance({1, 0}, {1, 0}), 0);
    EXPECT_FLOAT_EQ(SpeakerUtilities::cosineDistance({1, 0}, {-1, 0}), 2);
    EXPECT_FLOAT_EQ(SpeakerUtilities::cosineDistance({1, 0}, {0, 1}), 1);
    // Vectors of different lengths give infinity, which no finite threshold accepts, so a caller
    // that only compares distances treats them as no match.
    EXPECT_EQ(SpeakerUtilities::cosineDistance(std::vector<float>(256, 1), std::vector<float>(255, 1)), inf);
    EXPECT_TRUE(logs.contains("Invalid embeddings: a.count=256, b.count=255"));
    EXPECT_EQ(SpeakerUtilities::cosineDistance({0, 0}, {1, 0}), inf);
    EXPECT_TRUE(logs.contains("Zero magnitude embedding detected"));
    // Within the unit tolerance the dot product is taken as it is; beyond it, divided.
    const float half = std::sqrt(3.0f) / 2;
    // The roots make the squared lengths exactly 1.0005 and 1.002, one on each side of the
    // tolerance. Undivided, the first pair gives 1 - 0.50025 = 0.49975; divided, the second gives
    // 0.5. The allowed error of 1e-5 is small enough to tell the two apart.
    const float near = std::sqrt(1.0005f), far = std::sqrt(1.002f);
    EXPECT_NEAR(SpeakerUtilities::cosineDistance({near, 0}, {near * 0.5f, near * half}), 1 - 0.5 * 1.0005, 1e-5);
    EXPECT_NEAR(SpeakerUtilities::cosineDistance({far, 0}, {far * 0.5f, far * half}), 0.5, 1e-5);
}

TEST(SpeakerUtilities, AssignmentDecisionTable) {
    // Assigning and updating are decided separately. A distance of 0.1 is assigned even at 0.3 s,
    // where 0.5 at 0.5 s is too short. An update needs both a close match, 0.45 but not 0.46, and
    // enough speech: 0.2 at only 1 s is assigned without one.
    struct Case {
        float distance, duration;
        bool assign, update;
        const char* reason;
    } cases[] = {
        {0.2f, 1.0f, true, false, "Sufficient confidence and duration"},
        {0.45f, 4.0f, true, true, "Sufficient confidence and duration"},
        {0.46f, 4.0f, true, false, "Sufficient confidence and duration"},
        {0.1f, 0.3f, true, false, "Very high confidence match"},
        {0.1f, 4.0f, true, true, "Very high confidence match"},
        {0.65f, 5.0f, false, false, "Distance too far"},
        {0.5f, 0.5f, false, false, "Duration too short"},
    };
    for (const auto& c : cases) {
        const auto d = SpeakerUtilities::shouldAssignSpeaker(c.distance, c.duration);
        EXPECT_EQ(d.shouldAssign, c.assign) << c.distance << " " << c.duration;
        EXPECT_EQ(d.shouldUpdate, c.update) << c.distance << " " << c.duration;
        EXPECT_EQ(d.reason, c.reason);
        // The confidence is filled in for refusals as well, so 0.65 is reported with 0.35.
        EXPECT_FLOAT_EQ(d.confidence, 1 - c.distance);
    }
}

TEST(SpeakerUtilities, QualityCreationAndHistories) {
    LogCapture logs;
    // The magnitude must be greater than the minimum; being equal to it is not enough.
    EXPECT_FALSE(SpeakerUtilities::validateEmbedding({0.1f}, 0.1f));
    EXPECT_TRUE(SpeakerUtilities::validateEmbedding({0.1001f}, 0.1f));
    // An infinite value has infinite magnitude and so passes the magnitude check; the check for
    // finite values is what refuses it.
    EXPECT_FALSE(SpeakerUtilities::validateEmbedding({1, inf}, 0.1f));
    EXPECT_TRUE(logs.contains("Embedding contains NaN or Inf"));
    // A NaN makes the magnitude NaN, which compares as not above the minimum. It is therefore
    // refused by the magnitude check, and the log names a low magnitude instead of a NaN.
    EXPECT_FALSE(SpeakerUtilities::validateEmbedding({1, std::nanf("")}, 0.1f));
    EXPECT_TRUE(logs.contains("Low magnitude embedding: nan"));

    // A refusal comes back as a value that holds the reason, not as an exception. 4 s is the
    // minimum, and exactly 4 s is accepted below.
    auto failed = SpeakerUtilities::validateSpeakerCreation("3", std::nullopt, 3.9f, {1, 0});
    ASSERT_TRUE(std::holds_alternative<SpeakerCreationFailure>(failed));
    EXPECT_EQ(std::get<SpeakerCreationFailure>(failed).reason, "Duration 3.9 < minimum 4.0");
    auto created = SpeakerUtilities::createSpeaker("3", std::nullopt, 4, {3, 4});
    ASSERT_TRUE(created);
    EXPECT_EQ(created->name, "Speaker 3");
    EXPECT_FLOAT_EQ(created->currentEmbedding[0], 0.6f);

    std::vector<RawEmbedding> seven;
    for (int i = 0; i < 7; ++i) seven.push_back(sample(1, i));
    // The history already holds 7 samples with a limit of 5. One sample leaves for the one that is
    // added, so the size stays 7 and is not cut down to the limit.
    auto appended = SpeakerUtilities::addRawEmbedding(seven, rt::Uuid::random(), {1, 0}, {}, 5);
    ASSERT_TRUE(appended);
    EXPECT_EQ(appended->updated.size(), 7u);

    std::vector<RawEmbedding> fifty;
    for (int i = 0; i < 50; ++i) fifty.push_back(sample(1, i));
    // The arguments are the current embedding, the history, the duration so far and then the new
    // segment. The duration becomes 1 + 2 = 3, and the full history drops its oldest sample.
    auto update = SpeakerUtilities::updateSpeakerWithSegment({1, 0}, fifty, 1, 2, {0, 1}, rt::Uuid::random());
    ASSERT_TRUE(update);
    EXPECT_EQ(update->updatedRawEmbeddings.size(), 50u);
    EXPECT_EQ(update->updatedRawEmbeddings.front().segmentId, fifty[1].segmentId);
    EXPECT_FLOAT_EQ(update->updatedDuration, 3);
    ASSERT_TRUE(update->updatedMainEmbedding);
    // A segment of 0.5 s is too short to update with, and the empty result tells the caller to
    // keep what it has.
    EXPECT_FALSE(SpeakerUtilities::updateSpeakerWithSegment({1, 0}, {}, 0, 0.5f, {0, 1}, rt::Uuid::random()));

    // The first vector sets the length, and vectors of another length are left out of the mean.
    EXPECT_EQ(SpeakerUtilities::averageEmbeddings({{1, 0}, {0, 1, 0}}), (std::vector<float>{1, 0}));
    // 3 + 4 samples with a limit of 5 keep the newest five, newest first, so the sample of time 6
    // leads.
    auto merged = SpeakerUtilities::mergeSpeakers(std::vector<RawEmbedding>(seven.begin(), seven.begin() + 3), 1,
                                                  std::vector<RawEmbedding>(seven.begin() + 3, seven.end()), 2, 5);
    EXPECT_EQ(merged.mergedRaw.size(), 5u);
    EXPECT_EQ(merged.mergedRaw.front().segmentId, seven[6].segmentId);
    EXPECT_FLOAT_EQ(merged.mergedDuration, 3);

    std::vector<Speaker> candidates{Speaker("a", std::nullopt, {1, 0}), Speaker("b", std::nullopt, {1, 0})};
    // Both candidates are at distance 0; on a tie the earlier one in the list wins.
    EXPECT_EQ(SpeakerUtilities::findClosestSpeaker({1, 0}, candidates).first->id(), "a");
}

// ---- database ----

class SpeakerDatabase : public ::testing::Test {
protected:
    // In order: the speaker threshold 0.84, the embedding threshold 0.56, the minimum speech of 1
    // s and the minimum of 2 s for updating an embedding. The distances and durations in the tests
    // below are chosen around these four numbers.
    SpeakerManager db{0.84f, 0.56f, 1.0f, 2.0f};
    LogCapture logs;
};

TEST_F(SpeakerDatabase, AssignsCreatesAndRefusesByThresholdsAndDuration) {
    const auto first = voiceEmbedding(1);
    // 1.5 s is enough to create a speaker although it is below the 2 s needed for updates. The
    // first sample is stored at creation in any case.
    auto created = db.assignSpeaker(first, 1.5f);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->id(), "1");
    EXPECT_EQ(created->name, "Speaker 1");
    EXPECT_EQ(created->rawEmbeddings.size(), 1u);
    EXPECT_EQ(created->updateCount, 1);
    EXPECT_EQ(db.nextSpeakerId(), 2);
    EXPECT_TRUE(logs.contains("Created new speaker 1 (distance to closest: inf)"));

    // The size is checked before anything is compared, so 255 values are refused even with enough
    // speech. The next refusal is about time: an unknown voice with 0.5 s is under the minimum of
    // 1 s.
    EXPECT_FALSE(db.assignSpeaker(std::vector<float>(255, 1), 2));
    EXPECT_TRUE(logs.contains("Invalid embedding size: 255"));
    EXPECT_FALSE(db.assignSpeaker(voiceEmbedding(2), 0.5f));
    EXPECT_EQ(db.speakerCount(), 1u);

    const auto unit = l2Normalized(first);
    // atDistance needs unit vectors at right angles, so both voices are normalised first.
    const auto orthogonal = l2Normalized(voiceEmbedding(3));
    // Within speakerThreshold but not embeddingThreshold: duration only.
    auto before = *db.getSpeaker("1");
    // 0.7 lies between 0.56 and 0.84: near enough to be this speaker, too far to let the sample
    // shape the stored voice.
    auto loose = db.assignSpeaker(atDistance(unit, orthogonal, 0.7f), 2);
    ASSERT_TRUE(loose);
    EXPECT_EQ(loose->id(), "1");
    EXPECT_FLOAT_EQ(loose->duration, before.duration + 2);
    EXPECT_EQ(loose->rawEmbeddings.size(), 1u);
    EXPECT_EQ(loose->updateCount, 1);
    EXPECT_EQ(loose->currentEmbedding, before.currentEmbedding);
    // Within embeddingThreshold: a sample, a blend and a count.
    auto close = db.assignSpeaker(atDistance(unit, orthogonal, 0.3f), 2);
    EXPECT_EQ(close->rawEmbeddings.size(), 2u);
    EXPECT_EQ(close->updateCount, 2);
    EXPECT_NE(close->currentEmbedding, before.currentEmbedding);
}

TEST_F(SpeakerDatabase, BoundaryOfTheThresholdDiffersBetweenAssignAndFind) {
    EXPECT_EQ(db.findSpeaker(voiceEmbedding(1)), (std::pair<std::optional<std::string>, float>{std::nullopt, inf}));
    // Upserting places a known vector under a chosen id without going through matching or the
    // duration rules.
    db.upsertSpeaker("1", axis(0), 1, {}, 1, std::nullopt, std::nullopt, false);
    const auto probe = axis(1);  // distance exactly 1
    // Searching accepts a distance equal to the threshold, while assigning requires a smaller one.
    // The same probe at distance 1 is therefore found here and made into a new speaker below.
    EXPECT_EQ(db.findSpeaker(probe, 1.0f).first, "1");
    EXPECT_EQ(db.findMatchingSpeakers(probe, 1.0f).size(), 1u);
    auto assigned = db.assignSpeaker(probe, 2, 1, 1.0f);
    ASSERT_TRUE(assigned);
    EXPECT_EQ(assigned->id(), "2") << "a distance equal to the threshold does not match";
}

TEST_F(SpeakerDatabase, UpsertRaisesTheCountersAndNeverClearsPermanence) {
    db.upsertSpeaker("4", axis(0), 1, {}, 1, std::nullopt, std::nullopt, false);
    // The next id is one above the highest numeric id seen, so it goes from 5 to 13. An id that is
    // not a number, such as bob, does not move it.
    db.upsertSpeaker("12", axis(1), 1, {}, 3, std::nullopt, std::nullopt, true);
    EXPECT_EQ(db.getSpeaker("12")->name, "12");
    EXPECT_EQ(db.nextSpeakerId(), 13);
    db.upsertSpeaker("bob", axis(2), 1, {}, 1, std::nullopt, std::nullopt, false);
    EXPECT_EQ(db.nextSpeakerId(), 13);
    EXPECT_EQ(db.assignSpeaker(voiceEmbedding(5), 2)->id(), "13");

    const auto created = db.getSpeaker("12")->createdAt;
    // An existing id takes the new embedding without a check of its length and without
    // normalising. The creation time, the name and the permanence flag survive, even though false
    // is passed for the flag.
    db.upsertSpeaker("12", {5, 0}, 9, {}, 4, std::nullopt, std::nullopt, false);
    const auto updated = *db.getSpeaker("12");
    EXPECT_TRUE(updated.isPermanent);
    EXPECT_EQ(updated.currentEmbedding, (std::vector<float>{5, 0})) << "stored as passed";
    EXPECT_EQ(updated.createdAt, created);
    EXPECT_EQ(updated.name, "12");
    // Ids are sorted as text, which puts 12 and 13 before 4.
    EXPECT_EQ(db.speakerIds(), (std::vector<std::string>{"12", "13", "4", "bob"}));
}

// A new speaker never replaces a stored one: loading known speakers sets the next id from the
// loaded list alone, below ids already stored.
TEST_F(SpeakerDatabase, ANewSpeakerSkipsEveryIdInUse) {
    db.upsertSpeaker("5", axis(0), 1, {}, 1, std::nullopt, std::nullopt, false);
    db.upsertSpeaker("6", axis(1), 1, {}, 1, std::nullopt, std::nullopt, false);
    // The loaded list holds only id 4, so the counter is set to 5 although 5 and 6 are taken.
    db.initializeKnownSpeakers({Speaker("4", "Known", voiceEmbedding(7))}, SpeakerInitializationMode::skip);
    EXPECT_EQ(db.nextSpeakerId(), 5);
    auto created = db.assignSpeaker(voiceEmbedding(8), 2);
    ASSERT_TRUE(created);
    // The counter at 5 moves past 5 and 6 to the first free id, 7, and then stands at 8.
    EXPECT_EQ(created->id(), "7");
    EXPECT_EQ(db.getSpeaker("5")->currentEmbedding, axis(0));
    EXPECT_EQ(db.getSpeaker("6")->currentEmbedding, axis(1));
    EXPECT_EQ(db.speakerCount(), 4u);
    EXPECT_EQ(db.nextSpeakerId(), 8);
}

// Ids saturate at the largest 64-bit value instead of overflowing into negative ids.
TEST_F(SpeakerDatabase, IdsSaturateInsteadOfOverflowing) {
    const std::string largest = std::to_string(INT64_MAX);
    db.upsertSpeaker(largest, axis(0), 1, {}, 1, std::nullopt, std::nullopt, false);
    // One above the largest value does not exist, so the counter stays on an id that is already in
    // use. Assigning then returns nothing instead of replacing that speaker.
    EXPECT_EQ(db.nextSpeakerId(), INT64_MAX);
    EXPECT_FALSE(db.assignSpeaker(voiceEmbedding(9), 2)) << "no id left";
    EXPECT_EQ(db.speakerCount(), 1u);
    EXPECT_EQ(db.getSpeaker(largest)->currentEmbedding, axis(0));
    SpeakerManager loaded;
    loaded.initializeKnownSpeakers({Speaker(largest, std::nullopt, voiceEmbedding(1))});
    EXPECT_EQ(loaded.nextSpeakerId(), INT64_MAX);
    EXPECT_EQ(loaded.highestSpeakerId(), INT64_MAX);
}

// Queries hand out copies: changing what a caller got leaves the stored record alone.
TEST_F(SpeakerDatabase, QueriesHandOutCopies) {
    auto created = db.assignSpeaker(voiceEmbedding(1), 2);
    created->duration = 99;
    auto one = db.getSpeaker("1");
    one->rawEmbeddings.clear();
    auto all = db.getAllSpeakers();
    all.at("1").isPermanent = true;
    db.getSpeakerList().front().name = "changed";
    // Read afresh after edits through four different queries; a shared record would show at least
    // one of them.
    const auto stored = *db.getSpeaker("1");
    EXPECT_FLOAT_EQ(stored.duration, 2);
    EXPECT_EQ(stored.rawEmbeddings.size(), 1u);
    EXPECT_FALSE(stored.isPermanent);
    EXPECT_EQ(stored.name, "Speaker 1");
}

TEST_F(SpeakerDatabase, LoadingKnownSpeakersByMode) {
    // Three of the four load, and the one with 192 values is skipped without failing the rest. The
    // next id is 5 + 1 = 6, so the gap at 3 and 4 is not filled.
    db.initializeKnownSpeakers({Speaker("1", std::nullopt, voiceEmbedding(1)),
                                Speaker("2", std::nullopt, voiceEmbedding(2)),
                                Speaker("5", std::nullopt, voiceEmbedding(5)),
                                Speaker("x", std::nullopt, std::vector<float>(192, 1))});
    EXPECT_EQ(db.speakerCount(), 3u);
    EXPECT_EQ(db.highestSpeakerId(), 5);
    EXPECT_EQ(db.nextSpeakerId(), 6);
    EXPECT_TRUE(logs.contains("Skipping speaker x - invalid embedding size: 192"));
    EXPECT_TRUE(logs.contains("Initialized with 3 known speakers, next ID will be: 6"));

    // The incoming record has id 1 but the embedding of another voice: stored and incoming
    // speakers are paired by id here, not by likeness.
    Speaker incoming("1", "Renamed", voiceEmbedding(3), 4);
    incoming.addRawEmbedding(RawEmbedding(rt::Uuid::random(), voiceEmbedding(3), {}));
    db.initializeKnownSpeakers({incoming}, SpeakerInitializationMode::skip);
    EXPECT_EQ(db.getSpeaker("1")->name, "1");
    EXPECT_TRUE(logs.contains("Speaker 1 is already initialized. Skipping new speaker."));

    db.makeSpeakerPermanent("1");
    // The last argument protects permanent speakers. With it set, the merge is refused and logged
    // until the permanence is revoked.
    db.initializeKnownSpeakers({incoming}, SpeakerInitializationMode::merge, true);
    EXPECT_EQ(db.getSpeaker("1")->name, "1");
    EXPECT_TRUE(logs.contains("Failed to merge Speaker 1 into Speaker 1 because the existing speaker is permanent. Skipping"));
    db.revokePermanence("1");
    db.initializeKnownSpeakers({incoming}, SpeakerInitializationMode::merge, true);
    EXPECT_EQ(db.getSpeaker("1")->name, "Renamed");
    // The stored record had no duration, so 0 + 4 = 4 s, and the two update counts of 1 add up to
    // 2.
    EXPECT_FLOAT_EQ(db.getSpeaker("1")->duration, 4);
    EXPECT_EQ(db.getSpeaker("1")->updateCount, 2);

    db.makeSpeakerPermanent("2");
    // With protection off a permanent record can be replaced, and the flag goes with it because
    // the new record is not permanent.
    db.initializeKnownSpeakers({Speaker("2", "New two", voiceEmbedding(4))}, SpeakerInitializationMode::overwrite, false);
    EXPECT_EQ(db.getSpeaker("2")->name, "New two");
    EXPECT_FALSE(db.getSpeaker("2")->isPermanent);

    db.makeSpeakerPermanent("5");
    // Reset clears the database first, but the protected speaker 5 survives. The incoming 5 then
    // meets a permanent record and is skipped, while 7 is new and goes in.
    db.initializeKnownSpeakers({Speaker("5", "Five", voiceEmbedding(6)), Speaker("7", std::nullopt, voiceEmbedding(7))},
                               SpeakerInitializationMode::reset, true);
    EXPECT_EQ(db.speakerIds(), (std::vector<std::string>{"5", "7"}));
    EXPECT_EQ(db.getSpeaker("5")->name, "5") << "the permanent survivor is protected";
    EXPECT_TRUE(logs.contains("Failed to overwrite Speaker 5 because it is permanent. Skipping"));

    // Without any numeric id in the list, counting starts at 1.
    SpeakerManager letters;
    letters.initializeKnownSpeakers({Speaker("ann", std::nullopt, voiceEmbedding(1))});
    EXPECT_EQ(letters.nextSpeakerId(), 1);
}

TEST_F(SpeakerDatabase, MergeablePairsPutThePermanentRecordLast) {
    const auto a = axis(0), b = atDistance(axis(0), axis(1), 0.5f);
    db.upsertSpeaker("a", a, 1, {}, 1, std::nullopt, std::nullopt, true);
    db.upsertSpeaker("b", b, 1, {}, 1, std::nullopt, std::nullopt, false);
    // A pair reads as source and destination, the argument order of mergeSpeaker. The permanent a
    // comes second, so merging the pair as given keeps it.
    EXPECT_EQ(db.findMergeablePairs(), (std::vector<std::pair<std::string, std::string>>{{"b", "a"}}));
    EXPECT_TRUE(db.findMergeablePairs(0.5f).empty()) << "a distance equal to the threshold";
    db.makeSpeakerPermanent("b");
    // With two permanent records neither may be merged away, so excluding such pairs leaves none.
    EXPECT_TRUE(db.findMergeablePairs(std::nullopt, true).empty());
    EXPECT_TRUE(logs.contains("findMergeablePairs: Skipping a and b as both are permanent"));
    db.resetPermanentFlags();
    EXPECT_TRUE(db.permanentSpeakerIds().empty());
}

TEST_F(SpeakerDatabase, MergeOnKnownSpeakers) {
    Speaker a("a", "Ann", axis(0), 2), b("b", "Bea", axis(1), 3);
    a.addRawEmbedding(RawEmbedding(rt::Uuid::random(), axis(0), {}));
    b.addRawEmbedding(RawEmbedding(rt::Uuid::random(), axis(1), {}));
    db.initializeKnownSpeakers({a, b});
    // None of the next three merges changes anything: a speaker into itself, into an id that does
    // not exist, and a permanent source under protection.
    db.mergeSpeaker("b", "b");
    db.mergeSpeaker("b", "missing");
    db.makeSpeakerPermanent("b");
    db.mergeSpeaker("b", "a", std::nullopt, true);
    EXPECT_EQ(db.speakerCount(), 2u);
    // With protection off the permanent source is merged and its own record disappears. Durations
    // add up to 2 + 3 = 5 s.
    db.mergeSpeaker("b", "a", std::string("Both"), false);
    ASSERT_EQ(db.speakerCount(), 1u);
    const auto merged = *db.getSpeaker("a");
    EXPECT_EQ(merged.name, "Both");
    EXPECT_FLOAT_EQ(merged.duration, 5);
    EXPECT_EQ(merged.rawEmbeddings.size(), 2u);
    // The mean of the two axis vectors points along (1, 1). Cosine distance ignores length, so the
    // unscaled sum will do for the comparison.
    auto both = axis(0);
    both[1] = 1;
    EXPECT_NEAR(SpeakerUtilities::cosineDistance(merged.currentEmbedding, both), 0, 1e-5)
        << "the main embedding is the mean of both histories";
}

TEST_F(SpeakerDatabase, Removals) {
    const auto t0 = rt::Date::fromTimeIntervalSince1970(1000);
    db.upsertSpeaker("old", axis(0), 1, {}, 1, t0, t0, false);
    db.upsertSpeaker("kept", axis(1), 1, {}, 1, t0, t0, true);
    // Last updated exactly at the cutoff used below. Only speakers updated strictly before it are
    // removed, so this one stays; kept is older but is protected by its flag.
    db.upsertSpeaker("edge", axis(2), 1, {}, 1, t0, t0 + 50, false);
    db.removeSpeaker("none");
    EXPECT_TRUE(logs.contains("Failed to remove speaker: none (Speaker not found)"));
    db.removeSpeaker("kept");
    EXPECT_TRUE(logs.contains("Failed to remove speaker: kept (Speaker is permanent)"));
    db.removeSpeakersInactive(t0 + 50);
    EXPECT_EQ(db.speakerIds(), (std::vector<std::string>{"edge", "kept"}));
    // Permanent speakers are protected by default even from a predicate that matches everything;
    // the false in the second call lifts that.
    db.removeSpeakers([](const Speaker&) { return true; });
    EXPECT_EQ(db.speakerIds(), (std::vector<std::string>{"kept"}));
    db.removeSpeakers([](const Speaker&) { return true; }, false);
    EXPECT_EQ(db.speakerCount(), 0u);

    db.upsertSpeaker("3", axis(0), 1, {}, 1, std::nullopt, std::nullopt, true);
    db.upsertSpeaker("x", axis(1), 1, {}, 1, std::nullopt, std::nullopt, true);
    db.upsertSpeaker("9", axis(2), 1, {}, 1, std::nullopt, std::nullopt, false);
    // A reset that keeps permanent speakers recomputes the counter from the survivors: 3 gives 4,
    // x has no number, and the removed 9 no longer counts.
    db.reset(true);
    EXPECT_EQ(db.speakerIds(), (std::vector<std::string>{"3", "x"}));
    EXPECT_EQ(db.nextSpeakerId(), 4);
    db.reset(false);
    EXPECT_EQ(db.speakerCount(), 0u);
    EXPECT_EQ(db.nextSpeakerId(), 1);
}

TEST_F(SpeakerDatabase, ReassignsOneSegmentBetweenKnownSpeakers) {
    const auto shared = rt::Uuid::random();
    Speaker a("1", std::nullopt, axis(0)), b("2", std::nullopt, axis(1));
    // The shared segment id appears twice, at positions 0 and 2, with different embeddings that
    // tell the copies apart. Setting the history directly leaves the main embedding at axis(0).
    a.rawEmbeddings = {RawEmbedding(shared, axis(0), {}), RawEmbedding(rt::Uuid::random(), axis(3), {}),
                       RawEmbedding(shared, axis(4), {})};
    db.initializeKnownSpeakers({a, b});
    // Both speakers and the segment must exist. Either failure returns false and leaves the
    // history at its three samples.
    EXPECT_FALSE(db.reassignSegment(shared, "1", "9"));
    EXPECT_TRUE(logs.contains("One or both speakers not found: from=1, to=9"));
    EXPECT_FALSE(db.reassignSegment(rt::Uuid::random(), "1", "2"));
    EXPECT_EQ(db.getSpeaker("1")->rawEmbeddings.size(), 3u);

    ASSERT_TRUE(db.reassignSegment(shared, "1", "2"));
    const auto from = *db.getSpeaker("1"), to = *db.getSpeaker("2");
    ASSERT_EQ(from.rawEmbeddings.size(), 2u);
    // After the move the former position 2 becomes position 1 and still carries the shared id.
    EXPECT_EQ(from.rawEmbeddings[1].segmentId, shared) << "only the first occurrence moves";
    ASSERT_EQ(to.rawEmbeddings.size(), 1u);
    EXPECT_EQ(to.rawEmbeddings[0].embedding, axis(0));
    EXPECT_EQ(from.currentEmbedding, axis(0)) << "nothing is recomputed";
    EXPECT_TRUE(logs.contains("\xE2\x9C\x85 Reassigned segment " + shared.uuidString() + " from 1 to 2"));

    // Moving a segment to the speaker that already has it succeeds and neither loses nor doubles
    // it.
    ASSERT_TRUE(db.reassignSegment(shared, "2", "2"));
    EXPECT_EQ(db.getSpeaker("2")->rawEmbeddings.size(), 1u);
}

TEST_F(SpeakerDatabase, StatisticsAndSortedNames) {
    // An empty database returns zeros early and writes no log line, so there is no average over
    // zero speakers.
    EXPECT_EQ(db.getGlobalSpeakerStats().speakerCount, 0);
    EXPECT_FALSE(logs.contains("Global stats"));
    // The update counts 15 and 35 drive the confidence. A tenth of each is 1.5 and 3.5, which
    // average to the 2.50 in the log, while the returned value is capped at 1.
    db.upsertSpeaker("1", axis(0), 1.5f, {}, 15, std::nullopt, std::nullopt, false);
    db.upsertSpeaker("10", axis(1), 2, {RawEmbedding(rt::Uuid::random(), axis(1), {})}, 35,
                     std::nullopt, std::nullopt, false);
    db.upsertSpeaker("2", axis(2), 0, {}, 1, std::nullopt, std::nullopt, false);
    // Names are ordered as text, so 10 comes before 2.
    EXPECT_EQ(db.getCurrentSpeakerNames(), (std::vector<std::string>{"1", "10", "2"}));
    db.removeSpeaker("2", false);
    const auto stats = db.getGlobalSpeakerStats();
    EXPECT_EQ(stats.speakerCount, 2);
    EXPECT_FLOAT_EQ(stats.totalDuration, 3.5f);
    EXPECT_FLOAT_EQ(stats.averageConfidence, 1);
    // Only speaker 10 was stored with a raw sample, so it alone counts as having a history.
    EXPECT_EQ(stats.speakersWithHistory, 1);
    EXPECT_TRUE(logs.contains("Global stats - Speakers: 2, Duration: 3.5s, Avg confidence: 2.50, With history: 1"));
}

}  // namespace
}  // namespace sonaro
