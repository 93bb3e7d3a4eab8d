#pragma once

#include <cstddef>
#include <memory>
#include <span>

namespace velto::platform::audio {

// Acoustic echo cancellation of one mono microphone against one mono playback signal, in
// blocks of 10 ms (WebRTC's audio processing, in process). The playback ("far end") blocks
// must reach analyzePlayback in the order they were played and before the microphone block
// that hears them, and the canceller is told the delay between the two (setStreamDelayMs). One
// thread calls both; only setStreamDelayMs may come from another (the streams are running by
// the time their latency is known).
class EchoCanceller {
public:
    // How hard the canceller suppresses what its filter leaves of the echo: harder takes more
    // of the user's voice with it while both speak.
    enum class Suppression { low, moderate, high };

    // Throws AudioError(invalidArgument) for a rate the canceller cannot run at (8, 16, 32 or
    // 48 kHz).
    explicit EchoCanceller(int sampleRate, Suppression suppression = Suppression::high);
    ~EchoCanceller();
    EchoCanceller(const EchoCanceller&) = delete;
    EchoCanceller& operator=(const EchoCanceller&) = delete;

    int sampleRate() const { return sampleRate_; }
    // Frames in one block (10 ms).
    std::size_t blockFrames() const { return static_cast<std::size_t>(sampleRate_ / 100); }

    // One block of what the speakers play. Blocks of another length are ignored.
    void analyzePlayback(std::span<const float> block);
    // One block of the microphone, in place: the echo of the playback is removed. Blocks of
    // another length are left as they are.
    void processCapture(std::span<float> block);
    // The delay from a played block to the microphone block that hears it, up to 500 ms (the
    // sound server's latencies, or as measured in the echo), taken as it is: the canceller's
    // filter starts there. Any thread.
    void setStreamDelayMs(int delayMs);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int sampleRate_;
};

}  // namespace velto::platform::audio
