/*
 * Starts a speaker-separation job on the server by uploading an audio file, and asks for its state
 * by job id. Live does the work: each request gets the session cookie where the address allows it,
 * runs under an overall time limit, and has its status checked before the body is decoded. live()
 * fills the missing parts of the environment and wraps one shared Live in the client's two
 * closures. Polling again until a job is ready is left to the caller.
 */
#include "Velto/Services/Transcription/RemoteDiarizationClient.h"

#include "Velto/Services/Auth/AuthManager.h"
#include "Velto/Services/Transcription/AudioContentType.h"
#include "runtime/MainActor.h"
#include "VeltoClient/Configuration/VeltoAPIEndpoints.h"
#include "VeltoClient/Replies/VeltoModelIDs.h"
#include "VeltoClient/Replies/VeltoRemoteDiarization.h"
#include "platform/net/RequestTimeLimit.h"
#include "platform/net/URLError.h"
#include "runtime/Dependencies.h"
#include "runtime/Json.h"
#include "runtime/Text.h"

namespace velto {

namespace {

// Control characters cannot travel in a header; a file name keeps its other characters.
std::string headerSafeFileName(const std::string& name) {
    std::string out = name;
    for (char& c : out) {
        // Through unsigned char, because a signed char would make the bytes of non-ASCII UTF-8
        // letters negative and so less than 0x20. A line break in a name becomes "_", while
        // accented letters stay.
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) c = '_';
    }
    return out;
}

// Must run before the body is parsed, since an error reply need not be JSON. A status of zero or
// less means no usable HTTP reply and becomes a URLError. Outside 200 to 299 the body becomes the
// message; if it is empty or not valid UTF-8, a 503 reads "Server returned 503".
void check(const platform::DataTaskResult& reply) {
    const int status = reply.response.statusCode;
    if (status <= 0) throw platform::URLError(platform::URLError::Kind::badServerResponse);
    if (status >= 200 && status <= 299) return;
    std::string text = reply.data;
    if (text.empty() || !rt::json::isValidUtf8(text))
        text = "Server returned " + std::to_string(status);
    throw RemoteDiarizationError(status, std::move(text));
}

struct Live {
    RemoteDiarizationClient::Environment env;

    void setCookie(platform::URLRequest& request) const {
        auto cookie = env.cookie();
        // The session cookie never travels in the clear to another machine.
        if (cookie && client::VeltoAPIEndpoints::allowsSessionCookie(request.url))
            request.setValue(*cookie, "Cookie");
        // Turned off even when no cookie was set above, so that the session's own cookie store
        // does not add one that was just withheld.
        request.httpShouldHandleCookies = false;
    }

    std::string start(const std::filesystem::path& audio, const std::string& modelId,
                      const std::optional<std::string>& language) const {
        auto url = env.apiServerURL().appendingPathComponent("api/diarization/sarvam");
        platform::URLRequest request(url);
        request.httpMethod = "POST";
        request.timeoutInterval = rt::seconds(RemoteDiarizationClient::startTimeoutSeconds);
        auto type = audioContentType(audio);
        request.setValue(type, "Content-Type");
        request.setValue(type, "X-Audio-Content-Type");
        request.setValue(headerSafeFileName(audio.filename().string()), "X-Audio-Filename");
        // Normalised here, so callers may pass the model id in the form they hold.
        request.setValue(client::VeltoModelIDs::normalizedCloudID(modelId), "X-Model-ID");
        // A missing, blank or unsendable language leaves the header out instead of failing the
        // upload. The value is trimmed only for the test and sent as given.
        if (language && !rt::text::trimmed(*language).empty() &&
            platform::HTTPHeaders::isValidValue(*language))
            request.setValue(*language, "X-Language");
        setCookie(request);
        std::error_code sizeError;
        // On failure file_size returns the largest possible value, which would stretch the time
        // limit enormously; the error code is checked below and 0 used instead, leaving the base
        // limit.
        const auto size = std::filesystem::file_size(audio, sizeError);
        auto reply = platform::withinTimeLimit(
            *env.clock, RemoteDiarizationClient::startTimeLimit(sizeError ? 0 : size),
            [&] { return env.session->upload(request, audio); });
        check(reply);
        auto jobId =
            client::VeltoRemoteDiarizationStartResponse::decode(rt::json::parse(reply.data)).jobId;
        // The id becomes part of the address that poll requests, so a malformed one is refused as
        // soon as it arrives. Status 0 marks an error that is not an HTTP status.
        if (!RemoteDiarizationClient::isValidJobId(jobId))
            throw RemoteDiarizationError(0, "The server returned an invalid job id");
        return jobId;
    }

    // Checks the id again because it comes from the caller and need not be one that start
    // returned. An id such as "a/b" would otherwise change the path of the request.
    RemoteDiarizationResult poll(const std::string& jobId) const {
        if (!RemoteDiarizationClient::isValidJobId(jobId))
            throw RemoteDiarizationError(0, "Invalid diarization job id");
        auto url = env.apiServerURL().appendingPathComponent("api/diarization/sarvam/" + jobId);
        platform::URLRequest request(url);
        request.timeoutInterval = rt::seconds(RemoteDiarizationClient::pollTimeoutSeconds);
        setCookie(request);
        auto reply = platform::withinTimeLimit(*env.clock, RemoteDiarizationClient::pollTimeLimit,
                                               [&] { return env.session->data(request); });
        check(reply);
        auto body = client::VeltoRemoteDiarizationJobResponse::decode(rt::json::parse(reply.data));

        RemoteDiarizationResult result;
        // Translates the wire status into the client's own type, so callers do not depend on the
        // reply's types. A status added to the reply needs a case here.
        switch (body.status) {
            case client::VeltoRemoteDiarizationStatus::pending:
                result.status = RemoteDiarizationStatus::pending;
                break;
            case client::VeltoRemoteDiarizationStatus::ready:
                result.status = RemoteDiarizationStatus::ready;
                break;
            case client::VeltoRemoteDiarizationStatus::failed:
                result.status = RemoteDiarizationStatus::failed;
                break;
        }
        // A reply without utterances leaves the result's field untouched, whereas a list whose
        // speakers are all blank sets an empty list. A missing speaker id counts as blank.
        if (body.utterances) {
            std::vector<core::DiarizedUtterance> kept;
            for (const auto& u : *body.utterances) {
                auto speaker = u.speakerId.value_or("");
                // Kept as sent, spaces included; only blank ids are dropped.
                if (rt::text::trimmed(speaker).empty()) continue;
                kept.push_back(core::DiarizedUtterance{rt::Uuid::random(), speaker, u.startTime,
                                                       u.endTime, u.text, u.confidence});
            }
            result.utterances = std::move(kept);
        }
        result.error = body.error;
        return result;
    }
};

}  // namespace

std::string_view rawValue(RemoteDiarizationStatus status) {
    switch (status) {
        case RemoteDiarizationStatus::pending:
            return "pending";
        case RemoteDiarizationStatus::ready:
            return "ready";
        case RemoteDiarizationStatus::failed:
            return "failed";
    }
    // Reached only by a value outside the three named ones, for instance from a cast.
    return {};
}

// Searches through rawValue, so the spellings live in one place. The match is exact: "ready" is
// found, "Ready" gives nothing. A new status must be added to this list as well as to rawValue.
std::optional<RemoteDiarizationStatus> remoteDiarizationStatus(std::string_view raw) {
    for (auto s : {RemoteDiarizationStatus::pending, RemoteDiarizationStatus::ready,
                   RemoteDiarizationStatus::failed})
        if (rawValue(s) == raw) return s;
    return std::nullopt;
}

// Grows with the file so that a large upload on a slow line is not cut off. The integer division
// drops the remainder, so a file smaller than one second's worth of upload gets the base limit
// alone.
rt::Duration RemoteDiarizationClient::startTimeLimit(std::uintmax_t audioBytes) {
    return startBaseTimeLimit +
           rt::seconds(static_cast<double>(audioBytes / slowestUploadBytesPerSecond));
}

// An allow-list of ASCII letters, digits, "_" and "-", spelled out so that the locale has no say.
// "job_12-a" passes; "", "a/b", "a.b" and "a%2Fb" do not.
bool RemoteDiarizationClient::isValidJobId(std::string_view jobId) {
    if (jobId.empty()) return false;
    for (char c : jobId) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

RemoteDiarizationClient RemoteDiarizationClient::live(Environment environment) {
    // Stored as a function and called for each request, so the server address is looked up at that
    // time and not fixed when the client is made. The cookie below works the same way.
    if (!environment.apiServerURL)
        environment.apiServerURL = [] { return client::VeltoAPIEndpoints::current().apiServerURL; };
    if (!environment.cookie)
        environment.cookie = [] {
            return rt::onMainActor([] { return AuthManager::shared().getCookieString(); });
        };
    if (!environment.session) environment.session = platform::URLSession::shared();
    if (!environment.clock) environment.clock = rt::ContinuousClock::shared();
    // Both closures hold this one object, and copies of the client share it, so it lives as long
    // as the last of them. It is const, and requests build their state locally.
    auto live = std::make_shared<const Live>(Live{std::move(environment)});
    return RemoteDiarizationClient{
        .pollSarvamBatchJob = [live](const std::string& jobId) { return live->poll(jobId); },
        .startSarvamBatchJob =
            [live](const std::filesystem::path& audio, const std::string& modelId,
                   const std::optional<std::string>& language) {
                return live->start(audio, modelId, language);
            },
    };
}

// Both operations are marked unimplemented under their own names, so a test supplies those it
// expects to be used.
RemoteDiarizationClient RemoteDiarizationClient::testValue() {
    return RemoteDiarizationClient{
        .pollSarvamBatchJob = rt::unimplemented<RemoteDiarizationResult(const std::string&)>(
            "RemoteDiarizationClient.pollSarvamBatchJob", RemoteDiarizationResult{}),
        .startSarvamBatchJob = rt::unimplemented<std::string(
            const std::filesystem::path&, const std::string&, const std::optional<std::string>&)>(
            "RemoteDiarizationClient.startSarvamBatchJob"),
    };
}

}  // namespace velto
