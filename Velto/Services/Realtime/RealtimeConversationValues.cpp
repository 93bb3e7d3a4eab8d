/*
 * Turns a proposed hand-off into JSON and back, names insertion outcomes, words the client errors,
 * and holds the special members and equality of the two event wrappers. Those members are
 * defaulted here rather than in the header, so copying and destroying the large variants is
 * compiled once, in this unit.
 */
#include "Velto/Services/Realtime/RealtimeConversationValues.h"

namespace velto {

rt::Json PendingRealtimeHandoff::toJson() const {
    return rt::Json{{"title", title},
                    {"prompt", prompt},
                    {"targetAppGuess", targetAppGuess},
                    {"intentSummary", intentSummary}};
}

PendingRealtimeHandoff PendingRealtimeHandoff::fromJson(const rt::Json& j) {
    rt::json::requireObject(j);
    // Aggregate initialisation is positional: this order must match the struct's fields, since two
    // swapped strings would still compile. Braces evaluate left to right, so of several bad keys
    // the first in this order is reported.
    return {rt::json::requireString(j, "title"), rt::json::requireString(j, "prompt"),
            rt::json::requireString(j, "targetAppGuess"),
            rt::json::requireString(j, "intentSummary")};
}

std::string_view outcomeName(RealtimeInsertionResult::Outcome outcome) {
    // Whatever is not inserted gets the fallback name, so a third outcome would need a branch of
    // its own.
    return outcome == RealtimeInsertionResult::Outcome::inserted ? "inserted"
                                                                 : "clipboardFallback";
}

RealtimeConversationEvent::RealtimeConversationEvent(const RealtimeConversationEvent&) = default;
RealtimeConversationEvent::RealtimeConversationEvent(RealtimeConversationEvent&&) noexcept =
    default;
RealtimeConversationEvent& RealtimeConversationEvent::operator=(
    const RealtimeConversationEvent&) = default;
RealtimeConversationEvent& RealtimeConversationEvent::operator=(
    RealtimeConversationEvent&&) noexcept = default;
RealtimeConversationEvent::~RealtimeConversationEvent() = default;
bool operator==(const RealtimeConversationEvent& a, const RealtimeConversationEvent& b) {
    // The variant compares the alternative first, then the payload: a subtitle delta "hi" differs
    // from a subtitle done "hi".
    return a.value == b.value;
}

RealtimeAudioEvent::RealtimeAudioEvent(const RealtimeAudioEvent&) = default;
RealtimeAudioEvent::RealtimeAudioEvent(RealtimeAudioEvent&&) noexcept = default;
RealtimeAudioEvent& RealtimeAudioEvent::operator=(const RealtimeAudioEvent&) = default;
RealtimeAudioEvent& RealtimeAudioEvent::operator=(RealtimeAudioEvent&&) noexcept = default;
RealtimeAudioEvent::~RealtimeAudioEvent() = default;
bool operator==(const RealtimeAudioEvent& a, const RealtimeAudioEvent& b) {
    return a.value == b.value;
}

std::string RealtimeConversationClientErrorCases::describe(Kind kind) const {
    switch (kind) {
        case Kind::notAuthenticated:
            return "Please sign in to use realtime mode.";
        case Kind::invalidURL:
            return "Realtime mode could not build a valid connection URL.";
        case Kind::notConnected:
            return "Realtime mode is not connected.";
        case Kind::encodingFailed:
            return "Realtime mode could not encode its session payload.";
    }
    // Reached only by a value outside the enumerators.
    return {};
}

}  // namespace velto
