/*
 * Checks the layer between the application's domain and the outside: gateways built from
 * replaceable clients, the container that opens the store file, the delegate that turns links and
 * keys into actions, and a reader of the stored model ID. A gateway test swaps closures into the
 * fixture's clients, builds a gateway from them and looks at what reached the closures or the
 * settings. Container and delegate tests use real files, environment variables, a full small disk
 * or an X display, and some skip where the machine lacks these. Several change state of the whole
 * process, so they put it back at the end.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Velto/App/AppDelegate.h"
#include "Velto/App/AppGateways.h"
#include "Velto/App/ApplicationContainer.h"
#include "Velto/Features/App/LaunchMigrationClient.h"
#include "Velto/History/HistoryManager.h"
#include "Velto/System/KeyboardShortcuts.h"
#include "VeltoCore/AppDomain/SharedAppFeature.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/desktop/X11GlobalShortcuts.h"
#include "platform/desktop/X11KeySynthesizer.h"
#include "runtime/Error.h"
#include "runtime/MainExecutor.h"
#include "runtime/PreferenceStore.h"
#include "runtime/Task.h"
#include "runtime/TestStore.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/SettingsOnASmallDisk.h"
#include "tests/support/SmallFileSystem.h"

using namespace velto;

namespace {

// The application's settings on the given store while it lives, as when the application runs
// on that file.
struct DefaultStorage {
    // The member initializer runs before the constructor's body, so this holds the store that was
    // in force before the new one replaces it.
    std::shared_ptr<rt::PreferenceStore> before = rt::defaultAppStorage();
    explicit DefaultStorage(std::shared_ptr<rt::PreferenceStore> store) {
        rt::setDefaultAppStorage(std::move(store));
    }
    // Runs on an early return too, as after a skip or a failed ASSERT, so later tests do not go on
    // with a store whose disk is gone.
    ~DefaultStorage() { rt::setDefaultAppStorage(before); }
};

// Whether a setting's write failure was logged for the key.
bool writeFailureLogged(const velto::testing::LogCapture& logs, const std::string& key) {
    // The closing quote is part of the match: without it a failure for "selectedModelID" would
    // also count as one for "selectedMode".
    const auto failure = "Could not write the setting \"" + key + "\"";
    return std::ranges::any_of(logs.messages(),
                               [&](const auto& m) { return m.starts_with(failure); });
}

// The tests replace the closures they need in clients before they build a gateway from it; the
// other closures keep their test values.
struct GatewayTest : ::testing::Test {
    // Declared before clients, whose initializer copies this pointer: members are initialised in
    // the order of declaration. Test and gateway therefore share one store, and a value set
    // through either is seen by the other.
    std::shared_ptr<rt::InMemoryPreferenceStore> defaults =
        std::make_shared<rt::InMemoryPreferenceStore>();
    GatewayClients clients{.auth = AuthClient::testValue(),
                           .history = HistoryClient::testValue(),
                           .model = ModelClient::testValue(),
                           .customModes = CustomModeClient::testValue(),
                           .vocabulary = VocabularyClient::testValue(),
                           .clipboard = ClipboardClient::testValue(),
                           .defaults = defaults};
    std::vector<SaveTranscriptionRequest> saved;

    // Sends each save into saved and lets no model ID resolve, so a saved request shows the name
    // the gateway falls back to: the ID itself.
    void recordSaves() {
        clients.history.saveTranscription = [this](const SaveTranscriptionRequest& r) {
            saved.push_back(r);
        };
        clients.model.resolveModel = [](const std::string&) -> std::optional<TranscriptionModel> {
            return std::nullopt;
        };
    }
};

}  // namespace

// Goes through the saved request field by field, first with nothing set in the store, so the
// default model applies, then with a cloud model chosen.
TEST_F(GatewayTest, AppendingATranscriptionSavesTrimmedTextUnderTheSelectedModel) {
    recordSaves();
    auto history = makeHistoryGateway(clients);
    // Trimming leaves nothing of this text, so no request is made although a duration is given.
    history.appendTranscription(" \n\t ", 2.0);
    EXPECT_TRUE(saved.empty());

    // A missing duration is saved as 0, and the spaces and line break around the text are cut off.
    history.appendTranscription("  Hello there.\n", std::nullopt);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].text, "Hello there.");
    EXPECT_EQ(saved[0].duration, 0);
    EXPECT_EQ(saved[0].modelId, "local/parakeet-tdt-0.6b-v2");
    EXPECT_EQ(saved[0].model, "local/parakeet-tdt-0.6b-v2");  // nothing resolves it here
    EXPECT_EQ(saved[0].provider, core::ModelProvider::parakeet);
    EXPECT_EQ(saved[0].language, "en");
    EXPECT_FALSE(saved[0].id.has_value() || saved[0].wasEdited);

    // The gateway was built before this write, yet the next append uses the new ID: the setting is
    // read at each append, not once when the gateway is made. The part before the slash gives the
    // provider, so even an ID that nothing resolves is filed under cloud.
    defaults->set("selectedModelID", rt::PreferenceValue(std::string("cloud/unknown-model")));
    history.appendTranscription("Two", 1.5);
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[1].model, "cloud/unknown-model");
    EXPECT_EQ(saved[1].provider, core::ModelProvider::cloud);
    EXPECT_EQ(saved[1].duration, 1.5);
}

// Each client throws, and the gateway has to turn the error into the result its caller can use: no
// exception, an empty list, false or no value.
TEST_F(GatewayTest, FailingClientsGiveTheNeutralResult) {
    clients.history.saveTranscription = [](const SaveTranscriptionRequest&) {
        throw rt::GenericError("disk full");
    };
    // The save fails as well, so whichever of the two an append calls first, its error must be
    // caught.
    clients.model.resolveModel = [](const std::string&) -> std::optional<TranscriptionModel> {
        throw rt::GenericError("catalogue down");
    };
    clients.history.fetchAllHistoryItems =
        [](core::HistorySortOrder) -> std::vector<core::HistoryItemData> {
        throw rt::GenericError("locked");
    };
    clients.customModes.deleteMode = [](rt::Uuid) { throw rt::GenericError("no such mode"); };
    clients.customModes.updateMode = [](rt::Uuid, const core::UpdateModeParams&) {
        throw rt::GenericError("no such mode");
    };
    clients.customModes.createMode = [](const core::CreateModeParams&) -> core::CustomModeData {
        throw rt::GenericError("duplicate");
    };
    auto history = makeHistoryGateway(clients);
    EXPECT_NO_THROW(history.appendTranscription("text", 1.0));
    EXPECT_TRUE(history.load().empty());
    auto modes = makeModesGateway(clients);
    EXPECT_FALSE(modes.deleteCustomMode(rt::Uuid::random()));
    EXPECT_FALSE(modes.setCustomModeEnabled(rt::Uuid::random(), true));
    EXPECT_FALSE(modes.createCustomMode("Mail", "Write a mail", "envelope").has_value());
}

// Keeps what the gateway last passed to the client, to compare it as a whole with what the caller
// gave.
TEST_F(GatewayTest, ModeChangesCarryOnlyWhatTheDomainGave) {
    std::optional<core::UpdateModeParams> update;
    std::optional<core::CreateModeParams> create;
    clients.customModes.updateMode = [&](rt::Uuid, const core::UpdateModeParams& p) { update = p; };
    // The gateway needs a mode back to report success, so the closure builds one from the same
    // parameters without a store.
    clients.customModes.createMode = [&](const core::CreateModeParams& p) {
        create = p;
        return CustomModeClient::unsavedMode(p);
    };
    auto modes = makeModesGateway(clients);
    EXPECT_TRUE(modes.setCustomModeEnabled(rt::Uuid::random(), false));
    // The comparison covers the whole struct. Fields not named here keep their defaults, so a name
    // or prompt filled in by the gateway would make the two differ.
    EXPECT_EQ(update, (core::UpdateModeParams{.isEnabled = false}));
    EXPECT_TRUE(modes.createCustomMode("Mail", "Write a mail", "envelope").has_value());
    EXPECT_EQ(create, (core::CreateModeParams{
                          .name = "Mail", .prompt = "Write a mail", .icon = "envelope"}));
}

// Calls clearAll twice. The first call finds two entries and deletes two IDs; the second finds
// none and still calls the client, with an empty list.
TEST_F(GatewayTest, ClearingTheVocabularyDeletesEveryFetchedIdEvenWhenThereAreNone) {
    std::vector<core::VocabularyEntryData> entries(2);
    entries[0].id = rt::Uuid::random();
    entries[1].id = rt::Uuid::random();
    std::vector<std::vector<rt::Uuid>> deletions;
    // Returns a copy, so emptying entries in the delete closure does not touch the list the
    // gateway is working through.
    clients.vocabulary.fetchEntries = [&] { return entries; };
    clients.vocabulary.deleteEntries = [&](const std::vector<rt::Uuid>& ids) {
        deletions.push_back(ids);
        // Makes the next fetch come back empty, as after a real deletion.
        entries.clear();
        return true;
    };
    auto vocabulary = makeVocabularyGateway(clients);
    EXPECT_TRUE(vocabulary.clearAll().empty());
    EXPECT_TRUE(vocabulary.clearAll().empty());
    ASSERT_EQ(deletions.size(), 2u);
    EXPECT_EQ(deletions[0].size(), 2u);
    EXPECT_TRUE(deletions[1].empty());
}

// Takes snapshots from one gateway while the account and the setting change under it, so a
// snapshot that kept older values would fail.
TEST_F(GatewayTest, SnapshotShowsTheAccountAndTheSelectedCloudModel) {
    AuthState state;
    // Captures state by reference: the changes made further down show in the next snapshot without
    // replacing the closure.
    clients.auth.getCurrentState = [&] { return state; };
    auto runtime = makeRuntimeSessionGateway(clients);
    auto signedOut = runtime.snapshot();
    EXPECT_FALSE(signedOut.auth.isSignedIn);
    EXPECT_EQ(signedOut.auth.statusText, "Signed out");
    EXPECT_EQ(signedOut.auth.signedInEmail, "");
    EXPECT_EQ(signedOut.selectedCloudModelID, "");

    state.isAuthenticated = true;
    state.userEmail = "ada@example.com";
    state.userName = "Ada";
    // The snapshot gives the cloud model without its prefix: "cloud/nova-3" comes out as "nova-3".
    defaults->set("selectedModelID", rt::PreferenceValue(std::string("cloud/nova-3")));
    auto signedIn = runtime.snapshot();
    EXPECT_EQ(signedIn.auth.statusText, "Signed in");
    EXPECT_EQ(signedIn.auth.signedInEmail, "ada@example.com");
    EXPECT_EQ(signedIn.auth.signedInName, "Ada");
    EXPECT_EQ(signedIn.selectedCloudModelID, "nova-3");

    // With a local model selected the cloud ID is empty, rather than the local model's ID or the
    // cloud model chosen before it.
    defaults->set("selectedModelID",
                  rt::PreferenceValue(std::string("local/parakeet-tdt-0.6b-v3")));
    EXPECT_EQ(runtime.snapshot().selectedCloudModelID, "");
    // The account is signed in at this point, and still these clients give no state to observe and
    // no cookie header.
    EXPECT_FALSE(runtime.observeState().next().has_value());
    EXPECT_FALSE(runtime.authCookieHeader().has_value());
}

// Opening the tray menu activates the application: the focus refresh of the session and the
// catalogue load talk to servers and run on the effect's task, never on the main thread, where a
// slow server held the HUD back.
TEST_F(GatewayTest, SessionCallsThatReachServersRunOnTheCallingTask) {
    rt::ManualMainExecutor main;
    rt::ScopedMainExecutor scoped(main);
    // Atomic because the closures run on the task's thread while the test's thread reads calls in
    // its wait.
    std::atomic<int> calls{0}, onMain{0};
    // Stands in for both server calls and notes on which thread it was run.
    auto record = [&] {
        ++calls;
        if (main.isMainThread()) ++onMain;
    };
    clients.auth.refreshSessionOnFocus = record;
    clients.model.fetchModels = [&](bool) { record(); };
    auto session = makeRuntimeSessionGateway(clients);
    auto task = rt::Task::spawn([&] {
        session.didBecomeActive();
        session.loadCloudModels();
    });
    // Drained so that a call that waits for the main thread still ends (and shows there).
    main.runUntil([&] { return calls == 2; }, std::chrono::seconds(10));
    // The wait can end between the increment of calls and the main-thread check in record, so the
    // task has to be finished before onMain is read.
    task.join();
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(onMain, 0);
}

// Compares the stored values with their types as well as their contents.
TEST_F(GatewayTest, SettingsWritersStoreWhatTheyAreGiven) {
    auto runtime = makeRuntimeSessionGateway(clients);
    runtime.setKeyboardMode("email");
    runtime.setAppearanceMode("dark");
    runtime.setRecordingTimeoutSeconds(90);
    runtime.setRecordingSoundEffects(false);
    runtime.setKeyboardAutocorrect(true);
    runtime.setHistoryRetention("30 days");
    makeModelCatalogGateway(clients).setSelectedCloudModelID("cloud/nova");
    EXPECT_EQ(defaults->object("selectedMode"), rt::PreferenceValue(std::string("email")));
    EXPECT_EQ(defaults->object("appearance"), rt::PreferenceValue(std::string("dark")));
    // The timeout is stored as a 64-bit integer, and the expected value has to be built as one to
    // compare equal.
    EXPECT_EQ(defaults->object("recordingTimeoutSeconds"), rt::PreferenceValue(std::int64_t(90)));
    EXPECT_EQ(defaults->object("recordingSoundEffects"), rt::PreferenceValue(false));
    EXPECT_EQ(defaults->object("keyboardAutocorrect"), rt::PreferenceValue(true));
    EXPECT_EQ(defaults->object("historyRetention"), rt::PreferenceValue(std::string("30 days")));
    // The prefix is added whatever the name holds.
    EXPECT_EQ(defaults->object("selectedModelID"),
              rt::PreferenceValue(std::string("cloud/cloud/nova")));
}

// What the shared domain changes goes into the settings file: one that cannot take it (a full
// disk) loses the value at the next start only. Neither the reducer nor the host's effect ends in
// the write's error, and the value is the one in force for the run.
TEST_F(GatewayTest, HostSettingsTheFileCannotTakeHoldForTheRun) {
    using Shared = core::SharedAppFeature;
    using Domain = core::AppDomainFeature;
    using S = core::SettingsFeature;
    using State = Shared::State;
    // One setting: the action that changes it, the key whose failed write must be logged, and a
    // check that the new value is in the state all the same.
    struct Case {
        const char* key;  // where the host stores it
        Domain::Action action;
        std::function<bool(const State&)> inForce;
        // The state's own change (the settings' values are the storage's, read alike before).
        std::function<void(State&)> change = {};
    };
    // Wraps a settings action for the domain, so that the rows below name only the setting and its
    // new value.
    auto setting = [](S::Action a) { return Domain::Action{Domain::settings{std::move(a)}}; };
    const Case cases[] = {
        {"selectedMode", Domain::modes{core::ModesFeature::modeSelected{"email"}},
         [](const State& s) { return s.domain.modes.selectedModeId == "email"; },
         [](State& s) { s.domain.modes.selectedModeId = "email"; }},
        {"appearance", setting(S::appearanceModeChanged{S::AppearanceMode::light}),
         [](const State& s) {
             return s.domain.settings.appearanceMode() == S::AppearanceMode::light;
         }},
        {"recordingTimeoutSeconds", setting(S::recordingTimeoutChanged{90}),
         [](const State& s) { return s.domain.settings.recordingTimeout() == 90; }},
        {"recordingSoundEffects", setting(S::recordingSoundEffectsChanged{false}),
         [](const State& s) { return !s.domain.settings.recordingSoundEffects.get(); }},
        {"hapticsEnabled", setting(S::hapticsChanged{false}),
         [](const State& s) { return !s.domain.settings.hapticsEnabled.get(); }},
        {"keyboardSoundEffects", setting(S::keyboardSoundEffectsChanged{false}),
         [](const State& s) { return !s.domain.settings.keyboardSoundEffects.get(); }},
        {"keyboardHaptics", setting(S::keyboardHapticsChanged{false}),
         [](const State& s) { return !s.domain.settings.keyboardHaptics.get(); }},
        {"keyboardSuggestionToolbar", setting(S::keyboardSuggestionToolbarChanged{false}),
         [](const State& s) { return !s.domain.settings.keyboardSuggestionToolbar.get(); }},
        {"keyboardAutocorrect", setting(S::keyboardAutocorrectChanged{false}),
         [](const State& s) { return !s.domain.settings.keyboardAutocorrect.get(); }},
        {"historyRetention", setting(S::historyRetentionChanged{S::HistoryRetention::oneYear}),
         [](const State& s) {
             return s.domain.settings.historyRetention() == S::HistoryRetention::oneYear;
         }},
    };
    velto::testing::SettingsOnASmallDisk disk;
    // The failing writes come from a file system that is really full; where none can be mounted
    // there is nothing to test.
    if (!disk.mounted()) GTEST_SKIP() << disk.reason();
    // The domain's own settings are in the application's file too, as when it runs.
    DefaultStorage storage(disk.settings);
    // The gateways write through this store and the domain through the default one set above. Both
    // must be the store on the small disk, or some of the writes would succeed elsewhere.
    clients.defaults = disk.settings;
    // Filled after the settings are opened, so that opening them works and the writes that follow
    // are the ones to fail.
    disk.fill();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // A new capture for each row, so that a failure logged for an earlier key cannot satisfy
        // the check for this one.
        velto::testing::LogCapture logs;
        {
            // The store lives in a block of its own, so what it logs up to and including its
            // destruction is captured before the messages are examined.
            rt::TestStore<Shared> store(State{}, [&](rt::DependencyValues& d) {
                installAppGateways(d, clients);
            });
            // A row describes one change only; with exhaustive checking the test would have to
            // account for everything else the domain does in answer to the action.
            store.exhaustivity = rt::Exhaustivity::off;
            store.send(Shared::domain{c.action}, c.change);
            // Waits for the effects the action started. The host's write is one of them, and its
            // failure must be logged before the messages are read.
            store.finish();
            EXPECT_TRUE(c.inForce(store.state()));
        }
        // The write's error must be dealt with inside the effect; one that escaped from it would
        // leave this message behind.
        for (const auto& m : logs.messages())
            EXPECT_EQ(m.find("An effect ended with an error it did not handle"), std::string::npos)
                << m;
        EXPECT_TRUE(writeFailureLogged(logs, c.key));
    }
    // The catalogue's model choice, which no effect of the domain makes yet, is stored alike.
    velto::testing::LogCapture logs;
    // The call stores "cloud/nova" and the file refuses it. The snapshot two lines on still reads
    // "nova", because the store keeps the value in memory.
    EXPECT_NO_THROW(makeModelCatalogGateway(clients).setSelectedCloudModelID("nova"));
    EXPECT_TRUE(writeFailureLogged(logs, "selectedModelID"));
    EXPECT_EQ(makeRuntimeSessionGateway(clients).snapshot().selectedCloudModelID, "nova");
    EXPECT_TRUE(disk.emptiedAndWhole());
}

// Feeds two catalogue entries through the gateway, one without parameters and one with a single
// parameter, and checks that they come out in the same order.
TEST_F(GatewayTest, CatalogueEntriesKeepTheirOrderAndParameters) {
    using Info = client::Components::Schemas::ModelInfo;
    Info plain;
    plain.id = "nova";
    plain.displayName = "Nova";
    plain.supportsStreamingInput = true;
    // A copy of the first entry, so it differs from it only in the ID, the description and the
    // parameters set below.
    Info tuned = plain;
    tuned.id = "q7";
    tuned.description = "Fast";
    client::Components::Schemas::ModelParameter p;
    p.key = "tone";
    p.label = "Tone";
    p.defaultValue = "plain";
    // The values are positional: the fourth, "Hi.", is the one read back at the end as the
    // option's example.
    p.options = {{"plain", "Plain", std::nullopt, "Hi.", {}}};
    tuned.parameters = std::vector{p};
    // Loading must ask for the models without forcing a new fetch; the check sits in the closure
    // because the argument is seen nowhere else.
    clients.model.fetchModels = [](bool force) { EXPECT_FALSE(force); };
    clients.model.getAllCloudModels = [&] { return std::vector{plain, tuned}; };
    auto models = makeModelCatalogGateway(clients).loadCloudModels();
    // An ASSERT, as are the other size checks here, because the lines after it index into the list
    // and must not run on a shorter one.
    ASSERT_EQ(models.size(), 2u);
    EXPECT_EQ(models[0].id, "nova");
    EXPECT_TRUE(models[0].supportsStreamingInput);
    EXPECT_TRUE(models[0].parameters.empty());
    ASSERT_EQ(models[1].parameters.size(), 1u);
    EXPECT_EQ(models[1].parameters[0].defaultValue, "plain");
    ASSERT_EQ(models[1].parameters[0].options.size(), 1u);
    EXPECT_EQ(models[1].parameters[0].options[0].example, "Hi.");
}

TEST(ApplicationContainerTest, AnUnreadableStoreIsMovedAsideAndAFreshOneOpens) {
    // The random part of the name keeps test runs that share the temporary folder out of each
    // other's way.
    auto folder = std::filesystem::temp_directory_path() /
                  ("velto-container-" + rt::Uuid::random().uuidString());
    std::filesystem::create_directories(folder);
    const auto file = folder / "Velto.store";
    {
        // The stream is closed at the end of this block, so all 8192 bytes are in the file before
        // the container opens it.
        std::ofstream garbage(file, std::ios::binary);
        garbage << std::string(8192, 'x');
    }
    // Opening does not throw on the garbage: it reports why the old file could not be opened and
    // where it went, and a new store stands under the original name.
    auto opened = ApplicationContainer::open(file);
    ASSERT_TRUE(opened.movedAside.has_value());
    EXPECT_FALSE(opened.openError.empty());
    EXPECT_TRUE(std::filesystem::exists(*opened.movedAside));
    EXPECT_EQ(std::filesystem::file_size(*opened.movedAside), 8192u);  // kept for recovery
    EXPECT_TRUE(std::filesystem::exists(file));

    auto again = ApplicationContainer::open(file);  // the fresh store opens as it is
    EXPECT_FALSE(again.movedAside.has_value());
    std::filesystem::remove_all(folder);
}

// A full disk says nothing of the store: the vocabulary and modes in it stay under its name.
TEST(ApplicationContainerTest, AStoreOnAFullDiskIsNotMovedAside) {
    // The small file system is mounted on this folder, inside the block below, so that it is gone
    // before the folder is removed at the end.
    const auto folder = std::filesystem::temp_directory_path() /
                        ("velto-container-" + rt::Uuid::random().uuidString());
    {
        velto::testing::SmallFileSystem disk(folder, "1m");
        if (!disk.mounted()) GTEST_SKIP() << disk.reason();
        const auto file = disk.path() / "Velto.store";
        { auto first = ApplicationContainer::open(file); }
        // Taken with the first container closed and before the disk is filled, as the size the
        // store must still have at the end.
        const auto size = std::filesystem::file_size(file);
        disk.fill();
        try {
            auto full = ApplicationContainer::open(file);
            EXPECT_FALSE(full.movedAside) << full.openError;
        } catch (const std::exception&) {
            // Not opening at all is right too: the next start, with room, opens it as it is.
        }
        // Frees the space before the checks, or the last open could fail for want of room and say
        // nothing about the store.
        disk.empty();
        // Looks in the folder itself because an open that threw returned no result: a file moved
        // aside before the exception would show only by its name.
        for (const auto& entry : std::filesystem::directory_iterator(disk.path()))
            EXPECT_EQ(entry.path().filename().string().find(".unreadable-"), std::string::npos)
                << entry.path();
        EXPECT_EQ(std::filesystem::file_size(file), size);
        EXPECT_FALSE(ApplicationContainer::open(file).movedAside);
    }
    std::filesystem::remove_all(folder);
}

// Without a data folder (no XDG_DATA_HOME, no HOME, as under "env -i" or a bare service) the
// store is still in a folder of this user alone: a fixed name in the shared temporary folder is
// one another user can create, or link elsewhere, before Velto starts.
TEST(ApplicationContainerTest, WithoutADataFolderTheStoreIsInAPrivateFolder) {
    // Serves as XDG_RUNTIME_DIR in the first pass; in the second pass that variable is unset too,
    // and the container has to find a place by itself.
    const auto runtime = std::filesystem::temp_directory_path() /
                         ("velto-runtime-" + rt::Uuid::random().uuidString());
    std::filesystem::create_directories(runtime);
    // Sets mode 0700, as the XDG standard asks of a runtime folder, whatever the umask made of it.
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    for (const bool withRuntimeFolder : {true, false}) {
        SCOPED_TRACE(withRuntimeFolder ? "with XDG_RUNTIME_DIR" : "without XDG_RUNTIME_DIR");
        // Home, data and cache folders are all taken away for the pass, so none of them can serve
        // as a fallback and the real ones stay untouched.
        velto::testing::ScopedEnv data("XDG_DATA_HOME", std::nullopt);
        velto::testing::ScopedEnv home("HOME", std::nullopt);
        velto::testing::ScopedEnv cache("XDG_CACHE_HOME", std::nullopt);
        velto::testing::ScopedEnv runtimeDir(
            "XDG_RUNTIME_DIR",
            withRuntimeFolder ? std::optional<std::string>(runtime.string()) : std::nullopt);
        // No store is opened here, yet the folder must exist in the checks that follow: asking for
        // the default file already creates it.
        const auto file = ApplicationContainer::defaultFile();
        const auto folder = file.parent_path();
        EXPECT_NE(folder, std::filesystem::temp_directory_path());
        struct stat st {};
        // Uses lstat, which does not follow links: a symbolic link to a proper folder would show
        // as a link and fail the directory check.
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
        EXPECT_EQ(st.st_uid, ::geteuid()) << folder;
        // The mask keeps the setuid, setgid and sticky bits as well as the permissions, so the
        // mode must be exactly 0700.
        EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
        if (withRuntimeFolder) EXPECT_EQ(folder.parent_path(), runtime);
    }
    std::filesystem::remove_all(runtime);
}

TEST(ApplicationContainerTest, BothStoresAndTheirJournalsAreTheUsersAloneInAPrivateFolder) {
    // The data folder as an earlier version left it: open to everyone.
    const auto data =
        std::filesystem::temp_directory_path() / ("velto-data-" + rt::Uuid::random().uuidString());
    // The container is expected to use this same folder and to tighten it, not just to create a
    // private one when none is there.
    const auto folder = data / platform::UserDefaults::standardDomain();
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms(0755));
    const char* previous = std::getenv("XDG_DATA_HOME");
    // Copied into a string because the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    const std::optional<std::string> saved =
        previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    // A common umask, set so that the result does not depend on the one the tests were started
    // with. Under 022 a file created with 0666 ends up as 0644, so 0600 shows that the stores
    // restrict their files themselves.
    const mode_t mask = ::umask(022);
    // Gives 0 for a path that cannot be examined, which matches neither of the expected modes.
    auto modeOf = [](const std::filesystem::path& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };
    {
        // Both stores stay open during the checks: SQLite normally deletes the -wal and -shm files
        // when the last connection closes.
        auto application = ApplicationContainer::open(ApplicationContainer::defaultFile());
        auto history = HistoryManager::make(*HistoryManager::defaultStoreURL());
        EXPECT_EQ(modeOf(folder), 0700u);
        for (const char* name : {"Velto.store", "default.store"}) {
            for (const char* suffix : {"", "-wal", "-shm"}) {
                const auto file = folder / (std::string(name) + suffix);
                ASSERT_TRUE(std::filesystem::exists(file)) << file;
                EXPECT_EQ(modeOf(file), 0600u) << file;
            }
        }
    }
    ::umask(mask);
    // A variable that was not set is removed again rather than set to an empty string, since
    // getenv tells the two apart.
    if (saved)
        ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
    std::filesystem::remove_all(data);
}

// First the links, then the calls of the application's life cycle, each judged by the actions that
// reach the closure.
TEST(AppDelegateTest, OnlyLinksOfTheApplicationsSchemesAreHandedOnInOrder) {
    std::vector<AppFeature::Action> sent;
    std::ostringstream out;
    AppDelegate delegate([&](AppFeature::Action a) { sent.push_back(std::move(a)); },
                         {.globalInput = false, .out = &out});
    delegate.openURLs({"velto-nightly://start-session", "Velto://start-session", "no scheme",
                       "https://velto.app", "velto://open-settings", "velto-debug:"});
    std::vector<std::string> handed;
    for (const auto& a : sent)
        if (auto* link = std::get_if<AppFeature::handleDeepLink>(&a))
            handed.push_back(link->url.absoluteString());
    EXPECT_EQ(handed, (std::vector<std::string>{"velto-nightly://start-session",
                                                "velto://open-settings", "velto-debug:"}));
    // The log line is written for accepted links only, so the three refused ones leave no trace in
    // the output.
    EXPECT_EQ(out.str(),
              "🔗 Deep link received: velto-nightly://start-session\n"
              "🔗 Deep link received: velto://open-settings\n"
              "🔗 Deep link received: velto-debug:\n");

    // Leaves the link actions out of the count: the four calls below must give three actions, as
    // the second termination sends none.
    sent.clear();
    delegate.applicationDidFinishLaunching();
    delegate.applicationDidBecomeActive();
    delegate.applicationWillTerminate();
    delegate.applicationWillTerminate();  // once only
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<AppFeature::appLaunched>(sent[0]));
    EXPECT_TRUE(std::holds_alternative<AppFeature::appBecameActive>(sent[1]));
    EXPECT_TRUE(std::holds_alternative<AppFeature::appWillTerminate>(sent[2]));
    EXPECT_NE(out.str().find("✅ Velto initialized - Menu bar app ready\n"), std::string::npos);
    EXPECT_FALSE(AppDelegate::applicationShouldTerminateAfterLastWindowClosed());
}

// The return value says whether the key was taken from the window; the counter says how often it
// was reported. The two differ for repeats and where the global monitor runs.
TEST(AppDelegateTest, EscapeInTheApplicationsOwnWindowsIsTakenFromThemAndReportedOnce) {
    int escapes = 0;
    auto count = [&](AppFeature::Action a) {
        // Adds 1 for an Escape action and 0 for any other.
        escapes += std::holds_alternative<AppFeature::escapePressed>(a);
    };
    std::ostringstream out;
    AppDelegate delegate(count, {.globalInput = false, .out = &out});
    EXPECT_FALSE(delegate.localEscapeKeyDown());  // not installed yet: the window keeps it
    delegate.installEscapeKeyMonitors();
    EXPECT_TRUE(delegate.localEscapeKeyDown());
    EXPECT_TRUE(delegate.localEscapeKeyDown(/*isAutoRepeat=*/true));  // taken, not reported
    EXPECT_EQ(escapes, 1);
    // Termination removes the monitor, so the window keeps its Escape key again and the count
    // stands still.
    delegate.applicationWillTerminate();
    EXPECT_FALSE(delegate.localEscapeKeyDown());
    EXPECT_EQ(escapes, 1);

    // Where the global monitor runs it sees this application's keys as well: one report a press.
    AppDelegate global(count, {.globalInput = true, .out = &out});
    global.installEscapeKeyMonitors();
    if (!global.hasEscapeMonitor()) GTEST_SKIP() << "no X display with XInput 2";
    // The key is still taken from the window, but the count stays at 1 from the first delegate:
    // reporting this press is left to the global monitor.
    EXPECT_TRUE(global.localEscapeKeyDown());
    EXPECT_EQ(escapes, 1);
}

TEST(AppDelegateTest, BothRecordingShortcutsPressAndReleaseUntilTermination) {
    // An empty DISPLAY counts as none.
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no X display";
    // The key events reach the delegate on the main executor, as in the application.
    rt::ManualMainExecutor main;
    rt::ScopedMainExecutor scoped(main);
    auto& defaults = *rt::defaultAppStorage();
    // Combinations nothing else on the test display grabs.
    KeyboardShortcuts::setShortcut(KeyboardShortcuts::toggleRecording(),
                                   KeyboardShortcut::parse("control+shift+F7"),
                                   rt::defaultAppStorage());
    KeyboardShortcuts::setShortcut(KeyboardShortcuts::secondaryToggle(),
                                   KeyboardShortcut::parse("shift+F8"), rt::defaultAppStorage());
    std::vector<std::string> events;
    // Keeps the two key actions only; launching and terminating send others through the same
    // closure.
    auto send = [&](AppFeature::Action a) {
        if (std::holds_alternative<AppFeature::shortcutKeyDown>(a)) events.push_back("down");
        if (std::holds_alternative<AppFeature::shortcutKeyUp>(a)) events.push_back("up");
    };
    std::ostringstream out;
    AppDelegate delegate(send, {.globalInput = true, .out = &out});
    delegate.applicationDidFinishLaunching();
    ASSERT_TRUE(delegate.hasGlobalShortcuts());
    auto keys = platform::X11KeySynthesizer::open();
    ASSERT_TRUE(keys);
    ASSERT_TRUE(keys->tap({"Control_L", "Shift_L", "F7"}));
    ASSERT_TRUE(keys->tap({"Shift_L", "F8"}));
    // Two taps give four events, a press and a release each. The wait also runs the main executor,
    // without which the events would not reach the delegate, and gives up after ten seconds.
    main.runUntil([&] { return events.size() >= 4; }, std::chrono::seconds(10));
    EXPECT_EQ(events, (std::vector<std::string>{"down", "up", "down", "up"}));

    // Termination lets go of both grabs: another client can take them, and the delegate hears
    // nothing more.
    delegate.applicationWillTerminate();
    int otherEvents = 0;
    auto other = platform::X11GlobalShortcuts::open([&](int, bool) { ++otherEvents; });
    ASSERT_TRUE(other);
    // A combination can be grabbed by one client at a time, so these calls succeed only if the
    // delegate has let go.
    EXPECT_TRUE(other->add(
        "F7", platform::X11GlobalShortcuts::control | platform::X11GlobalShortcuts::shift));
    EXPECT_TRUE(other->add("F8", platform::X11GlobalShortcuts::shift));
    ASSERT_TRUE(keys->tap({"Shift_L", "F8"}));
    main.runUntil([&] { return otherEvents >= 2; }, std::chrono::seconds(10));
    // One tap calls the other client twice, for press and release, while the delegate's list stays
    // at its four events.
    EXPECT_EQ(otherEvents, 2);
    EXPECT_EQ(events.size(), 4u);
    // The shortcuts went into the default store, which later tests read as well.
    defaults.remove(KeyboardShortcuts::storageKey(KeyboardShortcuts::toggleRecording()));
    defaults.remove(KeyboardShortcuts::storageKey(KeyboardShortcuts::secondaryToggle()));
}

// Shortcuts the settings file cannot take (a full disk): one recorded in the settings (written
// from the recorder's key handler, which no exception may leave) holds for the run, and an
// Escape shortcut of an earlier version is forgotten at launch all the same.
TEST(AppDelegateTest, AShortcutTheSettingsCannotStoreHoldsForTheRun) {
    velto::testing::SettingsOnASmallDisk disk;
    if (!disk.mounted()) GTEST_SKIP() << disk.reason();
    DefaultStorage storage(disk.settings);
    const auto& toggle = KeyboardShortcuts::toggleRecording();
    const auto& secondary = KeyboardShortcuts::secondaryToggle();
    // Stored while the disk still has room, as if left from an earlier run; filling the disk comes
    // after it.
    disk.settings->set(KeyboardShortcuts::storageKey(secondary),
                       rt::PreferenceValue(std::string("shift+Escape")));
    disk.fill();
    velto::testing::LogCapture logs;
    std::ostringstream out;
    rt::ManualMainExecutor main;
    rt::ScopedMainExecutor scoped(main);
    AppDelegate delegate([](AppFeature::Action) {}, {.globalInput = false, .out = &out});
    EXPECT_NO_THROW(delegate.applicationDidFinishLaunching());
    // Read back through the same store: the shortcut is gone for this run although the file could
    // not be changed.
    EXPECT_EQ(KeyboardShortcuts::getShortcut(secondary, disk.settings), std::nullopt);
    // Starts with a text because no value means success: the check below then shows that the call
    // really returned without a refusal.
    std::optional<std::string> refusal = "not called";
    EXPECT_NO_THROW(
        refusal = delegate.rebindShortcut(toggle, KeyboardShortcut::parse("control+shift+F9")));
    EXPECT_EQ(refusal, std::nullopt);
    // The new shortcut is in force in the store, and the log has the failed write that goes with
    // it.
    EXPECT_EQ(KeyboardShortcuts::getShortcut(toggle, disk.settings),
              KeyboardShortcut::parse("control+shift+F9"));
    EXPECT_TRUE(writeFailureLogged(logs, KeyboardShortcuts::storageKey(toggle)));
    delegate.applicationWillTerminate();
    EXPECT_TRUE(disk.emptiedAndWhole());
}

// A recording shortcut on Escape with a modifier, stored by a version that let one be recorded,
// is forgotten at launch and not grabbed: the Escape monitor hears every Escape, so a press
// cancelled the dictation and its key-down started another. The name reads as never set: its
// default, or none when it has none or the other name holds the default.
TEST(AppDelegateTest, AnEscapeShortcutStoredEarlierIsForgottenAndNotGrabbed) {
    auto& defaults = *rt::defaultAppStorage();
    const auto& toggle = KeyboardShortcuts::toggleRecording();
    const auto& secondary = KeyboardShortcuts::secondaryToggle();
    // What is stored under the two names, then what each reads as after launch. In the third row
    // both are dropped: the first name goes back to its default, control+option+space, and the
    // second, which has none, to nothing.
    const struct {
        const char* toggle;
        const char* secondary;
        std::optional<std::string> toggleAfter, secondaryAfter;
    } cases[] = {
        {"shift+Escape", "shift+F8", "control+option+space", "shift+F8"},
        {"control+shift+F7", "control+option+Escape", "control+shift+F7", std::nullopt},
        {"command+Escape", "shift+Escape", "control+option+space", std::nullopt},
        // The default is the other name's: one grab cannot serve both.
        {"shift+Escape", "control+option+space", std::nullopt, "control+option+space"},
    };
    const char* display = std::getenv("DISPLAY");
    // The stored values are checked on any machine; only the part about grabs needs a display.
    const bool onDisplay = display && *display;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.toggle) + ", " + c.secondary);
        rt::ManualMainExecutor main;
        rt::ScopedMainExecutor scoped(main);
        // Written before the delegate is launched, since launching is what reads and clears them.
        defaults.set(KeyboardShortcuts::storageKey(toggle),
                     rt::PreferenceValue(std::string(c.toggle)));
        defaults.set(KeyboardShortcuts::storageKey(secondary),
                     rt::PreferenceValue(std::string(c.secondary)));
        std::ostringstream out;
        AppDelegate delegate([](AppFeature::Action) {}, {.globalInput = true, .out = &out});
        delegate.applicationDidFinishLaunching();
        // Compares shortcuts as text, so that a failure prints something readable, and keeps a
        // missing one apart from any text.
        const auto text = [](const std::optional<KeyboardShortcut>& s) {
            return s ? std::optional(s->text()) : std::nullopt;
        };
        EXPECT_EQ(text(KeyboardShortcuts::getShortcut(toggle, rt::defaultAppStorage())),
                  c.toggleAfter);
        EXPECT_EQ(text(KeyboardShortcuts::getShortcut(secondary, rt::defaultAppStorage())),
                  c.secondaryAfter);
        if (onDisplay) {
            ASSERT_TRUE(delegate.hasGlobalShortcuts());
            // Another client takes the Escape combinations: the delegate holds neither.
            auto other = platform::X11GlobalShortcuts::open([](int, bool) {});
            ASSERT_TRUE(other);
            for (const char* stored : {c.toggle, c.secondary}) {
                const auto shortcut = KeyboardShortcut::parse(stored);
                ASSERT_TRUE(shortcut);
                // Only the Escape combinations are tried: the delegate may rightly hold the other
                // one, and a second grab of it would fail.
                if (shortcut->key == "Escape")
                    EXPECT_TRUE(other->add(shortcut->key, shortcut->modifiers)) << stored;
            }
        }
        // Releases this row's grabs before the next row's delegate asks for its own;
        // control+option+space, for one, is in force in more than one row.
        delegate.applicationWillTerminate();
    }
    defaults.remove(KeyboardShortcuts::storageKey(toggle));
    defaults.remove(KeyboardShortcuts::storageKey(secondary));
}

TEST(LaunchMigrationClientTest, TheLiveValueReadsTheStandardDefaults) {
    // These are the process's real standard defaults, not a store made for the test, so the key is
    // removed again at the end.
    auto standard = platform::UserDefaults::standard();
    standard->set("selectedModelID", rt::PreferenceValue(std::string(" cloud/nova ")));
    // The spaces around the stored ID are cut off and its prefix stays.
    EXPECT_EQ(LaunchMigrationClient::liveValue().canonicalSelectedModelID(), "cloud/nova");
    standard->remove("selectedModelID");
}
