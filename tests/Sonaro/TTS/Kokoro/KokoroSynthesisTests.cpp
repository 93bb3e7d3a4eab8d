// Kokoro synthesis: filters, speed, variants, joining, clean-up, voice vectors, the array pool,
// and the pipeline and manager end to end over generated bundles.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <span>
#include <latch>
#include <unistd.h>

#include "Sonaro/TTS/Kokoro/AudioPostProcessor.h"
#include "Sonaro/TTS/Kokoro/KokoroChunker.h"
#include "Sonaro/TTS/Kokoro/KokoroModelCache.h"
#include "Sonaro/TTS/Kokoro/KokoroTtsManager.h"
#include "Sonaro/TTS/TTSError.h"
#include "platform/audio/AudioPlayer.h"
#include "runtime/Task.h"
#include "tests/Sonaro/TTS/Kokoro/KokoroTestSupport.h"
#include "tests/support/HeldReads.h"

namespace sonaro {
namespace {

using namespace kokorotest;
using Variant = ModelNames::TTS::Variant;
using velto::rt::Task;

// Turns a velto::rt::Error into its text, which the tests compare whole or search. A call that
// throws nothing gives "(no error)", which matches no expected message; exceptions of other types
// go on to the test framework.
template <class F>
std::string errorText(F&& f) {
    try {
        f();
    } catch (const velto::rt::Error& e) {
        return e.description();
    }
    return "(no error)";
}

// Filters.

TEST(AudioPostProcessorTest, CoefficientsAt24kHzMatchTheirFormulas) {
    std::vector<float> highPass{0, 1, 1};
    AudioPostProcessor::highPassFilter(highPass, 24000, 80);
    // With y[n] = a * (y[n-1] + x[n] - x[n-1]), the step from 0 to 1 gives a, and the level
    // stretch after it gives a * a. Here a = RC / (RC + dt), where RC = 1 / (2 * pi * 80) and dt =
    // 1 / 24000.
    EXPECT_FLOAT_EQ(highPass[1], 0.9794857f);
    EXPECT_FLOAT_EQ(highPass[2], 0.9794857f * 0.9794857f);

    std::vector<float> lowPass{0, 1};
    AudioPostProcessor::lowPassFilter(lowPass, 24000, 10000);
    // The low-pass moves towards its input by dt / (RC + dt) per sample. At 10000 Hz, RC is about
    // 15.9 microseconds and dt about 41.7, which gives 0.7236 after one step from 0 to 1.
    EXPECT_FLOAT_EQ(lowPass[1], 0.7236037f);

    std::vector<float> impulse{1, 0, 0};
    AudioPostProcessor::highShelfFilter(impulse, 24000, 6000, -3);
    // An impulse reads the coefficients out: the first output is ff0, and the second is ff1 minus
    // fb1 times the first output. fb1 is negative, so the feedback adds, giving about 0.170.
    const float ff0 = 0.84139514f, ff1 = 0.085031606f, fb1 = -0.10106043f;
    EXPECT_NEAR(impulse[0], ff0, 1e-6);
    EXPECT_NEAR(impulse[1], ff1 - fb1 * ff0, 1e-6);
}

TEST(AudioPostProcessorTest, ShortArraysAndGainsLeaveStagesOut) {
    std::vector<float> constant(5, 0.5f);
    AudioPostProcessor::highPassFilter(constant, 24000, 80);
    // The first sample passes unchanged, but the filter's memory of its own output starts at 0.
    // The second is therefore a * (0 + 0.5 - 0.5) = 0; a memory starting at 0.5 would give about
    // 0.49.
    EXPECT_EQ(constant, (std::vector<float>{0.5f, 0, 0, 0, 0}));

    std::vector<float> one{0.3f};
    // A single sample has no predecessor to filter against and comes back untouched, even with a
    // shelf gain and the last flag set.
    AudioPostProcessor::process(one, 24000, -3, true);
    EXPECT_EQ(one, std::vector<float>{0.3f});

    // 0 dB and +3 dB skip the shelf: only the high-pass runs.
    for (float gain : {0.0f, 3.0f}) {
        std::vector<float> a{1, 0.2f, -0.4f, 0.9f}, b = a;
        AudioPostProcessor::process(a, 24000, gain, false);
        AudioPostProcessor::highPassFilter(b, 24000, 80);
        EXPECT_EQ(a, b) << gain;
    }
}

// Speed, variants and joining.

// The frequency of a steady tone from its upward zero crossings, away from the edges.
double toneFrequency(std::span<const float> x) {
    // Leaves out a tenth at each end, where the edges of the tone and of the speed change would
    // disturb the count.
    const std::size_t from = x.size() / 10, to = x.size() - x.size() / 10;
    std::size_t first = 0, last = 0, crossings = 0;
    for (std::size_t i = from + 1; i < to; ++i)
        if (x[i - 1] < 0 && x[i] >= 0) {
            if (crossings++ == 0) first = i;
            last = i;
        }
    // n upward crossings span n - 1 periods. Three crossings with 218 samples from first to last
    // give 2 * 24000 / 218, about 220.2 Hz. Fewer than two give 0, which also avoids a division by
    // zero.
    return crossings < 2 ? 0 : static_cast<double>(crossings - 1) * 24000 / static_cast<double>(last - first);
}

// A sine of peak 0.5 at 24000 samples a second. It starts at phase 0, so two tones joined one
// after the other do not continue each other's phase.
std::vector<float> tone(double hertz, std::size_t samples) {
    std::vector<float> x(samples);
    for (std::size_t i = 0; i < samples; ++i)
        x[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * hertz * static_cast<double>(i) / 24000));
    return x;
}

// The longest run of samples of magnitude `at most` or less.
template <class T>
std::size_t longestSilence(const std::vector<T>& values, T atMost) {
    std::size_t longest = 0, run = 0;
    for (auto v : values) {
        run = std::abs(v) <= atMost ? run + 1 : 0;
        // Updated at each sample and not only when a run ends, so a silence that reaches the end
        // of the array counts too.
        longest = std::max(longest, run);
    }
    return longest;
}

TEST(KokoroPipelineTest, SpeedChangesTheTempoAndKeepsThePitchAndThePauses) {
    // A second of a 220 Hz tone, 300 ms of pause, half a second of the tone: two chunks joined.
    KokoroSynthesizer::ChunkInfoTemplate paused;
    paused.pauseAfterMs = 300;
    const auto x = KokoroSynthesizer::joinChunks({{0, tone(220, 24000), 0}, {1, tone(220, 12000), 0}},
                                                 {paused, {}});
    // 300 ms at 24 samples per ms is 7200 zeros: 24000 + 7200 + 12000 = 43200. A join with a pause
    // has no cross-fade, so nothing is taken off.
    ASSERT_EQ(x.size(), 43200u);
    // Below 0.1 counts as 0.1; 0.1 and 3 run as chains of stages.
    for (float speed : {0.5f, 0.75f, 1.5f, 2.0f, 3.0f, 0.0f, -1.0f}) {
        SCOPED_TRACE(speed);
        // Lifts 0 and -1 to 0.1, so both are expected to give 432000 samples, ten times the input.
        const double s = std::max(speed, 0.1f);
        const auto y = KokoroSynthesizer::applySpeed(x, speed);
        ASSERT_EQ(y.size(), static_cast<std::size_t>(std::llround(43200 / s)));
        // The first second of tone takes 24000 / s output samples. Plain resampling would also
        // reach the right length but shift the pitch, to 440 Hz at speed 2.
        EXPECT_NEAR(toneFrequency(std::span(y).first(static_cast<std::size_t>(24000 / s))), 220, 3);
        // The pause in the input's samples: the overlapping windows (1024 samples) blur its edges
        // by a window or two.
        const double pause = static_cast<double>(longestSilence(y, 1e-4f)) * s;
        // pause was multiplied by s to count in input samples: 3600 silent samples at speed 2
        // stand for 7200.
        EXPECT_LE(pause, 7200 + 50);
        EXPECT_GE(pause, 7200 - 2048);
    }
    // A speed this close to 1 returns the input as it is, where dividing the length would give
    // 42985 samples.
    EXPECT_EQ(KokoroSynthesizer::applySpeed(x, 1.005f), x);
    // The lower limit cannot catch these. NaN compares false, so std::max(speed, 0.1f) would hand
    // it on, and infinity would ask for an output of length 0.
    for (float speed : {NAN, INFINITY}) EXPECT_THROW(KokoroSynthesizer::applySpeed(x, speed), TTSError);
}

TEST(KokoroPipelineTest, VariantSelectionPromotesAndRejects) {
    const auto automatic = std::optional<Variant>();
    // Without a preference the short model is left at 72 tokens, well below its capacity of 124,
    // so 71 is the last count that selects it.
    EXPECT_EQ(KokoroSynthesizer::selectVariant(71, automatic, 124, 249), Variant::fiveSecond);
    EXPECT_EQ(KokoroSynthesizer::selectVariant(72, automatic, 124, 249), Variant::fifteenSecond);
    // 61 is under that limit but above this short capacity of 60, so the chunk is promoted to the
    // long model.
    EXPECT_EQ(KokoroSynthesizer::selectVariant(61, automatic, 60, 249), Variant::fifteenSecond);
    EXPECT_EQ(errorText([&] { KokoroSynthesizer::selectVariant(250, automatic, 124, 249); }),
              "Processing failed: Chunk token count 250 exceeds supported capacities (short=124, "
              "long=249)");
    // An explicit preference bypasses the limit of 71 and may fill the model to its full capacity.
    EXPECT_EQ(KokoroSynthesizer::selectVariant(124, Variant::fiveSecond, 124, 124),
              Variant::fiveSecond);
    // With a preference the message names the capacity of the requested variant, not both
    // capacities as in the automatic case.
    EXPECT_EQ(errorText([&] { KokoroSynthesizer::selectVariant(130, Variant::fiveSecond, 124, 124); }),
              "Processing failed: Chunk token count 130 exceeds 5s capacity 124");
}

TEST(KokoroPipelineTest, JoiningPausesAndCrossFades) {
    using R = KokoroSynthesizer::ChunkSynthesisResult;
    KokoroSynthesizer::ChunkInfoTemplate paused;
    paused.pauseAfterMs = 300;
    KokoroSynthesizer::ChunkInfoTemplate joined;
    // Different constant levels, 1 and 2, show in the joined array which chunk a sample came from.
    const std::vector<R> two{{0, std::vector<float>(1000, 1.0f), 0}, {1, std::vector<float>(500, 2.0f), 0}};

    auto withPause = KokoroSynthesizer::joinChunks(two, {paused, joined});
    ASSERT_EQ(withPause.size(), 1000u + 7200u + 500u);
    EXPECT_EQ(withPause[999], 1.0f);
    // The pause fills indices 1000 to 8199, and the second chunk starts whole at 8200.
    EXPECT_EQ(withPause[1000], 0.0f);
    EXPECT_EQ(withPause[1000 + 7199], 0.0f);
    EXPECT_EQ(withPause[8200], 2.0f);

    auto faded = KokoroSynthesizer::joinChunks(two, {joined, joined});
    // Without a pause the last 192 samples of the first chunk overlap the first 192 of the second,
    // which is 8 ms at 24 kHz: 1000 + 500 - 192 = 1308.
    ASSERT_EQ(faded.size(), 1000u + 500u - 192u);
    EXPECT_FLOAT_EQ(faded[1000 - 192], 1.0f);  // ramp 0: all of the first chunk
    EXPECT_FLOAT_EQ(faded[999], 2.0f);         // ramp 1: all of the second
    EXPECT_FLOAT_EQ(faded.back(), 2.0f);

    const std::vector<R> shortFirst{{0, std::vector<float>(50, 1.0f), 0}, {1, std::vector<float>(500, 2.0f), 0}};
    // The overlap cannot exceed the shorter side. A first chunk of 50 samples is faded over
    // entirely: 50 + 500 - 50 = 500.
    EXPECT_EQ(KokoroSynthesizer::joinChunks(shortFirst, {joined, joined}).size(), 500u);
    const std::vector<R> emptyFirst{{0, {}, 0}, {1, std::vector<float>(10, 2.0f), 0}};
    // An empty chunk leaves an overlap of 0, so the result is just the second chunk.
    EXPECT_EQ(KokoroSynthesizer::joinChunks(emptyFirst, {joined, joined}).size(), 10u);
}

TEST(KokoroPipelineTest, InputCleanUp) {
    // Only the bracket characters go; the words inside them stay and are spoken.
    EXPECT_EQ(KokoroSynthesizer::cleanInputText("  [Hi] (there)  "), "Hi there");
    EXPECT_EQ(KokoroSynthesizer::cleanInputText("one\t\n\ntwo"), "one two");
    // Blank input is refused before any brackets are stripped, so it gets a different message from
    // input that becomes blank only by the stripping.
    EXPECT_EQ(errorText([] { KokoroSynthesizer::cleanInputText(" \n "); }),
              "Processing failed: Input text is empty");
    EXPECT_EQ(errorText([] { KokoroSynthesizer::cleanInputText(" ( ) [ ] "); }),
              "Processing failed: Input text is empty after stripping parentheses");
}

TEST(KokoroVoiceTest, VectorChoiceByShape) {
    using velto::rt::Json;
    // One JSON document, the length asked for, and the first value of the vector expected. No
    // value in first means that embeddingVector must return none.
    struct Case {
        std::string json;
        int length;
        std::optional<float> first;
    };
    // A bare array is the vector for any length, and "embedding" wins even over a numbered key
    // that matches exactly. Otherwise the voice's own name is a key, or the largest numbered key
    // not above the length is taken: 39 gives 1 although 40 is nearer, and 600 gives 510. "+5" and
    // " 2" count as numbers. Text and values beyond the float range give no vector.
    const std::vector<Case> cases{
        {"[1,2,3]", 40, 1},
        {R"({"embedding":[7],"40":[4]})", 40, 7},
        {R"({"af_x":[5]})", 40, 5},
        {R"({"1":[1],"40":[40],"510":[510]})", 40, 40},
        {R"({"1":[1],"40":[40],"510":[510]})", 600, 510},
        {R"({"1":[1],"40":[40],"510":[510]})", 39, 1},
        {R"({"+5":[5],"5.0":[9]})", 7, 5},
        {R"({" 2":[2]})", 7, 2},
        {R"({"a":"text"})", 7, std::nullopt},
        {R"([1,"x"])", 7, std::nullopt},
        {"[1,1e39]", 7, std::nullopt},
        {"[-3.5e38,1]", 7, std::nullopt},
    };
    for (const auto& c : cases) {
        auto v = KokoroSynthesizer::embeddingVector(velto::rt::json::parse(c.json), "af_x", c.length);
        ASSERT_EQ(v.has_value(), c.first.has_value()) << c.json;
        if (v) EXPECT_EQ(v->front(), *c.first) << c.json;
    }
}

// The array pool.

TEST(KokoroArrayPoolTest, RentsTheReturnedArrayFirstAndKeepsKeysApart) {
    KokoroSynthesizer::MultiArrayPool pool;
    using T = velto::platform::ml::MLMultiArrayDataType;
    auto a = pool.rent({1, 6}, T::float32, false);
    // A mark that shows later whether the array was cleared.
    a->data<float>()[0] = 3;
    pool.recycle(a, false);
    auto again = pool.rent({1, 6}, T::float32, false);
    EXPECT_EQ(again.get(), a.get());
    // Neither the return nor the second rent asked for zeros, so the old value is still there; a
    // caller that passes false must overwrite the contents itself.
    EXPECT_EQ(again->data<float>()[0], 3);
    // again is still on loan, so the pool has to hand out a different array and must not share one
    // between two renters.
    EXPECT_NE(pool.rent({1, 6}, T::float32, false).get(), a.get());
    pool.recycle(again, true);
    // This rent asks for no clearing, so the zero comes from the recycle above, which was told to
    // clear.
    EXPECT_EQ(pool.rent({1, 6}, T::float32, false)->data<float>()[0], 0);

    pool.prewarm({1, 6}, T::int32, 1, false);
    // Prewarming fills up to the given count and does not add to it: 1, then 3, then 0 leaves 3
    // arrays, not 4.
    pool.prewarm({1, 6}, T::int32, 3, false);
    pool.prewarm({1, 6}, T::int32, 0, false);
    EXPECT_EQ(pool.pooledCount({1, 6}, T::int32), 3u);
    // The key is the shape in its order plus the data type. {6, 1} holds as many elements as {1,
    // 6} but has its own shelf.
    EXPECT_EQ(pool.pooledCount({6, 1}, T::int32), 0u);
    EXPECT_EQ(pool.pooledCount({1, 6}, T::float32), 0u);
}

// The pipeline end to end.

class KokoroEndToEndTest : public ::testing::Test {
protected:
    // Declared first, so it is set up before the cache and the assets and torn down after them.
    KokoroEnvironment env;
    KokoroModelCache cache;
    LexiconAssetManager assets;

    KokoroSynthesizer::SynthesisResult run(const std::string& text, bool postProcessing,
                                           std::optional<Variant> preference = std::nullopt,
                                           const std::string& voice = "af_heart", float speed = 1.0f) {
        // synthesize takes the lexicon assets and the model cache from its surrounding context,
        // not as arguments, so both scopes have to enclose the call.
        return KokoroSynthesizer::withLexiconAssets(&assets, [&] {
            return KokoroSynthesizer::withModelCache(&cache, [&] {
                return KokoroSynthesizer::synthesize(text, voice, speed, preference, {},
                                                     postProcessing);
            });
        });
    }
};

// The samples after the 44-byte header take two bytes each. The size is made signed first, so a
// buffer shorter than the header gives a negative count and does not wrap round.
std::int64_t wavSamples(const std::vector<std::uint8_t>& wav) { return (static_cast<std::int64_t>(wav.size()) - 44) / 2; }

TEST_F(KokoroEndToEndTest, ChunksInOrderWithLengthsFromTheirTokens) {
    const std::string text =
        "Hello world. World hello, hello world. Kokoro hello world world. Hello kokoro.";
    auto result = run(text, false);
    // ASSERT, since the loop below compares each chunk with the first and checks the joins between
    // neighbours.
    ASSERT_GE(result.chunks.size(), 2u);
    std::int64_t expected = 0;
    std::string words;
    for (std::size_t i = 0; i < result.chunks.size(); ++i) {
        const auto& c = result.chunks[i];
        EXPECT_EQ(c.index, static_cast<int>(i));
        for (const auto& w : c.words) words += w + " ";
        std::int64_t length = std::int64_t{c.tokenCount} * samplesPerToken;
        // The short variant loses 2400 samples, 100 ms, at its end, but only when the length lies
        // strictly between 2400 and 108000. A chunk of 108000 stays whole, while one of 107999
        // would become 105599.
        if (c.variant == Variant::fiveSecond && length > 2400 && length < 108000) length -= 2400;
        EXPECT_EQ(static_cast<std::int64_t>(c.samples.size()), length) << i;
        if (i == 0) {
            expected += length;
        } else if (int pause = result.chunks[i - 1].pauseAfterMs; pause > 0) {
            // 24 samples for each millisecond of pause after the previous chunk, then the whole
            // new chunk.
            expected += 24 * pause + length;
        } else {
            // Repeats the cross-fade rule of joinChunks: 192 samples overlap, or fewer when the
            // audio so far or the new chunk is shorter.
            expected += length - std::min<std::int64_t>({192, expected, length});
        }
        // The first sample carries the first phoneme's id: chunks stand in text order.
        const float id = c.words.front() == "Hello" || c.words.front() == "hello" ? 10.0f
                         : c.words.front() == "Kokoro"                           ? 30.0f
                                                                                 : 20.0f;
        const float ratio = c.samples[1] / result.chunks[0].samples[1];
        const float firstId = result.chunks[0].words.front() == "Hello" ? 10.0f : 20.0f;
        // Comparing ratios removes the scaling the chunks share. A chunk starting with "World"
        // against a first chunk starting with "Hello" gives 20 / 10 = 2.
        EXPECT_NEAR(ratio, id / firstId, 1e-5) << i;
    }
    // Collected over all chunks, the words have to give the whole text, with none lost or repeated
    // where it was split.
    EXPECT_EQ(words, "Hello world World hello hello world Kokoro hello world world Hello kokoro ");
    EXPECT_EQ(wavSamples(result.audio), expected);
    ASSERT_TRUE(result.diagnostics);
    // The diagnostics count float samples of four bytes, while the WAV holds two bytes a sample
    // plus its header, so the two sizes differ for the same audio.
    EXPECT_EQ(result.diagnostics->audioSampleBytes, 4 * expected);
    EXPECT_EQ(result.diagnostics->outputWavBytes, static_cast<std::int64_t>(result.audio.size()));
    EXPECT_EQ(result.diagnostics->lexiconEntryCount, 3);
    EXPECT_GT(result.diagnostics->variantFootprints.at(result.chunks[0].variant), 0);
}

TEST_F(KokoroEndToEndTest, SpeedChangesTheJoinedAudioWithItsCrossFades) {
    const std::string text = "Hello world. World hello, hello world. Kokoro hello world world.";
    const auto normal = run(text, false);
    ASSERT_GE(normal.chunks.size(), 2u);
    ASSERT_EQ(normal.chunks[0].pauseAfterMs, 0);  // cross-faded into the next
    const auto length = static_cast<double>(wavSamples(normal.audio));
    for (float speed : {0.5f, 0.75f, 1.5f, 2.0f}) {
        SCOPED_TRACE(speed);
        const auto changed = run(text, false, std::nullopt, "af_heart", speed);
        // The speed applies to the joined audio, so the cross-fades shrink or stretch with it.
        // Changing each chunk before joining would keep every overlap at 192 samples and, at speed
        // 2, lose 96 samples too many at each one.
        EXPECT_EQ(wavSamples(changed.audio), std::llround(length / speed));
        ASSERT_EQ(changed.chunks.size(), normal.chunks.size());
        // Each chunk in the result is changed on its own and rounded on its own, so the chunk
        // lengths need not add up to the length of the audio.
        for (std::size_t i = 0; i < changed.chunks.size(); ++i)
            EXPECT_EQ(static_cast<std::int64_t>(changed.chunks[i].samples.size()),
                      std::llround(static_cast<double>(normal.chunks[i].samples.size()) / speed))
                << i;
        ASSERT_TRUE(changed.diagnostics);
        EXPECT_EQ(changed.diagnostics->audioSampleBytes, 4 * wavSamples(changed.audio));
        EXPECT_EQ(changed.diagnostics->outputWavBytes, static_cast<std::int64_t>(changed.audio.size()));
    }
    EXPECT_EQ(errorText([&] { run(text, false, std::nullopt, "af_heart", NAN); }),
              "Processing failed: Voice speed must be a finite number");
}

TEST_F(KokoroEndToEndTest, PostProcessingFiltersTheNormalisedChunks) {
    auto plain = run("Hello world.", false);
    auto filtered = run("Hello world.", true);
    ASSERT_EQ(plain.chunks.size(), 1u);
    float peak = 0;
    for (float v : plain.chunks[0].samples) peak = std::max(peak, std::fabs(v));
    // The unfiltered samples are scaled so that the loudest one has magnitude 1.
    EXPECT_FLOAT_EQ(peak, 1.0f);
    auto expected = plain.chunks[0].samples;
    // Starts from the already normalised samples. Filtering changes the peak, so a pipeline that
    // filtered first and normalised afterwards would not match. The comparison is exact, which
    // also requires both runs to produce identical samples.
    AudioPostProcessor::process(expected, 24000, -3, false);
    EXPECT_EQ(filtered.chunks[0].samples, expected);
    EXPECT_NE(filtered.audio, plain.audio);
}

TEST_F(KokoroEndToEndTest, WithoutContextValuesItRefusesToRun) {
    // With neither context set, the missing lexicon assets are reported first. Supplying only
    // those, as below, brings up the model cache.
    EXPECT_EQ(errorText([] { KokoroSynthesizer::synthesize("Hello.", "af_heart", 1, {}, {}, false); }),
              "Processing failed: KokoroSynthesizer requires lexicon assets context. Use "
              "KokoroTtsManager or withLexiconAssets(_:operation:).");
    EXPECT_EQ(errorText([&] {
                  KokoroSynthesizer::withLexiconAssets(&assets, [] {
                      KokoroSynthesizer::synthesize("Hello.", "af_heart", 1, {}, {}, false);
                  });
              }),
              "Processing failed: KokoroSynthesizer requires a model cache context. Use "
              "KokoroTtsManager or withModelCache(_:operation:).");
}

TEST_F(KokoroEndToEndTest, CancellationMidWayEndsTheSynthesis) {
    // Every chunk waits until the first has started and the synthesis is cancelled.
    std::latch started(1), cancelled(1);
    std::once_flag once;
    predictHook() = [&](int) {
        // The latch starts at 1 and must not be counted down twice, while the hook runs for every
        // prediction; call_once lets only the first one through.
        std::call_once(once, [&] { started.count_down(); });
        cancelled.wait();
    };
    const std::string text = "Hello world. World hello, hello world. Kokoro hello world world.";
    auto handle = Task::spawn([&] { return run(text, false, Variant::fifteenSecond); });
    started.wait();
    handle.cancel();
    // Released only after cancel(), so that no prediction can finish, and the synthesis with it,
    // before the cancellation is in place.
    cancelled.count_down();
    EXPECT_THROW(handle.value(), velto::rt::CancellationError);
}

TEST_F(KokoroEndToEndTest, UnknownVoiceIsAnErrorNamingIt) {
    // af_heart is there; it must not stand in for a voice nobody has.
    cache.loadModelsIfNeeded();
    // Set to 0 after the models are loaded, so that predictions made by the loading, if there are
    // any, do not count. The zeros checked below mean the voice is refused before the model is
    // run.
    predictions() = 0;
    auto text = errorText([&] { run("Hello world.", false, std::nullopt, "af_nobody"); });
    EXPECT_NE(text.find("af_nobody"), std::string::npos) << text;
    EXPECT_EQ(predictions(), 0);
    // Two values do not fit the model's dimension, so the stored file is rejected and the hub is
    // asked for it. The hub does not have it either, which explains the second request in the list
    // below.
    hubtest::writeFile(env.kokoro / "voices" / "af_broken.json", "[1,2]");
    text = errorText([&] { run("Hello world.", false, std::nullopt, "af_broken"); });
    EXPECT_NE(text.find("af_broken"), std::string::npos) << text;
    EXPECT_EQ(predictions(), 0);
    EXPECT_EQ(env.hub.fileRequests(),
              (std::vector<std::string>{"voices/af_nobody.json", "voices/af_broken.json"}));
}

TEST_F(KokoroEndToEndTest, VoicesOfTheWorkingDirectoryAreNotRead) {
    const auto work = env.root / "work";
    // The two places a lookup relative to the working directory might find the voice. Both files
    // are valid, so reading either one would make the load succeed.
    hubtest::writeFile(work / "voices" / "af_local.json", voiceJson(KokoroEnvironment::dimension, 1));
    hubtest::writeFile(work / "af_local.json", voiceJson(KokoroEnvironment::dimension, 1));
    const auto saved = fs::current_path();
    fs::current_path(work);
    auto text = errorText([&] {
        KokoroSynthesizer::loadVoiceEmbedding("af_local", 5, KokoroEnvironment::dimension);
    });
    // The working directory belongs to the whole process, so it is put back before any check.
    // errorText has caught the expected error by then.
    fs::current_path(saved);
    EXPECT_NE(text.find("Voice embedding unavailable for af_local"), std::string::npos) << text;
    for (const char* hostile : {"../af_heart", "voices/af_heart", "", "af heart"})
        EXPECT_THROW(KokoroSynthesizer::loadVoiceEmbedding(hostile, 5, KokoroEnvironment::dimension),
                     TTSError)
            << hostile;
}

// A voice file that is no regular file is never opened (a FIFO would hold the synthesis for
// good, /dev/zero never ends), nor read past its bound, and is named as the models folder has it.
TEST_F(KokoroEndToEndTest, AVoiceFileOfAnotherKindIsNeverOpenedAndNamedAsTheFolderHasIt) {
    using namespace std::chrono_literals;
    using velto::testing::StandIns;
    velto::testing::HeldThreadGuard guard("loading a voice file of another kind", 10s);
    // 64 << 20 is 67108864 bytes, 64 MiB.
    constexpr std::uintmax_t bound = 64 << 20;
    StandIns standIns;
    for (const auto standIn : velto::testing::standIns) {
        SCOPED_TRACE(StandIns::describe(standIn));
        guard.beat();
        // A voice cached earlier would answer the load without the replaced file being looked at.
        KokoroSynthesizer::resetVoiceCaches();
        standIns.place(standIn, env.kokoro / "voices" / "af_heart.json", bound);
        // The message gives the path from the models folder down, not the absolute path, and tells
        // the user how to recover.
        EXPECT_EQ(velto::testing::errorOf([] { KokoroSynthesizer::loadVoicePayload("af_heart"); }),
                  "Processing failed: The model file kokoro/voices/af_heart.json " +
                      StandIns::refusal(standIn, bound) +
                      ". Remove the model and download it again.");
        EXPECT_FALSE(standIns.fifoOpened());
    }
}

TEST_F(KokoroEndToEndTest, UnknownWordsWithoutAG2PModelFailWhateverTheEnvironment) {
    // The folder's g2p_vocab.json is no vocabulary, so the model never loads; a "CI" variable
    // must neither turn that into success nor put the user's words on standard output.
    hubtest::ScopedEnv ci{"CI", "1"};
    // errorText catches the failure, so the capture is ended in the next statement even though the
    // synthesis throws.
    testing::internal::CaptureStdout();
    const auto text = errorText([&] { run("Hello zyxwv world.", false); });
    const auto printed = testing::internal::GetCapturedStdout();
    // The unknown word may appear in the error handed to the caller; what has to stay empty is the
    // standard output.
    EXPECT_NE(text.find("G2P models unavailable but required for OOV words (zyxwv): "),
              std::string::npos)
        << text;
    EXPECT_EQ(printed, "");
}

TEST_F(KokoroEndToEndTest, TruncationWarningKeepsTheUserTextOut) {
    TextChunk chunk;
    chunk.words = {"secret"};
    chunk.text = "my secret words";
    // 30 ids for a model that takes 24, so the chunk must be cut and the warning written.
    std::vector<std::int32_t> ids(30, 10);
    testing::internal::CaptureStderr();
    KokoroSynthesizer::withModelCache(&cache, [&] {
        KokoroSynthesizer::synthesizeChunk(chunk, ids, Variant::fiveSecond, KokoroEnvironment::shortTokens,
                                           std::vector<float>(KokoroEnvironment::dimension, 1));
    });
    const auto logged = testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("exceeds targetTokens=24"), std::string::npos) << logged;
    // "secret" stands in both the word list and the text of the chunk, so a warning that quoted
    // either one would be caught.
    EXPECT_EQ(logged.find("secret"), std::string::npos) << logged;
}

// The manager.

class KokoroManagerTest : public ::testing::Test {
protected:
    KokoroEnvironment env;
};

TEST_F(KokoroManagerTest, VoiceResolution) {
    KokoroTtsManager manager("  ", 7);
    EXPECT_EQ(manager.defaultVoice(), "af_heart");
    EXPECT_EQ(manager.resolveVoice("  af_bella\n", 0), "af_bella");
    // 7 is the speaker id given to this manager as its default, so it selects the default voice
    // and not an entry of the voice list.
    EXPECT_EQ(manager.resolveVoice("", 7), "af_heart");
    // Other ids index a list of 54 voices by their magnitude, wrapping round: 54 gives entry 0, -1
    // gives entry 1, and -107 gives 107 mod 54 = 53, the last.
    const std::vector<std::pair<std::int64_t, std::string>> cases{
        {3, "af_heart"}, {-1, "af_aoede"}, {54, "af_alloy"}, {53, "zm_yunyang"}, {-107, "zm_yunyang"}};
    for (const auto& [id, voice] : cases) EXPECT_EQ(manager.resolveVoice(" ", id), voice) << id;
    // The magnitude of INT64_MIN does not fit in 64 signed bits, so a plain negation would
    // overflow.
    EXPECT_NO_THROW(manager.resolveVoice("", INT64_MIN));
}

TEST_F(KokoroManagerTest, TheConfigNamesAVoiceFileAndSetsTheDefaults) {
    // No value means that validate() accepts the name. The 65 letters are one more than allowed,
    // and the refused name is quoted in full.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"af_bella", std::nullopt},
        {"  ", std::nullopt},  // blank: Kokoro's default voice
        {"../af_bella", "defaultVoice must be 1 to 64 letters, digits or underscores, got \"../af_bella\""},
        {std::string(65, 'a'), "defaultVoice must be 1 to 64 letters, digits or underscores, got \"" +
                                   std::string(65, 'a') + "\""}};
    for (const auto& [voice, message] : cases)
        EXPECT_EQ((KokoroTtsConfig{voice, 0, std::nullopt}.validate()), message) << voice;
    EXPECT_EQ(KokoroTtsConfig::defaultConfig().validate(), std::nullopt);

    KokoroTtsManager manager(KokoroTtsConfig{" af_bella\n", 7, std::nullopt});
    // The constructor trims the spaces and the newline round the configured name, so the path
    // built from it later does not contain them.
    EXPECT_EQ(manager.defaultVoice(), "af_bella");
    EXPECT_EQ(manager.defaultSpeakerId(), 7);
    EXPECT_EQ(manager.resolveVoice("", 7), "af_bella");
}

TEST_F(KokoroManagerTest, SynthesisToAFileKeepsTheOldFileWhenItFails) {
    const auto destination = env.root / "out.wav";
    hubtest::writeFile(destination, "old");
    KokoroTtsManager manager;
    EXPECT_EQ(errorText([&] { manager.synthesizeToFile("Hello world.", destination); }),
              "Model Kokoro model not initialized not found");
    EXPECT_EQ(hubtest::readFile(destination), "old");

    manager.initialize(KokoroModels::download());
    // Initialised now, the manager fails later, at the voice. The destination must still hold the
    // old content, so it may be replaced only once the audio is complete.
    EXPECT_THROW(manager.synthesizeToFile("Hello world.", destination, "af_nobody"), TTSError);
    EXPECT_EQ(hubtest::readFile(destination), "old");

    manager.synthesizeToFile("Hello world.", destination, "af_bella");
    const auto wav = hubtest::readFile(destination);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(fs::directory_iterator(env.root / "") != fs::directory_iterator(), true);
    // Looks for a leftover temporary file, which would sit beside the destination under a hidden
    // name made from its own.
    for (const auto& entry : fs::directory_iterator(env.root))
        EXPECT_EQ(entry.path().filename().string().rfind(".out.wav", 0), std::string::npos);
}

TEST_F(KokoroManagerTest, TheWrittenFilePlaysThroughTheSoundServer) {
    KokoroTtsManager manager;
    manager.initialize(KokoroModels::download());
    const auto destination = env.root / "spoken.wav";
    auto result = manager.synthesizeDetailed("Hello world. Kokoro world.", "af_bella");
    manager.synthesizeToFile("Hello world. Kokoro world.", destination, "af_bella");
    // The detailed result and the file come from two separate syntheses, so this also requires the
    // same text and voice to give the same bytes.
    EXPECT_EQ(hubtest::readFile(destination),
              std::string(result.audio.begin(), result.audio.end()));
    velto::platform::audio::AudioPlayer player;
    try {
        // Only the load may skip the test, when no sound server can be reached. The comparison
        // above has already been made by then.
        player.load(destination);
    } catch (const velto::platform::audio::AudioError& e) {
        GTEST_SKIP() << "no sound server: " << e.description();
    }
    EXPECT_NEAR(player.duration(), static_cast<double>(wavSamples(result.audio)) / 24000, 1e-3);
    player.play();
    EXPECT_TRUE(player.isPlaying());
    player.pause();
}

TEST_F(KokoroManagerTest, OperationsOnOneManagerRunOneAtATime) {
    KokoroTtsManager manager;
    manager.initialize(KokoroModels::download());
    std::atomic<int> inside{0}, most{0};
    predictHook() = [&](int) {
        // Counts the predictions in progress and keeps the highest count. Two operations
        // overlapping in the hook would bring it to 2.
        most = std::max(most.load(), ++inside);
        --inside;
    };
    std::latch go(1);
    std::vector<velto::rt::TaskHandle<std::vector<std::uint8_t>>> tasks;
    // voice is captured by value because the loop variable changes while the tasks wait; the
    // manager and the latch are shared by reference.
    for (const char* voice : {"af_heart", "af_bella", "af_heart", "af_bella"})
        tasks.push_back(Task::spawn([&, voice] {
            go.wait();
            return manager.synthesize("Hello world.", voice);
        }));
    go.count_down();
    // Waits for every task, so none still uses the manager or the latch when the test ends.
    for (auto& t : tasks) EXPECT_GT(t.value().size(), 44u);
    // Exactly 1 also shows that the hook ran, since most would otherwise still be 0.
    EXPECT_EQ(most.load(), 1);
}

}  // namespace
}  // namespace sonaro
