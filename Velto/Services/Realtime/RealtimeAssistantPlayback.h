#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Velto/Services/Realtime/RealtimeConversationValues.h"
#include "Velto/Services/Realtime/RecentItems.h"

namespace velto {

// Conversation audio conversions: 24 kHz mono 16-bit PCM outside the engine, float at the
// device rate inside, linear interpolation between them.
namespace realtime_audio {
inline constexpr int kWireSampleRate = 24000;
// Plain linear interpolation, no filtering; past the last input sample the last value repeats.
std::vector<float> resampleLinear(std::span<const float> samples, double from, double to);
// Microphone samples at `deviceRate` as 24 kHz 16-bit LE PCM (empty for no samples).
std::string encodeCaptureSamples(std::span<const float> samples, double deviceRate);
// 16-bit LE values divided by 32767.
std::vector<float> decodePCM16(std::string_view bytes);
// bytes / 2 / 24000 x 1000, truncated, at least 1; 0 for fewer than 2 bytes.
std::int64_t playbackDurationMs(std::size_t bytes);
}  // namespace realtime_audio

// The assistant's side of the engine: the queue of its audio chunks, what the speakers play,
// per-item progress and the end of a response. Not thread-safe: the engine calls it under its
// lock; chunk conversion (prepare) needs no lock.
class RealtimeAssistantPlayback {
public:
    // The largest chunk taken (what the protocol's largest base64 audio decodes to) and the
    // most audio queued at once: a server cannot make the engine hold more.
    static constexpr std::size_t kMaxChunkBytes = 384 * 1024;
    static constexpr std::int64_t kMaxQueuedMs = 120'000;

    struct Chunk {
        std::int64_t generation = 0;
        std::optional<std::string> itemId;
        std::optional<std::string> responseId;
        std::int64_t durationMs = 0;
        std::vector<float> samples;  // at the device rate
        std::size_t renderedFrames = 0;
    };

    struct RenderResult {
        std::vector<RealtimePlaybackProgress> progressEvents;  // in completion order
        std::optional<RealtimePlaybackProgress> finishedProgress;
        std::size_t renderedFrames = 0;
        float renderedRMS = 0;  // of the rendered frames
        bool shouldFinish = false;
    };

    explicit RealtimeAssistantPlayback(double deviceSampleRate) : deviceSampleRate_(deviceSampleRate) {}

    // Validates and converts one chunk; nothing for empty data. Throws RealtimeAudioClientError:
    // invalidAssistantAudioChunk (odd length, over kMaxChunkBytes),
    // assistantPlaybackAllocationFailed (nothing after resampling).
    std::optional<Chunk> prepare(const std::string& pcm, std::optional<std::string> itemId,
                                 std::optional<std::string> responseId) const;
    // Queues a prepared chunk; starts playback mode (a new generation) when off. Throws
    // RealtimeAudioClientError(assistantPlaybackAllocationFailed) when the queue would hold
    // more than kMaxQueuedMs; nothing changes then.
    void enqueue(Chunk chunk);
    // Fills the first `out.size()` samples from the queue (the rest stays as it is).
    RenderResult render(std::span<float> out);
    // The response will have no further chunks; the finished progress when playback ends now.
    std::optional<std::optional<RealtimePlaybackProgress>> markResponseFinished();
    // Drops everything queued; the finished progress when something was playing.
    std::optional<std::optional<RealtimePlaybackProgress>> stop();
    // The engine's stop: final, no event.
    void stopForGood();
    // Decaying peak of the speakers' RMS, one call per render.
    void updateRecentRMS(float rms);
    // How many frames rendered before the current ones the device has yet to play.
    void setOutputLatencyFrames(std::size_t frames) { outputLatencyFrames_ = frames; }
    // How many frames of renders loudestRendered may look back over, at the least.
    void setKeptFrames(std::size_t frames) { keptFrames_ = frames; }
    // The loudest of the renders the device may still be playing (the current one and those
    // within the output latency before it), as the RMS of each rendered block: the assistant
    // still sounds past the end of playback mode, until its last sample was played.
    float soundingRMS() const;
    // The loudest of the renders from `fromFrames` to `toFrames` before the latest one's end
    // (within the kept frames): what the microphone hears now, for an echo that comes that late.
    float loudestRendered(std::size_t fromFrames, std::size_t toFrames) const;
    // The quietest of them: what reaches the microphone now however the echo's delay flits
    // within that span.
    float quietestRendered(std::size_t fromFrames, std::size_t toFrames) const;

    bool playbackModeActive() const { return playbackModeActive_; }
    float recentRMS() const { return recentRMS_; }
    std::int64_t generation() const { return generation_; }
    std::int64_t pendingChunks() const { return pendingChunks_; }
    std::int64_t pendingDurationMs() const { return pendingDurationMs_; }
    bool responseFinished() const { return responseFinished_; }
    const std::optional<RealtimePlaybackProgress>& latestProgress() const { return latestProgress_; }
    // The most items whose played position is kept; an older one starts again from 0.
    static constexpr std::size_t kMaxTrackedItems = 16;
    std::size_t trackedItems() const { return cursorMsByItem_.size(); }

private:
    double deviceSampleRate_;
    bool playbackModeActive_ = false;
    bool responseFinished_ = false;
    bool stopped_ = false;
    std::int64_t generation_ = 0;
    std::int64_t pendingChunks_ = 0;
    std::int64_t pendingDurationMs_ = 0;
    std::optional<RealtimePlaybackProgress> latestProgress_;
    float recentRMS_ = 0;
    std::size_t outputLatencyFrames_ = 0;
    std::size_t keptFrames_ = 0;
    struct Rendered {
        std::size_t frames;
        float rms;
    };
    std::deque<Rendered> unplayed_;  // the latest renders, oldest first
    std::size_t unplayedFrames_ = 0;  // of them all but the oldest
    // Calls visit(rms) for each render from `fromFrames` to `toFrames` before the latest one's
    // end, latest first; whether the renders kept reach back that far.
    template <typename Visit> bool forRendered(std::size_t fromFrames, std::size_t toFrames, Visit visit) const;
    // The played position of the latest items, the most recent last: a server that names
    // every chunk anew cannot make the engine keep a position (and an id) for each.
    RecentItems<std::int64_t> cursorMsByItem_{kMaxTrackedItems};
    std::deque<Chunk> chunks_;
};

}  // namespace velto
