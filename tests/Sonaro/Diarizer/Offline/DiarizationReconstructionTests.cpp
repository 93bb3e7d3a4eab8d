// Reconstruction of timed speaker segments from per-window speaker activity: overlap-add,
// speaker counts, runs, gap merging, minimum durations, exclusivity and the speaker database.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "Sonaro/Diarizer/Offline/OfflineDiarizationError.h"
#include "Sonaro/Diarizer/Offline/OfflineReconstruction.h"
#include "tests/Sonaro/Diarizer/DiarizationTestSupport.h"
#include "tests/Sonaro/SonaroTestSupport.h"

using namespace sonaro;

namespace {

// Checks how per-window speaker weights become timed segments, on inputs small enough to work out
// by hand. The local segmentation() helper packs weights, offsets and a frame duration into the
// structure that reconstruct() takes, together with a cluster for each local speaker of a chunk
// and a centroid for each cluster. Merging, post-processing and exclusivity are also called
// directly on ready-made segments from seg(). expectSegments() compares speaker and times, so
// quality and embedding are checked separately where they matter.
struct Seg {
    std::string speaker;
    float start, end;
};

std::vector<Seg> simple(const std::vector<TimedSpeakerSegment>& segments) {
    std::vector<Seg> out;
    for (const auto& s : segments)
        out.push_back({s.speakerId, s.startTimeSeconds, s.endTimeSeconds});
    return out;
}

// The tolerance covers float times such as 1.08f. Order matters, because the segments are compared
// by position.
void expectSegments(const std::vector<TimedSpeakerSegment>& actual,
                    const std::vector<Seg>& expected) {
    const auto got = simple(actual);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].speaker, expected[i].speaker) << i;
        EXPECT_NEAR(got[i].start, expected[i].start, 1e-4) << i;
        EXPECT_NEAR(got[i].end, expected[i].end, 1e-4) << i;
    }
}

// One chunk per entry of `frames` (frames x 3 local weights), offsets in seconds.
SegmentationOutput segmentation(const std::vector<std::vector<std::vector<float>>>& frames,
                                const std::vector<double>& offsets, double frameDuration) {
    SegmentationOutput s;
    s.speakerWeights = frames;
    s.numChunks = static_cast<int>(frames.size());
    // Taken from the first chunk, so the chunks passed in need the same number of frames.
    s.numFrames = frames.empty() ? 0 : static_cast<int>(frames[0].size());
    s.numSpeakers = 3;
    s.chunkOffsets = offsets;
    s.frameDuration = frameDuration;
    return s;
}

std::vector<std::vector<float>> repeatFrame(std::vector<float> frame, std::size_t n) {
    return std::vector<std::vector<float>>(n, frame);
}

// The embedding is left empty, as the merging and trimming tests do not look at it.
TimedSpeakerSegment seg(const std::string& id, float start, float end, float q = 1) {
    return TimedSpeakerSegment(id, {}, start, end, q);
}

}  // namespace

TEST(OfflineReconstructionTest, OneSpeakerThroughOneChunkIsOneSegment) {
    OfflineReconstruction r;
    const auto s = segmentation({repeatFrame({0.9f, 0, 0}, 100)}, {0.0}, 0.05);
    // One row for each chunk and one column for each local speaker; -2 marks a local speaker that
    // belongs to no cluster. 100 frames of 0.05 s make the 5 s segment, whose embedding is the
    // cluster's centroid as floats.
    const auto out = r.reconstruct(s, {{0, -2, -2}}, {{0.5, -0.5}});
    expectSegments(out, {{"S1", 0, 5}});
    EXPECT_NEAR(out[0].qualityScore, 0.9f, 1e-6);
    EXPECT_EQ(out[0].embedding, (std::vector<float>{0.5f, -0.5f}));
    // Without chunks the result is empty and not an error.
    EXPECT_TRUE(r.reconstruct(SegmentationOutput{}, {}, {}).empty());
}

TEST(OfflineReconstructionTest, TwoSpeakersInTurnAcrossOverlappingChunks) {
    sonaro::testing::DebugLogs logs;
    OfflineReconstruction r;
    // Chunk 0 covers 0-4 s (S1 then S2 from 2 s), chunk 1 covers 2-6 s (S2 then S1 from 4 s);
    // local speaker indices differ between the chunks.
    auto c0 = repeatFrame({0.9f, 0, 0}, 16);
    auto second = repeatFrame({0, 0.8f, 0}, 16);
    c0.insert(c0.end(), second.begin(), second.end());
    auto c1 = repeatFrame({0, 0, 0.7f}, 16);
    auto third = repeatFrame({0.6f, 0, 0}, 16);
    c1.insert(c1.end(), third.begin(), third.end());
    const auto s = segmentation({c0, c1}, {0.0, 2.0}, 0.125);
    // Cluster 0 is local speaker 0 in both chunks, while cluster 1 is local speaker 1 in chunk 0
    // and local speaker 2 in chunk 1. Segments can join across the chunks only through this
    // mapping.
    const auto out = r.reconstruct(s, {{0, 1, -2}, {0, -2, 1}}, {{1, 0}, {0, 1}});
    expectSegments(out, {{"S1", 0, 2}, {"S2", 2, 4}, {"S1", 4, 6}});
    // Where only one chunk saw S2 active (2-4 s is covered by both), its average is that
    // chunk's weight, not half of it: (0.8 + 0.7) / 2.
    EXPECT_NEAR(out[1].qualityScore, 0.75f, 1e-5);
    // 6 s in frames of 0.125 s are 48 frames, each with one speaker. The overlapped stretch is
    // averaged and not counted twice.
    EXPECT_TRUE(logs.contains("Speaker-count histogram 1:48"));
}

TEST(OfflineReconstructionTest, SpeakerCountRoundsHalvesToEvenAndLimitsActiveClusters) {
    OfflineReconstruction r;
    // The segments here last 1 s and overlap completely, so the minimum duration and exclusivity
    // are switched off to let the speaker count alone decide what remains.
    r.config.embedding.minSegmentDurationSeconds = 0;
    r.config.postProcessing.exclusiveSegments = false;
    // Two chunks at the same offset: mean total activity 1.5 -> 2 speakers, 2.5 -> 2, 0.4 -> 0.
    auto a = repeatFrame({1, 1, 0}, 10), b = repeatFrame({1, 0, 0}, 10);
    auto both =
        r.reconstruct(segmentation({a, b}, {0, 0}, 0.1), {{0, 1, 2}, {0, 1, 2}}, {{1}, {2}, {3}});
    expectSegments(both, {{"S1", 0, 1}, {"S2", 0, 1}});
    // Totals of 3 and 2 average to 2.5. Rounding halves upwards would give three segments;
    // rounding to even gives two.
    auto c = repeatFrame({1, 1, 1}, 10), d = repeatFrame({1, 1, 0}, 10);
    EXPECT_EQ(
        r.reconstruct(segmentation({c, d}, {0, 0}, 0.1), {{0, 1, 2}, {0, 1, 2}}, {{1}, {2}, {3}})
            .size(),
        2u);
    auto quiet = repeatFrame({0.4f, 0, 0}, 10);
    EXPECT_TRUE(
        r.reconstruct(segmentation({quiet}, {0}, 0.1), {{0, 1, 2}}, {{1}, {2}, {3}}).empty());
    // Three local speakers but a single centroid: at most one active cluster.
    auto three = repeatFrame({1, 1, 1}, 20);
    // A mean activity of 3 asks for three speakers, but there is one centroid, so the count is
    // capped at one and a single 2 s segment results.
    expectSegments(r.reconstruct(segmentation({three}, {0}, 0.1), {{0, 0, 0}}, {{1}}),
                   {{"S1", 0, 2}});
}

TEST(OfflineReconstructionTest, GapMergingMinimumDurationAndExclusivity) {
    OfflineReconstruction r;
    // A gap of 0.08 s is within the limit of 0.1 and closes; the gap of 0.12 s below stays open.
    expectSegments(r.mergeGaps({seg("S2", 0, 1), seg("S2", 1.08f, 2)}, 0.1), {{"S2", 0, 2}});
    expectSegments(r.mergeGaps({seg("S2", 0, 1), seg("S2", 1.12f, 2)}, 0.1),
                   {{"S2", 0, 1}, {"S2", 1.12f, 2}});
    // The S2 gap is again 0.08 s, but S1 starts inside it at 1.04 s and keeps the two parts
    // separate. The input is out of order and the result is sorted by start.
    expectSegments(r.mergeGaps({seg("S2", 0, 1), seg("S2", 1.08f, 2), seg("S1", 1.04f, 1.5f)}, 0.1),
                   {{"S2", 0, 1}, {"S1", 1.04f, 1.5f}, {"S2", 1.08f, 2}});
    auto merged = r.mergeGaps({seg("S1", 0, 1, 1.0f), seg("S1", 1, 4, 0.2f)}, 0.1);
    // One second at 1.0 and three at 0.2 give (1 + 0.6) / 4 = 0.4.
    EXPECT_NEAR(merged[0].qualityScore, 0.4f, 1e-6) << "duration-weighted";

    // S1 lasts 0.9 s and is dropped as too short before overlaps are resolved. In the other order
    // S1 would come first and cut S2 down to 2.9-3.0 s.
    expectSegments(r.postProcess({seg("S1", 2.0f, 2.9f), seg("S2", 2.0f, 3.0f)}), {{"S2", 2, 3}});

    auto exclusive = r.makeExclusive({seg("S1", 0, 5), seg("S2", 4, 8, 1.0f)});
    expectSegments(exclusive, {{"S1", 0, 5}, {"S2", 5, 8}});
    // Cutting S2 from 4 s to 3 s scales its quality by the same share: 1.0 x 3 / 4.
    EXPECT_NEAR(exclusive[1].qualityScore, 0.75f, 1e-6);
    // After the cut just 0.5 s of S2 would be left, which is too short to keep. In the next case
    // S2 lies wholly inside S1 and nothing is left of it.
    expectSegments(r.makeExclusive({seg("S1", 0, 5), seg("S2", 4, 5.5f)}), {{"S1", 0, 5}});
    expectSegments(r.makeExclusive({seg("S1", 0, 5), seg("S2", 1, 4)}), {{"S1", 0, 5}});
}

TEST(OfflineReconstructionTest, ActivityOrTimesWithoutAFrameIndexAreErrors) {
    OfflineReconstruction r;
    const float nan = std::nanf("");
    // The first four cases hold NaN or infinity, reported with zero-based positions. The far
    // offset and the tiny frames are finite, but 1e300 s in frames of 0.5 s, or 1 s in frames of
    // 1e-300 s, gives a frame count beyond any integer type.
    const struct {
        const char* name;
        SegmentationOutput segmentation;
        std::string expected;
    } cases[] = {
        {"NaN activity",
         segmentation({repeatFrame({0.9f, 0, 0}, 4), {{0, 0, 0}, {1, nan, 0}}}, {0.0, 1.0}, 0.5),
         "Speaker activity is NaN or infinite (chunk 1, frame 1)"},
        {"infinite activity", segmentation({{{0, 0, INFINITY}}}, {0.0}, 0.5),
         "Speaker activity is NaN or infinite (chunk 0, frame 0)"},
        {"NaN offset", segmentation({repeatFrame({1, 0, 0}, 4)}, {std::nan("")}, 0.5),
         "Chunk 0 has a NaN or infinite offset"},
        {"infinite offset",
         segmentation({repeatFrame({1, 0, 0}, 4), repeatFrame({1, 0, 0}, 4)}, {0.0, -INFINITY},
                      0.5),
         "Chunk 1 has a NaN or infinite offset"},
        {"far offset", segmentation({repeatFrame({1, 0, 0}, 4)}, {1e300}, 0.5),
         "Speaker activity spans 1e+300 s in frames of 0.5 s, more frames than can be laid out"},
        {"tiny frames", segmentation({repeatFrame({1, 0, 0}, 4)}, {1.0}, 1e-300),
         "Speaker activity spans 1.0 s in frames of 1e-300 s, more frames than can be laid out"},
        {"infinite frames", segmentation({repeatFrame({1, 0, 0}, 4)}, {0.0}, INFINITY),
         "Speaker activity spans inf s in frames of inf s, more frames than can be laid out"},
    };
    for (const auto& c : cases) {
        try {
            // Two rows of assignments serve the cases with one chunk as well as those with two.
            r.reconstruct(c.segmentation, {{0, -2, -2}, {0, -2, -2}}, {{1.0}});
            ADD_FAILURE() << c.name << ": no error";
        } catch (const OfflineDiarizationError& e) {
            EXPECT_EQ(e.kind, OfflineDiarizationError::Kind::processingFailed) << c.name;
            EXPECT_EQ(e.text, c.expected) << c.name;
        }
    }
}

TEST(OfflineReconstructionTest, SpeakerDatabaseAndNormalisation) {
    auto db = OfflineReconstruction::makeSpeakerDatabase(
        {TimedSpeakerSegment("S1", {1, 3}, 0, 1, 1), TimedSpeakerSegment("S2", {5, 5}, 1, 2, 1),
         TimedSpeakerSegment("S1", {3, 1}, 2, 3, 1)});
    // The two S1 embeddings are averaged element by element: (1 + 3) / 2 and (3 + 1) / 2.
    EXPECT_EQ(db.at("S1"), (std::vector<float>{2, 2}));
    EXPECT_EQ(db.at("S2"), (std::vector<float>{5, 5}));
    EXPECT_EQ(OfflineReconstruction::l2Normalized({3, 4}), (std::vector<float>{0.6f, 0.8f}));
    // The length of {3, 4} is 5, hence 0.6 and 0.8 above. A zero vector has no direction and comes
    // back unchanged instead of being divided by zero.
    EXPECT_EQ(OfflineReconstruction::l2Normalized({0, 0}), (std::vector<float>{0, 0}));
    EXPECT_TRUE(OfflineReconstruction::l2Normalized({}).empty());
}
