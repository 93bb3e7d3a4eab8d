// The Qwen3 recogniser over a fake audio encoder (vector v of window w holds 100 w + v + 1) and
// a fake stateful decoder that answers a script of tokens and records what it was given.

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <fstream>
#include <mutex>

#include "Sonaro/ASR/Qwen3/Qwen3AsrError.h"
#include "Sonaro/ASR/Qwen3/Qwen3AsrManager.h"
#include "Sonaro/ASR/Qwen3/Qwen3StreamingManager.h"
#include "platform/dsp/Half.h"
#include "tests/Sonaro/ModelKindTestSupport.h"
#include "tests/Sonaro/SonaroTestSupport.h"

using namespace sonaro;
using sonaro::testing::LogCapture;
using sonaro::testing::TempDir;
using namespace sonaro::kindtest;

namespace {

// Runs the recogniser end to end on model bundles whose predictions come from C++ fakes, so that
// prompt layout, embedding lookup, decoder state and text decoding can be checked exactly. The
// fixture registers both fake kinds, writes their bundles and a small embedding table to a
// temporary directory, and loads them into a manager. Audio goes through the manager into the fake
// encoder, and the fake decoder answers from the token queue in Calls, which it shares with the
// test body. A test fills that queue before a call and reads the recorded decodes after it.
constexpr std::int64_t stop = 151645;
// Text before the first marker is dropped when tokens are decoded. The id also lies outside the
// eight-row embedding table, so feeding it back gives a zero vector.
constexpr std::int64_t marker = 151704;

// The fakes write under the mutex. The tests read without it, which relies on the transcribe or
// generate call having returned first.
struct Calls {
    std::mutex mutex;
    int encoderCalls = 0;
    std::deque<std::int64_t> tokens;  // the decoder's answers; a stop token when out
    // One record per decoder prediction: entry 0 is the prefill, and each token fed back adds
    // another.
    struct Decode {
        std::int64_t positions;
        std::vector<std::int64_t> maskShape;
        std::vector<float> firstValues;  // hidden_states[0, i, 0]
        float cos1;                      // position_cos[0, last, 1]
        float cachedBefore;              // the state's running count
    };
    std::vector<Decode> decodes;
};

// The value depends on window and vector alone and is equal in all 1024 columns, so column 0 of
// hidden_states is enough to tell which vector landed where. Window 1, vector 6 gives 100 + 6 + 1
// = 107.
class FakeEncoderKind : public ModelKind {
public:
    FakeEncoderKind(std::shared_ptr<Calls> c, const ModelBundle&) : c_(std::move(c)) {}
    void predict(MLPredictionContext& context) override {
        int call;
        {
            std::lock_guard lock(c_->mutex);
            call = c_->encoderCalls++;
        }
        auto out =
            context.makeOutput("audio_features", {1, 13, 1024}, MLMultiArrayDataType::float32);
        for (std::int64_t v = 0; v < 13; ++v)
            for (std::int64_t i = 0; i < 1024; ++i)
                out->setValue({0, v, i}, 100.0 * call + static_cast<double>(v) + 1);
    }

private:
    std::shared_ptr<Calls> c_;
};

// The answer never depends on the inputs; they are only recorded. With an empty queue the prefill
// itself answers the stop token, so a transcription then costs exactly one decode.
class FakeDecoderKind : public ModelKind {
public:
    FakeDecoderKind(std::shared_ptr<Calls> c, const ModelBundle&) : c_(std::move(c)) {}
    void predict(MLPredictionContext& context) override {
        auto hidden = context.inputArray("hidden_states");
        auto cos = context.inputArray("position_cos");
        auto count = context.stateArray("count");
        // The count is read here before it is raised below, so cachedBefore excludes the positions
        // of this very call.
        Calls::Decode d{hidden->shape()[1],
                        context.inputArray("attention_mask")->shape(),
                        {},
                        static_cast<float>(cos->value({0, cos->shape()[1] - 1, 1})),
                        static_cast<float>(count->value(0))};
        for (std::int64_t i = 0; i < d.positions; ++i)
            d.firstValues.push_back(static_cast<float>(hidden->value({0, i, 0})));
        // The sum lives in the model state, so it keeps growing only while the caller passes the
        // same state from step to step.
        count->setValue(0, count->value(0) + static_cast<double>(d.positions));
        std::int64_t token = stop;
        {
            std::lock_guard lock(c_->mutex);
            // The record is moved away here, so whatever needs its fields has to run earlier.
            c_->decodes.push_back(std::move(d));
            if (!c_->tokens.empty()) {
                token = c_->tokens.front();
                c_->tokens.pop_front();
            }
        }
        auto logits = context.makeOutput("logits", {1, 1, 151936}, MLMultiArrayDataType::float32);
        logits->setValue(token, 1.0);
    }

private:
    std::shared_ptr<Calls> c_;
};

class Qwen3Test : public ::testing::Test {
protected:
    // Declared ahead of the two kinds because their initialisers copy this pointer, and members
    // are initialised in declaration order.
    std::shared_ptr<Calls> calls = std::make_shared<Calls>();
    ScopedModelKind encoderKind{"fake-qwen-encoder", [c = calls](const ModelBundle& b) {
                                    return std::make_unique<FakeEncoderKind>(c, b);
                                }};
    ScopedModelKind decoderKind{"fake-qwen-decoder", [c = calls](const ModelBundle& b) {
                                    return std::make_unique<FakeDecoderKind>(c, b);
                                }};
    TempDir temp;
    Qwen3AsrManager manager;

    void SetUp() override {
        ModelBundleWriter("fake-qwen-encoder")
            .input("mel_input", MLMultiArrayDataType::float32, {1, 128, 100})
            .output("audio_features", MLMultiArrayDataType::float32, {1, 13, 1024})
            .write(temp.path() / "encoder.mlmodelc");
        // A dimension of -1 is left open: a prefill may pass 28 positions with a 28 x 28 mask, and
        // the step after it 1 position with a 1 x 29 mask.
        ModelBundleWriter("fake-qwen-decoder")
            .input("hidden_states", MLMultiArrayDataType::float32, {1, -1, 1024})
            .input("position_cos", MLMultiArrayDataType::float32, {1, -1, 128})
            .input("position_sin", MLMultiArrayDataType::float32, {1, -1, 128})
            .input("attention_mask", MLMultiArrayDataType::float32, {1, 1, -1, -1})
            .output("logits", MLMultiArrayDataType::float32, {1, 1, 151936})
            .state("count", MLMultiArrayDataType::float32, {1})
            .write(temp.path() / "decoder.mlmodelc");
        // Eight rows: row r holds r, r + 0.25, ...
        std::vector<std::uint8_t> bytes{8, 0, 0, 0, 0, 4, 0, 0};
        // The eight bytes already in place are two little-endian 32-bit numbers, 8 rows and 1024
        // columns (0x0400). Then come 8 * 1024 half-precision values, low byte first, for 16392
        // bytes in all.
        for (int r = 0; r < 8; ++r)
            for (int c = 0; c < 1024; ++c) {
                const auto h = velto::platform::dsp::floatToHalf(static_cast<float>(r) +
                                                                 0.25f * static_cast<float>(c % 4));
                bytes.push_back(static_cast<std::uint8_t>(h & 0xFF));
                bytes.push_back(static_cast<std::uint8_t>(h >> 8));
            }
        // The stream is a temporary, so the file is closed at the end of this statement, before
        // models() reads it.
        std::ofstream(temp.path() / "emb.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        manager.setModels(models());
    }
    // Token texts use the byte-to-character alphabet: U+0120 stands for a space, and U+00C3 U+00B6
    // for the bytes C3 B6, which are UTF-8 for one accented letter. Id 6 ends in a lone C3 and so
    // cannot decode as UTF-8.
    Qwen3AsrModels models() const {
        return {MLModel::load(temp.path() / "encoder.mlmodelc"),
                MLModel::load(temp.path() / "decoder.mlmodelc"),
                std::make_shared<const EmbeddingWeights>(temp.path() / "emb.bin", 8, 1024),
                {{1, "junk"},
                 {3, "\xC4\xA0hel"},
                 {4, "lo"},
                 {5, "\xC4\xA0w\xC3\x83\xC2\xB6rld"},
                 {6, "ab\xC3\x83"}}};
    }
    // Replaces whatever an earlier call left in the queue instead of adding to it.
    void script(std::vector<std::int64_t> tokens) {
        calls->tokens.assign(tokens.begin(), tokens.end());
    }
};

// A prompt has 15 fixed tokens plus one placeholder per audio vector: 13 + 15 = 28. The German
// hint adds 8 tokens from index 3 on (1 + 15 + 8 = 24), the Cantonese one 9 (0 + 15 + 9 = 24).
TEST_F(Qwen3Test, PromptLayoutWithAndWithoutALanguageHint) {
    EXPECT_EQ(Qwen3AsrManager::buildPrompt(13, std::nullopt).size(), 28u);
    auto german = Qwen3AsrManager::buildPrompt(1, Qwen3AsrConstants::Language::german);
    EXPECT_EQ(german.size(), 24u);
    const auto& hint = qwen3LanguageTokenIds().at(Qwen3AsrConstants::Language::german);
    EXPECT_TRUE(std::equal(hint.begin(), hint.end(), german.begin() + 3));
    EXPECT_EQ(Qwen3AsrManager::buildPrompt(0, Qwen3AsrConstants::Language::cantonese).size(), 24u);
    const auto plain = Qwen3AsrManager::buildPrompt(2, std::nullopt);
    EXPECT_EQ(plain,
              (std::vector<std::int32_t>{151644, 8948, 198, 151645, 198, 151644, 872, 198, 151669,
                                         151676, 151676, 151670, 151645, 198, 151644, 77091, 198}));
}

// 16000 samples are 100 mel frames, one full window of 13 vectors. The prefill answers 1, and
// feeding back 1, the marker, 3 and 4 yields the marker, 3, 4 and 5; feeding 5 then yields the
// stop. Token 1 decodes to text that is dropped because it precedes the marker.
TEST_F(Qwen3Test, OneSecondTranscribesThroughPromptGenerationAndByteDecoding) {
    script({1, marker, 3, 4, 5});
    EXPECT_EQ(
        manager.transcribe(std::vector<float>(16000, 0.01f), std::optional<std::string>{}, 512),
        "hello w\xC3\xB6rld");
    EXPECT_EQ(calls->encoderCalls, 1);
    ASSERT_EQ(calls->decodes.size(), 6u);  // prefill, four tokens fed back, the stop
    const auto& prefill = calls->decodes[0];
    EXPECT_EQ(prefill.positions, 28);
    EXPECT_EQ(prefill.maskShape, (std::vector<std::int64_t>{1, 1, 28, 28}));
    // Audio vectors 1 ... 13 at the placeholders, prompt ids outside the small table as zeros.
    for (int i = 0; i < 28; ++i)
        EXPECT_EQ(prefill.firstValues[i], i >= 9 && i < 22 ? i - 8 : 0) << i;
    // Each step feeds the previous token's embedding at the next position.
    EXPECT_EQ(calls->decodes[1].firstValues, (std::vector<float>{1.0f}));
    EXPECT_EQ(calls->decodes[2].firstValues,
              (std::vector<float>{0.0f}));  // the marker: outside the table
    // One query row over the 28 cached positions and the new one.
    EXPECT_EQ(calls->decodes[1].maskShape, (std::vector<std::int64_t>{1, 1, 1, 29}));
    // The prefill took positions 0 to 27, so the first fed-back token must be rotated as position
    // 28.
    EXPECT_FLOAT_EQ(calls->decodes[1].cos1, std::cos(Qwen3RoPE().invFreq()[1] * 28.0f));
    // 28 prefill positions and the four single steps before this one make 32.
    EXPECT_EQ(calls->decodes[5].cachedBefore, 32.0f);  // one state through the generation
}

TEST_F(Qwen3Test, AsARecognizerItTranscribesWithItsConfiguredLanguageAndBudget) {
    script({3, 4, 5});
    Recognizer& recognizer = manager;
    EXPECT_TRUE(recognizer.isAvailable());
    EXPECT_FALSE(Qwen3AsrManager().isAvailable());
    const auto result = recognizer.transcribe(std::vector<float>(24000, 0.01f), AudioSource::system);
    EXPECT_EQ(result.text, "hello w\xC3\xB6rld");
    EXPECT_DOUBLE_EQ(result.duration, 1.5);
    EXPECT_GE(result.processingTime, 0.0);
    EXPECT_EQ(calls->decodes.at(0).positions, 20 + 15);  // no language hint

    Qwen3AsrManager german({Qwen3AsrConstants::Language::german, 2});
    german.setModels(models());
    calls->decodes.clear();
    script({3, 4, 5});
    // The Recognizer interface passes neither language nor budget, so the values given to the
    // constructor apply: of the scripted 3, 4 and 5 only the first two are taken.
    EXPECT_EQ(static_cast<Recognizer&>(german).transcribe(std::vector<float>(1600, 0.01f),
                                                          AudioSource::microphone).text,
              "hello");  // two tokens of budget
    // 1600 samples are 10 frames, which give 2 vectors; 23 is the 15 fixed tokens plus the 8 of
    // the German hint.
    EXPECT_EQ(calls->decodes.at(0).positions, 2 + 23);
}

// A window covers 100 frames. 24000 samples are 150 frames, so the second window is half full and
// adds 7 vectors to the first 13; 160 samples are a single frame and still give one vector.
TEST_F(Qwen3Test, AudioVectorsPerWindow) {
    struct Case {
        std::size_t samples;
        int windows;
        std::int64_t prompt;
    } cases[] = {{24000, 2, 20 + 15}, {160, 1, 16}};
    for (const auto& c : cases) {
        calls->encoderCalls = 0;
        calls->decodes.clear();
        manager.transcribe(std::vector<float>(c.samples, 0.01f), std::optional<std::string>{}, 512);
        EXPECT_EQ(calls->encoderCalls, c.windows);
        EXPECT_EQ(calls->decodes.at(0).positions, c.prompt);
    }
}

// An unknown language text is logged and treated as no hint instead of failing the call, so the
// prompt keeps its 15 fixed tokens.
TEST_F(Qwen3Test, LanguagesByTextOrValue) {
    LogCapture logs;
    manager.transcribe(std::vector<float>(1600, 0.01f), std::optional<std::string>{"xx"}, 512);
    EXPECT_TRUE(logs.contains("Unknown language 'xx', using automatic detection"));
    EXPECT_EQ(calls->decodes.back().positions, 2 + 15);
    manager.transcribe(std::vector<float>(1600, 0.01f),
                       std::optional{Qwen3AsrConstants::Language::german}, 512);
    EXPECT_EQ(calls->decodes.back().positions, 2 + 23);
}

TEST_F(Qwen3Test, FailuresAndBudgets) {
    auto failure = [](const std::function<void()>& f) -> std::string {
        try {
            f();
        } catch (const Qwen3AsrError& e) {
            return e.description();
        }
        return "none";
    };
    // One sample short of the 160 that make a frame, so there is nothing to encode.
    EXPECT_EQ(failure([&] {
                  manager.transcribe(std::vector<float>(159), std::optional<std::string>{}, 512);
              }),
              "Generation failed: Audio too short to extract mel spectrogram");
    auto decoder = MLModel::load(temp.path() / "decoder.mlmodelc");
    const std::vector<std::vector<float>> rows(512, std::vector<float>(1024, 0.0f));
    EXPECT_EQ(failure([&] { manager.generate(rows, 512, 512, *decoder); }),
              "Generation failed: Prompt length 512 exceeds cache capacity 512");
    EXPECT_EQ(failure([&] { manager.generate(rows, 0, 512, *decoder); }),
              "Generation failed: Empty prompt");

    script({3, 4});
    // A prompt of 511 fits, but only one of the 512 cache positions remains. The prefill's own
    // answer is returned, and the 4 still in the queue is never asked for.
    EXPECT_EQ(manager.generate(rows, 511, 512, *decoder), (std::vector<std::int64_t>{3}));
    // This also shows that none of the three failures above reached the decoder.
    EXPECT_EQ(calls->decodes.size(), 1u);  // the prefill token only
    // A second id that ends generation, besides the stop constant; it is not part of the returned
    // tokens.
    script({151643});
    EXPECT_TRUE(manager.generate(rows, 10, 512, *decoder).empty());

    Qwen3AsrManager empty;
    EXPECT_EQ(failure([&] {
                  empty.transcribe(std::vector<float>(1600), std::optional<std::string>{}, 512);
              }),
              "Generation failed: Models not loaded");
}

// In the mask, row i may attend to columns 0 to i: those entries are 0, and later columns hold
// -1e9, which leaves them practically no weight after a softmax.
TEST_F(Qwen3Test, CausalMaskRotaryTableAndByteDecoding) {
    auto mask = Qwen3AsrManager::makeCausalMask(3)->toFloatVector();
    EXPECT_EQ(mask, (std::vector<float>{0, -1e9f, -1e9f, 0, 0, -1e9f, 0, 0, 0}));

    Qwen3RoPE rope;
    // The run covers positions 510, 511 and 512, the last being one past the final index of a
    // 512-position cache.
    auto [cosines, sines] = rope.values(510, 3);
    for (int p = 0; p < 3; ++p)
        for (int k = 0; k < 64; ++k) {
            const float a =
                rope.invFreq()[static_cast<std::size_t>(k)] * static_cast<float>(510 + p);
            // Each position fills 128 columns, and the 64 angles occur twice. Cosines are checked
            // in the first half and sines in the second.
            EXPECT_FLOAT_EQ(cosines[static_cast<std::size_t>(p * 128 + k)], std::cos(a));
            EXPECT_FLOAT_EQ(sines[static_cast<std::size_t>(p * 128 + k + 64)], std::sin(a));
        }
    EXPECT_FLOAT_EQ(rope.invFreq()[1], 1.0f / std::pow(1000000.0f, 2.0f / 128.0f));

    const auto& bytes = Qwen3AsrManager::byteDecoder();
    EXPECT_EQ(bytes.size(), 256u);
    EXPECT_EQ(bytes.at(U'\u0100'), 0);
    EXPECT_EQ(bytes.at(U'\u0120'), 32);
    EXPECT_EQ(bytes.at(U'!'), 33);
    // Bytes that are not printable take characters from U+0100 upwards in byte order. Before 173
    // come 0 to 32 (33 bytes) and 127 to 160 (34 bytes), so 173 gets offset 67, which is 0x43.
    EXPECT_EQ(bytes.at(U'\u0143'), 173);

    EXPECT_EQ(manager.decodeTokens({3, 4, 99}), "hello");  // unknown ids add nothing
    EXPECT_EQ(manager.decodeTokens({6}), "ab");            // invalid UTF-8: ASCII of the text
    EXPECT_EQ(manager.decodeTokens({3, marker, 4, marker}), "lo");  // after the first marker only
}

// MARK: Streaming wrapper

class Qwen3StreamingTest : public Qwen3Test {
protected:
    // Separate from the fixture's own manager, with a smaller vocabulary, but its models run on
    // the same fakes and so record into the same calls.
    std::shared_ptr<Qwen3AsrManager> shared = std::make_shared<Qwen3AsrManager>();
    void SetUp() override {
        Qwen3Test::SetUp();
        shared->setModels(Qwen3AsrModels{
            MLModel::load(temp.path() / "encoder.mlmodelc"),
            MLModel::load(temp.path() / "decoder.mlmodelc"),
            std::make_shared<const EmbeddingWeights>(temp.path() / "emb.bin", 8, 1024),
            {{3, "\xC4\xA0hel"}, {4, "lo"}}});
    }
    // One decoder call per transcription while the script is empty (the prefill answers a stop).
    std::size_t transcriptions() const { return calls->decodes.size(); }
    static std::vector<float> seconds(double s) {
        return std::vector<float>(static_cast<std::size_t>(s * 16000), 0.01f);
    }
};

// Blocks of 0.5 s reach 2 s at call 4 and another 2 s of new audio at call 8. The reported
// duration is that of the whole buffer, not of the new part.
TEST_F(Qwen3StreamingTest, UpdatesComeEveryChunkOfNewAudioOnceEnoughIsBuffered) {
    Qwen3StreamingManager streaming(shared);
    std::vector<int> updatedAt;
    for (int call = 1; call <= 8; ++call)
        if (auto r = streaming.addAudio(seconds(0.5))) {
            updatedAt.push_back(call);
            EXPECT_FALSE(r->isFinal);
            EXPECT_DOUBLE_EQ(r->audioDuration, call * 0.5);
        }
    EXPECT_EQ(updatedAt, (std::vector<int>{4, 8}));
    EXPECT_EQ(transcriptions(), 2u);

    Qwen3StreamingManager once(shared);
    // A block longer than the interval still gives its single result at once.
    EXPECT_TRUE(once.addAudio(seconds(3)).has_value());
}

TEST_F(Qwen3StreamingTest, TheBufferIsCappedByDroppingTheOldestSamples) {
    Qwen3StreamingManager streaming(shared, {1.0, 2.0, 3.0, std::nullopt});
    std::optional<Qwen3StreamingResult> last;
    LogCapture logs;
    const auto level = velto::rt::Logger::minimumLevel();
    // The trim message is logged at debug level, so the threshold is lowered for the loop and put
    // back afterwards; the setting is not tied to this test's objects.
    velto::rt::Logger::setMinimumLevel(velto::rt::LogLevel::debug);
    for (int call = 0; call < 4; ++call)
        if (auto r = streaming.addAudio(seconds(1))) last = r;
    velto::rt::Logger::setMinimumLevel(level);
    // The limit reads as a person writes it.
    EXPECT_TRUE(logs.contains("Trimmed 16000 samples to stay under the 3 s limit"));
    ASSERT_TRUE(last.has_value());
    // Four seconds went in, and the 3 s cap removed one of them.
    EXPECT_DOUBLE_EQ(last->audioDuration, 3.0);
    EXPECT_DOUBLE_EQ(streaming.bufferedDuration(), 3.0);
}

// With no samples since the last update, finish reuses the current transcript and only marks it
// final. After that the wrapper starts again from an empty buffer.
TEST_F(Qwen3StreamingTest, FinishTranscribesOnlyNewAudioAndEmptiesTheWrapper) {
    Qwen3StreamingManager streaming(shared);
    script({3, 4});
    ASSERT_TRUE(streaming.addAudio(seconds(2)).has_value());
    EXPECT_EQ(streaming.currentTranscript(), "hello");
    auto final = streaming.finish();
    EXPECT_EQ(final.transcript, "hello");
    EXPECT_TRUE(final.isFinal);
    EXPECT_DOUBLE_EQ(final.audioDuration, 2.0);
    EXPECT_EQ(transcriptions(), 3u);  // the update's prefill and two steps; finish made none
    EXPECT_EQ(streaming.bufferedDuration(), 0.0);
    EXPECT_EQ(streaming.currentTranscript(), "");

    // Half a second in all is too little to transcribe, so finish returns empty text but still
    // reports the duration.
    streaming.addAudio(seconds(0.5));
    auto shortFinal = streaming.finish();
    EXPECT_EQ(shortFinal.transcript, "");
    EXPECT_DOUBLE_EQ(shortFinal.audioDuration, 0.5);
    EXPECT_EQ(transcriptions(), 3u);
}

// The 0.5 s added after the update is new audio, so finish transcribes again, over all 2.5 s and
// not just the tail. The first prompt holds 200 frames, two full windows of 13 vectors.
TEST_F(Qwen3StreamingTest, APinnedLanguageReachesEveryPrompt) {
    Qwen3StreamingManager streaming(shared, {1.0, 2.0, 30.0, Qwen3AsrConstants::Language::german});
    streaming.addAudio(seconds(2));
    streaming.addAudio(seconds(0.5));
    streaming.finish();
    ASSERT_EQ(transcriptions(), 2u);
    EXPECT_EQ(calls->decodes[0].positions, 26 + 23);
    EXPECT_EQ(calls->decodes[1].positions, 33 + 23);  // 250 frames: 13 + 13 + 7 vectors
}

// The manager has no models, so each transcription throws. The buffer and the count of new samples
// (2 * 16000) must survive that, or a later attempt would miss audio.
TEST_F(Qwen3StreamingTest, AFailedUpdateKeepsTheSamplesAndTheirCount) {
    Qwen3StreamingManager streaming(std::make_shared<Qwen3AsrManager>());
    EXPECT_THROW(streaming.addAudio(seconds(2)), Qwen3AsrError);
    EXPECT_DOUBLE_EQ(streaming.bufferedDuration(), 2.0);
    EXPECT_EQ(streaming.samplesSinceLastTranscribe(), 32000);
    EXPECT_THROW(streaming.finish(), Qwen3AsrError);
    EXPECT_DOUBLE_EQ(streaming.bufferedDuration(), 2.0);  // nothing reset
}

}  // namespace
