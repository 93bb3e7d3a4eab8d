/*
 * Turns speaker embeddings and clustering results into centroids, nearest-centroid labels and a
 * table of clusters by window and local speaker. The functions pass data only through arguments
 * and results. Labels from assignToNearestCentroid are positions in the centroid list, which is
 * the range chunkSpeakerAssignments accepts when given that list's size.
 */
#include "Sonaro/Diarizer/Offline/OfflineSpeakerAssignment.h"

#include <cmath>
#include <limits>
#include <map>

namespace sonaro {

// Returns positions in the input, not copies, so results can be matched back to their embeddings.
std::vector<int> OfflineSpeakerAssignment::validEmbeddingIndices(
    const std::vector<TimedEmbedding>& embeddings) {
    std::vector<int> out;
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        bool finite = true;
        for (float v : embeddings[i].embedding256)
            if (!std::isfinite(v)) {
                finite = false;
                break;
            }
        if (finite) out.push_back(static_cast<int>(i));
    }
    // If no embedding is fully finite, all are returned, so the result is empty only for empty
    // input.
    if (out.empty())
        for (std::size_t i = 0; i < embeddings.size(); ++i) out.push_back(static_cast<int>(i));
    return out;
}

// Uses the first source that applies: centroids already adjusted by the clustering, then means
// weighted by gamma over clusters with enough weight in pi, then plain means by label.
std::vector<std::vector<double>> OfflineSpeakerAssignment::clusterCentroids(
    const std::vector<std::vector<double>>& embeddings, const VBxOutput& vbx,
    const std::vector<int>& labels) {
    if (embeddings.empty()) return {};
    if (vbx.wasAdjusted && !vbx.centroids.empty()) return vbx.centroids;
    if (!vbx.gamma.empty() && !vbx.pi.empty()) {
        std::vector<std::size_t> activeClusters;
        // Dropped clusters close the gap: if only clusters 0 and 2 pass, cluster 2 becomes
        // centroid 1.
        for (std::size_t s = 0; s < vbx.pi.size(); ++s)
            if (vbx.pi[s] > activeClusterWeight) activeClusters.push_back(s);
        if (!activeClusters.empty()) {
            const std::size_t D = embeddings[0].size();
            std::vector<std::vector<double>> out;
            for (std::size_t s : activeClusters) {
                std::vector<double> sum(D, 0.0);
                double W = 0;
                for (std::size_t i = 0; i < embeddings.size() && i < vbx.gamma.size(); ++i) {
                    // Gamma gives the share of embedding i in cluster s. Values 1 and 4 with
                    // shares 0.8 and 0.2 give 1.6.
                    const double w = s < vbx.gamma[i].size() ? vbx.gamma[i][s] : 0.0;
                    if (w > 0) {
                        for (std::size_t k = 0; k < D && k < embeddings[i].size(); ++k)
                            sum[k] += w * embeddings[i][k];
                        W += w;
                    }
                }
                // A cluster without any share keeps its place as a zero vector, which avoids
                // dividing by zero.
                if (W > 0)
                    for (double& v : sum) v /= W;
                else
                    std::fill(sum.begin(), sum.end(), 0.0);
                out.push_back(std::move(sum));
            }
            return out;
        }
    }
    return meanCentroids(embeddings, labels);
}

std::vector<std::vector<double>> OfflineSpeakerAssignment::meanCentroids(
    const std::vector<std::vector<double>>& embeddings, const std::vector<int>& labels) {
    if (embeddings.empty() || labels.size() != embeddings.size()) return {};
    const std::size_t D = embeddings[0].size();
    // The ordered map yields centroids by rising label, not by first appearance: labels 5, 2, 5
    // give two centroids, with label 2 first.
    std::map<int, std::pair<std::vector<double>, double>> groups;
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        auto& [sum, count] =
            groups.try_emplace(labels[i], std::vector<double>(D, 0.0), 0.0).first->second;
        for (std::size_t k = 0; k < D && k < embeddings[i].size(); ++k) sum[k] += embeddings[i][k];
        count += 1;
    }
    std::vector<std::vector<double>> out;
    for (auto& [label, group] : groups) {
        for (double& v : group.first) v /= group.second;
        out.push_back(std::move(group.first));
    }
    return out;
}

// One mean over all embeddings, wrapped in a list so it can be used wherever a centroid list is
// expected.
std::vector<std::vector<double>> OfflineSpeakerAssignment::globalCentroid(
    const std::vector<std::vector<double>>& embeddings) {
    if (embeddings.empty()) return {};
    std::vector<double> sum(embeddings[0].size(), 0.0);
    for (const auto& e : embeddings)
        for (std::size_t k = 0; k < sum.size() && k < e.size(); ++k) sum[k] += e[k];
    const double scale = 1.0 / static_cast<double>(embeddings.size());
    for (double& v : sum) v *= scale;
    return {std::move(sum)};
}

namespace {
std::vector<double> unitOrSame(const std::vector<double>& v) {
    double sq = 0;
    for (double x : v) sq += x * x;
    // A zero vector has no direction and is returned unchanged; the negated test also catches a
    // NaN sum.
    if (!(sq > 0)) return v;
    const double norm = std::sqrt(sq);
    std::vector<double> out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i] / norm;
    return out;
}
}  // namespace

// Compares by cosine, since both sides are scaled to unit length, so only direction matters.
// Without centroids, label 0 is given to each embedding.
std::vector<int> OfflineSpeakerAssignment::assignToNearestCentroid(
    const std::vector<std::vector<double>>& embeddings,
    const std::vector<std::vector<double>>& centroids) {
    if (embeddings.empty()) return {};
    if (centroids.empty()) return std::vector<int>(embeddings.size(), 0);
    std::vector<std::vector<double>> units;
    units.reserve(centroids.size());
    for (const auto& c : centroids) units.push_back(unitOrSame(c));
    std::vector<int> out(embeddings.size(), 0);
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        const auto row = unitOrSame(embeddings[i]);
        double best = -std::numeric_limits<double>::infinity();
        int bestIndex = 0;
        for (std::size_t j = 0; j < units.size(); ++j) {
            // Vectors of different lengths keep the score 0, the same as perpendicular ones.
            double score = 0;
            if (!row.empty() && row.size() == units[j].size())
                for (std::size_t k = 0; k < row.size(); ++k) score += row[k] * units[j][k];
            // The strict comparison gives ties to the lower index, and a NaN score never wins.
            if (score > best) {
                best = score;
                bestIndex = static_cast<int>(j);
            }
        }
        out[i] = bestIndex;
    }
    return out;
}

std::vector<std::vector<int>> OfflineSpeakerAssignment::chunkSpeakerAssignments(
    const SegmentationOutput& segmentation, const std::vector<TimedEmbedding>& embeddings,
    const std::vector<int>& labels, int centroidCount) {
    const int chunks = std::max(segmentation.numChunks, 0),
              speakers = std::max(segmentation.numSpeakers, 0);
    std::vector<std::vector<int>> out(
        static_cast<std::size_t>(chunks),
        std::vector<int>(static_cast<std::size_t>(speakers), unassigned));
    // If two embeddings name the same window and speaker, the later one wins. Entries with an
    // index or label out of range are skipped, and slots nobody fills stay unassigned.
    for (std::size_t i = 0; i < embeddings.size() && i < labels.size(); ++i) {
        const int c = embeddings[i].chunkIndex, s = embeddings[i].speakerIndex, l = labels[i];
        if (c >= 0 && c < chunks && s >= 0 && s < speakers && l >= 0 && l < centroidCount)
            out[static_cast<std::size_t>(c)][static_cast<std::size_t>(s)] = l;
    }
    return out;
}

}  // namespace sonaro
