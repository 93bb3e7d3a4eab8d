/*
 * Works out how large the HUD panel is and where it stands, and keeps the place the user gave it.
 * The recording state picks a category, the category a size, and the size goes either to
 * placement() for a fresh position or to resizedFrame() for a change in place. Positions are
 * stored as fractions of the visible frame, and y grows upwards. Nothing is held here between
 * calls; the saved position lives in the preference store.
 */
#include "Velto/HUD/HudPanelLayout.h"

#include <array>
#include <nlohmann/json.hpp>

#include "VeltoCore/Settings/SettingsKey.h"

namespace velto::HudPanelLayout {

using Phase = core::RecordingPhase::Case;

// A pending restart question wins over whatever phase is running. Recording gets the larger
// streaming size only when the mode is on and streaming output is supported as well.
PanelSizeCategory sizeCategory(const RecordingFeature::State& state) {
    if (state.restartConfirmationPending) return PanelSizeCategory::restartConfirmation;
    switch (state.phase.kind()) {
        case Phase::downloadingModel:
        case Phase::processing:
        case Phase::idle:
            return PanelSizeCategory::compact;
        case Phase::languageWarning:
            return PanelSizeCategory::languageWarning;
        case Phase::recording:
            return state.isStreamingMode && state.supportsStreamingOutput
                       ? PanelSizeCategory::streamingRecording
                       : PanelSizeCategory::compact;
        case Phase::completed:
            return PanelSizeCategory::completed;
        case Phase::error:
            return PanelSizeCategory::error;
    }
    return PanelSizeCategory::compact;
}

HudSize size(PanelSizeCategory category) {
    // Both tables are indexed by the enumerator's value, so their order must follow
    // PanelSizeCategory. For example, streamingRecording is 2 and gives 280 by 140. A new category
    // needs an entry in each, or at() throws.
    static constexpr std::array<double, 6> widths{200, 320, 280, 200, 220, 280};
    static constexpr std::array<double, 6> heights{48, 200, 140, 48, 52, 200};
    const auto i = static_cast<std::size_t>(category);
    return {widths.at(i), heights.at(i)};
}

HudRect clampToVisibleFrame(const HudRect& rect, const HudRect& v) {
    HudRect r = rect;
    // Each axis is handled by itself. With a frame from 0 to 1920, a panel 200 wide at x 1800 ends
    // at 2000, beyond 1912, and moves to 1712.
    if (r.minX() < v.minX() + clampMargin)
        r.x = v.minX() + clampMargin;
    else if (r.maxX() > v.maxX() - clampMargin)
        r.x = v.maxX() - r.width - clampMargin;
    if (r.minY() < v.minY() + clampMargin)
        r.y = v.minY() + clampMargin;
    else if (r.maxY() > v.maxY() - clampMargin)
        r.y = v.maxY() - r.height - clampMargin;
    return r;
}

HudRect placement(HudSize s, const HudRect& v, const std::optional<RelativePosition>& saved,
                  core::WindowPosition preset) {
    using P = core::WindowPosition;
    HudRect r{0, 0, s.width, s.height};
    if (saved) {
        // The saved x is the panel's centre, so half the width is taken off: 0.5 of 1920 with a
        // width of 200 gives 860.
        r.x = v.minX() + v.width * saved->x - s.width / 2;
        r.y = v.minY() + v.height * saved->y;
    } else {
        const bool right = preset == P::topRight || preset == P::bottomRight;
        const bool top = preset == P::topCenter || preset == P::topRight;
        r.x = right ? v.maxX() - defaultBottomPadding - s.width : v.midX() - s.width / 2;
        r.y = top ? v.maxY() - defaultBottomPadding - s.height : v.minY() + defaultBottomPadding;
    }
    return clampToVisibleFrame(r, v);
}

// The inverse of the saved branch in placement(), before its clamp. The visible frame must have a
// width and height other than zero.
RelativePosition relativePosition(const HudRect& f, const HudRect& v) {
    return {(f.midX() - v.minX()) / v.width, (f.minY() - v.minY()) / v.height};
}

// A frame at x 860 and 200 wide has its centre at 960, so at 320 wide it starts at 800.
HudRect resizedFrame(const HudRect& from, HudSize to) {
    return {from.midX() - to.width / 2, from.minY(), to.width, to.height};
}

std::optional<RelativePosition> savedRelativePosition(
    const std::shared_ptr<rt::PreferenceStore>& store) {
    // The defaults layer has no dictionary type: the dictionary is kept as a JSON object text.
    const auto text = core::SettingsKey::floatingWindowRelativePosition.storage("", store).get();
    if (text.empty()) return std::nullopt;
    // With exceptions turned off, malformed text gives a discarded value, which is treated like no
    // saved position.
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    RelativePosition p;
    if (auto x = json.find("x"); x != json.end() && x->is_number()) p.x = x->get<double>();
    if (auto y = json.find("y"); y != json.end() && y->is_number()) p.y = y->get<double>();
    return p;
}

void saveRelativePosition(const std::shared_ptr<rt::PreferenceStore>& store,
                          const RelativePosition& position) {
    // The card's width follows its content about a fixed centre, moving the window at every
    // step without moving that centre: each write would be the same, on the main thread.
    if (savedRelativePosition(store) == position) return;
    nlohmann::json json{{"x", position.x}, {"y", position.y}};
    // Written on every drag step, from the window's move: a write that fails must not leave it.
    core::SettingsKey::floatingWindowRelativePosition.storage("", store).set(json.dump());
}

core::WindowPosition preset(const rt::PreferenceStore& store) {
    using P = core::WindowPosition;
    // An absent value and an unknown name both end at bottomCenter, so callers always get a usable
    // preset.
    const auto raw = rt::coerceString(store.object(core::SettingsKey::windowPosition.name));
    return raw ? rt::fromRawValue<P>(*raw).value_or(P::bottomCenter) : P::bottomCenter;
}

}  // namespace velto::HudPanelLayout
