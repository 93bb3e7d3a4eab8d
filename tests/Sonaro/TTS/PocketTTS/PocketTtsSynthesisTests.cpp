// The PocketTTS synthesis loop over a repository of generated program bundles: seeded,
// deterministic output, the end-of-speech stop, the frame limit, the KV cache's bound and the
// Mimi state carried across chunks.
#include <gtest/gtest.h>

#include <cmath>

#include "Sonaro/TTS/PocketTTS/PocketTTSError.h"
#include "Sonaro/TTS/PocketTTS/PocketTtsModelStore.h"
#include "Sonaro/TTS/PocketTTS/PocketTtsSynthesizer.h"
#include "runtime/Task.h"
#include "tests/Sonaro/SonaroTestSupport.h"
#include "tests/Sonaro/TTS/PocketTTS/PocketTtsBundles.h"
#include "tests/support/TempDir.h"

namespace sonaro {
namespace {

using namespace pockettest;
using Synth = PocketTtsSynthesizer;

// A store over a repository written into a cache root of its own (nothing is downloaded: the
// repository is complete).
struct Repository {
    explicit Repository(RepositoryOptions options = {}) {
        writeRepository(folder(), options);
        store = std::make_shared<PocketTtsModelStore>(root.path());
        store->loadIfNeeded();
    }
    fs::path folder() const { return root.path() / "Models" / "pocket-tts"; }

    velto::testing::TempDir root;
    std::shared_ptr<PocketTtsModelStore> store;
};

PocketTtsVoiceData voiceOf(int frames) {
    PocketTtsVoiceData voice;
    voice.audioPrompt.assign(static_cast<std::size_t>(frames) * 1024, 0.25f);
    voice.promptLength = frames;
    return voice;
}

// Positions the prefill of `chunk` takes with a prompt of `frames`.
int prefillOf(const std::string& chunk, int frames) {
    static const SentencePieceTokenizer tokenizer(sentencePieceModel(englishPieces()));
    return frames + static_cast<int>(tokenizer.encode(Synth::prepareText(chunk).first).size());
}

// The offset that makes the stand-in's end-of-speech logit first exceed -4 at `step`.
float eosAt(int prefill, int step) {
    return -3.5f - static_cast<float>(prefill + step);
}

TEST(PocketTtsRandom, SeedsThroughSplitMixAndDrawsXoshiro256StarStar) {
    // SplitMix64 from 0 gives 0xe220a8397b1dcdaf, 0x6e789e6aa1b965f4, ... as the state.
    PocketTtsRandomGenerator generator(0);
    EXPECT_EQ(generator.nextRaw(), 0x99ec5f36cb75f2b4ULL);
    EXPECT_EQ(generator.nextRaw(), 0xbf6e1f784956452aULL);
    PocketTtsRandomGenerator a(42), b(42);
    for (int k = 0; k < 1000; ++k) {
        const auto value = a.next(16777217);
        EXPECT_LT(value, 16777217u);
        EXPECT_EQ(value, b.next(16777217));
    }
    PocketTtsRandomGenerator one(7);
    for (int k = 0; k < 50; ++k) EXPECT_EQ(one.next(1), 0u);
}

TEST(PocketTtsSynthesis, ASeededSynthesisIsDeterministicAndStopsAfterEndOfSpeech) {
    const std::string text = "hello world";
    const auto voice = voiceOf(2);
    const int prefill = prefillOf(text, 2);
    Repository repo({.eosOffset = eosAt(prefill, 5)});
    Synth::ModelStoreBinding binding(repo.store);
    const auto result = Synth::synthesize(text, voice, 0.7f, 1234, false);

    // End of speech at step 5 of a short chunk (3 frames after it, plus 2): frames 0 to 9.
    EXPECT_EQ(result.eosStep, 5);
    ASSERT_EQ(result.frameCount, 10);
    ASSERT_EQ(result.samples.size(), 10u * 1920);

    // The same frames computed from the stand-ins' rules: seeded Box-Muller noise, eight Euler
    // steps of the flow decoder, the Mimi decoder's offset counting frames.
    PocketTtsRandomGenerator generator(1234);
    for (int frame = 0; frame < 10; ++frame) {
        std::vector<float> x(32);
        const float scale = std::sqrt(0.7f);
        for (auto& v : x) {
            const float u1 = static_cast<float>(generator.next(16777217)) / 16777216.0f +
                             std::numeric_limits<float>::denorm_min();
            const float u2 = static_cast<float>(generator.next(16777217)) / 16777216.0f;
            v = std::sqrt(-2.0f * std::log(u1)) * std::cos(6.2831855f * u2) * scale;
        }
        const float transformer = 0.01f * static_cast<float>(prefill + frame);
        for (int k = 0; k < 8; ++k) {
            const float t = static_cast<float>(k + 1) * 0.125f;
            for (auto& v : x) v = v + 0.125f * ((transformer - v * 0.5f) + t);
        }
        for (int j = 0; j < 1920; j += 97)
            ASSERT_NEAR(result.samples[frame * 1920 + j], 0.1f * x[j % 32] + frame, 1e-4)
                << "frame " << frame << " sample " << j;
    }

    const auto again = Synth::synthesize(text, voice, 0.7f, 1234, false);
    EXPECT_EQ(again.samples, result.samples);
    EXPECT_EQ(again.audio, result.audio);
    EXPECT_NE(Synth::synthesize(text, voice, 0.7f, 99, false).samples, result.samples);
    // The WAV header, then 16-bit samples.
    EXPECT_EQ(result.audio.size(), 44u + 2 * result.samples.size());
}

TEST(PocketTtsSynthesis, TheFrameLimitAndTheStopDistanceEndAChunk) {
    const struct {
        const char* name;
        std::string text;
        int eosStep;  // -1: never
        int frames;
        std::optional<int> reported;
    } cases[] = {
        // Never detected: exactly the frame limit, (2 words + 2) x 12.5.
        {"no end of speech", "hello world", -1, 50, std::nullopt},
        // Detected too late to finish: the limit comes first, the step is still reported.
        {"late end of speech", "hello world", 48, 50, 48},
        // A long chunk waits 1 frame after end of speech, plus 2.
        {"long chunk", "hello world and the world", 2, 5, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int prefill = prefillOf(c.text, 1);
        Repository repo({.eosOffset = c.eosStep < 0 ? -1e6f : eosAt(prefill, c.eosStep)});
        Synth::ModelStoreBinding binding(repo.store);
        const auto result = Synth::synthesize(c.text, voiceOf(1), 0.0f, 1, false);
        EXPECT_EQ(result.frameCount, c.frames);
        EXPECT_EQ(result.eosStep, c.reported);
        EXPECT_EQ(result.samples.size(), static_cast<std::size_t>(c.frames) * 1920);
    }
}

TEST(PocketTtsSynthesis, TheMimiStateRunsOnAcrossChunksAndEndOfSpeechIsTheLastChunks) {
    std::string text;
    for (int k = 0; k < 12; ++k) text += "hello world the world. ";
    static const SentencePieceTokenizer tokenizer(sentencePieceModel(englishPieces()));
    const auto chunks = Synth::splitIntoChunks(text, tokenizer, 50);
    ASSERT_EQ(chunks.size(), 2u);
    const int first = prefillOf(chunks[0], 1), second = prefillOf(chunks[1], 1);
    ASSERT_GT(first, second);
    // The logit passes -4 at step 0 of the longer first chunk, and (first - second) steps into
    // the second.
    Repository repo({.eosOffset = eosAt(first, 0)});
    Synth::ModelStoreBinding binding(repo.store);
    const auto result = Synth::synthesize(text, voiceOf(1), 0.0f, 5, false);
    const int secondEos = first - second;
    EXPECT_EQ(result.eosStep, secondEos);
    ASSERT_EQ(result.frameCount, 3 + secondEos + 3);
    // With no noise every latent is the same function of the position; the Mimi offset keeps
    // counting frames over both chunks.
    for (int frame = 0; frame < result.frameCount; ++frame) {
        const float base = result.samples[frame * 1920] - static_cast<float>(frame);
        EXPECT_GT(base, 0.0f) << frame;
        EXPECT_LT(base, 1.0f) << frame;
    }
}

TEST(PocketTtsSynthesis, TheKVCacheBoundsPrefillAndFrames) {
    const std::string text = "hello world";
    Repository repo;
    Synth::ModelStoreBinding binding(repo.store);
    // A prompt and text that fill all 512 positions leave none for a frame: the chunk ends.
    const int tokens = prefillOf(text, 0);
    const auto full = Synth::synthesize(text, voiceOf(512 - tokens), 0.0f, 1, false);
    EXPECT_EQ(full.frameCount, 0);
    EXPECT_TRUE(full.samples.empty());
    // One frame less leaves one position: one frame.
    EXPECT_EQ(Synth::synthesize(text, voiceOf(511 - tokens), 0.0f, 1, false).frameCount, 1);
    // More than the cache holds is refused before any model call.
    try {
        Synth::synthesize(text, voiceOf(513 - tokens), 0.0f, 1, false);
        ADD_FAILURE() << "synthesised";
    } catch (const PocketTTSError& e) {
        EXPECT_EQ(e.kind, PocketTTSError::Kind::processingFailed);
        EXPECT_NE(e.text.find("need 513 positions; the KV cache holds 512"), std::string::npos)
            << e.text;
    }
}

TEST(PocketTtsSynthesis, TheUsersTextIsLoggedOnlyForDebugging) {
    Repository repo({.eosOffset = 0.0f});
    Synth::ModelStoreBinding binding(repo.store);
    sonaro::testing::LogCapture logs;
    Synth::synthesize("private words", voiceOf(1), 0.7f, 1, false);
    for (const auto& record : logs.records)
        if (record.message.find("rivate words") != std::string::npos)
            EXPECT_EQ(record.level, velto::rt::LogLevel::debug) << record.message;
    EXPECT_TRUE(logs.contains("Split into 1 chunk(s)"));
}

TEST(PocketTtsSynthesis, TheCallersCancellationEndsTheFrameLoop) {
    Repository repo;
    Synth::ModelStoreBinding binding(repo.store);
    const auto cancelled = velto::rt::CancelState::make();
    cancelled->cancel();
    EXPECT_THROW(velto::rt::Task::withCancelState(
                     cancelled, [&] { return Synth::synthesize("hello", voiceOf(1), 0.7f, 1, false); }),
                 velto::rt::CancellationError);
}

TEST(PocketTtsSynthesis, ANamedVoiceComesFromTheStore) {
    const std::string text = "hello";
    Repository repo({.eosOffset = eosAt(prefillOf(text, 125), 0)});
    Synth::ModelStoreBinding binding(repo.store);
    const auto result = Synth::synthesize(text, "alba", 0.7f, 3, true);
    EXPECT_EQ(result.frameCount, 5);
    EXPECT_EQ(result.samples.size(), 5u * 1920);
    EXPECT_THROW(Synth::synthesize(text, "nobody", 0.7f, 3, true),
                 PocketTtsConstantsLoader::LoadError);
}

TEST(PocketTtsSynthesis, MissingContextOrConstantsFailWithTheirTexts) {
    try {
        Synth::synthesize("hello", "alba", 0.7f, 1, false);
        ADD_FAILURE();
    } catch (const PocketTTSError& e) {
        EXPECT_EQ(e.kind, PocketTTSError::Kind::processingFailed);
        EXPECT_EQ(e.text, "PocketTtsSynthesizer requires a model store context.");
    }
    Synth::ModelStoreBinding binding(std::make_shared<PocketTtsModelStore>());
    for (auto call : {+[] { Synth::synthesize("hello", "alba", 0.7f, 1, false); },
                      +[] { Synth::synthesize("hello", voiceOf(1), 0.7f, 1, false); }}) {
        try {
            call();
            ADD_FAILURE();
        } catch (const PocketTTSError& e) {
            EXPECT_EQ(e.kind, PocketTTSError::Kind::modelNotFound);
            EXPECT_EQ(e.text, "PocketTTS constants not loaded");
        }
    }
}

TEST(PocketTtsSynthesis, PostProcessingHighPassesAndShelvesInPlace) {
    // A constant: the high-pass keeps the first sample and zeroes the rest; the shelf then
    // answers the step with its own coefficients.
    std::vector<float> samples(6, 1.0f);
    Synth::postProcess(samples);
    const float ff0 = 0.84139514f, ff1 = 0.085031606f, ff2 = 0.14581876f, fb1 = -0.10106043f,
                fb2 = 0.17330593f;
    const float y0 = ff0;
    const float y1 = (ff1 - fb1 * y0);
    const float y2 = (ff2 - fb2 * y0) - fb1 * y1;
    EXPECT_FLOAT_EQ(samples[0], y0);
    EXPECT_FLOAT_EQ(samples[1], y1);
    EXPECT_FLOAT_EQ(samples[2], y2);
    std::vector<float> two{1.0f, 0.0f};
    Synth::postProcess(two);  // high-pass only: (0 + 0 - 1) x 0.9794857
    EXPECT_FLOAT_EQ(two[0], 1.0f);
    EXPECT_NEAR(two[1], -0.9794857f, 1e-6);
    std::vector<float> none;
    Synth::postProcess(none);
    EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace sonaro
