#pragma once

// Stand-ins for the offline diarizer's four models, as model kinds of the manifest backend:
// the segmentation kind tells speakers apart by how often the signal crosses zero (a low voice
// is local speaker 0, a high one local speaker 1, quiet frames are non-speech); the filter-bank
// kind gives per frame a (low, high) voice indicator; the embedding kind pools those with the
// frame weights; PLDA is the built-in linear kind keeping the first 128 values. Cheap enough
// to diarize long recordings.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Sonaro/Diarizer/Offline/OfflineDiarizerManager.h"
#include "Sonaro/Shared/ML/MLTypes.h"
#include "devserver/DiarizerBundles.h"
#include "tests/Sonaro/ModelKindTestSupport.h"

namespace sonaro::testing {

using namespace kindtest;

struct FakeVoiceFeatures {
    static constexpr float quietLevel = 0.01f;
    static constexpr float crossingRate = 0.1f;

    // Mean magnitude and zero-crossing rate of samples [begin, end).
    static void measure(const float* x, std::int64_t begin, std::int64_t end, float& level,
                        float& rate) {
        double sum = 0;
        std::int64_t crossings = 0;
        for (std::int64_t i = begin; i < end; ++i) {
            sum += std::abs(x[i]);
            if (i > begin && ((x[i] >= 0) != (x[i - 1] >= 0))) ++crossings;
        }
        const auto n = static_cast<double>(std::max<std::int64_t>(end - begin, 1));
        level = static_cast<float>(sum / n);
        rate = static_cast<float>(static_cast<double>(crossings) / n);
    }
};

// Predictions the fake segmentation and embedding kinds have made since the last reset, and a
// hook run after each one on the predicting thread (set it before a run starts, clear it after
// the run has ended).
struct FakePredictions {
    static inline std::atomic<int> segmentation{0};
    static inline std::atomic<int> embedding{0};
    static inline std::function<void(std::string_view kind, int count)> after;
    static void reset() {
        segmentation = 0;
        embedding = 0;
        after = nullptr;
    }
    static void count(std::atomic<int>& counter, std::string_view kind) {
        const int n = ++counter;
        if (after) after(kind, n);
    }
};

class FakeSegmentationKind : public ModelKind {
public:
    FakeSegmentationKind(std::int64_t frames, std::int64_t failAfter)
        : frames_(frames), failAfter_(failAfter) {}
    void predict(MLPredictionContext& context) override {
        if (failAfter_ >= 0 && calls_++ >= failAfter_)
            throw velto::platform::ml::MLModelError(
                velto::platform::ml::MLModelError::Kind::predictionFailed,
                "The segmentation network fell over");
        auto audio = context.inputArray("audio");
        const auto K = audio->shape()[0], W = audio->shape()[2];
        const auto x = audio->toFloatVector();
        auto out = context.makeOutput("segments", {K, frames_, 8}, MLMultiArrayDataType::float32);
        float* y = out->data<float>();
        for (std::int64_t i = 0; i < K; ++i)
            for (std::int64_t f = 0; f < frames_; ++f) {
                float level, rate;
                FakeVoiceFeatures::measure(x.data() + i * W, f * W / frames_, (f + 1) * W / frames_,
                                           level, rate);
                const int winner = level < FakeVoiceFeatures::quietLevel    ? 0
                                   : rate < FakeVoiceFeatures::crossingRate ? 1
                                                                            : 2;
                for (int k = 0; k < 8; ++k)
                    y[(i * frames_ + f) * 8 + k] =
                        k == winner ? 200.0f : 0.0f;  // certain: exactly 0 or 1 per speaker
            }
        FakePredictions::count(FakePredictions::segmentation, "segmentation");
    }

private:
    std::int64_t frames_;
    std::int64_t failAfter_;
    std::int64_t calls_ = 0;
};

class FakeFbankKind : public ModelKind {
public:
    explicit FakeFbankKind(std::int64_t frames) : frames_(frames) {}
    void predict(MLPredictionContext& context) override {
        auto audio = context.inputArray("audio");
        const auto W = audio->shape().back();
        const auto x = audio->toFloatVector();
        auto out =
            context.makeOutput("fbank_features", {1, frames_, 2}, MLMultiArrayDataType::float32);
        float* y = out->data<float>();
        for (std::int64_t f = 0; f < frames_; ++f) {
            float level, rate;
            FakeVoiceFeatures::measure(x.data(), f * W / frames_, (f + 1) * W / frames_, level,
                                       rate);
            const bool voiced = level >= FakeVoiceFeatures::quietLevel;
            y[2 * f] = voiced && rate < FakeVoiceFeatures::crossingRate ? 1.0f : 0.0f;
            y[2 * f + 1] = voiced && rate >= FakeVoiceFeatures::crossingRate ? 1.0f : 0.0f;
        }
    }

private:
    std::int64_t frames_;
};

class FakeEmbeddingKind : public ModelKind {
public:
    explicit FakeEmbeddingKind(bool fails) : fails_(fails) {}
    void predict(MLPredictionContext& context) override {
        if (fails_)
            throw velto::platform::ml::MLModelError(
                velto::platform::ml::MLModelError::Kind::predictionFailed,
                "The embedding network fell over");
        const auto features = context.inputArray("fbank_features")->toFloatVector();
        const auto weights = context.inputArray("weights")->toFloatVector();
        auto out = context.makeOutput("embedding", {1, 256}, MLMultiArrayDataType::float32);
        float* y = out->data<float>();
        for (std::size_t t = 0; t < weights.size() && 2 * t + 1 < features.size(); ++t) {
            y[0] += weights[t] * features[2 * t];
            y[1] += weights[t] * features[2 * t + 1];
        }
        FakePredictions::count(FakePredictions::embedding, "embedding");
    }

private:
    bool fails_;
};

// Registers the three kinds for the life of the value.
struct FakeDiarizerKinds {
    ScopedModelKind segmentation{"fake-offline-segmentation", [](const ModelBundle& b) {
                                     return std::make_unique<FakeSegmentationKind>(
                                         b.integerParameter("frames"),
                                         b.integerParameter("failAfter", -1));
                                 }};
    ScopedModelKind fbank{"fake-offline-fbank", [](const ModelBundle& b) {
                              return std::make_unique<FakeFbankKind>(b.integerParameter("frames"));
                          }};
    ScopedModelKind embedding{
        "fake-offline-embedding", [](const ModelBundle& b) {
            return std::make_unique<FakeEmbeddingKind>(b.integerParameter("fails", 0) != 0);
        }};
};

using velto::testing::mil::writePldaParameters;

// Scripted failures of the fake models.
struct FakeFailures {
    std::int64_t segmentationFailAfter = -1;  // predictions that succeed before the rest fail
    bool embeddingFails = false;
};

// A complete local copy of the diarizer repository under `modelsDirectory`, for windows of
// `windowSamples` samples.
inline void writeFakeDiarizerModels(const std::filesystem::path& modelsDirectory,
                                    FakeFailures failures = {}, std::int64_t windowSamples = 160000,
                                    std::int64_t frames = 589) {
    const auto repo = modelsDirectory / "speaker-diarization-coreml";
    ModelBundleWriter("fake-offline-segmentation")
        .parameter("frames", frames)
        .parameter("failAfter", failures.segmentationFailAfter)
        .input("audio", MLMultiArrayDataType::float32, {-1, 1, windowSamples})
        .output("segments", MLMultiArrayDataType::float32, {-1, frames, 8})
        .write(repo / "Segmentation.mlmodelc");
    ModelBundleWriter("fake-offline-fbank")
        .parameter("frames", frames)
        .input("audio", MLMultiArrayDataType::float32, {1, windowSamples})
        .output("fbank_features", MLMultiArrayDataType::float32, {1, frames, 2})
        .write(repo / "FBank.mlmodelc");
    ModelBundleWriter("fake-offline-embedding")
        .parameter("fails", failures.embeddingFails ? 1 : 0)
        .input("fbank_features", MLMultiArrayDataType::float32, {1, frames, 2})
        .input("weights", MLMultiArrayDataType::float32, {1, frames})
        .output("embedding", MLMultiArrayDataType::float32, {1, 256})
        .write(repo / "Embedding.mlmodelc");
    std::vector<float> projection(128 * 256, 0.0f);
    for (std::size_t i = 0; i < 128; ++i) projection[i * 256 + i] = 1.0f;
    ModelBundleWriter("linear")
        .parameter("input", "embeddings")
        .parameter("output", "rho")
        .input("embeddings", MLMultiArrayDataType::float32, {-1, 256})
        .output("rho", MLMultiArrayDataType::float32, {-1, 128})
        .weight("weight", projection, {128, 256})
        .write(repo / "PldaRho.mlmodelc");
    writePldaParameters(repo / "plda-parameters.json", std::vector<float>(128, 1.0f));
}

// A manager whose models are the fake ones written to `modelsDirectory`, prepared.
inline std::shared_ptr<OfflineDiarizerManager> preparedFakeDiarizer(
    const std::filesystem::path& modelsDirectory) {
    auto manager = std::make_shared<OfflineDiarizerManager>();
    manager->prepareModels(modelsDirectory);
    return manager;
}

// Mono speech stand-in: a low voice (150 Hz), a high voice (2500 Hz) or silence, per turn.
struct Turn {
    int voice;  // 0 silence, 1 low, 2 high
    double seconds;
};
// `count` turns of `seconds` each, the low voice first, then the two in turn.
inline std::vector<Turn> alternatingVoices(int count, double seconds) {
    std::vector<Turn> turns;
    for (int i = 0; i < count; ++i) turns.push_back({1 + i % 2, seconds});
    return turns;
}

inline std::vector<float> conversation(const std::vector<Turn>& turns, int sampleRate = 16000) {
    std::vector<float> out;
    for (const auto& turn : turns) {
        const auto n = static_cast<std::size_t>(turn.seconds * sampleRate);
        const double frequency = turn.voice == 1 ? 150.0 : 2500.0;
        for (std::size_t i = 0; i < n; ++i)
            out.push_back(turn.voice == 0
                              ? 0.0f
                              : 0.5f * static_cast<float>(std::sin(2 * M_PI * frequency *
                                                                   static_cast<double>(out.size()) /
                                                                   sampleRate)));
    }
    return out;
}

}  // namespace sonaro::testing
