/*
 * Greedy transducer decoding over encoder frames, with state carried between calls so that a
 * stream can be fed in pieces. For each frame decodeStep runs the decoder model on the last token
 * and recurrent state, joins its output with the frame, and acts on the token the joint returns: a
 * blank moves to the next frame, eouId ends the call, and any other token is recorded before the
 * same frame is tried again. Call reset before an unrelated stream, or its first token will follow
 * from the old one.
 */
#include "Sonaro/ASR/Streaming/RnntDecoder.h"

#include <string>
#include <utility>

#include "Sonaro/ASR/ASRError.h"

namespace sonaro {

namespace {

// Turns a missing, wrongly typed or null output into an error that names it, so callers get a
// non-null array.
std::shared_ptr<MLMultiArray> outputArray(const MLFeatureProvider& output,
                                          const std::string& name) {
    auto value = output.featureValue(name);
    if (!value || value->type() != MLFeatureType::multiArray || !value->multiArrayValue())
        throw ASRError::processingFailed("Model output '" + name +
                                         "' is missing or not a multi-array");
    return value->multiArrayValue();
}

void requireFloat32(const MLMultiArray& a, const std::string& name) {
    if (a.dataType() != MLMultiArrayDataType::float32)
        throw ASRError::processingFailed("'" + name + "' must hold 32-bit floats");
}

}  // namespace

RnntDecoder::RnntDecoder(std::shared_ptr<MLModel> decoderModel, std::shared_ptr<MLModel> jointModel)
    : decoderModel_(std::move(decoderModel)), jointModel_(std::move(jointModel)) {
    // Both arrays must exist before reset, which fills them and makes them the current state.
    ownH_ = MLMultiArray::make({layers, 1, hiddenSize}, MLMultiArrayDataType::float32);
    ownC_ = MLMultiArray::make({layers, 1, hiddenSize}, MLMultiArrayDataType::float32);
    reset();
}

void RnntDecoder::reset() {
    // The adopted output arrays may be shared with the model's last result; write our own.
    ownH_->fill(0.0);
    ownC_->fill(0.0);
    hState_ = ownH_;
    cState_ = ownC_;
    // Blank serves as the previous token at the start, when nothing has been emitted.
    lastToken_ = blankId;
}

RnntDecoder::DecodeResult RnntDecoder::decodeStep(const MLMultiArray& encoderOutput,
                                                  std::int64_t startFrame, std::int64_t frameLimit,
                                                  bool ignoreFrameLimit) {
    DecodeResult result;
    const auto& shape = encoderOutput.shape();
    if (shape.size() != 3) throw ASRError::processingFailed("Encoder output must be [1, D, T]");
    requireFloat32(encoderOutput, "encoded_output");
    const std::int64_t width = shape[1];
    const std::int64_t frames = shape[2];
    // With 10 frames, startFrame 2 and frameLimit 6, frames 2 to 5 are decoded; ignoring the limit
    // takes 2 to 9. A negative start counts as 0, and an empty range returns no tokens and leaves
    // the state untouched.
    const std::int64_t end = ignoreFrameLimit ? frames : std::min(frames, frameLimit);
    if (startFrame < 0) startFrame = 0;
    if (startFrame >= end) return result;

    for (std::int64_t t = startFrame; t < end; ++t) {
        // The frame is copied out as [1, D, 1] once, and each attempt on it uses the same copy.
        auto encoderStep = MLMultiArray::make({1, width, 1}, MLMultiArrayDataType::float32);
        float* step = encoderStep->data<float>();
        for (std::int64_t i = 0; i < width; ++i)
            step[i] = static_cast<float>(encoderOutput.value({0, i, t}));

        // The bound covers a frame for which the joint keeps returning tokens and no blank; after
        // maxSymbolsPerStep of them decoding moves on.
        for (int attempt = 0; attempt < maxSymbolsPerStep; ++attempt) {
            auto targets = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
            targets->setValue(0, lastToken_);
            auto targetLength = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
            targetLength->setValue(0, 1);
            auto decoderOut = decoderModel_->prediction(
                *MLDictionaryFeatureProvider::withArrays({{"targets", targets},
                                                          {"target_length", targetLength},
                                                          {"h_in", hState_},
                                                          {"c_in", cState_}}));
            auto decoded = outputArray(*decoderOut, "decoder");
            requireFloat32(*decoded, "decoder");
            const auto& ds = decoded->shape();
            if (ds.size() == 3 && ds[2] > 1) {
                // Several prediction steps: the joint takes the last one.
                auto last = MLMultiArray::make({1, ds[1], 1}, MLMultiArrayDataType::float32);
                float* dst = last->data<float>();
                for (std::int64_t i = 0; i < ds[1]; ++i)
                    dst[i] = static_cast<float>(decoded->value({0, i, ds[2] - 1}));
                decoded = std::move(last);
            }
            auto jointOut = jointModel_->prediction(*MLDictionaryFeatureProvider::withArrays(
                {{"encoder_step", encoderStep}, {"decoder_step", decoded}}));
            // The joint gives a token id rather than scores, so no maximum is searched for here.
            const auto token =
                static_cast<std::int64_t>(outputArray(*jointOut, "token_id")->value(0));
            // Returned before the new state is taken over, so the end mark is neither listed nor
            // fed back, and later frames of this call are not decoded.
            if (token == eouId) {
                result.eouDetected = true;
                return result;
            }
            // A blank leaves lastToken_ and the state alone, so the next frame starts from the
            // same decoder input.
            if (token == blankId) break;
            auto h = outputArray(*decoderOut, "h_out");
            auto c = outputArray(*decoderOut, "c_out");
            // Both arrays are checked before anything is stored, so a bad one cannot leave the
            // token and the state out of step.
            requireFloat32(*h, "h_out");
            requireFloat32(*c, "c_out");
            result.tokenIds.push_back(token);
            lastToken_ = static_cast<std::int32_t>(token);
            hState_ = std::move(h);
            cState_ = std::move(c);
        }
    }
    return result;
}

}  // namespace sonaro
