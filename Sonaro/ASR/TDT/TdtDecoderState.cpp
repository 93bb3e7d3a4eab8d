/*
 * Creates, clears and advances the LSTM state carried between decoder steps. Writes go into the
 * existing arrays where possible, which copies of the state share; update instead swaps in
 * whatever arrays the prediction returned.
 */
#include "Sonaro/ASR/TDT/TdtDecoderState.h"

#include <algorithm>

#include "Sonaro/Shared/ASRConstants.h"
#include "Sonaro/Shared/ML/ANEOptimizer.h"

namespace sonaro {

TdtDecoderState TdtDecoderState::make() {
    const Shape shape{layers, 1, ASRConstants::decoderHiddenSize};
    TdtDecoderState state;
    state.hiddenState = ANEOptimizer::createANEAlignedArray(shape, MLMultiArrayDataType::float32);
    state.cellState = ANEOptimizer::createANEAlignedArray(shape, MLMultiArrayDataType::float32);
    state.hiddenState->fill(0);
    state.cellState->fill(0);
    return state;
}

void TdtDecoderState::reset() {
    hiddenState->fill(0);
    cellState->fill(0);
    lastToken.reset();
    predictorOutput.reset();
    timeJump.reset();
}

// Only the pointer is replaced, so if the prediction returns a new array, other copies of this
// state keep the old one.
void TdtDecoderState::update(const MLFeatureProvider& prediction) {
    auto take = [&](const char* name, std::shared_ptr<MLMultiArray>& field) {
        auto value = prediction.featureValue(name);
        if (value && value->type() == MLFeatureType::multiArray && value->multiArrayValue())
            field = value->multiArrayValue();
    };
    take("h_out", hiddenState);
    take("c_out", cellState);
}

void TdtDecoderState::copyElements(const MLMultiArray& source, MLMultiArray& destination) {
    if (&source == &destination) return;
    // The block copy needs plain packed floats and enough source elements; other cases go value by
    // value, with the destination's count deciding how many are copied.
    if (source.dataType() == MLMultiArrayDataType::float32 &&
        destination.dataType() == MLMultiArrayDataType::float32 && source.isContiguous() &&
        destination.isContiguous() && source.count() >= destination.count()) {
        std::copy_n(source.data<float>(), destination.count(), destination.data<float>());
        return;
    }
    for (std::int64_t i = 0; i < destination.count(); ++i) destination.setValue(i, source.value(i));
}

}  // namespace sonaro
