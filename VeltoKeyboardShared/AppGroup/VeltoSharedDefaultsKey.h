/*
 * Names the entries of the preference suite shared by the application and its keyboard, as
 * compile-time strings with no behaviour of their own. Renaming a constant leaves stored data
 * alone, but changing its string makes readers look up another entry and leaves the old value
 * behind. The strings begin with "velto", which keeps them apart from the unprefixed SettingsKey
 * entries when VeltoAppGroup::makeDefaults has to fall back to the standard defaults.
 */
#pragma once

#include <string_view>

namespace velto::keyboard {

// Every key of the app-group suite. The companion keyboard reads and writes the same strings,
// so they are spelled byte for byte as they are, run-together words included.
struct VeltoSharedDefaultsKey {
    // Session and run.
    static constexpr std::string_view sessionState = "velto.session.state";
    static constexpr std::string_view sessionStartedAt = "velto.session.started_at";
    static constexpr std::string_view sessionExpiresAt = "velto.session.expires_at";
    static constexpr std::string_view sessionLastError = "velto.session.last_error";
    // The run has its own state, start and error entries beside the session's, so writing one set
    // does not update the other.
    static constexpr std::string_view runState = "velto.run.state";
    static constexpr std::string_view runId = "velto.run.id";
    static constexpr std::string_view runStartedAt = "velto.run.started_at";
    static constexpr std::string_view runLastError = "velto.run.last_error";
    static constexpr std::string_view runMicPrimedForSession = "velto.run.mic_primed_for_session";

    // Keyboard, host application and heartbeats.
    static constexpr std::string_view keyboardMode = "velto.keyboard.mode";
    static constexpr std::string_view keyboardLocaleIdentifiers = "velto.keyboard.locale_identifiers";
    static constexpr std::string_view keyboardHeartbeatAt = "velto.keyboard.heartbeat_at";
    static constexpr std::string_view appHeartbeatAt = "velto.app.heartbeat_at";
    static constexpr std::string_view keyboardHasFullAccess = "velto.keyboard.has_full_access";
    // The string is the previous key plus ".updated_at". Keys must therefore be matched whole: a
    // search by prefix for the flag would find this entry too.
    static constexpr std::string_view keyboardHasFullAccessUpdatedAt = "velto.keyboard.has_full_access.updated_at";
    static constexpr std::string_view keyboardLastHostBundleId = "velto.keyboard.last_host_bundle_id";
    static constexpr std::string_view keyboardLastHostBundleIdUpdatedAt =
        "velto.keyboard.last_host_bundle_id.updated_at";
    // The constant ends in "ID" but the string in "Id"; the string cannot be worked out from the
    // constant's name.
    static constexpr std::string_view keyboardHostApplicationBundleID =
        "velto.keyboardkeyboard.hostApplicationBundleId";
    // Here the suffix follows the previous key directly, with no dot, unlike the ".updated_at"
    // pairs above.
    static constexpr std::string_view keyboardHostApplicationBundleIDTimeInterval =
        "velto.keyboardkeyboard.hostApplicationBundleIdTimeInterval";
    // Differs from keyboardHostApplicationBundleID only in one word, "dictation" for the second
    // "keyboard", so the two are easily confused when copied.
    static constexpr std::string_view dictationHostApplicationBundleID =
        "velto.keyboarddictation.hostApplicationBundleId";

    // Runtime lease.
    static constexpr std::string_view runtimeLeaseVersion = "velto.runtime.lease.version";
    // The six endings of the lease keys, such as "updated_at" and "mic_primed", return under
    // "velto.runtime.status". They are separate entries: writing velto.runtime.lease.mic_primed
    // leaves velto.runtime.status.mic_primed as it was.
    static constexpr std::string_view runtimeLeaseUpdatedAt = "velto.runtime.lease.updated_at";
    static constexpr std::string_view runtimeLeaseSessionActive = "velto.runtime.lease.session_active";
    static constexpr std::string_view runtimeLeaseMicPrimed = "velto.runtime.lease.mic_primed";
    static constexpr std::string_view runtimeLeaseStreamConnected = "velto.runtime.lease.stream_connected";
    static constexpr std::string_view runtimeLeaseLastRunAckAt = "velto.runtime.lease.last_run_ack_at";

    // Runtime status.
    static constexpr std::string_view runtimeStatusVersion = "velto.runtime.status.version";
    static constexpr std::string_view runtimeStatusUpdatedAt = "velto.runtime.status.updated_at";
    // Not the same entry as sessionState, whose string is "velto.session.state"; the run state
    // below is likewise separate from runState.
    static constexpr std::string_view runtimeStatusSessionState = "velto.runtime.status.session_state";
    static constexpr std::string_view runtimeStatusRunState = "velto.runtime.status.run_state";
    static constexpr std::string_view runtimeStatusSessionActive = "velto.runtime.status.session_active";
    static constexpr std::string_view runtimeStatusMicPrimed = "velto.runtime.status.mic_primed";
    static constexpr std::string_view runtimeStatusStreamConnected = "velto.runtime.status.stream_connected";
    static constexpr std::string_view runtimeStatusCanStartSegment = "velto.runtime.status.can_start_segment";
    static constexpr std::string_view runtimeStatusLastRunAckAt = "velto.runtime.status.last_run_ack_at";

    // Runtime switches.
    static constexpr std::string_view runtimeAllowPrivateExtensionOpenFallback =
        "velto.runtime.allow_private_extension_open_fallback";
    static constexpr std::string_view runtimeEnableHostProbeDebugIntrospection =
        "velto.runtime.enable_host_probe_debug_introspection";

    // Shared settings.
    static constexpr std::string_view settingsAppearanceMode = "velto_settings_appearance_mode";
    // The settings keys join their words with underscores throughout, where the other groups use
    // dots between levels. A dotted spelling would name a different entry.
    static constexpr std::string_view settingsRecordingTimeoutSeconds = "velto_settings_recording_timeout_seconds";
    static constexpr std::string_view settingsRecordingSoundEffects = "velto_settings_recording_sound_effects";
    static constexpr std::string_view settingsHapticsEnabled = "velto_settings_haptics_enabled";
    static constexpr std::string_view settingsKeyboardLanguage = "velto_settings_keyboard_language";
    // Separate from settingsRecordingSoundEffects, so keyboard and recording sounds are stored
    // independently. The haptics entries are split in a similar way, into settingsHapticsEnabled
    // and settingsKeyboardHaptics.
    static constexpr std::string_view settingsKeyboardSoundEffects = "velto_settings_keyboard_sound_effects";
    static constexpr std::string_view settingsKeyboardHaptics = "velto_settings_keyboard_haptics";
    static constexpr std::string_view settingsKeyboardSuggestionToolbar = "velto_settings_keyboard_suggestion_toolbar";
    static constexpr std::string_view settingsKeyboardAutocorrect = "velto_settings_keyboard_autocorrect";
    static constexpr std::string_view settingsHistoryRetention = "velto_settings_history_retention";
    static constexpr std::string_view settingsSelectedCloudModelId = "velto_settings_selected_cloud_model_id";

    // Transcript.
    static constexpr std::string_view transcriptPartial = "velto.transcript.partial";
    static constexpr std::string_view transcriptFinal = "velto.transcript.final";
    static constexpr std::string_view transcriptUpdatedAt = "velto.transcript.updated_at";

    // Command queue and diagnostics.
    static constexpr std::string_view keyboardCommandQueue = "velto.keyboard.command_queue";
    static constexpr std::string_view keyboardDebugEvents = "velto.keyboard.debug.events";
};

}  // namespace velto::keyboard
