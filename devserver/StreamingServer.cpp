/*
 * Plays the server's side of a streaming transcription over WebSocket, following a script. The
 * constructor registers a route on the given TestServer, and each connection then runs serve,
 * which takes its script and its record from ScriptedConnections and answers messages until the
 * client or the script ends the exchange. The event counter, run id and audio count are local to
 * one serve call, while the record is changed through update, under a lock that tests share when
 * they wait or read.
 */
#include "devserver/StreamingServer.h"

namespace velto::devserver {

std::vector<std::string> StreamingServer::Connection::types() const {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.value("type", ""));
    return out;
}

StreamingServer::StreamingServer(TestServer& server, std::string path) : server_(server) {
    server.webSocket(
        std::move(path), [this](WebSocketPeer& peer) { serve(peer); },
        [this](const RecordedRequest&) {
            // This only looks at the script; open() in serve takes it off the queue. If a single
            // stall is released, the handshake goes ahead and that connection then takes whichever
            // script is first at that time.
            const bool upgrade = scripted_.nextScript([](const Script& s) { return s.upgrade; });
            if (!upgrade) server_.stallUntilReleased();
            return std::optional<Response>();
        });
}

StreamingServer::~StreamingServer() {
    server_.stop();
}

void StreamingServer::serve(WebSocketPeer& peer) {
    auto [script, index] = scripted_.open(Connection{peer.request(), {}, {}, 0, {}, false, {}});
    auto update = [this, at = index](const std::function<void(Connection&)>& fn) {
        scripted_.update(at, fn);
    };
    std::int64_t eventId = 0;
    std::string runId;
    std::int64_t audioBytes = 0;
    int sampleRate = 16000;
    // A missing item reads as an empty string and keeps the default. Text that is not a number
    // reads as 0 and is raised to 1, so the duration below never divides by zero.
    if (auto rate = peer.request().queryItems()["sample_rate"]; !rate.empty())
        sampleRate = std::max(1, std::atoi(rate.c_str()));
    // Completes a scripted event and sends it. An explicit eventId of 7 makes the next automatic
    // one 8, while an explicit id below the counter does not turn it back.
    auto send = [&](rt::Json event) {
        event["v"] = 2;
        if (!event.contains("eventId"))
            event["eventId"] = ++eventId;
        else if (event["eventId"].is_number_integer())
            eventId = std::max(eventId, event["eventId"].get<std::int64_t>());
        auto type = event.value("type", "");
        // These three types go out without a runId unless the script gives one; other events get
        // the current run's id, which is empty before start_run.
        if (!event.contains("runId") && type != "welcome" && type != "error" &&
            type != "buffer_dropped")
            event["runId"] = runId;
        return peer.sendText(event.dump());
    };

    while (auto message = peer.receive()) {
        if (!message->text) {
            audioBytes += static_cast<std::int64_t>(message->data.size());
            bool first = false;
            // The lock is held only while the record changes. The events for the first frame are
            // sent after update returns, so a slow client cannot block tests that read the
            // records.
            update([&](Connection& c) {
                c.audio += message->data;
                first = ++c.audioFrames == 1;
            });
            if (first) {
                for (const auto& e : script.onFirstAudio) send(e);
                if (script.dropOnFirstAudio) {
                    peer.drop();
                    break;
                }
            }
            continue;
        }
        rt::Json json;
        try {
            json = rt::Json::parse(message->data);
        } catch (const std::exception&) {
            // Text that does not parse is skipped without being recorded, and the connection goes
            // on.
            continue;
        }
        update([&](Connection& c) { c.messages.push_back(json); });
        auto type = json.value("type", "");
        if (type == "hello") {
            if (script.refuseWith) {
                send({{"type", "error"},
                      {"code", "STREAMING_FAILED"},
                      {"message", *script.refuseWith},
                      {"fatal", true},
                      {"retryable", false}});
                peer.close(1008, "refused");
                break;
            }
            if (script.welcome)
                send({{"type", "welcome"},
                      {"sessionId", "session-" + std::to_string(index + 1)},
                      {"deviceId", json.value("deviceId", "")},
                      {"resumed", false},
                      {"protocol", {{"v", 2}, {"supportsEventReplay", false}}}});
            for (const auto& e : script.afterHello) send(e);
        } else if (type == "start_run") {
            runId = json.value("runId", "");
            update([&](Connection& c) { c.runId = runId; });
            if (script.runStarted) {
                send({{"type", "run_started"},
                      {"startedAtMs", 1},
                      {"effectiveConfig",
                       {{"modelId", "m"},
                        {"provider", "devserver"},
                        {"sampleRateHz", sampleRate},
                        {"language", "en"},
                        {"transcriptionMode", "off"}}}});
                for (const auto& e : script.afterRunStarted) send(e);
                if (script.stallAfterRunStarted) {
                    // Returns once the stall is released or the server stops; the connection is
                    // then marked as ended without reading further messages.
                    peer.stall();
                    break;
                }
            }
        } else if (type == "stop_run" && script.terminate) {
            for (const auto& e : script.beforeTerminated) send(e);
            // The samples are taken as 16-bit mono: 32000 bytes at 16000 Hz give 32000 / (16000 *
            // 2.0) = 1.0 second. The loop keeps reading afterwards, so it is up to the client to
            // close.
            send({{"type", "run_terminated"},
                  {"reason", script.terminationReason},
                  {"audioDurationSec", static_cast<double>(audioBytes) / (sampleRate * 2.0)},
                  {"stats",
                   {{"totalAudioBytes", audioBytes},
                    {"droppedAudioBytes", 0},
                    {"provider", "devserver"}}}});
        }
    }
    // Every break and a failed receive lead here, so waiters see the end of dropped and refused
    // connections too. The close code stays empty if no close frame from the client was read.
    update([&](Connection& c) {
        c.ended = true;
        c.clientCloseCode = peer.clientCloseCode();
    });
}

}  // namespace velto::devserver
