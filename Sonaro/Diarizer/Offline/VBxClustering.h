#pragma once

#include <optional>
#include <vector>

#include "Sonaro/Diarizer/Offline/OfflineDiarizerConfig.h"
#include "Sonaro/Diarizer/Offline/OfflineTypes.h"
#include "Sonaro/Diarizer/Offline/SpeakerCountConstraints.h"
#include "Sonaro/Shared/AppLogger.h"

namespace sonaro {

// Variational Bayes refinement of the speaker clustering in the PLDA space, warm-started from
// the agglomerative labels; re-clusters with k-means when the count breaks the user's bounds.
struct VBxClustering {
    static constexpr double initSmoothing = 7.0;

    OfflineDiarizerConfig config;
    std::vector<double> psi;  // the PLDA between-speaker variances
    AppLogger logger{"OfflineVBx"};

    VBxOutput cluster(const std::vector<std::vector<double>>& features,
                      const std::vector<std::vector<double>>& embeddings,
                      const std::vector<int>& warmStartLabels,
                      const std::optional<ResolvedSpeakerCount>& constraints) const;

    VBxOutput runVBx(const std::vector<std::vector<double>>& features,
                     const std::vector<int>& warmStartLabels) const;

    struct IterationResult {
        std::vector<double> gamma;  // T x K, row-major
        std::vector<double> pi;
        std::vector<double> elbos;
    };
    // The VB core over flat row-major buffers. Throws ASRError (processingFailed) when a size
    // does not fit a signed 32-bit integer.
    static IterationResult runIterations(const std::vector<double>& features, long long T,
                                         long long D, const std::vector<double>& psi,
                                         std::vector<double> gamma, long long K, double tolerance,
                                         double fa, double fb, double smoothing, int maxIterations);

    static std::vector<std::vector<double>> reshapeRows(const std::vector<double>& flat,
                                                        std::size_t rows, std::size_t width);
};

}  // namespace sonaro
