#include "Velto/Features/RealtimeConversation/RealtimeConversationHandlers.h"

namespace velto::realtime {

namespace {

// The turn phases stay frozen while a hand-off waits or is being inserted.
bool turnsMayMove(const State& s) {
    return !s.pendingHandoff && s.phase != Phase::inserting;
}

E sessionStarted(State& s, const Clients& c, const Event::sessionStarted& e) {
    s.sessionId = e.value;
    s.phase = Phase::ready;
    s.assistantSubtitle = kListeningText;
    if (!s.settings.realtimeContextSharingEnabled) return {};
    return contextRefreshEffect(c);
}

E speakingChanged(State& s, bool speaking) {
    if (speaking) {
        s.assistantSubtitle.clear();
        if (turnsMayMove(s)) s.phase = Phase::speaking;
    } else if (turnsMayMove(s)) {
        s.assistantSubtitle = kListeningText;
        s.phase = Phase::ready;
    }
    return {};
}

// The server's transcript may withdraw a pending hand-off but never approves one: only the
// user's own words, heard on this machine, or a click do.
E transcriptDone(State& s, const std::string& text, bool heardLocally) {
    s.userPartialSubtitle.clear();
    if (!s.pendingHandoff) return {};
    auto normalized = Feature::normalizeVoiceCommand(text);
    if (heardLocally && Feature::matchesVoiceCommand(normalized, Feature::approvalPhrases()))
        return E::send(Feature::approveHandoff{});
    if (Feature::matchesVoiceCommand(normalized, Feature::rejectionPhrases()))
        return E::send(Feature::rejectHandoff{});
    return {};
}

// The delta added while the subtitle stays within kMaxSubtitleBytes, cut before a character
// that would pass it.
void appendSubtitle(std::string& subtitle, const std::string& delta) {
    if (subtitle.size() >= Feature::kMaxSubtitleBytes) return;
    std::size_t room = Feature::kMaxSubtitleBytes - subtitle.size();
    if (delta.size() <= room) {
        subtitle += delta;
        return;
    }
    while (room > 0 && (static_cast<unsigned char>(delta[room]) & 0xC0) == 0x80) --room;
    subtitle.append(delta, 0, room);
}

E failed(State& s, const Clients& c, const std::string& text) {
    s.pendingHandoff.reset();
    s.userPartialSubtitle.clear();
    s.failureMessage = text;
    s.phase = Phase::error;
    return endSessionEffect(c, true);
}

}  // namespace

E onConversationEvent(State& s, const Clients& c, const Event& event) {
    const bool wasInserting = s.phase == Phase::inserting;
    E effect = std::visit(
        [&s, &c]<class T>(const T& e) -> E {
            if constexpr (std::is_same_v<T, Event::sessionStarted>) {
                return sessionStarted(s, c, e);
            } else if constexpr (std::is_same_v<T, Event::assistantSpeakingChanged>) {
                return speakingChanged(s, e.value);
            } else if constexpr (std::is_same_v<T, Event::assistantSubtitleDelta>) {
                appendSubtitle(s.assistantSubtitle, e.value);
            } else if constexpr (std::is_same_v<T, Event::assistantSubtitleDone>) {
                s.assistantSubtitle = e.value;
            } else if constexpr (std::is_same_v<T, Event::userTranscriptPartialUpdated>) {
                s.userPartialSubtitle = e.value;
            } else if constexpr (std::is_same_v<T, Event::userTranscriptDone>) {
                return transcriptDone(s, e.value, false);
            } else if constexpr (std::is_same_v<T, Event::localTranscriptDone>) {
                return transcriptDone(s, e.value, true);
            } else if constexpr (std::is_same_v<T, Event::audioLevelsUpdated>) {
                s.audioLevels = e.value;
            } else if constexpr (std::is_same_v<T, Event::durationUpdated>) {
                s.duration = e.value;
            } else if constexpr (std::is_same_v<T, Event::handoffProposed>) {
                s.pendingHandoff = e.value;
                s.userPartialSubtitle.clear();
                s.phase = Phase::handoffPending;
            } else if constexpr (std::is_same_v<T, Event::error>) {
                return failed(s, c, e.value);
            } else if constexpr (std::is_same_v<T, Event::assistantInterrupted>) {
                return speakingChanged(s, false);
            } else if constexpr (std::is_same_v<T, Event::userTurnStarted>) {
                if (!s.pendingHandoff) {
                    s.phase = Phase::listening;
                    s.userPartialSubtitle.clear();
                    s.assistantSubtitle = kListeningText;
                }
            } else if constexpr (std::is_same_v<T, Event::userTurnEnded>) {
                if (!s.pendingHandoff && s.phase == Phase::listening) {
                    s.phase = Phase::thinking;
                    s.assistantSubtitle = kThinkingText;
                }
            } else if constexpr (std::is_same_v<T, Event::handoffCleared>) {
                s.pendingHandoff.reset();
                s.phase = Phase::ready;
            } else if constexpr (std::is_same_v<T, Event::sessionClosed>) {
                return E::send(Feature::stopRequested{});
            }
            return {};
        },
        event.value);
    // A new proposal, its withdrawal or a restarted session while the approved hand-off was on
    // its way: left running, the insertion pasted what the server no longer proposed and, its
    // result refused, left the conversation going on (the microphone too) behind the panel it
    // had hidden. A failure ends the session and the insertion itself.
    if (wasInserting && s.phase != Phase::inserting && s.phase != Phase::error)
        return E::merge(std::move(effect), insertionAbandonedEffect(c));
    return effect;
}

}  // namespace velto::realtime
