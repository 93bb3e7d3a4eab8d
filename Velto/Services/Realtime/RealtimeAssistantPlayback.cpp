/*
 * Converts the assistant's audio to the device rate, queues it, and copies it out block by block
 * as the speakers ask. A chunk goes through prepare, which changes no state, then enqueue, then
 * one or more render calls; progress is counted when its last frame is copied. Playback mode ends
 * once the response is marked finished and no chunk is pending, whichever comes last, so a gap
 * between chunks does not end it. A separate history of rendered block levels outlives the queue
 * and answers the questions about echo.
 */
#include "Velto/Services/Realtime/RealtimeAssistantPlayback.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "Velto/Services/Realtime/RealtimeAudioService.h"
#include "Velto/Services/Realtime/RealtimeWaveformDisplayProcessor.h"
#include "Velto/Services/Realtime/VoiceSessionProtocol.h"

namespace velto {

namespace realtime_audio {

// Each output position is mapped back to the input and mixed from its two neighbours. From 24000
// to 48000, the samples 0 and 1 give positions 0, 0.5, 1 and 1.5, and so 0, 0.5, 1 and 1.
std::vector<float> resampleLinear(std::span<const float> samples, double from, double to) {
    if (samples.empty() || from <= 0 || to <= 0) return {};
    if (std::abs(from - to) < std::numeric_limits<double>::epsilon())
        return {samples.begin(), samples.end()};
    auto count = static_cast<double>(samples.size());
    // At least one sample comes out: a single one going from 96000 to 24000 would otherwise round
    // from 0.25 to none.
    auto outCount = static_cast<std::size_t>(std::max(1.0, std::round(count * to / from)));
    std::vector<float> out(outCount);
    std::size_t last = samples.size() - 1;
    for (std::size_t i = 0; i < outCount; ++i) {
        double pos = static_cast<double>(i) * from / to;
        std::size_t idx = std::min(static_cast<std::size_t>(pos), last);
        std::size_t next = std::min(idx + 1, last);
        auto frac = static_cast<float>(pos - static_cast<double>(idx));
        out[i] = samples[idx] + (samples[next] - samples[idx]) * frac;
    }
    return out;
}

std::string encodeCaptureSamples(std::span<const float> samples, double deviceRate) {
    if (samples.empty()) return {};
    return voice::pcm16Bytes(resampleLinear(samples, deviceRate, kWireSampleRate));
}

std::vector<float> decodePCM16(std::string_view bytes) {
    std::vector<float> out(bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Going through an unsigned byte keeps a negative char from spreading its sign over the
        // high byte. The bytes 00 80 give -32768, which comes out just below -1.
        auto lo = static_cast<std::uint8_t>(bytes[2 * i]);
        auto hi = static_cast<std::uint8_t>(bytes[2 * i + 1]);
        auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
        out[i] = static_cast<float>(v) / 32767.0f;
    }
    return out;
}

// 4800 bytes are 2400 samples, or 100 ms. A lone sample lasts 0.04 ms and is counted as 1, so no
// playable chunk has zero duration.
std::int64_t playbackDurationMs(std::size_t bytes) {
    if (bytes < 2) return 0;
    auto ms = static_cast<std::int64_t>(static_cast<double>(bytes / 2) / kWireSampleRate * 1000);
    return std::max<std::int64_t>(1, ms);
}

}  // namespace realtime_audio

using AudioErrorKind = RealtimeAudioClientError::Kind;

std::optional<RealtimeAssistantPlayback::Chunk> RealtimeAssistantPlayback::prepare(
    const std::string& pcm, std::optional<std::string> itemId, std::optional<std::string> responseId) const {
    if (pcm.empty()) return std::nullopt;
    if (pcm.size() % 2 != 0 || pcm.size() > kMaxChunkBytes)
        throw RealtimeAudioClientError(AudioErrorKind::invalidAssistantAudioChunk);
    std::vector<float> decoded = realtime_audio::decodePCM16(pcm);
    if (decoded.empty()) throw RealtimeAudioClientError(AudioErrorKind::invalidAssistantAudioChunk);
    Chunk chunk;
    chunk.samples = realtime_audio::resampleLinear(decoded, realtime_audio::kWireSampleRate, deviceSampleRate_);
    // The decoded samples are not empty here, so this happens only when the device rate is not
    // positive.
    if (chunk.samples.empty()) throw RealtimeAudioClientError(AudioErrorKind::assistantPlaybackAllocationFailed);
    // Taken from the incoming bytes, so progress does not depend on the device rate or on rounding
    // in the resampler.
    chunk.durationMs = realtime_audio::playbackDurationMs(pcm.size());
    chunk.itemId = std::move(itemId);
    chunk.responseId = std::move(responseId);
    return chunk;
}

void RealtimeAssistantPlayback::enqueue(Chunk chunk) {
    // Checked before anything is changed. With 119,950 ms queued, a chunk of 50 ms still fits and
    // one of 51 ms is refused.
    if (pendingDurationMs_ + chunk.durationMs > kMaxQueuedMs)
        throw RealtimeAudioClientError(AudioErrorKind::assistantPlaybackAllocationFailed);
    if (!playbackModeActive_) {
        playbackModeActive_ = true;
        ++generation_;
    }
    // A further chunk withdraws an earlier finished mark; the response must be marked again for
    // playback to end.
    responseFinished_ = false;
    ++pendingChunks_;
    pendingDurationMs_ += chunk.durationMs;
    chunk.generation = generation_;
    chunk.renderedFrames = 0;
    chunks_.push_back(std::move(chunk));
}

RealtimeAssistantPlayback::RenderResult RealtimeAssistantPlayback::render(std::span<float> out) {
    RenderResult result;
    if (stopped_) return result;
    std::size_t remaining = out.size();
    std::size_t written = 0;
    while (remaining > 0 && !chunks_.empty()) {
        Chunk& head = chunks_.front();
        if (head.renderedFrames >= head.samples.size()) {
            chunks_.pop_front();
            continue;
        }
        std::size_t n = std::min(head.samples.size() - head.renderedFrames, remaining);
        std::memcpy(out.data() + written, head.samples.data() + head.renderedFrames, n * sizeof(float));
        head.renderedFrames += n;
        written += n;
        remaining -= n;
        // A partly copied chunk stays at the front with its position, and the next render
        // continues from there. Its full duration remains pending until then.
        if (head.renderedFrames < head.samples.size()) break;  // the output is full
        if (pendingChunks_ >= 1) --pendingChunks_;
        pendingDurationMs_ = std::max<std::int64_t>(0, pendingDurationMs_ - head.durationMs);
        // The cursor adds up whole chunks per item: two chunks of 100 ms report 100, then 200. A
        // chunk without an item id plays but reports nothing.
        if (head.generation == generation_ && head.itemId) {
            std::int64_t& cursor = cursorMsByItem_.touch(*head.itemId);
            cursor += head.durationMs;
            latestProgress_ = RealtimePlaybackProgress{*head.itemId, head.responseId, cursor};
            result.progressEvents.push_back(*latestProgress_);
        }
        chunks_.pop_front();
        if (playbackModeActive_ && responseFinished_ && pendingChunks_ == 0) {
            playbackModeActive_ = false;
            responseFinished_ = false;
            recentRMS_ = 0;
            result.finishedProgress = latestProgress_;
            result.shouldFinish = true;
        }
    }
    result.renderedFrames = written;
    result.renderedRMS = rootMeanSquare(out.first(written));
    // The oldest block is left out of the sum, so the first one pushed adds nothing.
    if (!unplayed_.empty()) unplayedFrames_ += out.size();
    // Over the whole block, the silence after the last chunk's end included.
    const float blockRMS = written == 0 ? 0.0f : result.renderedRMS * std::sqrt(float(written) / float(out.size()));
    // With 240 of 480 frames written at an RMS of 0.2, the block is kept at about 0.14.
    unplayed_.push_back({out.size(), blockRMS});
    // A render is played once the frames rendered after it fill the device's buffer; they are
    // kept for as long as an echo may come late.
    while (unplayed_.size() > 1 && unplayedFrames_ >= std::max(outputLatencyFrames_, keptFrames_)) {
        unplayed_.pop_front();
        // The new front is now the oldest, so its frames leave the sum. With blocks of 480 frames
        // and 960 to keep, a third block brings the sum to 960 and the first is dropped.
        unplayedFrames_ -= unplayed_.front().frames;
    }
    return result;
}

float RealtimeAssistantPlayback::soundingRMS() const {
    return loudestRendered(0, outputLatencyFrames_);
}

// Walks back from the latest block, visiting whole blocks that overlap the span. With blocks of
// 480 frames, a span of 480 to 960 skips the latest, visits the second and third, and stops at the
// fourth, which starts 1440 frames back.
template <typename Visit>
bool RealtimeAssistantPlayback::forRendered(std::size_t fromFrames, std::size_t toFrames, Visit visit) const {
    std::size_t before = 0;  // frames rendered after the one looked at
    for (auto rendered = unplayed_.rbegin(); rendered != unplayed_.rend(); ++rendered) {
        if (before > toFrames) return true;
        if (before + rendered->frames > fromFrames) visit(rendered->rms);
        before += rendered->frames;
    }
    return before > toFrames;
}

float RealtimeAssistantPlayback::loudestRendered(std::size_t fromFrames, std::size_t toFrames) const {
    float loudest = 0;
    forRendered(fromFrames, toFrames, [&](float rms) { loudest = std::max(loudest, rms); });
    return loudest;
}

float RealtimeAssistantPlayback::quietestRendered(std::size_t fromFrames, std::size_t toFrames) const {
    std::optional<float> quietest;
    const bool kept = forRendered(fromFrames, toFrames, [&](float rms) { quietest = std::min(quietest.value_or(rms), rms); });
    // Renders no longer kept were silence as far as this knows.
    return kept ? quietest.value_or(0.0f) : 0.0f;
}

// The outer optional tells whether playback ended with this call, the inner one holds the
// progress, if there is any. While chunks are pending, the flag stays set and render ends playback
// after the last of them.
std::optional<std::optional<RealtimePlaybackProgress>> RealtimeAssistantPlayback::markResponseFinished() {
    responseFinished_ = true;
    if (!playbackModeActive_ || pendingChunks_ != 0) return std::nullopt;
    playbackModeActive_ = false;
    responseFinished_ = false;
    pendingDurationMs_ = 0;
    return latestProgress_;
}

// The progress returned covers completed chunks, not the part of one cut off midway. The history
// of rendered blocks is kept, because the device may still be playing them.
std::optional<std::optional<RealtimePlaybackProgress>> RealtimeAssistantPlayback::stop() {
    if (!playbackModeActive_ && pendingChunks_ <= 0) return std::nullopt;
    ++generation_;
    pendingChunks_ = 0;
    pendingDurationMs_ = 0;
    responseFinished_ = false;
    chunks_.clear();
    playbackModeActive_ = false;
    recentRMS_ = 0;
    return latestProgress_;
}

void RealtimeAssistantPlayback::stopForGood() {
    // Never cleared again: from here on render returns at once and leaves its output untouched.
    stopped_ = true;
    playbackModeActive_ = false;
    responseFinished_ = false;
    pendingChunks_ = 0;
    pendingDurationMs_ = 0;
    recentRMS_ = 0;
    ++generation_;
    chunks_.clear();
}

// The decay is per call, so it follows the render rate. After 0.5, a block at 0.1 gives 0.35 and a
// silent one then 0.245.
void RealtimeAssistantPlayback::updateRecentRMS(float rms) {
    recentRMS_ = rms > 0 ? std::max(rms, 0.7f * recentRMS_) : 0.7f * recentRMS_;
}

}  // namespace velto
