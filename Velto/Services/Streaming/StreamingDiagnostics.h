/*
 * Holds the report of one cloud streaming session and the recorder that fills it. The recorder
 * fixes the session's settings when it is built, gathers events, counters and times while the
 * session runs, and copies them into a report on request. The report is plain data that can be
 * compared, turned into JSON and kept as the last one in a preference store. The recorder does no
 * locking, so calls to it from different threads must not overlap.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "runtime/Clock.h"
#include "runtime/Date.h"
#include "runtime/Json.h"
#include "runtime/PreferenceStore.h"

namespace velto {

// The diagnostics report of one cloud streaming session.
struct StreamingDiagnostics {
    // Stored reports are found by this exact text; changing it leaves an already saved report
    // unread.
    static constexpr const char* lastReportKey = "lastStreamingDiagnosticsData";

    struct Event {
        // Counted from the session's startedAt, not from an epoch, as are the transcript and flush
        // times below.
        std::int64_t tMs = 0;
        std::string name;
        std::optional<std::string> detail;
        friend bool operator==(const Event&, const Event&) = default;
    };
    struct Counters {
        std::int64_t audioBufferCount = 0;
        std::int64_t audioBufferCopyFailures = 0;
        std::int64_t partialUpdates = 0;
        std::int64_t finalUpdates = 0;
        std::int64_t bufferedChunksDropped = 0;
        std::int64_t totalAudioBytes = 0;
        std::int64_t totalTranscriptChars = 0;
        // Empty until the first final transcript; recordAudioBuffer tests it to decide whether a
        // buffer counts as sent after one.
        std::optional<std::int64_t> lastTranscriptAtMs;
        std::int64_t audioSentAfterLastTranscript = 0;
        // Holds the largest chunk count seen at the start of a flush, while the next field holds
        // the latest one.
        std::int64_t preRunBufferPeakChunks = 0;
        std::int64_t preRunBufferFlushedChunks = 0;
        std::int64_t preRunBufferEvictedChunks = 0;
        std::optional<std::int64_t> preRunBufferFlushDurationMs;
        friend bool operator==(const Counters&, const Counters&) = default;
    };
    // A stage that was not recorded stays empty, which keeps it distinct from a stage reached at 0
    // ms. A field added here also needs an entry in both parallel tables of the .cpp, or it is
    // left out of the JSON.
    struct ConnectionTimeline {
        std::optional<std::int64_t> connectingAtMs;
        std::optional<std::int64_t> wsOpenAtMs;
        std::optional<std::int64_t> welcomeAtMs;
        std::optional<std::int64_t> configSentAtMs;
        std::optional<std::int64_t> runStartedAtMs;
        std::optional<std::int64_t> flushStartAtMs;
        std::optional<std::int64_t> flushEndAtMs;
        std::optional<std::int64_t> firstAudioSentAtMs;
        friend bool operator==(const ConnectionTimeline&, const ConnectionTimeline&) = default;
    };
    struct FinalTranscript {
        std::int64_t tMs = 0;
        std::int64_t charCount = 0;
        // Running total for the session with this transcript included.
        std::int64_t cumulativeChars = 0;
        friend bool operator==(const FinalTranscript&, const FinalTranscript&) = default;
    };

    std::string id;
    rt::Date startedAt;
    std::string provider = "cloud";
    std::string modelId;
    std::int64_t sampleRate = 0;
    std::string language;
    std::string networkType;
    double terminationTimeoutSeconds = 0;
    bool realtimePreviewEnabled = true;
    bool useStreaming = true;
    bool useLocalStreaming = false;
    std::string appVersion;
    std::string appBuild;
    std::vector<Event> events;
    Counters counters;
    std::vector<FinalTranscript> finalTranscripts;
    ConnectionTimeline connectionTimeline;
    // From here down the values are derived by makeReport from the recorded data; changing the
    // counters of a finished report does not update them.
    std::int64_t audioDurationMs = 0;
    std::optional<std::int64_t> transcriptGapMs;
    bool possibleStall = false;
    std::optional<std::int64_t> handshakeDurationMs;
    std::optional<std::int64_t> providerWarmupMs;
    std::optional<std::int64_t> preRunFlushDurationMs;

    rt::Json toJson() const;
    // Throws rt::DecodingError for a report that does not read (also a date with fractions).
    static StreamingDiagnostics fromJson(const rt::Json& json);
    // Compact form.
    std::string encode() const;

    // The pretty form: indented, keys sorted.
    static std::optional<std::string> prettyJSONData(const StreamingDiagnostics& report);
    // The last report in `defaults` (the standard user defaults when none); a store that takes
    // no writes keeps the report it had.
    static void saveLast(const StreamingDiagnostics& report,
                         std::shared_ptr<rt::PreferenceStore> defaults = nullptr);
    // Gives nullopt both when nothing was saved and when the saved text does not parse or decode,
    // so a caller cannot tell the two apart.
    static std::optional<StreamingDiagnostics> loadLast(
        std::shared_ptr<rt::PreferenceStore> defaults = nullptr);
    // The last saved report as text, indented if pretty and compact if not; nullopt where loadLast
    // finds none or the report does not encode.
    static std::optional<std::string> lastReportData(
        bool pretty, std::shared_ptr<rt::PreferenceStore> defaults = nullptr);

    friend bool operator==(const StreamingDiagnostics&, const StreamingDiagnostics&) = default;
};

// Collects one session's diagnostics; the streaming driver feeds it and makes the report.
class StreamingDiagnosticsRecorder {
    std::shared_ptr<rt::Clock> clock_;  // first: startedAt reads it

public:
    struct Setup {
        std::string modelId;
        std::int64_t sampleRate = 0;
        std::string language;
        std::string networkType = "wifi";
        double terminationTimeoutSeconds = 10;
        std::string appVersion = "1.0";
        std::string appBuild = "1";
    };
    explicit StreamingDiagnosticsRecorder(Setup setup, std::shared_ptr<rt::Clock> clock = nullptr);

    // The const members make a recorder impossible to assign to, so it cannot be reset for a
    // second session; build a new one instead.
    const std::string id;
    const rt::Date startedAt;
    const std::string provider = "cloud";
    const std::string modelId;
    const std::int64_t sampleRate;
    const std::string language;
    const std::string networkType;
    const double terminationTimeoutSeconds;
    const bool realtimePreviewEnabled = true;
    const bool useStreaming = true;
    const bool useLocalStreaming = false;
    const std::string appVersion;
    const std::string appBuild;

    // Public and writable because some data has no record method: partialUpdates or wsOpenAtMs,
    // for example, have to be set on these members directly.
    std::vector<StreamingDiagnostics::Event> events;
    StreamingDiagnostics::Counters counters;
    StreamingDiagnostics::ConnectionTimeline connectionTimeline;
    std::set<std::string> recordedOnce;
    std::vector<StreamingDiagnostics::FinalTranscript> finalTranscripts;

    // Whole milliseconds since startedAt.
    std::int64_t nowMs() const;
    void recordEvent(std::string name, std::optional<std::string> detail = std::nullopt);
    void recordFinalTranscript(std::int64_t charCount);
    // One audio buffer handed to the session, counted in the bytes the session sends (16-bit
    // mono at the session rate), the unit audioDurationMs reads them in.
    void recordAudioBuffer(std::int64_t pcmBytes);
    void recordPreRunFlushStart(std::int64_t chunkCount);
    void recordPreRunFlushEnd();
    StreamingDiagnostics makeReport() const;
};

}  // namespace velto
