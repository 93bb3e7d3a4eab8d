#include "platform/dsp/Matrix.h"

#include <Eigen/Core>
#include <cblas.h>

namespace velto::platform::dsp {

namespace {
using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Stride = Eigen::OuterStride<>;
using CMat = Eigen::Map<const RowMajor, Eigen::Unaligned, Stride>;
using Mat = Eigen::Map<RowMajor, Eigen::Unaligned, Stride>;
inline Eigen::Index ix(std::size_t v) { return static_cast<Eigen::Index>(v); }
}  // namespace

void matmul(const float* a, const float* b, float* c, std::size_t m, std::size_t n, std::size_t k,
            std::size_t lda, std::size_t ldb, std::size_t ldc) {
    if (lda == 0) lda = k;
    if (ldb == 0) ldb = n;
    if (ldc == 0) ldc = n;
    if (m == 0 || n == 0) return;
    if (k == 0) {
        Mat(c, ix(m), ix(n), Stride(ix(ldc))).setZero();
        return;
    }
    if (m * n * k >= kBlasThreshold) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(m), static_cast<int>(n),
                    static_cast<int>(k), 1.0f, a, static_cast<int>(lda), b, static_cast<int>(ldb), 0.0f, c,
                    static_cast<int>(ldc));
        return;
    }
    Mat(c, ix(m), ix(n), Stride(ix(ldc))).noalias() =
        CMat(a, ix(m), ix(k), Stride(ix(lda))) * CMat(b, ix(k), ix(n), Stride(ix(ldb)));
}

void matmulTransposedB(const float* a, const float* b, float* c, std::size_t m, std::size_t n, std::size_t k,
                       std::size_t ldc) {
    if (ldc == 0) ldc = n;
    if (m == 0 || n == 0) return;
    if (k == 0) {
        Mat(c, ix(m), ix(n), Stride(ix(ldc))).setZero();
        return;
    }
    if (m * n * k >= kBlasThreshold) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(m), static_cast<int>(n),
                    static_cast<int>(k), 1.0f, a, static_cast<int>(k), b, static_cast<int>(k), 0.0f, c,
                    static_cast<int>(ldc));
        return;
    }
    Mat(c, ix(m), ix(n), Stride(ix(ldc))).noalias() =
        CMat(a, ix(m), ix(k), Stride(ix(k))) * CMat(b, ix(n), ix(k), Stride(ix(k))).transpose();
}

void matvec(const float* a, const float* x, float* y, std::size_t m, std::size_t n) {
    if (m == 0) return;
    using CVec = Eigen::Map<const Eigen::VectorXf>;
    using Vec = Eigen::Map<Eigen::VectorXf>;
    if (n == 0) {
        Vec(y, ix(m)).setZero();
        return;
    }
    if (m * n >= kBlasThreshold) {
        cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(m), static_cast<int>(n), 1.0f, a,
                    static_cast<int>(n), x, 1, 0.0f, y, 1);
        return;
    }
    Vec(y, ix(m)).noalias() = CMat(a, ix(m), ix(n), Stride(ix(n))) * CVec(x, ix(n));
}

}  // namespace velto::platform::dsp
