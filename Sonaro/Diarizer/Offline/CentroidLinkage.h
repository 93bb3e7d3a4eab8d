#pragma once

#include <cstdint>

// Centroid-linkage agglomerative clustering of n stored vectors of d doubles (row-major), by
// the generic algorithm with per-node nearest-neighbour candidates and a priority heap: memory
// O(n d), time close to O(n^2 d) on real data. Writes n - 1 rows of [smaller node id, larger
// node id, Euclidean merge distance, cluster size]; node n + i is the cluster made by row i.
//
// Status: 0 success (also n = 0 and n = 1, where nothing is written); 1 missing buffer, or
// d = 0 with n > 0; 2 n or d above 2147483647; 3 capacity below 4 (n - 1); 4 out of memory;
// 5 a distance was NaN (or another standard exception); 255 any other exception.
extern "C" std::uint32_t computeCentroidLinkage(const double* embeddings, std::uint64_t n,
                                                std::uint64_t d, double* output,
                                                std::uint64_t capacity);
