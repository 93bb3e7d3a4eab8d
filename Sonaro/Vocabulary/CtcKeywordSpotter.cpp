/*
 * Runs audio through the mel and encoder models and turns the encoder's CTC output into one row of
 * log-probabilities per frame. A single pass pads the input to the fixed model length, hands the
 * mel features to the encoder, normalises each frame and drops frames that lie wholly in the
 * padding. Longer audio is cut into overlapping windows that each go through that single pass, and
 * their rows are joined on one timeline set by the first window's frame duration. Settings are
 * read from the object's fields and results are only returned, so no call depends on an earlier
 * one.
 */
#include "Sonaro/Vocabulary/CtcKeywordSpotter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "Sonaro/ASR/ASRError.h"
#include "Sonaro/Vocabulary/VocabularyText.h"

namespace sonaro {

namespace text = vocabularytext;
using velto::platform::ml::MLModelDescription;

namespace {

// The value passes through a double, which holds every int32 exactly. It has to fit an int32: the
// sample count is capped at the model length and the mel length is range-checked before it gets
// here.
std::shared_ptr<MLMultiArray> int32Scalar(std::int64_t value) {
    auto array = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    array->setValue(0, static_cast<double>(value));
    return array;
}

// Null means either that the output is absent or that it is not an array, so a caller can fall
// back or fail with a single test.
std::shared_ptr<MLMultiArray> outputArray(const MLFeatureProvider& output,
                                          const std::string& name) {
    auto value = output.featureValue(name);
    if (!value || value->type() != MLFeatureType::multiArray) return nullptr;
    return value->multiArrayValue();
}

}  // namespace

// The models are taken as given; a missing one is reported by computeLogProbs, not here.
CtcKeywordSpotter::CtcKeywordSpotter(CtcModels models, std::int64_t blankId)
    : models(std::move(models)), blankId(blankId) {}

std::vector<float> CtcKeywordSpotter::logSoftmax(std::span<const float> values, float temperature) {
    std::vector<float> out(values.begin(), values.end());
    if (out.empty()) return out;
    if (temperature != 1.0f)
        for (auto& v : out) v /= temperature;
    const float m = *std::max_element(out.begin(), out.end());
    float sum = 0;
    for (float v : out) sum += std::exp(v - m);
    const float logSum = std::log(sum);
    for (auto& v : out) v = v - m - logSum;
    return out;
}

// Samples past maxModelSamples are left out without an error, so longer input has to go through
// computeLogProbsChunked, which cuts windows of at most that length.
CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeLogProbs(
    std::span<const float> samples) const {
    if (!models.melSpectrogram || !models.encoder)
        throw ASRError::processingFailed("The CTC models are not loaded");
    const auto n =
        std::min<std::int64_t>(static_cast<std::int64_t>(samples.size()), maxModelSamples);

    // The audio array always holds maxModelSamples elements; those past the input stay zero.
    const MLModelDescription& melDescription = models.melSpectrogram->modelDescription();
    // The array follows the rank and element type that the mel model declares for its input. Only
    // rank 2 gets a leading batch dimension and only float16 changes the type; any other
    // declaration, or none, means a flat float32 array.
    std::size_t rank = 0;
    auto dataType = MLMultiArrayDataType::float32;
    if (auto it = melDescription.inputDescriptionsByName.find("audio");
        it != melDescription.inputDescriptionsByName.end() && it->second.multiArrayConstraint) {
        rank = it->second.multiArrayConstraint->shape.size();
        if (it->second.multiArrayConstraint->dataType == MLMultiArrayDataType::float16)
            dataType = MLMultiArrayDataType::float16;
    }
    auto audio = MLMultiArray::make(rank == 2 ? Shape{1, maxModelSamples} : Shape{maxModelSamples},
                                    dataType);
    writeElements(*audio, 0, samples.data(), n);

    if (debugMode) {
        float absMax = 0;
        double sum = 0;
        for (std::int64_t i = 0; i < n; ++i) {
            absMax = std::max(absMax, std::fabs(samples[static_cast<std::size_t>(i)]));
            sum += samples[static_cast<std::size_t>(i)];
        }
        char line[160];
        std::snprintf(line, sizeof line, "  Audio input: count=%lld/%lld, abs_max=%.4f, mean=%.6f",
                      static_cast<long long>(n), static_cast<long long>(maxModelSamples), absMax,
                      n > 0 ? sum / static_cast<double>(n) : 0.0);
        logger.debug(line);
        std::vector<std::string> middle;
        for (std::int64_t i = n / 2; i < std::min(n, n / 2 + 5); ++i)
            middle.push_back(text::fixed(samples[static_cast<std::size_t>(i)], 4));
        logger.debug("  mid_5=[" + text::joined(middle, ", ") + "]");
    }

    const MLPredictionOptions melOptions;
    // audio_length is the number of real samples n, not the padded array size, so the model is
    // told where the audio ends.
    auto melOutput =
        models.melSpectrogram->prediction(*MLDictionaryFeatureProvider::withArrays(
                                              {{"audio", audio}, {"audio_length", int32Scalar(n)}}),
                                          melOptions);
    auto features = outputArray(*melOutput, "melspectrogram_features");
    if (!features)
        throw ASRError::processingFailed(
            "Missing melspectrogram_features from CTC MelSpectrogram model");

    // The length is the model's own mel_length if it gives one, else the last dimension of the
    // features. Rank 4 features override both with dimension 2, so that the length passed on
    // agrees with the array the encoder receives.
    std::optional<double> length;
    if (auto melLength = outputArray(*melOutput, "mel_length"); melLength && melLength->count() > 0)
        length = melLength->value(0);
    else if (!features->shape().empty())
        length = static_cast<double>(features->shape().back());
    if (features->shape().size() == 4) length = static_cast<double>(features->shape()[2]);
    if (debugMode)
        logger.debug("Mel features shape: " + features->shapeDescription() + ", mel_length: " +
                     (length ? std::to_string(static_cast<long long>(*length)) : "nil"));
    // Also refuses lengths an int32 input cannot hold.
    if (!length || !(*length >= 1) || *length > std::numeric_limits<std::int32_t>::max())
        throw ASRError::processingFailed("Invalid mel_length for CTC encoder input");

    MLDictionaryFeatureProvider::Dictionary encoderInput{
        {"melspectrogram_features", melOutput->featureValue("melspectrogram_features")},
        {"mel_length", MLFeatureValue::make(int32Scalar(static_cast<std::int64_t>(*length)))}};
    // Only building this extra input is guarded. The encoder prediction runs outside the try, so
    // its errors reach the caller.
    try {
        auto one = MLMultiArray::make({1, 1, 1, 1}, MLMultiArrayDataType::float16);
        one->setValue(0, 1.0);
        encoderInput["input_1"] = MLFeatureValue::make(one);
    } catch (const MLModelError&) {
        // The encoder may do without it.
    }
    const MLPredictionOptions encoderOptions;
    auto encoderOutput =
        models.encoder->prediction(MLDictionaryFeatureProvider(encoderInput), encoderOptions);
    auto raw = outputArray(*encoderOutput, "ctc_head_raw_output");
    auto post = outputArray(*encoderOutput, "ctc_head_output");
    if (debugMode)
        logger.debug(std::string("CTC outputs available: ctc_head_raw_output=") +
                     (raw ? "true" : "false") + ", ctc_head_output=" + (post ? "true" : "false"));
    // The raw output wins when both are present; the other one serves only as a fallback.
    auto head = raw ? raw : post;
    if (!head)
        throw ASRError::processingFailed(
            "Missing CTC head output from encoder model (expected ctc_head_raw_output or "
            "ctc_head_output)");
    if (debugMode) {
        logger.debug("CTC raw output shape: " + head->shapeDescription());
        logger.debug(std::string("Using output: ") +
                     (raw ? "ctc_head_raw_output (raw logits)" : "ctc_head_output (post-softmax)"));
    }

    // Extraction: [1, T, V] read at [0, t, v], or [1, V, 1, T] read at [0, v, 0, t].
    const auto& shape = head->shape();
    std::int64_t frames = 0, classes = 0;
    if (shape.size() == 3) {
        frames = shape[1];
        classes = shape[2];
    } else if (shape.size() == 4) {
        classes = shape[1];
        frames = shape[3];
    } else {
        throw ASRError::processingFailed("Unexpected CTC output rank: " + head->shapeDescription());
    }
    LogProbs logProbs;
    // An empty output is not an error: logProbs stays empty and the result reports 0 frames with a
    // frame duration of 0.
    if (frames >= 1 && classes >= 1 && head->count() > 0) {
        logProbs.reserve(static_cast<std::size_t>(frames));
        std::vector<float> row(static_cast<std::size_t>(classes));
        for (std::int64_t t = 0; t < frames; ++t) {
            for (std::int64_t v = 0; v < classes; ++v)
                row[static_cast<std::size_t>(v)] = static_cast<float>(
                    shape.size() == 3 ? head->value({0, t, v}) : head->value({0, v, 0, t}));
            auto frame = logSoftmax(row, temperature);
            // The bias is subtracted after normalising, so a positive value makes blank less
            // likely without raising the other classes, and the row no longer sums to one as
            // probabilities. A blankId outside the row is ignored.
            if (blankBias != 0.0f && blankId >= 0 && blankId < classes)
                frame[static_cast<std::size_t>(blankId)] -= blankBias;
            logProbs.push_back(std::move(frame));
        }
    }

    // Frames beyond the written samples describe the zero padding.
    const auto totalFrames = static_cast<std::int64_t>(logProbs.size());
    if (totalFrames > 0 && n < maxModelSamples) {
        // The model's frames are taken to cover the padded length evenly. With 200 frames for
        // 240000 samples, a frame spans 1200 samples; 100000 real samples then give 83.33, rounded
        // up to 84 so that the frame holding the last real samples is kept.
        const double samplesPerFrame =
            static_cast<double>(maxModelSamples) / static_cast<double>(totalFrames);
        const auto validFrames =
            static_cast<std::int64_t>(std::ceil(static_cast<double>(n) / samplesPerFrame));
        // At least one frame survives, however short the input, and never more than the model
        // produced.
        const auto kept = std::max<std::int64_t>(1, std::min(totalFrames, validFrames));
        if (debugMode) {
            logger.debug("[DEBUG] Trimming CTC frames:");
            logger.debug("[DEBUG]   totalFrames=" + std::to_string(totalFrames) +
                         ", sampleCount=" + std::to_string(n) +
                         ", maxModelSamples=" + std::to_string(maxModelSamples));
            logger.debug("[DEBUG]   samplesPerFrame=" + text::fixed(samplesPerFrame, 2) +
                         ", validFrames=" + std::to_string(validFrames) +
                         ", clampedFrames=" + std::to_string(kept));
        }
        logProbs.resize(static_cast<std::size_t>(kept));
    }
    const auto keptFrames = static_cast<std::int64_t>(logProbs.size());
    if (debugMode)
        logger.debug("Log-probs: " + std::to_string(keptFrames) +
                     " frames (total: " + std::to_string(totalFrames) + "), vocab size: " +
                     std::to_string(logProbs.empty() ? 0 : logProbs.front().size()));
    // The duration comes from the real samples and the kept frames, so it varies slightly with
    // rounding: 100000 samples in 84 frames give 0.0744 s, while a full window of 240000 in 200
    // gives 0.075 s.
    const double frameDuration = keptFrames > 0
                                     ? static_cast<double>(n) / static_cast<double>(keptFrames) /
                                           static_cast<double>(sampleRate)
                                     : 0.0;
    return {std::move(logProbs), frameDuration, keptFrames, n};
}

// Windows are laid out first, then run one after another, and joined only once every pass is done,
// so all the rows are in memory together. An error in any window ends the whole call.
CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeLogProbsChunked(
    std::span<const float> samples) const {
    const auto total = static_cast<std::int64_t>(samples.size());
    const std::int64_t stride = maxModelSamples - chunkOverlapSamples;
    // With a stride of 0 or less the loop below would not move forward.
    if (stride <= 0)
        throw ASRError::processingFailed("CTC window overlap must be shorter than a window");

    std::vector<std::pair<std::int64_t, std::int64_t>> windows;
    // Stops at the first window that reaches the end, so no window lies wholly inside the one
    // before. With the default sizes the stride is 208000, and 500000 samples give [0, 240000),
    // [208000, 448000) and [416000, 500000). Empty input gives no windows.
    for (std::int64_t start = 0; total > 0;) {
        const auto end = std::min(start + maxModelSamples, total);
        windows.emplace_back(start, end);
        if (start + maxModelSamples >= total) break;
        start += stride;
        // Applies only when chunkOverlapSamples is negative; otherwise the stride is no longer
        // than a window and start stays below total here.
        if (start >= total) break;
    }
    const double rate = static_cast<double>(sampleRate);
    if (debugMode) {
        logger.debug("=== Chunked CTC Processing ===");
        logger.debug("Total samples: " + std::to_string(total) + " (" +
                     text::fixed(static_cast<double>(total) / rate, 2) + "s)");
        logger.debug("Chunk size: " + std::to_string(maxModelSamples) + ", overlap: " +
                     std::to_string(chunkOverlapSamples) + ", stride: " + std::to_string(stride));
        logger.debug("Number of chunks: " + std::to_string(windows.size()));
    }

    std::vector<CtcLogProbResult> passes;
    for (std::size_t w = 0; w < windows.size(); ++w) {
        const auto [start, end] = windows[w];
        if (debugMode)
            logger.debug("  Chunk " + std::to_string(w + 1) + "/" + std::to_string(windows.size()) +
                         ": samples [" + std::to_string(start) + "-" + std::to_string(end) +
                         "] = [" + text::fixed(static_cast<double>(start) / rate, 2) + "-" +
                         text::fixed(static_cast<double>(end) / rate, 2) + "s]");
        passes.push_back(computeLogProbs(samples.subspan(static_cast<std::size_t>(start),
                                                         static_cast<std::size_t>(end - start))));
        if (debugMode)
            logger.debug("    -> " + std::to_string(passes.back().totalFrames) +
                         " frames, frameDuration=" + text::fixed(passes.back().frameDuration, 4) +
                         "s");
    }
    // The first window sets the time scale for the whole result. Whenever a second one exists the
    // first is full, so its duration is not affected by the trimming of padding. No windows, or no
    // frames in the first, gives an empty result.
    if (passes.empty() || !(passes.front().frameDuration > 0)) return {};
    const double frameDuration = passes.front().frameDuration;
    // The nominal overlap, for the debug lines; each window's own follows from its position.
    const double overlap = static_cast<double>(chunkOverlapSamples) / rate / frameDuration;
    const auto overlapFrames = static_cast<std::int64_t>(
        std::min(overlap, static_cast<double>(std::numeric_limits<std::int32_t>::max())));

    // Frame k of the result lies at k x frameDuration. A window's frames are placed from its
    // first sample: counting a whole number of frames per window instead drifts from the
    // audio's time by a fraction of a frame at every window (seconds over hours).
    const double samplesPerFrame = frameDuration * rate;
    LogProbs frames = std::move(passes.front().logProbs);
    const std::size_t classes = frames.empty() ? 0 : frames.front().size();
    for (std::size_t w = 1; w < passes.size(); ++w) {
        auto& window = passes[w].logProbs;
        if (window.empty()) continue;
        // Checking the first row is enough, since computeLogProbs gives all rows of a pass the
        // same length. The averaging below indexes both windows by the same class count.
        if (window.front().size() != classes)
            throw ASRError::processingFailed(
                "CTC frame length changed between windows: " + std::to_string(classes) + " then " +
                std::to_string(window.front().size()) + " classes");
        // At 1200 samples per frame the second window starts at 208000 / 1200 = 173.33, so at
        // frame 173. With 200 frames already joined, m is 27: frames 173 to 199 are shared and the
        // other 173 are appended, making 373. The third starts at 346.67, rounded to 347, and
        // shares 26. The clamp keeps m from going negative or past the window, and as first is not
        // negative, base cannot underflow.
        const auto first = std::llround(static_cast<double>(windows[w].first) / samplesPerFrame);
        const auto m = static_cast<std::size_t>(
            std::clamp<std::int64_t>(static_cast<std::int64_t>(frames.size()) - first, 0,
                                     static_cast<std::int64_t>(window.size())));
        const std::size_t base = frames.size() - m;
        // The mean is taken of log-probabilities, which corresponds to the geometric mean of the
        // probabilities; the rows are not normalised again.
        for (std::size_t j = 0; j < m; ++j)
            for (std::size_t v = 0; v < classes; ++v)
                frames[base + j][v] = (frames[base + j][v] + window[j][v]) * 0.5f;
        for (std::size_t j = m; j < window.size(); ++j) frames.push_back(std::move(window[j]));
    }
    if (debugMode) {
        logger.debug("Concatenated: " + std::to_string(frames.size()) + " total frames");
        logger.debug("Overlap frames averaged: " + std::to_string(overlapFrames) + " per boundary");
        logger.debug("==============================");
    }
    // The frame count comes from the joined rows, not from adding up the passes, which would count
    // shared frames twice.
    const auto count = static_cast<std::int64_t>(frames.size());
    return {std::move(frames), frameDuration, count, total};
}

}  // namespace sonaro
