/*
 * Turns the state of a realtime conversation into what its panel shows: label, status text,
 * context line, hint, buttons and position. The functions are independent of each other and keep
 * no state, so the same input gives the same result.
 */
#include "Velto/HUD/RealtimePanelModel.h"

namespace velto::RealtimePanelModel {

using Phase = RealtimeConversationPhase;

// The return after the switch serves only a value outside the enumerators.
std::string phaseLabel(Phase phase) {
    switch (phase) {
        case Phase::idle:
            return "Idle";
        case Phase::connecting:
            return "Connecting";
        case Phase::ready:
            return "Ready";
        case Phase::listening:
            return "Listening";
        case Phase::thinking:
            return "Thinking";
        case Phase::speaking:
            return "Speaking";
        case Phase::handoffPending:
            return "Review";
        case Phase::inserting:
            return "Inserting";
        case Phase::error:
            return "Error";
    }
    return "Idle";
}

std::string statusText(const RealtimeConversationFeature::State& s) {
    // The session has ended: a subtitle left from before ("Listening...") no longer holds.
    if (s.phase == Phase::error) return "Realtime mode hit an error.";
    // A subtitle takes the place of the phase's stock sentence, in each phase but the error
    // handled above.
    if (!s.assistantSubtitle.empty()) return s.assistantSubtitle;
    switch (s.phase) {
        case Phase::idle:
            return "Realtime session is idle.";
        case Phase::connecting:
            return "Realtime session is starting...";
        case Phase::ready:
        case Phase::listening:
            return "Listening...";
        case Phase::thinking:
            return "Thinking...";
        case Phase::speaking:
            return "Velto is responding...";
        case Phase::handoffPending:
            return "Review the proposed handoff.";
        case Phase::inserting:
            return "Inserting prompt...";
        case Phase::error:
            return "Realtime mode hit an error.";
    }
    return {};
}

// Falls back step by step: no snapshot, no app name, no window title. An empty title counts as
// none, so no bullet is left dangling after the app name.
std::string contextLine(const std::optional<core::CapturedContext>& snapshot) {
    if (!snapshot) return "Preparing context";
    if (!snapshot->appName) return "Current app";
    if (snapshot->windowTitle && !snapshot->windowTitle->empty())
        return *snapshot->appName + " \u2022 " + *snapshot->windowTitle;
    return *snapshot->appName;
}

std::string handoffHint(bool voiceApproval) {
    return voiceApproval ? "Say \"go ahead\" or click Insert to hand this off."
                         : "Click Insert to hand this off.";
}

std::vector<Button> buttonRow(const RealtimeConversationFeature::State& s) {
    // A pending handoff is checked before the phase, so its two choices replace the usual row even
    // while speaking.
    if (s.pendingHandoff) return {Button::keepTalking, Button::insert};
    if (s.phase == Phase::error) return {Button::endSession};
    return {s.phase == Phase::speaking ? Button::interrupt : Button::live, Button::endSession};
}

// Centred, with the bottom edge `bottomPadding` above the visible frame's. A panel 400 wide on a
// frame from 0 to 1920 starts at 760.
HudPoint origin(HudSize panel, const HudRect& visible) {
    return {visible.midX() - 0.5 * panel.width, visible.minY() + bottomPadding};
}

}  // namespace velto::RealtimePanelModel
