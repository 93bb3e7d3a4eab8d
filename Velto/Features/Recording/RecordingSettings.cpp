#include "Velto/Features/Recording/RecordingSettings.h"

#include <utility>

namespace velto {

RecordingSettings::RecordingSettings(std::shared_ptr<rt::PreferenceStore> store)
    : selectedModelID("selectedModelID", "", store),
      selectedLanguage("selectedLanguage", "en", store),
      autoDetectLanguage("autoDetectLanguage", true, store),
      selectedMode("selectedMode", "off", store),
      realtimePreviewEnabled("realtimePreviewEnabled", true, store),
      pausePlaybackDuringRecording("pausePlaybackDuringRecording", false, store),
      audioRetentionLimit("audioRetentionLimit", 10, store),
      autoPaste("autoPaste", true, store),
      copyToClipboard("copyToClipboard", true, store),
      saveToHistory("saveToHistory", true, store),
      keepWindowOpen("keepWindowOpen", false, store),
      autoDismissDelay("autoDismissDelay", 3.0, store),
      diagnosticsEnabled("diagnosticsEnabled", false, store),
      speakerLabelingEnabled("speakerLabelingEnabled", false, std::move(store)) {}

std::string RecordingSettings::spokenLanguage() const {
    return autoDetectLanguage.get() ? std::string("auto") : selectedLanguage.get();
}

}  // namespace velto
