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
};

EchoCanceller::EchoCanceller(int sampleRate, Suppression suppression) : impl_(std::make_unique<Impl>()), sampleRate_(sampleRate) {
    if (sampleRate != 8000 && sampleRate != 16000 && sampleRate != 32000 && sampleRate != 48000)
        throw AudioError(AudioError::Kind::invalidArgument, "sampleRate", std::to_string(sampleRate));
    // The filter reaches from the delay it is told over a room's reverberation. The canceller's
    // own search for the delay is left off: it took tens of seconds to lock onto an echo 250 ms
    // late in a room that rings, and where it found an echo, being told the measured delay
    // afterwards shifted what it had learnt.
    webrtc::Config config;
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(false));
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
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
    impl_->apm->set_stream_delay_ms(impl_->delayMs.load(std::memory_order_relaxed));
    float* channels[] = {block.data()};
    impl_->apm->ProcessStream(channels, impl_->config, impl_->config, channels);
}

void EchoCanceller::setStreamDelayMs(int delayMs) {
    impl_->delayMs.store(std::clamp(delayMs, 0, 500), std::memory_order_relaxed);
}

}  // namespace velto::platform::audio
