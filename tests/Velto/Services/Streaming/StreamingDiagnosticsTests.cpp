/*
 * Feeds a diagnostics recorder with made-up audio, transcripts and buffer flushes, then checks the
 * report built from them and its way through a preference store. Time comes from a test clock that
 * moves only when a test advances it, so durations can be compared exactly. A report is stored as
 * JSON bytes under one key, which lets the last test plant altered ones there.
 */
#include <gtest/gtest.h>

#include "Velto/Services/Streaming/StreamingDiagnostics.h"

namespace velto {
namespace {

class StreamingDiagnosticsTest : public ::testing::Test {
protected:
    // Starts a quarter second past a whole second, so that the loss of the fraction on saving
    // shows. It must stand before recorder, whose initialiser reads it.
    std::shared_ptr<rt::TestClock> clock =
        std::make_shared<rt::TestClock>(rt::Date::fromTimeIntervalSince1970(1'767'225'600.25));
    std::shared_ptr<rt::InMemoryPreferenceStore> defaults =
        std::make_shared<rt::InMemoryPreferenceStore>();
    StreamingDiagnosticsRecorder recorder{{"", 16000, "en"}, clock};
};

TEST_F(StreamingDiagnosticsTest, DerivesFiguresFromWhatWasRecorded) {
    EXPECT_EQ(recorder.makeReport().modelId, "default");
    recorder.connectionTimeline.connectingAtMs = recorder.nowMs();
    clock->advance(rt::seconds(0.4));
    recorder.connectionTimeline.runStartedAtMs = recorder.nowMs();
    // Each 6400-byte buffer holds 3200 samples, which is 200 ms at 16000 Hz.
    for (int i = 0; i < 10; ++i) recorder.recordAudioBuffer(6400);  // 2 s of 16-bit mono
    EXPECT_EQ(recorder.counters.audioSentAfterLastTranscript, 0);
    recorder.recordFinalTranscript(3);
    clock->advance(rt::seconds(1));
    recorder.recordFinalTranscript(5);
    // Fifty buffers after the last final are not yet a stall; the fifty-first tips it. Being
    // empty, they raise the count but leave the audio duration at 2000 ms.
    for (int i = 0; i < 50; ++i) recorder.recordAudioBuffer(0);
    EXPECT_FALSE(recorder.makeReport().possibleStall);
    recorder.recordAudioBuffer(0);
    // An end with no start before it has nothing to measure from, so the duration stays unset.
    recorder.recordPreRunFlushEnd();
    EXPECT_FALSE(recorder.counters.preRunBufferFlushDurationMs);
    // Of two starts the peak keeps the larger figure, 9, while the flushed count takes the later
    // one, 7.
    recorder.recordPreRunFlushStart(9);
    recorder.recordPreRunFlushStart(7);
    clock->advance(rt::seconds(0.25));
    recorder.recordPreRunFlushEnd();
    recorder.recordEvent("termination", "reason=user_stop duration=12.0");

    auto r = recorder.makeReport();
    EXPECT_EQ(r.audioDurationMs, 2000);
    EXPECT_TRUE(r.possibleStall);
    EXPECT_EQ(r.counters.finalUpdates, 2);
    ASSERT_EQ(r.finalTranscripts.size(), 2u);
    EXPECT_EQ(r.finalTranscripts[0].cumulativeChars, 3);
    EXPECT_EQ(r.finalTranscripts[1].charCount, 5);
    EXPECT_EQ(r.finalTranscripts[1].cumulativeChars, 8);
    EXPECT_EQ(r.handshakeDurationMs, 400);
    EXPECT_FALSE(r.providerWarmupMs);
    EXPECT_EQ(r.counters.preRunBufferPeakChunks, 9);
    EXPECT_EQ(r.counters.preRunBufferFlushedChunks, 7);
    EXPECT_EQ(r.preRunFlushDurationMs, 250);
    // Only the 0.25 s of the flush passed between the second final and the report.
    EXPECT_EQ(r.transcriptGapMs, 250);
}

TEST_F(StreamingDiagnosticsTest, NoFinalTranscriptMeansNoGapAndNoStall) {
    for (int i = 0; i < 80; ++i) recorder.recordAudioBuffer(100);
    recorder.recordEvent("streaming_reset");
    auto r = recorder.makeReport();
    EXPECT_FALSE(r.counters.lastTranscriptAtMs);
    EXPECT_FALSE(r.transcriptGapMs);
    EXPECT_EQ(r.counters.audioSentAfterLastTranscript, 0);
    EXPECT_FALSE(r.possibleStall);
    // With a sample rate of 0 no duration can be derived, so the report must give 0 instead of
    // dividing by it.
    StreamingDiagnosticsRecorder silent({"m", 0, "en"}, clock);
    silent.recordAudioBuffer(64000);
    EXPECT_EQ(silent.makeReport().audioDurationMs, 0);
}

TEST_F(StreamingDiagnosticsTest, SavesLoadsAndExportsTheLastReport) {
    EXPECT_FALSE(StreamingDiagnostics::loadLast(defaults));
    recorder.recordEvent("model_resolved", "modelId=");
    recorder.recordFinalTranscript(4);
    auto report = recorder.makeReport();
    StreamingDiagnostics::saveLast(report, defaults);

    auto loaded = StreamingDiagnostics::loadLast(defaults);
    ASSERT_TRUE(loaded);
    auto expected = report;
    expected.startedAt = rt::Date::fromTimeIntervalSince1970(1'767'225'600);  // whole seconds
    EXPECT_EQ(*loaded, expected);

    auto compact = rt::Json::parse(*StreamingDiagnostics::lastReportData(false, defaults));
    EXPECT_EQ(compact["startedAt"], "2026-01-01T00:00:00Z");
    EXPECT_FALSE(compact.contains("transcriptGapMs") && compact["transcriptGapMs"].is_null());
    EXPECT_FALSE(compact["connectionTimeline"].contains("connectingAtMs"));

    auto pretty = *StreamingDiagnostics::lastReportData(true, defaults);
    // Keys are written in alphabetical order, so two exports can be compared line by line.
    EXPECT_LT(pretty.find("\"appBuild\""), pretty.find("\"appVersion\""));
    EXPECT_LT(pretty.find("\"audioDurationMs\""), pretty.find("\"connectionTimeline\""));
    EXPECT_NE(pretty.find('\n'), std::string::npos);
}

TEST_F(StreamingDiagnosticsTest, UnreadableStoredReportsLoadAsNothing) {
    auto json = recorder.makeReport().toJson();
    auto store = [&](const rt::Json& j) {
        auto text = j.dump();
        defaults->set(StreamingDiagnostics::lastReportKey, rt::Bytes(text.begin(), text.end()));
    };
    auto fractional = json;
    fractional["startedAt"] = "2026-01-01T00:00:00.250Z";
    store(fractional);
    EXPECT_FALSE(StreamingDiagnostics::loadLast(defaults));
    auto noCounters = json;
    noCounters.erase("counters");
    store(noCounters);
    EXPECT_FALSE(StreamingDiagnostics::loadLast(defaults));
    // The unaltered JSON loads, which proves that the two refusals above came from the edits and
    // not from the way the bytes were stored.
    store(json);
    EXPECT_TRUE(StreamingDiagnostics::loadLast(defaults));
}

}  // namespace
}  // namespace velto
