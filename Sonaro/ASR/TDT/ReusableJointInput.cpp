/*
 * Feeds the joint network from two fixed arrays that are refilled between evaluations. The
 * constructor wraps both arrays once, and featureValue hands out the same wrappers each time, so
 * no input objects are built per evaluation. prepareDecoderStep refills the decoder array after
 * checking the layouts of source and destination; the encoder array is filled elsewhere, directly
 * through its data pointer.
 */
#include "Sonaro/ASR/TDT/ReusableJointInput.h"

#include <limits>

#include "Sonaro/ASR/ASRError.h"
#include "Sonaro/ASR/TDT/StridedCopy.h"
#include "Sonaro/Shared/ASRConstants.h"

namespace sonaro {

// The `this->` matters: the parameters share the members' names and have already been moved from,
// so the bare names would wrap null pointers. The arrays are declared before the wrappers and are
// therefore initialised first.
ReusableJointInput::ReusableJointInput(std::shared_ptr<MLMultiArray> encoderStep,
                                       std::shared_ptr<MLMultiArray> decoderStep)
    : encoderStep(std::move(encoderStep)),
      decoderStep(std::move(decoderStep)),
      encoderValue_(MLFeatureValue::make(this->encoderStep)),
      decoderValue_(MLFeatureValue::make(this->decoderStep)) {}

std::set<std::string> ReusableJointInput::featureNames() const {
    return {"encoder_step", "decoder_step"};
}

// An unknown name yields null rather than an error.
std::shared_ptr<MLFeatureValue> ReusableJointInput::featureValue(const std::string& name) const {
    if (name == "encoder_step") return encoderValue_;
    if (name == "decoder_step") return decoderValue_;
    return nullptr;
}

void prepareDecoderStep(const MLMultiArray& decoderOutput, MLMultiArray& decoderStep) {
    constexpr std::int64_t hidden = ASRConstants::decoderHiddenSize;
    const auto& shape = decoderOutput.shape();
    const auto describe = [&] { return MLMultiArray::describe(shape); };
    if (shape.size() != 3)
        throw ASRError::processingFailed("Invalid decoder projection rank: " + describe());
    if (shape[0] != 1)
        throw ASRError::processingFailed("Unsupported decoder batch dimension: " +
                                         std::to_string(shape[0]));
    if (decoderOutput.dataType() != MLMultiArrayDataType::float32)
        throw ASRError::processingFailed("Unsupported decoder projection type: " +
                                         std::string(dataTypeName(decoderOutput.dataType())));
    const auto& stepShape = decoderStep.shape();
    if (decoderStep.dataType() != MLMultiArrayDataType::float32 ||
        stepShape != Shape{1, hidden, 1}) {
        std::string dims;
        for (std::size_t i = 0; i < stepShape.size(); ++i) {
            if (i) dims += 'x';
            dims += std::to_string(stepShape[i]);
        }
        throw ASRError::processingFailed("Prepared decoder step shape mismatch: " + dims);
    }
    // [1, 1, 640] selects axis 2 as hidden and [1, 640, 1] selects axis 1; the other axis is time.
    std::size_t hiddenAxis = 0, timeAxis = 0;
    if (shape[2] == hidden) {
        hiddenAxis = 2;
        timeAxis = 1;
    } else if (shape[1] == hidden) {
        hiddenAxis = 1;
        timeAxis = 2;
    } else {
        throw ASRError::processingFailed("Decoder projection hidden size mismatch: " + describe());
    }
    // Only one decoder step fits the destination: [1, 2, 640] passes the hidden size test but is
    // refused here.
    if (shape[timeAxis] != 1)
        throw ASRError::processingFailed("Decoder projection time axis must be 1: " + describe());
    constexpr auto int32Max = std::numeric_limits<std::int32_t>::max();
    // The stride is taken from the array instead of being assumed to be 1, so a padded destination
    // is filled correctly.
    const std::int64_t destinationStride = decoderStep.strides()[1];
    if (destinationStride > int32Max)
        throw ASRError::processingFailed("Decoder destination stride exceeds supported range");
    // The layer's strides are never negative, so the copy starts at the first element.
    const std::int64_t hiddenStride = decoderOutput.strides()[hiddenAxis];
    // Offset of the last value to be read. With stride 1 it is 639 and the array must reach at
    // least 640 elements; with stride 16 it is 10224. An offset equal to the extent is already
    // outside, hence the `>=`.
    const std::int64_t highest = hiddenStride * (hidden - 1);
    // Bounded by the memory the array reaches (its padding included), not its element count.
    if (highest >= decoderOutput.extent())
        throw ASRError::processingFailed("Decoder projection stride exceeds buffer bounds");
    if (hiddenStride > int32Max)
        throw ASRError::processingFailed("Decoder projection stride exceeds supported range");
    // All 640 values are overwritten, so nothing of the previous decoder step remains.
    stridedCopy(hidden, decoderOutput.data<float>(), hiddenStride, decoderStep.data<float>(),
                destinationStride);
}

}  // namespace sonaro
