// PocketTTS: the synthesis loop's own cost per generated frame, with models that answer
// instantly (their outputs made once and handed back), and the SentencePiece tokenizer's
// throughput on a book chapter.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Sonaro/TTS/PocketTTS/PocketTtsModelStore.h"
#include "Sonaro/TTS/PocketTTS/PocketTtsSynthesizer.h"
#include "Sonaro/TTS/PocketTTS/SubwordTokenizer.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/kinds/ManifestBackend.h"
#include "tests/Sonaro/TTS/PocketTTS/PocketTtsBundles.h"

namespace {

namespace fs = std::filesystem;
namespace ml = velto::platform::ml;
using namespace sonaro;
using namespace sonaro::pockettest;

// Times the speech code's own work apart from real inference: the synthesis loop, and the
// tokenizer's encoding and model reading. For the loop, InstantRepository writes a temporary model
// folder whose bundles name kinds served by InstantKind, which answers predictions with arrays
// made beforehand or with the caller's own state inputs. For the tokenizer, Chapter generates a
// text and a matching piece model in memory. Each benchmark keeps this setup in a function-local
// static, so it is built before the timed loop and reused when the library calls the function
// again.
std::shared_ptr<ml::MLMultiArray> zeros(ml::MLMultiArray::Shape shape) {
    return ml::MLMultiArray::make(std::move(shape), ml::MLMultiArrayDataType::float32);
}

// Hands every state input back as its output and answers the rest with arrays made once.
class InstantKind : public ml::ModelKind {
public:
    explicit InstantKind(std::string role) : role_(std::move(role)) {}
    void predict(ml::MLPredictionContext& c) override {
        // Passes on a shared pointer to the array, so setting an output copies no array contents
        // here.
        const auto set = [&](const std::string& name, std::shared_ptr<ml::MLMultiArray> a) {
            c.setOutput(name, ml::MLFeatureValue::make(std::move(a)));
        };
        // These two roles share the cache and position handling and differ in the names of their
        // position outputs; flowlm also returns two arrays of its own.
        if (role_ == "cond" || role_ == "flowlm") {
            const auto& positions = role_ == "cond" ? condPositions_ : flowlmPositions_;
            // Outputs pair with inputs by index: position0 comes back as var_445 for cond and as
            // var_458 for flowlm. The arrays are returned unchanged, so this model never advances
            // a position itself.
            for (int i = 0; i < 6; ++i) {
                set(cacheOutputNames()[i], c.inputArray("cache" + std::to_string(i)));
                set(positions[i], c.inputArray("position" + std::to_string(i)));
            }
            if (role_ == "flowlm") {
                set("input", transformer_);
                set("var_2582", logit_);
            }
        } else if (role_ == "flow") {
            set("velocity", velocity_);
        } else {
            set("var_821", audio_);
            // The name pairs come from the synthesizer itself, so the outputs set here follow the
            // list it declares.
            for (const auto& [input, output] : PocketTtsSynthesizer::mimiStatePairs())
                set(output, c.inputArray(input));
        }
    }

private:
    std::string role_;
    // Order matters in both lists: entry i is the output for input position i.
    std::vector<std::string> condPositions_{"var_445", "var_864", "var_1283", "var_1702", "var_2121", "var_2365"};
    std::vector<std::string> flowlmPositions_{"var_458", "var_877", "var_1296", "var_1715", "var_2134", "var_2553"};
    // This array and the ones below are made once per instance and handed out again on each
    // prediction, which keeps their allocation out of the measured loop.
    std::shared_ptr<ml::MLMultiArray> transformer_ = zeros({1, 1, 1024});
    std::shared_ptr<ml::MLMultiArray> logit_ = [] {
        auto a = zeros({1});
        a->fill(-10.0);  // never the end of speech: every chunk runs to its frame limit
        return a;
    }();
    std::shared_ptr<ml::MLMultiArray> velocity_ = zeros({1, 32});
    std::shared_ptr<ml::MLMultiArray> audio_ = zeros({1, 1920});
};

struct InstantRepository {
    InstantRepository() {
        // The random number keeps the folders of separate runs apart, as the destructor deletes
        // the whole tree.
        root = fs::temp_directory_path() / ("velto-pockettts-bench-" + std::to_string(std::random_device{}()));
        const auto repo = root / "Models" / "pocket-tts";
        const std::pair<const char*, const char*> bundles[] = {{"cond_step.mlmodelc", "cond"},
                                                               {"flowlm_step.mlmodelc", "flowlm"},
                                                               {"flow_decoder.mlmodelc", "flow"},
                                                               {"mimi_decoder_v2.mlmodelc", "mimi"}};
        for (const auto& [bundle, role] : bundles) {
            // The prefix keeps these kinds apart from others in the registry; the flowlm bundle,
            // for example, gets pockettts-bench-flowlm.
            const std::string kind = std::string("pockettts-bench-") + role;
            // The factory outlives this loop, so it owns its role as a string. Each call creates a
            // new InstantKind with its own arrays.
            ml::ModelKindRegistry::registerKind(
                kind, [role = std::string(role)](const ml::ModelBundle&) {
                    return std::make_unique<InstantKind>(role);
                });
            ml::ModelBundleWriter(kind).write(repo / bundle);
        }
        writeConstants(repo);
        writeMimiState(repo);
        store = std::make_shared<PocketTtsModelStore>(root);
        // Loading comes last, once the kinds are registered and the bundles, constants and Mimi
        // state are on disk. Doing it here also keeps it out of the timed loop.
        store->loadIfNeeded();
    }
    ~InstantRepository() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path root;
    std::shared_ptr<PocketTtsModelStore> store;
};

// Frames per second of the loop with instant models: transformer step, 8 flow decoder steps
// with the noise and Euler updates, Mimi step with its 26 state arrays, per frame. The text has
// 10 words (150 frames); the one-frame voice prompt keeps the prefill small.
void BM_PocketTtsLoopPerFrame(benchmark::State& state) {
    static InstantRepository repository;
    // synthesize is a static call with no store argument; the binding supplies the store and so
    // has to live until the loop has ended.
    PocketTtsSynthesizer::ModelStoreBinding binding(repository.store);
    const PocketTtsVoiceData voice{std::vector<float>(1024, 0.1f), 1};
    const std::string text = "the world is hello and the world was in it";
    std::int64_t frames = 0;
    for (auto _ : state) {
        const auto result = PocketTtsSynthesizer::synthesize(text, voice, 0.7f, 1, false);
        frames += result.frameCount;
        benchmark::DoNotOptimize(result.samples.data());
    }
    state.SetItemsProcessed(frames);
    // The rate is millions of frames per second, and inverting it gives microseconds per frame:
    // 300 frames in 0.006 s are 0.0003 / 0.006 = 0.05, inverted 20.
    state.counters["us_per_frame"] = benchmark::Counter(
        static_cast<double>(frames) / 1e6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PocketTtsLoopPerFrame)->Unit(benchmark::kMillisecond);

// A chapter of about 6,000 words drawn from a 2,000-word vocabulary (seeded), with sentences
// and commas, and a model of 4,000 pieces: marker, characters, marker + letter, frequent
// letter runs and whole words.
struct Chapter {
    Chapter() {
        // The fixed seed gives the same chapter each time with the same standard library, so the
        // two tokenizer benchmarks work on equal data although each holds its own copy.
        std::mt19937 random(17);
        std::uniform_int_distribution<int> letter(0, 25), length(2, 9);
        std::vector<std::string> words;
        std::set<std::string> distinct;
        // Repeated words are drawn again, so the loop ends with exactly 2,000 different ones; the
        // vector keeps them in drawing order for picking by index.
        while (words.size() < 2000) {
            std::string w;
            for (int k = length(random); k > 0; --k) w += static_cast<char>('a' + letter(random));
            if (distinct.insert(w).second) words.push_back(w);
        }
        std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
        std::uniform_int_distribution<int> sentence(6, 20);
        // Checked only between sentences, so the text ends with a full sentence and runs slightly
        // past 40,000 characters.
        while (text.size() < 40000) {
            const int n = sentence(random);
            for (int k = 0; k < n; ++k) {
                // A copy, so that the capital letter at the start of a sentence does not change
                // the vocabulary.
                auto w = words[pick(random)];
                if (k == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
                text += w;
                // The end of the sentence is tested first: in a sentence of seven words the last
                // has k = 6 and gets a full stop, not a comma. In longer ones the 7th and 14th
                // words get commas.
                text += k + 1 == n ? ". " : (k % 7 == 6 ? ", " : " ");
            }
        }
        std::vector<SpPiece> pieces = englishPieces();
        // Starts with the texts of the basic pieces, so neither loop below adds a piece twice.
        std::set<std::string> seen;
        for (const auto& p : pieces) seen.insert(p.text);
        // Whole words stop at 3,000 pieces in total, which leaves room for the letter runs up to
        // 4,000.
        for (std::size_t k = 0; k < words.size() && pieces.size() < 3000; ++k)
            if (seen.insert(marker + words[k]).second) pieces.push_back({marker + words[k], -8.0f});
        // Takes each run of three letters in a word: house gives hou, ous and use, while a word of
        // two letters gives none. They score lower than the whole words.
        for (const auto& w : words)
            for (std::size_t at = 0; at + 3 <= w.size() && pieces.size() < 4000; ++at)
                if (seen.insert(w.substr(at, 3)).second) pieces.push_back({w.substr(at, 3), -9.0f});
        model = sentencePieceModel(pieces);
    }
    std::string text;
    std::string model;
};

void BM_SentencePieceChapter(benchmark::State& state) {
    static const Chapter chapter;
    // Built outside the loop, so only encoding is timed; BM_SentencePieceModelRead measures the
    // construction.
    const SentencePieceTokenizer tokenizer(chapter.model);
    std::size_t ids = 0;
    for (auto _ : state) {
        const auto encoded = tokenizer.encode(chapter.text);
        ids = encoded.size();
        benchmark::DoNotOptimize(encoded.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chapter.text.size()));
    state.counters["ids"] = static_cast<double>(ids);
    state.counters["pieces"] = static_cast<double>(tokenizer.pieces().size());
}
BENCHMARK(BM_SentencePieceChapter)->Unit(benchmark::kMillisecond);

void BM_SentencePieceModelRead(benchmark::State& state) {
    static const Chapter chapter;
    for (auto _ : state) {
        // Constructed and destroyed in each iteration, so the time covers reading the model and
        // releasing the tokenizer.
        const SentencePieceTokenizer tokenizer(chapter.model);
        benchmark::DoNotOptimize(tokenizer.pieces().data());
    }
}
BENCHMARK(BM_SentencePieceModelRead)->Unit(benchmark::kMillisecond);

}  // namespace
