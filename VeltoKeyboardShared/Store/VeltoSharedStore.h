#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoKeyboardShared/AppGroup/VeltoAppGroup.h"
#include "VeltoKeyboardShared/Runtime/VeltoRuntimeLease.h"
#include "VeltoKeyboardShared/Runtime/VeltoRuntimeStatus.h"
#include "VeltoKeyboardShared/Runtime/VeltoSessionState.h"
#include "VeltoKeyboardShared/Runtime/VeltoTranscriptState.h"
#include "runtime/PreferenceStore.h"

namespace velto::keyboard {

// The typed view of the app-group suite: runtime state, transcript, diagnostics, shared
// settings and the keyboard's environment. It keeps no state of its own; every property goes
// straight to the suite, so copies and other processes see each other's writes. Readers never
// fail (a missing, malformed or unreadable value reads as its default) and writers normalise.
// Timestamps are milliseconds since 1970; "now" comes from the `date` dependency.
//
// Writes that touch several keys, and reads that rewrite what they read, run as one
// transaction of the suite.
struct VeltoSharedStore {
    std::shared_ptr<rt::PreferenceStore> defaults;

    explicit VeltoSharedStore(std::shared_ptr<rt::PreferenceStore> suite = VeltoAppGroup::makeDefaults())
        : defaults(std::move(suite)) {}

    // ---- Session and run ----
    VeltoSessionState sessionState() const;  // `inactive` when missing or unknown
    void setSessionState(VeltoSessionState state) const;
    // Missing reads 0, not absent; absent removes the key.
    std::optional<std::int64_t> sessionStartedAtMs() const;
    void setSessionStartedAtMs(std::optional<std::int64_t> value) const;
    std::optional<std::int64_t> sessionExpiresAtMs() const;
    void setSessionExpiresAtMs(std::optional<std::int64_t> value) const;
    std::optional<std::string> sessionLastError() const;
    void setSessionLastError(const std::optional<std::string>& value) const;
    VeltoRunState runState() const;  // `idle` when missing or unknown
    void setRunState(VeltoRunState state) const;
    std::optional<std::string> runID() const;
    void setRunID(const std::optional<std::string>& value) const;
    std::optional<std::int64_t> runStartedAtMs() const;
    void setRunStartedAtMs(std::optional<std::int64_t> value) const;
    std::optional<std::string> runLastError() const;
    void setRunLastError(const std::optional<std::string>& value) const;
    bool micPrimedForSession() const;
    void setMicPrimedForSession(bool value) const;

    // ---- Heartbeats and records ----
    std::optional<std::int64_t> keyboardHeartbeatAtMs() const;
    void setKeyboardHeartbeatAtMs(std::optional<std::int64_t> value) const;
    std::optional<std::int64_t> appHeartbeatAtMs() const;
    void setAppHeartbeatAtMs(std::optional<std::int64_t> value) const;
    // Only the lease's acknowledgement key; the other lease keys are left alone.
    std::optional<std::int64_t> leaseLastRunAckAtMs() const;
    void setLeaseLastRunAckAtMs(std::optional<std::int64_t> value) const;
    // Absent when the version is no exact integer or the update time is missing.
    std::optional<VeltoRuntimeLease> runtimeLease() const;
    void setRuntimeLease(const std::optional<VeltoRuntimeLease>& lease) const;
    std::optional<VeltoRuntimeStatus> runtimeStatus() const;
    void setRuntimeStatus(const std::optional<VeltoRuntimeStatus>& status) const;

    // ---- Transcript ----
    void setTranscriptPartial(const std::string& text) const;
    void setTranscriptFinal(const std::string& text) const;
    // Removes both texts and stamps the update time.
    void clearTranscript() const;
    VeltoTranscriptState transcript() const;

    // ---- Diagnostics: at most 200 lines, oldest first ----
    void appendDebugEvent(std::string_view text) const;
    std::vector<std::string> debugEvents() const;
    void clearDebugEvents() const;

    // ---- Shared settings ----
    std::string appearanceMode() const;  // "light", "dark" or "system"; "dark" otherwise
    void setAppearanceMode(std::string_view mode) const;
    std::int64_t recordingTimeoutSeconds() const;  // stored value when 1 or more, else 120
    void setRecordingTimeoutSeconds(std::int64_t seconds) const;  // clamped to 15...3600
    bool recordingSoundEffects() const;  // true when missing
    void setRecordingSoundEffects(bool value) const;
    bool hapticsEnabled() const;
    void setHapticsEnabled(bool value) const;
    std::string keyboardLanguage() const;  // "English" when missing or blank
    void setKeyboardLanguage(std::string_view language) const;
    bool keyboardSoundEffects() const;
    void setKeyboardSoundEffects(bool value) const;
    bool keyboardHaptics() const;
    void setKeyboardHaptics(bool value) const;
    bool keyboardSuggestionToolbar() const;
    void setKeyboardSuggestionToolbar(bool value) const;
    bool keyboardAutocorrect() const;
    void setKeyboardAutocorrect(bool value) const;
    std::string historyRetention() const;  // "Forever" when missing or blank
    void setHistoryRetention(std::string_view retention) const;
    std::string selectedCloudModelID() const;  // trimmed, lower case; "q7-ultra" when blank
    void setSelectedCloudModelID(std::string_view modelID) const;

    // ---- Keyboard environment ----
    std::string keyboardMode() const;  // lower case (not trimmed); "off" when missing or empty
    void setKeyboardMode(std::string_view mode) const;
    // Trimmed, without blanks or repeats, ["en_US"] when empty. Reading rewrites a stored list
    // that was not in that form.
    std::vector<std::string> keyboardLocaleIdentifiers() const;
    void setKeyboardLocaleIdentifiers(const std::vector<std::string>& identifiers) const;
    std::optional<bool> keyboardHasFullAccess() const;
    // A value also stamps its update time; absent removes both keys.
    void setKeyboardHasFullAccess(std::optional<bool> value) const;
    std::optional<std::int64_t> keyboardHasFullAccessUpdatedAtMs() const;
    std::optional<std::string> lastHostBundleID() const;
    void setLastHostBundleID(const std::optional<std::string>& bundleID) const;
    std::optional<std::int64_t> lastHostBundleIDUpdatedAtMs() const;
    // The host application's bundle id when it was recorded no more than `maxAgeMs` ago.
    std::optional<std::string> recentHostApplicationBundleID(std::int64_t maxAgeMs) const;

    // ---- Runtime switches: absent means the caller's default ----
    void setAllowPrivateExtensionOpenFallback(std::optional<bool> value) const;
    bool allowPrivateExtensionOpenFallback(bool defaultValue) const;
    void setEnableHostProbeDebugIntrospection(std::optional<bool> value) const;
    bool enableHostProbeDebugIntrospection(bool defaultValue) const;
};

}  // namespace velto::keyboard
