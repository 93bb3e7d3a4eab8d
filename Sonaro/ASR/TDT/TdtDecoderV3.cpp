#include "Sonaro/ASR/TDT/TdtDecoderV3.h"

#include <algorithm>
#include <cmath>

#include "Sonaro/ASR/ASRError.h"
#include "Sonaro/ASR/TDT/EncoderFrameView.h"
#include "Sonaro/ASR/TDT/ReusableJointInput.h"
#include "Sonaro/Shared/ASRConstants.h"
#include "Sonaro/Shared/ML/ANEOptimizer.h"
#include "runtime/Task.h"

namespace sonaro {

namespace {

using velto::rt::Task;

struct JointAnswer {
    std::int64_t token;
    float confidence;
    std::int64_t duration;
};

// A whole number read from a one-element output; anything that is not one is malformed.
std::int64_t integerValue(const MLMultiArray& array, const char* name) {
    const double v = array.value(0);
    if (!std::isfinite(v) || std::fabs(v) > 9.0e15 || v != std::floor(v))
        throw ASRError::processingFailed(std::string("Joint decision returned an invalid ") + name);
    return static_cast<std::int64_t>(v);
}

// The buffers of one call, reused by every model call.
struct CallBuffers {
    std::shared_ptr<MLMultiArray> targets = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
    std::shared_ptr<MLMultiArray> targetLength =
        MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    std::shared_ptr<MLMultiArray> encoderStep = ANEOptimizer::createANEAlignedArray(
        {1, ASRConstants::encoderHiddenSize, 1}, MLMultiArrayDataType::float32);
    std::shared_ptr<MLMultiArray> decoderStep = ANEOptimizer::createANEAlignedArray(
        {1, ASRConstants::decoderHiddenSize, 1}, MLMultiArrayDataType::float32);
    std::shared_ptr<MLMultiArray> tokenId =
        MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::int32);
    std::shared_ptr<MLMultiArray> tokenProb =
        MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::float32);
    std::shared_ptr<MLMultiArray> duration =
        MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::int32);
    ReusableJointInput jointInput{encoderStep, decoderStep};
    std::shared_ptr<MLFeatureValue> targetsValue = MLFeatureValue::make(targets);
    std::shared_ptr<MLFeatureValue> targetLengthValue = MLFeatureValue::make(targetLength);

    CallBuffers() { targetLength->setValue(0, 1); }
};

}  // namespace

std::int64_t TdtDecoderV3::mapDurationBin(std::int64_t index,
                                          const std::vector<std::int64_t>& bins) {
    if (index < 0 || index >= static_cast<std::int64_t>(bins.size()))
        throw ASRError::processingFailed("Duration bin index out of range: " +
                                         std::to_string(index));
    return bins[static_cast<std::size_t>(index)];
}

std::shared_ptr<MLMultiArray> TdtDecoderV3::requireMultiArray(const MLFeatureProvider& prediction,
                                                              const std::string& name,
                                                              const std::string& message) {
    auto value = prediction.featureValue(name);
    if (!value || value->type() != MLFeatureType::multiArray || !value->multiArrayValue())
        throw ASRError::processingFailed(message);
    return value->multiArrayValue();
}

TdtHypothesis TdtDecoderV3::decode(const std::shared_ptr<MLMultiArray>& encoderOutput,
                                   std::int64_t encoderFrameCount, std::int64_t audioFrameCount,
                                   const MLModel& decoderModel, const MLModel& jointModel,
                                   TdtDecoderState& state, std::int64_t frameAdjustment,
                                   bool isLastChunk, std::int64_t globalFrameOffset) {
    const auto& tdt = config.tdtConfig;
    const std::int64_t blankId = tdt.blankId;

    TdtHypothesis empty;
    empty.decState = state;
    if (encoderFrameCount < 2) return empty;

    const EncoderFrameView view(encoderOutput, encoderFrameCount);
    std::int64_t startFrame;
    if (!state.timeJump)
        startFrame = frameAdjustment;
    else if (*state.timeJump == 0 && frameAdjustment == 0)
        startFrame = 25;
    else
        startFrame = std::max<std::int64_t>(0, *state.timeJump + frameAdjustment);

    const std::int64_t effectiveLength = std::min(encoderFrameCount, audioFrameCount);
    const std::int64_t lastFrame = effectiveLength - 1;
    std::int64_t activeFrame = std::min(startFrame, lastFrame);
    std::int64_t t = startFrame;
    if (startFrame >= effectiveLength) return empty;

    CallBuffers buffers;
    const std::int64_t encoderStepStride = buffers.encoderStep->strides().at(1);
    float* const encoderStepData = buffers.encoderStep->data<float>();

    // D: one prediction-network step; the new LSTM state is written over the old in place.
    auto runDecoder = [&](std::int64_t label, TdtDecoderState& working) {
        buffers.targets->setValue(0, static_cast<double>(label));
        MLDictionaryFeatureProvider input({{"targets", buffers.targetsValue},
                                           {"target_length", buffers.targetLengthValue},
                                           {"h_in", MLFeatureValue::make(working.hiddenState)},
                                           {"c_in", MLFeatureValue::make(working.cellState)}});
        predictionOptions.outputBackings = {{"h_out", working.hiddenState},
                                            {"c_out", working.cellState}};
        auto prediction = decoderModel.prediction(input, predictionOptions);
        working.update(*prediction);
        return requireMultiArray(*prediction, "decoder", "Invalid decoder output");
    };

    // E: the joint network's answer for one frame and the prepared decoder step.
    auto askJoint = [&](std::int64_t frame) {
        view.copyFrame(frame, encoderStepData, encoderStepStride);
        predictionOptions.outputBackings = {{"token_id", buffers.tokenId},
                                            {"token_prob", buffers.tokenProb},
                                            {"duration", buffers.duration}};
        auto prediction = jointModel.prediction(buffers.jointInput, predictionOptions);
        auto tokenId =
            requireMultiArray(*prediction, "token_id", "Joint decision output missing token_id");
        auto tokenProb = requireMultiArray(*prediction, "token_prob",
                                           "Joint decision output missing token_prob");
        auto duration =
            requireMultiArray(*prediction, "duration", "Joint decision output missing duration");
        if (tokenId->count() != 1 || tokenProb->count() != 1 || duration->count() != 1)
            throw ASRError::processingFailed("Joint decision returned unexpected tensor shapes");
        const std::int64_t token = integerValue(*tokenId, "token_id");
        const auto probability = static_cast<float>(tokenProb->value(0));
        const std::int64_t durationIndex = integerValue(*duration, "duration");
        const float confidence =
            std::isfinite(probability) ? std::clamp(probability, 0.0f, 1.0f) : 0.0f;
        return JointAnswer{token, confidence, mapDurationBin(durationIndex, tdt.durationBins)};
    };

    // B: a state without context is zeroed in place and primed with the blank label.
    TdtDecoderState working;
    if (!state.lastToken && !state.predictorOutput) {
        const auto zero = TdtDecoderState::make();
        TdtDecoderState::copyElements(*zero.hiddenState, *state.hiddenState);
        TdtDecoderState::copyElements(*zero.cellState, *state.cellState);
        state.predictorOutput = runDecoder(blankId, state);
        working = state;
        working.predictorOutput.reset();
    } else {
        working = state;
    }

    // C.
    std::optional<std::int64_t> workingLastToken = state.lastToken;
    std::int64_t emittedCount = 0, previousEmissionFrame = -1, emissionsAtFrame = 0;
    const std::int64_t tokenLimit =
        std::max(tdt.maxTokensPerChunk, tdt.maxTokensPerFrame * (effectiveLength - startFrame));
    std::int64_t next = t;
    TdtHypothesis hypothesis;

    auto emit = [&](std::int64_t token, std::int64_t frame, float confidence) {
        hypothesis.ySequence.push_back(token);
        hypothesis.timestamps.push_back(globalFrameOffset + frame);
        hypothesis.tokenConfidences.push_back(confidence);
        hypothesis.score += confidence;
        workingLastToken = token;
        state.predictorOutput = runDecoder(token, working);
    };

    // F: main loop.
    while (t < effectiveLength) {
        Task::checkCancellation();
        const std::int64_t label = workingLastToken.value_or(blankId);
        auto decoderOutput =
            state.predictorOutput ? state.predictorOutput : runDecoder(label, working);
        prepareDecoderStep(*decoderOutput, *buffers.decoderStep);

        auto answer = askJoint(activeFrame);
        if (answer.duration == 0 && (answer.token == blankId || t == previousEmissionFrame))
            answer.duration = 1;
        next = t + answer.duration;
        activeFrame = std::min(next, lastFrame);

        while (answer.token == blankId && next < effectiveLength) {
            t = next;
            Task::checkCancellation();
            answer = askJoint(activeFrame);
            if (answer.token == blankId && answer.duration == 0) answer.duration = 1;
            next = t + answer.duration;
            activeFrame = std::min(next, lastFrame);
        }
        if (next >= effectiveLength) {
            t = next;
            break;
        }

        if (++emittedCount > tokenLimit) break;
        emit(answer.token, t, answer.confidence);

        bool forceAdvance = false;
        if (t == previousEmissionFrame) {
            forceAdvance = ++emissionsAtFrame >= tdt.maxSymbolsPerStep;
        } else if (tdt.maxSymbolsPerStep <= 1) {
            forceAdvance = true;
        } else {
            emissionsAtFrame = 1;
            previousEmissionFrame = t;
        }
        if (forceAdvance) {
            next = std::min(next + 1, lastFrame);
            activeFrame = next;
            previousEmissionFrame = -1;
            emissionsAtFrame = 0;
        }
        t = next;
    }

    // G: last-chunk flush over the final frames.
    if (isLastChunk && tdt.maxSymbolsPerStep > 0) {
        std::int64_t label = workingLastToken.value_or(blankId);
        std::int64_t consecutiveBlanks = 0;
        std::int64_t ft = next;
        const std::int64_t lastViewFrame = view.count - 1;
        for (std::int64_t i = 0;
             i < tdt.maxSymbolsPerStep && consecutiveBlanks < tdt.consecutiveBlankLimit; ++i) {
            Task::checkCancellation();
            auto decoderOutput =
                state.predictorOutput ? state.predictorOutput : runDecoder(label, working);
            prepareDecoderStep(*decoderOutput, *buffers.decoderStep);
            const std::int64_t candidates[3] = {
                std::min(lastViewFrame, ft), std::min(lastViewFrame, lastFrame),
                std::min(lastViewFrame, std::max<std::int64_t>(effectiveLength - 2, 0))};
            auto answer = askJoint(candidates[i % 3]);
            if (answer.token != blankId) {
                emit(answer.token, std::min(ft, lastFrame), answer.confidence);
                consecutiveBlanks = 0;
                label = answer.token;
            } else {
                ++consecutiveBlanks;
            }
            if (answer.duration <= 0) answer.duration = 1;
            ft = std::min(ft + answer.duration, effectiveLength);
        }
    }

    // H: hand the context to the next call.
    state.hiddenState = working.hiddenState;
    state.cellState = working.cellState;
    state.predictorOutput = working.predictorOutput;
    state.lastToken = workingLastToken;
    if (workingLastToken && isBoundaryToken(*workingLastToken)) state.predictorOutput.reset();
    if (isLastChunk)
        state.timeJump.reset();
    else
        state.timeJump = next - effectiveLength;

    hypothesis.lastToken = workingLastToken;
    hypothesis.decState = working;
    return hypothesis;
}

}  // namespace sonaro
