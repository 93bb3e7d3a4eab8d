#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "runtime/AppStorage.h"

namespace velto {

// The user's settings a dictation reads, each where it is needed: every holder of a key reads
// the one stored value, so a change made in the settings applies to the next read.
struct RecordingSettings {
    // Without a store the values live in the application's default preference store.
    explicit RecordingSettings(std::shared_ptr<rt::PreferenceStore> store = nullptr);

    rt::AppStorage<std::string> selectedModelID;
    rt::AppStorage<std::string> selectedLanguage;
    rt::AppStorage<bool> autoDetectLanguage;
    rt::AppStorage<std::string> selectedMode;
    rt::AppStorage<bool> realtimePreviewEnabled;
    rt::AppStorage<bool> pausePlaybackDuringRecording;
    rt::AppStorage<std::int64_t> audioRetentionLimit;
    rt::AppStorage<std::int64_t> historyDays;      // 0 (and while unset): kept forever
    rt::AppStorage<std::int64_t> maxHistoryItems;  // 0 (and while unset): no limit
    rt::AppStorage<bool> autoPaste;
    rt::AppStorage<bool> copyToClipboard;
    rt::AppStorage<bool> saveToHistory;
    rt::AppStorage<bool> showResultWindow;
    rt::AppStorage<bool> keepWindowOpen;
    rt::AppStorage<double> autoDismissDelay;
    rt::AppStorage<bool> diagnosticsEnabled;
    rt::AppStorage<bool> speakerLabelingEnabled;

    // The language streaming is asked for: "auto" while auto-detection is on.
    std::string spokenLanguage() const;
};

}  // namespace velto
