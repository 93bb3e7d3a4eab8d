/*
 * Drives the root feature through a test store whose clients are replaced by spies writing to one
 * shared record. A test sends an action, states the actions that should come back and the state
 * changes they make, then compares the recorded calls with the expected sequence. Stored
 * preferences shape the initial state, so they are set before the store is made. Effects run on
 * other threads, so the record is guarded by a mutex, and calls that race are sorted or filtered
 * before they are compared.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "Velto/Features/App/AppFeature.h"
#include "Velto/Features/App/ApplicationClient.h"
#include "Velto/Features/App/LaunchMigrationClient.h"
#include "Velto/History/HistorySyncClient.h"
#include "Velto/Services/Auth/AuthClient.h"
#include "Velto/Services/Modes/VocabularySyncClient.h"
#include "Velto/Services/Transcription/ModelClient.h"
#include "Velto/System/SentryClient.h"
#include "Velto/System/UpdateClient.h"
#include "VeltoCore/AppDomain/SharedGateways.h"
#include "VeltoCore/Settings/SettingsKey.h"
#include "runtime/Error.h"
#include "runtime/PreferenceStore.h"
#include "runtime/TestStore.h"

using namespace velto;
using Feature = AppFeature;
using Window = AppFeature::ActiveWindow;
using Phase = core::RecordingPhase;
using RtPhase = RealtimeConversationPhase;

namespace {

// The calls the spy clients record, each with the arguments that matter.
namespace call {
// Structs without members compare equal whenever they are of the same type, so for most calls the
// record tells the kind and the order only. Just handleOpenURL and fetchModels also compare an
// argument.
struct authInitialize {
    bool operator==(const authInitialize&) const = default;
};
struct handleOpenURL {
    std::string url;
    bool operator==(const handleOpenURL&) const = default;
};
struct fetchModels {
    bool force;
    bool operator==(const fetchModels&) const = default;
};
struct startDownload {
    bool operator==(const startDownload&) const = default;
};
struct migrationRun {
    bool operator==(const migrationRun&) const = default;
};
struct recordFailure {
    bool operator==(const recordFailure&) const = default;
};
struct canonicalSelectedModelID {
    bool operator==(const canonicalSelectedModelID&) const = default;
};
struct historyPeriodicSync {
    bool operator==(const historyPeriodicSync&) const = default;
};
struct historyFullSync {
    bool operator==(const historyFullSync&) const = default;
};
struct vocabularyPeriodicSync {
    bool operator==(const vocabularyPeriodicSync&) const = default;
};
struct vocabularySync {
    bool operator==(const vocabularySync&) const = default;
};
struct captureMessage {
    bool operator==(const captureMessage&) const = default;
};
struct updateIsEnabled {
    bool operator==(const updateIsEnabled&) const = default;
};
struct checkForUpdates {
    bool operator==(const checkForUpdates&) const = default;
};
struct showAboutPanel {
    bool operator==(const showAboutPanel&) const = default;
};
struct terminate {
    bool operator==(const terminate&) const = default;
};
struct handleDeepLink {
    bool operator==(const handleDeepLink&) const = default;
};

using Call =
    std::variant<authInitialize, handleOpenURL, fetchModels, startDownload, migrationRun,
                 recordFailure, canonicalSelectedModelID, historyPeriodicSync, historyFullSync,
                 vocabularyPeriodicSync, vocabularySync, captureMessage, updateIsEnabled,
                 checkForUpdates, showAboutPanel, terminate, handleDeepLink>;

// For each alternative, which the test framework prints on its own.
template <class One>
    requires std::is_constructible_v<Call, One>
void PrintTo(const One& one, std::ostream* os) {
    // Wrapping the value in the variant gives its index, which picks the name below.
    const Call c = one;
    // Must list the names in the order of the alternatives of Call, since the variant's index
    // selects the entry. A call added in the middle of one list belongs at the same place in the
    // other.
    static constexpr const char* names[] = {
        "authInitialize", "handleOpenURL", "fetchModels", "startDownload", "migrationRun",
        "recordFailure", "canonicalSelectedModelID", "historyPeriodicSync", "historyFullSync",
        "vocabularyPeriodicSync", "vocabularySync", "captureMessage", "updateIsEnabled",
        "checkForUpdates", "showAboutPanel", "terminate", "handleDeepLink"};
    *os << names[c.index()];
    if (auto* v = std::get_if<handleOpenURL>(&c)) *os << "(" << v->url << ")";
    if (auto* v = std::get_if<fetchModels>(&c)) *os << "(" << (v->force ? "force" : "") << ")";
}
}  // namespace call

using Call = call::Call;
using Calls = std::vector<Call>;

// Calls made on threads that race, in an order of their own: sorted by kind.
Calls sortedByKind(Calls calls) {
    // The key is the position of the alternative in Call, and the sort is stable, so calls of one
    // kind keep the order they were made in. Expected lists have to follow the order of the
    // alternatives.
    std::ranges::stable_sort(calls, {}, &Call::index);
    return calls;
}

// Every client call of the root feature, in order, on one record.
struct Spies {
    // Guards calls, messages, canCheck and deepLinks, which clients fill from the threads of the
    // effects. It is not recursive, and log takes it, so a spy has to log before it locks the
    // mutex for its own entry.
    std::mutex mutex;
    Calls calls;
    // The switches below are read when a client is called, so a test sets them before it sends the
    // action that leads there.
    std::string migrationResult = "local/parakeet-tdt-0.6b-v2";
    bool migrationFails = false;
    bool vocabularySyncFails = false;
    std::string storedIdAtFirstSync;
    // The message and its level joined by "@", with the extras beside them.
    std::vector<std::pair<std::string, SentryClient::Extras>> messages;
    bool updateEnabled = true;
    std::vector<rt::AsyncStream<bool>::Continuation> canCheck;  // one per observer
    std::vector<std::string> deepLinks;

    void log(Call call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    // Returns a copy made under the lock, so a test can compare it while effects may still be
    // adding calls.
    Calls all() {
        std::lock_guard lock(mutex);
        return calls;
    }

    void install(rt::DependencyValues& d, const std::shared_ptr<Spies>& self) {
        // The clients hold the spies weakly and so do not keep them alive. Each closure uses the
        // locked pointer directly, so whoever installs the spies has to hold them for as long as a
        // store can still call a client.
        std::weak_ptr<Spies> weak = self;
        auto spy = [weak] { return weak.lock(); };
        // Each client starts from its test value and replaces just the members the launch and the
        // menus use; the rest keep what testValue gives them.
        auto auth = AuthClient::testValue();
        auth.initialize = [spy] { spy()->log(call::authInitialize{}); };
        auth.handleOpenURL = [spy](const std::string& url) {
            spy()->log(call::handleOpenURL{url});
            return true;
        };
        d.set<AuthClient>(auth);
        auto model = ModelClient::testValue();
        model.fetchModels = [spy](bool force) { spy()->log(call::fetchModels{force}); };
        model.startDownload = [spy] { spy()->log(call::startDownload{}); };
        d.set<ModelClient>(model);
        d.set<LaunchMigrationClient>(LaunchMigrationClient{
            .run =
                [spy] {
                    auto s = spy();
                    s->log(call::migrationRun{});
                    // Thrown after the call is logged, so a failed migration still shows in the
                    // record. The text travels through recordFailure below and ends up as the
                    // "reason" of the reported message.
                    if (s->migrationFails) throw rt::GenericError("The store is locked.");
                    return s->migrationResult;
                },
            .recordFailure =
                [spy](const std::string& phase, const std::exception& e) {
                    spy()->log(call::recordFailure{});
                    // Builds the snapshot from what it was given, with a fixed count of 1. The
                    // failure test finds these values again in the extras: the phase, "1" and the
                    // text of the exception.
                    return ModelIDMigration::FailureSnapshot{1, phase, e.what(), {}};
                },
            .canonicalSelectedModelID =
                [spy] {
                    spy()->log(call::canonicalSelectedModelID{});
                    // The id a launch falls back to when the migration throws. It equals the
                    // default migrationResult, so both paths end with the same model.
                    return std::string("local/parakeet-tdt-0.6b-v2");
                },
        });
        auto history = HistorySyncClient::testValue();
        history.startPeriodicSync = [spy] {
            auto s = spy();
            // Read from the stored preference and not from the feature's state, so it proves that
            // the migrated id had been written by the time the synchronisation began.
            s->storedIdAtFirstSync = core::SettingsKey::selectedModelID.storage("").get();
            s->log(call::historyPeriodicSync{});
        };
        history.performFullSync = [spy] { spy()->log(call::historyFullSync{}); };
        d.set<HistorySyncClient>(history);
        auto vocabulary = VocabularySyncClient::testValue();
        vocabulary.startPeriodicSync = [spy] { spy()->log(call::vocabularyPeriodicSync{}); };
        vocabulary.performSync = [spy] {
            spy()->log(call::vocabularySync{});
            // Logged first, then thrown, so the attempt is in the record and the test can check
            // that the launch carries on after it.
            if (spy()->vocabularySyncFails) throw rt::GenericError("offline");
        };
        d.set<VocabularySyncClient>(vocabulary);
        auto sentry = SentryClient::testValue();
        sentry.captureMessage = [spy](const std::string& message, SentryLogLevel level,
                                      const SentryClient::Extras& extras) {
            auto s = spy();
            // log takes and releases the mutex before the lock below. Taking the lock first would
            // make log wait for a mutex its own thread holds.
            s->log(call::captureMessage{});
            std::lock_guard lock(s->mutex);
            s->messages.emplace_back(message + "@" + std::string(rt::rawValue(level)), extras);
        };
        d.set<SentryClient>(sentry);
        auto update = UpdateClient::testValue();
        update.isEnabled = [spy] {
            spy()->log(call::updateIsEnabled{});
            return spy()->updateEnabled;
        };
        update.canCheckForUpdates = [spy] {
            // Each observer gets a stream of its own, and its sending end is kept in the order of
            // subscription. A test can thus feed the first and the second observer separately.
            auto [stream, continuation] = rt::AsyncStream<bool>::makeStream();
            auto s = spy();
            std::lock_guard lock(s->mutex);
            s->canCheck.push_back(continuation);
            return stream;
        };
        update.checkForUpdates = [spy] { spy()->log(call::checkForUpdates{}); };
        d.set<UpdateClient>(update);
        d.set<ApplicationClient>(ApplicationClient{
            .showAboutPanel = [spy] { spy()->log(call::showAboutPanel{}); },
            .terminate = [spy] { spy()->log(call::terminate{}); },
        });
        auto runtime = core::RuntimeSessionGateway::inert();
        runtime.handleDeepLink = [spy](platform::URL url, std::optional<std::string> source) {
            spy()->log(call::handleDeepLink{});
            std::lock_guard lock(spy()->mutex);
            // The source is added to the text only if there is one. Without it the entry is the
            // link's text alone, which is what lets the deep link test compare with its input
            // strings.
            spy()->deepLinks.push_back(url.absoluteString() + (source ? " from " + *source : ""));
        };
        d.set<core::RuntimeSessionGateway>(runtime);
    }
};

struct AppFeatureTest : testing::Test {
    std::shared_ptr<Spies> spies = std::make_shared<Spies>();
    // Declared after the spies so that it is destroyed before them: members go in reverse order,
    // and the store's clients reach the spies through a weak pointer.
    std::unique_ptr<rt::TestStore<Feature>> store;

    // Replaces any earlier store. The initial state is built here and reads the stored
    // preferences, so a test writes those it needs before calling this.
    rt::TestStore<Feature>& make() {
        store = std::make_unique<rt::TestStore<Feature>>(
            Feature::State{}, [this](rt::DependencyValues& d) { spies->install(d, spies); });
        return *store;
    }
    // The result of parse is dereferenced unchecked, so the text has to be a URL that parses.
    static platform::URL url(const std::string& text) { return *platform::URL::parse(text); }
    std::shared_ptr<rt::PreferenceStore> defaults() { return rt::defaultAppStorage(); }
};

// The calls without the settings child's own model load: its onAppear (sent after the migration)
// loads the catalogue on a task of its own, beside the rest of the launch.
Calls withoutSettingsModelLoad(Calls calls) {
    // The search starts at the migration because the launch makes an equal call, fetchModels
    // without force, before it. That first one belongs to the expected sequence and has to stay;
    // the first match after the migration is the child's and is removed. Without a migration in
    // the record the search begins at the end and the check below fails.
    auto migration = std::ranges::find(calls, Call{call::migrationRun{}});
    auto load = std::find(migration, calls.end(), Call{call::fetchModels{false}});
    EXPECT_NE(load, calls.end());
    // erase needs a valid position, and the check above reports a missing load without stopping
    // the function.
    if (load != calls.end()) calls.erase(load);
    return calls;
}

// A launch's calls in order: the migration and what follows it, then the synchronisation, then
// what ends the launch.
Calls launchCalls(const Calls& afterMigration, const Calls& atTheEnd) {
    // Sign-in, the first catalogue load and the migration open each launch. A successful migration
    // adds nothing after itself, while a failed one adds three calls there. The end is a download
    // for a model on the device and empty for one in the cloud.
    Calls calls{call::authInitialize{}, call::fetchModels{false}, call::migrationRun{}};
    calls.insert(calls.end(), afterMigration.begin(), afterMigration.end());
    calls.insert(calls.end(), {call::historyPeriodicSync{}, call::historyFullSync{},
                               call::vocabularyPeriodicSync{}, call::vocabularySync{}});
    calls.insert(calls.end(), atTheEnd.begin(), atTheEnd.end());
    return calls;
}

template <class T>
bool is(const Feature::Action& a) {
    return std::holds_alternative<T>(a);
}

}  // namespace

TEST_F(AppFeatureTest, NewStateReadsStoredSettingsAndStartsInitialising) {
    Feature::State fresh;
    // With nothing stored the shortcut mode is "toggle" and the model id is empty, which other
    // tests here rely on as their starting point.
    EXPECT_FALSE(fresh.appSettings.hasCompletedOnboarding);
    EXPECT_EQ(fresh.appSettings.shortcutModeRaw, "toggle");
    EXPECT_EQ(fresh.appSettings.selectedModelID, "");
    EXPECT_TRUE(fresh.isInitializing);
    EXPECT_FALSE(fresh.updateIsEnabled || fresh.updateCanCheck);
    EXPECT_FALSE(fresh.onboarding.has_value() || fresh.activeWindow.has_value());

    // Written straight to the preference store, under the keys the state reads, before the second
    // state is made.
    defaults()->set("hasCompletedOnboarding", rt::PreferenceValue(true));
    defaults()->set("selectedModelID", rt::PreferenceValue(std::string("cloud/nova")));
    // The settings state shares the key with the root.
    defaults()->set("shortcutModeRaw", rt::PreferenceValue(std::string("Push to Talk")));
    Feature::State stored;
    EXPECT_TRUE(stored.appSettings.hasCompletedOnboarding);
    EXPECT_EQ(stored.appSettings.selectedModelID, "cloud/nova");
    EXPECT_EQ(stored.settings.settings.shortcutModeRaw, "Push to Talk");
    EXPECT_EQ(stored.appSettings.shortcutModeRaw, "Push to Talk");
}

TEST_F(AppFeatureTest, LaunchRunsEveryStepInOrderAndPresentsOnboardingAtTheEnd) {
    // An id in a short form, different from the one the migration returns, so that
    // migrationCompleted has a change to make.
    defaults()->set("selectedModelID", rt::PreferenceValue(std::string("parakeet")));
    auto& s = make();
    s.exhaustivity = rt::Exhaustivity::off;  // the shared domain's own loads are its business
    s.send(Feature::appLaunched{});
    // The id lives in two places, the root's settings and the settings child's, and one action has
    // to update both.
    s.receive(Feature::migrationCompleted{"local/parakeet-tdt-0.6b-v2"}, [](Feature::State& st) {
        st.appSettings.selectedModelID = "local/parakeet-tdt-0.6b-v2";
        st.settings.settings.selectedModelId = "local/parakeet-tdt-0.6b-v2";
    });
    s.receive(Feature::settings{SettingsFeature::onAppear{}});
    s.receive(Feature::shared{core::SharedAppFeature::task{}});
    s.receive(Feature::shared{core::SharedAppFeature::refreshSnapshot{}});
    s.receive(Feature::initializationCompleted{},
              [](Feature::State& st) { st.isInitializing = false; });
    // Onboarding has not been completed in this test, so the launch goes on to present it. Its
    // state is set first, and the window is opened by an action that follows.
    s.receive(Feature::showOnboarding{},
              [](Feature::State& st) { st.onboarding = OnboardingFeature::State{}; });
    s.receive(Feature::openWindow{Window::onboarding},
              [](Feature::State& st) { st.activeWindow = Window::onboarding; });
    s.finish();

    // The download comes last, after the synchronisation. The empty first list says that nothing
    // was called between the migration and the synchronisation.
    EXPECT_EQ(withoutSettingsModelLoad(spies->all()), launchCalls({}, {call::startDownload{}}));
    // The migrated id is stored before the synchronisation starts.
    EXPECT_EQ(spies->storedIdAtFirstSync, "local/parakeet-tdt-0.6b-v2");
    EXPECT_TRUE(s.state().onboarding.has_value());
    EXPECT_EQ(s.state().activeWindow, Window::onboarding);
}

TEST_F(AppFeatureTest, FailedMigrationIsReportedOnceAndTheLaunchGoesOnWithTheFallback) {
    // Both failures at once: the migration's has to be reported and replaced by the fallback id,
    // and the vocabulary's must neither stop the launch nor add a message of its own.
    spies->migrationFails = true;
    spies->vocabularySyncFails = true;
    defaults()->set("hasCompletedOnboarding", rt::PreferenceValue(true));
    auto& s = make();
    s.exhaustivity = rt::Exhaustivity::off;
    s.send(Feature::appLaunched{});
    s.receive(Feature::migrationCompleted{"local/parakeet-tdt-0.6b-v2"}, [](Feature::State& st) {
        st.appSettings.selectedModelID = "local/parakeet-tdt-0.6b-v2";
        st.settings.settings.selectedModelId = "local/parakeet-tdt-0.6b-v2";
    });
    s.receive(Feature::shared{core::SharedAppFeature::refreshSnapshot{}});
    s.receive(Feature::initializationCompleted{},
              [](Feature::State& st) { st.isInitializing = false; });
    s.finish();
    EXPECT_FALSE(s.state().onboarding.has_value());

    // Exactly one message, though two clients failed. The assertion also stops the test before the
    // entries below are indexed in an empty list.
    ASSERT_EQ(spies->messages.size(), 1u);
    EXPECT_EQ(spies->messages[0].first, "app.migration.failed@error");
    EXPECT_EQ(spies->messages[0].second,
              (SentryClient::Extras{{"phase", "app_launch"},
                                    {"failureCount", "1"},
                                    {"reason", "The store is locked."},
                                    {"selectedModelID", "local/parakeet-tdt-0.6b-v2"}}));
    // On failure the order is fixed: the failure is recorded, the fallback id is fetched, and the
    // message follows, as it carries both the failure count and that id. The download still comes
    // at the end, after the vocabulary's failed synchronisation.
    EXPECT_EQ(withoutSettingsModelLoad(spies->all()),
              launchCalls(
                  {call::recordFailure{}, call::canonicalSelectedModelID{}, call::captureMessage{}},
                  {call::startDownload{}}));
    // The fallback is written to the preferences too, and not just held in the state.
    EXPECT_EQ(defaults()->object("selectedModelID"),
              rt::PreferenceValue(std::string("local/parakeet-tdt-0.6b-v2")));
}

TEST_F(AppFeatureTest, OnlyAnOnDeviceModelIsDownloadedAtLaunch) {
    // Two ids that differ in their prefix: one under cloud/ leads to no download, one under local/
    // to a single one.
    for (auto [id, downloads] :
         {std::pair{"cloud/nova", false}, std::pair{"local/parakeet-tdt-0.6b-v3", true}}) {
        SCOPED_TRACE(id);
        // A new record for each pass, or the calls of the first launch would be counted in the
        // second.
        spies = std::make_shared<Spies>();
        spies->migrationResult = id;
        defaults()->set("hasCompletedOnboarding", rt::PreferenceValue(true));
        auto& s = make();
        s.exhaustivity = rt::Exhaustivity::off;
        s.send(Feature::appLaunched{});
        s.receive(Feature::migrationCompleted{id}, [&](Feature::State& st) {
            st.appSettings.selectedModelID = id;
            st.settings.settings.selectedModelId = id;
        });
        s.receive(Feature::initializationCompleted{},
                  [](Feature::State& st) { st.isInitializing = false; });
        s.finish();
        EXPECT_EQ(withoutSettingsModelLoad(spies->all()),
                  launchCalls({}, downloads ? Calls{call::startDownload{}} : Calls{}));
        EXPECT_EQ(s.state().appSettings.selectedModelID, id);
        // Ends this store before the next pass replaces the spies, because its clients hold them
        // weakly and must not be called once they are gone.
        store.reset();
    }
}

TEST_F(AppFeatureTest, ASecondLaunchInTheSameProcessStartsNothing) {
    defaults()->set("hasCompletedOnboarding", rt::PreferenceValue(true));
    auto& s = make();
    s.exhaustivity = rt::Exhaustivity::off;
    s.send(Feature::appLaunched{});
    s.receive(Feature::initializationCompleted{},
              [](Feature::State& st) { st.isInitializing = false; });
    s.finish();
    // Copied once the first launch has finished, so any call made by the second makes the two
    // records differ.
    const auto callsAfterFirst = spies->all();
    s.send(Feature::appLaunched{});  // no change: isInitializing stays false
    s.settle();
    EXPECT_FALSE(s.hasEffectsInFlight());
    EXPECT_EQ(spies->all(), callsAfterFirst);
}

TEST_F(AppFeatureTest, MigrationResultEqualToTheStoredIdLeavesTheStoreUntouched) {
    auto& s = make();
    // Nothing is stored, so the current id is empty and equals the result. The key must then stay
    // absent: writing even an empty text would create it. A different id afterwards changes both
    // copies in the state.
    s.send(Feature::migrationCompleted{""});
    EXPECT_FALSE(defaults()->contains("selectedModelID"));
    s.send(Feature::migrationCompleted{"cloud/nova"}, [](Feature::State& st) {
        st.appSettings.selectedModelID = "cloud/nova";
        st.settings.settings.selectedModelId = "cloud/nova";
    });
    EXPECT_EQ(s.state().appSettings.selectedModelID, "cloud/nova");
}

TEST_F(AppFeatureTest, ActivationTellsTheSharedDomainAndTerminationDoesNothing) {
    auto& s = make();
    s.exhaustivity = rt::Exhaustivity::off;
    // Checked right after the send, so an effect started by the termination would still be in
    // flight here.
    s.send(Feature::appWillTerminate{});
    EXPECT_FALSE(s.hasEffectsInFlight());
    s.send(Feature::appBecameActive{});
    s.receive(Feature::shared{core::SharedAppFeature::sceneBecameActive{}});
    s.finish();
}

namespace {
// One state of the application and the action each of the three keys should lead to there. Mode,
// dictation phase and conversation phase are set independently, so rows can show which one wins
// when both a dictation and a conversation are active.
struct RouteCase {
    const char* mode;  // nullptr: nothing stored
    Phase recording;
    RtPhase conversation;
    // "toggle", "start", "stop", "cancel", "stopConversation" or "" for nothing
    const char* keyDown;
    const char* keyUp;
    const char* escape;
    bool starting = false;  // the capture is still being started
};

// Turns a route into a word that the table can hold. No route gives an empty text, and an action
// outside the five known ones gives "unexpected", which no row contains, so a wrong route fails
// visibly and is not mistaken for none.
std::string describe(const std::optional<Feature::Action>& a) {
    if (!a) return "";
    if (auto* r = std::get_if<Feature::recording>(&*a)) {
        if (std::holds_alternative<RecordingFeature::toggleRecording>(r->action)) return "toggle";
        if (std::holds_alternative<RecordingFeature::startRecording>(r->action)) return "start";
        if (std::holds_alternative<RecordingFeature::stopRecording>(r->action)) return "stop";
        if (std::holds_alternative<RecordingFeature::cancelRecording>(r->action)) return "cancel";
    }
    if (auto* c = std::get_if<Feature::realtimeConversation>(&*a))
        if (std::holds_alternative<RealtimeConversationFeature::stopRequested>(c->action))
            return "stopConversation";
    return "unexpected";
}
}  // namespace

TEST_F(AppFeatureTest, ShortcutAndEscapeRouting) {
    const auto ptt = "Push to Talk";
    // Only "Push to Talk" and "pushToTalk" select holding the key; "push to talk" in lower case
    // acts as toggle. Holding starts on the press and stops on the release, and the release does
    // something only while recording. An active conversation makes the press do nothing. Escape
    // goes to the dictation first and reaches the conversation only if the dictation has nothing
    // to cancel: recording while speaking gives "cancel", completed while speaking gives
    // "stopConversation".
    const RouteCase cases[] = {
        {nullptr, Phase::idle(), RtPhase::idle, "toggle", "", ""},
        // Escape ends whatever the dictation lets it end, processing and downloads included.
        {"toggle", Phase::processing("Nova"), RtPhase::idle, "toggle", "", "cancel"},
        {"Toggle", Phase::recording(), RtPhase::idle, "toggle", "", "cancel"},
        {"push to talk", Phase::recording(), RtPhase::idle, "toggle", "", "cancel"},
        {ptt, Phase::idle(), RtPhase::idle, "start", "", ""},
        {"pushToTalk", Phase::completed(), RtPhase::idle, "start", "", ""},
        {ptt, Phase::error(), RtPhase::idle, "start", "", ""},
        {ptt, Phase::recording(), RtPhase::idle, "", "stop", "cancel"},
        {ptt, Phase::processing("Nova"), RtPhase::idle, "", "", "cancel"},
        {ptt, Phase::downloadingModel("Parakeet"), RtPhase::idle, "", "", "cancel"},
        {ptt, Phase::languageWarning(), RtPhase::idle, "", "", "cancel"},
        {ptt, Phase::languageWarning(), RtPhase::speaking, "", "", "cancel"},
        {ptt, Phase::completed(), RtPhase::speaking, "", "", "stopConversation"},
        {"toggle", Phase::idle(), RtPhase::connecting, "", "", "stopConversation"},
        {ptt, Phase::recording(), RtPhase::speaking, "", "stop", "cancel"},
        {"toggle", Phase::error(), RtPhase::idle, "toggle", "", ""},
        {"toggle", Phase::idle(), RtPhase::idle, "toggle", "", "cancel", true},
    };
    for (const auto& c : cases) {
        Feature::State state;
        // Without a mode the state keeps the value it was made with, which is "toggle" when
        // nothing is stored.
        if (c.mode) state.appSettings.shortcutModeRaw = c.mode;
        state.recording.phase = c.recording;
        state.recording.isStartingRecording = c.starting;
        state.realtimeConversation.phase = c.conversation;
        SCOPED_TRACE(std::string(c.mode ? c.mode : "(none)") + " / phase " +
                     std::to_string(static_cast<int>(c.recording.kind())) + " / conversation " +
                     std::to_string(static_cast<int>(c.conversation)));
        // The routes are worked out from the state alone, so they can be asked without a store and
        // nothing is sent.
        EXPECT_EQ(describe(Feature::keyDownRoute(state)), c.keyDown);
        EXPECT_EQ(describe(Feature::keyUpRoute(state)), c.keyUp);
        EXPECT_EQ(describe(Feature::escapeRoute(state)), c.escape);
    }
}

TEST_F(AppFeatureTest, EscapeAndReleaseWithNothingToRouteStartNothing) {
    auto& s = make();
    // No state change is given for either action, and none may leave an effect behind. The routes
    // are empty for an idle state, and this checks that the feature then does nothing.
    s.send(Feature::escapePressed{});  // everything idle: nothing
    s.send(Feature::shortcutKeyUp{});  // toggle mode: nothing
    EXPECT_FALSE(s.hasEffectsInFlight());
}

TEST_F(AppFeatureTest, WindowBookkeeping) {
    auto& s = make();
    s.send(Feature::openWindow{Window::history},
           [](Feature::State& st) { st.activeWindow = Window::history; });
    // History is the active window, so closing settings has to leave it alone. Only the window
    // that is active clears the field, whether it is closed by an action or reports that it was
    // closed.
    s.send(Feature::closeWindow{Window::settings});
    s.send(Feature::openWindow{Window::settings},
           [](Feature::State& st) { st.activeWindow = Window::settings; });
    s.send(Feature::windowClosed{Window::settings},
           [](Feature::State& st) { st.activeWindow.reset(); });
    // The same window reporting its closing a second time is harmless: the field is already empty.
    s.send(Feature::windowClosed{Window::settings});
    s.send(Feature::openWindow{Window::fileTranscription},
           [](Feature::State& st) { st.activeWindow = Window::fileTranscription; });
    s.send(Feature::closeWindow{Window::fileTranscription},
           [](Feature::State& st) { st.activeWindow.reset(); });
    s.send(Feature::onboarding{OnboardingFeature::onAppear{}});  // dropped: not presented

    s.send(Feature::showOnboarding{},
           [](Feature::State& st) { st.onboarding = OnboardingFeature::State{}; });
    s.receive(Feature::openWindow{Window::onboarding},
              [](Feature::State& st) { st.activeWindow = Window::onboarding; });
    // Showing onboarding again produces an equal state, so comparing states would not reveal a
    // restart. The presentation id does, because it has to change with each showing.
    const auto first = s.state().onboarding.presentationId();
    s.send(Feature::showOnboarding{});
    s.receive(Feature::openWindow{Window::onboarding});
    EXPECT_NE(s.state().onboarding.presentationId(), first);  // a fresh presentation

    // Settings is made the active window while onboarding is still presented, to show that
    // dismissing onboarding clears the active window whichever one it is.
    s.send(Feature::openWindow{Window::settings},
           [](Feature::State& st) { st.activeWindow = Window::settings; });
    s.send(Feature::dismissOnboarding{}, [](Feature::State& st) {
        st.onboarding = std::nullopt;
        st.activeWindow.reset();
    });
}

TEST_F(AppFeatureTest,
       OnlyTheApplicationsSchemesReachTheHostUnchangedAndSignInCallbacksTheAccount) {
    struct Case {
        const char* url;
        bool forwarded;
    };
    const Case cases[] = {
        {"velto://start-session?auto_start_run=1", true},
        {"velto-debug://open-settings", true},
        {"velto-nightly:", true},
        {"Velto://start-session", false},
        {"VELTO-NIGHTLY://x", false},
        {"https://velto.app/velto", false},
        {"veltox://start-session", false},
        {"/relative/velto", false},
        // The browser sign-in's callback goes to the account layer, never to the host.
        {"velto-debug://auth-callback?state=s&cookie=c", false},
        {"velto://AUTH-CALLBACK?state=t", false},
        {"veltox://auth-callback?state=u", false},
    };
    auto& s = make();
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // The same value is sent and expected back, so any rewriting of the link on its way to the
        // shared domain fails the comparison.
        const auto link = url(c.url);
        s.send(Feature::handleDeepLink{link});
        if (c.forwarded) {
            s.receive(
                Feature::shared{core::SharedAppFeature::deepLinkReceived{link, std::nullopt}});
            expected.push_back(c.url);
        }
        // Lets the effects of one link finish before the next is sent, which fixes the order of
        // the record compared at the end.
        s.settle();
    }
    s.finish();
    EXPECT_EQ(spies->deepLinks, expected);
    // Eleven links lead to five calls: three forwarded to the host and two callbacks handed to the
    // account. The other six leave no trace.
    EXPECT_EQ(spies->all(),
              (Calls{call::handleDeepLink{}, call::handleDeepLink{}, call::handleDeepLink{},
                     call::handleOpenURL{"velto-debug://auth-callback?state=s&cookie=c"},
                     call::handleOpenURL{"velto://AUTH-CALLBACK?state=t"}}));
}

TEST_F(AppFeatureTest, UpdateObserverFollowsTheUpdaterAndASecondOneReplacesTheFirst) {
    auto& s = make();
    s.send(Feature::loadUpdateState{});
    // The first action carries the updater's enabled flag with false for the check, since the
    // stream has not delivered a value yet.
    s.receive(Feature::updateStateLoaded{true, false},
              [](Feature::State& st) { st.updateIsEnabled = true; });
    // The observer subscribes on a thread of its own, so the test waits until its continuation is
    // there before it uses entry 0. The list is read under the mutex for the same reason, and the
    // time limit turns a missing subscription into a failure.
    ASSERT_TRUE(s.executor().runUntil(
        [&] {
            std::lock_guard l(spies->mutex);
            return spies->canCheck.size() == 1;
        },
        std::chrono::seconds(30)));
    spies->canCheck[0].yield(true);
    s.receive(Feature::updateStateLoaded{true, true},
              [](Feature::State& st) { st.updateCanCheck = true; });
    spies->canCheck[0].yield(true);  // a repeated value is one more action, and no change
    s.receive(Feature::updateStateLoaded{true, true});

    // Changed before the second load, which reads it anew. That load also sets the check back to
    // false, although the first observer had last reported true.
    spies->updateEnabled = false;
    s.send(Feature::loadUpdateState{});
    s.receive(Feature::updateStateLoaded{false, false}, [](Feature::State& st) {
        st.updateIsEnabled = false;
        st.updateCanCheck = false;
    });
    ASSERT_TRUE(s.executor().runUntil(
        [&] {
            std::lock_guard l(spies->mutex);
            return spies->canCheck.size() == 2;
        },
        std::chrono::seconds(30)));
    // If the first observer were still listening, this would arrive as an update with false,
    // false, ahead of the one expected next.
    spies->canCheck[0].yield(false);  // the replaced observer sends nothing more
    spies->canCheck[1].yield(true);
    s.receive(Feature::updateStateLoaded{false, true},
              [](Feature::State& st) { st.updateCanCheck = true; });
    // Ends the second stream, so that its observer has nothing left to wait for when the store is
    // asked to finish.
    spies->canCheck[1].finish();
    s.finish();
}

TEST_F(AppFeatureTest, UpdateCheckAboutAndQuitGoToTheirClients) {
    auto& s = make();
    s.send(Feature::checkForUpdates{});  // also while updateCanCheck is false
    s.send(Feature::showAbout{});
    s.send(Feature::quitApp{});
    s.finish();
    // The three actions start separate effects whose order is not fixed, so the record is sorted.
    // The expected list follows the order of the alternatives in Call, which here happens to be
    // the order of sending.
    EXPECT_EQ(sortedByKind(spies->all()),
              (Calls{call::checkForUpdates{}, call::showAboutPanel{}, call::terminate{}}));
}
