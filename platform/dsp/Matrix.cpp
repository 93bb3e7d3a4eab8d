/*
 * Multiplies row-major matrices and vectors held in caller-owned arrays, choosing the backend by
 * the amount of work: OpenBLAS from kBlasThreshold multiply-adds up, Eigen below it. The matmul
 * variants fill in default strides and share one routine. Empty dimensions are settled before
 * either backend runs, and each path to OpenBLAS first limits it to one thread.
 */
#include "platform/dsp/Matrix.h"

#include <cblas.h>
#include <Eigen/Core>
#include <mutex>

namespace velto::platform::dsp {

namespace {
using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Stride = Eigen::OuterStride<>;
using CMat = Eigen::Map<const RowMajor, Eigen::Unaligned, Stride>;
using Mat = Eigen::Map<RowMajor, Eigen::Unaligned, Stride>;
inline Eigen::Index ix(std::size_t v) {
    return static_cast<Eigen::Index>(v);
}

// C = A * op(B) for both products: B is k x n (`transB` CblasNoTrans) or n x k (CblasTrans)
// with rows `ldb` elements apart.
void gemm(CBLAS_TRANSPOSE transB, const float* a, std::size_t lda, const float* b, std::size_t ldb,
          float* c, std::size_t ldc, std::size_t m, std::size_t n, std::size_t k) {
    if (m == 0 || n == 0) return;
    Mat product(c, ix(m), ix(n), Stride(ix(ldc)));
    // A sum over no terms is zero, so the output is still written. BLAS would also reject the row
    // stride of 0 that a packed `a` has here.
    if (k == 0) {
        product.setZero();
        return;
    }
    if (m * n * k >= kBlasThreshold) {
        useCallersThreadsForBlas();
        cblas_sgemm(CblasRowMajor, CblasNoTrans, transB, static_cast<int>(m), static_cast<int>(n),
                    static_cast<int>(k), 1.0f, a, static_cast<int>(lda), b, static_cast<int>(ldb),
                    0.0f, c, static_cast<int>(ldc));
        return;
    }
    const CMat left(a, ix(m), ix(k), Stride(ix(lda)));
    // noalias writes straight into `c` without a temporary, so `c` must not overlap `a` or `b`.
    if (transB == CblasTrans)
        product.noalias() = left * CMat(b, ix(n), ix(k), Stride(ix(ldb))).transpose();
    else
        product.noalias() = left * CMat(b, ix(k), ix(n), Stride(ix(ldb)));
}

}  // namespace

// The setting holds for the whole process: each product then runs on the thread that asked for it,
// and parallelism is left to the callers.
void useCallersThreadsForBlas() {
    static std::once_flag single;
    std::call_once(single, [] { openblas_set_num_threads(1); });
}

void matmul(const float* a, const float* b, float* c, std::size_t m, std::size_t n, std::size_t k,
            std::size_t lda, std::size_t ldb, std::size_t ldc) {
    // A stride of 0 means packed rows: with m = 2, n = 3, k = 4 the strides become 4 for `a` and 3
    // for `b` and `c`.
    gemm(CblasNoTrans, a, lda == 0 ? k : lda, b, ldb == 0 ? n : ldb, c, ldc == 0 ? n : ldc, m, n,
         k);
}

// Both inputs are packed with k elements per row, so c[i][j] is the dot product of row i of `a`
// and row j of `b`.
void matmulTransposedB(const float* a, const float* b, float* c, std::size_t m, std::size_t n,
                       std::size_t k, std::size_t ldc) {
    gemm(CblasTrans, a, k, b, k, c, ldc == 0 ? n : ldc, m, n, k);
}

// Computes A * A^T for a packed n x k matrix. Only the upper triangle may be relied on: dsyrk
// leaves the elements below the diagonal untouched, while the Eigen path fills them too.
void gramUpper(const double* a, double* c, std::size_t n, std::size_t k) {
    if (n == 0) return;
    using RowMajorD = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    Eigen::Map<RowMajorD> product(c, ix(n), ix(n));
    if (k == 0) {
        product.setZero();
        return;
    }
    // A symmetric rank-k update does half the multiply-adds of a full product.
    if (n * n * k / 2 >= kBlasThreshold) {
        useCallersThreadsForBlas();
        cblas_dsyrk(CblasRowMajor, CblasUpper, CblasNoTrans, static_cast<int>(n),
                    static_cast<int>(k), 1.0, a, static_cast<int>(k), 0.0, c, static_cast<int>(n));
        return;
    }
    const Eigen::Map<const RowMajorD> left(a, ix(n), ix(k));
    product.noalias() = left * left.transpose();
}

void matvec(const float* a, const float* x, float* y, std::size_t m, std::size_t n) {
    if (m == 0) return;
    using CVec = Eigen::Map<const Eigen::VectorXf>;
    using Vec = Eigen::Map<Eigen::VectorXf>;
    // With no columns the product is the zero vector, and `y` must not keep its old contents.
    if (n == 0) {
        Vec(y, ix(m)).setZero();
        return;
    }
    if (m * n >= kBlasThreshold) {
        useCallersThreadsForBlas();
        cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(m), static_cast<int>(n), 1.0f, a,
                    static_cast<int>(n), x, 1, 0.0f, y, 1);
        return;
    }
    Vec(y, ix(m)).noalias() = CMat(a, ix(m), ix(n), Stride(ix(n))) * CVec(x, ix(n));
}

}  // namespace velto::platform::dsp
