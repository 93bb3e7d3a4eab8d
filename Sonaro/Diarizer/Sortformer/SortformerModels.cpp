/*
 * Loads the diarization model from a local path or from Hugging Face and runs single inferences on
 * it. Input arrays are allocated once with shapes taken from the configuration; each run refills
 * them, passes them to the model under fixed names and copies the outputs into plain vectors.
 * Because the arrays are reused, one object must not run two inferences at once. The speaker cache
 * and FIFO belong to the caller, who passes them in for every run.
 */
#include "Sonaro/Diarizer/Sortformer/SortformerModels.h"

#include <algorithm>
#include <chrono>

#include "Sonaro/Diarizer/DiarizerModelLoading.h"
#include "Sonaro/Shared/AppLogger.h"
#include "Sonaro/Shared/ApplicationSupport.h"
#include "Sonaro/Shared/Download/ModelNames.h"
#include "Sonaro/Shared/NumberText.h"

namespace sonaro {

namespace fs = std::filesystem;

namespace {
const AppLogger& modelsLogger() {
    static const AppLogger logger("SortformerModels");
    return logger;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Fills the whole buffer, source first and zeros after it, so nothing from a longer earlier input
// remains. The default first chunk has 104 * 128 = 13312 values for an array of 14336, which
// leaves 1024 zeros. A longer source is cut off, and a buffer of another type is left untouched.
void writeFloats(MLMultiArray& buffer, const std::vector<float>& source) {
    if (buffer.dataType() != MLMultiArrayDataType::float32) return;
    const auto count = buffer.count();
    const auto n = std::min<std::int64_t>(static_cast<std::int64_t>(source.size()), count);
    writeElements(buffer, 0, source.data(), n);
    writeElements(buffer, n, nullptr, count - n);
}

// Checks the range before narrowing to 32 bits. The buffer must be an int32 array with at least
// one element.
void writeLength(MLMultiArray& buffer, std::int64_t value) {
    if (value < INT32_MIN || value > INT32_MAX)
        throw SortformerError::inferenceFailed("Length " + std::to_string(value) + " out of range");
    buffer.data<std::int32_t>()[0] = static_cast<std::int32_t>(value);
}

// A missing output and one of another type both give null, which leaves the error message to the
// caller.
std::shared_ptr<MLMultiArray> outputArray(const MLFeatureProvider& output, const char* name) {
    auto value = output.featureValue(name);
    if (!value || value->type() != MLFeatureType::multiArray) return nullptr;
    return value->multiArrayValue();
}
}  // namespace

SortformerModels::SortformerModels(const SortformerConfig& config, std::shared_ptr<MLModel> mainModel,
                                   double compilationDuration)
    : config_(config), mainModel_(std::move(mainModel)), compilationDuration_(compilationDuration) {
    allocateBuffers();
}

// The new arrays need not receive the other object's contents, because runMainModel() writes each
// of them before use.
SortformerModels::SortformerModels(const SortformerModels& other)
    : config_(other.config_),
      mainModel_(other.mainModel_),
      compilationDuration_(other.compilationDuration_) {
    allocateBuffers();
}

// Builds the copy first and then moves it in, so if the allocation throws, this object keeps its
// old model and buffers.
SortformerModels& SortformerModels::operator=(const SortformerModels& other) {
    if (this != &other) {
        SortformerModels copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// Reads config_, so that must be set first. With the defaults the shapes are {1, 112, 128} for the
// chunk, {1, 40, 512} for the FIFO and {1, 188, 512} for the speaker cache; they must match the
// loaded model variant.
void SortformerModels::allocateBuffers() {
    memoryOptimizer_ = std::make_unique<ANEMemoryOptimizer>();
    const auto f32 = MLMultiArrayDataType::float32, i32 = MLMultiArrayDataType::int32;
    chunkArray_ = memoryOptimizer_->createAlignedArray({1, config_.chunkMelFrames(), config_.melFeatures}, f32);
    fifoArray_ = memoryOptimizer_->createAlignedArray({1, config_.fifoLen, config_.preEncoderDims}, f32);
    spkcacheArray_ = memoryOptimizer_->createAlignedArray({1, config_.spkcacheLen, config_.preEncoderDims}, f32);
    chunkLengthArray_ = memoryOptimizer_->createAlignedArray({1}, i32);
    fifoLengthArray_ = memoryOptimizer_->createAlignedArray({1}, i32);
    spkcacheLengthArray_ = memoryOptimizer_->createAlignedArray({1}, i32);
}

MLModelConfiguration SortformerModels::defaultConfiguration() {
    return defaultDiarizerModelConfiguration();
}

SortformerModels::MainModelOutput SortformerModels::runMainModel(
    const std::vector<float>& chunk, std::int64_t chunkLength, const std::vector<float>& spkcache,
    std::int64_t spkcacheLength, const std::vector<float>& fifo, std::int64_t fifoLength) {
    writeFloats(*chunkArray_, chunk);
    writeFloats(*fifoArray_, fifo);
    writeFloats(*spkcacheArray_, spkcache);
    // The lengths tell the model how many leading rows are real, since padding is only zeros. An
    // empty cache goes in as length 0 over an array of zeros.
    writeLength(*chunkLengthArray_, chunkLength);
    writeLength(*fifoLengthArray_, fifoLength);
    writeLength(*spkcacheLengthArray_, spkcacheLength);

    MLDictionaryFeatureProvider input({
        {"chunk", MLFeatureValue::make(chunkArray_)},
        {"chunk_lengths", MLFeatureValue::make(chunkLengthArray_)},
        {"spkcache", MLFeatureValue::make(spkcacheArray_)},
        {"spkcache_lengths", MLFeatureValue::make(spkcacheLengthArray_)},
        {"fifo", MLFeatureValue::make(fifoArray_)},
        {"fifo_lengths", MLFeatureValue::make(fifoLengthArray_)},
    });
    const auto output = mainModel_->prediction(input);

    const auto preds = outputArray(*output, "speaker_preds");
    const auto lengths = outputArray(*output, "chunk_pre_encoder_lengths_out");
    // The element count is tested here because value(0) is read below.
    if (!preds || !lengths || lengths->count() == 0)
        throw SortformerError::inferenceFailed("Missing model outputs");
    const auto embeddings = outputArray(*output, "chunk_pre_encoder_embs_out");
    if (!embeddings) throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_embs_out");

    MainModelOutput result;
    result.predictions = preds->toFloatVector();
    result.chunkLength = static_cast<std::int64_t>(lengths->value(0));
    result.chunkEmbeddings = embeddings->toFloatVector();
    return result;
}

SortformerModels SortformerModels::load(const SortformerConfig& config,
                                        const fs::path& mainModelPath) {
    modelsLogger().info("Loading Sortformer models from local paths (combined pipeline mode)");
    const auto start = std::chrono::steady_clock::now();
    modelsLogger().info("Compiling main model...");
    MLModelConfiguration configuration;
    configuration.computeUnits = MLComputeUnits::all;
    auto model = MLModel::load(mainModelPath, configuration);
    modelsLogger().info("Loaded main Sortformer model");
    const double duration = secondsSince(start);
    modelsLogger().info("Models loaded in " + fixedText(duration, 2) + "s");
    return SortformerModels(config, std::move(model), duration);
}

SortformerModels SortformerModels::loadFromHuggingFace(
    const SortformerConfig& config, const std::optional<fs::path>& cacheDirectory,
    MLComputeUnits computeUnits, const DownloadUtils::ProgressHandler& progressHandler) {
    modelsLogger().info("Loading Sortformer models from HuggingFace...");
    // The clock starts before the download, so the duration handed to the constructor includes
    // fetching as well as loading.
    const auto start = std::chrono::steady_clock::now();
    fs::path directory;
    if (cacheDirectory) {
        directory = *cacheDirectory;
    } else {
        auto support = userApplicationSupportDirectory();
        if (!support)
            throw SortformerError::modelLoadFailed("No application support folder for the models directory");
        directory = *support / "Sonaro" / "Models";
    }
    // The bundle name is looked up before anything is fetched, so an unsupported configuration
    // fails without network access.
    const auto bundle = ModelNames::Sortformer::bundle(config);
    if (!bundle) throw SortformerError::modelLoadFailed("Unsupported Sortformer configuration");
    modelsLogger().info("Downloading Sortformer models from HuggingFace from bundle: " + *bundle + "...");
    auto models = loadDiarizerModels(Repo::sortformer, {*bundle}, directory, computeUnits, *bundle,
                                     progressHandler);
    // The map is keyed by bundle name; an absent entry and a null model count as the same failure.
    auto it = models.find(*bundle);
    if (it == models.end() || !it->second)
        throw SortformerError::modelLoadFailed("Failed to load Sortformer models from HuggingFace");
    const double duration = secondsSince(start);
    modelsLogger().info("Sortformer models loaded from HuggingFace in " +
                        fixedText(duration, 2) + "s");
    return SortformerModels(config, it->second, duration);
}

}  // namespace sonaro
