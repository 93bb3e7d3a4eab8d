#pragma once

#include <vector>

#include "Sonaro/Shared/AppLogger.h"

namespace sonaro {

// Agglomerative clustering of speaker embeddings: unit-normalised rows, a centroid-linkage
// dendrogram, cut at the Euclidean distance of a cosine-similarity threshold. The labels are
// the warm start of VBx.
struct AHCClustering {
    AppLogger logger{"OfflineAHC"};

    // One label per embedding, numbered 0, 1, ... by first appearance. Throws
    // OfflineDiarizationError (processingFailed) when the linkage fails (a NaN value, memory).
    std::vector<int> cluster(const std::vector<std::vector<double>>& embeddings,
                             double threshold) const;

    // The Euclidean distance between unit vectors of cosine similarity `threshold` (clamped to
    // [-1, 1]); +infinity for NaN.
    double distanceThreshold(double threshold) const;

    // Flat clusters of a linkage matrix (n - 1 rows of 4) cut at `distance`, renumbered by first
    // appearance. A subtree is one cluster when the largest merge height within it is at most
    // `distance` (the tree of centroid linkage need not be monotone).
    static std::vector<int> cut(const std::vector<double>& linkage, int n, double distance);
};

}  // namespace sonaro
