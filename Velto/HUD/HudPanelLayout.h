#pragma once

#include <optional>
#include <string>

#include "Velto/Features/Recording/RecordingFeature.h"
#include "Velto/HUD/HudGeometry.h"
#include "VeltoCore/Models/WindowPosition.h"
#include "runtime/PreferenceStore.h"

namespace velto {

// The dictation HUD panel's own size categories (the window client's public category is a
// different type that the panel never receives).
enum class PanelSizeCategory {
    compact,
    languageWarning,
    streamingRecording,
    completed,
    restartConfirmation,
    error
};

// Where the user left the panel: the horizontal centre and the bottom edge as fractions of the
// visible frame of the screen it is on, so one saved position serves every screen. Unclamped.
struct RelativePosition {
    double x = 0.5;
    double y = 0.0;
    friend bool operator==(const RelativePosition&, const RelativePosition&) = default;
};

// The pure geometry of the dictation HUD panel, in the global screen space.
namespace HudPanelLayout {

inline constexpr double defaultBottomPadding = 80;
inline constexpr double clampMargin = 8;
inline constexpr HudSize creationSize{280, 52};
// The size the panel holds before any category was applied; it matches none.
inline constexpr HudSize initialWindowSize{280, 120};

PanelSizeCategory sizeCategory(const RecordingFeature::State& state);
HudSize size(PanelSizeCategory category);

// The panel of size `size` on a screen with visible frame `visible`: at the saved position, or
// else at the chosen preset, 80 points inside the top or bottom edge, centred or 80 points inside
// the right edge (the bottom-centre preset is the default place); then clamped.
HudRect placement(HudSize size, const HudRect& visible,
                  const std::optional<RelativePosition>& saved,
                  core::WindowPosition preset = core::WindowPosition::bottomCenter);
// Brings the rectangle 8 points inside the visible frame where it sticks out; size unchanged.
HudRect clampToVisibleFrame(const HudRect& rect, const HudRect& visible);
// The position to save for a panel frame on a screen.
RelativePosition relativePosition(const HudRect& frame, const HudRect& visible);

// The frame a resize from `from` to size `to` animates to, before the clamp: the horizontal
// centre and the bottom edge stay, the anchors the saved position keeps, so a card opening from
// the HUD grows upwards from where the HUD was.
HudRect resizedFrame(const HudRect& from, HudSize to);

// The saved position in a store: nothing when the key is absent or holds no dictionary; a
// missing or non-numeric "x" reads as 0.5, "y" as 0.0.
// A position the store cannot take (a full disk) holds for the run and is read back as saved;
// the failure is logged.
std::optional<RelativePosition> savedRelativePosition(
    const std::shared_ptr<rt::PreferenceStore>& store);
void saveRelativePosition(const std::shared_ptr<rt::PreferenceStore>& store,
                          const RelativePosition& position);
// The preset the settings chose ("windowPosition"); bottom centre when absent or unknown.
core::WindowPosition preset(const rt::PreferenceStore& store);

}  // namespace HudPanelLayout

}  // namespace velto
