/*
 * Gives frame-by-frame access to an encoder output whose hidden and time axes may come in either
 * order. The constructor checks the array, settles which axis is which and stores the strides and
 * the usable frame count; copyFrame then needs only those stored values to gather one frame into a
 * caller's buffer. Strides count floats, not bytes, because they are added to a float pointer.
 */
#include "Sonaro/ASR/TDT/EncoderFrameView.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "Sonaro/ASR/ASRError.h"
#include "Sonaro/ASR/TDT/StridedCopy.h"
#include "Sonaro/Shared/ASRConstants.h"

namespace sonaro {

EncoderFrameView::EncoderFrameView(std::shared_ptr<MLMultiArray> encoderOutput,
                                   std::int64_t validLength)
    : array(std::move(encoderOutput)) {
    // The array is dereferenced before any check, so the caller must pass a non-null pointer.
    const auto& shape = array->shape();
    if (shape.size() != 3)
        throw ASRError::processingFailed("Invalid encoder output shape: " +
                                         MLMultiArray::describe(shape));
    if (shape[0] != 1)
        throw ASRError::processingFailed("Unsupported batch dimension: " +
                                         std::to_string(shape[0]));
    constexpr std::int64_t hidden = ASRConstants::encoderHiddenSize;
    // Axis 1 is tried first, so an output of exactly 1024 frames, shaped [1, 1024, 1024], is read
    // as hidden before time.
    if (shape[1] == hidden) {
        hiddenAxis = 1;
        timeAxis = 2;
    } else if (shape[2] == hidden) {
        hiddenAxis = 2;
        timeAxis = 1;
    } else {
        throw ASRError::processingFailed("Encoder hidden size mismatch: " +
                                         MLMultiArray::describe(shape));
    }
    const auto& strides = array->strides();
    timeStride = strides[static_cast<std::size_t>(timeAxis)];
    hiddenStride = strides[static_cast<std::size_t>(hiddenAxis)];
    // Frames past the valid length are padding to the view: 188 time steps with a valid length of
    // 150 give 150 frames. A zero or negative valid length ends in the error below.
    count = std::min(shape[static_cast<std::size_t>(timeAxis)], validLength);
    if (count < 1) throw ASRError::processingFailed("Encoder output has no frames");
    if (array->dataType() != MLMultiArrayDataType::float32)
        throw ASRError::processingFailed("Unsupported encoder output type: " +
                                         std::string(dataTypeName(array->dataType())));
    // The model layer's arrays never have negative strides; refuse them rather than read
    // outside the array.
    if (timeStride < 0 || hiddenStride < 0)
        throw ASRError::processingFailed("Unsupported encoder output strides: " +
                                         MLMultiArray::describe(strides));
    timeBaseOffset = 0;
    basePointer = array->data<float>();
    hiddenSize = hidden;
}

void EncoderFrameView::copyFrame(std::int64_t index, float* destination,
                                 std::int64_t destinationStride) const {
    if (index < 0 || index >= count)
        throw ASRError::processingFailed("Encoder frame index out of range: " +
                                         std::to_string(index));
    // In a packed [1, 1024, 188] array the time stride is 1 and the hidden stride 188, so frame 3
    // starts at element 3 and its values lie 188 apart. In a packed [1, 188, 1024] array it starts
    // at element 3072 and is contiguous.
    const float* source = basePointer + index * timeStride + timeBaseOffset;
    if (hiddenStride == 0) throw ASRError::processingFailed("Invalid hidden stride: 0");
    constexpr auto int32Max = std::numeric_limits<std::int32_t>::max();
    if (hiddenSize > int32Max)
        throw ASRError::processingFailed("Hidden size exceeds supported range");
    if (hiddenStride > int32Max)
        throw ASRError::processingFailed("Hidden stride exceeds supported range");
    if (destinationStride > int32Max || destinationStride < -int32Max)
        throw ASRError::processingFailed("Destination stride exceeds supported range");
    stridedCopy(hiddenSize, source, hiddenStride, destination, destinationStride);
}

}  // namespace sonaro
