#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Sonaro/ASR/ASRConfig.h"
#include "Sonaro/ASR/TDT/TdtDecoderState.h"
#include "Sonaro/Shared/AppLogger.h"
#include "Sonaro/Shared/ML/MLTypes.h"

namespace sonaro {

// What one decoding call found: tokens with their global frame indices and confidences.
struct TdtHypothesis {
    float score = 0;  // sum of the token confidences
    std::vector<std::int64_t> ySequence;
    std::optional<TdtDecoderState> decState;
    std::vector<std::int64_t> timestamps;
    std::vector<std::int64_t> tokenDurations;  // never filled
    std::vector<float> tokenConfidences;
    std::optional<std::int64_t> lastToken;
};

// The greedy token-and-duration transducer decoder over the decoder (prediction network) and
// joint models. One value serves one call at a time (its prediction options are rewritten
// before every model call).
struct TdtDecoderV3 {
    AppLogger logger{"TDT"};
    ASRConfig config;
    MLPredictionOptions predictionOptions;

    explicit TdtDecoderV3(ASRConfig config) : config(std::move(config)) {}

    // Walks the encoder frames of one window and carries the decoding context in `state`
    // (LSTM arrays, last token, time jump) to the next call. Frames at or past
    // min(encoderFrameCount, audioFrameCount) are never visited; `globalFrameOffset` is added
    // to every emitted frame index. Throws ASRError::processingFailed for malformed model
    // outputs, the models' own errors and rt::CancellationError.
    TdtHypothesis decode(const std::shared_ptr<MLMultiArray>& encoderOutput,
                         std::int64_t encoderFrameCount, std::int64_t audioFrameCount,
                         const MLModel& decoderModel, const MLModel& jointModel,
                         TdtDecoderState& state, std::int64_t frameAdjustment, bool isLastChunk,
                         std::int64_t globalFrameOffset);

    // Token ids after which the cached decoder output is dropped.
    static bool isBoundaryToken(std::int64_t token) {
        return token == 7883 || token == 7952 || token == 7948;
    }
    // The bin at `index`; throws ASRError::processingFailed outside the bins.
    static std::int64_t mapDurationBin(std::int64_t index, const std::vector<std::int64_t>& bins);
    // The multi-array output `name`; throws ASRError::processingFailed(message) without one.
    static std::shared_ptr<MLMultiArray> requireMultiArray(const MLFeatureProvider& prediction,
                                                           const std::string& name,
                                                           const std::string& message);
};

}  // namespace sonaro
