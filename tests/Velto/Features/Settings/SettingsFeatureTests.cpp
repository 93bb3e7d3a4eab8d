/*
 * Exercises the settings reducer through a test store and, where outside changes to storage
 * matter, through a running store on a manual executor. In the test-store cases an action is sent
 * with a closure that applies the expected change to a copy of the state, the actions its effects
 * send back are received, and finish() comes before the final look at storage and at the spies'
 * call log. Storage and spies are shared between the fixture and the store, so loops that need a
 * clean start replace them before calling make(). Seeding storage also has to come first, because
 * a state reads its settings when it is constructed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Velto/Services/Auth/AuthError.h"
#include "runtime/AppStorage.h"
#include "runtime/PreferenceStore.h"
#include "tests/support/SettingsOnASmallDisk.h"
#include "tests/Velto/Features/Settings/SettingsSpies.h"

using namespace velto;
using namespace velto::testing;
using Feature = SettingsFeature;
using rt::PreferenceValue;
using S = Feature::State;
using V = Feature::Settings;

namespace {

// One persisted setting: its key, its declared default, a stored value that differs from it,
// and how the state reads it back as a stored value.
struct SettingRow {
    std::string key;
    PreferenceValue byDefault;
    // Has to differ from byDefault; otherwise the second loop of the table test could not tell a
    // stored value from a default.
    PreferenceValue stored;
    std::function<PreferenceValue(const Feature::State&)> read;
};

// Turns a pointer to a settings member into a reader that wraps that member's value as a
// PreferenceValue. One template serves the string, bool, floating-point and integer settings,
// since T is deduced from the member. The pointer is captured by value, so the reader stays usable
// after this call returns.
template <class T>
std::function<PreferenceValue(const Feature::State&)> field(T Feature::Settings::*f) {
    return [f](const Feature::State& s) { return PreferenceValue(s.settings.*f); };
}

// Builds the std::string explicitly, because a bare char pointer can convert to bool in C++ and
// the kind of value stored should not hang on that.
PreferenceValue text(const char* t) {
    return PreferenceValue(std::string(t));
}
// Widens a literal such as 10 to std::int64_t, so the kind of number held is fixed by this
// parameter and not by the literal's own type.
PreferenceValue integer(std::int64_t v) {
    return PreferenceValue(v);
}

// The table is built at the first call and handed out by reference afterwards, so the loops walk
// the same rows in the same order.
const std::vector<SettingRow>& settingRows() {
    // The strings are storage keys and have to match exactly; the first one ends in "ID" while its
    // member ends in "Id". The kinds matter as well: the timeout and the dismiss delay are
    // doubles, whereas the retention limit, history days and history items are 64-bit integers.
    static const std::vector<SettingRow> rows = {
        {"selectedModelID", text(""), text("cloud/nova"), field(&V::selectedModelId)},
        {"realtimePreviewEnabled", PreferenceValue(true), PreferenceValue(false),
         field(&V::realtimePreviewEnabled)},
        {"modelCacheTimeout", PreferenceValue(7200.0), PreferenceValue(60.0),
         field(&V::modelCacheTimeout)},
        {"sarvamOutputStyle", text("transcribe"), text("translit"), field(&V::sarvamOutputStyle)},
        {"selectedLanguage", text("en"), text("de"), field(&V::selectedLanguage)},
        {"autoDetectLanguage", PreferenceValue(true), PreferenceValue(false),
         field(&V::autoDetectLanguage)},
        {"translateTo", text(""), text("fr"), field(&V::translateTo)},
        {"autoPaste", PreferenceValue(true), PreferenceValue(false), field(&V::autoPaste)},
        {"copyToClipboard", PreferenceValue(true), PreferenceValue(false),
         field(&V::copyToClipboard)},
        {"saveToHistory", PreferenceValue(true), PreferenceValue(false), field(&V::saveToHistory)},
        {"showResultWindow", PreferenceValue(true), PreferenceValue(false),
         field(&V::showResultWindow)},
        {"keepWindowOpen", PreferenceValue(false), PreferenceValue(true),
         field(&V::keepWindowOpen)},
        {"pausePlaybackDuringRecording", PreferenceValue(false), PreferenceValue(true),
         field(&V::pausePlaybackDuringRecording)},
        {"realtimeConversationVoice", text("alloy"), text("verse"),
         field(&V::realtimeConversationVoice)},
        {"autoDismissDelay", PreferenceValue(3.0), PreferenceValue(1.5),
         field(&V::autoDismissDelay)},
        {"audioRetentionLimit", integer(10), integer(25), field(&V::audioRetentionLimit)},
        {"shortcutModeRaw", text("toggle"), text("pushToTalk"), field(&V::shortcutModeRaw)},
        {"historyDays", integer(30), integer(7), field(&V::historyDays)},
        {"maxHistoryItems", integer(100), integer(500), field(&V::maxHistoryItems)},
        {"launchAtLogin", PreferenceValue(false), PreferenceValue(true), field(&V::launchAtLogin)},
        {"diagnosticsEnabled", PreferenceValue(false), PreferenceValue(true),
         field(&V::diagnosticsEnabled)},
        {"speakerLabelingEnabled", PreferenceValue(false), PreferenceValue(true),
         field(&V::speakerLabelingEnabled)},
        {"windowPosition", text("Bottom Center"), text("Top Right"), field(&V::windowPosition)},
        {"appearance", text("system"), text("dark"), field(&V::appearance)},
        {"selectedMode", text("off"), text("email"), field(&V::selectedMode)},
    };
    return rows;
}

}  // namespace

TEST_F(SettingsTest, TheTwentyFiveSettingsReadTheirDefaultsFromEmptyStorageAndStoredValuesOtherwise) {
    // Ties the table to the number of settings, so a row dropped or added here has to be matched
    // by a deliberate change of this count.
    ASSERT_EQ(settingRows().size(), 25u);
    Feature::State empty;
    for (const auto& row : settingRows()) {
        SCOPED_TRACE(row.key);
        EXPECT_EQ(row.read(empty), row.byDefault);
        EXPECT_FALSE(defaults()->contains(row.key));  // reading stores nothing
    }
    // The whole table is written before the next state is made, so one construction has to pick up
    // all the stored values together and a mix-up between two keys shows as a wrong value.
    for (const auto& row : settingRows()) defaults()->set(row.key, row.stored);
    // A new state is needed here: settings are loaded when a state is constructed, not looked up
    // in storage at each read.
    Feature::State stored;
    for (const auto& row : settingRows()) {
        SCOPED_TRACE(row.key);
        EXPECT_EQ(row.read(stored), row.stored);
    }
    // The transient fields start empty on every launch.
    EXPECT_EQ(stored.selectedTab, Feature::SettingsTab::home);
    EXPECT_TRUE(stored.downloadState.is<ModelDownloadStateData::unknown>());
    EXPECT_EQ(stored.syncState, HistorySyncState{});
    EXPECT_EQ(stored.vocabSyncState, ModesSyncState{});
    EXPECT_FALSE(stored.error.has_value());
}

TEST_F(SettingsTest, EqualityFollowsEveryFieldAndTheStoredValues) {
    Feature::State a, b;
    EXPECT_EQ(a, b);
    b.isLoadingModels = true;
    EXPECT_NE(a, b);
    b.isLoadingModels = false;
    EXPECT_EQ(a, b);
    // A setting is a field like the others: a state whose setting changed is another state.
    b.settings.autoPaste = false;
    // The two states hold their own copies of the settings: turning autoPaste off in b leaves a at
    // its default of true, which is what makes them unequal on the next line.
    EXPECT_TRUE(a.settings.autoPaste);
    EXPECT_NE(a, b);
    b.settings.autoPaste = true;
    EXPECT_EQ(a, b);
    // Covers a field outside the settings whose value carries data of its own, here the failure
    // text.
    b.downloadState = ModelDownloadStateData{ModelDownloadStateData::failed{"disk full"}};
    EXPECT_NE(a, b);
}

TEST_F(SettingsTest, RawValuesMatchExactly) {
    EXPECT_EQ(settingsTab("models"), Feature::SettingsTab::models);
    // Parsing takes whole, case-sensitive names: "model" is a mere prefix of "models" and "Home"
    // differs in its capital, so both give nullopt instead of a nearest match.
    EXPECT_EQ(settingsTab("model"), std::nullopt);
    EXPECT_EQ(settingsTab("Home"), std::nullopt);
    ASSERT_EQ(allSettingsTabs().size(), 7u);
    // Pins the end of the list, so a reordering that keeps the count at seven but moves the last
    // tab is still noticed.
    EXPECT_EQ(rawValue(allSettingsTabs().back()), "modes");
    using P = Feature::ModelParameterData;
    EXPECT_EQ(preferredControl("chips"), P::PreferredControl::chips);
    EXPECT_EQ(preferredControl("Chips"), std::nullopt);
    // The enumerator needs its underscore because auto is a C++ keyword; the raw value is spelled
    // without it.
    EXPECT_EQ(rawValue(P::PreferredControl::auto_), "auto");
    EXPECT_EQ(parameterType("select"), P::ParameterType::select);
    EXPECT_EQ(parameterType("slider"), std::nullopt);
    EXPECT_EQ(Feature::ModelParameterOptionData("fast", "Fast").id, "fast");
    EXPECT_EQ(P("style", "Style", std::nullopt, P::ParameterType::select, std::nullopt,
                std::nullopt, {})
                  .id,
              "style");
}

TEST_F(SettingsTest, BindingsStoreUnderTheirKeysWithoutAnyClientCall) {
    // Seeds a dragged position first. Without it the nullopt check at the end would hold even if
    // choosing a window position removed nothing.
    defaults()->set("FloatingWindowRelativePosition", text(R"({"x": 0.25, "y": 0.5})"));
    auto& s = make();
    s.send(Feature::binding{Feature::Setting::windowPosition, std::string("Top Right")},
           [](S& st) { st.settings.windowPosition = "Top Right"; });
    s.send(Feature::binding{Feature::Setting::shortcutModeRaw, std::string("pushToTalk")},
           [](S& st) { st.settings.shortcutModeRaw = "pushToTalk"; });
    // The value is given as std::int64_t so that it has the same integer kind as the stored value
    // compared below.
    s.send(Feature::binding{Feature::Setting::audioRetentionLimit, std::int64_t{40}},
           [](S& st) { st.settings.audioRetentionLimit = 40; });
    // Storage and the call log are read after finish(), once the effects of the three bindings are
    // done.
    finish();
    EXPECT_EQ(defaults()->object("windowPosition"), text("Top Right"));
    EXPECT_EQ(defaults()->object("shortcutModeRaw"), text("pushToTalk"));
    EXPECT_EQ(defaults()->object("audioRetentionLimit"), integer(40));
    // The chosen window position places the HUD instead of where it was dragged.
    EXPECT_EQ(defaults()->object("FloatingWindowRelativePosition"), std::nullopt);
    // These three bindings are pure storage writes. A binding that also has to reach a client,
    // such as launchAtLogin, is tested on its own.
    EXPECT_TRUE(spies->all().empty());
}

// The switch stores the setting and writes or removes the autostart entry, in the order the
// user flipped it.
TEST_F(SettingsTest, TheLaunchAtLoginBindingStoresTheSettingAndSetsTheAutostartEntry) {
    auto& s = make();
    // The three flips are sent back to back, with nothing received in between. The sequence on,
    // off, on makes a dropped, merged or reordered call visible in the log, which the final value
    // alone would not: it is true after the first flip as well.
    s.send(Feature::binding{Feature::Setting::launchAtLogin, true},
           [](S& st) { st.settings.launchAtLogin = true; });
    s.send(Feature::binding{Feature::Setting::launchAtLogin, false},
           [](S& st) { st.settings.launchAtLogin = false; });
    s.send(Feature::binding{Feature::Setting::launchAtLogin, true},
           [](S& st) { st.settings.launchAtLogin = true; });
    finish();
    EXPECT_EQ(defaults()->object("launchAtLogin"), PreferenceValue(true));
    EXPECT_EQ(spies->all(), (SettingsCalls{call::setLaunchAtLogin{true},
                                           call::setLaunchAtLogin{false},
                                           call::setLaunchAtLogin{true}}));
    EXPECT_TRUE(spies->launchAtLoginEntry);
}

// An entry that cannot be written or removed leaves the switch as the entry is, stored so, and
// the page's sentence says why. The state gets it from the failure itself: the observation of
// the store may read it only after both writes and find nothing changed.
TEST_F(SettingsTest, ARefusedAutostartChangeBringsTheSwitchBackAndSaysWhy) {
    const std::string why = "the folder /home/u/.config/autostart cannot be written to";
    // Runs both directions: with no entry the switch is turned on and refused, with an entry it is
    // turned off and refused. The requested value is therefore !entry throughout, and the value to
    // come back to is entry.
    for (const bool entry : {false, true}) {
        SCOPED_TRACE(entry);
        // The default storage is replaced before defaults() is used and before make(), so the
        // seeded value lands in the new store and the state loads it from there.
        rt::setDefaultAppStorage(std::make_shared<rt::InMemoryPreferenceStore>());
        defaults()->set("launchAtLogin", PreferenceValue(entry));
        spies = std::make_shared<SettingsSpies>();
        // The entry starts in agreement with the stored setting, so the refused change is the sole
        // cause of any difference.
        spies->launchAtLoginEntry = entry;
        spies->launchAtLoginRefusal = why;
        // The wording follows what was attempted, not what is: an existing entry means the attempt
        // was to stop opening at login.
        const std::string sentence = (entry ? "Velto could not be stopped from opening at login: "
                                            : "Velto could not be set to open at login: ") +
                                     why + ".";
        auto& s = make();
        // The switch first moves to the requested value, before the outcome is known; the failure
        // received below moves it back.
        s.send(Feature::binding{Feature::Setting::launchAtLogin, !entry},
               [&](S& st) { st.settings.launchAtLogin = !entry; });
        // The failure keeps the value that was wanted along with the sentence, while the action
        // carries the actual entry beside it. With entry false the failure holds true and the
        // action's second value is false.
        const Feature::LaunchAtLoginFailure failure{!entry, sentence};
        s.receive(Feature::launchAtLoginFailed{failure, entry}, [&](S& st) {
            st.settings.launchAtLogin = entry;
            st.launchAtLoginFailure = failure;
        });
        finish();
        EXPECT_EQ(defaults()->object("launchAtLogin"), PreferenceValue(entry));
        // One call in the log means that putting the switch back does not itself ask for another
        // autostart change.
        EXPECT_EQ(spies->all(), SettingsCalls{call::setLaunchAtLogin{!entry}});
        EXPECT_EQ(spies->launchAtLoginEntry, entry);
    }
}

TEST_F(SettingsTest, TabsAndErrorsChangeOnlyTheirFields) {
    auto& s = make();
    s.send(Feature::errorOccurred{"first"}, [](S& st) { st.error = "first"; });
    s.send(Feature::selectTab{Feature::SettingsTab::modes},
           [](S& st) { st.selectedTab = Feature::SettingsTab::modes; });
    // A second error replaces the first without a dismissal in between, and the tab chosen
    // meanwhile stays as it is.
    s.send(Feature::errorOccurred{"second"}, [](S& st) { st.error = "second"; });
    s.send(Feature::dismissError{}, [](S& st) { st.error.reset(); });
    // Dismissing with no error present is allowed. A send without a closure declares that the
    // state does not change, and the same holds for the preload on the next line.
    s.send(Feature::dismissError{});
    s.send(Feature::preloadLocalModel{});
    finish();
}

// ---- appearing ----

namespace {
// Nothing stored: appearing stores the model in use as the selection.
void canonicalModelId(S& st) {
    st.settings.selectedModelId = "local/parakeet-tdt-0.6b-v2";
}

// Receives the fourteen sends of onAppear in their order, with the loading flags they set.
void receiveAppearSends(rt::TestStore<Feature>& s) {
    // Four of these actions raise a loading flag: models, vocabulary, custom modes and changelog.
    // The others are received without a closure, which declares that they leave the state alone
    // until their results arrive. The calls have to stay in the order in which the actions are
    // sent.
    s.receive(Feature::loadModels{}, [](S& st) { st.isLoadingModels = true; });
    s.receive(Feature::loadVocabulary{}, [](S& st) { st.isLoadingVocabulary = true; });
    s.receive(Feature::loadCustomModes{}, [](S& st) { st.isLoadingModes = true; });
    s.receive(Feature::observeAuthState{});
    s.receive(Feature::loadAudioDevices{});
    s.receive(Feature::observeAudioDevices{});
    s.receive(Feature::loadSyncState{});
    s.receive(Feature::observeSyncState{});
    s.receive(Feature::loadVocabSyncState{});
    s.receive(Feature::observeVocabSyncState{});
    s.receive(Feature::loadChangelog{}, [](S& st) { st.isLoadingChangelog = true; });
    s.receive(Feature::observeChangelog{});
    s.receive(Feature::checkModelDownloadStatus{});
    s.receive(Feature::observeDownloadState{});
}
}  // namespace

// Appearing stores whether the entry is there, whatever was stored; an agreeing setting is not
// written again.
TEST_F(SettingsTest, AppearingStoresWhetherTheAutostartEntryIsThere) {
    struct Row {
        // Empty means the key is absent, which the state reads as the default, false. That is a
        // different case from a stored false.
        std::optional<bool> stored;
        bool entry;
        // Whether appearing is expected to write the setting, which the notification counter below
        // measures.
        bool written;
    };
    // A write is expected when the setting as read differs from the entry. An absent key with an
    // entry present reads false against true and is written; an absent key with no entry reads
    // false against false, so nothing is stored.
    for (auto row : {Row{std::nullopt, true, true}, Row{true, false, true},
                     Row{false, true, true}, Row{true, true, false}, Row{std::nullopt, false, false}}) {
        SCOPED_TRACE(::testing::Message() << row.stored.has_value() << row.stored.value_or(false)
                                          << row.entry);
        rt::setDefaultAppStorage(std::make_shared<rt::InMemoryPreferenceStore>());
        if (row.stored) defaults()->set("launchAtLogin", PreferenceValue(*row.stored));
        // Counting starts after the row's value has been seeded, so the seed is not taken for a
        // write made by appearing. Comparing values alone would miss a needless write of an equal
        // value.
        int notifications = 0;
        auto subscription =
            defaults()->observe("launchAtLogin", [&](const std::string&) { ++notifications; });
        spies = std::make_shared<SettingsSpies>();
        spies->launchAtLoginEntry = row.entry;
        auto& s = make();
        // Appearing sends many actions that have nothing to do with the autostart entry; with
        // exhaustivity off they need not be received one by one.
        s.exhaustivity = rt::Exhaustivity::off;
        s.send(Feature::onAppear{}, canonicalModelId);
        s.settle();
        EXPECT_EQ(notifications, row.written ? 1 : 0);
        // With nothing stored and no entry, the key may remain absent, so there is no value to
        // compare in that row.
        if (row.written || row.stored)
            EXPECT_EQ(defaults()->object("launchAtLogin"), PreferenceValue(row.entry));
        finish();
        // Reading the entry never writes it.
        for (const auto& c : spies->all())
            EXPECT_FALSE(std::holds_alternative<call::setLaunchAtLogin>(c));
    }
}

// A refusal said with the switch goes when the settings appear again and the entry is as wanted,
// or nothing is in the way of making it so any more; it stays while the obstacle does.
TEST_F(SettingsTest, AppearingDropsTheLaunchAtLoginRefusalOnceItsCauseIsGone) {
    const std::string why = "the folder /home/u/.config/autostart cannot be written to";
    struct Row {
        const char* what;
        // What the refused request had asked for; the next field is how the autostart entry stands
        // now.
        bool wanted;
        bool entry;
        // What would still refuse a change; empty once nothing is in the way.
        std::optional<std::string> obstacle;
        bool stays;
    };
    // The refusal stays when two things hold together: the entry is not as wanted and the obstacle
    // is still there. In "on, the entry made by hand" the obstacle remains, but wanted and entry
    // are both true, so the refusal goes.
    for (const auto& row : {Row{"on, still refused", true, false, why, true},
                            Row{"off, still refused", false, true, why, true},
                            Row{"on, the folder mended", true, false, std::nullopt, false},
                            Row{"off, the folder mended", false, true, std::nullopt, false},
                            Row{"on, the entry made by hand", true, true, why, false},
                            Row{"off, the entry removed by hand", false, false, why, false}}) {
        SCOPED_TRACE(row.what);
        rt::setDefaultAppStorage(std::make_shared<rt::InMemoryPreferenceStore>());
        // The stored setting already agrees with the entry, so appearing has no correction of the
        // switch to make and the row tests the refusal alone.
        defaults()->set("launchAtLogin", PreferenceValue(row.entry));
        spies = std::make_shared<SettingsSpies>();
        spies->launchAtLoginEntry = row.entry;
        spies->launchAtLoginRefusal = row.obstacle;
        S initial;
        const Feature::LaunchAtLoginFailure failure{row.wanted, "Velto could not: " + why + "."};
        initial.launchAtLoginFailure = failure;
        // An unrelated message in the general error field has to survive in every row, whether or
        // not the autostart refusal is dropped.
        initial.error = "the last operation's";
        auto& s = make(initial);
        s.exhaustivity = rt::Exhaustivity::off;
        s.send(Feature::onAppear{}, canonicalModelId);
        s.settle();
        EXPECT_EQ(s.state().launchAtLoginFailure.has_value(), row.stays);
        if (row.stays) EXPECT_EQ(s.state().launchAtLoginFailure, failure);
        EXPECT_EQ(s.state().error, "the last operation's");
        finish();
    }
}

TEST_F(SettingsTest, AppearingStoresTheCanonicalModelIdOnlyWhenItDiffers) {
    struct Row {
        const char* stored;
        const char* expected;
        bool written;
    };
    // Three cases: surrounding spaces and the newline are trimmed, an empty id becomes the
    // on-device model's id, and an id already in canonical form causes no write.
    for (auto row : {Row{"  cloud/nova \n", "cloud/nova", true},
                     Row{"", "local/parakeet-tdt-0.6b-v2", true},
                     Row{"local/parakeet-tdt-0.6b-v2", "local/parakeet-tdt-0.6b-v2", false}}) {
        SCOPED_TRACE(row.stored);
        rt::setDefaultAppStorage(std::make_shared<rt::InMemoryPreferenceStore>());
        defaults()->set("selectedModelID", text(row.stored));
        // Subscribed after the seed, so the count covers what appearing writes and nothing
        // earlier.
        int notifications = 0;
        auto subscription =
            defaults()->observe("selectedModelID", [&](const std::string&) { ++notifications; });
        spies = std::make_shared<SettingsSpies>();
        auto& s = make();
        s.exhaustivity = rt::Exhaustivity::off;
        s.send(Feature::onAppear{}, [&](S& st) { st.settings.selectedModelId = row.expected; });
        s.settle();
        EXPECT_EQ(defaults()->object("selectedModelID"), text(row.expected));
        EXPECT_EQ(notifications, row.written ? 1 : 0);
        finish();
    }
}

TEST_F(SettingsTest, AppearingSendsTheFourteenLoadsAndObserversInOrderAndFillsTheState) {
    // The last catalogue entry is the model whose id is checked further down; using a single model
    // keeps the expected list at one.
    spies->localModels = {ParakeetModel::availableModels().back()};
    spies->entries = {core::VocabularyEntryData{.id = uuid(1), .input = "velto"}};
    spies->changelog = {{"Dec 2026", "Settings", "A settings window."}};
    spies->devices = {{7, "mic", "mic (Default)", true}};
    spies->selectedDevice = 7;
    auto& s = make();
    // Exhaustivity is still on here, so the actions that follow have to be received in full and in
    // order. It is turned off afterwards because the results of the loads may arrive in any order.
    s.send(Feature::onAppear{}, canonicalModelId);
    receiveAppearSends(s);
    // Every load ends with its result, whichever order they come in.
    s.exhaustivity = rt::Exhaustivity::off;
    s.settle();
    // Drops the results that were processed but not received one by one; the checks below look at
    // the state they produced.
    s.skipReceivedActions();
    const auto& st = s.state();
    EXPECT_FALSE(st.isLoadingModels || st.isLoadingVocabulary || st.isLoadingModes ||
                 st.isLoadingChangelog);
    ASSERT_EQ(st.localModels.size(), 1u);
    EXPECT_EQ(st.localModels[0].id, "local/parakeet-tdt-0.6b-v2");
    EXPECT_EQ(st.vocabularyEntries, spies->entries);
    EXPECT_EQ(st.changelogEntries, spies->changelog);
    EXPECT_EQ(st.audioDevices, spies->devices);
    EXPECT_EQ(st.selectedAudioDeviceId, 7u);
    // This value and the ready download state below are not set by the test, and finding them in
    // the state shows that the results reached it.
    EXPECT_EQ(st.syncState, HistorySyncState::success(3));
    EXPECT_TRUE(st.downloadState.is<ModelDownloadStateData::ready>());
    // Each feed list grows when an observation opens its stream, so a size of one means that a
    // single appearance subscribed once.
    EXPECT_EQ(spies->authFeeds.size(), 1u);
    EXPECT_EQ(spies->changelogFeeds.size(), 1u);
    EXPECT_EQ(spies->changelogLoadingFeeds.size(), 1u);
    finish();
}

TEST_F(SettingsTest, AppearingTwiceLeavesOneRunningInstanceOfEachObserver) {
    auto& s = make();
    s.exhaustivity = rt::Exhaustivity::off;
    s.send(Feature::onAppear{}, canonicalModelId);
    s.settle();
    // No closure this time: the first appearance has already stored the model id, so there is no
    // selection left to change.
    s.send(Feature::onAppear{});
    s.settle();
    s.skipReceivedActions();
    // Two feeds each prove that the second appearance really opened new streams; otherwise the
    // silence of the first ones would prove nothing. The assertion also guards the indexing below.
    ASSERT_EQ(spies->syncFeeds.size(), 2u);
    ASSERT_EQ(spies->downloadFeeds.size(), 2u);
    // The first instances were cancelled: what their streams yield now is dropped.
    spies->syncFeeds[0].yield(HistorySyncState::error("late"));
    spies->downloadFeeds[0].yield(ModelDownloadStateData{ModelDownloadStateData::idle{}});
    spies->syncFeeds[1].yield(HistorySyncState::syncing(0.5));
    // Turned back on before the yielded values are received, so that a "late" error coming through
    // from the cancelled stream would be reported as an unexpected action.
    s.exhaustivity = rt::Exhaustivity::on;
    s.receive(Feature::syncStateChanged{HistorySyncState::syncing(0.5)},
              [](S& st) { st.syncState = HistorySyncState::syncing(0.5); });
    s.settle();
    // The cancelled download stream yielded idle; a state that is still ready shows that the value
    // was dropped.
    EXPECT_TRUE(s.state().downloadState.is<ModelDownloadStateData::ready>());
    finish();
}

// ---- models ----

TEST_F(SettingsTest, LoadingModelsMapsTheOnDeviceCatalogueInItsOwnLanguageOrder) {
    spies->localModels = ParakeetModel::availableModels();
    spies->cloudModels = {client::Components::Schemas::ModelInfo{}};
    spies->cloudModels[0].id = "nova";
    auto& s = make();
    s.send(Feature::loadModels{}, [](S& st) { st.isLoadingModels = true; });
    // Matched by type alone, because the action's payload holds models that the feature maps
    // itself and the test would otherwise have to rebuild.
    s.receive<Feature::modelsLoaded>([&](S& st) {
        st.isLoadingModels = false;
        // Copying this field from the store's own state takes it out of the comparison here. Its
        // contents are checked piece by piece after finish() instead.
        st.localModels = s.state().localModels;
        st.cloudModels = spies->cloudModels;
    });
    finish();
    const auto& local = s.state().localModels;
    // The assertion comes before the indexing below, as a failed one ends the test and keeps
    // local[0] and local[1] within bounds.
    ASSERT_EQ(local.size(), 2u);
    EXPECT_EQ(local[0].id, "local/parakeet-tdt-1.1b-v3");
    EXPECT_EQ(local[0].runtime, "local");
    EXPECT_TRUE(local[0].isMultilingual);
    EXPECT_FALSE(local[0].supportsStreaming);
    // The catalogue's order, not sorted by code ("ar" would come first).
    ASSERT_EQ(local[0].languages.size(), 24u);
    EXPECT_EQ(std::vector<std::string>(local[0].languages.begin(), local[0].languages.begin() + 4),
              (std::vector<std::string>{"en", "es", "fr", "de"}));
    EXPECT_EQ(local[0].languages.back(), "no");
    EXPECT_EQ(local[1].languages, std::vector<std::string>{"en"});
    EXPECT_FALSE(local[1].isMultilingual);
    EXPECT_TRUE(local[1].supportsStreaming);
    EXPECT_EQ(local[1].speed, 0);
    EXPECT_TRUE(local[1].parameters.empty());
    // The log is compared as a sequence, so the fetch has to come before either list is read.
    EXPECT_EQ(spies->all(), (SettingsCalls{call::fetchModels{false},
                                                      call::getLocalModels{},
                                                      call::getAllCloudModels{}}));
}

TEST_F(SettingsTest, SelectingAModelStoresItsCanonicalIdAndDownloadsOnlyOnDeviceModels) {
    struct Row {
        const char* id;
        const char* stored;
        bool downloads;
    };
    // An empty id selects the on-device model and starts its download, a padded cloud id is
    // trimmed and downloads nothing, and another on-device id is stored as given and downloaded.
    for (auto row : {Row{"", "local/parakeet-tdt-0.6b-v2", true},
                     Row{"  cloud/nova  ", "cloud/nova", false},
                     Row{"local/parakeet-tdt-1.1b-v3", "local/parakeet-tdt-1.1b-v3", true}}) {
        SCOPED_TRACE(row.id);
        // The spies are renewed so that each row starts with an empty call log. Storage is carried
        // over, but consecutive rows end on different ids, so each selection is still a real
        // change.
        spies = std::make_shared<SettingsSpies>();
        auto& s = make();
        s.send(Feature::selectModel{row.id},
               [&](S& st) { st.settings.selectedModelId = row.stored; });
        if (row.downloads) s.receive(Feature::startModelDownload{});
        finish();
        EXPECT_EQ(defaults()->object("selectedModelID"), text(row.stored));
        EXPECT_EQ(spies->all(), row.downloads ? SettingsCalls{call::startDownload{}}
                                              : SettingsCalls{});
    }
}

TEST_F(SettingsTest, DownloadStatusAndItsFailureReachOnlyTheDownloadState) {
    // The failure is reported as a status rather than thrown, so it belongs in the download state;
    // the check further down confirms that the general error field stays empty.
    spies->downloadState = ModelDownloadStateData{ModelDownloadStateData::failed{"disk full"}};
    auto& s = make();
    s.send(Feature::checkModelDownloadStatus{});
    s.receive(Feature::downloadStateChanged{spies->downloadState},
              [&](S& st) { st.downloadState = spies->downloadState; });
    // Retrying declares no state change of its own, though the client call appears in the log.
    s.send(Feature::retryModelDownload{});
    s.settle();
    finish();
    EXPECT_FALSE(s.state().error.has_value());
    EXPECT_EQ(spies->all(), (SettingsCalls{call::checkModelStatus{},
                                                      call::getDownloadState{},
                                                      call::retryDownload{}}));
}

// ---- account ----

TEST_F(SettingsTest, SignInOutcomesClearTheLoadingFlagAndShowOnlyRealFailures) {
    struct Row {
        const char* name;
        Feature::Action action;
        // What the client's sign-in throws; empty means that it succeeds.
        std::optional<std::exception_ptr> error;
        std::optional<std::string> shown;  // absent: completed
        SettingsCall call;
    };
    // A cancelled sign-in counts as completed and shows no message, since the user closed it. A
    // general error is shown with its own text, and an AuthError with its description().
    const std::vector<Row> rows = {
        {"google", Feature::signInWithGoogle{}, std::nullopt, std::nullopt,
         call::signInWithGoogle{}},
        {"github closed", Feature::signInWithGitHub{},
         std::make_exception_ptr(rt::CancellationError()), std::nullopt, call::signInWithGitHub{}},
        {"google failed", Feature::signInWithGoogle{},
         std::make_exception_ptr(rt::GenericError("The server could not be reached.")),
         "The server could not be reached.", call::signInWithGoogle{}},
        {"apple failed", Feature::signInWithApple{},
         std::make_exception_ptr(AuthError(AuthError::Kind::invalidCredentials)),
         AuthError(AuthError::Kind::invalidCredentials).description(), call::signInWithApple{}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        spies = std::make_shared<SettingsSpies>();
        spies->signInError = row.error;
        S initial;
        // Seeded so that the outcomes can be told apart: the message stays while the sign-in runs,
        // is cleared by completion and is replaced by a real failure.
        initial.error = "an earlier message";
        auto& s = make(initial);
        s.send(row.action, [](S& st) { st.isAuthLoading = true; });
        if (row.shown) {
            s.receive(Feature::signInFailed{*row.shown}, [&](S& st) {
                st.isAuthLoading = false;
                st.error = row.shown;
            });
        } else {
            s.receive(Feature::signInCompleted{}, [](S& st) {
                st.isAuthLoading = false;
                st.error.reset();
            });
        }
        finish();
        EXPECT_EQ(spies->all(), SettingsCalls{row.call});
    }
}

// A sign-in left in the browser holds nothing: Cancel gives it up at once, and a new sign-in
// takes its place, the earlier one's wait cancelled and never ending the newer one.
TEST_F(SettingsTest, ASignInLeftInTheBrowserIsGivenUpOrReplaced) {
    spies->signInLeftInBrowser = true;
    auto& s = make();
    s.send(Feature::signInWithGoogle{}, [](S& st) { st.isAuthLoading = true; });
    s.settle();
    // The loading flag drops with the cancel action itself, without waiting for anything to come
    // back from the browser.
    s.send(Feature::cancelSignIn{}, [](S& st) { st.isAuthLoading = false; });
    s.send(Feature::signInWithGoogle{}, [](S& st) { st.isAuthLoading = true; });
    s.settle();
    // Sent while the Google sign-in is still waiting. The flag is already up, so no change is
    // declared.
    s.send(Feature::signInWithGitHub{});
    s.settle();
    // Only the newest wait is left; when it ends, it alone reports.
    s.advance(rt::seconds(600));
    s.receive(Feature::signInCompleted{}, [](S& st) { st.isAuthLoading = false; });
    finish();
    // Giving up or replacing a sign-in ends its wait but does not undo the call, so all three
    // starts are in the log.
    EXPECT_EQ(spies->all(), (SettingsCalls{call::signInWithGoogle{}, call::signInWithGoogle{},
                                                      call::signInWithGitHub{}}));
}

TEST_F(SettingsTest, TheAccountFieldsMirrorTheObservedStateAndSignOutWaitsForIt) {
    auto& s = make();
    s.send(Feature::observeAuthState{});
    AuthState in;
    in.isAuthenticated = true;
    in.isLoading = true;
    in.userName = "Ada";
    in.userEmail = "ada@example.com";
    in.primaryProvider = "github";
    // The observation has to be running before its feed exists; at(0) would throw if it were
    // reached too early.
    s.settle();
    spies->authFeeds.at(0).yield(in);
    s.receive(Feature::authStateChanged{in}, [](S& st) {
        st.isAuthenticated = true;
        st.userName = "Ada";
        st.userEmail = "ada@example.com";
        st.primaryProvider = "github";
        st.isAuthLoading = true;
    });
    // Signing out declares no change here. The account fields are cleared when the observed state
    // says so, in the step after the feed yields an empty AuthState.
    s.send(Feature::signOut{});
    s.settle();
    spies->authFeeds.at(0).yield(AuthState{});
    s.receive(Feature::authStateChanged{AuthState{}}, [](S& st) {
        st.isAuthenticated = false;
        st.userName.reset();
        st.userEmail.reset();
        st.primaryProvider.reset();
        st.isAuthLoading = false;
    });
    s.send(Feature::openDashboard{});
    s.settle();
    finish();
    EXPECT_EQ(spies->all(), (SettingsCalls{
                                call::observeAuthState{}, call::signOut{},
                                call::openURL{"https://velto.app/dashboard"}}));
}

// ---- stored settings as state ----

// A setting is part of the state: a reduction that only writes one changes the state, so a test
// store reports a write the test did not declare, or declared wrongly, and the expectation's
// closure writes nothing stored.
TEST_F(SettingsTest, ATestStoreReportsAnUndeclaredOrWrongSettingsWrite) {
    auto& s = make();
    std::vector<std::string> issues;
    {
        // Diverts the store's reports into the list while this block runs, so the two expected
        // mismatches do not fail the test. It ends before finish(), whose own complaints should
        // still count.
        rt::ScopedIssueReporter capture(
            [&](const std::string& m, const auto&) { issues.push_back(m); });
        // The undeclared case: autoPaste changes but no closure says so. The next send is the
        // wrong case, where keepWindowOpen changes but the closure names copyToClipboard.
        s.send(Feature::binding{Feature::Setting::autoPaste, false});
        s.send(Feature::binding{Feature::Setting::keepWindowOpen, true},
               [](S& st) { st.settings.copyToClipboard = false; });
    }
    ASSERT_EQ(issues.size(), 2u);
    for (const auto& issue : issues)
        EXPECT_NE(issue.find("State change does not match"), std::string::npos) << issue;
    finish();
    // A reported mismatch concerns the expectation alone; the reducer's real changes are still
    // stored.
    EXPECT_EQ(defaults()->object("autoPaste"), PreferenceValue(false));
    EXPECT_EQ(defaults()->object("keepWindowOpen"), PreferenceValue(true));
    EXPECT_FALSE(defaults()->contains("copyToClipboard"));
}

// On the running store: a binding tells the observers of the new setting; a change made
// elsewhere reaches them once the observation of the stored settings runs, and a change of a
// key the feature does not read tells them nothing.
TEST_F(SettingsTest, TheStoresObserversHearOfEveryChangeOfASetting) {
    // Queued work runs when the test asks for it, which lets the checks below separate what a send
    // does at once from what arrives later.
    rt::ManualMainExecutor executor;
    rt::ScopedMainExecutor scoped(executor);
    rt::Store<Feature> store(
        Feature::State{},
        [this](rt::DependencyValues& d) {
            spies->install(d, spies);
            // Set after the spies are installed, so that the settings really go through the
            // default storage, where this test makes its outside changes.
            d.set<SettingsClient>(SettingsClient::over(defaults()));
        },
        &executor);
    std::vector<Feature::Settings> seen;
    auto observation = store.observe([&](const S& st) { seen.push_back(st.settings); });
    store.send(Feature::observeSettings{});
    executor.settle();
    EXPECT_TRUE(seen.empty());  // loaded when the state was made: nothing new

    store.send(Feature::binding{Feature::Setting::autoPaste, false});
    // Checked before the executor runs: the observer hears of a binding during send() itself, not
    // after the write to storage.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen.back().autoPaste);
    executor.settle();
    EXPECT_EQ(defaults()->object("autoPaste"), PreferenceValue(false));
    EXPECT_EQ(seen.size(), 1u);  // the write coming back changes nothing

    defaults()->set("selectedLanguage", text("de"));
    // A change made directly in storage arrives through the observation, so the executor is run
    // until the second notification has come.
    executor.runUntil([&] { return seen.size() == 2; });
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen.back().selectedLanguage, "de");
    // The outside change arrives as a full set of settings, and the earlier binding has to be
    // still in it.
    EXPECT_FALSE(seen.back().autoPaste);
    defaults()->set("someoneElsesKey", text("x"));
    executor.settle();
    EXPECT_EQ(seen.size(), 2u);
    // The settings observation does not end by itself. It is cancelled and the executor drained
    // before the store and the executor go out of scope.
    store.cancelEffects();
    executor.settle();
}

// The walk-through stores the model chosen there: the download state shown is then the chosen
// model's, not the failure of the one chosen before (whose Retry would clear the new one's files).
// Other settings changed elsewhere leave the download state alone.
TEST_F(SettingsTest, AModelChosenElsewhereHasItsDownloadStateJudgedAgain) {
    rt::ManualMainExecutor executor;
    rt::ScopedMainExecutor scoped(executor);
    Feature::State initial;
    // Starts with the failure of the previously chosen model, the value that has to be replaced.
    initial.downloadState = ModelDownloadStateData{ModelDownloadStateData::failed{"disk full"}};
    rt::Store<Feature> store(
        initial,
        [this](rt::DependencyValues& d) {
            spies->install(d, spies);
            d.set<SettingsClient>(SettingsClient::over(defaults()));
        },
        &executor);
    store.send(Feature::observeSettings{});
    executor.settle();
    // Set after the observation has started, so the state keeps showing the old failure until
    // something makes the feature ask again.
    spies->downloadState = ModelDownloadStateData{ModelDownloadStateData::ready{}};

    defaults()->set("selectedLanguage", text("de"));
    // Waiting for the language to arrive proves that the change was noticed; the settle after it
    // gives any unwanted download check time to show up in the log.
    executor.runUntil([&] { return store.state().settings.selectedLanguage == "de"; });
    executor.settle();
    EXPECT_TRUE(spies->all().empty());

    defaults()->set("selectedModelID", text("local/parakeet-tdt-1.1b-v3"));
    // The condition can become true only if the model change leads to a new status request, as the
    // state still holds the failure at this point.
    executor.runUntil([&] { return store.state().downloadState.is<ModelDownloadStateData::ready>(); });
    EXPECT_EQ(store.state().downloadState, spies->downloadState);
    EXPECT_EQ(spies->all(), (SettingsCalls{call::checkModelStatus{}, call::getDownloadState{}}));
    store.cancelEffects();
    executor.settle();
}

// A choice the settings file cannot store (a full disk) holds for the run: the page shows it and
// every reader of the settings, the dictation's among them, gets it until the process ends.
TEST_F(SettingsTest, ChoicesTheSettingsFileCannotStoreHoldForTheRun) {
    struct Row {
        const char* key;
        Feature::Action action;
        std::function<void(S&)> change;
        const char* inForce;
    };
    // Covers both ways a choice is made, the model selection action and plain bindings, with each
    // key written by its own action.
    const Row rows[] = {
        {"selectedModelID", Feature::selectModel{"cloud/nova"},
         [](S& s) { s.settings.selectedModelId = "cloud/nova"; }, "cloud/nova"},
        {"selectedMode", Feature::binding{Feature::Setting::selectedMode, std::string("email")},
         [](S& s) { s.settings.selectedMode = "email"; }, "email"},
        {"shortcutModeRaw",
         Feature::binding{Feature::Setting::shortcutModeRaw, std::string("pushToTalk")},
         [](S& s) { s.settings.shortcutModeRaw = "pushToTalk"; }, "pushToTalk"},
        {"translateTo", Feature::binding{Feature::Setting::translateTo, std::string("fr")},
         [](S& s) { s.settings.translateTo = "fr"; }, "fr"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.key);
        // Each row gets its own disk, so a value held for an earlier key cannot help a later one.
        SettingsOnASmallDisk disk;
        // Where the small disk cannot be set up the test is skipped with the reason; GTEST_SKIP
        // also leaves the function, so the remaining rows are not tried.
        if (!disk.mounted()) GTEST_SKIP() << disk.reason();
        // Filled before the store exists, so the choice made below meets a disk without room for
        // it.
        disk.fill();
        {
            Store st(Feature::State{}, [&](rt::DependencyValues& d) {
                spies->install(d, spies);
                d.set<SettingsClient>(SettingsClient::over(disk.settings));
            });
            st.exhaustivity = rt::Exhaustivity::off;
            st.send(row.action, row.change);
            // Ends the spies' open streams first, so that finish() does not find them still
            // running.
            spies->finishStreams();
            st.finish();
        }
        // Read after the store is gone, so the value cannot come from its state. The fallback is
        // an empty string, unlike any expected value, so a choice that was lost would show. The
        // next check reads the same key through a new settings client, as another reader would.
        EXPECT_EQ(rt::AppStorage<std::string>(row.key, "", disk.settings).get(), row.inForce);
        EXPECT_EQ(SettingsClient::over(disk.settings).object(row.key),
                  PreferenceValue(std::string(row.inForce)));
        EXPECT_TRUE(disk.emptiedAndWhole());
    }
}
