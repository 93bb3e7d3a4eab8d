/*
 * Turns text into speech samples with one autoregressive model loop per text chunk. Both
 * synthesize overloads read the store bound to the calling thread, so a ModelStoreBinding has to
 * be alive on that thread first, and then hand over to run. There each chunk gets a freshly
 * prefilled key/value cache, and every step runs the transformer, samples a latent from noise,
 * decodes it to a frame and feeds the latent back as the next input. The random generator and the
 * Mimi decoder state carry on from chunk to chunk, while the cache, the input latent and the
 * end-of-speech step start anew.
 */
#include "Sonaro/TTS/PocketTTS/PocketTtsSynthesizer.h"

#include <sys/random.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "Sonaro/Shared/Audio/AudioConverter.h"
#include "Sonaro/TTS/Kokoro/AudioPostProcessor.h"
#include "Sonaro/TTS/PocketTTS/PocketTTSError.h"
#include "Sonaro/TTS/PocketTTS/PocketTtsConstants.h"
#include "Sonaro/TTS/PocketTTS/PocketTtsModelStore.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "runtime/Task.h"

namespace sonaro {

namespace ml = velto::platform::ml;
using Array = PocketTtsSynthesizer::Array;
using Clock = std::chrono::steady_clock;

namespace {

// One slot per thread: a binding made on one thread is not seen by work that runs on another.
thread_local std::shared_ptr<PocketTtsModelStore> boundStore;

std::string seconds2(double seconds) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", seconds);
    return text;
}

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// getrandom may deliver fewer bytes than asked, or -1 when a signal interrupts it, so the loop
// keeps asking for the remainder until all eight bytes are filled.
std::uint64_t secureRandom64() {
    std::uint64_t value = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&value);
    std::size_t filled = 0;
    while (filled < sizeof value) {
        const auto got = getrandom(bytes + filled, sizeof value - filled, 0);
        if (got > 0) filled += static_cast<std::size_t>(got);
    }
    return value;
}

// Copies latentDim floats without a check of its own, so the caller has to guarantee that many;
// latentArray does so through requireLatentSize.
Array latent32(const float* values) {
    auto array = ml::MLMultiArray::make({1, 1, PocketTtsConstants::latentDim},
                                        ml::MLMultiArrayDataType::float32);
    std::memcpy(array->data<float>(), values, PocketTtsConstants::latentDim * sizeof(float));
    return array;
}

// Guards the raw memory copies into arrays of fixed size: a shorter vector would be read past its
// end.
void requireLatentSize(const std::vector<float>& values) {
    if (values.size() != static_cast<std::size_t>(PocketTtsConstants::latentDim))
        throw PocketTTSError::processingFailed(
            "Expected " + std::to_string(PocketTtsConstants::latentDim) + " latent values, got " +
            std::to_string(values.size()));
}

[[noreturn]] void notLoaded(const std::string& what) {
    throw PocketTTSError::modelNotFound("PocketTTS " + what + " not loaded");
}

// The returned pointer shares ownership, so the store outlives the synthesis even if the slot is
// rebound meanwhile.
std::shared_ptr<PocketTtsModelStore> requireStore() {
    auto store = PocketTtsSynthesizer::modelStoreContext();
    if (!store)
        throw PocketTTSError::processingFailed("PocketTtsSynthesizer requires a model store context.");
    return store;
}

std::shared_ptr<const PocketTtsConstantsBundle> requireConstants(const PocketTtsModelStore& store) {
    auto constants = store.snapshot().constants;
    if (!constants) notLoaded("constants");
    return constants;
}

}  // namespace

// --- Context ---

PocketTtsSynthesizer::ModelStoreBinding::ModelStoreBinding(std::shared_ptr<PocketTtsModelStore> store)
    : previous_(std::exchange(boundStore, std::move(store))) {}

// Puts back the store that was bound before, so bindings nest. They have to end in reverse order
// and on the thread that made them, or the wrong store is restored.
PocketTtsSynthesizer::ModelStoreBinding::~ModelStoreBinding() {
    boundStore = std::move(previous_);
}

std::shared_ptr<PocketTtsModelStore> PocketTtsSynthesizer::modelStoreContext() {
    return boundStore;
}

const AppLogger& PocketTtsSynthesizer::logger() {
    static const AppLogger instance("PocketTtsSynthesizer");
    return instance;
}

// --- Random generator ---

PocketTtsRandomGenerator::PocketTtsRandomGenerator(std::uint64_t seed) {
    // Nearby seeds such as 1 and 2 give unrelated states this way. The four words come from four
    // different counter values through a one-to-one mix, so they can't all be zero, a state the
    // generator would never leave.
    std::uint64_t state = seed;
    for (auto& word : s_) {
        state += 0x9E3779B97F4A7C15ULL;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        word = z ^ (z >> 31);
    }
}

std::uint64_t PocketTtsRandomGenerator::nextRaw() {
    const auto rotl = [](std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); };
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    // Taken before s_[1] changes. The xors below also depend on their order, as each reads words
    // that earlier ones have just updated; reordering them gives a different sequence for the same
    // seed.
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
}

// Scales a 32-bit draw to the range by keeping the high half of a 64-bit product. The low half
// tells whether the draw falls in the uneven remainder: for a bound of 6 the threshold is 2^32 mod
// 6 = 4, so low halves 0 to 3 are drawn again.
std::uint32_t PocketTtsRandomGenerator::next(std::uint32_t upperBound) {
    auto r = static_cast<std::uint32_t>(nextRaw());
    std::uint64_t m = static_cast<std::uint64_t>(r) * upperBound;
    // The threshold is below the bound, so a low half at or above the bound needs no rejection and
    // the costly remainder is skipped.
    if (static_cast<std::uint32_t>(m) < upperBound) {
        const std::uint32_t threshold = (0u - upperBound) % upperBound;
        while (static_cast<std::uint32_t>(m) < threshold) {
            r = static_cast<std::uint32_t>(nextRaw());
            m = static_cast<std::uint64_t>(r) * upperBound;
        }
    }
    return static_cast<std::uint32_t>(m >> 32);
}

// --- Arrays ---

Array PocketTtsSynthesizer::bosEmbeddingArray(const std::vector<float>& values) {
    requireLatentSize(values);
    auto array = ml::MLMultiArray::make({PocketTtsConstants::latentDim},
                                        ml::MLMultiArrayDataType::float32);
    std::memcpy(array->data<float>(), values.data(), values.size() * sizeof(float));
    return array;
}

Array PocketTtsSynthesizer::startLatentArray() {
    // A chunk's first step has no previous latent, so a frame of NaNs takes its place; the BOS
    // embedding goes into the same transformer call.
    std::vector<float> nans(PocketTtsConstants::latentDim, std::numeric_limits<float>::quiet_NaN());
    return latent32(nans.data());
}

Array PocketTtsSynthesizer::latentArray(const std::vector<float>& values) {
    requireLatentSize(values);
    return latent32(values.data());
}

// --- Sampling ---

std::vector<float> PocketTtsSynthesizer::sampleLatent(const Array& transformerOut, int steps,
                                                      const Model& flowDecoder,
                                                      PocketTtsRandomGenerator& generator,
                                                      float temperature) {
    constexpr int dim = PocketTtsConstants::latentDim;
    // Temperature is the variance of the noise, hence the square root. At 0 the starting point is
    // all zeros whatever the seed, and it must not be negative.
    const float scale = std::sqrt(temperature);
    std::vector<float> x(dim);
    // Draws run from 0 to 2^24 inclusive, all exact as floats, so the scaled values cover 0 to 1
    // with both ends.
    constexpr std::uint32_t bound = (1u << 24) + 1;
    constexpr float unit = 1.0f / 16777216.0f;  // 2^-24
    for (int j = 0; j < dim; ++j) {
        // Two draws per value, in this order. A change in their number or order alters every later
        // frame of a seeded synthesis.
        const auto r1 = generator.next(bound);
        const auto r2 = generator.next(bound);
        // The tiny addend keeps the logarithm finite when r1 is 0: u1 is then 2^-149 and the root
        // below about 14.4. For other draws it vanishes in rounding.
        const float u1 = static_cast<float>(r1) * unit + std::numeric_limits<float>::denorm_min();
        const float u2 = static_cast<float>(r2) * unit;
        // Box-Muller transform, using the cosine value of each pair only.
        x[j] = std::sqrt(-2.0f * std::log(u1)) * std::cos(6.2831855f * u2) * scale;
    }
    const auto conditioning = rowArray(transformerOut, PocketTtsConstants::embeddingDim);
    const float dt = 1.0f / static_cast<float>(steps);
    // Euler integration from time 0 to 1. With 4 steps the decoder is asked for the velocity over
    // 0 to 0.25, then 0.25 to 0.5 and so on, and x moves a quarter of it each time. With no steps
    // x would stay plain noise.
    for (int k = 0; k < steps; ++k) {
        const auto velocity = runFlowDecoder(conditioning, x, flowDecoder,
                                             static_cast<float>(k) * dt,
                                             static_cast<float>(k + 1) * dt);
        for (int j = 0; j < dim; ++j) x[j] = x[j] + dt * velocity[j];
    }
    return x;
}

// --- Post-processing ---

void PocketTtsSynthesizer::postProcess(std::vector<float>& samples) {
    // The 80 Hz high-pass and the -3 dB shelf at 6 kHz, without the low-pass.
    AudioPostProcessor::process(samples, static_cast<float>(PocketTtsConstants::audioSampleRate),
                                -3.0f, false);
}

// --- Synthesis ---

PocketTtsSynthesizer::SynthesisResult PocketTtsSynthesizer::synthesize(
    const std::string& text, const std::string& voice, float temperature,
    std::optional<std::uint64_t> seed, bool applyPostProcessing) {
    const auto store = requireStore();
    // The user's text stays out of the persistent log unless debugging.
    logger().debug("PocketTTS synthesizing: '" + text + "'");
    const auto constants = requireConstants(*store);
    const auto voiceData = store->voiceData(voice);
    return run(text, *store, *constants, voiceData, temperature, seed, applyPostProcessing);
}

PocketTtsSynthesizer::SynthesisResult PocketTtsSynthesizer::synthesize(
    const std::string& text, const PocketTtsVoiceData& voiceData, float temperature,
    std::optional<std::uint64_t> seed, bool applyPostProcessing) {
    // The voice comes from the caller here, so the store is asked for constants and models but not
    // for a voice.
    const auto store = requireStore();
    logger().debug("PocketTTS synthesizing with custom voice: '" + text + "'");
    const auto constants = requireConstants(*store);
    return run(text, *store, *constants, voiceData, temperature, seed, applyPostProcessing);
}

PocketTtsSynthesizer::SynthesisResult PocketTtsSynthesizer::run(
    const std::string& text, const PocketTtsModelStore& store,
    const PocketTtsConstantsBundle& constants, const PocketTtsVoiceData& voice, float temperature,
    std::optional<std::uint64_t> seed, bool applyPostProcessing) {
    const auto chunks =
        splitIntoChunks(text, *constants.tokenizer, PocketTtsConstants::maxTokensPerChunk);
    logger().info("Split into " + std::to_string(chunks.size()) + " chunk(s)");
    // One generator serves all chunks, so with a fixed seed the noise of a later chunk depends on
    // how many frames the earlier ones sampled.
    PocketTtsRandomGenerator generator(seed ? *seed : secureRandom64());

    // A single snapshot is kept for the whole run, so every chunk uses the same models. All are
    // checked before any model work begins.
    const auto models = store.snapshot();
    if (!models.condStep) notLoaded("cond_step model");
    if (!models.flowlmStep) notLoaded("flowlm_step model");
    if (!models.flowDecoder) notLoaded("flow_decoder model");
    if (!models.mimiDecoder) notLoaded("mimi_decoder model");
    if (!models.repository) notLoaded("repository");

    // Loaded once, outside the chunk loop: the decoder is streaming, and its state has to pass
    // from the last frame of one chunk to the first of the next.
    auto mimiState =
        loadMimiInitialState(*models.repository, models.mimiDecoder->modelDescription());
    const auto bos = bosEmbeddingArray(constants.bosEmbedding);
    const auto start = Clock::now();
    std::vector<std::vector<float>> frames;
    std::optional<int> eosStep;

    const auto n = chunks.size();
    for (std::size_t i = 0; i < n; ++i) {
        const auto label = "Chunk " + std::to_string(i + 1);
        const auto [prepared, framesAfterEos] = prepareText(chunks[i]);
        logger().debug(label + "/" + std::to_string(n) + ": '" + prepared + "'");
        const auto ids = constants.tokenizer->encode(prepared);
        const auto embeddings = embedTokens(ids, constants.textEmbedTable);
        const auto chunkStart = Clock::now();
        // The cache starts with the voice prompt and this chunk's text only; nothing of the
        // previous chunk's text or speech is carried over.
        auto kv = prefillKVCache(voice.audioPrompt, voice.promptLength, embeddings, models.condStep);
        logger().info(label + " prefill: " + seconds2(since(chunkStart)) + "s (" +
                      std::to_string(ids.size()) + " tokens)");

        const int frameLimit = estimateMaxFrames(chunks[i]);
        const int stopDistance = framesAfterEos + PocketTtsConstants::extraFramesAfterEos;
        auto sequence = startLatentArray();
        // Cleared per chunk, so the result reports the last chunk's step, or none if that chunk
        // ended at its frame limit or at a full cache.
        eosStep.reset();
        for (int step = 0; step < frameLimit; ++step) {
            // A synthesis runs for seconds: the caller's task may end it between frames.
            velto::rt::Task::checkCancellation();
            // The cache bounds the chunk as much as its frame limit does.
            if (kv.length >= PocketTtsConstants::kvCacheLength) {
                logger().warning(label + " filled the KV cache's " +
                                 std::to_string(PocketTtsConstants::kvCacheLength) +
                                 " positions at step " + std::to_string(step) + "; ending the chunk");
                break;
            }
            const auto [transformerOut, logit] =
                runFlowLMStep(sequence, bos, kv, models.flowlmStep);
            // Only the first crossing counts; later high logits don't push the stop further back.
            if (logit > PocketTtsConstants::eosThreshold && !eosStep) {
                eosStep = step;
                logger().info(label + " EOS at step " + std::to_string(step));
            }
            // Speech runs on for stopDistance frames counted from the EOS step. With EOS at step
            // 40 and a distance of 5, steps 40 to 44 are still decoded and step 45 leaves before
            // sampling, so the chunk has 45 frames.
            if (eosStep && step >= *eosStep + stopDistance) break;
            const auto latent = sampleLatent(transformerOut, PocketTtsConstants::flowSteps,
                                             models.flowDecoder, generator, temperature);
            // Advances mimiState, so each latent has to be decoded exactly once and in order.
            frames.push_back(runMimiDecoder(latent, mimiState, models.mimiDecoder));
            sequence = latentArray(latent);
            if (step % 20 == 0) logger().info(label + " step " + std::to_string(step) + "...");
        }
    }
    logger().info("Generated " + std::to_string(frames.size()) + " frames in " +
                  seconds2(since(start)) + "s");

    std::vector<float> samples;
    samples.reserve(frames.size() * PocketTtsConstants::samplesPerFrame);
    for (const auto& frame : frames) samples.insert(samples.end(), frame.begin(), frame.end());
    // Filtering comes before the WAV encoding, so the WAV bytes and the returned samples both
    // carry it.
    if (applyPostProcessing) postProcess(samples);

    SynthesisResult result;
    result.audio = AudioWAV::data(samples, PocketTtsConstants::audioSampleRate);
    logger().info("Audio duration: " +
                  seconds2(static_cast<double>(samples.size()) / PocketTtsConstants::audioSampleRate) +
                  "s");
    // Moved last, as the encoding and the duration above still read the samples.
    result.samples = std::move(samples);
    result.frameCount = static_cast<int>(frames.size());
    result.eosStep = eosStep;
    return result;
}

}  // namespace sonaro
