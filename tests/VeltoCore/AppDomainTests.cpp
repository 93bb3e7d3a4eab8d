/*
 * Drives the app's state features through a test store with spy gateways, checking state changes
 * and the calls that reach the host. The first group applies runtime snapshots straight to the
 * domain state and sends actions that each belong to one child. The second group wraps that domain
 * in the shared feature, where start-up, scene changes, links and settings turn into gateway
 * calls, and fetched snapshots come back as actions. Its fixture holds one call log and one host
 * snapshot, shared by the spies and the expectations. Tests finish the store before they read the
 * log, so that effects still running have made their calls.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "VeltoCore/AppDomain/AppDomainFeature.h"
#include "VeltoCore/AppDomain/SharedAppFeature.h"
#include "runtime/TestStore.h"
#include "tests/VeltoCore/FeatureTestSupport.h"

using namespace velto;
using namespace velto::core;
using namespace velto::core::testing;
using Domain = AppDomainFeature;
using Shared = SharedAppFeature;

namespace {

// Starts from the empty snapshot, so that only the auth fields and the keyboard mode differ from
// it. The mode text is kept raw, which lets a caller pass padded or mixed-case text and see what
// applySnapshot makes of it.
VeltoRuntimeSnapshot signedIn(std::string keyboardMode = "email") {
    auto s = VeltoRuntimeSnapshot::empty();
    s.auth = {true, "Signed in", "ada@example.com", "Ada", "https://example.com/ada.png"};
    s.keyboardMode = std::move(keyboardMode);
    return s;
}

// History, account and settings each hold their own sign-in flag, so all three are checked.
// Account shows a missing email as an empty string but a missing image as nullopt.
void expectSignedOut(const Domain::State& s) {
    EXPECT_FALSE(s.history.isSignedIn);
    EXPECT_FALSE(s.account.isSignedIn);
    EXPECT_FALSE(s.settings.isSignedIn);
    EXPECT_EQ(s.account.signedInEmail, "");
    EXPECT_EQ(s.account.signedInImage, std::nullopt);
    EXPECT_EQ(s.settings.userImage, std::nullopt);
}

// ---- AppDomainFeature ----

TEST(AppDomainTests, SnapshotsReachHistoryAccountSettingsAndTheModeSelection) {
    Domain::State s;
    // A fresh state selects "notes". The later steps depend on this, because each snapshot must
    // visibly move the selection away from it or back to it.
    EXPECT_EQ(s.modes.selectedModeId, "notes");
    // These fields get values other than their defaults before the snapshot arrives, so a stray
    // write or reset by applySnapshot would show up against the copy in before.
    s.account.email = "typed@example.com";
    s.account.authMode = AccountFeature::AuthMode::signUp;
    s.vocabulary.newWordText = "kept";
    s.navigationPath = {Domain::Destination::history};
    const auto before = s;

    // The mode text is trimmed and lowercased on the way in: " Email\n" ends up as the selection
    // "email".
    s.applySnapshot(signedIn(" Email\n"));
    EXPECT_TRUE(s.history.isSignedIn);
    EXPECT_TRUE(s.account.isSignedIn);
    EXPECT_EQ(s.account.signedInName, "Ada");
    EXPECT_EQ(s.account.authStatusText, "Signed in");
    EXPECT_EQ(s.settings.userEmail, "ada@example.com");
    EXPECT_EQ(s.settings.userImage, std::optional<std::string>("https://example.com/ada.png"));
    EXPECT_EQ(s.modes.selectedModeId, "email");
    // The form, the vocabulary and the path are never written.
    EXPECT_EQ(s.account.email, before.account.email);
    EXPECT_EQ(s.account.authMode, before.account.authMode);
    EXPECT_EQ(s.vocabulary, before.vocabulary);
    EXPECT_EQ(s.navigationPath, before.navigationPath);

    // Applying the same snapshot again must change nothing. Hosts may deliver equal snapshots
    // repeatedly, as the scene test further down does, so applySnapshot has to set values and not
    // accumulate them.
    auto once = s;
    s.applySnapshot(signedIn(" Email\n"));
    EXPECT_EQ(s, once);

    // Two inputs without a usable mode end differently: the empty snapshot selects "off", while a
    // mode of nothing but white space falls back to "notes". Signing out also has to wipe the
    // name, email and image copies left by the earlier snapshot.
    s.applySnapshot(VeltoRuntimeSnapshot::empty());
    expectSignedOut(s);
    EXPECT_EQ(s.modes.selectedModeId, "off");
    s.applySnapshot(signedIn(" \n\t"));
    EXPECT_EQ(s.modes.selectedModeId, "notes");
}

// Compares the whole state, not single fields, so anything else the empty snapshot writes must
// equal the default of a fresh state.
TEST(AppDomainTests, TheEmptySnapshotOnAFreshStateOnlySelectsOff) {
    Domain::State s;
    s.applySnapshot(VeltoRuntimeSnapshot::empty());
    Domain::State expected;
    expected.modes.selectedModeId = "off";
    EXPECT_EQ(s, expected);
}

TEST(AppDomainTests, ActionsReachOneChildAndComeBackInItsCase) {
    auto log = std::make_shared<CallLog>();
    auto answers = std::make_shared<VocabularyAnswers>();
    // Only the load answer is filled in. The sync answer keeps its default, which is what makes
    // the second entriesLoaded below arrive empty.
    answers->load = {VocabularyEntryData{uuid(1), "velto", std::nullopt}};
    rt::TestStore<Domain> store(Domain::State{}, [&](rt::DependencyValues& d) {
        d.set<VocabularyGateway>(spyVocabulary(log, answers));
    });
    store.send(Domain::modes{ModesFeature::modeSelected{"chat"}},
               [](auto& s) { s.modes.selectedModeId = "chat"; });
    // One onAppear leads to two answers in order, first the local load and then the cloud sync.
    // Loading ends with the first of them.
    store.send(Domain::vocabulary{VocabularyFeature::onAppear{}},
               [](auto& s) { s.vocabulary.isLoading = true; });
    store.receive(
        Domain::vocabulary{VocabularyFeature::entriesLoaded{answers->load}}, [&](auto& s) {
            s.vocabulary.entries = {VocabularyFeature::VocabularyEntry::from(answers->load[0])};
            s.vocabulary.isLoading = false;
        });
    // The sync answer replaces the list instead of being merged into it: the one entry loaded
    // before is gone once an empty list arrives.
    store.receive(Domain::vocabulary{VocabularyFeature::entriesLoaded{}},
                  [](auto& s) { s.vocabulary.entries.clear(); });
    store.send(
        Domain::navigationPathChanged{{Domain::Destination::modes, Domain::Destination::history}},
        [](auto& s) {
            s.navigationPath = {Domain::Destination::modes, Domain::Destination::history};
        });
    // Sending the path it already has is accepted and expects no state change, hence no closure.
    store.send(
        Domain::navigationPathChanged{{Domain::Destination::modes, Domain::Destination::history}});
    store.send(Domain::snapshotApplied{signedIn()}, [](auto& s) { s.applySnapshot(signedIn()); });

    // The path is an ordered list: the same two destinations in the other order make a different
    // state.
    Domain::State a, b;
    a.navigationPath = {Domain::Destination::modes, Domain::Destination::history};
    b.navigationPath = {Domain::Destination::history, Domain::Destination::modes};
    EXPECT_NE(a, b);
}

// ---- SharedAppFeature ----

struct SharedAppTests : ::testing::Test {
    // The runtime and auth spies write into this one log, so a test sees the calls of both in the
    // order they were made.
    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    std::shared_ptr<VeltoRuntimeSnapshot> hostSnapshot =
        std::make_shared<VeltoRuntimeSnapshot>(signedIn());
    // The lambda copies the two shared pointers rather than capturing the fixture, so the spies
    // and the test keep looking at the same log and the same snapshot.
    std::function<void(rt::DependencyValues&)> deps() {
        return [log = log, snap = hostSnapshot](rt::DependencyValues& d) {
            d.set<RuntimeSessionGateway>(spyRuntime(log, snap));
            d.set<AuthGateway>(spyAuth(log));
        };
    }
    // The calls of the runtime gateway, sorted: effects of different actions run side by side.
    std::vector<std::string> sortedCalls() {
        // Sorts a copy, so the log itself still holds the recorded order for tests that need it
        // afterwards.
        auto c = log->calls();
        std::sort(c.begin(), c.end());
        return c;
    }
};

TEST_F(SharedAppTests, TaskStartsTheChildrenThenFetchesTheFirstSnapshot) {
    rt::TestStore<Shared> store(Shared::State{}, deps());
    // The start-up order is fixed: history, modes and vocabulary appear one after the other, and
    // the refresh of the snapshot follows them.
    store.send(Shared::task{});
    store.receive(Shared::domain{Domain::history{HistoryFeature::onAppear{}}},
                  [](auto& s) { s.domain.history.isLoading = true; });
    store.receive(Shared::domain{Domain::modes{ModesFeature::onAppear{}}}, [](auto& s) {
        s.domain.modes.isLoading = true;
        // The built-in modes are there as soon as the child appears, while isLoading is still
        // true, so the list does not wait for the gateway.
        s.domain.modes.modes = ModesFeature::builtInModes();
    });
    store.receive(Shared::domain{Domain::vocabulary{VocabularyFeature::onAppear{}}},
                  [](auto& s) { s.domain.vocabulary.isLoading = true; });
    // With inert history, modes and vocabulary gateways the loads answer empty lists.
    store.exhaustivity = rt::Exhaustivity::off;
    // From here on the answers of the three children's loads may arrive in between without being
    // listed. Only the refresh and the snapshot it fetches are still asserted.
    store.receive(Shared::refreshSnapshot{});
    store.receive(Shared::snapshotUpdated{*hostSnapshot}, [&](auto& s) {
        s.lastSnapshot = *hostSnapshot;
        s.hasLoadedInitialSnapshot = true;
        s.domain.applySnapshot(*hostSnapshot);
    });
    store.finish();
    // Compared without sorting, so this also proves that the cloud models are requested before the
    // snapshot.
    EXPECT_EQ(log->calls(), (std::vector<std::string>{"loadCloudModels", "snapshot"}));
}

TEST_F(SharedAppTests, ASnapshotIsStoredAndAppliedEvenWhenUnchanged) {
    Shared::State start;
    rt::TestStore<Shared> store(start, deps());
    auto empty = VeltoRuntimeSnapshot::empty();
    // The fresh state's lastSnapshot already equals the empty one, so the closure does not mention
    // it. The flag and the mode still change, which shows that an equal snapshot is not skipped.
    store.send(Shared::snapshotUpdated{empty}, [](auto& s) {
        s.hasLoadedInitialSnapshot = true;
        s.domain.modes.selectedModeId = "off";
    });
    // Through the domain only: the last snapshot and the flag stay.
    store.send(Shared::domain{Domain::snapshotApplied{signedIn()}},
               [](auto& s) { s.domain.applySnapshot(signedIn()); });
    EXPECT_EQ(store.state().lastSnapshot, empty);
    store.finish();
    EXPECT_TRUE(log->calls().empty());
}

TEST_F(SharedAppTests, SceneChangesRefreshesAndLinksReachTheHost) {
    rt::TestStore<Shared> store(Shared::State{}, deps());
    // A tap goes through refreshSnapshot before it fetches, whereas sceneBecameActive below
    // answers with snapshotUpdated directly.
    store.send(Shared::refreshTapped{});
    store.receive(Shared::refreshSnapshot{});
    auto applied = [&](auto& s) {
        s.lastSnapshot = *hostSnapshot;
        s.hasLoadedInitialSnapshot = true;
        s.domain.applySnapshot(*hostSnapshot);
    };
    store.receive(Shared::snapshotUpdated{*hostSnapshot}, applied);
    store.send(Shared::sceneBecameActive{});
    // The host still returns the same snapshot, so this second delivery has no state change to
    // describe.
    store.receive(Shared::snapshotUpdated{*hostSnapshot});
    // Entering the background and handing on links only call the host. No action comes back, so
    // nothing is received for them.
    store.send(Shared::sceneEnteredBackground{});
    // Handed on unread, whatever it asks for.
    auto link = *platform::URL::parse("velto://start-session?auto_start_run=1");
    store.send(Shared::deepLinkReceived{link, std::nullopt});
    store.send(Shared::deepLinkReceived{link, "keyboard"});
    store.finish();
    EXPECT_EQ(sortedCalls(), (std::vector<std::string>{
                                 "didBecomeActive", "didEnterBackground",
                                 "handleDeepLink(velto://start-session?auto_start_run=1, keyboard)",
                                 "handleDeepLink(velto://start-session?auto_start_run=1, nil)",
                                 "snapshot", "snapshot"}));
    // Searches for a snapshot call from the activation onwards, so the one logged earlier by the
    // tap cannot satisfy the check. If the activation is missing, the search starts at the end and
    // the check fails too.
    auto calls = log->calls();
    auto active = std::find(calls.begin(), calls.end(), "didBecomeActive");
    EXPECT_NE(std::find(active, calls.end(), "snapshot"),
              calls.end());  // activation, then its snapshot
}

TEST_F(SharedAppTests, ModeSelectionsAndSettingsReachTheHostAsSent) {
    using S = SettingsFeature;
    rt::TestStore<Shared> store(Shared::State{}, deps());
    // State and host both get the normalized text: " Email\n" is selected as "email" and logged as
    // setKeyboardMode(email).
    store.send(Shared::domain{Domain::modes{ModesFeature::modeSelected{" Email\n"}}},
               [](auto& s) { s.domain.modes.selectedModeId = "email"; });
    store.send(Shared::domain{Domain::modes{ModesFeature::modeSelected{"  "}}});
    // The selection stays as it was for this id, yet the host is still told, with the id
    // lowercased to "abcdef".
    store.send(Shared::domain{Domain::modes{ModesFeature::modeSelected{"ABCDEF"}}});
    store.send(Shared::domain{Domain::modes{ModesFeature::deleteMode{"notes"}}});
    store.send(Shared::domain{Domain::settings{S::appearanceModeChanged{S::AppearanceMode::dark}}});
    // The host receives the raw 5, as the log at the end shows, while the timeout read from the
    // state is 15. Range rules for the state therefore must not be applied to the value that is
    // sent.
    store.send(Shared::domain{Domain::settings{S::recordingTimeoutChanged{5}}});
    EXPECT_EQ(store.state().domain.settings.recordingTimeout(), 15);
    store.send(Shared::domain{Domain::settings{S::recordingSoundEffectsChanged{false}}});
    store.send(Shared::domain{Domain::settings{S::hapticsChanged{true}}});
    store.send(Shared::domain{Domain::settings{S::keyboardSoundEffectsChanged{false}}});
    store.send(Shared::domain{Domain::settings{S::keyboardHapticsChanged{true}}});
    store.send(Shared::domain{Domain::settings{S::keyboardSuggestionToolbarChanged{false}}});
    store.send(Shared::domain{Domain::settings{S::keyboardAutocorrectChanged{true}}});
    // The retention reaches the host as its display text, so renaming "1 year" or "Forever"
    // changes what the host is sent.
    store.send(
        Shared::domain{Domain::settings{S::historyRetentionChanged{S::HistoryRetention::oneYear}}});
    store.send(
        Shared::domain{Domain::settings{S::historyRetentionChanged{S::HistoryRetention::forever}}});
    // Appearing makes no runtime or auth call, which the full list below confirms. The two
    // sign-out buttons after it each cause a signOut of their own.
    store.send(Shared::domain{Domain::settings{S::onAppear{}}});
    store.send(Shared::domain{Domain::settings{S::signOutTapped{}}});
    store.send(Shared::domain{Domain::account{AccountFeature::signOutTapped{}}});
    store.finish();
    EXPECT_EQ(
        sortedCalls(),
        (std::vector<std::string>{
            "setAppearanceMode(dark)", "setHapticsEnabled(true)", "setHistoryRetention(1 year)",
            "setHistoryRetention(Forever)", "setKeyboardAutocorrect(true)",
            "setKeyboardHaptics(true)", "setKeyboardMode(abcdef)", "setKeyboardMode(email)",
            "setKeyboardMode(off)", "setKeyboardSoundEffects(false)",
            "setKeyboardSuggestionToolbar(false)", "setRecordingSoundEffects(false)",
            "setRecordingTimeoutSeconds(5)", "signOut", "signOut"}));
}

TEST_F(SharedAppTests, ClearingHistoryFromSettingsEmptiesTheListAndAsksTheHistoryChild) {
    auto history = std::make_shared<CallLog>();
    auto answers = std::make_shared<HistoryAnswers>();
    Shared::State start;
    HistoryItemData data;
    data.id = uuid(1);
    data.text = "old";
    start.domain.history.items = {HistoryFeature::HistoryItem::from(data)};
    start.domain.history.isSelectionMode = true;
    // Takes over the fixture's spies and adds a history spy with a separate log, so calls to the
    // history store can be told apart from calls to the host.
    rt::TestStore<Shared> store(start, [&](rt::DependencyValues& d) {
        deps()(d);
        d.set<HistoryGateway>(spyHistory(history, answers));
    });
    // Clearing happens in two steps. The items vanish at once with the settings action, while
    // selection mode ends only when the history child handles the request that follows, which is
    // also what calls clearAll.
    store.send(Shared::domain{Domain::settings{SettingsFeature::clearHistoryTapped{}}},
               [](auto& s) { s.domain.history.items.clear(); });
    store.receive(Shared::domain{Domain::history{HistoryFeature::clearAllRequestedFromSettings{}}},
                  [](auto& s) { s.domain.history.isSelectionMode = false; });
    store.finish();
    EXPECT_EQ(history->calls(), std::vector<std::string>{"clearAll"});
    EXPECT_TRUE(log->calls().empty());
}

TEST_F(SharedAppTests, TwoRefreshesFetchTwice) {
    rt::TestStore<Shared> store(Shared::State{}, deps());
    // Neither refresh cancels or absorbs the other, so both fetches run and both answers arrive.
    store.send(Shared::refreshSnapshot{});
    store.send(Shared::refreshSnapshot{});
    // The closure assigns final values instead of toggling or adding, so it describes the state
    // correctly after the first answer and again after the second, which changes nothing.
    auto applied = [&](auto& s) {
        s.lastSnapshot = *hostSnapshot;
        s.hasLoadedInitialSnapshot = true;
        s.domain.applySnapshot(*hostSnapshot);
    };
    store.receive<Shared::snapshotUpdated>(applied);
    store.receive<Shared::snapshotUpdated>(applied);
    store.finish();
    EXPECT_EQ(log->calls(), (std::vector<std::string>{"snapshot", "snapshot"}));
}

}  // namespace
