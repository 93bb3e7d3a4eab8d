// Powerset segmentation (decoding, windows and batches, output checks), frame-weight
// resampling and the PLDA transform, over fake models.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "Sonaro/Diarizer/Offline/OfflineDiarizationError.h"
#include "Sonaro/Diarizer/Offline/OfflineSegmentationProcessor.h"
#include "Sonaro/Diarizer/Offline/PLDATransform.h"
#include "tests/Sonaro/Diarizer/DiarizationTestSupport.h"
#include "tests/Sonaro/SonaroTestSupport.h"

using namespace sonaro;
using sonaro::testing::FakeModel;
using sonaro::testing::makeFakeModel;
using sonaro::testing::MLPredictionContext;

namespace {

// Runs the callable and turns its outcome into text, so a test can compare a whole error message
// with one EXPECT_EQ. A call that does not throw gives "no error" and fails the comparison instead
// of passing unnoticed; exceptions of other types go on to the test framework.
std::string failureOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const velto::rt::Error& e) {
        return e.description();
    }
    return "no error";
}

// Expected log-softmax and speaker marginals of one frame, in double precision.
struct Decoded {
    std::vector<double> logProbs;
    std::vector<double> speakers;
};
Decoded expectedFrame(const std::vector<float>& row) {
    // Subtracting the row's maximum first makes the largest exponent 0, so exp cannot overflow
    // and, for finite scores, the sum is at least 1.
    double m = -INFINITY;
    for (float v : row) m = std::max(m, static_cast<double>(v));
    double sum = 0;
    for (float v : row) sum += std::exp(v - m);
    Decoded d;
    // Eight entries starting at 0 whatever the row's length: a seven-class row leaves p[7] at 0,
    // and a ninth class counts in the softmax sum but gets no entry here.
    std::vector<double> p(8, 0.0);
    for (std::size_t k = 0; k < row.size(); ++k) {
        d.logProbs.push_back(row[k] - m - std::log(sum));
        if (k < 8) p[k] = std::exp(d.logProbs.back());
    }
    // Class 0 is nobody, 1 to 3 are one speaker alone, 4 is speakers 0 and 1, 5 is 0 and 2, 6 is 1
    // and 2, and 7 is all three. A speaker's marginal adds up the four classes that contain that
    // speaker.
    d.speakers = {p[1] + p[4] + p[5] + p[7], p[2] + p[4] + p[6] + p[7], p[3] + p[5] + p[6] + p[7]};
    // Rounding can carry a sum of four probabilities just past 1.
    for (auto& s : d.speakers) s = std::clamp(s, 0.0, 1.0);
    return d;
}

OfflineDiarizerConfig::Segmentation smallWindows() {
    OfflineDiarizerConfig::Segmentation c;
    // At 100 Hz a sample index is also hundredths of a second, so window starts such as 20, 40 and
    // 60 can be worked out by hand.
    c.sampleRate = 100;
    c.windowDurationSeconds = 1.0;  // 100 samples, step 20
    return c;
}

// A segmentation model that records the windows it is given and answers `frames` x `classes`
// scores per window, favouring class (window sum) mod classes.
struct RecordingSegmenter {
    // Filled in order of arrival and not cleared between predictions, so after a warm-up call the
    // silent window is at index 0 and audio window i at i + 1.
    std::vector<std::vector<float>> windows;
    std::int64_t frames = 4, classes = 8;
    // Rows held back from the answer: with 1, seven windows in give six rows out.
    int dropRows = 0;
    // Leaves out the window axis, so the output has room for the scores of one window, however
    // many were sent.
    bool twoDimensional = false;
    MLMultiArrayDataType outputType = MLMultiArrayDataType::float32;
    // Its prediction callback holds `this`, so the object must stay where it was built; a copy's
    // model would go on writing to the first one's windows.
    FakeModel fake;

    explicit RecordingSegmenter(std::vector<sonaro::testing::FeatureShape> outputs = {}) {
        fake = makeFakeModel({{"audio", {-1, 1, -1}}}, outputs, [this](MLPredictionContext& ctx) {
            auto audio = ctx.inputArray("audio");
            const auto K = audio->shape()[0], W = audio->shape()[2];
            const auto values = audio->toFloatVector();
            std::vector<float> sums;
            for (std::int64_t i = 0; i < K; ++i) {
                windows.emplace_back(values.begin() + i * W, values.begin() + (i + 1) * W);
                sums.push_back(std::accumulate(windows.back().begin(), windows.back().end(), 0.0f));
            }
            const auto rows = K - dropRows;
            Shape shape = twoDimensional ? Shape{frames, classes} : Shape{rows, frames, classes};
            auto out = ctx.makeOutput("segments", shape, outputType);
            const auto n = twoDimensional ? 1 : rows;
            for (std::int64_t i = 0; i < n; ++i)
                for (std::int64_t f = 0; f < frames; ++f) {
                    // The favoured class moves up by one per frame. Silence sums to 0 and gives
                    // classes 0, 1, 2, 3 over four frames; samples 1 to 100 sum to 5050, and 5050
                    // % 8 = 2 gives 2, 3, 4, 5.
                    const auto favoured =
                        static_cast<std::int64_t>(sums[static_cast<std::size_t>(i)] +
                                                  static_cast<float>(f)) %
                        classes;
                    // With eight classes the other scores reach 0.7 at most, well below 3.0, so
                    // the winner is clear.
                    for (std::int64_t k = 0; k < classes; ++k)
                        out->setValue((i * frames + f) * classes + k,
                                      k == favoured ? 3.0 : 0.1 * static_cast<double>(k));
                }
        });
    }
};

// Starts at 1, so that no sample looks like zero padding, and rises by 1, so that a sample's value
// tells its position.
std::vector<float> ramp(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i + 1);
    return v;
}

}  // namespace

TEST(PowersetDecodingTest, LogSoftmaxAndSpeakerMarginalsPerFrame) {
    OfflineSegmentationProcessor processor;
    // Class 0 wins the first row with a probability of about 0.43, and the other seven together
    // hold more, yet the frame must not count as speech. In the second row classes 1 and 2 tie at
    // 4.
    const std::vector<std::vector<float>> rows{{2.0f, 0.5f, -1.0f, 0.0f, 1.5f, -3.0f, 0.25f, 0.0f},
                                               {-5.0f, 4.0f, 4.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f}};
    std::vector<float> flat;
    for (const auto& r : rows) flat.insert(flat.end(), r.begin(), r.end());
    std::vector<std::vector<float>> logProbs, weights;
    OfflineSegmentationProcessor::Statistics stats;
    // The scores go in row after row, frames by classes; the two vectors go in empty and come back
    // with one row per frame.
    processor.decodeWindow(flat.data(), 2, 8, 0.5f, logProbs, weights, stats);
    for (std::size_t f = 0; f < rows.size(); ++f) {
        const auto e = expectedFrame(rows[f]);
        for (std::size_t k = 0; k < 8; ++k) EXPECT_NEAR(logProbs[f][k], e.logProbs[k], 1e-5);
        for (std::size_t s = 0; s < 3; ++s) EXPECT_NEAR(weights[f][s], e.speakers[s], 1e-5);
    }
    EXPECT_EQ(stats.classHistogram[0], 1);
    EXPECT_EQ(stats.classHistogram[1], 1) << "a tie goes to the lower class";
    EXPECT_EQ(stats.speechFrames, 1);
}

TEST(PowersetDecodingTest, SevenAndNineClassModelsUseTheEightEntryTable) {
    OfflineSegmentationProcessor processor;
    std::vector<std::vector<float>> logProbs, weights;
    OfflineSegmentationProcessor::Statistics stats;
    // Class 6, speakers 1 and 2 together, holds e^5 / (e^5 + 6), about 0.96. Speaker 0 is left
    // with classes 1, 4 and 5, about 0.02 in total, as there is no class 7 here.
    const std::vector<float> seven{0, 0, 0, 0, 0, 0, 5};
    processor.decodeWindow(seven.data(), 1, 7, 0.5f, logProbs, weights, stats);
    const auto e7 = expectedFrame(seven);
    for (std::size_t s = 0; s < 3; ++s) EXPECT_NEAR(weights[0][s], e7.speakers[s], 1e-5);

    OfflineSegmentationProcessor::Statistics nine;
    // The softmax sum is 7 + e + e^6, about 413, so class 8 takes about 0.98 of it and class 7
    // less than 0.01. The two are far enough apart to show which one was used.
    const std::vector<float> row{0, 0, 0, 0, 0, 0, 0, 1, 6};
    // logProbs and weights still hold the seven-class result; row 0 can be read afterwards because
    // a call replaces what they held.
    processor.decodeWindow(row.data(), 1, 9, 0.5f, logProbs, weights, nine);
    EXPECT_EQ(
        std::accumulate(nine.classHistogram.begin(), nine.classHistogram.end(), std::int64_t{0}), 0)
        << "a frame won by class 8 is not counted";
    EXPECT_EQ(nine.speechFrames, 1);
    const auto e = expectedFrame(row);
    EXPECT_NEAR(nine.winningSum, std::exp(e.logProbs[7]), 1e-5)
        << "class 7 stands in as the winner";
    EXPECT_NEAR(weights[0][0],
                std::exp(e.logProbs[1]) + std::exp(e.logProbs[4]) + std::exp(e.logProbs[5]) +
                    std::exp(e.logProbs[7]),
                1e-5)
        << "class 8 never reaches the speakers";
}

TEST(PowersetDecodingTest, ScoresThatGiveNoProbabilitiesAreErrors) {
    OfflineSegmentationProcessor processor;
    const float inf = INFINITY;
    // A valid first frame makes the expected message name frame 1, which shows that the index
    // counts frames within the window, from 0.
    const std::vector<float> good{1, 0, 0, 0, 0, 0, 0, 0};
    // The softmax has no value for these rows: a NaN spreads through the sum, +infinity minus
    // itself is NaN, and with -infinity in every class there is no finite maximum to subtract.
    const struct {
        const char* name;
        std::vector<float> row;
    } cases[] = {
        {"a NaN", {0, 1, 2, std::nanf(""), 0, 0, 0, 0}},
        {"+infinity", {0, inf, 0, 0, 0, 0, 0, 0}},
        {"only -infinity", std::vector<float>(8, -inf)},
    };
    for (const auto& c : cases) {
        std::vector<float> window = good;
        window.insert(window.end(), c.row.begin(), c.row.end());
        std::vector<std::vector<float>> logProbs, weights;
        OfflineSegmentationProcessor::Statistics stats;
        EXPECT_EQ(failureOf([&] {
                      processor.decodeWindow(window.data(), 2, 8, 0.5f, logProbs, weights, stats);
                  }),
                  "Processing failed: Segmentation model output holds NaN or infinite scores "
                  "(frame 1 of a window)")
            << c.name;
    }

    // -infinity in some classes is a probability of 0, not an error.
    const std::vector<float> impossible{-inf, 2, -inf, -inf, -inf, -inf, -inf, -inf};
    std::vector<std::vector<float>> logProbs, weights;
    OfflineSegmentationProcessor::Statistics stats;
    processor.decodeWindow(impossible.data(), 1, 8, 0.5f, logProbs, weights, stats);
    // The one finite class gets log probability 0 and so exactly 1, and the others exp(-infinity),
    // exactly 0, which is why the comparison needs no tolerance.
    EXPECT_EQ(weights[0], (std::vector<float>{1, 0, 0}));

    // The same from the model itself ends the segmentation.
    auto nan = makeFakeModel({{"audio", {-1, 1, -1}}}, {}, [](MLPredictionContext& ctx) {
        const auto K = ctx.inputArray("audio")->shape()[0];
        // The whole output is NaN, so the first frame to be decoded already fails and the message
        // names frame 0.
        ctx.makeOutput("segments", {K, 4, 8}, MLMultiArrayDataType::float32)->fill(NAN);
    });
    ArrayAudioSampleSource source(ramp(125));
    EXPECT_EQ(failureOf([&] { processor.segment(source, smallWindows(), *nan.model); }),
              "Processing failed: Segmentation model output holds NaN or infinite scores "
              "(frame 0 of a window)");
}

TEST(ResamplingPlanTest, LinearPositionsAndWeights) {
    // Output i sits at (i + 0.5) * 2 / 4 - 0.5 on the input axis: -0.25, 0.25, 0.75 and 1.25. The
    // first and last fall outside 0 to 1 and are held at the ends, where the upper weight is 0.
    const auto plan = OfflineSegmentationProcessor::makeResamplingPlan(2, 4);
    EXPECT_EQ(plan.lowerIndices, (std::vector<int>{0, 0, 0, 1}));
    EXPECT_EQ(plan.upperIndices, (std::vector<int>{1, 1, 1, 1}));
    EXPECT_EQ(plan.upperWeights, (std::vector<float>{0, 0.25f, 0.75f, 0}));
    // Between inputs 2 and 6 the upper weights 0.25 and 0.75 give 2 + 0.25 * 4 = 3 and 2 + 0.75 *
    // 4 = 5.
    EXPECT_EQ(OfflineSegmentationProcessor::applyResamplingPlan({2, 6}, plan),
              (std::vector<float>{2, 3, 5, 6}));
    EXPECT_TRUE(OfflineSegmentationProcessor::applyResamplingPlan({}, plan).empty());
    EXPECT_TRUE(OfflineSegmentationProcessor::applyResamplingPlan({1}, plan).empty())
        << "never read past the input";
    // With no input frames the plan is empty, even though four outputs were asked for.
    EXPECT_EQ(OfflineSegmentationProcessor::makeResamplingPlan(0, 4).count, 0);
}

TEST(OfflineSegmentationTest, WindowsCoverTheAudioAndArriveInOrder) {
    RecordingSegmenter model({{"segments", {-1, -1, -1}}});
    OfflineSegmentationProcessor processor;
    const auto audio = ramp(125);  // 1.25 "seconds" at 100 Hz
    ArrayAudioSampleSource source(audio);
    std::vector<int> delivered;
    const auto out = processor.segment(source, smallWindows(), *model.fake.model,
                                       [&](const SegmentationChunk& c) {
                                           delivered.push_back(c.chunkIndex);
                                           // Returning false asks for the next chunk; returning
                                           // true ends the deliveries.
                                           return false;
                                       });
    // Starts are 20 samples apart for as long as they lie inside the 125 samples: 0, 20 and so on
    // to 120 makes 7. The last window has 5 real samples and 95 zeros.
    EXPECT_EQ(out.numChunks, 7);
    EXPECT_EQ(delivered, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
    ASSERT_EQ(out.chunkOffsets.size(), 7u);
    for (std::size_t i = 0; i < 7; ++i)
        EXPECT_DOUBLE_EQ(out.chunkOffsets[i], 0.2 * static_cast<double>(i));
    EXPECT_EQ(out.numFrames, 4);
    EXPECT_EQ(out.numSpeakers, 3);
    // The window's 1.0 s spread over the 4 frames the model answers with.
    EXPECT_DOUBLE_EQ(out.frameDuration, 0.25);
    EXPECT_EQ(*model.fake.calls, 2) << "warm-up and one batch";
    ASSERT_EQ(model.windows.size(), 8u);
    EXPECT_EQ(model.windows[0], std::vector<float>(100, 0.0f)) << "warm-up on silence";
    for (std::size_t i = 0; i < 7; ++i) {
        std::vector<float> expected(100, 0.0f);
        for (std::size_t j = 0; j < 100 && 20 * i + j < 125; ++j) expected[j] = audio[20 * i + j];
        EXPECT_EQ(model.windows[i + 1], expected) << "window " << i;
    }
    for (const auto& frame : out.speakerWeights[0]) EXPECT_EQ(frame.size(), 3u);
}

TEST(OfflineSegmentationTest, BatchesOfThirtyTwoAndAReceiverThatStops) {
    RecordingSegmenter model({{"segments", {-1, -1, -1}}});
    OfflineSegmentationProcessor processor;
    const auto audio = ramp(800);  // 40 windows
    ArrayAudioSampleSource source(audio);
    int calls = 0;
    const auto out =
        processor.segment(source, smallWindows(), *model.fake.model, [&](const SegmentationChunk&) {
            ++calls;
            // This stops further deliveries but not the segmentation: one call is made, while the
            // result still holds 40 chunks.
            return true;
        });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(out.numChunks, 40);
    EXPECT_EQ(*model.fake.calls, 3) << "warm-up, 32 windows, 8 windows";
    // Window 33 is the second of the second batch and starts at sample 660. Neighbouring windows
    // share 80 samples, so it comes out right only if the samples kept from window 32 are right.
    EXPECT_EQ(model.windows[1 + 33],
              std::vector<float>(audio.begin() + 33 * 20, audio.begin() + 33 * 20 + 100))
        << "the shift fill carries across batches";
}

TEST(OfflineSegmentationTest, OutputsThatCannotBeDecodedAreErrors) {
    // One source serves the cases in turn; reading does not use it up, as the 7 windows sent in
    // each of the first two show.
    ArrayAudioSampleSource source(ramp(125));
    {
        RecordingSegmenter model;
        model.dropRows = 1;
        OfflineSegmentationProcessor p;
        EXPECT_EQ(failureOf([&] { p.segment(source, smallWindows(), *model.fake.model); }),
                  "Processing failed: Segmentation model returned 6 windows for 7 windows sent "
                  "(output shape [6, 4, "
                  "8])");
    }
    {
        RecordingSegmenter model;
        // Without a window axis the output counts as a single window, so the error speaks of the
        // number of windows and not of a wrong shape.
        model.twoDimensional = true;
        OfflineSegmentationProcessor p;
        EXPECT_EQ(failureOf([&] { p.segment(source, smallWindows(), *model.fake.model); }),
                  "Processing failed: Segmentation model returned 1 windows for 7 windows sent "
                  "(output shape [4, 8])");
    }
    {
        RecordingSegmenter model;
        model.outputType = MLMultiArrayDataType::int32;
        OfflineSegmentationProcessor p;
        EXPECT_EQ(
            failureOf([&] { p.segment(source, smallWindows(), *model.fake.model); }),
            "Processing failed: Segmentation model output has data type int32, expected float32");
    }
    {
        // The prediction succeeds but produces no output, so the list of available names in the
        // message is empty.
        auto silent = makeFakeModel({{"audio", {-1, 1, -1}}}, {}, [](MLPredictionContext&) {});
        OfflineSegmentationProcessor p;
        EXPECT_EQ(failureOf([&] { p.segment(source, smallWindows(), *silent.model); }),
                  "Processing failed: Segmentation model missing expected multiarray output. "
                  "Available: []");
        // The same model with empty audio fails with a different message: the lack of audio is
        // reported ahead of the missing output.
        ArrayAudioSampleSource empty(std::vector<float>{});
        EXPECT_EQ(failureOf([&] { p.segment(empty, smallWindows(), *silent.model); }),
                  "No speech detected in audio");
    }
    {
        // The output is found although it is not called segments; its four dimensions are what is
        // refused.
        auto rank4 = makeFakeModel({{"audio", {-1, 1, -1}}}, {}, [](MLPredictionContext& ctx) {
            ctx.makeOutput("log_probs", {1, 1, 4, 8}, MLMultiArrayDataType::float32);
        });
        OfflineSegmentationProcessor p;
        EXPECT_EQ(failureOf([&] { p.segment(source, smallWindows(), *rank4.model); }),
                  "Processing failed: Unexpected segmentation output shape [1, 1, 4, 8]");
    }
}

namespace {

// An output value is 2 * x[j] - x[128 + j], which draws on both halves of the input row, so a
// mixed-up row or a wrong stride changes the numbers. Another width or output name gives the
// unusable variants. outputName is captured as a pointer and must outlive the model, as string
// literals do.
FakeModel fakePlda(std::int64_t rhoWidth = 128, const char* outputName = "rho") {
    return makeFakeModel({{"embeddings", {-1, 256}}}, {}, [=](MLPredictionContext& ctx) {
        auto in = ctx.inputArray("embeddings");
        const auto b = in->shape()[0];
        const auto x = in->toFloatVector();
        auto out = ctx.makeOutput(outputName, {b, rhoWidth}, MLMultiArrayDataType::float32);
        for (std::int64_t i = 0; i < b; ++i)
            for (std::int64_t j = 0; j < rhoWidth; ++j)
                out->setValue(i * rhoWidth + j,
                              2.0 * x[static_cast<std::size_t>(i * 256 + j)] -
                                  x[static_cast<std::size_t>(i * 256 + 128 + j % 128)]);
    });
}

// Whole numbers from -9 to 9, so that 2 * a - b is exact in float and rows can be compared with
// EXPECT_EQ. The pattern repeats for seeds 19 apart: 0 and 19 give the same vector.
std::vector<float> embeddingOf(int seed) {
    std::vector<float> e(256);
    for (std::size_t k = 0; k < 256; ++k)
        e[k] = static_cast<float>((seed * 31 + static_cast<int>(k) * 7) % 19) - 9.0f;
    return e;
}

}  // namespace

TEST(PLDATransformTest, ProjectsInBatchesOfThirtyTwoInInputOrder) {
    auto model = fakePlda();
    PLDATransform plda(model.model, {1, 2});
    std::vector<std::vector<float>> embeddings;
    for (int i = 0; i < 33; ++i) embeddings.push_back(embeddingOf(i));
    const auto rho = plda.transform(embeddings);
    EXPECT_EQ(*model.calls, 3) << "warm-up, then 32 and 1";
    ASSERT_EQ(rho.size(), 33u);
    for (std::size_t i = 0; i < 33; ++i) {
        ASSERT_EQ(rho[i].size(), 128u);
        for (std::size_t j = 0; j < 128; ++j)
            EXPECT_EQ(rho[i][j], 2.0 * embeddings[i][j] - embeddings[i][128 + j]);
    }
    EXPECT_TRUE(plda.transform(std::vector<std::vector<float>>{}).empty());
    EXPECT_EQ(*model.calls, 3) << "nothing to project, no prediction";
    // An embedding passed on its own gives the same row as it did inside the batch.
    EXPECT_EQ(plda.transform(embeddingOf(3)), rho[3]);
}

TEST(PLDATransformTest, RefusesWrongLengthsAndUnusableOutputs) {
    auto model = fakePlda();
    PLDATransform plda(model.model, {});
    // The bad length is in the middle of the list, and the call count of 0 below shows that
    // lengths are checked before the first prediction, warm-up included.
    EXPECT_EQ(failureOf([&] {
                  plda.transform({embeddingOf(0), std::vector<float>(255), embeddingOf(1)});
              }),
              "Invalid configuration: Expected 256-dim embeddings, got 255");
    EXPECT_EQ(*model.calls, 0);
    EXPECT_EQ(failureOf([&] { plda.transform(std::vector<float>(300)); }),
              "Invalid configuration: Expected 256-dim embedding, got 300");

    // Two embeddings at 64 values give 128, where 2 * 128 = 256 are needed; the size is checked
    // for the batch as a whole.
    auto narrow = fakePlda(64);
    PLDATransform short_(narrow.model, {});
    EXPECT_EQ(failureOf([&] {
                  short_.transform({embeddingOf(0), embeddingOf(1)});
              }),
              "Processing failed: PldaRho output rho holds 128 values, expected at least 256");
    auto unnamed = fakePlda(128, "features");
    PLDATransform missing(unnamed.model, {});
    EXPECT_EQ(failureOf([&] { missing.transform({embeddingOf(0)}); }),
              "Processing failed: PldaRho model did not produce rho output");
}

TEST(PLDATransformTest, CosineSimilarityOfFeatures) {
    auto model = fakePlda();
    PLDATransform plda(model.model, {});
    std::vector<double> a(128), b(128, 0.0);
    for (std::size_t i = 0; i < 128; ++i) a[i] = static_cast<double>(i % 5) - 2;
    std::vector<double> minus(a);
    for (auto& v : minus) v = -v;
    // Equal vectors would score 1, but features of length 100 instead of 128 give 0.
    EXPECT_EQ(plda.similarity(std::vector<double>(100, 1), std::vector<double>(100, 1)), 0);
    // A zero vector has norm 0; the result is 0 and not the NaN that dividing by the norm would
    // give.
    EXPECT_EQ(plda.similarity(b, a), 0);
    EXPECT_NEAR(plda.similarity(a, a), 1, 1e-12);
    EXPECT_NEAR(plda.similarity(a, minus), -1, 1e-12);
}
