// The Sortformer streaming diarizer: configuration and values, feature loader, state updater,
// timeline, model wrapper and the diarizer over a fake main model.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "Sonaro/Diarizer/Sortformer/SortformerDiarizer.h"
#include "Sonaro/Shared/Download/ModelNames.h"
#include "tests/Sonaro/Diarizer/Streaming/StreamingDiarizerTestSupport.h"
#include "tests/Sonaro/SonaroTestSupport.h"

namespace sonaro {
namespace {

using testing::FakeSortformerKindRegistration;
using testing::LogCapture;
using testing::TempDir;
using testing::ToneTurn;
using testing::toneConversation;
using testing::writeSortformerBundle;

// ---- configuration and values ----

TEST(SortformerConfig, ConfiguringInitialiserAdjustsThreeValues) {
    // Varies the four values under test and keeps the rest at the default's, so that a line below
    // can push one value past its limit.
    auto make = [](std::int64_t chunkLen, std::int64_t fifoLen, std::int64_t cacheLen,
                   std::int64_t period) {
        return SortformerConfig::make(chunkLen, 1, 7, fifoLen, cacheLen, period, 3, false, 0.2f,
                                      0.25f, 0.05f, 0.75f, 1.5f, 0.5f);
    };
    // A chunk has at least one model frame.
    EXPECT_EQ(make(0, 40, 188, 31).chunkLen, 1);
    // The cache is raised to 16, which is 4 speakers times 4 places: three for silence and one for
    // a real frame.
    EXPECT_EQ(make(6, 40, 10, 31).spkcacheLen, 16);
    // The update period is held between the chunk length and the FIFO plus one chunk: 100 comes
    // down to 40 + 6 = 46, and the 2 on the next line goes up to 6.
    EXPECT_EQ(make(6, 40, 188, 100).spkcacheUpdatePeriod, 46);
    EXPECT_EQ(make(6, 40, 188, 2).spkcacheUpdatePeriod, 6);
    // Values within the limits pass unchanged.
    EXPECT_EQ(make(6, 40, 188, 31), SortformerConfig::defaultConfig());

    const auto d = SortformerConfig::defaultConfig(), low = SortformerConfig::nvidiaLowLatency(),
               high = SortformerConfig::nvidiaHighLatency();
    // 1 left, 6 core and 7 right model frames of 8 mel frames each: 14 * 8 = 112.
    EXPECT_EQ(d.chunkMelFrames(), 112);
    EXPECT_EQ(high.chunkMelFrames(), 3048);
    // The 3048 - 2720 = 328 mel frames beyond the core are 41 model frames of context.
    EXPECT_EQ(high.coreMelFrames(), 2720);
    EXPECT_FLOAT_EQ(d.frameDurationSeconds(), 0.08f);
    auto thresholds = d;
    // The silence threshold plays no part in choosing the model bundle, so the config stays
    // compatible and maps to the same name.
    thresholds.silenceThreshold = 0.4f;
    EXPECT_TRUE(d.isCompatible(thresholds));
    EXPECT_FALSE(d.isCompatible(low));
    EXPECT_EQ(ModelNames::Sortformer::bundle(thresholds), "SortformerV2.mlmodelc");
    EXPECT_EQ(ModelNames::Sortformer::bundle(low), "SortformerNvidiaLowV2.mlmodelc");
    auto odd = d;
    // There is no bundle for a FIFO of 100, so the lookup comes back empty instead of naming a
    // near match.
    odd.fifoLen = 100;
    EXPECT_FALSE(ModelNames::Sortformer::bundle(odd));
}

TEST(SortformerPostProcessingConfig, SecondsRoundHalvesAwayFromZero) {
    // At 0.08 s per frame, 0.1 s is 1.25 frames and gives 1, while 0.2, 0.12 and 0.28 s are 2.5,
    // 1.5 and 3.5 and give 3, 2 and 4. Rounding halves to even would give 2 for 2.5, and rounding
    // them upwards would give -2 for -2.5.
    struct Case {
        float seconds;
        std::int64_t frames;
    } cases[] = {{0.1f, 1}, {0.2f, 3}, {-0.2f, -3}, {0.12f, 2}, {0.28f, 4}, {0, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(SortformerPostProcessingConfig::framesFor(c.seconds), c.frames) << c.seconds;
        auto config = SortformerPostProcessingConfig::fromSeconds(0.5f, 0.5f, c.seconds, 0, 0, 0, std::nullopt);
        EXPECT_EQ(config.onsetPadFrames, c.frames);
    }
    SortformerPostProcessingConfig config;
    // The setter works in whole frames, 0.16 / 0.08 = 2, and the getter turns them back into
    // seconds, 2 * 0.08 = 0.16.
    config.setMinDurationOff(0.16f);
    EXPECT_EQ(config.minFramesOff, 2);
    EXPECT_FLOAT_EQ(config.minDurationOff(), 0.16f);
}

TEST(SortformerValues, StateChunkResultAndErrors) {
    const SortformerStreamingState fresh(SortformerConfig::defaultConfig());
    EXPECT_EQ(fresh.meanSilenceEmbedding.size(), 512u);
    auto cleaned = fresh;
    cleaned.cleanup();
    EXPECT_TRUE(cleaned.meanSilenceEmbedding.empty());

    // Starts at frame 10 with one confirmed frame of four speakers and one tentative frame behind
    // it.
    SortformerChunkResult result(10, {0.1f, 0.2f, 0.3f, 0.4f}, 1, {0.5f, 0.6f, 0.7f, 0.8f}, 1);
    // The end counts the confirmed frame, 10 + 1, and leaves the tentative one out.
    EXPECT_EQ(result.endFrame(), 11);
    EXPECT_EQ(result.speakerProbability(2, 0), 0.3f);
    // One frame is confirmed, so frame 1 gives an empty optional even though a tentative frame
    // follows; so does speaker 4, as speakers run from 0 to 3.
    EXPECT_FALSE(result.speakerProbability(0, 1));
    EXPECT_FALSE(result.speakerProbability(4, 0));
    EXPECT_EQ(result.tentativeSpeakerProbability(3, 0), 0.8f);

    EXPECT_EQ(SortformerError(SortformerError::Kind::notInitialized).description(),
              "Sortformer diarizer not initialized. Call initialize() first.");
    EXPECT_EQ(SortformerError::insufficientPredsLength("x").description(), "Insufficient preds length: x");
}

TEST(SortformerFeatureLoader, ChunksWithTheirFullRightContextThenPaddedOnes) {
    const auto config = SortformerConfig::defaultConfig();
    SortformerFeatureLoader loader(config, std::vector<float>(160000, 0.01f));  // 1000 mel frames
    EXPECT_EQ(loader.featLength, 1000);
    // numChunks counts the chunks with a full look-ahead: (1000 - 56) / 48 rounds down to 19.
    // After them startFeat is 19 * 48 = 912.
    EXPECT_EQ(loader.numChunks, 19);
    std::vector<SortformerFeatureLoader::Chunk> chunks;
    for (int i = 0; i < 19; ++i) {
        auto chunk = loader.next();
        ASSERT_TRUE(chunk) << i;
        chunks.push_back(std::move(*chunk));
    }
    for (const auto& chunk : chunks) EXPECT_EQ(chunk.rightOffset, 56);
    EXPECT_EQ(chunks.front().leftOffset, 0);
    // There is nothing before the first chunk, so it has 48 core and 56 look-ahead frames. From
    // the second on, 8 frames of left context bring the length to 112.
    EXPECT_EQ(chunks.front().length, 104);
    EXPECT_EQ(chunks.front().features.size(), 104u * 128);
    EXPECT_EQ(chunks[1].leftOffset, 8);
    EXPECT_EQ(chunks[1].length, 112);
    EXPECT_EQ(loader.startFeat, 912);
    // The 88 mel frames left: one core with the 40 frames of right context there are, one core
    // of the last 40 without; zeros pad both to a full chunk, beyond their lengths.
    auto padded = loader.next();
    ASSERT_TRUE(padded);
    // The core from 912 to 960 leaves 1000 - 960 = 40 frames to look ahead at, so 8 + 48 + 40 = 96
    // are valid.
    EXPECT_EQ(padded->rightOffset, 40);
    EXPECT_EQ(padded->length, 96);
    EXPECT_EQ(padded->features.size(), 112u * 128);
    // Index 96 * 128 is the first value past the valid rows, where the padding starts.
    EXPECT_EQ(padded->features[96 * 128], 0.0f);
    auto last = loader.next();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->leftOffset, 8);
    EXPECT_EQ(last->rightOffset, 0);
    // 8 frames of left context and the last 40 as a shortened core.
    EXPECT_EQ(last->length, 48);
    EXPECT_EQ(loader.startFeat, 1000);
    EXPECT_FALSE(loader.next());

    auto noLookAhead = config;
    // Without look-ahead 1000 frames make 20 full cores and one of 40 frames; that last one is the
    // extra chunk beyond numChunks.
    noLookAhead.chunkRightContext = 0;
    SortformerFeatureLoader shorter(noLookAhead, std::vector<float>(160000, 0.01f));
    int count = 0;
    while (shorter.next()) ++count;
    EXPECT_EQ(count, shorter.numChunks + 1);

    // 100 samples are less than the 160 of one mel frame, so there is nothing to hand out, padded
    // or not.
    SortformerFeatureLoader tiny(config, std::vector<float>(100, 0.1f));
    EXPECT_EQ(tiny.numChunks, 0);
    EXPECT_FALSE(tiny.next());
}

// ---- state updater ----

struct UpdaterFixture {
    SortformerConfig config = SortformerConfig::defaultConfig();
    // Built from config, so config has to be declared first: members are initialised in the order
    // of their declaration.
    SortformerStateUpdater updater{config};
    static constexpr std::int64_t n = 4, D = 512;

    // One chunk of `frames` embedding rows (each row's first value = `value`) and predictions
    // for cache, FIFO and chunk in which `speaker` is active (0.9) in every chunk frame.
    std::pair<std::vector<float>, std::vector<float>> chunk(const SortformerStreamingState& state,
                                                            std::int64_t frames, float value,
                                                            int speaker = 0) const {
        std::vector<float> embeddings(static_cast<std::size_t>(frames * D), 0.0f);
        for (std::int64_t f = 0; f < frames; ++f) embeddings[static_cast<std::size_t>(f * D)] = value;
        // The predictions cover cache, FIFO and chunk, so their length depends on the state. They
        // have to be made afresh before each update; a set made for an earlier state can have the
        // wrong length.
        const auto rows = state.spkcacheLength + state.fifoLength + frames;
        std::vector<float> preds(static_cast<std::size_t>(rows * n), 0.0f);
        // The rows for cache and FIFO get the same active speaker as the chunk's own.
        for (std::int64_t r = 0; r < rows; ++r) preds[static_cast<std::size_t>(r * n + speaker)] = 0.9f;
        return {embeddings, preds};
    }
};

TEST(SortformerStateUpdater, FifoOverflowsIntoTheCacheWhichIsCompressed) {
    UpdaterFixture fx;
    SortformerStreamingState state(fx.config);
    // The first chunk has no left context: 6 core and 7 look-ahead frames. The core is confirmed
    // and enters the FIFO; the look-ahead is tentative and stays out of it, so it can come again
    // later as core.
    auto [first, firstPreds] = fx.chunk(state, 13, 1);
    auto result = fx.updater.streamingUpdate(state, first, firstPreds, 0, 7);
    EXPECT_EQ(result.confirmedFrameCount(), 6);
    EXPECT_EQ(result.tentativeFrameCount(), 7);
    EXPECT_EQ(state.fifoLength, 6);
    ASSERT_TRUE(state.fifoPreds);
    EXPECT_EQ(state.fifoPreds->size(), 24u);

    int chunkNumber = 1;
    std::int64_t firstOverflow = 0, firstCompression = 0;
    while (chunkNumber < 40) {
        ++chunkNumber;
        // From here on a chunk has 14 frames: 1 of left context, 6 core and 7 look-ahead. The FIFO
        // therefore takes in 6 per update.
        auto [emb, preds] = fx.chunk(state, 14, static_cast<float>(chunkNumber), chunkNumber % 4);
        // This and the cache length are read before the update, because the update changes the
        // state they describe.
        const bool hadCache = state.spkcacheLength > 0;
        const auto cacheBefore = state.spkcacheLength;
        fx.updater.streamingUpdate(state, emb, preds, 1, 7);
        if (!hadCache && state.spkcacheLength > 0) {
            firstOverflow = chunkNumber;
            // The sixth chunk leaves 36 frames in the FIFO and the seventh makes 42, over its 40.
            // One period of 31 moves to the cache and 42 - 31 = 11 stay.
            EXPECT_EQ(state.spkcacheLength, 31);
            EXPECT_EQ(state.fifoLength, 11);
        }
        // Overflows come at chunks 7, 12, 18, 23, 28 and 33 and fill the cache to 6 * 31 = 186.
        // The one at chunk 38 would make 217, so the cache is compressed to 188.
        if (!firstCompression && cacheBefore + 31 > 188 && state.spkcacheLength == 188) firstCompression = chunkNumber;
    }
    EXPECT_EQ(firstOverflow, 7);
    EXPECT_EQ(firstCompression, 38);
    EXPECT_EQ(state.spkcacheLength, 188);
    EXPECT_EQ(state.spkcache.size(), 188u * 512);
    ASSERT_TRUE(state.spkcachePreds);
    EXPECT_EQ(state.spkcachePreds->size(), 188u * 4);
}

TEST(SortformerStateUpdater, ShortInputsFailWithTheirMessages) {
    UpdaterFixture fx;
    SortformerStreamingState state(fx.config);
    // Cache and FIFO are empty, so 14 frames need 14 * 4 = 56 predictions; taking one row away
    // leaves 52.
    auto [emb, preds] = fx.chunk(state, 14, 1);
    preds.resize(preds.size() - 4);
    try {
        fx.updater.streamingUpdate(state, emb, preds, 1, 7);
        FAIL();
    } catch (const SortformerError& e) {
        EXPECT_EQ(e.message, "Not enough predictions for tentative predictions in streaming update: 56 > 52");
    }
    // Six rows are too few even for left context and core, (1 + 6) * 4 = 28. That the need is
    // still 28 shows that the failed call before left the FIFO empty.
    preds.resize(4 * 6);
    try {
        fx.updater.streamingUpdate(state, emb, preds, 1, 7);
        FAIL();
    } catch (const SortformerError& e) {
        EXPECT_EQ(e.message, "Not enough predictions for chunk in streaming update: 28 > 24");
    }
    // Sets up a FIFO of 3 frames by hand, which needs 3 * 4 = 12 predictions. Length and buffer
    // are separate fields and have to agree. The shortage is reported for the first part that runs
    // out: FIFO before chunk, chunk before tentative frames.
    state.fifoLength = 3;
    state.fifo.assign(3 * 512, 0.0f);
    try {
        fx.updater.streamingUpdate(state, emb, std::vector<float>(8), 1, 7);
        FAIL();
    } catch (const SortformerError& e) {
        EXPECT_EQ(e.kind, SortformerError::Kind::insufficientPredsLength);
        EXPECT_EQ(e.message, "Not enough predictions for FIFO in streaming update: 12 > 8");
    }
}

TEST(SortformerStateUpdater, SilenceProfileAndOverflowBeyondThePeriod) {
    UpdaterFixture fx;
    SortformerStreamingState state(fx.config);
    std::vector<float> embs(2 * 512, 0.0f);
    embs[0] = 4;
    embs[512] = 8;
    // A frame is silent when its four probabilities add up to less than 0.2. The first row's 0.19
    // qualifies and the second's 0.2 does not, so the count is 1 and the mean is 4 instead of (4 +
    // 8) / 2 = 6.
    fx.updater.updateSilenceProfile(state, embs.data(), {0.19f, 0, 0, 0, 0.2f, 0, 0, 0}, 2);
    EXPECT_EQ(state.silenceFrameCount, 1);
    EXPECT_FLOAT_EQ(state.meanSilenceEmbedding[0], 4);

    SortformerStreamingState full(fx.config);
    // Fills the FIFO beyond its 40 by hand, with predictions of matching length. The chunk's core
    // brings it to 80; moving one period of 31 would leave 49, still too many.
    full.fifoLength = 74;
    full.fifo.assign(74 * 512, 0.0f);
    full.fifoPreds = std::vector<float>(74 * 4, 0.0f);
    auto [emb, preds] = fx.chunk(full, 14, 1);
    fx.updater.streamingUpdate(full, emb, preds, 1, 7);
    EXPECT_EQ(full.spkcacheLength, 40) << "80 frames in a FIFO of 40 move 40, not the period";
    EXPECT_EQ(full.fifoLength, 40);
}

TEST(SortformerStateUpdater, TopKTiesGoToTheEarlierFrame) {
    UpdaterFixture fx;
    // Speaker 0 has the same score in the five frames and the other speakers are ruled out by
    // -infinity, so the order among equals decides everything here.
    std::vector<float> scores(5 * 4, -std::numeric_limits<float>::infinity());
    for (int f = 0; f < 5; ++f) scores[static_cast<std::size_t>(f * 4)] = 1;
    // Adds 10 to the two best scores of a speaker; among equals frames 0 and 1 win and go from 1
    // to 11.
    fx.updater.boostTopKScores(scores, 2, 5, 10);
    EXPECT_EQ(scores[0], 11);
    EXPECT_EQ(scores[4], 11);
    EXPECT_EQ(scores[8], 1);
    // Three silence placeholders per speaker always win; of the real frames, the two boosted
    // ones and then the earliest of the equal rest.
    scores.resize(8 * 4, std::numeric_limits<float>::infinity());
    // The 12 infinite scores take 12 of the 15 places, which leaves 3 for real frames: 0 and 1 at
    // 11, then 2 as the earliest at 1.
    const auto top = fx.updater.selectTopKIndices(scores, 8, 15);
    std::vector<std::int64_t> indices(15, 0);
    indices[1] = 1;
    indices[2] = 2;
    // Picks that stand for silence are marked disabled and carry index 0, so an index has to be
    // read together with its flag. The real frames come first.
    std::vector<bool> disabled(15, true);
    disabled[0] = disabled[1] = disabled[2] = false;
    EXPECT_EQ(top.indices, indices);
    EXPECT_EQ(top.disabled, disabled);
}

// A state emptied by clean-up has no silence mean; updates through overflow and compression
// must treat it as a fresh state instead of writing past the empty mean.
TEST(SortformerStateUpdater, ACleanedUpStateUpdatesAsAFreshOne) {
    UpdaterFixture fx;
    SortformerStreamingState fresh(fx.config), cleaned(fx.config);
    cleaned.cleanup();
    // Forty updates are enough for the FIFO to overflow and the cache to be compressed, which with
    // these chunk sizes first happens at the 38th.
    for (int i = 0; i < 40; ++i) {
        auto [emb, preds] = fx.chunk(fresh, i == 0 ? 13 : 14, 0.0f, 3);
        std::fill(preds.begin(), preds.end(), 0.0f);  // silence: every frame joins the mean
        emb[0] = static_cast<float>(i);
        fx.updater.streamingUpdate(fresh, emb, preds, i == 0 ? 0 : 1, 7);
        // The second state gets predictions sized by its own lengths. If the two states drifted
        // apart, these would still be long enough, and the difference would show in the comparison
        // at the end.
        auto cleanedPreds = std::vector<float>(static_cast<std::size_t>((cleaned.spkcacheLength + cleaned.fifoLength + (i == 0 ? 13 : 14)) * 4), 0.0f);
        fx.updater.streamingUpdate(cleaned, emb, cleanedPreds, i == 0 ? 0 : 1, 7);
    }
    EXPECT_GT(fresh.silenceFrameCount, 0);
    EXPECT_EQ(cleaned, fresh);
}

// ---- timeline ----

// Predictions with speaker 0's values given and the other speakers at 0.
std::vector<float> speakerZero(const std::vector<float>& values) {
    // Four values per frame, frame after frame, so speaker 0 has every fourth value.
    std::vector<float> out(values.size() * 4, 0.0f);
    for (std::size_t i = 0; i < values.size(); ++i) out[i * 4] = values[i];
    return out;
}
std::vector<float> runs(std::int64_t frames, const std::vector<std::pair<int, int>>& active) {
    // 0.1 and 0.9 lie clear of a threshold of 0.5 on either side. The ranges are half-open, so {5,
    // 10} is frames 5 to 9, and the spans of segments are read the same way.
    std::vector<float> v(static_cast<std::size_t>(frames), 0.1f);
    for (auto [first, end] : active)
        for (int f = first; f < end; ++f) v[static_cast<std::size_t>(f)] = 0.9f;
    return v;
}
using Spans = std::vector<std::pair<std::int64_t, std::int64_t>>;
Spans spans(const std::vector<SortformerSegment>& segments) {
    Spans out;
    for (const auto& s : segments) out.emplace_back(s.startFrame, s.endFrame);
    return out;
}
SortformerChunkResult block(std::int64_t start, const std::vector<float>& confirmed,
                            const std::vector<float>& tentative = {}) {
    return SortformerChunkResult(start, speakerZero(confirmed), static_cast<std::int64_t>(confirmed.size()),
                                 speakerZero(tentative), static_cast<std::int64_t>(tentative.size()));
}

TEST(SortformerTimeline, SegmentsOfWholeRecordings) {
    // The config values are onset and offset threshold, onset and offset pad, minFramesOn and
    // minFramesOff, the last four in frames. With a minFramesOff of 2 the gap from 10 to 12 closes
    // and the one from 10 to 13 stays. With a minFramesOn of 3 a run that has ended at length 3
    // goes, while one still open at the end of the recording stays at length 3 and goes at 2.
    struct Case {
        const char* name;
        SortformerPostProcessingConfig config;
        std::vector<float> values;
        Spans expected;
    } cases[] = {
        {"one run", {}, {0.9f, 0.9f, 0.9f, 0.1f}, {{0, 3}}},
        {"the offset threshold keeps a run", {}, {0.9f, 0.5f, 0.5f, 0.1f}, {{0, 3}}},
        {"the onset threshold starts none", {}, {0.5f, 0.5f, 0.1f}, {}},
        {"a pause of minFramesOff joins", {0.5f, 0.5f, 0, 0, 0, 2}, runs(20, {{5, 10}, {12, 16}}), {{5, 16}}},
        {"a longer pause does not", {0.5f, 0.5f, 0, 0, 0, 2}, runs(20, {{5, 10}, {13, 16}}), {{5, 10}, {13, 16}}},
        {"the onset pad stops at frame 0", {0.5f, 0.5f, 5, 0, 0, 0}, runs(20, {{3, 8}}), {{0, 8}}},
        {"minFramesOn drops a run of that length", {0.5f, 0.5f, 0, 0, 3, 0}, runs(20, {{4, 7}, {10, 14}}), {{10, 14}}},
        {"a trailing run shorter than minFramesOn", {0.5f, 0.5f, 0, 0, 3, 0}, runs(10, {{1, 5}, {8, 10}}), {{1, 5}}},
        {"a trailing run of minFramesOn stays", {0.5f, 0.5f, 0, 0, 3, 0}, runs(10, {{1, 5}, {7, 10}}), {{1, 5}, {7, 10}}},
        {"pads on both sides", {0.5f, 0.5f, 1, 2, 0, 0}, runs(20, {{5, 8}}), {{4, 10}}},
        {"a first run near the start stays where it is", {0.5f, 0.5f, 0, 0, 0, 2}, runs(10, {{2, 5}}), {{2, 5}}},
    };
    for (const auto& c : cases) {
        // The true marks the recording as complete, so a run still open at its end is settled at
        // once; with false it is left tentative.
        const auto timeline = SortformerTimeline::fromPredictions(speakerZero(c.values), c.config, true);
        EXPECT_EQ(spans(timeline.segments[0]), c.expected) << c.name;
        EXPECT_TRUE(timeline.segments[1].empty()) << c.name;
    }
    const auto first = SortformerTimeline::fromPredictions(speakerZero({0.9f, 0.9f, 0.9f, 0.1f}), {}, true);
    EXPECT_FLOAT_EQ(first.segments[0][0].endTimeSeconds(), 0.24f);
    EXPECT_EQ(first.segments[0][0].speakerLabel(), "Speaker 0");

    // The run from 17 to 20 touches the end of the data and might go on, so it is tentative; the
    // one from 2 to 5 lies far enough back to be final.
    const auto open = SortformerTimeline::fromPredictions(speakerZero(runs(20, {{2, 5}, {17, 20}})),
                                                          {0.5f, 0.5f, 0, 0, 0, 2}, false);
    EXPECT_EQ(spans(open.segments[0]), (Spans{{2, 5}}));
    EXPECT_EQ(spans(open.tentativeSegments[0]), (Spans{{17, 20}}));
}

TEST(SortformerTimeline, ARunAcrossBlocksBecomesOneSegment) {
    SortformerTimeline timeline;
    // Confirms frames 0 to 2 and previews 3 and 4. The run from frame 1 is still open after frame
    // 2, so nothing is final yet, and the tentative list shows it running to the end of the
    // preview.
    timeline.addChunk(block(0, {0.1f, 0.9f, 0.9f}, {0.9f, 0.9f}));
    EXPECT_TRUE(timeline.segments[0].empty());
    EXPECT_EQ(spans(timeline.tentativeSegments[0]), (Spans{{1, 5}}));
    // Starts at 3, so its frames take the place of the two previewed ones. The run closes at 5,
    // and numFrames is 3 + 3, without the new preview.
    timeline.addChunk(block(3, {0.9f, 0.9f, 0.1f}, {0.1f}));
    EXPECT_EQ(spans(timeline.segments[0]), (Spans{{1, 5}}));
    EXPECT_TRUE(timeline.tentativeSegments[0].empty());
    EXPECT_TRUE(timeline.segments[0][0].isFinalized);
    EXPECT_EQ(timeline.numFrames, 6);
    EXPECT_EQ(timeline.numTentative(), 1);
    // 6 confirmed frames and 1 tentative one: 7 * 0.08 = 0.56.
    EXPECT_FLOAT_EQ(timeline.totalDurationSeconds(), 0.56f);
    // Finalizing takes the last tentative frame into the confirmed count, 6 + 1 = 7, and leaves
    // the closed segment as it was.
    timeline.finalize();
    EXPECT_EQ(timeline.numFrames, 7);
    EXPECT_EQ(spans(timeline.segments[0]), (Spans{{1, 5}}));
}

// A segment that ends near its block's end (pads, minimum pause) waits for the next block,
// which may join it. It must neither be lost when nothing joins it, nor make the join take
// away an earlier final segment.
TEST(SortformerTimeline, SegmentsNearABlockEndAreNeitherLostNorMisplaced) {
    SortformerTimeline padded({0.5f, 0.5f, 0, 2, 0, 0});
    // The offset pad of 2 moves the end from 7 to 9, next to the block's end at 10, so the segment
    // is held as tentative.
    padded.addChunk(block(0, runs(10, {{0, 7}})));
    EXPECT_TRUE(padded.segments[0].empty());
    EXPECT_EQ(spans(padded.tentativeSegments[0]), (Spans{{0, 9}}));
    padded.addChunk(block(10, runs(10, {})));
    EXPECT_EQ(spans(padded.segments[0]), (Spans{{0, 9}})) << "lost when the next block is silent";

    SortformerTimeline joined({0.5f, 0.5f, 0, 0, 0, 3});
    // The pause from 1 to 5 is longer than 3, so the first segment is final. The second ends at 8;
    // the next block's run covers stream frames 10 to 13, a pause of 2, and joins it to make {5,
    // 13}.
    joined.addChunk(block(0, runs(10, {{0, 1}, {5, 8}})));
    EXPECT_EQ(spans(joined.segments[0]), (Spans{{0, 1}}));
    joined.addChunk(block(10, runs(10, {{0, 3}})));
    EXPECT_EQ(spans(joined.segments[0]), (Spans{{0, 1}, {5, 13}})) << "the join took the earlier segment";

    SortformerTimeline finalized({0.5f, 0.5f, 0, 2, 0, 0});
    finalized.addChunk(block(0, runs(10, {{0, 7}})));
    // No further block comes to settle the held segment, so finalize has to move it to the final
    // list.
    finalized.finalize();
    EXPECT_EQ(spans(finalized.segments[0]), (Spans{{0, 9}}));
}

// Each speaker's final segments in time order, apart from each other.
::testing::AssertionResult inTimeOrder(const SortformerTimeline& timeline) {
    for (std::size_t s = 0; s < timeline.segments.size(); ++s) {
        const auto& list = timeline.segments[s];
        // A segment that starts exactly where its predecessor ends is refused as well as an
        // overlapping one.
        for (std::size_t i = 1; i < list.size(); ++i)
            if (list[i].startFrame <= list[i - 1].endFrame)
                return ::testing::AssertionFailure()
                       << "speaker " << s << ": [" << list[i - 1].startFrame << ", " << list[i - 1].endFrame
                       << ") then [" << list[i].startFrame << ", " << list[i].endFrame << ")";
    }
    return ::testing::AssertionSuccess();
}

// A segment held at a block's end (it might still be joined) must go to the final list before a
// segment of a later block that is final at once.
TEST(SortformerTimeline, AHeldSegmentStaysBeforeALaterOne) {
    // The onset pad of 1 turns the runs 2-5, 7-9, 11-12 and 14-15 into the spans below. The
    // second, 6 to 9, is held at the block's end at 10; the last two arrive with the next block
    // and must come after it.
    SortformerTimeline timeline({0.5f, 0.5f, 1, 0, 0, 0});
    timeline.addChunk(block(0, runs(10, {{2, 5}, {7, 9}}), runs(2, {})));
    timeline.addChunk(block(10, runs(10, {{1, 2}, {4, 5}}), runs(2, {})));
    timeline.finalize();
    EXPECT_EQ(spans(timeline.segments[0]), (Spans{{1, 5}, {6, 9}, {10, 12}, {13, 15}}));
    EXPECT_TRUE(inTimeOrder(timeline));
}

// Random streams in random blocks, with pads and minimum durations: whatever the blocks, each
// speaker's final segments stay in time order and apart, after every block and at the end.
TEST(SortformerTimeline, SegmentsStayInTimeOrderWhateverTheBlocks) {
    for (std::uint32_t seed = 1; seed <= 1500; ++seed) {
        // A generator per seed lets a failing case be run again on its own from the seed in the
        // message.
        std::mt19937 random(seed);
        auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
        // Inside braces the four draws happen in the order written, which function arguments in
        // parentheses would not promise. What a seed stands for depends on that order.
        SortformerTimeline timeline({0.5f, 0.5f, pick(0, 2), pick(0, 2), pick(0, 3), pick(0, 3)});
        const auto frames = pick(10, 60);
        std::vector<float> stream(static_cast<std::size_t>(frames) * 4);
        for (std::size_t s = 0; s < 4; ++s) {
            bool on = false;
            for (std::size_t f = 0; f < static_cast<std::size_t>(frames); ++f) {
                // A change with probability 0.3 per frame makes runs and pauses of about 3 frames
                // on average, the size of the pads and minimum lengths, so joins and held segments
                // come up often.
                if (pick(0, 9) < 3) on = !on;
                stream[f * 4 + s] = on ? 0.9f : 0.1f;
            }
        }
        auto framesOf = [&](int first, int count) {
            return std::vector<float>(stream.begin() + first * 4, stream.begin() + (first + count) * 4);
        };
        for (int first = 0; first < frames;) {
            // At least one frame per block brings the loop to an end; the last block is cut to
            // what is left.
            const auto count = std::min(pick(1, 12), frames - first);
            // The preview may be empty and stops at the end of the stream.
            const auto ahead = std::min(pick(0, 7), frames - first - count);
            timeline.addChunk(SortformerChunkResult(first, framesOf(first, count), count,
                                                    framesOf(first + count, ahead), ahead));
            // Steps over the confirmed frames alone, so previewed frames come again as confirmed
            // ones, as the diarizer's look-ahead does.
            first += count;
            ASSERT_TRUE(inTimeOrder(timeline)) << "seed " << seed << ", after frame " << first;
        }
        timeline.finalize();
        ASSERT_TRUE(inTimeOrder(timeline)) << "seed " << seed << ", finalized";
    }
}

TEST(SortformerTimeline, StoredFramesAreCappedAndLookedUpByStreamFrame) {
    // The seventh value caps the stored frames at 100, which at four probabilities each are 400
    // values.
    SortformerTimeline timeline({0.5f, 0.5f, 0, 0, 0, 0, 100});
    std::vector<float> values(150);
    // The value encodes the stream frame, so a lookup that is off by one gives a wrong number.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) / 1000;
    timeline.addChunk(block(0, values));
    EXPECT_EQ(timeline.framePredictions.size(), 400u);
    EXPECT_EQ(timeline.numFrames, 150);
    // Of 150 frames the first 50 are dropped, so 50 is the oldest still stored. Frame numbers keep
    // counting from the start of the stream.
    EXPECT_FALSE(timeline.probability(0, 49));
    EXPECT_FLOAT_EQ(*timeline.probability(0, 50), 0.05f);
    EXPECT_FLOAT_EQ(*timeline.probability(0, 149), 0.149f);
    EXPECT_FALSE(timeline.probability(0, 150));
    EXPECT_FALSE(timeline.probability(4, 100));
    timeline.reset();
    EXPECT_EQ(timeline.numFrames, 0);
    EXPECT_TRUE(timeline.framePredictions.empty());
}

// ---- models and diarizer ----

class SortformerModelTest : public ::testing::Test {
protected:
    // A member of the fixture, so the fake kind is registered before a test body loads a bundle
    // that names it.
    FakeSortformerKindRegistration kind;
    TempDir dir;
    std::filesystem::path bundle() {
        const auto path = dir.path() / "SortformerV2.mlmodelc";
        // Written on the first call and reused after that, so several diarizers in one test share
        // one bundle.
        if (!std::filesystem::exists(path)) writeSortformerBundle(path);
        return path;
    }
};

// Copies of the model value get input buffers of their own.
TEST_F(SortformerModelTest, CopiesDoNotShareInputBuffers) {
    const auto config = SortformerConfig::defaultConfig();
    auto models = SortformerModels::load(config, bundle());
    auto copy = models;
    EXPECT_EQ(copy.mainModel(), models.mainModel());
    // 104 of the 112 mel frames, which are 104 / 8 = 13 model frames and leave 8 rows of the input
    // buffer for the zero check below.
    std::vector<float> chunk(104 * 128, 1.0f);
    auto output = copy.runMainModel(chunk, 104, {}, 0, {}, 0);
    EXPECT_EQ(output.chunkLength, 13);
    EXPECT_EQ(copy.chunkArray().value(0), 1.0);
    EXPECT_EQ(copy.chunkArray().value(104 * 128), 0.0) << "zeros after the valid frames";
    EXPECT_EQ(models.chunkArray().value(0), 0.0) << "the original's buffer was written";
    SortformerModels assigned = models;
    // Assignment too gives the target a buffer of its own, which reads 0 although the one in copy
    // holds ones.
    assigned = copy;
    EXPECT_EQ(assigned.chunkArray().value(0), 0.0);
}

TEST_F(SortformerModelTest, MissingOutputsAreReported) {
    const auto path = dir.path() / "Broken.mlmodelc";
    // Declares outputs for predictions and embeddings but none for a length. Loading still
    // succeeds, so the gap comes out at the prediction. The 242 prediction rows are 188 for the
    // cache, 40 for the FIFO and 14 for the chunk.
    velto::platform::ml::ModelBundleWriter("fake-sortformer")
        .parameter("omitLengths", 1)
        .parameter("subsampling", 8)
        .parameter("dims", 512)
        .parameter("speakers", 4)
        .input("chunk", MLMultiArrayDataType::float32, {1, 112, 128})
        .input("chunk_lengths", MLMultiArrayDataType::int32, {1})
        .input("spkcache", MLMultiArrayDataType::float32, {1, 188, 512})
        .input("spkcache_lengths", MLMultiArrayDataType::int32, {1})
        .input("fifo", MLMultiArrayDataType::float32, {1, 40, 512})
        .input("fifo_lengths", MLMultiArrayDataType::int32, {1})
        .output("speaker_preds", MLMultiArrayDataType::float32, {1, 242, 4})
        .output("chunk_pre_encoder_embs_out", MLMultiArrayDataType::float32, {1, 14, 512})
        .write(path);
    auto models = SortformerModels::load(SortformerConfig::defaultConfig(), path);
    try {
        models.runMainModel(std::vector<float>(112 * 128), 112, {}, 0, {}, 0);
        FAIL();
    } catch (const SortformerError& e) {
        EXPECT_EQ(e.description(), "Inference failed: Missing model outputs");
    }
}

class SortformerDiarizerTest : public SortformerModelTest {
protected:
    std::unique_ptr<SortformerDiarizer> ready(SortformerPostProcessingConfig post = {}) {
        auto d = std::make_unique<SortformerDiarizer>(SortformerConfig::defaultConfig(), post);
        d->initialize(bundle());
        return d;
    }
};

TEST_F(SortformerDiarizerTest, WithoutModelsEveryPathFails) {
    SortformerDiarizer d;
    EXPECT_FALSE(d.isAvailable());
    // More than the 16880 samples a first chunk needs, so a plain wait for more audio cannot hide
    // the missing models.
    const std::vector<float> audio(20000, 0.1f);
    EXPECT_THROW(d.processSamples(audio), SortformerError);
    EXPECT_THROW(d.process(), SortformerError);
    EXPECT_THROW(d.primeWithAudio(audio), SortformerError);
    EXPECT_THROW(d.processComplete(audio), SortformerError);
}

TEST_F(SortformerDiarizerTest, ChunksRunAsSoonAsTheirLookAheadHasArrived) {
    auto d = ready();
    const auto audio = toneConversation({{0, 3}});
    // One sample short of the 16880 at which the first chunk, 48 core and 56 look-ahead mel
    // frames, can run. The next call brings that one sample.
    EXPECT_FALSE(d->processSamples(std::span(audio).first(16879)));
    auto first = d->processSamples(std::span(audio).subspan(16879, 1));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->startFrame, 0);
    EXPECT_EQ(first->frameCount, 6);
    EXPECT_EQ(first->tentativeFrameCount, 7);
    EXPECT_FLOAT_EQ(*first->speakerProbability(0, 0), 0.95f);
    // With the sample after it this makes 24320 = 152 * 160 in total: the first chunk's 104 mel
    // frames and another core of 48.
    EXPECT_FALSE(d->processSamples(std::span(audio).subspan(16880, 7439)));
    auto second = d->processSamples(std::span(audio).subspan(16880 + 7439, 1));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->startFrame, 6);
    EXPECT_EQ(second->frameCount, 6);
    // Counts confirmed frames, 6 + 6; the tentative ones are left out.
    EXPECT_EQ(d->numFramesProcessed(), 12);
    EXPECT_EQ(d->timeline()->numFrames, 12);
}

TEST_F(SortformerDiarizerTest, StreamingAndWholeRecordingFindTheSpeakers) {
    // Speaker 0 from 0 to 2 s, silence to 3 s, speaker 1 to 5 s and silence to the end at 6 s.
    const auto audio = toneConversation({{0, 2}, {-1, 1}, {1, 2}, {-1, 1}});
    auto streaming = ready();
    // Pieces of 0.1 s are shorter than a core of 0.48 s, so chunk boundaries fall inside and
    // between calls.
    for (std::size_t i = 0; i < audio.size(); i += 1600)
        streaming->processSamples(std::span(audio).subspan(i, std::min<std::size_t>(1600, audio.size() - i)));
    auto timeline = streaming->timeline();
    // Nothing in the loop tells the diarizer that the audio has ended, so the test finalizes this
    // timeline itself; the one from processComplete is used as returned.
    timeline->finalize();
    // The temporary diarizer is gone after this statement, while its timeline lives on through the
    // returned pointer.
    auto whole = ready()->processComplete(audio);
    for (const auto* t : {timeline.get(), whole.get()}) {
        ASSERT_EQ(t->segments[0].size(), 1u);
        ASSERT_EQ(t->segments[1].size(), 1u);
        // The tolerance of 0.17 s is two frames of 0.08 s and a little for rounding.
        EXPECT_NEAR(t->segments[0][0].startTimeSeconds(), 0.0, 0.17);
        EXPECT_NEAR(t->segments[0][0].endTimeSeconds(), 2.0, 0.17);
        EXPECT_NEAR(t->segments[1][0].startTimeSeconds(), 3.0, 0.17);
        EXPECT_NEAR(t->segments[1][0].endTimeSeconds(), 5.0, 0.17);
        EXPECT_TRUE(t->segments[2].empty());
    }
}

// After reset the chunk results count frames from 0 again, as the timeline does.
TEST_F(SortformerDiarizerTest, ResetStartsTheFrameCountAgain) {
    auto d = ready();
    const auto audio = toneConversation({{0, 2}});
    ASSERT_TRUE(d->processSamples(audio));
    EXPECT_GT(d->numFramesProcessed(), 0);
    d->reset();
    EXPECT_EQ(d->numFramesProcessed(), 0);
    auto again = d->processSamples(audio);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->startFrame, 0);
    // The timeline has just the frames of this one result, so nothing from before the reset is
    // left in it.
    EXPECT_EQ(d->timeline()->numFrames, again->frameCount);
}

// After priming, the next chunk's features carry no left context; its predictions must be read
// as such, the same as for a stream that was never primed.
TEST_F(SortformerDiarizerTest, PrimingKeepsTheFramesOfTheNextChunkInPlace) {
    LogCapture logs;
    const auto audio = toneConversation({{-1, 0.4}, {1, 1}, {-1, 1}});
    auto plain = ready();
    const auto expected = plain->processSamples(audio);
    ASSERT_TRUE(expected);

    auto primed = ready();
    // Priming fills the FIFO with frames of another speaker but leaves the frame count and the
    // timeline at 0, as this audio is no part of the stream.
    primed->primeWithAudio(toneConversation({{2, 3}}));
    EXPECT_EQ(primed->numFramesProcessed(), 0);
    EXPECT_EQ(primed->timeline()->numFrames, 0);
    const auto state = primed->state();
    EXPECT_GT(state.fifoLength, 0);
    EXPECT_TRUE(logs.contains("Primed with 48000 samples (3.0s), spkcache=" + std::to_string(state.spkcacheLength) +
                              ", fifo=" + std::to_string(state.fifoLength)));
    const auto result = primed->processSamples(audio);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->startFrame, 0);
    EXPECT_EQ(result->frameCount, expected->frameCount);
    // The match has to be exact. If a frame of left context were assumed where there is none, the
    // rows would be read one frame late and the silence at the start would end too early.
    EXPECT_EQ(result->speakerPredictions, expected->speakerPredictions);
}

// A recording's last frames have no full look-ahead after them; they are diarized all the same.
TEST_F(SortformerDiarizerTest, WholeRecordingDiarizesEveryFrame) {
    // Mel frames are samples / 160 rounded down, model frames are those / 8 rounded up: 10000
    // gives 62 and then 8, 431300 gives 2695 and then 337.
    struct Case {
        std::size_t samples;
        std::int64_t frames;  // model frames of 8 mel frames of 160 samples, the last one partial
    } cases[] = {{10000, 8}, {38400, 30}, {43000, 34}, {160000, 125}, {431300, 337}};
    auto d = ready();
    for (const auto& c : cases) {
        // One diarizer runs the cases in turn and the counts match each recording alone, so a run
        // starts from 0 without a reset by the caller.
        auto timeline = d->processComplete(std::vector<float>(c.samples, 0.1f));
        EXPECT_EQ(d->numFramesProcessed(), c.frames) << c.samples;
        EXPECT_EQ(timeline->numFrames, c.frames) << c.samples;
    }
    // A second speaker in the last 0.4 s, after the last chunk with its full look-ahead.
    const auto timeline = d->processComplete(toneConversation({{0, 2}, {1, 0.4}}));
    ASSERT_EQ(timeline->segments[1].size(), 1u);
    EXPECT_NEAR(timeline->segments[1][0].startTimeSeconds(), 2.0, 0.09);
    // The end is exact: 30 model frames of 0.08 s.
    EXPECT_FLOAT_EQ(timeline->segments[1][0].endTimeSeconds(), 2.4f);
    ASSERT_EQ(timeline->segments[0].size(), 1u);
    EXPECT_NEAR(timeline->segments[0][0].endTimeSeconds(), 2.0, 0.09);
}

TEST_F(SortformerDiarizerTest, WholeRecordingEdgesAndProgress) {
    auto d = ready();
    // Shorter than one mel frame: the result is an empty timeline, not an error, and it is the one
    // the diarizer holds from then on.
    auto empty = d->processComplete(std::vector<float>(100, 0.1f));
    EXPECT_EQ(d->numFramesProcessed(), 0);
    EXPECT_EQ(empty->numFrames, 0);
    EXPECT_EQ(d->timeline(), empty);

    // 2.05 s are 32800 samples or 205 mel frames: four cores of 48 make 192, and a fifth takes the
    // remaining 13.
    const auto audio = toneConversation({{3, 2.05}});
    std::int64_t last = 0, calls = 0;
    d->processComplete(audio, [&](std::int64_t processed, std::int64_t total, std::int64_t chunks) {
        EXPECT_LE(processed, total);
        EXPECT_EQ(total, static_cast<std::int64_t>(audio.size()));
        // Overwritten on each call, so the checks below see the last report, which has to reach
        // the full length although the last core is partial.
        last = processed;
        calls = chunks;
    });
    EXPECT_EQ(calls, 5) << "205 mel frames in cores of 48";
    EXPECT_EQ(last, static_cast<std::int64_t>(audio.size()));
    // Clean-up takes away the models and empties the silence mean, which has 512 values in a fresh
    // state.
    d->cleanup();
    EXPECT_FALSE(d->isAvailable());
    EXPECT_TRUE(d->state().meanSilenceEmbedding.empty());
}

}  // namespace
}  // namespace sonaro
