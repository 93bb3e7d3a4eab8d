#pragma once

#include <deque>
#include <limits>
#include <string>
#include <vector>

namespace velto {

// The engine's local judgement of when the user speaks: an energy gate with hysteresis, run
// once per captured 10 ms buffer (its level is that of the echo canceller's output). Every count,
// decay and rise below is per such buffer. With the
// assistant silent it opens after 3 consecutive buffers at 0.018 or louder; while the assistant
// plays, after 5 at bargeInMargin times the larger of the residual echo and the noise floor, or
// louder, which also stops the assistant (barge-in). It closes after 14 consecutive buffers
// below 0.01, but not before it has been open 0.35 s. While closed it keeps the last 12 buffers
// (the current one included) to send as a pre-roll when it opens. Times are seconds of the
// engine's monotonic clock. Not thread-safe: the engine calls it under its lock.
//
// The residual echo is what the canceller leaves of the assistant's voice, roughly in proportion to
// how loud it plays: residualEchoRatio times heldEchoReference (the assistant's level held over the
// echo's delay and reverberation: what the device played that long ago, or the loudest it played
// within 600 ms until the echo has shown its delay). The ratio is learnt from the buffers heard
// while the window is closed and the assistant speaks: it falls slowly to lower levels and rises
// quickly to higher ones, so it sits near the top of the residual's swings. The user's speech lifts
// it too, a tenth a buffer, over a user just above it before their fifth buffer: a run being
// counted is judged by the residual as it stood when the run began, for a tenth of a second, where
// it was learnt far under its guess (near the guess, what counts may be an echo louder than
// guessed, which must lift it). It starts where a fixed 1.8 x the assistant's level stood (again
// after the echo's delay changed, until the canceller has converged anew, and after a barge-in,
// which may have been the echo let through, unless a voice far unlike the echo made it), and falls
// fast from there until it first meets the residual heard: a canceller told the echo's delay soon
// leaves 30 dB less than that, which the slow fall took seconds of speech to reach, missing a user
// meanwhile. Before the echo has shown its delay (seconds into a session's first reply) nothing
// says whether what is heard is the echo of the assistant's speech or of a pause in it (a late
// speaker's echo of a pause would teach a residual far under the echo about to arrive, which the
// canceller, still looking for it, lets through); there it falls only once the canceller has taken
// most of what the microphone heard for a fifth of a second in a row (it has found the echo's path,
// whatever the delay), and then fast, so that a user is heard in the first reply. That ends at the
// first barge-in: a reply cut by an echo let through is short, the next one too if the residual
// were learnt as fast again, and the delay is never shown. Told the first measured delay, the
// canceller shifts what it has learnt, and the ratio starts again (echoPathChanged), where it would
// stand had nothing been learnt before, unless the canceller had found the echo by itself (the
// ratio is kept then: a user speaking over the reply would hold a restarted one up;
// echoDelayShown). A canceller that found no echo by itself before that (a speaker far later than
// the streams say) only then converges, leaving nearly all of the echo until it takes most of it:
// that first time the ratio settles only after a run the canceller took most of (a tenth of a
// second: one of a fifth left it at its guess where the canceller converged just before a user
// spoke), and comes down as fast as before the delay was shown; through that reply what the
// canceller took most of only lowers it (its leaks at a word's onset, taken as the echo anyway,
// would lift it above a user it takes as much off). It lasts across turns, as the room and the
// canceller do. The noise floor follows the quietest buffers heard, rising slowly.
//
// The echo that surely arrives (what the assistant played for a few blocks around the echo's
// delay ago, at the gain the microphone hears it with, near the top of its swings) may go
// missing, the microphone hearing far less for a few buffers: the echo's path moved (a device's
// buffer grew) or the speakers were muted. What the microphone then hears as loud as the echo
// was is judged a few buffers on, by whether it follows what was played: the echo come back at
// another delay (echoPathMoved: the delay is found anew, and until then all is judged as before
// it was first shown), or else a user who speaks to muted speakers, or the room still ringing
// with louder speech before while the echo's own words are still to come (echoNotReturned).
//
// A loud buffer the canceller took most of is the echo, unless the microphone heard something
// unlike it: in a room whose echo stays close to what was played (a dry one, whose echo the
// microphone's last 60 ms follow 0.8 or better), a voice that begins over it follows what was
// played far less (0.2-0.4), while the canceller, taking the voice for more of the echo, may
// take 13 dB or more off it too: such a buffer counts, and a run of three, two of them so
// unlike, is a barge-in. How alike the echo stays is learnt over the loud buffers the
// canceller took most of, a user's among them (it only lowers it: what is unlike the echo then
// counts less often); a ringing room's echo follows what was played little better than a voice
// does, and there the canceller alone judges, except in the 1.5 s after a canceller first
// converged once told the echo's delay (a speaker later than its stream says): converging, it
// takes a user who speaks over that reply 13-26 dB off as it takes the echo, and a user's voice
// leaves the microphone 0.25 less alike than the room's echo or more, which the echo itself never
// fell to there unless its likeness was found sooner than the canceller was told it comes (an
// earlier path, out of its reach, whose echo swings that far); later in a long reply, the echo of
// its louder speech falls as far. What the microphone heard all but exactly as
// it was played (0.97 alike) is the echo, whatever the canceller left of it and whatever the room.
// And what it heard nearly as alike as the room's echo, following what was played at a lag
// sooner than the canceller was told the echo comes, is the echo by a path the canceller's
// filter does not reach (a room's tail that comes by a way of its own, ahead of the direct
// sound).
//
// The echo can grow faster than the ratio learns (the speakers turned up while the assistant
// speaks, a loudspeaker that distorts); the canceller, blind to the speakers' volume, then
// leaves ten times what it did, but still takes most of it away, where it passes the user's
// voice nearly whole. So a loud buffer the canceller took 13 dB or more off (heardLevel, the
// microphone's level before it, against level) is the echo: it neither counts towards a
// barge-in nor resets the count.
//
// Under a loud echo the canceller takes about as much off a user well below it (13 dB off a user
// 10 dB below the echo), and it goes on taking that much for a few tenths of a second after the
// assistant falls silent. Once its echo has died away in this room (echoTail, what the microphone
// heard while the assistant sounded, decayed since at the room's rate, 6 dB under the
// microphone's own floor), nothing heard is echo: a buffer the microphone heard at bargeInMargin
// times its floor or louder counts, whatever the canceller left of it. Before that, while the
// assistant is silent or far softer than of late, the room rings with its louder speech beyond
// what the canceller takes away: a buffer heard no louder than that ringing is the ringing, and
// starts the count again (a louder buffer now and then is the ringing's own swing). After a
// pause (pauseBuffers of a far softer echo arriving), the room rings on until the next word's
// echo reaches the microphone, the echo's delay after it sounds: the ringing heard meanwhile
// counts neither way.
//
// While the assistant speaks softly after louder speech (what arrives of it under a quarter of its
// loudest of late), the canceller, which takes most of the echo of a loud word away, takes far
// less off the room still ringing with it: in rooms that ring a second or longer, far more
// than the residual learnt from the loud speech, which falls further as the canceller settles
// over a session. What arrives and rings of the assistant's speech is followed from what was
// played alone (echoRinging: what arrives at the echo's gain, held over the room's decay, which
// the user's voice cannot raise), at the share of it the microphone hears in such passages
// (ringingFit, near the top of its swings, learnt over the buffers the canceller took most of);
// what the microphone hears no louder than that counts neither way.
//
// How long the room rings is learnt from how the microphone's level falls once the assistant is
// silent (the slowest of the last three falls); until two were measured it is taken to ring for
// 1 s, longer than most living rooms and offices, unless the first fell all the way to the
// microphone's floor: that is a dry room's, and counts at once. The assistant's voice also sounds
// on after playback mode ends: the device plays what it was handed (soundingRMS, the loudest of the
// blocks it may still be playing), and the room rings after that. Until that echo has died
// away, what is heard is judged as while the assistant plays (at no less than the silent
// assistant's threshold), except that a turn it opens interrupts nothing.
struct RealtimeSpeechWindow {
    static constexpr float silentAssistantThreshold = 0.018f;
    static constexpr float bargeInMargin = 4.0f;
    static constexpr float initialResidualEchoRatio = 1.8f / bargeInMargin;
    static constexpr float echoReferenceDecay = 0.95f;  // per 10 ms buffer
    static constexpr float assistantPeakDecay = 0.999f;  // per 10 ms buffer
    static constexpr float residualFallLimit = 0.97f;   // per 10 ms buffer
    // From its initial value (a guess) down to the residual first heard, it falls faster.
    static constexpr float residualSettleLimit = 0.9f;  // per 10 ms buffer
    static constexpr float residualRiseLimit = 1.1f;    // per 10 ms buffer
    static constexpr float noiseRiseLimit = 1.002f;     // per 10 ms buffer
    static constexpr float lowestNoiseFloor = 1e-5f;
    static constexpr float minimumPlaybackThreshold = 0.002f;
    static constexpr float quietLevel = 0.01f;
    static constexpr int openBuffers = 3;
    static constexpr int bargeInBuffers = 5;
    static constexpr int closeBuffers = 14;
    static constexpr double minimumOpenSeconds = 0.35;
    static constexpr std::size_t prerollBuffers = 12;
    // What the canceller takes 13 dB or more off is the assistant's echo.
    static constexpr float echoSuppression = 0.224f;  // of the level, as an amplitude ratio
    // The echo at the microphone is at most 12 dB above the assistant's level as played.
    static constexpr float maximumEchoGain = 4.0f;
    // The echo has died away once its tail, as heard and decayed since, is 6 dB under the floor.
    static constexpr float echoTailMargin = 2.0f;
    // Under a tenth of the assistant's loudest of late, what it plays now adds little to the ringing.
    static constexpr float ringingSoundingRatio = 0.1f;
    // Under a quarter of its loudest of late, the assistant speaks softly: what arrives of it
    // teaches no residual, and its louder speech before still rings.
    static constexpr float lullRatio = 0.25f;
    // The room's decay per 10 ms buffer: until learnt 60 dB in 1 s; learnt, from 0.3 s to 3 s.
    static constexpr float defaultRoomDecay = 0.9333f;
    static constexpr float fastestRoomDecay = 0.794f;
    static constexpr float slowestRoomDecay = 0.977f;
    // A fall is measured from the third buffer after the assistant fell silent (past its last
    // direct sound) down to 12 dB above the floor, for at most 3 s; it counts when it spans at
    // least 6 buffers and 10 dB, and ends where the level rises 6 dB above its lowest.
    static constexpr int decaySkipBuffers = 2;
    static constexpr std::size_t decayMinimumBuffers = 6;
    static constexpr std::size_t decayMaximumBuffers = 300;
    static constexpr float decayMinimumDb = 10.0f;
    static constexpr std::size_t learntDecays = 3;
    // What arrives at the microphone has been far softer for this long: a pause, not a gap
    // between syllables.
    static constexpr int pauseBuffers = 10;
    // Before the echo has shown its delay, the residual falls fast, but only from buffers heard
    // after this many in a row the canceller took most of.
    static constexpr int cancelledRunBuffers = 20;
    // Told the delay, a canceller that found no echo before converges in a run this long.
    static constexpr int convergingRunBuffers = 10;
    static constexpr float unknownDelayFallLimit = 0.7f;  // per 10 ms buffer
    // The microphone heard 18 dB less than the echo that surely arrived (at the echo's gain) for
    // this many buffers in a row: the echo went missing. It is back within 12 dB of it.
    static constexpr int echoMissingBuffers = 3;
    static constexpr float echoMissingMargin = 8.0f;
    static constexpr float echoReturnMargin = 4.0f;
    // What comes back is judged after this many buffers of it, which meanwhile count neither way.
    static constexpr int echoReturnBuffers = 3;
    static constexpr float echoGainFallLimit = 0.99f;  // per 10 ms buffer
    // How alike the room lets the echo stay to what was played, followed over the loud buffers
    // the canceller took most of, and from how many on it counts; a buffer this far below it
    // is no echo.
    static constexpr float echoAlikenessRate = 0.05f;
    static constexpr int echoAlikenessBuffers = 20;
    static constexpr float unlikeEchoMargin = 0.4f;
    // For this long after the canceller first converged once told the delay, this far below is no
    // echo.
    static constexpr float convergingUnlikeEchoMargin = 0.25f;
    static constexpr int convergedMarginBuffers = 150;
    // A buffer heard this much more alike than the room's echo usually is, where that echo stays
    // alike at all, is the echo itself, whatever the canceller left of it: a voice in the room
    // makes the microphone less alike, never more.
    static constexpr float alikeEchoMargin = 0.1f;
    static constexpr float alikeEchoMinimum = 0.5f;
    // A buffer heard this alike to what was played holds no voice within 12 dB of the echo
    // (one 6 dB under it leaves 0.9 at most), whatever the room: it is the echo.
    static constexpr float exactEchoLikeness = 0.97f;
    // A buffer heard nearly as alike as the room's echo (within this), at a lag ahead of where
    // the canceller was told the echo begins, is the echo by a path it does not reach (a room's
    // tail by a way of its own, ahead of the direct sound): a voice over the echo follows what was
    // played far less, and at no lag in particular.
    static constexpr float unreachedEchoMargin = 0.2f;
    // A barge-in after this many buffers, all but one of them heard unlike the echo.
    static constexpr int unlikeBargeInBuffers = 3;
    // A run being counted judges by the residual as it stood when the run began, for this long,
    // where that stood at this share of its guess or under.
    static constexpr int heldRunBuffers = 10;
    static constexpr float heldResidualShare = 0.1f;
    // The soft passages' likeness is learnt from what the microphone hears no louder than this
    // times the ringing that what was played brings there.
    static constexpr float lullExplainedMargin = 2.0f;

    // What the engine heard and played over one captured buffer.
    struct Buffer {
        float level = 0;       // of its samples as they left the echo canceller
        float heardLevel = 0;  // the microphone's before the canceller (0: the same, no canceller)
        bool playbackModeActive = false;
        float playbackRecentRMS = 0;  // the assistant's playback of late
        float soundingRMS = 0;        // the loudest of what the device may still be playing of it
        // What reaches the microphone of the assistant now: what the device played as long ago as
        // its echo comes late (until that delay is known, the loudest within the longest delay
        // looked for, all of which may).
        float echoWindowRMS = 0;
        // What the device played as long ago as the echo may come late (the longest delay
        // looked for, until known): what surely reaches the microphone now.
        float echoArrivingRMS = 0;
        // The echo has not shown its delay yet: what the microphone hears now may be the echo of
        // any of that, or of a pause between.
        bool echoDelayUnknown = false;
        // The microphone delivered digital silence (muted, or its capture broke off): no floor,
        // residual or room's decay is learnt from it.
        bool microphoneSilent = false;
        // What the device played as long ago as the echo comes late, the quietest within a block
        // of that delay (0 until it is known): what the microphone surely hears now.
        float echoSurelyArrivingRMS = 0;
        // How much what the microphone heard over the last 60 ms follows what was played, from 0
        // to 1 (negative: not judged, the microphone near its floor).
        float heardLikeness = -1;
        // Where that likeness was found: at a lag sooner than the echo canceller was told the
        // echo comes, out of its filter's reach.
        bool likenessAheadOfCanceller = false;
    };

    struct Step {
        bool bargeIn = false;
        bool opened = false;
        bool interruptedAssistant = false;
        std::vector<std::string> flush;  // pre-roll to send before the current buffer, oldest first
        bool sendCurrent = false;
        bool closed = false;
        // The echo went missing and the microphone has heard about as much as it brought again,
        // for a few buffers: the caller tells whether that is the echo come back at another delay
        // (echoPathMoved) or no echo at all (echoNotReturned).
        bool echoReturned = false;
    };

    bool active = false;
    int silenceBufferCount = 0;
    double openedAt = 0;  // 0 while closed
    int openBufferCount = 0;
    int interruptBufferCount = 0;
    // Buffers since the run being counted began (0: none, not held, or held longer than
    // heldRunBuffers), and the residual's ratio then (the largest float: not held).
    int runBuffers = 0;
    float runResidualRatio = std::numeric_limits<float>::max();
    std::deque<std::string> preroll;
    float echoReference = 0;
    float heldEchoReference = 0;  // at least echoReference, and what the echo's delay may still bring
    float assistantPeak = 0;
    float residualEchoRatio = initialResidualEchoRatio;
    bool residualSettled = false;  // the ratio came down to a residual heard since its (re)start
    bool convergingReply = false;  // the canceller first converged, told the delay, in this reply
    int convergedBuffers = 0;      // buffers since, in that reply
    bool residualEverSettled = false;  // this session's residual settled once (residualSettled implies it)
    bool cancelledBeforeDelay = false;  // the canceller took a run of the echo before its delay was known
    bool delayShownBefore = false;      // the echo has shown its delay once this session
    float noiseFloor = quietLevel;
    float heardNoiseFloor = quietLevel;
    float echoTail = 0;  // the microphone's level while the assistant sounds, held over the room's decay
    float roomDecay = defaultRoomDecay;
    std::deque<float> roomDecays;  // the last falls measured, per buffer
    std::vector<float> fallDb;     // the microphone's levels since the assistant fell silent
    float fallLowestDb = 0;
    bool assistantSilent = true;
    int cancelledRun = 0;  // buffers in a row the canceller took 13 dB or more off what was heard
    // Until the first barge-in, the residual may be learnt before the echo has shown its delay.
    bool learnsBeforeDelay = true;
    int pauseArriving = 0;  // buffers in a row whose arriving echo was far softer than of late
    int echoMissing = 0;     // buffers in a row the microphone heard far less than surely arrived
    float echoGain = 0;      // what the microphone hears of what surely arrives, near the top of its swings
    float echoRinging = 0;   // what arrives of the assistant's and its room's ringing, at that gain
    float ringingFit = 1;    // what the microphone hears of echoRinging in the assistant's soft speech
    bool echoGone = false;   // the echo went missing and has not come back since
    int echoReturning = 0;   // buffers left until what came back is judged
    float returningLevel = 0;    // the loudest the microphone heard of it
    float notReturnedLevel = 0;  // the loudest of what came back and was no echo
    float echoAlikeness = 0;     // the heard likeness of the echo, as it usually is in this room
    int echoAlikenessHeard = 0;  // buffers it was followed over
    int unlikeEchoCount = 0;     // of the buffers counted towards a barge-in, those unlike the echo
    // The heard likeness in the assistant's soft passages and pauses, as it usually is in this
    // room: there the microphone hears the room ringing with earlier words, which in a room that
    // rings follows what was played far less than its direct sound does (0.3 against 0.8 alike
    // on the external room loop), as little as a voice; below the echo's usual likeness there,
    // it is a voice only where it is also that far below the ringing's.
    float lullAlikeness = 0;
    int lullAlikenessHeard = 0;

    // One captured buffer, with its encoded audio.
    Step update(const std::string& encoded, const Buffer& buffer, double now);
    // Opening by hand; true when it was closed (an opened event is due). The caller skips it
    // while stopped or while the assistant plays.
    bool begin(double now);
    // Closing by hand; true when it was open (a closed event is due).
    bool end();
    // Closed with every count at 0 and no pre-roll; no event. The residual echo's estimate stays.
    void reset();
    // The delay from the speakers to the microphone changed (the playback ran dry or the capture
    // overran): the canceller converges anew, and until it has, its residual may stand ten times
    // above what was learnt. The ratio starts again from at least its initial value.
    void echoPathChanged();
    // The echo has shown its delay, which the canceller is now told: it shifts what it has
    // learnt and converges anew, and what was learnt before may stand far below what it leaves
    // meanwhile, so the ratio starts again (echoPathChanged). Not the first time in a session
    // where the canceller had found the echo by itself before (cancelledBeforeDelay): learnt
    // again there from its brief leak and from the voice of a user speaking over that reply, the
    // residual stood 10 dB above that user for the rest of their sentence.
    void echoDelayShown();
    // The echo came back at a new delay: the canceller, told the old one, may let much of it
    // through, and everything timed by that delay (its pauses, the reply's end) is off until the
    // delay is found anew. The ratio starts again and is learnt again only from there.
    void echoPathMoved();
    // What came back was not the echo (a user speaking to muted speakers, the room's ringing):
    // the echo is still missing, and only what is heard 12 dB louder is judged again.
    void echoNotReturned();

    // The level that counts as the user's speech while the assistant plays or not.
    float threshold(bool playbackModeActive) const;

private:
    void measureRoomDecay(float heard, bool silent);
    void learnRoomDecay(bool reachedFloor = false);
};

}  // namespace velto
