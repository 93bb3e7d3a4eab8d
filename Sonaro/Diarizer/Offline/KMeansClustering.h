#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace sonaro {

// Lloyd's k-means on unit-normalised embeddings, started from a seeded shuffle. Used when VBx
// finds a speaker count outside the user's bounds.
struct KMeansClustering {
    struct Result {
        std::vector<int> labels;
        std::vector<std::vector<double>> centroids;
    };

    // The 64-bit linear congruential generator (Knuth's MMIX constants) behind the shuffle.
    struct Generator {
        std::uint64_t state;
        std::uint64_t next() {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            return state;
        }
        // Uniform in [0, bound) by multiply-and-shift with rejection.
        std::uint64_t below(std::uint64_t bound);
    };

    // k clusters of the embeddings, at most maxIterations rounds; no seed draws one from the
    // system random source. With maxIterations 0 the labels are the assignment to the initial
    // centroids.
    static Result cluster(const std::vector<std::vector<double>>& embeddings, int k,
                          int maxIterations, std::optional<std::uint64_t> seed = std::nullopt);
};

}  // namespace sonaro
