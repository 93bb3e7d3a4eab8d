/*
 * Translates between the voice session's wire frames and the values the service works with.
 * Outgoing, a factory fills a ClientEnvelope and encode turns it into JSON text, while microphone
 * samples become raw bytes through pcm16Bytes. Incoming text takes two steps: decode checks the
 * JSON shape and throws on a bad frame, then interpret applies the rules of each type and returns
 * nothing for a frame to be ignored. Nothing here keeps state between calls.
 */
#include "Velto/Services/Realtime/VoiceSessionProtocol.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "runtime/Base64.h"

namespace velto::voice {

namespace js = rt::json;
using Event = RealtimeConversationEvent;

bool isPasswordRole(const std::optional<std::string>& role) {
    return role && *role == "AXSecureTextField";
}

// Works on a copy, so the caller's context keeps its title and selection. The envelope also holds
// the full context until encode calls this; any other way of writing a context out has to pass
// through here as well. The role itself is still sent.
rt::Json contextPayload(const core::CapturedContext& context) {
    core::CapturedContext sent = context;
    if (isPasswordRole(sent.focusedElementRole)) {
        sent.windowTitle.reset();
        sent.selectedText.reset();
    }
    return sent.toJson();
}

ClientEnvelope ClientEnvelope::sessionStart(const RealtimeConversationConnectConfig& config) {
    ClientEnvelope e{.type = "session.start"};
    e.entryPoint = std::string(rt::rawValue(config.entryPoint));
    e.voice = config.voice;
    e.context = config.context;
    return e;
}

ClientEnvelope ClientEnvelope::contextRefresh(const core::CapturedContext& context) {
    ClientEnvelope e{.type = "context.refresh"};
    e.context = context;
    return e;
}

ClientEnvelope ClientEnvelope::handoffApprove(RealtimeInsertionResult::Outcome outcome) {
    ClientEnvelope e{.type = "handoff.approve"};
    e.outcome = std::string(outcomeName(outcome));
    return e;
}

ClientEnvelope ClientEnvelope::playbackProgress(const RealtimePlaybackProgress& progress) {
    ClientEnvelope e{.type = "assistant.playback.progress"};
    e.itemId = progress.itemId;
    e.responseId = progress.responseId;
    e.audioEndMs = progress.audioEndMs;
    return e;
}

ClientEnvelope ClientEnvelope::playbackFinished(
    const std::optional<RealtimePlaybackProgress>& last) {
    // With no progress to report, the frame carries its type alone; otherwise it has the same
    // three position fields as a progress frame.
    if (!last) return bare("assistant.playback.finished");
    auto e = playbackProgress(*last);
    e.type = "assistant.playback.finished";
    return e;
}

ClientEnvelope ClientEnvelope::bare(std::string type) {
    return ClientEnvelope{.type = std::move(type)};
}

std::string ClientEnvelope::encode() const {
    rt::Json j = rt::Json::object();
    // The fields are set inside the try so that an rt::EncodingError from any of them reaches the
    // caller as encodingFailed, the one error kind the header promises. The context is checked as
    // a whole, since it arrives as a ready-made JSON object.
    try {
        js::set(j, "type", type);
        js::setOptional(j, "entryPoint", entryPoint);
        js::setOptional(j, "voice", voice);
        js::setOptional(j, "outcome", outcome);
        if (context) {
            auto payload = contextPayload(*context);
            js::checkEncodable(payload, "context");
            j["context"] = std::move(payload);
        }
        js::setOptional(j, "itemId", itemId);
        js::setOptional(j, "responseId", responseId);
        js::setOptional(j, "audioEndMs", audioEndMs);
    } catch (const rt::EncodingError&) {
        throw RealtimeConversationClientError(RealtimeConversationClientError::Kind::encodingFailed);
    }
    return js::dump(j);
}

ServerEnvelope ServerEnvelope::decode(std::string_view frame) {
    // Checked before parsing, so an oversized frame costs no parse and builds no JSON tree.
    if (frame.size() > kMaxServerFrameBytes)
        throw rt::DecodingError(rt::DecodingError::Kind::dataCorrupted, "",
                                "the frame is larger than the client reads");
    rt::Json j = js::parse(frame);
    js::requireObject(j);
    ServerEnvelope e;
    e.type = js::requireString(j, "type");
    e.sessionId = js::optionalString(j, "sessionId");
    e.text = js::optionalString(j, "text");
    e.message = js::optionalString(j, "message");
    e.audio = js::optionalString(j, "audio");
    e.isSpeaking = js::optionalBool(j, "isSpeaking");
    if (const auto* h = js::optionalMember(j, "handoff")) e.handoff = PendingRealtimeHandoff::fromJson(*h);
    e.itemId = js::optionalString(j, "itemId");
    e.responseId = js::optionalString(j, "responseId");
    e.contentIndex = js::optionalInteger(j, "contentIndex");
    return e;
}

namespace {

std::optional<ServerMessage> audioDelta(const ServerEnvelope& e) {
    // The limit applies to the base64 text, before any decoding. At 524288 characters it allows
    // 393216 bytes, or 196608 samples, about 8.2 seconds at 24 kHz.
    if (!e.audio || e.audio->size() > kMaxAudioChunkBase64Bytes) return std::nullopt;
    auto pcm = rt::base64Decoded(*e.audio);
    if (!pcm) return std::nullopt;
    return AssistantAudio{std::move(*pcm), e.itemId, e.responseId};
}

}  // namespace

// A missing key is handled by type: where the event would be meaningless without it (session id,
// subtitle text, audio, handoff) the frame is dropped, while speaking state, user transcripts and
// errors fall back to a default and still produce an event. A new type needs its own branch here,
// or it ends at the final nullopt.
std::optional<ServerMessage> interpret(const ServerEnvelope& e) {
    const std::string& t = e.type;
    if (t == "session.started") {
        if (!e.sessionId) return std::nullopt;
        return Event{Event::sessionStarted{*e.sessionId}};
    }
    if (t == "session.closed") return Event{Event::sessionClosed{}};
    if (t == "assistant.speaking")
        return Event{Event::assistantSpeakingChanged{e.isSpeaking.value_or(false)}};
    if (t == "assistant.interrupted") return Event{Event::assistantInterrupted{}};
    if (t == "assistant.subtitle.delta") {
        if (!e.text) return std::nullopt;
        return Event{Event::assistantSubtitleDelta{*e.text}};
    }
    if (t == "assistant.subtitle.done") {
        if (!e.text) return std::nullopt;
        return Event{Event::assistantSubtitleDone{*e.text}};
    }
    if (t == "assistant.audio.delta") return audioDelta(e);
    if (t == "assistant.audio.done") return AssistantAudioDone{e.itemId};
    if (t == "user.transcript.partial")
        return Event{Event::userTranscriptPartialUpdated{e.text.value_or("")}};
    if (t == "user.transcript.done") return Event{Event::userTranscriptDone{e.text.value_or("")}};
    if (t == "user.turn.ended") return Event{Event::userTurnEnded{}};
    if (t == "handoff.proposed") {
        if (!e.handoff) return std::nullopt;
        return Event{Event::handoffProposed{*e.handoff}};
    }
    if (t == "handoff.cleared") return Event{Event::handoffCleared{}};
    if (t == "error") {
        // A message with nothing to read says no more than none: the panel's failure line
        // would stand empty.
        const bool readable =
            e.message && std::any_of(e.message->begin(), e.message->end(), [](char c) {
                // The cast is needed because isspace is undefined for negative values, which bytes
                // of non-ASCII UTF-8 text become where char is signed.
                return !std::isspace(static_cast<unsigned char>(c));
            });
        return Event{Event::error{readable ? *e.message : std::string("Unknown realtime error")}};
    }
    return std::nullopt;
}

std::string pcm16Bytes(std::span<const float> samples) {
    std::string out(samples.size() * 2, '\0');
    for (std::size_t i = 0; i < samples.size(); ++i) {
        float s = samples[i];
        // Must come before the clamp: NaN passes through std::clamp unchanged, and converting it
        // to an integer is undefined.
        if (std::isnan(s)) s = 0;
        s = std::clamp(s, -1.0f, 1.0f);
        // Scaling by 32767 keeps both ends in range, so -1 becomes -32767 and -32768 never occurs.
        // For example, -0.5 gives -16383.5, truncated to -16383, which is 0xC001 and is written as
        // the bytes 01 C0.
        auto v = static_cast<std::int16_t>(s * 32767.0f);
        auto u = static_cast<std::uint16_t>(v);
        out[2 * i] = static_cast<char>(u & 0xff);
        out[2 * i + 1] = static_cast<char>(u >> 8);
    }
    return out;
}

}  // namespace velto::voice
