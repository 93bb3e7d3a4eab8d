#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Sonaro/Shared/Download/DownloadUtils.h"
#include "Sonaro/Shared/Download/Repo.h"
#include "Sonaro/Shared/ML/MLTypes.h"

namespace sonaro {

enum class Qwen3AsrVariant { f32, int8 };
std::string_view rawValue(Qwen3AsrVariant variant);
Repo repoOf(Qwen3AsrVariant variant);

// The token embedding table: the whole file (8-byte header, then one row of half-precision
// values per token id) kept in memory; rows are converted on demand.
class EmbeddingWeights {
public:
    // Checks the header against the configured sizes and the file size before the rows are
    // read. Throws Qwen3AsrError (invalidVocabulary for a file shorter than its header,
    // generationFailed for a wrong header or size) and ModelFile::Error (a file that is missing,
    // of another kind than a regular file, or unreadable).
    explicit EmbeddingWeights(const std::filesystem::path& file);
    // The same checks against other sizes (tables of a small model in tests and tools).
    EmbeddingWeights(const std::filesystem::path& file, std::int64_t expectedVocabSize,
                     std::int64_t expectedHiddenSize);

    std::int64_t vocabSize() const { return vocabSize_; }
    std::int64_t hiddenSize() const { return hiddenSize_; }
    // Row `id` as floats; zeros for an id outside the table.
    std::vector<float> embedding(std::int64_t id) const;
    std::vector<std::vector<float>> embeddings(const std::vector<std::int32_t>& ids) const;

private:
    std::int64_t vocabSize_ = 0;
    std::int64_t hiddenSize_ = 0;
    std::vector<std::uint8_t> data_;
};

// The loaded Qwen3 set: audio encoder, stateful decoder, embedding table and vocabulary.
struct Qwen3AsrModels {
    std::shared_ptr<MLModel> audioEncoder;
    std::shared_ptr<MLModel> decoderStateful;
    std::shared_ptr<const EmbeddingWeights> embeddingWeights;
    std::map<std::int64_t, std::string> vocabulary;

    static constexpr const char* audioEncoderName = "qwen3_asr_audio_encoder";
    static constexpr const char* decoderName = "qwen3_asr_decoder_stateful";
    static constexpr const char* embeddingsFile = "qwen3_asr_embeddings.bin";
    static constexpr const char* vocabularyFile = "vocab.json";

    static std::filesystem::path defaultCacheDirectory(
        Qwen3AsrVariant variant = Qwen3AsrVariant::f32);
    static bool modelsExist(const std::filesystem::path& folder);
    // The folder holding the set, fetched from the hub unless present (always when forced).
    static std::filesystem::path download(const std::optional<std::filesystem::path>& folder,
                                          Qwen3AsrVariant variant, bool force = false,
                                          const DownloadUtils::ProgressHandler& progress = {});
    static Qwen3AsrModels load(const std::filesystem::path& folder, MLComputeUnits computeUnits);
    static Qwen3AsrModels downloadAndLoad(const std::optional<std::filesystem::path>& folder,
                                          Qwen3AsrVariant variant, MLComputeUnits computeUnits,
                                          const DownloadUtils::ProgressHandler& progress = {});

    // Id to token text from an object of token text to integer id. Throws
    // Qwen3AsrError::modelNotFound, invalidVocabulary, ModelFile::Error (a file of another kind
    // than a regular file, over ModelFile::vocabularyMaxBytes or unreadable) and the parser's
    // errors.
    static std::map<std::int64_t, std::string> loadVocabulary(const std::filesystem::path& folder);
};

}  // namespace sonaro
