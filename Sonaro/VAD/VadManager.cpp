/*
 * Scores audio for speech with a VAD model, chunk by chunk, and turns the scores into speech
 * segments or start and end events. Recordings pass through processLocked, which cuts them into
 * chunks and hands the model state from one chunk to the next; streaming callers carry that state
 * between calls themselves. Both paths meet in processChunkLocked and then runModel. mutex_ guards
 * the model and the input buffers: the scoring entry points take it, while runModel and the
 * helpers ending in Locked expect it to be held. A model must be loaded or set before a chunk can
 * be scored.
 */
#include "Sonaro/VAD/VadManager.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "Sonaro/Shared/ApplicationSupport.h"
#include "Sonaro/Shared/ConfigChecks.h"
#include "Sonaro/Shared/Download/ModelNames.h"
#include "runtime/Task.h"
#include "runtime/Text.h"

namespace sonaro {

namespace fs = std::filesystem;
namespace rt = velto::rt;

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so changes to the system time do not distort the measured durations.
double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The output under `name`, or else the first (in listed order) whose lower-case name contains
// it; null when that output holds no array.
std::shared_ptr<MLMultiArray> findOutput(const MLFeatureProvider& outputs,
                                         const std::string& name) {
    // An output under the exact name that holds no array does not end the lookup; the search by
    // lower-case name follows.
    if (auto value = outputs.featureValue(name); value && value->multiArrayValue())
        return value->multiArrayValue();
    const auto wanted = velto::rt::text::asciiLowercased(name);
    for (const auto& candidate : outputs.featureNames()) {
        if (velto::rt::text::asciiLowercased(candidate).find(wanted) == std::string::npos) continue;
        auto value = outputs.featureValue(candidate);
        // The first name that contains the wanted text decides, even if its output has no array;
        // later candidates are not tried.
        return value ? value->multiArrayValue() : nullptr;
    }
    return nullptr;
}

// An array with fewer than count values is returned at its own length, not padded.
std::vector<float> leadingValues(const MLMultiArray& array, std::size_t count) {
    auto values = array.toFloatVector();
    if (values.size() > count) values.resize(count);
    return values;
}

// Writes at most limit values from offset on. A shorter vector leaves the remaining elements as
// they were, which is why runModel resets its buffers first.
void copyInto(MLMultiArray& array, const std::vector<float>& values, std::int64_t offset,
              std::int64_t limit) {
    const auto n = std::min<std::int64_t>(static_cast<std::int64_t>(values.size()), limit);
    if (n > 0) writeElements(array, offset, values.data(), n);
}

// Turns a validation message into an exception, so the public methods can reject a bad
// configuration before they take the lock or run the model.
void checkConfiguration(const VadSegmentationConfig& config) {
    if (auto message = config.validate()) throw std::invalid_argument(*message);
}

}  // namespace

std::optional<std::string> VadConfig::validate() const {
    return configcheck::between("defaultThreshold", defaultThreshold, 0.0f, 1.0f);
}

// Shared first step of the other constructors: sets up the members but loads no model. The unnamed
// int only tells this overload apart from them.
VadManager::VadManager(VadConfig config, int)
    : logger_("VadManager"), config_(config), audioConverter_(std::nullopt, false) {}

VadManager::VadManager(VadConfig config, const DownloadUtils::ProgressHandler& progressHandler)
    : VadManager(config, 0) {
    loadAndReport(std::nullopt, progressHandler);
}

VadManager::VadManager(VadConfig config, const fs::path& modelDirectory,
                       const DownloadUtils::ProgressHandler& progressHandler)
    : VadManager(config, 0) {
    loadAndReport(modelDirectory, progressHandler);
}

// Loads nothing. With a null model the object is still built, but isAvailable returns false and
// scoring a chunk throws notInitialized.
VadManager::VadManager(VadConfig config, std::shared_ptr<MLModel> vadModel)
    : VadManager(config, 0) {
    vadModel_ = std::move(vadModel);
    logger_.info("VAD initialized with provided model");
}

// Load errors pass through to the constructor that called this, so no object comes into being
// without its model.
void VadManager::loadAndReport(const std::optional<fs::path>& baseDirectory,
                               const DownloadUtils::ProgressHandler& progressHandler) {
    const auto start = Clock::now();
    loadModel(baseDirectory, progressHandler);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f", secondsSince(start));
    logger_.info(std::string("VAD system initialized in ") + seconds + "s");
}

std::shared_ptr<MLModel> VadManager::vadModel() const {
    std::lock_guard lock(mutex_);
    return vadModel_;
}

// Waits for a running scoring call to finish, because those hold the same mutex; the new model
// serves the calls after it.
void VadManager::setVadModel(std::shared_ptr<MLModel> model) {
    std::lock_guard lock(mutex_);
    vadModel_ = std::move(model);
}

bool VadManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return vadModel_ != nullptr;
}

VadConfig VadManager::config() const {
    return config_;
}

// Falls back to the system's temporary folder when there is no application support folder.
fs::path VadManager::defaultModelsDirectory() {
    auto support = userApplicationSupportDirectory().value_or(fs::temp_directory_path());
    return support / "Sonaro";
}

// The mutex is held for the whole load, download included, so scoring calls and isAvailable wait
// until it ends.
void VadManager::loadModel(const std::optional<fs::path>& baseDirectory,
                           const DownloadUtils::ProgressHandler& progressHandler) {
    std::lock_guard lock(mutex_);
    loadModelLocked(baseDirectory, progressHandler);
}

// Expects mutex_ to be held. vadModel_ is assigned only after the model has been found, so a
// failed load leaves an earlier model in place.
void VadManager::loadModelLocked(const std::optional<fs::path>& baseDirectory,
                                 const DownloadUtils::ProgressHandler& progressHandler) {
    const auto modelsDirectory = baseDirectory.value_or(defaultModelsDirectory()) / "Models";
    const auto required = ModelNames::getRequiredModelNames(Repo::vad);
    const std::vector<std::string> names(required.begin(), required.end());
    auto models = DownloadUtils::loadModels(Repo::vad, names, modelsDirectory, config_.computeUnits,
                                            std::nullopt, progressHandler);
    auto found = models.find(std::string(ModelNames::VAD::sileroVadFile));
    // A missing entry and a null model count as the same failure.
    if (found == models.end() || !found->second) {
        logger_.error("Failed to load VAD model from downloaded models");
        throw VadError::modelLoadingFailed();
    }
    vadModel_ = found->second;
    logger_.info("VAD model loaded successfully");
}

// MARK: - Chunks

VadResult VadManager::processChunk(const std::vector<float>& chunk,
                                   const std::optional<VadState>& inputState) {
    // A call without a state starts from the initial one, as at the beginning of a recording.
    std::lock_guard lock(mutex_);
    return processChunkLocked(chunk, inputState.value_or(VadState::initial()));
}

// Scores one chunk and returns the state for the next. The given state is not changed, so a caller
// may score from the same state again. Expects mutex_ to be held.
VadResult VadManager::processChunkLocked(const std::vector<float>& chunk, const VadState& state) {
    if (!vadModel_) throw VadError::notInitialized();
    const auto start = Clock::now();

    // The model gets exactly chunkSize samples: a longer chunk is cut, a shorter one filled by
    // repeating its last sample, and an empty one becomes zeros. With a size of 6, the chunk 1, 2,
    // 3 becomes 1, 2, 3, 3, 3, 3.
    std::vector<float> samples(chunk.begin(),
                               chunk.begin() + std::min<std::size_t>(chunk.size(), chunkSize));
    samples.resize(chunkSize, chunk.empty() ? 0.0f : samples.back());
    // Taken after the padding, so the context for the next chunk is the tail of what the model
    // really saw, repeated samples included.
    std::vector<float> newContext(samples.end() - contextSize, samples.end());

    auto output = runModel(samples, state.hiddenState, state.cellState, state.context);
    VadResult result;
    result.probability = output.probability;
    result.isVoiceActive = output.probability >= config_.defaultThreshold;
    result.processingTime = secondsSince(start);
    // The hidden and cell vectors are moved out of output, so this comes after the probability has
    // been read.
    result.outputState = {std::move(output.hiddenState), std::move(output.cellState),
                          std::move(newContext)};
    return result;
}

// Copies the inputs into pooled arrays, runs the model and reads back the probability and the new
// state. The arrays are requested under fixed names, so two runs must not overlap; the caller's
// lock ensures that.
VadManager::ModelOutput VadManager::runModel(const std::vector<float>& chunk,
                                             const std::vector<float>& hiddenState,
                                             const std::vector<float>& cellState,
                                             const std::vector<float>& context) {
    try {
        auto audio = memoryOptimizer_.getPooledBuffer("vad_audio_input", {1, modelInputSize},
                                                      MLMultiArrayDataType::float32);
        auto hidden = memoryOptimizer_.getPooledBuffer("vad_hidden_state", {1, stateSize},
                                                       MLMultiArrayDataType::float32);
        auto cell = memoryOptimizer_.getPooledBuffer("vad_cell_state", {1, stateSize},
                                                     MLMultiArrayDataType::float32);

        // Each buffer is reset over its full length before the copy, because a context or state
        // vector shorter than its buffer fills only the front.
        writeElements(*audio, 0, nullptr, modelInputSize);
        copyInto(*audio, context, 0, contextSize);
        // The chunk goes directly behind the context, so the model sees the end of the previous
        // chunk followed by the new samples. The limit keeps the copy inside the input.
        copyInto(*audio, chunk, contextSize, std::min(chunkSize, modelInputSize - contextSize));
        writeElements(*hidden, 0, nullptr, stateSize);
        copyInto(*hidden, hiddenState, 0, stateSize);
        writeElements(*cell, 0, nullptr, stateSize);
        copyInto(*cell, cellState, 0, stateSize);

        auto input = MLDictionaryFeatureProvider::withArrays(
            {{"audio_input", audio}, {"hidden_state", hidden}, {"cell_state", cell}});
        auto outputs = vadModel_->prediction(*input);

        auto probability = findOutput(*outputs, "vad_output");
        if (!probability) {
            logger_.error("No vad output found");
            throw VadError::modelProcessingFailed("No VAD output");
        }
        auto newHidden = findOutput(*outputs, "new_hidden_state");
        if (!newHidden) {
            logger_.error("No new hidden state output found");
            throw VadError::modelProcessingFailed("No new hidden state output");
        }
        auto newCell = findOutput(*outputs, "new_cell_state");
        if (!newCell) {
            logger_.error("No new cell state output found");
            throw VadError::modelProcessingFailed("No new cell state output");
        }
        // value(0) needs at least one element, so an empty output array is rejected first.
        if (probability->count() < 1) throw VadError::modelProcessingFailed("No VAD output");
        ModelOutput out;
        out.probability = static_cast<float>(probability->value(0));
        out.hiddenState = leadingValues(*newHidden, stateSize);
        out.cellState = leadingValues(*newCell, stateSize);
        // Any std::exception raised above is logged and leaves this method as
        // modelProcessingFailed with its description.
        return out;
    } catch (const std::exception& e) {
        const auto text = rt::describe(e);
        logger_.error("Model processing failed: " + text);
        throw VadError::modelProcessingFailed(text);
    }
}

// MARK: - Whole recordings

std::vector<VadResult> VadManager::process(const std::vector<float>& samples) {
    std::lock_guard lock(mutex_);
    return processLocked(samples);
}

// Resampling happens before the lock is taken, so a long conversion does not block other callers.
std::vector<VadResult> VadManager::process(const AudioPCMBuffer& buffer) {
    auto samples = audioConverter_.resampleBuffer(buffer);
    std::lock_guard lock(mutex_);
    return processLocked(samples);
}

std::vector<VadResult> VadManager::process(const fs::path& audioFile) {
    auto samples = audioConverter_.resampleAudioFile(audioFile);
    std::lock_guard lock(mutex_);
    return processLocked(samples);
}

// Scores a recording in order from the initial state. The lock stays held for the whole recording,
// so other scoring calls wait until it is done. Empty input gives an empty list without needing a
// model.
std::vector<VadResult> VadManager::processLocked(const std::vector<float>& samples) {
    std::vector<VadResult> results;
    if (samples.empty()) return results;
    // Rounds up, since a last partial chunk also gives a result: with a chunk size of 4, 10
    // samples give 13 / 4 = 3.
    results.reserve((samples.size() + chunkSize - 1) / chunkSize);
    VadState state = VadState::initial();
    for (std::size_t offset = 0; offset < samples.size(); offset += chunkSize) {
        // Checked before each chunk, so a cancelled task need not wait for the rest of a long
        // recording.
        rt::Task::checkCancellation();
        const auto end = std::min(samples.size(), offset + chunkSize);
        std::vector<float> chunk(samples.begin() + static_cast<std::ptrdiff_t>(offset),
                                 samples.begin() + static_cast<std::ptrdiff_t>(end));
        auto result = processChunkLocked(chunk, state);
        // The state is copied before the result is moved into the list; after the move it would be
        // gone.
        state = result.outputState;
        results.push_back(std::move(result));
    }
    return results;
}

// MARK: - Segmentation

std::vector<VadSegment> VadManager::segmentSpeech(const std::vector<float>& samples,
                                                  const VadSegmentationConfig& config) {
    checkConfiguration(config);
    std::lock_guard lock(mutex_);
    auto results = processLocked(samples);
    if (results.empty() || samples.empty()) return {};
    std::vector<float> probabilities;
    probabilities.reserve(results.size());
    for (const auto& r : results) probabilities.push_back(r.probability);
    // The true sample count goes along with the probabilities, because the last chunk may be
    // partial and the number of results alone would overstate the length.
    return VadSegmentation::segments(probabilities, static_cast<std::int64_t>(samples.size()),
                                     config, config_.defaultThreshold);
}

// Takes no lock itself, because segmentSpeech does.
std::vector<std::vector<float>> VadManager::segmentSpeechAudio(
    const std::vector<float>& samples, const VadSegmentationConfig& config) {
    const auto segments = segmentSpeech(samples, config);
    const auto L = static_cast<std::int64_t>(samples.size());
    std::vector<std::vector<float>> out;
    out.reserve(segments.size());
    for (const auto& segment : segments) {
        // Times become sample indexes, truncated and held inside the recording. The end is clamped
        // to at least start, so the iterator range is never reversed: with L = 10000, a segment
        // from 9500 to 12000 gives samples 9500 up to 10000.
        const auto start = std::clamp<std::int64_t>(
            static_cast<std::int64_t>(segment.startTime * sampleRate), 0, L);
        const auto end = std::clamp<std::int64_t>(
            static_cast<std::int64_t>(segment.endTime * sampleRate), start, L);
        out.emplace_back(samples.begin() + start, samples.begin() + end);
    }
    return out;
}

// MARK: - Streaming

VadStreamResult VadManager::processStreamingChunk(const std::vector<float>& chunk,
                                                  const VadStreamState& state,
                                                  const VadSegmentationConfig& config,
                                                  bool returnSeconds, int timeResolution) {
    // Uses two thresholds: speech starts at T or above, and silence begins to count only below N.
    // A probability between them changes neither the trigger nor a pending end, so small dips do
    // not end speech. The caller must pass the returned state to the next call.
    checkConfiguration(config);
    const float T = config.speechThreshold(config_.defaultThreshold);
    const float N = config.effectiveNegativeThreshold(T);
    const auto padding = VadSegmentation::durationSamples(config.speechPadding);
    const auto minSilence = VadSegmentation::durationSamples(config.minSilenceDuration);

    VadResult chunkResult;
    {
        // Only the model run needs the lock; the rest works on the caller's state and local
        // values.
        std::lock_guard lock(mutex_);
        chunkResult = processChunkLocked(chunk, state.modelState);
    }
    const auto n = static_cast<std::int64_t>(chunk.size());
    const float p = chunkResult.probability;

    VadStreamResult result;
    result.state = state;
    result.state.modelState = std::move(chunkResult.outputState);
    // Counts the samples given, not the padded length the model saw, so positions follow the
    // caller's stream.
    result.state.processedSamples = state.processedSamples + n;
    result.probability = p;
    auto& next = result.state;

    if (p >= T) {
        // Speech has resumed, so a pending end is dropped and the next silence is measured afresh.
        next.tempEndSample.reset();
        if (!next.triggered) {
            next.triggered = true;
            result.event = VadStreamEvent{
                VadStreamEvent::Kind::speechStart,
                std::max<std::int64_t>(state.processedSamples - padding, 0), std::nullopt};
        }
    } else if (p < N && next.triggered) {
        // Remembers the end of the first quiet chunk, and later quiet chunks measure from there.
        // That first chunk adds nothing to the silence length, so it ends speech by itself only
        // when minSilence is 0 or less.
        if (!next.tempEndSample) next.tempEndSample = next.processedSamples;
        if (next.processedSamples - *next.tempEndSample >= minSilence) {
            result.event = VadStreamEvent{
                VadStreamEvent::Kind::speechEnd,
                std::max<std::int64_t>(*next.tempEndSample + padding - n, 0), std::nullopt};
            next.triggered = false;
            next.tempEndSample.reset();
        }
    }

    if (result.event && returnSeconds) {
        // timeResolution is the number of decimals kept: 1.2345 s with a resolution of 1 becomes
        // 12.345, rounds to 12 and gives 1.2. sampleIndex keeps the exact position.
        const double scale = std::pow(10.0, timeResolution);
        result.event->time =
            std::round(static_cast<double>(result.event->sampleIndex) / sampleRate * scale) / scale;
    }
    return result;
}

}  // namespace sonaro
