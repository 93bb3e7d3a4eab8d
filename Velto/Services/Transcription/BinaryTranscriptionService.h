#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Velto/Services/Transcription/TranscriptionService.h"
#include "platform/crash/CrashReporter.h"
#include "platform/net/TLSConfiguration.h"
#include "platform/net/URL.h"
#include "runtime/Clock.h"
#include "runtime/Logger.h"
#include "runtime/PreferenceStore.h"

namespace velto {

// Transcribes one finished file with a cloud model: the file's bytes, unchanged, are the body
// of one POST to "api/transcribe"; model, language and the speaker-labelling wish travel in
// headers. One instance serves one call.
class BinaryTranscriptionService final : public TranscriptionService {
public:
    struct Environment {
        // VeltoAPIEndpoints::current() when empty.
        std::function<platform::URL()> apiServerURL;
        // The account layer's cookie string; the shared AuthManager's when empty.
        std::function<std::optional<std::string>()> cookie;
        std::shared_ptr<rt::PreferenceStore> defaults;     // the standard user defaults when null
        std::shared_ptr<rt::Clock> clock;                  // the continuous clock when null
        platform::CrashReporter* crashReporter = nullptr;  // the shared one when null
        platform::TLSConfiguration tls;
    };

    static constexpr double requestTimeoutSeconds = 300;
    static constexpr double resourceTimeoutSeconds = 600;

    BinaryTranscriptionService();
    explicit BinaryTranscriptionService(Environment environment);
    ~BinaryTranscriptionService() override;

    // Throws TranscriptionError (unsupported model, not authenticated, refused replies), the
    // file system's error, the transport's URLError or the decoder's error, each unchanged.
    TranscriptionResult transcribe(const std::filesystem::path& audio,
                                   const TranscriptionModel& model,
                                   const std::optional<std::string>& language) override;

    // Upload fraction 0...1, on the main executor (directly when there is none). Set before
    // transcribe().
    std::function<void(double)> progressHandler;

    // One progress report of the upload: bytes sent and bytes expected.
    void didSendBodyData(std::int64_t totalBytesSent, std::int64_t totalBytesExpectedToSend);

private:
    void breadcrumb(const std::string& name, std::map<std::string, std::string> data);
    void errorEvent(const std::string& name, const std::map<std::string, std::string>& data);

    Environment env_;
    rt::Logger logger_;
    std::atomic<int> lastProgressBucket_{-1};
    // Cleared on destruction, so late progress posts find the service gone.
    std::shared_ptr<std::atomic<bool>> alive_;
};

}  // namespace velto
