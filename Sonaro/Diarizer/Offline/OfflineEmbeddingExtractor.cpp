/*
 * Turns a stream of segmented audio windows into one timed embedding, with its PLDA feature, for
 * each speaker active enough in a window. The constructor reads the input sizes from the model
 * descriptions, and an Extraction holds the queues and counters of one run. loadWindow cuts the
 * audio and queues it, processPendingWindows computes filter banks for a batch and embeds each
 * speaker through a mask, and runPlda projects the embeddings and moves them to the results. The
 * window queue and the embedding queue fill at different rates, so at the end of the stream the
 * windows must be flushed first and the embeddings after them.
 */
#include "Sonaro/Diarizer/Offline/OfflineEmbeddingExtractor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>

#include "Sonaro/Diarizer/Offline/OfflineDiarizationError.h"
#include "Sonaro/Diarizer/Offline/OfflineModelIO.h"
#include "Sonaro/Diarizer/Offline/OfflineSegmentationProcessor.h"
#include "Sonaro/Shared/ML/ZeroCopyDiarizerFeatureProvider.h"
#include "Sonaro/Shared/NumberText.h"
#include "runtime/Date.h"
#include "runtime/Task.h"

namespace sonaro {

using Clock = std::chrono::steady_clock;

namespace {

double milliseconds(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// For log text: {1, 3, 80} becomes 1×3×80, and an empty shape an empty string.
std::string joinShape(const Shape& shape) {
    std::string out;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) out += "×";
        out += std::to_string(shape[i]);
    }
    return out;
}

const AppLogger& profilingLogger() {
    static const AppLogger logger("OfflineEmbedding");
    return logger;
}

// One embedding waiting for its PLDA batch.
struct EmbeddingPending {
    TimedEmbedding embedding;  // everything but rho128
};

}  // namespace

// Checks the features of both models up front, so a model that does not fit fails here and not in
// the middle of a recording. Both model pointers must be non-null, because their descriptions are
// read at once.
OfflineEmbeddingExtractor::OfflineEmbeddingExtractor(std::shared_ptr<MLModel> fbankModel,
                                                     std::shared_ptr<MLModel> embeddingModel,
                                                     PLDATransform pldaTransform,
                                                     OfflineDiarizerConfig config)
    : fbankModel_(std::move(fbankModel)),
      embeddingModel_(std::move(embeddingModel)),
      pldaTransform_(std::move(pldaTransform)),
      config_(std::move(config)) {
    const std::int64_t windowSamples = config_.segmentation.windowSamples();
    const auto& fbankInputs = fbankModel_->modelDescription().inputDescriptionsByName;
    auto audio = fbankInputs.find(fbankInputName);
    if (audio == fbankInputs.end() || !audio->second.multiArrayConstraint)
        contractBroken(
            "FBANK model is missing `audio` multiarray input; required for offline pipeline");
    const auto& audioConstraint = *audio->second.multiArrayConstraint;
    // The smaller of the model's audio axis and the configured window, never below 1. With a
    // window of 160000 samples, a model axis of 80000 gives 80000 and one of 200000 gives 160000.
    audioSampleCount_ = std::max<std::int64_t>(
        1, std::min(preferredLastDimension(audioConstraint, windowSamples), windowSamples));
    // The default has at least three axes, all 1 except the last, for example {1, 1, 160000}.
    // resolveShape takes from it only the axes the model leaves open.
    Shape fbankDefault(
        static_cast<std::size_t>(std::max<std::int64_t>(3, constraintRank(audioConstraint))), 1);
    fbankDefault.back() = audioSampleCount_;
    fbankInputShape_ = resolveShape(audioConstraint, fbankDefault);

    const auto& fbankOutputs = fbankModel_->modelDescription().outputDescriptionsByName;
    auto features = fbankOutputs.find(fbankOutputName);
    if (features == fbankOutputs.end() || features->second.type != MLFeatureType::multiArray)
        contractBroken("FBANK model missing `fbank_features` multiarray output");
    const auto& embeddingInputs = embeddingModel_->modelDescription().inputDescriptionsByName;
    auto featureInput = embeddingInputs.find(fbankFeatureName);
    if (featureInput == embeddingInputs.end() ||
        featureInput->second.type != MLFeatureType::multiArray)
        contractBroken("Embedding model missing `fbank_features` multiarray input");
    auto weights = embeddingInputs.find(weightInputName);
    if (weights == embeddingInputs.end() || !weights->second.multiArrayConstraint)
        contractBroken("Embedding model missing `weights` multiarray input");
    const auto& weightConstraint = *weights->second.multiArrayConstraint;
    // There is no upper cap as there is for audio: embedSpeakers resamples each mask to this
    // length, whatever the segmentation's frame count.
    weightFrameCount_ = std::max<std::int64_t>(
        1, preferredLastDimension(weightConstraint, fallbackWeightFrameCount));
    Shape weightDefault(
        static_cast<std::size_t>(std::max<std::int64_t>(2, constraintRank(weightConstraint))), 1);
    weightDefault.back() = weightFrameCount_;
    weightInputShape_ = resolveShape(weightConstraint, weightDefault);
    // Clamped to between 1 and batchCap, so a configured batch size of 0 or less works as 1.
    // Extraction converts this limit to an unsigned size and relies on it being positive.
    modelBatchLimit_ = std::max(1, std::min(config_.embedding.batchSize, batchCap));
    const auto& embeddingOutputs = embeddingModel_->modelDescription().outputDescriptionsByName;
    if (!embeddingOutputs.contains(embeddingOutputName))
        contractBroken("Embedding model missing `embedding` multiarray output");

    logger_.debug("Offline embedding configured with FBANK input " + fbankInputName + "[" +
                  joinShape(fbankInputShape_) + "] → " + fbankOutputName + "; embedding consumes " +
                  fbankFeatureName + " + " + weightInputName + "[" + joinShape(weightInputShape_) +
                  "] (frames=" + std::to_string(weightFrameCount_) + "), maxBatch=" +
                  std::to_string(modelBatchLimit_) + ", output=" + embeddingOutputName);
}

// Never returns. The constructor depends on that, since it dereferences the looked-up entries
// right after the checks that call this.
void OfflineEmbeddingExtractor::contractBroken(const std::string& message) const {
    logger_.error(message);
    throw OfflineDiarizationError::processingFailed(message);
}

// Takes the last axis if it is fixed, else the one before it, else the fallback. {1, 160000} gives
// 160000, {1, 500, 0} gives 500, and {0, 0} or an empty shape gives the fallback.
std::int64_t OfflineEmbeddingExtractor::preferredLastDimension(const Constraint& constraint,
                                                               std::int64_t fallback) {
    const auto& shape = constraint.shape;
    if (shape.empty()) return fallback;
    if (shape.back() >= 1) return shape.back();
    if (shape.size() >= 2 && shape[shape.size() - 2] >= 1) return shape[shape.size() - 2];
    return fallback;
}

std::int64_t OfflineEmbeddingExtractor::constraintRank(const Constraint& constraint) {
    return static_cast<std::int64_t>(constraint.shape.size());
}

// Fixed axes of the constraint win. Open ones (0 or less) come from the same position in the
// defaults, or from the last default when the constraint has more axes. With defaults {1, 1,
// 160000}, the constraint {1, 0, 0} becomes {1, 1, 160000}. An empty constraint returns the
// defaults, and no axis of the result is below 1.
Shape OfflineEmbeddingExtractor::resolveShape(const Constraint& constraint, const Shape& defaults) {
    auto fallbackAt = [&](std::size_t i) -> std::int64_t {
        if (defaults.empty()) return 1;
        return std::max<std::int64_t>(1, i < defaults.size() ? defaults[i] : defaults.back());
    };
    if (!constraint.shape.empty()) {
        Shape out(constraint.shape.size());
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = constraint.shape[i] > 0 ? constraint.shape[i] : fallbackAt(i);
        return out;
    }
    Shape out(defaults);
    for (auto& v : out) v = std::max<std::int64_t>(v, 1);
    return out;
}

// Output i belongs to input i, which processPendingWindows needs to pair features with their
// window. One missing output throws, so a batch comes back complete or not at all.
std::vector<std::shared_ptr<MLMultiArray>> OfflineEmbeddingExtractor::computeFbankBatch(
    const std::vector<std::shared_ptr<MLMultiArray>>& inputs) const {
    std::vector<std::shared_ptr<MLMultiArray>> out;
    out.reserve(inputs.size());
    // The model layer predicts one input at a time; the batch keeps its order.
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        ZeroCopyDiarizerFeatureProvider provider(
            {{fbankInputName, MLFeatureValue::make(inputs[i])}});
        auto result = fbankModel_->prediction(provider, MLPredictionOptions{});
        auto value = result ? result->featureValue(fbankOutputName) : nullptr;
        if (!value || !value->multiArrayValue())
            throw OfflineDiarizationError::processingFailed(
                "FBANK model missing " + fbankOutputName + " output at batch index " +
                std::to_string(i));
        out.push_back(value->multiArrayValue());
    }
    return out;
}

// A batch of one, so the warm-up takes the same path through the model as real windows.
std::shared_ptr<MLMultiArray> OfflineEmbeddingExtractor::computeFbank(
    const std::shared_ptr<MLMultiArray>& input) const {
    auto out = computeFbankBatch({input});
    if (out.empty())
        throw OfflineDiarizationError::processingFailed("FBANK model produced no output");
    return out[0];
}

// Copies no more than the shortest of the model's frame count, the mask and the array, so a longer
// mask is cut and nothing is written past the end. embedSpeakers resamples beforehand to make the
// lengths agree.
std::shared_ptr<MLMultiArray> OfflineEmbeddingExtractor::makeWeightsArray(
    const std::vector<float>& weights) const {
    auto array =
        memoryOptimizer_->createAlignedArray(weightInputShape_, MLMultiArrayDataType::float32);
    const auto n = std::min<std::int64_t>(
        {weightFrameCount_, static_cast<std::int64_t>(weights.size()), array->count()});
    writeElements(*array, 0, weights.data(), n);
    return array;
}

// Runs for one speaker of one window. The filter-bank features are the same for all speakers of a
// window; only the weights select whose frames count.
std::vector<float> OfflineEmbeddingExtractor::computeEmbedding(
    const std::shared_ptr<MLMultiArray>& fbank,
    const std::shared_ptr<MLMultiArray>& weights) const {
    ZeroCopyDiarizerFeatureProvider provider({{fbankFeatureName, MLFeatureValue::make(fbank)},
                                              {weightInputName, MLFeatureValue::make(weights)}});
    auto result = embeddingModel_->prediction(provider, MLPredictionOptions{});
    auto value = result ? result->featureValue(embeddingOutputName) : nullptr;
    if (!value || !value->multiArrayValue())
        throw OfflineDiarizationError::processingFailed("Embedding model missing " +
                                                        embeddingOutputName + " output");
    return offline::readFloatOutput(*value->multiArrayValue(), 0,
                                    "Embedding model output " + embeddingOutputName);
}

// Sends one input through both models by the same calls a real window uses and drops the
// embedding, so the cost of a first prediction is paid before the stream is read. Errors are left
// to extractEmbeddings, which does not treat them as fatal.
void OfflineEmbeddingExtractor::warmUp() const {
    auto input =
        memoryOptimizer_->createAlignedArray(fbankInputShape_, MLMultiArrayDataType::float32);
    auto features = computeFbank(input);
    auto weights =
        makeWeightsArray(std::vector<float>(static_cast<std::size_t>(weightFrameCount_), 0.0f));
    (void)computeEmbedding(features, weights);
}

// Does the work shared by all speakers of a window once: the activity minimum, the overlap flags
// and the turn from frame-by-speaker to speaker-by-frame weights. prepareSpeakerMask then reads
// one row per speaker.
OfflineEmbeddingExtractor::WindowMasks OfflineEmbeddingExtractor::prepareWindow(
    const std::vector<std::vector<float>>& speakerWeights, double frameDuration) const {
    WindowMasks window;
    // The minimum duration in whole frames, rounded up and at least 1: 0.2 s with frames of 0.017
    // s is 11.76, so 12. Without a positive frame duration the default of WindowMasks stays.
    if (frameDuration > 0) {
        const double n = std::ceil(config_.embedding.minSegmentDurationSeconds / frameDuration);
        window.minimumActivity = static_cast<float>(std::max(1.0, n));
    }
    // The first frame sets the number of speakers for the window; extra weights in later frames
    // are ignored.
    const std::size_t F = speakerWeights.size();
    const std::size_t S = F > 0 ? speakerWeights[0].size() : 0;
    if (config_.embedding.excludeOverlap) {
        window.overlapFrames.assign(F, false);
        for (std::size_t t = 0; t < F; ++t) {
            int active = 0;
            for (float w : speakerWeights[t])
                if (w > activityThreshold) ++active;
            window.overlapFrames[t] = active >= 2;
        }
    }
    // Frames shorter than the first count their missing speakers as silent.
    window.speakerMajor.assign(S, std::vector<float>(F, 0.0f));
    for (std::size_t t = 0; t < F; ++t)
        for (std::size_t k = 0; k < S && k < speakerWeights[t].size(); ++k)
            window.speakerMajor[k][t] = speakerWeights[t][k];
    return window;
}

// Prefers the frames where the speaker is alone and falls back to all of the speaker's frames when
// too little would remain. With a minimum of 12, a speaker with weight 1 in 30 frames, 20 of them
// overlapped, keeps 10, which is too few, so the full mask with activity 30 is used and marked as
// fallback. Returns nothing for an unknown or silent speaker.
std::optional<OfflineEmbeddingExtractor::SpeakerMask> OfflineEmbeddingExtractor::prepareSpeakerMask(
    const WindowMasks& window, std::size_t speaker) const {
    if (speaker >= window.speakerMajor.size()) return std::nullopt;
    const auto& w = window.speakerMajor[speaker];
    // The negated comparison also turns away a sum that is not a number, which a plain test for 0
    // or less would let through.
    const float total = std::accumulate(w.begin(), w.end(), 0.0f);
    if (w.empty() || !(total > 0)) return std::nullopt;
    SpeakerMask mask;
    std::vector<float> withoutOverlap = w;
    if (config_.embedding.excludeOverlap)
        for (std::size_t t = 0; t < withoutOverlap.size() && t < window.overlapFrames.size(); ++t)
            if (window.overlapFrames[t]) withoutOverlap[t] = 0;
    // Activity is a sum of weights, not a count of frames: 20 frames at 0.5 amount to 10. Without
    // overlap exclusion this equals the total.
    const float maskSum = std::accumulate(withoutOverlap.begin(), withoutOverlap.end(), 0.0f);
    if (maskSum >= window.minimumActivity) {
        mask.usedWeights = std::move(withoutOverlap);
        mask.activity = maskSum;
    } else {
        mask.usedWeights = w;
        mask.activity = total;
        mask.fallback = true;
    }
    // The full mask has already passed this test above. It can only stop a mask without overlap
    // that sums to zero, when the minimum itself is not positive.
    if (!(mask.activity > 0)) return std::nullopt;
    // The span runs from the first to the last frame above the threshold, with pauses inside it
    // included: activity in frames 5 to 9 and 20 to 24 gives 5 and 24.
    int first = -1, last = -1;
    for (std::size_t t = 0; t < mask.usedWeights.size(); ++t)
        if (mask.usedWeights[t] > activityThreshold) {
            if (first < 0) first = static_cast<int>(t);
            last = static_cast<int>(t);
        }
    // Weights may sum to more than zero without one of them passing the threshold. Both ends are
    // then 0, a span of a single frame at the start of the window.
    mask.firstActiveFrame = first < 0 ? 0 : first;
    mask.lastActiveFrame = last < 0 ? mask.firstActiveFrame : last;
    return mask;
}

// One extraction: the windows waiting for their filter-bank batch, the embeddings waiting for
// their PLDA batch, the results and the counters for the logs.
struct OfflineEmbeddingExtractor::Extraction {
    // One window waiting, with its filter-bank input, for the next batch.
    struct ChunkBatchInfo {
        int chunkIndex;
        double chunkOffsetSeconds;
        double frameDuration;
        std::vector<std::vector<float>> speakerWeights;
    };

    // Keeps references to the extractor and the source, so it must not outlive either.
    // windowBuffer is sized from windowSamples and has to stay declared after it, because members
    // are initialised in declaration order.
    Extraction(const OfflineEmbeddingExtractor& extractor,
               const StreamingAudioSampleSource& audioSource)
        : self(extractor),
          audioSource(audioSource),
          B(static_cast<std::size_t>(extractor.modelBatchLimit_)),
          windowSamples(extractor.config_.segmentation.windowSamples()),
          windowDuration(extractor.config_.segmentation.windowDurationSeconds),
          windowBuffer(static_cast<std::size_t>(std::max<std::int64_t>(windowSamples, 0)), 0.0f) {
        pendingWindows.reserve(B);
        pendingEmbeddings.reserve(B);
        // Only a starting capacity; the results grow beyond it when needed.
        results.reserve(
            8 * static_cast<std::size_t>(std::max(extractor.config_.embedding.batchSize, 0)));
        // Read once: every window of the run is clamped to this length.
        total = audioSource.sampleCount();
    }

    bool loadWindow(SegmentationChunk& chunk);
    void processPendingWindows();
    void embedSpeakers(const ChunkBatchInfo& info, const std::shared_ptr<MLMultiArray>& features);
    void runPlda();
    void logSummary() const;

    const OfflineEmbeddingExtractor& self;
    const StreamingAudioSampleSource& audioSource;
    const std::size_t B;
    const std::int64_t windowSamples;
    const double windowDuration;
    std::int64_t total = 0;
    std::vector<float> windowBuffer;
    // pendingWindows and pendingChunks are parallel: entry i of each describes the same window,
    // and they are filled and cleared together.
    std::vector<std::shared_ptr<MLMultiArray>> pendingWindows;
    // The pool of input arrays behind pendingWindows. It is not cleared between batches, so its
    // arrays can be filled again.
    std::vector<std::shared_ptr<MLMultiArray>> fbankInputs;
    std::vector<ChunkBatchInfo> pendingChunks;
    // Parallel to pendingRecords: runPlda matches the projected vectors to the records by index.
    std::vector<std::vector<float>> pendingEmbeddings;
    std::vector<TimedEmbedding> pendingRecords;
    std::vector<TimedEmbedding> results;
    std::int64_t windowsLoaded = 0, fbankBatches = 0, masksEvaluated = 0, validMasks = 0,
                 fallbackMasks = 0, emptyMasks = 0, pldaBatches = 0, pldaEmbeddings = 0;
    // Sum of the mask activities, in weight units, used only for the mean in the log.
    double activeFrameSum = 0;
    Clock::duration fbankTotal{}, maskPrepTotal{}, resampleTotal{}, embeddingTotal{}, pldaTotal{};
};

// Copies the chunk's window of audio into the next filter-bank input of the batch; false for a
// chunk without speaker weights or audio.
bool OfflineEmbeddingExtractor::Extraction::loadWindow(SegmentationChunk& chunk) {
    if (chunk.speakerWeights.empty()) return false;
    // An offset that is not finite is replaced as if the windows lay end to end: chunk 3 with
    // windows of 10 s starts at 30 s.
    const double start = std::isfinite(chunk.chunkOffsetSeconds)
                             ? chunk.chunkOffsetSeconds
                             : chunk.chunkIndex * windowDuration;
    const double startSampleValue =
        std::round(start * static_cast<double>(self.config_.segmentation.sampleRate));
    // Converting a double outside the integer's range is undefined, so the value is clamped first;
    // 9.0e18 lies just below the 64-bit limit. An infinite product goes to the end or the start of
    // the audio according to its sign.
    const std::int64_t startSample =
        std::isfinite(startSampleValue)
            ? static_cast<std::int64_t>(std::clamp(startSampleValue, -9.0e18, 9.0e18))
            : (startSampleValue > 0 ? total : 0);
    // Both ends stay inside the audio. With 400000 samples and windows of 160000, a start at
    // 320000 leaves 80000 available, and a start at or past 400000 leaves none, so the window is
    // skipped.
    const std::int64_t s0 = std::max<std::int64_t>(0, std::min(total, startSample));
    const std::int64_t end = std::min(total, s0 + windowSamples);
    const std::int64_t available = end - s0;
    if (available <= 0) return false;
    // Without a usable frame duration the window is divided evenly over its frames: 10 s over 500
    // frames is 0.02 s. This must be read before the weights are moved out of the chunk below.
    const double frameDuration =
        chunk.frameDuration > 0
            ? chunk.frameDuration
            : windowDuration / static_cast<double>(chunk.speakerWeights.size());
    // The buffer serves one window after another, so it is cleared to keep samples of the previous
    // window out of a short last one.
    std::fill(windowBuffer.begin(), windowBuffer.end(), 0.0f);
    audioSource.copySamples(windowBuffer.data(), s0, windowSamples);
    // Up to B inputs are alive in a batch; each batch reuses the arrays of the one before.
    const std::size_t slot = pendingWindows.size();
    // The slot is the number of windows already waiting, so the pool grows by at most one array
    // per call and stops growing at B, where extractEmbeddings empties the queue.
    if (slot >= fbankInputs.size())
        fbankInputs.push_back(self.memoryOptimizer_->createAlignedArray(
            self.fbankInputShape_, MLMultiArrayDataType::float32));
    auto input = fbankInputs[slot];
    const auto n = std::min<std::int64_t>({self.audioSampleCount_, available, input->count()});
    // The rest of the input is overwritten as well, because a reused array still holds audio from
    // an earlier batch. If 80000 samples are available for an input of 160000, the second half
    // would otherwise be old sound.
    writeElements(*input, 0, windowBuffer.data(), n);
    writeElements(*input, n, nullptr, input->count() - n);
    ++windowsLoaded;
    pendingWindows.push_back(std::move(input));
    // Takes the weights out of the caller's chunk and stores the resolved start, not the raw
    // offset, so the times computed later are finite.
    pendingChunks.push_back(
        {chunk.chunkIndex, start, frameDuration, std::move(chunk.speakerWeights)});
    return true;
}

// The filter banks of the waiting windows, then the embeddings of their speakers.
void OfflineEmbeddingExtractor::Extraction::processPendingWindows() {
    // Makes the last flush harmless when the number of windows was an exact multiple of the batch
    // size.
    if (pendingWindows.empty()) return;
    const auto start = Clock::now();
    auto features = self.computeFbankBatch(pendingWindows);
    fbankTotal += Clock::now() - start;
    ++fbankBatches;
    // Features and windows are paired by index below, so a different count would give speakers the
    // audio of another window.
    if (features.size() != pendingChunks.size())
        throw OfflineDiarizationError::processingFailed(
            "FBANK batch produced mismatched output count (" + std::to_string(features.size()) +
            " vs " + std::to_string(pendingChunks.size()) + ")");
    // Embeddings may still wait for PLDA after this loop. With B at 32, a batch that yields 40
    // embeddings triggers one projection and leaves 8 for a later one. The queues are cleared only
    // afterwards, because the loop reads the chunk data.
    for (std::size_t i = 0; i < features.size(); ++i) embedSpeakers(pendingChunks[i], features[i]);
    pendingWindows.clear();
    pendingChunks.clear();
}

// One embedding per speaker active enough in the window, queued for the PLDA batch.
void OfflineEmbeddingExtractor::Extraction::embedSpeakers(
    const ChunkBatchInfo& info, const std::shared_ptr<MLMultiArray>& features) {
    const std::size_t F = info.speakerWeights.size();
    if (F == 0) return;
    const std::size_t S = info.speakerWeights[0].size();
    if (S == 0) return;
    const auto window = self.prepareWindow(info.speakerWeights, info.frameDuration);
    for (std::size_t k = 0; k < S; ++k) {
        ++masksEvaluated;
        auto start = Clock::now();
        auto mask = self.prepareSpeakerMask(window, k);
        maskPrepTotal += Clock::now() - start;
        if (!mask) {
            ++emptyMasks;
            continue;
        }
        if (mask->fallback) ++fallbackMasks;

        start = Clock::now();
        std::vector<float> resampled;
        // Mask and model often need different frame counts, so the mask is brought to the model's
        // length. Equal lengths skip the resampling and keep the weights exactly as they are.
        if (static_cast<std::int64_t>(F) == self.weightFrameCount_) {
            resampled = mask->usedWeights;
        } else {
            const auto plan = OfflineSegmentationProcessor::makeResamplingPlan(
                static_cast<int>(F), static_cast<int>(self.weightFrameCount_));
            resampled = OfflineSegmentationProcessor::applyResamplingPlan(mask->usedWeights, plan);
        }
        resampleTotal += Clock::now() - start;
        // Resampling can leave nothing of a thin mask, so the sum is tested again before the model
        // runs. Such a mask counts as empty even if it was already counted as a fallback.
        if (resampled.empty() || !(std::accumulate(resampled.begin(), resampled.end(), 0.0f) > 0)) {
            ++emptyMasks;
            continue;
        }
        start = Clock::now();
        auto weights = self.makeWeightsArray(resampled);
        auto embedding = self.computeEmbedding(features, weights);
        embeddingTotal += Clock::now() - start;
        ++validMasks;
        activeFrameSum += mask->activity;

        TimedEmbedding record;
        record.chunkIndex = info.chunkIndex;
        record.speakerIndex = static_cast<int>(k);
        record.startFrame = mask->firstActiveFrame;
        record.endFrame = mask->lastActiveFrame;
        // Times use the segmentation's own frames, not the resampled ones. With an offset of 10 s,
        // frames of 0.02 s and activity in frames 5 to 24, the record runs from 10.1 s to 10.5 s;
        // the end adds one frame because the last active frame is included.
        record.startTime = mask->firstActiveFrame * info.frameDuration + info.chunkOffsetSeconds;
        record.endTime =
            (mask->lastActiveFrame + 1) * info.frameDuration + info.chunkOffsetSeconds;
        // Moves the mask's weights away, so this must stay after every other use of them. The
        // record keeps the mask at its original length, not the resampled one.
        record.frameWeights = std::move(mask->usedWeights);
        // Copied here and moved into the queue below: the record keeps the raw embedding while the
        // PLDA transform gets its own.
        record.embedding256 = embedding;
        pendingRecords.push_back(std::move(record));
        pendingEmbeddings.push_back(std::move(embedding));
        // Tested after each speaker, not after each window, so the queue never holds more than B
        // embeddings.
        if (pendingEmbeddings.size() >= B) runPlda();
    }
}

// Projects the waiting embeddings into the PLDA space and moves their records to the results.
void OfflineEmbeddingExtractor::Extraction::runPlda() {
    const auto start = Clock::now();
    auto rho = self.pldaTransform_.transform(pendingEmbeddings);
    pldaTotal += Clock::now() - start;
    pldaEmbeddings += static_cast<std::int64_t>(rho.size());
    ++pldaBatches;
    // Checked before a record is moved, so a wrong count throws without attaching a feature to the
    // wrong speaker.
    if (rho.size() != pendingRecords.size())
        throw OfflineDiarizationError::processingFailed(
            "PldaRho batch size mismatch (expected " + std::to_string(pendingRecords.size()) +
            ", got " + std::to_string(rho.size()) + ")");
    // Queue order is kept, so results follow the order of the stream and, within a window, the
    // speaker index.
    for (std::size_t i = 0; i < rho.size(); ++i) {
        pendingRecords[i].rho128 = std::move(rho[i]);
        results.push_back(std::move(pendingRecords[i]));
    }
    pendingEmbeddings.clear();
    pendingRecords.clear();
}

void OfflineEmbeddingExtractor::Extraction::logSummary() const {
    // Also keeps the mean below from dividing by zero.
    if (validMasks == 0) {
        self.logger_.debug("Embedding extractor produced no valid speaker masks");
    } else {
        self.logger_.debug(
            "Embedding masks generated: " + std::to_string(results.size()) +
            " (meanActiveFrames=" + fixedText(activeFrameSum / static_cast<double>(validMasks), 2) +
            ", fallbackMasks=" + std::to_string(fallbackMasks) +
            ", emptyMasks=" + std::to_string(emptyMasks) + ")");
    }
    if (windowsLoaded >= 1 || masksEvaluated >= 1 || pldaEmbeddings >= 1) {
        // An average over nothing is reported as 0, for example when windows were loaded but no
        // mask was valid.
        auto average = [](Clock::duration d, std::int64_t n) {
            return n >= 1 ? milliseconds(d) / static_cast<double>(n) : 0.0;
        };
        const std::string line =
            "Embedding timings: fbankTotal=" + fixedText(milliseconds(fbankTotal), 2) +
            "ms (perWindow=" + fixedText(average(fbankTotal, windowsLoaded), 3) +
            "ms), maskPrepTotal=" + fixedText(milliseconds(maskPrepTotal), 2) +
            "ms (perEval=" + fixedText(average(maskPrepTotal, masksEvaluated), 3) +
            "ms), resampleTotal=" + fixedText(milliseconds(resampleTotal), 2) +
            "ms (perValid=" + fixedText(average(resampleTotal, validMasks), 3) +
            "ms), embeddingTotal=" + fixedText(milliseconds(embeddingTotal), 2) +
            "ms (perValid=" + fixedText(average(embeddingTotal, validMasks), 3) +
            "ms), pldaTotal=" + fixedText(milliseconds(pldaTotal), 2) +
            "ms (perValid=" + fixedText(average(pldaTotal, validMasks), 3) +
            "ms), batches(fbank=" + std::to_string(fbankBatches) +
            ", plda=" + std::to_string(pldaBatches) + ")";
        self.logger_.debug(line);
        writeProfilingLine(line, profilingLogger());
    }
}

std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(
    const StreamingAudioSampleSource& audioSource,
    const velto::rt::AsyncStream<SegmentationChunk>& stream) const {
    Extraction run(*this, audioSource);
    try {
        // A failed warm-up is not fatal: if the models really cannot run, the first batch throws
        // the error to the caller.
        warmUp();
    } catch (const std::exception& e) {
        logger_.debug("Embedding warmup skipped due to error: " + velto::rt::describe(e));
    }
    while (true) {
        // Cancellation is tested before the end of the stream, so a cancelled run throws even when
        // the stream has just ended and does not pass off partial results as complete.
        auto chunk = stream.next();
        velto::rt::Task::checkCancellation();
        if (!chunk) break;
        if (run.loadWindow(*chunk) && run.pendingWindows.size() >= run.B)
            run.processPendingWindows();
    }
    // The order matters: flushing the last windows can add embeddings to the queue, so the PLDA
    // flush has to follow. The second test avoids projecting an empty batch.
    run.processPendingWindows();
    if (!run.pendingEmbeddings.empty()) run.runPlda();
    run.logSummary();
    // A member of a local object is not moved implicitly on return; without the move the whole
    // vector would be copied.
    return std::move(run.results);
}

// Replays a finished segmentation through the streaming version, so both give embeddings by the
// same path. Windows without speaker weights are left out, and the others keep their original
// index.
std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(
    const std::vector<float>& audio, const SegmentationOutput& segmentation) const {
    ArrayAudioSampleSource source(audio);
    auto [stream, continuation] = velto::rt::AsyncStream<SegmentationChunk>::makeStream();
    for (int i = 0; i < segmentation.numChunks; ++i) {
        const auto u = static_cast<std::size_t>(i);
        if (u >= segmentation.speakerWeights.size() || segmentation.speakerWeights[u].empty())
            continue;
        SegmentationChunk chunk;
        chunk.chunkIndex = i;
        // If the offsets run short, the windows are taken to lie end to end, as in loadWindow.
        chunk.chunkOffsetSeconds = u < segmentation.chunkOffsets.size()
                                       ? segmentation.chunkOffsets[u]
                                       : i * config_.segmentation.windowDurationSeconds;
        chunk.frameDuration = segmentation.frameDuration;
        if (u < segmentation.logProbs.size()) chunk.logProbs = segmentation.logProbs[u];
        chunk.speakerWeights = segmentation.speakerWeights[u];
        continuation.yield(std::move(chunk));
    }
    // All windows are queued before the first is read. Without this call the reading loop would
    // wait for another window after the last one.
    continuation.finish();
    return extractEmbeddings(source, stream);
}

// Builds the transform and the extractor anew for each call and returns the embeddings with the
// elapsed seconds. The time leaves out the construction but includes the warm-up and any waiting
// for segmentation to deliver windows.
std::pair<std::vector<TimedEmbedding>, double> OfflineEmbeddingExtractor::runEmbeddingStage(
    const OfflineDiarizerModels& models, const OfflineDiarizerConfig& config,
    const StreamingAudioSampleSource& audioSource,
    const velto::rt::AsyncStream<SegmentationChunk>& stream) {
    PLDATransform transform(models.pldaRhoModel, models.pldaPsi);
    OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel, transform,
                                        config);
    const auto start = velto::rt::Date::systemNow();
    auto embeddings = extractor.extractEmbeddings(audioSource, stream);
    return {std::move(embeddings), velto::rt::Date::systemNow().timeIntervalSince(start)};
}

}  // namespace sonaro
