/*
 * Runs the segmentation model on one audio window and turns its class scores into per-frame
 * activity of three local speakers. getSegments fills the input, runs the model and passes the
 * "segments" array to decode, which picks the best class of each frame and looks its speakers up
 * in the powerset table. The table's row order must match the model's class order.
 */
#include "Sonaro/Diarizer/Streaming/SegmentationProcessor.h"

#include <algorithm>
#include <array>

#include "Sonaro/Diarizer/DiarizerError.h"
#include "Sonaro/Shared/ML/ZeroCopyDiarizerFeatureProvider.h"

namespace sonaro {

namespace {
// Powerset class to active local speakers.
constexpr std::array<std::array<bool, 3>, 7> powerset = {{
    {false, false, false},
    {true, false, false},
    {false, true, false},
    {false, false, true},
    {true, true, false},
    {true, false, true},
    {false, true, true},
}};
}  // namespace

std::pair<SegmentationProcessor::Activity, std::shared_ptr<MLFeatureProvider>>
SegmentationProcessor::getSegments(std::span<const float> audioChunk,
                                   const MLModel& segmentationModel, std::int64_t chunkSize) const {
    auto input = memoryOptimizer_.createAlignedArray({1, 1, chunkSize}, MLMultiArrayDataType::float32);
    // first() requires a count no larger than the span, so the minimum is what makes a chunk
    // shorter than chunkSize valid here.
    memoryOptimizer_.optimizedCopy(
        audioChunk.first(std::min<std::size_t>(audioChunk.size(), static_cast<std::size_t>(chunkSize))),
        *input, 0, true);
    ZeroCopyDiarizerFeatureProvider provider({{"audio", MLFeatureValue::make(input)}});
    auto output = segmentationModel.prediction(provider);
    auto segments = output->featureValue("segments");
    if (!segments || segments->type() != MLFeatureType::multiArray || !segments->multiArrayValue())
        throw DiarizerError::processingFailed("Missing segments output from segmentation model");
    // The model's output goes back beside the decoded activity, so a caller can still read the raw
    // scores.
    return {decode(*segments->multiArrayValue()), output};
}

SegmentationProcessor::Activity SegmentationProcessor::decode(const MLMultiArray& scores) {
    const auto& shape = scores.shape();
    if (shape.size() < 3)
        throw DiarizerError::processingFailed("Segmentation output needs three dimensions");
    const auto frames = shape[1], classes = shape[2];
    Activity activity(1, std::vector<std::vector<float>>(static_cast<std::size_t>(frames),
                                                         std::vector<float>(3, 0.0f)));
    const auto values = scores.toFloatVector();
    for (std::int64_t f = 0; f < frames; ++f) {
        // Scores lie frame after frame, so frame 2 of 7 classes starts at value 14.
        const float* row = values.data() + f * classes;
        // If class 4 scores highest, the table gives speakers 0 and 1, and the frame becomes 1, 1,
        // 0. Class 0 gives three zeros, meaning silence.
        const auto best = static_cast<std::size_t>(std::max_element(row, row + classes) - row);
        // A model with more than seven classes is accepted until one of the extra classes wins a
        // frame; this check keeps the lookup inside the table.
        if (best >= powerset.size())
            throw DiarizerError::processingFailed("Segmentation class " + std::to_string(best) +
                                                  " has no speakers");
        for (std::size_t s = 0; s < 3; ++s)
            activity[0][static_cast<std::size_t>(f)][s] = powerset[best][s] ? 1.0f : 0.0f;
    }
    return activity;
}

}  // namespace sonaro
