/*
 * Checks the pure functions behind the realtime panel, with no widget or window made. Each test
 * passes a conversation state, a captured context or a screen rectangle straight to the model and
 * compares the text, button list or position that comes back. The tests share nothing but the
 * small state builder, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "Velto/HUD/RealtimePanelModel.h"

namespace velto {
namespace {

using Phase = RealtimeConversationPhase;
using Button = RealtimePanelModel::Button;
namespace M = RealtimePanelModel;

// With no subtitle given the string stays empty, and the status line then falls back to the
// phase's own text.
RealtimeConversationFeature::State state(Phase phase, std::string subtitle = {}) {
    RealtimeConversationFeature::State s;
    s.phase = phase;
    s.assistantSubtitle = std::move(subtitle);
    return s;
}

TEST(RealtimePanelModel, PhaseLabelAndStatusLine) {
    struct Case {
        Phase phase;
        const char* label;
        const char* status;
    };
    const Case cases[] = {
        {Phase::idle, "Idle", "Realtime session is idle."},
        {Phase::connecting, "Connecting", "Realtime session is starting..."},
        {Phase::ready, "Ready", "Listening..."},
        {Phase::listening, "Listening", "Listening..."},
        {Phase::thinking, "Thinking", "Thinking..."},
        {Phase::speaking, "Speaking", "Velto is responding..."},
        {Phase::handoffPending, "Review", "Review the proposed handoff."},
        {Phase::inserting, "Inserting", "Inserting prompt..."},
        {Phase::error, "Error", "Realtime mode hit an error."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(M::phaseLabel(c.phase), c.label);
        EXPECT_EQ(M::statusText(state(c.phase)), c.status);
        // The assistant's words replace the phase's line in every phase but an error, after
        // which the words left from before no longer hold.
        EXPECT_EQ(M::statusText(state(c.phase, "Sure, one moment.")),
                  c.phase == Phase::error ? c.status : "Sure, one moment.");
    }
}

TEST(RealtimePanelModel, ContextLine) {
    auto context = [](std::optional<std::string> app, std::optional<std::string> title) {
        core::CapturedContext c;
        c.appName = std::move(app);
        c.windowTitle = std::move(title);
        return std::optional(c);
    };
    EXPECT_EQ(M::contextLine(std::nullopt), "Preparing context");
    // A missing app name drops the title too: "Inbox" does not appear.
    EXPECT_EQ(M::contextLine(context(std::nullopt, "Inbox")), "Current app");
    EXPECT_EQ(M::contextLine(context("Mail", "Inbox")), "Mail \u2022 Inbox");
    // An empty title counts as none, so no bullet trails the app name.
    EXPECT_EQ(M::contextLine(context("Mail", "")), "Mail");
    EXPECT_EQ(M::contextLine(context("Mail", std::nullopt)), "Mail");
}

TEST(RealtimePanelModel, ButtonRow) {
    auto pending = state(Phase::speaking);
    pending.pendingHandoff = PendingRealtimeHandoff{"Reply", "Thanks!", "Mail", "reply"};
    // The phase is still speaking, yet the pending handoff decides the row. Comparing vectors
    // checks the order of the buttons as well as which are there.
    EXPECT_EQ(M::buttonRow(pending), (std::vector<Button>{Button::keepTalking, Button::insert}));
    EXPECT_EQ(M::buttonRow(state(Phase::speaking)),
              (std::vector<Button>{Button::interrupt, Button::endSession}));
    EXPECT_EQ(M::buttonRow(state(Phase::listening)),
              (std::vector<Button>{Button::live, Button::endSession}));
    EXPECT_EQ(M::buttonRow(state(Phase::error)), (std::vector<Button>{Button::endSession}));
}

TEST(RealtimePanelModel, OriginCentredAboveTheDock) {
    // Centred across: 0 + (1440 - 340) / 2 = 550. Upwards, y grows from the visible frame's bottom
    // edge: 25 + 88 = 113.
    const auto o = M::origin(M::panelSize, HudRect{0, 25, 1440, 875});
    EXPECT_EQ(o.x, 550);
    EXPECT_EQ(o.y, 113);
}

}  // namespace
}  // namespace velto
