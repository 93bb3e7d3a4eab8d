/*
 * Decodes one window of encoder frames greedily into tokens, timestamps and confidences. decode
 * works out the usable frame range and drives one DecodeCall: primeContext must come first because
 * it fills the working state, walkFrames then moves through the frames, flushLastFrames follows on
 * the last window, and handOver writes the context back. The joint network is asked per frame,
 * while the prediction network advances only when it is primed, when a token is emitted or when no
 * cached output exists. Both networks share one options object, whose output backings are set anew
 * before each prediction.
 */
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

// Confidence is already clamped to 0..1, and duration is in frames, not the bin index the model
// returns.
struct JointAnswer {
    std::int64_t token;
    float confidence;
    std::int64_t duration;
};

// A whole number read from a one-element output; anything that is not one is malformed.
std::int64_t integerValue(const MLMultiArray& array, const char* name) {
    // The value passes through a double. The 9.0e15 limit lies just under 2^53, below which a
    // double holds whole numbers exactly, so the cast neither rounds nor overflows. NaN and
    // infinity are refused first.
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
    // Must stay below the two step arrays: members are initialised in declaration order, and this
    // one copies their pointers.
    ReusableJointInput jointInput{encoderStep, decoderStep};
    std::shared_ptr<MLFeatureValue> targetsValue = MLFeatureValue::make(targets);
    std::shared_ptr<MLFeatureValue> targetLengthValue = MLFeatureValue::make(targetLength);

    // Each decoder step gets exactly one label, so the length is set once here and not touched
    // again.
    CallBuffers() { targetLength->setValue(0, 1); }
};

// Where decoding of this window starts: after the previous window's time jump, or at the
// adjustment for a window without one.
std::int64_t startFrameOf(const TdtDecoderState& state, std::int64_t frameAdjustment) {
    // A jump of 3 with adjustment 2 starts at frame 5, and a jump of -5 with adjustment 2 is
    // raised to 0. When both are zero the start is frame 25, not 0. A missing jump and a jump of 0
    // are thus different cases.
    if (!state.timeJump) return frameAdjustment;
    if (*state.timeJump == 0 && frameAdjustment == 0) return 25;
    return std::max<std::int64_t>(0, *state.timeJump + frameAdjustment);
}

// One decode call over a window: the models, the reused buffers, the caller's context
// (`state`) and the working copy whose LSTM arrays the decoder steps overwrite.
class DecodeCall {
public:
    // Most arguments are kept as references, so the decoder, view, models and state must outlive
    // this object. The last two initialisers read `buffers_`, which therefore has to be declared
    // before them.
    DecodeCall(TdtDecoderV3& decoder, const EncoderFrameView& view, const MLModel& decoderModel,
               const MLModel& jointModel, TdtDecoderState& state, std::int64_t effectiveLength,
               std::int64_t globalFrameOffset)
        : tdt_(decoder.config.tdtConfig),
          predictionOptions_(decoder.predictionOptions),
          view_(view),
          decoderModel_(decoderModel),
          jointModel_(jointModel),
          state_(state),
          blankId_(tdt_.blankId),
          effectiveLength_(effectiveLength),
          lastFrame_(effectiveLength - 1),
          globalFrameOffset_(globalFrameOffset),
          encoderStepStride_(buffers_.encoderStep->strides().at(1)),
          encoderStepData_(buffers_.encoderStep->data<float>()) {}

    void primeContext();
    std::int64_t walkFrames(std::int64_t startFrame);
    void flushLastFrames(std::int64_t next);
    TdtHypothesis handOver(std::int64_t next, bool isLastChunk);

private:
    std::shared_ptr<MLMultiArray> runDecoder(std::int64_t label, TdtDecoderState& working);
    JointAnswer askJoint(std::int64_t frame);
    // The cached decoder output, or a fresh step over `label`, prepared for the joint.
    void prepareDecoder(std::int64_t label);
    void emit(std::int64_t token, std::int64_t frame, float confidence);

    const TdtConfig& tdt_;
    // This is the decoder object's own options, changed before each prediction, so two decode
    // calls must not run on the same decoder at once.
    MLPredictionOptions& predictionOptions_;
    const EncoderFrameView& view_;
    const MLModel& decoderModel_;
    const MLModel& jointModel_;
    TdtDecoderState& state_;
    const std::int64_t blankId_;
    const std::int64_t effectiveLength_;
    const std::int64_t lastFrame_;
    const std::int64_t globalFrameOffset_;
    CallBuffers buffers_;
    const std::int64_t encoderStepStride_;
    float* const encoderStepData_;
    // Empty until primeContext assigns it; no decoder step may run on it before then.
    TdtDecoderState working_;
    std::optional<std::int64_t> workingLastToken_;
    TdtHypothesis hypothesis_;
};

// One prediction-network step; the new LSTM state is written over the old in place.
std::shared_ptr<MLMultiArray> DecodeCall::runDecoder(std::int64_t label,
                                                     TdtDecoderState& working) {
    // Overwrites the one shared label buffer.
    buffers_.targets->setValue(0, static_cast<double>(label));
    MLDictionaryFeatureProvider input({{"targets", buffers_.targetsValue},
                                       {"target_length", buffers_.targetLengthValue},
                                       {"h_in", MLFeatureValue::make(working.hiddenState)},
                                       {"c_in", MLFeatureValue::make(working.cellState)}});
    // The same arrays serve as input and output state, which avoids allocating new ones for each
    // step.
    predictionOptions_.outputBackings = {{"h_out", working.hiddenState},
                                         {"c_out", working.cellState}};
    auto prediction = decoderModel_.prediction(input, predictionOptions_);
    // Covers a model that returns arrays of its own instead of filling the backings: the state
    // then points at those.
    working.update(*prediction);
    return TdtDecoderV3::requireMultiArray(*prediction, "decoder", "Invalid decoder output");
}

// The joint network's answer for one frame and the prepared decoder step.
JointAnswer DecodeCall::askJoint(std::int64_t frame) {
    // Only the encoder half of the input is refreshed here; prepareDecoder must already have
    // filled the decoder half.
    view_.copyFrame(frame, encoderStepData_, encoderStepStride_);
    predictionOptions_.outputBackings = {{"token_id", buffers_.tokenId},
                                         {"token_prob", buffers_.tokenProb},
                                         {"duration", buffers_.duration}};
    auto prediction = jointModel_.prediction(buffers_.jointInput, predictionOptions_);
    auto tokenId = TdtDecoderV3::requireMultiArray(*prediction, "token_id",
                                                   "Joint decision output missing token_id");
    auto tokenProb = TdtDecoderV3::requireMultiArray(*prediction, "token_prob",
                                                     "Joint decision output missing token_prob");
    auto duration = TdtDecoderV3::requireMultiArray(*prediction, "duration",
                                                    "Joint decision output missing duration");
    // Checked before any value is read, so that element 0 exists in each output and is the only
    // one.
    if (tokenId->count() != 1 || tokenProb->count() != 1 || duration->count() != 1)
        throw ASRError::processingFailed("Joint decision returned unexpected tensor shapes");
    const std::int64_t token = integerValue(*tokenId, "token_id");
    const auto probability = static_cast<float>(tokenProb->value(0));
    const std::int64_t durationIndex = integerValue(*duration, "duration");
    // A non-finite probability counts as 0, since a single NaN would otherwise turn the summed
    // score into NaN. A value such as 1.02 becomes 1.
    const float confidence =
        std::isfinite(probability) ? std::clamp(probability, 0.0f, 1.0f) : 0.0f;
    return JointAnswer{token, confidence,
                       TdtDecoderV3::mapDurationBin(durationIndex, tdt_.durationBins)};
}

// The label matters only when no output is cached in `state_`, for example after the previous call
// ended on a boundary token. Such a fresh step also advances the LSTM state of `working_`.
void DecodeCall::prepareDecoder(std::int64_t label) {
    auto decoderOutput =
        state_.predictorOutput ? state_.predictorOutput : runDecoder(label, working_);
    prepareDecoderStep(*decoderOutput, *buffers_.decoderStep);
}

// Records a token and then feeds it to the prediction network, so the next prepareDecoder sees an
// output that includes it. With a global offset of 100, a token at frame 7 gets timestamp 107. The
// score is the plain sum of confidences.
void DecodeCall::emit(std::int64_t token, std::int64_t frame, float confidence) {
    hypothesis_.ySequence.push_back(token);
    hypothesis_.timestamps.push_back(globalFrameOffset_ + frame);
    hypothesis_.tokenConfidences.push_back(confidence);
    hypothesis_.score += confidence;
    workingLastToken_ = token;
    state_.predictorOutput = runDecoder(token, working_);
}

// A context without a token or decoder output is zeroed in place and primed with the blank
// label; the working copy starts from the context.
void DecodeCall::primeContext() {
    // Either a last token or a cached output is enough to continue from the earlier context; only
    // when both are missing does decoding start afresh.
    if (!state_.lastToken && !state_.predictorOutput) {
        const auto zero = TdtDecoderState::make();
        TdtDecoderState::copyElements(*zero.hiddenState, *state_.hiddenState);
        TdtDecoderState::copyElements(*zero.cellState, *state_.cellState);
        // Runs on the context before it is copied, so the working copy picks up the primed arrays,
        // including any that the model returned itself. The primed output stays in `state_`, where
        // prepareDecoder looks for it.
        state_.predictorOutput = runDecoder(blankId_, state_);
        working_ = state_;
        working_.predictorOutput.reset();
    } else {
        working_ = state_;
    }
    workingLastToken_ = state_.lastToken;
}

// The greedy walk from `startFrame`: blanks skip ahead by their duration, tokens are emitted
// (a frame emits at most maxSymbolsPerStep). Returns the frame where the next window resumes.
std::int64_t DecodeCall::walkFrames(std::int64_t startFrame) {
    // `t` and `next` may run past the window, but the frame given to the joint is held at the last
    // usable one.
    std::int64_t activeFrame = std::min(startFrame, lastFrame_);
    std::int64_t t = startFrame;
    std::int64_t emittedCount = 0, previousEmissionFrame = -1, emissionsAtFrame = 0;
    // Bounds the walk even if frames stop advancing. With 150 tokens per chunk, 10 per frame and
    // 40 frames left, the limit is 400.
    const std::int64_t tokenLimit = std::max(
        tdt_.maxTokensPerChunk, tdt_.maxTokensPerFrame * (effectiveLength_ - startFrame));
    std::int64_t next = t;
    while (t < effectiveLength_) {
        Task::checkCancellation();
        prepareDecoder(workingLastToken_.value_or(blankId_));

        auto answer = askJoint(activeFrame);
        // A blank of duration 0 would ask about the same frame forever, so it moves on by one. A
        // token of duration 0 may stay on its frame once: the first at frame 10 leaves `next` at
        // 10, the second there makes it 11.
        if (answer.duration == 0 && (answer.token == blankId_ || t == previousEmissionFrame))
            answer.duration = 1;
        next = t + answer.duration;
        activeFrame = std::min(next, lastFrame_);

        // Blanks leave the prediction network untouched, so the prepared decoder step stays valid
        // and only the encoder frame changes. A blank at frame 10 with duration 3 leads straight
        // to frame 13. Having moved past the last emission frame, this loop needs the duration
        // correction for blanks only.
        while (answer.token == blankId_ && next < effectiveLength_) {
            t = next;
            Task::checkCancellation();
            answer = askJoint(activeFrame);
            if (answer.token == blankId_ && answer.duration == 0) answer.duration = 1;
            next = t + answer.duration;
            activeFrame = std::min(next, lastFrame_);
        }
        // Reached by a blank or a token whose span touches the end. With 100 usable frames, a
        // token at frame 98 with duration 2 gives 100 and is not emitted here. Past this point the
        // answer is certainly a token, since the loop above leaves a blank only at the end.
        if (next >= effectiveLength_) {
            t = next;
            break;
        }

        // With a limit of 400, the 401st token ends the walk without being emitted.
        if (++emittedCount > tokenLimit) break;
        emit(answer.token, t, answer.confidence);

        bool forceAdvance = false;
        // Counts tokens on one frame; -1 means no frame is being counted, as frame numbers start
        // at 0.
        if (t == previousEmissionFrame) {
            forceAdvance = ++emissionsAtFrame >= tdt_.maxSymbolsPerStep;
        } else if (tdt_.maxSymbolsPerStep <= 1) {
            forceAdvance = true;
        } else {
            emissionsAtFrame = 1;
            previousEmissionFrame = t;
        }
        // Pushes the walk off a frame that has used up its symbols. With maxSymbolsPerStep 1, a
        // token at frame 10 with duration 0 leaves `next` at 10, and this makes it 11. The result
        // is capped at the last frame, and the count starts over.
        if (forceAdvance) {
            next = std::min(next + 1, lastFrame_);
            activeFrame = next;
            previousEmissionFrame = -1;
            emissionsAtFrame = 0;
        }
        t = next;
    }
    // May lie beyond the window: 102 with 100 usable frames means the next window has 2 frames
    // already covered.
    return next;
}

// The last window asks the joint again over its final frames for tokens the walk skipped.
void DecodeCall::flushLastFrames(std::int64_t next) {
    std::int64_t label = workingLastToken_.value_or(blankId_);
    std::int64_t consecutiveBlanks = 0;
    std::int64_t ft = next;
    const std::int64_t lastViewFrame = view_.count - 1;
    // Two limits end the loop: maxSymbolsPerStep rounds in total, or consecutiveBlankLimit blanks
    // in a row, a count that each token resets.
    for (std::int64_t i = 0;
         i < tdt_.maxSymbolsPerStep && consecutiveBlanks < tdt_.consecutiveBlankLimit; ++i) {
        Task::checkCancellation();
        prepareDecoder(label);
        // Rounds rotate through the running frame, the last usable frame and the one before it.
        // With 100 usable frames, 120 in the view and `next` at 101, the first three rounds ask
        // frames 101, 99 and 98. The view may also be shorter than the usable length, and
        // copyFrame throws outside it, so each candidate is capped.
        const std::int64_t candidates[3] = {
            std::min(lastViewFrame, ft), std::min(lastViewFrame, lastFrame_),
            std::min(lastViewFrame, std::max<std::int64_t>(effectiveLength_ - 2, 0))};
        auto answer = askJoint(candidates[i % 3]);
        if (answer.token != blankId_) {
            // The timestamp follows the running frame, capped at the last usable one, whichever
            // candidate was asked: 101 is recorded as 99.
            emit(answer.token, std::min(ft, lastFrame_), answer.confidence);
            consecutiveBlanks = 0;
            label = answer.token;
        } else {
            ++consecutiveBlanks;
        }
        if (answer.duration <= 0) answer.duration = 1;
        ft = std::min(ft + answer.duration, effectiveLength_);
    }
}

// Hands the context to the next call and returns what this one found.
TdtHypothesis DecodeCall::handOver(std::int64_t next, bool isLastChunk) {
    // The pointers are handed back because a prediction may have replaced the arrays in
    // `working_`.
    state_.hiddenState = working_.hiddenState;
    state_.cellState = working_.cellState;
    state_.predictorOutput = working_.predictorOutput;
    state_.lastToken = workingLastToken_;
    // Without a cached output, the next call runs the decoder again over this boundary token.
    if (workingLastToken_ && TdtDecoderV3::isBoundaryToken(*workingLastToken_))
        state_.predictorOutput.reset();
    // Ending at frame 102 of 100 stores 2, and stopping early at 60 stores -40. After the last
    // window nothing is stored, so the next call starts at its own adjustment.
    if (isLastChunk)
        state_.timeJump.reset();
    else
        state_.timeJump = next - effectiveLength_;

    hypothesis_.lastToken = workingLastToken_;
    hypothesis_.decState = working_;
    // The hypothesis is moved out, so this must be the final call on the object.
    return std::move(hypothesis_);
}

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
    // Returned when there is nothing to decode. The caller's state, including its time jump, is
    // then left as it was.
    TdtHypothesis empty;
    empty.decState = state;
    if (encoderFrameCount < 2) return empty;

    const EncoderFrameView view(encoderOutput, encoderFrameCount);
    const std::int64_t startFrame = startFrameOf(state, frameAdjustment);
    // The shorter count wins: 126 encoder frames but 100 audio frames leave 100 to decode.
    const std::int64_t effectiveLength = std::min(encoderFrameCount, audioFrameCount);
    // Also guarantees that walkFrames begins inside the window.
    if (startFrame >= effectiveLength) return empty;

    DecodeCall call(*this, view, decoderModel, jointModel, state, effectiveLength,
                    globalFrameOffset);
    call.primeContext();
    const std::int64_t next = call.walkFrames(startFrame);
    if (isLastChunk && config.tdtConfig.maxSymbolsPerStep > 0) call.flushLastFrames(next);
    return call.handOver(next, isLastChunk);
}

}  // namespace sonaro
