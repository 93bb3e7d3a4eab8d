/*
 * Adapts a server streaming session to the provider interface that the transcription client
 * drives. Control calls and audio go straight to the session; what comes back is whole snapshots,
 * narrowed to one value or copied into Values. make() builds a new session and hands it to
 * wrapping(), which also takes a session set up elsewhere. The only state here is the shared
 * session pointer and the last value held inside the two filtering observers.
 */
#include "Velto/Services/Transcription/CloudStreamingProvider.h"

#include "Velto/Services/Streaming/StreamingTranscriptionService.h"
#include "Velto/Services/Transcription/StreamingEvent.h"

namespace velto {

namespace {

using Service = StreamingTranscriptionService;

CloudStreamingProvider::Values valuesOf(const Service::Snapshot& s) {
    CloudStreamingProvider::Values v;
    v.finalTranscript = s.finalTranscript;
    v.vadSpeechDetected = s.vadSpeechDetected;
    v.connectionUnstable = s.connectionUnstable;
    v.connectionState = s.connectionState;
    // The error is reduced to its text, so Values does not carry the session's error type.
    if (s.error) v.error = s.error->description();
    for (const auto& seg : s.accumulatedSegments)
        v.accumulatedSegments.push_back({seg.id, seg.text, seg.start, seg.end, seg.confidence});
    v.droppedAudioChunks = s.droppedAudioChunks;
    v.preRunBufferPeakChunks = s.preRunBufferPeakChunks;
    // Absent termination info or run statistics stay nullopt, so a caller can tell them from a
    // record of zeros.
    if (s.lastTerminationInfo)
        v.lastTerminationInfo = {s.lastTerminationInfo->reason,
                                 s.lastTerminationInfo->audioDurationSec};
    if (s.lastRunStats)
        v.lastRunStats = {s.lastRunStats->totalAudioBytes, s.lastRunStats->droppedAudioBytes,
                          s.lastRunStats->providerConnectedMs};
    return v;
}

// The session publishes whole snapshots; each observer here hears only changes of its value.
class ServiceProvider final : public CloudStreamingProvider {
public:
    explicit ServiceProvider(std::shared_ptr<Service> service) : service_(std::move(service)) {}

    bool wasEdited() const override { return service_->snapshot().wasEdited; }

    rt::Subscription observePartialTranscript(
        std::function<void(const std::string&)> observer) override {
        // last lives in the mutable lambda, so each subscription filters for itself. It starts as
        // nullopt, which differs even from "", so the first snapshot is delivered; after that "a",
        // "a", "ab" arrive as "a", "ab".
        return service_->observe(
            [observer = std::move(observer),
             last = std::optional<std::string>()](const Service::Snapshot& s) mutable {
                if (last == s.partialTranscript) return;
                last = s.partialTranscript;
                observer(s.partialTranscript);
            });
    }
    rt::Subscription observeEouDetected(std::function<void(bool)> observer) override {
        return service_->observe([observer = std::move(observer), last = std::optional<bool>()](
                                     const Service::Snapshot& s) mutable {
            if (last == s.eouDetected) return;
            last = s.eouDetected;
            observer(s.eouDetected);
        });
    }
    rt::Subscription observeValues(std::function<void(const Values&)> observer) override {
        // Nothing is compared here: each snapshot is converted, segments included, and passed on.
        return service_->observe([observer = std::move(observer)](const Service::Snapshot& s) {
            observer(valuesOf(s));
        });
    }
    Values values() const override { return valuesOf(service_->snapshot()); }

    void start() override { service_->start(); }
    void processAudio(std::shared_ptr<const platform::audio::PcmBuffer> buffer) override {
        // The session takes a buffer, not a pointer, so a null one is ignored rather than
        // dereferenced.
        if (buffer) service_->sendAudio(*buffer);
    }
    std::string stop() override { return service_->stop(); }
    void reset() override { service_->reset(); }

private:
    std::shared_ptr<Service> service_;
};

}  // namespace

std::shared_ptr<CloudStreamingProvider> CloudStreamingProvider::make(
    const StreamingConfig& config, Service::Environment environment) {
    return wrapping(
        Service::make(config.modelId, config.sampleRate, config.language, std::move(environment)));
}

// The session must not be null, since the provider's methods dereference it unchecked.
std::shared_ptr<CloudStreamingProvider> CloudStreamingProvider::wrapping(
    std::shared_ptr<StreamingTranscriptionService> session) {
    return std::make_shared<ServiceProvider>(std::move(session));
}

}  // namespace velto
