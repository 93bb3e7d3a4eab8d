#include "Velto/Services/Realtime/RealtimeSpeechWindow.h"

#include <algorithm>
#include <iterator>

namespace velto {

float RealtimeSpeechWindow::threshold(bool playbackModeActive) const {
    return playbackModeActive
               ? std::max(bargeInMargin * std::max(residualEchoRatio * echoReference, noiseFloor),
                          minimumPlaybackThreshold)
               : silentAssistantThreshold;
}

void RealtimeSpeechWindow::reset() {
    active = false;
    silenceBufferCount = 0;
    openedAt = 0;
    openBufferCount = 0;
    interruptBufferCount = 0;
    preroll.clear();
}

RealtimeSpeechWindow::Step RealtimeSpeechWindow::update(const std::string& encoded, float level, double now,
                                                        bool playbackModeActive, float playbackRecentRMS,
                                                        float heardLevel) {
    Step step;
    echoReference = playbackModeActive ? std::max(playbackRecentRMS, echoReference * echoReferenceDecay) : 0.0f;
    echoTail = playbackModeActive ? std::max(playbackRecentRMS, echoTail * echoTailDecay) : 0.0f;
    if (playbackModeActive) assistantPeak = std::max(playbackRecentRMS, assistantPeak * assistantPeakDecay);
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
    float limit = threshold(playbackModeActive);
    noiseFloor = std::max(std::min(level, noiseFloor * noiseRiseLimit), lowestNoiseFloor);
    if (heardLevel > 0)
        heardNoiseFloor = std::max(std::min(heardLevel, heardNoiseFloor * noiseRiseLimit), lowestNoiseFloor);
    const bool echoless = playbackModeActive && heardLevel > 0 && maximumEchoGain * echoTail < heardNoiseFloor;
    // Learnt while the assistant speaks now, not in its pauses, where its echo dies away, nor
    // where it speaks softly (under a quarter of its loudest of late), where what is heard is
    // mostly what the canceller left of its louder speech before. A level near the noise floor
    // only bounds the residual from above: it may lower the ratio, but raises it only when it
    // stands out of the noise.
    if (playbackModeActive && echoReference > 0 && playbackRecentRMS >= 0.5f * echoReference &&
        playbackRecentRMS >= 0.25f * assistantPeak) {
        float ratio = level / echoReference;
        float rise = level > 2 * noiseFloor ? residualRiseLimit : 1.0f;
        residualEchoRatio = std::clamp(ratio, residualEchoRatio * residualFallLimit, residualEchoRatio * rise);
    }
    // With the assistant's echo died away, the canceller, still suppressing, can only take the
    // user's voice away: what the microphone heard counts.
    const bool heardAlone =
        echoless && heardLevel >= std::max(bargeInMargin * heardNoiseFloor, minimumPlaybackThreshold);
    if (level < limit && !heardAlone) {
        openBufferCount = 0;
        if (playbackModeActive) interruptBufferCount = 0;
        return step;
    }
    // The canceller takes most of the echo away, however loud the echo grew, and less of a user
    // near the echo's level: a loud buffer it took most of is the echo, and counts neither way.
    if (playbackModeActive && !echoless && level < echoSuppression * heardLevel) return step;
    bool due = playbackModeActive ? ++interruptBufferCount >= bargeInBuffers : ++openBufferCount >= openBuffers;
    if (!due) return step;
    preroll.pop_back();  // the current buffer goes out as itself
    step.flush.assign(std::make_move_iterator(preroll.begin()), std::make_move_iterator(preroll.end()));
    reset();
    active = true;
    openedAt = now;
    step.opened = true;
    step.interruptedAssistant = playbackModeActive;
    step.bargeIn = playbackModeActive;
    step.sendCurrent = true;
    return step;
}

void RealtimeSpeechWindow::echoPathChanged() {
    residualEchoRatio = std::max(residualEchoRatio, initialResidualEchoRatio);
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
