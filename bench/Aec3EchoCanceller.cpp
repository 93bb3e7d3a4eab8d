/*
 * Runs WebRTC's echo canceller on mono blocks: playback goes in as the reverse stream, the echo
 * reference, and capture is processed in place against it. Both paths share one processing object
 * and one stream format.
 */
#include "bench/Aec3EchoCanceller.h"

#include <api/scoped_refptr.h>
#include <modules/audio_processing/include/audio_processing.h>
#include <rtc_base/logging.h>

#include <stdexcept>
#include <vector>

namespace velto::bench {

struct Aec3EchoCanceller::Impl {
    rtc::scoped_refptr<webrtc::AudioProcessing> apm;
    webrtc::StreamConfig config;
    int delayMs = 0;
    std::vector<float> reverse;
};

Aec3EchoCanceller::Aec3EchoCanceller(int sampleRate) : impl_(std::make_unique<Impl>()) {
    // Applies to the whole process, not only to this instance.
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
    impl_->apm = webrtc::AudioProcessingBuilder().Create();
    if (!impl_->apm) throw std::runtime_error("AEC3: no audio processing");
    webrtc::AudioProcessing::Config config;
    config.echo_canceller.enabled = true;
    config.echo_canceller.mobile_mode = false;
    config.high_pass_filter.enabled = true;
    impl_->apm->ApplyConfig(config);
    impl_->config = webrtc::StreamConfig(sampleRate, 1);
    // One 10 ms block: 48000 Hz gives 480 samples.
    impl_->reverse.resize(static_cast<std::size_t>(sampleRate / 100));
}

// Defined here because unique_ptr needs the complete Impl to delete it.
Aec3EchoCanceller::~Aec3EchoCanceller() = default;
Aec3EchoCanceller::Aec3EchoCanceller(Aec3EchoCanceller&&) noexcept = default;

void Aec3EchoCanceller::analyzePlayback(std::span<const float> block) {
    // Only the pointer is passed on, so the block must hold a full 10 ms.
    const float* in[] = {block.data()};
    // The processed playback is written here and not used further.
    float* out[] = {impl_->reverse.data()};
    impl_->apm->ProcessReverseStream(in, impl_->config, impl_->config, out);
}

void Aec3EchoCanceller::processCapture(std::span<float> block) {
    // WebRTC expects the delay before each capture block, so the stored value is sent every time.
    impl_->apm->set_stream_delay_ms(impl_->delayMs);
    float* channels[] = {block.data()};
    impl_->apm->ProcessStream(channels, impl_->config, impl_->config, channels);
}

void Aec3EchoCanceller::setStreamDelayMs(int delayMs) { impl_->delayMs = delayMs; }

}  // namespace velto::bench
