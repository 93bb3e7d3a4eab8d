#pragma once

#include <memory>
#include <vector>

#include "Sonaro/Shared/AppLogger.h"
#include "Sonaro/Shared/ML/ANEMemoryOptimizer.h"
#include "Sonaro/Shared/ML/MLTypes.h"

namespace sonaro {

// Projects 256-value speaker embeddings into the 128-value PLDA space with the PldaRho model,
// at most 32 per prediction. Carries the PLDA psi vector for the VBx stage.
struct PLDATransform {
    PLDATransform(std::shared_ptr<MLModel> pldaRhoModel, std::vector<double> psi);

    std::shared_ptr<MLModel> pldaRhoModel;
    std::vector<double> psi;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer;  // shared by copies
    AppLogger logger{"OfflinePLDA"};
    int embeddingDimension = 256;
    int rhoDimension = 128;
    int maxBatchSize = 32;

    // One feature per embedding, in order. Throws OfflineDiarizationError (invalidConfiguration
    // for a wrong length, processingFailed for an unusable output), the model's errors and
    // CancellationError (checked before each batch).
    std::vector<std::vector<double>> transform(
        const std::vector<std::vector<float>>& embeddings) const;
    std::vector<double> transform(const std::vector<float>& embedding) const;

    // Cosine similarity of two features; 0 for lengths other than rhoDimension or zero vectors.
    double similarity(const std::vector<double>& a, const std::vector<double>& b) const;

    void warmUp() const;
    std::vector<std::vector<double>> transformBatch(
        const std::vector<std::vector<float>>& embeddings, std::size_t begin,
        std::size_t end) const;
};

}  // namespace sonaro
