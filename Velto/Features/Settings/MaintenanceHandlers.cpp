#include <algorithm>

#include "Velto/Features/Settings/SettingsHandlers.h"
#include "runtime/Json.h"

namespace velto::settings {

std::int64_t clampedRetentionLimit(std::int64_t requested) {
    return std::max<std::int64_t>(requested, 10);
}

E onClearHistory(const Clients& c) {
    return E::run([history = c.history](Send send) {
        try {
            history.deleteAllItems();
        } catch (...) {
            send(Feature::errorOccurred{"Failed to clear history: " +
                                        describe(std::current_exception())});
        }
    });
}

E onExportHistory(const Clients& c) {
    return E::run([history = c.history, file = c.file](Send send) {
        try {
            auto items = history.fetchAllHistoryItems(core::HistorySortOrder::dateNewest);
            if (items.empty()) return;
            file.saveFile(encodeHistoryExport(items), "transcription-history.json",
                          {kJsonContentType});
        } catch (...) {
            send(Feature::errorOccurred{"Export failed: " + describe(std::current_exception())});
        }
    });
}

namespace {
// Keeps the recordings of the `limit` most recent items; a failed trim leaves them all, which
// loses nothing, so it is not reported.
E trimRecordings(const Clients& c, std::int64_t limit) {
    return E::run([history = c.history, limit](Send) {
        try {
            history.trimAudioToMostRecent(limit);
        } catch (...) {
        }
    });
}
}  // namespace

E onAudioRetentionLimitChanged(State& s, const Clients& c,
                               const Feature::audioRetentionLimitChanged& a) {
    // Below 10 (0 and negative values included) the limit is 10: a slip of the field must
    // never delete every recording.
    const auto limit = clampedRetentionLimit(a.limit);
    s.audioRetentionLimit.set(limit);
    return trimRecordings(c, limit);
}

E onSpeakerLabelingToggled(State& s, const Clients& c, const Feature::speakerLabelingToggled& a) {
    s.speakerLabelingEnabled.set(a.isOn);
    if (!a.isOn) return E::none();
    s.saveToHistory.set(true);
    return E::run([diarization = c.diarization](Send send) {
        try {
            diarization.prepareModels();
        } catch (...) {
            send(Feature::errorOccurred{describe(std::current_exception())});
        }
    });
}

E onResetToDefaults(State& s, const Clients& c) {
    s.selectedModelId.set("");
    s.realtimePreviewEnabled.set(true);
    s.sarvamOutputStyle.set("transcribe");
    s.selectedLanguage.set("en");
    s.autoDetectLanguage.set(true);
    s.translateTo.set("");
    s.autoPaste.set(true);
    s.copyToClipboard.set(true);
    s.saveToHistory.set(true);
    s.pausePlaybackDuringRecording.set(false);
    s.audioRetentionLimit.set(10);
    s.showResultWindow.set(true);
    s.keepWindowOpen.set(false);
    s.autoDismissDelay.set(3.0);
    s.shortcutModeRaw.set("toggle");
    s.windowPosition.set("Bottom Center");
    // The limit just set holds from now on, as a change of it by hand would.
    return trimRecordings(c, 10);
}

E onResetWindowPosition(State& s, const Clients& c) {
    s.windowPosition.set("Bottom Center");
    // The HUD stands at its default place, centred at the bottom, once its own saved position
    // is gone; "Bottom Center" names that place.
    c.userDefaults.removeObject(hudPositionKey);
    return E::none();
}

}  // namespace velto::settings
