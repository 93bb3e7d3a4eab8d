/*
 * Implements the arithmetic and JSON form of the diarization timings, plus vector normalisation
 * for embeddings. The constructor derives both totals from the six stage durations. One private
 * table pairs stage names with durations, and both the percentages and the bottleneck lookup read
 * it, so their names agree. Normalisation is independent of the timings.
 */
#include "Sonaro/Diarizer/DiarizerTypes.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace sonaro {

// Inference counts only segmentation, embedding and clustering. Stages of 1, 2, 3, 4, 5 and 6
// seconds give 12 for inference and 21 overall.
PipelineTimings::PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds,
                                 double segmentationSeconds, double embeddingExtractionSeconds,
                                 double speakerClusteringSeconds, double postProcessingSeconds)
    : modelCompilationSeconds(modelCompilationSeconds),
      audioLoadingSeconds(audioLoadingSeconds),
      segmentationSeconds(segmentationSeconds),
      embeddingExtractionSeconds(embeddingExtractionSeconds),
      speakerClusteringSeconds(speakerClusteringSeconds),
      postProcessingSeconds(postProcessingSeconds),
      totalInferenceSeconds(segmentationSeconds + embeddingExtractionSeconds +
                            speakerClusteringSeconds),
      totalProcessingSeconds(modelCompilationSeconds + audioLoadingSeconds + segmentationSeconds +
                             embeddingExtractionSeconds + speakerClusteringSeconds +
                             postProcessingSeconds) {}

namespace {
// The order matters: the bottleneck search settles ties in favour of the earlier entry.
std::array<std::pair<const char*, double>, 6> stages(const PipelineTimings& t) {
    return {{{"Model Compilation", t.modelCompilationSeconds},
             {"Audio Loading", t.audioLoadingSeconds},
             {"Segmentation", t.segmentationSeconds},
             {"Embedding Extraction", t.embeddingExtractionSeconds},
             {"Speaker Clustering", t.speakerClusteringSeconds},
             {"Post Processing", t.postProcessingSeconds}}};
}
}  // namespace

std::map<std::string, double> PipelineTimings::stagePercentages() const {
    std::map<std::string, double> out;
    // The negated comparison also catches a NaN total, which a plain test for <= 0 would let
    // through to the division.
    if (!(totalProcessingSeconds > 0)) return out;
    for (const auto& [name, value] : stages(*this))
        out[name] = value / totalProcessingSeconds * 100;
    return out;
}

std::string PipelineTimings::bottleneckStage() const {
    const auto all = stages(*this);
    auto best = all[0];
    // The strict comparison keeps the first of equal stages, so timings that are all zero report
    // "Model Compilation".
    for (const auto& stage : all)
        if (stage.second > best.second) best = stage;
    return best.first;
}

void to_json(velto::rt::Json& j, const PipelineTimings& t) {
    j = velto::rt::Json::object();
    j["modelCompilationSeconds"] = t.modelCompilationSeconds;
    j["audioLoadingSeconds"] = t.audioLoadingSeconds;
    j["segmentationSeconds"] = t.segmentationSeconds;
    j["embeddingExtractionSeconds"] = t.embeddingExtractionSeconds;
    j["speakerClusteringSeconds"] = t.speakerClusteringSeconds;
    j["postProcessingSeconds"] = t.postProcessingSeconds;
    j["totalInferenceSeconds"] = t.totalInferenceSeconds;
    j["totalProcessingSeconds"] = t.totalProcessingSeconds;
}

// The totals are taken as stored, not recomputed, so edited stage values do not change them.
// Fields are assigned one at a time; when a later key throws, the earlier ones are already
// overwritten.
void from_json(const velto::rt::Json& j, PipelineTimings& t) {
    using velto::rt::json::require;
    t.modelCompilationSeconds = require<double>(j, "modelCompilationSeconds");
    t.audioLoadingSeconds = require<double>(j, "audioLoadingSeconds");
    t.segmentationSeconds = require<double>(j, "segmentationSeconds");
    t.embeddingExtractionSeconds = require<double>(j, "embeddingExtractionSeconds");
    t.speakerClusteringSeconds = require<double>(j, "speakerClusteringSeconds");
    t.postProcessingSeconds = require<double>(j, "postProcessingSeconds");
    t.totalInferenceSeconds = require<double>(j, "totalInferenceSeconds");
    t.totalProcessingSeconds = require<double>(j, "totalProcessingSeconds");
}

std::vector<float> l2Normalized(const std::vector<float>& values) {
    if (values.empty()) return values;
    float dot = 0;
    for (float v : values) dot += v * v;
    // The floor avoids dividing by zero, so a vector of zeros stays zeros. For 3 and 4 the dot
    // product is 25, the scale 0.2 and the result about 0.6 and 0.8.
    const float scale = 1.0f / std::max(std::sqrt(dot), 1e-12f);
    std::vector<float> out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = values[i] * scale;
    return out;
}

}  // namespace sonaro
