/*
 * Refines a first speaker clustering by variational Bayes iterations and enforces the
 * speaker-count bounds afterwards. cluster calls runVBx, which turns the warm-start labels into a
 * T x K responsibility matrix, lets runIterations update it, and picks the strongest column per
 * row as the hard label. The cluster count is the number of distinct warm-start labels, so the
 * iterations shift weight between clusters but do not change the count. When it lies outside the
 * bounds, k-means on the embeddings replaces the hard labels and centroids.
 */
#include "Sonaro/Diarizer/Offline/VBxClustering.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "Sonaro/ASR/ASRError.h"
#include "Sonaro/Diarizer/Offline/KMeansClustering.h"
#include "Sonaro/Shared/NumberText.h"
#include "runtime/Task.h"

namespace sonaro {

namespace {

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
constexpr double logTwoPi = 1.8378770664093453;
constexpr long long int32Max = 2147483647LL;

std::string histogramText(const std::map<int, int>& table) {
    std::ostringstream os;
    os << '[';
    bool first = true;
    for (const auto& [label, count] : table) {
        if (!first) os << ", ";
        first = false;
        os << label << ": " << count;
    }
    os << ']';
    return os.str();
}

// A row's softmax in place; uniform when the sum is degenerate. Returns log(sum) + max, or the
// max for a degenerate row.
double softmaxRow(double* row, long long K) {
    // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow. For the row
    // {1000, 1000}, z is 2, both entries become 0.5 and the result is 1000 + log 2.
    double m = -std::numeric_limits<double>::infinity();
    for (long long k = 0; k < K; ++k) m = std::max(m, row[k]);
    double z = 0;
    for (long long k = 0; k < K; ++k) {
        row[k] = std::exp(row[k] - m);
        z += row[k];
    }
    // A NaN entry, or a row of only negative infinities (where the subtraction gives NaN), makes z
    // NaN and leads to the uniform row below.
    if (std::isfinite(z) && z > 0) {
        const double inv = 1.0 / z;
        for (long long k = 0; k < K; ++k) row[k] *= inv;
        return std::log(z) + m;
    }
    for (long long k = 0; k < K; ++k) row[k] = 1.0 / static_cast<double>(K);
    return m;
}

}  // namespace

VBxOutput VBxClustering::cluster(const std::vector<std::vector<double>>& features,
                                 const std::vector<std::vector<double>>& embeddings,
                                 const std::vector<int>& warmStartLabels,
                                 const std::optional<ResolvedSpeakerCount>& constraints) const {
    auto result = runVBx(features, warmStartLabels);
    if (!constraints) return result;
    const int n = result.numClusters;
    const int m = constraints->minSpeakers, M = constraints->maxSpeakers;
    int target;
    // The target is the nearest bound: 2 clusters with a minimum of 4 give 4, and 9 with a maximum
    // of 6 give 6.
    if (n < m)
        target = m;
    else if (n > M)
        target = M;
    else
        return result;
    logger.info("Speaker count " + std::to_string(n) + " outside bounds [" + std::to_string(m) +
                ", " + std::to_string(M) + "]; re-clustering to " + std::to_string(target));
    // K-means works on the embeddings, not on the PLDA features. gamma, pi and elbos keep the
    // values of the VBx run, so the width of gamma still matches originalClusterCount and not
    // numClusters.
    auto kmeans = KMeansClustering::cluster(embeddings, target, 100);
    result.hardClusters = {std::move(kmeans.labels)};
    result.centroids = std::move(kmeans.centroids);
    result.numClusters = target;
    result.wasAdjusted = true;
    result.originalClusterCount = n;
    return result;
}

VBxOutput VBxClustering::runVBx(const std::vector<std::vector<double>>& features,
                                const std::vector<int>& warmStartLabels) const {
    if (features.empty()) return {};
    const auto D = features[0].size();
    if (D == 0) {
        logger.error("VBx received empty feature vectors");
        return {};
    }
    const auto T = features.size();

    std::vector<double> phiSource = psi;
    // Weights of 1 keep the per-dimension reads in runIterations within range and leave the
    // features unscaled there.
    if (psi.size() != D) {
        logger.warning("PLDA psi dimension (" + std::to_string(psi.size()) +
                       ") mismatches rho dimension (" + std::to_string(D) +
                       "); falling back to identity");
        phiSource.assign(D, 1.0);
    }

    std::map<int, int> histogram;
    for (int label : warmStartLabels) ++histogram[label];
    // At least one cluster is kept even without labels, so 1 / K is always defined.
    const auto K = std::max<std::size_t>(histogram.size(), 1);
    logger.debug("VBx warm start clusters: " + std::to_string(K) +
                 " histogram: " + histogramText(histogram));

    // Features are packed row by row at the width of the first one; shorter rows keep trailing
    // zeros and longer ones are cut.
    std::vector<double> X(T * D, 0.0);
    for (std::size_t t = 0; t < T; ++t)
        std::copy_n(features[t].begin(), std::min(D, features[t].size()),
                    X.begin() + static_cast<long>(t * D));

    std::vector<double> gamma0(T * K, 0.0);
    if (!warmStartLabels.empty()) {
        // Labels serve directly as column indices, so they are expected to run from 0 to K - 1;
        // others are clamped. For {0, 2, 2}, K is 2 and label 2 lands in column 1. Rows without a
        // label stay zero and become uniform in runIterations.
        for (std::size_t i = 0; i < warmStartLabels.size() && i < T; ++i) {
            const auto c = static_cast<std::size_t>(
                std::clamp<long long>(warmStartLabels[i], 0, static_cast<long long>(K) - 1));
            gamma0[i * K + c] = 1.0;
        }
    } else {
        std::fill(gamma0.begin(), gamma0.end(), 1.0 / static_cast<double>(K));
    }

    IterationResult iterations;
    try {
        iterations =
            runIterations(X, static_cast<long long>(T), static_cast<long long>(D), phiSource,
                          gamma0, static_cast<long long>(K), config.vbx.convergenceTolerance,
                          config.clustering.warmStartFa, config.clustering.warmStartFb,
                          initSmoothing, config.vbx.maxIterations);
    } catch (const velto::rt::CancellationError&) {
        // Cancellation has to reach the caller instead of ending in the fallback result below.
        throw;
    } catch (const std::exception& e) {
        logger.error("VBx failed to prepare BLAS arguments: " + velto::rt::describe(e));
        // runIterations received its own copy of gamma0, so the warm start is still intact here
        // and yields the hard labels, with equal mixture weights and no ELBO values.
        iterations = {gamma0, std::vector<double>(K, 1.0 / static_cast<double>(K)), {}};
    }

    VBxOutput out;
    out.gamma = reshapeRows(iterations.gamma, T, K);
    std::vector<int> hard(T, 0);
    for (std::size_t t = 0; t < T; ++t) {
        const auto& row = out.gamma[t];
        int best = 0;
        // The strict comparison keeps the lowest index on ties, so a uniform row gets cluster 0.
        for (std::size_t k = 1; k < row.size(); ++k)
            if (row[k] > row[static_cast<std::size_t>(best)]) best = static_cast<int>(k);
        hard[t] = best;
    }
    if (iterations.pi.empty()) {
        logger.debug("VBx mixture weights unavailable");
    } else {
        const auto [mn, mx] = std::minmax_element(iterations.pi.begin(), iterations.pi.end());
        logger.debug("VBx mixture weights – min: " + numberText(*mn) + ", max: " +
                     numberText(*mx) + ", count: " + std::to_string(iterations.pi.size()));
    }
    out.pi = std::move(iterations.pi);
    // All labels go into a single inner vector, one per feature row, not one vector per chunk.
    out.hardClusters = {std::move(hard)};
    out.numClusters = static_cast<int>(K);
    out.elbos = std::move(iterations.elbos);
    return out;
}

// Alternates between estimating each speaker's posterior from the responsibilities and recomputing
// the responsibilities and mixture weights from those posteriors. It stops when the ELBO settles
// or maxIterations is reached.
VBxClustering::IterationResult VBxClustering::runIterations(const std::vector<double>& features,
                                                            long long T, long long D,
                                                            const std::vector<double>& psi,
                                                            std::vector<double> gamma, long long K,
                                                            double tolerance, double fa, double fb,
                                                            double smoothing, int maxIterations) {
    if (T < 0 || T > int32Max)
        throw ASRError::processingFailed("VBx frame count exceeds supported range");
    if (K < 0 || K > int32Max)
        throw ASRError::processingFailed("VBx speaker count exceeds supported range");
    if (D < 0 || D > int32Max)
        throw ASRError::processingFailed("VBx feature dimension exceeds supported range");

    const double uniform = K > 0 ? 1.0 / static_cast<double>(K) : 0.0;
    // G0 is a view of gamma's storage, so each update below changes gamma itself. The vector must
    // not be resized while the view is in use.
    Eigen::Map<RowMatrix> G0(gamma.data(), T, K);

    // Softens hard labels so that the other clusters can still win a row. With smoothing 7 and K =
    // 3, a one-hot row becomes about {0.998, 0.0009, 0.0009}. A negative value skips this step.
    if (smoothing >= 0) {
        for (long long t = 0; t < T; ++t) {
            double* row = G0.row(t).data();
            double m = -std::numeric_limits<double>::infinity();
            for (long long k = 0; k < K; ++k) {
                row[k] *= smoothing;
                m = std::max(m, row[k]);
            }
            double z = 0;
            for (long long k = 0; k < K; ++k) {
                row[k] = std::exp(row[k] - m);
                z += row[k];
            }
            for (long long k = 0; k < K; ++k)
                row[k] = (std::isfinite(z) && z > 0) ? row[k] / z : uniform;
        }
    }
    // Rows must sum to 1 even when smoothing was skipped; a zero or non-finite sum gives a uniform
    // row.
    for (long long t = 0; t < T; ++t) {
        double* row = G0.row(t).data();
        double z = 0;
        for (long long k = 0; k < K; ++k) z += row[k];
        if (std::isfinite(z) && z > 0) {
            const double inv = 1.0 / z;
            for (long long k = 0; k < K; ++k) row[k] *= inv;
        } else {
            for (long long k = 0; k < K; ++k) row[k] = uniform;
        }
    }
    std::vector<double> pi(static_cast<std::size_t>(K), uniform);

    Eigen::VectorXd phi(D);
    for (long long d = 0; d < D; ++d) {
        const double p = psi[static_cast<std::size_t>(d)];
        // Written so that NaN fails the comparison too and takes the floor, which keeps the square
        // root below real.
        phi[d] = p >= 1e-12 ? p : 1e-12;
    }
    const Eigen::VectorXd v = phi.cwiseSqrt();
    Eigen::Map<const RowMatrix> X(features.data(), T, D);
    // Scaling each dimension by the square root of its variance lets the later steps use plain
    // matrix products.
    const RowMatrix rho = X * v.asDiagonal();
    // This part of the Gaussian log-density depends only on the row, not on the speaker. It
    // cancels in the softmax but counts in the ELBO total.
    const Eigen::VectorXd G =
        -0.5 * (X.rowwise().squaredNorm().array() + static_cast<double>(D) * logTwoPi).matrix();

    IterationResult result;
    if (maxIterations <= 0) {
        result.gamma = std::move(gamma);
        result.pi = std::move(pi);
        return result;
    }

    // fa scales the data likelihood and fb the speaker prior term; the posterior updates need only
    // their quotient.
    const double ratio = fa / fb;
    RowMatrix invL(K, D), alpha(K, D), logP(T, K);
    Eigen::VectorXd H(K);
    std::vector<double> elbos;
    elbos.reserve(static_cast<std::size_t>(maxIterations));
    double previous = std::numeric_limits<double>::lowest();
    for (int i = 0; i < maxIterations; ++i) {
        // Each pass goes over every embedding; a cancelled run stops between passes.
        velto::rt::Task::checkCancellation();
        const Eigen::VectorXd Nk = G0.transpose() * Eigen::VectorXd::Ones(T);
        for (long long k = 0; k < K; ++k)
            for (long long d = 0; d < D; ++d) {
                // The posterior precision is the prior's 1 plus the evidence from the soft count
                // Nk. With phi 2, Nk 10 and ratio 0.5 it is 11, so invL is about 0.091; an empty
                // cluster gets 1, the prior variance.
                const double den = phi[d] * (Nk[k] * ratio) + 1;
                invL(k, d) = den <= 1e-12 ? 1e12 : 1.0 / den;
            }
        const RowMatrix gammaRho = G0.transpose() * rho;
        alpha = ratio * invL.cwiseProduct(gammaRho);
        // For each speaker, H sums phi times the posterior second moment (squared mean plus
        // variance), so uncertain speakers are penalised in the scores.
        H = (alpha.cwiseProduct(alpha) + invL) * phi;
        logP.noalias() = rho * alpha.transpose();
        logP.rowwise() += (-0.5 * H).transpose();
        logP.colwise() += G;
        logP *= fa;

        std::vector<double> lpi(static_cast<std::size_t>(K));
        for (long long k = 0; k < K; ++k) {
            const double p = pi[static_cast<std::size_t>(k)];
            // The floor keeps the log finite for a cluster whose weight has dropped to zero.
            lpi[static_cast<std::size_t>(k)] = std::log(p >= 1e-8 ? p : 1e-8);
        }
        double total = 0;
        for (long long t = 0; t < T; ++t) {
            double* row = logP.row(t).data();
            for (long long k = 0; k < K; ++k) row[k] += lpi[static_cast<std::size_t>(k)];
            // softmaxRow normalises the row in place and returns its log-sum, so one call gives
            // both the new responsibilities and this row's share of the ELBO.
            total += softmaxRow(row, K);
            std::copy_n(row, K, G0.row(t).data());
        }
        const Eigen::VectorXd colSums = G0.transpose() * Eigen::VectorXd::Ones(T);
        const double z = colSums.sum();
        // The weights are the column sums over their total: sums of 3 and 1 give 0.75 and 0.25.
        for (long long k = 0; k < K; ++k)
            pi[static_cast<std::size_t>(k)] =
                (std::isfinite(z) && z > 0) ? colSums[k] * (1.0 / z) : uniform;

        // The second term is fb times the negative divergence of the speaker posteriors from a
        // standard normal prior; it is 0 when invL is 1 and alpha is 0.
        const double elbo =
            total + fb * 0.5 *
                        (invL.array().log().sum() - invL.sum() - alpha.squaredNorm() +
                         static_cast<double>(K) * static_cast<double>(D));
        elbos.push_back(elbo);
        // The first pass has nothing to compare with. The tolerance is an absolute difference, and
        // a NaN ELBO never satisfies it, so such a run lasts until maxIterations.
        if (i > 0 && std::abs(elbo - previous) < tolerance) break;
        previous = elbo;
    }
    result.gamma = std::move(gamma);
    result.pi = std::move(pi);
    result.elbos = std::move(elbos);
    return result;
}

// Both ends are clamped to the buffer, so a short buffer gives short or empty rows: 5 values at
// width 3 become rows of 3 and 2.
std::vector<std::vector<double>> VBxClustering::reshapeRows(const std::vector<double>& flat,
                                                            std::size_t rows, std::size_t width) {
    std::vector<std::vector<double>> out(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        const auto begin = std::min(flat.size(), i * width),
                   end = std::min(flat.size(), (i + 1) * width);
        out[i].assign(flat.begin() + static_cast<long>(begin),
                      flat.begin() + static_cast<long>(end));
    }
    return out;
}

}  // namespace sonaro
