/*
 * Turns text into WAV audio: the text is split into chunks that fit the models' token limits, each
 * chunk runs through a model in its own task, and the results are joined, normalised and brought
 * to the requested speed. synthesize() drives the steps in order: lexicon, models, voice file,
 * chunk plan, inference, joining. The model cache and the custom lexicon come from a per-thread
 * context, so code that starts a task must copy the context into it. The array pool and the
 * lexicon cache are shared by the whole process.
 */
#include "Sonaro/TTS/Kokoro/KokoroSynthesizer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>

#include "Sonaro/Shared/Audio/AudioConverter.h"
#include "Sonaro/TTS/Kokoro/AudioPostProcessor.h"
#include "Sonaro/TTS/Kokoro/KokoroChunker.h"
#include "Sonaro/TTS/Kokoro/KokoroConstants.h"
#include "Sonaro/TTS/Kokoro/KokoroModelCache.h"
#include "Sonaro/TTS/Kokoro/KokoroVocabulary.h"
#include "Sonaro/TTS/TTSError.h"
#include "Sonaro/TTS/Text/LexiconCache.h"
#include "platform/audio/TempoChanger.h"
#include "platform/ml/MLModel.h"
#include "runtime/Task.h"

namespace sonaro {

namespace ml = velto::platform::ml;
using velto::rt::Task;

namespace {

constexpr const char* lexiconContextMissing =
    "KokoroSynthesizer requires lexicon assets context. Use KokoroTtsManager or "
    "withLexiconAssets(_:operation:).";
constexpr const char* modelContextMissing =
    "KokoroSynthesizer requires a model cache context. Use KokoroTtsManager or "
    "withModelCache(_:operation:).";

std::string fixed3(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.3f", value);
    return buffer;
}

// Unicode scalars of UTF-8 text: the characters a reader counts.
std::size_t characterCount(const std::string& text) {
    std::size_t n = 0;
    // UTF-8 continuation bytes have the top bits 10 and are not counted. "é" is the two bytes C3
    // A9, of which only C3 counts, giving 1.
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

std::string joinWords(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

}  // namespace

const AppLogger& KokoroSynthesizer::logger() {
    static const AppLogger logger("KokoroSynthesizer");
    return logger;
}

KokoroSynthesizer::LexiconCache& KokoroSynthesizer::lexiconCache() {
    static LexiconCache cache;
    return cache;
}

KokoroSynthesizer::MultiArrayPool& KokoroSynthesizer::arrayPool() {
    static MultiArrayPool pool;
    return pool;
}

// Each thread has its own context, empty until something sets it. A new task therefore sees no
// model cache unless its starter's context is copied in, as tokenCapacities and synthesizeChunks
// do.
KokoroSynthesizer::Context& KokoroSynthesizer::context() {
    thread_local Context context;
    return context;
}

// Turns a missing context into an error that tells the caller how to set one up; the reference
// returned is to a cache owned elsewhere.
KokoroModelCache& KokoroSynthesizer::requireModelCache() {
    auto* cache = context().modelCache;
    if (!cache) throw TTSError::processingFailed(modelContextMissing);
    return *cache;
}

// Joins the plan made before inference with the audio made after it. The samples are taken by
// value and moved on, so a caller that moves them in avoids a copy.
KokoroSynthesizer::ChunkInfo KokoroSynthesizer::ChunkInfo::from(const ChunkInfoTemplate& t,
                                                                 std::vector<float> samples) {
    return {t.index, t.text, t.wordCount, t.words, t.atoms, t.pauseAfterMs, t.tokenCount,
            std::move(samples), t.variant};
}

// Leaves this object as it is and returns a changed copy; the footprints and lexicon figures carry
// over.
KokoroSynthesizer::Diagnostics KokoroSynthesizer::Diagnostics::updating(
    std::int64_t sampleBytes, std::int64_t wavBytes) const {
    Diagnostics copy = *this;
    copy.audioSampleBytes = sampleBytes;
    copy.outputWavBytes = wavBytes;
    return copy;
}

// Variants and capacities.

void KokoroSynthesizer::preloadModels(std::optional<Variant> preference) {
    auto& cache = requireModelCache();
    if (preference)
        cache.loadModelsIfNeeded(std::set<Variant>{*preference});
    else
        cache.loadModelsIfNeeded(std::nullopt);
}

// With a preference both capacities are that variant's own, so later steps can use either one.
// Without it the two are looked up side by side, the 15s one in a task, because each may need a
// model load.
KokoroSynthesizer::TokenCapacities KokoroSynthesizer::tokenCapacities(
    std::optional<Variant> preference) {
    auto& cache = requireModelCache();
    if (preference) {
        const int c = cache.tokenLength(*preference);
        return {c, c};
    }
    // The task may run on another thread, whose context would otherwise be empty.
    const auto saved = context();
    auto longTask = Task::spawn([&cache, saved] {
        context() = saved;
        return cache.tokenLength(Variant::fifteenSecond);
    });
    int shortCapacity = 0;
    try {
        shortCapacity = cache.tokenLength(Variant::fiveSecond);
    } catch (...) {
        // The task uses the cache by reference, so it is joined before the error leaves this
        // function and cannot outlive the call.
        longTask.cancel();
        longTask.join();
        throw;
    }
    return {shortCapacity, longTask.value()};
}

// Picks the model for a chunk of n ids. Without a preference, up to min(shortCapacity, 71) ids go
// to the 5s model and more go to the 15s one: with capacities 124 and 249, n = 71 gives 5s, 72
// gives 15s and 250 throws. A preference is kept or refused but never swapped for the other
// variant, and it is measured against the full capacity, so a preferred 5s model accepts 100 ids
// here.
KokoroSynthesizer::Variant KokoroSynthesizer::selectVariant(int n, std::optional<Variant> preference,
                                                            int shortCapacity, int longCapacity) {
    if (!preference) {
        if (n > longCapacity)
            throw TTSError::processingFailed(
                "Chunk token count " + std::to_string(n) + " exceeds supported capacities (short=" +
                std::to_string(shortCapacity) + ", long=" + std::to_string(longCapacity) + ")");
        const int threshold = std::min(shortCapacity, 71);
        if (n <= threshold) return Variant::fiveSecond;
        logger().notice("Promoting chunk to Kokoro 15s variant: token count " + std::to_string(n) +
                        " exceeds short threshold=" + std::to_string(threshold) +
                        " (short capacity=" + std::to_string(shortCapacity) +
                        ", long capacity=" + std::to_string(longCapacity) + ")");
        return Variant::fifteenSecond;
    }
    const int cap = *preference == Variant::fifteenSecond ? longCapacity : shortCapacity;
    if (n <= cap) return *preference;
    throw TTSError::processingFailed("Chunk token count " + std::to_string(n) + " exceeds " +
                                     std::string(KokoroModels::label(*preference)) + " capacity " +
                                     std::to_string(cap));
}

// Puts the id 0 at both ends, so the result has at least two entries and an empty phoneme list
// gives {0, 0}. An unknown phoneme is logged and left out: three phonemes with one unknown give
// four ids. The length of this list is the n that selectVariant tests and the key under which the
// voice vector is looked up.
std::vector<std::int32_t> KokoroSynthesizer::mapPhonemesToIds(
    const std::vector<std::string>& phonemes,
    const std::unordered_map<std::string, std::int32_t>& vocabulary) {
    std::vector<std::int32_t> ids;
    ids.reserve(phonemes.size() + 2);
    ids.push_back(0);
    for (const auto& p : phonemes) {
        if (auto it = vocabulary.find(p); it != vocabulary.end())
            ids.push_back(it->second);
        else
            logger().warning("Missing phoneme in vocab: '" + p + "'");
    }
    ids.push_back(0);
    return ids;
}

std::vector<std::int32_t> KokoroSynthesizer::inputIds(const std::vector<std::string>& phonemes) {
    auto& vocabulary = KokoroVocabulary::shared();
    // The vocabulary is loaded on first use and must be there before it is dereferenced below.
    if (!vocabulary.isLoaded()) vocabulary.loadVocabulary();
    return mapPhonemesToIds(phonemes, *vocabulary.vocabulary());
}

std::vector<KokoroSynthesizer::ChunkEntry> KokoroSynthesizer::buildChunkEntries(
    const std::vector<TextChunk>& chunks,
    const std::unordered_map<std::string, std::int32_t>& vocabulary,
    std::optional<Variant> preference, int shortCapacity, int longCapacity) {
    // Builds one entry per chunk in text order. The position in this list is the chunk's index,
    // which joinChunks later uses to find the pause before the next chunk.
    std::vector<ChunkEntry> entries;
    entries.reserve(chunks.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const auto& chunk = chunks[i];
        auto ids = mapPhonemesToIds(chunk.phonemes, vocabulary);
        const int n = static_cast<int>(ids.size());
        const auto variant = selectVariant(n, preference, shortCapacity, longCapacity);
        // The array length the chosen model expects. selectVariant has already thrown for a longer
        // chunk, so n fits and the rest is padding.
        const int target = variant == Variant::fifteenSecond ? longCapacity : shortCapacity;
        ChunkInfoTemplate t{static_cast<int>(i), chunk.text, static_cast<int>(chunk.words.size()),
                            chunk.words, chunk.atoms, chunk.pauseAfterMs, std::min(target, n),
                            variant, target};
        entries.push_back({std::make_shared<const TextChunk>(chunk), std::move(ids), std::move(t)});
    }
    if (entries.size() == 1)
        logger().info("Text fits in single chunk");
    else
        logger().info("Text split into " + std::to_string(entries.size()) + " chunks");
    return entries;
}

// Chunk inference.

std::shared_ptr<ml::MLModel> KokoroSynthesizer::modelForVariant(Variant variant) {
    return requireModelCache().model(variant);
}

// Runs one chunk through its model and returns the samples with the seconds the prediction took.
// The input arrays are rented from the pool and must go back on every way out after the rent,
// which is what giveBack is for.
std::pair<std::vector<float>, double> KokoroSynthesizer::synthesizeChunk(
    const TextChunk& chunk, const std::vector<std::int32_t>& ids, Variant variant,
    int targetTokens, const std::vector<float>& reference) {
    const auto n = static_cast<std::int64_t>(ids.size());
    // mapPhonemesToIds never returns an empty list; this guards against callers that bring their
    // own ids.
    if (n == 0)
        throw TTSError::processingFailed("No input IDs generated for chunk: " +
                                         joinWords(chunk.words));
    auto model = modelForVariant(variant);
    auto& pool = arrayPool();
    const std::int64_t t = std::max(1, targetTokens);
    const auto w = static_cast<std::int64_t>(reference.size());

    // Rented without clearing, because the copy below overwrites the whole width.
    auto refS = pool.rent({1, w}, ml::MLMultiArrayDataType::float32, false);
    std::copy(reference.begin(), reference.end(), refS->data<float>());
    if (t < n)
        logger().warning("input_ids length (" + std::to_string(n) + ") exceeds targetTokens=" +
                         std::to_string(t) + " — truncating");
    else if (n < t)
        logger().debug("input_ids length (" + std::to_string(n) + ") below targetTokens=" +
                       std::to_string(t) + " for chunk '" + chunk.text +
                       "' — padding with zeros");
    auto inputIds = pool.rent({1, t}, ml::MLMultiArrayDataType::int32, false);
    auto mask = pool.rent({1, t}, ml::MLMultiArrayDataType::int32, false);
    auto phases = pool.rent({1, 9}, ml::MLMultiArrayDataType::float32, true);
    auto* idData = inputIds->data<std::int32_t>();
    auto* maskData = mask->data<std::int32_t>();
    const auto kept = std::min(n, t);
    // A reused array still holds the ids of an earlier chunk, so it is zeroed before the copy.
    // With 5 ids and t = 8 the ids are followed by three zeros and the mask reads 1 1 1 1 1 0 0 0.
    std::fill(idData, idData + t, 0);
    std::copy(ids.begin(), ids.begin() + kept, idData);
    std::fill(maskData, maskData + t, 0);
    std::fill(maskData, maskData + kept, 1);
    std::fill(phases->data<float>(), phases->data<float>() + 9, 0.0f);

    // After this call another task may rent the arrays, so nothing may read or write them any
    // more. The phases are zeroed on return; the others are overwritten by the next chunk that
    // rents them.
    auto giveBack = [&] {
        pool.recycle(phases, true);
        pool.recycle(mask, false);
        pool.recycle(inputIds, false);
        pool.recycle(refS, false);
    };
    auto input = ml::MLDictionaryFeatureProvider::withArrays(
        {{"input_ids", inputIds}, {"attention_mask", mask}, {"ref_s", refS}, {"random_phases", phases}});
    const auto start = std::chrono::steady_clock::now();
    std::shared_ptr<ml::MLFeatureProvider> output;
    try {
        // The arrays are given back before the error goes on, so a failed prediction does not
        // drain the pool.
        output = model->prediction(*input);
    } catch (...) {
        giveBack();
        throw;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    auto audioValue = output->featureValue("audio");
    // A missing "audio" output or one that is not an array becomes null and is reported below with
    // the names the model did return.
    const auto& audio = audioValue && audioValue->type() == ml::MLFeatureType::multiArray
                            ? audioValue->multiArrayValue()
                            : nullptr;
    if (!audio || audio->count() < 1) {
        giveBack();
        std::string names;
        for (const auto& name : output->featureNames())
            names += (names.empty() ? "\"" : ", \"") + name + "\"";
        throw TTSError::processingFailed("Failed to extract 'audio' output. Features: [" + names +
                                         "]");
    }
    // Starts from the full output length, which the model's own length value may shorten but not
    // extend.
    std::int64_t e = audio->count();
    if (auto lengthValue = output->featureValue("audio_length_samples")) {
        std::int64_t m = 0;
        switch (lengthValue->type()) {
            case ml::MLFeatureType::multiArray:
                if (const auto& a = lengthValue->multiArrayValue(); a && a->count() > 0) {
                    const double v = a->value(0);
                    // Converting NaN, an infinity or a number outside the 64-bit range to an
                    // integer is undefined in C++, so such values leave m at 0; 9e18 lies just
                    // inside that range.
                    if (std::isfinite(v) && std::fabs(v) < 9e18) m = static_cast<std::int64_t>(v);
                }
                break;
            case ml::MLFeatureType::int64:
                m = lengthValue->int64Value();
                break;
            case ml::MLFeatureType::float64: {
                const double v = lengthValue->doubleValue();
                if (std::isfinite(v) && std::fabs(v) < 9e18) m = static_cast<std::int64_t>(v);
                break;
            }
            default:
                break;
        }
        // With 120000 samples and a reported length of 96000, e becomes 96000. Zero or negative
        // lengths are ignored, and a length beyond the array leaves e alone, so the reads below
        // stay inside it.
        if (m > 0) e = std::min(e, m);
    }
    // For the 5s model, 2400 samples are cut from the end when the length lies strictly between
    // the two bounds: 60000 becomes 57600, while 2400 and 108000 stay as they are. At least one
    // sample remains.
    if (variant == Variant::fiveSecond && e > 2400 && e < 108000) e -= 2400;
    std::vector<float> samples(static_cast<std::size_t>(e));
    // The block copy needs float32 values without gaps; other types or layouts are read one
    // element at a time and converted.
    if (audio->dataType() == ml::MLMultiArrayDataType::float32 && audio->isContiguous()) {
        std::copy_n(audio->data<float>(), e, samples.begin());
    } else {
        for (std::int64_t i = 0; i < e; ++i)
            samples[static_cast<std::size_t>(i)] = static_cast<float>(audio->value(i));
    }
    float lo = 0, hi = 0;
    if (!samples.empty()) {
        const auto [mn, mx] = std::minmax_element(samples.begin(), samples.end());
        lo = *mn, hi = *mx;
    }
    // A flat signal, such as pure silence, is reported but still returned, so the chunk keeps its
    // place in the joined audio.
    if (hi - lo == 0.0f) {
        char text[64];
        std::snprintf(text, sizeof text, "%g", static_cast<double>(lo));
        std::string value = text;
        // %g prints 0 as "0", which is shown as "0.0"; values such as 0.5 or 1e-07 already have a
        // mark and are left alone.
        if (value.find_first_of(".en") == std::string::npos) value += ".0";
        logger().warning("Prediction produced constant signal (min=max=" + value + ").");
    } else {
        char text[96];
        std::snprintf(text, sizeof text, "Audio range: [%.4f, %.4f]", static_cast<double>(lo),
                      static_cast<double>(hi));
        logger().info(text);
    }
    giveBack();
    return {std::move(samples), seconds};
}

// Joining and speed.

std::vector<float> KokoroSynthesizer::joinChunks(const std::vector<ChunkSynthesisResult>& sorted,
                                                 const std::vector<ChunkInfoTemplate>& templates) {
    // Appends the chunks in the order given, so the results must be sorted by index first.
    std::vector<float> out;
    for (const auto& result : sorted) {
        const auto& s = result.samples;
        const auto i = static_cast<std::size_t>(result.index);
        if (i == 0) {
            out.insert(out.end(), s.begin(), s.end());
            continue;
        }
        // The pause belongs to the chunk before this one, hence i - 1; without a template for it
        // the chunks are cross-faded.
        const int pause = i - 1 < templates.size() ? templates[i - 1].pauseAfterMs : 0;
        if (pause > 0) {
            out.reserve(out.size() + 24 * static_cast<std::size_t>(pause) + s.size());
            // Each millisecond of pause is 24 zero samples, so a pause of 100 inserts 2400. The
            // chunks on either side are not blended.
            out.insert(out.end(), 24 * static_cast<std::size_t>(pause), 0.0f);
            out.insert(out.end(), s.begin(), s.end());
            continue;
        }
        // The overlap is at most 192 samples and never longer than either side. Joining 1000 and
        // 500 samples this way gives 1308, since the overlap is counted once.
        const std::size_t l = std::min<std::size_t>({192, out.size(), s.size()});
        if (l == 0) {
            // Either side is empty, so there is nothing to blend.
            out.insert(out.end(), s.begin(), s.end());
            continue;
        }
        out.reserve(out.size() + s.size() - l);
        const std::size_t base = out.size() - l;
        for (std::size_t k = 0; k < l; ++k) {
            // The weight moves from 0, all old signal, to 1, all new signal. An overlap of one
            // sample would divide by zero, so it takes the new sample.
            const float ramp = l == 1 ? 1.0f : static_cast<float>(k) / static_cast<float>(l - 1);
            out[base + k] = out[base + k] * (1.0f - ramp) + s[k] * ramp;
        }
        out.insert(out.end(), s.begin() + static_cast<std::ptrdiff_t>(l), s.end());
    }
    return out;
}

std::vector<float> KokoroSynthesizer::applySpeed(const std::vector<float>& x, float speed) {
    // Tested first because std::max would pass a NaN speed straight on.
    if (!std::isfinite(speed))
        throw TTSError::processingFailed("Voice speed must be a finite number");
    // Zero, negative and very small speeds become 0.1.
    const float s = std::max(speed, 0.1f);
    // A speed this close to 1 returns the samples untouched: 1.005 is skipped, 1.02 is applied.
    if (std::fabs(s - 1.0f) < 0.01f) return x;
    return velto::platform::audio::TempoChanger::changeAll(x, s,
                                                           {KokoroConstants::audioSampleRate, 1});
}

// The pipeline.

namespace {

using Synth = KokoroSynthesizer;

void logRequest(const std::string& text, std::optional<Synth::Variant> preference) {
    // The text is the user's: only at debug level.
    Synth::logger().debug("Starting synthesis: '" + text + "'");
    // The info log carries the length but not the words themselves.
    Synth::logger().info("Input length: " + std::to_string(characterCount(text)) + " characters");
    Synth::logger().info(std::string("Variant preference requested: ") +
                         (preference ? std::string(KokoroModels::label(*preference)) : "automatic"));
}

// The text's chunks within the models' token capacities, and the lexicon's size for the
// diagnostics.
struct ChunkPlan {
    std::vector<Synth::ChunkEntry> entries;
    std::int64_t lexiconEntryCount = 0;
    // Counted in UTF-16 units; synthesisDiagnostics doubles it to get bytes.
    std::int64_t lexiconUtf16Length = 0;
};

ChunkPlan planChunks(const std::string& text, std::optional<Synth::Variant> preference,
                     const std::vector<TtsPhoneticOverride>& overrides) {
    auto& vocabularyStore = KokoroVocabulary::shared();
    if (!vocabularyStore.isLoaded()) vocabularyStore.loadVocabulary();
    const auto vocabulary = vocabularyStore.vocabulary();
    // The chunker gets the larger limit. With a preference both limits are equal, so no chunk is
    // planned for a size the preferred model cannot take.
    const auto capacities = Synth::tokenCapacities(preference);
    const auto [entryCount, tokenCount, utf16Length] = Synth::lexiconCache().statistics();
    (void)tokenCount;
    Synth::loadLexiconAssets();

    // The chunker is told which tokens the vocabulary has, the same ones mapPhonemesToIds can look
    // up.
    TtsTokenSet allowed;
    for (const auto& [token, id] : *vocabulary) allowed.insert(token);
    const auto lower = Synth::lexiconCache().wordToPhonemes();
    const auto caseSensitive = Synth::lexiconCache().caseSensitiveWordToPhonemes();
    const auto chunks =
        KokoroChunker::chunk(text, *lower, *caseSensitive, Synth::context().customLexicon,
                             capacities.longCapacity, false, allowed, overrides);
    // Without this check an empty plan would go on to inference with nothing to run.
    if (chunks.empty()) throw TTSError::processingFailed("No valid words found in text");
    return {Synth::buildChunkEntries(chunks, *vocabulary, preference, capacities.shortCapacity,
                                     capacities.longCapacity),
            entryCount, utf16Length};
}

// The pool's arrays for every chunk task, made before the tasks start.
void prewarmArrays(const std::vector<Synth::ChunkEntry>& entries, int dimension) {
    const int n = static_cast<int>(entries.size());
    auto& pool = Synth::arrayPool();
    // Each chunk rents one phase array, one voice vector and two int32 arrays, the ids and the
    // mask. All tasks may rent at once, so the pool is filled for the full number of chunks.
    pool.prewarm({1, 9}, ml::MLMultiArrayDataType::float32, std::max(n, 1), true);
    std::map<int, int> perTarget;
    for (const auto& e : entries) ++perTarget[e.templ.targetTokens];
    // Chunks with targets 124, 124 and 249 need four arrays of {1, 124} and two of {1, 249}.
    for (const auto& [t, k] : perTarget)
        pool.prewarm({1, t}, ml::MLMultiArrayDataType::int32, 2 * k, false);
    // The pool matches by exact shape, so these serve voice vectors of exactly this length.
    pool.prewarm({1, dimension}, ml::MLMultiArrayDataType::float32, std::max(n, 1), false);
}

// Every chunk in a task of its own, all at once; the results in chunk order. A chunk without
// its voice vector or a failed task cancels and joins the others.
std::vector<Synth::ChunkSynthesisResult> synthesizeChunks(
    const std::vector<Synth::ChunkEntry>& entries,
    const std::map<int, Synth::VoiceEmbeddingData>& embeddings) {
    const int n = static_cast<int>(entries.size());
    Synth::logger().info("Starting audio inference across " + std::to_string(n) + " chunk(s)");
    const auto saved = Synth::context();
    std::vector<velto::rt::TaskHandle<Synth::ChunkSynthesisResult>> tasks;
    tasks.reserve(entries.size());
    // All tasks are cancelled before the first join, so they wind down together. The joins are
    // needed because the tasks refer to entries and embeddings, which belong to the caller.
    auto cancelAll = [&] {
        for (auto& t : tasks) t.cancel();
        for (auto& t : tasks) t.join();
    };
    for (int i = 0; i < n; ++i) {
        const auto& entry = entries[static_cast<std::size_t>(i)];
        // The voice vector depends on the chunk's id count, with the two zeros at the ends
        // included, so chunks of equal length share one.
        auto it = embeddings.find(static_cast<int>(entry.inputIds.size()));
        if (it == embeddings.end()) {
            cancelAll();
            throw TTSError::processingFailed("Missing voice embedding for chunk " +
                                             std::to_string(i + 1) + " with " +
                                             std::to_string(entry.inputIds.size()) + " tokens");
        }
        // The pointer stays valid because the map is not changed while the tasks run.
        const auto* vector = &it->second.vector;
        // entry and vector are borrowed, not copied, so entries and embeddings must outlive each
        // task; i, n and the context are copied.
        tasks.push_back(Task::spawn([i, n, &entry, vector, saved]() -> Synth::ChunkSynthesisResult {
            Synth::context() = saved;
            Task::checkCancellation();
            Synth::logger().info("Processing chunk " + std::to_string(i + 1) + "/" +
                                 std::to_string(n) + ": " +
                                 std::to_string(entry.chunk->words.size()) + " words");
            Synth::logger().debug("Chunk " + std::to_string(i + 1) + " text: '" +
                                  entry.templ.text + "'");
            Synth::logger().info("Chunk " + std::to_string(i + 1) + " using Kokoro " +
                                 std::string(KokoroModels::label(entry.templ.variant)) + " model");
            auto [samples, seconds] =
                Synth::synthesizeChunk(*entry.chunk, entry.inputIds, entry.templ.variant,
                                       entry.templ.targetTokens, *vector);
            return {i, std::move(samples), seconds};
        }));
    }
    std::vector<Synth::ChunkSynthesisResult> results;
    results.reserve(entries.size());
    for (auto& task : tasks) {
        try {
            // value() waits for the task and rethrows its error. The tasks are waited for in
            // order, so a failure in a later chunk is noticed once the ones before it have
            // finished.
            results.push_back(task.value());
        } catch (...) {
            cancelAll();
            throw;
        }
    }
    // Catches a cancellation of the caller itself that arrived after the last task had finished.
    Task::checkCancellation();
    std::sort(results.begin(), results.end(),
              [](const auto& a, const auto& b) { return a.index < b.index; });
    return results;
}

// Each chunk's own samples, with its prediction latency and duration logged.
struct ChunkSamples {
    std::vector<std::vector<float>> perChunk;
    double totalPrediction = 0;
    std::int64_t frames = 0;
};

ChunkSamples collectChunkSamples(const std::vector<Synth::ChunkSynthesisResult>& results,
                                 std::size_t chunkCount) {
    ChunkSamples out;
    out.perChunk.resize(chunkCount);
    for (const auto& r : results) {
        // Copied and not moved, because joinChunks still needs the same results.
        out.perChunk[static_cast<std::size_t>(r.index)] = r.samples;
        // Whole frames only: the integer division drops the remainder of each chunk.
        const auto chunkFrames =
            static_cast<std::int64_t>(r.samples.size()) / KokoroConstants::samplesPerFrame;
        out.frames += chunkFrames;
        Synth::logger().info("Chunk " + std::to_string(r.index + 1) +
                             " model prediction latency: " + fixed3(r.predictionTime) + "s");
        Synth::logger().info(
            "Chunk " + std::to_string(r.index + 1) + " duration: " +
            fixed3(static_cast<double>(r.samples.size()) / KokoroConstants::audioSampleRate) +
            "s (" + std::to_string(chunkFrames) + " frames)");
        // The chunks run at the same time, so this sum can be larger than the time that passed.
        out.totalPrediction += r.predictionTime;
    }
    return out;
}

// Peak normalisation of the joined signal, the chunks' samples scaled alike; then the optional
// post-processing of both.
void normaliseAudio(std::vector<float>& output, std::vector<std::vector<float>>& perChunk,
                    bool applyPostProcessing) {
    // One divisor for everything: with a joined peak of 0.5 each sample doubles, in the chunks
    // too, so their loudness relative to each other is kept. A silent signal has peak 0 and is
    // left alone, which avoids a division by zero.
    float peak = 0;
    for (float v : output) peak = std::max(peak, std::fabs(v));
    if (peak > 0) {
        for (auto& v : output) v /= peak;
        for (auto& chunk : perChunk)
            for (auto& v : chunk) v /= peak;
    }
    if (applyPostProcessing) {
        AudioPostProcessor::process(output, 24000.0f, -3.0f, false);
        for (auto& chunk : perChunk) AudioPostProcessor::process(chunk, 24000.0f, -3.0f, false);
    }
}

Synth::Diagnostics synthesisDiagnostics(const ChunkPlan& plan, std::size_t sampleCount,
                                        std::size_t wavSize) {
    Synth::Diagnostics diagnostics;
    std::set<Synth::Variant> used;
    for (const auto& e : plan.entries) used.insert(e.templ.variant);
    for (auto v : used) {
        // A folder that cannot be measured leaves its variant out of the map; the finished audio
        // is not lost over it.
        try {
            diagnostics.variantFootprints[v] = Synth::folderSize(
                KokoroModels::defaultCacheDirectory() / "Models" / "kokoro" / v.fileName());
        } catch (const std::exception&) {
        }
    }
    diagnostics.lexiconEntryCount = plan.lexiconEntryCount;
    // A UTF-16 unit takes two bytes.
    diagnostics.lexiconEstimatedBytes = 2 * plan.lexiconUtf16Length;
    // A float sample takes four bytes.
    diagnostics.audioSampleBytes = 4 * static_cast<std::int64_t>(sampleCount);
    diagnostics.outputWavBytes = static_cast<std::int64_t>(wavSize);
    return diagnostics;
}

}  // namespace

KokoroSynthesizer::SynthesisResult KokoroSynthesizer::synthesize(
    const std::string& text, const std::string& voice, float voiceSpeed,
    std::optional<Variant> preference, const std::vector<TtsPhoneticOverride>& overrides,
    bool applyPostProcessing) {
    logRequest(text, preference);
    // Refused here, before any model runs; applySpeed would find the same problem only after the
    // whole inference.
    if (!std::isfinite(voiceSpeed))
        throw TTSError::processingFailed("Voice speed must be a finite number");
    ensureLexiconAssets();
    Task::checkCancellation();
    // Loaded before the dimension is asked for, so referenceEmbeddingDimension normally finds a
    // model and need not fetch one outside the preference.
    preloadModels(preference);
    auto& cache = requireModelCache();
    // The voice file is made sure of at the model's vector length, so a bad download is caught
    // before it is stored.
    const int dimension = cache.referenceEmbeddingDimension();
    if (!isVoicePayloadCached(voice)) KokoroResourceDownloader::ensureVoiceEmbedding(voice, dimension);
    loadLexiconAssets();
    validateG2PCoverage(text);
    Task::checkCancellation();

    const auto plan = planChunks(text, preference, overrides);
    const auto& entries = plan.entries;
    // Kept in a local so that the vectors live until synthesizeChunks has joined its tasks.
    const auto embeddings = voiceEmbeddings(voice, entries, dimension);
    prewarmArrays(entries, dimension);
    const auto results = synthesizeChunks(entries, embeddings);

    std::vector<ChunkInfoTemplate> templates;
    for (const auto& e : entries) templates.push_back(e.templ);
    auto samples = collectChunkSamples(results, entries.size());
    // Joined before normalising, so the peak is taken over the cross-faded signal.
    auto output = joinChunks(results, templates);
    if (output.empty()) throw TTSError::processingFailed("Synthesis produced no samples");
    normaliseAudio(output, samples.perChunk, applyPostProcessing);
    // The tempo changes with the pitch kept, over the joined audio with its pauses and
    // cross-fades; each chunk's own samples alike.
    output = applySpeed(output, voiceSpeed);
    for (auto& chunk : samples.perChunk) chunk = applySpeed(chunk, voiceSpeed);
    auto wav = AudioWAV::data(output, KokoroConstants::audioSampleRate);
    std::vector<ChunkInfo> infos;
    for (std::size_t i = 0; i < templates.size(); ++i)
        infos.push_back(ChunkInfo::from(templates[i], std::move(samples.perChunk[i])));
    logger().info("Total model prediction time: " + fixed3(samples.totalPrediction) + "s for " +
                  std::to_string(entries.size()) + " chunk(s), " +
                  std::to_string(samples.frames) + " total " +
                  (samples.frames == 1 ? "frame" : "frames"));

    // Taken after the speed change and before the WAV data is moved out, so both sizes describe
    // the final audio.
    auto diagnostics = synthesisDiagnostics(plan, output.size(), wav.size());
    return {std::move(wav), std::move(infos), std::move(diagnostics)};
}

std::vector<std::uint8_t> KokoroSynthesizer::synthesizeAudio(
    const std::string& text, const std::string& voice, float voiceSpeed,
    std::optional<Variant> preference, const std::vector<TtsPhoneticOverride>& overrides,
    bool applyPostProcessing) {
    const auto start = std::chrono::steady_clock::now();
    auto result = synthesize(text, voice, voiceSpeed, preference, overrides, applyPostProcessing);
    logger().info("Total synthesis time: " +
                  fixed3(std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                             .count()) +
                  "s for " + std::to_string(characterCount(text)) + " characters");
    // A member of a local is not moved automatically on return, so without std::move the whole WAV
    // would be copied.
    return std::move(result.audio);
}

}  // namespace sonaro
