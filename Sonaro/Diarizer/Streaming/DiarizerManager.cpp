/*
 * Splits a recording into chunks and labels who speaks when in each. performCompleteDiarization
 * feeds the chunks in time order to processChunk, which runs segmentation, gets embeddings for the
 * local speakers, asks speakerManager_ for global ids and lets buildSegments turn activity into
 * timed segments. initialize must have set the models first. Segments are appended chunk by chunk,
 * so they are sorted by start within a chunk only, and nothing joins them across chunks.
 */
#include "Sonaro/Diarizer/Streaming/DiarizerManager.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>

#include "Sonaro/Diarizer/DiarizerError.h"

namespace sonaro {

namespace {
using SteadyClock = std::chrono::steady_clock;
double secondsSince(SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// Activity thresholds of segment building: a speaker's frame counts at 0.3, or at 0.15 while
// another local speaker is above 0.3.
constexpr float activeThreshold = 0.3f;
constexpr float overlappedThreshold = 0.15f;
constexpr float wholeClipMaskMinimum = 10.0f;
}  // namespace

AudioValidationResult AudioValidation::validateAudio(std::span<const float> samples) const {
    AudioValidationResult result;
    result.durationSeconds = static_cast<float>(samples.size()) / 16000.0f;
    // Issues add up rather than stopping at the first: empty input gets all three, as its duration
    // and energy are 0. The duration assumes 16 kHz.
    if (result.durationSeconds < 1.0f) result.issues.push_back("Audio too short (minimum 1 second)");
    if (samples.empty()) result.issues.push_back("No audio data");
    if (calculateRMSEnergy(samples) < 0.01f) result.issues.push_back("Audio too quiet or silent");
    result.isValid = result.issues.empty();
    return result;
}

bool AudioValidation::validateEmbedding(const std::vector<float>& embedding) const {
    if (embedding.empty()) return false;
    float squares = 0;
    for (float v : embedding) {
        if (!std::isfinite(v)) return false;
        squares += v * v;
    }
    return std::sqrt(squares) > 0.1f;
}

float AudioValidation::calculateRMSEnergy(std::span<const float> samples) const {
    // Avoids 0 / 0, whose NaN would slip past the < 0.01 check in validateAudio.
    if (samples.empty()) return 0;
    float squares = 0;
    for (float v : samples) squares += v * v;
    return std::sqrt(squares / static_cast<float>(samples.size()));
}

// The speaker manager's thresholds scale with clusteringThreshold: the default 0.7 gives 0.84 and
// 0.56. They are passed once, here.
DiarizerManager::DiarizerManager(DiarizerConfig config)
    : config_(config),
      speakerManager_(1.2f * config.clusteringThreshold, 0.8f * config.clusteringThreshold,
                      config.minSpeechDuration, config.minEmbeddingUpdateDuration) {}

void DiarizerManager::initialize(DiarizerModels models) {
    logger_.info("Initializing diarization system");
    // Built before models is moved from. models_ is set last, so a first initialize that throws
    // here leaves isAvailable() false.
    embeddingExtractor_.emplace(models.embeddingModel);
    logger_.info("EmbeddingExtractor initialized with embedding model");
    models_ = std::move(models);
}

void DiarizerManager::cleanup() {
    // The extractor and the speaker database stay; the check on models_ is what makes later
    // diarization calls throw notInitialized.
    models_.reset();
    logger_.info("Diarization resources cleaned up");
}

void DiarizerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers) {
    speakerManager_.initializeKnownSpeakers(speakers, SpeakerInitializationMode::skip, true);
}

std::vector<float> DiarizerManager::extractSpeakerEmbedding(std::span<const float> audio) {
    if (!embeddingExtractor_ || !models_) throw DiarizerError(DiarizerError::Kind::notInitialized);
    const auto& outputs = models_->segmentationModel->modelDescription().outputDescriptionsByName;
    const auto it = outputs.find("segments");
    if (it == outputs.end() || !it->second.multiArrayConstraint ||
        it->second.multiArrayConstraint->shape.size() < 2)
        throw DiarizerError::processingFailed("Cannot determine segmentation frame count from model output shape");
    // A negative dimension would become a huge size in the cast below. The mask gets one value per
    // segmentation frame, all 1, so the whole clip counts.
    const auto frames = std::max<std::int64_t>(it->second.multiArrayConstraint->shape[1], 0);
    const std::vector<std::vector<float>> masks{std::vector<float>(static_cast<std::size_t>(frames), 1.0f)};
    auto embeddings = embeddingExtractor_->getEmbeddings(audio, masks, wholeClipMaskMinimum);
    if (embeddings.empty()) throw DiarizerError(DiarizerError::Kind::embeddingExtractionFailed);
    return std::move(embeddings.front());
}

DiarizationResult DiarizerManager::performCompleteDiarization(std::span<const float> samples,
                                                              std::int64_t sampleRate, double atTime) {
    if (!models_) throw DiarizerError(DiarizerError::Kind::notInitialized);
    const auto chunking = DiarizerChunking::of(config_, sampleRate);
    std::vector<float> chunkBuffer(static_cast<std::size_t>(std::max<std::int64_t>(chunking.chunkSize, 1)), 0.0f);

    DiarizationResult result;
    double segmentationSeconds = 0, embeddingSeconds = 0, clusteringSeconds = 0;
    const auto total = static_cast<std::int64_t>(samples.size());
    // A negative step, from an overlap longer than the chunk, gives an empty result; in the loop
    // it would take start below 0.
    if (chunking.step > 0) {
        for (std::int64_t start = 0; start < total; start += chunking.step) {
            // 25 s of audio in 10 s chunks without overlap: starts 0, 160000 and 320000, counts
            // 160000, 160000 and 80000, offsets 0, 10 and 20 s plus atTime.
            const auto count = std::min(total - start, chunking.chunkSize);
            const double chunkOffset =
                static_cast<double>(start) / static_cast<double>(sampleRate) + atTime;
            auto outcome = processChunk(samples.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(count)),
                                        *models_->segmentationModel, chunking.chunkSize, chunkBuffer, chunkOffset);
            for (auto& segment : outcome.segments) result.segments.push_back(std::move(segment));
            segmentationSeconds += outcome.segmentationSeconds;
            embeddingSeconds += outcome.embeddingSeconds;
            clusteringSeconds += outcome.clusteringSeconds;
        }
    }
    const auto postStart = SteadyClock::now();
    const double postProcessingSeconds = secondsSince(postStart);
    if (config_.debugMode) {
        result.timings = PipelineTimings(models_->compilationDuration, 0, segmentationSeconds,
                                         embeddingSeconds, clusteringSeconds, postProcessingSeconds);
        std::map<std::string, std::vector<float>> database;
        for (auto& [id, speaker] : speakerManager_.getAllSpeakers())
            database.emplace(id, std::move(speaker.currentEmbedding));
        result.speakerDatabase = std::move(database);
    }
    return result;
}

DiarizerManager::ChunkOutcome DiarizerManager::processChunk(std::span<const float> chunk,
                                                            const MLModel& segmentationModel,
                                                            std::int64_t chunkSize,
                                                            std::vector<float>& chunkBuffer,
                                                            double chunkOffset) {
    ChunkOutcome outcome;
    const auto start = SteadyClock::now();
    const auto size = static_cast<std::size_t>(chunkSize);
    if (chunkBuffer.size() != size) chunkBuffer.assign(size, 0.0f);
    // The buffer is reused, so a short last chunk would otherwise end in the previous chunk's
    // audio. 80000 samples in a buffer of 160000 are followed by 80000 zeros.
    std::fill(chunkBuffer.begin(), chunkBuffer.end(), 0.0f);
    std::copy_n(chunk.begin(), std::min(chunk.size(), size), chunkBuffer.begin());
    const std::span<const float> window(chunkBuffer.data(), size);

    auto activityTable = segmentationProcessor_.getSegments(window, segmentationModel, segmentationWindow).first;
    // A reference into activityTable, which must therefore live until buildSegments returns. Only
    // the first table is used.
    const auto& frames = activityTable.front();
    outcome.segmentationSeconds = secondsSince(start);

    const auto embeddingStart = SteadyClock::now();
    if (!embeddingExtractor_) throw DiarizerError(DiarizerError::Kind::notInitialized);
    const auto speakers = frames.empty() ? std::size_t{0} : frames.front().size();
    std::vector<std::vector<float>> masks(speakers, std::vector<float>(frames.size(), 0.0f));
    for (std::size_t f = 0; f < frames.size(); ++f) {
        // {1, 1, 0} sums to 2 and is skipped; {1, 0, 0} sums to 1 and is copied. A skipped frame
        // stays 0 in each mask.
        const float sum = std::accumulate(frames[f].begin(), frames[f].end(), 0.0f);
        if (sum >= 2) continue;  // overlapped frames stay out of every mask
        for (std::size_t s = 0; s < speakers && s < frames[f].size(); ++s) masks[s][f] = frames[f][s];
    }
    const auto embeddings = embeddingExtractor_->getEmbeddings(window, masks, config_.minActiveFramesCount);
    outcome.embeddingSeconds = secondsSince(embeddingStart);

    const auto clusteringStart = SteadyClock::now();
    // Summed over all frames, overlapped ones too, unlike the masks.
    std::vector<float> activity(speakers, 0.0f);
    for (const auto& frame : frames)
        for (std::size_t s = 0; s < speakers && s < frame.size(); ++s) activity[s] += frame[s];
    std::vector<std::string> speakerIds(speakers);
    for (std::size_t s = 0; s < speakers; ++s) {
        // A speaker that fails keeps an empty id at its index, and emit then drops its runs. The
        // limit is strict here but inclusive in buildSegments: activity exactly at the limit gets
        // no id, so no segment comes out.
        if (!(activity[s] > config_.minActiveFramesCount) || s >= embeddings.size() ||
            !audioValidation_.validateEmbedding(embeddings[s]))
            continue;
        const auto duration = static_cast<float>(activity[s] * frameStepSeconds);
        if (auto speaker = speakerManager_.assignSpeaker(embeddings[s], duration))
            speakerIds[s] = speaker->id();
    }
    outcome.clusteringSeconds = secondsSince(clusteringStart);
    outcome.segments = buildSegments(frames, embeddings, speakerIds, activity, chunkOffset);
    return outcome;
}

// Scans the table once per local speaker and joins consecutive active frames into runs; a single
// inactive frame ends a run.
std::vector<TimedSpeakerSegment> DiarizerManager::buildSegments(
    const std::vector<std::vector<float>>& frames, const std::vector<std::vector<float>>& embeddings,
    const std::vector<std::string>& speakerIds, const std::vector<float>& activity,
    double chunkOffset) const {
    std::vector<TimedSpeakerSegment> segments;
    const auto frameCount = static_cast<std::int64_t>(frames.size());
    // Summed in double and narrowed last: frame 100 of a chunk at 10 s gives 1.6875 + 10 = 11.6875
    // s.
    const auto timeOf = [&](std::int64_t f) {
        return static_cast<float>(static_cast<double>(f) * frameStepSeconds + chunkOffset);
    };
    for (std::size_t i = 0; i < activity.size(); ++i) {
        if (!(activity[i] >= config_.minActiveFramesCount)) continue;
        const auto isActive = [&](std::int64_t f) {
            const auto& frame = frames[static_cast<std::size_t>(f)];
            bool otherActive = false;
            // With {0.2, 0.5, 0}, speaker 0 is active because speaker 1 exceeds 0.3 and 0.2
            // exceeds 0.15; alone, 0.2 would not do.
            for (std::size_t j = 0; j < frame.size(); ++j)
                if (j != i && frame[j] > activeThreshold) otherActive = true;
            const float v = i < frame.size() ? frame[i] : 0.0f;
            return otherActive ? v > overlappedThreshold : v > activeThreshold;
        };
        const auto emit = [&](std::int64_t runStart, std::int64_t runEnd) {
            if (i >= speakerIds.size() || speakerIds[i].empty() || i >= embeddings.size()) return;
            const float startTime = timeOf(runStart), endTime = timeOf(runEnd);
            // runEnd is exclusive, so 60 frames last 1.0125 s and pass the default 1 s minimum,
            // while 59 last 0.995625 s and are dropped.
            if (!(endTime - startTime >= config_.minSpeechDuration)) return;
            const auto& embedding = embeddings[i];
            float squares = 0;
            for (float v : embedding) squares += v * v;
            // The norm counts up to 10, scaled to at most 1, times activity per frame of the run.
            // activity[i] covers the whole chunk, not this run: norm 5, activity 120 and a run of
            // 100 give 0.5 * 120 / 100 = 0.6. A run has at least one frame, so the divisor is not
            // 0.
            const float quality = std::min(std::sqrt(squares) / 10.0f, 1.0f) * activity[i] /
                                  static_cast<float>(runEnd - runStart);
            segments.emplace_back(speakerIds[i], embedding, startTime, endTime, quality);
        };
        std::optional<std::int64_t> runStart;
        for (std::int64_t f = 0; f < frameCount; ++f) {
            const bool active = isActive(f);
            if (active && !runStart) {
                runStart = f;
            } else if (!active && runStart) {
                emit(*runStart, f);
                runStart.reset();
            }
        }
        // Speech still going at the chunk's end has met no inactive frame, so its run is closed
        // here; the next chunk starts a segment of its own.
        if (runStart) emit(*runStart, frameCount);
    }
    std::stable_sort(segments.begin(), segments.end(), [](const auto& a, const auto& b) {
        return a.startTimeSeconds < b.startTimeSeconds;
    });
    return segments;
}

}  // namespace sonaro
