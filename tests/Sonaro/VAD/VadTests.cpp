// Voice activity detection over a fake model kind that replays scripted probabilities: chunk
// preparation and state chaining, segmentation and the streaming detector.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Sonaro/Shared/Download/ModelNames.h"
#include "Sonaro/VAD/VadManager.h"
#include "tests/Sonaro/ModelKindTestSupport.h"
#include "tests/Sonaro/SonaroTestSupport.h"

using namespace sonaro;
using sonaro::testing::LogCapture;
using sonaro::testing::TempDir;
using namespace sonaro::kindtest;

namespace {

// What the fake network is told to answer and what it was given.
struct VadScript {
    // Held by predict and by scriptProbabilities, so a new script cannot be swapped in while a
    // call is taking its probability and storing its inputs.
    std::mutex mutex;
    std::vector<float> probabilities;  // one per call; 0 once they run out
    // Index of the next answer. It goes back to 0 with each new script, but the recorded inputs
    // stay, so audio[k] counts successful calls since the start of the test and not since the last
    // script.
    std::size_t next = 0;
    // While set, predict throws before it records anything or uses up a probability, so failed
    // calls leave no trace in this struct.
    bool fail = false;
    // Parallel lists: entry k of each belongs to the same call, which lets a test compare the
    // samples and the state that arrived together.
    std::vector<std::vector<float>> audio, hidden, cell;
};

// The Silero interface: new hidden state = old + 1, new cell state = old + 0.5, so chaining is
// visible in what the next call receives.
class FakeVadKind : public ModelKind {
public:
    // The prefix goes in front of every output name. Without withHidden the new hidden state is
    // never produced, which gives the manager an output it cannot find.
    FakeVadKind(std::shared_ptr<VadScript> script, std::string prefix, bool withHidden)
        : script_(std::move(script)), prefix_(std::move(prefix)), withHidden_(withHidden) {}

    // Copies the three inputs out first, takes the scripted answer under the lock, then writes the
    // outputs from those copies. Only the probability comes from the script; the state outputs
    // depend on the inputs alone.
    void predict(MLPredictionContext& context) override {
        auto audio = context.inputArray("audio_input")->toFloatVector();
        auto hidden = context.inputArray("hidden_state")->toFloatVector();
        auto cell = context.inputArray("cell_state")->toFloatVector();
        float p = 0;
        {
            std::lock_guard lock(script_->mutex);
            if (script_->fail)
                throw velto::platform::ml::MLModelError(
                    velto::platform::ml::MLModelError::Kind::predictionFailed,
                    "The network fell over");
            script_->audio.push_back(audio);
            script_->hidden.push_back(hidden);
            script_->cell.push_back(cell);
            if (script_->next < script_->probabilities.size())
                p = script_->probabilities[script_->next++];
        }
        auto out =
            context.makeOutput(prefix_ + "vad_output", {1, 1}, MLMultiArrayDataType::float32);
        out->setValue(0, p);
        if (withHidden_) {
            auto h = context.makeOutput(prefix_ + "new_hidden_state", {1, 128},
                                        MLMultiArrayDataType::float32);
            // Whole steps of 1 here and 0.5 for the cell state are exact in float, so tests can
            // compare chained states with plain equality.
            for (int i = 0; i < 128; ++i) h->setValue(i, hidden[static_cast<std::size_t>(i)] + 1);
        }
        auto c =
            context.makeOutput(prefix_ + "new_cell_state", {1, 128}, MLMultiArrayDataType::float32);
        for (int i = 0; i < 128; ++i) c->setValue(i, cell[static_cast<std::size_t>(i)] + 0.5);
    }

private:
    std::shared_ptr<VadScript> script_;
    std::string prefix_;
    bool withHidden_;
};

// Writes a bundle whose declared interface has to agree with what FakeVadKind produces. The prefix
// and the hidden-state switch are stored as parameters, and the fixture's factory reads them back
// when the bundle is loaded. The audio width 4160 is 64 samples of context plus a chunk of 4096.
std::filesystem::path writeVadBundle(const std::filesystem::path& folder,
                                     const std::string& prefix = "", bool withHidden = true) {
    auto writer = ModelBundleWriter("fake-vad")
                      .parameter("prefix", prefix)
                      .parameter("withHidden", withHidden ? 1 : 0)
                      .input("audio_input", MLMultiArrayDataType::float32, {1, 4160})
                      .input("hidden_state", MLMultiArrayDataType::float32, {1, 128})
                      .input("cell_state", MLMultiArrayDataType::float32, {1, 128})
                      .output(prefix + "vad_output", MLMultiArrayDataType::float32, {1, 1})
                      .output(prefix + "new_cell_state", MLMultiArrayDataType::float32, {1, 128});
    // Declared only when the fake will produce it, so the bundle description and predict stay in
    // step.
    if (withHidden)
        writer.output(prefix + "new_hidden_state", MLMultiArrayDataType::float32, {1, 128});
    writer.write(folder);
    return folder;
}

class VadTest : public ::testing::Test {
protected:
    // Declared before the model kind because the factory's capture below is initialized from it.
    // All models loaded in one test share this script.
    std::shared_ptr<VadScript> script = std::make_shared<VadScript>();
    // The factory holds its own shared pointer to the script, so a model can still use it whatever
    // the order of destruction.
    ScopedModelKind kind{"fake-vad", [s = script](const ModelBundle& bundle) {
                             return std::make_unique<FakeVadKind>(
                                 s, bundle.stringParameter("prefix", ""),
                                 bundle.integerParameter("withHidden", 1) != 0);
                         }};
    TempDir dir;

    // A manager whose model comes from a complete local copy of the repository.
    std::unique_ptr<VadManager> manager(VadConfig config = {}) {
        // The folder and file name are the ones the manager looks up under its base directory;
        // with another path it would not find the local copy.
        writeVadBundle(dir.path() / "Models" / "silero-vad-coreml" /
                       std::string(ModelNames::VAD::sileroVadFile));
        return std::make_unique<VadManager>(config, dir.path());
    }
    // Replaces the answers and rewinds to the first one. Call it before each run that needs
    // scripted values, since a run uses them up and later calls get 0.
    void scriptProbabilities(std::vector<float> probabilities) {
        std::lock_guard lock(script->mutex);
        script->probabilities = std::move(probabilities);
        script->next = 0;
    }
    // Samples 0.0001, 0.0002 and so on: no two are equal and none is zero, so a shifted window or
    // zero padding shows up in a comparison.
    static std::vector<float> ramp(std::size_t n) {
        std::vector<float> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i + 1) * 1e-4f;
        return v;
    }
};

std::vector<float> repeat(float value, std::size_t n) {
    return std::vector<float>(n, value);
}

// The fold over the comma operator appends the parts from left to right, so the result keeps the
// argument order.
template <class... Parts>
std::vector<float> concat(Parts... parts) {
    std::vector<float> out;
    (out.insert(out.end(), parts.begin(), parts.end()), ...);
    return out;
}

}  // namespace

// ---- model and chunks ----

TEST_F(VadTest, LoadsTheModelFromACompleteLocalCopyWithoutTheHub) {
    // Created before the manager, because the messages checked below are logged while it is being
    // constructed.
    LogCapture logs;
    std::vector<DownloadUtils::DownloadProgress> progress;
    writeVadBundle(dir.path() / "Models" / "silero-vad-coreml" /
                   std::string(ModelNames::VAD::sileroVadFile));
    VadManager vad(VadConfig{}, dir.path(),
                   [&](const DownloadUtils::DownloadProgress& p) { progress.push_back(p); });
    EXPECT_TRUE(vad.isAvailable());
    EXPECT_TRUE(logs.contains("Found silero-vad-coreml locally, no download needed"));
    EXPECT_TRUE(logs.contains("VAD model loaded successfully"));
    EXPECT_TRUE(logs.contains("VAD system initialized in "));
    // Even with nothing to download the handler hears three steps: 0.5 with zero files to fetch,
    // then compiling the model by name, then 1.0 with an empty name.
    ASSERT_EQ(progress.size(), 3u);
    EXPECT_EQ(progress[0], (DownloadUtils::DownloadProgress{
                               0.5, DownloadUtils::DownloadPhase::downloading(0, 0)}));
    EXPECT_EQ(progress[1].phase,
              DownloadUtils::DownloadPhase::compiling(std::string(ModelNames::VAD::sileroVadFile)));
    EXPECT_EQ(progress[2],
              (DownloadUtils::DownloadProgress{1.0, DownloadUtils::DownloadPhase::compiling("")}));
    EXPECT_EQ(VadManager::defaultModelsDirectory().filename(), "Sonaro");
}

// The model input is 64 context samples followed by 4096 chunk samples. For 1000 samples that is
// 64 + 1000 + 3096 of padding = 4160.
TEST_F(VadTest, AShortChunkRepeatsItsLastSampleAndALongOneIsCut) {
    auto vad = manager();
    const auto shortChunk = ramp(1000);
    auto first = vad->processChunk(shortChunk);
    ASSERT_EQ(script->audio.size(), 1u);
    const auto& seen = script->audio[0];
    ASSERT_EQ(seen.size(), 4160u);
    EXPECT_EQ(std::vector<float>(seen.begin(), seen.begin() + 64), repeat(0, 64))
        << "initial context is silence";
    EXPECT_EQ(std::vector<float>(seen.begin() + 64, seen.begin() + 1064), shortChunk);
    EXPECT_EQ(std::vector<float>(seen.begin() + 1064, seen.end()), repeat(shortChunk.back(), 3096))
        << "padding repeats the last sample, it does not add zeros";
    // The context handed on is the last 64 samples of the padded chunk. With 3096 padding samples
    // at the end, all 64 equal the last real sample.
    EXPECT_EQ(first.outputState.context, repeat(shortChunk.back(), 64));
    // The initial state is zero, so one call of the fake gives 1 here and 0.5 in the cell state.
    EXPECT_EQ(first.outputState.hiddenState, repeat(1, 128));
    EXPECT_EQ(first.outputState.cellState, repeat(0.5f, 128));

    const auto longChunk = ramp(5000);
    auto second = vad->processChunk(longChunk, first.outputState);
    const auto& next = script->audio[1];
    EXPECT_EQ(std::vector<float>(next.begin(), next.begin() + 64), repeat(shortChunk.back(), 64));
    EXPECT_EQ(std::vector<float>(next.begin() + 64, next.end()),
              std::vector<float>(longChunk.begin(), longChunk.begin() + 4096));
    // The context is taken after the cut: samples 4032 to 4095 of the chunk. The 904 samples
    // beyond 4096 affect neither this call nor the next.
    EXPECT_EQ(second.outputState.context,
              std::vector<float>(longChunk.begin() + 4032, longChunk.begin() + 4096));
    EXPECT_EQ(script->hidden[1], repeat(1, 128)) << "the state handed in reaches the model";

    // An empty chunk becomes silence.
    vad->processChunk({});
    EXPECT_EQ(script->audio[2], repeat(0, 4160));
}

// 10000 samples make three chunks: 4096, 4096 and a rest of 1808 that is padded like any short
// chunk.
TEST_F(VadTest, ARecordingRunsChunkByChunkWithTheStateChained) {
    auto vad = manager();
    scriptProbabilities({0.2f, 0.9f, 0.85f});
    const auto samples = ramp(10000);
    auto results = vad->process(samples);
    ASSERT_EQ(results.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // Chunk i must see the state after i earlier calls: 0, 1, 2 here and 0, 0.5, 1 for the
        // cell. A state reset between chunks would show as 0.
        EXPECT_EQ(script->hidden[i], repeat(static_cast<float>(i), 128)) << "chunk " << i;
        EXPECT_EQ(script->cell[i], repeat(0.5f * static_cast<float>(i), 128)) << "chunk " << i;
    }
    // The context of the third chunk is the 64 samples just before its start at 8192, hence 8128
    // to 8192.
    EXPECT_EQ(std::vector<float>(script->audio[2].begin(), script->audio[2].begin() + 64),
              std::vector<float>(samples.begin() + 8128, samples.begin() + 8192));
    EXPECT_EQ(
        std::vector<float>(script->audio[2].begin() + 64, script->audio[2].begin() + 64 + 1808),
        std::vector<float>(samples.begin() + 8192, samples.end()));
    EXPECT_EQ(script->audio[2].back(), samples.back());
    EXPECT_FALSE(results[0].isVoiceActive);
    EXPECT_TRUE(results[1].isVoiceActive);
    EXPECT_TRUE(results[2].isVoiceActive) << "a probability equal to the threshold is voice";
    EXPECT_FLOAT_EQ(results[2].probability, 0.85f);
    EXPECT_TRUE(vad->process(std::vector<float>{}).empty());
    EXPECT_EQ(script->audio.size(), 3u) << "an empty recording never reaches the model";
}

TEST_F(VadTest, OutputsAreFoundByNameOrByLowerCaseContainment) {
    // The outputs become names such as "Model/vad_output", so an exact name lookup fails and the
    // search by containment has to find them.
    writeVadBundle(dir.path() / "Prefixed.mlmodelc", "Model/");
    VadManager vad(VadConfig{},
                   velto::platform::ml::MLModel::load(dir.path() / "Prefixed.mlmodelc"));
    scriptProbabilities({0.9f});
    auto result = vad.processChunk(repeat(0.1f, 4096));
    EXPECT_FLOAT_EQ(result.probability, 0.9f);
    EXPECT_EQ(result.outputState.hiddenState, repeat(1, 128));
}

TEST_F(VadTest, FailuresAreReportedAsProcessingErrorsAndTheManagerStaysUsable) {
    {
        // A null model is accepted by the constructor; the error comes only when a chunk is
        // processed.
        VadManager empty(VadConfig{}, std::shared_ptr<MLModel>());
        EXPECT_FALSE(empty.isAvailable());
        try {
            empty.processChunk(repeat(0, 4096));
            FAIL() << "processed without a model";
        } catch (const VadError& e) {
            EXPECT_EQ(e.kind, VadError::Kind::notInitialized);
            EXPECT_EQ(e.description(), "VAD system not initialized");
        }
    }
    {
        LogCapture logs;
        // The fake still runs and answers here, so the failure arises when the manager reads the
        // outputs and not in the prediction itself.
        writeVadBundle(dir.path() / "NoHidden.mlmodelc", "", false);
        VadManager vad(VadConfig{},
                       velto::platform::ml::MLModel::load(dir.path() / "NoHidden.mlmodelc"));
        try {
            vad.processChunk(repeat(0, 4096));
            FAIL() << "read a missing output";
        } catch (const VadError& e) {
            EXPECT_EQ(e.kind, VadError::Kind::modelProcessingFailed);
            EXPECT_EQ(
                e.description(),
                "Model processing failed: Model processing failed: No new hidden state output");
        }
        EXPECT_TRUE(logs.contains("No new hidden state output found"));
    }
    auto vad = manager();
    // The first of the three chunks already throws, which must abort the whole recording and not
    // skip a chunk.
    script->fail = true;
    EXPECT_THROW(vad->process(ramp(9000)), VadError);
    script->fail = false;
    scriptProbabilities({0.9f});
    EXPECT_FLOAT_EQ(vad->processChunk(repeat(0.3f, 4096)).probability, 0.9f);
    // The last entry is used because the run without a hidden state has already recorded its input
    // in the shared script. Samples left from the failed ramp would show up here.
    EXPECT_EQ(std::vector<float>(script->audio.back().begin() + 64, script->audio.back().end()),
              repeat(0.3f, 4096))
        << "the pooled input is refilled after a failure";
}

// ---- segmentation ----

namespace {
// One row of the segmentation table. The expected ranges are half open, start to end, after
// padding and after limiting to the recording.
struct SegmentationCase {
    const char* name;
    std::vector<float> probabilities;  // one per 4096-sample chunk
    std::int64_t samples;              // recording length (0: chunks x 4096)
    VadSegmentationConfig config;
    std::vector<std::pair<std::int64_t, std::int64_t>> expected;  // padded sample ranges
};

// Changes a default configuration in place, so a table row names only the settings that differ
// from the defaults.
VadSegmentationConfig with(std::function<void(VadSegmentationConfig&)> change) {
    VadSegmentationConfig c;
    change(c);
    return c;
}

// Speech at 0.9 in every chunk except the given ones, which are pairs of chunk index and
// probability. A dip at chunks 20 and 21 is a pause from sample 20 x 4096 = 81920 to 22 x 4096 =
// 90112.
std::vector<float> longSpeechWithDips(std::vector<std::pair<int, float>> dips, int chunks) {
    std::vector<float> p(static_cast<std::size_t>(chunks), 0.9f);
    for (auto [index, value] : dips) p[static_cast<std::size_t>(index)] = value;
    return p;
}
}  // namespace

// Silence is measured between chunk starts and has to reach 12000 samples. In the first row it
// begins at 12288; the third silent chunk starts 8192 samples later, which is too little, and the
// fourth 12288 later, which ends the segment. The end is the start of the silence plus 1600 of
// padding, not the chunk where the decision fell.
TEST_F(VadTest, SegmentationFollowsTheHysteresisSilenceAndSplitRules) {
    // Under the default configuration speech starts at 0.85 and silence begins below about 0.70,
    // so M falls in the band that changes nothing.
    const float S = 0.1f, V = 0.9f, M = 0.75f;  // silence, voice, in between
    // In the 61-chunk rows the length limit is reached at chunk 53, sample 217088. With a
    // remembered pause the split goes back to it: the first part ends where the pause began and
    // the next starts where speech resumed. Dips at 10, 30 to 31 and 40 give 122880 and 131072 for
    // the longest, or 163840 and 167936 for the latest. With no pause the cut is at chunk 53
    // itself and speech restarts at chunk 54.
    const SegmentationCase cases[] = {
        {"one voiced chunk ends after four silent ones, padded by 1600",
         {S, S, V, S, S, S, S},
         0,
         {},
         {{8192 - 1600, 12288 + 1600}}},
        {"three silent chunks followed by speech do not end it",
         {V, S, S, S, V, S, S, S, S},
         0,
         {},
         {{0, 20480 + 1600}}},
        {"probabilities between the thresholds neither start nor end",
         {M, M, V, M, M, M, M, M},
         0,
         {},
         {{8192 - 1600, 32768}}},
        {"speech still active at the end stops at the last sample",
         {S, V, V},
         4096 * 2 + 3000,
         {},
         {{4096 - 1600, 4096 * 2 + 3000}}},
        {"a segment of 2399 samples is dropped", {S, V}, 4096 + 2399, {}, {}},
        {"a segment of exactly 2400 samples survives",
         {S, V},
         4096 + 2400,
         {},
         {{4096 - 1600, 4096 + 2400}}},
        {"close segments share the gap",
         {V, S, V, S, S},
         0,
         with([](auto& c) {
             // With no silence required, the first silent chunk already ends a segment, leaving
             // ranges 0 to 4096 and 8192 to 12288.
             c.minSilenceDuration = 0;
             // 0.15 s is 2400 samples a side, but the gap has only 4096. Two full paddings would
             // overlap, so each side gets half and both segments meet at 6144.
             c.speechPadding = 0.15;
         }),
         {{0, 6144}, {6144, 12288 + 2400}}},
        {"a fixed negative threshold moves both thresholds",
         {0.6f, 0.45f, 0.45f, 0.45f, 0.45f, 0.3f, 0.3f, 0.3f, 0.3f},
         0,
         with([](auto& c) { c.negativeThreshold = 0.4f; }),
         {{0, 20480 + 1600}}},
        {"the same probabilities under the default thresholds are no speech",
         {0.6f, 0.45f, 0.45f, 0.45f, 0.45f, 0.3f, 0.3f, 0.3f, 0.3f},
         0,
         {},
         {}},
        {"long speech splits at the quiet silence",
         longSpeechWithDips({{20, 0.2f}, {21, 0.2f}}, 61),
         0,
         {},
         {{0, 81920 + 1600}, {90112 - 1600, 61 * 4096}}},
        {"long speech without a remembered silence is cut at the current chunk",
         repeat(V, 61),
         0,
         {},
         {{0, 217088 + 1600}, {221184 - 1600, 61 * 4096}}},
        {"without a quiet silence the longest one is chosen",
         longSpeechWithDips({{10, 0.5f}, {30, 0.5f}, {31, 0.5f}, {40, 0.5f}}, 61),
         0,
         {},
         {{0, 122880 + 1600}, {131072 - 1600, 61 * 4096}}},
        {"or the latest one when asked",
         longSpeechWithDips({{10, 0.5f}, {30, 0.5f}, {31, 0.5f}, {40, 0.5f}}, 61),
         0,
         with([](auto& c) { c.useMaxPossibleSilenceAtMaxSpeech = false; }),
         {{0, 163840 + 1600}, {167936 - 1600, 61 * 4096}}},
        {"an unlimited length never splits",
         repeat(V, 61),
         0,
         with([](auto& c) { c.maxSpeechDuration = std::numeric_limits<double>::infinity(); }),
         {{0, 61 * 4096}}},
        {"an endless silence window never ends speech",
         {S, V, S, S, S, S, S},
         0,
         with([](auto& c) { c.minSilenceDuration = std::numeric_limits<double>::infinity(); }),
         {{4096 - 1600, 7 * 4096}}},
        {"an endless minimum speech drops every segment",
         {S, V, S, S, S, S, S},
         0,
         with([](auto& c) { c.minSpeechDuration = std::numeric_limits<double>::infinity(); }),
         {}},
        {"endless padding widens a segment to the whole recording",
         {S, V, S, S, S, S, S},
         0,
         with([](auto& c) { c.speechPadding = std::numeric_limits<double>::infinity(); }),
         {{0, 7 * 4096}}},
        {"a length beyond any recording never splits",
         repeat(V, 61),
         0,
         with([](auto& c) { c.maxSpeechDuration = 1e300; }),
         {{0, 61 * 4096}}},
    };
    // One manager serves the whole table, so a row also fails if something from the row before it
    // leaks into its result.
    auto vad = manager();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scriptProbabilities(c.probabilities);
        const auto length =
            c.samples ? c.samples : static_cast<std::int64_t>(c.probabilities.size()) * 4096;
        std::vector<float> samples(static_cast<std::size_t>(length));
        // Each sample holds its own index, so the first value of a cut-out segment tells where it
        // was taken from. The longest row has 249856 samples, all exact as floats.
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
        auto segments = vad->segmentSpeech(samples, c.config);
        ASSERT_EQ(segments.size(), c.expected.size());
        auto audio = [&] {
            // The first call used up the script, and the audio variant runs the model again, so
            // the same answers have to be loaded once more.
            scriptProbabilities(c.probabilities);
            return vad->segmentSpeechAudio(samples, c.config);
        }();
        // Also guards the indexing of audio[k] in the loop below, which runs over the other
        // result.
        ASSERT_EQ(audio.size(), c.expected.size());
        for (std::size_t k = 0; k < segments.size(); ++k) {
            EXPECT_EQ(segments[k].startSample(), c.expected[k].first) << "segment " << k;
            EXPECT_EQ(segments[k].endSample(), c.expected[k].second) << "segment " << k;
            EXPECT_DOUBLE_EQ(segments[k].startTime,
                             static_cast<double>(c.expected[k].first) / 16000);
            ASSERT_EQ(static_cast<std::int64_t>(audio[k].size()),
                      c.expected[k].second - c.expected[k].first);
            EXPECT_EQ(audio[k].front(), static_cast<float>(c.expected[k].first));
        }
    }
}

// The two thresholds lie 0.15 apart: 0.85 for speech gives 0.70 for silence. The lower one never
// drops under 0.01, as 0.1 - 0.15 would.
TEST_F(VadTest, SegmentationThresholdsAndLimits) {
    VadSegmentationConfig c;
    EXPECT_FLOAT_EQ(c.speechThreshold(0.85f), 0.85f);
    EXPECT_NEAR(c.effectiveNegativeThreshold(0.85f), 0.70f, 1e-6);
    EXPECT_FLOAT_EQ(c.effectiveNegativeThreshold(0.1f), 0.01f);
    // A fixed negative threshold takes over: the speech threshold is derived from it and the
    // argument is ignored. Here 0.9 plus the distance would pass 1, so it is limited to 1.0.
    c.negativeThreshold = 0.9f;
    EXPECT_FLOAT_EQ(c.speechThreshold(0.5f), 1.0f);
    EXPECT_FLOAT_EQ(c.effectiveNegativeThreshold(1.0f), 0.9f);
    // An empty result means the configuration is valid; otherwise it holds the message.
    EXPECT_FALSE(VadSegmentationConfig{}.validate());
    for (const auto& [threshold, message] :
         std::vector<std::pair<float, std::optional<std::string>>>{
             {0.85f, std::nullopt},
             {1.0f, std::nullopt},
             {1.5f, "defaultThreshold must lie between 0 and 1, got 1.5"},
             {std::nanf(""), "defaultThreshold must lie between 0 and 1, got nan"}})
        EXPECT_EQ(VadConfig{threshold}.validate(), message) << threshold;
    auto vad = manager();
    EXPECT_THROW(vad->segmentSpeech(repeat(0, 100), with([](auto& x) { x.maxSpeechDuration = 0; })),
                 std::invalid_argument);
    EXPECT_THROW(
        vad->segmentSpeech(repeat(0, 100), with([](auto& x) { x.negativeThreshold = 1.5f; })),
        std::invalid_argument);
    EXPECT_TRUE(vad->segmentSpeech({}).empty());
    // Neither the rejected configurations nor the empty recording reached the model, so validation
    // comes before any prediction.
    EXPECT_TRUE(script->audio.empty());
}

// ---- streaming ----

namespace {
struct StreamRun {
    std::vector<std::pair<std::size_t, VadStreamEvent>> events;  // (call index, event)
    VadStreamState state;
};

// Feeds chunks of zeros, since the scripted probabilities alone decide the outcome, and passes the
// returned state into the next call. Events are kept with the index of the call that reported
// them, which is later than the sample they name when speech ends.
StreamRun stream(VadManager& vad, std::size_t calls, std::size_t chunkSize = 4096,
                 bool seconds = false, int resolution = 1) {
    StreamRun run{{}, VadManager::makeStreamState()};
    for (std::size_t i = 0; i < calls; ++i) {
        auto r = vad.processStreamingChunk(std::vector<float>(chunkSize, 0.0f), run.state, {},
                                           seconds, resolution);
        run.state = r.state;
        if (r.event) run.events.emplace_back(i, *r.event);
    }
    return run;
}
}  // namespace

// Speech begins with chunk 10 at sample 40960; minus 1600 of padding that is 39360, or 2.46 s,
// rounded to 2.5 at one decimal. Silence begins with chunk 20 at 81920; plus 1600 that is 83520,
// or 5.22 s, rounded to 5.2.
TEST_F(VadTest, StreamingReportsPaddedStartAndEnd) {
    auto vad = manager();
    std::vector<float> p = concat(repeat(0.1f, 10), repeat(0.9f, 10), repeat(0.1f, 6));
    scriptProbabilities(p);
    auto run = stream(*vad, p.size(), 4096, true, 1);
    ASSERT_EQ(run.events.size(), 2u);
    EXPECT_EQ(run.events[0].first, 10u);
    EXPECT_EQ(run.events[0].second,
              (VadStreamEvent{VadStreamEvent::Kind::speechStart, 39360, 2.5}));
    EXPECT_TRUE(run.events[0].second.isStart());
    EXPECT_EQ(run.events[1].first, 23u)
        << "the end needs 12000 samples below the negative threshold";
    EXPECT_EQ(run.events[1].second, (VadStreamEvent{VadStreamEvent::Kind::speechEnd, 83520, 5.2}));
    EXPECT_FALSE(run.state.triggered);
    EXPECT_EQ(run.state.processedSamples, 26 * 4096);

    scriptProbabilities(p);
    // Eleven calls are just enough to reach the start at call 10, and two decimals keep 2.46
    // unrounded.
    auto precise = stream(*vad, 11, 4096, true, 2);
    ASSERT_EQ(precise.events.size(), 1u);
    EXPECT_EQ(precise.events[0].second.time, 2.46);
    scriptProbabilities(p);
    EXPECT_FALSE(stream(*vad, 11).events[0].second.time) << "seconds only when asked";
}

TEST_F(VadTest, StreamingSilenceTimerRules) {
    auto vad = manager();
    // The first chunk is speech: the start is limited to 0.
    scriptProbabilities({0.9f});
    auto first = stream(*vad, 1);
    ASSERT_EQ(first.events.size(), 1u);
    EXPECT_EQ(first.events[0].second.sampleIndex, 0);

    // Between the thresholds a pending silence neither ends nor restarts.
    scriptProbabilities({0.9f, 0.1f, 0.75f, 0.75f, 0.1f});
    auto pending = stream(*vad, 5);
    ASSERT_EQ(pending.events.size(), 2u);
    EXPECT_EQ(pending.events[1].first, 4u);
    // The pending end is noted as 8192, the count after the first silent chunk, so one chunk is
    // taken off to get where the silence began. At call 4 the count is 20480, which is 12288 past
    // it and enough to end.
    EXPECT_EQ(pending.events[1].second.sampleIndex, 8192 + 1600 - 4096);

    // Speech in between cancels the pending end.
    scriptProbabilities({0.9f, 0.1f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f});
    auto resumed = stream(*vad, 7);
    EXPECT_EQ(resumed.events.size(), 1u);
    EXPECT_TRUE(resumed.state.triggered);
    // The timer starts afresh after the speech in call 3: call 4 sets it to 5 x 4096. By call 6
    // only 8192 samples have passed, so speech is still active.
    EXPECT_EQ(resumed.state.tempEndSample, 5 * 4096);

    // A short chunk counts its own samples, though the model sees 4096.
    scriptProbabilities({0.1f});
    auto shortRun = stream(*vad, 1, 1000);
    // Counting the padded length would move the sample index of all later events away from the
    // caller's audio.
    EXPECT_EQ(shortRun.state.processedSamples, 1000);
    EXPECT_EQ(script->audio.back().size(), 4160u);

    // An endless silence window never ends speech; endless padding moves a start to 0.
    scriptProbabilities(concat(repeat(0.1f, 3), repeat(0.9f, 1), repeat(0.1f, 20)));
    // With the default padding the start at chunk 3 would be 12288 - 1600 = 10688; endless padding
    // has to be limited to 0 without overflowing the sample arithmetic.
    const auto endless = with([](auto& c) {
        c.minSilenceDuration = std::numeric_limits<double>::infinity();
        c.speechPadding = std::numeric_limits<double>::infinity();
    });
    auto state = VadManager::makeStreamState();
    std::vector<VadStreamEvent> events;
    // 3 silent, 1 voiced and 20 silent chunks: far more silence than the default window needs, so
    // only the endless one keeps speech active.
    for (int i = 0; i < 24; ++i) {
        auto r = vad->processStreamingChunk(repeat(0, 4096), state, endless);
        state = r.state;
        if (r.event) events.push_back(*r.event);
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (VadStreamEvent{VadStreamEvent::Kind::speechStart, 0, std::nullopt}));
    EXPECT_TRUE(state.triggered);

    // A failed call leaves the caller's state as it was.
    VadManager empty(VadConfig{}, std::shared_ptr<MLModel>());
    EXPECT_THROW(empty.processStreamingChunk(repeat(0, 4096), resumed.state), VadError);
}
