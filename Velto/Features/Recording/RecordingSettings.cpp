/*
 * Binds each dictation setting to its stored key, with the fallback used while nothing is stored.
 * All the members share the one store passed in.
 */
#include "Velto/Features/Recording/RecordingSettings.h"

#include <utility>

#include "VeltoCore/Settings/SettingsKey.h"

namespace velto {

namespace K = core::SettingsKey;

// Members are initialised in the order the header declares them, not the order listed here. The
// last one moves the store away, so speakerLabelingEnabled must stay the last declared: a member
// after it would receive an empty pointer.
RecordingSettings::RecordingSettings(std::shared_ptr<rt::PreferenceStore> store)
    : selectedModelID(K::selectedModelID.storage("", store)),
      selectedLanguage(K::selectedLanguage.storage("en", store)),
      autoDetectLanguage(K::autoDetectLanguage.storage(true, store)),
      selectedMode(K::selectedMode.storage("off", store)),
      realtimePreviewEnabled(K::realtimePreviewEnabled.storage(true, store)),
      pausePlaybackDuringRecording(K::pausePlaybackDuringRecording.storage(false, store)),
      audioRetentionLimit(K::audioRetentionLimit.storage(10, store)),
      // Nothing is pruned until the person picks a retention: the pages' defaults (30 days,
      // 100 items) never delete a history kept before the retention took effect.
      historyDays(K::historyDays.storage(0, store)),
      maxHistoryItems(K::maxHistoryItems.storage(0, store)),
      autoPaste(K::autoPaste.storage(true, store)),
      copyToClipboard(K::copyToClipboard.storage(true, store)),
      saveToHistory(K::saveToHistory.storage(true, store)),
      showResultWindow(K::showResultWindow.storage(true, store)),
      keepWindowOpen(K::keepWindowOpen.storage(false, store)),
      autoDismissDelay(K::autoDismissDelay.storage(3.0, store)),
      diagnosticsEnabled(K::diagnosticsEnabled.storage(false, store)),
      speakerLabelingEnabled(K::speakerLabelingEnabled.storage(false, std::move(store))) {}

std::string RecordingSettings::spokenLanguage() const {
    // With nothing stored this gives "auto"; the "en" fallback counts only once auto-detection is
    // turned off.
    return autoDetectLanguage.get() ? std::string("auto") : selectedLanguage.get();
}

}  // namespace velto
