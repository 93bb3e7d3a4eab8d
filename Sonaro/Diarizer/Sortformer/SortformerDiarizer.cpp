/*
 * Turns buffered audio into per-frame speaker predictions. Samples collect in audioBuffer_, become
 * mel rows in featureBuffer_, and are cut into overlapping windows; each window goes through the
 * model together with the current streaming state, which the updater then advances. Confirmed
 * frames go to the caller and the timeline. processComplete() uses the same model and update steps
 * but takes its windows from a separate loader. Models must be installed by initialize() before a
 * chunk can run, and the helpers that touch the buffers or the state expect lock_ to be held.
 */
#include "Sonaro/Diarizer/Sortformer/SortformerDiarizer.h"

#include <algorithm>
#include <cstdio>

#include "Sonaro/Shared/NumberText.h"

namespace sonaro {

// state_ is declared before config_ and so is initialised first, which is why it is built from the
// parameter; reading config_ there would read an unset member.
SortformerDiarizer::SortformerDiarizer(SortformerConfig config,
                                       SortformerPostProcessingConfig postProcessingConfig)
    : timeline_(std::make_shared<SortformerTimeline>(std::move(postProcessingConfig))),
      state_(config),
      config_(config),
      stateUpdater_(config),
      melSpectrogram_(std::make_unique<NeMoMelSpectrogram>()) {}

// The lock covers only the reading of the pointer. processComplete() installs a new timeline, so a
// pointer taken earlier keeps showing the old object.
std::shared_ptr<SortformerTimeline> SortformerDiarizer::timeline() const {
    std::lock_guard guard(lock_);
    return timeline_;
}

bool SortformerDiarizer::isAvailable() const {
    std::lock_guard guard(lock_);
    return models_.has_value();
}

SortformerStreamingState SortformerDiarizer::state() const {
    std::lock_guard guard(lock_);
    return state_;
}

std::int64_t SortformerDiarizer::numFramesProcessed() const {
    std::lock_guard guard(lock_);
    return numFramesProcessed_;
}

// Expects lock_ to be held. It also resets the timeline object that callers may share, but leaves
// state_ and numFramesProcessed_ as they are.
void SortformerDiarizer::resetBuffers() {
    audioBuffer_.clear();
    featureBuffer_.clear();
    lastAudioSample_ = 0;
    startFeat_ = 0;
    diarizerChunkIndex_ = 0;
    timeline_->reset();
    featureBuffer_.reserve(
        static_cast<std::size_t>((config_.chunkMelFrames() + config_.coreMelFrames()) * config_.melFeatures));
}

void SortformerDiarizer::initialize(const std::filesystem::path& mainModelPath) {
    logger_.info("Initializing Sortformer diarizer (combined pipeline mode)");
    auto models = SortformerModels::load(config_, mainModelPath);
    const double duration = models.compilationDuration();
    {
        std::lock_guard guard(lock_);
        // State and buffers are renewed together with the models, so audio added before this point
        // is discarded.
        models_.emplace(std::move(models));
        state_ = SortformerStreamingState(config_);
        resetBuffers();
    }
    logger_.info("Sortformer initialized in " + fixedText(duration, 2) + "s");
}

void SortformerDiarizer::initialize(SortformerModels models) {
    std::lock_guard guard(lock_);
    models_.emplace(std::move(models));
    state_ = SortformerStreamingState(config_);
    resetBuffers();
    logger_.info("Sortformer initialized with pre-loaded models");
}

void SortformerDiarizer::reset() {
    std::lock_guard guard(lock_);
    state_ = SortformerStreamingState(config_);
    resetBuffers();
    numFramesProcessed_ = 0;
    logger_.debug("Sortformer state reset");
}

void SortformerDiarizer::cleanup() {
    std::lock_guard guard(lock_);
    models_.reset();
    state_.cleanup();
    resetBuffers();
    numFramesProcessed_ = 0;
    logger_.info("Sortformer resources cleaned up");
}

// Converts audio only once it can complete the mel rows that the next core and its right context
// still lack.
void SortformerDiarizer::extractFeatures() {
    const auto melFeatures = config_.melFeatures, melStride = config_.melStride;
    const auto buffered = static_cast<std::int64_t>(audioBuffer_.size());
    if (buffered == 0 || buffered < config_.melWindow) return;
    const auto have = static_cast<std::int64_t>(featureBuffer_.size()) / melFeatures;
    const auto need = config_.coreMelFrames() + startFeat_ +
                      config_.chunkRightContext * config_.subsamplingFactor - have;
    if (need <= 0) return;
    // The first frame needs a whole window, later ones a stride each. With the defaults an empty
    // buffer needs 48 + 56 = 104 rows, or 103 * 160 + 400 = 16880 samples. If just those rows were
    // made, 64 remain after the first chunk and 48 more are needed, or 7680 samples.
    const auto required = have > 0 ? need * melStride : (need - 1) * melStride + config_.melWindow;
    if (buffered < required) return;

    auto result = melSpectrogram_->computeFlatTransposed(audioBuffer_, lastAudioSample_);
    const auto frames = static_cast<std::int64_t>(result.numFrames);
    if (frames <= 0 || result.melLength <= 0) return;
    featureBuffer_.insert(featureBuffer_.end(), result.mel.begin(),
                          result.mel.begin() + frames * melFeatures);
    const auto consumed = frames * melStride;
    if (buffered < consumed) {
        lastAudioSample_ = 0;
        audioBuffer_.clear();
    } else {
        // The last consumed sample is kept as the predecessor of the audio that stays, so the next
        // transform can carry on across the cut.
        lastAudioSample_ = audioBuffer_[static_cast<std::size_t>(consumed - 1)];
        audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + consumed);
    }
}

// Returns none, and changes nothing, until the core and its whole right context are buffered. A
// core shorter than configured can pass only with a right context of zero; otherwise coreEnd
// equals `have` and the second test fails.
std::optional<SortformerDiarizer::NextChunk> SortformerDiarizer::nextChunk() {
    const auto melFeatures = config_.melFeatures;
    const auto rightMel = config_.chunkRightContext * config_.subsamplingFactor;
    const auto leftMel = config_.chunkLeftContext * config_.subsamplingFactor;
    const auto have = static_cast<std::int64_t>(featureBuffer_.size()) / melFeatures;
    const auto coreEnd = std::min(have, startFeat_ + config_.coreMelFrames());
    if (startFeat_ >= coreEnd || have < coreEnd + rightMel) return std::nullopt;
    // At the start of a stream nothing lies to the left, so the default first window has 48 + 56 =
    // 104 rows; later ones add 8 rows of left context.
    const auto left = std::min(startFeat_, leftMel);
    const auto first = startFeat_ - left;
    const auto end = coreEnd + rightMel;
    NextChunk chunk{std::vector<float>(featureBuffer_.begin() + first * melFeatures,
                                       featureBuffer_.begin() + end * melFeatures),
                    end - first, left};
    startFeat_ = coreEnd;
    // Rows older than the next left context are dropped, and startFeat_ shifts with them: after
    // the first default chunk coreEnd is 48, 40 rows go and startFeat_ becomes 8.
    const auto drop = coreEnd - leftMel;
    if (drop > 0) {
        featureBuffer_.erase(featureBuffer_.begin(), featureBuffer_.begin() + drop * melFeatures);
        startFeat_ -= drop;
    }
    return chunk;
}

// Keeps only the frames the model reports as valid, because the updater derives its frame count
// from the size of this vector. The clamp holds a negative or oversized length within the array.
std::vector<float> SortformerDiarizer::chunkEmbeddings(const SortformerModels::MainModelOutput& output) const {
    const auto count = std::clamp<std::int64_t>(output.chunkLength * config_.preEncoderDims, 0,
                                                static_cast<std::int64_t>(output.chunkEmbeddings.size()));
    return std::vector<float>(output.chunkEmbeddings.begin(), output.chunkEmbeddings.begin() + count);
}

std::optional<SortformerChunkResult> SortformerDiarizer::runAvailableChunks() {
    if (!models_) throw SortformerError(SortformerError::Kind::notInitialized);
    const auto n = config_.numSpeakers;
    std::vector<float> confirmedAll, tentative;
    std::int64_t frames = 0;
    while (auto chunk = nextChunk()) {
        // The model must see the state as it was before this chunk's update, because the updater
        // locates its rows in the predictions by the same cache and FIFO lengths.
        auto output = models_->runMainModel(chunk->features, chunk->length, state_.spkcache,
                                            state_.spkcacheLength, state_.fifo, state_.fifoLength);
        const auto embeddings = chunkEmbeddings(output);
        // The left context the chunk really carries: none for the first chunk of a stream, nor
        // after priming or a reset, whatever the count of chunks run so far.
        const auto lc = chunk->leftMelFrames / config_.subsamplingFactor;
        auto result = stateUpdater_.streamingUpdate(state_, embeddings, output.predictions, lc,
                                                    config_.chunkRightContext);
        confirmedAll.insert(confirmedAll.end(), result.confirmed.begin(), result.confirmed.end());
        frames += static_cast<std::int64_t>(result.confirmed.size()) / n;
        // Only the last chunk's tentative frames are kept, since the next window predicts those
        // frames again.
        tentative = std::move(result.tentative);
        ++diarizerChunkIndex_;
    }
    if (confirmedAll.empty()) return std::nullopt;
    const auto tentativeFrames = static_cast<std::int64_t>(tentative.size()) / n;
    // The result starts at the count before this call: if the first call confirms two chunks of 6
    // frames, it starts at 0 and the next result at 12. Tentative frames are not counted.
    SortformerChunkResult chunkResult(numFramesProcessed_, std::move(confirmedAll), frames,
                                      std::move(tentative), tentativeFrames);
    numFramesProcessed_ += frames;
    timeline_->addChunk(chunkResult);
    return chunkResult;
}

void SortformerDiarizer::addAudio(std::span<const float> samples) {
    std::lock_guard guard(lock_);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
    extractFeatures();
}

std::optional<SortformerChunkResult> SortformerDiarizer::process() {
    std::lock_guard guard(lock_);
    return runAvailableChunks();
}

std::optional<SortformerChunkResult> SortformerDiarizer::processSamples(std::span<const float> samples) {
    std::lock_guard guard(lock_);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
    extractFeatures();
    return runAvailableChunks();
}

// Sends the audio down the normal path for its effect on state_, then clears what that path left
// in the frame count, timeline and buffers. state_ is not reset beforehand, so earlier cache
// contents carry over.
void SortformerDiarizer::primeWithAudio(const std::vector<float>& samples) {
    std::lock_guard guard(lock_);
    if (!models_) throw SortformerError(SortformerError::Kind::notInitialized);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
    // Features are made only as far as a chunk needs; keep going until the audio is used up.
    for (;;) {
        extractFeatures();
        if (!runAvailableChunks()) break;
    }
    numFramesProcessed_ = 0;
    timeline_->reset();
    audioBuffer_.clear();
    featureBuffer_.clear();
    startFeat_ = 0;
    // The leftover audio is dropped, so what comes next does not continue the last sample.
    lastAudioSample_ = 0;
    diarizerChunkIndex_ = 0;
    const auto count = static_cast<double>(samples.size());
    logger_.info("Primed with " + std::to_string(samples.size()) + " samples (" +
                 fixedText(count / 16000.0, 1) + "s), spkcache=" +
                 std::to_string(state_.spkcacheLength) + ", fifo=" + std::to_string(state_.fifoLength));
}

// Starts from a fresh state. The callback runs while lock_ is held, and std::mutex is not
// recursive, so it must not call methods that take this lock.
std::shared_ptr<SortformerTimeline> SortformerDiarizer::processComplete(
    const std::vector<float>& samples, const ProgressCallback& progressCallback) {
    std::lock_guard guard(lock_);
    if (!models_) throw SortformerError(SortformerError::Kind::notInitialized);
    state_ = SortformerStreamingState(config_);
    resetBuffers();

    SortformerFeatureLoader loader(config_, samples);
    const auto sub = config_.subsamplingFactor;
    const auto total = static_cast<std::int64_t>(samples.size());
    std::vector<float> all, tentative;
    std::int64_t i = 0;
    while (auto chunk = loader.next()) {
        auto output = models_->runMainModel(chunk->features, chunk->length, state_.spkcache,
                                            state_.spkcacheLength, state_.fifo, state_.fifoLength);
        const auto embeddings = chunkEmbeddings(output);
        // Offsets are in mel rows; the left one is rounded to the nearest model frame and the
        // right one up. With a factor of 8, offsets of 8 and 50 give (8 + 4) / 8 = 1 and (50 + 7)
        // / 8 = 7.
        const auto lc = (chunk->leftOffset + sub / 2) / sub;
        const auto rc = (chunk->rightOffset + sub - 1) / sub;
        auto result = stateUpdater_.streamingUpdate(state_, embeddings, output.predictions, lc, rc);
        all.insert(all.end(), result.confirmed.begin(), result.confirmed.end());
        tentative = std::move(result.tentative);
        ++diarizerChunkIndex_;
        ++i;
        if (progressCallback)
            progressCallback(std::min(total, diarizerChunkIndex_ * config_.coreMelFrames() * config_.melStride),
                             total, i);
    }
    // No later chunk will confirm the last tentative frames, so they are taken as final.
    all.insert(all.end(), tentative.begin(), tentative.end());
    numFramesProcessed_ = static_cast<std::int64_t>(all.size()) / config_.numSpeakers;
    if (config_.debugMode) {
        std::printf("[DEBUG] Phase 2 complete: diarizerChunks=%lld, totalProbs=%zu, totalFrames=%lld\n",
                    static_cast<long long>(diarizerChunkIndex_), all.size(),
                    static_cast<long long>(numFramesProcessed_));
        std::fflush(stdout);
    }
    timeline_ = std::make_shared<SortformerTimeline>(
        SortformerTimeline::fromPredictions(all, timeline_->config(), true));
    return timeline_;
}

}  // namespace sonaro
