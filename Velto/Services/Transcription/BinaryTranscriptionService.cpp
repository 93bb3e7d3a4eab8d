/*
 * Sends a finished audio file to the transcription server in one blocking upload and turns the
 * reply into a TranscriptionResult. transcribe() checks the model, sizes the file, sets the
 * headers and checks the cookie and the address before any audio leaves, then maps the status to
 * an error or decodes the JSON body. While the upload runs, the session reports progress to
 * didSendBodyData(), which logs it and passes the fraction on through the main executor.
 * Breadcrumbs mark the start, the progress and the completion; error events are captured only for
 * replies with an unusable status.
 */
#include "Velto/Services/Transcription/BinaryTranscriptionService.h"

#include <cstdio>
#include <system_error>

#include "Velto/Services/Auth/AuthManager.h"
#include "Velto/Services/Transcription/AudioContentType.h"
#include "Velto/Services/Transcription/TranscriptionError.h"
#include "Velto/Services/Transcription/TranscriptionModel.h"
#include "runtime/MainActor.h"
#include "VeltoClient/Configuration/VeltoAPIEndpoints.h"
#include "VeltoClient/Generated/Components.h"
#include "VeltoClient/Replies/VeltoBinaryTranscriptionResponse.h"
#include "VeltoCore/Settings/SettingsKey.h"
#include "platform/audio/AudioFileInfo.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/net/URLSession.h"
#include "runtime/Json.h"
#include "runtime/MainExecutor.h"
#include "runtime/Text.h"

namespace velto {

namespace {

using Crash = platform::CrashReporter;

std::string fixed2(double value) {
    return rt::text::fixedText(value, 2);
}

// The server's own error sentence, or nullopt when the body does not parse or decode, as with an
// HTML page. The exception ends here so that the caller can still report the HTTP failure itself
// with a fallback text.
std::optional<std::string> replyErrorText(const std::string& body) {
    try {
        return client::Components::Schemas::ErrorResponse::decode(rt::json::parse(body)).error;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Keeps the reply's order but drops utterances whose speaker id is missing or blank: the ids "A ",
// " " and none leave one utterance, for "A". The result may be empty, which transcribe() treats as
// having no labels.
std::vector<core::DiarizedUtterance> usableUtterances(
    const std::vector<client::VeltoDiarizedUtteranceResponse>& utterances) {
    std::vector<core::DiarizedUtterance> out;
    for (const auto& u : utterances) {
        if (!u.speakerId) continue;
        auto speaker = rt::text::trimmed(*u.speakerId);
        if (speaker.empty()) continue;
        out.push_back(core::DiarizedUtterance{rt::Uuid::random(), speaker, u.startTime, u.endTime,
                                              u.text, u.confidence});
    }
    return out;
}

}  // namespace

BinaryTranscriptionService::BinaryTranscriptionService(Environment environment)
    : env_(std::move(environment)),
      logger_(platform::UserDefaults::standardDomain(), "BinaryTranscription"),
      alive_(std::make_shared<std::atomic<bool>>(true)) {
    // The default hooks look their value up when called, so the address and the cookie are those
    // in force at each transcription, not at construction.
    if (!env_.apiServerURL)
        env_.apiServerURL = [] { return client::VeltoAPIEndpoints::current().apiServerURL; };
    if (!env_.cookie)
        env_.cookie = [] {
            return rt::onMainActor([] { return AuthManager::shared().getCookieString(); });
        };
    if (!env_.defaults) env_.defaults = platform::UserDefaults::standard();
    if (!env_.clock) env_.clock = rt::ContinuousClock::shared();
    if (!env_.crashReporter) env_.crashReporter = &Crash::shared();
}

BinaryTranscriptionService::BinaryTranscriptionService()
    : BinaryTranscriptionService(Environment{}) {}

BinaryTranscriptionService::~BinaryTranscriptionService() {
    // The flag is shared rather than a plain member because queued progress posts may read it
    // after this object's memory is gone.
    alive_->store(false);
}

void BinaryTranscriptionService::breadcrumb(const std::string& name,
                                            std::map<std::string, std::string> data) {
    env_.crashReporter->addBreadcrumb(Crash::Breadcrumb{
        Crash::Level::info, "transcription.binary", name, std::move(data), rt::Date::systemNow()});
}

void BinaryTranscriptionService::errorEvent(const std::string& name,
                                            const std::map<std::string, std::string>& data) {
    // The map is ordered by key, so the pairs read in ascending key order.
    std::string message = name;
    // For example, model "m" and status "404" append " model=m status=404" to the name.
    for (const auto& [key, value] : data) message += " " + key + "=" + value;
    Crash::Scope scope;
    scope.level = Crash::Level::error;
    env_.crashReporter->captureMessage(message, scope);
}

TranscriptionResult BinaryTranscriptionService::transcribe(
    const std::filesystem::path& audio, const TranscriptionModel& model,
    const std::optional<std::string>& language) {
    const ModelInfo* info = model.modelInfo();
    // info is dereferenced from here on, so the null test comes first; an on-device model is
    // refused before any file or network work.
    if (!info || info->provider != core::ModelProvider::cloud)
        throw TranscriptionError::unsupportedModel(model.name());

    logger_.notice("Starting binary transcription: " + model.displayName());
    // Taken before the file is sized, so the elapsed time covers preparation, upload and the
    // server's work, but not the decoding of the reply.
    const auto started = env_.clock->now();

    // The file was chosen a while ago and may have gone or been replaced since (by a FIFO, a
    // folder): a sentence naming it, as the on-device road gives, never the library's text.
    const auto size = static_cast<std::int64_t>(platform::audio::audioFileSize(audio));
    logger_.info("Audio file size: " + formatFileSize(size));

    auto extension = audio.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    breadcrumb("binary.transcription.start", {{"model", info->name},
                                              {"language", language.value_or("auto")},
                                              {"fileSizeBytes", std::to_string(size)},
                                              {"extension", rt::text::lowercased(extension)}});

    auto url = env_.apiServerURL().appendingPathComponent("api/transcribe");
    platform::URLRequest request(url);
    request.httpMethod = "POST";
    request.timeoutInterval = rt::seconds(requestTimeoutSeconds);
    request.setValue(audioContentType(audio), "Content-Type");
    request.setValue(info->name, "X-Model-ID");
    // A language that no header can carry is left to the server to detect.
    if (language && platform::HTTPHeaders::isValidValue(*language))
        request.setValue(*language, "X-Language");
    // When the setting is off the header is left out altogether; "false" is never sent.
    if (env_.defaults->boolean(core::SettingsKey::speakerLabelingEnabled.name))
        request.setValue("true", "X-Diarize");
    request.setValue(std::to_string(size), "Content-Length");

    // This check and the next run before a session exists, so without a cookie or a permitted
    // address no audio is uploaded. The start breadcrumb has been left by then.
    auto cookie = env_.cookie();
    if (!cookie) throw TranscriptionError::apiError("Not authenticated");
    // The session cookie never travels in the clear to another machine.
    if (!client::VeltoAPIEndpoints::allowsSessionCookie(url))
        throw TranscriptionError::apiError("Insecure connection to the transcription server");
    request.setValue(*cookie, "Cookie");
    // The cookie was set by hand above, so the automatic cookie handling is turned off to keep
    // stored cookies out of this request.
    request.httpShouldHandleCookies = false;

    auto configuration = platform::URLSessionConfiguration::defaultConfiguration();
    configuration.timeoutIntervalForRequest = rt::seconds(requestTimeoutSeconds);
    configuration.timeoutIntervalForResource = rt::seconds(resourceTimeoutSeconds);
    configuration.clock = env_.clock;
    configuration.tls = env_.tls;
    platform::URLSession session(configuration);

    // -1 is no quarter of the upload, so the first report leaves a breadcrumb even at 0%.
    lastProgressBucket_ = -1;
    platform::TransferOptions options;
    // The callback holds a bare this, so the service must outlive the upload; transcribe() stays
    // in upload() until it returns or throws.
    options.onUploadProgress = [this](std::int64_t sent, std::int64_t expected) {
        didSendBodyData(sent, expected);
    };
    // The lambda lets reply be initialised in one step, while a failed upload still tears the
    // session down before the same exception goes on to the caller.
    auto reply = [&] {
        try {
            return session.upload(request, audio, options);
        } catch (...) {
            session.invalidateAndCancel();
            throw;
        }
    }();
    session.finishTasksAndInvalidate();

    const auto status = reply.response.statusCode;
    // Zero or less is no HTTP status, so the body is not looked at.
    if (status <= 0) {
        errorEvent("binary.transcription.invalid_response", {{"model", info->name}});
        throw TranscriptionError::apiError("Invalid response type");
    }
    const double elapsed = std::chrono::duration<double>(env_.clock->now() - started).count();

    // Logs and reports a refused reply and returns the error instead of throwing it, so that each
    // case below visibly ends in a throw. The server's sentence is used in all three places when
    // there is one; otherwise the log says "Unknown error", the event "unknown", and the caller
    // gets the fallback, such as "File too large for selected model".
    auto refuse = [&](const char* logPrefix, const char* event, const char* fallback) {
        auto text = replyErrorText(reply.data);
        logger_.error(std::string(logPrefix) + text.value_or("Unknown error"));
        errorEvent(event, {{"model", info->name}, {"error", text.value_or("unknown")}});
        return TranscriptionError::apiError(text.value_or(fallback));
    };
    switch (status) {
        case 200:
            break;
        case 400:
            throw refuse("Bad request: ", "binary.transcription.bad_request",
                         "Invalid request - check audio format or model ID");
        case 413:
            throw refuse("File too large: ", "binary.transcription.file_too_large",
                         "File too large for selected model");
        case 500:
            throw refuse("Server error: ", "binary.transcription.server_error",
                         "Cloud transcription failed");
        // Other success codes land here too: 204 gives "Unexpected error (HTTP 204)". The body is
        // not searched for a reason.
        default:
            logger_.error("Unexpected response: HTTP " + std::to_string(status));
            errorEvent("binary.transcription.unexpected_status",
                       {{"model", info->name}, {"status", std::to_string(status)}});
            throw TranscriptionError::apiError("Unexpected error (HTTP " + std::to_string(status) +
                                               ")");
    }

    auto body = client::VeltoBinaryTranscriptionResponse::decode(rt::json::parse(reply.data));
    // A missing duration counts as 0 in the log and the breadcrumb only; the result keeps it
    // missing.
    const double audioDuration = body.duration.value_or(0);
    logger_.notice("Binary transcription completed in " + rt::text::durationText(elapsed) +
                   ", audio duration: " + rt::text::durationText(audioDuration));
    breadcrumb("binary.transcription.completed", {{"model", info->name},
                                                  {"duration", fixed2(elapsed)},
                                                  {"audioDuration", fixed2(audioDuration)}});

    TranscriptionResult result;
    result.id = rt::Uuid::random();
    result.text = body.text;
    result.confidence = body.confidence;
    // The language the server reports wins over the requested one; with neither, the field stays
    // empty.
    result.language = body.language ? body.language : language;
    result.duration = body.duration;
    // The server may name another model than the one asked for; the requested name stands in when
    // it names none.
    result.model = body.modelUsed.value_or(info->name);
    result.modelId = result.model;
    result.provider = core::ModelProvider::cloud;
    result.timestamp = rt::Date::systemNow();
    // Each word becomes a segment of its own. Without a word list the segments stay unset, while
    // an empty list gives an empty vector.
    if (body.words) {
        std::vector<core::TranscriptionSegment> segments;
        for (const auto& w : *body.words)
            segments.push_back(core::TranscriptionSegment{rt::Uuid::random(), w.text, w.startTime,
                                                          w.endTime, w.confidence});
        result.segments = std::move(segments);
    }
    if (body.utterances) result.diarizedUtterances = usableUtterances(*body.utterances);
    // Labels that came with the reply win over a job id: one usable utterance makes the status
    // ready even when a job is named. If all utterances were dropped, the status is pending with a
    // job id and notRequested without one.
    if (result.diarizedUtterances && !result.diarizedUtterances->empty())
        result.diarizationStatus = DiarizationStatus::ready;
    else if (body.diarizationJobId)
        result.diarizationStatus = DiarizationStatus::pending;
    else
        result.diarizationStatus = DiarizationStatus::notRequested;
    result.diarizationJobId = body.diarizationJobId;
    return result;
}

void BinaryTranscriptionService::didSendBodyData(std::int64_t sent, std::int64_t expected) {
    // An expected size below 1 gives 0 instead of a division by zero.
    const double fraction =
        expected >= 1 ? static_cast<double>(sent) / static_cast<double>(expected) : 0.0;
    const auto percent = static_cast<long>(fraction * 100);
    logger_.debug("Upload progress: " + std::to_string(percent) + "% (" + std::to_string(sent) +
                  "/" + std::to_string(expected) + " bytes)");
    // Quarters run from 0 to 3: 30% falls in 1 and 99% in 3. The cap keeps 100%, which would give
    // 4, in the last quarter, so finishing adds no further breadcrumb after 99%. The exchange
    // below stores and compares in one atomic step.
    int bucket = std::min(static_cast<int>(fraction * 4), 3);
    if (lastProgressBucket_.exchange(bucket) != bucket)
        breadcrumb("binary.transcription.upload.progress",
                   {{"percent", std::to_string(std::min<long>(percent, 100))}});
    // The handler is copied now, so a late post never reaches into a service that is gone.
    auto deliver = [alive = alive_, handler = progressHandler, fraction] {
        if (alive->load() && handler) handler(fraction);
    };
    if (!rt::MainExecutor::postToShared(deliver)) deliver();
}

}  // namespace velto
