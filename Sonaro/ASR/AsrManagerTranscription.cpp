// The batch recogniser's transcription entry points: samples, buffers and files.
#include <algorithm>
#include <cmath>

#include "Sonaro/ASR/ASRError.h"
#include "Sonaro/ASR/AsrManager.h"
#include "Sonaro/ASR/ChunkProcessor.h"
#include "Sonaro/Shared/ASRConstants.h"
#include "Sonaro/Shared/Audio/AudioFile.h"
#include "Sonaro/Shared/Audio/StreamingAudioSampleSource.h"

namespace sonaro {

namespace {

constexpr std::int64_t windowSamples = ASRConstants::maxModelSamples;
constexpr std::int64_t frameSamples = ASRConstants::samplesPerEncoderFrame;
// One second at 16 kHz; shorter input is refused with invalidAudioData.
constexpr std::int64_t minimumSamples = 16000;

ChunkProcessor makeChunkProcessor(std::shared_ptr<const StreamingAudioSampleSource> source) {
    // Read before `source` is moved in the next statement; braces evaluate their arguments from
    // left to right, so the pointer would already be empty there.
    const auto total = source->sampleCount();
    return ChunkProcessor{std::move(source), total, AppLogger("ChunkProcessor"), 16000, 2.0, 1280};
}

// Runs one transcription; a long one is reported as a progress session that ends with it.
template <class Body>
ASRResult inProgressSession(ProgressEmitter& emitter, bool isLong, Body body) {
    // The session is opened before the body runs, so the progress reported from inside has a
    // stream to go to. Short runs leave the emitter alone.
    if (isLong) emitter.ensureSession();
    try {
        auto result = body();
        if (isLong) emitter.finishSession();
        return result;
    } catch (...) {
        // The failure reaches both sides: readers of the progress stream through the session, and
        // the caller through the rethrow.
        if (isLong) emitter.failSession(std::current_exception());
        throw;
    }
}

}  // namespace

std::function<void(double)> AsrManager::progressHandler() {
    std::weak_ptr<AsrManager> weak = weak_from_this();
    return [weak](double fraction) {
        // A chunker may still hold the handler when the recogniser is gone, in which case the call
        // does nothing. While a report runs, the locked pointer keeps the recogniser alive.
        if (auto self = weak.lock())
            self->progressEmitter->reportProgress(std::clamp(fraction, 0.0, 1.0));
    };
}

ProgressEmitter::Stream AsrManager::transcriptionProgressStream() {
    return progressEmitter->ensureSession();
}

ASRResult AsrManager::transcribe(std::vector<float> samples, AudioSource source) {
    // Must agree with the branch in recognizeSamples(): 240000 samples still fit one window,
    // 240001 go to the chunker and need a session.
    const bool isLong = static_cast<std::int64_t>(samples.size()) > windowSamples;
    return inProgressSession(*progressEmitter, isLong, [&] {
        auto result = recognizeSamples(samples, decoderState(source));
        // Primes the states of both sources, not just the one used, so context built up by
        // streaming on either source is gone after this. A failure here counts as a failure of the
        // whole transcription.
        resetAllDecoderStates();
        return result;
    });
}

ASRResult AsrManager::transcribe(const AudioPCMBuffer& buffer, AudioSource source) {
    // The length limits are applied to the resampled audio, not to the frame count of the buffer.
    return transcribe(audioConverter.resampleBuffer(buffer), source);
}

ASRResult AsrManager::transcribe(const std::filesystem::path& file, AudioSource source) {
    if (config.streamingEnabled) {
        bool diskBacked = false;
        {
            // The inner block closes the file again before one of the two readers below opens it.
            auto opened = AudioFile::open(file);
            const double fileRate = opened->processingFormat().sampleRate();
            const std::int64_t frames = opened->length();
            // A header that gives no usable length or rate leaves the size unknown: such a
            // file is read window by window rather than held whole.
            if (frames < 0 || !(fileRate > 0)) {
                diskBacked = true;
            } else {
                // Scales the frame count to the target rate: 100000 frames at 8000 Hz become
                // 200000 samples at 16000 Hz. An estimate equal to the threshold stays in memory.
                const double estimate = std::ceil(static_cast<double>(config.sampleRate) /
                                                  fileRate * static_cast<double>(frames));
                diskBacked = estimate > static_cast<double>(config.streamingThreshold);
            }
        }
        if (diskBacked) return transcribeDiskBacked(file);
    }
    return transcribe(audioConverter.resampleAudioFile(file), source);
}

ASRResult AsrManager::transcribeDiskBacked(const std::filesystem::path& file) {
    if (!isAvailable()) throw ASRError::notInitialized();
    // Taken before the file is converted, so the start time given to the chunker covers that work
    // too.
    const auto startTime = clock->now();
    StreamingAudioSourceFactory factory;
    factory.clock = clock;
    auto made = factory.makeDiskBackedSource(file, static_cast<int>(config.sampleRate));
    auto source = std::make_shared<DiskBackedAudioSampleSource>(std::move(made.first));
    const std::int64_t n = source->sampleCount();
    if (n < minimumSamples) {
        // The source is cleaned up by hand here because the try block that otherwise does it has
        // not been entered yet.
        source->cleanup();
        throw ASRError::invalidAudioData();
    }
    // A file whose header gave no usable size may turn out short. It still goes through the
    // chunker, but without a progress session.
    return inProgressSession(*progressEmitter, n > windowSamples, [&] {
        try {
            auto result =
                makeChunkProcessor(source).transcribe(*this, startTime, progressHandler());
            // If priming the decoder states on the next line throws, the handler below calls
            // cleanup() again, so the source has to accept a second call.
            source->cleanup();
            resetAllDecoderStates();
            return result;
        } catch (...) {
            source->cleanup();
            throw;
        }
    });
}

ASRResult AsrManager::recognizeSamples(const std::vector<float>& samples, TdtDecoderState& state) {
    // The same condition as isAvailable(), negated.
    if (!encoderModel || !decoderModel || !jointModel || (asrModels && !preprocessorModel))
        throw ASRError::notInitialized();
    const auto count = static_cast<std::int64_t>(samples.size());
    if (count < minimumSamples) throw ASRError::invalidAudioData();
    const auto startTime = clock->now();

    ASRResult result;
    // On this path `state` is not used; the chunker gets the recogniser itself and runs the
    // windows.
    if (count > windowSamples) {
        auto source = std::make_shared<ArrayAudioSampleSource>(samples);
        result =
            makeChunkProcessor(std::move(source)).transcribe(*this, startTime, progressHandler());
    } else {
        const std::int64_t padded = ASRConstants::calculateEncoderFrames(count) * frameSamples;
        std::int64_t validLength = count;
        std::vector<float> window(samples);
        // Rounds the audio up to whole encoder frames and counts the added zeros as valid,
        // provided the result fits the window. At 1280 samples a frame, 20000 samples taken as 16
        // frames become 20480, while 239500 taken as 188 would need 240640 and keep their own
        // length.
        if (padded > count && padded <= windowSamples) {
            window.resize(static_cast<std::size_t>(padded), 0.0f);
            validLength = padded;
        }
        // The rest of the window is filled without touching validLength, so this part is not
        // counted as audio.
        window.resize(static_cast<std::size_t>(windowSamples), 0.0f);
        auto [hypothesis, encoderFrameCount] =
            runWindowInference(window, validLength, std::nullopt, state, 0, false, 0);
        (void)encoderFrameCount;
        // Measured before the vocabulary rescoring, whose time is therefore not included.
        const double processingTime = velto::rt::toSeconds(clock->now() - startTime);
        // No timings are passed because only the text is wanted; buildTokenTimings() makes them
        // from the decoder's frames and durations.
        auto text = textFromTokens(hypothesis.ySequence, {}).first;
        auto timings = buildTokenTimings(hypothesis.ySequence, hypothesis.timestamps,
                                         hypothesis.tokenConfidences, hypothesis.tokenDurations);
        const float confidence =
            resultConfidence(text, hypothesis.tokenConfidences, hypothesis.ySequence.size());
        // The duration comes from the original sample count, not the padded one: 40000 samples at
        // 16000 Hz are 2.5 s.
        result = ASRResult{std::move(text),
                           confidence,
                           static_cast<double>(count) / static_cast<double>(config.sampleRate),
                           processingTime,
                           std::move(timings),
                           std::nullopt,
                           std::nullopt,
                           std::nullopt};
    }
    // Applies to both branches and uses the caller's samples without the padding, which went into
    // the separate window copy.
    if (boosting_) result = applyVocabularyRescoring(result, samples);
    return result;
}

}  // namespace sonaro
