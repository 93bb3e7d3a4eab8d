#include "platform/audio/EchoCanceller.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "platform/audio/AudioError.h"

namespace velto::platform::audio {

struct EchoCanceller::Impl {
    std::unique_ptr<webrtc::AudioProcessing> apm;
    webrtc::StreamConfig config;
    std::atomic<int> delayMs = 0;  // set from any thread, read by the processing one
    std::atomic<bool> measured = false;
    bool searching = true;  // the processing thread's: the canceller looks for the delay itself

    static void options(webrtc::Config& config, bool search) {
        config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(search));
        config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    }
};

EchoCanceller::EchoCanceller(int sampleRate, Suppression suppression) : impl_(std::make_unique<Impl>()), sampleRate_(sampleRate) {
    if (sampleRate != 8000 && sampleRate != 16000 && sampleRate != 32000 && sampleRate != 48000)
        throw AudioError(AudioError::Kind::invalidArgument, "sampleRate", std::to_string(sampleRate));
    // Until the delay between playback and microphone is measured, the canceller looks for it
    // itself over a filter long enough for desktop latencies. A measured delay is told instead:
    // left to its own search, the canceller took tens of seconds to lock onto an echo 250 ms late
    // in a room that rings, and let most of that echo through meanwhile.
    webrtc::Config config;
    Impl::options(config, true);
    impl_->apm.reset(webrtc::AudioProcessing::Create(config));
    if (!impl_->apm) throw AudioError(AudioError::Kind::invalidArgument, "echo canceller", "create");
    impl_->config = webrtc::StreamConfig(sampleRate, 1);
    webrtc::ProcessingConfig processing{{impl_->config, impl_->config, impl_->config, impl_->config}};
    if (impl_->apm->Initialize(processing) != webrtc::AudioProcessing::kNoError)
        throw AudioError(AudioError::Kind::invalidArgument, "echo canceller", "initialize");
    auto* aec = impl_->apm->echo_cancellation();
    aec->enable_drift_compensation(false);
    aec->set_suppression_level(suppression == Suppression::low        ? webrtc::EchoCancellation::kLowSuppression
                               : suppression == Suppression::moderate ? webrtc::EchoCancellation::kModerateSuppression
                                                                      : webrtc::EchoCancellation::kHighSuppression);
    aec->Enable(true);
    impl_->apm->high_pass_filter()->Enable(true);
}

EchoCanceller::~EchoCanceller() = default;

void EchoCanceller::analyzePlayback(std::span<const float> block) {
    if (block.size() != blockFrames()) return;
    const float* channels[] = {block.data()};
    float out[480 * 1];
    float* outChannels[] = {out};
    // The reverse output is not used; a block of 48 kHz is the largest there is.
    impl_->apm->ProcessReverseStream(channels, impl_->config, impl_->config, outChannels);
}

void EchoCanceller::processCapture(std::span<float> block) {
    if (block.size() != blockFrames()) return;
    if (const bool search = !impl_->measured.load(std::memory_order_relaxed); search != impl_->searching) {
        impl_->searching = search;
        webrtc::Config config;
        Impl::options(config, search);
        impl_->apm->SetExtraOptions(config);
    }
    impl_->apm->set_stream_delay_ms(impl_->delayMs.load(std::memory_order_relaxed));
    float* channels[] = {block.data()};
    impl_->apm->ProcessStream(channels, impl_->config, impl_->config, channels);
}

void EchoCanceller::setStreamDelayMs(int delayMs, bool measured) {
    impl_->delayMs.store(std::clamp(delayMs, 0, 500), std::memory_order_relaxed);
    impl_->measured.store(measured, std::memory_order_relaxed);
}

}  // namespace velto::platform::audio
