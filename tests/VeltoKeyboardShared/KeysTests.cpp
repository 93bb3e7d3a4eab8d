/*
 * Pins the literal spelling of the shared defaults keys, which form a contract between separate
 * programs: a renamed key would still compile, but one side would write an entry the other never
 * looks up. A single table pairs the constants with the expected text, and one loop checks both
 * the spelling and that no two constants are the same.
 */
#include <gtest/gtest.h>

#include <set>

#include "VeltoKeyboardShared/AppGroup/VeltoAppGroup.h"
#include "VeltoKeyboardShared/AppGroup/VeltoSharedDefaultsKey.h"

using namespace velto::keyboard;
using K = VeltoSharedDefaultsKey;

// The companion keyboard reads these exact bytes.
TEST(SharedDefaultsKeyTests, EveryKeyIsSpelledExactly) {
    // The right-hand side is written out in full and not built from shared prefixes, so a change
    // to a constant can't carry its expectation along with it. The table follows no single naming
    // scheme: the settings keys are joined with underscores, while the others start with "velto."
    // and use dots. Some keys are also the beginning of others, such as
    // "velto.keyboard.has_full_access" and its ".updated_at" companion, so they have to be
    // compared whole. A new key needs a row here to be covered.
    const std::pair<std::string_view, std::string_view> keys[] = {
        {K::sessionState, "velto.session.state"},
        {K::sessionStartedAt, "velto.session.started_at"},
        {K::sessionExpiresAt, "velto.session.expires_at"},
        {K::sessionLastError, "velto.session.last_error"},
        {K::runState, "velto.run.state"},
        {K::runId, "velto.run.id"},
        {K::runStartedAt, "velto.run.started_at"},
        {K::runLastError, "velto.run.last_error"},
        {K::runMicPrimedForSession, "velto.run.mic_primed_for_session"},
        {K::keyboardMode, "velto.keyboard.mode"},
        {K::keyboardLocaleIdentifiers, "velto.keyboard.locale_identifiers"},
        {K::keyboardHeartbeatAt, "velto.keyboard.heartbeat_at"},
        {K::appHeartbeatAt, "velto.app.heartbeat_at"},
        {K::keyboardHasFullAccess, "velto.keyboard.has_full_access"},
        {K::keyboardHasFullAccessUpdatedAt, "velto.keyboard.has_full_access.updated_at"},
        {K::keyboardLastHostBundleId, "velto.keyboard.last_host_bundle_id"},
        {K::keyboardLastHostBundleIdUpdatedAt, "velto.keyboard.last_host_bundle_id.updated_at"},
        {K::keyboardHostApplicationBundleID, "velto.keyboardkeyboard.hostApplicationBundleId"},
        {K::keyboardHostApplicationBundleIDTimeInterval, "velto.keyboardkeyboard.hostApplicationBundleIdTimeInterval"},
        {K::dictationHostApplicationBundleID, "velto.keyboarddictation.hostApplicationBundleId"},
        {K::runtimeLeaseVersion, "velto.runtime.lease.version"},
        {K::runtimeLeaseUpdatedAt, "velto.runtime.lease.updated_at"},
        {K::runtimeLeaseSessionActive, "velto.runtime.lease.session_active"},
        {K::runtimeLeaseMicPrimed, "velto.runtime.lease.mic_primed"},
        {K::runtimeLeaseStreamConnected, "velto.runtime.lease.stream_connected"},
        {K::runtimeLeaseLastRunAckAt, "velto.runtime.lease.last_run_ack_at"},
        {K::runtimeStatusVersion, "velto.runtime.status.version"},
        {K::runtimeStatusUpdatedAt, "velto.runtime.status.updated_at"},
        {K::runtimeStatusSessionState, "velto.runtime.status.session_state"},
        {K::runtimeStatusRunState, "velto.runtime.status.run_state"},
        {K::runtimeStatusSessionActive, "velto.runtime.status.session_active"},
        {K::runtimeStatusMicPrimed, "velto.runtime.status.mic_primed"},
        {K::runtimeStatusStreamConnected, "velto.runtime.status.stream_connected"},
        {K::runtimeStatusCanStartSegment, "velto.runtime.status.can_start_segment"},
        {K::runtimeStatusLastRunAckAt, "velto.runtime.status.last_run_ack_at"},
        {K::runtimeAllowPrivateExtensionOpenFallback, "velto.runtime.allow_private_extension_open_fallback"},
        {K::runtimeEnableHostProbeDebugIntrospection, "velto.runtime.enable_host_probe_debug_introspection"},
        {K::settingsAppearanceMode, "velto_settings_appearance_mode"},
        {K::settingsRecordingTimeoutSeconds, "velto_settings_recording_timeout_seconds"},
        {K::settingsRecordingSoundEffects, "velto_settings_recording_sound_effects"},
        {K::settingsHapticsEnabled, "velto_settings_haptics_enabled"},
        {K::settingsKeyboardLanguage, "velto_settings_keyboard_language"},
        {K::settingsKeyboardSoundEffects, "velto_settings_keyboard_sound_effects"},
        {K::settingsKeyboardHaptics, "velto_settings_keyboard_haptics"},
        {K::settingsKeyboardSuggestionToolbar, "velto_settings_keyboard_suggestion_toolbar"},
        {K::settingsKeyboardAutocorrect, "velto_settings_keyboard_autocorrect"},
        {K::settingsHistoryRetention, "velto_settings_history_retention"},
        {K::settingsSelectedCloudModelId, "velto_settings_selected_cloud_model_id"},
        {K::transcriptPartial, "velto.transcript.partial"},
        {K::transcriptFinal, "velto.transcript.final"},
        {K::transcriptUpdatedAt, "velto.transcript.updated_at"},
        {K::keyboardCommandQueue, "velto.keyboard.command_queue"},
        {K::keyboardDebugEvents, "velto.keyboard.debug.events"},
        {VeltoAppGroup::fallbackSourceSuiteKey, "velto.app_group.fallback_source_suite"},
    };
    // Holds views, not copies, of the key constants, so filling it copies no text.
    std::set<std::string_view> distinct;
    for (const auto& [actual, expected] : keys) {
        // EXPECT lets the loop continue after a mismatch, so one run reports all the keys that
        // differ.
        EXPECT_EQ(actual, expected);
        // Collects the constant and not the expected text, so it is the real keys that are tested
        // for clashes.
        distinct.insert(actual);
    }
    // The set swallows repeats, so a smaller size than the table means two rows share a key. The
    // comparison above can miss that: if a constant and its expectation were both copied from
    // another row, they would still match each other, but the two settings would overwrite one
    // another in the suite.
    EXPECT_EQ(distinct.size(), std::size(keys));
}
