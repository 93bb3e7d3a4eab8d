/*
 * Finds, fetches and loads the parts of a Qwen3 recogniser set: two compiled models, a token
 * embedding table and a vocabulary. downloadAndLoad runs the whole path: download settles the
 * folder, skipping the fetch when modelsExist accepts it, and load then builds a Qwen3AsrModels
 * from that folder. load stops at the first part that throws, so no partial set is returned. The
 * embedding table is checked against the configured sizes before its rows are read, and a row is
 * widened from half precision only when asked for.
 */
#include "Sonaro/ASR/Qwen3/Qwen3AsrModels.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "Sonaro/ASR/Qwen3/Qwen3AsrConstants.h"
#include "Sonaro/ASR/Qwen3/Qwen3AsrError.h"
#include "Sonaro/Shared/AppLogger.h"
#include "Sonaro/Shared/ApplicationSupport.h"
#include "Sonaro/Shared/ModelFile.h"
#include "platform/dsp/Half.h"
#include "runtime/Json.h"

namespace sonaro {

namespace fs = std::filesystem;

namespace {

const AppLogger& logger() {
    static const AppLogger instance("Sonaro", "Qwen3AsrModels");
    return instance;
}

// The steady clock keeps the figure right if the system time is changed meanwhile; 1.234 s gives
// "1.23".
std::string seconds(std::chrono::steady_clock::time_point since) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count());
    return buf;
}

// Falls back to the temporary directory, so having no application support directory is not an
// error here.
fs::path defaultModelsDirectory() {
    auto base = userApplicationSupportDirectory();
    return (base ? *base : fs::temp_directory_path()) / "Sonaro" / "Models";
}

// Adds the .mlmodelc ending itself, so name is the bare model name, which is also what
// modelNotFound reports.
std::shared_ptr<MLModel> loadModel(const std::string& name, const fs::path& folder,
                                   const MLModelConfiguration& configuration) {
    const auto compiled = folder / (name + ".mlmodelc");
    if (fs::exists(compiled)) {
        const auto began = std::chrono::steady_clock::now();
        auto model = MLModel::load(compiled, configuration);
        logger().debug("  " + name + ": loaded in " + seconds(began) + "s");
        return model;
    }
    // The model layer runs compiled bundles only: an uncompiled package counts as missing.
    throw Qwen3AsrError::modelNotFound(name);
}

}  // namespace

// Any value other than f32 comes out as int8, here and in repoOf, so a new variant needs a branch
// in both.
std::string_view rawValue(Qwen3AsrVariant variant) {
    return variant == Qwen3AsrVariant::f32 ? "f32" : "int8";
}

Repo repoOf(Qwen3AsrVariant variant) {
    return variant == Qwen3AsrVariant::f32 ? Repo::qwen3Asr : Repo::qwen3AsrInt8;
}

EmbeddingWeights::EmbeddingWeights(const fs::path& file)
    : EmbeddingWeights(file, Qwen3AsrConstants::vocabSize, Qwen3AsrConstants::hiddenSize) {}

// Each check narrows what the next may rely on: a full header, then the two sizes, then the exact
// file length. The same opened file serves the checks and the final read, and a throw at any point
// leaves no object behind.
EmbeddingWeights::EmbeddingWeights(const fs::path& file, std::int64_t expectedVocabSize,
                                   std::int64_t expectedHiddenSize) {
    const ModelFile table(file.parent_path(), file.filename());
    const auto opened = table.open();
    // The header is checked before the table is read, so a bogus file is never read whole.
    std::uint8_t header[8];
    if (opened.readAt(header, sizeof header, 0) < sizeof header)
        throw Qwen3AsrError::invalidVocabulary();
    // The sizes are unsigned 32-bit little-endian words, put together byte by byte so the host's
    // byte order does not matter: 00 04 00 00 reads as 1024. The casts come before the shifts
    // because a byte of 128 or more shifted by 24 would not fit an int.
    auto word = [&](int at) {
        return static_cast<std::uint32_t>(header[at]) |
               static_cast<std::uint32_t>(header[at + 1]) << 8 |
               static_cast<std::uint32_t>(header[at + 2]) << 16 |
               static_cast<std::uint32_t>(header[at + 3]) << 24;
    };
    vocabSize_ = word(0);
    hiddenSize_ = word(4);
    if (vocabSize_ != expectedVocabSize)
        throw Qwen3AsrError::generationFailed("Embedding vocab size " + std::to_string(vocabSize_) +
                                              " != config " + std::to_string(expectedVocabSize));
    if (hiddenSize_ != expectedHiddenSize)
        throw Qwen3AsrError::generationFailed("Embedding hidden size " +
                                              std::to_string(hiddenSize_) + " != config " +
                                              std::to_string(expectedHiddenSize));
    // Two bytes a value after the 8-byte header: a table of 10 x 4 must be 8 + 10 * 4 * 2 = 88
    // bytes. The match is exact, so trailing bytes are refused as well as a cut-off table.
    const auto expected =
        static_cast<std::uintmax_t>(8 + expectedVocabSize * expectedHiddenSize * 2);
    const auto actual = opened.size();
    if (actual != expected)
        throw Qwen3AsrError::generationFailed("Embedding file size mismatch: expected " +
                                              std::to_string(expected) + ", got " +
                                              std::to_string(actual));
    data_.resize(static_cast<std::size_t>(expected));
    // The header stays in front of the rows so that offsets in data_ equal offsets in the file;
    // embedding counts on those 8 bytes.
    std::memcpy(data_.data(), header, 8);
    const auto rows = static_cast<std::size_t>(expected - 8);
    if (opened.readAt(data_.data() + 8, rows, 8) != rows) throw table.error("cannot be read");
}

std::vector<float> EmbeddingWeights::embedding(std::int64_t id) const {
    std::vector<float> row(static_cast<std::size_t>(hiddenSize_), 0.0f);
    // This test keeps the offset below inside data_, whose length the constructor tied to the same
    // two sizes.
    if (id < 0 || id >= vocabSize_) return row;
    // With 1024 values a row, id 3 starts at byte 8 + 3 * 1024 * 2 = 6152.
    const auto* src = data_.data() + 8 + static_cast<std::size_t>(id * hiddenSize_ * 2);
    for (std::int64_t i = 0; i < hiddenSize_; ++i) {
        // Low byte first: 00 3C becomes 0x3C00, which is 1.0 in half precision.
        const auto bits = static_cast<std::uint16_t>(src[2 * i] | src[2 * i + 1] << 8);
        row[static_cast<std::size_t>(i)] = velto::platform::dsp::halfToFloat(bits);
    }
    return row;
}

// One row for each id in the same order, so out[i] belongs to ids[i] even when an id is repeated
// or lies outside the table.
std::vector<std::vector<float>> EmbeddingWeights::embeddings(
    const std::vector<std::int32_t>& ids) const {
    std::vector<std::vector<float>> out;
    out.reserve(ids.size());
    for (auto id : ids) out.push_back(embedding(id));
    return out;
}

fs::path Qwen3AsrModels::defaultCacheDirectory(Qwen3AsrVariant variant) {
    return defaultModelsDirectory() / std::string(repoOf(variant).folderName());
}

bool Qwen3AsrModels::modelsExist(const fs::path& folder) {
    // The error_code overload makes a path that cannot be examined count as absent instead of
    // throwing.
    std::error_code ec;
    for (const auto& name :
         {std::string(audioEncoderName) + ".mlmodelc", std::string(decoderName) + ".mlmodelc",
          std::string(embeddingsFile), std::string(vocabularyFile)})
        if (!fs::exists(folder / name, ec)) return false;
    // Having the names in place is not enough: the folder must also pass the listing check, which
    // runs last.
    return DownloadUtils::matchesListingRecord(folder);
}

fs::path Qwen3AsrModels::download(const std::optional<fs::path>& folder, Qwen3AsrVariant variant,
                                  bool force, const DownloadUtils::ProgressHandler& progress) {
    const auto target = folder ? *folder : defaultCacheDirectory(variant);
    const std::string raw(rawValue(variant));
    if (force) {
        // When forced, the old set goes first and modelsExist is not asked. The error is dropped,
        // so a failed removal does not stop the download.
        std::error_code ec;
        fs::remove_all(target, ec);
    } else if (modelsExist(target)) {
        logger().info("Qwen3-ASR " + raw + " models already present at: " + target.string());
        return target;
    }
    logger().info("Downloading Qwen3-ASR " + raw + " models from HuggingFace...");
    DownloadUtils::downloadRepo(repoOf(variant), defaultModelsDirectory(), std::nullopt, progress);
    logger().info("Successfully downloaded Qwen3-ASR " + raw + " models");
    return target;
}

Qwen3AsrModels Qwen3AsrModels::load(const fs::path& folder, MLComputeUnits computeUnits) {
    MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    logger().info("Loading Qwen3-ASR models (2-model pipeline) from " + folder.string());
    const auto began = std::chrono::steady_clock::now();
    Qwen3AsrModels models;
    models.audioEncoder = loadModel(audioEncoderName, folder, configuration);
    models.decoderStateful = loadModel(decoderName, folder, configuration);
    // Tested here so that an absent table is reported as modelNotFound, like the other parts; the
    // EmbeddingWeights constructor would throw ModelFile::Error for it.
    if (!fs::exists(folder / embeddingsFile)) throw Qwen3AsrError::modelNotFound(embeddingsFile);
    const auto embeddingsBegan = std::chrono::steady_clock::now();
    auto weights = std::make_shared<const EmbeddingWeights>(folder / embeddingsFile);
    logger().info("Loaded embedding weights in " + seconds(embeddingsBegan) + "s (" +
                  std::to_string(weights->vocabSize()) + " x " +
                  std::to_string(weights->hiddenSize()) + ")");
    models.embeddingWeights = std::move(weights);
    // This total covers the two models and the table; the vocabulary is read after it is taken.
    logger().info("Loaded Qwen3-ASR models (2-model) in " + seconds(began) + "s");
    models.vocabulary = loadVocabulary(folder);
    return models;
}

Qwen3AsrModels Qwen3AsrModels::downloadAndLoad(const std::optional<fs::path>& folder,
                                               Qwen3AsrVariant variant, MLComputeUnits computeUnits,
                                               const DownloadUtils::ProgressHandler& progress) {
    // Not forced, so a set already present is loaded without a fetch.
    return load(download(folder, variant, false, progress), computeUnits);
}

std::map<std::int64_t, std::string> Qwen3AsrModels::loadVocabulary(const fs::path& folder) {
    const ModelFile file(folder, vocabularyFile);
    if (!fs::exists(file.path())) throw Qwen3AsrError::modelNotFound(vocabularyFile);
    const auto json = velto::rt::json::parse(file.read(ModelFile::vocabularyMaxBytes));
    if (!json.is_object()) throw Qwen3AsrError::invalidVocabulary();
    std::map<std::int64_t, std::string> vocabulary;
    for (const auto& [token, id] : json.items()) {
        // One id that is not an integer, such as 1.5 or a quoted "7", rejects the whole file
        // rather than leaving that token out.
        if (!id.is_number_integer()) throw Qwen3AsrError::invalidVocabulary();
        // The mapping is turned round: {"a": 0, "b": 1} becomes 0 to "a" and 1 to "b". Two tokens
        // with the same id do not fail; the one visited last stays.
        vocabulary[id.get<std::int64_t>()] = token;
    }
    logger().info("Loaded vocabulary: " + std::to_string(vocabulary.size()) + " tokens");
    return vocabulary;
}

}  // namespace sonaro
