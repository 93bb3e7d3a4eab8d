#pragma once

// A room between the private sound server's speaker and a microphone, in real time: what the
// speaker sink plays (its monitor) is convolved with a room's impulse response and played into
// a sink of its own, whose monitor is the microphone an application records from. Everything
// passes through the real server, its buffers and its clocks; the room adds its reverberation,
// any extra delay (a Bluetooth-like speaker), a volume change behind the application's back, a
// user who speaks, and the microphone's hiss. measure() plays an impulse through the whole loop
// as an application's duplex stream sees it and reports the room as it came out.
#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/dsp/FFT.h"
#include "platform/dsp/Resampler.h"

namespace velto::test {

struct RoomSpec {
    double rt60 = 0;            // seconds; 0: a dry room, the direct sound alone
    double drrDb = 10;          // the direct sound's energy over the reverberation's
    double extraDelay = 0;      // seconds of delay beyond the loop's own buffering
    float gain = 0.5f;          // of the direct sound, speaker to microphone
    std::uint32_t seed = 1;
};

// A room's impulse response at `rate`: the extra delay, the direct sound, then a diffuse tail
// (Gaussian noise from 1 ms on, dying away by 60 dB in rt60, until 72 dB down) whose energy
// stands drrDb below the direct sound's.
inline std::vector<float> roomResponse(const RoomSpec& room, int rate) {
    const auto delay = static_cast<std::size_t>(std::lround(room.extraDelay * rate));
    const auto tail = room.rt60 > 0 ? static_cast<std::size_t>(1.2 * room.rt60 * rate) : 0;
    std::vector<float> h(delay + 1 + tail, 0.0f);
    h[delay] = room.gain;
    if (tail == 0) return h;
    std::mt19937 random(room.seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    const auto onset = static_cast<std::size_t>(0.001 * rate);
    std::vector<double> t(tail, 0.0);
    double energy = 0;
    for (std::size_t n = onset; n < tail; ++n) {
        t[n] = noise(random) * std::pow(10.0, -3.0 * double(n) / rate / room.rt60);
        energy += t[n] * t[n];
    }
    const double scale = room.gain / std::sqrt(energy) * std::pow(10.0, -room.drrDb / 20);
    for (std::size_t n = 0; n < tail; ++n) h[delay + 1 + n] = static_cast<float>(t[n] * scale);
    return h;
}

// An impulse response as a voice hears it: band-limited under 6 kHz (taken at 12 kHz), where
// speech has nearly all its energy. A path that carries less than the whole band (a stream at
// 16 kHz) passes an impulse's energy above that in part or not at all, and the whole band would
// measure it quieter than a voice hears it. Its energy is against that of an impulse played
// straight through and taken the same way.
struct SpeechBandResponse {
    static constexpr int kRate = 12000;
    std::vector<float> h;
    double impulseEnergy = 0;
};

inline SpeechBandResponse speechBand(std::span<const float> h, int rate) {
    using platform::dsp::Resampler;
    SpeechBandResponse out;
    out.h = Resampler::resample(h.data(), h.size(), rate, SpeechBandResponse::kRate);
    // An impulse amid enough silence that none of the filter's reach is cut off.
    std::vector<float> impulse(static_cast<std::size_t>(rate / 100), 0.0f);
    impulse[impulse.size() / 2] = 1.0f;
    for (float v : Resampler::resample(impulse.data(), impulse.size(), rate, SpeechBandResponse::kRate))
        out.impulseEnergy += double(v) * v;
    return out;
}

// What an impulse response says of its room, as a voice hears it (speechBand): the delay to its
// peak, the direct sound's energy (1 ms around the peak) over the rest's, the whole energy against
// the impulse's, and the reverberation time from the decay of the backward-integrated energy
// between -5 and -25 dB (nothing where it never falls that far).
struct RoomMeasure {
    double delay = 0;  // seconds
    double drrDb = 0;
    double gainDb = -99;  // what the microphone hears against what was played
    std::optional<double> rt60;
};

inline RoomMeasure measureResponse(std::span<const float> response, int responseRate, double peakAt = -1) {
    RoomMeasure m;
    if (response.empty()) return m;
    const auto band = speechBand(response, responseRate);
    const std::vector<float>& h = band.h;
    constexpr int rate = SpeechBandResponse::kRate;
    double energy = 0;
    for (float v : h) energy += double(v) * v;
    if (energy > 0) m.gainDb = 10 * std::log10(energy / band.impulseEnergy);
    std::size_t peak = 0;
    for (std::size_t n = 0; n < h.size(); ++n)
        if (std::abs(h[n]) > std::abs(h[peak])) peak = n;
    m.delay = peakAt >= 0 ? peakAt : double(peak) / rate;
    const auto half = static_cast<std::size_t>(0.001 * rate);
    double direct = 0, rest = 0;
    for (std::size_t n = peak > half ? peak - half : 0; n < h.size(); ++n)
        (n <= peak + half ? direct : rest) += double(h[n]) * h[n];
    m.drrDb = rest > 0 ? 10 * std::log10(direct / rest) : 99;
    // Schroeder's backward integration of the reverberation (from past the direct sound).
    std::vector<double> edc(h.size() - peak, 0.0);
    double sum = 0;
    for (std::size_t n = h.size(); n-- > peak;) {
        sum += double(h[n]) * h[n];
        edc[n - peak] = sum;
    }
    if (edc.empty() || edc[0] <= 0) return m;
    std::optional<std::size_t> from, to;
    for (std::size_t n = 0; n < edc.size(); ++n) {
        const double db = 10 * std::log10(edc[n] / edc[0] + 1e-30);
        if (!from && db <= -5) from = n;
        if (!to && db <= -25) to = n;
    }
    if (!from || !to || *to <= *from + 1) return m;
    // Least squares of the decay in dB over the samples from -5 to -25 dB.
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    const double count = double(*to - *from);
    for (std::size_t n = *from; n < *to; ++n) {
        const double x = double(n) / rate, y = 10 * std::log10(edc[n] / edc[0]);
        sx += x, sy += y, sxx += x * x, sxy += x * y;
    }
    const double slope = (count * sxy - sx * sy) / (count * sxx - sx * sx);
    if (slope < 0) m.rt60 = -60 / slope;
    return m;
}

// Convolution of a stream of blocks with an impulse response, in partitions of a block (uniform
// overlap-save): each block costs two FFTs and one product per partition. It runs in real time
// beside the application under test, so its source (RoomConvolver.cpp) is built optimized even
// in the sanitizer builds: unoptimized, a room that rings for a second took 7-9 ms of each 10 ms
// block, and on a busy two-core machine the loop fell behind, handing the microphone gaps of
// silence no room makes.
class BlockConvolver {
public:
    explicit BlockConvolver(std::size_t block);
    ~BlockConvolver();
    BlockConvolver(const BlockConvolver&) = delete;
    BlockConvolver& operator=(const BlockConvolver&) = delete;

    // Takes effect from the next block on; what earlier blocks left ringing goes with the old room.
    void setResponse(std::span<const float> h);
    // One block of `block` samples in, one out.
    void process(std::span<const float> x, std::span<float> y);

private:
    std::size_t block_;
    std::size_t bins_;
    platform::dsp::RealFFT fft_;
    std::vector<float> in_, out_;
    // Spectra as real and imaginary parts, one partition (or one past block) after another.
    std::vector<float> partitionsRe_, partitionsIm_;
    std::size_t partitions_ = 0;
    std::vector<float> historyRe_, historyIm_;  // a ring of the last `partitions_` blocks' spectra
    std::size_t newest_ = 0;
    std::vector<std::complex<float>> spectrum_;
    std::vector<float> accRe_, accIm_;
};

// The loop itself, on a thread of its own from the constructor to the destructor.
class RoomLoop {
public:
    static constexpr int kRate = 48000;
    static constexpr std::size_t kBlock = 480;  // 10 ms
    using Clock = std::chrono::steady_clock;

    // `server`: the sound server ("unix:..."); the speaker sink's monitor is heard, and the room
    // plays into `roomSink`, whose monitor the application records.
    RoomLoop(std::string server, std::string speakerMonitor, std::string roomSink, const RoomSpec& room,
             float hissRMS = 0.001f)
        : server_(std::move(server)), convolver_(kBlock), hiss_(hissRMS) {
        setRoom(room);
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 1};
        const auto blockBytes = static_cast<std::uint32_t>(kBlock * sizeof(float));
        // The speaker's sound waits at most 40 ms for the loop: a loop held up for longer (a busy
        // machine) loses that sound rather than hearing everything later from then on.
        pa_buffer_attr in{4 * blockBytes, static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                          static_cast<std::uint32_t>(-1), blockBytes};
        pa_buffer_attr out{static_cast<std::uint32_t>(-1), 3 * blockBytes, static_cast<std::uint32_t>(-1), blockBytes,
                           static_cast<std::uint32_t>(-1)};
        int error = 0;
        record_ = pa_simple_new(server_.c_str(), "Velto room", PA_STREAM_RECORD, speakerMonitor.c_str(), "speaker",
                                &spec, nullptr, &in, &error);
        if (!record_) throw std::runtime_error(std::string("room: recording the speaker failed: ") + pa_strerror(error));
        play_ = pa_simple_new(server_.c_str(), "Velto room", PA_STREAM_PLAYBACK, roomSink.c_str(), "microphone", &spec,
                              nullptr, &out, &error);
        if (!play_) {
            pa_simple_free(record_);
            throw std::runtime_error(std::string("room: playing into the microphone failed: ") + pa_strerror(error));
        }
        thread_ = std::thread([this] { run(); });
    }
    ~RoomLoop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        pa_simple_free(record_);
        pa_simple_free(play_);
    }
    RoomLoop(const RoomLoop&) = delete;
    RoomLoop& operator=(const RoomLoop&) = delete;

    void setRoom(const RoomSpec& room) {
        auto h = roomResponse(room, kRate);
        std::lock_guard lock(mutex_);
        pending_ = std::move(h);
    }
    // The microphone's own hiss (white), as an RMS level.
    void setHiss(float rms) { hiss_ = rms; }
    // The microphone muted: it delivers digital silence, as a muted source does.
    void setMuted(bool muted) { muted_ = muted; }
    // The speakers' volume, behind the application's back (what it plays is unchanged).
    void setSpeakerGainDb(double db) { speakerGain_ = static_cast<float>(std::pow(10.0, db / 20)); }
    // The user speaks `voice` from the next block on, over whatever they still said.
    void say(std::vector<float> voice) {
        std::lock_guard lock(mutex_);
        userQueue_ = std::move(voice);
        userAt_ = 0;
        userBlocks_.clear();
    }
    bool userSpeaking() const {
        std::lock_guard lock(mutex_);
        return userAt_ < userQueue_.size();
    }
    // When the user's voice first reached the level `level` in a block (10 dB under their speech,
    // as a person's first sound that counts), since the last say(); the loop's output time.
    std::optional<Clock::time_point> userOnset(float level) const {
        std::lock_guard lock(mutex_);
        for (const auto& [at, rms] : userBlocks_)
            if (rms >= level) return at;
        return std::nullopt;
    }
    // The speaker's level over the last block, as it left the speaker (before the room).
    float speakerLevel() const { return speakerLevel_.load(); }
    std::uint64_t blocks() const { return blocks_.load(); }
    std::string failure() const {
        std::lock_guard lock(mutex_);
        return failure_;
    }

private:
    void run() {
        std::vector<float> in(kBlock), out(kBlock);
        std::mt19937 random(99);
        std::normal_distribution<float> hiss(0.0f, 1.0f);
        while (!stopping_) {
            int error = 0;
            if (pa_simple_read(record_, in.data(), in.size() * sizeof(float), &error) < 0) {
                std::lock_guard lock(mutex_);
                failure_ = std::string("reading the speaker: ") + pa_strerror(error);
                return;
            }
            const float gain = speakerGain_.load();
            double power = 0;
            for (float& s : in) {
                power += double(s) * s;
                s *= gain;
            }
            speakerLevel_ = static_cast<float>(std::sqrt(power / kBlock));
            {
                std::lock_guard lock(mutex_);
                if (pending_) {
                    convolver_.setResponse(*pending_);
                    pending_.reset();
                }
            }
            convolver_.process(in, out);
            const auto now = Clock::now();
            {
                std::lock_guard lock(mutex_);
                double userPower = 0;
                const float hissLevel = hiss_.load();
                const bool speaking = userAt_ < userQueue_.size();
                for (float& s : out) {
                    const float u = userAt_ < userQueue_.size() ? userQueue_[userAt_++] : 0.0f;
                    userPower += double(u) * u;
                    s += u + hissLevel * hiss(random);
                }
                // A muted microphone hears none of the user's voice: no onset.
                if (speaking && !muted_) userBlocks_.emplace_back(now, static_cast<float>(std::sqrt(userPower / kBlock)));
            }
            if (muted_) std::fill(out.begin(), out.end(), 0.0f);
            if (pa_simple_write(play_, out.data(), out.size() * sizeof(float), &error) < 0) {
                std::lock_guard lock(mutex_);
                failure_ = std::string("playing into the microphone: ") + pa_strerror(error);
                return;
            }
            ++blocks_;
        }
    }

    std::string server_;
    pa_simple* record_ = nullptr;
    pa_simple* play_ = nullptr;
    BlockConvolver convolver_;
    std::atomic<float> hiss_;
    std::atomic<float> speakerGain_{1.0f};
    std::atomic<bool> muted_{false};
    std::atomic<float> speakerLevel_{0.0f};
    std::atomic<std::uint64_t> blocks_{0};
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::optional<std::vector<float>> pending_;
    std::vector<float> userQueue_;
    std::size_t userAt_ = 0;
    std::vector<std::pair<Clock::time_point, float>> userBlocks_;
    std::string failure_;
    std::thread thread_;
};

}  // namespace velto::test
