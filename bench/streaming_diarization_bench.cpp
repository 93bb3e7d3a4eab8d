// Streaming speaker diarization: one hour of audio through the chunked diarizer and through the
// Sortformer streaming path with instant stand-ins for the models (what remains is the
// subsystem's own work per second of audio: buffers, features, decoding, the speaker database,
// segments, state updates and the timeline), and the speaker database at 1,000 speakers. The
// offline diarizer's figures for the same hour are BM_PipelineHour of diarization_bench.cpp.
#include <benchmark/benchmark.h>

#include <random>

#include "Sonaro/Diarizer/Sortformer/SortformerDiarizer.h"
#include "Sonaro/Diarizer/Streaming/DiarizerManager.h"
#include "runtime/Logger.h"

namespace {

using namespace sonaro;
using velto::platform::ml::MLFeatureDescription;
using velto::platform::ml::MLModelDescription;
using velto::platform::ml::MLModelEngine;
using velto::platform::ml::MLMultiArrayConstraint;
using velto::platform::ml::MLPredictionContext;

// Drives two diarizers over the same hour of noise, and a speaker database over random voices.
// Fake engines answer each prediction with an array prepared in advance, under output names that
// the model descriptions repeat. The hour is generated once and shared, while each pass over it
// builds a new diarizer with new models, so no speakers or call counts carry over. The database
// benchmarks fill their fixture before the loop instead, and the assigning one keeps changing it
// as it runs.
constexpr std::int64_t hourSamples = 3600LL * 16000;

MLFeatureDescription array(const std::string& name, MLMultiArrayDataType type, Shape shape) {
    return {name, MLFeatureType::multiArray, false, MLMultiArrayConstraint{std::move(shape), type}};
}

// Files each description under its own name, so two inputs or two outputs with the same name would
// leave only the later one. The engine moves into the model, so a caller cannot share one engine
// between models.
std::shared_ptr<MLModel> makeModel(std::vector<MLFeatureDescription> inputs,
                                   std::vector<MLFeatureDescription> outputs,
                                   std::unique_ptr<MLModelEngine> engine) {
    MLModelDescription d;
    for (auto& f : inputs) d.inputDescriptionsByName[f.name] = f;
    for (auto& f : outputs) d.outputDescriptionsByName[f.name] = f;
    return MLModel::make(d, std::move(engine));
}

// Independent normal draws favour no direction, so the normalised vectors spread evenly over the
// sphere. In 256 dimensions the cosine of two of them stays near 0, with a spread of about 1/16,
// which makes them act as distinct voices. Each call advances the caller's generator, so
// successive voices differ while the seed fixes the whole series.
std::vector<float> unitVector(std::mt19937& rng, std::size_t n = 256) {
    std::normal_distribution<float> normal;
    std::vector<float> v(n);
    for (auto& x : v) x = normal(rng);
    return l2Normalized(v);
}

// Hands out one of a few prepared outputs, in turn: no work besides the lookup.
class CyclingEngine : public MLModelEngine {
public:
    // The period is the number of calls in a row that get the same output. It must be above zero
    // and the list must not be empty, since predict divides by the one and takes the remainder by
    // the other.
    CyclingEngine(std::string name, std::vector<std::shared_ptr<MLMultiArray>> outputs, int period = 1)
        : name_(std::move(name)), outputs_(std::move(outputs)), period_(period) {}
    void predict(MLPredictionContext& context) override {
        // With 8 outputs and a period of 1, calls 0 to 7 take each output once and call 8 starts
        // again at the first; a period of 2 would give calls 0 and 1 the first output and calls 2
        // and 3 the second.
        const auto& out = outputs_[(calls_++ / static_cast<std::size_t>(period_)) % outputs_.size()];
        context.setOutput(name_, MLFeatureValue::make(out));
    }

private:
    std::string name_;
    std::vector<std::shared_ptr<MLMultiArray>> outputs_;
    int period_;
    std::size_t calls_ = 0;
};

// Two local speakers per chunk: speaker 0 in frames 20-260, speaker 1 in frames 300-560.
std::shared_ptr<MLMultiArray> segmentationOutput() {
    auto out = MLMultiArray::make({1, 589, 7}, MLMultiArrayDataType::float32);
    float* y = out->data<float>();
    for (int f = 0; f < 589; ++f) {
        // The upper bounds are exclusive: frame 259 is class 1, frame 260 falls back to class 0,
        // and frame 300 starts class 2, stored at index 300 * 7 + 2 = 2102.
        const int cls = f >= 20 && f < 260 ? 1 : f >= 300 && f < 560 ? 2 : 0;
        // Only the chosen class is written. The other six values stay as make left them, so the
        // choice holds only while those are below 10.
        y[f * 7 + cls] = 10;
    }
    return out;
}

// The seed is set on each call, so every iteration that rebuilds the models meets the same eight
// voices in the same order. The segmentation engine has a single output and repeats it for each
// chunk, while the embedding engine moves to the next voice with each prediction.
DiarizerModels instantDiarizerModels() {
    std::mt19937 rng(7);
    std::vector<std::shared_ptr<MLMultiArray>> embeddings;
    for (int voice = 0; voice < 8; ++voice) {
        auto out = MLMultiArray::make({3, 256}, MLMultiArrayDataType::float32);
        const auto v = unitVector(rng);
        // The factor of 10 changes the length of the embedding but not its direction, so a cosine
        // comparison is unaffected.
        for (int i = 0; i < 256; ++i) out->data<float>()[i] = 10 * v[static_cast<std::size_t>(i)];
        embeddings.push_back(out);
    }
    DiarizerModels models;
    models.segmentationModel =
        makeModel({array("audio", MLMultiArrayDataType::float32, {1, 1, 160000})},
                  {array("segments", MLMultiArrayDataType::float32, {1, 589, 7})},
                  std::make_unique<CyclingEngine>("segments", std::vector{segmentationOutput()}));
    models.embeddingModel = makeModel({array("waveform", MLMultiArrayDataType::float32, {3, 160000}),
                                       array("mask", MLMultiArrayDataType::float32, {3, 589})},
                                      {array("embedding", MLMultiArrayDataType::float32, {3, 256})},
                                      std::make_unique<CyclingEngine>("embedding", embeddings));
    return models;
}

// The Sortformer main model's three outputs, prepared for speaker 0 and for speaker 1 and
// switched every 50 chunks (4 s of audio).
class InstantSortformerEngine : public MLModelEngine {
public:
    explicit InstantSortformerEngine(const SortformerConfig& c) {
        // One row for each frame of the speaker cache, the FIFO and the current chunk; this has to
        // equal the middle dimension that instantSortformerModels declares for speaker_preds.
        const auto rows = c.spkcacheLen + c.fifoLen + c.chunkMelFrames() / c.subsamplingFactor;
        std::mt19937 rng(3);
        for (int speaker = 0; speaker < 2; ++speaker) {
            auto preds = MLMultiArray::make({1, rows, c.numSpeakers}, MLMultiArrayDataType::float32);
            for (std::int64_t r = 0; r < rows; ++r)
                for (std::int64_t s = 0; s < c.numSpeakers; ++s)
                    preds->data<float>()[r * c.numSpeakers + s] = s == speaker ? 0.9f : 0.05f;
            predictions_.push_back(preds);
            auto embs = MLMultiArray::make({1, c.chunkMelFrames() / c.subsamplingFactor, c.preEncoderDims},
                                           MLMultiArrayDataType::float32);
            for (std::int64_t i = 0; i < embs->count(); ++i) embs->data<float>()[i] = std::normal_distribution<float>()(rng);
            embeddings_.push_back(embs);
        }
        lengths_ = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
        // Reports the chunk as full: the length equals the number of embedding frames allocated
        // above.
        lengths_->data<std::int32_t>()[0] = static_cast<std::int32_t>(c.chunkMelFrames() / c.subsamplingFactor);
    }
    void predict(MLPredictionContext& context) override {
        // Calls 0 to 49 give 0, calls 50 to 99 give 1, and call 100 gives 0 again. The same index
        // picks predictions and embeddings, so the two stay paired.
        const auto k = (calls_++ / 50) % 2;
        context.setOutput("speaker_preds", MLFeatureValue::make(predictions_[k]));
        context.setOutput("chunk_pre_encoder_embs_out", MLFeatureValue::make(embeddings_[k]));
        context.setOutput("chunk_pre_encoder_lengths_out", MLFeatureValue::make(lengths_));
    }

private:
    std::vector<std::shared_ptr<MLMultiArray>> predictions_, embeddings_;
    std::shared_ptr<MLMultiArray> lengths_;
    std::size_t calls_ = 0;
};

// Declares the shapes from the same configuration that the engine sizes its arrays with. The two
// work out the chunk's frame count separately, so a change to that formula belongs in both.
SortformerModels instantSortformerModels(const SortformerConfig& c) {
    const auto frames = c.chunkMelFrames() / c.subsamplingFactor;
    auto model = makeModel(
        {array("chunk", MLMultiArrayDataType::float32, {1, c.chunkMelFrames(), c.melFeatures}),
         array("chunk_lengths", MLMultiArrayDataType::int32, {1}),
         array("spkcache", MLMultiArrayDataType::float32, {1, c.spkcacheLen, c.preEncoderDims}),
         array("spkcache_lengths", MLMultiArrayDataType::int32, {1}),
         array("fifo", MLMultiArrayDataType::float32, {1, c.fifoLen, c.preEncoderDims}),
         array("fifo_lengths", MLMultiArrayDataType::int32, {1})},
        {array("speaker_preds", MLMultiArrayDataType::float32, {1, c.spkcacheLen + c.fifoLen + frames, c.numSpeakers}),
         array("chunk_pre_encoder_embs_out", MLMultiArrayDataType::float32, {1, frames, c.preEncoderDims}),
         array("chunk_pre_encoder_lengths_out", MLMultiArrayDataType::int32, {1})},
        std::make_unique<InstantSortformerEngine>(c));
    return SortformerModels(c, model, 0);
}

// A quiet hour: the speech stand-ins do not look at the samples.
const std::vector<float>& hourOfAudio() {
    // Built on the first call and kept until exit: 57,600,000 floats take about 230 MB. The
    // benchmarks fetch it before their loops, so generating it is not timed.
    static const std::vector<float> audio = [] {
        std::vector<float> a(static_cast<std::size_t>(hourSamples));
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> noise(-0.1f, 0.1f);
        for (auto& x : a) x = noise(rng);
        return a;
    }();
    return audio;
}

void BM_StreamingDiarizerHour(benchmark::State& state) {
    // Discards log records while it is in scope, which keeps the cost of writing them out of the
    // figures.
    velto::rt::ScopedLogSink quiet([](const velto::rt::Logger::Record&) {});
    const auto& audio = hourOfAudio();
    std::size_t segments = 0, speakers = 0;
    for (auto _ : state) {
        // A new manager for each pass, so speakers found in one hour do not make the next one
        // slower. Building it and its models is part of the timed work.
        DiarizerManager manager;
        manager.initialize(instantDiarizerModels());
        const auto result = manager.performCompleteDiarization(audio);
        segments = result.segments.size();
        speakers = manager.speakerManager().speakerCount();
    }
    state.counters["segments"] = static_cast<double>(segments);
    state.counters["speakers"] = static_cast<double>(speakers);
    // Inverting the rate gives elapsed time per second of audio: three passes in 1.08 s give 1.08
    // / 10,800 = 0.0001 s, or 100 microseconds.
    state.counters["usPerAudioSecond"] = benchmark::Counter(
        3600.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// The fixed count limits the run to three hours of audio instead of letting the library choose.
BENCHMARK(BM_StreamingDiarizerHour)->Unit(benchmark::kMillisecond)->Iterations(3);

// The feeding loop takes slices of exactly 8,000 samples, and subspan requires each to lie inside
// the audio. The hour divides evenly into 7,200 of them; another length would need a shorter last
// slice.
void BM_SortformerStreamingHour(benchmark::State& state) {
    velto::rt::ScopedLogSink quiet([](const velto::rt::Logger::Record&) {});
    const auto& audio = hourOfAudio();
    const auto config = SortformerConfig::defaultConfig();
    std::int64_t frames = 0;
    std::size_t segments = 0;
    for (auto _ : state) {
        SortformerDiarizer diarizer(config);
        diarizer.initialize(instantSortformerModels(config));
        // Half a second at a time, as a capture would deliver it.
        for (std::size_t i = 0; i < audio.size(); i += 8000)
            diarizer.processSamples(std::span(audio).subspan(i, 8000));
        auto timeline = diarizer.timeline();
        // Comes after the last samples and before the segments are counted, so the count reflects
        // the finished timeline.
        timeline->finalize();
        frames = diarizer.numFramesProcessed();
        // Speakers 0 and 1 are the only ones the engine ever makes active, so only their segments
        // are counted.
        segments = timeline->segments[0].size() + timeline->segments[1].size();
    }
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["segments"] = static_cast<double>(segments);
    state.counters["usPerAudioSecond"] = benchmark::Counter(
        3600.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SortformerStreamingHour)->Unit(benchmark::kMillisecond)->Iterations(3);

// The database at 1,000 speakers: each assignment measures the distance to every record.
struct ThousandSpeakers {
    SpeakerManager db;
    std::vector<std::vector<float>> voices;
    ThousandSpeakers() {
        std::mt19937 rng(11);
        for (int i = 1; i <= 1000; ++i) {
            voices.push_back(unitVector(rng));
            // Ids run from 1 while voices is indexed from 0, so speaker "1" has voices[0] and
            // speaker "1000" has voices[999].
            db.upsertSpeaker(std::to_string(i), voices.back(), 10, {}, 1, std::nullopt, std::nullopt, false);
        }
    }
};

void BM_SpeakerDatabaseAssign1000(benchmark::State& state) {
    velto::rt::ScopedLogSink quiet([](const velto::rt::Logger::Record&) {});
    ThousandSpeakers fixture;
    // A different seed from the fixture's, so the new voices are not repeats of the stored ones.
    std::mt19937 rng(5);
    // Iterations 0 to 8 reuse voices 0 to 8 and iteration 9 draws a new one. Indices ending in 9
    // are therefore never reused, and 900 of the 1,000 voices come round.
    std::size_t i = 0;
    for (auto _ : state) {
        // Close to a known voice (refines it) or a new voice (creates a speaker), 9 to 1.
        auto embedding = i % 10 == 9 ? unitVector(rng) : fixture.voices[i % 1000];
        benchmark::DoNotOptimize(fixture.db.assignSpeaker(embedding, 2.0f));
        ++i;
    }
    // Read after the loop, it shows how far the database grew; the time per call depends on that
    // size, and so on the number of iterations.
    state.counters["speakers"] = static_cast<double>(fixture.db.speakerCount());
}
BENCHMARK(BM_SpeakerDatabaseAssign1000)->Unit(benchmark::kMicrosecond);

// A thousand speakers form 1,000 * 999 / 2 = 499,500 unordered pairs, so the cost to watch here is
// quadratic in the number of speakers.
void BM_SpeakerDatabaseMergeablePairs1000(benchmark::State& state) {
    velto::rt::ScopedLogSink quiet([](const velto::rt::Logger::Record&) {});
    ThousandSpeakers fixture;
    for (auto _ : state) benchmark::DoNotOptimize(fixture.db.findMergeablePairs());
}
BENCHMARK(BM_SpeakerDatabaseMergeablePairs1000)->Unit(benchmark::kMillisecond);

}  // namespace
