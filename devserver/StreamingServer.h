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

// A substitute streaming transcription server ("/api/transcribe/stream", protocol 2) on the
// test-server kit. Each connection follows a Script: it answers hello with welcome, start_run
// with run_started and stop_run with run_terminated, sending scripted events in between. Every
// connection numbers its events afresh from 1. Everything the client sends is recorded.
class StreamingServer {
public:
    struct Script {
        // Complete the WebSocket handshake; else hold the upgrade unanswered until the server
        // stops (a server that never lets the connection open).
        bool upgrade = true;
        // Answer hello with welcome; else stay silent.
        bool welcome = true;
        // Answer hello with a fatal error of this message instead of a welcome.
        std::optional<std::string> refuseWith;
        // Events sent after the answer to hello.
        std::vector<rt::Json> afterHello;
        bool runStarted = true;
        // Stop reading after run_started and its events, until the server stops.
        bool stallAfterRunStarted = false;
        bool terminate = true;
        std::string terminationReason = "user_stop";
        // Events sent right after run_started, after the first audio frame, and on stop_run
        // before run_terminated. "v", "eventId" and "runId" are filled in when missing; events
        // after one with an explicit "eventId" count on from it.
        std::vector<rt::Json> afterRunStarted;
        std::vector<rt::Json> onFirstAudio;
        std::vector<rt::Json> beforeTerminated;
        // Drop the connection (no close frame) after the first audio frame.
        bool dropOnFirstAudio = false;
    };

    struct Connection {
        RecordedRequest request;
        std::vector<rt::Json> messages;  // text frames as sent
        std::string audio;               // binary frames, concatenated
        std::size_t audioFrames = 0;
        std::string runId;
        bool ended = false;
        std::optional<std::uint16_t> clientCloseCode;
        std::vector<std::string> types() const;
    };

    explicit StreamingServer(TestServer& server, std::string path = "/api/transcribe/stream");
    // Stops the server: its connection threads use this object.
    ~StreamingServer();
    StreamingServer(const StreamingServer&) = delete;
    StreamingServer& operator=(const StreamingServer&) = delete;

    // The script of every connection without a queued one.
    void setScript(Script script) { scripted_.setScript(std::move(script)); }
    // The script of the next connection not yet opened.
    void queueScript(Script script) { scripted_.queueScript(std::move(script)); }

    std::vector<Connection> connections() const { return scripted_.connections(); }
    std::size_t connectionCount() const { return scripted_.connections().size(); }
    // Waits (real time, as a safety net) until `pred` holds for the connections.
    bool waitFor(const std::function<bool(const std::vector<Connection>&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return scripted_.waitFor(pred, timeout);
    }

private:
    void serve(WebSocketPeer& peer);

    TestServer& server_;
    ScriptedConnections<Script, Connection> scripted_;
};

}  // namespace velto::devserver
