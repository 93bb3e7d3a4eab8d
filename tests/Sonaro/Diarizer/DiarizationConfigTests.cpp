// Offline diarizer configuration, its validation texts, the shared value types and the
// speaker-count constraints.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <vector>
#include <string>

#include "Sonaro/ASR/ASRError.h"
#include "Sonaro/Diarizer/DiarizerTypes.h"
#include "Sonaro/Diarizer/Offline/OfflineDiarizationError.h"
#include "Sonaro/Diarizer/Offline/OfflineDiarizerConfig.h"
#include "Sonaro/Diarizer/Offline/SpeakerCountConstraints.h"
#include "Sonaro/Diarizer/Sortformer/SortformerConfig.h"
#include "Sonaro/Diarizer/Streaming/DiarizerConfig.h"
#include "tests/Sonaro/Diarizer/DiarizationTestSupport.h"
#include "tests/Sonaro/SonaroTestSupport.h"

using namespace sonaro;

namespace {

// The thrown error's text; validate() must give the same text.
std::string validationFailure(const OfflineDiarizerConfig& config) {
    // requireValid() is the throwing form and validate() returns an optional text. Each path out
    // of this helper also checks the other form, so the two cannot drift apart unnoticed.
    try {
        config.requireValid();
    } catch (const OfflineDiarizationError& e) {
        EXPECT_EQ(config.validate(), e.description());
        return e.description();
    }
    // Reaching this line means nothing was thrown, so validate() must report no text either. The
    // returned word is what the tables use for an accepted configuration.
    EXPECT_EQ(config.validate(), std::nullopt);
    return "valid";
}

}  // namespace

TEST(OfflineDiarizerConfigTest, DefaultsMatchTheTableAndDeriveTheWindowGeometry) {
    const auto c = OfflineDiarizerConfig::defaultValue();
    EXPECT_EQ(c, OfflineDiarizerConfig{});
    EXPECT_EQ(c.segmentation.windowSamples(), 160000);
    // The default step is a fifth of the window: 32000 of 160000 samples, so neighbouring windows
    // overlap by four fifths.
    EXPECT_EQ(c.segmentation.stepSamples(), 32000);
    EXPECT_EQ(c.embedding.batchSize, 32);
    EXPECT_DOUBLE_EQ(c.clustering.threshold, 0.6);
    EXPECT_EQ(c.vbx.maxIterations, 20);
    EXPECT_FALSE(c.clustering.numSpeakers || c.clustering.minSpeakers || c.clustering.maxSpeakers);
    EXPECT_FALSE(c.exportSettings.embeddingsPath);
    EXPECT_EQ(validationFailure(c), "valid");

    auto tiny = c;
    // A ratio of 1e-9 of 160000 samples is 0.00016, which truncates to 0. The result is raised to
    // 1, since a window loop with a step of 0 would never move.
    tiny.segmentation.stepRatio = 1e-9;
    EXPECT_EQ(tiny.segmentation.stepSamples(), 1) << "a step that truncates to 0 still advances";
    auto huge = c;
    // Converting a double beyond the int64 range is undefined behaviour in C++, so the product has
    // to be checked before the cast. The result for such a window is 0.
    huge.segmentation.windowDurationSeconds = 1e300;
    EXPECT_EQ(huge.segmentation.windowSamples(), 0)
        << "a product beyond int64 is refused, not wrapped";
}

TEST(OfflineDiarizerConfigTest, ValidationReportsTheFirstFailingCheckWithItsText) {
    using Edit = std::function<void(OfflineDiarizerConfig&)>;
    // Each row edits a fresh default, so rows do not influence one another. The first two
    // thresholds are neighbouring doubles: the first is sqrt(2) as a double and is accepted, the
    // second is the next one up and is refused. The NaN rows matter because comparisons with NaN
    // are false, so a check written as "less than 0" would let it through.
    const struct {
        Edit edit;
        std::string expected;
    } cases[] = {
        {[](auto& c) { c.clustering.threshold = 1.4142135623730951; }, "valid"},
        {[](auto& c) { c.clustering.threshold = 1.4142135623730954; },
         "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got "
         "1.4142135623730954"},
        {[](auto& c) { c.clustering.threshold = 0; },
         "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got 0.0"},
        {[](auto& c) { c.clustering.warmStartFb = 0; },
         "Invalid configuration: clustering warm-start Fa/Fb must be positive (Fa=0.07, Fb=0.0)"},
        {[](auto& c) { c.segmentation.windowDurationSeconds = -1; },
         "Invalid configuration: segmentation.windowDurationSeconds must be positive, got -1.0"},
        {[](auto& c) { c.segmentation.sampleRate = 0; },
         "Invalid configuration: sampleRate must be positive"},
        {[](auto& c) { c.segmentation.stepRatio = 1; }, "valid"},
        {[](auto& c) { c.segmentation.stepRatio = 1.5; },
         "Invalid configuration: segmentation.stepRatio must be within (0, 1], got 1.5"},
        {[](auto& c) { c.embedding.batchSize = 32; }, "valid"},
        {[](auto& c) { c.embedding.batchSize = 33; },
         "Invalid batch size: embeddingBatchSize must be <= 32 to fit PLDA batch limits"},
        {[](auto& c) { c.embedding.batchSize = 0; },
         "Invalid batch size: embeddingBatchSize must be > 0"},
        {[](auto& c) { c.vbx.maxIterations = 0; },
         "Invalid configuration: maxVBxIterations must be > 0, got 0"},
        {[](auto& c) { c.vbx.convergenceTolerance = std::nan(""); },
         "Invalid configuration: convergenceTolerance must be positive"},
        {[](auto& c) { c.embedding.minSegmentDurationSeconds = -0.1; },
         "Invalid configuration: embedding.minSegmentDuration must be >= 0"},
        {[](auto& c) { c.postProcessing.minGapDurationSeconds = -1; },
         "Invalid configuration: minGapDuration must be >= 0"},
        {[](auto& c) { c.segmentation.minDurationOn = std::nan(""); },
         "Invalid configuration: segmentation.minDurationOn must be >= 0"},
        {[](auto& c) { c.segmentation.minDurationOff = -1; },
         "Invalid configuration: segmentation.minDurationOff must be >= 0"},
        {[](auto& c) { c.segmentation.speechOnsetThreshold = 1.5f; },
         "Invalid configuration: speechOnsetThreshold must be within [0, 1], got 1.5"},
        {[](auto& c) { c.segmentation.speechOffsetThreshold = 0.6f; },
         "Invalid configuration: speechOffsetThreshold must be within [0, speechOnsetThreshold], "
         "got 0.6"},
        {[](auto& c) {
             // These are the inclusive ends of both ranges. The offset limit depends on the onset,
             // which is why 0.6 alone is refused above: it exceeds the default onset.
             c.segmentation.speechOnsetThreshold = 1.0f;
             c.segmentation.speechOffsetThreshold = 0.0f;
         },
         "valid"},
        {[](auto& c) {
             // Both settings are invalid, but only the threshold is reported. This fixes the order
             // of the checks: clustering.threshold comes before the batch size.
             c.clustering.threshold = 2;
             c.embedding.batchSize = 64;
         },
         "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got 2.0"},
    };
    for (const auto& test : cases) {
        auto config = OfflineDiarizerConfig::defaultValue();
        test.edit(config);
        EXPECT_EQ(validationFailure(config), test.expected);
    }
}

TEST(StreamingDiarizerConfigTest, ValidationNamesTheFirstFieldOutsideItsLimits) {
    using C = DiarizerConfig;
    // The NaN row captures this value; the other edits need no capture.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Several rows depend on rounding to whole seconds. A chunk of 0.4 rounds to 0 and is too
    // short, and an overlap of 9.6 rounds to 10, the same as the default chunk, leaving no
    // advance. The chunk of 1e6 seconds is finite but longer than the 86400 seconds of a day.
    sonaro::testing::expectValidation<C>(C::defaultConfig(), {
        {"defaults", [](C&) {}, std::nullopt},
        {"half overlap", [](C& c) { c.chunkOverlap = 5; }, std::nullopt},
        {"threshold", [](C& c) { c.clusteringThreshold = 0; },
         "clusteringThreshold must be a finite distance above 0, got 0.0"},
        {"speech", [](C& c) { c.minSpeechDuration = -0.5f; },
         "minSpeechDuration must be a finite number of at least 0, got -0.5"},
        {"frames", [nan](C& c) { c.minActiveFramesCount = nan; },
         "minActiveFramesCount must be a finite number of at least 0, got nan"},
        {"endless chunk", [](C& c) { c.chunkDuration = 1e6f; },
         "Chunk duration must be a finite number of seconds below a day"},
        {"short chunk", [](C& c) { c.chunkDuration = 0.4f; },
         "Chunk duration must round to at least one second"},
        {"no advance", [](C& c) { c.chunkOverlap = 9.6f; },
         "Chunk overlap equals the chunk duration after rounding; the chunks would never advance"},
    });
}

TEST(SortformerConfigTest, PresetsAndClampedValuesPassAndOthersNameTheField) {
    // The configuration built by make() gets arguments at or outside the usual limits, and its
    // result must still validate. The edits further down write the fields directly, so their
    // values reach validate() as they are.
    for (const auto& preset : {SortformerConfig::defaultConfig(), SortformerConfig::nvidiaLowLatency(),
                               SortformerConfig::nvidiaHighLatency(),
                               SortformerConfig::make(0, 1, 7, 10, 0, 500, 3, false, 0.2f, 0.25f,
                                                      0.05f, 0.75f, 1.5f, 0.5f)})
        EXPECT_EQ(preset.validate(), std::nullopt);
    using C = SortformerConfig;
    // Several rows sit one step outside a limit. The update period may run from 6 to 40 + 6 = 46,
    // so 5 and 47 are tried, and a cache length of 15 is one below the minimum of 16.
    sonaro::testing::expectValidation<C>(C::defaultConfig(), {
        {"speakers", [](C& c) { c.numSpeakers = 0; }, "numSpeakers must be at least 1, got 0"},
        {"core", [](C& c) { c.chunkLen = 0; }, "chunkLen must be at least 1, got 0"},
        {"fifo", [](C& c) { c.fifoLen = -1; }, "fifoLen must be at least 0, got -1"},
        {"cache", [](C& c) { c.spkcacheLen = 15; },
         "spkcacheLen must be at least 16 (a frame and the silence frames per speaker), got 15"},
        {"period below the core", [](C& c) { c.spkcacheUpdatePeriod = 5; },
         "spkcacheUpdatePeriod must lie between chunkLen (6) and fifoLen + chunkLen (46), got 5"},
        {"period past the FIFO", [](C& c) { c.spkcacheUpdatePeriod = 47; },
         "spkcacheUpdatePeriod must lie between chunkLen (6) and fifoLen + chunkLen (46), got 47"},
        {"silence", [](C& c) { c.silenceThreshold = 1.5f; },
         "silenceThreshold must lie between 0 and 1, got 1.5"},
        {"boost", [](C& c) { c.weakBoostRate = -1; },
         "weakBoostRate must be a finite number of at least 0, got -1.0"},
    });
}

TEST(OfflineDiarizerConfigTest, SpeakerCountHelpersReplaceTheOtherSetting) {
    auto ranged = OfflineDiarizerConfig::defaultValue().withSpeakerRange(2, 5);
    // Setting an exact count has to clear the range of 2 to 5 as well, otherwise both kinds of
    // limit would be present at once.
    auto exact = ranged.withSpeakerCount(3);
    EXPECT_EQ(exact.clustering.numSpeakers, 3);
    EXPECT_FALSE(exact.clustering.minSpeakers || exact.clustering.maxSpeakers);
    // Going back to a range clears the exact count of 3. The open upper end stays unset; the
    // earlier maximum of 5 does not return.
    auto back = exact.withSpeakerRange(2, std::nullopt);
    EXPECT_EQ(back.clustering.minSpeakers, 2);
    EXPECT_FALSE(back.clustering.numSpeakers || back.clustering.maxSpeakers);
}

TEST(OfflineDiarizationErrorTest, DescriptionsArePrefixAndPayload) {
    // This error carries no payload, so its text stands alone without a colon.
    EXPECT_EQ(OfflineDiarizationError::noSpeechDetected().description(),
              "No speech detected in audio");
    EXPECT_EQ(OfflineDiarizationError::modelNotLoaded("FBank").description(),
              "Model not loaded: FBank");
    EXPECT_EQ(OfflineDiarizationError::exportFailed("x").description(), "Failed to export data: x");
    EXPECT_EQ(ASRError::processingFailed("VBx frame count exceeds supported range").description(),
              "ASR processing failed: VBx frame count exceeds supported range");
}

TEST(PipelineTimingsTest, TotalsShareAndBottleneck) {
    PipelineTimings zero(0, 0, 0, 0, 0, 0);
    // With a total of 0 there is no share to compute, and an empty map avoids a division by zero.
    // The bottleneck is still defined: when all stages are equal, the first one is named.
    EXPECT_TRUE(zero.stagePercentages().empty());
    EXPECT_EQ(zero.bottleneckStage(), "Model Compilation");

    // The inference total is 2 + 2 = 4, and the processing total adds the compilation second to
    // give 5, so compilation's share is 1 / 5 = 20 percent. Two stages tie at 2 seconds, and
    // Segmentation is the one reported.
    PipelineTimings t(1, 0, 2, 2, 0, 0);
    EXPECT_DOUBLE_EQ(t.totalInferenceSeconds, 4);
    EXPECT_DOUBLE_EQ(t.totalProcessingSeconds, 5);
    EXPECT_EQ(t.bottleneckStage(), "Segmentation");
    EXPECT_DOUBLE_EQ(t.stagePercentages().at("Model Compilation"), 20);

    velto::rt::Json j = t;
    // The stored total is made to disagree with the stages, which sum to 4. Reading back 99 shows
    // that decoding takes the stored value and does not recompute it.
    j["totalInferenceSeconds"] = 99.0;
    EXPECT_DOUBLE_EQ(j.get<PipelineTimings>().totalInferenceSeconds, 99)
        << "stored totals are kept";
    j.erase("totalInferenceSeconds");
    // The total is a required key: leaving it out is a decoding error, with no fallback to the sum
    // of the stages.
    EXPECT_THROW(j.get<PipelineTimings>(), velto::rt::DecodingError);

    // Two segments built from identical arguments still get different ids, so ids identify an
    // object and not its content. Start and end are equal, which gives a duration of exactly 0.
    TimedSpeakerSegment a("S1", {}, 1.5f, 1.5f, 1), b("S1", {}, 1.5f, 1.5f, 1);
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(a.durationSeconds(), 0.0f);
}

TEST(SpeakerCountConstraintsTest, ResolvesCountsAndBounds) {
    // The log capture has to exist before resolve() runs, because the messages checked at the end
    // are written during the loop.
    sonaro::testing::DebugLogs logs;
    const struct {
        int n;
        // The columns are the number of embeddings n, the requested count, then the minimum and
        // maximum. Row one lowers the minimum from 3 to 2, and the equal bounds then fix the count
        // at 2. Row two cuts a request for 10 down to n = 4. Row three raises the minimum of 0 to
        // 1 and fills the missing maximum with n = 3. Row four keeps 2 to 4 and leaves the count
        // open.
        std::optional<int> num, min, max;
        ResolvedSpeakerCount expected;
    } cases[] = {
        {5, std::nullopt, 3, 2, {2, 2, 2}},
        {4, 10, std::nullopt, std::nullopt, {4, 4, 4}},
        {3, std::nullopt, 0, std::nullopt, {std::nullopt, 1, 3}},
        {6, std::nullopt, 2, 4, {std::nullopt, 2, 4}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SpeakerCountConstraints::resolve(c.n, c.num, c.min, c.max), c.expected);
    EXPECT_TRUE(logs.contains("minSpeakers (3) > maxSpeakers (2); clamping minSpeakers to 2"));
    // This text comes from the third row; an unset count is written as nil.
    EXPECT_TRUE(logs.contains("Resolved constraints: numSpeakers=nil, min=1, max=3"));
}
