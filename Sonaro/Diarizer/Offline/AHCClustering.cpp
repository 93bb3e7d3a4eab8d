#include "Sonaro/Diarizer/Offline/AHCClustering.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <string>

#include "Sonaro/Diarizer/Offline/CentroidLinkage.h"
#include "Sonaro/Diarizer/Offline/OfflineDiarizationError.h"
#include "Sonaro/Shared/NumberText.h"

namespace sonaro {

namespace {

// A child id of linkage row `row`: a leaf or the node of an earlier row; -1 (skipped by the cut)
// for anything else, a NaN included, so a malformed matrix can neither index out of range nor
// loop.
int childId(double value, int n, std::size_t row) {
    return value >= 0 && value < static_cast<double>(n) + static_cast<double>(row)
               ? static_cast<int>(value)
               : -1;
}

}  // namespace

std::vector<int> AHCClustering::cluster(const std::vector<std::vector<double>>& embeddings,
                                        double threshold) const {
    const auto n = embeddings.size();
    if (n == 0) return {};
    const auto d = embeddings[0].size();
    if (d == 0) return std::vector<int>(n, 0);
    if (n == 1) return {0};

    std::vector<double> matrix(n * d, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& e = embeddings[i];
        double dot = 0;
        for (std::size_t k = 0; k < d && k < e.size(); ++k) dot += e[k] * e[k];
        if (dot > 0) {
            const double scale = 1.0 / std::sqrt(dot);
            for (std::size_t k = 0; k < d && k < e.size(); ++k) matrix[i * d + k] = e[k] * scale;
        }
    }

    std::vector<double> linkage(4 * (n - 1));
    const auto status = computeCentroidLinkage(matrix.data(), n, d, linkage.data(), linkage.size());
    if (status != 0) {
        logger.error("fastcluster failed with status " + std::to_string(status));
        // One speaker per embedding would be a made-up answer; the caller reports the failure.
        throw OfflineDiarizationError::processingFailed(
            "Agglomerative clustering failed with status " + std::to_string(status));
    }
    return cut(linkage, static_cast<int>(n), distanceThreshold(threshold));
}

double AHCClustering::distanceThreshold(double t) const {
    if (std::isnan(t)) return std::numeric_limits<double>::infinity();
    if (std::abs(t) > 1)
        logger.debug("Clustering threshold " + numberText(t) +
                     " outside cosine range; clamping to [-1, 1]");
    return t < 1 ? std::sqrt(2 - 2 * std::max(t, -1.0)) : 0.0;
}

std::vector<int> AHCClustering::cut(const std::vector<double>& linkage, int n, double distance) {
    if (n <= 0) return {};
    const auto N = static_cast<std::size_t>(n);
    std::vector<int> labels(N, -1);
    int next = 0;
    if (n > 1) {
        std::vector<int> left(N - 1), right(N - 1);
        // Centroid linkage is not monotone: a merge can lie below a merge inside its own subtree
        // (six speakers or more end in merges under the threshold although every pair of
        // speakers lies above it). A subtree is one cluster only when none of its merges is above
        // the cut, so each node is cut at the largest height within its subtree; children come
        // before their parent, so one pass in row order finds it.
        std::vector<double> height(N - 1);
        auto subtreeHeight = [&](int child) {
            return child >= n ? height[static_cast<std::size_t>(child - n)]
                              : -std::numeric_limits<double>::infinity();
        };
        for (std::size_t i = 0; i + 1 < N; ++i) {
            left[i] = childId(linkage[4 * i], n, i);
            right[i] = childId(linkage[4 * i + 1], n, i);
            height[i] =
                std::max({linkage[4 * i + 2], subtreeHeight(left[i]), subtreeHeight(right[i])});
        }
        auto labelLeaves = [&](int node, int label) {
            std::vector<int> stack{node};
            while (!stack.empty()) {
                const int v = stack.back();
                stack.pop_back();
                if (v < 0) continue;
                if (v < n) {
                    labels[static_cast<std::size_t>(v)] = label;
                } else {
                    stack.push_back(left[static_cast<std::size_t>(v - n)]);
                    stack.push_back(right[static_cast<std::size_t>(v - n)]);
                }
            }
        };
        std::vector<int> stack{2 * n - 2};
        while (!stack.empty()) {
            const int v = stack.back();
            stack.pop_back();
            if (v < 0 || v > 2 * n - 2) continue;
            if (v < n) {
                labels[static_cast<std::size_t>(v)] = next++;
            } else if (height[static_cast<std::size_t>(v - n)] <= distance) {
                labelLeaves(v, next++);
            } else {
                stack.push_back(right[static_cast<std::size_t>(v - n)]);
                stack.push_back(left[static_cast<std::size_t>(v - n)]);
            }
        }
    }
    for (auto& label : labels)
        if (label < 0) label = next++;
    // First appearance order.
    std::map<int, int> renumber;
    for (auto& label : labels) {
        auto [it, inserted] = renumber.emplace(label, static_cast<int>(renumber.size()));
        label = it->second;
    }
    return labels;
}

}  // namespace sonaro
