#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "Velto/Services/Realtime/RealtimeConversationValues.h"

namespace velto::voice {

// Largest server text frame the client reads, and largest base64 audio chunk inside one (about
// eight seconds of 24 kHz speech): a server cannot make the client hold more than this at once.
inline constexpr std::size_t kMaxServerFrameBytes = 1 << 20;
inline constexpr std::size_t kMaxAudioChunkBase64Bytes = 512 * 1024;

// The context object of "session.start" and "context.refresh". A password field's window
// title and selection never leave the machine.
rt::Json contextPayload(const core::CapturedContext& context);
bool isPasswordRole(const std::optional<std::string>& role);

// One client text frame. Unset optionals are left out, never written as null.
struct ClientEnvelope {
    std::string type;
    std::optional<std::string> entryPoint;
    std::optional<std::string> voice;
    std::optional<std::string> outcome;
    std::optional<core::CapturedContext> context;
    std::optional<std::string> itemId;
    std::optional<std::string> responseId;
    std::optional<std::int64_t> audioEndMs;

    static ClientEnvelope sessionStart(const RealtimeConversationConnectConfig& config);
    static ClientEnvelope contextRefresh(const core::CapturedContext& context);
    static ClientEnvelope handoffApprove(RealtimeInsertionResult::Outcome outcome);
    static ClientEnvelope playbackProgress(const RealtimePlaybackProgress& progress);
    static ClientEnvelope playbackFinished(const std::optional<RealtimePlaybackProgress>& last);
    // "session.stop", "user.turn.start", "user.turn.end", "handoff.reject", "response.cancel".
    static ClientEnvelope bare(std::string type);

    // Compact JSON. Throws RealtimeConversationClientError(encodingFailed) for text that is not
    // UTF-8.
    std::string encode() const;
    friend bool operator==(const ClientEnvelope&, const ClientEnvelope&) = default;
};

// One server text frame as it decodes; no key is interpreted yet.
struct ServerEnvelope {
    std::string type;
    std::optional<std::string> sessionId;
    std::optional<std::string> text;
    std::optional<std::string> message;
    std::optional<std::string> audio;
    std::optional<bool> isSpeaking;
    std::optional<PendingRealtimeHandoff> handoff;
    std::optional<std::string> itemId;
    std::optional<std::string> responseId;
    std::optional<std::int64_t> contentIndex;

    // Throws rt::DecodingError for text that is no JSON object, lacks "type", has a known key of
    // the wrong JSON type, a "handoff" without its four strings, or exceeds kMaxServerFrameBytes.
    static ServerEnvelope decode(std::string_view frame);
    friend bool operator==(const ServerEnvelope&, const ServerEnvelope&) = default;
};

// What a server frame means to the service, with each type's missing-key rule applied.
struct AssistantAudio {
    std::string pcm;  // 16-bit LE mono 24 kHz
    std::optional<std::string> itemId;
    std::optional<std::string> responseId;
    friend bool operator==(const AssistantAudio&, const AssistantAudio&) = default;
};
struct AssistantAudioDone {
    std::optional<std::string> itemId;
    friend bool operator==(const AssistantAudioDone&, const AssistantAudioDone&) = default;
};
using ServerMessage = std::variant<RealtimeConversationEvent, AssistantAudio, AssistantAudioDone>;

// Nothing for an unknown type or a frame that lacks the key its type needs (and for audio that
// is not strict base64 or exceeds kMaxAudioChunkBase64Bytes). An "error" whose message is empty
// or only whitespace reads as one without a message.
std::optional<ServerMessage> interpret(const ServerEnvelope& envelope);

// Microphone samples (-1...1) as the binary frame's 16-bit little-endian PCM: clamped, scaled
// by 32767 and truncated toward zero.
std::string pcm16Bytes(std::span<const float> samples);

}  // namespace velto::voice
