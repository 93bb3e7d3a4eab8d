/*
 * Answers the questions handlers ask about the dictation's state and builds the effects they
 * share. The builders look up their clients when called and capture them by value with the session
 * id, so the effect that runs later never reads State. Two of them, the recording discard and the
 * playback resume, also edit State before returning, so what they take out of it is handed to one
 * effect only.
 */
#include "Velto/Features/Recording/RecordingHandlers.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <utility>

#include "Velto/Audio/AudioClient.h"
#include "Velto/Audio/MediaPlaybackClient.h"
#include "Velto/Features/Dependencies/FileClient.h"
#include "Velto/Features/Dependencies/SentryClient.h"
#include "Velto/Features/Recording/Clients/WindowClient.h"
#include "runtime/Clock.h"
#include "runtime/Dependencies.h"
#include "runtime/Task.h"

namespace velto::recording {

// Two decimals, so 3.14159 gives "3.14". snprintf stops at the buffer's end, so a huge value is
// cut to 63 characters rather than overrunning it.
std::string fixed2(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

std::string flag(bool b) {
    return b ? "true" : "false";
}

std::string modelNameOf(const State& s) {
    return s.currentModel ? s.currentModel->displayName : std::string("Standard");
}

bool isProcessingPhase(const State& s) {
    using C = core::RecordingPhase::Case;
    return s.phase.is(C::processing) || s.phase.is(C::downloadingModel);
}

// Compares optionals: two empty ids match and are not stale, while a report without an id is stale
// once a session exists.
bool isStale(const std::optional<rt::Uuid>& reported, const State& s) {
    return reported != s.sessionId;
}

std::optional<std::string> diagnosticsData(const State& s, const Settings& settings) {
    if (!settings.diagnosticsEnabled.get()) return std::nullopt;
    if (s.diagnostics) {
        try {
            return s.diagnostics->encode();
        } catch (const std::exception&) {
        }
    }
    // Reached both when the state holds no diagnostics and when encoding them threw.
    return StreamingDiagnostics::lastReportData(false);
}

E hideWindow(std::optional<rt::Uuid> sessionId) {
    auto window = rt::dependency<WindowClient>();
    return E::run([window, sessionId](rt::Send<Action>) { window.hide(true, sessionId); });
}

E resetStreaming() {
    auto transcription = rt::dependency<TranscriptionClient>();
    return E::run([transcription](rt::Send<Action>) { transcription.resetStreaming(); });
}

E closeDictation(std::optional<rt::Uuid> sessionId) {
    auto audio = rt::dependency<AudioClient>();
    auto transcription = rt::dependency<TranscriptionClient>();
    auto window = rt::dependency<WindowClient>();
    return E::run([audio, transcription, window, sessionId](rt::Send<Action>) {
        audio.cancelRecording();
        transcription.resetStreaming();
        window.hide(true, sessionId);
    });
}

E deleteRecording(std::filesystem::path url) {
    auto files = rt::dependency<FileClient>();
    return E::run([files, url = std::move(url)](rt::Send<Action>) {
        try {
            files.deleteFile(url);
        } catch (const std::exception&) {
            // Already gone, or left for the temporary folder's own clean-up.
        }
    });
}

E discardUnkeptRecording(State& s, const Settings& settings) {
    if (!s.currentAudioURL || s.persistedAudioPath ||
        (s.completedResult && settings.saveToHistory.get()))
        return E::none();
    // The exchange empties the state's URL before the effect runs, so a second call finds nothing
    // to delete.
    return deleteRecording(*std::exchange(s.currentAudioURL, std::nullopt));
}

E resumePlaybackIfNeeded(State& s) {
    if (!s.playbackPauseToken) return E::none();
    auto token = *s.playbackPauseToken;
    // Cleared before the effect runs, so one pause is resumed at most once even if several
    // handlers ask for it.
    s.playbackPauseToken.reset();
    s.playbackAutoPauseConfirmedInactive = false;
    auto media = rt::dependency<MediaPlaybackClient>();
    auto sentry = rt::dependency<SentryClient>();
    auto sid = sessionIdText(s.sessionId);
    return E::run([media, sentry, sid, token](rt::Send<Action>) {
        // Checked when the effect runs, not when it is built, since the permission can change
        // while recording.
        if (!media.isAccessibilityTrusted()) return;
        sentry.addBreadcrumb("playback.resume.attempted", "playback", {{"sessionId", sid}});
        media.resumeAfterRecording(token);
    });
}

E processingWatchdog(std::optional<rt::Uuid> sessionId) {
    auto clock = rt::dependency<rt::ContinuousClockKey>();
    return E::run([clock, sessionId](rt::Send<Action> send) {
               try {
                   clock->sleep(std::chrono::duration_cast<rt::Duration>(
                       std::chrono::duration<double>(Feature::processingWatchdogDelay)));
               } catch (const std::exception&) {
                   // A sleep that throws ends the watchdog silently, without reporting a timeout.
                   return;
               }
               // Covers a cancellation that arrives as the sleep returns normally.
               if (rt::Task::isCancelled()) return;
               send(Feature::_processingWatchdogFired{sessionId});
           })
        .cancellable(kWatchdog, true);
}

E performTranscription(const State& s) {
    return E::send(Feature::_performTranscription{s.sessionId});
}

}  // namespace velto::recording
