/*
 * Checks the settings feature, whose preferences live in a key-value store while navigation and
 * account data are plain state. Preferences are written either directly into the store or by
 * sending actions, and are then read back through the state, its typed views or the store itself.
 * Tests count on starting with an empty default store, since some of them expect the built-in
 * defaults. Sign-out is the only action here that reaches the auth gateway, which a logging spy
 * replaces.
 */
#include <gtest/gtest.h>

#include <limits>

#include "VeltoCore/Features/Settings/SettingsFeature.h"
#include "VeltoCore/Settings/SettingsKey.h"
#include "runtime/PreferenceStore.h"
#include "runtime/TestStore.h"
#include "tests/VeltoCore/FeatureTestSupport.h"

using namespace velto;
using namespace velto::core;
using namespace velto::core::testing;
using Settings = SettingsFeature;
using Key = keyboard::VeltoSharedDefaultsKey;

namespace {

// The store the persisted values of this test use (a fresh one per test).
std::shared_ptr<rt::PreferenceStore> defaults() {
    return rt::defaultAppStorage();
}

// The typed views at the end agree with the raw texts: "dark" and "Forever" are the raw values of
// the enumerators they return.
TEST(SettingsFeatureValues, NothingStoredReadsTheDefaults) {
    Settings::State s;
    EXPECT_EQ(s.appearanceModeRaw.get(), "dark");
    EXPECT_EQ(s.recordingTimeoutSeconds.get(), 120);
    // Iterates over pointers to the state's own members, so a failure can also print the key of
    // the flag concerned.
    for (const auto* flag :
         {&s.recordingSoundEffects, &s.hapticsEnabled, &s.keyboardSoundEffects, &s.keyboardHaptics,
          &s.keyboardSuggestionToolbar, &s.keyboardAutocorrect})
        EXPECT_TRUE(flag->get()) << flag->key();
    EXPECT_EQ(s.historyRetentionRaw.get(), "Forever");
    EXPECT_EQ(s.appearanceMode(), Settings::AppearanceMode::dark);
    EXPECT_EQ(s.historyRetention(), Settings::HistoryRetention::forever);
}

// Matching is case-sensitive: "Light" falls back to dark, and "1 Year" falls back to forever
// although "1 year" is a valid stored text.
TEST(SettingsFeatureValues, TypedViewsReadUnknownTextsAsTheirDefaults) {
    Settings::State s;
    const std::pair<const char*, Settings::AppearanceMode> appearances[] = {
        {"light", Settings::AppearanceMode::light},
        {"Light", Settings::AppearanceMode::dark},
        {"", Settings::AppearanceMode::dark},
        {"system", Settings::AppearanceMode::system}};
    for (const auto& [stored, expected] : appearances) {
        defaults()->set(SettingsKey::appearance.name, std::string(stored));
        // The state was created before the value was stored, so this passes only if the view reads
        // the store at the time of the call.
        EXPECT_EQ(s.appearanceMode(), expected) << stored;
    }
    const std::pair<const char*, Settings::HistoryRetention> retentions[] = {
        {"90 days", Settings::HistoryRetention::ninetyDays},
        {"forever", Settings::HistoryRetention::forever},
        {"1 Year", Settings::HistoryRetention::forever},
        {"30 days", Settings::HistoryRetention::thirtyDays}};
    for (const auto& [stored, expected] : retentions) {
        defaults()->set(Key::settingsHistoryRetention, std::string(stored));
        EXPECT_EQ(s.historyRetention(), expected) << stored;
    }
    EXPECT_EQ(displayName(Settings::AppearanceMode::system), "System");
    EXPECT_EQ(icon(Settings::AppearanceMode::dark), NucleoIcon::circleWaveformLines);
}

TEST(SettingsFeatureValues, StatesDifferingOnlyInAPreferenceAreUnequal) {
    auto other = std::make_shared<rt::InMemoryPreferenceStore>();
    Settings::State a;
    Settings::State b;
    // Binds one flag of b to a second store under the same key and with the same default. Both
    // states read true until the second store is changed, so equality compares the current values
    // and not where they come from.
    b.keyboardHaptics =
        rt::AppStorage<bool>(std::string(Key::settingsKeyboardHaptics), true, other);
    EXPECT_EQ(a, b);
    other->set(Key::settingsKeyboardHaptics, false);
    EXPECT_NE(a, b);
}

struct SettingsFeatureTests : ::testing::Test {
    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    std::function<void(rt::DependencyValues&)> deps() {
        // Captures the shared log pointer by value, so the spy writes to the same log the test
        // reads.
        return [log = log](rt::DependencyValues& d) { d.set<AuthGateway>(spyAuth(log)); };
    }
};

// The allowed range is 15 to 3600, both ends included. The table tests each end and its neighbour,
// then the extremes of the 64-bit type, which must clamp without overflowing.
TEST_F(SettingsFeatureTests, RecordingTimeoutIsClampedOnWrite) {
    const std::pair<std::int64_t, std::int64_t> cases[] = {
        {0, 15},
        {15, 15},
        {16, 16},
        {3600, 3600},
        {3601, 3600},
        {-5, 15},
        {std::numeric_limits<std::int64_t>::max(), 3600},
        {std::numeric_limits<std::int64_t>::min(), 15}};
    rt::TestStore<Settings> store(Settings::State{}, deps());
    for (const auto& [sent, stored] : cases) {
        store.send(Settings::recordingTimeoutChanged{sent});
        EXPECT_EQ(store.state().recordingTimeout(), stored) << sent;
        // Looks into the store itself, to show that the value was limited before it was written
        // and not merely when it is read.
        EXPECT_EQ(defaults()->integer(Key::settingsRecordingTimeoutSeconds), stored) << sent;
    }
    store.finish();
    EXPECT_TRUE(log->calls().empty());
}

TEST_F(SettingsFeatureTests, PreferencesAreStoredUnderTheSharedKeys) {
    rt::TestStore<Settings> store(Settings::State{}, deps());
    store.send(Settings::appearanceModeChanged{Settings::AppearanceMode::light});
    store.send(Settings::historyRetentionChanged{Settings::HistoryRetention::oneYear});
    store.send(Settings::recordingSoundEffectsChanged{false});
    store.send(Settings::hapticsChanged{false});
    store.send(Settings::keyboardSoundEffectsChanged{false});
    store.send(Settings::keyboardHapticsChanged{false});
    store.send(Settings::keyboardSuggestionToolbarChanged{false});
    store.send(Settings::keyboardAutocorrectChanged{false});
    // Turned off and on again, so the last write must win. This flag is therefore checked apart
    // from those that stay off.
    store.send(Settings::keyboardAutocorrectChanged{true});
    EXPECT_EQ(defaults()->string(SettingsKey::appearance.name),
              std::optional<std::string>("light"));
    EXPECT_EQ(defaults()->string(Key::settingsHistoryRetention),
              std::optional<std::string>("1 year"));
    for (auto key : {Key::settingsRecordingSoundEffects, Key::settingsHapticsEnabled,
                     Key::settingsKeyboardSoundEffects, Key::settingsKeyboardHaptics,
                     Key::settingsKeyboardSuggestionToolbar}) {
        // These flags default to true, so a missing key must not be mistaken for a stored false.
        ASSERT_TRUE(defaults()->contains(key)) << key;
        EXPECT_FALSE(defaults()->boolean(key)) << key;
    }
    EXPECT_TRUE(defaults()->boolean(Key::settingsKeyboardAutocorrect));
    // A new state reads back what was stored.
    Settings::State fresh;
    // Nothing is passed from the old state to the new one; the values can only come from the
    // store.
    EXPECT_EQ(fresh.appearanceMode(), Settings::AppearanceMode::light);
    EXPECT_FALSE(fresh.hapticsEnabled.get());
}

TEST_F(SettingsFeatureTests, NavigationAppendsAndReplaces) {
    using D = Settings::SettingsNavDestination;
    rt::TestStore<Settings> store(Settings::State{}, deps());
    store.send(Settings::navigateTo{D::models}, [](auto& s) { s.navigationPath = {D::models}; });
    // The same destination may appear twice in a row: navigating appends without looking at the
    // current top of the path.
    store.send(Settings::navigateTo{D::models}, [](auto& s) {
        s.navigationPath = {D::models, D::models};
    });
    // The inner braces are an empty path. This action replaces the whole path, where navigateTo
    // adds to it.
    store.send(Settings::navigationPathChanged{{}}, [](auto& s) { s.navigationPath.clear(); });
    store.send(Settings::onAppear{});
    store.send(Settings::clearHistoryTapped{});
}

TEST_F(SettingsFeatureTests, SignOutClearsTheAccountAtOnceAndAsksTheHost) {
    Settings::State start;
    start.isSignedIn = true;
    start.userEmail = "ada@example.com";
    start.userName = "Ada";
    start.userImage = "https://example.com/ada.png";
    rt::TestStore<Settings> store(start, deps());
    // The account is cleared in the same step as the tap, without waiting for an answer from the
    // gateway. The image is optional and is reset, while the two texts become empty.
    store.send(Settings::signOutTapped{}, [](auto& s) {
        s.isSignedIn = false;
        s.userEmail.clear();
        s.userName.clear();
        s.userImage.reset();
    });
    store.send(Settings::signOutTapped{});  // already signed out: still asked
    store.finish();
    // Two entries, one per tap: the second tap finds nothing left to clear but still reaches the
    // gateway.
    EXPECT_EQ(log->calls(), (std::vector<std::string>{"signOut", "signOut"}));
}

}  // namespace
