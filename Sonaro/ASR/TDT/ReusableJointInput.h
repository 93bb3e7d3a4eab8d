#pragma once

#include <memory>
#include <set>
#include <string>

#include "Sonaro/Shared/ML/MLTypes.h"

namespace sonaro {

// The joint network's input for every evaluation of one decoding call: "encoder_step"
// ([1, 1024, 1]) and "decoder_step" ([1, 640, 1]); only their contents change between calls.
class ReusableJointInput final : public MLFeatureProvider {
public:
    ReusableJointInput(std::shared_ptr<MLMultiArray> encoderStep,
                       std::shared_ptr<MLMultiArray> decoderStep);
    ReusableJointInput() = delete;

    std::set<std::string> featureNames() const override;
    std::shared_ptr<MLFeatureValue> featureValue(const std::string& name) const override;

    const std::shared_ptr<MLMultiArray> encoderStep;
    const std::shared_ptr<MLMultiArray> decoderStep;

private:
    std::shared_ptr<MLFeatureValue> encoderValue_;
    std::shared_ptr<MLFeatureValue> decoderValue_;
};

// Copies the 640 values of one decoder output ([1, 1, 640] or [1, 640, 1], float32) into the
// decoder step ([1, 640, 1], float32). Throws ASRError::processingFailed on any other layout.
void prepareDecoderStep(const MLMultiArray& decoderOutput, MLMultiArray& decoderStep);

}  // namespace sonaro
