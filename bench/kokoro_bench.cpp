// Kokoro synthesis: the pipeline's own time per second of produced audio with an instant model
// (chunking, ids, voice vectors, pooled inputs, chunk tasks, joining, normalisation,
// post-processing and the WAV), and one 124-token chunk through a generated Kokoro-shaped
// program bundle (embedding, style projection, three convolutions, a 600x upsampling decoder;
// fp16 weights) on one thread and on every core, as a real-time factor (bench/kokoro_compare.py
// runs the same network in torch beside it).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Sonaro/TTS/Kokoro/KokoroModelCache.h"
#include "Sonaro/TTS/Kokoro/KokoroSynthesizer.h"
#include "Sonaro/TTS/Kokoro/KokoroVocabulary.h"
#include "Sonaro/TTS/Kokoro/KokoroChunker.h"
#include "Sonaro/TTS/Text/LexiconCache.h"
#include "platform/ml/MLModel.h"
#include "devserver/MilBundles.h"

namespace ml = velto::platform::ml;
namespace fs = std::filesystem;
using sonaro::KokoroModelCache;
using sonaro::KokoroSynthesizer;
using Variant = sonaro::ModelNames::TTS::Variant;

namespace {

// The token counts are the fixed input widths of the two model lengths and dimension is the width
// of ref_s. The voice file, the instant model and the program's style projection all take theirs
// from here, so a change reaches all three together.
constexpr int shortTokens = 124, longTokens = 249, dimension = 256;
// Ties a token to its audio: 124 tokens give 124 x 600 = 74,400 samples, 3.1 s at 24,000 a second.
// The program's upsampling strides must multiply to the same number, and 10 x 10 x 6 does.
constexpr int samplesPerToken = 600;

// A folder named by the process id, so two runs at once do not share files. It is removed with the
// object, and a failed removal is ignored rather than thrown from the destructor.
struct Scratch {
    fs::path path = fs::temp_directory_path() / ("velto-kokoro-bench-" + std::to_string(::getpid()));
    Scratch() { fs::create_directories(path); }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};
// The folder is made at the first call and removed when the process exits, so the paths built on
// it stay valid for every benchmark of the run.
const Scratch& scratch() {
    static const Scratch folder;
    return folder;
}

// Makes the missing parent folders first. The stream is a temporary, so the file is flushed and
// closed by the time the function returns.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// 600 samples per attended token, at once.
class InstantKokoro : public ml::MLModelEngine {
public:
    // The audio's length comes from the mask, not from the input's width: 10 attended tokens of
    // 124 give 6,000 samples. The samples are a ramp from -0.24 to 0.23 that repeats every 48, so
    // the later steps get a signal that is not silent.
    void predict(ml::MLPredictionContext& context) override {
        auto mask = context.inputArray("attention_mask");
        std::int64_t ones = 0;
        const auto* m = mask->data<std::int32_t>();
        for (std::int64_t i = 0; i < mask->count(); ++i) ones += m[i] != 0;
        const auto n = ones * samplesPerToken;
        auto audio = context.makeOutput("audio", {1, n}, ml::MLMultiArrayDataType::float32);
        float* out = audio->data<float>();
        for (std::int64_t k = 0; k < n; ++k) out[k] = (k % 48) * 0.01f - 0.24f;
    }
};

// The names and types must be those predict reads and writes: it takes attention_mask as int32 and
// makes audio as float32. Only the two token inputs change width with the model's length.
std::shared_ptr<ml::MLModel> instantModel(int tokens) {
    ml::MLModelDescription d;
    auto input = [&](const char* name, ml::MLMultiArrayDataType type, ml::MLMultiArray::Shape shape) {
        d.inputDescriptionsByName[name] = {name, ml::MLFeatureType::multiArray, false,
                                           ml::MLMultiArrayConstraint{shape, type}};
    };
    input("input_ids", ml::MLMultiArrayDataType::int32, {1, tokens});
    input("attention_mask", ml::MLMultiArrayDataType::int32, {1, tokens});
    input("ref_s", ml::MLMultiArrayDataType::float32, {1, dimension});
    input("random_phases", ml::MLMultiArrayDataType::float32, {1, 9});
    // The audio's second dimension is left open as -1, because predict sizes it anew for each
    // mask.
    d.outputDescriptionsByName["audio"] = {"audio", ml::MLFeatureType::multiArray, false,
                                           ml::MLMultiArrayConstraint{{1, -1}, ml::MLMultiArrayDataType::float32}};
    return ml::MLModel::make(d, std::make_unique<InstantKokoro>());
}

// A Kokoro folder in a private cache: vocabulary, lexicon and one voice.
void prepareCache() {
    // The benchmark library may call a benchmark function several times while it looks for an
    // iteration count. The static runs the lambda at the first call only, so the files are written
    // once.
    static const bool done = [] {
        // The variable holds for the whole process. It is set before the benchmark makes its model
        // cache and lexicon manager, and the folders below it are the layout in which the files
        // are looked up.
        setenv("XDG_CACHE_HOME", scratch().path.c_str(), 1);
        const auto kokoro = scratch().path / "sonaro" / "Models" / "kokoro";
        // Each phoneme the lexicon below uses has an id here, as do the space, full stop and comma
        // of the benchmark's text. A new word in that text needs its phonemes in both files.
        write(kokoro / "vocab_index.json",
              R"({"vocab":{" ":16,".":4,",":3,"h":10,"ə":11,"l":12,"O":13,"w":20,"ɜ":21,"d":22,)"
              R"("ɹ":23,"k":30,"o":31,"s":32,"p":33,"i":34,"t":35,"ʃ":36}})");
        write(kokoro / "us_lexicon_cache.json",
              R"({"lower":{"hello":["h","ə","l","O"],"world":["w","ɜ","ɹ","l","d"],)"
              R"("kokoro":["k","o","k","o","ɹ","o"],"speech":["s","p","i","t","ʃ"]},"caseSensitive":{}})");
        // One JSON array of 256 numbers, as many as ref_s is wide, running 0, 0.01 ... 0.06 and
        // starting over every seven.
        std::string voice = "[";
        for (int i = 0; i < dimension; ++i) voice += (i ? "," : "") + std::to_string(0.01 * (i % 7));
        write(kokoro / "voices" / "af_heart.json", voice + "]");
        return true;
    }();
    (void)done;
}

void KokoroPipelineInstantModel(benchmark::State& state) {
    prepareCache();
    KokoroModelCache cache;
    // Both lengths are registered, so a chunk finds an instant model whichever of the two the
    // synthesizer picks for it.
    cache.registerPreloadedModels(
        {{Variant::fiveSecond, instantModel(shortTokens)}, {Variant::fifteenSecond, instantModel(longTokens)}});
    sonaro::LexiconAssetManager assets;
    std::string text;
    // Ten words in two sentences, 40 times: 400 words, long enough to be cut into many chunks. All
    // of them are in the lexicon written by prepareCache.
    for (int i = 0; i < 40; ++i) text += "Hello world, kokoro speech hello. World kokoro speech world hello. ";
    double audioSeconds = 0;
    for (auto _ : state) {
        // The two nested calls put the benchmark's own lexicon manager and model cache in force
        // for the synthesis inside them, and hand its result back out through both.
        auto result = KokoroSynthesizer::withLexiconAssets(&assets, [&] {
            return KokoroSynthesizer::withModelCache(&cache, [&] {
                return KokoroSynthesizer::synthesize(text, "af_heart", 1.0f, std::nullopt, {}, true);
            });
        });
        // The result is a WAV: 44 bytes of header, then 2 bytes a sample at 24,000 samples a
        // second. So 48,044 bytes count as 1 s.
        audioSeconds += (static_cast<double>(result.audio.size()) - 44) / 2 / 24000;
    }
    state.counters["audio_s"] = audioSeconds / static_cast<double>(state.iterations());
    // An inverted rate is the elapsed time divided by the value. The value is therefore the audio
    // of all iterations, not of one: 2 s of run time for 100 s of audio shows 0.02.
    state.counters["s_per_audio_s"] = benchmark::Counter(
        audioSeconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(KokoroPipelineInstantModel)->Unit(benchmark::kMillisecond)->UseRealTime();

// The Kokoro-shaped program: ids [1, T] -> embedding (178 x 512) x mask + style projection of
// ref_s (256 -> 512) -> three conv(512, k5) + leaky ReLU -> 1x1 conv to 256 -> transposed convs
// x10, x10, x6 (256 -> 128 -> 64 -> 32) with leaky ReLU -> conv(32 -> 1, k7) -> tanh: T x 600
// samples.
fs::path kokoroProgram() {
    // Built once and shared by the runs with one thread and with all cores, so both load the same
    // weights.
    static const fs::path bundle = [] {
        // bench/kokoro_compare.py asks for the bundle in a folder of its own, kept.
        const char* keep = std::getenv("VELTO_KOKORO_BENCH_KEEP");
        // A folder given by the variable lies outside what Scratch removes, which is why the
        // bundle outlives the process there.
        const auto path = (keep ? fs::path(keep) : scratch().path) / "kokoro_program.mlmodelc";
        velto::testing::mil::ProgramWriter w(31, path);
        const std::string T = std::to_string(shortTokens), S = std::to_string(shortTokens * samplesPerToken);
        w.weight("emb", {178, 512}, 0.5f);
        w.weight("style_w", {512, dimension}, 0.06f);
        w.weight("style_b", {512}, 0.05f);
        for (int i = 0; i < 3; ++i) w.weight("cw" + std::to_string(i), {512, 512, 5}, 0.02f);
        // Convolution weights have the output channels first, transposed ones the input channels
        // first: dw0 takes 512 channels to 256, while ut1 takes 256 to 128.
        w.weight("dw0", {256, 512, 1}, 0.04f);
        w.weight("ut1", {256, 128, 20}, 0.02f);
        w.weight("ut2", {128, 64, 20}, 0.03f);
        w.weight("ut3", {64, 32, 12}, 0.05f);
        w.weight("ow", {1, 32, 7}, 0.1f);
        // Every operation's text starts with the type of its result, made here. The shape given
        // must be the one the operation yields, so a change of a stride or a width has to be
        // carried through the lines after it.
        auto t16 = [](std::vector<std::int64_t> s) { return velto::testing::mil::ProgramWriter::tensorType("fp16", s); };
        const std::int64_t t = shortTokens;
        // Picks one of the 178 embedding rows per token, so ids must stay below 178.
        w.op(t16({1, t, 512}) + " e = gather(x = emb, indices = input_ids, axis = int32(0));");
        w.op(t16({1, t}) + " m16 = cast(x = attention_mask, dtype = string(\"fp16\"));");
        // The extra dimension lets one mask value multiply all 512 channels of its token, which
        // zeroes the embeddings of unattended tokens.
        w.op(t16({1, t, 1}) + " m3 = reshape(x = m16, shape = tensor<int32, [3]>([1, " + T + ", 1]));");
        w.op(t16({1, t, 512}) + " em = mul(x = e, y = m3);");
        w.op(t16({1, dimension}) + " r16 = cast(x = ref_s, dtype = string(\"fp16\"));");
        w.op(t16({1, 512}) + " st = linear(x = r16, weight = style_w, bias = style_b);");
        w.op(t16({1, 1, 512}) + " st3 = reshape(x = st, shape = tensor<int32, [3]>([1, 1, 512]));");
        // The style is added after the mask and broadcast over the tokens, so a masked token still
        // carries it. The output keeps its full T x 600 samples whatever the mask says.
        w.op(t16({1, t, 512}) + " x0 = add(x = em, y = st3);");
        // The convolutions want the channels before the length, so [1, 124, 512] becomes [1, 512,
        // 124].
        w.op(t16({1, 512, t}) + " a_in = transpose(x = x0, perm = tensor<int32, [3]>([0, 2, 1]));");
        std::string prev = "a_in";
        for (int i = 0; i < 3; ++i) {
            const auto n = std::to_string(i);
            w.op(t16({1, 512, t}) + " c" + n + " = conv(x = " + prev + ", weight = cw" + n +
                 ", strides = tensor<int32, [1]>([1]), pad_type = string(\"same\"), "
                 "dilations = tensor<int32, [1]>([1]), groups = int32(1));");
            w.op(t16({1, 512, t}) + " a" + n + " = leaky_relu(x = c" + n + ", alpha = fp16(0.2));");
            prev = "a" + n;
        }
        w.op(t16({1, 256, t}) + " d0 = conv(x = a2, weight = dw0);");
        struct Up {
            const char* w;
            std::int64_t cout, stride;
        };
        std::int64_t length = t;
        prev = "d0";
        int k = 1;
        for (const Up& up : {Up{"ut1", 128, 10}, Up{"ut2", 64, 10}, Up{"ut3", 32, 6}}) {
            // The length grows from 124 to 1,240, 12,400 and 74,400, which must end equal to S for
            // the last reshape to hold.
            length *= up.stride;
            // Each kernel is twice its stride, and half a stride is cut from both ends, which
            // makes the result exactly the length times the stride: (124 - 1) x 10 + 20 - 10 =
            // 1,240. An odd stride would break this.
            const auto n = std::to_string(k++), half = std::to_string(up.stride / 2);
            w.op(t16({1, up.cout, length}) + " u" + n + " = conv_transpose(x = " + prev +
                 ", weight = " + up.w + ", strides = tensor<int32, [1]>([" +
                 std::to_string(up.stride) + "]), pad_type = string(\"custom\"), pad = "
                 "tensor<int32, [2]>([" + half + ", " + half + "]));");
            w.op(t16({1, up.cout, length}) + " v" + n + " = leaky_relu(x = u" + n + ", alpha = fp16(0.1));");
            prev = "v" + n;
        }
        w.op(t16({1, 1, length}) + " o = conv(x = v3, weight = ow, pad_type = string(\"same\"));");
        w.op(t16({1, 1, length}) + " th = tanh(x = o);");
        w.op(t16({1, length}) + " flat = reshape(x = th, shape = tensor<int32, [2]>([1, " + S + "]));");
        w.op("tensor<fp32, [1, " + S + "]> audio = cast(x = flat, dtype = string(\"fp32\"));");
        // The signature has the names, types and widths of instantModel's inputs at 124 tokens,
        // and its output name must be that of the last operation above.
        w.write(path,
                "tensor<int32, [1, " + T + "]> input_ids, tensor<int32, [1, " + T +
                    "]> attention_mask, tensor<fp32, [1, " + std::to_string(dimension) +
                    "]> ref_s, tensor<fp32, [1, 9]> random_phases",
                "audio",
                "[{\"modelType\": {\"name\": \"MLModelType_mlProgram\"}, \"userDefinedMetadata\": "
                "{\"generator\": \"velto bench\"}}]");
        return path;
    }();
    return bundle;
}

// threads: 1, or 0 for one per core of the process's affinity.
void KokoroChunkProgram(benchmark::State& state) {
    ml::MLModelConfiguration configuration;
    configuration.cpuThreads = static_cast<int>(state.range(0));
    auto model = ml::MLModel::load(kokoroProgram(), configuration);
    KokoroModelCache cache;
    // The 124-token program stands in the slot of the fifteen-second variant. The calls below ask
    // for that same variant and pass shortTokens as the width, so these have to change together.
    cache.registerPreloadedModels({{Variant::fifteenSecond, model}});
    sonaro::TextChunk chunk;
    chunk.words = {"chunk"};
    std::vector<std::int32_t> ids(shortTokens);
    // Ids run from 1 to 170, inside the embedding's 178 rows. As 37 and 170 share no factor, the
    // 124 ids all differ: 1, 38, 75, 112, 149, 16 and so on.
    for (int i = 0; i < shortTokens; ++i) ids[i] = 1 + (i * 37) % 170;
    std::vector<float> reference(dimension);
    for (int i = 0; i < dimension; ++i) reference[i] = 0.01f * (i % 11);
    std::size_t samples = 0;
    for (auto _ : state) {
        auto [audio, seconds] = KokoroSynthesizer::withModelCache(&cache, [&] {
            return KokoroSynthesizer::synthesizeChunk(chunk, ids, Variant::fifteenSecond, shortTokens, reference);
        });
        samples = audio.size();
        benchmark::DoNotOptimize(audio.data());
    }
    // One more synthesis after the timed loop, so that writing the file costs the measurement
    // nothing. The file is bare floats with no header, and a later run overwrites it.
    if (const char* keep = std::getenv("VELTO_KOKORO_BENCH_KEEP")) {
        auto [audio, seconds] = KokoroSynthesizer::withModelCache(&cache, [&] {
            return KokoroSynthesizer::synthesizeChunk(chunk, ids, Variant::fifteenSecond, shortTokens, reference);
        });
        std::ofstream(fs::path(keep) / "audio.f32", std::ios::binary)
            .write(reinterpret_cast<const char*>(audio.data()),
                   static_cast<std::streamsize>(audio.size() * sizeof(float)));
    }
    const double audioSeconds = static_cast<double>(samples) / 24000;
    state.counters["audio_s"] = audioSeconds;
    // One iteration's audio times the iterations, set against the whole elapsed time: a 3.1 s
    // chunk made in 0.62 s gives 0.2, and below 1 is faster than playback.
    state.counters["RTF"] = benchmark::Counter(audioSeconds * static_cast<double>(state.iterations()),
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// Wall time is what counts here, since the processor time of the calling thread would leave out
// work done on other threads. The inverted rate above uses the same clock.
BENCHMARK(KokoroChunkProgram)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
