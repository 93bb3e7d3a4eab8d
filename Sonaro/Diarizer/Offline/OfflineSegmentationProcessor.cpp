/*
 * Turns a recording into per-frame speaker activity by running a segmentation model over sliding
 * windows. The segment method drives the run: after one warm-up prediction it repeatedly picks
 * window starts, fills a batch buffer through WindowReader, predicts, checks the output shape and
 * decodes the rows into the growing output. One Statistics object is passed along the way, gathers
 * counts and times, and is logged after the last batch. WindowReader saves reads only when starts
 * arrive in order, one step apart. The two resampling functions take no part in that loop: a plan
 * is built for a pair of lengths and can then be applied to many lists.
 */
#include "Sonaro/Diarizer/Offline/OfflineSegmentationProcessor.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "Sonaro/Diarizer/Offline/OfflineDiarizationError.h"
#include "Sonaro/Diarizer/Offline/OfflineModelIO.h"
#include "Sonaro/Shared/ML/ZeroCopyDiarizerFeatureProvider.h"
#include "Sonaro/Shared/NumberText.h"
#include "runtime/Task.h"

namespace sonaro {

using Clock = std::chrono::steady_clock;

namespace {

// Converts in floating point so fractions survive: 1,500,000 ns gives 1.5, not 1.
double milliseconds(std::chrono::nanoseconds d) {
    return static_cast<double>(d.count()) / 1e6;
}

// Prefers the two known names, in this order, and otherwise takes the first output that holds an
// array, so a differently named output still works. Null tells readBatchScores to raise the error.
std::shared_ptr<MLMultiArray> locateOutput(const MLFeatureProvider& result) {
    for (const char* name : {"segments", "log_probs"})
        if (auto value = result.featureValue(name); value && value->multiArrayValue())
            return value->multiArrayValue();
    for (const auto& name : result.featureNames())
        if (auto value = result.featureValue(name); value && value->multiArrayValue())
            return value->multiArrayValue();
    return nullptr;
}

}  // namespace

// Writes to the descriptor directly, and since one write may accept only part of the line, loops
// until the last byte is out.
void writeProfilingLine(const std::string& text, const AppLogger& fallbackLogger) {
    const std::string line = "[Profiling] " + text + "\n";
    std::size_t written = 0;
    while (written < line.size()) {
        const auto n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
        if (n < 0) {
            // A signal interrupted the call before it wrote a byte, so the same range is tried
            // again.
            if (errno == EINTR) continue;
            fallbackLogger.warning("Failed to write profiling log: " +
                                   std::string(std::strerror(errno)));
            return;
        }
        // Moves past what was accepted; the next round sends only the rest.
        written += static_cast<std::size_t>(n);
    }
}

// The position of a subset in this list is the class number, so the order has to match the model's
// score columns.
OfflineSegmentationProcessor::OfflineSegmentationProcessor()
    : powerset_{{}, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}} {
    // Turns the table into a speaker by class matrix of zeros and ones. Class 5 is {0, 2}, so
    // column 5 gets a 1 for speakers 0 and 2 and stays 0 for speaker 1.
    for (std::size_t k = 0; k < powerset_.size(); ++k)
        for (int s : powerset_[k]) speakerMapping_[static_cast<std::size_t>(s)][k] = 1.0f;
}

// Works frame by frame: find the winning class, normalise the row, count statistics, then sum
// class probabilities into speaker activity. A row shorter than the class table is padded with
// zeros; columns beyond the table take part in the normalisation but not in the speaker activity.
void OfflineSegmentationProcessor::decodeWindow(const float* scores, int frames, int classes,
                                                float onsetThreshold,
                                                std::vector<std::vector<float>>& logProbs,
                                                std::vector<std::vector<float>>& speakerWeights,
                                                Statistics& stats) const {
    const auto P = powerset_.size();
    const auto C = static_cast<std::size_t>(std::max(classes, 0));
    // Resized only when the size is wrong, so counts from earlier windows are kept and a fresh
    // Statistics works too.
    if (stats.classHistogram.size() != P) stats.classHistogram.assign(P, 0);
    if (stats.classProbabilitySum.size() != P) stats.classProbabilitySum.assign(P, 0.0f);
    logProbs.assign(static_cast<std::size_t>(std::max(frames, 0)), {});
    speakerWeights.assign(static_cast<std::size_t>(std::max(frames, 0)), {});
    std::vector<float> probs(C);
    std::array<float, 8> v{};
    for (std::size_t f = 0; f < logProbs.size(); ++f) {
        const float* row = scores + f * C;
        std::size_t winner = 0;
        // With the strict comparison below, the lower class number wins a tie.
        float best = std::numeric_limits<float>::lowest();
        for (std::size_t k = 0; k < C; ++k)
            if (row[k] > best) {
                best = row[k];
                winner = k;
            }
        float lse = -std::numeric_limits<float>::infinity();
        if (C > 0) {
            // Subtracting the row's maximum first makes the largest exponent 0, so exp cannot
            // overflow. For scores 1000 and 999 the sum is 1 + 0.368 and lse is about 1000.313. A
            // NaN may be passed over by max, but it still makes the sum NaN and so reaches the
            // check below.
            float m = -std::numeric_limits<float>::infinity();
            for (std::size_t k = 0; k < C; ++k) m = std::max(m, row[k]);
            float sum = 0;
            for (std::size_t k = 0; k < C; ++k) sum += std::exp(row[k] - m);
            lse = m + std::log(sum);
            // A NaN, +infinity or a row of -infinity leaves no probabilities to read speaker
            // activity from; downstream it would turn into frame and speaker counts.
            if (!std::isfinite(lse))
                throw OfflineDiarizationError::processingFailed(
                    "Segmentation model output holds NaN or infinite scores (frame " +
                    std::to_string(f) + " of a window)");
        }
        auto& normalised = logProbs[f];
        normalised.resize(C);
        // Subtracting lse makes the probabilities of the row add up to 1, apart from rounding.
        for (std::size_t k = 0; k < C; ++k) {
            normalised[k] = row[k] - lse;
            probs[k] = std::exp(normalised[k]);
        }
        for (std::size_t k = 0; k < std::min(C, P); ++k) stats.classProbabilitySum[k] += probs[k];
        // Winners beyond the table are left out, so the histogram total can be smaller than the
        // number of frames decoded.
        if (winner < P) ++stats.classHistogram[winner];

        // Keeps the table lookup in range: a winner past the table is read as the last entry. With
        // no classes at all, winner stays 0 and pw is 0.
        const std::size_t w = std::min(winner, P - 1);
        const float pw = w < C ? probs[w] : 0.0f;
        // These figures cover only frames whose winning class contains a speaker; logRunSummary
        // divides by speechFrames.
        if (!powerset_[w].empty()) {
            ++stats.speechFrames;
            stats.winningSum += pw;
            stats.emptyClassSum += C > 0 ? probs[0] : 0.0f;
            stats.winningMin = std::min(stats.winningMin, pw);
            stats.winningMax = std::max(stats.winningMax, pw);
            // The counts are cumulative: a winning probability of 0.96 is counted under the five
            // thresholds from 0.5 to 0.95.
            for (std::size_t t = 0; t < winningProbabilityThresholds.size(); ++t)
                if (winningProbabilityThresholds[t] <= pw) ++stats.thresholdCounts[t];
        }
        // Copies into a fixed row of eight, with zeros for classes the model does not have, so the
        // sum below can run over the whole table.
        for (std::size_t k = 0; k < P; ++k) v[k] = k < C ? probs[k] : 0.0f;
        auto& weights = speakerWeights[f];
        weights.resize(localSpeakers);
        for (std::size_t s = 0; s < static_cast<std::size_t>(localSpeakers); ++s) {
            // A speaker's activity is the total probability of the classes that contain it. With
            // 0.1 for the empty class, 0.6 for {0} and 0.3 for {0, 1}, speaker 0 gets 0.9, speaker
            // 1 gets 0.3 and speaker 2 gets 0. The clamp removes rounding that would push the sum
            // just above 1.
            float a = 0;
            for (std::size_t k = 0; k < P; ++k) a += speakerMapping_[s][k] * v[k];
            weights[s] = std::clamp(a, 0.0f, 1.0f);
        }
        // Speech here means everything but the empty class, whichever class won. If the empty
        // class has 0.4 and three single speakers 0.2 each, the empty class wins, yet speech is
        // 0.6 and passes an onset of 0.5.
        const float speech = std::clamp(1.0f - (C > 0 ? probs[0] : 0.0f), 0.0f, 1.0f);
        if (speech >= onsetThreshold) ++stats.maskSpeechFrames;
    }
}

namespace {

// The window buffer over the recording: a window that starts one step after the previous one
// keeps the overlap and reads only the new samples; the tail past the end reads as silence.
class WindowReader {
public:
    // Keeps a reference to the source, which therefore has to outlive the reader.
    WindowReader(const StreamingAudioSampleSource& source, std::int64_t total,
                 std::int64_t windowSamples, std::int64_t stepSamples)
        : source_(source),
          total_(total),
          windowSamples_(windowSamples),
          stepSamples_(stepSamples),
          window_(static_cast<std::size_t>(windowSamples), 0.0f) {}

    // The pointer leads into the reader's own buffer, and the next call overwrites it, so the
    // caller must copy the samples first. With window 10, step 4 and total 12, read(0) loads
    // samples 0 to 9; read(4) moves samples 4 to 9 to the front, loads 10 and 11 and leaves two
    // zeros at the end.
    const float* read(std::int64_t start) {
        // The overlap can be reused only if the buffer holds the window exactly one step earlier;
        // the first call and any jump take the full read below.
        if (stepSamples_ < windowSamples_ && previousStart_ >= 0 &&
            previousStart_ + stepSamples_ == start) {
            const std::int64_t keep = windowSamples_ - stepSamples_;
            // The two ranges overlap when more than one step is kept, which memmove allows and
            // memcpy does not.
            std::memmove(window_.data(), window_.data() + stepSamples_,
                         static_cast<std::size_t>(keep) * sizeof(float));
            const std::int64_t readFrom = start + keep;
            // Zero or negative when the kept part already reaches the end of the recording; then
            // nothing is read and the whole new part becomes silence.
            const std::int64_t count = std::min(stepSamples_, total_ - readFrom);
            std::int64_t filled = 0;
            if (count > 0) {
                source_.copySamples(window_.data() + keep, readFrom, count);
                filled = count;
            }
            // Also overwrites old samples that the move left behind at the end of the buffer.
            std::fill(window_.begin() + keep + filled, window_.end(), 0.0f);
        } else {
            const std::int64_t count = std::min(total_ - start, windowSamples_);
            std::int64_t filled = 0;
            if (count > 0) {
                source_.copySamples(window_.data(), start, count);
                filled = count;
            }
            std::fill(window_.begin() + filled, window_.end(), 0.0f);
        }
        previousStart_ = start;
        return window_.data();
    }

private:
    const StreamingAudioSampleSource& source_;
    std::int64_t total_;
    std::int64_t windowSamples_;
    std::int64_t stepSamples_;
    std::vector<float> window_;
    // Negative until the first read, which marks the buffer as holding no window yet.
    std::int64_t previousStart_ = -1;
};

// The scores of one batch, batch x frames x classes (row-major).
struct BatchScores {
    // Window i begins at i * frames * classes. There may be more windows here than were sent;
    // decodeBatch reads only as many as it has starts.
    std::vector<float> values;
    std::int64_t frames = 0;
    std::int64_t classes = 0;
};

// Up to `maxBatch` window starts from `nextStart` on, advancing it.
std::vector<std::int64_t> nextBatchStarts(std::int64_t& nextStart, std::int64_t total,
                                          std::int64_t stepSamples, int maxBatch) {
    std::vector<std::int64_t> starts;
    // Any start before the end gets a window, even if most of it is silence. With total 25 and
    // step 10 the starts are 0, 10 and 20; the next call returns an empty list, which ends the
    // loop in segment. The step has to be positive for the end to be reached.
    while (nextStart < total && starts.size() < static_cast<std::size_t>(maxBatch)) {
        starts.push_back(nextStart);
        nextStart += stepSamples;
    }
    return starts;
}

// Checks the output before anything is decoded, so decodeBatch can index the scores without
// further bounds checks.
BatchScores readBatchScores(const std::shared_ptr<MLFeatureProvider>& result,
                            std::int64_t windowsSent) {
    auto array = result ? locateOutput(*result) : nullptr;
    if (!array)
        throw OfflineDiarizationError::processingFailed(
            "Segmentation model missing expected multiarray output. Available: " +
            offline::namesText(result ? result->featureNames() : std::set<std::string>{}));
    const auto& shape = array->shape();
    std::int64_t batch, frames, classes;
    if (shape.size() == 2) {
        // Without a batch axis the output counts as a single window, which the check below accepts
        // only when one window was sent.
        batch = 1;
        frames = shape[0];
        classes = shape[1];
    } else if (shape.size() == 3) {
        batch = shape[0];
        frames = shape[1];
        classes = shape[2];
    } else {
        throw OfflineDiarizationError::processingFailed(
            "Unexpected segmentation output shape " + offline::shapeText(shape));
    }
    // decodeBatch divides the window duration by the frame count, so zero must not get through.
    if (frames < 1 || classes < 1)
        throw OfflineDiarizationError::processingFailed(
            "Unexpected segmentation output shape " + offline::shapeText(shape));
    // Every window sent must come back: windows missing from the output would silently
    // vanish from the diarization.
    if (batch < windowsSent)
        throw OfflineDiarizationError::processingFailed(
            "Segmentation model returned " + std::to_string(batch) + " windows for " +
            std::to_string(windowsSent) + " windows sent (output shape " +
            offline::shapeText(shape) + ")");
    return {offline::readFloatOutput(*array, batch * frames * classes, "Segmentation model output"),
            frames, classes};
}

}  // namespace

// Batches run one after another, so windows reach the output and onChunk in order of start time.
// An exception from any step ends the run, and the output gathered so far is lost to the caller,
// though onChunk may already have received windows from it.
SegmentationOutput OfflineSegmentationProcessor::segment(
    const StreamingAudioSampleSource& source, const OfflineDiarizerConfig::Segmentation& config,
    const MLModel& model, const ChunkHandler& onChunk) {
    const std::int64_t total = source.sampleCount();
    if (total <= 0) throw OfflineDiarizationError::noSpeechDetected();
    const std::int64_t windowSamples = config.windowSamples();
    const std::int64_t stepSamples = config.stepSamples();
    if (windowSamples < 1)
        throw OfflineDiarizationError::invalidConfiguration("segmentation window holds no samples");
    Statistics stats;
    stats.classHistogram.assign(powerset_.size(), 0);
    stats.classProbabilitySum.assign(powerset_.size(), 0.0f);
    logger_.debug("Offline segmentation: chunkSize=" + std::to_string(windowSamples) +
                  ", stepSize=" + std::to_string(stepSamples) +
                  ", totalSamples=" + std::to_string(total));
    WindowReader reader(source, total, windowSamples, stepSamples);
    warmUp(model, windowSamples);

    SegmentationOutput output;
    output.numSpeakers = localSpeakers;
    output.frameDuration = 0;
    std::int64_t nextStart = 0;
    std::int64_t windowsSent = 0;
    // Without a handler the receiver counts as done from the start, so an empty function is not
    // called.
    bool receiverDone = !onChunk;
    while (true) {
        // Cancellation is checked before preparing, before predicting and after decoding, so a
        // long recording can stop between these steps.
        velto::rt::Task::checkCancellation();
        const auto starts = nextBatchStarts(nextStart, total, stepSamples, maxBatchSize);
        if (starts.empty()) {
            if (windowsSent == 0)
                throw OfflineDiarizationError::processingFailed(
                    "Segmentation produced no analysis windows");
            break;
        }
        const auto K = static_cast<std::int64_t>(starts.size());
        // The buffer's shape depends on both numbers, so both are in its key. For 70 windows the
        // batches are 32, 32 and 6, and the last one needs a smaller buffer.
        auto input = memoryOptimizer_->getPooledBuffer(
            "offline_segmentation_audio_" + std::to_string(K) + "_" + std::to_string(windowSamples),
            {K, 1, windowSamples}, MLMultiArrayDataType::float32);
        const auto prepareStart = Clock::now();
        // Each window is copied into its batch row at once, because the next read reuses the
        // reader's memory.
        for (std::int64_t i = 0; i < K; ++i)
            writeElements(*input, i * windowSamples,
                          reader.read(starts[static_cast<std::size_t>(i)]), windowSamples);
        stats.prepareTime += Clock::now() - prepareStart;
        windowsSent += K;

        ZeroCopyDiarizerFeatureProvider provider({{"audio", MLFeatureValue::make(input)}});
        velto::rt::Task::checkCancellation();
        const auto predictionStart = Clock::now();
        auto result = model.prediction(provider, MLPredictionOptions{});
        stats.predictionTime += Clock::now() - predictionStart;
        const BatchScores scores = readBatchScores(result, K);
        decodeBatch(scores.values, scores.frames, scores.classes, starts, config, output, stats,
                    onChunk, receiverDone);
        velto::rt::Task::checkCancellation();
    }
    logRunSummary(stats, output, windowsSent);
    return output;
}

// Runs before the timers and counters are used, so its cost does not show up in the logged
// timings.
void OfflineSegmentationProcessor::warmUp(const MLModel& model, std::int64_t windowSamples) {
    try {
        auto warmup = memoryOptimizer_->getPooledBuffer(
            "offline_segmentation_warmup_" + std::to_string(windowSamples), {1, 1, windowSamples},
            MLMultiArrayDataType::float32);
        warmup->fill(0);
        ZeroCopyDiarizerFeatureProvider provider({{"audio", MLFeatureValue::make(warmup)}});
        (void)model.prediction(provider, MLPredictionOptions{});
    } catch (const std::exception& e) {
        // The run can go on: if the model really cannot predict, the first real batch fails too,
        // and there the error reaches the caller.
        logger_.debug("Segmentation warmup skipped due to error: " + velto::rt::describe(e));
    }
}

// The receiverDone flag is the caller's, so a receiver that stops in one batch is not called in
// later ones. Its windows are still decoded and added to the output.
void OfflineSegmentationProcessor::decodeBatch(
    const std::vector<float>& values, std::int64_t frames, std::int64_t classes,
    const std::vector<std::int64_t>& starts, const OfflineDiarizerConfig::Segmentation& config,
    SegmentationOutput& output, Statistics& stats, const ChunkHandler& onChunk,
    bool& receiverDone) const {
    if (classes > static_cast<std::int64_t>(powerset_.size()))
        logger_.error("Segmentation model returned " + std::to_string(classes) +
                      " classes but only " + std::to_string(powerset_.size()) +
                      " powerset entries available");
    const float onset = config.speechOnsetThreshold;
    // The frames share the window evenly: 10 seconds over 500 frames gives 0.02 seconds each.
    const double frameDuration = config.windowDurationSeconds / static_cast<double>(frames);
    output.frameDuration = frameDuration;
    output.numFrames = static_cast<int>(frames);

    for (std::size_t i = 0; i < starts.size(); ++i) {
        SegmentationChunk chunk;
        // Taken before numChunks grows, so numbering starts at 0 and continues across batches.
        chunk.chunkIndex = output.numChunks;
        // Start sample 40000 at a sample rate of 16000 gives 2.5 seconds.
        chunk.chunkOffsetSeconds =
            static_cast<double>(starts[i]) / static_cast<double>(config.sampleRate);
        chunk.frameDuration = frameDuration;
        decodeWindow(values.data() + static_cast<std::int64_t>(i) * frames * classes,
                     static_cast<int>(frames), static_cast<int>(classes), onset, chunk.logProbs,
                     chunk.speakerWeights, stats);
        // These three lists and numChunks grow together, so chunkIndex finds the same window in
        // all of them. The data is copied, not moved, because the log below and onChunk still need
        // the chunk.
        output.chunkOffsets.push_back(chunk.chunkOffsetSeconds);
        output.logProbs.push_back(chunk.logProbs);
        output.speakerWeights.push_back(chunk.speakerWeights);
        output.numChunks += 1;
        if (chunk.chunkIndex == 0) {
            std::array<int, 3> counts{};
            for (const auto& frame : chunk.speakerWeights)
                for (std::size_t s = 0; s < 3 && s < frame.size(); ++s)
                    if (frame[s] >= onset) ++counts[s];
            logger_.debug("Chunk 0 speaker frame counts: [" + std::to_string(counts[0]) + ", " +
                          std::to_string(counts[1]) + ", " + std::to_string(counts[2]) + "]");
        }
        // Called after the window is in the output; once it returns true it is not called again in
        // this run.
        if (!receiverDone) receiverDone = onChunk(chunk);
    }
}

// Each block has its own guard, so an average is not divided by zero and a block with nothing to
// report is left out.
void OfflineSegmentationProcessor::logRunSummary(const Statistics& stats,
                                                 const SegmentationOutput& output,
                                                 std::int64_t windowsSent) const {
    std::int64_t N = 0;
    for (auto c : stats.classHistogram) N += c;
    if (N >= 1) {
        // Class 0 is the empty subset, so what remains are frames won by a class with at least one
        // speaker.
        const std::int64_t h = N - stats.classHistogram[0];
        logger_.debug(
            "Segmentation histogram: speechFrames=" + std::to_string(h) +
            " totalFrames=" + std::to_string(N) + " speechRatio=" +
            fixedText(static_cast<double>(h) / static_cast<double>(N), 3) + " avgNonSpeechProb=" +
            fixedText(static_cast<double>(stats.classProbabilitySum[0]) / static_cast<double>(N),
                      3));
    }
    // Widened before multiplying to avoid int overflow. Frames are counted per window, so where
    // windows overlap the same audio counts several times, in speechSeconds as well.
    const std::int64_t E = static_cast<std::int64_t>(output.numFrames) * output.numChunks;
    if (E >= 1)
        logger_.debug(
            "Segmentation mask speech frames = " + std::to_string(stats.maskSpeechFrames) + " / " +
            std::to_string(E) + " (ratio=" +
            fixedText(static_cast<double>(stats.maskSpeechFrames) / static_cast<double>(E), 3) +
            ", speechSeconds≈" +
            fixedText(output.frameDuration * static_cast<double>(stats.maskSpeechFrames), 1) +
            "s)");
    // Without a speech frame the minimum and maximum would still hold their starting values, 1 and
    // 0.
    if (stats.speechFrames >= 1) {
        const auto n = static_cast<double>(stats.speechFrames);
        logger_.debug(
            "Winning speaker probability stats: count=" + std::to_string(stats.speechFrames) +
            ", avg=" + fixedText(stats.winningSum / n, 3) +
            ", min=" + fixedText(stats.winningMin, 3) + ", max=" + fixedText(stats.winningMax, 3));
        std::string distribution;
        for (std::size_t t = 0; t < winningProbabilityThresholds.size(); ++t) {
            if (t) distribution += ", ";
            distribution += "≥" + fixedText(winningProbabilityThresholds[t], 3) + ":" +
                            std::to_string(stats.thresholdCounts[t]);
        }
        logger_.debug("Winning probability distribution " + distribution);
        logger_.debug("Empty-class probability on speech frames: avg=" +
                      fixedText(stats.emptyClassSum / n, 3));
    }
    if (windowsSent >= 1) {
        const double prepare = milliseconds(stats.prepareTime),
                     predict = milliseconds(stats.predictionTime);
        const auto W = static_cast<double>(windowsSent);
        const std::string line = "Segmentation timings: windows=" + std::to_string(windowsSent) +
                                 " prepareTotal=" + fixedText(prepare, 2) +
                                 "ms (perWindow=" + fixedText(prepare / W, 4) +
                                 "ms) predictionTotal=" + fixedText(predict, 2) +
                                 "ms (perWindow=" + fixedText(predict / W, 4) + "ms)";
        logger_.debug(line);
        // Static, so it is built the first time this line is reached and then shared by later
        // runs.
        static const AppLogger profilingLogger("OfflineSegmentation");
        writeProfilingLine(line, profilingLogger);
    }
}

// Aligns the centres of source and target frames. From 4 frames to 2, the positions are 0.5 and
// 2.5, so the results average frames 0 and 1 and frames 2 and 3.
ResamplingPlan OfflineSegmentationProcessor::makeResamplingPlan(int a, int n) {
    ResamplingPlan plan;
    if (a < 1 || n < 1) return plan;
    plan.count = n;
    plan.lowerIndices.resize(static_cast<std::size_t>(n));
    plan.upperIndices.resize(static_cast<std::size_t>(n));
    plan.lowerWeights.resize(static_cast<std::size_t>(n));
    plan.upperWeights.resize(static_cast<std::size_t>(n));
    const float ratio = static_cast<float>(n) / static_cast<float>(a);
    for (int i = 0; i < n; ++i) {
        float d = (static_cast<float>(i) + 0.5f) / ratio - 0.5f;
        // Going from 2 frames to 4 gives -0.25, 0.25, 0.75 and 1.25; the outer two are pulled back
        // to 0 and 1 so that nothing is read outside the source.
        d = std::clamp(d, 0.0f, static_cast<float>(a - 1));
        const int lower = static_cast<int>(std::floor(d));
        // On the last source frame both indices are the same, and the upper weight is 0.
        const int upper = std::min(a - 1, lower + 1);
        const float upperWeight = d - static_cast<float>(lower);
        const auto u = static_cast<std::size_t>(i);
        plan.lowerIndices[u] = lower;
        plan.upperIndices[u] = upper;
        plan.upperWeights[u] = upperWeight;
        // The two weights add up to 1, so a constant list keeps its value.
        plan.lowerWeights[u] = 1.0f - upperWeight;
        // Lets applyResamplingPlan check the range once instead of for each index.
        plan.maxIndex = std::max(plan.maxIndex, upper);
    }
    return plan;
}

std::vector<float> OfflineSegmentationProcessor::applyResamplingPlan(
    const std::vector<float>& values, const ResamplingPlan& plan) {
    // Lower indices never exceed upper ones, so testing the largest upper index covers both. A
    // longer input passes, and its extra values are not used.
    if (values.empty() || plan.count < 1 || plan.maxIndex >= static_cast<int>(values.size()))
        return {};
    // With the plan from 2 frames to 4, the values 0 and 1 become 0, 0.25, 0.75 and 1.
    std::vector<float> out(static_cast<std::size_t>(plan.count));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = values[static_cast<std::size_t>(plan.upperIndices[i])] * plan.upperWeights[i] +
                 values[static_cast<std::size_t>(plan.lowerIndices[i])] * plan.lowerWeights[i];
    return out;
}

}  // namespace sonaro
