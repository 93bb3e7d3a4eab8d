// The batch recogniser's state and one-window pipeline: text assembly, token timings, the
// confidence rule, boundary trimming and single window passes over the fake model kinds.
#include <gtest/gtest.h>

#include "Sonaro/ASR/ASRError.h"
#include "Sonaro/ASR/AsrManager.h"
#include "tests/Sonaro/ASR/AsrTestSupport.h"
#include "tests/Sonaro/SonaroTestSupport.h"

using namespace sonaro;
using namespace sonaro::asrtest;
using sonaro::testing::LogCapture;
using sonaro::testing::TempDir;

namespace {

// Prefix of a piece that begins a word. The expected values below show textFromTokens turning it
// into a space: mark + "hel" is reported as " hel" in the timing, while the joined text loses that
// leading space and reads "hello".
const std::string mark = "\xE2\x96\x81";

// Tests of the pure helpers leave the manager without models and set its vocabulary or decoder
// state directly. Tests that run the pipeline call install first and then steer the fakes, or read
// back what they received, through kinds.script.
class AsrWindowTest : public ::testing::Test {
protected:
    FakeTdtKinds kinds;
    TempDir dir;
    std::shared_ptr<AsrManager> manager = AsrManager::make();

    // The model set has to be on disk before the four loads, because load opens the files that
    // writeModelSet has just put in the temporary folder. The three-entry vocabulary gives ids 5,
    // 6 and 7 the pieces that the decoding tests spell out, and version decides which blank id the
    // decoder uses.
    void install(const BundleOptions& options = {}, AsrModelVersion version = AsrModelVersion::v3) {
        writeModelSet(dir.path(), options);
        auto load = [&](const char* name) { return MLModel::load(dir.path() / name); };
        manager->initialize(AsrModels{load("Encoder.mlmodelc"),
                                      load("Preprocessor.mlmodelc"),
                                      load("Decoder.mlmodelc"),
                                      load("JointDecision.mlmodelc"),
                                      AsrModels::defaultConfiguration(),
                                      {{5, mark + "the"}, {6, "re"}, {7, mark + "cat"}},
                                      version});
    }
    std::vector<std::int64_t> audioLengths() {
        // The return value is copied while the lock is held, so the caller gets a stable snapshot
        // of what the preprocessor was fed.
        std::lock_guard lock(kinds.script->mutex);
        return kinds.script->audioLengths;
    }
};

// Gives the kind of the ASRError that f throws. An exception of another type passes through to the
// test framework, which fails the test.
ASRError::Kind kindOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const ASRError& e) {
        return e.kind;
    }
    // Without an exception there is no kind to report, so the failure is recorded here and the
    // value returned next is mere filler. Even a test that expected modelLoadFailed would still
    // fail.
    ADD_FAILURE() << "no ASRError";
    return ASRError::Kind::modelLoadFailed;
}

}  // namespace

TEST_F(AsrWindowTest, TextFromTokensJoinsPiecesAndKeepsTimingsOfKeptPieces) {
    manager->vocabulary = {{1, mark + "hel"}, {2, "lo"}, {3, ""}};
    // Both timings come in with id 0 and placeholder names, so the checks can tell which fields
    // are replaced (token and tokenId) and which are kept (the times).
    const std::vector<TokenTiming> two = {{"a", 0, 0.0, 0.1, 0.9f}, {"b", 0, 0.1, 0.2, 0.8f}};
    auto [text, timings] = manager->textFromTokens({1, 2}, two);
    EXPECT_EQ(text, "hello");
    ASSERT_EQ(timings.size(), 2u);
    EXPECT_EQ(timings[0].token, " hel");
    EXPECT_EQ(timings[0].tokenId, 1);
    EXPECT_EQ(timings[1].token, "lo");
    EXPECT_DOUBLE_EQ(timings[1].startTime, 0.1);

    // With fewer timings than tokens the text is still complete, but the timing list stops at the
    // one that was supplied.
    auto one = manager->textFromTokens({1, 2}, {two[0]});
    EXPECT_EQ(one.first, "hello");
    EXPECT_EQ(one.second.size(), 1u);
    // Unknown ids and empty pieces contribute nothing; line breaks are not trimmed.
    manager->vocabulary[4] = "x\n";
    // Id 99 is unknown and id 3 maps to an empty piece, which leaves " hel" and "x\n". The leading
    // space goes and the final line break stays.
    EXPECT_EQ(manager->textFromTokens({99, 3, 1, 4}, {}).first, "helx\n");
    EXPECT_EQ(manager->textFromTokens({}, two).first, "");
}

TEST_F(AsrWindowTest, TokenTimingsFollowFramesOfEightyMilliseconds) {
    manager->vocabulary = {{1, mark + "the"}, {2, "x"}};
    struct Case {
        std::vector<std::int64_t> tokens, frames;
        std::vector<float> confidences;
        std::vector<std::int64_t> durations;
        std::vector<std::tuple<std::string, double, double>> expected;
    };
    // A token starts at frame * 0.08 s. Without durations it ends where the next one starts, so
    // frames 10 and 12 give 0.8 to 0.96, and the last token gets one frame. A shared frame, or a
    // duration of 0, still yields one frame: 0.8 to 0.88, and 1.6 to 1.68. A duration of 3 at
    // frame 10 ends at frame 13, which is 1.04 s. An id missing from the vocabulary is named after
    // its number, and lists of unequal length give no timings.
    const Case cases[] = {
        {{1, 2}, {10, 12}, {1, 1}, {}, {{" the", 0.8, 0.96}, {"x", 0.96, 1.04}}},
        {{1, 2}, {10, 10}, {1, 1}, {}, {{" the", 0.8, 0.88}, {"x", 0.8, 0.88}}},
        {{99999}, {3}, {1}, {}, {{"token_99999", 0.24, 0.32}}},
        {{2, 1},
         {12, 10},
         {1, 1},
         {},
         {{" the", 0.8, 0.96}, {"x", 0.96, 1.04}}},  // sorted by frame
        {{1, 2}, {10, 20}, {1, 1}, {3, 0}, {{" the", 0.8, 1.04}, {"x", 1.6, 1.68}}},
        {{1, 2, 1}, {1, 2}, {1, 1, 1}, {}, {}},  // three tokens, two frames
    };
    for (const auto& c : cases) {
        auto timings = manager->buildTokenTimings(c.tokens, c.frames, c.confidences, c.durations);
        // A fatal assertion, because the loop below indexes both lists by the same i.
        ASSERT_EQ(timings.size(), c.expected.size());
        for (std::size_t i = 0; i < timings.size(); ++i) {
            EXPECT_EQ(timings[i].token, std::get<0>(c.expected[i]));
            EXPECT_NEAR(timings[i].startTime, std::get<1>(c.expected[i]), 1e-9);
            EXPECT_NEAR(timings[i].endTime, std::get<2>(c.expected[i]), 1e-9);
        }
    }
}

TEST_F(AsrWindowTest, ConfidenceRule) {
    LogCapture logs;
    struct Case {
        std::string text;
        std::vector<float> confidences;
        std::size_t tokens;
        float expected;
    };
    // Blank text gives 0.1 whatever the confidences say. Otherwise the result is their mean held
    // within 0.1 to 1.0: 0.5 and 0.7 give 0.6, a mean of 1.3 becomes 1.0 and a mean of 0.02
    // becomes 0.1. When the number of confidences differs from the token count, including none at
    // all, the result is 0.5.
    const Case cases[] = {
        {" \n\t", {0.9f}, 1, 0.1f},    {"hi", {0.5f, 0.7f}, 2, 0.6f},
        {"hi", {1.2f, 1.4f}, 2, 1.0f}, {"hi", {0.01f, 0.03f}, 2, 0.1f},
        {"hi", {}, 2, 0.5f},           {"hi", {0.9f}, 2, 0.5f},
    };
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(manager->resultConfidence(c.text, c.confidences, c.tokens), c.expected);
    EXPECT_TRUE(logs.contains("Expected token confidences but got none - this should not happen"));
}

TEST_F(AsrWindowTest, BoundaryTrimming) {
    struct Case {
        std::vector<std::int64_t> previous, current;
        std::int64_t boundarySearch;
        std::vector<std::int64_t> kept;
        std::int64_t removed;
    };
    // The removed count covers everything cut from the front of current, not just the matching
    // tokens: in the second case 5, 6 repeats from index 1, so the 1 before it goes too and 3 are
    // removed. In the fifth case the leading 7952 goes first, then 3, 7952 matches the end of
    // previous, again 3 in total, and this works with a search window of 0. In the last case one
    // 7948 is dropped and its twin stays.
    const Case cases[] = {
        {{1, 5, 6, 7}, {6, 7, 8}, 20, {8}, 2},             // exact suffix-prefix overlap
        {{4, 5, 6, 9}, {1, 5, 6, 2}, 20, {2}, 3},          // repetition near the boundary
        {{3, 7883}, {7883, 40, 41}, 20, {40, 41}, 1},      // boundary token
        {{4, 5, 6, 9}, {1, 5, 6, 2}, 0, {1, 5, 6, 2}, 0},  // no search window
        {{3, 7952}, {7952, 3, 7952, 8}, 0, {8}, 3},        // boundary token, then exact overlap
        {{7948}, {7948, 7948, 1}, 20, {7948, 1}, 1},       // one previous token
    };
    for (const auto& c : cases) {
        auto config = ASRConfig::defaultConfig();
        config.tdtConfig.boundarySearchFrames = c.boundarySearch;
        // The search window is part of the configuration handed to make, so a case needs a manager
        // of its own rather than the one in the fixture.
        auto m = AsrManager::make(config);
        auto [kept, removed] = m->trimRepeatedBoundaryTokens(c.previous, c.current, 12);
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(removed, c.removed);
    }
}

TEST_F(AsrWindowTest, PreprocessorInputCarriesTheValidLength) {
    std::vector<float> samples(1000, 0.25f);
    auto input = manager->preparePreprocessorInput(samples, std::nullopt);
    EXPECT_EQ(input->featureValue("audio_length")->multiArrayValue()->value(0), 1000);
    // An explicit length changes the reported length alone. The signal keeps its 1000 samples, as
    // the check of index 999 shows.
    auto shorter = manager->preparePreprocessorInput(samples, 800);
    EXPECT_EQ(shorter->featureValue("audio_length")->multiArrayValue()->value(0), 800);
    EXPECT_EQ(shorter->featureValue("audio_signal")->multiArrayValue()->value(999), 0.25);
}

TEST_F(AsrWindowTest, SingleWindowPaddingAndResult) {
    install();
    struct Case {
        std::int64_t samples;
        std::int64_t audioLength;
    };
    // The window is padded to whole frames of 1280 samples as long as that stays within 240000.
    // 16000 samples are 12.5 frames and become 13 * 1280 = 16640, and 239360 is already 187
    // frames. For 239361 the next multiple would be 240640, which is too long, so the length is
    // passed on unchanged.
    const Case cases[] = {{16000, 16640}, {239360, 239360}, {239361, 239361}, {240000, 240000}};
    for (const auto& c : cases) {
        // The script gathers lengths over successive calls, and the check below expects the single
        // entry of this case.
        kinds.script->audioLengths.clear();
        auto result = manager->transcribe(
            std::vector<float>(static_cast<std::size_t>(c.samples), 0.0f), AudioSource::system);
        EXPECT_EQ(audioLengths(), (std::vector<std::int64_t>{c.audioLength}));
        // Duration comes from the caller's sample count, not the padded one: 16000 samples are 1.0
        // s, although 16640 went to the model.
        EXPECT_DOUBLE_EQ(result.duration, static_cast<double>(c.samples) / 16000.0);
        EXPECT_EQ(result.text, "");
        EXPECT_FLOAT_EQ(result.confidence, 0.1f);
        ASSERT_TRUE(result.tokenTimings);  // present even when empty
        EXPECT_TRUE(result.tokenTimings->empty());
    }
    // One sample less than the shortest input accepted above, which pins the lower limit at 16000.
    EXPECT_EQ(kindOf([&] { manager->transcribe(std::vector<float>(15999), AudioSource::system); }),
              ASRError::Kind::invalidAudioData);
}

TEST_F(AsrWindowTest, AWindowOfTokensBecomesTextTimingsAndConfidence) {
    install();
    // Forty frames of silence, with a token id written into three of them as a sample level. The
    // fake kinds turn the level token / tokenScale back into that id at that frame, so ids 5, 6
    // and 7 appear at frames 3, 4 and 10, or 0.24, 0.32 and 0.8 s.
    std::vector<float> samples(40 * 1280, 0.0f);
    for (auto [frame, token] : {std::pair{3, 5}, {4, 6}, {10, 7}})
        std::fill_n(samples.begin() + frame * 1280, 1280, static_cast<float>(token) / tokenScale);
    auto result = manager->transcribe(samples, AudioSource::microphone);
    EXPECT_EQ(result.text, "there cat");
    ASSERT_EQ(result.tokenTimings->size(), 3u);
    EXPECT_NEAR(result.tokenTimings->at(0).startTime, 0.24, 1e-9);
    EXPECT_NEAR(result.tokenTimings->at(0).endTime, 0.32, 1e-9);
    EXPECT_NEAR(result.tokenTimings->at(1).endTime, 0.8, 1e-9);  // up to the next token
    EXPECT_FLOAT_EQ(result.confidence, 0.9f);
    EXPECT_FALSE(result.ctcDetectedTerms || result.ctcAppliedTerms);
}

TEST_F(AsrWindowTest, OlderModelsDecodeWithTheirOwnBlank) {
    install({}, AsrModelVersion::v2);
    // From here on the answers come from the scripted list instead of the sample levels. An answer
    // holds a token, its confidence and a duration index.
    kinds.script->tokensFromFrames = false;
    kinds.script->script({{1024, 1, 1}, {5, 1, 1}});
    auto result = manager->transcribe(std::vector<float>(16000, 0.0f), AudioSource::system);
    EXPECT_EQ(result.text, "the");  // 1024 is the blank of v2, so only 5 is emitted
    // The first decoder run of a fresh state is fed the blank as its label, so this also has to be
    // the blank of v2.
    EXPECT_EQ(kinds.script->decoderLabels.front(), 1024);
}

TEST_F(AsrWindowTest, EncoderInputFallsBackToThePreprocessorInput) {
    install({.encoderWantsAudioLength = true});
    EXPECT_NO_THROW(manager->transcribe(std::vector<float>(16000, 0.0f), AudioSource::system));

    // Neither provider has audio_length, so the lookup fails in both places. The message must list
    // the names found in the model output and in the fallback separately.
    auto pre = MLDictionaryFeatureProvider::withArrays(
        {{"mel", MLMultiArray::make({1}, MLMultiArrayDataType::float32)}});
    auto fallback = MLDictionaryFeatureProvider::withArrays(
        {{"audio_signal", MLMultiArray::make({1}, MLMultiArrayDataType::float32)}});
    try {
        manager->assembleEncoderInput(*manager->encoderModel, pre, fallback);
        FAIL();
    } catch (const ASRError& e) {
        EXPECT_EQ(e.message,
                  "Missing required encoder input: audio_length. Available inputs: mel, fallback "
                  "inputs: audio_signal");
    }
}

TEST_F(AsrWindowTest, MissingModelsAndOutputs) {
    // These two checks have to precede install, since they cover a manager that was never given
    // models.
    EXPECT_EQ(kindOf([&] { manager->transcribe(std::vector<float>(16000), AudioSource::system); }),
              ASRError::Kind::notInitialized);
    auto state = TdtDecoderState::make();
    EXPECT_EQ(kindOf([&] { manager->initializeDecoderState(state); }),
              ASRError::Kind::notInitialized);

    // A set whose encoder lacks its output still loads and initializes, so the fault shows up
    // during the transcription and not in install.
    install({.encoderOutput = false});
    try {
        manager->transcribe(std::vector<float>(16000), AudioSource::system);
        FAIL();
    } catch (const ASRError& e) {
        EXPECT_EQ(e.message, "Invalid encoder output");
    }
    manager->cleanup();
    EXPECT_FALSE(manager->isAvailable());
    // cleanup leaves asrModels filled, so that member does not tell whether the manager can
    // transcribe. isAvailable does, and transcribe refuses accordingly.
    EXPECT_TRUE(manager->asrModels.has_value());
    EXPECT_EQ(kindOf([&] { manager->transcribe(std::vector<float>(16000), AudioSource::system); }),
              ASRError::Kind::notInitialized);
}

TEST_F(AsrWindowTest, StreamingChunksCarryTheSourceStateAndDropRepeats) {
    install();
    // The 100 extra samples make the length uneven, so rounding shows: 25700 samples become 21 *
    // 1280 = 26880 in the first call and stay 25700 in the second.
    std::vector<float> samples(20 * 1280 + 100, 0.0f);
    for (auto [frame, token] : {std::pair{2, 5}, {8, 6}})
        std::fill_n(samples.begin() + frame * 1280, 1280, static_cast<float>(token) / tokenScale);
    auto first = manager->recognizeStreamingChunk(samples, AudioSource::microphone, {}, false);
    EXPECT_EQ(first.tokens, (std::vector<std::int64_t>{5, 6}));
    EXPECT_EQ(audioLengths().back(), 21 * 1280);  // rounded up to a whole frame
    // The last token is stored in the state of the source that was passed in, and the system state
    // stays untouched, so the two sources can be streamed side by side.
    EXPECT_EQ(manager->microphoneDecoderState.lastToken, 6);
    EXPECT_FALSE(manager->systemDecoderState.lastToken);

    // With previous tokens the window is not rounded, and repeated tokens are removed.
    kinds.script->tokensFromFrames = false;
    kinds.script->script({{5, 1, 1}, {6, 1, 1}, {7, 0.5f, 1}});
    // Clears what the first call left in timeJump, so the second call starts without it. lastToken
    // stays as it was.
    manager->microphoneDecoderState.timeJump.reset();
    auto second = manager->recognizeStreamingChunk(samples, AudioSource::microphone, {5, 6}, true);
    EXPECT_EQ(audioLengths().back(), 20 * 1280 + 100);
    EXPECT_EQ(second.tokens, (std::vector<std::int64_t>{7}));
    // Confidences and timestamps are cut together with the tokens. The 0.5 belongs to token 7, so
    // a list trimmed at the wrong end would show here.
    EXPECT_EQ(second.confidences, (std::vector<float>{0.5f}));
    EXPECT_EQ(second.timestamps.size(), 1u);
}

TEST_F(AsrWindowTest, ResetsPrimeAndReplaceDecoderStates) {
    install();
    manager->systemDecoderState.lastToken = 9;
    manager->resetAllDecoderStates();
    EXPECT_FALSE(manager->systemDecoderState.lastToken);
    EXPECT_EQ(manager->systemDecoderState.hiddenState->value(0), 1.0);  // zeroed, one decoder run
    // One run for the microphone state and one for the system state, both with label 0. install
    // itself runs no decoder, or more labels would be listed.
    EXPECT_EQ(kinds.script->decoderLabels, (std::vector<std::int64_t>{0, 0}));

    // Keeps hold of the earlier array so that the next check compares identity: resetState must
    // put a new array in place, not clear the old one.
    const auto old = manager->microphoneDecoderState.hiddenState;
    manager->resetState();
    EXPECT_NE(manager->microphoneDecoderState.hiddenState, old);
    // Unlike resetAllDecoderStates, resetState makes no decoder run on the new state, hence 0.0
    // here where the earlier reset left 1.0.
    EXPECT_EQ(manager->microphoneDecoderState.hiddenState->value(0), 0.0);
}
