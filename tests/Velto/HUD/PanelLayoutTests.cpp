/*
 * Checks the arithmetic that decides how large the HUD panel is and where it goes, with no window
 * or display involved. A recording state gives a category, the category a size, and the size is
 * placed in a display's visible frame from a saved relative position or else a preset, then
 * clamped. Rectangles are y-up: y is the bottom edge, so a larger y is higher on the screen. Saved
 * positions are fractions of the visible frame, read from and written to a preference store that
 * the tests keep in memory.
 */
#include <gtest/gtest.h>

#include "Velto/HUD/HudPanelLayout.h"
#include "VeltoCore/Settings/SettingsKey.h"

namespace velto {
namespace {

using core::RecordingPhase;
using Category = PanelSizeCategory;
namespace L = HudPanelLayout;

// Fields other than the phase keep their defaults, so a test switches on just the flags its case
// depends on.
RecordingFeature::State state(RecordingPhase phase) {
    RecordingFeature::State s;
    s.phase = std::move(phase);
    return s;
}

TEST(HudPanelLayout, SizeCategoryFollowsTheFirstMatchingRule) {
    // The phase alone would give the error category; the pending confirmation has to win, so its
    // rule must be tested before the phase's.
    auto restartInError = state(RecordingPhase::error());
    restartInError.restartConfirmationPending = true;
    auto streaming = state(RecordingPhase::recording());
    streaming.isStreamingMode = streaming.supportsStreamingOutput = true;
    // Streaming mode without streaming output has no text card to make room for, so both flags are
    // needed to leave the compact size.
    auto streamingWithoutOutput = state(RecordingPhase::recording());
    streamingWithoutOutput.isStreamingMode = true;
    auto pasted = state(RecordingPhase::completed());
    pasted.showMinimalPastedIndicator = true;
    const std::pair<RecordingFeature::State, Category> cases[] = {
        {restartInError, Category::restartConfirmation},
        {state(RecordingPhase::processing("M")), Category::compact},
        {state(RecordingPhase::downloadingModel("M")), Category::compact},
        {state(RecordingPhase::idle()), Category::compact},
        {state(RecordingPhase::languageWarning()), Category::languageWarning},
        {streaming, Category::streamingRecording},
        {streamingWithoutOutput, Category::compact},
        {pasted, Category::completed},
        {state(RecordingPhase::error()), Category::error},
    };
    for (const auto& [s, expected] : cases) {
        SCOPED_TRACE(static_cast<int>(s.phase.kind()));
        EXPECT_EQ(L::sizeCategory(s), expected);
    }
}

TEST(HudPanelLayout, SizesOfTheCategories) {
    // Compact and completed share one size, so going from one to the other leaves the frame as it
    // is.
    const std::pair<Category, HudSize> cases[] = {
        {Category::compact, {200, 48}},
        {Category::languageWarning, {320, 200}},
        {Category::streamingRecording, {280, 140}},
        {Category::completed, {200, 48}},
        {Category::restartConfirmation, {220, 52}},
        {Category::error, {280, 200}},
    };
    for (const auto& [c, expected] : cases) EXPECT_EQ(L::size(c), expected);
    EXPECT_NE(L::initialWindowSize, L::size(Category::compact));
}

TEST(HudPanelLayout, PlacementFromTheSavedPositionOrTheDefaultThenClamped) {
    // A dock 25 points tall at the bottom.
    const HudRect visible{0, 25, 1440, 875};
    struct Case {
        const char* name;
        std::optional<RelativePosition> saved;
        HudRect expected;
    };
    // The saved x places the panel's centre and the saved y its bottom edge. For {0.25, 0.5} the
    // centre is 0.25 * 1440 = 360, less half the width gives 260, and the bottom is 25 + 0.5 * 875
    // = 462.5. A result past an edge is pulled back to 8 points inside it: x = -0.2 gives -388,
    // which becomes 8.
    const Case cases[] = {
        {"nothing saved: centred, 80 above the bottom", std::nullopt, {620, 105, 200, 48}},
        {"a saved position", RelativePosition{0.25, 0.5}, {260, 462.5, 200, 48}},
        {"only x saved: the bottom, lifted 8 inside",
         RelativePosition{0.5, 0.0},
         {620, 33, 200, 48}},
        {"centre left of the frame", RelativePosition{-0.2, 0.5}, {8, 462.5, 200, 48}},
        {"beyond the top", RelativePosition{0.5, 1.0}, {620, 900 - 48 - 8, 200, 48}},
        {"beyond the right", RelativePosition{1.0, 0.5}, {1440 - 200 - 8, 462.5, 200, 48}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(L::placement({200, 48}, visible, c.saved), c.expected);
    }
}

// With no dragged position the chosen preset places the panel, 80 points inside the edges it
// names; a saved position still wins over it.
TEST(HudPanelLayout, PlacementWithoutASavedPositionFollowsThePreset) {
    const HudRect visible{0, 25, 1440, 875};
    using P = core::WindowPosition;
    // The frame's top is 25 + 875 = 900, so a top preset puts the bottom edge at 900 - 80 - 48 =
    // 772. An unknown name falls back to the bottom centre, as an empty store does below.
    const std::pair<const char*, HudRect> cases[] = {
        {"Bottom Center", {620, 105, 200, 48}},
        {"Top Center", {620, 900 - 80 - 48, 200, 48}},
        {"Bottom Right", {1440 - 80 - 200, 105, 200, 48}},
        {"Top Right", {1440 - 80 - 200, 900 - 80 - 48, 200, 48}},
        {"Somewhere", {620, 105, 200, 48}},
    };
    for (const auto& [raw, expected] : cases) {
        SCOPED_TRACE(raw);
        rt::InMemoryPreferenceStore store;
        store.set("windowPosition", rt::PreferenceValue{std::string(raw)});
        EXPECT_EQ(L::placement({200, 48}, visible, std::nullopt, L::preset(store)), expected);
    }
    EXPECT_EQ(L::preset(rt::InMemoryPreferenceStore{}), P::bottomCenter);
    // The preset alone would give {1160, 772}, so this result can come only from the saved
    // position.
    EXPECT_EQ(L::placement({200, 48}, visible, RelativePosition{0.25, 0.5}, P::topRight),
              (HudRect{260, 462.5, 200, 48}));
}

TEST(HudPanelLayout, ClampKeepsTheSizeAndPrefersTheLeftAndBottomEdges) {
    const HudRect v{0, 0, 1000, 800};
    EXPECT_EQ(L::clampToVisibleFrame({100, 100, 200, 48}, v), (HudRect{100, 100, 200, 48}));
    // A panel larger than the frame cannot fit, so the left and bottom limits must be applied
    // after the right and top ones; in the other order x would end at 1000 - 8 - 2000 = -1008.
    EXPECT_EQ(L::clampToVisibleFrame({-10, -10, 2000, 900}, v), (HudRect{8, 8, 2000, 900}));
    EXPECT_EQ(L::clampToVisibleFrame({900, 790, 200, 48}, v), (HudRect{792, 744, 200, 48}));
}

TEST(HudPanelLayout, RelativePositionIsTheCentreAndBottomAsFractions) {
    const HudRect visible{100, 25, 1000, 500};
    // The centre is 500 + 100 = 600, so x = (600 - 100) / 1000 = 0.5, and y = (125 - 25) / 500 =
    // 0.2. The frame's own origin has to be subtracted first, which a frame starting at zero would
    // not show.
    EXPECT_EQ(L::relativePosition({500, 125, 200, 48}, visible), (RelativePosition{0.5, 0.2}));
    // A panel dragged left of the frame saves a negative x, unclamped.
    EXPECT_LT(L::relativePosition({-200, 125, 200, 48}, visible).x, 0);
}

TEST(HudPanelLayout, ResizeKeepsTheHorizontalCentreAndTheBottomEdge) {
    const HudRect compact{100, 100, 200, 48};
    // The centre stays at 100 + 200 / 2 = 200, so a width of 280 starts at 200 - 140 = 60. The
    // next line goes back and must land on the starting frame, or the panel would drift with each
    // change of size.
    EXPECT_EQ(L::resizedFrame(compact, {280, 140}), (HudRect{60, 100, 280, 140}));
    EXPECT_EQ(L::resizedFrame({60, 100, 280, 140}, {200, 48}), (HudRect{100, 100, 200, 48}));
    // A card grows upwards from where the HUD was instead of about its middle.
    EXPECT_EQ(L::resizedFrame(compact, {280, 200}), (HudRect{60, 100, 280, 200}));
    EXPECT_EQ(L::resizedFrame({90, 100, 220, 52}, {200, 48}), (HudRect{100, 100, 200, 48}));
}

TEST(HudPanelLayout, SavedPositionReadsLikeADictionaryAndNeverFails) {
    struct Case {
        const char* name;
        std::optional<rt::PreferenceValue> stored;
        std::optional<RelativePosition> expected;
    };
    // A value that is no dictionary reads as nothing saved, which leaves the preset in charge. A
    // dictionary with missing or non-numeric entries still counts as a saved position, with 0.5
    // for x and 0 for y, so "{}" means the bottom centre and not the preset. Out-of-range numbers
    // pass through because placement does the clamping.
    const Case cases[] = {
        {"absent", std::nullopt, std::nullopt},
        {"not a dictionary", rt::PreferenceValue{std::int64_t{3}}, std::nullopt},
        {"malformed text", rt::PreferenceValue{std::string("{x: 1")}, std::nullopt},
        {"an array", rt::PreferenceValue{std::string("[0.1, 0.2]")}, std::nullopt},
        {"both entries", rt::PreferenceValue{std::string(R"({"x": 0.3, "y": 0.7})")},
         RelativePosition{0.3, 0.7}},
        {"only x", rt::PreferenceValue{std::string(R"({"x": 0.3})")}, RelativePosition{0.3, 0.0}},
        {"neither", rt::PreferenceValue{std::string("{}")}, RelativePosition{0.5, 0.0}},
        {"non-numeric x", rt::PreferenceValue{std::string(R"({"x": "left", "y": 0.7})")},
         RelativePosition{0.5, 0.7}},
        {"out of range kept", rt::PreferenceValue{std::string(R"({"x": -1.5, "y": 3})")},
         RelativePosition{-1.5, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = std::make_shared<rt::InMemoryPreferenceStore>();
        if (c.stored) store->set(core::SettingsKey::floatingWindowRelativePosition.name, *c.stored);
        EXPECT_EQ(L::savedRelativePosition(store), c.expected);
    }
}

TEST(HudPanelLayout, ASavedPositionReadsBack) {
    auto store = std::make_shared<rt::InMemoryPreferenceStore>();
    // Both fractions are exact in binary, so the comparison does not hinge on rounding in the
    // stored form, and the negative x shows that saving does not clamp.
    L::saveRelativePosition(store, {-0.25, 0.125});
    EXPECT_EQ(L::savedRelativePosition(store), (RelativePosition{-0.25, 0.125}));
}

}  // namespace
}  // namespace velto
