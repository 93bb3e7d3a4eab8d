/*
 * Stops other applications' players before a recording and starts them again afterwards, in rising
 * steps: a plain command, then a toggle, then the media key, with a short wait and a fresh status
 * read between steps. The pause stores its target players under a new token, and the resume takes
 * that entry out again, so a token works once. The client is a set of closures over one shared
 * controller. The desktop callbacks sit in process-wide slots that are read at each call, so they
 * may be installed after the client was built.
 */
#include "Velto/Audio/MediaPlaybackClient.h"

#include <chrono>

#include "Velto/Audio/AudioSupport.h"
#include "Velto/Audio/MprisPlayerControl.h"
#include "platform/audio/AudioError.h"
#include "runtime/Dependencies.h"
#include "runtime/MainExecutor.h"

namespace velto {

using namespace std::chrono_literals;

namespace {

std::string describe(const std::optional<bool>& state) {
    if (!state) return "nil";
    return *state ? "Optional(true)" : "Optional(false)";
}

const char* boolText(bool b) {
    return b ? "true" : "false";
}

// The mutex guards both slots. Callers copy the function out under the lock and run it after
// release, so a callback may itself install another one without deadlocking.
struct DesktopHooks {
    std::mutex mutex;
    std::function<bool()> trust;
    std::function<void()> playPauseKey;
};
DesktopHooks& hooks() {
    static DesktopHooks h;
    return h;
}

bool desktopTrust() {
    std::function<bool()> trust;
    {
        std::lock_guard lock(hooks().mutex);
        trust = hooks().trust;
    }
    return trust ? trust() : true;
}

}  // namespace

MediaPlaybackController::MediaPlaybackController(Environment environment)
    : env_(std::move(environment)), logger_(applicationLogSubsystem(), "MediaPlayback") {
    // The waits use the clock without a null check, so a missing one is replaced here.
    if (!env_.clock) env_.clock = rt::ContinuousClock::shared();
}

void MediaPlaybackController::wait(rt::Duration duration) {
    // A cancelled wait does not stop the sequence.
    try {
        env_.clock->sleep(duration);
    } catch (const rt::CancellationError&) {
    }
}

void MediaPlaybackController::send(const std::vector<std::string>& players,
                                   MediaPlayerControl::Command command, bool* allAccepted) {
    // An empty list counts as not accepted. The call stands to the left of && so that one refusal
    // does not keep the command from the players after it: if the first refuses and the second
    // accepts, both were asked and the result is false.
    bool all = !players.empty();
    for (auto& p : players) all = env_.players->send(p, command) && all;
    if (allAccepted) *allAccepted = all;
}

bool MediaPlaybackController::isSystemAudioActive() {
    // Without a callback the output counts as idle, which makes a pause request end early.
    return env_.isOutputRunning && env_.isOutputRunning();
}

MediaPlaybackController::PlayingState MediaPlaybackController::playingState(
    rt::Duration timeLimit, const std::vector<std::string>* only) {
    // One deadline covers the listing and all status queries together. It runs on the steady clock
    // rather than the injected one, so a substituted clock changes the waits but not this limit.
    auto deadline = std::chrono::steady_clock::now() + timeLimit;
    auto remaining = [&] {
        // Never below 1 ms, so a call made as time runs out still gets a positive limit.
        return std::max<rt::Duration>(deadline - std::chrono::steady_clock::now(), 1ms);
    };
    // A null pointer means every player; a pointer to an empty list asks nobody and gives an
    // undetermined state.
    std::vector<std::string> candidates = only ? *only : env_.players->players(remaining());
    PlayingState state;
    bool answered = false;
    for (auto& player : candidates) {
        // Players not reached by now are left out, so the result may cover only the first ones.
        if (std::chrono::steady_clock::now() >= deadline) break;
        auto status = env_.players->playbackStatus(player, remaining());
        if (!status) continue;
        if (*status == "Playing") {
            state.playingPlayers.push_back(player);
            answered = true;
        } else if (*status == "Paused" || *status == "Stopped") {
            answered = true;
        }
    }
    // One playing player is enough for true. False needs at least one "Paused" or "Stopped"
    // answer: one paused player and one silent one give false, while two silent ones leave the
    // state unset.
    if (!state.playingPlayers.empty())
        state.playing = true;
    else if (answered)
        state.playing = false;
    return state;
}

std::optional<PauseToken> MediaPlaybackController::pauseForRecording() {
    if (!env_.isAccessibilityTrusted || !env_.isAccessibilityTrusted()) {
        logger_.debug("pauseForRecording: blocked (AX not trusted)");
        return std::nullopt;
    }
    if (!isSystemAudioActive()) {
        logger_.debug("pauseForRecording: blocked (output inactive)");
        return std::nullopt;
    }
    auto before = playingState(1200ms);
    logger_.debug("pauseForRecording: isPlayingBefore=" + describe(before.playing));
    // An unset state also differs from true, so an undetermined answer ends here with nothing
    // sent.
    if (before.playing != true) return std::nullopt;

    const auto& targets = before.playingPlayers;
    bool didPause = false;
    send(targets, MediaPlayerControl::Command::pause, &didPause);
    wait(200ms);
    auto after = playingState(1000ms, &targets);
    logger_.debug(std::string("pauseForRecording: didPause=") + boolText(didPause) +
                  " isPlayingAfterPause=" + describe(after.playing));

    // The token is stored even if a player refused the pause, so the resume will address every
    // player that was playing before.
    PauseToken token{rt::Uuid::random()};
    {
        std::lock_guard lock(mutex_);
        pausedPlayers_[token.id] = targets;
    }
    // Undetermined counts as done here, because a toggle sent to a player that did pause would
    // start it again.
    if (after.playing != true) return token;

    // Goes only to those still playing; the targets that obeyed the pause must not be toggled.
    send(after.playingPlayers, MediaPlayerControl::Command::togglePlayPause);
    wait(200ms);
    auto afterToggle = playingState(1000ms, &targets);
    logger_.debug("pauseForRecording: isPlayingAfterToggle=" + describe(afterToggle.playing));
    if (afterToggle.playing == true && env_.sendPlayPauseKey) env_.sendPlayPauseKey();
    return token;
}

void MediaPlaybackController::resumeAfterRecording(const PauseToken& token) {
    if (!env_.isAccessibilityTrusted || !env_.isAccessibilityTrusted()) {
        logger_.debug("resumeAfterRecording: blocked (AX not trusted)");
        return;
    }
    std::vector<std::string> targets;
    {
        std::lock_guard lock(mutex_);
        auto it = pausedPlayers_.find(token.id);
        // Taken out under the lock, so a second resume with the same token finds nothing. The slow
        // player calls and waits follow after the lock is released.
        if (it != pausedPlayers_.end()) {
            targets = std::move(it->second);
            pausedPlayers_.erase(it);
        }
    }
    // Only what this client paused is resumed.
    if (targets.empty()) {
        logger_.debug("resumeAfterRecording: nothing was paused for this token");
        return;
    }
    send(targets, MediaPlayerControl::Command::play);
    wait(250ms);
    auto after = playingState(1000ms, &targets);
    logger_.debug("resumeAfterRecording: isPlayingAfterPlay=" + describe(after.playing));
    if (after.playing == true) return;

    // A known false is toggled straight away. When no player gave a usable answer, the output
    // decides: if it is active, playback may already have resumed and a toggle could pause it, so
    // nothing more is sent.
    bool shouldToggle = after.playing.has_value() ? true : !isSystemAudioActive();
    logger_.debug(std::string("resumeAfterRecording: shouldToggle=") + boolText(shouldToggle));
    if (!shouldToggle) return;

    send(targets, MediaPlayerControl::Command::togglePlayPause);
    wait(200ms);
    auto afterToggle = playingState(1000ms, &targets);
    logger_.debug("resumeAfterRecording: isPlayingAfterToggle=" + describe(afterToggle.playing));
    // Unlike in the pause sequence, an undetermined state also leads to the key here.
    if (afterToggle.playing != true && env_.sendPlayPauseKey) env_.sendPlayPauseKey();
}

// ---- MediaPlaybackClient ----

void MediaPlaybackClient::setAccessibilityTrustProvider(std::function<bool()> provider) {
    std::lock_guard lock(hooks().mutex);
    hooks().trust = std::move(provider);
}

void MediaPlaybackClient::setPlayPauseKeySender(std::function<void()> sender) {
    std::lock_guard lock(hooks().mutex);
    hooks().playPauseKey = std::move(sender);
}

MediaPlaybackClient MediaPlaybackClient::forController(
    std::shared_ptr<MediaPlaybackController> controller,
    std::function<bool()> isAccessibilityTrusted) {
    MediaPlaybackClient c;
    c.isAccessibilityTrusted = std::move(isAccessibilityTrusted);
    // Each closure holds a share of the controller, which therefore lives as long as a copy of the
    // client does.
    c.isSystemAudioActive = [controller] { return controller->isSystemAudioActive(); };
    c.pauseForRecording = [controller] { return controller->pauseForRecording(); };
    c.resumeAfterRecording = [controller](PauseToken token) {
        controller->resumeAfterRecording(token);
    };
    return c;
}

// All clients returned here share one controller and its token map, so a token from one copy can
// be resumed through another.
MediaPlaybackClient MediaPlaybackClient::liveValue() {
    // Built once; lives until the process ends.
    static auto* controller = new std::shared_ptr<MediaPlaybackController>([] {
        MediaPlaybackController::Environment env;
        env.players = std::make_shared<MprisPlayerControl>();
        env.isAccessibilityTrusted = desktopTrust;
        env.isOutputRunning = [] {
            try {
                return sharedAudioDeviceService()->isOutputRunning();
            } catch (const platform::audio::AudioError&) {
                // A failed device query counts as idle output: it blocks a pause, but lets an
                // undetermined resume go on to the toggle.
                return false;
            }
        };
        env.sendPlayPauseKey = [] {
            std::function<void()> key;
            {
                std::lock_guard lock(hooks().mutex);
                key = hooks().playPauseKey;
            }
            if (!key) return;
            // The key goes out from the main thread.
            if (!rt::MainExecutor::postToShared(key)) key();
        };
        return std::make_shared<MediaPlaybackController>(std::move(env));
    }());
    return forController(*controller, desktopTrust);
}

MediaPlaybackClient MediaPlaybackClient::testValue() {
    MediaPlaybackClient c;
    c.isAccessibilityTrusted =
        rt::unimplemented<bool()>("MediaPlaybackClient.isAccessibilityTrusted", false);
    c.isSystemAudioActive =
        rt::unimplemented<bool()>("MediaPlaybackClient.isSystemAudioActive", false);
    c.pauseForRecording =
        rt::unimplemented<std::optional<PauseToken>()>("MediaPlaybackClient.pauseForRecording");
    c.resumeAfterRecording =
        rt::unimplemented<void(PauseToken)>("MediaPlaybackClient.resumeAfterRecording");
    return c;
}

std::optional<std::uint32_t> defaultOutputDeviceID() {
    try {
        auto device = sharedAudioDeviceService()->defaultOutputDevice();
        // An id of 0 is treated as no device.
        if (!device || device->id == 0) return std::nullopt;
        return device->id;
    } catch (const platform::audio::AudioError&) {
        return std::nullopt;
    }
}

}  // namespace velto
