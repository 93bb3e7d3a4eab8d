/*
 * Builds a throwaway Kokoro installation on disk and answers its model predictions with a formula,
 * so a test can tell from the samples which voice and phoneme were used. KokoroEnvironment points
 * XDG_CACHE_HOME at its own folder, writes the assets there and loads the process-wide vocabulary
 * and lexicon from them. The bundles carry the kind name under which it registers KokoroKind, and
 * that ties a loaded bundle to KokoroKind::predict. The prediction count and the hook are shared
 * by the whole process, so two environments must not overlap.
 */
#pragma once

// Kokoro synthesis over generated bundles: a model kind whose audio length follows the attention
// mask (600 samples per token, as durations would give), a Kokoro folder with vocabulary,
// lexicon, voice and grapheme-to-phoneme placeholders in a private cache folder.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Sonaro/TTS/Kokoro/KokoroSynthesizer.h"
#include "Sonaro/TTS/Kokoro/KokoroVocabulary.h"
#include "Sonaro/TTS/Text/LexiconCache.h"
#include "tests/Sonaro/HubTestSupport.h"
#include "tests/Sonaro/ModelKindTestSupport.h"

namespace sonaro::kokorotest {

namespace fs = std::filesystem;
using namespace sonaro::kindtest;
using velto::platform::ml::MLMultiArrayDataType;

inline constexpr int samplesPerToken = 600;

// Called with the first phoneme id of each prediction, on the chunk's thread (tests may block).
inline std::function<void(int)>& predictHook() {
    // Read by predict without a lock: set it before synthesis starts and replace it only while no
    // prediction runs.
    static std::function<void(int)> hook;
    return hook;
}
inline std::atomic<int>& predictions() {
    static std::atomic<int> count{0};
    return count;
}

// audio[k] = ref_s[0] * (first phoneme id) / 100, halved at even k; 600 samples per mask one.
class KokoroKind : public ModelKind {
public:
    void predict(MLPredictionContext& context) override {
        auto ids = context.inputArray("input_ids");
        auto mask = context.inputArray("attention_mask");
        auto ref = context.inputArray("ref_s");
        std::int64_t ones = 0;
        for (std::int64_t i = 0; i < mask->count(); ++i) ones += mask->value(i) != 0;
        // The first phoneme is read at index 1, not 0. An input of one id or none gives 0 and so
        // silent audio.
        const int first = ids->count() > 1 ? static_cast<int>(ids->value(1)) : 0;
        // Counted before the hook runs, so a prediction blocked in the hook already shows in the
        // count.
        ++predictions();
        if (auto& hook = predictHook()) hook(first);
        const std::int64_t n = ones * samplesPerToken;
        auto audio = context.makeOutput("audio", {1, n}, MLMultiArrayDataType::float32);
        // With af_heart (1.0) and "h" (id 10) the scale is 0.1 and the samples alternate 0.05,
        // 0.1; af_bella (2.0) doubles both.
        const float scale = static_cast<float>(ref->value(0)) * static_cast<float>(first) / 100.0f;
        for (std::int64_t k = 0; k < n; ++k)
            audio->data<float>()[k] = k % 2 ? scale : 0.5f * scale;
        auto length = context.makeOutput("audio_length_samples", {1}, MLMultiArrayDataType::int32);
        length->data<std::int32_t>()[0] = static_cast<std::int32_t>(n);
    }
};

// The dimension must equal the length of the voice vectors written by voiceJson. The -1 leaves the
// audio length for predict to decide.
inline void writeKokoroBundle(const fs::path& folder, int tokens, int dimension) {
    ModelBundleWriter("kokoro-test")
        .input("input_ids", MLMultiArrayDataType::int32, {1, tokens})
        .input("attention_mask", MLMultiArrayDataType::int32, {1, tokens})
        .input("ref_s", MLMultiArrayDataType::float32, {1, dimension})
        .input("random_phases", MLMultiArrayDataType::float32, {1, 9})
        .output("audio", MLMultiArrayDataType::float32, {1, -1})
        .output("audio_length_samples", MLMultiArrayDataType::int32, {1})
        .write(folder);
}

inline std::string voiceJson(int dimension, float value) {
    std::string out = "[";
    for (int i = 0; i < dimension; ++i) out += (i ? "," : "") + std::to_string(value);
    return out + "]";
}

// A private cache folder with a complete Kokoro folder, the kind registered and the process-wide
// caches of earlier tests forgotten.
struct KokoroEnvironment {
    // With every mask entry one, the two bundles give 14400 and 28800 samples.
    static constexpr int shortTokens = 24;
    static constexpr int longTokens = 48;
    static constexpr int dimension = 8;

    explicit KokoroEnvironment(bool writeBundles = true)
        : hubEnv(hub),
          root(fs::temp_directory_path() /
               ("velto-kokoro-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++))),
          cache("XDG_CACHE_HOME", root.string()) {
        // Clears what an earlier process with the same id may have left under this name.
        fs::remove_all(root);
        kokoro = root / "sonaro" / "Models" / "kokoro";
        fs::create_directories(kokoro / "voices");
        hubtest::writeFile(kokoro / "vocab_index.json",
                           R"({"vocab":{" ":16,".":4,",":3,"!":5,"?":6,"h":10,"ə":11,"l":12,)"
                           R"("O":13,"w":20,"ɜ":21,"d":22,"ɹ":23,"k":30,"o":31}})");
        // Each phoneme used here is also a key of the vocabulary above, because the lexicon is
        // loaded with those keys as its allowed tokens.
        hubtest::writeFile(kokoro / "us_lexicon_cache.json",
                           R"({"lower":{"hello":["h","ə","l","O"],"world":["w","ɜ","ɹ","l","d"],)"
                           R"("kokoro":["k","o","k","o","ɹ","o"]},"caseSensitive":{}})");
        hubtest::writeFile(kokoro / "g2p_vocab.json", "{}");
        for (const char* g2p : {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc"})
            for (auto& [name, content] : hubtest::bundleFiles("fixture"))
                hubtest::writeFile(kokoro / g2p / name, content);
        hubtest::writeFile(kokoro / "voices" / "af_heart.json", voiceJson(dimension, 1.0f));
        hubtest::writeFile(kokoro / "voices" / "af_bella.json", voiceJson(dimension, 2.0f));
        if (writeBundles) {
            writeKokoroBundle(kokoro / "kokoro_21_5s.mlmodelc", shortTokens, dimension);
            writeKokoroBundle(kokoro / "kokoro_21_15s.mlmodelc", longTokens, dimension);
        }
        KokoroSynthesizer::resetVoiceCaches();
        // The vocabulary must be loaded before the lexicon, since allowedTokens reads it.
        KokoroVocabulary::shared().loadVocabulary();
        KokoroSynthesizer::lexiconCache().load(kokoro / "us_lexicon_cache.json", allowedTokens());
        predictions() = 0;
        predictHook() = {};
    }
    ~KokoroEnvironment() {
        predictHook() = {};
        KokoroSynthesizer::resetVoiceCaches();
        // The error code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    static TtsTokenSet allowedTokens() {
        TtsTokenSet out;
        for (const auto& [token, id] : *KokoroVocabulary::shared().vocabulary()) out.insert(token);
        return out;
    }
    static int& counter() {
        static int value = 0;
        return value;
    }

    // Every download of a test goes to the stand-in on loopback.
    hubtest::FakeHub hub;
    hubtest::HubEnvironment hubEnv;
    ScopedModelKind kind{"kokoro-test", [](const ModelBundle&) {
                             return std::unique_ptr<ModelKind>(new KokoroKind());
                         }};
    // Declared before cache, whose initializer reads it; members are built in declaration order,
    // as hub is before hubEnv.
    fs::path root;
    hubtest::ScopedEnv cache;
    fs::path kokoro;
};

}  // namespace sonaro::kokorotest
