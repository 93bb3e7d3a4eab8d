/*
 * Turns speaker embeddings into PLDA features with the PldaRho model and scores two such features
 * by cosine. The list form of transform checks each length, tries one warm-up prediction, then
 * hands consecutive slices to transformBatch and joins the rows in input order. The single form
 * goes through the list form, so it follows the same path with a batch of one. Both prediction
 * paths take their input arrays from memoryOptimizer, which copies of the struct share.
 */
#include "Sonaro/Diarizer/Offline/PLDATransform.h"

#include <cmath>
#include <string>

#include "Sonaro/Diarizer/Offline/OfflineDiarizationError.h"
#include "Sonaro/Diarizer/Offline/OfflineModelIO.h"
#include "Sonaro/Shared/ML/ZeroCopyDiarizerFeatureProvider.h"
#include "runtime/Task.h"

namespace sonaro {

PLDATransform::PLDATransform(std::shared_ptr<MLModel> pldaRhoModel, std::vector<double> psi)
    : pldaRhoModel(std::move(pldaRhoModel)),
      psi(std::move(psi)),
      memoryOptimizer(std::make_shared<ANEMemoryOptimizer>()) {}

std::vector<std::vector<double>> PLDATransform::transform(
    const std::vector<std::vector<float>>& embeddings) const {
    // Returning here keeps empty input from running the model at all, warm-up included.
    if (embeddings.empty()) return {};
    // Every length is checked before the first prediction, because transformBatch copies
    // embeddingDimension values from each vector without looking at its size; a shorter one would
    // be read past its end.
    for (const auto& e : embeddings)
        if (static_cast<int>(e.size()) != embeddingDimension)
            throw OfflineDiarizationError::invalidConfiguration(
                "Expected " + std::to_string(embeddingDimension) + "-dim embeddings, got " +
                std::to_string(e.size()));
    std::vector<std::vector<double>> out;
    out.reserve(embeddings.size());
    try {
        // A failed warm-up is only logged, since its result is not needed; errors from the real
        // batches below do reach the caller.
        warmUp();
    } catch (const std::exception& e) {
        logger.debug("PLDA warmup skipped due to error: " + velto::rt::describe(e));
    }
    const auto batch = static_cast<std::size_t>(maxBatchSize);
    // With 70 embeddings and a batch of 32 the slices are [0, 32), [32, 64) and [64, 70).
    for (std::size_t begin = 0; begin < embeddings.size(); begin += batch) {
        velto::rt::Task::checkCancellation();
        auto rows = transformBatch(embeddings, begin, std::min(embeddings.size(), begin + batch));
        for (auto& row : rows) out.push_back(std::move(row));
    }
    return out;
}

std::vector<double> PLDATransform::transform(const std::vector<float>& embedding) const {
    if (static_cast<int>(embedding.size()) != embeddingDimension)
        throw OfflineDiarizationError::invalidConfiguration(
            "Expected " + std::to_string(embeddingDimension) + "-dim embedding, got " +
            std::to_string(embedding.size()));
    auto rows = transform(std::vector<std::vector<float>>{embedding});
    return rows.empty() ? std::vector<double>{} : std::move(rows[0]);
}

void PLDATransform::warmUp() const {
    auto buffer = memoryOptimizer->getPooledBuffer(
        "offline_plda_warmup_embedding_" + std::to_string(embeddingDimension),
        {1, embeddingDimension}, MLMultiArrayDataType::float32);
    buffer->fill(0);
    ZeroCopyDiarizerFeatureProvider provider({{"embeddings", MLFeatureValue::make(buffer)}});
    (void)pldaRhoModel->prediction(provider, MLPredictionOptions{});
}

std::vector<std::vector<double>> PLDATransform::transformBatch(
    const std::vector<std::vector<float>>& embeddings, std::size_t begin, std::size_t end) const {
    if (end <= begin) return {};
    const auto length = static_cast<std::int64_t>(end - begin);
    if (length > maxBatchSize)
        throw OfflineDiarizationError::invalidBatchSize(
            "PldaRho batch size must be <= " + std::to_string(maxBatchSize) + ", got " +
            std::to_string(length));
    // The array has exactly as many rows as the slice, so a short last batch needs no padding and
    // yields no surplus rows.
    auto input = memoryOptimizer->createAlignedArray({length, embeddingDimension},
                                                     MLMultiArrayDataType::float32);
    for (std::int64_t i = 0; i < length; ++i)
        writeElements(*input, i * embeddingDimension,
                      embeddings[begin + static_cast<std::size_t>(i)].data(), embeddingDimension);
    ZeroCopyDiarizerFeatureProvider provider({{"embeddings", MLFeatureValue::make(input)}});
    auto result = pldaRhoModel->prediction(provider, MLPredictionOptions{});
    auto value = result ? result->featureValue("rho") : nullptr;
    if (!value || !value->multiArrayValue())
        throw OfflineDiarizationError::processingFailed("PldaRho model did not produce rho output");
    // The output is read as one flat run of length * rhoDimension values: with 128 per feature,
    // row 2 starts at value 256.
    const auto values = offline::readFloatOutput(*value->multiArrayValue(), length * rhoDimension,
                                                 "PldaRho output rho");
    std::vector<std::vector<double>> rows(static_cast<std::size_t>(length));
    for (std::int64_t i = 0; i < length; ++i) {
        const float* row = values.data() + i * rhoDimension;
        rows[static_cast<std::size_t>(i)].assign(row, row + rhoDimension);
    }
    return rows;
}

double PLDATransform::similarity(const std::vector<double>& a, const std::vector<double>& b) const {
    if (static_cast<int>(a.size()) != rhoDimension || b.size() != a.size()) return 0;
    double dot = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        aa += a[i] * a[i];
        bb += b[i] * b[i];
    }
    const double denominator = std::sqrt(aa) * std::sqrt(bb);
    // The negated test also catches a NaN denominator, which a plain "<= 0" would let through to
    // the division.
    if (!(denominator > 0)) return 0;
    return dot / denominator;
}

}  // namespace sonaro
