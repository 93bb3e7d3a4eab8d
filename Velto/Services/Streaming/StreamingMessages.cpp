/*
 * Converts the streaming protocol's messages between JSON text and typed variants, writing client
 * messages and reading server messages. A client message writes its common members, then visits
 * its variant to add those of its kind. A server message is parsed, its type and eventId are read
 * first, and the type text picks the branch that fills a struct. Required members throw
 * DecodingError when they do not read, while some enumerations accept unlisted text. The
 * enumeration tables serve both decoding and wireValue, so a spelling is kept in one place.
 */
#include "Velto/Services/Streaming/StreamingMessages.h"

#include <array>
#include <utility>

namespace velto {

namespace json = rt::json;
using rt::DecodingError;
using rt::Json;

namespace {

// Merges several lambdas into one callable whose overloads std::visit picks by alternative type;
// without the using line the inherited call operators would be ambiguous.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// An empty vector gives an empty array, which differs on the wire from leaving the member out;
// configJson makes that choice by testing the optional.
Json vocabularyJson(const std::vector<ClientMessage::VocabularyEntry>& entries) {
    Json list = Json::array();
    for (const auto& e : entries) {
        Json j = Json::object();
        json::set(j, "input", e.input);
        json::setOptional(j, "replacement", e.replacement);
        list.push_back(std::move(j));
    }
    return list;
}

// Shared by configure and start_run, so a member added here can appear in both. Unset members are
// left out, and with nothing set the result is {} and not null, because j starts as an object.
Json configJson(const ClientMessage::ConfigPayload& c) {
    Json j = Json::object();
    json::setOptional(j, "modelId", c.modelId);
    json::setOptional(j, "provider", c.provider);
    json::setOptional(j, "sampleRateHz", c.sampleRateHz);
    json::setOptional(j, "language", c.language);
    json::setOptional(j, "transcriptionMode", c.transcriptionMode);
    json::setOptional(j, "sarvamOutputStyle", c.sarvamOutputStyle);
    json::setOptional(j, "vocabulary", c.vocabulary);
    if (c.vocabularyWithReplacements)
        j["vocabularyWithReplacements"] = vocabularyJson(*c.vocabularyWithReplacements);
    // The object is written whenever the context is present, even if its three members are all
    // unset and it ends up empty.
    if (c.appContext) {
        Json a = Json::object();
        json::setOptional(a, "appName", c.appContext->appName);
        json::setOptional(a, "bundleId", c.appContext->bundleId);
        json::setOptional(a, "windowTitle", c.appContext->windowTitle);
        j["appContext"] = std::move(a);
    }
    json::setOptional(j, "translateTo", c.translateTo);
    json::setOptional(j, "modeInstructions", c.modeInstructions);
    if (c.modeVocabulary) j["modeVocabulary"] = vocabularyJson(*c.modeVocabulary);
    return j;
}

// The member of `values` whose text is the string at `key` (which must be a string).
template <class E, std::size_t N>
std::pair<std::optional<E>, std::string> findEnum(
    const Json& j, const char* key, const std::array<std::pair<E, std::string_view>, N>& values) {
    // The text comes back with the lookup result so that requireEnum can name the rejected value
    // in its error. Matching is exact: "run_busy" does not match "RUN_BUSY".
    auto text = json::requireString(j, key);
    for (const auto& [value, wire] : values)
        if (wire == text) return {value, text};
    return {std::nullopt, text};
}

// A required enumeration member: its text must be one of `values` exactly.
template <class E, std::size_t N>
E requireEnum(const Json& j, const char* key,
              const std::array<std::pair<E, std::string_view>, N>& values) {
    auto [value, text] = findEnum(j, key, values);
    if (value) return *value;
    throw DecodingError(DecodingError::Kind::dataCorrupted, key,
                        "Cannot initialize from invalid String value " + text);
}

// An open enumeration member: a text it does not list is `unknown`, so a server that adds a
// value is still heard.
template <class E, std::size_t N>
E openEnum(const Json& j, const char* key,
           const std::array<std::pair<E, std::string_view>, N>& values) {
    // Compiles just for an enumeration that has an unknown member. The text itself is dropped
    // here, so a caller that needs it reads the key again, as the error branch does for codeText.
    return findEnum(j, key, values).first.value_or(E::unknown);
}

// unknown has no row, so wireValue gives an empty view for it and the wire text has to come from
// codeText. The row count is spelled out: a new row means raising it, and a count above the rows
// would leave an entry with empty text.
constexpr std::array<std::pair<ServerMessage::ErrorCode, std::string_view>, 10> errorCodes{{
    {ServerMessage::ErrorCode::runBusy, "RUN_BUSY"},
    {ServerMessage::ErrorCode::noActiveRun, "NO_ACTIVE_RUN"},
    {ServerMessage::ErrorCode::invalidRunId, "INVALID_RUN_ID"},
    {ServerMessage::ErrorCode::providerError, "PROVIDER_ERROR"},
    {ServerMessage::ErrorCode::providerTimeout, "PROVIDER_TIMEOUT"},
    {ServerMessage::ErrorCode::streamingFailed, "STREAMING_FAILED"},
    {ServerMessage::ErrorCode::configInvalid, "CONFIG_INVALID"},
    {ServerMessage::ErrorCode::protocolVersionUnsupported, "PROTOCOL_VERSION_UNSUPPORTED"},
    {ServerMessage::ErrorCode::helloRequired, "HELLO_REQUIRED"},
    {ServerMessage::ErrorCode::bufferOverflow, "BUFFER_OVERFLOW"},
}};
// Decoded through openEnum, so a reason missing from this table still arrives, as unknown with its
// text in reasonText.
constexpr std::array<std::pair<ServerMessage::TerminationReason, std::string_view>, 7> reasons{{
    {ServerMessage::TerminationReason::userStop, "user_stop"},
    {ServerMessage::TerminationReason::cancelled, "cancelled"},
    {ServerMessage::TerminationReason::clientDisconnect, "client_disconnect"},
    {ServerMessage::TerminationReason::providerError, "provider_error"},
    {ServerMessage::TerminationReason::providerTimeout, "provider_timeout"},
    {ServerMessage::TerminationReason::idleTimeout, "idle_timeout"},
    {ServerMessage::TerminationReason::fallbackRequired, "fallback_required"},
}};
// Decoded through requireEnum, so unlike the two tables above, a scope not listed here rejects the
// whole buffer_dropped message.
constexpr std::array<std::pair<ServerMessage::BufferScope, std::string_view>, 2> scopes{{
    {ServerMessage::BufferScope::sessionBuffer, "session_buffer"},
    {ServerMessage::BufferScope::providerBuffer, "provider_buffer"},
}};
constexpr std::array<std::pair<ServerMessage::TextEditProvider, std::string_view>, 2> editors{{
    {ServerMessage::TextEditProvider::openrouter, "openrouter"},
    {ServerMessage::TextEditProvider::assemblyai, "assemblyai"},
}};

// The reverse of findEnum. The view points at a string literal, so it stays valid for the life of
// the program; a value with no row gives an empty view.
template <class E, std::size_t N>
std::string_view wire(E value, const std::array<std::pair<E, std::string_view>, N>& values) {
    for (const auto& [v, w] : values)
        if (v == value) return w;
    return {};
}

// Returns a reference into j, not a copy, so the result must not outlive the document passed in.
const Json& requireObjectMember(const Json& j, const char* key) {
    const Json& m = json::requireMember(j, key);
    if (!m.is_object())
        throw DecodingError(DecodingError::Kind::typeMismatch, key, "expected an object");
    return m;
}

// The two byte totals and the provider are required; the rest may be missing, and an empty value
// then stays distinct from a reported zero.
ServerMessage::RunStats decodeStats(const Json& j) {
    ServerMessage::RunStats s;
    s.totalAudioBytes = json::requireInteger(j, "totalAudioBytes");
    s.droppedAudioBytes = json::requireInteger(j, "droppedAudioBytes");
    s.provider = json::requireString(j, "provider");
    s.providerConnectedMs = json::optionalInteger(j, "providerConnectedMs");
    s.providerDisconnects = json::optionalInteger(j, "providerDisconnects");
    s.providerReconnectAttempts = json::optionalInteger(j, "providerReconnectAttempts");
    s.providerReconnectFailures = json::optionalInteger(j, "providerReconnectFailures");
    s.providerReconnectSuccesses = json::optionalInteger(j, "providerReconnectSuccesses");
    s.lastProviderMessageAgeMs = json::optionalInteger(j, "lastProviderMessageAgeMs");
    s.lastAudioSentAgeMs = json::optionalInteger(j, "lastAudioSentAgeMs");
    s.lastProviderCloseCode = json::optionalInteger(j, "lastProviderCloseCode");
    s.lastProviderCloseReason = json::optionalString(j, "lastProviderCloseReason");
    s.lastProviderCloseWasClean = json::optionalBool(j, "lastProviderCloseWasClean");
    s.lastProviderCloseAgeMs = json::optionalInteger(j, "lastProviderCloseAgeMs");
    return s;
}

}  // namespace

std::string_view ClientMessage::type() const {
    // Indexed by the variant's position, so the order must match the alternatives of value.
    // Inserting or reordering one there without the same change here sends the wrong type text.
    static constexpr std::array<std::string_view, 5> names{"hello", "configure", "start_run",
                                                           "stop_run", "cancel_run"};
    return names[value.index()];
}

Json ClientMessage::toJson() const {
    Json j = Json::object();
    j["v"] = 2;
    j["type"] = std::string(type());
    // There is no catch-all lambda, so a new alternative does not compile until it is given a
    // handler. That check does not reach the names table in type(), which has to be extended by
    // hand.
    std::visit(Overloaded{
                   [&](const hello& m) {
                       json::set(j, "deviceId", m.deviceId);
                       json::setOptional(j, "clientConnectionId", m.clientConnectionId);
                       if (m.app) {
                           Json a = Json::object();
                           json::set(a, "name", m.app->name);
                           json::set(a, "version", m.app->version);
                           json::set(a, "build", m.app->build);
                           j["app"] = std::move(a);
                       }
                       if (m.capabilities)
                           j["capabilities"] = {{"audioBinary", m.capabilities->audioBinary},
                                                {"supportsResume", m.capabilities->supportsResume}};
                       if (m.resume) {
                           Json r = Json::object();
                           json::set(r, "sessionId", m.resume->sessionId);
                           r["lastEventId"] = m.resume->lastEventId;
                           j["resume"] = std::move(r);
                       }
                   },
                   [&](const configure& m) { j["config"] = configJson(m.config); },
                   [&](const startRun& m) {
                       json::set(j, "runId", m.runId);
                       if (m.runConfig) j["runConfig"] = configJson(*m.runConfig);
                   },
                   [&](const stopRun& m) { json::set(j, "runId", m.runId); },
                   [&](const cancelRun& m) { json::set(j, "runId", m.runId); },
               },
               value);
    return j;
}

std::string ClientMessage::encode() const {
    return json::dump(toJson());
}

std::string_view ServerMessage::wireValue(ErrorCode code) {
    return wire(code, errorCodes);
}
std::string_view ServerMessage::wireValue(TerminationReason reason) {
    return wire(reason, reasons);
}
std::string_view ServerMessage::wireValue(BufferScope scope) {
    return wire(scope, scopes);
}
std::string_view ServerMessage::wireValue(TextEditProvider provider) {
    return wire(provider, editors);
}

// The generic lambda compiles only if every alternative has an eventId, so a new kind of server
// message must carry one.
std::int64_t ServerMessage::eventId() const {
    return std::visit([](const auto& m) { return m.eventId; }, value);
}

// The requires test is made per alternative at compile time: one with a runId member returns it,
// one without gives nullopt. Where runId is itself optional, as in buffer_dropped and error, an
// empty one comes out as nullopt too.
std::optional<std::string> ServerMessage::runId() const {
    return std::visit(
        [](const auto& m) -> std::optional<std::string> {
            if constexpr (requires { m.runId; }) return m.runId;
            return std::nullopt;
        },
        value);
}

std::string_view ServerMessage::type() const {
    // Follows the same positional rule as ClientMessage::type(), with nine names in the order of
    // the alternatives. They must also equal the texts fromJson compares with, so that a decoded
    // message reports the type it came with.
    static constexpr std::array<std::string_view, 9> names{
        "welcome", "run_started",    "speech_started", "speech_stopped", "partial",
        "final",   "buffer_dropped", "error",          "run_terminated"};
    return names[value.index()];
}

ServerMessage ServerMessage::decode(std::string_view text) {
    return fromJson(json::parse(text));
}

// Throws at the first member that does not read, so a message is returned whole or not at all.
// Members the code does not ask for are ignored, which lets a server add some without breaking
// this client.
ServerMessage ServerMessage::fromJson(const Json& j) {
    json::requireObject(j);
    auto type = json::requireString(j, "type");
    // Required for all types and read before the branches, so a message that lacks it fails here
    // even if its type is also unknown.
    auto eventId = json::requireInteger(j, "eventId");
    if (type == "welcome") {
        welcome m{};
        m.eventId = eventId;
        m.sessionId = json::requireString(j, "sessionId");
        m.deviceId = json::requireString(j, "deviceId");
        m.expiresAtMs = json::optionalInteger(j, "expiresAtMs");
        m.resumed = json::requireBool(j, "resumed");
        const Json& p = requireObjectMember(j, "protocol");
        m.protocolInfo.v = json::requireInteger(p, "v");
        m.protocolInfo.supportsEventReplay = json::requireBool(p, "supportsEventReplay");
        return {m};
    }
    if (type == "run_started") {
        runStarted m{};
        m.eventId = eventId;
        m.runId = json::requireString(j, "runId");
        m.startedAtMs = json::requireInteger(j, "startedAtMs");
        // The block may be missing, but once present its first five members are required: one
        // without a language rejects the whole run_started message.
        if (json::has(j, "effectiveConfig")) {
            const Json& c = requireObjectMember(j, "effectiveConfig");
            EffectiveConfig e;
            e.modelId = json::requireString(c, "modelId");
            e.provider = json::requireString(c, "provider");
            e.sampleRateHz = json::requireInteger(c, "sampleRateHz");
            e.language = json::requireString(c, "language");
            e.transcriptionMode = json::requireString(c, "transcriptionMode");
            e.vocabularyCount = json::optionalInteger(c, "vocabularyCount");
            e.vocabularyWithReplacementsCount =
                json::optionalInteger(c, "vocabularyWithReplacementsCount");
            m.effectiveConfig = std::move(e);
        }
        return {m};
    }
    if (type == "speech_started") {
        speechStarted m{};
        m.eventId = eventId;
        m.runId = json::requireString(j, "runId");
        m.itemId = json::requireString(j, "itemId");
        m.audioStartMs = json::optionalInteger(j, "audioStartMs");
        return {m};
    }
    if (type == "speech_stopped") {
        speechStopped m{};
        m.eventId = eventId;
        m.runId = json::requireString(j, "runId");
        m.itemId = json::requireString(j, "itemId");
        m.audioEndMs = json::optionalInteger(j, "audioEndMs");
        return {m};
    }
    if (type == "partial") {
        partial m{};
        m.eventId = eventId;
        m.runId = json::requireString(j, "runId");
        m.text = json::requireString(j, "text");
        m.confidence = json::optionalNumber(j, "confidence");
        m.endOfTurn = json::optionalBool(j, "endOfTurn");
        return {m};
    }
    if (type == "final") {
        final_ m{};
        m.eventId = eventId;
        m.runId = json::requireString(j, "runId");
        m.text = json::requireString(j, "text");
        m.confidence = json::optionalNumber(j, "confidence");
        m.formatted = json::requireBool(j, "formatted");
        // Absence counts as not edited, so wasEdited is a plain yes or no for the reader of the
        // message.
        m.wasEdited = json::optionalBool(j, "wasEdited").value_or(false);
        m.segmentId = json::optionalString(j, "segmentId");
        if (json::has(j, "words")) {
            const Json& list = json::requireMember(j, "words");
            if (!list.is_array())
                throw DecodingError(DecodingError::Kind::typeMismatch, "words",
                                    "expected an array");
            std::vector<WordEntry> words;
            for (const Json& w : list) {
                // One malformed word rejects the whole final message, its text included, in
                // contrast to an unlisted editProvider below.
                if (!w.is_object())
                    throw DecodingError(DecodingError::Kind::typeMismatch, "words",
                                        "expected an object");
                words.push_back({json::requireString(w, "text"), json::requireNumber(w, "start"),
                                 json::requireNumber(w, "end"),
                                 json::optionalNumber(w, "confidence")});
            }
            m.words = std::move(words);
        }
        // A provider this client does not know yet must not cost the user the final text.
        if (auto provider = json::optionalString(j, "editProvider")) {
            // Without a match editProvider keeps its initial value and the message still decodes.
            // Unlike an unlisted error code, the provider's text is not kept.
            for (const auto& [v, w] : editors)
                if (w == *provider) m.editProvider = v;
        }
        m.editDurationMs = json::optionalInteger(j, "editDurationMs");
        m.originalText = json::optionalString(j, "originalText");
        return {m};
    }
    if (type == "buffer_dropped") {
        bufferDropped m{};
        m.eventId = eventId;
        m.runId = json::optionalString(j, "runId");
        m.scope = requireEnum(j, "scope", scopes);
        m.droppedChunks = json::requireInteger(j, "droppedChunks");
        m.droppedBytes = json::requireInteger(j, "droppedBytes");
        m.reason = json::requireString(j, "reason");
        return {m};
    }
    if (type == "error") {
        error m{};
        m.eventId = eventId;
        m.runId = json::optionalString(j, "runId");
        // A server sending "RATE_LIMITED" gives code unknown and codeText "RATE_LIMITED": the
        // second read keeps the text that the first one drops.
        m.code = openEnum(j, "code", errorCodes);
        m.codeText = json::requireString(j, "code");
        m.message = json::requireString(j, "message");
        m.fatal = json::requireBool(j, "fatal");
        m.retryable = json::requireBool(j, "retryable");
        m.retryAfterMs = json::optionalInteger(j, "retryAfterMs");
        return {m};
    }
    if (type == "run_terminated") {
        runTerminated m{};
        m.eventId = eventId;
        m.runId = json::requireString(j, "runId");
        m.reason = openEnum(j, "reason", reasons);
        m.reasonText = json::requireString(j, "reason");
        m.audioDurationSec = json::requireNumber(j, "audioDurationSec");
        // stats may be left out, but one that is given must be an object with its required
        // members, or the whole message is rejected.
        if (json::has(j, "stats")) m.stats = decodeStats(requireObjectMember(j, "stats"));
        return {m};
    }
    // Unlike an unlisted error code or termination reason, an unknown message type is an error, so
    // the caller has to catch it if such messages are to be skipped.
    throw DecodingError(DecodingError::Kind::dataCorrupted, "type",
                        "Unknown message type: " + type);
}

}  // namespace velto
