/*
 * Builds the effects that read, watch and trigger the status shown in settings: sign-in, audio
 * devices, the two syncs, the changelog and model downloads. Loading handlers read their client
 * once and send what they found as a single action, while the watching ones go through one
 * template that forwards a stream element by element. Effect bodies hold their own copy of a
 * client and never touch State, so their findings reach it only as actions. Where a handler does
 * write State, it does so before it builds its effect.
 */
#include "Velto/Features/Settings/SettingsHandlers.h"

namespace velto::settings {

namespace {
// A long-lived observer: every element of the client's stream becomes one action until the stream
// ends; restarting it under the same id cancels the running one, whose late elements are dropped.
template <class Stream, class Make>
E observer(const char* id, Stream open, Make makeAction) {
    // The stream is opened inside the effect, not when the handler is called, so a handler only
    // describes the work.
    return E::run([open = std::move(open), makeAction = std::move(makeAction)](Send send) {
               auto stream = open();
               while (auto element = stream.next()) {
                   // The check stands between next() and send because the cancellation can arrive
                   // while next() is waiting. Checked only before the wait, an element of the
                   // replaced observer could still go out.
                   if (send.isCancelled()) return;
                   send(makeAction(std::move(*element)));
               }
           })
        .cancellable(id, true);
}
}  // namespace

E onObserveAuthState(const Clients& c) {
    // The id has to differ from that of the other observers: starting a second one under the same
    // text would cancel this one.
    return observer(
        "SettingsFeature.authStateObserver", [auth = c.auth] { return auth.observeAuthState(); },
        [](AuthState state) { return Feature::authStateChanged{std::move(state)}; });
}

E onLoadAudioDevices(const Clients& c, bool refreshFirst) {
    return E::run([devices = c.audioDevice, refreshFirst](Send send) {
        // The refresh has to come before both reads, or the list and the selection would be those
        // from before it.
        if (refreshFirst) devices.refreshDevices();
        auto list = devices.getInputDevices();
        auto selected = devices.getSelectedDeviceId();
        send(Feature::audioDevicesLoaded{std::move(list), selected});
    });
}

E onSelectAudioDevice(State& s, const Clients& c, const Feature::selectAudioDevice& a) {
    // The choice is shown at once, before the client has been asked. If A is requested while B was
    // selected and the client keeps B, the state holds A until the action sent below puts B back.
    s.selectedAudioDeviceId = a.id;
    return E::run([devices = c.audioDevice, id = a.id](Send send) {
        devices.selectDevice(id);
        // The manager refuses a device it does not know: the state then shows the selection
        // it really kept instead of the one asked for.
        auto selected = devices.getSelectedDeviceId();
        // When the client accepted the id, the state is already right and nothing is sent. The
        // list is read again because the action carries list and selection together.
        if (selected != id) send(Feature::audioDevicesLoaded{devices.getInputDevices(), selected});
    });
}

E onObserveAudioDevices(const Clients& c) {
    return observer(
        "SettingsFeature.audioDeviceObserver",
        [devices = c.audioDevice] { return devices.observeDevices(); },
        [](std::vector<AudioDeviceInfo> list) {
            // This stream carries the device list alone, without the selected id that
            // audioDevicesLoaded brings along.
            return Feature::audioDevicesChanged{std::move(list)};
        });
}

E onLoadSyncState(const Clients& c) {
    return E::run([sync = c.historySync](Send send) {
        auto state = sync.getSyncState();
        auto last = sync.getLastSyncDate();
        auto pending = sync.getPendingCount();
        send(Feature::syncStateLoaded{std::move(state), last, pending});
    });
}

E onTriggerSync(const Clients& c) {
    // Nothing is sent from here, so Send stays unnamed; the sync state enters the reducer through
    // onLoadSyncState and onObserveSyncState.
    return E::run([sync = c.historySync](Send) { sync.syncNow(); });
}

E onObserveSyncState(const Clients& c) {
    return observer(
        "SettingsFeature.syncStateObserver", [sync = c.historySync] { return sync.observeSyncState(); },
        [](Feature::SyncStateData state) { return Feature::syncStateChanged{std::move(state)}; });
}

E onLoadVocabSyncState(const Clients& c) {
    return E::run([sync = c.vocabularySync](Send send) {
        auto state = sync.getSyncState();
        auto last = sync.getLastSyncDate();
        send(Feature::vocabSyncStateLoaded{std::move(state), last});
    });
}

E onTriggerVocabSync(const Clients& c) {
    return E::run([sync = c.vocabularySync](Send) { sync.syncNow(); });
}

E onObserveVocabSyncState(const Clients& c) {
    return observer(
        "SettingsFeature.vocabSyncStateObserver",
        [sync = c.vocabularySync] { return sync.observeSyncState(); },
        [](Feature::VocabSyncStateData state) {
            return Feature::vocabSyncStateChanged{std::move(state)};
        });
}

E onLoadChangelog(State& s, const Clients& c) {
    s.isLoadingChangelog = true;
    return E::run([changelog = c.changelog](Send send) {
        // The fetch hands nothing back here; the entries are read from the client afterwards, so
        // the two calls must keep this order.
        changelog.fetchChangelog();
        send(Feature::changelogLoaded{changelog.getEntries()});
    });
}

E onObserveChangelog(const Clients& c) {
    // Two streams run side by side, each under its own id. With a shared id the second would
    // cancel the first, and either the entries or the loading flag would stop updating.
    return E::merge(
        observer(
            "SettingsFeature.changelogObserver",
            [changelog = c.changelog] { return changelog.observeEntries(); },
            [](std::vector<ChangelogEntryData> entries) {
                return Feature::changelogEntriesChanged{std::move(entries)};
            }),
        observer(
            "SettingsFeature.changelogLoadingObserver",
            [changelog = c.changelog] { return changelog.observeLoadingState(); },
            [](bool isLoading) { return Feature::changelogLoadingChanged{isLoading}; }));
}

E onObserveDownloadState(const Clients& c) {
    return observer(
        "SettingsFeature.downloadStateObserver",
        [model = c.model] { return model.observeDownloadState(); },
        [](Feature::ModelDownloadStateData state) {
            return Feature::downloadStateChanged{std::move(state)};
        });
}

}  // namespace velto::settings
