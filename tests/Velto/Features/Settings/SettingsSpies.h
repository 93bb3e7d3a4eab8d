/*
 * Replaces the clients behind the settings feature with closures that a test can script and
 * question afterwards. The installed closures answer from the fields of SettingsSpies and log what
 * was asked as values of one variant, so a whole run can be compared with an expected list.
 * Observer closures hand out a stream and keep its continuation, through which the test sends
 * values until finishStreams ends it. One mutex covers the log and the stream lists, since effects
 * may run on other threads than the test. In the fixture, a test fills in the fields, calls make
 * to build the store, drives it, and calls finish last.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "Velto/Features/Settings/SettingsHandlers.h"
#include "Velto/Services/Modes/CustomModeManager.h"
#include "runtime/AsyncStream.h"
#include "runtime/Dependencies.h"
#include "runtime/Error.h"
#include "runtime/Store.h"
#include "runtime/TestStore.h"

namespace velto::testing {

// The calls the spy clients record, each with the arguments that matter.
namespace call {
// A call without fields compares equal to any other of its type, so in a comparison of logs only
// its type and its position count.
struct signInWithGoogle {
    bool operator==(const signInWithGoogle&) const = default;
};
struct signInWithGitHub {
    bool operator==(const signInWithGitHub&) const = default;
};
struct signInWithApple {
    bool operator==(const signInWithApple&) const = default;
};
struct signOut {
    bool operator==(const signOut&) const = default;
};
struct observeAuthState {
    bool operator==(const observeAuthState&) const = default;
};
// The force flag is part of equality: a forced fetch does not match an expected
// fetchModels{false}.
struct fetchModels {
    bool force;
    bool operator==(const fetchModels&) const = default;
};
struct getLocalModels {
    bool operator==(const getLocalModels&) const = default;
};
struct getAllCloudModels {
    bool operator==(const getAllCloudModels&) const = default;
};
struct checkModelStatus {
    bool operator==(const checkModelStatus&) const = default;
};
struct getDownloadState {
    bool operator==(const getDownloadState&) const = default;
};
struct startDownload {
    bool operator==(const startDownload&) const = default;
};
struct retryDownload {
    bool operator==(const retryDownload&) const = default;
};
struct observeDownloadState {
    bool operator==(const observeDownloadState&) const = default;
};
struct fetchEntries {
    bool operator==(const fetchEntries&) const = default;
};
// Logged without the id that was asked for, as are updateEntry and deleteEntry, so the log shows
// that a call happened but not which entry it was about.
struct fetchEntry {
    bool operator==(const fetchEntry&) const = default;
};
// Holds the first argument only; the optional second string given to the client is not recorded.
struct addEntry {
    std::string input;
    bool operator==(const addEntry&) const = default;
};
struct updateEntry {
    bool operator==(const updateEntry&) const = default;
};
struct deleteEntry {
    bool operator==(const deleteEntry&) const = default;
};
struct importEntries {
    std::string data;
    bool operator==(const importEntries&) const = default;
};
struct exportEntries {
    bool operator==(const exportEntries&) const = default;
};
struct fetchModes {
    bool operator==(const fetchModes&) const = default;
};
struct fetchMode {
    bool operator==(const fetchMode&) const = default;
};
// Keeps just the name out of the creation parameters; a difference in the other parameters does
// not show up in a comparison of calls.
struct createMode {
    std::string name;
    bool operator==(const createMode&) const = default;
};
struct updateMode {
    bool operator==(const updateMode&) const = default;
};
struct deleteMode {
    bool operator==(const deleteMode&) const = default;
};
struct deleteAllItems {
    bool operator==(const deleteAllItems&) const = default;
};
struct fetchAllHistoryItems {
    core::HistorySortOrder order;
    bool operator==(const fetchAllHistoryItems&) const = default;
};
struct trimAudioToMostRecent {
    std::int64_t keep;
    bool operator==(const trimAudioToMostRecent&) const = default;
};
struct prepareModels {
    bool operator==(const prepareModels&) const = default;
};
struct getInputDevices {
    bool operator==(const getInputDevices&) const = default;
};
struct getSelectedDeviceId {
    bool operator==(const getSelectedDeviceId&) const = default;
};
struct selectDevice {
    std::uint32_t id;
    bool operator==(const selectDevice&) const = default;
};
struct refreshDevices {
    bool operator==(const refreshDevices&) const = default;
};
struct observeDevices {
    bool operator==(const observeDevices&) const = default;
};
// The history and vocabulary sync clients have getters of the same names, so their calls carry a
// prefix: the variant needs a distinct type for each to tell the two clients apart.
struct historySyncState {
    bool operator==(const historySyncState&) const = default;
};
struct historyLastSyncDate {
    bool operator==(const historyLastSyncDate&) const = default;
};
struct historyPendingCount {
    bool operator==(const historyPendingCount&) const = default;
};
struct historySyncNow {
    bool operator==(const historySyncNow&) const = default;
};
struct observeHistorySync {
    bool operator==(const observeHistorySync&) const = default;
};
struct vocabSyncState {
    bool operator==(const vocabSyncState&) const = default;
};
struct vocabLastSyncDate {
    bool operator==(const vocabLastSyncDate&) const = default;
};
struct vocabSyncNow {
    bool operator==(const vocabSyncNow&) const = default;
};
struct observeVocabSync {
    bool operator==(const observeVocabSync&) const = default;
};
struct fetchChangelog {
    bool operator==(const fetchChangelog&) const = default;
};
struct changelogEntries {
    bool operator==(const changelogEntries&) const = default;
};
struct observeChangelog {
    bool operator==(const observeChangelog&) const = default;
};
struct observeChangelogLoading {
    bool operator==(const observeChangelogLoading&) const = default;
};
// contentType is the first of the types offered, or empty when none were. The bytes to save are
// not here but in SettingsSpies::savedFiles.
struct saveFile {
    std::string name, contentType;
    bool operator==(const saveFile&) const = default;
};
struct openURL {
    std::string url;
    bool operator==(const openURL&) const = default;
};
struct setLaunchAtLogin {
    bool enabled;
    bool operator==(const setLaunchAtLogin&) const = default;
};

using Call = std::variant<
    signInWithGoogle, signInWithGitHub, signInWithApple, signOut, observeAuthState, fetchModels,
    getLocalModels, getAllCloudModels, checkModelStatus, getDownloadState, startDownload,
    retryDownload, observeDownloadState, fetchEntries, fetchEntry, addEntry, updateEntry,
    deleteEntry, importEntries, exportEntries, fetchModes, fetchMode, createMode, updateMode,
    deleteMode, deleteAllItems, fetchAllHistoryItems, trimAudioToMostRecent, prepareModels,
    getInputDevices, getSelectedDeviceId, selectDevice, refreshDevices, observeDevices,
    historySyncState, historyLastSyncDate, historyPendingCount, historySyncNow, observeHistorySync,
    vocabSyncState, vocabLastSyncDate, vocabSyncNow, observeVocabSync, fetchChangelog,
    changelogEntries, observeChangelog, observeChangelogLoading, saveFile, openURL,
    setLaunchAtLogin>;

// One printer for the whole variant: a visit of every alternative per printed alternative made
// these tests the slowest to compile.
inline void printCall(const Call& c, std::ostream* os) {
    // Indexed by the variant's index(), so the names must stand in the same order as the
    // alternatives of Call. fetchModels, for example, is the sixth alternative, has index 5 and
    // picks the sixth string. A new alternative needs its name at the same position, or the later
    // calls print under wrong names.
    static constexpr const char* names[] = {
        "signInWithGoogle", "signInWithGitHub", "signInWithApple", "signOut", "observeAuthState",
        "fetchModels", "getLocalModels", "getAllCloudModels", "checkModelStatus",
        "getDownloadState", "startDownload", "retryDownload", "observeDownloadState",
        "fetchEntries", "fetchEntry", "addEntry", "updateEntry", "deleteEntry", "importEntries",
        "exportEntries", "fetchModes", "fetchMode", "createMode", "updateMode", "deleteMode",
        "deleteAllItems", "fetchAllHistoryItems", "trimAudioToMostRecent", "prepareModels",
        "getInputDevices", "getSelectedDeviceId", "selectDevice", "refreshDevices",
        "observeDevices", "historySyncState", "historyLastSyncDate", "historyPendingCount",
        "historySyncNow", "observeHistorySync", "vocabSyncState", "vocabLastSyncDate",
        "vocabSyncNow", "observeVocabSync", "fetchChangelog", "changelogEntries",
        "observeChangelog", "observeChangelogLoading", "saveFile", "openURL",
        "setLaunchAtLogin"};
    *os << names[c.index()];
    // Adds the arguments after the name: addEntry{"foo"} prints as addEntry(foo), and a true flag
    // as (1) with default stream flags. The generic last lambda takes the alternatives not listed,
    // so a new call with fields still compiles without a handler here but prints its name alone.
    std::visit(
        rt::overloaded{
            [&](const fetchModels& v) { *os << "(" << v.force << ")"; },
            [&](const addEntry& v) { *os << "(" << v.input << ")"; },
            [&](const importEntries& v) { *os << "(" << v.data << ")"; },
            [&](const createMode& v) { *os << "(" << v.name << ")"; },
            [&](const fetchAllHistoryItems& v) { *os << "(" << static_cast<int>(v.order) << ")"; },
            [&](const trimAudioToMostRecent& v) { *os << "(" << v.keep << ")"; },
            [&](const selectDevice& v) { *os << "(" << v.id << ")"; },
            [&](const saveFile& v) { *os << "(" << v.name << ", " << v.contentType << ")"; },
            [&](const openURL& v) { *os << "(" << v.url << ")"; },
            [&](const setLaunchAtLogin& v) { *os << "(" << v.enabled << ")"; },
            [](const auto&) {},
        },
        c);
}

// For each alternative, which the test framework prints on its own.
template <class One>
    requires std::is_constructible_v<Call, One>
void PrintTo(const One& one, std::ostream* os) {
    // Wraps the alternative in a Call to get its index, which copies any strings it holds. The
    // constraint above keeps this template away from types that cannot become a Call.
    printCall(Call(one), os);
}
}  // namespace call

using SettingsCall = call::Call;
using SettingsCalls = std::vector<SettingsCall>;

// Spy clients of the settings feature over one record: every call is logged in order, the
// results are the fields below, and every observed stream is one the test feeds and ends.
struct SettingsSpies {
    // A list of the sending ends of streams of T. Each subscription appends one, so a page that
    // observes twice leaves two entries, the newer one last.
    template <class T>
    using Feeds = std::vector<typename rt::AsyncStream<T>::Continuation>;

    // Guards calls, the feeds, modes, savedFiles and the launch-at-login fields when the spies use
    // them. The other results are read without it, so a test sets them before it starts work that
    // may read them. It is not recursive: code that holds it must not call log, all, setModes or
    // finishStreams.
    std::mutex mutex;
    // Filled by log in the order in which calls take the mutex. Read it through all() while
    // effects may still be running.
    SettingsCalls calls;

    // Results.
    std::vector<ParakeetModel> localModels;
    // Returned by getAllCloudModels, separately from localModels; fetchModels only logs and
    // changes neither list.
    std::vector<client::Components::Schemas::ModelInfo> cloudModels;
    // Reported only while downloads is null; otherwise the manager's own state is returned.
    ModelDownloadStateData downloadState{ModelDownloadStateData::ready{}};
    // When set, the model client checks the model and reports its state through this manager.
    ModelDownloadManager* downloads = nullptr;
    // What fetchEntries returns. Adding, deleting or importing through the spy leaves it as it is,
    // so a test that expects a changed list on the next load sets it itself.
    std::vector<core::VocabularyEntryData> entries;
    // The result of addEntry, and nullopt until a test sets it.
    std::optional<core::VocabularyEntryData> added;
    // The answer of updateEntry, with deleteFound doing the same for deleteEntry; false makes the
    // client report that it found no such entry.
    bool updateFound = true;
    bool deleteFound = true;
    // Decides what fetchEntry finds: nothing by default, as if the deletion took effect, or an
    // entry with the requested id when true. The entries list is not consulted.
    bool entryStaysAfterDelete = false;
    // The count that importEntries reports, whatever data it is given.
    int imported = 0;
    std::optional<std::string> exported = std::string("[]");
    // Returned by fetchModes under the mutex. Once a store is running, change it through setModes.
    std::vector<core::CustomModeData> modes;
    // Affects creating, updating and deleting a mode; fetchModes and fetchMode do not look at it.
    std::optional<CustomModeError::Kind> modeError;  // thrown as the store throws it
    // The counterpart of entryStaysAfterDelete for fetchMode.
    bool modeStaysAfterDelete = false;
    std::vector<core::HistoryItemData> history;
    std::optional<std::string> historyError;  // thrown by every history operation
    // When set, the call is still logged but no bytes reach savedFiles.
    std::optional<std::string> saveError;     // thrown by saveFile
    // Returned by saveFile as the chosen path. Nothing is written there, and the bytes are kept in
    // savedFiles even if this is nullopt.
    std::optional<std::filesystem::path> savedTo = std::filesystem::path("/tmp/chosen.json");
    std::vector<std::string> savedFiles;      // the bytes handed to saveFile
    // Thrown as a GenericError by prepareModels, after prepareDiarizer has run if there is one.
    std::optional<std::string> diarizationError;
    // When set, speaker labelling's models are prepared by it (a live diarizer, say).
    std::function<void()> prepareDiarizer;
    // Held as an exception_ptr so that a test picks the exact exception type; the plain string
    // errors here are thrown as GenericError. It applies to all three sign-in methods.
    std::optional<std::exception_ptr> signInError;
    // The browser is left open: a sign-in waits for its callback until its time-out on the
    // clock or its cancellation.
    bool signInLeftInBrowser = false;
    std::vector<AudioDeviceInfo> devices;
    // Read by getSelectedDeviceId and overwritten by selectDevice, so a selection shows up in
    // later reads.
    std::optional<std::uint32_t> selectedDevice;
    // With device 1 selected and this set, selectDevice(2) is logged, yet getSelectedDeviceId
    // still returns 1.
    bool deviceManagerRefuses = false;  // selectDevice keeps the earlier selection
    HistorySyncState syncState = HistorySyncState::success(3);
    // Shared by the history and the vocabulary sync clients: setting it changes the date both
    // report.
    std::optional<rt::Date> lastSyncDate;
    std::int64_t pendingCount = 0;
    ModesSyncState vocabSyncState;
    // What getEntries returns at once. Observers do not receive it by themselves; they see only
    // what a test sends through changelogFeeds.
    std::vector<ChangelogEntryData> changelog;
    bool launchAtLoginEntry = false;  // the autostart entry, written by setLaunchAtLogin
    // Thrown instead, the entry left alone; the obstacle seen while it is set.
    std::optional<std::string> launchAtLoginRefusal;

    // The streams the observers opened, in order.
    Feeds<AuthState> authFeeds;
    Feeds<std::vector<AudioDeviceInfo>> deviceFeeds;
    Feeds<HistorySyncState> syncFeeds;
    Feeds<ModesSyncState> vocabSyncFeeds;
    Feeds<std::vector<ChangelogEntryData>> changelogFeeds;
    Feeds<bool> changelogLoadingFeeds;
    Feeds<ModelDownloadStateData> downloadFeeds;

    // Takes the mutex itself, so the spies call it before locking for their own fields; the other
    // way round would deadlock.
    void log(SettingsCall call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    // Returns a copy made under the lock, so a test can compare it while effects go on logging.
    SettingsCalls all() {
        std::lock_guard lock(mutex);
        return calls;
    }
    // The store's modes changed while a page may be loading them on an effect's thread.
    void setModes(std::vector<core::CustomModeData> stored) {
        // Pairs with the lock in the fetchModes closure: a load sees either the old list or the
        // new one, not a vector in the middle of a move.
        std::lock_guard lock(mutex);
        modes = std::move(stored);
    }
    // Ends every stream an observer opened, so the observers finish.
    void finishStreams() {
        // Reaches only the streams opened so far; one that an observer opens later stays open
        // until another call.
        std::lock_guard lock(mutex);
        auto end = [](auto& feeds) {
            for (auto& f : feeds) f.finish();
        };
        // A new feed list must be added here as well, or its observers would go on waiting when
        // the fixture's finish checks the store.
        end(authFeeds), end(deviceFeeds), end(syncFeeds), end(vocabSyncFeeds);
        end(changelogFeeds), end(changelogLoadingFeeds), end(downloadFeeds);
    }

    // Points the clients in d at the spies owned by self. The closures work through self rather
    // than this, so self must be the shared owner of this same object.
    void install(rt::DependencyValues& d, const std::shared_ptr<SettingsSpies>& self);
};

inline void SettingsSpies::install(rt::DependencyValues& d,
                                   const std::shared_ptr<SettingsSpies>& self) {
    // The closures hold the spies weakly, so installed clients do not keep them alive. They use
    // the locked pointer directly, which requires an owner that outlives the last client call.
    std::weak_ptr<SettingsSpies> weak = self;
    auto spy = [weak] { return weak.lock(); };
    // A stream the test feeds, kept in `feeds`.
    auto open = [spy]<class T>(SettingsCall call, Feeds<T> SettingsSpies::* feeds) {
        // Logs first, because log takes the same mutex as the push below. It follows that another
        // thread can see the observe call in the log shortly before the matching feed is in its
        // list.
        auto s = spy();
        s->log(std::move(call));
        auto [stream, continuation] = rt::AsyncStream<T>::makeStream();
        // Locked only around the append, as several effects may subscribe at the same moment. The
        // stored continuation and the returned stream are two ends of one channel, so what a test
        // yields to the feed reaches that subscriber.
        std::lock_guard lock(s->mutex);
        (s.get()->*feeds).push_back(continuation);
        return stream;
    };

    // Starting from testValue() means that a member not replaced below keeps its test default. The
    // other clients built this way follow the same pattern.
    auto auth = AuthClient::testValue();
    // Builds one sign-in closure per provider; they differ only in the call they log, which is
    // copied into the closure.
    auto signIn = [spy](SettingsCall call) {
        return [spy, call] {
            auto s = spy();
            s->log(call);
            // The wait runs on the clock taken from the dependencies, so a test with a
            // controllable clock can pass the 600 seconds without real time going by. Once the
            // wait has run out, signInError is still looked at, and with none set the sign-in
            // returns normally.
            if (s->signInLeftInBrowser)
                rt::dependency<rt::ContinuousClockKey>()->sleep(rt::seconds(600));
            if (s->signInError) std::rethrow_exception(*s->signInError);
        };
    };
    auth.signInWithGoogle = signIn(call::signInWithGoogle{});
    auth.signInWithGitHub = signIn(call::signInWithGitHub{});
    auth.signInWithApple = signIn(call::signInWithApple{});
    auth.signOut = [spy] { spy()->log(call::signOut{}); };
    auth.observeAuthState = [open] {
        // The element type is spelled out because it cannot be deduced: Feeds<T> names a type
        // nested in AsyncStream<T>. The same holds for the other observers.
        return open.template operator()<AuthState>(call::observeAuthState{},
                                                   &SettingsSpies::authFeeds);
    };
    d.set<AuthClient>(auth);

    auto model = ModelClient::testValue();
    model.fetchModels = [spy](bool force) { spy()->log(call::fetchModels{force}); };
    model.getLocalModels = [spy] {
        spy()->log(call::getLocalModels{});
        return spy()->localModels;
    };
    model.getAllCloudModels = [spy] {
        spy()->log(call::getAllCloudModels{});
        return spy()->cloudModels;
    };
    model.checkModelStatus = [spy] {
        auto s = spy();
        s->log(call::checkModelStatus{});
        // Passes the check on to a real manager when the test supplied one. The pointer is not
        // owned, so the manager must live as long as the store may call this.
        if (s->downloads) s->downloads->checkModelStatus();
    };
    model.getDownloadState = [spy] {
        auto s = spy();
        s->log(call::getDownloadState{});
        return s->downloads ? s->downloads->downloadState() : s->downloadState;
    };
    // Starting and retrying only log, even when downloads is set; no manager is told to download.
    model.startDownload = [spy] { spy()->log(call::startDownload{}); };
    model.retryDownload = [spy] { spy()->log(call::retryDownload{}); };
    model.observeDownloadState = [open] {
        return open.template operator()<ModelDownloadStateData>(call::observeDownloadState{},
                                                                &SettingsSpies::downloadFeeds);
    };
    d.set<ModelClient>(model);

    VocabularyClient vocabulary = VocabularyClient::testValue();
    vocabulary.fetchEntries = [spy] {
        spy()->log(call::fetchEntries{});
        return spy()->entries;
    };
    vocabulary.fetchEntry = [spy](rt::Uuid id) -> std::optional<core::VocabularyEntryData> {
        auto s = spy();
        s->log(call::fetchEntry{});
        // An entry made up on the spot carries the requested id and otherwise default values,
        // enough to show that it still exists.
        if (!s->entryStaysAfterDelete) return std::nullopt;
        core::VocabularyEntryData e;
        e.id = id;
        return e;
    };
    vocabulary.addEntry = [spy](const std::string& input, const std::optional<std::string>&) {
        spy()->log(call::addEntry{input});
        return spy()->added;
    };
    vocabulary.updateEntry = [spy](rt::Uuid, const std::optional<std::string>&,
                                   const std::optional<std::string>&, std::optional<bool>) {
        spy()->log(call::updateEntry{});
        return spy()->updateFound;
    };
    vocabulary.deleteEntry = [spy](rt::Uuid) {
        spy()->log(call::deleteEntry{});
        return spy()->deleteFound;
    };
    vocabulary.importEntries = [spy](const std::string& data) {
        spy()->log(call::importEntries{data});
        return spy()->imported;
    };
    vocabulary.exportEntries = [spy] {
        spy()->log(call::exportEntries{});
        return spy()->exported;
    };
    d.set<VocabularyClient>(vocabulary);

    CustomModeClient modes = CustomModeClient::testValue();
    modes.fetchModes = [spy] {
        auto s = spy();
        s->log(call::fetchModes{});
        // Taken after log has released it, and held until the returned copy is made.
        std::lock_guard lock(s->mutex);
        return s->modes;
    };
    modes.fetchMode = [spy](rt::Uuid id) -> std::optional<core::CustomModeData> {
        auto s = spy();
        s->log(call::fetchMode{});
        if (!s->modeStaysAfterDelete) return std::nullopt;
        core::CustomModeData m;
        m.id = id;
        return m;
    };
    // Called after logging in each writing operation, so a failed attempt is still in the record.
    auto failIfAsked = [spy] {
        if (auto kind = spy()->modeError) throw CustomModeError(*kind);
    };
    modes.createMode = [spy, failIfAsked](const core::CreateModeParams& p) {
        spy()->log(call::createMode{p.name});
        failIfAsked();
        // Builds the result from the parameters without adding it to the modes field; a later
        // fetchModes returns the list the test set.
        return CustomModeClient::unsavedMode(p);
    };
    modes.updateMode = [spy, failIfAsked](rt::Uuid, const core::UpdateModeParams&) {
        spy()->log(call::updateMode{});
        failIfAsked();
    };
    modes.deleteMode = [spy, failIfAsked](rt::Uuid) {
        spy()->log(call::deleteMode{});
        failIfAsked();
    };
    d.set<CustomModeClient>(modes);

    HistoryClient history = HistoryClient::testValue();
    // Shared by the three history operations and run after logging, so a refused deletion still
    // counts as a call.
    auto historyFails = [spy] {
        if (auto e = spy()->historyError) throw rt::GenericError(*e);
    };
    history.deleteAllItems = [spy, historyFails] {
        spy()->log(call::deleteAllItems{});
        historyFails();
    };
    history.fetchAllHistoryItems = [spy, historyFails](core::HistorySortOrder order) {
        spy()->log(call::fetchAllHistoryItems{order});
        historyFails();
        return spy()->history;
    };
    history.trimAudioToMostRecent = [spy, historyFails](std::int64_t keep) {
        spy()->log(call::trimAudioToMostRecent{keep});
        historyFails();
    };
    d.set<HistoryClient>(history);

    d.set<DiarizationClient>(DiarizationClient{
        .prepareModels =
            [spy] {
                auto s = spy();
                s->log(call::prepareModels{});
                // Runs before the error check, so a test can have both the preparation and a
                // failure after it.
                if (s->prepareDiarizer) s->prepareDiarizer();
                if (auto e = s->diarizationError) throw rt::GenericError(*e);
            },
        .diarize = [](const std::filesystem::path&) { return std::vector<core::SpeakerTurn>{}; },
    });

    AudioDeviceClient devices = AudioDeviceClient::testValue();
    devices.getInputDevices = [spy] {
        spy()->log(call::getInputDevices{});
        return spy()->devices;
    };
    devices.getSelectedDeviceId = [spy] {
        spy()->log(call::getSelectedDeviceId{});
        return spy()->selectedDevice;
    };
    devices.selectDevice = [spy](std::uint32_t id) {
        auto s = spy();
        s->log(call::selectDevice{id});
        // The request is logged either way; only the stored selection depends on the refusal. The
        // id is not checked against devices.
        if (!s->deviceManagerRefuses) s->selectedDevice = id;
    };
    devices.refreshDevices = [spy] { spy()->log(call::refreshDevices{}); };
    devices.observeDevices = [open] {
        return open.template operator()<std::vector<AudioDeviceInfo>>(call::observeDevices{},
                                                                      &SettingsSpies::deviceFeeds);
    };
    d.set<AudioDeviceClient>(devices);

    HistorySyncClient historySync = HistorySyncClient::testValue();
    // Returns the state of the moment. Changing syncState does not wake observers, who get new
    // states through syncFeeds.
    historySync.getSyncState = [spy] {
        spy()->log(call::historySyncState{});
        return spy()->syncState;
    };
    historySync.getLastSyncDate = [spy] {
        spy()->log(call::historyLastSyncDate{});
        return spy()->lastSyncDate;
    };
    historySync.getPendingCount = [spy] {
        spy()->log(call::historyPendingCount{});
        return spy()->pendingCount;
    };
    // Records the request and changes neither the state nor the date; a test plays the progress of
    // a sync itself.
    historySync.syncNow = [spy] { spy()->log(call::historySyncNow{}); };
    historySync.observeSyncState = [open] {
        return open.template operator()<HistorySyncState>(call::observeHistorySync{},
                                                          &SettingsSpies::syncFeeds);
    };
    d.set<HistorySyncClient>(historySync);

    VocabularySyncClient vocabSync = VocabularySyncClient::testValue();
    vocabSync.getSyncState = [spy] {
        spy()->log(call::vocabSyncState{});
        return spy()->vocabSyncState;
    };
    vocabSync.getLastSyncDate = [spy] {
        spy()->log(call::vocabLastSyncDate{});
        return spy()->lastSyncDate;
    };
    vocabSync.syncNow = [spy] { spy()->log(call::vocabSyncNow{}); };
    vocabSync.observeSyncState = [open] {
        return open.template operator()<ModesSyncState>(call::observeVocabSync{},
                                                        &SettingsSpies::vocabSyncFeeds);
    };
    d.set<VocabularySyncClient>(vocabSync);

    ChangelogClient changelog = ChangelogClient::testValue();
    changelog.fetchChangelog = [spy] { spy()->log(call::fetchChangelog{}); };
    // A snapshot of the changelog field, which fetchChangelog does not refresh.
    changelog.getEntries = [spy] {
        spy()->log(call::changelogEntries{});
        return spy()->changelog;
    };
    changelog.observeEntries = [open] {
        return open.template operator()<std::vector<ChangelogEntryData>>(
            call::observeChangelog{}, &SettingsSpies::changelogFeeds);
    };
    // The loading flag has a stream of its own, so a test can switch it independently of the
    // entries.
    changelog.observeLoadingState = [open] {
        return open.template operator()<bool>(call::observeChangelogLoading{},
                                              &SettingsSpies::changelogLoadingFeeds);
    };
    d.set<ChangelogClient>(changelog);

    FileClient file = FileClient::testValue();
    file.saveFile = [spy](const std::string& data, const std::string& name,
                          const FileClient::ContentTypes& types) {
        auto s = spy();
        // Logged before the error check, so a failed save is recorded with its name. With no types
        // offered, the content type is logged as an empty string.
        s->log(call::saveFile{name, types.empty() ? "" : types.front()});
        if (s->saveError) throw rt::GenericError(*s->saveError);
        std::lock_guard lock(s->mutex);
        s->savedFiles.push_back(data);
        return s->savedTo;
    };
    d.set<FileClient>(file);

    AppClient app = AppClient::testValue();
    // Reports success for any address and opens nothing.
    app.openURL = [spy](const std::string& url) {
        spy()->log(call::openURL{url});
        return true;
    };
    app.setLaunchAtLogin = [spy](bool enabled) {
        auto s = spy();
        s->log(call::setLaunchAtLogin{enabled});
        std::lock_guard lock(s->mutex);
        // Checked before the write, so a refused change leaves launchAtLoginEntry at its earlier
        // value. The lock guard releases the mutex as the exception leaves.
        if (s->launchAtLoginRefusal) throw rt::GenericError(*s->launchAtLoginRefusal);
        s->launchAtLoginEntry = enabled;
    };
    // Reading the entry and asking for an obstacle are not logged, so they do not appear in a list
    // of expected calls.
    app.isLaunchAtLoginEnabled = [spy] {
        auto s = spy();
        std::lock_guard lock(s->mutex);
        return s->launchAtLoginEntry;
    };
    app.launchAtLoginObstacle = [spy](bool) {
        auto s = spy();
        std::lock_guard lock(s->mutex);
        // Ignores its argument: the obstacle is there exactly as long as a refusal is set, whether
        // the change would turn launching on or off.
        return s->launchAtLoginRefusal.has_value();
    };
    d.set<AppClient>(app);
}

}  // namespace velto::testing

namespace velto::testing {

// A settings store over fresh spies; the in-memory defaults are fresh for every test.
struct SettingsTest : ::testing::Test {
    using Feature = SettingsFeature;
    using Store = rt::TestStore<Feature>;
    // Declared before store, so it is destroyed after it. The installed closures hold only weak
    // references, and this member keeps the spies alive while the store goes away.
    std::shared_ptr<SettingsSpies> spies = std::make_shared<SettingsSpies>();
    // Empty until make is called; finish requires a store.
    std::unique_ptr<Store> store;

    // Builds a store from the given state with the spies installed. Results that the feature reads
    // as it starts should be set on spies beforehand. A second call replaces the store but keeps
    // the same spies, with the calls and feeds gathered so far.
    Store& make(Feature::State state = {}) {
        store = std::make_unique<Store>(
            std::move(state), [this](rt::DependencyValues& d) { spies->install(d, spies); });
        return *store;
    }
    // Ends the observers' streams and checks that every effect finished.
    void finish() {
        // Has to come before the store's own finish: an observing effect runs until its stream
        // ends, and would still count as unfinished there.
        spies->finishStreams();
        store->finish();
    }
    static std::shared_ptr<rt::PreferenceStore> defaults() { return rt::defaultAppStorage(); }
    static rt::Uuid uuid(int n) {
        // Room for the 36 characters of a UUID and the terminating null: 24 for the fixed part
        // with its dashes and 12 for the padded number.
        char text[37];
        // Gives readable, repeatable ids: uuid(42) ends in 000000000042. Pass zero or a positive
        // number, since a minus sign would take the place of a digit.
        std::snprintf(text, sizeof text, "00000000-0000-0000-0000-%012d", n);
        return *rt::Uuid::parse(text);
    }
};

}  // namespace velto::testing
