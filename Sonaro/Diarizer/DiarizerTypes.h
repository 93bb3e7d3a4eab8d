#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runtime/Json.h"
#include "runtime/Uuid.h"

namespace sonaro {

// One diarized segment: who spoke from when to when. Every construction draws a fresh id.
struct TimedSpeakerSegment {
    TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds,
                        float endTimeSeconds, float qualityScore)
        : id(velto::rt::Uuid::random()),
          speakerId(std::move(speakerId)),
          embedding(std::move(embedding)),
          startTimeSeconds(startTimeSeconds),
          endTimeSeconds(endTimeSeconds),
          qualityScore(qualityScore) {}

    float durationSeconds() const { return endTimeSeconds - startTimeSeconds; }

    velto::rt::Uuid id;
    std::string speakerId;
    std::vector<float> embedding;
    float startTimeSeconds;
    float endTimeSeconds;
    float qualityScore;
};

// Stage durations of one diarization, in seconds; the two totals follow from the stages.
struct PipelineTimings {
    PipelineTimings() = default;
    PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds,
                    double segmentationSeconds, double embeddingExtractionSeconds,
                    double speakerClusteringSeconds, double postProcessingSeconds);

    double modelCompilationSeconds = 0;
    double audioLoadingSeconds = 0;
    double segmentationSeconds = 0;
    double embeddingExtractionSeconds = 0;
    double speakerClusteringSeconds = 0;
    double postProcessingSeconds = 0;
    double totalInferenceSeconds = 0;
    double totalProcessingSeconds = 0;

    // Each stage's share of the total in percent; empty when the total is 0.
    std::map<std::string, double> stagePercentages() const;
    // The first stage with the largest duration.
    std::string bottleneckStage() const;

    bool operator==(const PipelineTimings&) const = default;
};

void to_json(velto::rt::Json& j, const PipelineTimings& t);
void from_json(const velto::rt::Json& j, PipelineTimings& t);  // throws rt::DecodingError

// Every value divided by max(Euclidean norm, 1e-12); an empty vector stays empty.
std::vector<float> l2Normalized(const std::vector<float>& values);

struct DiarizationResult {
    std::vector<TimedSpeakerSegment> segments;
    std::optional<std::map<std::string, std::vector<float>>> speakerDatabase;
    std::optional<PipelineTimings> timings;
};

}  // namespace sonaro
