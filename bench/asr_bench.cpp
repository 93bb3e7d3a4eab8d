// Speed of batch recognition around the models: the TDT decoding loop over every window of a
// ten-minute recording and the overlap merge of the windows' tokens. The models are in-code
// stand-ins that answer from the frame they are shown, so nearly all the time measured is the
// loop's own (frame copies, decoder-step preparation, buffers, bookkeeping) and the merge.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "Sonaro/ASR/ChunkProcessor.h"
#include "Sonaro/ASR/TDT/TdtDecoderV3.h"
#include "platform/ml/MLModel.h"

namespace {

using namespace sonaro;
using velto::platform::ml::MLFeatureDescription;
using velto::platform::ml::MLModelDescription;
using velto::platform::ml::MLModelEngine;
using velto::platform::ml::MLMultiArrayConstraint;
using velto::platform::ml::MLPredictionContext;

// What JointEngine answers when a frame has nothing to emit. Scripted tokens run from 1 to 500, so
// none can be mistaken for it.
constexpr std::int64_t blank = 8192;
// Ten minutes at 16 kHz, 9,600,000 samples. This is only a length: the windows are worked out from
// it and no audio is read.
constexpr std::int64_t totalSamples = 10 * 60 * 16000;
constexpr std::int64_t tokenEvery = 3;  // frames: about four tokens a second

// The token on a global frame of the scripted transcript (0: silence).
float scriptedToken(std::int64_t frame) {
    // Frame 4 gives 4 / 3 % 500 + 1 = 2, while frames 3 and 5 are silent. Ids wrap at frame 1501,
    // which gives 1 again, but neighbouring tokens always differ. JointEngine needs that, as it
    // drops a token equal to the current label.
    return frame % tokenEvery == 1 ? static_cast<float>(frame / tokenEvery % 500 + 1) : 0.0f;
}

MLFeatureDescription array(const std::string& name, MLMultiArrayDataType type, Shape shape) {
    return {name, MLFeatureType::multiArray, false, MLMultiArrayConstraint{std::move(shape), type}};
}

// Writes its label into element 0 of one reused output; the LSTM state stays in its backings.
class DecoderEngine final : public MLModelEngine {
public:
    void predict(MLPredictionContext& context) override {
        // The label is handed on as a float in element 0, where JointEngine reads it back to learn
        // what was emitted last.
        output_->data<float>()[0] =
            static_cast<float>(context.inputArray("targets")->data<std::int32_t>()[0]);
        context.setOutput("decoder", value_);
        // The state outputs are requested but not filled: the next answer depends on the label
        // alone.
        context.makeOutput("h_out", {2, 1, 640}, MLMultiArrayDataType::float32);
        context.makeOutput("c_out", {2, 1, 640}, MLMultiArrayDataType::float32);
    }

private:
    // Must stay declared before value_, whose initializer uses it; members are initialized in
    // declaration order.
    std::shared_ptr<MLMultiArray> output_ =
        MLMultiArray::make({1, 640, 1}, MLMultiArrayDataType::float32);
    std::shared_ptr<MLFeatureValue> value_ = MLFeatureValue::make(output_);
};

// The frame's token once (not again while it is the label), else a blank; one frame each.
class JointEngine final : public MLModelEngine {
public:
    void predict(MLPredictionContext& context) override {
        const float token = context.inputArray("encoder_step")->data<float>()[0];
        const float label = context.inputArray("decoder_step")->data<float>()[0];
        // With token 2 on the frame and label 1 this emits 2; once the label is 2 the same frame
        // gives a blank. Exact float comparison is fine here, as small whole numbers are
        // represented exactly.
        const bool emit = token > 0 && token != label;
        context.makeOutput("token_id", {1, 1, 1}, MLMultiArrayDataType::int32)
            ->data<std::int32_t>()[0] =
            emit ? static_cast<std::int32_t>(token) : static_cast<std::int32_t>(blank);
        context.makeOutput("token_prob", {1, 1, 1}, MLMultiArrayDataType::float32)
            ->data<float>()[0] = 0.9f;
        context.makeOutput("duration", {1, 1, 1}, MLMultiArrayDataType::int32)
            ->data<std::int32_t>()[0] = 1;
    }
};

// The scripted input and both models, built once and then shared read-only by the benchmarks. The
// order of the members matters: windows is computed from chunker, and the constructor body loops
// over windows.
struct Fixture {
    std::shared_ptr<MLModel> decoder, joint;
    ChunkProcessor chunker{nullptr, totalSamples};
    std::vector<ChunkProcessor::Window> windows = chunker.windows();
    std::vector<std::shared_ptr<MLMultiArray>> encoderOutputs;

    Fixture() {
        // The names, types and shapes declared here have to agree with those the engines use in
        // predict.
        MLModelDescription d;
        for (auto f : {array("targets", MLMultiArrayDataType::int32, {1, 1}),
                       array("target_length", MLMultiArrayDataType::int32, {1}),
                       array("h_in", MLMultiArrayDataType::float32, {2, 1, 640}),
                       array("c_in", MLMultiArrayDataType::float32, {2, 1, 640})})
            d.inputDescriptionsByName[f.name] = f;
        for (auto f : {array("decoder", MLMultiArrayDataType::float32, {1, 640, 1}),
                       array("h_out", MLMultiArrayDataType::float32, {2, 1, 640}),
                       array("c_out", MLMultiArrayDataType::float32, {2, 1, 640})})
            d.outputDescriptionsByName[f.name] = f;
        decoder = MLModel::make(d, std::make_unique<DecoderEngine>());

        MLModelDescription j;
        for (auto f : {array("encoder_step", MLMultiArrayDataType::float32, {1, 1024, 1}),
                       array("decoder_step", MLMultiArrayDataType::float32, {1, 640, 1})})
            j.inputDescriptionsByName[f.name] = f;
        for (auto f : {array("token_id", MLMultiArrayDataType::int32, {1, 1, 1}),
                       array("token_prob", MLMultiArrayDataType::float32, {1, 1, 1}),
                       array("duration", MLMultiArrayDataType::int32, {1, 1, 1})})
            j.outputDescriptionsByName[f.name] = f;
        joint = MLModel::make(j, std::make_unique<JointEngine>());

        // What the encoder gives for each window: 188 frames of 1024 features, the scripted
        // token in feature 0.
        for (const auto& w : windows) {
            // Features come before frames in the shape, so element (0, f, t) lies at f * 188 + t
            // and the first 188 floats are feature 0 over time. Tokens are looked up by global
            // frame, so two windows that overlap show the same token at the same moment, which
            // gives the merge matching tokens to join.
            auto frames = MLMultiArray::make({1, 1024, 188}, MLMultiArrayDataType::float32);
            float* data = frames->data<float>();
            for (std::int64_t t = 0; t < 188; ++t) data[t] = scriptedToken(w.globalFrameOffset + t);
            encoderOutputs.push_back(frames);
        }
    }

    // Every window in order on one state, as the chunker runs them.
    std::vector<std::vector<TimedToken>> decodeAll() const {
        // A fresh decoder and state per call make every benchmark iteration do the same work.
        TdtDecoderV3 v3(ASRConfig::defaultConfig());
        auto state = TdtDecoderState::make();
        std::vector<std::vector<TimedToken>> out;
        // The state is carried from one window to the next, so the windows can't be reordered or
        // decoded in parallel.
        for (std::size_t i = 0; i < windows.size(); ++i) {
            const auto& w = windows[i];
            auto h = v3.decode(encoderOutputs[i], w.audioFrames, w.audioFrames, *decoder, *joint,
                               state, w.frameAdjustment, w.isLast, w.globalFrameOffset);
            std::vector<TimedToken> tokens;
            // The hypothesis keeps ids, timestamps and confidences in parallel vectors; index k
            // must be valid in all three.
            for (std::size_t k = 0; k < h.ySequence.size(); ++k)
                tokens.push_back({h.ySequence[k], h.timestamps[k], h.tokenConfidences[k]});
            out.push_back(std::move(tokens));
        }
        return out;
    }

    // Folds the lists from left to right, each merged into the result so far, so they must be in
    // window order and there must be at least one. The first list is copied, which leaves the
    // input intact for the next iteration.
    std::vector<TimedToken> merge(const std::vector<std::vector<TimedToken>>& lists) const {
        auto merged = lists.front();
        for (std::size_t i = 1; i < lists.size(); ++i)
            merged = chunker.mergeOverlapping(merged, lists[i]);
        return merged;
    }
};

// Built on the first call. The benchmarks call it before their timing loops, so construction is
// not measured.
const Fixture& fixture() {
    static const Fixture f;
    return f;
}

// Counts before merging, so a token decoded in two overlapping windows counts twice.
std::size_t countTokens(const std::vector<std::vector<TimedToken>>& lists) {
    std::size_t n = 0;
    for (const auto& l : lists) n += l.size();
    return n;
}

void BM_TdtDecodingLoopTenMinutes(benchmark::State& state) {
    const auto& f = fixture();
    std::size_t tokens = 0;
    for (auto _ : state) {
        auto lists = f.decodeAll();
        tokens = countTokens(lists);
        benchmark::DoNotOptimize(lists);
    }
    state.counters["windows"] = static_cast<double>(f.windows.size());
    state.counters["tokens"] = static_cast<double>(tokens);
    // The count is per iteration; this flag multiplies it by the number of iterations before
    // dividing by the time. 2000 tokens in 10 ms would show as 200,000 per second.
    state.counters["tokens_per_second"] = benchmark::Counter(
        static_cast<double>(tokens), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TdtDecodingLoopTenMinutes)->Unit(benchmark::kMillisecond);

void BM_OverlapMergeTenMinutes(benchmark::State& state) {
    const auto& f = fixture();
    // Decoded once outside the timed loop, so only the merge is measured.
    const auto lists = f.decodeAll();
    std::size_t merged = 0;
    for (auto _ : state) {
        auto out = f.merge(lists);
        merged = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.counters["tokens_in"] = static_cast<double>(countTokens(lists));
    state.counters["tokens_out"] = static_cast<double>(merged);
    // The rate is over tokens going in, duplicates from the overlaps included.
    state.counters["tokens_per_second"] = benchmark::Counter(
        static_cast<double>(countTokens(lists)), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_OverlapMergeTenMinutes)->Unit(benchmark::kMillisecond);

void BM_DecodeAndMergeTenMinutes(benchmark::State& state) {
    const auto& f = fixture();
    std::size_t merged = 0;
    for (auto _ : state) {
        // Decoding and merging are both timed here, including the building and freeing of the
        // token lists.
        auto out = f.merge(f.decodeAll());
        merged = out.size();
        benchmark::DoNotOptimize(out);
    }
    // Unlike the other two rates, this one counts tokens left after the merge, so the figures are
    // not directly comparable.
    state.counters["tokens_per_second"] = benchmark::Counter(
        static_cast<double>(merged), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DecodeAndMergeTenMinutes)->Unit(benchmark::kMillisecond);

}  // namespace
