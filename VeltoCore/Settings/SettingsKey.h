#pragma once

#include <cstdint>
#include <string>

#include "VeltoCore/Settings/AppStorageKey.h"

// The user's settings in the standard user defaults, one constant per key, named like its key
// string. Readers declare their defaults where they bind a key (`SettingsKey::autoPaste.storage(true)`).
namespace velto::core::SettingsKey {

inline constexpr AppStorageKey<std::string> selectedModelID{"selectedModelID"};
inline constexpr AppStorageKey<std::string> selectedLanguage{"selectedLanguage"};
inline constexpr AppStorageKey<std::string> translateTo{"translateTo"};
inline constexpr AppStorageKey<std::string> selectedMode{"selectedMode"};
inline constexpr AppStorageKey<std::string> shortcutMode{"shortcutMode"};
inline constexpr AppStorageKey<std::string> windowPosition{"windowPosition"};
inline constexpr AppStorageKey<std::string> pendingSettingsTab{"pendingSettingsTab"};
// The desktop application's appearance: "system", "light" or "dark".
inline constexpr AppStorageKey<std::string> appearance{"appearance"};
inline constexpr AppStorageKey<std::string> realtimeConversationVoice{"realtimeConversationVoice"};
// The application's own keys, which the shared package does not declare: the dictation's
// shortcut mode ("toggle" or "pushToTalk") and the output style of the s1 cloud model.
inline constexpr AppStorageKey<std::string> shortcutModeRaw{"shortcutModeRaw"};
inline constexpr AppStorageKey<std::string> sarvamOutputStyle{"sarvamOutputStyle"};
// Where the dictation HUD was dragged: a JSON object text {"x", "y"} of fractions of the visible
// frame of its screen. Choosing or resetting the window position removes it.
inline constexpr AppStorageKey<std::string> floatingWindowRelativePosition{
    "FloatingWindowRelativePosition"};

inline constexpr AppStorageKey<bool> autoDetectLanguage{"autoDetectLanguage"};
inline constexpr AppStorageKey<bool> realtimePreviewEnabled{"realtimePreviewEnabled"};
inline constexpr AppStorageKey<bool> autoPaste{"autoPaste"};
inline constexpr AppStorageKey<bool> copyToClipboard{"copyToClipboard"};
inline constexpr AppStorageKey<bool> saveToHistory{"saveToHistory"};
inline constexpr AppStorageKey<bool> showResultWindow{"showResultWindow"};
inline constexpr AppStorageKey<bool> keepWindowOpen{"keepWindowOpen"};
inline constexpr AppStorageKey<bool> pausePlaybackDuringRecording{"pausePlaybackDuringRecording"};
inline constexpr AppStorageKey<bool> launchAtLogin{"launchAtLogin"};
inline constexpr AppStorageKey<bool> diagnosticsEnabled{"diagnosticsEnabled"};
inline constexpr AppStorageKey<bool> speakerLabelingEnabled{"speakerLabelingEnabled"};
inline constexpr AppStorageKey<bool> hasCompletedOnboarding{"hasCompletedOnboarding"};
inline constexpr AppStorageKey<bool> onboardingDidSignIn{"onboardingDidSignIn"};
inline constexpr AppStorageKey<bool> onboardingAccessibilityAttempted{"onboardingAccessibilityAttempted"};
inline constexpr AppStorageKey<bool> realtimeContextSharingEnabled{"realtimeContextSharingEnabled"};

inline constexpr AppStorageKey<double> autoDismissDelay{"autoDismissDelay"};
inline constexpr AppStorageKey<double> modelCacheTimeout{"modelCacheTimeout"};

inline constexpr AppStorageKey<std::int64_t> historyDays{"historyDays"};
inline constexpr AppStorageKey<std::int64_t> maxHistoryItems{"maxHistoryItems"};
inline constexpr AppStorageKey<std::int64_t> audioRetentionLimit{"audioRetentionLimit"};
inline constexpr AppStorageKey<std::int64_t> onboardingStep{"onboardingStep"};
// The step the application's onboarding keeps; "onboardingStep" is the shared package's.
inline constexpr AppStorageKey<std::int64_t> onboardingCurrentStep{"onboardingCurrentStep"};

}  // namespace velto::core::SettingsKey
