/*
 * Models the traffic of the streaming transcription socket as plain records, one set for each
 * direction. A ClientMessage or ServerMessage wraps exactly one of its records in a std::variant,
 * so a message can't mix the fields of two kinds. Outgoing records are turned into JSON text by
 * encode(); incoming text becomes a record through decode(), which throws instead of returning a
 * half-filled event. The session service then reads eventId() to drop repeats, visits value to
 * pick a handler and compares the run id with its own. The records compare field by field through
 * defaulted equality.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/Json.h"

namespace velto {

// The text messages the client sends on the streaming transcription socket (protocol 2).
struct ClientMessage {
    struct AppInfo {
        std::string name;
        std::string version;
        std::string build;
        friend bool operator==(const AppInfo&, const AppInfo&) = default;
    };
    struct Capabilities {
        bool audioBinary;
        bool supportsResume;
        friend bool operator==(const Capabilities&, const Capabilities&) = default;
    };
    struct ResumeInfo {
        std::string sessionId;
        std::int64_t lastEventId;
        friend bool operator==(const ResumeInfo&, const ResumeInfo&) = default;
    };
    // The session service turns an empty replacement into an absent one before sending, so a
    // present replacement coming from there has text in it.
    struct VocabularyEntry {
        std::string input;
        std::optional<std::string> replacement;
        friend bool operator==(const VocabularyEntry&, const VocabularyEntry&) = default;
    };
    struct AppContext {
        std::optional<std::string> appName;
        std::optional<std::string> bundleId;
        std::optional<std::string> windowTitle;
        friend bool operator==(const AppContext&, const AppContext&) = default;
    };
    // Every field is optional, so a payload can carry just the settings it means to give. The
    // session service puts its settings into configure and leaves startRun::runConfig empty.
    struct ConfigPayload {
        std::optional<std::string> modelId;
        std::optional<std::string> provider;
        std::optional<std::int64_t> sampleRateHz;
        std::optional<std::string> language;
        std::optional<std::string> transcriptionMode;
        std::optional<std::string> sarvamOutputStyle;
        // The service fills this list and vocabularyWithReplacements from the same entries: same
        // length, same order, here with the input words alone. Both stay absent when there are no
        // entries.
        std::optional<std::vector<std::string>> vocabulary;
        std::optional<std::vector<VocabularyEntry>> vocabularyWithReplacements;
        std::optional<AppContext> appContext;
        // Absent and empty are different values here. The service sends an empty string, not an
        // absent field, when nothing is to be translated.
        std::optional<std::string> translateTo;
        std::optional<std::string> modeInstructions;
        std::optional<std::vector<VocabularyEntry>> modeVocabulary;
        friend bool operator==(const ConfigPayload&, const ConfigPayload&) = default;
    };

    struct hello {
        std::string deviceId;
        // The service makes a new UUID for each connection attempt and sends it here, so its log
        // lines and the hello of one attempt carry the same id.
        std::optional<std::string> clientConnectionId;
        std::optional<AppInfo> app;
        std::optional<Capabilities> capabilities;
        // Left empty by the session service, on a reconnection too: it keeps the finished text
        // itself and starts counting events from 0 again.
        std::optional<ResumeInfo> resume;
        friend bool operator==(const hello&, const hello&) = default;
    };
    struct configure {
        ConfigPayload config;
        friend bool operator==(const configure&, const configure&) = default;
    };
    struct startRun {
        // Chosen by the client, not the server. The service ignores run events that name another
        // id, so the server has to repeat this one unchanged.
        std::string runId;
        std::optional<ConfigPayload> runConfig;
        friend bool operator==(const startRun&, const startRun&) = default;
    };
    struct stopRun {
        std::string runId;
        friend bool operator==(const stopRun&, const stopRun&) = default;
    };
    struct cancelRun {
        // Sent on a reset with no wait for an answer, whereas stopRun is followed by a wait for
        // runTerminated.
        std::string runId;
        friend bool operator==(const cancelRun&, const cancelRun&) = default;
    };

    // Nested records carry no member initialisers: they are completed only with the enclosing
    // type, which the variant needs; build them with {} to zero them.
    std::variant<hello, configure, startRun, stopRun, cancelRun> value;

    std::string_view type() const;
    rt::Json toJson() const;
    // The compact JSON text of one frame.
    std::string encode() const;
    friend bool operator==(const ClientMessage&, const ClientMessage&) = default;
};

// One event the server sends on the streaming transcription socket (protocol 2).
struct ServerMessage {
    // The service steers by the fatal and retryable flags of an error and not by this code, so an
    // unknown code is handled as fully as a known one.
    enum class ErrorCode {
        runBusy,
        noActiveRun,
        invalidRunId,
        providerError,
        providerTimeout,
        streamingFailed,
        configInvalid,
        protocolVersionUnsupported,
        helloRequired,
        bufferOverflow,
        unknown,  // a code this client does not know (codeText holds it)
    };
    enum class TerminationReason {
        userStop,
        cancelled,
        clientDisconnect,
        providerError,
        providerTimeout,
        idleTimeout,
        fallbackRequired,
        unknown,  // a reason this client does not know (reasonText holds it)
    };
    enum class BufferScope { sessionBuffer, providerBuffer };
    enum class TextEditProvider { openrouter, assemblyai };

    static std::string_view wireValue(ErrorCode code);
    static std::string_view wireValue(TerminationReason reason);
    static std::string_view wireValue(BufferScope scope);
    static std::string_view wireValue(TextEditProvider provider);

    struct ProtocolInfo {
        std::int64_t v;
        bool supportsEventReplay;
        friend bool operator==(const ProtocolInfo&, const ProtocolInfo&) = default;
    };
    struct EffectiveConfig {
        std::string modelId;
        std::string provider;
        std::int64_t sampleRateHz;
        std::string language;
        std::string transcriptionMode;
        std::optional<std::int64_t> vocabularyCount;
        std::optional<std::int64_t> vocabularyWithReplacementsCount;
        friend bool operator==(const EffectiveConfig&, const EffectiveConfig&) = default;
    };
    struct RunStats {
        // The plain fields are part of each report; an empty optional means the server gave no
        // value, which is not the same as 0.
        std::int64_t totalAudioBytes;
        std::int64_t droppedAudioBytes;
        std::string provider;
        std::optional<std::int64_t> providerConnectedMs;
        std::optional<std::int64_t> providerDisconnects;
        std::optional<std::int64_t> providerReconnectAttempts;
        std::optional<std::int64_t> providerReconnectFailures;
        std::optional<std::int64_t> providerReconnectSuccesses;
        std::optional<std::int64_t> lastProviderMessageAgeMs;
        std::optional<std::int64_t> lastAudioSentAgeMs;
        std::optional<std::int64_t> lastProviderCloseCode;
        std::optional<std::string> lastProviderCloseReason;
        std::optional<bool> lastProviderCloseWasClean;
        std::optional<std::int64_t> lastProviderCloseAgeMs;
        friend bool operator==(const RunStats&, const RunStats&) = default;
    };
    struct WordEntry {
        std::string text;
        // Milliseconds, as is end; the service divides both by 1000 for its segments, so 1250
        // becomes 1.25 s.
        double start;
        double end;
        std::optional<double> confidence;
        friend bool operator==(const WordEntry&, const WordEntry&) = default;
    };

    struct welcome {
        // Has to rise within one connection. The service accepts an event only when its id is
        // above the last accepted one, starting from 0, so the first usable id is 1.
        std::int64_t eventId;
        std::string sessionId;
        std::string deviceId;
        std::optional<std::int64_t> expiresAtMs;
        bool resumed;
        ProtocolInfo protocolInfo;
        friend bool operator==(const welcome&, const welcome&) = default;
    };
    struct runStarted {
        std::int64_t eventId;
        std::string runId;
        std::int64_t startedAtMs;
        std::optional<EffectiveConfig> effectiveConfig;
        friend bool operator==(const runStarted&, const runStarted&) = default;
    };
    struct speechStarted {
        std::int64_t eventId;
        std::string runId;
        std::string itemId;
        std::optional<std::int64_t> audioStartMs;
        friend bool operator==(const speechStarted&, const speechStarted&) = default;
    };
    struct speechStopped {
        std::int64_t eventId;
        std::string runId;
        std::string itemId;
        std::optional<std::int64_t> audioEndMs;
        friend bool operator==(const speechStopped&, const speechStopped&) = default;
    };
    struct partial {
        std::int64_t eventId;
        std::string runId;
        // The whole current text, not an addition: the service replaces the previous partial with
        // it.
        std::string text;
        std::optional<double> confidence;
        // An absent value counts as false. When true, the service keeps the text as a pending
        // utterance until a final_ arrives.
        std::optional<bool> endOfTurn;
        friend bool operator==(const partial&, const partial&) = default;
    };
    struct final_ {
        std::int64_t eventId;
        std::string runId;
        // May be empty. The service then adds nothing to the transcript but still clears the
        // partial and pending text.
        std::string text;
        std::optional<double> confidence;
        bool formatted;
        bool wasEdited;
        std::optional<std::string> segmentId;
        std::optional<std::vector<WordEntry>> words;
        // Absent also when the server names a provider this client does not know: the text
        // is kept either way.
        std::optional<TextEditProvider> editProvider;
        std::optional<std::int64_t> editDurationMs;
        std::optional<std::string> originalText;
        friend bool operator==(const final_&, const final_&) = default;
    };
    struct bufferDropped {
        std::int64_t eventId;
        std::optional<std::string> runId;
        BufferScope scope;
        std::int64_t droppedChunks;
        std::int64_t droppedBytes;
        std::string reason;
        friend bool operator==(const bufferDropped&, const bufferDropped&) = default;
    };
    struct error {
        std::int64_t eventId;
        std::optional<std::string> runId;
        ErrorCode code;
        std::string message;
        // Not fatal: the error is only recorded and the run goes on. Fatal and retryable: the
        // set-up attempt fails and may be repeated. Fatal and not retryable: the set-up ends
        // without another attempt.
        bool fatal;
        bool retryable;
        std::optional<std::int64_t> retryAfterMs;
        std::string codeText;  // as sent
        friend bool operator==(const error&, const error&) = default;
    };
    struct runTerminated {
        std::int64_t eventId;
        std::string runId;
        TerminationReason reason;
        // In seconds, unlike the millisecond ages and durations in RunStats.
        double audioDurationSec;
        std::optional<RunStats> stats;
        std::string reasonText;  // as sent
        friend bool operator==(const runTerminated&, const runTerminated&) = default;
    };

    // A default-built ServerMessage holds the first alternative, a zeroed welcome, so it is not an
    // empty message. The service dispatches with std::visit, which needs a handler overload for
    // each alternative: adding one here means adding one there.
    std::variant<welcome, runStarted, speechStarted, speechStopped, partial, final_, bufferDropped,
                 error, runTerminated>
        value;

    // Every alternative carries an id, which lets a receiver discard repeats before it looks at
    // the kind of event.
    std::int64_t eventId() const;
    // The run the event names, when it names one.
    std::optional<std::string> runId() const;
    std::string_view type() const;

    // Throws rt::DecodingError for anything that is not one well-formed server event.
    static ServerMessage decode(std::string_view text);
    static ServerMessage fromJson(const rt::Json& json);
    friend bool operator==(const ServerMessage&, const ServerMessage&) = default;
};

}  // namespace velto
