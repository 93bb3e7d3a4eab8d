// CTC log-probabilities over fake mel-spectrogram and encoder model kinds, and the alignment
// scores of keyword spotting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Sonaro/ASR/ASRError.h"
#include "Sonaro/Vocabulary/CtcKeywordSpotter.h"
#include "Sonaro/Vocabulary/VocabularyBoosting.h"
#include "tests/Sonaro/ModelKindTestSupport.h"
#include "tests/Sonaro/SonaroTestSupport.h"
#include "tests/Sonaro/Vocabulary/CtcTestSupport.h"
#include "tests/support/ScopedEnv.h"

using namespace sonaro;
using sonaro::testing::LogCapture;
using sonaro::testing::TempDir;
using namespace sonaro::kindtest;
using namespace sonaro::ctctest;
using LogProbs = CtcKeywordSpotter::LogProbs;

namespace {

// Checks the spotter from raw audio to boosted text against fake models whose output can be worked
// out by hand. Each fixture test writes a model set through models(), runs audio through it, and
// compares the frames, detections or text with the numbers the fakes must yield. The fakes log
// what they were fed in the shared calls record, which shows how audio was cut into windows and
// whether a model ran at all. That record gathers the calls of every spotter in a test, so tests
// clear it or read its last entry.
class CtcSpotterTest : public ::testing::Test {
protected:
    FakeCtcKinds kinds;
    // The fakes write to this same record, so kinds must be declared first for it to exist here.
    std::shared_ptr<Calls> calls = kinds.calls;
    TempDir dir;
    int bundles = 0;

    // The blank is the last class: with the default 5 classes the letters are 0 to 3 and the blank
    // id is 4.
    CtcKeywordSpotter spotter(MelOptions mel = {}, EncoderOptions encoder = {}) {
        return CtcKeywordSpotter(models(mel, encoder), encoder.classes - 1);
    }

    // Each call writes into a fresh numbered folder, so one test can hold several model sets
    // without overwriting the files of another.
    CtcModels models(MelOptions mel = {}, EncoderOptions encoder = {}) {
        return FakeCtcKinds::models(dir.path() / std::to_string(bundles++), mel, encoder);
    }

    // Sample i holds i millionths, so a value read back tells its place in the audio: 0.208 is
    // sample 208000, where a second window starts.
    static std::vector<float> ramp(std::size_t n) {
        std::vector<float> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i) * 1e-6f;
        return v;
    }

    // Goes through the chunked path, since a class count that changes between windows needs more
    // than one window to show up. An exception other than ASRError escapes and fails the test.
    std::string errorOf(const CtcKeywordSpotter& s, std::size_t samples) {
        try {
            s.computeLogProbsChunked(ramp(samples));
        } catch (const ASRError& e) {
            return e.description();
        }
        return "no error";
    }
};

// A failed size check leaves this helper before the loop could index past the shorter vector, but
// the calling test carries on.
void expectFrame(const std::vector<float>& actual, const std::vector<float>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t v = 0; v < actual.size(); ++v) EXPECT_NEAR(actual[v], expected[v], 1e-5) << v;
}

}  // namespace

// ---- log-probabilities ----

TEST_F(CtcSpotterTest, WindowPlans) {
    // Windows are at most 240000 samples long and start 208000 apart, so neighbours share 32000
    // samples and the last one is cut to what is left.
    struct Plan {
        std::size_t samples;
        std::vector<std::pair<std::int64_t, std::int64_t>> windows;  // (start, length)
        std::int64_t frames;
    };
    // The fake spreads 188 frames over 240000 samples, about 1276.6 each, and a started frame
    // counts: 32001 samples give 26 frames and 64000 give 51. Each join merges 25 shared frames,
    // so 240001 samples give 188 + 26 - 25 = 189, and the last window of 480000 adds 51 - 25 = 26.
    const std::vector<Plan> plans = {
        {0, {}, 0},
        {1, {{0, 1}}, 1},
        {240000, {{0, 240000}}, 188},
        {240001, {{0, 240000}, {208000, 32001}}, 189},
        {480000, {{0, 240000}, {208000, 240000}, {416000, 64000}}, 188 + 163 + 26},
    };
    auto s = spotter();
    for (const auto& plan : plans) {
        // Without this the windows of earlier plans would be counted again.
        calls->mel.clear();
        auto result = s.spotKeywordsWithLogProbs(ramp(plan.samples), CustomVocabularyContext());
        ASSERT_EQ(calls->mel.size(), plan.windows.size()) << plan.samples;
        for (std::size_t w = 0; w < plan.windows.size(); ++w) {
            const auto [start, length] = plan.windows[w];
            EXPECT_EQ(calls->mel[w].audioLength, length) << plan.samples;
            // The first sample pins the window's place in the audio, to within one step of the
            // ramp.
            EXPECT_NEAR(calls->mel[w].firstSample, static_cast<float>(start) * 1e-6f, 1e-6f);
            EXPECT_NEAR(calls->mel[w].lastWritten, static_cast<float>(start + length - 1) * 1e-6f,
                        1e-6f);
            EXPECT_EQ(calls->mel[w].largestPadding, 0.0f);  // nothing past the samples
        }
        EXPECT_EQ(result.totalFrames, plan.frames) << plan.samples;
        EXPECT_EQ(static_cast<std::int64_t>(result.logProbs.size()), plan.frames);
        // A duration is set exactly when there are frames, so the empty plan must not report one.
        EXPECT_EQ(result.frameDuration > 0, plan.frames > 0);
    }
}

// With default options the fakes yield 188 frames for any length of audio, and computeLogProbs
// must drop those that lie wholly in the padding. At 1276.6 samples per frame, 16000 samples reach
// 12.53 frames, kept as 13.
TEST_F(CtcSpotterTest, FramesBeyondTheSamplesAreTrimmed) {
    auto s = spotter();
    struct Case {
        std::size_t samples;
        std::int64_t frames;
        double frameDuration;
    };
    for (const auto& c : std::vector<Case>{{16000, 13, 1.0 / 13.0},
                                           {1, 1, 1.0 / 16000.0},
                                           {240000, 188, 240000.0 / 188.0 / 16000.0}}) {
        auto result = s.computeLogProbs(ramp(c.samples));
        EXPECT_EQ(result.totalFrames, c.frames) << c.samples;
        EXPECT_EQ(result.audioSamplesUsed, static_cast<std::int64_t>(c.samples));
        // The duration follows from the kept frames, not from the fixed 1276.6 samples: 16000
        // samples over 13 frames make 1/13 s each, and a lone sample is one frame of 1/16000 s.
        EXPECT_NEAR(result.frameDuration, c.frameDuration, 1e-12);
        for (const auto& frame : result.logProbs) {
            // The exponentials of a frame sum to one only if its values are normalised
            // log-probabilities.
            double sum = 0;
            for (float v : frame) sum += std::exp(v);
            EXPECT_NEAR(sum, 1.0, 1e-5);
        }
    }
}

// Compares the chunked result with its two windows computed separately. Up to frame 162 the first
// window stands alone, 163 to 187 are means of both, and 188 comes from the second alone.
TEST_F(CtcSpotterTest, BoundaryFramesAreAveraged) {
    auto s = spotter();
    const auto audio = ramp(240001);
    const auto chunked = s.computeLogProbsChunked(audio);
    const auto first = s.computeLogProbs(std::span(audio).subspan(0, 240000));
    const auto second = s.computeLogProbs(std::span(audio).subspan(208000));
    ASSERT_EQ(first.totalFrames, 188);
    ASSERT_EQ(second.totalFrames, 26);
    ASSERT_EQ(chunked.totalFrames, 189);
    EXPECT_EQ(chunked.audioSamplesUsed, 240001);
    // The joined result takes the duration of the full first window, not that of the short second
    // one, which is 32001 / 26 / 16000 = 0.0769 s.
    EXPECT_DOUBLE_EQ(chunked.frameDuration, first.frameDuration);
    // 2 s of overlap at 0.0798 s per frame: the last 25 frames of the first window.
    expectFrame(chunked.logProbs[162], first.logProbs[162]);
    // The second window's frame 0 lands on frame 188 - 25 = 163. The mean is taken over
    // log-probabilities, not probabilities, so a joined frame need not sum to exactly one.
    for (std::size_t j = 0; j < 25; ++j) {
        std::vector<float> mean(5);
        for (std::size_t v = 0; v < 5; ++v)
            mean[v] = (first.logProbs[163 + j][v] + second.logProbs[j][v]) * 0.5f;
        expectFrame(chunked.logProbs[163 + j], mean);
    }
    // Of the second window's 26 frames 25 are shared, which leaves one new frame at the end.
    expectFrame(chunked.logProbs[188], second.logProbs[25]);
}

TEST_F(CtcSpotterTest, FramesOfLongAudioKeepTheAudiosTime) {
    // Ten minutes with 0.4 s of sound (negative samples, which the first class wins) late in
    // it: the frames it wins must sit where the sound is, on the result's own frame duration.
    auto s = spotter();
    const std::int64_t rate = 16000;
    std::vector<float> audio(static_cast<std::size_t>(600 * rate), 0.0f);
    const double soundStart = 590.0, soundEnd = 590.4;
    std::fill(audio.begin() + static_cast<std::ptrdiff_t>(soundStart * rate),
              audio.begin() + static_cast<std::ptrdiff_t>(soundEnd * rate), -1.0f);
    // Ten minutes take 46 windows and 45 joins. Adding 163 frames of 1276.6 samples for every
    // stride of 208000 would overshoot by about 85 samples a join, about 3 frames by the end,
    // while the checks below allow one frame.
    const auto chunked = s.computeLogProbsChunked(audio);
    std::vector<std::int64_t> won;
    for (std::size_t k = 0; k < chunked.logProbs.size(); ++k) {
        const auto& frame = chunked.logProbs[k];
        // The fake's logits change by feature + 0.01 from one class to the next, so class 0 wins
        // once a frame's mean falls below -0.01. In silence the last class leads with 0.04 against
        // 0, which keeps silent frames out.
        if (std::max_element(frame.begin(), frame.end()) == frame.begin())
            won.push_back(static_cast<std::int64_t>(k));
    }
    ASSERT_FALSE(won.empty());
    const double from = static_cast<double>(won.front()) * chunked.frameDuration;
    // One is added to reach the end of the last frame rather than its start.
    const double to = static_cast<double>(won.back() + 1) * chunked.frameDuration;
    EXPECT_NEAR(from, soundStart, chunked.frameDuration);
    EXPECT_NEAR(to, soundEnd, chunked.frameDuration);
    EXPECT_NEAR(static_cast<double>(chunked.totalFrames) * chunked.frameDuration, 600.0,
                chunked.frameDuration);
}

TEST_F(CtcSpotterTest, Float16AudioAndOtherLayouts) {
    MelOptions half;
    half.audioType = MLMultiArrayDataType::float16;
    half.audioShape = {fullPass};
    // Flat half-precision audio and a rank-4 head of shape [1, 5, 1, 188], under the other
    // accepted output name, must still lead to 13 frames for one second.
    auto s = spotter(half, {5, -1, "ctc_head_output", 4});
    std::vector<float> audio(16000, 0.1f);
    auto result = s.computeLogProbs(audio);
    ASSERT_EQ(calls->mel.size(), 1u);
    EXPECT_EQ(calls->mel[0].type, MLMultiArrayDataType::float16);
    EXPECT_NEAR(calls->mel[0].firstSample, 0.1f, 1e-4f);  // rounded to half precision
    EXPECT_EQ(result.totalFrames, 13);

    // A rank-4 mel output gives the encoder its third dimension, whatever "mel_length" says.
    MelOptions rank4;
    rank4.rank4 = true;
    rank4.melLength = 7;
    spotter(rank4).computeLogProbs(audio);
    // The lengths are not cleared in this test, so the last entry belongs to the call just made.
    // It must be the 188 of shape [1, 1, 188, 1], not the reported 7.
    EXPECT_EQ(calls->encoderLengths.back(), 188);
    MelOptions noLength;
    noLength.melLength = -2;
    spotter(noLength).computeLogProbs(audio);
    EXPECT_EQ(calls->encoderLengths.back(), 188);  // the features' last dimension
}

TEST_F(CtcSpotterTest, Errors) {
    MelOptions noFeatures;
    noFeatures.withFeatures = false;
    MelOptions zeroLength;
    // The fake reports zero as it stands, unlike -1 and -2, so it reaches the check on the
    // encoder's length.
    zeroLength.melLength = 0;
    EXPECT_EQ(
        errorOf(spotter(noFeatures), 10),
        "ASR processing failed: Missing melspectrogram_features from CTC MelSpectrogram model");
    EXPECT_EQ(errorOf(spotter(zeroLength), 10),
              "ASR processing failed: Invalid mel_length for CTC encoder input");
    // The name none makes the fake encoder return without an output, so neither accepted name is
    // found.
    EXPECT_EQ(errorOf(spotter({}, {5, -1, "none", 3}), 10),
              "ASR processing failed: Missing CTC head output from encoder model (expected "
              "ctc_head_raw_output or ctc_head_output)");
    // A rank-2 head has no class axis. The message shows all 188 frames even for 10 samples, so
    // the rank is rejected on the untrimmed shape.
    EXPECT_EQ(errorOf(spotter({}, {5, -1, "ctc_head_raw_output", 2}), 10),
              "ASR processing failed: Unexpected CTC output rank: [1, 188]");
    // 240001 samples are the shortest audio with a second window, and the fake switches from 5 to
    // 6 classes at its second prediction.
    EXPECT_EQ(errorOf(spotter({}, {5, 6, "ctc_head_raw_output", 3}), 240001),
              "ASR processing failed: CTC frame length changed between windows: 5 then 6 classes");
    // A spotter made without its models reports that instead of calling through them.
    auto missing = models();
    missing.encoder.reset();
    EXPECT_EQ(errorOf(CtcKeywordSpotter(missing, 4), 10),
              "ASR processing failed: The CTC models are not loaded");
}

TEST(CtcLogSoftmax, Table) {
    auto near = [](const std::vector<float>& a, const std::vector<float>& b) {
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-4);
    };
    // Two equal logits share the probability: ln(1/2) = -0.6931.
    near(CtcKeywordSpotter::logSoftmax(std::vector<float>{0, 0}, 1), {-0.6931f, -0.6931f});
    // ln(e + e^2 + e^3) = 3.4076 is taken from each logit, as in 1 - 3.4076 = -2.4076.
    near(CtcKeywordSpotter::logSoftmax(std::vector<float>{1, 2, 3}, 1),
         {-2.4076f, -1.4076f, -0.4076f});
    // The second argument divides the logits first, so 2, 4, 6 at 2 match 1, 2, 3 at 1.
    near(CtcKeywordSpotter::logSoftmax(std::vector<float>{2, 4, 6}, 2),
         {-2.4076f, -1.4076f, -0.4076f});
    EXPECT_TRUE(CtcKeywordSpotter::logSoftmax(std::vector<float>{}, 1).empty());
}

TEST_F(CtcSpotterTest, BlankBiasLowersOnlyAValidBlank) {
    std::vector<float> audio(16000, 0.3f);
    auto plain = spotter();
    const auto reference = plain.computeLogProbs(audio).logProbs;
    auto biased = plain;
    biased.blankBias = 2;
    // The bias comes off after the softmax: class 4 drops by 2 and the others keep their values.
    // Taken off before it, normalising would raise the others as well.
    auto frames = biased.computeLogProbs(audio).logProbs;
    for (std::size_t t = 0; t < frames.size(); ++t)
        for (std::size_t v = 0; v < 5; ++v)
            EXPECT_FLOAT_EQ(frames[t][v], reference[t][v] - (v == 4 ? 2.0f : 0.0f));
    // Ids run from 0 to 4, so 5 names no class and the bias must leave every frame exactly as it
    // was.
    biased.blankId = 5;
    EXPECT_EQ(biased.computeLogProbs(audio).logProbs, reference);
}

// ---- alignment ----

TEST(CtcAlignment, WindowScores) {
    // Its negative is the expected score where no alignment exists: an empty window, no tokens, or
    // more tokens than frames.
    const float inf = std::numeric_limits<float>::infinity();
    // Each inner list is one frame, indexed by token id. Token 0 scores -1 at frame 0 and -2 at
    // frame 1, so its best span is frame 0.
    const LogProbs two = {{-1, -5}, {-2, -5}};
    struct Case {
        LogProbs logProbs;
        std::vector<std::int64_t> tokens;
        std::int64_t start, end;
        // Start frame, the frame just past the end, and the score averaged over the tokens.
        CtcKeywordSpotter::WindowScore expected;
    };
    // Tokens 0, 1, 2 collect -1, -1 and -3, which is -5 over three tokens. With the wildcard -1 in
    // the middle two tokens count, so the score is -4 / 2 = -2.
    const LogProbs four = {{-1, -9, -9}, {-9, -1, -9}, {-9, -9, -3}, {-9, -2, -9}};
    const std::vector<Case> cases = {
        {two, {0}, 0, 2, {0, 1, -1}},
        {two, {-1, -1}, 0, 2, {1, 2, 0}},
        {two, {-1}, 1, 2, {1, 2, 0}},
        {two, {0}, 1, 1, {1, 1, -inf}},
        {two, {0}, 2, 5, {2, 2, -inf}},
        {two, {0}, -3, 1, {0, 1, -1}},
        {two, {0, 0, 0}, 0, 2, {0, 0, -inf}},
        {two, {}, 0, 2, {0, 0, -inf}},
        // Tokens 0, 1, 2 at frames 0, 1, 2; the span is the frame of the last token.
        {four, {0, 1, 2}, 0, 4, {2, 3, -5.0f / 3.0f}},
        // A wildcard is free and counts for no token.
        {four, {0, -1, 2}, 0, 4, {2, 3, -2}},
        // An id outside the frame never matches.
        {four, {7}, 0, 4, {0, 0, -std::numeric_limits<float>::max()}},
    };
    for (const auto& c : cases) {
        // Windows are clamped to the frames present: a start of -3 acts as 0, and 2 to 5 over two
        // frames becomes the empty span 2 to 2.
        auto r = CtcKeywordSpotter::scoreTermInWindow(c.logProbs, c.tokens, c.start, c.end);
        EXPECT_EQ(r.startFrame, c.expected.startFrame);
        EXPECT_EQ(r.endFrame, c.expected.endFrame);
        EXPECT_FLOAT_EQ(r.score, c.expected.score);
    }
}

TEST(CtcAlignment, MergeJoinsOverlappingDetections) {
    using D = CtcKeywordSpotter::Detection;
    // A detection is score, start, end. The later one scores higher here, so its score and its
    // span replace the earlier one's.
    EXPECT_EQ(CtcKeywordSpotter::mergeDetections({{-2, 3, 5}, {-1, 4, 8}}),
              (std::vector<D>{{-1, 4, 8}}));
    // The earlier one scores higher here and keeps its score and start, but its end is stretched
    // from 5 to 8.
    EXPECT_EQ(CtcKeywordSpotter::mergeDetections({{-1, 3, 5}, {-2, 4, 8}}),
              (std::vector<D>{{-1, 3, 8}}));
    // The input need not be in order of start, and the one-frame gap between end 5 and start 6
    // keeps the two apart.
    EXPECT_EQ(CtcKeywordSpotter::mergeDetections({{-1, 6, 9}, {-2, 1, 5}}),
              (std::vector<D>{{-2, 1, 5}, {-1, 6, 9}}));
    // Touching is enough to join: the second starts at 5, where the first ends.
    EXPECT_EQ(CtcKeywordSpotter::mergeDetections({{-3, 1, 5}, {-2, 5, 6}}),
              (std::vector<D>{{-2, 5, 6}}));
}

TEST(CtcAlignment, DetectionScoredAtTheLastFrame) {
    const LogProbs frames = {{-1, -9}, {-9, -1}, {-9, -9}};
    // Tokens 0 and 1 match at frames 0 and 1 with -1 each, so the average is -1. The reported
    // span, 1 to 2, covers the last token and not the whole match.
    auto found = CtcKeywordSpotter::findDetections(frames, {0, 1}, true, -15);
    EXPECT_EQ(found, (std::vector<CtcKeywordSpotter::Detection>{{-1, 1, 2}}));
    // An average of -1 falls short of a minimum of -0.5.
    EXPECT_TRUE(CtcKeywordSpotter::findDetections(frames, {0, 1}, true, -0.5f).empty());
    // Four tokens cannot fit into three frames, however low the minimum.
    EXPECT_TRUE(CtcKeywordSpotter::findDetections(frames, {0, 1, 0, 1}, true, -100).empty());
}

TEST_F(CtcSpotterTest, SpottingThresholdsAndSkippedTerms) {
    auto s = spotter();
    std::vector<float> silence(16000, 0.0f);
    // Two terms must drop out: "ab" although it has ids, and "empty" because its last id list is
    // empty, even though the list before it is filled. "sixer" has ids in that earlier list alone
    // and must still be found.
    CustomVocabularyContext vocabulary(
        {CustomVocabularyTerm("ab", std::nullopt, std::nullopt, std::nullopt,
                              std::vector<std::int64_t>{0}),
         CustomVocabularyTerm("empty", std::nullopt, std::nullopt, std::vector<std::int64_t>{0},
                              std::vector<std::int64_t>{}),
         CustomVocabularyTerm("three", std::nullopt, std::nullopt, std::nullopt,
                              std::vector<std::int64_t>{0, 1, 2}),
         CustomVocabularyTerm("sixer", std::nullopt, std::nullopt,
                              std::vector<std::int64_t>{0, 1, 2, 3, 0, 1})},
        0.5f, -12, 0.52f, 0.54f, 3);
    // Silence gives near-uniform frames over 5 classes: about -1.6 per token.
    auto defaults = s.spotKeywordsWithLogProbs(silence, vocabulary);
    ASSERT_EQ(defaults.detections.size(), 2u);
    EXPECT_EQ(defaults.detections[0].term.text, "three");
    EXPECT_EQ(defaults.detections[1].term.text, "sixer");
    EXPECT_EQ(defaults.detections[0].totalFrames, 13);
    EXPECT_DOUBLE_EQ(defaults.detections[0].endTime,
                     static_cast<double>(defaults.detections[0].endFrame) * defaults.frameDuration);
    // A minimum of -1 asks -1 of three tokens and -4 of six.
    auto strict = s.spotKeywordsWithLogProbs(silence, vocabulary, -1.0f);
    // The average of about -1.6 falls short of -1 but meets -4, so the longer term alone stays.
    ASSERT_EQ(strict.detections.size(), 1u);
    EXPECT_EQ(strict.detections[0].term.text, "sixer");

    calls->mel.clear();
    // With the record just cleared, an empty one afterwards shows that no model runs for empty
    // audio.
    auto none = s.spotKeywordsWithLogProbs({}, vocabulary);
    EXPECT_TRUE(calls->mel.empty());
    EXPECT_TRUE(none.logProbs.empty());
    EXPECT_EQ(none.frameDuration, 0);
    EXPECT_EQ(none.totalFrames, 0);
}

// ---- boosting a recognition result ----

namespace {

// Letters a-d are the CTC classes 0-3 of the fake encoder; the blank is 4.
CustomVocabularyContext lettersVocabulary(std::size_t terms) {
    // The ids spell the word as writeLetterTokenizer numbers the letters. The filler terms carry
    // text alone and serve to raise the count.
    std::vector<CustomVocabularyTerm> list{CustomVocabularyTerm(
        "abba", std::nullopt, std::nullopt, std::nullopt, std::vector<std::int64_t>{0, 1, 1, 0})};
    while (list.size() < terms) list.emplace_back("zzz" + std::to_string(list.size()));
    return CustomVocabularyContext(list, 0.5f, -12, 0.52f, 0.54f, 3);
}

ASRResult recognised(std::string word) {
    ASRResult result;
    result.text = "as recognised";
    // The three bytes are U+2581, the SentencePiece mark for the start of a word. The word differs
    // from the result's text, so a test can tell whether the output was rebuilt from the timings.
    result.tokenTimings = std::vector<TokenTiming>{{"\xE2\x96\x81" + word, 0, 0.0, 0.5, 1}};
    return result;
}

}  // namespace

TEST_F(CtcSpotterTest, BoostingConfiguresBySizeAndRescoresResults) {
    // Points the user's data folder at the temporary directory, so configure reads the tokenizer
    // written below and not one installed on the machine.
    velto::testing::ScopedEnv data{"XDG_DATA_HOME", dir.path().string()};
    writeLetterTokenizer(dir.path() / "Sonaro" / "Models" / "parakeet-ctc-110m-coreml");
    AppLogger logger("Boosting");
    LogCapture logs;
    auto large =
        VocabularyBoosting::configure(lettersVocabulary(11), models(), std::nullopt, logger);
    EXPECT_TRUE(logs.contains("Vocabulary boosting configured with 11 terms (isLargeVocab: true)"));
    // Eleven terms count as a large vocabulary and get 0.6 and 2.5. A single term, further down,
    // keeps the 0.52 that its context carries.
    EXPECT_FLOAT_EQ(large.minSimilarity(), 0.6f);
    EXPECT_FLOAT_EQ(large.cbw(), 2.5f);
    EXPECT_EQ(large.spotter.blankId, 4);
    auto small =
        VocabularyBoosting::configure(lettersVocabulary(1), models(), std::nullopt, logger);
    EXPECT_FLOAT_EQ(small.minSimilarity(), 0.52f);
    EXPECT_FLOAT_EQ(small.cbw(), 3.0f);

    // Silence gives equal evidence to every class: the bonus decides.
    const std::vector<float> silence(16000, 0.0f);
    // The recognised word is one letter away from the term. Nothing of the original text is left
    // in the output, while the token timings stay as they were.
    auto boosted =
        small.apply(recognised("abda"), silence, VocabularyBoosting::Source::batch, logger);
    EXPECT_EQ(boosted.text, "abba");
    EXPECT_EQ(boosted.ctcDetectedTerms, std::vector<std::string>{"abba"});
    EXPECT_EQ(boosted.ctcAppliedTerms, std::vector<std::string>{"abba"});
    EXPECT_EQ(boosted.tokenTimings, recognised("abda").tokenTimings);
    EXPECT_TRUE(logs.contains("Vocabulary rescoring applied 1 replacement(s)"));
    small.apply(recognised("abda"), silence, VocabularyBoosting::Source::streamingChunk, logger);
    EXPECT_TRUE(logs.contains("Vocabulary rescoring applied 1 replacement(s) in streaming chunk"));

    // Nothing similar, no timings, or no frames: the result stays as recognised.
    EXPECT_EQ(small.apply(recognised("cccccc"), silence, VocabularyBoosting::Source::batch, logger),
              recognised("cccccc"));
    // Cleared so that the last check covers both calls below: a result without timings and empty
    // audio must return before the mel model runs.
    calls->mel.clear();
    ASRResult bare;
    bare.text = "no timings";
    EXPECT_EQ(small.apply(bare, silence, VocabularyBoosting::Source::batch, logger), bare);
    EXPECT_EQ(small.apply(recognised("abda"), {}, VocabularyBoosting::Source::batch, logger),
              recognised("abda"));
    EXPECT_TRUE(calls->mel.empty());
}

TEST_F(CtcSpotterTest, BoostingKeepsTheTextWhenTheSpotterFails) {
    velto::testing::ScopedEnv data{"XDG_DATA_HOME", dir.path().string()};
    AppLogger logger("Boosting");
    // This has to come before the tokenizer is written: without its files in the data folder,
    // configure throws and gives no booster.
    EXPECT_THROW(
        VocabularyBoosting::configure(lettersVocabulary(1), models(), std::nullopt, logger),
        CtcTokenizer::Error);
    writeLetterTokenizer(dir.path() / "Sonaro" / "Models" / "parakeet-ctc-110m-coreml");
    // Configuring succeeds even with an encoder that yields no output, because the failure appears
    // when apply runs the model. apply then logs the error and returns the result unchanged
    // instead of throwing.
    auto broken = VocabularyBoosting::configure(
        lettersVocabulary(1), models({}, {5, -1, "none", 3}), std::nullopt, logger);
    LogCapture logs;
    const std::vector<float> silence(16000, 0.0f);
    EXPECT_EQ(broken.apply(recognised("abda"), silence, VocabularyBoosting::Source::batch, logger),
              recognised("abda"));
    EXPECT_TRUE(
        logs.contains("Vocabulary rescoring failed: ASR processing failed: Missing CTC head output "
                      "from encoder model"));
}

TEST_F(CtcSpotterTest, DebugLines) {
    // The minimum level is set through a static call, so it outlives this test unless it is saved
    // here and put back after the run.
    const auto level = velto::rt::Logger::minimumLevel();
    velto::rt::Logger::setMinimumLevel(velto::rt::LogLevel::debug);
    LogCapture logs;
    auto s = spotter();
    s.debugMode = true;
    s.computeLogProbsChunked(ramp(240001));
    velto::rt::Logger::setMinimumLevel(level);
    // For the second window 32001 / 1276.60 = 25.07, so 26 frames are kept, each 32001 / 26 /
    // 16000 = 0.0769 s long. Joined, that makes 188 + 26 - 25 = 189 frames.
    for (const std::string line :
         {"=== Chunked CTC Processing ===", "Total samples: 240001 (15.00s)",
          "Chunk size: 240000, overlap: 32000, stride: 208000", "Number of chunks: 2",
          "  Chunk 2/2: samples [208000-240001] = [13.00-15.00s]",
          "    -> 26 frames, frameDuration=0.0769s", "[DEBUG] Trimming CTC frames:",
          "[DEBUG]   totalFrames=188, sampleCount=32001, maxModelSamples=240000",
          "[DEBUG]   samplesPerFrame=1276.60, validFrames=26, clampedFrames=26",
          "Log-probs: 26 frames (total: 188), vocab size: 5",
          "Mel features shape: [1, 1, 188], mel_length: 188",
          "CTC outputs available: ctc_head_raw_output=true, ctc_head_output=false",
          "Using output: ctc_head_raw_output (raw logits)", "Concatenated: 189 total frames",
          "Overlap frames averaged: 25 per boundary", "=============================="})
        EXPECT_TRUE(logs.contains(line)) << line;
}
