#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velto {

// Where the provider's audio comes from: the microphone capture of the audio layer, or a test
// source. `start` delivers 32-bit float buffers (first channel) to the handler until `stop`;
// it throws a std::exception on failure.
class LevelCaptureSource {
public:
    virtual ~LevelCaptureSource() = default;
    virtual void start(std::function<void(const float* samples, std::size_t frames)> handler) = 0;
    virtual void stop() = 0;
};

// Bar levels of `barCount` equal slices of a buffer: rms to dB (floor -80), (dB + 60) / 60,
// clamped to 0.05...1. Trailing frames that do not fill a slice are ignored.
std::vector<double> audioLevels(const float* samples, std::size_t frames, int barCount);

// Meters the microphone into smoothed bar levels and an average, published on the main thread.
class AudioLevelProvider {
public:
    AudioLevelProvider(int barCount, double smoothingFactor,
                       std::shared_ptr<LevelCaptureSource> source,
                       std::function<void(std::function<void()>)> postToMain);
    ~AudioLevelProvider();

    // Starts capture; a failure prints "Failed to start audio engine: <reason>" and clears
    // isActive.
    void setupAudioEngine();
    // Stops capture and lets the bars fall back to 0.15 and the average to 0.
    void stop();
    // For every captured buffer (capture thread).
    void processAudioBuffer(const float* samples, std::size_t frames);

    const std::vector<double>& levels() const { return state_->levels; }
    double averageLevel() const { return state_->averageLevel; }
    bool isActive() const { return active_; }
    void setLevels(std::vector<double> levels) { state_->levels = std::move(levels); }
    // Called on the main thread after levels changed.
    void setOnChange(std::function<void()> f) { state_->onChange = std::move(f); }

private:
    struct State {
        std::vector<double> levels;
        double averageLevel = 0;
        std::function<void()> onChange;
    };
    int barCount_;
    double smoothing_;
    std::shared_ptr<LevelCaptureSource> source_;
    std::function<void(std::function<void()>)> post_;
    // Updates hold the state weakly, so buffers that outlive the provider deliver into nothing.
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::atomic<bool> active_{false};
    bool running_ = false;
};

}  // namespace velto
