/*
 * Turns 16 kHz audio into token ids, running text and an end-of-utterance decision, one
 * overlapping window at a time. Samples gather in audioBuffer_, runWindows cuts windows from it,
 * and processChunkLocked takes each through mel features, encoder and decoder before it calls the
 * callbacks. The encoder caches and the decoder carry context from window to window, so windows
 * must run in stream order. loadModels has to come before the first window, which otherwise throws
 * ASRError::notInitialized. The recursive mutex stays held during callbacks: a callback may call
 * back into the object on its own thread, while other threads wait.
 */
#include "Sonaro/ASR/Streaming/StreamingEouAsrManager.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <utility>

#include "Sonaro/ASR/ASRError.h"
#include "Sonaro/Shared/ConfigChecks.h"
#include "runtime/Json.h"

namespace sonaro {

namespace {

constexpr std::int64_t sampleRate = 16000;

// Rows follow the order of the StreamingChunkSize enumerators, because chunkSizeInfo uses the
// value as the index. The last column is the window's length: 10080 samples / 16 per ms = 630 ms,
// while the shift of 5120 samples is 320 ms.
const StreamingChunkSizeInfo chunkTable[] = {
    {"160ms", 2560, 1280, 17, 2, 16, 160},
    {"320ms", 10080, 5120, 64, 4, 9, 630},
    {"1600ms", 50928, 25600, 320, 20, 9, 3183},
};

std::shared_ptr<MLMultiArray> zeros(Shape shape, MLMultiArrayDataType type) {
    auto a = MLMultiArray::make(std::move(shape), type);
    a->fill(0.0);
    return a;
}

}  // namespace

// The size must be one of the three enumerators; the index is not range-checked here.
const StreamingChunkSizeInfo& chunkSizeInfo(StreamingChunkSize size) {
    return chunkTable[static_cast<int>(size)];
}

StreamingEouAsrManager::StreamingEouAsrManager(MLModelConfiguration configuration,
                                               StreamingChunkSize chunkSize,
                                               std::int64_t eouDebounceMs, bool debugFeatures)
    : chunkSize_(chunkSize),
      eouDebounceMs_(eouDebounceMs),
      configuration_(std::move(configuration)),
      debugFeatures_(debugFeatures) {
    logger_.info(
        "Initialized with chunk size: " + std::to_string(chunkSizeInfo(chunkSize).windowMs) +
        "ms, EOU debounce: " + std::to_string(eouDebounceMs) + "ms");
}

StreamingEouAsrManager::StreamingEouAsrManager(MLModelConfiguration configuration,
                                               const StreamingEouAsrConfig& config)
    : StreamingEouAsrManager(std::move(configuration), config.chunkSize, config.eouDebounceMs,
                             config.debugFeatures) {}

std::optional<std::string> StreamingEouAsrConfig::validate() const {
    switch (chunkSize) {
        case StreamingChunkSize::ms160:
        case StreamingChunkSize::ms320:
        case StreamingChunkSize::ms1600:
            break;
        // Reached only by a value cast from outside the enumerators, which would index past
        // chunkTable.
        default:
            return "chunkSize must be one of 160, 320 and 1600 ms, got value " +
                   std::to_string(static_cast<int>(chunkSize));
    }
    return configcheck::atLeast("eouDebounceMs", eouDebounceMs, 0);
}

void StreamingEouAsrManager::setEouCallback(Callback callback) {
    std::lock_guard lock(mutex_);
    eouCallback_ = std::move(callback);
}

void StreamingEouAsrManager::setPartialCallback(Callback callback) {
    std::lock_guard lock(mutex_);
    partialCallback_ = std::move(callback);
}

void StreamingEouAsrManager::loadModels(const std::filesystem::path& folder) {
    std::lock_guard lock(mutex_);
    logger_.info("Loading CoreML models from " + folder.string() + "...");
    streamingEncoder_ = MLModel::load(folder / "streaming_encoder.mlmodelc", configuration_);
    decoder_ = MLModel::load(folder / "decoder.mlmodelc", configuration_);
    joint_ = MLModel::load(folder / "joint_decision.mlmodelc", configuration_);
    tokenizer_ = std::make_unique<Tokenizer>(folder / "vocab.json");
    // Built from decoder_ and joint_, so both must be loaded by now.
    rnntDecoder_ = std::make_unique<RnntDecoder>(decoder_, joint_);
    resetEncoderCacheLocked();
    audioBuffer_.clear();
    logger_.info("Models loaded successfully.");
}

void StreamingEouAsrManager::resetEncoderCache() {
    std::lock_guard lock(mutex_);
    resetEncoderCacheLocked();
}

// Puts new zero arrays in place instead of clearing the current ones, so an array handed out
// earlier by preCache() keeps its values. Only the pre-cache depends on the chunk size: 16 frames
// for ms160, 9 for the other two.
void StreamingEouAsrManager::resetEncoderCacheLocked() {
    const auto pre = chunkSizeInfo(chunkSize_).preCacheFrames;
    preCache_ = zeros({1, 128, pre}, MLMultiArrayDataType::float32);
    cacheLastChannel_ = zeros({17, 1, 70, 512}, MLMultiArrayDataType::float32);
    cacheLastTime_ = zeros({17, 1, 512, 8}, MLMultiArrayDataType::float32);
    cacheLastChannelLen_ = zeros({1}, MLMultiArrayDataType::int32);
}

// Only buffers the audio; decoding waits for a later process or finish. The conversion runs before
// the lock is taken, so it does not hold up other calls.
void StreamingEouAsrManager::appendAudio(const AudioPCMBuffer& buffer) {
    auto samples = audioConverter_.resampleBuffer(buffer);
    std::lock_guard lock(mutex_);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

std::string StreamingEouAsrManager::process(const AudioPCMBuffer& buffer) {
    // Converted before taking the lock; nothing is appended when conversion fails.
    appendConverted(audioConverter_.resampleBuffer(buffer));
    return "";
}

std::string StreamingEouAsrManager::process(const std::vector<float>& samples) {
    appendConverted(samples);
    return "";
}

// Appending and decoding share one lock, so the samples of two overlapping calls cannot mix within
// a window.
void StreamingEouAsrManager::appendConverted(std::vector<float> samples) {
    std::lock_guard lock(mutex_);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
    runWindows();
}

// Runs windows until less than a full one is left. With ms320, 20000 buffered samples give two
// windows: 20000 - 5120 = 14880 is still enough for the second, and the 9760 left after it are
// below 10080 and wait for more audio.
void StreamingEouAsrManager::runWindows() {
    const auto& info = chunkSizeInfo(chunkSize_);
    const auto window = static_cast<std::size_t>(info.windowSamples);
    while (audioBuffer_.size() >= window) {
        // A copy, which stays valid even if a callback clears audioBuffer_ through reset() while
        // the window is being decoded.
        std::vector<float> chunk(audioBuffer_.begin(), audioBuffer_.begin() + window);
        processChunkLocked(chunk);
        // Only the shift is dropped, so the rest of the window opens the next one: 10080 - 5120 =
        // 4960 samples with ms320. The minimum matters when a callback has called reset(): the
        // buffer is then empty and erasing a whole shift would run past its end.
        const auto drop =
            std::min(audioBuffer_.size(), static_cast<std::size_t>(info.shiftSamples));
        audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + drop);
    }
}

std::string StreamingEouAsrManager::finish() {
    std::lock_guard lock(mutex_);
    if (!audioBuffer_.empty()) {
        const auto window = static_cast<std::size_t>(chunkSizeInfo(chunkSize_).windowSamples);
        // The window is filled up with zeros to the fixed length. Under ms320, a stream of exactly
        // 10080 samples has 4960 left here and gets 5120 zeros.
        if (audioBuffer_.size() < window) audioBuffer_.resize(window, 0.0f);
        processChunkLocked(std::vector<float>(audioBuffer_.begin(), audioBuffer_.begin() + window));
        audioBuffer_.clear();
    }
    if (!tokenizer_) return "";
    auto text = tokenizer_->decode(accumulatedTokenIds_);
    // The transcript is handed over once: a second finish without new audio returns an empty text.
    // Encoder caches, decoder state and the end-of-utterance flag are left as they are; reset()
    // clears those for a new stream.
    accumulatedTokenIds_.clear();
    return text;
}

void StreamingEouAsrManager::reset() {
    std::lock_guard lock(mutex_);
    audioBuffer_.clear();
    debugFeatureBuffer_.clear();
    accumulatedTokenIds_.clear();
    // No other place sets this back to false, so the end-of-utterance callback fires at most once
    // between resets.
    eouDetected_ = false;
    eouFirstDetectedAt_.reset();
    totalSamplesProcessed_ = 0;
    try {
        resetEncoderCacheLocked();
    } catch (...) {
        // The next window reports the missing caches as not initialised.
    }
    if (rnntDecoder_) rnntDecoder_->reset();
    processedChunks_ = 0;
}

void StreamingEouAsrManager::appendSilence(double seconds) {
    // NaN compares false with everything and would pass both range checks, so it has to be caught
    // by isfinite.
    if (!std::isfinite(seconds) || seconds < 0)
        throw ASRError::processingFailed("Silence duration must be finite and not negative");
    // Checked before the conversion: a sample count past the integer range is undefined.
    if (seconds > maxSilenceSeconds)
        throw ASRError::processingFailed("Silence duration must be at most " +
                                         std::to_string(static_cast<int>(maxSilenceSeconds)) +
                                         " seconds");
    // Rounds down to whole samples: 0.5 s gives 8000 zeros, and anything under 1/16000 s gives
    // none. The zeros are only buffered and run with the next process or finish.
    const auto count = static_cast<std::size_t>(std::floor(seconds * sampleRate));
    std::lock_guard lock(mutex_);
    audioBuffer_.insert(audioBuffer_.end(), count, 0.0f);
}

void StreamingEouAsrManager::processChunk(const std::vector<float>& samples) {
    std::lock_guard lock(mutex_);
    processChunkLocked(samples);
}

void StreamingEouAsrManager::processChunkLocked(const std::vector<float>& samples) {
    if (!streamingEncoder_ || !preCache_ || !cacheLastChannel_ || !cacheLastTime_ ||
        !cacheLastChannelLen_ || !rnntDecoder_)
        throw ASRError::notInitialized();
    const auto& info = chunkSizeInfo(chunkSize_);

    auto features = melProcessor_.computeFlat(samples, 0.0f);
    const std::int64_t frames = features.numFrames;
    auto audioSignal = MLMultiArray::make({1, 128, frames}, MLMultiArrayDataType::float32);
    // Copied as it stands, so the flat mel array must already be in the order of the {1, 128,
    // frames} shape.
    std::copy(features.mel.begin(), features.mel.end(), audioSignal->data<float>());
    auto audioLength = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    audioLength->setValue(0, static_cast<double>(features.melLength));
    if (debugFeatures_)
        debugFeatureBuffer_.insert(debugFeatureBuffer_.end(), features.mel.begin(),
                                   features.mel.end());

    auto output = streamingEncoder_->prediction(*MLDictionaryFeatureProvider::withArrays(
        {{"audio_signal", audioSignal},
         {"audio_length", audioLength},
         {"pre_cache", preCache_},
         {"cache_last_channel", cacheLastChannel_},
         {"cache_last_time", cacheLastTime_},
         {"cache_last_channel_len", cacheLastChannelLen_}}));

    auto arrayOutput = [&](const char* name) -> std::shared_ptr<MLMultiArray> {
        auto v = output->featureValue(name);
        if (!v || v->type() != MLFeatureType::multiArray) return nullptr;
        return v->multiArrayValue();
    };
    // Each cache the encoder returns becomes the input of the next window. An output that is
    // absent or not an array leaves the earlier cache in place.
    if (auto a = arrayOutput("new_pre_cache")) preCache_ = a;
    if (auto a = arrayOutput("new_cache_last_channel")) cacheLastChannel_ = a;
    if (auto a = arrayOutput("new_cache_last_time")) cacheLastTime_ = a;
    if (auto a = arrayOutput("new_cache_last_channel_len")) cacheLastChannelLen_ = a;

    auto encoded = arrayOutput("encoded_output");
    if (!encoded) throw ASRError::processingFailed("Missing encoder output");

    auto decoded = rnntDecoder_->decodeStep(*encoded, 0, info.encoderFrames, false);
    accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), decoded.tokenIds.begin(),
                                decoded.tokenIds.end());
    const bool producedTokens = !decoded.tokenIds.empty();
    // The callback gets the whole text so far, not just the addition. Decoding the new ids alone
    // would lose the space before a new word, since Tokenizer::decode trims both ends.
    if (partialCallback_ && tokenizer_ && producedTokens)
        partialCallback_(tokenizer_->decode(accumulatedTokenIds_));

    // Advances by the shift, not the window, so audio shared by two windows is counted once.
    totalSamplesProcessed_ += info.shiftSamples;

    // A candidate lasts only while every window reports the end of utterance and yields no tokens;
    // any other window drops it and the debounce starts over. With ms320 and 1280 ms, the first
    // such window stands at 0 ms and the next ones at 320, 640, 960 and 1280, so the fifth in a
    // row confirms.
    if (!decoded.eouDetected || producedTokens) {
        eouFirstDetectedAt_.reset();
    } else if (!eouFirstDetectedAt_) {
        eouFirstDetectedAt_ = totalSamplesProcessed_;
        logger_.debug("EOU candidate at chunk " + std::to_string(processedChunks_) +
                      ", starting debounce timer");
    }
    if (eouFirstDetectedAt_) {
        // Multiplied before dividing: 5120 * 1000 / 16000 = 320, whereas 5120 / 16000 would
        // already be cut to 0.
        const auto elapsedMs = (totalSamplesProcessed_ - *eouFirstDetectedAt_) * 1000 / sampleRate;
        // With a debounce of 0 the first candidate window confirms at once. The flag is set before
        // the callback runs, so a callback that throws is not called again when the window is
        // repeated.
        if (elapsedMs >= eouDebounceMs_ && !eouDetected_) {
            eouDetected_ = true;
            logger_.info("EOU confirmed at chunk " + std::to_string(processedChunks_) + " after " +
                         std::to_string(elapsedMs) + "ms silence");
            if (eouCallback_ && tokenizer_) eouCallback_(tokenizer_->decode(accumulatedTokenIds_));
        }
    }
    ++processedChunks_;
}

// Writes the mel values gathered since the last reset. They are collected only with debugFeatures_
// on; otherwise the file holds a count of 0.
void StreamingEouAsrManager::dumpMelFeatures(const std::filesystem::path& file) {
    std::lock_guard lock(mutex_);
    velto::rt::Json json;
    json["mel_features"] = debugFeatureBuffer_;
    json["count"] = debugFeatureBuffer_.size();
    velto::rt::json::checkEncodable(json);
    // The text is complete before the file is opened, because opening truncates it: an error up to
    // here leaves an existing file untouched.
    const auto text = json.dump(2);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    // The flush brings out write errors, such as a full disk, while they can still be reported;
    // the stream's destructor would swallow them.
    if (!out || !out.write(text.data(), static_cast<std::streamsize>(text.size())) || !out.flush())
        throw velto::rt::GenericError("Could not write " + file.string());
    logger_.info("Dumped " + std::to_string(debugFeatureBuffer_.size()) + " features to " +
                 file.string());
}

bool StreamingEouAsrManager::eouDetected() const {
    std::lock_guard lock(mutex_);
    return eouDetected_;
}

std::int64_t StreamingEouAsrManager::eouDebounceMs() const {
    std::lock_guard lock(mutex_);
    return eouDebounceMs_;
}

// The value is read afresh in each window, so a change also applies to a candidate already being
// timed.
void StreamingEouAsrManager::setEouDebounceMs(std::int64_t ms) {
    std::lock_guard lock(mutex_);
    eouDebounceMs_ = ms;
}

std::size_t StreamingEouAsrManager::bufferedSamples() const {
    std::lock_guard lock(mutex_);
    return audioBuffer_.size();
}

std::int64_t StreamingEouAsrManager::processedChunks() const {
    std::lock_guard lock(mutex_);
    return processedChunks_;
}

std::int64_t StreamingEouAsrManager::totalSamplesProcessed() const {
    std::lock_guard lock(mutex_);
    return totalSamplesProcessed_;
}

std::optional<std::int64_t> StreamingEouAsrManager::eouFirstDetectedAt() const {
    std::lock_guard lock(mutex_);
    return eouFirstDetectedAt_;
}

std::vector<std::int64_t> StreamingEouAsrManager::accumulatedTokenIds() const {
    std::lock_guard lock(mutex_);
    return accumulatedTokenIds_;
}

std::shared_ptr<MLMultiArray> StreamingEouAsrManager::preCache() const {
    std::lock_guard lock(mutex_);
    return preCache_;
}

}  // namespace sonaro
