#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Velto/Services/Streaming/StreamingDiagnostics.h"
#include "Velto/Services/Transcription/CloudStreamingProvider.h"
#include "Velto/Services/Transcription/StreamingEvent.h"
#include "Velto/Services/Transcription/StreamingTranscriptionProvider.h"
#include "runtime/AsyncStream.h"
#include "runtime/Clock.h"
#include "runtime/PreferenceStore.h"

namespace velto {

// Keeps the one streaming session of the process: creates its engine, turns the engine's
// published values into StreamingEvents and, for server sessions, collects the diagnostics.
// State sits behind one lock that is never held while an engine works; engines call the
// observers installed here on their own threads.
class StreamingTranscriptionActor
    : public std::enable_shared_from_this<StreamingTranscriptionActor> {
public:
    struct Environment {
        std::function<std::shared_ptr<StreamingTranscriptionProvider>(const StreamingConfig&)>
            makeLocalEngine;
        std::function<std::shared_ptr<CloudStreamingProvider>(const StreamingConfig&)>
            makeServerEngine;
        // The network monitor's connection type ("wifi", "wiredEthernet", ...).
        std::function<std::string()> networkType;
        std::shared_ptr<rt::Clock> clock;               // the continuous clock when null
        std::shared_ptr<rt::PreferenceStore> defaults;  // where the last report is kept
        std::string appVersion = "1.0";
        std::string appBuild = "1";
    };

    static std::shared_ptr<StreamingTranscriptionActor> make(Environment environment);

    rt::AsyncStream<StreamingEvent> startStreaming(const StreamingConfig& config);
    void processStreamingAudio(std::shared_ptr<const platform::audio::PcmBuffer> buffer);
    StreamingResult stopStreaming();
    void resetStreaming();

    // "12.0", "12.5": the shortest text that reads back as the value, with a fraction part.
    static std::string decimal(double value);

private:
    struct Diagnostics {
        std::mutex mutex;
        StreamingDiagnosticsRecorder recorder;
    };

    explicit StreamingTranscriptionActor(Environment environment);
    void bindProvider(const std::shared_ptr<StreamingTranscriptionProvider>& engine,
                      const rt::AsyncStream<StreamingEvent>::Continuation& continuation,
                      const std::shared_ptr<Diagnostics>& diagnostics,
                      std::vector<rt::Subscription>& into);
    std::optional<StreamingDiagnostics> finishDiagnostics(
        const std::shared_ptr<Diagnostics>& diagnostics, const CloudStreamingProvider::Values& v);
    void tearDownSession();

    Environment env_;
    std::mutex mutex_;
    std::shared_ptr<StreamingTranscriptionProvider> streamingService_;
    std::optional<rt::AsyncStream<StreamingEvent>::Continuation> eventContinuation_;
    std::vector<rt::Subscription> cancellables_;
    std::shared_ptr<Diagnostics> diagnostics_;
    int sessionSampleRate_ = 16000;
    std::uint64_t session_ = 0;
    std::string networkType_ = "unknown";
};

}  // namespace velto
