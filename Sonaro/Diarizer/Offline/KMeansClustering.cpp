/*
 * Groups embeddings into k clusters by direction. Each vector is scaled to unit length, a seeded
 * shuffle picks k of them as first centroids, and rounds of nearest-centroid assignment and
 * averaging follow until the labels repeat or the rounds run out. One generator feeds both the
 * shuffle and the refilling of empty clusters, so the order of its draws decides the result for a
 * given seed. Trivial inputs (no vectors, empty vectors, k not positive, k at least n) return
 * before any random draw is used.
 */
#include "Sonaro/Diarizer/Offline/KMeansClustering.h"

#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>

#include "Sonaro/Shared/AppLogger.h"

namespace sonaro {

namespace {
const AppLogger& kmeansLogger() {
    static const AppLogger logger("KMeansClustering");
    return logger;
}

std::uint64_t systemSeed() {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ static_cast<std::uint64_t>(device());
}

// Vectors of unequal length get the largest double, which can never win the strict comparison in
// assign, so a mismatched centroid is never picked.
double squaredDistance(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return std::numeric_limits<double>::max();
    double s = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double t = a[i] - b[i];
        s += t * t;
    }
    return s;
}

// Ties go to the lower centroid index because the comparison is strict. A point with no comparable
// centroid, for example one holding NaN, keeps index 0.
std::vector<int> assign(const std::vector<std::vector<double>>& points,
                        const std::vector<std::vector<double>>& centroids) {
    std::vector<int> out(points.size(), 0);
    for (std::size_t i = 0; i < points.size(); ++i) {
        double best = std::numeric_limits<double>::max();
        int bestIndex = 0;
        for (std::size_t c = 0; c < centroids.size(); ++c) {
            const double dist = squaredDistance(points[i], centroids[c]);
            if (dist < best) {
                best = dist;
                bestIndex = static_cast<int>(c);
            }
        }
        out[i] = bestIndex;
    }
    return out;
}
}  // namespace

// The result is the high 64 bits of next() * bound. The remainder t = 2^64 mod bound marks the low
// halves that would favour some results; for bound 6, t is 4 and a low half under 4 is drawn
// again. Testing low < bound first avoids the division in most calls.
std::uint64_t KMeansClustering::Generator::below(std::uint64_t bound) {
    unsigned __int128 m = static_cast<unsigned __int128>(next()) * bound;
    auto low = static_cast<std::uint64_t>(m);
    if (low < bound) {
        const std::uint64_t t = (0 - bound) % bound;
        while (low < t) {
            m = static_cast<unsigned __int128>(next()) * bound;
            low = static_cast<std::uint64_t>(m);
        }
    }
    return static_cast<std::uint64_t>(m >> 64);
}

KMeansClustering::Result KMeansClustering::cluster(
    const std::vector<std::vector<double>>& embeddings, int k, int maxIterations,
    std::optional<std::uint64_t> seed) {
    const std::size_t n = embeddings.size();
    if (n == 0) return {};
    const std::size_t d = embeddings[0].size();
    if (d == 0 || k <= 0) return {std::vector<int>(n, 0), {}};
    // Each embedding becomes its own cluster, so there may be fewer than k. The centroids here are
    // the embeddings as given, not scaled to unit length.
    if (static_cast<std::size_t>(k) >= n) {
        Result identity;
        identity.labels.resize(n);
        std::iota(identity.labels.begin(), identity.labels.end(), 0);
        identity.centroids = embeddings;
        return identity;
    }
    const auto K = static_cast<std::size_t>(k);

    Generator generator{seed.value_or(systemSeed())};
    std::vector<std::vector<double>> points = embeddings;
    for (auto& p : points) {
        double norm = 0;
        for (double v : p) norm += v * v;
        norm = std::sqrt(norm);
        // A vector of almost zero length has no usable direction and stays unscaled, which also
        // avoids dividing by zero.
        if (norm > 1e-10)
            for (double& v : p) v /= norm;
    }

    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    // Fisher-Yates from the front: with n = 5 the first step swaps slot 0 with one of slots 0 to
    // 4, the next slot 1 with one of 1 to 4. The first K entries are therefore distinct points.
    for (std::size_t remaining = n, j = 0; remaining > 1; --remaining, ++j) {
        const auto r = static_cast<std::size_t>(generator.below(remaining));
        if (r != 0) std::swap(order[j], order[j + r]);
    }
    std::vector<std::vector<double>> centroids(K);
    for (std::size_t i = 0; i < K; ++i) centroids[i] = points[order[i]];

    // No assignment yet: the first one never counts as converged, so an initial all-zero label
    // vector is never mistaken for a result.
    std::vector<int> labels;
    for (int b = 0; b < maxIterations; ++b) {
        auto assignment = assign(points, centroids);
        // Equal labels would give the same means again, so the current centroids already belong to
        // this assignment.
        if (assignment == labels) return {std::move(labels), std::move(centroids)};

        std::vector<std::vector<double>> sums(K, std::vector<double>(d, 0.0));
        std::vector<std::size_t> counts(K, 0);
        for (std::size_t i = 0; i < n; ++i) {
            const auto c = static_cast<std::size_t>(assignment[i]);
            for (std::size_t t = 0; t < d && t < points[i].size(); ++t) sums[c][t] += points[i][t];
            ++counts[c];
        }
        for (std::size_t c = 0; c < K; ++c) {
            // An empty cluster has no mean, so it restarts at a random point instead of dividing
            // by a zero count.
            if (counts[c] == 0) {
                centroids[c] = points[static_cast<std::size_t>(generator.below(n))];
            } else {
                const double scale = 1.0 / static_cast<double>(counts[c]);
                for (double& v : sums[c]) v *= scale;
                centroids[c] = std::move(sums[c]);
            }
        }
        if (b > 80)
            kmeansLogger().warning("K-Means slow convergence at iteration " +
                                   std::to_string(b + 1));
        labels = std::move(assignment);
    }
    // Out of iterations (or none allowed): the labels of the centroids returned.
    if (labels.empty()) labels = assign(points, centroids);
    return {std::move(labels), std::move(centroids)};
}

}  // namespace sonaro
