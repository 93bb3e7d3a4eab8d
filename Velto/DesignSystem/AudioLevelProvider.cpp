/*
 * Turns captured audio into smoothed bar levels for a meter. Buffers arrive on the capture thread,
 * where the levels are computed, and the results are posted to the main thread, which alone
 * changes the shared state and calls onChange. Posted work carries copies and a weak pointer to
 * that state, so it needs nothing from the provider itself.
 */
#include "Velto/DesignSystem/AudioLevelProvider.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>

namespace velto {

std::vector<double> audioLevels(const float* samples, std::size_t frames, int barCount) {
    std::vector<double> out;
    if (barCount < 1) return out;
    const std::size_t per = frames / static_cast<std::size_t>(barCount);
    for (int i = 0; i < barCount; ++i) {
        // Fewer frames than bars make every slice empty; this also avoids dividing by zero below.
        if (per == 0) {
            out.push_back(0.05);  // an empty slice reads as silence
            continue;
        }
        float sum = 0;
        for (std::size_t k = 0; k < per; ++k) {
            const float v = samples[static_cast<std::size_t>(i) * per + k];
            sum += v * v;
        }
        const float rms = std::sqrt(sum / static_cast<float>(per));
        // The lower bound keeps log10 away from zero. An rms of 0.1 is -20 dB and gives (−20 + 60)
        // / 60, about 0.67; full scale gives 1.
        const float db = 20.0f * std::log10(std::max(rms, 0.0001f));
        const double level = (static_cast<double>(db) + 60.0) / 60.0;
        out.push_back(std::max(std::min(level, 1.0), 0.05));
    }
    return out;
}

AudioLevelProvider::AudioLevelProvider(int barCount, double smoothingFactor,
                                       std::shared_ptr<LevelCaptureSource> source,
                                       std::function<void(std::function<void()>)> postToMain)
    : barCount_(std::max(1, barCount)),
      smoothing_(std::clamp(smoothingFactor, 0.0, 1.0)),
      source_(std::move(source)),
      post_(std::move(postToMain)) {
    state_->levels.assign(static_cast<std::size_t>(barCount_), 0.15);
}

AudioLevelProvider::~AudioLevelProvider() {
    // The capture handler holds a plain pointer to this object, so a running source is stopped
    // first.
    if (running_ && source_) source_->stop();
}

void AudioLevelProvider::setupAudioEngine() {
    if (running_) source_->stop();
    try {
        source_->start([this](const float* s, std::size_t n) { processAudioBuffer(s, n); });
        running_ = true;
        active_ = true;
    } catch (const std::exception& e) {
        std::printf("Failed to start audio engine: %s\n", e.what());
        std::fflush(stdout);
        active_ = false;
    }
}

void AudioLevelProvider::stop() {
    if (running_) source_->stop();
    running_ = false;
    active_ = false;
    std::weak_ptr<State> weak = state_;
    const auto count = static_cast<std::size_t>(barCount_);
    // Posted, not written here, so that the levels change on the main thread only.
    post_([weak, count] {
        if (auto s = weak.lock()) {
            s->levels.assign(count, 0.15);
            s->averageLevel = 0;
            if (s->onChange) s->onChange();
        }
    });
}

void AudioLevelProvider::processAudioBuffer(const float* samples, std::size_t frames) {
    const auto fresh = audioLevels(samples, frames, barCount_);
    double sum = 0;
    for (double v : fresh) sum += v;
    const double average = sum / static_cast<double>(barCount_);
    std::weak_ptr<State> weak = state_;
    const double f = smoothing_;
    post_([weak, fresh, average, f] {
        auto s = weak.lock();
        if (!s) return;
        // setLevels may have stored another number of bars, so only the common part is blended.
        const std::size_t k = std::min(s->levels.size(), fresh.size());
        // With a factor of 0.3, a bar at 0.15 and a new level of 0.65 gives 0.195 + 0.105 = 0.30.
        // A factor of 1 follows the input at once, and 0 never moves.
        for (std::size_t i = 0; i < k; ++i) s->levels[i] = fresh[i] * f + s->levels[i] * (1 - f);
        s->averageLevel = average * f + (1 - f) * s->averageLevel;
        if (s->onChange) s->onChange();
    });
}

}  // namespace velto
