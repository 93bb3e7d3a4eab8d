/*
 * Offers one playback manager as a set of functions that can be called from any thread. Copies of
 * a client share the manager through a holder, which makes it on first use on the main thread; the
 * player operations hop there too, while load only fetches the manager there. State leaves as
 * snapshots, either on request or as a stream fed by a detached task that polls and sends changes.
 * The preview client plays nothing and returns sample state.
 */
#include "Velto/Audio/AudioPlaybackClient.h"

#include <random>

#include "Velto/Audio/AudioSupport.h"
#include "runtime/Task.h"

namespace velto {

// The values are positional and must follow the member order of the struct. They are read one by
// one, so callers take the snapshot on the main thread.
PlaybackClientState PlaybackClientState::snapshot(const AudioPlaybackManager& m) {
    return PlaybackClientState{m.isPlaying.get(),    m.currentTime.get(), m.duration.get(),
                               m.playbackRate.get(), m.isLoading.get(),   m.error.get(),
                               m.waveformData.get()};
}

namespace {

// Holds the one manager; touched on the main thread only.
class ManagerHolder {
public:
    explicit ManagerHolder(std::function<std::shared_ptr<AudioPlaybackManager>()> make)
        : make_(std::move(make)) {}
    std::shared_ptr<AudioPlaybackManager> manager() {
        // Needs no lock because callers reach it through onMainActor. If the factory throws or
        // returns null, the next call tries again.
        if (!manager_) manager_ = make_();
        return manager_;
    }

private:
    std::function<std::shared_ptr<AudioPlaybackManager>()> make_;
    std::shared_ptr<AudioPlaybackManager> manager_;
};

using StateStream = rt::AsyncStream<PlaybackClientState>;

}  // namespace

AudioPlaybackClient AudioPlaybackClient::forManager(
    std::function<std::shared_ptr<AudioPlaybackManager>()> make) {
    auto holder = std::make_shared<ManagerHolder>(std::move(make));
    // Hands out a shared_ptr, which keeps the manager alive while load works outside the main
    // thread.
    auto manager = [holder] { return rt::onMainActor([&] { return holder->manager(); }); };
    AudioPlaybackClient c;
    // The file is read on the calling thread; the manager hops to the main thread itself.
    c.load = [manager](const std::filesystem::path& file) { manager()->load(file); };
    c.play = [holder] { rt::onMainActor([&] { holder->manager()->play(); }); };
    c.pause = [holder] { rt::onMainActor([&] { holder->manager()->pause(); }); };
    c.stop = [holder] {
        rt::onMainActor([&] {
            auto m = holder->manager();
            // Stopping is a pause followed by a return to the start, both within one hop to the
            // main thread.
            m->pause();
            m->seek(0);
        });
    };
    c.seek = [holder](double seconds) { rt::onMainActor([&] { holder->manager()->seek(seconds); }); };
    // Takes effect at the next play.
    c.setRate = [holder](double rate) {
        rt::onMainActor([&] { holder->manager()->playbackRate.set(rate); });
    };
    c.getState = [holder] {
        return rt::onMainActor([&] { return PlaybackClientState::snapshot(*holder->manager()); });
    };
    c.observeState = [holder] {
        auto [stream, continuation] = StateStream::makeStream();
        // Each call starts its own task and stream. The task holds the holder, so the manager
        // stays alive until the polling ends.
        auto task = rt::Task::detached([holder, continuation] {
            auto clock = rt::MainExecutor::sharedClock();
            if (!clock) clock = rt::ContinuousClock::shared();
            auto snapshot = [&] {
                return rt::onMainActor(
                    [&] { return PlaybackClientState::snapshot(*holder->manager()); });
            };
            // A state that differs from the default is therefore sent twice: with a 120 s file
            // loaded, it goes out here and again at the first poll, even if nothing changed.
            continuation.yield(snapshot());
            // The first poll compares with the default state, not with what was just sent.
            PlaybackClientState reference;
            while (!rt::Task::isCancelled()) {
                try {
                    // Cancellation may end the sleep by throwing; the exception is swallowed and
                    // the check below leaves the loop.
                    clock->sleep(rt::seconds(0.1));
                } catch (const rt::CancellationError&) {
                }
                if (rt::Task::isCancelled()) break;
                auto state = snapshot();
                // All members count, the waveform included, so a moved currentTime alone is enough
                // to send a new state.
                if (!(state == reference)) {
                    continuation.yield(state);
                    reference = std::move(state);
                }
            }
        });
        // Without this the task would go on polling, and holding the manager, after the stream has
        // ended.
        continuation.onTermination([task](rt::StreamTermination) { task.cancel(); });
        return std::move(stream);
    };
    return c;
}

AudioPlaybackClient AudioPlaybackClient::liveValue() {
    // The holder belongs to this one call: copies of the returned client share a manager, a second
    // liveValue() gets its own.
    return forManager([] { return AudioPlaybackManager::make({}); });
}

AudioPlaybackClient AudioPlaybackClient::previewValue() {
    AudioPlaybackClient c;
    c.load = [](const std::filesystem::path&) {};
    c.play = [] {};
    c.pause = [] {};
    c.stop = [] {};
    c.seek = [](double) {};
    c.setRate = [](double) {};
    c.getState = [] {
        static thread_local std::mt19937 engine{std::random_device{}()};
        std::uniform_real_distribution<double> level(0.2, 1.0);
        PlaybackClientState state;
        state.currentTime = 30;
        state.duration = 120;
        state.waveformData.resize(100);
        // The levels are drawn anew on each call, so two preview states are not expected to
        // compare equal.
        for (auto& v : state.waveformData) v = level(engine);
        return state;
    };
    // An already finished stream ends the consumer's loop at once instead of leaving it waiting.
    c.observeState = [] { return StateStream::finished(); };
    return c;
}

}  // namespace velto
