#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "devserver/ScriptedConnections.h"
#include "devserver/TestServer.h"
#include "runtime/Json.h"

namespace velto::devserver {

// A substitute voice-session server ("/api/voice/session") on the test-server kit. Each
// connection follows a Script: "session.start" is answered with "session.started" (session ids
// "voice-1", "voice-2", ... by connection), "user.turn.end" with the scripted reply of the turn,
// "user.turn.start" while a reply is being spoken and "response.cancel" with
// "assistant.interrupted", the client's "assistant.playback.finished" with the script's steps for
// it, a hand-off's approval or rejection with "handoff.cleared", and
// "session.stop" with "session.closed", leaving the close to the client. Everything the client sends is
// recorded.
class VoiceSessionServer {
public:
    // One thing the server does on the socket.
    struct Step {
        enum class Kind { frame, rawText, binary, drop, close, stall, ping, raw };
        Kind kind = Kind::frame;
        rt::Json json;     // frame
        std::string data;  // rawText, binary, raw
        std::uint16_t closeCode = 1000;

        static Step frame(rt::Json json) { return {Kind::frame, std::move(json), {}, 0}; }
        // A text frame as it stands (a frame that is no JSON, an oversize one).
        static Step rawText(std::string text) { return {Kind::rawText, {}, std::move(text), 0}; }
        static Step binary(std::string bytes) { return {Kind::binary, {}, std::move(bytes), 0}; }
        // The connection reset without a close frame.
        static Step drop() { return {Kind::drop, {}, {}, 0}; }
        static Step close(std::uint16_t code) { return {Kind::close, {}, {}, code}; }
        // A server that stops answering and reading, the connection left open, until the test
        // server's stall is released.
        static Step stall() { return {Kind::stall, {}, {}, 0}; }
        // A ping frame, the pong left to the client.
        static Step ping() { return {Kind::ping, {}, {}, 0}; }
        // Bytes on the connection as they stand, past the framing (a frame cut short, a server
        // that breaks the protocol).
        static Step raw(std::string bytes) { return {Kind::raw, {}, std::move(bytes), 0}; }
    };

    struct Script {
        // Require a "Cookie" header on the upgrade; refused with 401 without one.
        bool requireCookie = true;
        // The upgrade is answered only once the test server's stall is released.
        bool holdUpgrade = false;
        // Answer "session.start" with "session.started".
        bool startSession = true;
        // Sent right after "session.started".
        std::vector<Step> afterStart;
        // Sent on "user.turn.end"; when empty, the turn gets the default reply (assistantReply
        // of replyText and replyAudioMs).
        std::vector<Step> onTurnEnd;
        std::string userTranscript = "What's the weather like?";
        std::string replyText = "It is sunny.";
        int replyAudioMs = 200;
        // Proposed after the default reply when set (a "handoff" object).
        std::optional<rt::Json> handoff;
        // Sent after the first binary frame of microphone audio.
        std::vector<Step> onFirstAudio;
        // Sent when the client reports that it finished playing the assistant's audio
        // ("assistant.playback.finished"): what a server that waits for the reply to be heard
        // says next.
        std::vector<Step> onPlaybackFinished;
        // Reply n (from 1) in place of the default one: the answer to "user.turn.end", and the
        // replies below. With it, a session starts with reply 1 after "session.started".
        std::function<std::vector<Step>(int n)> reply;
        // A server that talks on: once a reply was played to its last audio (the client's
        // "assistant.playback.finished" at or past its length), it speaks the next one, until
        // this many were spoken in all. A reply cut short waits for the user's turn instead.
        int talkOnUntil = 0;
    };

    struct Connection {
        RecordedRequest request;
        std::vector<rt::Json> messages;  // text frames as sent
        std::string audio;               // binary frames, concatenated
        std::size_t audioFrames = 0;
        bool ended = false;
        std::optional<std::uint16_t> clientCloseCode;
        std::vector<std::string> types() const;
    };

    explicit VoiceSessionServer(TestServer& server, std::string path = "/api/voice/session");
    // Stops the server: its connection threads use this object.
    ~VoiceSessionServer();
    VoiceSessionServer(const VoiceSessionServer&) = delete;
    VoiceSessionServer& operator=(const VoiceSessionServer&) = delete;

    // The script of every connection without a queued one.
    void setScript(Script script) { scripted_.setScript(std::move(script)); }
    // The script of the next connection not yet opened.
    void queueScript(Script script) { scripted_.queueScript(std::move(script)); }

    std::vector<Connection> connections() const { return scripted_.connections(); }
    // Waits (real time, as a safety net) until `pred` holds for the connections.
    bool waitFor(const std::function<bool(const std::vector<Connection>&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return scripted_.waitFor(pred, timeout);
    }

    // A sine tone as the protocol's audio: 24 kHz mono 16-bit little-endian PCM.
    static std::string tonePCM(int milliseconds, double hz = 440.0, double amplitude = 0.5);
    static std::string base64(std::string_view bytes);
    // One assistant reply: the user's transcript, speaking, the subtitle, the audio in chunks
    // of 100 ms for item "item-<n>" of response "response-<n>", its end, and silence again.
    static std::vector<Step> assistantReply(const std::string& userTranscript,
                                            const std::string& text, int audioMs, int n);
    // The same with the reply's audio (24 kHz mono 16-bit PCM) in place of a tone.
    static std::vector<Step> assistantReplyAudio(const std::string& userTranscript,
                                                 const std::string& text, const std::string& pcm, int n);

private:
    void serve(WebSocketPeer& peer);

    TestServer& server_;
    ScriptedConnections<Script, Connection> scripted_;
};

}  // namespace velto::devserver
