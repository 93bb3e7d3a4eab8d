#include "Velto/Services/Realtime/RealtimeSpeechWindow.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <span>
#include <utility>

namespace velto {

float RealtimeSpeechWindow::threshold(bool playbackModeActive) const {
    // Through a run being counted, at most where the residual stood when it began: a user's voice
    // teaches it too, and lifted it over the rest of their word.
    const float ratio = runBuffers > 0 ? std::min(residualEchoRatio, runResidualRatio) : residualEchoRatio;
    return playbackModeActive
               ? std::max(bargeInMargin * std::max(ratio * heldEchoReference, noiseFloor),
                          minimumPlaybackThreshold)
               : silentAssistantThreshold;
}

void RealtimeSpeechWindow::reset() {
    active = false;
    runBuffers = 0;
    silenceBufferCount = 0;
    openedAt = 0;
    openBufferCount = 0;
    interruptBufferCount = 0;
    preroll.clear();
}

RealtimeSpeechWindow::Step RealtimeSpeechWindow::update(const std::string& encoded, const Buffer& buffer, double now) {
    const auto [level, heardLevel, playbackModeActive, playbackRecentRMS, soundingRMS,
                echoWindowRMS, echoArrivingRMS, echoDelayUnknown, microphoneSilent,
                echoSurelyArrivingRMS, heardLikeness, likenessAheadOfCanceller] = buffer;
    Step step;
    const float ratioBefore = residualEchoRatio;
    if (interruptBufferCount == 0 || (runBuffers > 0 && ++runBuffers > heldRunBuffers)) runBuffers = 0;
    const float heard = heardLevel > 0 ? heardLevel : level;
    // Nothing the device still plays could be heard above the microphone's floor.
    const bool silent = maximumEchoGain * soundingRMS < heardNoiseFloor;
    // What the room still rings with of what was heard before.
    const float ringing = echoTail * roomDecay;
    echoTail = silent ? ringing : std::max(heard, ringing);
    // The assistant's voice, or the room's echo of it, may still reach the microphone.
    const bool echoGuard = playbackModeActive || echoTailMargin * echoTail >= heardNoiseFloor;
    const float played = playbackModeActive ? playbackRecentRMS : soundingRMS;
    echoReference = echoGuard ? std::max(played, echoReference * echoReferenceDecay) : 0.0f;
    // What the device played up to the echo's delay ago still reaches the microphone now.
    heldEchoReference = echoGuard ? std::max({echoWindowRMS, echoReference, heldEchoReference * echoReferenceDecay}) : 0.0f;
    // The reply the canceller first converged in has ended: what was learnt there stands.
    if (!playbackModeActive && std::exchange(convergingReply, false))
        residualSettled = residualEverSettled = true;
    if (playbackModeActive) assistantPeak = std::max(playbackRecentRMS, assistantPeak * assistantPeakDecay);
    if (microphoneSilent)
        fallDb.clear();  // a fall cut off by the microphone says nothing of the room
    else
        measureRoomDecay(heard, silent);
    if (echoReturning > 0 && --echoReturning == 0) step.echoReturned = true;
    if (!echoGuard) {
        // Nothing of the assistant's reaches the microphone: whatever went missing, the next
        // reply's echo shows anew.
        echoGone = false;
        echoMissing = 0;
        notReturnedLevel = 0;
    }
    if (!microphoneSilent && heardLevel > 0 && echoSurelyArrivingRMS > 0) {
        const float expected = echoGain * echoSurelyArrivingRMS;
        if (echoGone && heard * echoReturnMargin >= expected && heard >= bargeInMargin * heardNoiseFloor &&
            heard >= echoReturnMargin * notReturnedLevel) {
            echoGone = false;
            echoReturning = echoReturnBuffers;
            returningLevel = 0;
        }
        if (echoReturning > 0) returningLevel = std::max(returningLevel, heard);
        if (echoReturning > 0 && heard < echoTailMargin * heardNoiseFloor) {
            // Back at the floor before it could be judged: a click, not the echo's return.
            echoReturning = 0;
            echoGone = true;
        }
        if (heard * echoMissingMargin < expected) {
            if (++echoMissing >= echoMissingBuffers) echoGone = true;
        } else {
            echoMissing = 0;
        }
        // Learnt where the assistant's speech surely arrives loud (a quarter of its loudest of late
        // or more): in its soft passages and pauses the microphone hears mostly the room ringing
        // with what came before, far louder than what arrives.
        if (!active && echoReturning == 0 && heard >= bargeInMargin * heardNoiseFloor &&
            echoSurelyArrivingRMS >= lullRatio * assistantPeak) {
            const float gain = heard / echoSurelyArrivingRMS;
            echoGain = echoGain > 0 ? std::clamp(gain, echoGain * echoGainFallLimit, echoGain * residualRiseLimit) : gain;
        }
    }
    // What arrives of the assistant's speech at the microphone, and the room's ringing with what
    // arrived before, from what was played alone: the user's voice adds nothing to it.
    echoRinging = !echoDelayUnknown && echoGain > 0 && !microphoneSilent
                      ? std::max(echoGain * echoArrivingRMS, echoRinging * roomDecay)
                      : 0.0f;
    const bool lull = playbackModeActive && echoRinging > 0 && !echoGone && echoReturning == 0 &&
                      echoArrivingRMS < lullRatio * assistantPeak;
    // How much of that the microphone hears there, from the buffers the canceller took most of.
    if (lull && !active && !microphoneSilent && level < echoSuppression * heard &&
        heard >= bargeInMargin * heardNoiseFloor) {
        const float fit = heard / echoRinging;
        ringingFit = std::clamp(fit, ringingFit * residualFallLimit, ringingFit * residualRiseLimit);
    }
    // Judged against the room's echo as learnt before this buffer, which then teaches it.
    const bool likenessJudged =
        !microphoneSilent && heardLikeness >= 0 && heardLevel > 0 && heard >= bargeInMargin * heardNoiseFloor;
    // In the first moments after the canceller first converged, a voice over the echo is told from
    // it by a smaller fall, where the echo's likeness was found no sooner than the canceller looks
    // for it. Later in a long reply, the echo of louder speech falls as far.
    const bool justConverged = convergingReply && convergedBuffers < convergedMarginBuffers;
    const float unlikeMargin =
        justConverged && !likenessAheadOfCanceller ? convergingUnlikeEchoMargin : unlikeEchoMargin;
    const bool unlikeRinging = !lull || lullAlikenessHeard < echoAlikenessBuffers ||
                               heardLikeness < lullAlikeness - unlikeMargin;
    const bool unlikeEcho = likenessJudged && echoAlikenessHeard >= echoAlikenessBuffers &&
                            heardLikeness < echoAlikeness - unlikeMargin && unlikeRinging;
    // Only from what the room's ringing with what was played can bring: a user's voice there,
    // louder, would drag it down to their own likeness, and then be taken for the ringing.
    if (likenessJudged && lull && playbackModeActive && !active &&
        heard <= lullExplainedMargin * ringingFit * echoRinging) {
        lullAlikeness = lullAlikenessHeard == 0 ? heardLikeness
                                                : lullAlikeness + echoAlikenessRate * (heardLikeness - lullAlikeness);
        ++lullAlikenessHeard;
    }
    const bool alikeEcho = likenessJudged && (heardLikeness >= exactEchoLikeness ||
                                              (echoAlikenessHeard >= echoAlikenessBuffers && echoAlikeness >= alikeEchoMinimum &&
                                               heardLikeness >= echoAlikeness + alikeEchoMargin));
    const bool unreachedEcho = likenessJudged && !echoDelayUnknown && likenessAheadOfCanceller &&
                               echoAlikenessHeard >= echoAlikenessBuffers &&
                               heardLikeness >= echoAlikeness - unreachedEchoMargin;
    if (likenessJudged && level < echoSuppression * heard && playbackModeActive && !active) {
        echoAlikeness = echoAlikenessHeard == 0 ? heardLikeness
                                                : echoAlikeness + echoAlikenessRate * (heardLikeness - echoAlikeness);
        ++echoAlikenessHeard;
    }
    const bool pauseArrives = !echoDelayUnknown && echoArrivingRMS < ringingSoundingRatio * assistantPeak;
    pauseArriving = pauseArrives ? pauseArriving + 1 : 0;
    if (active) {
        // Every buffer of an open window is sent, the one that closes it included; the
        // assistant's playback plays no part here.
        step.sendCurrent = true;
        if (level >= quietLevel) {
            silenceBufferCount = 0;
            return step;
        }
        ++silenceBufferCount;
        if (silenceBufferCount < closeBuffers || now - openedAt < minimumOpenSeconds) return step;
        reset();
        step.closed = true;
        return step;
    }
    preroll.push_back(encoded);
    while (preroll.size() > prerollBuffers) preroll.pop_front();
    // Past the reply's end its echo raises the threshold, never lowers it.
    float limit = playbackModeActive ? threshold(true) : std::max(threshold(echoGuard), threshold(false));
    if (!microphoneSilent) {
        noiseFloor = std::max(std::min(level, noiseFloor * noiseRiseLimit), lowestNoiseFloor);
        heardNoiseFloor = std::max(std::min(heard, heardNoiseFloor * noiseRiseLimit), lowestNoiseFloor);
    }
    // Nothing of the assistant's has reached the microphone yet, nor can now: until the echo has
    // shown its delay, anything played within the longest delay looked for may still arrive (a
    // speaker later than its stream says, whose first word ended before its echo came).
    const bool echoless = playbackModeActive && heardLevel > 0 && echoTailMargin * echoTail < heardNoiseFloor &&
                          (!echoDelayUnknown || maximumEchoGain * echoWindowRMS < heardNoiseFloor);
    // A run of buffers the microphone heard well above its floor, each of which the canceller took
    // 13 dB or more off: it has found the echo's path, whatever delay the echo has.
    const bool aboveFloor = heard >= bargeInMargin * heardNoiseFloor;
    const bool tookMost = aboveFloor && level < echoSuppression * heard;
    if (!microphoneSilent && aboveFloor) cancelledRun = tookMost ? cancelledRun + 1 : 0;
    const bool cancelling = echoDelayUnknown && learnsBeforeDelay && cancelledRun >= cancelledRunBuffers;
    // Learnt while the assistant speaks now and spoke as long ago as its echo may come late (the
    // microphone may not hear it yet otherwise, and a residual learnt there would be far too
    // low), not in its pauses, where its echo dies away, nor where it speaks softly (under a
    // quarter of its loudest of late), where what is heard is mostly what the canceller left of
    // its louder speech before. A level near the noise floor only bounds the residual from
    // above: it may lower the ratio, but raises it only when it stands out of the noise. Before
    // the echo has shown its delay, a canceller that takes it is what says that it arrives (the
    // longest delay looked for would keep a reply's first half second, and any reply that
    // pauses, from teaching anything).
    // Found by the canceller before the delay was, or not: a canceller that found no echo by
    // itself (a speaker far later than the streams say) converges once it is told the delay,
    // from leaving nearly all of it to taking most of it. Nothing it leaves meanwhile says what
    // it leaves once converged, so the residual settles only after a run it took most of (a
    // tenth of a second), and from there comes down as fast as before the delay was known, to
    // what it leaves: wherever the assistant's speech plays now or arrives. Behind a speaker that
    // late, what plays now arrives a syllable later, and a residual that waited for both to sound
    // together still stood ten times above what the canceller left when a user spoke over the
    // reply, and one that waited for a fifth of a second it took most of stood at its guess when
    // the canceller converged just before a user spoke. For the rest of that reply, a buffer it
    // took most of (the echo, whatever the threshold) only lowers the residual; what it leaves
    // raises and settles it. Not in the reply's pauses: lowered there, the residual stood under
    // the leak at the next word's onset, which the canceller, still converging, lets through
    // 3-9 dB under the microphone. Converging, it still leaks 16-24 dB under the microphone at
    // a word's onset after a pause; settled there, the residual stood 12 dB above that leak and
    // above a user over the reply, whose voice it takes 8-15 dB off.
    if (echoDelayUnknown && cancelledRun >= cancelledRunBuffers) cancelledBeforeDelay = true;
    const bool firstConvergence = !echoDelayUnknown && !cancelledBeforeDelay && !residualEverSettled;
    if (firstConvergence && cancelledRun >= convergingRunBuffers) convergingReply = true;
    if (convergingReply) ++convergedBuffers;
    const bool converged = firstConvergence && convergingReply;
    const float speaking = cancelling  ? playbackRecentRMS
                           : converged ? std::max(playbackRecentRMS, echoArrivingRMS)
                                       : std::min(playbackRecentRMS, echoArrivingRMS);
    if (!microphoneSilent && playbackModeActive && echoReference > 0 && speaking >= 0.5f * echoReference &&
        speaking >= lullRatio * assistantPeak) {
        float ratio = level / echoReference;
        float rise = level > 2 * noiseFloor && !(converged && tookMost) ? residualRiseLimit : 1.0f;
        float fall = 1.0f;
        if (!echoDelayUnknown) {
            fall = residualSettled ? residualFallLimit : converged ? unknownDelayFallLimit : residualSettleLimit;
            if (ratio >= residualEchoRatio * fall && (converged ? !tookMost : !firstConvergence))
                residualSettled = residualEverSettled = true;
        } else if (cancelling) {
            // Otherwise what the microphone hears may be the echo of a pause, or nothing yet
            // behind a late speaker, which the canceller, still looking for the echo, lets through
            // once it comes.
            fall = unknownDelayFallLimit;
        }
        residualEchoRatio = std::clamp(ratio, residualEchoRatio * fall, residualEchoRatio * rise);
    }
    // With the assistant's echo died away, the canceller, still suppressing, can only take the
    // user's voice away: what the microphone heard counts.
    const bool heardAlone =
        echoless && heardLevel >= std::max(bargeInMargin * heardNoiseFloor, minimumPlaybackThreshold);
    if (level < limit && !heardAlone) {
        openBufferCount = 0;
        if (echoGuard) interruptBufferCount = 0;
        return step;
    }
    // The assistant is silent or far softer now than of late: nothing of its voice masks a user,
    // who stands above its echo in a run of buffers. A loud buffer now and then among the echo's
    // is the echo's own swing in a ringing room, and a buffer taken for the echo starts the count
    // again; while it speaks up, its echo breaks the run of a user who speaks over it, and
    // counts neither way.
    const bool soft = soundingRMS < ringingSoundingRatio * assistantPeak;
    // Once the echo has shown its delay, the first word after a pause reaches the microphone
    // that much later than it sounds; until it does, the microphone hears the room ringing with
    // what came before.
    const bool ringingArrives = soft || pauseArriving >= pauseBuffers;
    auto echo = [&] {
        if (soft) interruptBufferCount = 0;
        return step;
    };
    // The canceller takes most of the echo away, however loud the echo grew, and less of a user
    // near the echo's level: a loud buffer it took most of is the echo, unless the microphone
    // heard something far less like what was played than this room's echo.
    if (echoGuard && !echoless && level < echoSuppression * heardLevel && !unlikeEcho) return echo();
    // The room still rings with the assistant's louder speech before, more than the canceller
    // takes away: what the microphone hears no louder than that ringing (with a 6 dB margin where
    // nothing else sounds) is the ringing, unless it is far less like what was played than this
    // room's echo (the ringing is the microphone's own level held, which a voice holds up too).
    if (echoGuard && !echoless && ringingArrives && heard <= (silent ? echoTailMargin : 1.0f) * ringing && !unlikeEcho)
        return echo();
    // The assistant speaks softly after louder speech: the canceller takes far less off the room's
    // ringing with that speech than off the echo of a loud word, and what the microphone hears
    // no louder than the echo arriving, with the ringing of what arrived before, may be the echo
    // alone: it counts neither way, unless it is far less like what was played than the echo.
    if (lull && !echoless && heard <= ringingFit * echoRinging && !unlikeEcho) return step;
    // Heard more like what was played than this room's echo usually is, or all but exactly like
    // it, or about as alike where the canceller does not reach: the canceller let the echo
    // through.
    if (echoGuard && !echoless && (alikeEcho || unreachedEcho)) return echo();
    // What came back after the echo went missing is not judged yet.
    if (echoReturning > 0 || step.echoReturned) return step;
    if (interruptBufferCount == 0) unlikeEchoCount = 0;
    if (unlikeEcho) ++unlikeEchoCount;
    // What the microphone heard unlike the echo is a voice whatever the canceller left of it: a
    // shorter run is enough when most of it was.
    const bool heardAVoice = unlikeEchoCount >= unlikeBargeInBuffers - 1;
    // Only a residual learnt far under its guess (the canceller converged) is held: near the
    // guess, what counts may be an echo louder than guessed, which must lift it.
    if (echoGuard && interruptBufferCount == 0) {
        const bool held = ratioBefore <= heldResidualShare * initialResidualEchoRatio;
        runBuffers = held ? 1 : 0;
        runResidualRatio = held ? ratioBefore : std::numeric_limits<float>::max();
    }
    bool due = echoGuard ? ++interruptBufferCount >= bargeInBuffers ||
                               (interruptBufferCount >= unlikeBargeInBuffers && heardAVoice)
                         : ++openBufferCount >= openBuffers;
    if (!due) return step;
    preroll.pop_back();  // the current buffer goes out as itself
    step.flush.assign(std::make_move_iterator(preroll.begin()), std::make_move_iterator(preroll.end()));
    reset();
    active = true;
    openedAt = now;
    step.opened = true;
    step.interruptedAssistant = playbackModeActive;
    step.bargeIn = playbackModeActive;
    if (step.bargeIn) {
        learnsBeforeDelay = false;
        // Both spoke at once, or the canceller let the echo through because the echo's path
        // moved (the delay it is told then lags until the echo shows the new one). Unless the
        // run was heard far unlike the echo, the residual is learnt again, quickly from where it
        // starts, so that an echo let through does not cut every reply that follows. After a
        // voice it stands: a user who goes on speaking as the answer begins would hold a
        // restarted residual up, and be heard neither then nor early in the next reply.
        if (heardAVoice)
            residualEchoRatio = std::min(residualEchoRatio, runResidualRatio);
        else
            echoPathChanged();
    }
    step.sendCurrent = true;
    return step;
}

void RealtimeSpeechWindow::measureRoomDecay(float heard, bool silent) {
    if (!silent) {
        learnRoomDecay();
        assistantSilent = false;
        return;
    }
    const float db = 20 * std::log10(std::max(heard, lowestNoiseFloor));
    if (!assistantSilent) {
        // The assistant fell silent: its echo dies away from here on.
        assistantSilent = true;
        fallDb.assign(1, db);
        fallLowestDb = db;
        return;
    }
    if (fallDb.empty()) return;
    // Down at the floor, something else heard, or longer than any room rings.
    if (heard < bargeInMargin * heardNoiseFloor) {
        learnRoomDecay(true);
        return;
    }
    if (db > fallLowestDb + 6 || fallDb.size() >= decayMaximumBuffers) {
        learnRoomDecay();
        return;
    }
    fallDb.push_back(db);
    fallLowestDb = std::min(fallLowestDb, db);
}

void RealtimeSpeechWindow::learnRoomDecay(bool reachedFloor) {
    const std::size_t skip = std::min<std::size_t>(decaySkipBuffers, fallDb.size());
    std::span<const float> fall(fallDb.data() + skip, fallDb.size() - skip);
    fallDb.clear();
    if (fall.size() < decayMinimumBuffers || fall.front() - fall.back() < decayMinimumDb) return;
    // The least-squares slope of the level in dB over the buffers.
    const double n = double(fall.size()), meanX = (n - 1) / 2;
    double meanY = 0;
    for (float db : fall) meanY += db;
    meanY /= n;
    double covariance = 0, variance = 0;
    for (std::size_t i = 0; i < fall.size(); ++i) {
        covariance += (double(i) - meanX) * (fall[i] - meanY);
        variance += (double(i) - meanX) * (double(i) - meanX);
    }
    const double slopeDb = covariance / variance;
    if (slopeDb >= 0) return;
    roomDecays.push_back(std::clamp(static_cast<float>(std::pow(10.0, slopeDb / 20)), fastestRoomDecay, slowestRoomDecay));
    while (roomDecays.size() > learntDecays) roomDecays.pop_front();
    // The slowest of the last falls. Until two were measured the default stands, unless the one
    // measured went all the way down to the floor: a room that rings on never lets it.
    roomDecay = *std::max_element(roomDecays.begin(), roomDecays.end());
    if (roomDecays.size() < 2 && !reachedFloor) roomDecay = std::max(roomDecay, defaultRoomDecay);
}

void RealtimeSpeechWindow::echoPathMoved() {
    echoPathChanged();
    // The canceller, back in its own search, leaks as it finds the new delay: nothing is
    // learnt until the echo has shown it.
    learnsBeforeDelay = false;
    cancelledRun = 0;
    echoGain = 0;
    ringingFit = 1;
    echoMissing = 0;
    notReturnedLevel = 0;
}

void RealtimeSpeechWindow::echoNotReturned() {
    echoGone = true;
    notReturnedLevel = std::max(notReturnedLevel, returningLevel);
}

void RealtimeSpeechWindow::echoPathChanged() {
    residualEchoRatio = std::max(residualEchoRatio, initialResidualEchoRatio);
    // What the run being counted began with says nothing of the canceller from here.
    runBuffers = 0;
    runResidualRatio = std::numeric_limits<float>::max();
    residualSettled = false;
    // The first convergence ends here too: the ratio restarts as at any later change.
    if (std::exchange(convergingReply, false)) residualEverSettled = true;
}

void RealtimeSpeechWindow::echoDelayShown() {
    if (!std::exchange(delayShownBefore, true) && cancelledBeforeDelay) return;
    echoPathChanged();
}

bool RealtimeSpeechWindow::begin(double now) {
    bool wasOpen = active;
    reset();  // the pre-roll is discarded, not sent
    active = true;
    openedAt = now;
    return !wasOpen;
}

bool RealtimeSpeechWindow::end() {
    if (!active) return false;
    reset();
    return true;
}

}  // namespace velto
