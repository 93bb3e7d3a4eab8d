/*
 * Builds test audio with known speakers, and the fake models that read those speakers back out, so
 * a test can work out the expected result by hand. On the streaming side, windowAudio writes
 * labelled samples, and both fakes decode them at the positions frameCenter gives; encoder,
 * decoders and position formula must therefore change together. On the tone side, toneConversation
 * makes the audio, and FakeSortformerKind thresholds the mel rows derived from it. Each fake has
 * two halves joined by a kind name: a bundle on disk from a write function, and a registered
 * factory that builds the kind from that bundle's parameters. The kinds keep nothing between
 * predictions except their construction parameters.
 */
#pragma once

// Stand-ins for the streaming diarizers' models, as model kinds of the manifest backend.
//
// Streaming diarizer: audio carries its own labels. A segmentation frame's middle sample v
// encodes the powerset class as floor(10 v) and a voice as floor(100 v) mod 10, so
// frameValue(cls, voice) = 0.1 cls + 0.01 voice + 0.005. The segmentation kind answers the class
// of each frame; the embedding kind answers voiceEmbedding(voice) of the voice most frequent in
// the masked frames (scaled to norm 10), or zeros for an empty mask.
//
// Sortformer: the main model kind predicts speaker s active (0.95, else 0.02) in a model frame
// when the frame's mel energy is high in band group s (32 mel bands per group; tones of 300,
// 1000, 2500 and 5000 Hz fall in groups 0 to 3). A frame's embedding is the mean of its mel
// frames in the first 128 values, and cache and FIFO rows are predicted by the same rule.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Sonaro/Diarizer/Sortformer/SortformerConfig.h"
#include "Sonaro/Shared/ML/MLTypes.h"
#include "tests/Sonaro/ModelKindTestSupport.h"

namespace sonaro::testing {

using namespace kindtest;

// 160000 samples over 589 frames is about 271.65 samples per frame. The ratio is not whole, so
// frame positions are computed from the frame index and not by adding up a fixed hop.
inline constexpr std::int64_t streamFrames = 589;
inline constexpr std::int64_t streamWindow = 160000;

// The extra 0.005 puts the value in the middle of its hundredth, so float rounding cannot tip
// either floor into a neighbour. Class 3 with voice 7 gives 0.375: floor(3.75) is 3, and
// floor(37.5) mod 10 is 7. Both arguments must lie in 0 to 9 to survive the round trip.
inline float frameValue(int cls, int voice) {
    return 0.1f * static_cast<float>(cls) + 0.01f * static_cast<float>(voice) + 0.005f;
}
inline int classOf(float v) { return std::clamp(static_cast<int>(std::floor(v * 10.0f)), 0, 9); }
// Expects a non-negative sample, because the result is used as an index into the vote table.
inline int voiceOf(float v) { return static_cast<int>(std::floor(v * 100.0f)) % 10; }

// A fixed direction per voice: far apart for different voices (cosine distance about 1).
inline std::vector<float> voiceEmbedding(int voice, float norm = 10.0f) {
    // The seed depends on the voice alone, so each call for a voice returns the same direction and
    // a test can compare against a fresh call. The standard leaves the algorithm of
    // normal_distribution to the library, so exact values may differ between toolchains and should
    // not be hard-coded.
    std::mt19937 rng(static_cast<unsigned>(1000 + voice));
    std::normal_distribution<float> normal;
    std::vector<float> v(256);
    float squares = 0;
    for (auto& x : v) {
        x = normal(rng);
        squares += x * x;
    }
    for (auto& x : v) x *= norm / std::sqrt(squares);
    return v;
}

// The middle sample of segmentation frame f of a window.
inline std::int64_t frameCenter(std::int64_t f, std::int64_t window = streamWindow,
                                std::int64_t frames = streamFrames) {
    // The centre (f + 0.5) * window / frames in integers, multiplied before dividing so that only
    // the final result is rounded down. With the defaults, frame 0 gives sample 135 and frame 588
    // gives 159864, both inside the window.
    return ((2 * f + 1) * window) / (2 * frames);
}

// A 10 s window whose frames [first, last) carry (cls, voice); other frames are class 0.
struct FrameRun {
    std::int64_t first;
    std::int64_t last;
    int cls;
    int voice;
};
inline std::vector<float> windowAudio(const std::vector<FrameRun>& runs,
                                      std::int64_t window = streamWindow,
                                      std::int64_t frames = streamFrames) {
    // Background samples decode as class 0 and voice 0, so a mask that covers frames outside the
    // runs adds votes for voice 0.
    std::vector<float> audio(static_cast<std::size_t>(window), frameValue(0, 0));
    for (const auto& run : runs) {
        // Frames [10, 20) fill samples 2716 to 5432. The centres of frames 10 and 19 are 2852 and
        // 5297, inside the run, while frame 20 has its centre at 5568, outside. The + 1 makes up
        // for rounding down, and min keeps a run that ends at the last frame within the buffer.
        // Where runs overlap, the later one in the list wins.
        const auto begin = run.first * window / frames;
        const auto end = std::min(window, run.last * window / frames + 1);
        std::fill(audio.begin() + begin, audio.begin() + end, frameValue(run.cls, run.voice));
    }
    return audio;
}

class FakeStreamSegmentationKind : public ModelKind {
public:
    // The frame count comes from the bundle, so tests can use other output lengths than the
    // default.
    explicit FakeStreamSegmentationKind(std::int64_t frames) : frames_(frames) {}
    void predict(MLPredictionContext& context) override {
        auto audio = context.inputArray("audio");
        const auto W = audio->shape().back();
        auto out = context.makeOutput("segments", {1, frames_, 7}, MLMultiArrayDataType::float32);
        float* y = out->data<float>();
        for (std::int64_t f = 0; f < frames_; ++f) {
            // classOf can return up to 9 but the output has seven classes, so 7 to 9 fold into
            // class 6. The winning class scores 10 and the others 0, which leaves a clear argmax.
            const int cls = std::min(classOf(static_cast<float>(audio->value(frameCenter(f, W, frames_)))), 6);
            for (int k = 0; k < 7; ++k) y[f * 7 + k] = k == cls ? 10.0f : 0.0f;
        }
    }

private:
    std::int64_t frames_;
};

// Reads only row 0 of the waveform and mask batches and fills only row 0 of the output. It takes
// the frame count from the mask's shape, so it needs no bundle parameter.
class FakeStreamEmbeddingKind : public ModelKind {
public:
    void predict(MLPredictionContext& context) override {
        auto waveform = context.inputArray("waveform");
        auto mask = context.inputArray("mask");
        const auto W = waveform->shape()[1], F = mask->shape()[1];
        std::array<int, 10> votes{};
        // Each unmasked frame casts one vote, read at the same centre sample that the segmentation
        // kind uses.
        for (std::int64_t f = 0; f < F; ++f)
            if (mask->value({0, f}) > 0)
                ++votes[static_cast<std::size_t>(voiceOf(static_cast<float>(waveform->value({0, frameCenter(f, W, F)}))))];
        auto out = context.makeOutput("embedding", {3, 256}, MLMultiArrayDataType::float32);
        // max_element returns the first maximum, so a tie goes to the lowest voice number: three
        // votes each for voices 2 and 5 give voice 2.
        const auto best = std::max_element(votes.begin(), votes.end());
        if (*best == 0) return;  // zero-filled
        const auto e = voiceEmbedding(static_cast<int>(best - votes.begin()));
        std::copy(e.begin(), e.end(), out->data<float>());
    }
};

// The kind names here must match those passed to ModelBundleWriter in the two bundle writers
// below.
struct FakeStreamingKinds {
    ScopedModelKind segmentation{"fake-stream-segmentation", [](const ModelBundle& b) {
                                     return std::make_unique<FakeStreamSegmentationKind>(
                                         b.integerParameter("frames"));
                                 }};
    ScopedModelKind embedding{"fake-stream-embedding", [](const ModelBundle&) {
                                  return std::make_unique<FakeStreamEmbeddingKind>();
                              }};
};

// The frame count is written twice, as the parameter that sizes the kind's output and as the
// declared output shape; the two must agree.
inline void writeStreamSegmentationBundle(const std::filesystem::path& bundle,
                                          std::int64_t frames = streamFrames) {
    ModelBundleWriter("fake-stream-segmentation")
        .parameter("frames", frames)
        .input("audio", MLMultiArrayDataType::float32, {1, 1, streamWindow})
        .output("segments", MLMultiArrayDataType::float32, {1, frames, 7})
        .write(bundle);
}
// Here frames is the mask width. It should equal the segmentation bundle's frame count when masks
// are made from segmentation output.
inline void writeStreamEmbeddingBundle(const std::filesystem::path& bundle,
                                       std::int64_t frames = streamFrames) {
    ModelBundleWriter("fake-stream-embedding")
        .input("waveform", MLMultiArrayDataType::float32, {3, streamWindow})
        .input("mask", MLMultiArrayDataType::float32, {3, frames})
        .output("embedding", MLMultiArrayDataType::float32, {3, 256})
        .write(bundle);
}
// The diarizer repository's two bundles in `repositoryFolder`.
inline void writeStreamingDiarizerModels(const std::filesystem::path& repositoryFolder) {
    // Both bundles take the default frame count, which keeps segmentation frames and mask columns
    // aligned one to one.
    writeStreamSegmentationBundle(repositoryFolder / "pyannote_segmentation.mlmodelc");
    writeStreamEmbeddingBundle(repositoryFolder / "wespeaker_v2.mlmodelc");
}

// ---- Sortformer ----

inline constexpr std::array<double, 4> speakerTones = {300.0, 1000.0, 2500.0, 5000.0};

// Mono 16 kHz audio: per turn, the tone of a speaker (-1: silence) for some seconds.
struct ToneTurn {
    // Any negative value means silence; otherwise it indexes speakerTones and must be below 4.
    int speaker;
    double seconds;
};
inline std::vector<float> toneConversation(const std::vector<ToneTurn>& turns) {
    std::vector<float> out;
    for (const auto& turn : turns) {
        const auto n = static_cast<std::size_t>(turn.seconds * 16000);
        for (std::size_t i = 0; i < n; ++i) {
            // Time runs from the start of the whole conversation and not of the turn, so a
            // speaker's tone keeps one phase reference across all turns.
            const double t = static_cast<double>(out.size()) / 16000.0;
            out.push_back(turn.speaker < 0 ? 0.0f
                                           : 0.5f * static_cast<float>(std::sin(
                                                        2 * M_PI * speakerTones[static_cast<std::size_t>(turn.speaker)] * t)));
        }
    }
    return out;
}

class FakeSortformerKind : public ModelKind {
public:
    FakeSortformerKind(std::int64_t subsampling, std::int64_t dims, std::int64_t speakers,
                       bool omitLengths = false)
        : sub_(subsampling), dims_(dims), speakers_(speakers), omitLengths_(omitLengths) {}

    // Speaker activity of a 128-value mel (or embedding) row.
    std::vector<float> activity(const float* row) const {
        std::vector<float> p(static_cast<std::size_t>(speakers_), 0.02f);
        for (std::int64_t s = 0; s < speakers_ && s < 4; ++s) {
            float best = -100;
            for (int b = 0; b < 32; ++b) best = std::max(best, row[s * 32 + b]);
            if (best > -2.0f) p[static_cast<std::size_t>(s)] = 0.95f;
        }
        return p;
    }

    void predict(MLPredictionContext& context) override {
        const auto chunk = context.inputArray("chunk");
        const auto chunkFrames = chunk->shape()[1], mel = chunk->shape()[2];
        const auto chunkLength = static_cast<std::int64_t>(context.inputArray("chunk_lengths")->value(0));
        const auto cache = context.inputArray("spkcache")->toFloatVector();
        const auto fifo = context.inputArray("fifo")->toFloatVector();
        const auto cacheLength = static_cast<std::int64_t>(context.inputArray("spkcache_lengths")->value(0));
        const auto fifoLength = static_cast<std::int64_t>(context.inputArray("fifo_lengths")->value(0));
        const auto cacheCapacity = context.inputArray("spkcache")->shape()[1];
        const auto fifoCapacity = context.inputArray("fifo")->shape()[1];
        const auto melValues = chunk->toFloatVector();

        const auto outFrames = chunkFrames / sub_;
        // Rounds up so that a partly filled last group still yields a frame: 10 mel frames with a
        // subsampling of 8 give 17 / 8 = 2. chunkLength must not exceed outFrames * sub_, or the
        // writes below would run past the embedding output.
        const auto validFrames = (chunkLength + sub_ - 1) / sub_;
        auto embs = context.makeOutput("chunk_pre_encoder_embs_out", {1, outFrames, dims_},
                                       MLMultiArrayDataType::float32);
        float* e = embs->data<float>();
        // The loop below accumulates with +=, so it has to start from zero. Dimensions beyond the
        // mel count also keep this zero.
        std::fill(e, e + outFrames * dims_, 0.0f);
        for (std::int64_t j = 0; j < validFrames; ++j)
            for (std::int64_t k = 0; k < sub_; ++k) {
                const auto m = j * sub_ + k;
                if (m >= chunkLength) break;
                for (std::int64_t b = 0; b < mel && b < dims_; ++b)
                    e[j * dims_ + b] += melValues[static_cast<std::size_t>(m * mel + b)] / static_cast<float>(sub_);
            }
        // When lengths are omitted the output is never created, even though the bundle still
        // declares it, which lets a test exercise a caller without that value.
        if (!omitLengths_) {
            auto lengths = context.makeOutput("chunk_pre_encoder_lengths_out", {1}, MLMultiArrayDataType::int32);
            lengths->data<std::int32_t>()[0] = static_cast<std::int32_t>(validFrames);
        }

        // The output is sized by capacity, but its rows are packed by actual length: cache, then
        // FIFO, then chunk, with no gaps. With capacities 4 and 4, two chunk frames and lengths 2,
        // 1 and 2, the cache takes rows 0 and 1, the FIFO row 2, the chunk rows 3 and 4, and rows
        // 5 to 9 stay zero. Chunk predictions thus start at cacheLength + fifoLength.
        const auto total = cacheCapacity + fifoCapacity + outFrames;
        auto preds = context.makeOutput("speaker_preds", {1, total, speakers_}, MLMultiArrayDataType::float32);
        float* p = preds->data<float>();
        std::fill(p, p + total * speakers_, 0.0f);
        std::int64_t row = 0;
        auto put = [&](const float* embedding) {
            const auto a = activity(embedding);
            std::copy(a.begin(), a.end(), p + row * speakers_);
            ++row;
        };
        // The order of these three loops fixes the row layout, since put appends at a shared row
        // counter. Stepping by dims_ requires cache and FIFO rows to be exactly dims_ wide.
        for (std::int64_t i = 0; i < cacheLength; ++i) put(cache.data() + i * dims_);
        for (std::int64_t i = 0; i < fifoLength; ++i) put(fifo.data() + i * dims_);
        for (std::int64_t j = 0; j < validFrames; ++j) put(e + j * dims_);
    }

private:
    std::int64_t sub_, dims_, speakers_;
    bool omitLengths_;
};

// omitLengths falls back to 0, and writeSortformerBundle does not set it, so bundles from that
// writer report their lengths.
struct FakeSortformerKindRegistration {
    ScopedModelKind kind{"fake-sortformer", [](const ModelBundle& b) {
                             return std::make_unique<FakeSortformerKind>(
                                 b.integerParameter("subsampling"), b.integerParameter("dims"),
                                 b.integerParameter("speakers"),
                                 b.integerParameter("omitLengths", 0) != 0);
                         }};
};

// The declared shapes repeat the kind's own arithmetic: the prediction rows are cache plus FIFO
// capacity plus chunk mel frames divided by the subsampling factor. A change to the output sizes
// in predict has to be made here too.
inline void writeSortformerBundle(const std::filesystem::path& bundle,
                                  const SortformerConfig& config = SortformerConfig::defaultConfig()) {
    ModelBundleWriter("fake-sortformer")
        .parameter("subsampling", config.subsamplingFactor)
        .parameter("dims", config.preEncoderDims)
        .parameter("speakers", config.numSpeakers)
        .input("chunk", MLMultiArrayDataType::float32, {1, config.chunkMelFrames(), config.melFeatures})
        .input("chunk_lengths", MLMultiArrayDataType::int32, {1})
        .input("spkcache", MLMultiArrayDataType::float32, {1, config.spkcacheLen, config.preEncoderDims})
        .input("spkcache_lengths", MLMultiArrayDataType::int32, {1})
        .input("fifo", MLMultiArrayDataType::float32, {1, config.fifoLen, config.preEncoderDims})
        .input("fifo_lengths", MLMultiArrayDataType::int32, {1})
        .output("speaker_preds", MLMultiArrayDataType::float32,
                {1, config.spkcacheLen + config.fifoLen + config.chunkMelFrames() / config.subsamplingFactor,
                 config.numSpeakers})
        .output("chunk_pre_encoder_embs_out", MLMultiArrayDataType::float32,
                {1, config.chunkMelFrames() / config.subsamplingFactor, config.preEncoderDims})
        .output("chunk_pre_encoder_lengths_out", MLMultiArrayDataType::int32, {1})
        .write(bundle);
}

}  // namespace sonaro::testing
