/*
 * Checks the tray menu as plain data: a function builds the list of items from the application's
 * state and a few display values, and the tests read titles, flags and actions from it without
 * showing a menu. The other tests cover the status dot, its colour for each phase and its blend
 * over time, and the text shown for a shortcut. Time is passed in as a value, so the blend is
 * examined at chosen instants without waiting. The shortcut text is also checked under several
 * process locales.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Velto/App/MenuBarModel.h"
#include "tests/support/ProcessLocale.h"

using namespace velto;
using Phase = core::RecordingPhase;
using RtPhase = RealtimeConversationPhase;
using Kind = MenuBarItem::Kind;

namespace {

// All optional parts of the menu switched on; the last menu of the order test passes {} instead
// and shows what remains without them.
const MenuBarOffer everything{true, true, true, true};

// Writes a separator as "-", so that order and grouping can be compared as one list of strings.
std::vector<std::string> titles(const std::vector<MenuBarItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.kind == Kind::separator ? "-" : i.title);
    return out;
}

// Searches the top level only, not the children. The result refers into the given list, so it must
// not be kept longer than that list.
const MenuBarItem& find(const std::vector<MenuBarItem>& items, const std::string& title) {
    for (const auto& i : items)
        if (i.title == title) return i;
    // Static so that the returned reference stays valid. The failure is recorded and the test goes
    // on with this placeholder instead of stopping.
    static MenuBarItem none{.title = "(missing)"};
    ADD_FAILURE() << "no item " << title;
    return none;
}

}  // namespace

// The first two items are checked for each pair of recording and conversation phase, since each
// phase also affects the other's item.
TEST(MenuBarModel, DictationAndRealtimeItemsFollowThePhases) {
    struct Case {
        Phase recording;
        RtPhase conversation;
        bool starting;
        const char* dictationTitle;
        bool dictationEnabled;
        // Whether the item carries an action, which is separate from being enabled: during
        // processing it is greyed out but still has one.
        bool dictationSends;
        const char* realtimeTitle;
        bool realtimeEnabled;
    };
    // The second row differs from the first only in that a recording is starting: dictation stays
    // as it was, but a conversation can no longer be started. In the last row a conversation is
    // listening, which takes both the enabled flag and the action from dictation.
    const Case cases[] = {
        {Phase::idle(), RtPhase::idle, false, "Start Recording", true, true,
         "Start Realtime Conversation", true},
        {Phase::idle(), RtPhase::idle, true, "Start Recording", true, true,
         "Start Realtime Conversation", false},
        {Phase::recording(), RtPhase::idle, false, "Stop Recording", true, true,
         "Start Realtime Conversation", false},
        {Phase::processing("Nova"), RtPhase::idle, false, "Processing...", false, true,
         "Start Realtime Conversation", true},
        {Phase::downloadingModel("Parakeet"), RtPhase::idle, false, "Processing...", false, true,
         "Start Realtime Conversation", true},
        {Phase::languageWarning(), RtPhase::idle, false, "Start Recording", true, true,
         "Start Realtime Conversation", true},
        {Phase::completed(), RtPhase::idle, false, "Start Recording", true, true,
         "Start Realtime Conversation", true},
        {Phase::error(), RtPhase::listening, false, "Start Recording", false, false,
         "Stop Realtime Conversation", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.dictationTitle) + " / " + std::to_string(int(c.conversation)));
        AppFeature::State state;
        state.recording.phase = c.recording;
        state.recording.isStartingRecording = c.starting;
        state.realtimeConversation.phase = c.conversation;
        auto items = menuBarItems(state, {"Ctrl+Alt+Space", "2.1.0", everything});
        // at() throws if the menu is too short, so the test fails there instead of reading past
        // the end.
        const auto& dictation = items.at(0);
        EXPECT_EQ(dictation.title, c.dictationTitle);
        EXPECT_EQ(dictation.detail, "Ctrl+Alt+Space");
        EXPECT_EQ(dictation.enabled, c.dictationEnabled);
        EXPECT_EQ(dictation.action.has_value(), c.dictationSends);
        const auto& realtime = items.at(1);
        EXPECT_EQ(realtime.title, c.realtimeTitle);
        EXPECT_EQ(realtime.detail, "Beta");
        EXPECT_EQ(realtime.enabled, c.realtimeEnabled);
    }
}

TEST(MenuBarModel, FullMenuOrderAndTheUpdateEntry) {
    AppFeature::State state;
    state.updateIsEnabled = true;
    // Shortcut and version are both empty: the version line falls back to 1.0.0 and the dictation
    // item shows no detail.
    auto items = menuBarItems(state, {"", "", everything});
    EXPECT_EQ(titles(items),
              (std::vector<std::string>{"Start Recording", "Start Realtime Conversation",
                                        "Transcribe File...", "-", "History...", "Settings...", "-",
                                        "Microphone", "-", "Version 1.0.0", "Check for Updates...",
                                        "-", "About Velto", "Quit Velto"}));
    EXPECT_EQ(items[0].detail, "");  // no shortcut set
    // The entry is there because updates are enabled, but it stays grey until a check is possible.
    EXPECT_FALSE(find(items, "Check for Updates...").enabled);
    EXPECT_EQ(find(items, "History...").windowId, "history");
    EXPECT_EQ(find(items, "History...").action,
              AppFeature::Action(AppFeature::openWindow{AppFeature::ActiveWindow::history}));
    EXPECT_FALSE(find(items, "Transcribe File...").action.has_value());
    EXPECT_EQ(find(items, "Quit Velto").action, AppFeature::Action(AppFeature::quitApp{}));

    state.updateCanCheck = true;
    EXPECT_TRUE(find(menuBarItems(state, {"", "", everything}), "Check for Updates...").enabled);
    // With updates disabled and nothing offered, five entries are left, and the groups that became
    // empty leave no separators behind.
    state.updateIsEnabled = false;
    EXPECT_EQ(titles(menuBarItems(state, {"", "3.0", {}})),
              (std::vector<std::string>{"Start Recording", "-", "Version 3.0", "About Velto",
                                        "Quit Velto"}));
}

TEST(MenuBarModel, MicrophoneSubmenuMarksTheSelectedDevice) {
    AppFeature::State state;
    // The list is a temporary that ends with this statement. Plain auto copies the item out of it;
    // a reference would be left dangling.
    auto empty = find(menuBarItems(state, {"", "", everything}), "Microphone");
    ASSERT_EQ(empty.children.size(), 1u);
    EXPECT_EQ(empty.children[0].title, "No devices found");
    EXPECT_FALSE(empty.children[0].action.has_value());

    // The IDs 3 and 7 differ from the positions 0 and 1, so a selection matched by position would
    // mark the wrong device or none.
    state.settings.audioDevices = {
        AudioDeviceInfo{.id = 3, .name = "a", .displayName = "USB Mic"},
        AudioDeviceInfo{.id = 7, .name = "b", .displayName = "Built-in"}};
    auto unselected = find(menuBarItems(state, {"", "", everything}), "Microphone");
    EXPECT_FALSE(unselected.children[0].checked || unselected.children[1].checked);

    state.settings.selectedAudioDeviceId = 7;
    auto menu = find(menuBarItems(state, {"", "", everything}), "Microphone");
    ASSERT_EQ(menu.children.size(), 2u);
    EXPECT_EQ(menu.children[0].title, "USB Mic");
    EXPECT_FALSE(menu.children[0].checked);
    EXPECT_TRUE(menu.children[1].checked);
    // Choosing the entry sends the device's ID, 7, and not its place in the menu.
    EXPECT_EQ(menu.children[1].action,
              AppFeature::Action(AppFeature::settings{SettingsFeature::selectAudioDevice{7}}));
}

TEST(MenuBarModel, StatusDotPerPhase) {
    const std::pair<Phase, StatusDot> cases[] = {
        {Phase::idle(), StatusDot::none},
        {Phase::recording(), StatusDot::red},
        {Phase::processing("Nova"), StatusDot::accent},
        {Phase::downloadingModel("Parakeet"), StatusDot::accent},
        {Phase::completed(), StatusDot::green},
        {Phase::languageWarning(), StatusDot::orange},
        {Phase::error(), StatusDot::orange},
    };
    // Phases have no printable form here, so a failure names the kind by its number.
    for (const auto& [phase, dot] : cases) EXPECT_EQ(statusDot(phase), dot) << int(phase.kind());
}

TEST(MenuBarModel, StatusDotBlendsOverThreeTenthsOfASecondEasingInAndOut) {
    using Frame = StatusDotTransition::Frame;
    const rt::Instant t0{};
    // The cast cuts the seconds to whole clock ticks, which is why progress is compared below with
    // a small tolerance.
    auto at = [&](double seconds) {
        return t0 +
               std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double>(seconds));
    };
    StatusDotTransition dot;
    dot.set(StatusDot::none, t0);  // the first dot is shown at once
    EXPECT_EQ(dot.frame(t0), (Frame{StatusDot::none, StatusDot::none, 1}));
    EXPECT_FALSE(dot.isAnimating(t0));

    dot.set(StatusDot::red, at(1));
    // The blend starts at 1 s and ends at 1.3 s. Halfway, at 1.15 s, progress is 0.5 because the
    // curve is symmetric, and after the end it stays at 1.
    const std::pair<double, double> curve[] = {{1.0, 0.0}, {1.15, 0.5}, {1.3, 1.0}, {2.0, 1.0}};
    for (auto [time, progress] : curve)
        EXPECT_NEAR(dot.frame(at(time)).progress, progress, 1e-6) << time;
    // At 0.03 of 0.3 seconds a linear blend would be at 0.1, so a smaller value shows the easing.
    EXPECT_LT(dot.frame(at(1.03)).progress, 0.1);  // slow at the start: eased in
    EXPECT_TRUE(dot.isAnimating(at(1.29)));
    EXPECT_FALSE(dot.isAnimating(at(1.3)));

    dot.set(StatusDot::red, at(1.4));  // the same dot again changes nothing
    // Had the second red restarted the blend, progress would be 0 at this instant and the blend
    // would start from red.
    EXPECT_EQ(dot.frame(at(1.4)), (Frame{StatusDot::none, StatusDot::red, 1}));
    dot.set(StatusDot::accent, at(2));
    // The blend begun at 2 s would run until 2.3 s, so this change comes in the middle of it.
    dot.set(StatusDot::green, at(2.1));  // mid-blend: from the dot it was heading to
    EXPECT_EQ(dot.frame(at(2.1)).from, StatusDot::accent);
    EXPECT_EQ(dot.frame(at(2.1)).to, StatusDot::green);
}

// The stored names are translated for display: option becomes Alt and command becomes Super, and
// the key gets a capital first letter.
TEST(MenuBarModel, ShortcutText) {
    EXPECT_EQ(shortcutDisplayText(*KeyboardShortcut::parse("control+option+space")),
              "Ctrl+Alt+Space");
    EXPECT_EQ(shortcutDisplayText(*KeyboardShortcut::parse("shift+command+F5")), "Shift+Super+F5");
}

// The tray menu in the person's locale (Qt sets it): in tr_TR toupper leaves an "i" small.
class MenuBarModelInLocale : public ::testing::TestWithParam<std::string> {};

TEST_P(MenuBarModelInLocale, ShortcutTextCapitalisesTheKeyInAscii) {
    // Comes before the text is made, so that the conversion runs under the chosen locale; the
    // expected text is the same for all of them.
    VELTO_USE_PROCESS_LOCALE(locale, GetParam());
    EXPECT_EQ(shortcutDisplayText(*KeyboardShortcut::parse("control+option+i")), "Ctrl+Alt+I");
    EXPECT_EQ(shortcutDisplayText(*KeyboardShortcut::parse("control+option+space")),
              "Ctrl+Alt+Space");
}

// Runs the test once for each of the listed locales and names each run after its locale.
INSTANTIATE_TEST_SUITE_P(PersonLocales, MenuBarModelInLocale,
                         ::testing::ValuesIn(velto::testing::personLocales()),
                         velto::testing::localeTestName);
