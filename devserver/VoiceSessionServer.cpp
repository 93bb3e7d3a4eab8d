/*
 * Plays the server side of a scripted voice session over a WebSocket. The route's gate applies the
 * script's upgrade conditions first; after that serve() opens a connection record and loops on
 * receive(), letting each client message choose which steps go out next. Every step passes through
 * run(), which sends it and tracks whether the assistant is speaking, how much audio each item got
 * and whether the connection is still open. Client messages and audio are stored through
 * scripted_, while the speaking state and the counters stay local to one serve() call.
 */
#include "devserver/VoiceSessionServer.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>

#include "runtime/Base64.h"

namespace velto::devserver {

using rt::Json;

// A message without a "type" adds an empty string, so positions here match those in messages.
std::vector<std::string> VoiceSessionServer::Connection::types() const {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.value("type", ""));
    return out;
}

// Both callbacks capture this, so the object must stay at its address and outlive the server's
// connection threads.
VoiceSessionServer::VoiceSessionServer(TestServer& server, std::string path) : server_(server) {
    server.webSocket(
        std::move(path), [this](WebSocketPeer& peer) { serve(peer); },
        [this](const RecordedRequest& request) -> std::optional<Response> {
            const auto [requireCookie, hold] = scripted_.nextScript(
                [](const Script& s) { return std::pair(s.requireCookie, s.holdUpgrade); });
            // The hold comes before the cookie check, so a held upgrade without a cookie gets its
            // 401 only after the release.
            if (hold) server_.stallUntilReleased();
            if (requireCookie && !request.header("Cookie"))
                return Response::json(R"({"code":"UNAUTHORIZED","message":"Sign in first"})", 401);
            return std::nullopt;
        });
}

VoiceSessionServer::~VoiceSessionServer() {
    // stop() waits for the connection threads, whose handlers still use this object. The
    // TestServer must therefore still exist when this destructor runs.
    server_.stop();
}

std::string VoiceSessionServer::tonePCM(int milliseconds, double hz, double amplitude) {
    // 24 samples per millisecond at 24 kHz: 100 ms gives 2400 samples, or 4800 bytes. A negative
    // duration gives an empty string.
    const int samples = std::max(0, milliseconds) * 24;
    std::string out(static_cast<std::size_t>(samples) * 2, '\0');
    for (int i = 0; i < samples; ++i) {
        double v = amplitude * std::sin(2 * std::numbers::pi * hz * i / 24000.0);
        // The amplitude must stay within -1 to 1 for the product to fit 16 bits; 0.5 peaks at
        // 16383.
        auto s = static_cast<std::uint16_t>(static_cast<std::int16_t>(v * 32767.0));
        // Low byte first: a sample of -2 is 0xfffe and goes out as fe ff.
        out[2 * i] = static_cast<char>(s & 0xff);
        out[2 * i + 1] = static_cast<char>(s >> 8);
    }
    return out;
}

std::string VoiceSessionServer::base64(std::string_view bytes) {
    return rt::base64Encoded(bytes);
}

std::vector<VoiceSessionServer::Step> VoiceSessionServer::assistantReply(
    const std::string& userTranscript, const std::string& text, int audioMs, int n) {
    return assistantReplyAudio(userTranscript, text, tonePCM(audioMs), n);
}

std::vector<VoiceSessionServer::Step> VoiceSessionServer::assistantReplyAudio(
    const std::string& userTranscript, const std::string& text, const std::string& pcm, int n) {
    // Use a new n for each reply on a connection: serve() adds up audio by item id, so a repeated
    // id would count the earlier audio too.
    const std::string item = "item-" + std::to_string(n);
    const std::string response = "response-" + std::to_string(n);
    std::vector<Step> steps{
        Step::frame({{"type", "user.transcript.done"}, {"text", userTranscript}}),
        Step::frame({{"type", "user.turn.ended"}}),
        Step::frame({{"type", "assistant.speaking"}, {"isSpeaking", true}}),
        Step::frame({{"type", "assistant.subtitle.delta"}, {"text", text}}),
    };
    constexpr std::size_t chunk = 2400 * 2;  // 100 ms
    // The last chunk may be shorter: 250 ms is 12000 bytes, sent as 4800, 4800 and 2400. Empty
    // audio sends no delta, but the done frame still follows.
    for (std::size_t at = 0; at < pcm.size(); at += chunk)
        steps.push_back(Step::frame({{"type", "assistant.audio.delta"},
                                     {"audio", base64(std::string_view(pcm).substr(at, chunk))},
                                     {"itemId", item},
                                     {"responseId", response},
                                     {"contentIndex", 0}}));
    steps.push_back(Step::frame({{"type", "assistant.audio.done"}, {"itemId", item}}));
    steps.push_back(Step::frame({{"type", "assistant.subtitle.done"}, {"text", text}}));
    steps.push_back(Step::frame({{"type", "assistant.speaking"}, {"isSpeaking", false}}));
    return steps;
}

void VoiceSessionServer::serve(WebSocketPeer& peer) {
    auto [script, index] = scripted_.open(Connection{peer.request(), {}, {}, 0, false, {}});
    auto update = [this, at = index](const std::function<void(Connection&)>& fn) {
        scripted_.update(at, fn);
    };

    bool speaking = false;  // between "assistant.speaking" true and false
    bool open = true;
    int turns = 0;
    int replies = 0;                          // spoken by script.reply
    std::map<std::string, std::size_t> sent;  // audio bytes sent per item
    // Runs the steps; false once the connection is gone or closed by a step.
    auto run = [&](const std::vector<Step>& steps) {
        for (const auto& step : steps) {
            switch (step.kind) {
                case Step::Kind::frame:
                    // A script may send a malformed frame on purpose: only a boolean counts.
                    if (const auto flag = step.json.find("isSpeaking");
                        step.json.value("type", "") == "assistant.speaking" &&
                        flag != step.json.end() && flag->is_boolean())
                        speaking = flag->get<bool>();
                    // Counts decoded bytes, since base64 text is a third longer than the audio it
                    // carries. Audio that does not decode adds nothing.
                    if (step.json.value("type", "") == "assistant.audio.delta")
                        sent[step.json.value("itemId", "")] +=
                            rt::base64Decoded(step.json.value("audio", "")).value_or("").size();
                    open = peer.sendText(step.json.dump());
                    break;
                case Step::Kind::rawText: open = peer.sendText(step.data); break;
                case Step::Kind::binary: open = peer.sendBinary(step.data); break;
                case Step::Kind::drop:
                    peer.drop();
                    open = false;
                    break;
                case Step::Kind::close:
                    peer.close(step.closeCode);
                    open = false;
                    break;
                // A stall leaves open as it was, so the remaining steps go out after the release.
                case Step::Kind::stall: peer.stall(); break;
                case Step::Kind::ping:
                    open = peer.ping();
                    break;
                case Step::Kind::raw:
                    open = peer.writeRaw(step.data);
                    break;
            }
            if (!open) return false;
        }
        return true;
    };
    // The count rises before the call, so the first reply is number 1.
    auto speakNext = [&] { return run(script.reply(++replies)); };
    // Whether the client played the item it names to the end of what was sent of it.
    auto heardWhole = [&](const Json& finished) {
        const auto found = sent.find(finished.value("itemId", ""));
        if (found == sent.end()) return false;
        // 24 samples of 2 bytes make 48 bytes per millisecond: 4800 bytes are 100 ms, and a
        // reported end of 80 ms or more counts as whole.
        const auto ms = static_cast<std::int64_t>(found->second / 48);  // 24 kHz, 16-bit
        return finished.value("audioEndMs", std::int64_t{0}) >= ms - 20;
    };
    // A run() finishes before the next receive(), so this sends something only when the steps left
    // speaking true. Clearing the flag first keeps a repeated cancel silent.
    auto interrupt = [&] {
        if (!speaking) return;
        speaking = false;
        run({Step::frame({{"type", "assistant.interrupted"}})});
    };

    // run() clears open when a send fails or a step closes the connection, so callers may ignore
    // its result and the loop still ends.
    while (open) {
        auto message = peer.receive();
        if (!message) break;
        if (!message->text) {
            bool first = false;
            update([&](Connection& c) {
                c.audio += message->data;
                first = ++c.audioFrames == 1;
            });
            if (first) run(script.onFirstAudio);
            continue;
        }
        Json json;
        try {
            json = Json::parse(message->data);
        } catch (const std::exception&) {
            continue;
        }
        // Stored before the type is looked at, so messages of unknown types are kept too. Text
        // that is not JSON never gets here.
        update([&](Connection& c) { c.messages.push_back(json); });
        const auto type = json.value("type", "");
        if (type == "session.start") {
            if (!script.startSession) continue;
            // Each part runs only if the one before it went through. The first connection, index
            // 0, gets the id "voice-1".
            if (run({Step::frame({{"type", "session.started"},
                                  {"sessionId", "voice-" + std::to_string(index + 1)}})}) &&
                run(script.afterStart) && script.reply)
                speakNext();
        } else if (type == "user.turn.end") {
            ++turns;
            // script.reply takes precedence over onTurnEnd, and the built-in reply with its
            // optional handoff is used only when both are absent.
            if (script.reply) {
                speakNext();
                continue;
            }
            if (!script.onTurnEnd.empty()) {
                run(script.onTurnEnd);
                continue;
            }
            if (!run(assistantReply(script.userTranscript, script.replyText, script.replyAudioMs,
                                    turns)))
                continue;
            if (script.handoff)
                run({Step::frame({{"type", "handoff.proposed"}, {"handoff", *script.handoff}})});
        } else if (type == "user.turn.start" || type == "response.cancel") {
            interrupt();
        } else if (type == "assistant.playback.finished") {
            if (!run(script.onPlaybackFinished)) continue;
            // With talkOnUntil at 3 and one reply spoken, two whole playbacks bring replies 2 and
            // 3, and a further one brings none. Replies to user turns count towards the same
            // limit.
            if (script.reply && replies < script.talkOnUntil && heardWhole(json)) speakNext();
        } else if (type == "handoff.approve" || type == "handoff.reject") {
            run({Step::frame({{"type", "handoff.cleared"}})});
        } else if (type == "session.stop") {
            // The client closes the socket.
            run({Step::frame({{"type", "session.closed"}})});
        }
    }
    // Done after the loop because the close code is known only once the client has closed.
    update([&](Connection& c) {
        c.ended = true;
        c.clientCloseCode = peer.clientCloseCode();
    });
}

}  // namespace velto::devserver
