#include "Velto/Services/Realtime/RealtimeAudioEngine.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <thread>
#include <utility>
#include <vector>

#include "platform/audio/AudioDeviceService.h"
#include "platform/audio/AudioError.h"
#include "platform/audio/DuplexStream.h"
#include "platform/audio/EchoCanceller.h"
#include "runtime/Logger.h"

namespace velto {

namespace paudio = platform::audio;
static_assert(RealtimeEchoDelay::kBlockMs == RealtimeAudioEngine::kBlockMs, "the echo's delay is measured in the engine's blocks");
using AudioErrorKind = RealtimeAudioClientError::Kind;

namespace {
const rt::Logger& engineLogger() {
    static const rt::Logger logger("app.velto.Velto", "RealtimeAudioEngine");
    return logger;
}
}  // namespace

// The streams, the echo canceller and the processing thread. The audio thread only copies
// blocks into one FIFO (the speakers' blocks and the microphone's, in the order the server
// asked for them); the processing thread shows the canceller each played block, cleans each
// microphone block and runs the capture path, one block after another.
struct RealtimeAudioEngine::Io {
    struct Block {
        bool played = false;
        std::vector<float> samples;
        std::chrono::steady_clock::time_point at;
    };

    RealtimeAudioEngine& engine;
    std::optional<paudio::EchoCanceller> canceller;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Block> fifo;
    bool finishing = false;
    std::thread worker;
    paudio::DuplexStream duplex;  // last: stopped first

    Io(RealtimeAudioEngine& e, const paudio::PulseServerOptions& server) : engine(e), duplex(server) {
        if (engine.options_.echoCancellation) canceller.emplace(kDeviceSampleRate, kEchoSuppression);
        worker = std::thread([this] { run(); });
    }

    ~Io() { shutdown(); }

    void shutdown() {
        duplex.stop();
        {
            std::lock_guard lock(mutex);
            finishing = true;
        }
        wake.notify_all();
        if (worker.joinable()) worker.join();
    }

    void push(bool played, std::span<const float> samples) {
        {
            std::lock_guard lock(mutex);
            if (finishing) return;
            fifo.push_back(Block{played, {samples.begin(), samples.end()}, std::chrono::steady_clock::now()});
        }
        wake.notify_one();
    }

    // The server's latency of the streams is looked at once a second: it moves with the devices
    // (a Bluetooth speaker connecting, a sink's buffer). The canceller is told the delay as soon
    // as it moves: the echo's own, once it has shown it, else the streams'.
    static constexpr int kLatencyEveryBlocks = 100;
    int sinceLatency = kLatencyEveryBlocks;
    std::optional<int> cancellerDelayMs;  // nothing told yet
    void followLatency() {
        if (++sinceLatency >= kLatencyEveryBlocks) {
            sinceLatency = 0;
            if (const auto server = duplex.serverLatencyMs(); server && *server > 0)
                engine.setPlaybackLatencyMs(*server);
        }
        // What is told moves only when the delay moves by more than a block (the measure flits
        // between neighbours): each move shifts the filter the canceller has learnt.
        const int told = engine.cancellerDelayMs();
        if (canceller && (!cancellerDelayMs || std::abs(told - *cancellerDelayMs) > kBlockMs)) {
            canceller->setStreamDelayMs(told);
            cancellerDelayMs = told;
        }
    }

    void run() {
        std::vector<float> raw;
        for (;;) {
            Block block;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [this] { return finishing || !fifo.empty(); });
                if (finishing) return;
                block = std::move(fifo.front());
                fifo.pop_front();
            }
            if (block.played) {
                if (canceller) canceller->analyzePlayback(block.samples);
                engine.notePlayedBlock(std::span<const float>(block.samples));
                continue;
            }
            followLatency();
            raw = block.samples;
            float heard = rootMeanSquare(block.samples);
            if (canceller) canceller->processCapture(block.samples);
            // A muted microphone sends that silence on, not the canceller's answer to it.
            if (heard < kSilentMicrophoneRMS) std::ranges::fill(block.samples, 0.0f);
            if (engine.options_.captureTap) engine.options_.captureTap({block.at, raw, block.samples});
            engine.processCapturedSamples(block.samples, canceller ? heard : 0.0f, raw);
        }
    }

    void start(const RealtimeAudioRoute& route) {
        paudio::DuplexOptions options;
        options.sourceName = route.inputSourceName;
        options.sinkName = route.outputSinkName;
        options.sampleRate = kDeviceSampleRate;
        options.blockFrames = kBlockFrames;
        duplex.start(
            options, [this](std::span<const float> block) { push(false, block); },
            [this](std::span<float> block) {
                engine.renderPlayback(block);
                push(true, block);
            },
            [this](const paudio::AudioError& error, paudio::DuplexStream::Side side) {
                std::lock_guard lock(engine.mutex_);
                if (engine.stopped_) return;
                // An unplugged speaker ends the pair too: it is named as what went.
                const char* what = side == paudio::DuplexStream::Side::playback
                                       ? "Realtime mode could not play the assistant's audio ("
                                       : "Realtime mode could not capture microphone audio (";
                engine.emit(RealtimeAudioEvent::error{what + error.description() + ")."});
            },
            [this] { engine.echoPathChanged(); });
        engine.setPlaybackLatencyMs(duplex.bufferedLatencyMs());
    }
};

bool RealtimeAudioEngine::isBuiltInBus(std::string_view bus) {
    return bus != "usb" && bus != "bluetooth" && bus != "firewire";
}

RealtimeAudioRoute RealtimeAudioEngine::resolveBuiltInRoute(const paudio::PulseServerOptions& server) {
    paudio::DefaultRoute found;
    try {
        found = paudio::queryDefaultRoute(server);
    } catch (const paudio::AudioError&) {
        found = {};
    }
    // With no microphone left the server names the monitor of an output its default source:
    // the conversation would hear what the computer plays, the assistant's own voice included.
    if (!found.source || found.source->isMonitor)
        throw RealtimeAudioClientError(
            AudioErrorKind::unsupportedDeviceConfiguration,
            "Realtime mode could not find an active microphone. Use your system default microphone or headphones.");
    if (!found.sink)
        throw RealtimeAudioClientError(AudioErrorKind::unsupportedDeviceConfiguration,
                                       "Realtime mode could not find an active output device.");
    if (!isBuiltInBus(found.source->bus) || !isBuiltInBus(found.sink->bus))
        throw RealtimeAudioClientError(
            AudioErrorKind::unsupportedDeviceConfiguration,
            "Realtime mode currently supports your computer's built-in microphone and built-in speakers only. "
            "Switch to the built-in route and try again.");
    return RealtimeAudioRoute{
        .inputDeviceID = paudio::stableDeviceId(found.source->name),
        .inputName = found.source->description,
        .inputSourceName = found.source->name,
        .outputDeviceID = paudio::stableDeviceId(found.sink->name),
        .outputName = found.sink->description.empty() ? "Unknown Output" : found.sink->description,
        .outputSinkName = found.sink->name,
    };
}

RealtimeAudioEngine::RealtimeAudioEngine(RealtimeAudioEventSink onEvent, RealtimeAudioEngineOptions options)
    : onEvent_(std::move(onEvent)),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : rt::ContinuousClock::shared()),
      origin_(clock_->now()),
      waveform_(kWaveformBins, clock_->now()),
      waveformLevels_(kWaveformBins, RealtimeWaveformDisplayProcessor::minimumLevel),
      playback_(kDeviceSampleRate) {
    playback_.setKeptFrames(kUnmeasuredEchoDelayFrames);
}

RealtimeAudioEngine::RealtimeAudioEngine(const RealtimeAudioRoute& route, RealtimeAudioEventSink onEvent,
                                         RealtimeAudioEngineOptions options)
    : RealtimeAudioEngine(std::move(onEvent), std::move(options)) {
    engineLogger().info("Starting realtime audio route input=" + route.inputName + " output=" + route.outputName +
                        " sampleRate=" + std::to_string(kDeviceSampleRate));
    {
        // Open before the streams start: the first blocks the server hands over are kept.
        std::lock_guard lock(mutex_);
        captureEnabled_ = true;
    }
    try {
        io_ = std::make_unique<Io>(*this, options_.server);
        io_->start(route);
    } catch (const paudio::AudioError& e) {
        io_.reset();
        throw RealtimeAudioClientError(AudioErrorKind::audioEngineFailure,
                                       "Realtime mode could not start the conversation audio (" + e.description() + ").");
    }
}

std::unique_ptr<RealtimeAudioEngine> RealtimeAudioEngine::detached(RealtimeAudioEventSink onEvent,
                                                                    RealtimeAudioEngineOptions options) {
    std::unique_ptr<RealtimeAudioEngine> engine(new RealtimeAudioEngine(std::move(onEvent), std::move(options)));
    engine->captureEnabled_ = true;
    return engine;
}

RealtimeAudioEngine::~RealtimeAudioEngine() { stop(); }

double RealtimeAudioEngine::now() const { return rt::toSeconds(clock_->now() - origin_); }

void RealtimeAudioEngine::emit(RealtimeAudioEvent event) {
    if (onEvent_) onEvent_(std::move(event));
}

void RealtimeAudioEngine::emitFinished(const std::optional<std::optional<RealtimePlaybackProgress>>& finished) {
    if (!finished) return;
    window_.interruptBufferCount = 0;
    emit(RealtimeAudioEvent::playbackFinished{*finished});
}

void RealtimeAudioEngine::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        captureEnabled_ = false;
        window_.reset();
        playback_.stopForGood();
        waveform_.reset(clock_->now());
        waveformLevels_.assign(static_cast<std::size_t>(waveform_.binCount()),
                               RealtimeWaveformDisplayProcessor::minimumLevel);
    }
    if (io_) io_->shutdown();
}

void RealtimeAudioEngine::processCapturedSamples(std::span<const float> samples, float heardRMS,
                                                 std::span<const float> heardSamples) {
    if (samples.empty()) return;
    float rms = rootMeanSquare(samples);
    bool judged = false;
    {
        std::lock_guard lock(mutex_);
        if (!captureEnabled_ || stopped_) return;
        // Whether the microphone heard enough, while the assistant plays, to tell how much its last
        // 60 ms follow what was played: wherever what the canceller left could count, and in every
        // other block besides, enough for the window to follow how alike this room leaves its echo.
        judged = playback_.playbackModeActive() &&
                 heardRMS >= RealtimeSpeechWindow::bargeInMargin * window_.heardNoiseFloor &&
                 (rms >= window_.threshold(true) || (likenessTurn_ = !likenessTurn_));
    }
    // Three FFTs each time, off the lock the speakers' callback takes.
    echoLikeness_.heard(heardSamples.empty() ? samples : heardSamples);
    const auto shortLikeness = judged ? echoLikeness_.likeness(RealtimeEchoLikeness::kShortWindowSamples)
                                      : RealtimeEchoLikeness::Result{.likeness = -1.0f};
    const float heardLikeness = shortLikeness.likeness;
    std::string encoded = realtime_audio::encodeCaptureSamples(samples, kDeviceSampleRate);

    std::lock_guard lock(mutex_);
    if (stopped_) return;
    rt::Instant instant = clock_->now();
    double t = rt::toSeconds(instant - origin_);
    waveformLevels_ = waveform_.process(samples, instant);
    if (!lastLevelsEmittedAt_ || t - *lastLevelsEmittedAt_ >= kLevelsInterval) {
        lastLevelsEmittedAt_ = t;
        emit(RealtimeAudioEvent::levels{waveformLevels_});
    }
    if (encoded.empty()) return;
    // Muted, the microphone hears nothing of the echo; meanwhile the canceller, shown silence
    // against the assistant's voice, drifts off the echo, and lets it through once the
    // microphone sounds again: its residual is learnt anew from there.
    const bool microphoneSilent = std::max(heardRMS, rms) < kSilentMicrophoneRMS;
    const bool delayWasKnown = echoDelay_.delayBlocks().has_value();
    if (microphoneSilent) {
        microphoneWasSilent_ = true;
    } else {
        if (std::exchange(microphoneWasSilent_, false)) window_.echoPathChanged();
        const float heardLevel = heardRMS > 0 ? heardRMS : rms;
        echoDelay_.heard(heardLevel);
        // The canceller can only have found the echo by itself within its filter's reach of what
        // it was told: one that takes a voice repeating itself at one pitch from further off takes
        // it from the wrong words, and lets each change of sound through.
        using Canceller = RealtimeEchoDelay::Canceller;
        const int lagMs = shortLikeness.lagMs;
        const bool tookMost = rms < RealtimeSpeechWindow::echoSuppression * heardLevel;
        const Canceller canceller = !withinCancellerReach(lagMs) ? Canceller::outOfReach
                                    : tookMost                   ? Canceller::tookIt
                                                                 : Canceller::reaches;
        if (heardLikeness >= 0) echoDelay_.followed(lagMs, heardLikeness, canceller);
    }
    bool delayKnown = echoDelay_.delayBlocks().has_value();
    if (delayKnown && *echoDelay_.delayBlocks() * kBlockMs != echoDelayMs_) applyEchoDelay();
    // Told the measured delay (with the next block), the canceller leaves its own search, shifts
    // what it has learnt and converges anew.
    if (delayKnown && !delayWasKnown) window_.echoDelayShown();
    // What the device played as long ago as the echo comes late reaches the microphone now; until
    // that delay is known, anything played within the longest delay looked for may.
    constexpr std::size_t arrivingFrames = 2 * static_cast<std::size_t>(kEchoDelayMarginMs) * kDeviceSampleRate / 1000;
    auto arrivingNow = [&] {
        const std::size_t window = echoWindowFrames();
        return playback_.loudestRendered(window > arrivingFrames ? window - arrivingFrames : 0, window);
    };
    float arriving = arrivingNow();
    // The microphone hears what was played, sooner than the measured delay lets anything arrive
    // (a device's buffer shrank), and the canceller, told that delay, took little of it: the
    // echo's path moved. A room's ringing follows what was played only later than its direct
    // sound. Where the canceller took most of it, the echo still comes where it was told (a
    // steady voice follows itself at many lags, and a room's later paths bring the echo of what
    // was played before a pause).
    if (delayKnown && heardLikeness >= kEchoEarlyLikeness &&
        shortLikeness.lagMs < echoDelayMs_ - kEchoSoonerMs &&
        RealtimeSpeechWindow::maximumEchoGain * arriving < heardRMS &&
        rms >= RealtimeSpeechWindow::echoSuppression * heardRMS) {
        echoPathMoved();
        delayKnown = false;
        arriving = arrivingNow();
    }
    const std::size_t window = echoWindowFrames();
    // What surely reaches the microphone now, however the measure flits: what the device played
    // within a block of the echo's delay ago, the quietest of it.
    const std::size_t delayFrames = static_cast<std::size_t>(echoDelayMs_) * kDeviceSampleRate / 1000;
    const float surely = delayKnown ? playback_.quietestRendered(delayFrames > kBlockFrames ? delayFrames - kBlockFrames : 0,
                                                                 delayFrames + kBlockFrames)
                                    : 0.0f;
    const bool playing = playback_.playbackModeActive();
    // The samples follow what was played best sooner than the canceller was told the echo comes.
    const bool ahead = delayKnown && heardLikeness >= 0 && cancellerToldMs_ &&
                       shortLikeness.lagMs < *cancellerToldMs_;
    auto step = window_.update(
        encoded,
        {.level = rms,
         .heardLevel = heardRMS,
         .playbackModeActive = playing,
         .playbackRecentRMS = playback_.recentRMS(),
         .soundingRMS = playback_.soundingRMS(),
         .echoWindowRMS = delayKnown ? arriving : playback_.loudestRendered(0, window),
         .echoArrivingRMS = arriving,
         .echoDelayUnknown = !delayKnown,
         .microphoneSilent = microphoneSilent,
         .echoSurelyArrivingRMS = surely,
         .heardLikeness = heardLikeness,
         .likenessAheadOfCanceller = ahead},
        t);
    // The echo went missing and the microphone hears again as loud: the echo come back at
    // another delay, at the one measured (it only dipped), or a voice in the room. Come back
    // later but within the canceller's reach of the delay it was told (a buffer that grew a
    // little, or a louder path after the one measured), the canceller takes it from there.
    if (step.echoReturned) {
        const auto [likeness, lagMs] = echoLikeness_.likeness();
        const bool withinReach = lagMs > echoDelayMs_ && withinCancellerReach(lagMs);
        if (likeness < kEchoLikeness) {
            window_.echoNotReturned();
        } else if (delayKnown && std::abs(lagMs - echoDelayMs_) > kEchoLagToleranceMs && !withinReach) {
            echoPathMoved();
        }
    }
    if (step.bargeIn) emitFinished(playback_.stop());
    if (step.opened) {
        emit(RealtimeAudioEvent::speechWindowOpened{step.interruptedAssistant});
        for (auto& frame : step.flush) emit(RealtimeAudioEvent::outboundAudio{std::move(frame)});
    }
    if (step.sendCurrent) emit(RealtimeAudioEvent::outboundAudio{std::move(encoded)});
    if (step.closed) emit(RealtimeAudioEvent::speechWindowClosed{});
}

void RealtimeAudioEngine::renderPlayback(std::span<float> out) {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    auto result = playback_.render(out);
    playback_.updateRecentRMS(result.renderedRMS);
    for (auto& progress : result.progressEvents) emit(RealtimeAudioEvent::playbackProgress{std::move(progress)});
    if (result.shouldFinish) {
        if (!result.finishedProgress) engineLogger().info("Realtime playback finished without progress metadata");
        window_.interruptBufferCount = 0;
        emit(RealtimeAudioEvent::playbackFinished{result.finishedProgress});
    }
}

void RealtimeAudioEngine::echoPathChanged() {
    std::lock_guard lock(mutex_);
    window_.echoPathChanged();
}

void RealtimeAudioEngine::setPlaybackLatencyMs(int latencyMs) {
    std::lock_guard lock(mutex_);
    streamLatencyMs_ = std::max(latencyMs, 0);
    applyEchoDelay();
}

std::size_t RealtimeAudioEngine::echoWindowFrames() const {
    // Until the echo has shown its delay, a device may hold far more than the streams know of
    // (a Bluetooth speaker): the microphone may hear anything played within the longest delay
    // looked for.
    const auto blocks = echoDelay_.delayBlocks();
    return blocks ? static_cast<std::size_t>(*blocks * kBlockMs + kEchoDelayMarginMs) * kDeviceSampleRate / 1000
                  : kUnmeasuredEchoDelayFrames;
}

void RealtimeAudioEngine::notePlayedBlock(std::span<const float> samples) {
    echoLikeness_.played(samples);
    std::lock_guard lock(mutex_);
    echoDelay_.played(rootMeanSquare(samples));
}

bool RealtimeAudioEngine::withinCancellerReach(int lagMs) const {
    return cancellerToldMs_ && lagMs >= *cancellerToldMs_ &&
           lagMs <= *cancellerToldMs_ + kCancellerReachMs;
}

int RealtimeAudioEngine::cancellerDelayMs() {
    std::lock_guard lock(mutex_);
    // Until the echo shows its delay, the streams' latency is told: where they report all of it
    // (a Bluetooth sink that knows its own buffering), the canceller takes the echo from the first
    // words on, and the measured delay, within its reach, changes nothing. (Searching for the
    // delay itself, the canceller found such an echo, and the measured delay told to it seconds
    // into the first reply shifted what it had learnt and let the words after the next pause
    // through.)
    const int start = std::max(echoDelayMs_ - 2 * kBlockMs, 0);
    if (!echoDelay_.delayBlocks()) {
        cancellerToldMs_ = start;
        return start;
    }
    // The measured delay is told only where the echo starts more than a block before what the
    // canceller was told, or comes beyond where its filter reaches well: each telling shifts
    // what it has learnt. The measure may settle on either of two paths of one echo (a path that
    // reaches the microphone first, and a louder one after it) and flip between them; told the
    // earlier, the canceller reaches the later.
    if (!cancellerToldMs_ || start < *cancellerToldMs_ - kBlockMs ||
        echoDelayMs_ > *cancellerToldMs_ + kCancellerReachMs) {
        // The canceller converges anew, and may let the echo through until it has.
        if (cancellerToldMs_) window_.echoPathChanged();
        cancellerToldMs_ = start;
    }
    return *cancellerToldMs_;
}

std::optional<int> RealtimeAudioEngine::measuredEchoDelayMs() {
    std::lock_guard lock(mutex_);
    if (!echoDelay_.delayBlocks()) return std::nullopt;
    return echoDelayMs_;
}

void RealtimeAudioEngine::echoPathMoved() {
    engineLogger().info("Realtime echo path moved; measuring its delay again");
    window_.echoPathMoved();
    echoDelay_.forget();
    loggedEchoDelayMs_ = -1000;
    applyEchoDelay();
}

void RealtimeAudioEngine::applyEchoDelay() {
    const auto blocks = echoDelay_.delayBlocks();
    const int delay = blocks ? *blocks * kBlockMs : streamLatencyMs_;
    // The measure flits between neighbouring blocks; a move further than that is news.
    if (blocks && std::abs(delay - loggedEchoDelayMs_) > kBlockMs) {
        loggedEchoDelayMs_ = delay;
        engineLogger().info("Realtime echo delay " + std::to_string(delay) + " ms (the streams report " +
                            std::to_string(streamLatencyMs_) + " ms)");
    }
    echoDelayMs_ = delay;
    // The assistant sounds on for as long as the echo comes late.
    playback_.setOutputLatencyFrames(static_cast<std::size_t>(delay) * kDeviceSampleRate / 1000);
}

void RealtimeAudioEngine::enqueueAssistantAudio(const std::string& pcm, std::optional<std::string> itemId,
                                                std::optional<std::string> responseId) {
    auto chunk = playback_.prepare(pcm, std::move(itemId), std::move(responseId));
    if (!chunk) return;
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    playback_.enqueue(std::move(*chunk));
    // The meter lies flat while the assistant's audio arrives.
    emit(RealtimeAudioEvent::levels{std::vector<double>(waveformLevels_.size(),
                                                        RealtimeWaveformDisplayProcessor::minimumLevel)});
}

void RealtimeAudioEngine::markAssistantResponseFinished() {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    if (auto finished = playback_.markResponseFinished()) emit(RealtimeAudioEvent::playbackFinished{*finished});
}

void RealtimeAudioEngine::stopAssistantPlayback() {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    emitFinished(playback_.stop());
}

void RealtimeAudioEngine::beginUserTurn() {
    std::lock_guard lock(mutex_);
    if (stopped_ || playback_.playbackModeActive()) return;
    if (window_.begin(now())) emit(RealtimeAudioEvent::speechWindowOpened{false});
}

void RealtimeAudioEngine::endUserTurn() {
    std::lock_guard lock(mutex_);
    if (window_.end()) emit(RealtimeAudioEvent::speechWindowClosed{});
}

}  // namespace velto
