// The clustering cores of the offline diarizer against values computed independently here:
// centroid linkage against a naive closest-pair search, the dendrogram cut, k-means with its
// generator, VBx against a plain-loop evaluation of its updates, and the centroid and
// assignment steps.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include "Sonaro/ASR/ASRError.h"
#include "Sonaro/Diarizer/Offline/AHCClustering.h"
#include "Sonaro/Diarizer/Offline/CentroidLinkage.h"
#include "Sonaro/Diarizer/Offline/KMeansClustering.h"
#include "Sonaro/Diarizer/Offline/OfflineDiarizationError.h"
#include "Sonaro/Diarizer/Offline/OfflineSpeakerAssignment.h"
#include "Sonaro/Diarizer/Offline/VBxClustering.h"
#include "runtime/Task.h"
#include "tests/Sonaro/Diarizer/DiarizationTestSupport.h"
#include "tests/Sonaro/SonaroTestSupport.h"

using namespace sonaro;
using Rows = std::vector<std::vector<double>>;

namespace {

// Centroid linkage by brute force: merge the globally closest pair of centroids, again and again.
std::vector<double> naiveCentroidLinkage(const Rows& points) {
    struct Cluster {
        // Points take ids 0 to n - 1 and the merge of step s takes n + s. With 4 points the first
        // merge is node 4 and the last is node 6.
        int id;
        std::vector<double> centroid;
        double members;
    };
    std::vector<Cluster> active;
    for (std::size_t i = 0; i < points.size(); ++i)
        active.push_back({static_cast<int>(i), points[i], 1});
    std::vector<double> out;
    const int n = static_cast<int>(points.size());
    // n points need n - 1 merges. Writing the bound as s + 1 < n makes zero or one point give an
    // empty result, so the pair (0, 1) below always exists.
    for (int s = 0; s + 1 < n; ++s) {
        std::size_t bi = 0, bj = 1;
        double best = std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i < active.size(); ++i)
            for (std::size_t j = i + 1; j < active.size(); ++j) {
                double d = 0;
                for (std::size_t k = 0; k < active[i].centroid.size(); ++k) {
                    const double t = active[i].centroid[k] - active[j].centroid[k];
                    d += t * t;
                }
                // Squared distances order pairs as the distances do, so the root is taken just
                // once, for the output. The strict comparison keeps the first pair found on a tie.
                if (d < best) best = d, bi = i, bj = j;
            }
        // Copies, because the erasures below would leave references into the vector dangling.
        const auto a = active[bi], b = active[bj];
        Cluster merged{n + s, std::vector<double>(a.centroid.size()), a.members + b.members};
        // Weighting by member count makes this the mean of all points underneath, not the midpoint
        // of two centroids. Merging a 3-point cluster at 0 with a single point at 4 gives 1, not
        // 2.
        for (std::size_t k = 0; k < merged.centroid.size(); ++k)
            merged.centroid[k] =
                (a.centroid[k] * a.members + b.centroid[k] * b.members) / merged.members;
        // One dendrogram row is four numbers: smaller id, larger id, height and member count. The
        // ids are sorted because a merged node's position in the list does not follow its role in
        // the pair.
        out.insert(out.end(),
                   {static_cast<double>(std::min(a.id, b.id)),
                    static_cast<double>(std::max(a.id, b.id)), std::sqrt(best), merged.members});
        // bj is greater than bi, so erasing it first leaves the index bi valid.
        active.erase(active.begin() + static_cast<long>(bj));
        active.erase(active.begin() + static_cast<long>(bi));
        active.push_back(merged);
    }
    return out;
}

Rows randomRows(std::size_t n, std::size_t d, unsigned seed) {
    // The seed fixes the engine's sequence, but normal_distribution may turn it into different
    // values on another standard library. Expectations should therefore be computed from the rows,
    // not written down as constants.
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal;
    Rows rows(n, std::vector<double>(d));
    for (auto& r : rows)
        for (auto& v : r) v = normal(rng);
    return rows;
}

std::vector<double> flatten(const Rows& rows) {
    std::vector<double> out;
    for (const auto& r : rows) out.insert(out.end(), r.begin(), r.end());
    return out;
}

}  // namespace

TEST(CentroidLinkageTest, MatchesTheNaiveClosestPairMergeOrder) {
    // Both ways: the stored distance matrix, and the stored centroids it gives way to when the
    // matrix would be too large.
    for (std::uint64_t matrixBytes : {centroidLinkageMatrixBytes, std::uint64_t{0}})
        for (unsigned seed : {1u, 2u, 3u}) {
            // Clumps of points make centroid merges that are not monotone in distance.
            auto rows = randomRows(60, 6, seed);
            // i % 6 also fixes i % 3, so this makes five clumps: remainders 0 and 3 stay at the
            // origin, 1 and 4 move by 4 along their own axes, and 2 and 5 move by 8 along theirs.
            for (std::size_t i = 0; i < rows.size(); ++i)
                rows[i][i % 6] += 4.0 * static_cast<double>(i % 3);
            const auto expected = naiveCentroidLinkage(rows);
            // n - 1 merges of four values each, here 236.
            std::vector<double> actual(4 * (rows.size() - 1));
            const auto flat = flatten(rows);
            ASSERT_EQ(computeCentroidLinkageWithin(flat.data(), rows.size(), 6, actual.data(),
                                                   actual.size(), matrixBytes),
                      0u);
            for (std::size_t i = 0; i < expected.size(); ++i)
                ASSERT_NEAR(actual[i], expected[i], 1e-9)
                    << "matrix bytes " << matrixBytes << " seed " << seed << " row " << i / 4
                    << " column " << i % 4;
        }
}

TEST(CentroidLinkageTest, BothWaysMergeManySpeakersAlike) {
    // Unit rows as the clustering gives them: the same merges in the same order, heights equal
    // but for rounding. (Pairs at exactly equal distances may merge in either order.)
    Rows rows = randomRows(400, 32, 9);
    // Random directions in 32 dimensions make exact ties between pairs very unlikely, which
    // matters because the two ways may break ties differently.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        double norm = 0;
        for (double v : rows[i]) norm += v * v;
        for (auto& v : rows[i]) v /= std::sqrt(norm);
    }
    const auto flat = flatten(rows);
    std::vector<double> matrix(4 * 399), vectors(4 * 399);
    ASSERT_EQ(computeCentroidLinkage(flat.data(), 400, 32, matrix.data(), matrix.size()), 0u);
    // A budget of 0 bytes rules out the distance matrix, so this call takes the path with stored
    // centroids, while the call above uses the default budget.
    ASSERT_EQ(computeCentroidLinkageWithin(flat.data(), 400, 32, vectors.data(), vectors.size(), 0),
              0u);
    for (std::size_t i = 0; i < matrix.size(); ++i)
        ASSERT_NEAR(matrix[i], vectors[i], 1e-9) << "row " << i / 4 << " column " << i % 4;
}

TEST(CentroidLinkageTest, StatusCodes) {
    std::vector<double> in{0, 1, 2, 3}, out(8);
    // Status 1 covers a null input, a null output and rows without any dimension. An empty set of
    // points is no error, even with dimension 0.
    EXPECT_EQ(computeCentroidLinkage(nullptr, 2, 2, out.data(), 8), 1u);
    EXPECT_EQ(computeCentroidLinkage(in.data(), 2, 2, nullptr, 8), 1u);
    EXPECT_EQ(computeCentroidLinkage(in.data(), 0, 0, out.data(), 0), 0u);
    EXPECT_EQ(computeCentroidLinkage(in.data(), 2, 0, out.data(), 8), 1u);
    // The count exceeds what a signed 32-bit id can hold. The input has just four values, so the
    // count must be rejected before any point is read.
    EXPECT_EQ(computeCentroidLinkage(in.data(), 3000000000ULL, 1, out.data(), 8), 2u);
    // Two points need one row of four values, so room for three is status 3. A single point needs
    // no merge and so no room at all.
    EXPECT_EQ(computeCentroidLinkage(in.data(), 2, 2, out.data(), 3), 3u);
    EXPECT_EQ(computeCentroidLinkage(in.data(), 1, 4, out.data(), 0), 0u);
    std::vector<double> nan{0, std::nan(""), 1, 1};
    EXPECT_EQ(computeCentroidLinkage(nan.data(), 2, 2, out.data(), 8), 5u);
    // An infinite distance is a height, not a failure; two infinities on one axis make a NaN.
    std::vector<double> far{0, 0, INFINITY, 0, 1, 0};
    ASSERT_EQ(computeCentroidLinkage(far.data(), 3, 2, out.data(), 8), 0u);
    // Points 0 and 2 are 1 apart and merge first into node 3. Point 1 then joins node 3 at an
    // infinite height, with 3 members.
    EXPECT_EQ(out, (std::vector<double>{0, 2, 1, 2, 1, 3, INFINITY, 3}));
    std::vector<double> twoFar{INFINITY, 0, INFINITY, 0};
    EXPECT_EQ(computeCentroidLinkage(twoFar.data(), 2, 2, out.data(), 8), 5u);

    // The points are (0, 1) and (2, 3), so the squared distance is 4 + 4 = 8. The output room is
    // exactly the four values needed.
    ASSERT_EQ(computeCentroidLinkage(in.data(), 2, 2, out.data(), 4), 0u);
    EXPECT_EQ((std::vector<double>(out.begin(), out.begin() + 4)),
              (std::vector<double>{0, 1, std::sqrt(8.0), 2}));
}

TEST(AHCClusteringTest, CutsAtTheCosineThreshold) {
    AHCClustering ahc;
    const double c = 0.6, s = std::sqrt(1 - c * c);
    // Cosine similarity exactly 0.6 merges; slightly less does not.
    EXPECT_EQ(ahc.cluster({{1, 0}, {c + 1e-9, s}}, 0.6), (std::vector<int>{0, 0}));
    // The second component keeps the row at unit length. A similarity of 0.599 is a distance of
    // sqrt(2 - 1.198), about 0.8955, just above the cut at 0.8944.
    EXPECT_EQ(ahc.cluster({{1, 0}, {c - 1e-3, std::sqrt(1 - (c - 1e-3) * (c - 1e-3))}}, 0.6),
              (std::vector<int>{0, 1}));
    // For unit vectors the squared distance is 2 - 2 * cosine, so 0.6 gives sqrt(0.8).
    EXPECT_NEAR(ahc.distanceThreshold(0.6), 0.894427190999916, 1e-12);
    // Threshold 1: only equal directions share a label (length does not count).
    EXPECT_EQ(ahc.cluster({{1, 0}, {0, 1}, {2, 0}}, 1.0), (std::vector<int>{0, 1, 0}));
    // Similarity -1 corresponds to distance 2, the largest between unit vectors, so everything
    // merges. A NaN threshold is expected to give the same single cluster.
    EXPECT_EQ(ahc.cluster({{1, 0}, {0, 1}, {-1, 0}}, -1.0), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(ahc.cluster({{1, 0}, {0, 1}, {-1, 0}}, std::nan("")), (std::vector<int>{0, 0, 0}));
    // Rows without values have no direction to compare and share one label. A single row gets
    // label 0, and no rows give no labels.
    EXPECT_EQ(ahc.cluster({{}, {}}, 0.6), (std::vector<int>{0, 0}));
    EXPECT_EQ(ahc.cluster({{3, 4}}, 0.6), (std::vector<int>{0}));
    EXPECT_TRUE(ahc.cluster({}, 0.6).empty());
}

TEST(AHCClusteringTest, GroupsSpeakersAndNumbersByFirstAppearance) {
    AHCClustering ahc;
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0, 0.05);
    Rows rows;
    // Speaker 2 comes first and must become label 0, then speaker 0 becomes 1 and speaker 1
    // becomes 2. Labels follow the order of the rows, not the merge order of the tree.
    const std::vector<int> truth{2, 0, 1, 2, 0, 1, 1, 2, 0, 0};
    for (int t : truth) {
        std::vector<double> r(8, 0.0);
        r[static_cast<std::size_t>(t)] = 1;
        for (auto& v : r) v += noise(rng);
        rows.push_back(r);
    }
    EXPECT_EQ(ahc.cluster(rows, 0.6), (std::vector<int>{0, 1, 2, 0, 1, 2, 2, 0, 1, 1}));
}

TEST(AHCClusteringTest, ALinkageFailureIsReportedNotTurnedIntoOneSpeakerEach) {
    sonaro::testing::DebugLogs logs;
    AHCClustering ahc;
    try {
        ahc.cluster({{1, 0}, {INFINITY, 1}, {0, 1}}, 0.6);  // normalises to NaN
        // Reached only when cluster returns normally, which would mean the failure was swallowed.
        FAIL() << "expected an error";
    } catch (const OfflineDiarizationError& e) {
        EXPECT_EQ(e.kind, OfflineDiarizationError::Kind::processingFailed);
        EXPECT_EQ(e.description(),
                  "Processing failed: Agglomerative clustering failed with status 5");
    }
    // The log record and the error both carry status 5, the code StatusCodes expects for distances
    // that are NaN.
    EXPECT_TRUE(logs.contains("fastcluster failed with status 5"));
}

TEST(AHCClusteringTest, CutOfAHandWrittenDendrogram) {
    // Leaves 0..3; node 4 = (0, 1) at 0.2, node 5 = (2, 4) at 0.5, node 6 = (3, 5) at 1.0.
    const std::vector<double> linkage{0, 1, 0.2, 2, 2, 4, 0.5, 3, 3, 5, 1.0, 4};
    // Only node 4 lies within 0.3, so leaves 0 and 1 share a label while 2 and 3 stand alone.
    EXPECT_EQ(AHCClustering::cut(linkage, 4, 0.3), (std::vector<int>{0, 0, 1, 2}));
    // A height equal to the cut still merges: node 5 at 0.5 brings leaf 2 in.
    EXPECT_EQ(AHCClustering::cut(linkage, 4, 0.5), (std::vector<int>{0, 0, 0, 1}));
    EXPECT_EQ(AHCClustering::cut(linkage, 4, 2.0), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(AHCClustering::cut(linkage, 4, 0.1), (std::vector<int>{0, 1, 2, 3}));

    // Inversions: node 5 = (2, 3) at 1.0, then node 6 = (4, 5) below it at 0.8; node 8 = (6, 7)
    // of a five-leaf tree at 0.3 lies below both.
    const std::vector<double> inverted{0, 1, 0.2, 2, 2, 3, 1.0, 2, 4, 5, 0.8, 4};
    // Node 6 at 0.8 is below the cut, but its child node 5 at 1.0 is not. A node joins its leaves
    // only when every merge beneath it is within the cut too, so 2 and 3 stay apart and node 6 has
    // no effect.
    EXPECT_EQ(AHCClustering::cut(inverted, 4, 0.9), (std::vector<int>{0, 0, 1, 2}));
    EXPECT_EQ(AHCClustering::cut(inverted, 4, 1.0), (std::vector<int>{0, 0, 0, 0}));
    // Here node 5 is (0, 1), node 6 is (2, 3) at 1.0, node 7 is (5, 6) at 0.8 and node 8 is (4, 7)
    // at 0.3. The high node 6 must block both ancestors, so its height has to carry up more than
    // one level.
    const std::vector<double> deeper{0, 1, 0.2, 2, 2, 3, 1.0, 2, 5, 6, 0.8, 4, 4, 7, 0.3, 5};
    EXPECT_EQ(AHCClustering::cut(deeper, 5, 0.5), (std::vector<int>{0, 0, 1, 2, 3}));
    EXPECT_EQ(AHCClustering::cut(deeper, 5, 0.9), (std::vector<int>{0, 0, 1, 2, 3}));
    EXPECT_EQ(AHCClustering::cut(deeper, 5, 1.0), (std::vector<int>{0, 0, 0, 0, 0}));

    // Ids that name no earlier node (a NaN, a later row, out of range) are skipped, not followed.
    const std::vector<double> malformed{0, 1, 0.2, 2, 1e300, 5, 0.5, 3, 4, std::nan(""), 0.7, 4};
    // Row 1 names 1e300 and node 5, which is that row itself, and row 2 names a NaN. Leaves 2 and
    // 3 are thus never reached, yet each must still get a label of its own.
    EXPECT_EQ(AHCClustering::cut(malformed, 4, 2.0), (std::vector<int>{0, 0, 1, 2}));
}

namespace {

// `n` unit-free speaker embeddings of `d` values, embedding i spoken by speaker i % speakers:
// a random centre plus noise that leaves two embeddings of one speaker at a cosine similarity
// of about 0.6 and those of two speakers near 0.
Rows speakerEmbeddings(std::size_t n, std::size_t d, int speakers, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal;
    Rows centres(static_cast<std::size_t>(speakers), std::vector<double>(d));
    for (auto& c : centres)
        for (auto& v : c) v = normal(rng);
    // Centres have variance 1 per value and the noise adds 2/3. Two embeddings of one speaker
    // share only the centre, so their expected cosine is about 1 / (1 + 2/3) = 0.6.
    const double noise = std::sqrt(2.0 / 3.0);
    Rows rows(n, std::vector<double>(d));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = 0; k < d; ++k)
            rows[i][k] = centres[i % static_cast<std::size_t>(speakers)][k] + noise * normal(rng);
    return rows;
}

}  // namespace

TEST(AHCClusteringTest, FindsEveryOneOfManySpeakers) {
    // From six speakers on, the last merges of the centroid tree (groups of speakers whose
    // centroids draw together) lie below the threshold although every merge of two speakers
    // lies above it.
    const struct {
        int speakers;
        unsigned seed;
    } cases[] = {{6, 1}, {6, 2}, {7, 3}, {7, 4}, {8, 5}, {8, 6}};
    AHCClustering ahc;
    for (const auto& c : cases) {
        const auto rows = speakerEmbeddings(2000, 256, c.speakers, c.seed);
        // Speakers first appear in the order 0, 1, 2 and so on, which is also how the clustering
        // numbers its labels. The two vectors can therefore be compared directly, without matching
        // labels.
        std::vector<int> truth(rows.size());
        for (std::size_t i = 0; i < truth.size(); ++i)
            truth[i] = static_cast<int>(i % static_cast<std::size_t>(c.speakers));
        EXPECT_EQ(ahc.cluster(rows, 0.6), truth) << c.speakers << " speakers, seed " << c.seed;
    }
}

TEST(KMeansClusteringTest, GeneratorAndBoundedDraws) {
    KMeansClustering::Generator g{0};
    // Each step multiplies the state by 6364136223846793005 and adds 1442695040888963407, modulo
    // 2^64. From state 0 the first value is the increment alone.
    EXPECT_EQ(g.next(), 1442695040888963407ULL);
    EXPECT_EQ(g.next(), 1442695040888963407ULL * 6364136223846793005ULL + 1442695040888963407ULL);
    // A power-of-two bound never rejects: the draw is the top bits of the next state.
    KMeansClustering::Generator a{42}, b{42};
    // Eight values need 3 bits, so the draw is the 64-bit state shifted right by 61. Equality over
    // 50 rounds also shows that each draw consumes exactly one state.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(a.below(8), b.next() >> 61);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(a.below(1), 0u);
        EXPECT_LT(a.below(7), 7u);
    }
}

TEST(KMeansClusteringTest, SeparatesGroupsReproduciblyAndNeverSilentlyAllZero) {
    Rows rows;
    // Odd rows point along the first axis and even rows along the second, with a small tilt that
    // grows to 0.19. Rows of equal parity therefore belong together, which the check on i % 2
    // relies on.
    for (int i = 0; i < 20; ++i)
        rows.push_back(i % 2 ? std::vector<double>{1, 0.01 * i} : std::vector<double>{0.01 * i, 1});
    auto first = KMeansClustering::cluster(rows, 2, 100, 1234);
    auto second = KMeansClustering::cluster(rows, 2, 100, 1234);
    EXPECT_EQ(first.labels, second.labels);
    EXPECT_EQ(first.centroids, second.centroids);
    for (std::size_t i = 2; i < rows.size(); ++i) EXPECT_EQ(first.labels[i], first.labels[i % 2]);
    EXPECT_NE(first.labels[0], first.labels[1]);

    for (std::uint64_t seed = 0; seed < 20; ++seed) {
        // No iteration at all: the labels are the assignment to the initial centroids, which are
        // two of the embeddings, so both clusters are used.
        auto none = KMeansClustering::cluster(rows, 2, 0, seed);
        EXPECT_EQ(std::set<int>(none.labels.begin(), none.labels.end()).size(), 2u) << seed;
        // One iteration: the first assignment is never mistaken for convergence.
        auto one = KMeansClustering::cluster(rows, 2, 1, seed);
        EXPECT_EQ(std::set<int>(one.labels.begin(), one.labels.end()).size(), 2u) << seed;
    }

    // With as many clusters as rows, each row becomes its own cluster in input order. The
    // centroids are the rows as given, so (3, 4) keeps its length of 5.
    auto identity = KMeansClustering::cluster({{3, 4}, {1, 0}}, 2, 10);
    EXPECT_EQ(identity.labels, (std::vector<int>{0, 1}));
    EXPECT_EQ(identity.centroids, (Rows{{3, 4}, {1, 0}})) << "unnormalised";
    // Zero clusters puts every row under label 0 instead of failing.
    EXPECT_EQ(KMeansClustering::cluster({{1}, {2}}, 0, 10).labels, (std::vector<int>{0, 0}));
    EXPECT_TRUE(KMeansClustering::cluster({}, 2, 10).labels.empty());
}

TEST(KMeansClusteringTest, ConvergesToTheMeansOfTheNormalisedGroups) {
    // Two groups of two directions; lengths do not count. Whatever the start, Lloyd's steps end
    // at the group means of the unit vectors.
    const Rows rows{{2, 0}, {0, 3}, {0.8, 0.6}, {-1.2, 1.6}};
    for (std::uint64_t seed = 0; seed < 10; ++seed) {
        // The seed picks the starting centroids and so which group is called 0. The checks below
        // compare labels with each other and look centroids up through them.
        const auto out = KMeansClustering::cluster(rows, 2, 100, seed);
        ASSERT_EQ(out.labels.size(), 4u);
        EXPECT_EQ(out.labels[0], out.labels[2]) << seed;
        EXPECT_EQ(out.labels[1], out.labels[3]) << seed;
        ASSERT_NE(out.labels[0], out.labels[1]) << seed;
        const auto& a = out.centroids[static_cast<std::size_t>(out.labels[0])];
        const auto& b = out.centroids[static_cast<std::size_t>(out.labels[1])];
        // The first group's unit vectors are (1, 0) and (0.8, 0.6), with mean (0.9, 0.3). The
        // second's are (0, 1) and (-0.6, 0.8), with mean (-0.3, 0.9). The means are not scaled
        // back to unit length.
        EXPECT_NEAR(a[0], 0.9, 1e-12);
        EXPECT_NEAR(a[1], 0.3, 1e-12);
        EXPECT_NEAR(b[0], -0.3, 1e-12);
        EXPECT_NEAR(b[1], 0.9, 1e-12);
    }
}

namespace {

// The VBx updates written out with plain loops.
struct PlainVBx {
    // gamma has one row per frame and one column per speaker, and each row sums to 1. pi holds the
    // speaker weights, and elbos has one entry for each pass that ran.
    Rows gamma;
    std::vector<double> pi, elbos;
};

PlainVBx plainVBx(const Rows& X, const std::vector<double>& psi, const std::vector<int>& labels,
                  int K, double fa, double fb, int iterations, double tolerance) {
    const std::size_t T = X.size(), D = X[0].size();
    Rows gamma(T, std::vector<double>(static_cast<std::size_t>(K), 0.0));
    for (std::size_t t = 0; t < T; ++t) {
        std::vector<double> b(static_cast<std::size_t>(K), 0.0);
        // A softmax over 7 for the labelled speaker and 0 for the others makes a soft start. With
        // two speakers the labelled one gets e^7 / (e^7 + 1), about 0.9991, so later passes can
        // still move a frame.
        b[static_cast<std::size_t>(labels[t])] = 7.0;
        double z = 0;
        for (auto& v : b) z += std::exp(v);
        for (std::size_t k = 0; k < b.size(); ++k) gamma[t][k] = std::exp(b[k]) / z;
    }
    std::vector<double> pi(static_cast<std::size_t>(K), 1.0 / K), elbos;
    double previous = 0;
    for (int it = 0; it < iterations; ++it) {
        Rows invL(static_cast<std::size_t>(K), std::vector<double>(D)), alpha = invL;
        std::vector<double> H(static_cast<std::size_t>(K), 0.0);
        for (std::size_t k = 0; k < static_cast<std::size_t>(K); ++k) {
            // The soft count of frames held by speaker k. It replaces a hard member count in the
            // updates below.
            double Nk = 0;
            for (std::size_t t = 0; t < T; ++t) Nk += gamma[t][k];
            for (std::size_t d = 0; d < D; ++d) {
                // The posterior variance of the speaker, which shrinks as frames gather. With fa /
                // fb = 0.0875, Nk = 4 and psi = 2 it is 1 / 1.7, about 0.59. With no frames it
                // stays at the prior's 1.
                invL[k][d] = 1.0 / (1.0 + fa / fb * Nk * psi[d]);
                double s = 0;
                for (std::size_t t = 0; t < T; ++t) s += gamma[t][k] * X[t][d] * std::sqrt(psi[d]);
                // The mean uses the variance just computed, so invL has to come first. H then
                // gathers the expected squared speaker term that the frame scores subtract.
                alpha[k][d] = fa / fb * invL[k][d] * s;
                H[k] += (alpha[k][d] * alpha[k][d] + invL[k][d]) * psi[d];
            }
        }
        double total = 0;
        for (std::size_t t = 0; t < T; ++t) {
            double sq = 0;
            for (double v : X[t]) sq += v * v;
            // The same for every speaker, so it cancels out of gamma, but it does shift the total
            // and so the bound being compared.
            const double G = -0.5 * (sq + static_cast<double>(D) * std::log(2 * M_PI));
            std::vector<double> s(static_cast<std::size_t>(K));
            double z = 0;
            for (std::size_t k = 0; k < s.size(); ++k) {
                double dot = 0;
                for (std::size_t d = 0; d < D; ++d)
                    dot += X[t][d] * std::sqrt(psi[d]) * alpha[k][d];
                // pi is still the one from the previous pass here. It is replaced only after all
                // frames are scored, and updating it earlier would change the sequence of bounds.
                s[k] = fa * (dot - 0.5 * H[k] + G) + std::log(pi[k]);
                z += std::exp(s[k]);
            }
            for (std::size_t k = 0; k < s.size(); ++k) gamma[t][k] = std::exp(s[k]) / z;
            total += std::log(z);
        }
        double sum = 0;
        for (std::size_t k = 0; k < pi.size(); ++k) {
            pi[k] = 0;
            for (std::size_t t = 0; t < T; ++t) pi[k] += gamma[t][k];
            sum += pi[k];
        }
        // Each gamma row sums to 1, so the sum is the number of frames up to rounding.
        for (auto& p : pi) p /= sum;
        double reg = 0;
        // The negative KL divergence between each speaker's posterior and a standard normal prior,
        // doubled. The factor 0.5 is applied below, and a speaker with variance 1 and mean 0 adds
        // nothing.
        for (std::size_t k = 0; k < static_cast<std::size_t>(K); ++k)
            for (std::size_t d = 0; d < D; ++d)
                reg += std::log(invL[k][d]) - invL[k][d] - alpha[k][d] * alpha[k][d] + 1;
        const double elbo = total + fb * 0.5 * reg;
        elbos.push_back(elbo);
        // The first pass has no earlier bound to compare with, since previous is just 0. The bound
        // is stored before this check, so the converging pass counts in the length of elbos.
        if (it > 0 && std::abs(elbo - previous) < tolerance) break;
        previous = elbo;
    }
    return {gamma, pi, elbos};
}

}  // namespace

TEST(VBxClusteringTest, IterationsMatchAPlainEvaluationOfTheUpdates) {
    const Rows X{{1.0, 0.2, -0.3}, {0.9, 0.1, -0.2}, {1.1, 0.3, -0.1},
                 {-0.8, 1.0, 0.4}, {-1.0, 0.9, 0.5}, {0.1, 0.1, 0.1}};
    const std::vector<double> psi{2.0, 0.5, 1.5};
    const std::vector<int> labels{0, 0, 0, 1, 1, 0};
    VBxClustering vbx;
    vbx.psi = psi;
    vbx.config.vbx.maxIterations = 6;
    vbx.config.vbx.convergenceTolerance = 1e-12;
    const auto out = vbx.runVBx(X, labels);
    // 0.07 and 0.8 are passed as fa and fb. The test sets neither on vbx, so the comparison relies
    // on the configuration's defaults being these values.
    const auto expected = plainVBx(X, psi, labels, 2, 0.07, 0.8, 6, 1e-12);
    // Equal lengths mean both stopped after the same pass. This must hold before the bounds are
    // compared one by one.
    ASSERT_EQ(out.elbos.size(), expected.elbos.size());
    for (std::size_t i = 0; i < expected.elbos.size(); ++i)
        EXPECT_NEAR(out.elbos[i], expected.elbos[i], 1e-9);
    for (std::size_t t = 0; t < X.size(); ++t)
        for (std::size_t k = 0; k < 2; ++k)
            EXPECT_NEAR(out.gamma[t][k], expected.gamma[t][k], 1e-12);
    for (std::size_t k = 0; k < 2; ++k) EXPECT_NEAR(out.pi[k], expected.pi[k], 1e-12);
    EXPECT_EQ(out.numClusters, 2);
    std::vector<int> hard;
    // On a tie the lower speaker index wins. The labels come from the plain evaluation, so this
    // checks how gamma is turned into hard clusters on its own.
    for (const auto& row : expected.gamma) hard.push_back(row[1] > row[0] ? 1 : 0);
    EXPECT_EQ(out.hardClusters, std::vector<std::vector<int>>{hard});
    EXPECT_FALSE(out.wasAdjusted);
}

TEST(VBxClusteringTest, WarmStartSmoothingAndIterationLimits) {
    const Rows X{{1, 0}, {0.9, 0.1}, {0, 1}};
    VBxClustering vbx;
    vbx.psi = {1, 1};
    // The last argument allows no passes, so the returned gamma is the smoothed start itself. The
    // one-hot rows put frames 0 and 1 on speaker 0 and frame 2 on speaker 1, and pi stays uniform.
    auto warm = VBxClustering::runIterations(flatten(X), 3, 2, {1, 1}, {1, 0, 1, 0, 0, 1}, 2, 1e-4,
                                             0.07, 0.8, 7.0, 0);
    const double e7 = std::exp(7.0);
    EXPECT_NEAR(warm.gamma[0], e7 / (e7 + 1), 1e-15);
    EXPECT_NEAR(warm.gamma[1], 1 / (e7 + 1), 1e-15);
    EXPECT_TRUE(warm.elbos.empty());
    EXPECT_EQ(warm.pi, (std::vector<double>{0.5, 0.5}));

    vbx.config.vbx.maxIterations = 1;
    EXPECT_EQ(vbx.runVBx(X, {0, 0, 1}).elbos.size(), 1u);

    // Labels {0, 2}: two speakers; label 2 is clamped to speaker 1; the unlabelled row starts
    // uniform.
    vbx.config.vbx.maxIterations = 20;
    auto clamped = vbx.runVBx(X, {0, 2});
    EXPECT_EQ(clamped.numClusters, 2);
    EXPECT_EQ(clamped.gamma.size(), 3u);

    // The frame count does not fit a signed 32-bit integer. The vectors are empty, so the error
    // has to come before any of them is read.
    EXPECT_THROW(
        VBxClustering::runIterations({}, 3000000000LL, 2, {}, {}, 1, 1e-4, 0.07, 0.8, 7, 1),
        ASRError);
}

TEST(VBxClusteringTest, ACancelledTaskStopsBeforeTheNextPass) {
    const Rows X{{1, 0}, {0.9, 0.1}, {0, 1}};
    VBxClustering vbx;
    vbx.psi = {1, 1};
    // The same input run without cancellation does produce passes, so the exception below comes
    // from the cancelled state and not from the data.
    EXPECT_FALSE(vbx.runVBx(X, {0, 0, 1}).elbos.empty());
    auto cancelled = velto::rt::CancelState::make();
    cancelled->cancel();
    velto::rt::Task::withCancelState(cancelled, [&] {
        EXPECT_THROW(vbx.runVBx(X, {0, 0, 1}), velto::rt::CancellationError);
    });
}

TEST(VBxClusteringTest, DegenerateInputsAndPsiFallback) {
    sonaro::testing::DebugLogs logs;
    VBxClustering vbx;
    // No rows, or rows of zero width, give zero clusters instead of an error. The second case is
    // also logged.
    EXPECT_EQ(vbx.runVBx({}, {}).numClusters, 0);
    EXPECT_EQ(vbx.runVBx({{}, {}}, {0, 1}).numClusters, 0);
    EXPECT_TRUE(logs.contains("VBx received empty feature vectors"));

    const Rows X{{1, 0, 0.5}, {0.9, 0.1, 0.4}, {0, 1, -0.5}};
    // Two psi values for rows of three. Identity means a psi of all ones, so the run below with
    // {1, 1, 1} must give exactly the same bounds.
    vbx.psi = {1, 1};
    auto fallback = vbx.runVBx(X, {0, 0, 1});
    EXPECT_TRUE(logs.contains(
        "PLDA psi dimension (2) mismatches rho dimension (3); falling back to identity"));
    vbx.psi = {1, 1, 1};
    auto identity = vbx.runVBx(X, {0, 0, 1});
    EXPECT_EQ(fallback.elbos, identity.elbos);
    EXPECT_TRUE(logs.contains("VBx warm start clusters: 2 histogram: [0: 2, 1: 1]"));
}

TEST(VBxClusteringTest, ACountOutsideTheBoundsIsReclustered) {
    sonaro::testing::DebugLogs logs;
    VBxClustering vbx;
    vbx.psi = {1, 1};
    const Rows X{{1, 0}, {0.9, 0.1}, {0, 1}, {0.1, 0.9}};
    const Rows embeddings{{1, 0, 0}, {0.9, 0.1, 0}, {0, 1, 0}, {0.1, 0.9, 0}};
    // The single starting label lets VBx find just one speaker, below the minimum of 2. The result
    // then takes its labels and centroids from the re-clustering but keeps the original count for
    // the caller.
    auto out = vbx.cluster(X, embeddings, {0, 0, 0, 0}, ResolvedSpeakerCount{std::nullopt, 2, 4});
    EXPECT_TRUE(out.wasAdjusted);
    EXPECT_EQ(out.originalClusterCount, 1);
    EXPECT_EQ(out.numClusters, 2);
    EXPECT_EQ(out.centroids.size(), 2u);
    EXPECT_EQ(out.gamma[0].size(), 1u) << "gamma stays that of VBx";
    const auto& labels = out.hardClusters[0];
    EXPECT_EQ(labels[0], labels[1]);
    EXPECT_EQ(labels[2], labels[3]);
    EXPECT_NE(labels[0], labels[2]);
    EXPECT_TRUE(logs.contains("Speaker count 1 outside bounds [2, 4]; re-clustering to 2"));

    // Two starting speakers can end as one or two, and both lie within 1 to 4, so nothing is
    // adjusted.
    auto held = vbx.cluster(X, embeddings, {0, 0, 1, 1}, ResolvedSpeakerCount{std::nullopt, 1, 4});
    EXPECT_FALSE(held.wasAdjusted);
}

TEST(OfflineSpeakerAssignmentTest, SelectionCentroidsAndAssignment) {
    using A = OfflineSpeakerAssignment;
    std::vector<TimedEmbedding> embeddings(3);
    embeddings[0].embedding256 = {1, 2};
    embeddings[1].embedding256 = {std::nanf(""), 2};
    embeddings[2].embedding256 = {1, INFINITY};
    // One NaN or infinite value is enough to drop an embedding.
    EXPECT_EQ(A::validEmbeddingIndices(embeddings), (std::vector<int>{0}));
    embeddings[0].embedding256 = {NAN, 0};
    // When no embedding is finite, all indices come back instead of an empty list, so later steps
    // still have rows to work on.
    EXPECT_EQ(A::validEmbeddingIndices(embeddings), (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(A::validEmbeddingIndices({}).empty());

    const Rows E{{1, 0}, {0, 1}, {1, 1}};
    VBxOutput vbx;
    // The second speaker's weight is close to zero, so it gets no centroid and the result has two
    // rows, not three.
    vbx.pi = {0.6, 0.00000005, 0.4};
    vbx.gamma = {{1, 0, 0}, {0, 0, 1}, {0.5, 0, 0.5}};
    auto centroids = A::clusterCentroids(E, vbx, {0, 1, 0});
    ASSERT_EQ(centroids.size(), 2u);
    // Speaker 0 weighs the rows 1, 0 and 0.5: ((1, 0) + 0.5 * (1, 1)) / 1.5 = (1, 1/3). The third
    // speaker gives the mirror image.
    EXPECT_EQ(centroids[0], (std::vector<double>{1, 1.0 / 3}));
    EXPECT_EQ(centroids[1], (std::vector<double>{1.0 / 3, 1}));
    vbx.wasAdjusted = true;
    vbx.centroids = {{5, 5}, {6, 6}};
    // Adjusted output already has its centroids, so they are returned as they are and the empty
    // label list does not matter.
    EXPECT_EQ(A::clusterCentroids(E, vbx, {}), vbx.centroids);
    // Without VBx weights the centroids are plain means per initial label, in ascending label
    // order: label 1 is (0, 1), and label 3 averages (1, 0) and (1, 1) to (1, 0.5).
    EXPECT_EQ(A::clusterCentroids(E, VBxOutput{}, {3, 1, 3}), (Rows{{0, 1}, {1, 0.5}}));
    EXPECT_EQ(A::globalCentroid(E), (Rows{{2.0 / 3, 2.0 / 3}}));

    // Length plays no part, so (2, 0) and (0, 3) match their axes. The zero row and the tie at (1,
    // 1) both go to the lowest index.
    EXPECT_EQ(A::assignToNearestCentroid({{2, 0}, {0, 0}, {1, 1}, {0, 3}}, {{1, 0}, {0, 1}}),
              (std::vector<int>{0, 0, 0, 1}));
    EXPECT_EQ(A::assignToNearestCentroid({{1, 0}}, {{1, 0, 0}, {0.5, 0.5}}), (std::vector<int>{1}))
        << "a centroid of another length scores 0";
    // With no centroids the label is still 0, not a marker for unassigned.
    EXPECT_EQ(A::assignToNearestCentroid({{1, 0}}, {}), (std::vector<int>{0}));

    SegmentationOutput seg;
    seg.numChunks = 3;
    seg.numSpeakers = 3;
    std::vector<TimedEmbedding> timed(3);
    timed[0].chunkIndex = 0, timed[0].speakerIndex = 1;
    timed[1].chunkIndex = 2, timed[1].speakerIndex = 0;
    timed[2].chunkIndex = 5, timed[2].speakerIndex = 0;
    // -2 marks a slot without a speaker. Only the first embedding lands, at chunk 0, speaker 1.
    // The second has label 2 with only two clusters, and the third names chunk 5 of three, so both
    // are skipped.
    EXPECT_EQ(A::chunkSpeakerAssignments(seg, timed, {1, 2, 0}, 2),
              (std::vector<std::vector<int>>{{-2, 1, -2}, {-2, -2, -2}, {-2, -2, -2}}));
}
