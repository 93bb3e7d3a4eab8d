#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Velto/Features/Settings/SettingsHandlers.h"
#include "Velto/Services/Modes/CustomModeManager.h"
#include "runtime/AsyncStream.h"
#include "runtime/Dependencies.h"
#include "runtime/Error.h"
#include "runtime/TestStore.h"

namespace velto::testing {

// Spy clients of the settings feature over one record: every call is logged in order, the
// results are the fields below, and every observed stream is one the test feeds and ends.
struct SettingsSpies {
    template <class T>
    using Feeds = std::vector<typename rt::AsyncStream<T>::Continuation>;

    std::mutex mutex;
    std::vector<std::string> calls;

    // Results.
    std::vector<ParakeetModel> localModels;
    std::vector<client::Components::Schemas::ModelInfo> cloudModels;
    ModelDownloadStateData downloadState{ModelDownloadStateData::ready{}};
    std::vector<core::VocabularyEntryData> entries;
    std::optional<core::VocabularyEntryData> added;
    bool updateFound = true;
    bool deleteFound = true;
    bool entryStaysAfterDelete = false;
    int imported = 0;
    std::optional<std::string> exported = std::string("[]");
    std::vector<core::CustomModeData> modes;
    std::optional<CustomModeError::Kind> modeError;  // thrown as the store throws it
    bool modeStaysAfterDelete = false;
    std::vector<core::HistoryItemData> history;
    std::optional<std::string> historyError;  // thrown by every history operation
    std::optional<std::string> saveError;     // thrown by saveFile
    std::optional<std::filesystem::path> savedTo = std::filesystem::path("/tmp/chosen.json");
    std::vector<std::string> savedFiles;      // the bytes handed to saveFile
    std::optional<std::string> diarizationError;
    std::optional<std::exception_ptr> signInError;
    // The browser is left open: a sign-in waits for its callback until its time-out on the
    // clock or its cancellation.
    bool signInLeftInBrowser = false;
    std::vector<AudioDeviceInfo> devices;
    std::optional<std::uint32_t> selectedDevice;
    bool deviceManagerRefuses = false;  // selectDevice keeps the earlier selection
    HistorySyncState syncState = HistorySyncState::success(3);
    std::optional<rt::Date> lastSyncDate;
    std::int64_t pendingCount = 0;
    ModesSyncState vocabSyncState;
    std::vector<ChangelogEntryData> changelog;

    // The streams the observers opened, in order.
    Feeds<AuthState> authFeeds;
    Feeds<std::vector<AudioDeviceInfo>> deviceFeeds;
    Feeds<HistorySyncState> syncFeeds;
    Feeds<ModesSyncState> vocabSyncFeeds;
    Feeds<std::vector<ChangelogEntryData>> changelogFeeds;
    Feeds<bool> changelogLoadingFeeds;
    Feeds<ModelDownloadStateData> downloadFeeds;

    void log(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return calls;
    }
    // Ends every stream an observer opened, so the observers finish.
    void finishStreams() {
        std::lock_guard lock(mutex);
        auto end = [](auto& feeds) {
            for (auto& f : feeds) f.finish();
        };
        end(authFeeds), end(deviceFeeds), end(syncFeeds), end(vocabSyncFeeds);
        end(changelogFeeds), end(changelogLoadingFeeds), end(downloadFeeds);
    }

    void install(rt::DependencyValues& d, const std::shared_ptr<SettingsSpies>& self);
};

inline void SettingsSpies::install(rt::DependencyValues& d,
                                   const std::shared_ptr<SettingsSpies>& self) {
    std::weak_ptr<SettingsSpies> weak = self;
    auto spy = [weak] { return weak.lock(); };
    // A stream the test feeds, kept in `feeds`.
    auto open = [spy]<class T>(std::string name, Feeds<T> SettingsSpies::* feeds) {
        auto s = spy();
        s->log(std::move(name));
        auto [stream, continuation] = rt::AsyncStream<T>::makeStream();
        std::lock_guard lock(s->mutex);
        (s.get()->*feeds).push_back(continuation);
        return stream;
    };

    auto auth = AuthClient::testValue();
    auto signIn = [spy](const char* name) {
        return [spy, name] {
            auto s = spy();
            s->log(name);
            if (s->signInLeftInBrowser)
                rt::dependency<rt::ContinuousClockKey>()->sleep(rt::seconds(600));
            if (s->signInError) std::rethrow_exception(*s->signInError);
        };
    };
    auth.signInWithGoogle = signIn("auth.signInWithGoogle");
    auth.signInWithGitHub = signIn("auth.signInWithGitHub");
    auth.signInWithApple = signIn("auth.signInWithApple");
    auth.signOut = [spy] { spy()->log("auth.signOut"); };
    auth.observeAuthState = [open] {
        return open.template operator()<AuthState>("auth.observeAuthState",
                                                   &SettingsSpies::authFeeds);
    };
    d.set<AuthClient>(auth);

    auto model = ModelClient::testValue();
    model.fetchModels = [spy](bool force) {
        spy()->log(force ? "model.fetchModels(true)" : "model.fetchModels(false)");
    };
    model.getLocalModels = [spy] {
        spy()->log("model.getLocalModels");
        return spy()->localModels;
    };
    model.getAllCloudModels = [spy] {
        spy()->log("model.getAllCloudModels");
        return spy()->cloudModels;
    };
    model.checkModelStatus = [spy] { spy()->log("model.checkModelStatus"); };
    model.getDownloadState = [spy] {
        spy()->log("model.getDownloadState");
        return spy()->downloadState;
    };
    model.startDownload = [spy] { spy()->log("model.startDownload"); };
    model.retryDownload = [spy] { spy()->log("model.retryDownload"); };
    model.observeDownloadState = [open] {
        return open.template operator()<ModelDownloadStateData>("model.observeDownloadState",
                                                                &SettingsSpies::downloadFeeds);
    };
    d.set<ModelClient>(model);

    VocabularyClient vocabulary = VocabularyClient::testValue();
    vocabulary.fetchEntries = [spy] {
        spy()->log("vocabulary.fetchEntries");
        return spy()->entries;
    };
    vocabulary.fetchEntry = [spy](rt::Uuid id) -> std::optional<core::VocabularyEntryData> {
        auto s = spy();
        s->log("vocabulary.fetchEntry");
        if (!s->entryStaysAfterDelete) return std::nullopt;
        core::VocabularyEntryData e;
        e.id = id;
        return e;
    };
    vocabulary.addEntry = [spy](const std::string& input, const std::optional<std::string>&) {
        spy()->log("vocabulary.addEntry(" + input + ")");
        return spy()->added;
    };
    vocabulary.updateEntry = [spy](rt::Uuid, const std::optional<std::string>&,
                                   const std::optional<std::string>&, std::optional<bool>) {
        spy()->log("vocabulary.updateEntry");
        return spy()->updateFound;
    };
    vocabulary.deleteEntry = [spy](rt::Uuid) {
        spy()->log("vocabulary.deleteEntry");
        return spy()->deleteFound;
    };
    vocabulary.importEntries = [spy](const std::string& data) {
        spy()->log("vocabulary.importEntries(" + data + ")");
        return spy()->imported;
    };
    vocabulary.exportEntries = [spy] {
        spy()->log("vocabulary.exportEntries");
        return spy()->exported;
    };
    d.set<VocabularyClient>(vocabulary);

    CustomModeClient modes = CustomModeClient::testValue();
    modes.fetchModes = [spy] {
        spy()->log("modes.fetchModes");
        return spy()->modes;
    };
    modes.fetchMode = [spy](rt::Uuid id) -> std::optional<core::CustomModeData> {
        auto s = spy();
        s->log("modes.fetchMode");
        if (!s->modeStaysAfterDelete) return std::nullopt;
        core::CustomModeData m;
        m.id = id;
        return m;
    };
    auto failIfAsked = [spy] {
        if (auto kind = spy()->modeError) throw CustomModeError(*kind);
    };
    modes.createMode = [spy, failIfAsked](const core::CreateModeParams& p) {
        spy()->log("modes.createMode(" + p.name + ")");
        failIfAsked();
        return CustomModeClient::unsavedMode(p);
    };
    modes.updateMode = [spy, failIfAsked](rt::Uuid, const core::UpdateModeParams&) {
        spy()->log("modes.updateMode");
        failIfAsked();
    };
    modes.deleteMode = [spy, failIfAsked](rt::Uuid) {
        spy()->log("modes.deleteMode");
        failIfAsked();
    };
    d.set<CustomModeClient>(modes);

    HistoryClient history = HistoryClient::testValue();
    auto historyFails = [spy] {
        if (auto e = spy()->historyError) throw rt::GenericError(*e);
    };
    history.deleteAllItems = [spy, historyFails] {
        spy()->log("history.deleteAllItems");
        historyFails();
    };
    history.fetchAllHistoryItems = [spy, historyFails](core::HistorySortOrder order) {
        spy()->log(order == core::HistorySortOrder::dateNewest
                       ? "history.fetchAllHistoryItems(dateNewest)"
                       : "history.fetchAllHistoryItems(other)");
        historyFails();
        return spy()->history;
    };
    history.trimAudioToMostRecent = [spy, historyFails](std::int64_t keep) {
        spy()->log("history.trimAudioToMostRecent(" + std::to_string(keep) + ")");
        historyFails();
    };
    d.set<HistoryClient>(history);

    d.set<DiarizationClient>(DiarizationClient{
        .prepareModels =
            [spy] {
                spy()->log("diarization.prepareModels");
                if (auto e = spy()->diarizationError) throw rt::GenericError(*e);
            },
        .diarize = [](const std::filesystem::path&) { return std::vector<core::SpeakerTurn>{}; },
    });

    AudioDeviceClient devices = AudioDeviceClient::testValue();
    devices.getInputDevices = [spy] {
        spy()->log("devices.getInputDevices");
        return spy()->devices;
    };
    devices.getSelectedDeviceId = [spy] {
        spy()->log("devices.getSelectedDeviceId");
        return spy()->selectedDevice;
    };
    devices.selectDevice = [spy](std::uint32_t id) {
        auto s = spy();
        s->log("devices.selectDevice(" + std::to_string(id) + ")");
        if (!s->deviceManagerRefuses) s->selectedDevice = id;
    };
    devices.refreshDevices = [spy] { spy()->log("devices.refreshDevices"); };
    devices.observeDevices = [open] {
        return open.template operator()<std::vector<AudioDeviceInfo>>("devices.observeDevices",
                                                                      &SettingsSpies::deviceFeeds);
    };
    d.set<AudioDeviceClient>(devices);

    HistorySyncClient historySync = HistorySyncClient::testValue();
    historySync.getSyncState = [spy] {
        spy()->log("historySync.getSyncState");
        return spy()->syncState;
    };
    historySync.getLastSyncDate = [spy] {
        spy()->log("historySync.getLastSyncDate");
        return spy()->lastSyncDate;
    };
    historySync.getPendingCount = [spy] {
        spy()->log("historySync.getPendingCount");
        return spy()->pendingCount;
    };
    historySync.syncNow = [spy] { spy()->log("historySync.syncNow"); };
    historySync.observeSyncState = [open] {
        return open.template operator()<HistorySyncState>("historySync.observeSyncState",
                                                          &SettingsSpies::syncFeeds);
    };
    d.set<HistorySyncClient>(historySync);

    VocabularySyncClient vocabSync = VocabularySyncClient::testValue();
    vocabSync.getSyncState = [spy] {
        spy()->log("vocabSync.getSyncState");
        return spy()->vocabSyncState;
    };
    vocabSync.getLastSyncDate = [spy] {
        spy()->log("vocabSync.getLastSyncDate");
        return spy()->lastSyncDate;
    };
    vocabSync.syncNow = [spy] { spy()->log("vocabSync.syncNow"); };
    vocabSync.observeSyncState = [open] {
        return open.template operator()<ModesSyncState>("vocabSync.observeSyncState",
                                                        &SettingsSpies::vocabSyncFeeds);
    };
    d.set<VocabularySyncClient>(vocabSync);

    ChangelogClient changelog = ChangelogClient::testValue();
    changelog.fetchChangelog = [spy] { spy()->log("changelog.fetchChangelog"); };
    changelog.getEntries = [spy] {
        spy()->log("changelog.getEntries");
        return spy()->changelog;
    };
    changelog.observeEntries = [open] {
        return open.template operator()<std::vector<ChangelogEntryData>>(
            "changelog.observeEntries", &SettingsSpies::changelogFeeds);
    };
    changelog.observeLoadingState = [open] {
        return open.template operator()<bool>("changelog.observeLoadingState",
                                              &SettingsSpies::changelogLoadingFeeds);
    };
    d.set<ChangelogClient>(changelog);

    FileClient file = FileClient::testValue();
    file.saveFile = [spy](const std::string& data, const std::string& name,
                          const FileClient::ContentTypes& types) {
        auto s = spy();
        s->log("file.saveFile(" + name + ", " + (types.empty() ? "" : types.front()) + ")");
        if (s->saveError) throw rt::GenericError(*s->saveError);
        std::lock_guard lock(s->mutex);
        s->savedFiles.push_back(data);
        return s->savedTo;
    };
    d.set<FileClient>(file);

    AppClient app = AppClient::testValue();
    app.openURL = [spy](const std::string& url) {
        spy()->log("app.openURL(" + url + ")");
        return true;
    };
    d.set<AppClient>(app);

    d.set<UserDefaultsClient>(UserDefaultsClient{
        .removeObject = [spy](const std::string& key) { spy()->log("defaults.remove(" + key + ")"); },
    });
}

}  // namespace velto::testing

namespace velto::testing {

// A settings store over fresh spies; the in-memory defaults are fresh for every test.
struct SettingsTest : ::testing::Test {
    using Feature = SettingsFeature;
    using Store = rt::TestStore<Feature>;
    std::shared_ptr<SettingsSpies> spies = std::make_shared<SettingsSpies>();
    std::unique_ptr<Store> store;

    Store& make(Feature::State state = {}) {
        store = std::make_unique<Store>(
            std::move(state), [this](rt::DependencyValues& d) { spies->install(d, spies); });
        return *store;
    }
    // Ends the observers' streams and checks that every effect finished.
    void finish() {
        spies->finishStreams();
        store->finish();
    }
    static std::shared_ptr<rt::PreferenceStore> defaults() { return rt::defaultAppStorage(); }
    static rt::Uuid uuid(int n) {
        char text[37];
        std::snprintf(text, sizeof text, "00000000-0000-0000-0000-%012d", n);
        return *rt::Uuid::parse(text);
    }
};

}  // namespace velto::testing
