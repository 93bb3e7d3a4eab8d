#pragma once

#include <cstddef>

// Single-precision matrix products on row-major matrices (the platform's BLAS counterparts).
// Small products run through Eigen; large ones through OpenBLAS.
namespace velto::platform::dsp {

// C (m x n) = A (m x k) * B (k x n), each row-major with the given leading dimensions (row
// strides in elements; 0 means the natural width). C must not overlap A or B.
void matmul(const float* a, const float* b, float* c, std::size_t m, std::size_t n, std::size_t k,
            std::size_t lda = 0, std::size_t ldb = 0, std::size_t ldc = 0);

// C (m x n) = A (m x k) * B^T, where B is n x k row-major; C's rows lie `ldc` elements apart
// (0: n).
void matmulTransposedB(const float* a, const float* b, float* c, std::size_t m, std::size_t n,
                       std::size_t k, std::size_t ldc = 0);

// The upper triangle (j >= i) of C (n x n, row-major) = A * A^T, A n x k row-major, in double
// precision; the strictly lower triangle is left unspecified. C must not overlap A.
void gramUpper(const double* a, double* c, std::size_t n, std::size_t k);

// y (m) = A (m x n, row-major) * x (n).
void matvec(const float* a, const float* x, float* y, std::size_t m, std::size_t n);

// Products with at least this many multiply-adds go to OpenBLAS.
inline constexpr std::size_t kBlasThreshold = 64 * 64 * 64;

// Runs OpenBLAS on its callers' threads alone, from the first call on. Callers already split
// their work over threads of their own, which the library's pool would only oversubscribe;
// and a product's result then never depends on which path made the pool's size.
void useCallersThreadsForBlas();

}  // namespace velto::platform::dsp
