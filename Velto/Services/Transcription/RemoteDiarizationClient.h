#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoCore/Models/DiarizedUtterance.h"
#include "platform/net/URL.h"
#include "platform/net/URLSession.h"
#include "runtime/Error.h"

namespace velto {

enum class RemoteDiarizationStatus { pending, ready, failed };

std::string_view rawValue(RemoteDiarizationStatus status);
std::optional<RemoteDiarizationStatus> remoteDiarizationStatus(std::string_view raw);

struct RemoteDiarizationResult {
    RemoteDiarizationStatus status = RemoteDiarizationStatus::pending;
    std::optional<std::vector<core::DiarizedUtterance>> utterances;  // absent when none were sent
    std::optional<std::string> error;                                // the server's, as sent
    friend bool operator==(const RemoteDiarizationResult&,
                           const RemoteDiarizationResult&) = default;
};

// A reply outside 200-299, or a job id the client refuses to put into a path (code 0).
class RemoteDiarizationError : public rt::Error {
public:
    static constexpr std::string_view domain = "RemoteDiarizationClient";
    RemoteDiarizationError(int code, std::string description)
        : code(code), text(std::move(description)) {}
    std::string description() const override { return text; }

    int code;
    std::string text;
};

// Speaker labelling as a server batch job (`remoteDiarization`): one call starts a job from an
// audio file, the other asks once for its state. Neither waits nor repeats; each performs one
// request and may be called from any task.
struct RemoteDiarizationClient {
    // Its entry in the table of dependency values.
    static constexpr std::string_view keyPath = "remoteDiarization";

    // Throws RemoteDiarizationError, the transport's URLError or the decoder's error.
    std::function<RemoteDiarizationResult(const std::string& jobId)> pollSarvamBatchJob;
    std::function<std::string(const std::filesystem::path& audio, const std::string& modelId,
                              const std::optional<std::string>& language)>
        startSarvamBatchJob;

    struct Environment {
        std::function<platform::URL()> apiServerURL;  // VeltoAPIEndpoints::current() when empty
        // The account layer's cookie string; the shared AuthManager's when empty.
        std::function<std::optional<std::string>()> cookie;
        std::shared_ptr<platform::URLSession> session;  // the shared session when null
        std::shared_ptr<rt::Clock> clock;  // times the requests' limits; continuous when null
    };

    static constexpr double startTimeoutSeconds = 120;
    static constexpr double pollTimeoutSeconds = 30;
    // The whole of one request, however its reply trickles in (the idle limits above never fire
    // while bytes keep coming). A start sends the recording: ten minutes, and a second more for
    // every 16 KiB of audio, so that a long recording on a slow line is never cut.
    static constexpr rt::Duration startBaseTimeLimit = rt::seconds(600);
    static constexpr std::uintmax_t slowestUploadBytesPerSecond = 16 * 1024;
    static rt::Duration startTimeLimit(std::uintmax_t audioBytes);
    static constexpr rt::Duration pollTimeLimit = rt::seconds(300);

    // Job ids go into a request path: only letters, digits, "_" and "-" are accepted.
    static bool isValidJobId(std::string_view jobId);

    static RemoteDiarizationClient live(Environment environment);
    static RemoteDiarizationClient liveValue() { return live({}); }
    static RemoteDiarizationClient previewValue() { return liveValue(); }
    // Reports the unimplemented use; a pending result without utterances, an empty job id.
    static RemoteDiarizationClient testValue();
};

}  // namespace velto
