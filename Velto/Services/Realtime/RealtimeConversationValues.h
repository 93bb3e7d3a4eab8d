/*
 * Defines the values that pass between the realtime conversation, its audio side and the insertion
 * of a prompt. Each of the two event types wraps a variant of small structs: a sender builds one
 * struct, which converts implicitly to the wrapper, and a receiver picks the alternative out of
 * the public value. Hand-offs and playback progress are plain structs that also travel as payloads
 * of such events. Two macros generate nearly all alternatives and serve both wrappers, so they
 * stay defined until the second list ends.
 */
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "VeltoCore/Models/CapturedContext.h"
#include "runtime/Json.h"
#include "runtime/KindError.h"
#include "runtime/RawValue.h"

namespace velto {

// A prompt the assistant proposes to hand to the focused application.
struct PendingRealtimeHandoff {
    // The order of these four fields is part of the contract with fromJson, which fills them by
    // position.
    std::string title;
    std::string prompt;
    std::string targetAppGuess;
    std::string intentSummary;

    rt::Json toJson() const;
    // All four keys are required strings; further keys are ignored. Throws rt::DecodingError.
    static PendingRealtimeHandoff fromJson(const rt::Json& j);
    friend bool operator==(const PendingRealtimeHandoff&, const PendingRealtimeHandoff&) = default;
};

// Each enumerator needs its entry in the raw value table below; the compiler does not check that
// the two agree.
enum class RealtimeConversationEntryPoint { menuBar, floatingWindow };

}  // namespace velto

template <>
struct velto::rt::RawValueTable<velto::RealtimeConversationEntryPoint> {
    // The array's length and element type are deduced, so every entry must be the same pair type.
    // The explicit string_view matters: a bare literal would deduce a const char* instead.
    static constexpr std::array entries{
        std::pair{RealtimeConversationEntryPoint::menuBar, std::string_view("menuBar")},
        std::pair{RealtimeConversationEntryPoint::floatingWindow,
                  std::string_view("floatingWindow")},
    };
};

namespace velto {

struct RealtimeInsertionResult {
    // inserted: the paste reached a focused text field; clipboardFallback: the prompt is only on
    // the clipboard (or nowhere, when the insertion was cancelled before the copy).
    enum class Outcome { inserted, clipboardFallback };
    // Starts as the fallback, so a result nobody filled in does not claim that a paste happened.
    Outcome outcome = Outcome::clipboardFallback;
    friend bool operator==(const RealtimeInsertionResult&, const RealtimeInsertionResult&) = default;
};

// The case name the server receives as "outcome".
std::string_view outcomeName(RealtimeInsertionResult::Outcome outcome);

struct RealtimeConversationConnectConfig {
    core::CapturedContext context;
    RealtimeConversationEntryPoint entryPoint = RealtimeConversationEntryPoint::menuBar;
    std::string voice;
    friend bool operator==(const RealtimeConversationConnectConfig&,
                           const RealtimeConversationConnectConfig&) = default;
};

// What the conversation service reports to the feature.
struct RealtimeConversationEvent {
// Each use makes a distinct type even for equal payloads, which lets the variant tell six or more
// string events apart. The macro leaves out the last semicolon for the caller to write. A payload
// type with a comma outside parentheses, such as a two-argument template, would be split into two
// macro arguments and needs an alias first.
#define VELTO_RT_EVENT(name, T)                                               \
    struct name {                                                             \
        T value;                                                              \
        friend bool operator==(const name&, const name&) = default;           \
    }
// For events without a payload: with no member to compare, two of the same kind are always equal.
#define VELTO_RT_EVENT0(name)                                                 \
    struct name {                                                             \
        friend bool operator==(const name&, const name&) = default;           \
    }
    VELTO_RT_EVENT(sessionStarted, std::string);
    VELTO_RT_EVENT(assistantSpeakingChanged, bool);
    VELTO_RT_EVENT(assistantSubtitleDelta, std::string);
    VELTO_RT_EVENT(assistantSubtitleDone, std::string);
    VELTO_RT_EVENT(userTranscriptPartialUpdated, std::string);
    VELTO_RT_EVENT(userTranscriptDone, std::string);
    VELTO_RT_EVENT(audioLevelsUpdated, std::vector<double>);
    VELTO_RT_EVENT(durationUpdated, double);
    VELTO_RT_EVENT(handoffProposed, PendingRealtimeHandoff);
    VELTO_RT_EVENT(error, std::string);
    VELTO_RT_EVENT0(assistantInterrupted);
    VELTO_RT_EVENT0(userTurnStarted);
    VELTO_RT_EVENT0(userTurnEnded);
    VELTO_RT_EVENT0(handoffCleared);
    VELTO_RT_EVENT0(sessionClosed);
    // The user's own words as the on-device recogniser heard them in the closed turn: the only
    // transcript that may approve a hand-off (the server's transcripts never do).
    VELTO_RT_EVENT(localTranscriptDone, std::string);

    using Value = std::variant<sessionStarted, assistantSpeakingChanged, assistantSubtitleDelta,
                               assistantSubtitleDone, userTranscriptPartialUpdated,
                               userTranscriptDone, audioLevelsUpdated, durationUpdated,
                               handoffProposed, error, assistantInterrupted, userTurnStarted,
                               userTurnEnded, handoffCleared, sessionClosed,
                               localTranscriptDone>;
    // The wrapper has no default constructor, so an event is built from one of the alternatives. A
    // new alternative must be added to the list above as well as declared.
    Value value;

    // Left implicit so that a function taking an event accepts error{"x"} directly. The constraint
    // shuts out the wrapper itself: without it, copying a non-const event would prefer this
    // template over the copy constructor and try to build the variant from a whole event.
    template <class T>
        requires(!std::same_as<std::remove_cvref_t<T>, RealtimeConversationEvent>)
    RealtimeConversationEvent(T&& v) : value(std::forward<T>(v)) {}
    RealtimeConversationEvent(const RealtimeConversationEvent&);
    // noexcept lets a growing std::vector of events move them instead of copying their strings and
    // levels.
    RealtimeConversationEvent(RealtimeConversationEvent&&) noexcept;
    RealtimeConversationEvent& operator=(const RealtimeConversationEvent&);
    RealtimeConversationEvent& operator=(RealtimeConversationEvent&&) noexcept;
    ~RealtimeConversationEvent();
    friend bool operator==(const RealtimeConversationEvent&, const RealtimeConversationEvent&);
};

// Declared ahead so that the alias can name it while it is still incomplete; the definition
// follows at once.
struct RealtimeConversationClientErrorCases;
using RealtimeConversationClientError = rt::KindError<RealtimeConversationClientErrorCases>;
struct RealtimeConversationClientErrorCases {
    // A new kind also needs a case in describe, or its message comes out empty.
    enum class Kind { notAuthenticated, invalidURL, notConnected, encodingFailed };
    std::string describe(Kind kind) const;
};

struct RealtimePlaybackProgress {
    std::string itemId;
    // An absent id and an empty one are different values, and compare unequal.
    std::optional<std::string> responseId;
    std::int64_t audioEndMs = 0;
    friend bool operator==(const RealtimePlaybackProgress&,
                           const RealtimePlaybackProgress&) = default;
};

// What the realtime audio engine and its service report.
struct RealtimeAudioEvent {
    // The string holds raw bytes, zero bytes included, so its length must come from size(). At two
    // bytes a sample, 20 ms is 480 samples or 960 bytes, and one second is 48000 bytes.
    VELTO_RT_EVENT(outboundAudio, std::string);  // 16-bit LE PCM, mono, 24 kHz
    // Written out because the macro can give its member neither this name nor a default:
    // speechWindowOpened{} means that nothing was interrupted.
    struct speechWindowOpened {
        bool interruptedAssistant = false;
        friend bool operator==(const speechWindowOpened&, const speechWindowOpened&) = default;
    };
    VELTO_RT_EVENT(levels, std::vector<double>);
    VELTO_RT_EVENT(durationUpdated, double);
    VELTO_RT_EVENT(playbackProgress, RealtimePlaybackProgress);
    // The payload may be empty: finishing without any progress differs from finishing with a
    // progress at 0 ms.
    VELTO_RT_EVENT(playbackFinished, std::optional<RealtimePlaybackProgress>);
    // A type separate from the conversation's error, though both carry a string: passing one on as
    // the other means building it anew from its value.
    VELTO_RT_EVENT(error, std::string);
    VELTO_RT_EVENT0(speechWindowClosed);
#undef VELTO_RT_EVENT
#undef VELTO_RT_EVENT0

    using Value = std::variant<outboundAudio, speechWindowOpened, levels, durationUpdated,
                               playbackProgress, playbackFinished, error, speechWindowClosed>;
    Value value;

    // Constrained for the same reason as the conversation event's constructor.
    template <class T>
        requires(!std::same_as<std::remove_cvref_t<T>, RealtimeAudioEvent>)
    RealtimeAudioEvent(T&& v) : value(std::forward<T>(v)) {}
    RealtimeAudioEvent(const RealtimeAudioEvent&);
    RealtimeAudioEvent(RealtimeAudioEvent&&) noexcept;
    RealtimeAudioEvent& operator=(const RealtimeAudioEvent&);
    RealtimeAudioEvent& operator=(RealtimeAudioEvent&&) noexcept;
    ~RealtimeAudioEvent();
    friend bool operator==(const RealtimeAudioEvent&, const RealtimeAudioEvent&);
};

}  // namespace velto
