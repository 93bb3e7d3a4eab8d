#pragma once

#include <cstdint>

// Centroid-linkage agglomerative clustering of n stored vectors of d doubles (row-major), by
// the generic algorithm with per-node nearest-neighbour candidates and a priority heap. Writes
// n - 1 rows of [smaller node id, larger node id, Euclidean merge distance, cluster size]; node
// n + i is the cluster made by row i. Rows are in merge order, and a merge can lie below an
// earlier one (the tree need not be monotone).
//
// Up to `centroidLinkageMatrixBytes` of squared distances (8 n^2 bytes) it keeps the distance
// matrix, from one Gram product, with Lance-Williams updates: time O(n^2 d) in a BLAS product
// plus O(n^2) on real data. Above that, or when a distance is not finite, it keeps the
// centroids and computes each distance from them: memory O(n d), time close to O(n^2 d) on
// real data. Both merge the closest pair at every step; heights differ in rounding only.
//
// Status: 0 success (also n = 0 and n = 1, where nothing is written); 1 missing buffer, or
// d = 0 with n > 0; 2 n or d above 2147483647; 3 capacity below 4 (n - 1); 4 out of memory;
// 5 a distance was NaN (or another standard exception); 255 any other exception.
extern "C" std::uint32_t computeCentroidLinkage(const double* embeddings, std::uint64_t n,
                                                std::uint64_t d, double* output,
                                                std::uint64_t capacity);

// 256 MiB: up to 5,792 embeddings, hours of speech.
inline constexpr std::uint64_t centroidLinkageMatrixBytes = 256ULL << 20;

// The same with the distance matrix allowed `matrixBytes` (0 always keeps the centroids).
std::uint32_t computeCentroidLinkageWithin(const double* embeddings, std::uint64_t n,
                                           std::uint64_t d, double* output, std::uint64_t capacity,
                                           std::uint64_t matrixBytes);
