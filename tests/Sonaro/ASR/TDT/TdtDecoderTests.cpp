// The TDT decoder state, frame view, joint input and the decoding loop, run over the counting
// decoder and the scripted joint through the model layer.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Sonaro/ASR/ASRConfig.h"
#include "Sonaro/ASR/ASRError.h"
#include "Sonaro/ASR/TDT/EncoderFrameView.h"
#include "Sonaro/ASR/TDT/ReusableJointInput.h"
#include "Sonaro/ASR/TDT/TdtDecoderV3.h"
#include "tests/Sonaro/ASR/AsrTestSupport.h"
#include "tests/Sonaro/SonaroTestSupport.h"

using namespace sonaro;
using namespace sonaro::asrtest;
using sonaro::testing::TempDir;

namespace {

// Runs f and returns the text of the ASRError it throws. When nothing is thrown it returns a
// placeholder, so a missing failure shows up as a readable text mismatch at the caller. Other
// exception types are not caught here and fail the running test through gtest.
std::string processingMessage(const std::function<void()>& f) {
    try {
        f();
    } catch (const ASRError& e) {
        // A non-fatal check is needed because gtest's ASSERT macros only compile in functions
        // returning void.
        EXPECT_EQ(e.kind, ASRError::Kind::processingFailed);
        return e.message;
    }
    return "<no error>";
}

}  // namespace

TEST(AsrConfig, DefaultsAreTheDocumentedLimits) {
    const auto& c = ASRConfig::defaultConfig();
    EXPECT_EQ(c.sampleRate, 16000);
    EXPECT_TRUE(c.streamingEnabled);
    EXPECT_EQ(c.streamingThreshold, 480000);
    // The initialiser is positional, so reordering or inserting TdtConfig members changes what
    // these numbers are compared with.
    const TdtConfig expected{true, 10, {0, 1, 2, 3, 4}, 8192, 20, 150, 5};
    EXPECT_EQ(c.tdtConfig, expected);
    // Comparing addresses shows that both calls hand out the same object, not equal copies.
    EXPECT_EQ(&TdtConfig::defaultConfig(), &TdtConfig::defaultConfig());
}

TEST(TdtDecoderState, FreshResetAndUpdate) {
    auto state = TdtDecoderState::make();
    EXPECT_EQ(state.hiddenState->shape(), (Shape{2, 1, 640}));
    // 1280 is 2 x 1 x 640, the element count of the shape checked above.
    EXPECT_EQ(state.hiddenState->toFloatVector(), std::vector<float>(1280, 0.0f));
    EXPECT_FALSE(state.lastToken || state.predictorOutput || state.timeJump);

    state.hiddenState->setValue(5, 2.5);
    state.lastToken = 7;
    state.timeJump = 3;
    // Copying the state copies the array pointers and not their contents, so this copy watches the
    // same storage that reset() is about to clear.
    const auto before = state;
    state.reset();
    EXPECT_EQ(before.hiddenState, state.hiddenState);  // the same array, zeroed in place
    EXPECT_EQ(before.hiddenState->value(5), 0.0);
    EXPECT_FALSE(state.lastToken || state.timeJump);

    // Only h_out carries an array here; c_out holds an integer. update() has to adopt the new
    // hidden array by pointer and leave the cell state at the array it already had.
    auto h = MLMultiArray::make({2, 1, 640}, MLMultiArrayDataType::float32);
    MLDictionaryFeatureProvider onlyHidden(
        {{"h_out", MLFeatureValue::make(h)}, {"c_out", MLFeatureValue::make(std::int64_t{1})}});
    const auto cell = state.cellState;
    state.update(onlyHidden);
    EXPECT_EQ(state.hiddenState, h);
    EXPECT_EQ(state.cellState, cell);
}

TEST(EncoderFrameView, ChecksShapeTypeAndFrames) {
    // The view's count is the smaller of the frames in the array and the valid length passed in:
    // 188 and 100 give 100 here, while 188 and 300 give 188 further down.
    auto view = EncoderFrameView(numberedFrames(188), 100);
    EXPECT_EQ(view.hiddenAxis, 1);
    EXPECT_EQ(view.timeAxis, 2);
    EXPECT_EQ(view.count, 100);
    // The buffer is twice the hidden size because the copy writes to every second slot. The -1
    // filling shows that the slots in between stay untouched: slot 0 gets hidden value 0, slot 2
    // gets hidden value 1, and slot 1 keeps -1.
    std::vector<float> frame(1024 * 2, -1);
    view.copyFrame(42, frame.data(), 2);
    EXPECT_EQ(frame[0], 42.0f);
    EXPECT_EQ(frame[2], 0.0f);
    EXPECT_EQ(frame[1], -1.0f);

    std::vector<float> values(188);
    for (int t = 0; t < 188; ++t) values[t] = static_cast<float>(t);
    // The same frames are laid out with time before hidden, so the view must find the hidden axis
    // from the size 1024 rather than from a fixed position.
    auto timeMajor = EncoderFrameView(encoderFrames(values, true), 300);
    EXPECT_EQ(timeMajor.hiddenAxis, 2);
    EXPECT_EQ(timeMajor.count, 188);
    timeMajor.copyFrame(187, frame.data(), 1);
    EXPECT_EQ(frame[0], 187.0f);

    struct Case {
        Shape shape;
        MLMultiArrayDataType type;
        std::int64_t valid;
        std::string message;
    };
    // Each row breaks one property and keeps the others acceptable, so the text identifies the
    // check that fired. In the fourth row the array does have 10 frames, and it is the valid
    // length of 0 that leaves none.
    const Case cases[] = {
        {{1, 188}, MLMultiArrayDataType::float32, 10, "Invalid encoder output shape: [1, 188]"},
        {{2, 1024, 10}, MLMultiArrayDataType::float32, 10, "Unsupported batch dimension: 2"},
        {{1, 512, 10},
         MLMultiArrayDataType::float32,
         10,
         "Encoder hidden size mismatch: [1, 512, 10]"},
        {{1, 1024, 10}, MLMultiArrayDataType::float32, 0, "Encoder output has no frames"},
        {{1, 1024, 10},
         MLMultiArrayDataType::float16,
         10,
         "Unsupported encoder output type: float16"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(processingMessage(
                      [&] { EncoderFrameView(MLMultiArray::make(c.shape, c.type), c.valid); }),
                  c.message);

    // The array holds 188 frames, yet index 100 is refused because the limit is the view's count.
    // The last readable index is 99.
    EXPECT_EQ(processingMessage([&] { view.copyFrame(100, frame.data(), 1); }),
              "Encoder frame index out of range: 100");
    EXPECT_EQ(processingMessage([&] { view.copyFrame(-1, frame.data(), 1); }),
              "Encoder frame index out of range: -1");

    // A hidden stride of 0 is accepted by the view and refused only when a frame is copied.
    std::vector<float> storage(16, 1);
    // With strides {0, 0, 1} the highest offset addressed is 3, so 16 floats are enough backing
    // for a nominal 1 x 1024 x 4 array.
    auto zeroStride =
        MLMultiArray::make(storage.data(), {1, 1024, 4}, MLMultiArrayDataType::float32, {0, 0, 1});
    EncoderFrameView strided(zeroStride, 4);
    EXPECT_EQ(processingMessage([&] { strided.copyFrame(0, frame.data(), 1); }),
              "Invalid hidden stride: 0");
}

TEST(DecoderStep, BothLayoutsPrepareTheSameStepAndOthersFail) {
    auto step = MLMultiArray::make({1, 640, 1}, MLMultiArrayDataType::float32);
    std::vector<float> values(640);
    // Multiples of one half are exact in float and differ from each other, so a misplaced element
    // cannot go unnoticed in the exact comparison.
    for (int i = 0; i < 640; ++i) values[i] = static_cast<float>(i) * 0.5f;
    for (Shape shape : {Shape{1, 1, 640}, Shape{1, 640, 1}}) {
        auto out = MLMultiArray::make(shape, MLMultiArrayDataType::float32);
        out->assign(values);
        // The step array is shared by both rounds. Without clearing it, values left by the first
        // layout would let the second pass even if nothing were copied.
        step->fill(0);
        prepareDecoderStep(*out, *step);
        EXPECT_EQ(step->toFloatVector(), values) << MLMultiArray::describe(shape);
    }
    auto good = MLMultiArray::make({1, 1, 640}, MLMultiArrayDataType::float32);
    struct Case {
        std::shared_ptr<MLMultiArray> output;
        std::shared_ptr<MLMultiArray> step;
        std::string message;
    };
    // The last two rows differ in what is wrong. With {1, 2, 640} the hidden axis is recognised
    // and the other axis is too long; with {1, 3, 320} no axis has size 640, so the hidden size
    // itself is reported.
    const Case cases[] = {
        {MLMultiArray::make({1, 640}, MLMultiArrayDataType::float32), step,
         "Invalid decoder projection rank: [1, 640]"},
        {MLMultiArray::make({2, 1, 640}, MLMultiArrayDataType::float32), step,
         "Unsupported decoder batch dimension: 2"},
        {MLMultiArray::make({1, 1, 640}, MLMultiArrayDataType::float16), step,
         "Unsupported decoder projection type: float16"},
        {good, MLMultiArray::make({1, 1, 640}, MLMultiArrayDataType::float32),
         "Prepared decoder step shape mismatch: 1x1x640"},
        {MLMultiArray::make({1, 2, 640}, MLMultiArrayDataType::float32), step,
         "Decoder projection time axis must be 1: [1, 2, 640]"},
        {MLMultiArray::make({1, 3, 320}, MLMultiArrayDataType::float32), step,
         "Decoder projection hidden size mismatch: [1, 3, 320]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(processingMessage([&] { prepareDecoderStep(*c.output, *c.step); }), c.message);
}

TEST(ReusableJointInput, NamesItsTwoArraysExactly) {
    auto e = MLMultiArray::make({1, 1024, 1}, MLMultiArrayDataType::float32);
    auto d = MLMultiArray::make({1, 640, 1}, MLMultiArrayDataType::float32);
    ReusableJointInput input(e, d);
    EXPECT_EQ(input.featureNames(), (std::set<std::string>{"encoder_step", "decoder_step"}));
    EXPECT_EQ(input.featureValue("encoder_step")->multiArrayValue(), e);
    EXPECT_EQ(input.featureValue("decoder_step")->multiArrayValue(), d);
    // The trailing space matters: names are matched exactly, and an unknown name yields a null
    // pointer instead of an error.
    EXPECT_EQ(input.featureValue("encoder_step "), nullptr);
}

// MARK: - The decoding loop

class TdtLoopTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the models are released before the temporary
    // directory and before the fake kinds with their script. Keep the models declared after both.
    FakeTdtKinds kinds;
    TempDir dir;
    std::shared_ptr<MLModel> decoder, joint;
    // decode() reads this again on each call, so a test can change a limit between two decodes.
    TdtConfig tdt = TdtConfig::defaultConfig();

    void SetUp() override {
        // The tests below supply the joint's answers through script(), so deriving tokens from the
        // frame contents is switched off.
        kinds.script->tokensFromFrames = false;
        // Both model directories have to be written before the loads below, which open them by
        // path.
        writeDecoder(dir.path());
        writeJoint(dir.path());
        decoder = MLModel::load(dir.path() / "Decoder.mlmodelc");
        joint = MLModel::load(dir.path() / "JointDecision.mlmodelc");
    }

    // Decodes numbered frames with a decoder built afresh for the call, so whatever carries over
    // between two calls travels in state. A negative encoderCount or audioCount stands for the
    // number of frames, which keeps the usual case short.
    TdtHypothesis decode(std::int64_t frames, TdtDecoderState& state, std::int64_t adjustment = 0,
                         bool last = false, std::int64_t offset = 0, std::int64_t encoderCount = -1,
                         std::int64_t audioCount = -1) {
        TdtDecoderV3 v3(ASRConfig{16000, tdt, true, 480000});
        return v3.decode(numberedFrames(frames), encoderCount < 0 ? frames : encoderCount,
                         audioCount < 0 ? frames : audioCount, *decoder, *joint, state, adjustment,
                         last, offset);
    }
    std::vector<float> visited() { return kinds.script->visitedFrames(); }
    std::vector<std::int64_t> labels() {
        // The labels are copied while the script's mutex is held, so the caller gets a snapshot it
        // can inspect without locking.
        std::lock_guard lock(kinds.script->mutex);
        return kinds.script->decoderLabels;
    }
};

TEST_F(TdtLoopTest, TooFewEncoderFramesLeaveTheStateUntouched) {
    auto state = TdtDecoderState::make();
    state.timeJump = 4;
    TdtDecoderV3 v3(ASRConfig::defaultConfig());
    // A 3 x 3 array would be rejected by EncoderFrameView. Getting an empty hypothesis instead of
    // an error shows that the length check for a single encoder frame comes before the array is
    // looked at, and the empty label list shows that the decoder did not run either.
    auto wrongShape = MLMultiArray::make({3, 3}, MLMultiArrayDataType::float32);
    auto h = v3.decode(wrongShape, 1, 10, *decoder, *joint, state, 0, false, 0);
    EXPECT_TRUE(h.ySequence.empty());
    EXPECT_FALSE(h.lastToken);
    EXPECT_EQ(state.timeJump, 4);
    EXPECT_TRUE(labels().empty());
}

TEST_F(TdtLoopTest, AFreshStateIsZeroedAndPrimedOnceBeforeTheFirstJointCall) {
    auto state = TdtDecoderState::make();
    const auto hidden = state.hiddenState;
    hidden->setValue(0, 41);  // stale context is cleared in place
    // One answer is scripted for three frames and one token is expected, so joint calls past the
    // end of the script must not produce tokens.
    kinds.script->script({{5, 0.8f, 1}});
    auto h = decode(3, state);
    EXPECT_EQ(h.ySequence, (std::vector<std::int64_t>{5}));
    // Priming with the blank, then one run for the emitted token; no run for the first label.
    EXPECT_EQ(labels(), (std::vector<std::int64_t>{blank, 5}));
    // The count recorded at the first joint call is 1, which places the priming run before it.
    EXPECT_EQ(kinds.script->decoderRunsAtJointCall.front(), 1u);
    EXPECT_EQ(kinds.script->jointCalls.front().label, static_cast<float>(blank));
    EXPECT_EQ(state.hiddenState, hidden);
    EXPECT_EQ(hidden->value(0), 2.0);  // two runs counted from zero
    EXPECT_EQ(state.lastToken, 5);
    // The state came in without a cached output and leaves without one: the output of the last
    // decoder run is not stored there.
    EXPECT_EQ(state.predictorOutput, nullptr);
}

TEST_F(TdtLoopTest, AllBlanksVisitEveryFrameAndTheNextCallStartsAtFrame25) {
    // The blanks carry duration index 0. The loop must still move one frame for each of them, or
    // it would stay on frame 0; that is why all 30 frames are expected once.
    std::vector<JointAnswer> blanks(30, JointAnswer{blank, 1.0f, 0});
    kinds.script->script(blanks);
    auto state = TdtDecoderState::make();
    auto h = decode(30, state);
    EXPECT_TRUE(h.ySequence.empty());
    std::vector<float> all(30);
    for (int t = 0; t < 30; ++t) all[t] = static_cast<float>(t);
    EXPECT_EQ(visited(), all);
    EXPECT_EQ(state.timeJump, 0);

    // Dropping the recorded calls makes the front entry below belong to the second decode, which
    // starts from the time jump of 0 left by the first.
    kinds.script->jointCalls.clear();
    auto second = decode(30, state);
    EXPECT_EQ(visited().front(), 25.0f);

    auto before = labels().size();
    state.timeJump = 0;
    auto third = decode(25, state);  // 25 effective frames: nothing to visit
    EXPECT_TRUE(third.ySequence.empty());
    EXPECT_EQ(state.timeJump, 0);
    // An unchanged label count means the decoder network was not run at all when the start frame
    // lies at the end of the window.
    EXPECT_EQ(labels().size(), before);
}

TEST_F(TdtLoopTest, StartFrameFromTheCarriedTimeJump) {
    struct Case {
        std::optional<std::int64_t> timeJump;
        std::int64_t adjustment;
        float firstFrame;
    };
    // The start is the time jump plus the adjustment, held at 0 or above: 4 + 1 gives 5, and -3 +
    // 1 = -2 gives 0. Without a time jump the adjustment alone counts. Frame 25 applies only when
    // a jump of 0 is present and the adjustment is also 0; with an adjustment of 1 the sum is used
    // again.
    const Case cases[] = {
        {std::nullopt, 0, 0}, {std::nullopt, 2, 2}, {-3, 1, 0}, {4, 1, 5}, {0, 0, 25}, {0, 1, 1}};
    for (const auto& c : cases) {
        kinds.script->jointCalls.clear();
        auto state = TdtDecoderState::make();
        state.timeJump = c.timeJump;
        decode(40, state, c.adjustment);
        EXPECT_EQ(visited().front(), c.firstFrame);
    }
}

TEST_F(TdtLoopTest, ConfidencesAreClampedAndDurationsMappedThroughTheBins) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    kinds.script->script({{1, nan, 1}, {2, 1.7f, 1}, {3, -0.3f, 4}, {4, 0.25f, 1}});
    auto state = TdtDecoderState::make();
    auto h = decode(20, state);
    EXPECT_EQ(h.ySequence, (std::vector<std::int64_t>{1, 2, 3, 4}));
    // NaN becomes 0, 1.7 is cut to 1 and -0.3 is raised to 0. The score below is the sum of these
    // clamped values, 0 + 1 + 0 + 0.25 = 1.25, so one NaN does not spoil it.
    EXPECT_EQ(h.tokenConfidences, (std::vector<float>{0.0f, 1.0f, 0.0f, 0.25f}));
    EXPECT_EQ(h.timestamps, (std::vector<std::int64_t>{0, 1, 2, 6}));  // index 4 advances 4
    EXPECT_FLOAT_EQ(h.score, 1.25f);
    EXPECT_TRUE(h.tokenDurations.empty());

    // The default table has five bins, indices 0 to 4, so 5 is the first index without a duration
    // and must raise an error.
    kinds.script->script({{1, 1.0f, 5}});
    auto fresh = TdtDecoderState::make();
    EXPECT_EQ(processingMessage([&] { decode(20, fresh); }), "Duration bin index out of range: 5");
}

TEST_F(TdtLoopTest, ATokenCarriedPastTheLastFrameIsNotEmitted) {
    // Blanks up to the last frame (9), then a token with duration 2 there.
    std::vector<JointAnswer> script(9, JointAnswer{blank, 1.0f, 1});
    // The token starts on frame 9 and would end at 9 + 2 = 11, past the effective length of 10. It
    // is dropped, but the overshoot is still handed on through the time jump.
    script.push_back({7, 0.9f, 2});
    kinds.script->script(script);
    auto state = TdtDecoderState::make();
    auto h = decode(10, state);
    EXPECT_TRUE(h.ySequence.empty());
    EXPECT_EQ(state.timeJump, 1);  // next 11 - effective length 10
}

TEST_F(TdtLoopTest, ZeroDurationsAndThePerFrameCap) {
    // A non-blank with duration 0 keeps the frame; a second one there moves on by one.
    kinds.script->script({{1, 1, 0}, {2, 1, 0}, {3, 1, 1}});
    auto state = TdtDecoderState::make();
    auto h = decode(10, state);
    EXPECT_EQ(h.timestamps, (std::vector<std::int64_t>{0, 0, 1}));

    // One symbol per frame: every emission moves one frame past its duration.
    tdt.maxSymbolsPerStep = 1;
    // With a limit of one, token 1 at frame 0 has duration 0 and moves on to frame 1. Token 2 adds
    // its duration of 1 and the extra frame, landing on 3, where token 3 is placed.
    kinds.script->script({{1, 1, 0}, {2, 1, 1}, {3, 1, 0}});
    auto second = TdtDecoderState::make();
    h = decode(10, second);
    EXPECT_EQ(h.timestamps, (std::vector<std::int64_t>{0, 1, 3}));
}

TEST_F(TdtLoopTest, TheTokenCapFollowsTheFramesOfTheWindow) {
    // Speech at a token a frame (12.5 a second) is decoded whole over a full window. The cap
    // counts per decoded frame: at one a frame, a decoder emitting twice a frame in place stops
    // after 188 tokens, short of the window's end.
    struct Case {
        const char* name;
        JointAnswer answer;
        std::int64_t tokensPerFrame;
        std::size_t emitted;
        bool stoppedEarly;
    };
    // In the first row the token on frame 187 would end at 188, the window's length, and is not
    // emitted, which leaves 187; the cap of 2 x 188 = 376 is never reached. In the second row 188
    // tokens at two a frame cover about 94 frames, so the time jump is negative.
    const Case cases[] = {
        {"a token every frame", {11, 1, 1}, 2, 187, false},
        {"two tokens a frame over a cap of one", {11, 1, 0}, 1, 188, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tdt.maxTokensPerFrame = c.tokensPerFrame;
        // 400 answers are more than either cap allows, so the script cannot be what ends the
        // decode.
        kinds.script->script(std::vector<JointAnswer>(400, c.answer));
        auto state = TdtDecoderState::make();
        auto h = decode(188, state);
        EXPECT_EQ(h.ySequence.size(), c.emitted);
        // This must be a fatal check because the next line dereferences the optional.
        ASSERT_TRUE(state.timeJump);
        EXPECT_EQ(*state.timeJump < 0, c.stoppedEarly);
    }
}

TEST_F(TdtLoopTest, TheLastWindowFlushesTheFinalFrames) {
    // The main loop sees blanks to the end; the flush asks frames t, last, length - 2 in turn.
    std::vector<JointAnswer> script(10, JointAnswer{blank, 1, 1});
    script.push_back({21, 0.5f, 1});
    script.push_back({22, 0.5f, 1});
    kinds.script->script(script);
    auto state = TdtDecoderState::make();
    // The ten scripted blanks use up frames 0 to 9, so tokens 21 and 22 are first seen by the
    // flush. Both are stamped with the last frame plus the offset, 9 + 100 = 109.
    auto h = decode(10, state, 0, true, 100);
    EXPECT_EQ(h.ySequence, (std::vector<std::int64_t>{21, 22}));
    EXPECT_EQ(h.timestamps, (std::vector<std::int64_t>{109, 109}));
    auto frames = visited();
    ASSERT_EQ(frames.size(), 10u + 7u);  // two tokens, then five blanks in a row
    EXPECT_EQ(std::vector<float>(frames.begin() + 10, frames.end()),
              (std::vector<float>{9, 9, 8, 9, 9, 8, 9}));
    // After the last window no position is carried, so the time jump is cleared rather than set to
    // 0, which would mean a start at frame 25.
    EXPECT_FALSE(state.timeJump);

    // Without blanks the flush stops after maxSymbolsPerStep iterations.
    kinds.script->jointCalls.clear();
    std::vector<JointAnswer> tokens(10, JointAnswer{blank, 1, 1});
    // Twelve tokens are offered and ten accepted, so it is the iteration limit that ends the flush
    // and not the end of the script.
    for (int i = 0; i < 12; ++i) tokens.push_back({30 + i, 1, 1});
    kinds.script->script(tokens);
    auto other = TdtDecoderState::make();
    h = decode(10, other, 0, true);
    EXPECT_EQ(h.ySequence.size(), 10u);
}

TEST_F(TdtLoopTest, BoundaryTokensDropTheCachedOutput) {
    for (std::int64_t token : {std::int64_t{7952}, std::int64_t{12}}) {
        kinds.script->script({{token, 1, 1}});
        auto state = TdtDecoderState::make();
        // A last token together with a cached output makes this a continued state, unlike the
        // fresh ones above.
        state.lastToken = 3;
        auto cached = MLMultiArray::make({1, 640, 1}, MLMultiArrayDataType::float32);
        state.predictorOutput = cached;
        decode(5, state);
        EXPECT_EQ(state.lastToken, token);
        // The output cached on entry is kept, unless the last token is a boundary token.
        EXPECT_EQ(state.predictorOutput, token == 7952 ? nullptr : cached);
    }
}

TEST_F(TdtLoopTest, AnEncoderShorterThanTheEffectiveLengthFailsAtTheFirstMissingFrame) {
    auto state = TdtDecoderState::make();
    TdtDecoderV3 v3(ASRConfig::defaultConfig());
    // The caller claims 20 frames but the array has 6. The view limits its count to 6 while the
    // loop still runs towards 20, so frames 0 to 5 decode and the request for frame 6 fails
    // instead of reading past the array.
    EXPECT_EQ(processingMessage([&] {
                  v3.decode(numberedFrames(6), 20, 20, *decoder, *joint, state, 0, false, 0);
              }),
              "Encoder frame index out of range: 6");
}
