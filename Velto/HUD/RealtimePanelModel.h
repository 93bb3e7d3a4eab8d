#pragma once

#include <string>
#include <vector>

#include "Velto/Features/RealtimeConversation/RealtimeConversationFeature.h"
#include "Velto/HUD/HudGeometry.h"

namespace velto {

// What the realtime conversation panel shows, as pure functions of the conversation's state.
namespace RealtimePanelModel {

inline constexpr HudSize panelSize{340, 220};
inline constexpr double bottomPadding = 88;
inline constexpr double fadeDuration = 0.18;

std::string phaseLabel(RealtimeConversationPhase phase);
// The assistant's subtitle when there is one, else the phase's line; after an error only the
// error's line.
std::string statusText(const RealtimeConversationFeature::State& state);
// How a proposed hand-off is approved: by voice only where an on-device model can hear it.
std::string handoffHint(bool voiceApproval);
std::string contextLine(const std::optional<core::CapturedContext>& snapshot);

enum class Button { keepTalking, insert, interrupt, live, endSession };
// The button row from the leading edge (a flexible space sits before the last item). After an
// error nothing is live: only the way to close the panel stays.
std::vector<Button> buttonRow(const RealtimeConversationFeature::State& state);

// The panel's origin on a screen: centred, 88 points above the bottom of the visible frame.
HudPoint origin(HudSize panel, const HudRect& visibleFrame);

}  // namespace RealtimePanelModel

}  // namespace velto
