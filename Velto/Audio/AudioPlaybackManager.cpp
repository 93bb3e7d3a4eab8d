/*
 * Plays one recording at a time and publishes its state. A load does the slow work (metadata,
 * waveform, opening the file) on its caller's thread and enters the main thread for each change of
 * state. Play, pause and seek act on the player at once, then publish their result on a later turn
 * of the main executor. Timer and player callbacks hold weak references and take the same later
 * turn, so a pending one does nothing once the manager is gone.
 */
#include "Velto/Audio/AudioPlaybackManager.h"

#include <cmath>

#include "Velto/Audio/AudioSupport.h"
#include "platform/audio/AudioPlayer.h"
#include "runtime/Error.h"
#include "runtime/Task.h"

namespace velto {

namespace {

class ServerPlaybackPlayer final : public PlaybackPlayer {
public:
    void load(const std::filesystem::path& file) override { player_.load(file); }
    void setRate(double rate) override { player_.setRate(rate); }
    void play() override { player_.play(); }
    void pause() override { player_.pause(); }
    void seek(double seconds) override { player_.seek(seconds); }
    double currentTime() const override { return player_.currentTime(); }
    void setEndHandler(std::function<void()> handler) override {
        player_.setEndHandler(std::move(handler));
    }
    void setFailureHandler(std::function<void()> handler) override {
        // An empty handler has to clear the inner one: wrapped in the lambda below it would look
        // set, and calling it would throw std::bad_function_call.
        if (!handler) return player_.setErrorHandler(nullptr);
        player_.setErrorHandler([handler = std::move(handler)](const platform::audio::AudioError&) { handler(); });
    }

private:
    platform::audio::AudioPlayer player_;
};

}  // namespace

std::unique_ptr<PlaybackPlayer> makeServerPlaybackPlayer() {
    return std::make_unique<ServerPlaybackPlayer>();
}

AudioPlaybackManager::AudioPlaybackManager(Environment environment) : env_(std::move(environment)) {
    if (!env_.executor) env_.executor = rt::MainExecutor::shared();
    if (!env_.executor) throw std::logic_error("AudioPlaybackManager needs a main executor");
    if (!env_.makePlayer) env_.makePlayer = makeServerPlaybackPlayer;
}

std::shared_ptr<AudioPlaybackManager> AudioPlaybackManager::make(Environment environment) {
    return std::shared_ptr<AudioPlaybackManager>(new AudioPlaybackManager(std::move(environment)));
}

AudioPlaybackManager::~AudioPlaybackManager() {
    if (timeObserver_) timeObserver_->cancel();
    if (player_) {
        player_->setEndHandler(nullptr);
        player_->setFailureHandler(nullptr);
        player_->pause();
    }
}

// On the main thread fn runs in place, since waiting there for the executor would block the very
// thread it needs. Callers capture locals by reference, which holds only because fn has finished
// when this returns.
template <class F>
auto AudioPlaybackManager::onMain(F&& fn) {
    if (env_.executor->isMainThread()) return std::forward<F>(fn)();
    return env_.executor->runSync(std::forward<F>(fn));
}

void AudioPlaybackManager::later(std::function<void(AudioPlaybackManager&)> fn) {
    std::weak_ptr<AudioPlaybackManager> weak = weak_from_this();
    env_.executor->post([weak, fn = std::move(fn)] {
        if (auto self = weak.lock()) fn(*self);
    });
}

void AudioPlaybackManager::load(const std::filesystem::path& file) {
    onMain([&] {
        ++loadsInFlight_;
        isLoading.set(true);
        error.set(std::nullopt);
    });
    // A load whose task is cancelled (the history feature has started another recording, or
    // stopped) ends without touching the player, so it cannot replace the file of a later load.
    try {
        rt::Task::checkCancellation();
        auto metadata = env_.files.getMetadata(file);
        rt::Task::checkCancellation();
        onMain([&] { duration.set(metadata.duration); });
        auto waveform = env_.files
                            .scanWaveform(file, waveformBinCount,
                                          [](double) { rt::Task::checkCancellation(); })
                            .levels;
        // The player opens the file and reaches the sound server, either of which can wait: on
        // this thread, never the main one. One load at a time, so the first makes the player.
        std::lock_guard loading(loadMutex_);
        // Waiting for the mutex may take as long as another load; a task cancelled meanwhile
        // leaves here, before the player is touched.
        rt::Task::checkCancellation();
        std::unique_ptr<PlaybackPlayer> made;
        auto* player = onMain([&] { return player_.get(); });
        // A new player stays in made until its file has loaded: if load() throws, it is discarded
        // and hasPlayer() remains false.
        if (!player) {
            made = env_.makePlayer();
            player = made.get();
        }
        player->load(file);
        onMain([&] {
            // The player moves in first: setupTimeObserver() gives up without one and
            // setupEndObserver() uses it unchecked.
            if (made) player_ = std::move(made);
            waveformData.set(std::move(waveform));
            setupTimeObserver();
            setupEndObserver();
            currentURL_ = file;
            currentTime.set(0.0);
            finishLoad();
        });
    } catch (const rt::CancellationError&) {
        onMain([&] { finishLoad(); });
        throw;
    } catch (const std::exception& e) {
        auto text = rt::describe(e);
        onMain([&] {
            error.set(text);
            finishLoad();
        });
        throw;
    }
}

// Two overlapping loads count to 2: when one ends the count is 1 and isLoading stays true, when
// the other ends it is 0 and the flag clears. So each load must come here exactly once.
void AudioPlaybackManager::finishLoad() {
    // Loading while any load runs: a cancelled one may still be winding down beside the next.
    if (--loadsInFlight_ == 0) isLoading.set(false);
}

void AudioPlaybackManager::play() {
    if (!player_ || isStateChangeInProgress_) return;
    // From here until the posted step runs, further play() and pause() calls are dropped, not
    // queued.
    isStateChangeInProgress_ = true;
    player_->setRate(playbackRate.get());
    player_->play();
    later([](AudioPlaybackManager& self) {
        self.isPlaying.set(true);
        self.isStateChangeInProgress_ = false;
    });
}

void AudioPlaybackManager::pause() {
    if (isStateChangeInProgress_) return;
    isStateChangeInProgress_ = true;
    if (player_) player_->pause();
    later([](AudioPlaybackManager& self) {
        self.isPlaying.set(false);
        self.isStateChangeInProgress_ = false;
    });
}

void AudioPlaybackManager::seek(double seconds) {
    if (player_) player_->seek(seconds);
    // currentTime follows the request rather than the player, so the shown position moves without
    // waiting for a timer tick, and even when no player exists.
    later([seconds](AudioPlaybackManager& self) { self.currentTime.set(seconds); });
}

void AudioPlaybackManager::setupTimeObserver() {
    if (timeObserver_) timeObserver_->cancel();
    timeObserver_.reset();
    if (!player_) return;
    std::weak_ptr<AudioPlaybackManager> weak = weak_from_this();
    timeObserver_ = env_.executor->scheduleRepeating(rt::seconds(positionInterval), [weak] {
        auto self = weak.lock();
        if (!self || !self->player_) return;
        double reported = self->player_->currentTime();
        // Compared in the posted step, against the value published by then. With 2.00 shown, a
        // report of 2.03 is within the tolerance of 0.05 and ignored, while 2.10 is published.
        self->later([reported](AudioPlaybackManager& s) {
            if (std::fabs(reported - s.currentTime.get()) > positionTolerance)
                s.currentTime.set(reported);
        });
    });
}

void AudioPlaybackManager::setupEndObserver() {
    std::weak_ptr<AudioPlaybackManager> weak = weak_from_this();
    // At the end the player is also rewound, so the next play() starts from the beginning; the
    // failure handler below leaves the position alone.
    player_->setEndHandler([weak] {
        if (auto self = weak.lock())
            self->later([](AudioPlaybackManager& s) {
                s.isPlaying.set(false);
                s.seek(0);
            });
    });
    // A player that stopped by itself is paused where it stopped; posted like play's own
    // settling, so it lands after a play whose start failed.
    player_->setFailureHandler([weak] {
        if (auto self = weak.lock())
            self->later([](AudioPlaybackManager& s) { s.isPlaying.set(false); });
    });
}

}  // namespace velto
