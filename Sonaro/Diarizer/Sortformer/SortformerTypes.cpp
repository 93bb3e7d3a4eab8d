/*
 * Turns error kinds into text and durations into model frames, sets up and empties the stream
 * memory, looks up single speaker probabilities, and cuts a recording's mel features into model
 * chunks. The feature loader computes the whole spectrogram when constructed; successive next()
 * calls then move startFeat forward one core at a time until the frames run out.
 */
#include "Sonaro/Diarizer/Sortformer/SortformerTypes.h"

#include <algorithm>
#include <cmath>

#include "Sonaro/Shared/Frontend/NeMoMelFrontEnd.h"

namespace sonaro {

std::string SortformerErrorCases::describe(Kind kind) const {
    switch (kind) {
        case Kind::modelLoadFailed: return "Failed to load Sortformer model: " + message;
        case Kind::preprocessorFailed: return "Preprocessor failed: " + message;
        case Kind::inferenceFailed: return "Inference failed: " + message;
        case Kind::invalidState: return "Invalid state: " + message;
        case Kind::configurationError: return "Configuration error: " + message;
        case Kind::insufficientChunkLength: return "Insufficient chunk length: " + message;
        case Kind::insufficientPredsLength: return "Insufficient preds length: " + message;
        case Kind::notInitialized: return "Sortformer diarizer not initialized. Call initialize() first.";
        case Kind::invalidAudioData: return "Invalid audio data provided.";
    }
    return {};
}

std::int64_t SortformerPostProcessingConfig::framesFor(float seconds) {
    // 0.5 s is 6.25 frames and becomes 6, which the seconds getters read back as 0.48 s.
    return static_cast<std::int64_t>(std::round(seconds / 0.08f));
}

SortformerPostProcessingConfig SortformerPostProcessingConfig::fromFrames(
    float onsetThreshold, float offsetThreshold, std::int64_t onsetPadFrames,
    std::int64_t offsetPadFrames, std::int64_t minFramesOn, std::int64_t minFramesOff,
    std::optional<std::int64_t> maxStoredFrames) {
    // Positional, in the order the fields are declared: neighbours share a type, so reordering the
    // struct would swap values without a compile error.
    return {onsetThreshold, offsetThreshold, onsetPadFrames, offsetPadFrames,
            minFramesOn,    minFramesOff,    maxStoredFrames};
}

SortformerPostProcessingConfig SortformerPostProcessingConfig::fromSeconds(
    float onsetThreshold, float offsetThreshold, float onsetPadSeconds, float offsetPadSeconds,
    float minDurationOn, float minDurationOff, std::optional<std::int64_t> maxStoredFrames) {
    return {onsetThreshold,           offsetThreshold,           framesFor(onsetPadSeconds),
            framesFor(offsetPadSeconds), framesFor(minDurationOn), framesFor(minDurationOff),
            maxStoredFrames};
}

SortformerStreamingState::SortformerStreamingState(const SortformerConfig& config)
    : meanSilenceEmbedding(static_cast<std::size_t>(config.preEncoderDims), 0.0f) {
    // Room for the cache plus one update period, with the config defaults (188 + 31) * 512 =
    // 112128 floats. Only capacity is set; both lengths stay 0.
    spkcache.reserve(static_cast<std::size_t>((config.spkcacheLen + config.spkcacheUpdatePeriod) *
                                              config.preEncoderDims));
    fifo.reserve(static_cast<std::size_t>((config.fifoLen + config.chunkLen) * config.preEncoderDims));
}

void SortformerStreamingState::cleanup() {
    spkcache.clear();
    spkcacheLength = 0;
    spkcachePreds.reset();
    fifo.clear();
    fifoLength = 0;
    fifoPreds.reset();
    // Leaves no elements, whereas the config constructor leaves preEncoderDims zeros, so the two
    // states do not compare equal.
    meanSilenceEmbedding.clear();
    silenceFrameCount = 0;
}

namespace {
std::optional<float> probabilityAt(const std::vector<float>& values, std::int64_t frames,
                                   std::int64_t speaker, std::int64_t frame,
                                   std::int64_t numSpeakers) {
    // The speaker needs its own bound: with 4 speakers, speaker 4 of frame 0 would read index 4,
    // which is speaker 0 of frame 1.
    if (frame < 0 || speaker < 0 || frame >= frames || speaker >= numSpeakers) return std::nullopt;
    const auto index = static_cast<std::size_t>(frame * numSpeakers + speaker);
    // The frame count is stored apart from the vector, so it may promise more rows than there are.
    if (index >= values.size()) return std::nullopt;
    return values[index];
}
}  // namespace

std::optional<float> SortformerChunkResult::speakerProbability(std::int64_t speaker,
                                                               std::int64_t frame,
                                                               std::int64_t numSpeakers) const {
    return probabilityAt(speakerPredictions, frameCount, speaker, frame, numSpeakers);
}

std::optional<float> SortformerChunkResult::tentativeSpeakerProbability(
    std::int64_t speaker, std::int64_t frame, std::int64_t numSpeakers) const {
    return probabilityAt(tentativePredictions, tentativeFrameCount, speaker, frame, numSpeakers);
}

SortformerFeatureLoader::SortformerFeatureLoader(const SortformerConfig& config,
                                                 const std::vector<float>& samples)
    : lc(config.chunkLeftContext * config.subsamplingFactor),
      rc(config.chunkRightContext * config.subsamplingFactor),
      chunkLen(config.coreMelFrames()),
      melFeatures(config.melFeatures) {
    NeMoMelSpectrogram mel;
    auto result = mel.computeFlatTransposed(samples, 0.0f);
    featSeq = std::move(result.mel);
    featLength = result.melLength;
    featSeqLength = result.numFrames;
    // With rc 56, a core of 48 and 200 mel frames this is 144 / 48 = 3, though next() hands out 5
    // chunks. A recording much shorter than rc gives a negative quotient, hence the clamp below.
    const auto chunks = chunkLen > 0 ? (featLength - rc) / chunkLen : 0;
    numChunks = chunks > 0 ? chunks : 0;
}

std::optional<SortformerFeatureLoader::Chunk> SortformerFeatureLoader::next() {
    endFeat = std::min(featLength, startFeat + chunkLen);
    if (startFeat >= endFeat) return std::nullopt;
    // The last cores lack part of their right context, or all of it: what there is goes in and
    // zeros pad the rest (beyond the chunk's length, so the model masks them), so the end of a
    // recording is diarized too.
    const auto right = std::min(rc, featLength - endFeat);
    const auto leftOffset = std::min(lc, startFeat);
    const auto first = startFeat - leftOffset;
    Chunk chunk;
    chunk.features.assign(featSeq.begin() + first * melFeatures,
                          featSeq.begin() + (endFeat + right) * melFeatures);
    // The size follows the actual left context: with lc 8, a core of 48 and rc 56, the first chunk
    // has 104 rows and later ones 112.
    chunk.features.resize(static_cast<std::size_t>((leftOffset + chunkLen + rc) * melFeatures), 0.0f);
    // Both limits count from first, which is startFeat - leftOffset. The fifth chunk of a
    // 200-frame recording with those sizes has 200 + 0 - 184 = 16 rows.
    chunk.length = std::max<std::int64_t>(
        0, std::min(endFeat + right - first, featSeqLength - startFeat + leftOffset));
    chunk.leftOffset = leftOffset;
    chunk.rightOffset = right;
    // Only the core is consumed; the right context just sent comes again as core of the chunks
    // after it.
    startFeat = endFeat;
    return chunk;
}

}  // namespace sonaro
