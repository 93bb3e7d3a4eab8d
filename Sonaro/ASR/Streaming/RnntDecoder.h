#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Sonaro/Shared/ML/MLTypes.h"

namespace sonaro {

// Greedy RNN-T decoding over a prediction network (one LSTM layer of 640) and a joint network
// that already returns the chosen token id. The recurrent state carries over between calls, so
// consecutive blocks of one stream decode as one utterance until reset(). No locking: the owner
// serialises calls.
class RnntDecoder {
public:
    struct DecodeResult {
        std::vector<std::int64_t> tokenIds;  // never the blank or the end-of-utterance id
        bool eouDetected = false;
    };

    static constexpr std::int32_t blankId = 1026;
    static constexpr std::int32_t eouId = 1024;
    static constexpr int maxSymbolsPerStep = 2;
    static constexpr std::int64_t hiddenSize = 640;
    static constexpr std::int64_t layers = 1;

    RnntDecoder(std::shared_ptr<MLModel> decoderModel, std::shared_ptr<MLModel> jointModel);

    // Zeroes both state arrays in place and sets the last token to the blank.
    void reset();

    // Decodes frames [startFrame, end) of a float [1, D, T] encoder output, where end is T or,
    // unless ignoreFrameLimit, min(T, frameLimit). Stops at the end-of-utterance id. Throws the
    // models' errors, and ASRError::processingFailed for output that breaks the model contract;
    // tokens emitted before a failure keep their state updates.
    DecodeResult decodeStep(const MLMultiArray& encoderOutput, std::int64_t startFrame,
                            std::int64_t frameLimit, bool ignoreFrameLimit);

    const std::shared_ptr<MLModel>& decoderModel() const { return decoderModel_; }
    const std::shared_ptr<MLModel>& jointModel() const { return jointModel_; }
    const std::shared_ptr<MLMultiArray>& hState() const { return hState_; }
    const std::shared_ptr<MLMultiArray>& cState() const { return cState_; }
    std::int32_t lastToken() const { return lastToken_; }

private:
    std::shared_ptr<MLModel> decoderModel_;
    std::shared_ptr<MLModel> jointModel_;
    std::shared_ptr<MLMultiArray> hState_;
    std::shared_ptr<MLMultiArray> cState_;
    std::int32_t lastToken_ = blankId;
    // Zero arrays reset() writes into when the decoder's outputs were adopted as the state.
    std::shared_ptr<MLMultiArray> ownH_;
    std::shared_ptr<MLMultiArray> ownC_;
};

}  // namespace sonaro
