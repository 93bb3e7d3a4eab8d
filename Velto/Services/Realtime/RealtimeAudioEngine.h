#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Velto/Services/Realtime/RealtimeAssistantPlayback.h"
#include "Velto/Services/Realtime/RealtimeAudioService.h"
#include "Velto/Services/Realtime/RealtimeEchoDelay.h"
#include "Velto/Services/Realtime/RealtimeEchoLikeness.h"
#include "Velto/Services/Realtime/RealtimeSpeechWindow.h"
#include "Velto/Services/Realtime/RealtimeWaveformDisplayProcessor.h"
#include "platform/audio/EchoCanceller.h"
#include "platform/audio/pulse/PulseConnection.h"
#include "runtime/Clock.h"

namespace velto {

// One microphone block as the processing thread takes it, for measurements.
struct RealtimeCapturedBlock {
    std::chrono::steady_clock::time_point capturedAt;  // when the audio thread received it
    std::span<const float> raw;                        // as captured
    std::span<const float> processed;                  // as it left the echo canceller
};

struct RealtimeAudioEngineOptions {
    platform::audio::PulseServerOptions server;
    std::shared_ptr<rt::Clock> clock;  // the continuous clock when null
    bool echoCancellation = true;
    // Sees each microphone block on the processing thread before the capture path does.
    std::function<void(const RealtimeCapturedBlock&)> captureTap;
};

// The full-duplex audio of one conversation: a capture and a playback stream on the sound
// server (48 kHz float mono, 10 ms blocks), an echo canceller that removes the assistant's voice
// from the microphone in process, the level bars, the speech window that alone decides which
// microphone audio leaves (as 24 kHz 16-bit PCM) and when the user's turn starts and ends, and
// the assistant's playback with per-item progress. Everything it reports goes through the one
// sink, in the order its state changed (the sink is called under the engine's lock). Used
// once: stop is final. The streams stop before any other member goes.
class RealtimeAudioEngine final : public RealtimeAudioEngineControl {
public:
    static constexpr int kDeviceSampleRate = 48000;
    static constexpr std::size_t kBlockFrames = 480;  // 10 ms
    static constexpr int kBlockMs = static_cast<int>(kBlockFrames * 1000 / kDeviceSampleRate);
    static constexpr int kWaveformBins = 50;
    static constexpr double kLevelsInterval = 1.0 / 30.0;
    // Moderate: at high the user's voice lost a median 20 dB while both spoke 6 dB apart (10 at
    // moderate, 6 at low; bench/echo_suppression_bench.cpp). With the barge-in following the
    // residual echo, moderate and low interrupt as fast; moderate keeps a margin for the echo a
    // linear filter cannot remove (loudspeaker distortion).
    static constexpr auto kEchoSuppression = platform::audio::EchoCanceller::Suppression::moderate;
    // The streams' latency may stand a little above the echo's delay.
    static constexpr int kEchoDelayMarginMs = 30;
    // What the microphone hears after the echo went missing, as loud as the echo was, is the echo
    // come back at another delay when it follows what was played this closely
    // (RealtimeEchoLikeness); a voice in the room stays well under it.
    static constexpr float kEchoLikeness = 0.5f;
    // It came back at another delay when it follows best further than this from the delay
    // measured (which may be a block off; a room's early reflections follow nearly as well).
    static constexpr int kEchoLagToleranceMs = 30;
    // What the microphone heard over its last 60 ms follows what was played this closely: the
    // echo itself (a voice in the room stays far under it); and this much sooner than the delay
    // measured, which may stand a few blocks after the direct sound in a ringing room, the echo
    // comes sooner than its path allowed.
    static constexpr float kEchoEarlyLikeness = 0.8f;
    static constexpr int kEchoSoonerMs = 60;
    // The echo's delay may stand this far past what the canceller was told and still lie within
    // its filter (128 ms long), with room left for the reverberation after it.
    static constexpr int kCancellerReachMs = 100;
    static constexpr std::size_t kUnmeasuredEchoDelayFrames = RealtimeEchoDelay::kMaxLagBlocks * kBlockFrames;
    // Under any microphone's own noise (a 24-bit converter's last bit): digital silence, from a
    // muted microphone or a capture that broke off.
    static constexpr float kSilentMicrophoneRMS = 1e-6f;

    // The server's default source and sink; throws
    // RealtimeAudioClientError(unsupportedDeviceConfiguration) with the text to show.
    static RealtimeAudioRoute resolveBuiltInRoute(const platform::audio::PulseServerOptions& server = {});
    // Whether a device on this bus ("device.bus") counts as built in: USB, Bluetooth and
    // FireWire devices do not.
    static bool isBuiltInBus(std::string_view bus);

    // Starts capture and playback on the route; on return capture runs. Throws
    // RealtimeAudioClientError(audioEngineFailure).
    RealtimeAudioEngine(const RealtimeAudioRoute& route, RealtimeAudioEventSink onEvent,
                        RealtimeAudioEngineOptions options = {});
    // Without streams: the caller drives processCapturedSamples and renderPlayback.
    static std::unique_ptr<RealtimeAudioEngine> detached(RealtimeAudioEventSink onEvent,
                                                         RealtimeAudioEngineOptions options = {});
    ~RealtimeAudioEngine() override;

    void stop() override;
    void enqueueAssistantAudio(const std::string& pcm, std::optional<std::string> itemId,
                               std::optional<std::string> responseId) override;
    void markAssistantResponseFinished() override;
    void stopAssistantPlayback() override;
    void beginUserTurn() override;
    void endUserTurn() override;

    // One microphone block after echo cancellation (the processing thread), and the level the
    // microphone heard before it (0: no canceller). A block of digital silence (muted) teaches
    // nothing; once the microphone sounds again, the canceller's residual is learnt anew.
    // heardSamples: what the microphone heard before the canceller, when there is one.
    void processCapturedSamples(std::span<const float> samples, float heardRMS = 0,
                                std::span<const float> heardSamples = {});
    // One block for the speakers (the audio thread); out arrives zeroed.
    void renderPlayback(std::span<float> out);
    // The playback ran dry or the capture overran (the audio thread): the echo's delay changed,
    // and the canceller's residual is not to be taken for the user's voice until it has
    // converged again.
    void echoPathChanged();
    // The delay from a rendered block to the microphone block that hears it, as the streams
    // report it: the assistant's last words still sound that long after they were rendered.
    // Where the echo itself shows another delay, the echo's holds.
    void setPlaybackLatencyMs(int latencyMs);
    // One rendered block, in the order the blocks reached the speakers and the microphone (the
    // processing thread; the caller that drives a detached engine, from the one thread that also
    // hands it the microphone's blocks).
    void notePlayedBlock(std::span<const float> samples);
    // What the echo canceller is told of the delay: the streams' latency until the echo shows
    // its own, then that two blocks early (the canceller's filter reaches well past the delay it
    // is told but not before it, and the measure may be a block late), kept while the echo stays
    // within that filter's reach. Telling it another measured delay restarts the speech window's
    // residual.
    int cancellerDelayMs();
    // The echo's delay as the echo has shown it; nothing until it has (or since its path moved).
    std::optional<int> measuredEchoDelayMs();

    double deviceSampleRate() const { return kDeviceSampleRate; }

private:
    struct Io;
    RealtimeAudioEngine(RealtimeAudioEventSink onEvent, RealtimeAudioEngineOptions options);
    double now() const;
    void emit(RealtimeAudioEvent event);  // with mutex_ held
    void emitFinished(const std::optional<std::optional<RealtimePlaybackProgress>>& finished);

    RealtimeAudioEventSink onEvent_;
    RealtimeAudioEngineOptions options_;
    std::shared_ptr<rt::Clock> clock_;
    rt::Instant origin_;  // times are seconds since the engine began, exact enough for 0.35 s

    // The processing thread's alone (what was played and heard, in the order the blocks came).
    RealtimeEchoLikeness echoLikeness_;
    std::mutex mutex_;  // every member below, and the sink's calls
    bool captureEnabled_ = false;
    bool stopped_ = false;
    RealtimeWaveformDisplayProcessor waveform_;
    std::vector<double> waveformLevels_;
    std::optional<double> lastLevelsEmittedAt_;  // nothing until the first levels
    RealtimeSpeechWindow window_;
    RealtimeEchoDelay echoDelay_;
    bool likenessTurn_ = false;  // the likeness is judged in every other block besides
    int streamLatencyMs_ = 0;
    int echoDelayMs_ = 0;
    int loggedEchoDelayMs_ = -1000;  // the echo's delay as the log last told it
    std::optional<int> cancellerToldMs_;  // what the canceller was last told
    bool microphoneWasSilent_ = false;
    void applyEchoDelay();      // with mutex_ held
    // The echo follows what was played at another delay: the delay is measured anew, and the
    // window judges as before it was first known. With mutex_ held.
    void echoPathMoved();
    // With mutex_ held: how far back what the device played may reach the microphone now.
    std::size_t echoWindowFrames() const;
    // With mutex_ held: an echo at this lag lies within the filter of the canceller as last told.
    bool withinCancellerReach(int lagMs) const;
    RealtimeAssistantPlayback playback_;

    // Last: destroyed first, so the streams and the processing thread end before the state.
    std::unique_ptr<Io> io_;
};

}  // namespace velto
