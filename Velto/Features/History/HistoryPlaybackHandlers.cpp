#include <algorithm>
#include <cmath>
#include <utility>

#include "Velto/Features/History/HistoryHandlers.h"

namespace velto::history {

namespace {

// One call on the single player, not cancellable.
template <class Call>
E onPlayer(const Clients& c, Call call) {
    return E::run([player = c.audioPlayback, call = std::move(call)](Send) { call(player); });
}

}  // namespace

double skipTarget(const PlaybackClientState& state, double seconds) {
    double target = std::min(state.currentTime + seconds, state.duration);
    if (std::isnan(target) || target < 0) return 0;
    return target;
}

E onPlayAudio(State& s, const Clients& c, const Feature::playAudio& a) {
    const Item* item = findItem(s, a.id);
    if (!item || !item->audioFilePath) return E::none();
    // A new start replaces the player's recording: the previous one stops now, so a start that
    // fails does not leave it playing under the new item's name.
    bool replacing = s.playingItemId.has_value();
    s.playingItemId = a.id;
    if (replacing) s.playbackState = PlaybackClientState{};
    auto start = E::run([storage = c.audioStorage, player = c.audioPlayback,
                         path = *item->audioFilePath, replacing](Send send) {
        if (replacing) player.stop();
        auto url = storage.resolveAudioURL(path);
        if (!url) {
            send(Feature::errorOccurred{"Audio file not found"});
            return;
        }
        try {
            player.load(*url);
        } catch (...) {
            send(Feature::errorOccurred{"Failed to play audio: " +
                                        describe(std::current_exception())});
            return;
        }
        // A stop or the next start while the file loaded: it stays silent.
        if (send.isCancelled()) return;
        player.play();
        auto states = player.observeState();
        while (auto state = states.next()) send(Feature::_playbackStateChanged{std::move(*state)});
    });
    return start.cancellable(Feature::playbackObserverId, true);
}

E onPauseAudio(const Clients& c) {
    return onPlayer(c, [](const AudioPlaybackClient& p) { p.pause(); });
}

E onTogglePlayback(const State& s, const Clients& c) {
    if (s.playbackState.isPlaying) return onPauseAudio(c);
    // Nothing reported since the start: it has not loaded, or it failed and the player still
    // holds the recording played before, which a play would resume under this item's name.
    if (s.playbackState == PlaybackClientState{}) return E::none();
    return onPlayer(c, [](const AudioPlaybackClient& p) { p.play(); });
}

E onStopAudio(State& s, const Clients& c) {
    s.playingItemId.reset();
    s.playbackState = PlaybackClientState{};
    return E::merge(onPlayer(c, [](const AudioPlaybackClient& p) { p.stop(); }),
                    E::cancel(Feature::playbackObserverId));
}

E apply(State& s, const Feature::playbackEnded&) {
    s.playingItemId.reset();
    s.playbackState = PlaybackClientState{};
    return E::cancel(Feature::playbackObserverId);
}

E onSeekAudio(const Clients& c, const Feature::seekAudio& a) {
    return onPlayer(c, [t = a.time](const AudioPlaybackClient& p) { p.seek(t); });
}

E onSkipAudio(const State& s, const Clients& c, const Feature::skipAudio& a) {
    return onPlayer(c, [t = skipTarget(s.playbackState, a.seconds)](
                           const AudioPlaybackClient& p) { p.seek(t); });
}

E onSetPlaybackRate(const Clients& c, const Feature::setPlaybackRate& a) {
    return onPlayer(c, [r = a.rate](const AudioPlaybackClient& p) { p.setRate(r); });
}

E apply(State& s, const Feature::playbackTimeUpdated& a) {
    s.playbackState.currentTime = a.time;
    return E::none();
}

E apply(State& s, const Feature::_playbackStateChanged& a) {
    const PlaybackClientState previous = std::exchange(s.playbackState, a.state);
    const auto& p = s.playbackState;
    bool atEnd = !p.isPlaying && p.duration > 0 && p.currentTime >= p.duration;
    // The player seeks back to 0 as it reports the end, so a recording that was playing and is
    // now stopped at 0 has ended too (a pause keeps its position; only stopAudio stops at 0,
    // and it ends the observation first).
    bool rewoundAtEnd = previous.isPlaying && previous.currentTime > 0 && !p.isPlaying &&
                        p.currentTime == 0 && p.duration > 0;
    if (atEnd || rewoundAtEnd) return E::send(Feature::playbackEnded{});
    return E::none();
}

}  // namespace velto::history
