/*
 * Pins down the JSON frames a voice session exchanges with its server, the microphone sample
 * format and the address the session connects to. Outgoing frames are built by ClientEnvelope's
 * factories and turned into text by encode(). Incoming text takes two steps:
 * ServerEnvelope::decode checks its shape and throws on a bad frame, then interpret gives the
 * frame a meaning or returns nothing for one to be ignored. Most tests are tables of inputs and
 * expected results, and they share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Velto/Services/Realtime/VoiceSessionProtocol.h"
#include "Velto/Services/Realtime/VoiceSessionURL.h"

namespace velto::voice {
namespace {

using Event = RealtimeConversationEvent;
using Outcome = RealtimeInsertionResult::Outcome;

// Parsing the output again lets the tests compare JSON values, so spacing in the expected text
// does not matter.
rt::Json encoded(const ClientEnvelope& e) {
    return rt::Json::parse(e.encode());
}

// The comparison covers the whole object, so an unset optional must be left out and not written as
// null: playback progress without a response id has no responseId key at all. The context mode is
// the exception among context fields, as an untouched context still sends "general".
TEST(VoiceSessionClientFrames, EncodeOnlyTheirOwnKeys) {
    RealtimeConversationConnectConfig config{{}, RealtimeConversationEntryPoint::floatingWindow,
                                             "alloy"};
    core::CapturedContext editor;
    editor.appName = "Editor";
    editor.contextMode = core::ContextMode::code;
    struct Case {
        ClientEnvelope envelope;
        const char* json;
    } cases[] = {
        {ClientEnvelope::bare("session.stop"), R"({"type":"session.stop"})"},
        {ClientEnvelope::bare("user.turn.start"), R"({"type":"user.turn.start"})"},
        {ClientEnvelope::bare("user.turn.end"), R"({"type":"user.turn.end"})"},
        {ClientEnvelope::bare("handoff.reject"), R"({"type":"handoff.reject"})"},
        {ClientEnvelope::bare("response.cancel"), R"({"type":"response.cancel"})"},
        {ClientEnvelope::sessionStart(config),
         R"({"type":"session.start","entryPoint":"floatingWindow","voice":"alloy",
             "context":{"contextMode":"general"}})"},
        {ClientEnvelope::contextRefresh(editor),
         R"({"type":"context.refresh","context":{"appName":"Editor","contextMode":"code"}})"},
        {ClientEnvelope::handoffApprove(Outcome::inserted),
         R"({"type":"handoff.approve","outcome":"inserted"})"},
        {ClientEnvelope::handoffApprove(Outcome::clipboardFallback),
         R"({"type":"handoff.approve","outcome":"clipboardFallback"})"},
        {ClientEnvelope::playbackProgress({"item_1", std::nullopt, 480}),
         R"({"type":"assistant.playback.progress","itemId":"item_1","audioEndMs":480})"},
        {ClientEnvelope::playbackProgress({"item_1", "resp_1", 960}),
         R"({"type":"assistant.playback.progress","itemId":"item_1","responseId":"resp_1",
             "audioEndMs":960})"},
        {ClientEnvelope::playbackFinished(std::nullopt),
         R"({"type":"assistant.playback.finished"})"},
        {ClientEnvelope::playbackFinished(RealtimePlaybackProgress{"item_2", "resp_2", 1500}),
         R"({"type":"assistant.playback.finished","itemId":"item_2","responseId":"resp_2",
             "audioEndMs":1500})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.envelope.type);
        auto text = c.envelope.encode();
        // Checked on the raw text, because parsing would hide a line break between keys. Some
        // expected strings above do contain line breaks, which is why the next check compares
        // parsed values.
        EXPECT_EQ(text.find('\n'), std::string::npos) << "compact output";
        EXPECT_EQ(rt::Json::parse(text), rt::Json::parse(c.json));
    }
}

// The role of the focused element decides what leaves the machine. For a secure text field the
// window title and selected text are dropped, while the app name, the role and the context mode
// are still sent.
TEST(VoiceSessionClientFrames, PasswordFieldKeepsItsTitleAndSelectionLocal) {
    core::CapturedContext context;
    context.appName = "Browser";
    context.windowTitle = "Bank - Sign in";
    context.selectedText = "hunter2";
    context.focusedElementRole = "AXSecureTextField";
    auto sent = encoded(ClientEnvelope::contextRefresh(context))["context"];
    EXPECT_EQ(sent, rt::Json::parse(R"({"appName":"Browser","focusedElementRole":
                                        "AXSecureTextField","contextMode":"general"})"));

    // Only the role changes, and both held-back fields appear again. This shows that the role
    // alone caused the omission and that encoding left the context itself untouched.
    context.focusedElementRole = "AXTextArea";
    sent = encoded(ClientEnvelope::contextRefresh(context))["context"];
    EXPECT_EQ(sent["windowTitle"], "Bank - Sign in");
    EXPECT_EQ(sent["selectedText"], "hunter2");
}

// The byte 0xff can never occur in UTF-8, so this voice name cannot be written as JSON text. The
// failure must surface as the client's own error type; an exception of another type would escape
// the catch below and fail the test.
TEST(VoiceSessionClientFrames, TextThatIsNotUtf8FailsAsEncodingFailed) {
    RealtimeConversationConnectConfig config{{}, RealtimeConversationEntryPoint::menuBar,
                                             "\xff\xfe"};
    try {
        (void)ClientEnvelope::sessionStart(config).encode();
        // Reached only if encode() returned normally, which would mean the bad bytes were let
        // through.
        FAIL() << "encoded";
    } catch (const RealtimeConversationClientError& e) {
        EXPECT_EQ(e.kind, RealtimeConversationClientError::Kind::encodingFailed);
        EXPECT_EQ(e.description(), "Realtime mode could not encode its session payload.");
    }
}

// Unknown keys are skipped both at the top level and inside the hand-off, so a server may add
// fields without breaking this client. The audio is still base64 text at this stage; interpret
// decodes it later.
TEST(VoiceSessionServerFrames, DecodeEveryKeyAndIgnoreUnknownOnes) {
    auto e = ServerEnvelope::decode(R"({"type":"x","sessionId":"s","text":"t","message":"m",
        "audio":"AAA=","isSpeaking":true,"itemId":"i","responseId":"r","contentIndex":2,
        "handoff":{"title":"T","prompt":"P","targetAppGuess":"G","intentSummary":"S","x":1},
        "unknown":{"nested":[1,2]}})");
    // The members are filled by position, so reordering the fields of ServerEnvelope would change
    // what this expects.
    ServerEnvelope expected{"x", "s", "t", "m", "AAA=", true, PendingRealtimeHandoff{"T", "P", "G", "S"},
                            "i", "r", 2};
    EXPECT_EQ(e, expected);
}

TEST(VoiceSessionServerFrames, AbsentAndNullKeysAreUnset) {
    // The type key is left out of this list because it is required: a null type is refused, as the
    // malformed frames below show.
    const char* keys[] = {"sessionId", "text", "message", "audio", "isSpeaking",
                          "handoff", "itemId", "responseId", "contentIndex"};
    EXPECT_EQ(ServerEnvelope::decode(R"({"type":"t"})"), ServerEnvelope{"t"});
    for (const char* key : keys) {
        SCOPED_TRACE(key);
        rt::Json j{{"type", "t"}, {key, nullptr}};
        EXPECT_EQ(ServerEnvelope::decode(j.dump()), ServerEnvelope{"t"});
    }
}

TEST(VoiceSessionServerFrames, MalformedFramesDoNotDecode) {
    const char* frames[] = {
        "not json",
        "[]",
        R"("session.closed")",
        "{}",
        R"({"type":null})",
        R"({"type":3})",
        R"({"type":"t","sessionId":1})",
        R"({"type":"t","text":true})",
        R"({"type":"t","message":["m"]})",
        R"({"type":"t","audio":{}})",
        R"({"type":"t","isSpeaking":"true"})",
        R"({"type":"t","isSpeaking":1})",
        R"({"type":"t","itemId":5})",
        R"({"type":"t","responseId":false})",
        R"({"type":"t","contentIndex":"3"})",
        R"({"type":"t","contentIndex":3.5})",
        R"({"type":"t","contentIndex":true})",
        R"({"type":"t","handoff":"proposal"})",
        R"({"type":"t","handoff":[]})",
        // each of the four hand-off keys missing, null or not a string
        R"({"type":"t","handoff":{"prompt":"P","targetAppGuess":"G","intentSummary":"S"}})",
        R"({"type":"t","handoff":{"title":"T","targetAppGuess":"G","intentSummary":"S"}})",
        R"({"type":"t","handoff":{"title":"T","prompt":"P","intentSummary":"S"}})",
        R"({"type":"t","handoff":{"title":"T","prompt":"P","targetAppGuess":"G"}})",
        R"({"type":"t","handoff":{"title":null,"prompt":"P","targetAppGuess":"G","intentSummary":"S"}})",
        R"({"type":"t","handoff":{"title":"T","prompt":1,"targetAppGuess":"G","intentSummary":"S"}})",
        R"({"type":"t","handoff":{"title":"T","prompt":"P","targetAppGuess":[],"intentSummary":"S"}})",
        R"({"type":"t","handoff":{"title":"T","prompt":"P","targetAppGuess":"G","intentSummary":false}})",
    };
    for (const char* frame : frames) {
        SCOPED_TRACE(frame);
        EXPECT_THROW(ServerEnvelope::decode(frame), rt::DecodingError);
    }
}

TEST(VoiceSessionServerFrames, AFrameOverTheCapIsRefusedBeforeParsing) {
    // The text alone already fills the cap, so the 44 bytes of JSON around it push the frame over.
    // The limit applies to the whole frame, not to a field.
    std::string text(kMaxServerFrameBytes, 'a');
    std::string frame = R"({"type":"user.transcript.partial","text":")" + text + R"("})";
    EXPECT_THROW(ServerEnvelope::decode(frame), rt::DecodingError);
    // With 64 bytes less text and the same 44 around it, the frame ends 20 bytes under the cap.
    // Both frames are well-formed JSON, so size alone explains the different results.
    frame = R"({"type":"user.transcript.partial","text":")" +
            text.substr(0, kMaxServerFrameBytes - 64) + R"("})";
    EXPECT_NO_THROW(ServerEnvelope::decode(frame));
}

// A frame that does not decode throws here, so an empty result means that the frame was well
// formed but carries nothing to act on.
std::optional<ServerMessage> interpreted(const char* frame) {
    return interpret(ServerEnvelope::decode(frame));
}

// What a missing field means depends on the type. A missing speaking flag counts as false, a
// missing transcript as empty text and a missing error message as a fixed phrase, while a session
// start without an id, a subtitle without text or a proposal without a hand-off is ignored. Types
// must match exactly, including case and trailing spaces.
TEST(VoiceSessionServerFrames, EachTypeMeansItsEventOrNothing) {
    const PendingRealtimeHandoff handoff{"Reply", "Thanks!", "Mail", "reply"};
    struct Case {
        const char* frame;
        // Audio comes out as raw bytes, so "AQID" gives 01 02 03. The base64 must be strict: a
        // line break, missing padding or a foreign character drops the chunk without an error.
        std::optional<ServerMessage> message;
    } cases[] = {
        {R"({"type":"session.started","sessionId":"sess_1"})", Event{Event::sessionStarted{"sess_1"}}},
        {R"({"type":"session.started"})", std::nullopt},
        {R"({"type":"session.closed"})", Event{Event::sessionClosed{}}},
        {R"({"type":"assistant.speaking","isSpeaking":true})",
         Event{Event::assistantSpeakingChanged{true}}},
        {R"({"type":"assistant.speaking"})", Event{Event::assistantSpeakingChanged{false}}},
        {R"({"type":"assistant.speaking","isSpeaking":null})",
         Event{Event::assistantSpeakingChanged{false}}},
        {R"({"type":"assistant.interrupted"})", Event{Event::assistantInterrupted{}}},
        {R"({"type":"assistant.subtitle.delta","text":"Hel"})",
         Event{Event::assistantSubtitleDelta{"Hel"}}},
        {R"({"type":"assistant.subtitle.delta"})", std::nullopt},
        {R"({"type":"assistant.subtitle.done","text":"Hello."})",
         Event{Event::assistantSubtitleDone{"Hello."}}},
        {R"({"type":"assistant.subtitle.done"})", std::nullopt},
        {R"({"type":"assistant.audio.delta","audio":"AQID","itemId":"i","responseId":"r"})",
         AssistantAudio{"\x01\x02\x03", "i", "r"}},
        {R"({"type":"assistant.audio.delta","audio":"AQI="})", AssistantAudio{"\x01\x02", {}, {}}},
        {R"({"type":"assistant.audio.delta"})", std::nullopt},
        {R"({"type":"assistant.audio.delta","audio":"AQ\nID"})", std::nullopt},
        {R"({"type":"assistant.audio.delta","audio":"AQI"})", std::nullopt},
        {R"({"type":"assistant.audio.delta","audio":"AQ*D"})", std::nullopt},
        {R"({"type":"assistant.audio.done","itemId":"i"})", AssistantAudioDone{"i"}},
        {R"({"type":"user.transcript.partial","text":"hel"})",
         Event{Event::userTranscriptPartialUpdated{"hel"}}},
        {R"({"type":"user.transcript.partial"})", Event{Event::userTranscriptPartialUpdated{""}}},
        {R"({"type":"user.transcript.done","text":"hello"})", Event{Event::userTranscriptDone{"hello"}}},
        {R"({"type":"user.transcript.done"})", Event{Event::userTranscriptDone{""}}},
        {R"({"type":"user.turn.ended"})", Event{Event::userTurnEnded{}}},
        {R"({"type":"handoff.proposed","handoff":{"title":"Reply","prompt":"Thanks!",
            "targetAppGuess":"Mail","intentSummary":"reply"}})",
         Event{Event::handoffProposed{handoff}}},
        {R"({"type":"handoff.proposed","handoff":null})", std::nullopt},
        {R"({"type":"handoff.cleared"})", Event{Event::handoffCleared{}}},
        {R"({"type":"error","message":"Quota exceeded"})", Event{Event::error{"Quota exceeded"}}},
        {R"({"type":"error"})", Event{Event::error{"Unknown realtime error"}}},
        {R"({"type":"Session.Closed"})", std::nullopt},
        {R"({"type":"session.closed "})", std::nullopt},
        {R"({"type":"response.created"})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        EXPECT_EQ(interpreted(c.frame), c.message);
    }
}

TEST(VoiceSessionServerFrames, AnAudioChunkOverItsCapIsDropped) {
    // Four extra characters add one whole base64 group, so the length goes over the cap without
    // leaving a partial group that could be refused for another reason.
    std::string audio(kMaxAudioChunkBase64Bytes + 4, 'A');
    // Built directly and not through decode, so the cap on whole frames plays no part here.
    ServerEnvelope e{"assistant.audio.delta"};
    e.audio = audio;
    EXPECT_EQ(interpret(e), std::nullopt);
    // A chunk of exactly the cap is accepted, so the limit is inclusive.
    e.audio = audio.substr(0, kMaxAudioChunkBase64Bytes);
    ASSERT_TRUE(interpret(e));
    // Each four base64 characters yield three bytes, and a run of 'A' has no padding to shorten
    // the last group. The cap counts encoded characters, not decoded bytes.
    EXPECT_EQ(std::get<AssistantAudio>(*interpret(e)).pcm.size(),
              kMaxAudioChunkBase64Bytes / 4 * 3);
}

TEST(VoiceSessionMicrophoneFrames, SamplesAreClampedScaledAndTruncatedLowByteFirst) {
    struct Case {
        float sample;
        unsigned char low, high;
    } cases[] = {
        {0.0f, 0x00, 0x00},  {1.0f, 0xff, 0x7f},   {-1.0f, 0x01, 0x80},
        {2.5f, 0xff, 0x7f},  {-7.0f, 0x01, 0x80},  {0.5f, 0xff, 0x3f},  // 16383.5 -> 16383
        {-0.5f, 0x01, 0xc0},                                              // -16383.5 -> -16383
        {1.0f / 32767, 0x01, 0x00}, {0.9f / 32767, 0x00, 0x00},
    };
    std::vector<float> samples;
    for (const auto& c : cases) samples.push_back(c.sample);
    auto bytes = pcm16Bytes(samples);
    // Must stop the test on a mismatch, since the loop below indexes two bytes for each sample.
    ASSERT_EQ(bytes.size(), 2 * samples.size());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].sample);
        // Plain char may be signed, in which case 0xff would read as -1 and not match 255 without
        // the cast.
        EXPECT_EQ(static_cast<unsigned char>(bytes[2 * i]), cases[i].low);
        EXPECT_EQ(static_cast<unsigned char>(bytes[2 * i + 1]), cases[i].high);
    }
}

TEST(RealtimeConversationValues, EqualityAndRawValues) {
    RealtimeConversationConnectConfig a{{}, RealtimeConversationEntryPoint::menuBar, "alloy"};
    auto b = a;
    EXPECT_EQ(a, b);
    b.voice = "verse";
    EXPECT_NE(a, b);
    EXPECT_EQ((RealtimePlaybackProgress{"i", std::nullopt, 40}),
              (RealtimePlaybackProgress{"i", std::nullopt, 40}));
    // An unset response id differs from a set one even when the item and position agree.
    EXPECT_NE((RealtimePlaybackProgress{"i", std::nullopt, 40}),
              (RealtimePlaybackProgress{"i", "r", 40}));

    // These names are also what session.start sends as its entry point, so renaming one changes
    // the protocol. The lookup is case-sensitive and returns nothing for "MenuBar".
    EXPECT_EQ(rt::fromRawValue<RealtimeConversationEntryPoint>("menuBar"),
              RealtimeConversationEntryPoint::menuBar);
    EXPECT_EQ(rt::fromRawValue<RealtimeConversationEntryPoint>("floatingWindow"),
              RealtimeConversationEntryPoint::floatingWindow);
    EXPECT_EQ(rt::fromRawValue<RealtimeConversationEntryPoint>("MenuBar"), std::nullopt);
    // The same words go out as the outcome in handoff.approve.
    EXPECT_EQ(outcomeName(Outcome::inserted), "inserted");
    EXPECT_EQ(outcomeName(Outcome::clipboardFallback), "clipboardFallback");
}

TEST(RealtimeConversationValues, ClientErrorTexts) {
    using K = RealtimeConversationClientError::Kind;
    EXPECT_EQ(RealtimeConversationClientError(K::notAuthenticated).description(),
              "Please sign in to use realtime mode.");
    EXPECT_EQ(RealtimeConversationClientError(K::invalidURL).description(),
              "Realtime mode could not build a valid connection URL.");
    EXPECT_EQ(RealtimeConversationClientError(K::notConnected).description(),
              "Realtime mode is not connected.");
}

// Plain ws is kept only for an http base on a loopback host; http to any other host is raised to
// wss and not refused. The scheme is matched without regard to case, and a base with no scheme or
// another one is refused. A path prefix and port survive, while the base's own query and fragment
// are dropped. Trailing slashes are trimmed, so "/a//" leads to "/a/api/voice/session". A host
// name that merely begins with "127." does not count as loopback.
TEST(VoiceSessionAddress, WsOnlyToLoopbackSoTheCookieNeverTravelsInClear) {
    struct Row {
        const char* base;
        const char* url;  // nullptr: refused
    } rows[] = {
        {"https://api.velto.app", "wss://api.velto.app/api/voice/session?device_id=dev-1"},
        {"HTTPS://api.velto.app/prefix/", "wss://api.velto.app/prefix/api/voice/session?device_id=dev-1"},
        {"https://api.velto.app/?old=1#frag", "wss://api.velto.app/api/voice/session?device_id=dev-1"},
        {"http://api.velto.app", "wss://api.velto.app/api/voice/session?device_id=dev-1"},
        {"Http://127.0.0.1:8080", "ws://127.0.0.1:8080/api/voice/session?device_id=dev-1"},
        {"http://localhost:9/a//", "ws://localhost:9/a/api/voice/session?device_id=dev-1"},
        {"http://[::1]:7", "ws://[::1]:7/api/voice/session?device_id=dev-1"},
        {"https://127.0.0.1:443", "wss://127.0.0.1:443/api/voice/session?device_id=dev-1"},
        {"http://127.attacker.example", "wss://127.attacker.example/api/voice/session?device_id=dev-1"},
        {"ftp://api.velto.app", nullptr},
        {"api.velto.app", nullptr},
        {"", nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.base);
        // Refused rows stop here, because the comparison below needs a real string and their url
        // is null.
        if (!r.url) {
            EXPECT_THROW(voiceSessionURL(r.base, "dev-1"), RealtimeConversationClientError);
            continue;
        }
        EXPECT_EQ(voiceSessionURL(r.base, "dev-1").absoluteString(), r.url);
    }
}

}  // namespace
}  // namespace velto::voice
