// Long-audio chunking: the window schedule, the overlap merge, and whole transcriptions of
// scripted audio through the fake model kinds.
#include <gtest/gtest.h>

#include "Sonaro/ASR/ASRError.h"
#include "Sonaro/ASR/AsrManager.h"
#include "Sonaro/ASR/ChunkProcessor.h"
#include "runtime/Task.h"
#include "tests/Sonaro/ASR/AsrTestSupport.h"
#include "tests/Sonaro/SonaroTestSupport.h"

using namespace sonaro;
using namespace sonaro::asrtest;
using sonaro::testing::TempDir;

namespace {

// The sample source is empty because the window arithmetic and the merge need just the total. A
// processor made here has no audio to transcribe.
ChunkProcessor processor(std::int64_t total) {
    return ChunkProcessor{std::make_shared<ArrayAudioSampleSource>(std::vector<float>{}), total};
}

// Confidence defaults to 1, so that a case spells it out just where it has to show which side a
// token came from.
TimedToken tok(std::int64_t token, std::int64_t frame, float confidence = 1) {
    return {token, frame, confidence};
}

}  // namespace

TEST(ChunkProcessor, WindowLengthsAreWholeFrames) {
    auto p = processor(960000);
    // In frames of 1280 samples these are 186, 25 and 161, and the stride is the window less the
    // overlap. Whole frames matter because a window's tokens are placed on the global time line by
    // a frame offset.
    EXPECT_EQ(p.windowSampleCount(), 238080);
    EXPECT_EQ(p.overlapSampleCount(), 32000);
    EXPECT_EQ(p.strideSampleCount(), 206080);
}

TEST(ChunkProcessor, WindowSchedule) {
    using W = ChunkProcessor::Window;
    // start, read start, read count, audio frames, frame adjustment, global offset, last
    struct Case {
        std::int64_t total;
        std::vector<W> windows;
    };
    // Windows after the first read one extra frame before their start as context: the second
    // starts at 206080 but reads from 204800, so its frame adjustment is 1 and its global offset
    // is 204800 / 1280 = 160. The read count ends at the total, and a partial frame counts as a
    // whole one, so 35201 samples are 28 frames. A total of 444160 is exactly 206080 + 238080 and
    // ends with the second window, while one sample more calls for a third.
    const Case cases[] = {
        {240001, {W{0, 0, 238080, 186, 0, 0, false}, W{206080, 204800, 35201, 28, 1, 160, true}}},
        {444160, {W{0, 0, 238080, 186, 0, 0, false}, W{206080, 204800, 239360, 187, 1, 160, true}}},
        {444161,
         {W{0, 0, 238080, 186, 0, 0, false}, W{206080, 204800, 239360, 187, 1, 160, false},
          W{412160, 410880, 33281, 27, 1, 321, true}}},
        {960000,
         {W{0, 0, 238080, 186, 0, 0, false}, W{206080, 204800, 239360, 187, 1, 160, false},
          W{412160, 410880, 239360, 187, 1, 321, false},
          W{618240, 616960, 239360, 187, 1, 482, false},
          W{824320, 823040, 136960, 107, 1, 643, true}}},
    };
    for (const auto& c : cases) {
        auto windows = processor(c.total).windows();
        ASSERT_EQ(windows.size(), c.windows.size()) << c.total;
        for (std::size_t i = 0; i < windows.size(); ++i) {
            const auto& a = windows[i];
            const auto& e = c.windows[i];
            // Comparing the seven fields as one tuple makes a failure print both windows whole,
            // and the text after it says which total and window went wrong.
            EXPECT_EQ(std::tie(a.start, a.readStart, a.readCount, a.audioFrames, a.frameAdjustment,
                               a.globalFrameOffset, a.isLast),
                      std::tie(e.start, e.readStart, e.readCount, e.audioFrames, e.frameAdjustment,
                               e.globalFrameOffset, e.isLast))
                << c.total << " window " << i;
        }
    }
}

TEST(ChunkProcessor, OverlapMerge) {
    auto p = processor(960000);
    struct Case {
        const char* name;
        std::vector<TimedToken> left, right, expected;
    };
    // Two sides that overlap in time are joined by the best match found. A contiguous run is taken
    // from the left, followed by what comes after it on the right. In the splice case the shared
    // tokens 1, 2, 3 are not adjacent, so each gap between them is filled from the longer side: 5
    // against nothing, then 8, 9 against 6. With no match a single time cut decides: in the last
    // case it falls between frames 101 and 104, which keeps 1 from the left and 4 from the right.
    const Case cases[] = {
        {"no overlap in time",
         {tok(1, 10), tok(2, 20)},
         {tok(3, 21), tok(4, 30)},
         {tok(1, 10), tok(2, 20), tok(3, 21), tok(4, 30)}},
        {"an empty side", {}, {tok(3, 21)}, {tok(3, 21)}},
        {"one token on the left: cut at the midpoint, kept on the cut",
         {tok(1, 100)},
         {tok(2, 99), tok(3, 110)},
         {tok(1, 100), tok(3, 110)}},
        {"identical run appears once, from the left",
         {tok(1, 100, 0.1f), tok(2, 104, 0.2f), tok(3, 108, 0.3f)},
         {tok(1, 101, 0.9f), tok(2, 105, 0.9f), tok(3, 109, 0.9f), tok(4, 115)},
         {tok(1, 100, 0.1f), tok(2, 104, 0.2f), tok(3, 108, 0.3f), tok(4, 115)}},
        {"longest run: left tail and right head beyond it are dropped",
         {tok(9, 96), tok(1, 100), tok(2, 104), tok(3, 108), tok(8, 110)},
         {tok(7, 98), tok(1, 100), tok(2, 104), tok(3, 108), tok(4, 115)},
         {tok(9, 96), tok(1, 100), tok(2, 104), tok(3, 108), tok(4, 115)}},
        {"common subsequence splice takes the longer gap",
         {tok(1, 100), tok(5, 102), tok(2, 104), tok(6, 106), tok(3, 108), tok(7, 110)},
         {tok(1, 100), tok(2, 104), tok(8, 105), tok(9, 106), tok(3, 108), tok(4, 115)},
         {tok(1, 100), tok(5, 102), tok(2, 104), tok(8, 105), tok(9, 106), tok(3, 108),
          tok(4, 115)}},
        {"nothing matches: midpoint cut",
         {tok(1, 100), tok(2, 104)},
         {tok(3, 101), tok(4, 106)},
         {tok(1, 100), tok(4, 106)}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(p.mergeOverlapping(c.left, c.right), c.expected) << c.name;
}

TEST(ChunkProcessor, AlignmentsPreferTheFirstLongestRunAndTheRightIndexOnTies) {
    using IT = ChunkProcessor::IndexedToken;
    // The frame is 0 for all these tokens, while the start time varies. Matching therefore has to
    // go by the start field, which is what the tolerance is measured on.
    auto it = [](std::size_t i, std::int64_t token, double start) {
        return IT{i, tok(token, 0), start, start + 0.08};
    };
    // The left side holds the sequence 1, 2 twice, and both copies lie within the 1.0 s tolerance
    // of the right side, so the result depends purely on how ties are broken.
    const std::vector<IT> left = {it(0, 1, 0), it(1, 2, 0.1), it(2, 1, 0.2), it(3, 2, 0.3)};
    const std::vector<IT> right = {it(0, 1, 0), it(1, 2, 0.1)};
    EXPECT_EQ(ChunkProcessor::longestAlignedRun(left, right, 1.0),
              (ChunkProcessor::Pairs{{0, 0}, {1, 1}}));
    // On the same input the subsequence search settles on the later copy, left indices 2 and 3,
    // where the run search took the first. The two functions differ here, and code that swaps one
    // for the other would change the merge.
    EXPECT_EQ(ChunkProcessor::alignByCommonSubsequence(left, right, 1.0),
              (ChunkProcessor::Pairs{{2, 0}, {3, 1}}));
    // Tokens more than the tolerance apart never match.
    const std::vector<IT> far = {it(0, 1, 2.0), it(1, 2, 2.1)};
    // The closest equal tokens are 1.8 s apart (0.2 against 2.0, and 0.3 against 2.1), beyond the
    // tolerance of 1.0.
    EXPECT_TRUE(ChunkProcessor::longestAlignedRun(left, far, 1.0).empty());
}

// MARK: - Whole transcriptions

namespace {

// Token (frame / every) % 97 + 1 on every `every`th frame, silence elsewhere and at the end.
std::vector<float> scriptedAudio(std::int64_t samples,
                                 std::vector<std::pair<std::int64_t, std::int64_t>>* script,
                                 std::int64_t every = 5) {
    std::vector<float> audio(static_cast<std::size_t>(samples), 0.0f);
    // Leaves at least three frames of silence at the end. For 960000 samples there are 750 frames
    // and the last usable one is 746. The margin also keeps the fill below inside the buffer.
    const std::int64_t frames = samples / frameSamples - 3;
    for (std::int64_t f = 2; f < frames; f += every) {
        // Ids run from 1 to 97 and then start over. With a token on every fifth frame, frame 2
        // gives 1, frame 7 gives 2, and frame 487 gives 1 again. That is 485 frames later, far
        // more than the 25 frames two windows share, so equal ids do not meet by chance in one
        // overlap.
        const std::int64_t token = (f / every) % 97 + 1;
        std::fill_n(audio.begin() + f * frameSamples, frameSamples,
                    static_cast<float>(token) / tokenScale);
        // Records the frame where the token starts, so a test can derive both the expected text
        // and the expected start times from the same list.
        if (script) script->emplace_back(token, f);
    }
    return audio;
}

// Gives the tests a manager with loaded fake models and a word for each id that scriptedAudio can
// produce, so a transcription of scripted audio can be compared with its script word by word.
class ChunkedTranscriptionTest : public ::testing::Test {
protected:
    FakeTdtKinds kinds;
    TempDir dir;
    std::shared_ptr<AsrManager> manager = AsrManager::make();

    void SetUp() override {
        writeModelSet(dir.path());
        std::map<std::int64_t, std::string> vocabulary;
        // The prefix makes each entry a word of its own, so the joined text reads "w1 w2 w3" and a
        // lost or doubled token is visible in it.
        for (int k = 1; k <= 97; ++k) vocabulary[k] = "\xE2\x96\x81w" + std::to_string(k);
        auto load = [&](const char* name) { return MLModel::load(dir.path() / name); };
        manager->initialize(AsrModels{load("Encoder.mlmodelc"), load("Preprocessor.mlmodelc"),
                                      load("Decoder.mlmodelc"), load("JointDecision.mlmodelc"),
                                      AsrModels::defaultConfiguration(), vocabulary,
                                      AsrModelVersion::v3});
    }
};

}  // namespace

TEST_F(ChunkedTranscriptionTest, OverlappingWindowsMergeIntoTheScriptWithGlobalTimes) {
    // Sparse speech, and speech at a token every frame (12.5 a second): no token is lost where
    // one window hands over to the next.
    for (const std::int64_t every : {1, 5}) {
        SCOPED_TRACE(every);
        std::vector<std::pair<std::int64_t, std::int64_t>> script;
        auto result =
            manager->transcribe(scriptedAudio(960000, &script, every), AudioSource::system);
        std::string expected;
        // Builds the text from the script itself, with a space before each word but the first, to
        // match the leading space being trimmed from the result.
        for (auto [token, frame] : script)
            expected += (expected.empty() ? "w" : " w") + std::to_string(token);
        EXPECT_EQ(result.text, expected);
        ASSERT_EQ(result.tokenTimings->size(), script.size());
        for (std::size_t i = 0; i < script.size(); ++i)
            ASSERT_NEAR(result.tokenTimings->at(i).startTime,
                        static_cast<double>(script[i].second) * 0.08, 1e-9)
                << "token " << i;
    }
    // The two transcriptions above have already used the preprocessor, and the count below is
    // meant for the next one alone.
    kinds.script->preprocessorCalls = 0;

    std::vector<std::pair<std::int64_t, std::int64_t>> script;
    auto audio = scriptedAudio(960000, &script);
    // The stream is requested before transcribe, which runs to its end in this thread. The values
    // wait in the stream until they are read afterwards.
    auto progress = manager->transcriptionProgressStream();
    auto result = manager->transcribe(audio, AudioSource::system);
    EXPECT_DOUBLE_EQ(result.duration, 60.0);
    EXPECT_NEAR(result.confidence, 0.9f, 1e-6);
    // One call per window: a total of 960000 samples gives the five windows listed in the schedule
    // test.
    EXPECT_EQ(kinds.script->preprocessorCalls, 5);

    // Reading until next gives nothing also checks that a successful call closes the stream.
    std::vector<double> seen;
    while (auto value = progress.next()) seen.push_back(*value);
    ASSERT_EQ(seen.size(), 6u);
    // A leading 0, then the end of each window as a share of the total: start + 238080, so the
    // second is 206080 + 238080 = 444160. The last window would end beyond the audio, and its
    // value is 1.0.
    const double expectedProgress[] = {
        0.0, 238080.0 / 960000, 444160.0 / 960000, 650240.0 / 960000, 856320.0 / 960000, 1.0};
    for (std::size_t i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(seen[i], expectedProgress[i]);
}

TEST_F(ChunkedTranscriptionTest, LaterWindowsReadTheirContextFrame) {
    auto audio = scriptedAudio(240001, nullptr);
    audio[204800] = 0.5f;  // the first sample the second window reads
    manager->transcribe(audio, AudioSource::system);
    // The second length is 240001 - 204800 = 35201, so a later window is passed on without being
    // padded to whole frames.
    EXPECT_EQ(kinds.script->audioLengths, (std::vector<std::int64_t>{238080, 35201}));
    // Sample 204800 opens frame 160, which the script leaves silent, so the 0.5 can come from
    // nowhere else. A window read from its own start, 206080, would miss it.
    EXPECT_EQ(kinds.script->firstSamples.back(), 0.5f);
}

TEST_F(ChunkedTranscriptionTest, AFailingWindowEndsTheCallAndTheProgressStream) {
    auto progress = manager->transcriptionProgressStream();
    kinds.script->tokensFromFrames = false;
    // A long row of blanks is queued ahead of the bad answer, so that decoding is well under way
    // when it fails.
    kinds.script->script(std::vector<JointAnswer>(200, JointAnswer{blank, 1, 1}));
    kinds.script->answers.push_back({3, 1, 9});  // a duration index outside the bins
    EXPECT_THROW(manager->transcribe(scriptedAudio(480000, nullptr), AudioSource::system),
                 ASRError);
    // Progress sent before the failure is still delivered, beginning with 0. The error then comes
    // out of next in place of a normal end, so a reader of the stream learns of the failure
    // without seeing the result of transcribe.
    std::vector<double> seen;
    EXPECT_THROW(
        {
            while (auto value = progress.next()) seen.push_back(*value);
        },
        ASRError);
    EXPECT_EQ(seen.front(), 0.0);
}

TEST_F(ChunkedTranscriptionTest, CancellationStopsBeforeTheNextWindow) {
    auto handle = velto::rt::Task::spawn([&] {
        // The task cancels itself before it calls transcribe, so the outcome does not depend on
        // timing between threads.
        velto::rt::Task::currentCancelState()->cancel();
        return manager->transcribe(scriptedAudio(480000, nullptr), AudioSource::system);
    });
    // The error crosses from the task to the caller through value. Together with the count of 0
    // below, it shows that cancellation is checked before the first window as well, not just
    // between windows.
    EXPECT_THROW(handle.value(), velto::rt::CancellationError);
    EXPECT_EQ(kinds.script->preprocessorCalls, 0);
}
