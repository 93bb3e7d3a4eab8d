/*
 * Moves a conversation from idle through connecting to an insertion, a stop or a reset, in answer
 * to the user's controls and to what its own effects send back. Handlers change the state at once
 * and return the slow work as an effect, whose result arrives as a later action. The phase and the
 * pending hand-off decide whether such a result still applies; one that comes too late gets an
 * empty effect and changes nothing.
 */
#include "Velto/Features/RealtimeConversation/RealtimeConversationHandlers.h"

namespace velto::realtime {

namespace {

// Leaves phase, entryPoint and assistantSubtitle to the callers, since a start and a reset set
// them differently.
void resetConversationFields(State& s) {
    s.sessionId.reset();
    s.userPartialSubtitle.clear();
    s.currentContextSnapshot.reset();
    s.pendingHandoff.reset();
    s.failureMessage.reset();
    s.audioLevels.assign(50, 0.0);
    s.duration = 0;
}

}  // namespace

E onStartRequested(State& s, const Clients& c, const Feature::startRequested& a) {
    if (s.phase != Phase::idle) return {};
    s.phase = Phase::connecting;
    s.entryPoint = a.entryPoint;
    s.assistantSubtitle = kConnectingText;
    resetConversationFields(s);
    return startupEffect(c).cancellable(kStartup, true);
}

E onContextCaptured(State& s, const Clients& c, const Feature::_contextCaptured& a) {
    // A capture that lands after a reset finds the phase idle and must not open a session.
    if (s.phase != Phase::connecting) return {};
    s.currentContextSnapshot = a.context;
    if (!s.entryPoint) return {};
    return sessionEffect(c, a.context, *s.entryPoint, s.settings.realtimeConversationVoice)
        .cancellable(kSession, true);
}

E onContextPolled(State& s, const Clients& c, const Feature::_contextPolled& a) {
    if (s.currentContextSnapshot == a.context) return {};
    s.currentContextSnapshot = a.context;
    // A poll that outlived a switch of the setting pushes nothing.
    if (!s.settings.realtimeContextSharingEnabled) return {};
    return contextPushEffect(c, a.context);
}

E onInsertionFinished(State& s, const Clients& c, const Feature::_insertionFinished& a) {
    if (!s.pendingHandoff || s.phase != Phase::inserting) return {};
    using Outcome = RealtimeInsertionResult::Outcome;
    s.pendingHandoff.reset();
    s.userPartialSubtitle.clear();
    s.assistantSubtitle = a.result.outcome == Outcome::inserted ? kInsertedText : kClipboardText;
    s.phase = Phase::ready;
    return insertionCompletion(c, a.result.outcome);
}

E onToggleFromMenuBar(State& s) {
    // Every phase but idle counts as running, so the toggle also stops a conversation that shows
    // an error.
    if (s.phase == Phase::idle)
        return E::send(Feature::startRequested{RealtimeConversationEntryPoint::menuBar});
    return E::send(Feature::stopRequested{});
}

// The state is left alone here: a phase other than idle lasts until stopEffect sends _resetState,
// and a new start is refused meanwhile.
E onStopRequested(State&, const Clients& c) {
    return E::merge(E::cancel(kStartup), E::cancel(kSession), E::cancel(kContextRefresh),
                    E::cancel(kInsertion), E::cancel(kAutoDismiss), stopEffect(c));
}

E onInterruptAssistant(State& s, const Clients& c) {
    if (s.phase != Phase::speaking) return {};
    s.phase = Phase::ready;
    s.assistantSubtitle = kListeningText;
    return interruptEffect(c);
}

E onApproveHandoff(State& s, const Clients& c) {
    // A second approval (a click, or the user's words heard while the paste is on its way)
    // would cancel the running insertion and start it over.
    if (!s.pendingHandoff || s.phase == Phase::inserting) return {};
    // pendingHandoff stays set while the insertion runs, because onInsertionFinished refuses a
    // result without one.
    s.phase = Phase::inserting;
    return insertionEffect(c, *s.pendingHandoff).cancellable(kInsertion, true);
}

E onRejectHandoff(State& s, const Clients& c) {
    s.pendingHandoff.reset();
    s.userPartialSubtitle.clear();
    s.phase = Phase::ready;
    return E::merge(E::cancel(kInsertion), rejectionEffect(c));
}

E onClearError(State& s) {
    s.failureMessage.reset();
    if (s.phase == Phase::error) s.phase = Phase::idle;
    return {};
}

E onResetState(State& s) {
    s.phase = Phase::idle;
    s.entryPoint.reset();
    s.assistantSubtitle.clear();
    resetConversationFields(s);
    return {};
}

}  // namespace velto::realtime
