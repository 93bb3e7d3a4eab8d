#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Sonaro/Shared/AppLogger.h"
#include "Sonaro/TTS/PocketTTS/PocketTtsConstantsLoader.h"

namespace velto::platform::ml {
class MLModel;
class MLMultiArray;
struct MLModelDescription;
}  // namespace velto::platform::ml

namespace sonaro {

class PocketTtsModelStore;
class SentencePieceTokenizer;

// The transformer's key/value state: one cache [2, 1, 512, 16, 64] and one write position [1]
// per layer, replaced by each model call. `length` counts the positions written so far, so no
// call writes past the cache's 512.
struct PocketTtsKVState {
    std::vector<std::shared_ptr<velto::platform::ml::MLMultiArray>> caches;
    std::vector<std::shared_ptr<velto::platform::ml::MLMultiArray>> positions;
    int length = 0;
};

// The streaming Mimi decoder's state, by state input name.
using MimiDecoderState = std::map<std::string, std::shared_ptr<velto::platform::ml::MLMultiArray>>;

// xoshiro256** seeded through SplitMix64: the noise of the latent sampling.
class PocketTtsRandomGenerator {
public:
    explicit PocketTtsRandomGenerator(std::uint64_t seed);
    std::uint64_t nextRaw();
    // A value in 0 ..< upperBound (above 0), by Lemire's multiply-and-reject method.
    std::uint32_t next(std::uint32_t upperBound);

private:
    std::uint64_t s_[4];
};

// Text to 24 kHz speech with the PocketTTS models, frame by frame, reading models, constants
// and voice prompts from the model store its caller binds (ModelStoreBinding). Calls block;
// concurrent syntheses over one store are independent.
class PocketTtsSynthesizer {
public:
    using Model = std::shared_ptr<velto::platform::ml::MLModel>;
    using Array = std::shared_ptr<velto::platform::ml::MLMultiArray>;

    struct SynthesisResult {
        std::vector<std::uint8_t> audio;  // WAV bytes of `samples` (peak-normalised)
        std::vector<float> samples;
        int frameCount = 0;
        std::optional<int> eosStep;  // of the last chunk
    };

    // Binds a store as the synthesis context of the calling thread for the value's lifetime.
    class ModelStoreBinding {
    public:
        explicit ModelStoreBinding(std::shared_ptr<PocketTtsModelStore> store);
        ~ModelStoreBinding();
        ModelStoreBinding(const ModelStoreBinding&) = delete;
        ModelStoreBinding& operator=(const ModelStoreBinding&) = delete;

    private:
        std::shared_ptr<PocketTtsModelStore> previous_;
    };
    static std::shared_ptr<PocketTtsModelStore> modelStoreContext();

    static const AppLogger& logger();

    // --- Synthesis loop ---
    static SynthesisResult synthesize(const std::string& text, const std::string& voice,
                                      float temperature, std::optional<std::uint64_t> seed,
                                      bool applyPostProcessing);
    static SynthesisResult synthesize(const std::string& text, const PocketTtsVoiceData& voiceData,
                                      float temperature, std::optional<std::uint64_t> seed,
                                      bool applyPostProcessing);
    static std::vector<float> sampleLatent(const Array& transformerOut, int steps,
                                           const Model& flowDecoder,
                                           PocketTtsRandomGenerator& generator, float temperature);
    static Array bosEmbeddingArray(const std::vector<float>& values);
    static Array startLatentArray();
    static Array latentArray(const std::vector<float>& values);
    // The first-order 80 Hz high-pass and the -3 dB shelf at 6 kHz, in place, at 24 kHz (the
    // synthesis post-processing without its low-pass).
    static void postProcess(std::vector<float>& samples);

    // --- Text chunking and preparation ---
    static std::vector<std::string> splitIntoChunks(std::string_view text,
                                                    const SentencePieceTokenizer& tokenizer,
                                                    int maxTokens);
    static std::vector<std::string> splitIntoSentences(std::string_view text);
    static std::vector<std::string> splitIntoClauses(std::string_view text);
    static std::vector<std::string> splitByClauses(std::string_view text,
                                                   const SentencePieceTokenizer& tokenizer,
                                                   int maxTokens);
    static std::vector<std::string> splitByWords(std::string_view text,
                                                 const SentencePieceTokenizer& tokenizer,
                                                 int maxTokens);
    // (prepared text, frames after end of speech: 1 or 3)
    static std::pair<std::string, int> prepareText(std::string_view text);
    static int estimateMaxFrames(std::string_view text);
    // Rows of the table (4001 x 1024) by id; ids outside 0...4000 are clamped with a warning.
    static std::vector<std::vector<float>> embedTokens(const std::vector<std::int64_t>& ids,
                                                       const std::vector<float>& textEmbedTable);

    // --- Model steps ---
    static PocketTtsKVState emptyKVState();
    static Array conditioningSlice(const std::vector<float>& values, std::size_t start, int count);
    static void runCondStep(const Array& conditioning, PocketTtsKVState& state, const Model& model);
    // Throws processingFailed when the prompt holds fewer values than its frames need, or
    // prompt and text need more than the cache's 512 positions.
    static PocketTtsKVState prefillKVCache(const std::vector<float>& voicePrompt, int promptFrames,
                                           const std::vector<std::vector<float>>& textEmbeddings,
                                           const Model& model);
    static std::pair<Array, float> runFlowLMStep(const Array& sequence, const Array& bosEmbedding,
                                                 PocketTtsKVState& state, const Model& model);
    static Array rowArray(const Array& array, int count);
    static std::vector<float> runFlowDecoder(const Array& transformerOut,
                                             const std::vector<float>& latent, const Model& model,
                                             float s, float t);
    // The manifest's states that `decoder` takes as inputs, each in a shape the decoder accepts
    // (with an open dimension, all of its values from its file); other entries are left out.
    // Throws processingFailed for a name that is not a plain file name, a shape the decoder
    // refuses, a state file shorter than its "bytes", or "bytes" beyond four times the entry's
    // element count; sizes are checked before anything is allocated or read.
    static MimiDecoderState loadMimiInitialState(
        const std::filesystem::path& repository,
        const velto::platform::ml::MLModelDescription& decoder);
    static std::vector<float> runMimiDecoder(const std::vector<float>& latent,
                                             MimiDecoderState& state, const Model& model);
    static std::vector<float> readFloats(const Array& array, int count);

    // (state input, output) pairs of the Mimi decoder, in the order they are read.
    static const std::vector<std::pair<std::string, std::string>>& mimiStatePairs();

private:
    struct Models {
        Model condStep, flowlmStep, flowDecoder, mimiDecoder;
        std::filesystem::path repository;
    };
    static SynthesisResult run(const std::string& text, const PocketTtsModelStore& store,
                               const PocketTtsConstantsBundle& constants,
                               const PocketTtsVoiceData& voice, float temperature,
                               std::optional<std::uint64_t> seed, bool applyPostProcessing);
};

}  // namespace sonaro
