/*
 * Pins down the wire format of the streaming protocol and the small helpers around it. Client
 * messages are encoded and compared as parsed JSON, while server messages are decoded from literal
 * text, both well formed and broken. The remaining tests cover the filter for repeated event ids,
 * the time-limited buffer for audio captured before a run, and the comparison and wording of
 * states and errors. None of it needs a server or a clock: capture times are passed in as plain
 * numbers.
 */
#include <gtest/gtest.h>

#include "Velto/Services/Streaming/StreamingMessages.h"
#include "Velto/Services/Streaming/StreamingSupport.h"

namespace velto {
namespace {

using rt::Json;

TEST(ClientMessageTest, EncodesEachCaseWithOnlyItsKeys) {
    struct Case {
        ClientMessage message;
        Json expected;
    };
    ClientMessage::ConfigPayload config;
    config.modelId = "cloud/s1";
    config.sampleRateHz = 16000;
    // An empty string is a value of its own and must be sent as such, unlike an unset optional,
    // whose key is left out.
    config.translateTo = "";
    config.vocabularyWithReplacements =
        std::vector<ClientMessage::VocabularyEntry>{{"velto", std::nullopt}, {"gpt", "GPT"}};
    // The middle field is unset, so the expected appContext below has two keys and no null.
    config.appContext = ClientMessage::AppContext{"Editor", std::nullopt, "notes.txt"};
    const Case cases[] = {
        {{ClientMessage::stopRun{"R1"}}, {{"v", 2}, {"type", "stop_run"}, {"runId", "R1"}}},
        {{ClientMessage::cancelRun{"R1"}}, {{"v", 2}, {"type", "cancel_run"}, {"runId", "R1"}}},
        {{ClientMessage::startRun{"R2", std::nullopt}},
         {{"v", 2}, {"type", "start_run"}, {"runId", "R2"}}},
        {{ClientMessage::hello{"dev"}}, {{"v", 2}, {"type", "hello"}, {"deviceId", "dev"}}},
        {{ClientMessage::configure{}},
         {{"v", 2}, {"type", "configure"}, {"config", Json::object()}}},
        {{ClientMessage::hello{"dev", "C", ClientMessage::AppInfo{"Velto", "1.2", "7"},
                               ClientMessage::Capabilities{true, true}, std::nullopt}},
         {{"v", 2},
          {"type", "hello"},
          {"deviceId", "dev"},
          {"clientConnectionId", "C"},
          {"app", {{"name", "Velto"}, {"version", "1.2"}, {"build", "7"}}},
          {"capabilities", {{"audioBinary", true}, {"supportsResume", true}}}}},
        {{ClientMessage::configure{config}},
         {{"v", 2},
          {"type", "configure"},
          {"config",
           {{"modelId", "cloud/s1"},
            {"sampleRateHz", 16000},
            {"translateTo", ""},
            {"vocabularyWithReplacements",
             Json::array({{{"input", "velto"}}, {{"input", "gpt"}, {"replacement", "GPT"}}})},
            {"appContext", {{"appName", "Editor"}, {"windowTitle", "notes.txt"}}}}}}},
    };
    for (const auto& c : cases) {
        // Parsing the encoded text first makes the order of its keys irrelevant; a missing or
        // surplus key still fails.
        EXPECT_EQ(Json::parse(c.message.encode()), c.expected) << c.message.encode();
    }
}

constexpr const char* kWelcome =
    R"({"v":2,"type":"welcome","eventId":1,"sessionId":"S","deviceId":"D","resumed":false,)"
    R"("protocol":{"v":2,"supportsEventReplay":false}})";

TEST(ServerMessageTest, DecodesOptionalFieldsAndDefaults) {
    auto welcome = ServerMessage::decode(kWelcome);
    ASSERT_TRUE(std::holds_alternative<ServerMessage::welcome>(welcome.value));
    EXPECT_EQ(std::get<ServerMessage::welcome>(welcome.value).sessionId, "S");

    auto fin = ServerMessage::decode(
        R"({"type":"final","eventId":4,"runId":"R","text":"hi","formatted":true,"wasEdited":null,)"
        R"("words":[{"text":"hi","start":120,"end":480}],"editProvider":"somebody-new"})");
    // std::get throws if decode chose another alternative, so a wrongly recognised type fails the
    // test here.
    const auto& f = std::get<ServerMessage::final_>(fin.value);
    // An explicit null counts the same as an absent key.
    EXPECT_FALSE(f.wasEdited);
    EXPECT_EQ(f.text, "hi");  // an unknown edit provider keeps the text
    EXPECT_FALSE(f.editProvider);
    ASSERT_TRUE(f.words);
    // Word times stay in the server's milliseconds at this level; the session turns them into
    // seconds for its segments.
    EXPECT_DOUBLE_EQ((*f.words)[0].start, 120.0);

    auto partial =
        ServerMessage::decode(R"({"type":"partial","eventId":2,"runId":"R","text":"h"})");
    EXPECT_FALSE(std::get<ServerMessage::partial>(partial.value).endOfTurn);

    auto error = ServerMessage::decode(
        R"({"type":"error","eventId":3,"code":"PROVIDER_ERROR","message":"m","fatal":true,"retryable":false})");
    // An error may concern the connection and not a run, so a missing runId has to decode.
    EXPECT_FALSE(error.runId());

    auto terminated = ServerMessage::decode(
        R"({"type":"run_terminated","eventId":9,"runId":"R","reason":"user_stop","audioDurationSec":12,)"
        R"("stats":{"totalAudioBytes":10,"droppedAudioBytes":0,"provider":"p","lastProviderCloseWasClean":true}})");
    const auto& t = std::get<ServerMessage::runTerminated>(terminated.value);
    EXPECT_EQ(t.stats->provider, "p");
    EXPECT_EQ(t.stats->lastProviderCloseWasClean, true);
    EXPECT_EQ(ServerMessage::wireValue(t.reason), "user_stop");
}

// Codes and termination reasons are open sets: one this client does not know is still an event.
TEST(ServerMessageTest, UnknownCodesAndReasonsAreKeptAsSent) {
    auto error = ServerMessage::decode(
        R"({"type":"error","eventId":3,"code":"QUOTA_EXCEEDED","message":"m","fatal":true,"retryable":false})");
    const auto& e = std::get<ServerMessage::error>(error.value);
    EXPECT_EQ(e.code, ServerMessage::ErrorCode::unknown);
    EXPECT_EQ(e.codeText, "QUOTA_EXCEEDED");
    EXPECT_TRUE(e.fatal);

    auto terminated = ServerMessage::decode(
        R"({"type":"run_terminated","eventId":9,"runId":"R","reason":"maintenance","audioDurationSec":1})");
    const auto& t = std::get<ServerMessage::runTerminated>(terminated.value);
    EXPECT_EQ(t.reason, ServerMessage::TerminationReason::unknown);
    EXPECT_EQ(t.reasonText, "maintenance");
}

TEST(ServerMessageTest, RefusesMalformedEvents) {
    struct Case {
        const char* text;
        const char* failingKey;
    };
    // Each case pairs a broken event with the key that must be named. The unknown type "nope"
    // without an eventId is blamed on eventId, whereas "Final" with one is blamed on type: the id
    // is required before the type is judged. Type names are also case-sensitive, and an id sent as
    // a string is not converted.
    const Case cases[] = {
        {R"({"type":"Final","eventId":1})", "type"},
        {R"({"type":"nope"})", "eventId"},
        {R"({"type":"run_started","eventId":1,"startedAtMs":1})", "runId"},
        {R"({"type":"buffer_dropped","eventId":1,"scope":"session_buffer","droppedChunks":1,"droppedBytes":2})",
         "reason"},
        {R"({"type":"error","eventId":1,"code":7,"message":"m","fatal":true,"retryable":false})",
         "code"},
        {R"({"type":"run_terminated","eventId":1,"runId":"R","reason":"user_stop","audioDurationSec":1,)"
         R"("stats":{"totalAudioBytes":1,"droppedAudioBytes":0}})",
         "provider"},
        {R"({"type":"welcome","eventId":1,"sessionId":"S","deviceId":"D","resumed":false,"protocol":{"v":2}})",
         "supportsEventReplay"},
        {R"({"type":"partial","eventId":"1","runId":"R","text":"x"})", "eventId"},
    };
    for (const auto& c : cases) {
        try {
            ServerMessage::decode(c.text);
            // Reached only if decode returned, that is, if it accepted the malformed event.
            ADD_FAILURE() << "decoded: " << c.text;
        } catch (const rt::DecodingError& e) {
            EXPECT_NE(e.path.find(c.failingKey), std::string::npos)
                << c.text << " -> " << e.description();
        }
    }
    try {
        // No failure is needed for a decode that returns: the first case of the loop above already
        // demands that this text throws.
        ServerMessage::decode(R"({"type":"Final","eventId":1})");
    } catch (const rt::DecodingError& e) {
        EXPECT_EQ(e.detail, "Unknown message type: Final");
    }
}

TEST(EventIdTrackerTest, AcceptsOnlyIncreasingIds) {
    EventIdTracker t;
    // A new tracker starts below 1, so 0 and negative ids are refused and leave it as it was.
    EXPECT_FALSE(t.accept(0));
    EXPECT_FALSE(t.accept(-3));
    EXPECT_TRUE(t.accept(7));
    EXPECT_FALSE(t.accept(7));
    // After 7, the id 5 is refused though it was not seen before: ids are compared with the
    // highest one accepted, not with a list.
    EXPECT_FALSE(t.accept(5));
    EXPECT_TRUE(t.accept(9));
    // Going back to 0 lets a new connection count from 1 again; without it every event up to id 9
    // would be taken for a repeat.
    t.lastReceivedEventId = 0;
    EXPECT_TRUE(t.accept(1));
}

TEST(PreRunAudioBufferTest, EvictsByCaptureTimeOnly) {
    PreRunAudioBuffer b;
    EXPECT_FALSE(b.append("aa", 0));
    EXPECT_FALSE(b.append("bbb", 5000));
    EXPECT_FALSE(b.append("c", 10000));
    // At 10001 the chunk captured at 0 is 10001 ms old and goes: one chunk of 2 bytes. A chunk
    // exactly 10000 ms old was still kept by the append before. What remains is 3 + 1 + 4 = 8
    // bytes.
    EXPECT_EQ(b.append("dddd", 10001), (PreRunAudioBuffer::Eviction{1, 2}));
    EXPECT_EQ(b.totalBytes(), 8);
    // The three older chunks are now 25000, 20000 and 19999 ms old, so they leave together with
    // their 8 bytes.
    EXPECT_EQ(b.append("e", 30000), (PreRunAudioBuffer::Eviction{3, 8}));
    EXPECT_EQ(b.chunks().size(), 1u);
    // Draining hands the chunks over and empties the buffer, so a second drain cannot send the
    // same audio twice.
    EXPECT_EQ(b.drain(), std::vector<std::string>{"e"});
    EXPECT_EQ(b.totalBytes(), 0);
    EXPECT_TRUE(b.drain().empty());
}

TEST(StreamingSupportTest, StatesCompareByCaseAndTextAndErrorsReadAsShown) {
    using S = StreamingConnectionState;
    EXPECT_EQ(S::running("A"), S::running("A"));
    EXPECT_NE(S::running("A"), S::running("B"));
    // The same run id in a different state is not equal: the case counts as well as the text.
    EXPECT_NE(S::running("A"), S::runStarting("A"));
    EXPECT_NE(S::failed("x"), S::failed("y"));
    using E = StreamingTranscriptionError;
    EXPECT_EQ(E(E::Kind::connectionFailed, "").description(), "Connection failed: ");
    EXPECT_EQ(E(E::Kind::modelLoadFailed, "x").description(), "Failed to load streaming model: x");
    EXPECT_EQ(E(E::Kind::timeout).description(), "Streaming connection timed out.");
}

}  // namespace
}  // namespace velto
