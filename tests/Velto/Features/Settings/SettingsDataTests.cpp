/*
 * Checks how the settings feature turns vocabulary, custom mode, sync, device, history and
 * preference commands into client calls, follow-up actions and state. Each test prepares the spies
 * or the stored preferences, makes a store from them, sends an action with the state change
 * expected at once, and receives the actions that effects send back. It then finishes the store
 * and compares the complete call log or the stored preferences. Table tests put in fresh spies
 * before making each row's store, so one row's calls never count towards the next.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/PreferenceStore.h"
#include "tests/Velto/Features/Settings/SettingsSpies.h"

using namespace velto;
using namespace velto::testing;
using Feature = SettingsFeature;
using S = Feature::State;
using rt::PreferenceValue;

namespace {
// The same number gives the same id, so a test can build two entries that share one, or name an
// entry's id in a command. Fields other than the id and the input keep their defaults.
core::VocabularyEntryData entry(int n, std::string input) {
    return {.id = SettingsTest::uuid(n), .input = std::move(input)};
}
}  // namespace

// ---- vocabulary and custom modes ----

// Each vocabulary command with the client's answer, and the one action that follows (none when
// absent). Refusals and unsaved changes reach the user with their own text.
TEST_F(SettingsTest, VocabularyCommandsReportWhatTheClientDidAndEveryRefusal) {
    // The id of entry 1, which is in both the initial and the reloaded list, so the update and
    // delete rows aim at an entry the state really holds.
    const auto id = uuid(1);
    // What the spy hands out on a fetch. The initial state holds three entries, two of them under
    // id 1, so a reload that takes effect shortens the list from three to two.
    const std::vector<core::VocabularyEntryData> reloaded = {entry(1, "alpha"), entry(2, "beta")};
    // arrange adjusts spies that already hold the usual entries. calls is the full log in order,
    // so a missing, extra or misplaced client call fails the row.
    struct Row {
        const char* name;
        std::function<void(SettingsSpies&)> arrange;
        Feature::Action command;
        std::optional<Feature::Action> result;
        SettingsCalls calls;
    };
    // Deleting asks for the entry again afterwards: if it is still there, the save failed, which
    // reads differently from an entry that was not found. Failed updates and imports skip the
    // reload. A cancelled save panel produces the same calls as a finished export and no error,
    // while a failed encoding never gets as far as saveFile.
    const std::vector<Row> rows = {
        {"add", [&](SettingsSpies& sp) { sp.added = entry(3, "gamma"); },
         Feature::addVocabularyEntry{"gamma", std::nullopt},
         Feature::vocabularyEntryAdded{entry(3, "gamma")}, {call::addEntry{"gamma"}}},
        {"add refused", [](SettingsSpies&) {}, Feature::addVocabularyEntry{"alpha", "A"},
         Feature::errorOccurred{"Could not add the entry: it is empty, already in the vocabulary, "
                                "or could not be saved."},
         {call::addEntry{"alpha"}}},
        {"update", [](SettingsSpies&) {}, Feature::updateVocabularyEntry{id, {}, {}, false},
         Feature::vocabularyLoaded{reloaded}, {call::updateEntry{}, call::fetchEntries{}}},
        {"update of a missing entry", [](SettingsSpies& sp) { sp.updateFound = false; },
         Feature::updateVocabularyEntry{id, "x", {}, {}},
         Feature::errorOccurred{"Could not update the entry: it could not be found or saved."},
         {call::updateEntry{}}},
        {"delete", [](SettingsSpies&) {}, Feature::deleteVocabularyEntry{id},
         Feature::vocabularyEntryDeleted{id}, {call::deleteEntry{}, call::fetchEntry{}}},
        {"delete of a missing entry", [](SettingsSpies& sp) { sp.deleteFound = false; },
         Feature::deleteVocabularyEntry{id},
         Feature::errorOccurred{"Could not delete the entry: it could not be found."},
         {call::deleteEntry{}}},
        {"delete whose save failed", [](SettingsSpies& sp) { sp.entryStaysAfterDelete = true; },
         Feature::deleteVocabularyEntry{id},
         Feature::errorOccurred{"Could not delete the entry: the change could not be saved."},
         {call::deleteEntry{}, call::fetchEntry{}}},
        {"import", [](SettingsSpies& sp) { sp.imported = 2; }, Feature::importVocabulary{"[..]"},
         Feature::vocabularyLoaded{reloaded},
         {call::importEntries{"[..]"}, call::fetchEntries{}}},
        {"import that saved nothing", [](SettingsSpies&) {}, Feature::importVocabulary{"[..]"},
         Feature::errorOccurred{"Import failed: the file held no entries that could be saved."},
         {call::importEntries{"[..]"}}},
        {"export", [](SettingsSpies&) {}, Feature::exportVocabulary{}, std::nullopt,
         {call::exportEntries{}, call::saveFile{"vocabulary.json", "public.json"}}},
        {"export cancelled", [](SettingsSpies& sp) { sp.savedTo.reset(); },
         Feature::exportVocabulary{}, std::nullopt,
         {call::exportEntries{}, call::saveFile{"vocabulary.json", "public.json"}}},
        {"export write error", [](SettingsSpies& sp) { sp.saveError = "Read-only file system"; },
         Feature::exportVocabulary{}, Feature::errorOccurred{"Export failed: Read-only file system"},
         {call::exportEntries{}, call::saveFile{"vocabulary.json", "public.json"}}},
        {"export that could not be encoded", [](SettingsSpies& sp) { sp.exported.reset(); },
         Feature::exportVocabulary{},
         Feature::errorOccurred{"Export failed: the vocabulary could not be written."},
         {call::exportEntries{}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Replaced before make and filled before arrange runs, so a row can override the usual
        // entries and the comparison below sees this row's calls alone.
        spies = std::make_shared<SettingsSpies>();
        spies->entries = reloaded;
        row.arrange(*spies);
        S initial;
        // Id 1 appears twice on purpose: a deletion by id has to take both entries out, leaving
        // only "beta".
        initial.vocabularyEntries = {entry(1, "alpha"), entry(1, "alpha again"), entry(2, "beta")};
        auto& s = make(initial);
        s.send(row.command);
        if (row.result) {
            // The expected state comes from running the reducer on the same action, so a row
            // checks which action arrives, not what it does to the list. The next test spells
            // those changes out.
            s.receive(*row.result, [&](S& st) { Feature().reduce(st, *row.result); });
        }
        // Rows without a result have no receive to wait on, so this is what gives an export's
        // effect time to make its calls before the log is compared.
        s.settle();
        finish();
        EXPECT_EQ(spies->all(), row.calls);
    }
}

// Sends the result actions directly, without the commands that normally cause them, so the list
// changes are checked apart from any client.
TEST_F(SettingsTest, VocabularyResultsPatchTheListByIdAndReloadsReplaceIt) {
    S initial;
    initial.vocabularyEntries = {entry(1, "b"), entry(2, "c"), entry(1, "b2")};
    auto& s = make(initial);
    // An add that brings no entry leaves the list alone. The next one appends "a" at the end
    // although it would sort first, so the order is that of arrival.
    s.send(Feature::vocabularyEntryAdded{std::nullopt});
    s.send(Feature::vocabularyEntryAdded{entry(3, "a")},
           [](S& st) { st.vocabularyEntries.push_back(entry(3, "a")); });
    // An id that isn't in the list changes nothing. Deleting id 1 then turns b, c, b2, a into c,
    // a, since both entries with that id go.
    s.send(Feature::vocabularyEntryDeleted{uuid(9)});
    s.send(Feature::vocabularyEntryDeleted{uuid(1)},
           [](S& st) { st.vocabularyEntries = {entry(2, "c"), entry(3, "a")}; });
    s.send(Feature::loadVocabulary{}, [](S& st) { st.isLoadingVocabulary = true; });
    // The spies hold no entries here, so the reload brings an empty list. It replaces the two
    // remaining entries instead of being merged with them, and it ends the loading state.
    s.receive(Feature::vocabularyLoaded{}, [](S& st) {
        st.isLoadingVocabulary = false;
        st.vocabularyEntries.clear();
    });
    finish();
}

TEST_F(SettingsTest, CustomModeCommandsShowTheStoresErrorsAndUnsavedDeletions) {
    // The one mode in each row's initial state has this id, so updates and deletions name a mode
    // that the page shows.
    const auto id = uuid(4);
    core::CreateModeParams params{.name = "Email", .prompt = "Be brief."};
    // result is a function, so each row's expected action is built when the row runs.
    struct Row {
        const char* name;
        std::function<void(SettingsSpies&)> arrange;
        Feature::Action command;
        std::function<Feature::Action()> result;
        SettingsCalls calls;
    };
    // Written out as a literal because the rows take their expected text from description() itself
    // and would follow any change in wording. Only the comparison at the end of the test pins this
    // sentence.
    const std::string limit = "You've reached the maximum of 10 custom modes.";
    // A successful update fetches the modes again; a refused create or update stops at the first
    // call. As with vocabulary, a deletion looks the mode up afterwards to find out whether it was
    // really saved.
    const std::vector<Row> rows = {
        {"update", [](SettingsSpies&) {}, Feature::updateCustomMode{id, {.name = "Mail"}},
         [] { return Feature::Action(Feature::customModesLoaded{}); },
         {call::updateMode{}, call::fetchModes{}}},
        {"eleventh mode",
         [](SettingsSpies& sp) { sp.modeError = CustomModeError::Kind::limitReached; },
         Feature::createCustomMode{params},
         [] {
             return Feature::Action(Feature::customModeError{
                 CustomModeError(CustomModeError::Kind::limitReached).description()});
         },
         {call::createMode{"Email"}}},
        {"update of a deleted mode",
         [](SettingsSpies& sp) { sp.modeError = CustomModeError::Kind::notFound; },
         Feature::updateCustomMode{id, {}},
         [] {
             return Feature::Action(Feature::customModeError{
                 CustomModeError(CustomModeError::Kind::notFound).description()});
         },
         {call::updateMode{}}},
        {"delete", [](SettingsSpies&) {}, Feature::deleteCustomMode{id},
         [&] { return Feature::Action(Feature::customModeDeleted{id}); },
         {call::deleteMode{}, call::fetchMode{}}},
        {"delete whose save failed", [](SettingsSpies& sp) { sp.modeStaysAfterDelete = true; },
         Feature::deleteCustomMode{id},
         [] {
             // Nothing was thrown in this case, so there is no CustomModeError to take a text
             // from. The feature supplies its own message when the mode is still found after the
             // delete.
             return Feature::Action(Feature::customModeError{
                 "Could not delete the mode: the change could not be saved."});
         },
         {call::deleteMode{}, call::fetchMode{}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        spies = std::make_shared<SettingsSpies>();
        row.arrange(*spies);
        S initial;
        initial.customModes = {core::CustomModeData{.id = id, .name = "Email"}};
        auto& s = make(initial);
        s.send(row.command);
        // Built once so that the action awaited and the action reduced into the expected state are
        // the same value.
        const auto result = row.result();
        s.receive(result, [&](S& st) { Feature().reduce(st, result); });
        finish();
        EXPECT_EQ(spies->all(), row.calls);
    }
    // The limit's text is the store's own.
    EXPECT_EQ(CustomModeError(CustomModeError::Kind::limitReached).description(),
              limit);
}

// "Zed" comes first in the initial state, so a list sorted by name would put "Alpha" before it.
// Finding "Alpha" at index 1 shows that the new mode was appended.
TEST_F(SettingsTest, ACreatedModeIsAppendedAtTheEnd) {
    S initial;
    initial.customModes = {core::CustomModeData{.id = uuid(1), .name = "Zed"}};
    auto& s = make(initial);
    s.send(Feature::createCustomMode{{.name = "Alpha", .prompt = "p"}});
    // Received by type, because the test doesn't know the complete created mode beforehand. The
    // expected list is copied from the store's own state, so this step proves nothing about its
    // contents; the checks after finish do that.
    s.receive<Feature::customModeCreated>([&](S& st) { st.customModes = s.state().customModes; });
    finish();
    // Fatal on failure, since the next line reads index 1 and would run past the end of a shorter
    // list.
    ASSERT_EQ(s.state().customModes.size(), 2u);
    EXPECT_EQ(s.state().customModes[1].name, "Alpha");
}

// ---- status observers and loads ----

TEST_F(SettingsTest, LoadsReportTheClientsValuesTogether) {
    // Device 2 is selected although device 1 is the default, so the loaded selection can't be
    // mistaken for the default device. No history sync state is set in this test, so the
    // success(3) expected below is the spies' starting value.
    spies->devices = {{1, "a", "a (Default)", true}, {2, "b", "b", false}};
    spies->selectedDevice = 2;
    spies->lastSyncDate = rt::Date::fromTimeIntervalSince1970(1'700'000'000);
    spies->pendingCount = 4;
    spies->vocabSyncState = ModesSyncState::success(2);
    auto& s = make();
    s.send(Feature::refreshAudioDevices{});
    // The list and the selection come in one action, so the page never shows a new list with an
    // old selection.
    s.receive(Feature::audioDevicesLoaded{spies->devices, 2}, [&](S& st) {
        st.audioDevices = spies->devices;
        st.selectedAudioDeviceId = 2;
    });
    s.send(Feature::loadSyncState{});
    // State, date and pending count are read by three calls but delivered in one action, so they
    // change together. The vocabulary's version below has no count.
    s.receive(Feature::syncStateLoaded{HistorySyncState::success(3), spies->lastSyncDate, 4},
              [&](S& st) {
                  st.syncState = HistorySyncState::success(3);
                  st.lastSyncDate = spies->lastSyncDate;
                  st.pendingCount = 4;
              });
    s.send(Feature::loadVocabSyncState{});
    s.receive(Feature::vocabSyncStateLoaded{ModesSyncState::success(2), spies->lastSyncDate},
              [&](S& st) {
                  st.vocabSyncState = ModesSyncState::success(2);
                  st.vocabLastSyncDate = spies->lastSyncDate;
              });
    // The loading flag goes up with the command itself and down with the result, even when the
    // changelog that comes back is empty.
    s.send(Feature::loadChangelog{}, [](S& st) { st.isLoadingChangelog = true; });
    s.receive(Feature::changelogLoaded{}, [](S& st) { st.isLoadingChangelog = false; });
    // One at a time: the two syncs run as separate effects, and their calls would otherwise
    // arrive in either order.
    s.send(Feature::triggerSync{});
    s.settle();
    s.send(Feature::triggerVocabSync{});
    s.settle();
    finish();
    // The order within each load matters: devices are refreshed before they are listed, and the
    // changelog is fetched before its entries are read. The other way round, a load would report
    // what was known before it.
    EXPECT_EQ(spies->all(),
              (SettingsCalls{
                  call::refreshDevices{}, call::getInputDevices{},
                  call::getSelectedDeviceId{}, call::historySyncState{},
                  call::historyLastSyncDate{}, call::historyPendingCount{},
                  call::vocabSyncState{}, call::vocabLastSyncDate{},
                  call::fetchChangelog{}, call::changelogEntries{}, call::historySyncNow{},
                  call::vocabSyncNow{}}));
}

TEST_F(SettingsTest, ASelectedDeviceShowsAtOnceAndARefusedOneGivesWayToTheManagersChoice) {
    spies->devices = {{1, "a", "a (Default)", true}};
    spies->selectedDevice = 1;
    auto& s = make();
    // The choice is written to the state by the action itself, without waiting for the device
    // manager. When the manager accepts it, no further action follows.
    s.send(Feature::selectAudioDevice{1}, [](S& st) { st.selectedAudioDeviceId = 1; });
    s.settle();
    spies->deviceManagerRefuses = true;
    // Device 99 is shown for a moment, then the refusal leads to a reload. The manager still has
    // device 1 selected, so the selection goes from 99 back to 1.
    s.send(Feature::selectAudioDevice{99}, [](S& st) { st.selectedAudioDeviceId = 99; });
    s.receive(Feature::audioDevicesLoaded{spies->devices, 1}, [&](S& st) {
        st.audioDevices = spies->devices;
        st.selectedAudioDeviceId = 1;
    });
    finish();
}

// Covers the whole life of an observer: values passing through, the end of one stream, and a
// restart while others are running.
TEST_F(SettingsTest, ObserversTurnEveryElementIntoAnActionUntilTheirStreamEnds) {
    auto& s = make();
    s.send(Feature::observeChangelog{});
    s.send(Feature::observeAudioDevices{});
    // The effects open their streams when they run, and each adds a feed to the spies. Without
    // this settle the feed vectors could still be empty and at(0) would throw. The changelog
    // observer opens two feeds, one for entries and one for loading; the device observer opens
    // one.
    s.settle();
    const std::vector<ChangelogEntryData> notes = {{"Dec 2026", "One", "First."}};
    spies->changelogFeeds.at(0).yield(notes);
    s.receive(Feature::changelogEntriesChanged{notes},
              [&](S& st) { st.changelogEntries = notes; });
    // Entries and loading state travel in separate streams, so one can change without the other.
    spies->changelogLoadingFeeds.at(0).yield(true);
    s.receive(Feature::changelogLoadingChanged{true},
              [](S& st) { st.isLoadingChangelog = true; });
    // A device list that lost the selection leaves the selection alone.
    spies->deviceFeeds.at(0).yield({});
    s.receive(Feature::audioDevicesChanged{});
    // The end of a stream sends no action; it only lets that one observer finish.
    spies->changelogFeeds.at(0).finish();
    s.settle();
    EXPECT_TRUE(s.hasEffectsInFlight());  // the other two still run
    // Restarting starts new observers under the same ids; the old streams are left.
    s.send(Feature::observeChangelog{});
    s.settle();
    // The old feed and the new one each get a value, but a single action is received: the restart
    // replaced the first observer, so what is yielded to feed 0 goes nowhere.
    spies->changelogLoadingFeeds.at(0).yield(false);
    spies->changelogLoadingFeeds.at(1).yield(false);
    s.receive(Feature::changelogLoadingChanged{false},
              [](S& st) { st.isLoadingChangelog = false; });
    finish();
}

// A run's progress changes the status line alone; once it ends, the date and count it moved are
// read again (the page would otherwise show them as they were when it opened).
TEST_F(SettingsTest, AnEndedSyncRunReloadsWhatItMoved) {
    auto& s = make();
    s.send(Feature::observeSyncState{});
    s.send(Feature::observeVocabSyncState{});
    // Both observers must have subscribed before a feed is used. No action is expected from
    // subscribing alone.
    s.settle();
    spies->syncFeeds.at(0).yield(HistorySyncState::syncing(0.5));
    s.receive(Feature::syncStateChanged{HistorySyncState::syncing(0.5)},
              [](S& st) { st.syncState = HistorySyncState::syncing(0.5); });
    // Gives a wrongly started reload the chance to run while the sync is still at 0.5, before the
    // spies' values change.
    s.settle();
    // Set before the end of the run is announced, because the reload reads the state, the date and
    // the count from the clients as soon as it starts.
    spies->syncState = HistorySyncState::success(2);
    spies->lastSyncDate = rt::Date::fromTimeIntervalSince1970(1'700'000'000);
    spies->pendingCount = 0;
    spies->syncFeeds.at(0).yield(HistorySyncState::success(2));
    s.receive(Feature::syncStateChanged{HistorySyncState::success(2)},
              [](S& st) { st.syncState = HistorySyncState::success(2); });
    // The feature sends itself the same load command that the page uses, so there is one path for
    // reading these values.
    s.receive(Feature::loadSyncState{});
    // Only the date is listed as changed: the state became success(2) one action earlier, and a
    // pending count of 0 is what the store started with.
    s.receive(Feature::syncStateLoaded{HistorySyncState::success(2), spies->lastSyncDate, 0},
              [&](S& st) { st.lastSyncDate = spies->lastSyncDate; });

    // The vocabulary's refresh ends idle: the date it saved is read again as well.
    spies->vocabSyncFeeds.at(0).yield(ModesSyncState::refreshing());
    s.receive(Feature::vocabSyncStateChanged{ModesSyncState::refreshing()},
              [](S& st) { st.vocabSyncState = ModesSyncState::refreshing(); });
    s.settle();
    spies->vocabSyncState = ModesSyncState::idle();
    // Idle counts as an end here because the state before it was refreshing. The date is taken
    // from the same spy field as the history's.
    spies->vocabSyncFeeds.at(0).yield(ModesSyncState::idle());
    s.receive(Feature::vocabSyncStateChanged{ModesSyncState::idle()},
              [](S& st) { st.vocabSyncState = ModesSyncState::idle(); });
    s.receive(Feature::loadVocabSyncState{});
    s.receive(Feature::vocabSyncStateLoaded{ModesSyncState::idle(), spies->lastSyncDate},
              [&](S& st) { st.vocabLastSyncDate = spies->lastSyncDate; });
    finish();
}

// A sync that failed while signed out runs again when the user signs in; one that did not fail,
// or a sign-in state that only repeats itself, starts nothing.
TEST_F(SettingsTest, ASignInRunsAgainTheSyncsThatFailed) {
    // The two states seed the store before the sign-in, and calls doubles as the list of follow-up
    // actions to expect. A default-built state stands for a sync that hasn't failed.
    struct Row {
        const char* name;
        bool wasSignedIn;
        HistorySyncState history;
        ModesSyncState vocabulary;
        SettingsCalls calls;
    };
    const auto signedOut = std::string("Refresh failed: Please sign in to use cloud features.");
    // The last row has two failed syncs but was signed in already, so it shows that the change to
    // signed in is what starts them, not the failures by themselves.
    const std::vector<Row> rows = {
        {"both failed", false, HistorySyncState::error("Not signed in"),
         ModesSyncState::error(signedOut), {call::historySyncNow{}, call::vocabSyncNow{}}},
        {"vocabulary failed", false, HistorySyncState{}, ModesSyncState::error(signedOut),
         {call::vocabSyncNow{}}},
        {"history failed", false, HistorySyncState::error("Not signed in"), ModesSyncState{},
         {call::historySyncNow{}}},
        {"nothing failed", false, HistorySyncState::success(1), ModesSyncState::success(1), {}},
        {"already signed in", true, HistorySyncState::error("offline"),
         ModesSyncState::error("offline"), {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        spies = std::make_shared<SettingsSpies>();
        S initial;
        initial.isAuthenticated = row.wasSignedIn;
        initial.syncState = row.history;
        initial.vocabSyncState = row.vocabulary;
        auto& s = make(initial);
        AuthState in;
        in.isAuthenticated = true;
        // In the "already signed in" row this sets true over true, so no change is expected there.
        s.send(Feature::authStateChanged{in}, [](S& st) { st.isAuthenticated = true; });
        // Turns each expected client call into the action that causes it. The rows name history
        // before vocabulary, which is also the order in which the two triggers must arrive.
        for (const auto& c : row.calls) {
            if (std::holds_alternative<call::historySyncNow>(c)) s.receive(Feature::triggerSync{});
            else s.receive(Feature::triggerVocabSync{});
        }
        s.settle();
        finish();
        auto calls = spies->all();
        // The two syncs run as separate effects and may log in either order. Sorting by the
        // variant's index makes the result stable, so a row must list its calls in the order of
        // the variant's alternatives.
        std::sort(calls.begin(), calls.end(), [](const auto& a, const auto& b) {
            return a.index() < b.index();
        });
        EXPECT_EQ(calls, row.calls);
    }
}

// ---- history maintenance, exports and resets ----

TEST_F(SettingsTest, TheRetentionLimitNeverFallsBelowTen) {
    // The first pair is spelled out so that the braced ones after it take its type. 5, 0 and -3
    // are raised to 10, 10 is the lowest value kept as it is, and 11 passes through unchanged.
    for (auto [requested, kept] : {std::pair{5, 10}, {10, 10}, {11, 11}, {0, 10}, {-3, 10}}) {
        SCOPED_TRACE(requested);
        spies = std::make_shared<SettingsSpies>();
        auto& s = make();
        s.send(Feature::audioRetentionLimitChanged{requested},
               [&](S& st) { st.settings.audioRetentionLimit = kept; });
        s.settle();
        finish();
        // The raised value, not the requested one, has to reach all three places: the state, the
        // stored preference and the trim. Asking for 5 stores 10 and keeps the 10 most recent
        // recordings. The trim runs even when the request needed no raising.
        EXPECT_EQ(defaults()->object("audioRetentionLimit"), PreferenceValue(std::int64_t{kept}));
        EXPECT_EQ(spies->all(), SettingsCalls{call::trimAudioToMostRecent{kept}});
    }
}

TEST_F(SettingsTest, ClearingAndExportingHistoryReportOnlyFailures) {
    // An absent error means that no action at all follows, so success and cancelling look the same
    // to the store.
    struct Row {
        const char* name;
        std::function<void(SettingsSpies&)> arrange;
        Feature::Action command;
        std::optional<std::string> error;
        SettingsCalls calls;
    };
    const auto item = core::HistoryItemData{.id = uuid(1), .text = "hi"};
    // With no history the export stops after the fetch: it opens no save panel and reports no
    // error. One spy error serves both clearing and reading, and the feature puts a different
    // prefix before it in each case.
    const std::vector<Row> rows = {
        {"clear", [](SettingsSpies&) {}, Feature::clearHistory{}, std::nullopt,
         {call::deleteAllItems{}}},
        {"clear failed", [](SettingsSpies& sp) { sp.historyError = "The store is locked."; },
         Feature::clearHistory{}, "Failed to clear history: The store is locked.",
         {call::deleteAllItems{}}},
        {"export of no history", [](SettingsSpies&) {}, Feature::exportHistory{}, std::nullopt,
         {call::fetchAllHistoryItems{core::HistorySortOrder::dateNewest}}},
        {"export cancelled",
         [&](SettingsSpies& sp) {
             // The history has to hold an item, or the export would end before the save panel that
             // this row cancels.
             sp.history = {item};
             sp.savedTo.reset();
         },
         Feature::exportHistory{}, std::nullopt,
         {call::fetchAllHistoryItems{core::HistorySortOrder::dateNewest},
          call::saveFile{"transcription-history.json", "public.json"}}},
        {"export read failed", [](SettingsSpies& sp) { sp.historyError = "The store is locked."; },
         Feature::exportHistory{}, "Export failed: The store is locked.",
         {call::fetchAllHistoryItems{core::HistorySortOrder::dateNewest}}},
        {"export write failed",
         [&](SettingsSpies& sp) {
             // Again one item, so that the export gets as far as the write that fails.
             sp.history = {item};
             sp.saveError = "No space left on device";
         },
         Feature::exportHistory{}, "Export failed: No space left on device",
         {call::fetchAllHistoryItems{core::HistorySortOrder::dateNewest},
          call::saveFile{"transcription-history.json", "public.json"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        spies = std::make_shared<SettingsSpies>();
        row.arrange(*spies);
        auto& s = make();
        s.send(row.command);
        // Rows without an error go straight to settle, which lets the effect make its calls before
        // they are compared.
        if (row.error)
            s.receive(Feature::errorOccurred{*row.error}, [&](S& st) { st.error = row.error; });
        s.settle();
        finish();
        EXPECT_EQ(spies->all(), row.calls);
    }
}

// Compares the exported text character by character, because other programs may read the file and
// its layout is part of what is promised.
TEST_F(SettingsTest, TheHistoryExportIsSortedPrettyJsonWithWholeSecondsAndNoAbsentMembers) {
    // Has every optional member the expected text can show. Its timestamp ends in .75 seconds,
    // which the export cuts off: 1,700,000,000.75 becomes 22:13:20, and the modification 100
    // seconds later becomes 22:15:00.
    core::HistoryItemData full{
        .id = *rt::Uuid::parse("6f1c2a4e-93b0-4d1e-8a55-0c9e4f7b2d31"),
        .text = "Full item",
        .timestamp = rt::Date::fromTimeIntervalSince1970(1'700'000'000.75),
        .modelName = "Nova",
        .modelId = "cloud/nova",
        .modelProvider = "cloud",
        .duration = 12.5,
        .audioFilePath = "/audio/a.wav",
        .language = "en",
        .confidence = 0.5,
        .speed = 4,
        .accuracy = 5,
        .isFavorite = true,
        .tags = {"work"},
        .originalText = "full item",
        .wasEdited = true,
        .isSynced = true,
        .lastModified = rt::Date::fromTimeIntervalSince1970(1'700'000'100),
    };
    // Leaves out the optional members, so their keys must be missing rather than null. Booleans
    // and the tag list are not optional and appear as false and []. The id's lower-case "a" comes
    // out as "A", and the duration 2 as 2.0.
    core::HistoryItemData bare{
        .id = *rt::Uuid::parse("00000000-0000-0000-0000-00000000000a"),
        .text = "Bare",
        .timestamp = rt::Date::fromTimeIntervalSince1970(1'600'000'000),
        .modelName = "Parakeet",
        .modelProvider = "parakeet",
        .duration = 2,
        .lastModified = rt::Date::fromTimeIntervalSince1970(1'600'000'000),
    };
    // The file keeps the order in which the client returned the items, here the newer one first.
    spies->history = {full, bare};
    auto& s = make();
    s.send(Feature::exportHistory{});
    s.settle();
    finish();
    ASSERT_EQ(spies->savedFiles.size(), 1u);
    // A raw string keeps its line breaks and indentation, so re-indenting it would break the test.
    // It ends directly after the closing bracket, so the export has no final line break.
    EXPECT_EQ(spies->savedFiles[0], R"([
  {
    "accuracy": 5,
    "audioFilePath": "/audio/a.wav",
    "confidence": 0.5,
    "duration": 12.5,
    "id": "6F1C2A4E-93B0-4D1E-8A55-0C9E4F7B2D31",
    "isFavorite": true,
    "isSynced": true,
    "language": "en",
    "lastModified": "2023-11-14T22:15:00Z",
    "modelId": "cloud/nova",
    "modelName": "Nova",
    "modelProvider": "cloud",
    "originalText": "full item",
    "speed": 4,
    "tags": [
      "work"
    ],
    "text": "Full item",
    "timestamp": "2023-11-14T22:13:20Z",
    "wasEdited": true
  },
  {
    "duration": 2.0,
    "id": "00000000-0000-0000-0000-00000000000A",
    "isFavorite": false,
    "isSynced": false,
    "lastModified": "2020-09-13T12:26:40Z",
    "modelName": "Parakeet",
    "modelProvider": "parakeet",
    "tags": [],
    "text": "Bare",
    "timestamp": "2020-09-13T12:26:40Z",
    "wasEdited": false
  }
])");
}

TEST_F(SettingsTest, SpeakerLabelingOnAlsoSavesHistoryAndPreparesTheModels) {
    // Starts with history saving off, so that the change made by switching labeling on can be
    // seen.
    defaults()->set("saveToHistory", PreferenceValue(false));
    auto& s = make();
    // Switching off touches neither history saving nor the models, so the preference is still
    // false and the call log is empty.
    s.send(Feature::speakerLabelingToggled{false});
    s.settle();
    EXPECT_EQ(defaults()->object("saveToHistory"), PreferenceValue(false));
    EXPECT_TRUE(spies->all().empty());
    // Set before the switch, because preparing the models starts as soon as labeling is turned on.
    spies->diarizationError = "The diarizer models could not be loaded.";
    // Both settings change with the action itself, before the models are ready.
    s.send(Feature::speakerLabelingToggled{true}, [](S& st) {
        st.settings.speakerLabelingEnabled = true;
        st.settings.saveToHistory = true;
    });
    s.settle();
    EXPECT_EQ(defaults()->object("saveToHistory"), PreferenceValue(true));
    EXPECT_EQ(defaults()->object("speakerLabelingEnabled"), PreferenceValue(true));
    // A failure to prepare the models adds an error and nothing else: both settings stay on, in
    // the state as in the stored preferences.
    s.receive(Feature::errorOccurred{"The diarizer models could not be loaded."},
              [](S& st) { st.error = "The diarizer models could not be loaded."; });
    finish();
    EXPECT_EQ(spies->all(), SettingsCalls{call::prepareModels{}});
}

TEST_F(SettingsTest, ResetToDefaultsRewritesSixteenSettingsAndAppliesTheRetentionLimit) {
    // Three switches are stored as false and two as true. The reset must turn the three on, while
    // speakerLabelingEnabled and launchAtLogin, which are true, must survive it.
    for (const char* key : {"autoPaste", "copyToClipboard", "realtimePreviewEnabled",
                            "speakerLabelingEnabled", "launchAtLogin"})
        defaults()->set(key, PreferenceValue(std::string(key) == "speakerLabelingEnabled" ||
                                             std::string(key) == "launchAtLogin"));
    defaults()->set("selectedModelID", PreferenceValue(std::string("cloud/nova")));
    defaults()->set("audioRetentionLimit", PreferenceValue(std::int64_t{50}));
    defaults()->set("historyDays", PreferenceValue(std::int64_t{7}));
    defaults()->set("windowPosition", PreferenceValue(std::string("Top Right")));
    // Made after the preferences are written, since the change expected next starts from those
    // stored values.
    auto& s = make();
    // Lists just the six fields that the values above had moved, such as the limit going from 50
    // to 10. Another setting that the reset writes needs no line here if it already has its
    // default.
    s.send(Feature::resetToDefaults{}, [](S& st) {
        st.settings.autoPaste = true;
        st.settings.copyToClipboard = true;
        st.settings.realtimePreviewEnabled = true;
        st.settings.selectedModelId = "";
        st.settings.audioRetentionLimit = 10;
        st.settings.windowPosition = "Bottom Center";
    });
    s.settle();
    finish();
    // The state was checked above; these lines check that the reset was also stored, which is what
    // the next launch would read.
    EXPECT_EQ(defaults()->object("selectedModelID"), PreferenceValue(std::string("")));
    EXPECT_EQ(defaults()->object("autoPaste"), PreferenceValue(true));
    EXPECT_EQ(defaults()->object("realtimePreviewEnabled"), PreferenceValue(true));
    EXPECT_EQ(defaults()->object("audioRetentionLimit"), PreferenceValue(std::int64_t{10}));
    EXPECT_EQ(defaults()->object("windowPosition"), PreferenceValue(std::string("Bottom Center")));
    // Left as they were.
    EXPECT_EQ(defaults()->object("speakerLabelingEnabled"), PreferenceValue(true));
    EXPECT_EQ(defaults()->object("launchAtLogin"), PreferenceValue(true));
    // Seven days of history is kept although the limit on recordings is reset, so the two
    // retention settings are independent here.
    EXPECT_EQ(defaults()->object("historyDays"), PreferenceValue(std::int64_t{7}));
    // The limit it sets holds at once; no saved HUD position is touched.
    EXPECT_EQ(spies->all(), SettingsCalls{call::trimAudioToMostRecent{10}});
}

TEST_F(SettingsTest, ResetWindowPositionForgetsTheHudsSavedPosition) {
    // The position is stored in two ways, a named place and the relative coordinates of a window
    // that was moved. A reset that changed the name alone would leave the coordinates behind.
    defaults()->set("windowPosition", PreferenceValue(std::string("Top Right")));
    defaults()->set("FloatingWindowRelativePosition",
                    PreferenceValue(std::string(R"({"x": 0.25, "y": 0.5})")));
    auto& s = make();
    s.send(Feature::resetWindowPosition{},
           [](S& st) { st.settings.windowPosition = "Bottom Center"; });
    finish();
    EXPECT_EQ(defaults()->object("windowPosition"), PreferenceValue(std::string("Bottom Center")));
    // Removed with the same write, as choosing a position removes it.
    EXPECT_EQ(defaults()->object("FloatingWindowRelativePosition"), std::nullopt);
    // The reset works through preferences alone and asks nothing of the clients.
    EXPECT_TRUE(spies->all().empty());
}
