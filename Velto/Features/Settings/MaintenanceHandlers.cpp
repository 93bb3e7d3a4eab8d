#include <algorithm>

#include "Velto/Features/Settings/SettingsHandlers.h"
#include "Velto/Services/Streaming/StreamingDiagnostics.h"
#include "VeltoCore/Settings/SettingsKey.h"
#include "runtime/Json.h"

namespace velto::settings {

namespace K = core::SettingsKey;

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
    s.settings.audioRetentionLimit = limit;
    return E::merge(store(c, {SettingsWrite::of(K::audioRetentionLimit, limit)}),
                    trimRecordings(c, limit));
}

E onSpeakerLabelingToggled(State& s, const Clients& c, const Feature::speakerLabelingToggled& a) {
    s.settings.speakerLabelingEnabled = a.isOn;
    if (!a.isOn) return store(c, {SettingsWrite::of(K::speakerLabelingEnabled, false)});
    // Speaker labels are made from the saved recording, so the item has to be saved.
    s.settings.saveToHistory = true;
    return E::merge(store(c, {SettingsWrite::of(K::speakerLabelingEnabled, true),
                              SettingsWrite::of(K::saveToHistory, true)}),
                    E::run([diarization = c.diarization](Send send) {
                        try {
                            diarization.prepareModels();
                        } catch (...) {
                            send(Feature::errorOccurred{describe(std::current_exception())});
                        }
                    }));
}

E onResetToDefaults(State& s, const Clients& c) {
    // Every setting the pages reset, back to its default; the others keep their values.
    const Feature::Settings d;
    auto& v = s.settings;
    v.selectedModelId = d.selectedModelId;
    v.realtimePreviewEnabled = d.realtimePreviewEnabled;
    v.sarvamOutputStyle = d.sarvamOutputStyle;
    v.selectedLanguage = d.selectedLanguage;
    v.autoDetectLanguage = d.autoDetectLanguage;
    v.translateTo = d.translateTo;
    v.autoPaste = d.autoPaste;
    v.copyToClipboard = d.copyToClipboard;
    v.saveToHistory = d.saveToHistory;
    v.pausePlaybackDuringRecording = d.pausePlaybackDuringRecording;
    v.audioRetentionLimit = d.audioRetentionLimit;
    v.showResultWindow = d.showResultWindow;
    v.keepWindowOpen = d.keepWindowOpen;
    v.autoDismissDelay = d.autoDismissDelay;
    v.shortcutModeRaw = d.shortcutModeRaw;
    v.windowPosition = d.windowPosition;
    using W = SettingsWrite;
    auto write = store(
        c,
        {W::of(K::selectedModelID, v.selectedModelId),
         W::of(K::realtimePreviewEnabled, v.realtimePreviewEnabled),
         W::of(K::sarvamOutputStyle, v.sarvamOutputStyle),
         W::of(K::selectedLanguage, v.selectedLanguage),
         W::of(K::autoDetectLanguage, v.autoDetectLanguage), W::of(K::translateTo, v.translateTo),
         W::of(K::autoPaste, v.autoPaste), W::of(K::copyToClipboard, v.copyToClipboard),
         W::of(K::saveToHistory, v.saveToHistory),
         W::of(K::pausePlaybackDuringRecording, v.pausePlaybackDuringRecording),
         W::of(K::audioRetentionLimit, v.audioRetentionLimit),
         W::of(K::showResultWindow, v.showResultWindow), W::of(K::keepWindowOpen, v.keepWindowOpen),
         W::of(K::autoDismissDelay, v.autoDismissDelay),
         W::of(K::shortcutModeRaw, v.shortcutModeRaw), W::of(K::windowPosition, v.windowPosition)});
    // The limit just set holds from now on, as a change of it by hand would.
    return E::merge(std::move(write), trimRecordings(c, v.audioRetentionLimit));
}

E onResetWindowPosition(State& s, const Clients& c) {
    s.settings.windowPosition = Feature::Settings{}.windowPosition;
    // The HUD stands at its default place, centred at the bottom, once its own saved position
    // is gone; "Bottom Center" names that place.
    return store(c, {SettingsWrite::of(K::windowPosition, s.settings.windowPosition),
                     SettingsWrite::removal(K::floatingWindowRelativePosition)});
}

E onClearDiagnostics(const Clients& c) {
    return store(c, {SettingsWrite{StreamingDiagnostics::lastReportKey, std::nullopt}});
}

}  // namespace velto::settings
