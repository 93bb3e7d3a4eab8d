#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Sonaro/Shared/AppLogger.h"
#include "Sonaro/Shared/Download/ModelNames.h"
#include "runtime/Json.h"

namespace velto::platform::ml {
class MLModel;
class MLMultiArray;
}  // namespace velto::platform::ml

namespace sonaro {

class KokoroModelCache;
class LexiconAssetManager;
class TtsCustomLexicon;
struct TextChunk;
struct TtsPhoneticOverride;

// Kokoro speech synthesis: text to 24 kHz mono speech, one model prediction per phoneme chunk,
// all chunks at once. Static operations over process-wide caches; a synthesis needs the
// lexicon-assets and model-cache context values bound by its caller (KokoroTtsManager).
class KokoroSynthesizer {
public:
    using Variant = ModelNames::TTS::Variant;
    class LexiconCache;
    class MultiArrayPool;

    // Category "KokoroSynthesizer" under the package's log subsystem, made on first use.
    static const AppLogger& logger();
    static LexiconCache& lexiconCache();
    static MultiArrayPool& arrayPool();

    // Records of a synthesis.
    struct TokenCapacities {
        int shortCapacity = 0;  // fiveSecond
        int longCapacity = 0;   // fifteenSecond
    };
    struct ChunkInfoTemplate {
        int index = 0;
        std::string text;
        int wordCount = 0;
        std::vector<std::string> words;
        std::vector<std::string> atoms;
        int pauseAfterMs = 0;
        int tokenCount = 0;
        Variant variant = Variant::fiveSecond;
        int targetTokens = 0;
    };
    struct ChunkEntry;
    struct ChunkSynthesisResult {
        int index = 0;
        std::vector<float> samples;
        double predictionTime = 0;
    };
    struct ChunkInfo {
        int index = 0;
        std::string text;
        int wordCount = 0;
        std::vector<std::string> words;
        std::vector<std::string> atoms;
        int pauseAfterMs = 0;
        int tokenCount = 0;
        std::vector<float> samples;
        Variant variant = Variant::fiveSecond;
        static ChunkInfo from(const ChunkInfoTemplate& t, std::vector<float> samples);
    };
    struct Diagnostics {
        std::map<Variant, std::int64_t> variantFootprints;
        std::int64_t lexiconEntryCount = 0;
        std::int64_t lexiconEstimatedBytes = 0;
        std::int64_t audioSampleBytes = 0;
        std::int64_t outputWavBytes = 0;
        Diagnostics updating(std::int64_t audioSampleBytes, std::int64_t outputWavBytes) const;
    };
    struct SynthesisResult {
        std::vector<std::uint8_t> audio;  // WAV, 16-bit PCM mono 24 kHz
        std::vector<ChunkInfo> chunks;
        std::optional<Diagnostics> diagnostics;
    };

    // Context values, bound on the calling thread for the duration of `operation`; the chunk
    // tasks of a synthesis see the values of the thread that started it.
    template <class F>
    static decltype(auto) withLexiconAssets(LexiconAssetManager* assets, F&& operation) {
        Binding b(&context().lexiconAssets, assets);
        return std::forward<F>(operation)();
    }
    template <class F>
    static decltype(auto) withModelCache(KokoroModelCache* cache, F&& operation) {
        Binding b(&context().modelCache, cache);
        return std::forward<F>(operation)();
    }
    template <class F>
    static decltype(auto) withCustomLexicon(const TtsCustomLexicon* lexicon, F&& operation) {
        Binding b(&context().customLexicon, lexicon);
        return std::forward<F>(operation)();
    }

    // The pipeline. Throws TTSError and the errors of what it calls; rt::CancellationError
    // when the task is cancelled.
    static SynthesisResult synthesize(const std::string& text, const std::string& voice,
                                      float voiceSpeed, std::optional<Variant> variantPreference,
                                      const std::vector<TtsPhoneticOverride>& phoneticOverrides,
                                      bool applyPostProcessing);
    static std::vector<std::uint8_t> synthesizeAudio(
        const std::string& text, const std::string& voice, float voiceSpeed,
        std::optional<Variant> variantPreference,
        const std::vector<TtsPhoneticOverride>& phoneticOverrides, bool applyPostProcessing);
    static TokenCapacities tokenCapacities(std::optional<Variant> variantPreference);
    static void preloadModels(std::optional<Variant> variantPreference);
    static Variant selectVariant(int tokenCount, std::optional<Variant> preference,
                                 int shortCapacity, int longCapacity);
    static std::vector<ChunkEntry> buildChunkEntries(
        const std::vector<TextChunk>& chunks,
        const std::unordered_map<std::string, std::int32_t>& vocabulary,
        std::optional<Variant> preference, int shortCapacity, int longCapacity);
    // Chunk samples joined in order: pauses after chunks, else a cross-fade of up to 192.
    static std::vector<float> joinChunks(const std::vector<ChunkSynthesisResult>& sorted,
                                         const std::vector<ChunkInfoTemplate>& templates);
    // 24 kHz mono samples at `speed` times the tempo with the pitch kept: about
    // samples.size() / speed of them. Speeds below 0.1 count as 0.1; within 1% of 1 the samples
    // come back unchanged. A speed that is not finite is TTSError::processingFailed.
    static std::vector<float> applySpeed(const std::vector<float>& samples, float speed);

    // Chunk inference.
    static std::vector<std::int32_t> mapPhonemesToIds(
        const std::vector<std::string>& phonemes,
        const std::unordered_map<std::string, std::int32_t>& vocabulary);
    static std::vector<std::int32_t> inputIds(const std::vector<std::string>& phonemes);
    static std::shared_ptr<velto::platform::ml::MLModel> modelForVariant(Variant variant);
    static std::pair<std::vector<float>, double> synthesizeChunk(
        const TextChunk& chunk, const std::vector<std::int32_t>& inputIds, Variant variant,
        int targetTokens, const std::vector<float>& referenceVector);

    // Input clean-up and lexicon preparation.
    static std::string cleanInputText(std::string_view text);
    static void loadLexiconAssets();
    static void ensureLexiconAssets();
    static void validateG2PCoverage(std::string_view text);
    static std::int64_t folderSize(const std::filesystem::path& folder);

    // Voice embeddings.
    struct VoiceEmbeddingPayload {
        std::filesystem::path sourceURL;
        velto::rt::Json json;
    };
    struct VoiceEmbeddingData {
        std::string voiceID;
        std::vector<float> vector;
        float l2Norm = 0;
    };
    static std::map<int, VoiceEmbeddingData> voiceEmbeddings(const std::string& voice,
                                                             const std::vector<ChunkEntry>& entries,
                                                             int expectedDimension);
    // The vector of the voice for a chunk of `phonemeCount` ids. An unknown voice, an unusable
    // file or a vector of another length is TTSError::modelNotFound naming the voice; no other
    // voice stands in for it.
    static VoiceEmbeddingData loadVoiceEmbedding(const std::string& voice, int phonemeCount,
                                                 int expectedDimension);
    static std::shared_ptr<velto::platform::ml::MLMultiArray> voiceEmbeddingArray(
        const std::string& voice, int phonemeCount);
    // The voices folder's file of the voice, parsed once per process; only a file that passes
    // checkVoiceFile is kept. One of another kind than a regular file, or larger than
    // KokoroResourceDownloader::voiceMaxBytes, is refused unread (TTSError::processingFailed).
    static VoiceEmbeddingPayload loadVoicePayload(const std::string& voice);
    static bool isVoicePayloadCached(const std::string& voice);
    static std::optional<std::vector<float>> embeddingVector(const velto::rt::Json& json,
                                                             const std::string& voice,
                                                             int phonemeCount);
    // The array as floats; nothing when an element is not a number or no float holds it.
    static std::optional<std::vector<float>> floatVector(const velto::rt::Json& json);
    // Why a voice file's content is unusable (not JSON, no vector, a value no finite float
    // holds, vectors of different or unexpected lengths), or nothing when it is usable.
    static std::optional<std::string> checkVoiceFile(const std::string& bytes,
                                                     const std::string& voice,
                                                     std::optional<int> expectedDimension);
    // Forgets every parsed voice file and chosen vector (tests).
    static void resetVoiceCaches();

    struct Context {
        LexiconAssetManager* lexiconAssets = nullptr;
        KokoroModelCache* modelCache = nullptr;
        const TtsCustomLexicon* customLexicon = nullptr;
    };
    static Context& context();

private:
    template <class T>
    struct Binding {
        Binding(T* slot, T value) : slot(slot), saved(*slot) { *slot = value; }
        ~Binding() { *slot = saved; }
        T* slot;
        T saved;
    };
    static KokoroModelCache& requireModelCache();
};

struct KokoroSynthesizer::ChunkEntry {
    std::shared_ptr<const TextChunk> chunk;
    std::vector<std::int32_t> inputIds;
    ChunkInfoTemplate templ;
};

}  // namespace sonaro
