/*
 * Turns a live streaming session into a report and moves that report to and from JSON and a
 * preference store. The recorder stamps events and counts against its start time, and makeReport
 * copies that state and derives durations, the transcript gap and the stall flag from it. toJson
 * and fromJson mirror each other key by key, so a field added to one must be added to the other.
 * saveLast keeps one encoded report under a single key, which loadLast and lastReportData read
 * back; a report that fails to encode or decode there is treated as absent.
 */
#include "Velto/Services/Streaming/StreamingDiagnostics.h"

#include <cmath>

#include "platform/defaults/UserDefaults.h"
#include "runtime/Uuid.h"

namespace velto {

namespace json = rt::json;
using rt::Json;

namespace {

// An empty optional leaves its key out of the object instead of writing null, which is why the
// readers below treat the same keys as optional.
void setOpt(Json& j, const char* key, const std::optional<std::int64_t>& v) {
    if (v) j[key] = *v;
}

Json countersJson(const StreamingDiagnostics::Counters& c) {
    Json j = {{"audioBufferCount", c.audioBufferCount},
              {"audioBufferCopyFailures", c.audioBufferCopyFailures},
              {"partialUpdates", c.partialUpdates},
              {"finalUpdates", c.finalUpdates},
              {"bufferedChunksDropped", c.bufferedChunksDropped},
              {"totalAudioBytes", c.totalAudioBytes},
              {"totalTranscriptChars", c.totalTranscriptChars},
              {"audioSentAfterLastTranscript", c.audioSentAfterLastTranscript},
              {"preRunBufferPeakChunks", c.preRunBufferPeakChunks},
              {"preRunBufferFlushedChunks", c.preRunBufferFlushedChunks},
              {"preRunBufferEvictedChunks", c.preRunBufferEvictedChunks}};
    setOpt(j, "lastTranscriptAtMs", c.lastTranscriptAtMs);
    setOpt(j, "preRunBufferFlushDurationMs", c.preRunBufferFlushDurationMs);
    return j;
}

// Reads what countersJson writes. A missing counter throws instead of defaulting to zero, so a
// newly added one has to be read as optional if reports already in the store must stay readable.
StreamingDiagnostics::Counters countersFrom(const Json& j) {
    json::requireObject(j);
    StreamingDiagnostics::Counters c;
    c.audioBufferCount = json::requireInteger(j, "audioBufferCount");
    c.audioBufferCopyFailures = json::requireInteger(j, "audioBufferCopyFailures");
    c.partialUpdates = json::requireInteger(j, "partialUpdates");
    c.finalUpdates = json::requireInteger(j, "finalUpdates");
    c.bufferedChunksDropped = json::requireInteger(j, "bufferedChunksDropped");
    c.totalAudioBytes = json::requireInteger(j, "totalAudioBytes");
    c.totalTranscriptChars = json::requireInteger(j, "totalTranscriptChars");
    c.lastTranscriptAtMs = json::optionalInteger(j, "lastTranscriptAtMs");
    c.audioSentAfterLastTranscript = json::requireInteger(j, "audioSentAfterLastTranscript");
    c.preRunBufferPeakChunks = json::requireInteger(j, "preRunBufferPeakChunks");
    c.preRunBufferFlushedChunks = json::requireInteger(j, "preRunBufferFlushedChunks");
    c.preRunBufferEvictedChunks = json::requireInteger(j, "preRunBufferEvictedChunks");
    c.preRunBufferFlushDurationMs = json::optionalInteger(j, "preRunBufferFlushDurationMs");
    return c;
}

// Paired by position with timelineFields: entry i here names the member at entry i there. Both
// directions loop over this table's length, so a new time needs an entry at the same index in
// both. A swapped pair would still round-trip but would carry the wrong key in the exported JSON.
constexpr const char* timelineKeys[] = {"connectingAtMs", "wsOpenAtMs",        "welcomeAtMs",
                                        "configSentAtMs", "runStartedAtMs",    "flushStartAtMs",
                                        "flushEndAtMs",   "firstAudioSentAtMs"};

std::optional<std::int64_t> StreamingDiagnostics::ConnectionTimeline::*const timelineFields[] = {
    &StreamingDiagnostics::ConnectionTimeline::connectingAtMs,
    &StreamingDiagnostics::ConnectionTimeline::wsOpenAtMs,
    &StreamingDiagnostics::ConnectionTimeline::welcomeAtMs,
    &StreamingDiagnostics::ConnectionTimeline::configSentAtMs,
    &StreamingDiagnostics::ConnectionTimeline::runStartedAtMs,
    &StreamingDiagnostics::ConnectionTimeline::flushStartAtMs,
    &StreamingDiagnostics::ConnectionTimeline::flushEndAtMs,
    &StreamingDiagnostics::ConnectionTimeline::firstAudioSentAtMs,
};

std::shared_ptr<rt::PreferenceStore> orStandard(std::shared_ptr<rt::PreferenceStore> d) {
    return d ? d : platform::UserDefaults::standard();
}

}  // namespace

Json StreamingDiagnostics::toJson() const {
    Json j = Json::object();
    json::set(j, "id", id);
    // Written without fractions of a second because fromJson rejects a date that has them. The
    // fraction is lost, so a report read back need not compare equal to the one written.
    j["startedAt"] = rt::formatISO8601(startedAt, false);
    json::set(j, "provider", provider);
    json::set(j, "modelId", modelId);
    j["sampleRate"] = sampleRate;
    json::set(j, "language", language);
    json::set(j, "networkType", networkType);
    json::set(j, "terminationTimeoutSeconds", terminationTimeoutSeconds);
    j["realtimePreviewEnabled"] = realtimePreviewEnabled;
    j["useStreaming"] = useStreaming;
    j["useLocalStreaming"] = useLocalStreaming;
    json::set(j, "appVersion", appVersion);
    json::set(j, "appBuild", appBuild);
    Json list = Json::array();
    for (const auto& e : events) {
        // nlohmann reads a list of pairs that start with a string as an object, so this single
        // pair makes {"tMs": n} and not an array.
        Json ej = {{"tMs", e.tMs}};
        json::set(ej, "name", e.name);
        json::setOptional(ej, "detail", e.detail);
        list.push_back(std::move(ej));
    }
    j["events"] = std::move(list);
    j["counters"] = countersJson(counters);
    Json finals = Json::array();
    for (const auto& f : finalTranscripts)
        finals.push_back(
            {{"tMs", f.tMs}, {"charCount", f.charCount}, {"cumulativeChars", f.cumulativeChars}});
    j["finalTranscripts"] = std::move(finals);
    Json timeline = Json::object();
    for (std::size_t i = 0; i < std::size(timelineKeys); ++i)
        setOpt(timeline, timelineKeys[i], connectionTimeline.*timelineFields[i]);
    j["connectionTimeline"] = std::move(timeline);
    j["audioDurationMs"] = audioDurationMs;
    setOpt(j, "transcriptGapMs", transcriptGapMs);
    j["possibleStall"] = possibleStall;
    setOpt(j, "handshakeDurationMs", handshakeDurationMs);
    setOpt(j, "providerWarmupMs", providerWarmupMs);
    setOpt(j, "preRunFlushDurationMs", preRunFlushDurationMs);
    return j;
}

// Strict reader for toJson's output: a wrong shape throws out of the whole call, so a half-filled
// report is not returned. The derived values are taken as stored, not worked out again from the
// counters.
StreamingDiagnostics StreamingDiagnostics::fromJson(const Json& j) {
    json::requireObject(j);
    StreamingDiagnostics r;
    r.id = json::requireString(j, "id");
    r.startedAt = json::requireDate(j, "startedAt", rt::DateStrategy::iso8601);
    r.provider = json::requireString(j, "provider");
    r.modelId = json::requireString(j, "modelId");
    r.sampleRate = json::requireInteger(j, "sampleRate");
    r.language = json::requireString(j, "language");
    r.networkType = json::requireString(j, "networkType");
    r.terminationTimeoutSeconds = json::requireNumber(j, "terminationTimeoutSeconds");
    r.realtimePreviewEnabled = json::requireBool(j, "realtimePreviewEnabled");
    r.useStreaming = json::requireBool(j, "useStreaming");
    r.useLocalStreaming = json::requireBool(j, "useLocalStreaming");
    r.appVersion = json::requireString(j, "appVersion");
    r.appBuild = json::requireString(j, "appBuild");
    const Json& events = json::requireMember(j, "events");
    // A range loop over an nlohmann object would visit its values, so the array type is checked
    // first instead of letting a wrong shape through.
    if (!events.is_array())
        throw rt::DecodingError(rt::DecodingError::Kind::typeMismatch, "events",
                                "expected an array");
    for (const Json& e : events) {
        json::requireObject(e);
        r.events.push_back({json::requireInteger(e, "tMs"), json::requireString(e, "name"),
                            json::optionalString(e, "detail")});
    }
    r.counters = countersFrom(json::requireMember(j, "counters"));
    const Json& finals = json::requireMember(j, "finalTranscripts");
    if (!finals.is_array())
        throw rt::DecodingError(rt::DecodingError::Kind::typeMismatch, "finalTranscripts",
                                "expected an array");
    for (const Json& f : finals) {
        json::requireObject(f);
        r.finalTranscripts.push_back({json::requireInteger(f, "tMs"),
                                      json::requireInteger(f, "charCount"),
                                      json::requireInteger(f, "cumulativeChars")});
    }
    const Json& timeline = json::requireMember(j, "connectionTimeline");
    json::requireObject(timeline);
    for (std::size_t i = 0; i < std::size(timelineKeys); ++i)
        r.connectionTimeline.*timelineFields[i] = json::optionalInteger(timeline, timelineKeys[i]);
    r.audioDurationMs = json::requireInteger(j, "audioDurationMs");
    r.transcriptGapMs = json::optionalInteger(j, "transcriptGapMs");
    r.possibleStall = json::requireBool(j, "possibleStall");
    r.handshakeDurationMs = json::optionalInteger(j, "handshakeDurationMs");
    r.providerWarmupMs = json::optionalInteger(j, "providerWarmupMs");
    r.preRunFlushDurationMs = json::optionalInteger(j, "preRunFlushDurationMs");
    return r;
}

std::string StreamingDiagnostics::encode() const {
    return json::dump(toJson());
}

std::optional<std::string> StreamingDiagnostics::prettyJSONData(
    const StreamingDiagnostics& report) {
    try {
        Json j = report.toJson();
        // dump is called directly below to get the indentation, so the check that the report can
        // be encoded has to be made here; an rt::Error from it becomes nullopt.
        json::checkEncodable(j);
        return j.dump(2);  // nlohmann objects keep their keys sorted
    } catch (const rt::Error&) {
        return std::nullopt;
    }
}

void StreamingDiagnostics::saveLast(const StreamingDiagnostics& report,
                                    std::shared_ptr<rt::PreferenceStore> defaults) {
    std::string text;
    // Encoding happens before the store is touched, so a report that cannot be encoded leaves the
    // previously saved one in place.
    try {
        text = report.encode();
    } catch (const rt::Error&) {
        return;
    }
    // Kept only for the person to export: a settings file that takes no writes (a full disk)
    // loses this copy, never the session whose report it is.
    try {
        orStandard(std::move(defaults))->set(lastReportKey, rt::Bytes(text.begin(), text.end()));
    } catch (const std::exception&) {
    }
}

std::optional<StreamingDiagnostics> StreamingDiagnostics::loadLast(
    std::shared_ptr<rt::PreferenceStore> defaults) {
    auto data = orStandard(std::move(defaults))->data(lastReportKey);
    if (!data) return std::nullopt;
    try {
        return fromJson(json::parse(std::string(data->begin(), data->end())));
    } catch (const rt::Error&) {
        return std::nullopt;
    }
}

// Decodes and encodes again instead of handing out the stored bytes, so an export is either a
// complete report or nothing.
std::optional<std::string> StreamingDiagnostics::lastReportData(
    bool pretty, std::shared_ptr<rt::PreferenceStore> defaults) {
    auto report = loadLast(std::move(defaults));
    if (!report) return std::nullopt;
    if (pretty) return prettyJSONData(*report);
    try {
        return report->encode();
    } catch (const rt::Error&) {
        return std::nullopt;
    }
}

// A null clock falls back to the shared continuous one, and an empty modelId is reported as
// "default". startedAt becomes the zero point for the times nowMs gives.
StreamingDiagnosticsRecorder::StreamingDiagnosticsRecorder(Setup setup,
                                                           std::shared_ptr<rt::Clock> clock)
    : clock_(clock ? std::move(clock) : rt::ContinuousClock::shared()),
      id(rt::Uuid::random().uuidString()),
      startedAt(clock_->wallNow()),
      modelId(setup.modelId.empty() ? "default" : setup.modelId),
      sampleRate(setup.sampleRate),
      language(std::move(setup.language)),
      networkType(std::move(setup.networkType)),
      terminationTimeoutSeconds(setup.terminationTimeoutSeconds),
      appVersion(std::move(setup.appVersion)),
      appBuild(std::move(setup.appBuild)) {}

// Truncates toward zero instead of rounding: 1.2349 seconds after the start gives 1234. The record
// methods all take their times from here, so those times can be subtracted from each other.
std::int64_t StreamingDiagnosticsRecorder::nowMs() const {
    return static_cast<std::int64_t>(std::trunc((clock_->wallNow() - startedAt) * 1000.0));
}

void StreamingDiagnosticsRecorder::recordEvent(std::string name,
                                               std::optional<std::string> detail) {
    events.push_back({nowMs(), std::move(name), std::move(detail)});
}

// Takes the time once so that the counter and the list entry agree. Final texts of 12 and then 8
// characters give entries with cumulativeChars 12 and 20, and each call restarts the count of
// buffers sent since the last transcript.
void StreamingDiagnosticsRecorder::recordFinalTranscript(std::int64_t charCount) {
    auto now = nowMs();
    counters.finalUpdates += 1;
    counters.totalTranscriptChars += charCount;
    counters.lastTranscriptAtMs = now;
    counters.audioSentAfterLastTranscript = 0;
    finalTranscripts.push_back({now, charCount, counters.totalTranscriptChars});
}

void StreamingDiagnosticsRecorder::recordAudioBuffer(std::int64_t pcmBytes) {
    counters.audioBufferCount += 1;
    counters.totalAudioBytes += pcmBytes;
    // Buffers count toward a stall once a final transcript exists, so audio sent before the first
    // one does not raise the flag, however much there is.
    if (counters.lastTranscriptAtMs) counters.audioSentAfterLastTranscript += 1;
}

// Flushes of 7 and then 3 chunks leave the peak at 7 or above while the flushed count becomes 3:
// it holds the latest flush, not a sum.
void StreamingDiagnosticsRecorder::recordPreRunFlushStart(std::int64_t chunkCount) {
    connectionTimeline.flushStartAtMs = nowMs();
    counters.preRunBufferPeakChunks = std::max(counters.preRunBufferPeakChunks, chunkCount);
    counters.preRunBufferFlushedChunks = chunkCount;
}

// An end without a start records its time but no duration, so a missing start is not taken as
// zero.
void StreamingDiagnosticsRecorder::recordPreRunFlushEnd() {
    connectionTimeline.flushEndAtMs = nowMs();
    if (connectionTimeline.flushStartAtMs)
        counters.preRunBufferFlushDurationMs =
            *connectionTimeline.flushEndAtMs - *connectionTimeline.flushStartAtMs;
}

StreamingDiagnostics StreamingDiagnosticsRecorder::makeReport() const {
    StreamingDiagnostics r;
    r.id = id;
    r.startedAt = startedAt;
    r.provider = provider;
    r.modelId = modelId;
    r.sampleRate = sampleRate;
    r.language = language;
    r.networkType = networkType;
    r.terminationTimeoutSeconds = terminationTimeoutSeconds;
    r.realtimePreviewEnabled = true;
    r.useStreaming = true;
    r.useLocalStreaming = false;
    r.appVersion = appVersion;
    r.appBuild = appBuild;
    r.events = events;
    r.counters = counters;
    r.finalTranscripts = finalTranscripts;
    r.connectionTimeline = connectionTimeline;
    // Samples are 16-bit mono, two bytes each: 32000 bytes at 16000 Hz is 32000 * 1000 / 32000 =
    // 1000 ms. Multiplying first keeps the part of a second that integer division would drop, and
    // a rate below 1 gives 0 instead of dividing by zero.
    r.audioDurationMs = sampleRate < 1 ? 0 : counters.totalAudioBytes * 1000 / (sampleRate * 2);
    // A last event at 9000 ms and a last transcript at 6500 ms give a gap of 2500. Without an
    // event or a transcript the gap is left out, and it is negative if the last event is older
    // than the transcript.
    if (!events.empty() && counters.lastTranscriptAtMs)
        r.transcriptGapMs = events.back().tMs - *counters.lastTranscriptAtMs;
    // The 51st buffer after the latest final transcript sets this; exactly 50 does not.
    r.possibleStall = counters.audioSentAfterLastTranscript > 50;
    const auto& t = connectionTimeline;
    // Each duration needs both of its times, so a session whose run did not start has neither.
    // Connecting at 5, config sent at 120 and run started at 400 give a handshake of 395 and a
    // warmup of 280.
    if (t.runStartedAtMs && t.connectingAtMs)
        r.handshakeDurationMs = *t.runStartedAtMs - *t.connectingAtMs;
    if (t.runStartedAtMs && t.configSentAtMs)
        r.providerWarmupMs = *t.runStartedAtMs - *t.configSentAtMs;
    r.preRunFlushDurationMs = counters.preRunBufferFlushDurationMs;
    return r;
}

}  // namespace velto
