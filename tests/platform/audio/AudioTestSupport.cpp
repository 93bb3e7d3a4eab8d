/*
 * Makes and measures test tones, and runs the PulseAudio daemon that the tests talk to. The daemon
 * is driven by a control script named in the environment, and one temporary folder ties the two
 * sides together: the socket, the pid file and the control log are all looked up in it. Module
 * calls share one admin connection, made on first use and dropped before the daemon stops or
 * restarts. The shared server sits in a static slot that a gtest environment empties after the
 * last test.
 */
#include "AudioTestSupport.h"

#include <pulse/pulseaudio.h>

#include <cmath>
#include <fstream>
#include <cstdlib>
#include <numbers>
#include <stdexcept>

#include <unistd.h>

#include <gtest/gtest.h>

namespace velto::platform::audio::test {

// `startFrame` shifts the phase, so pieces can be joined without a jump: 480 frames from 0
// followed by 480 frames from 480 equal one run of 960.
std::vector<float> sine(double frequency, double sampleRate, std::size_t frames, float amplitude,
                        std::size_t startFrame) {
    std::vector<float> out(frames);
    for (std::size_t i = 0; i < frames; ++i)
        out[i] = amplitude *
                 static_cast<float>(std::sin(2 * std::numbers::pi * frequency *
                                             static_cast<double>(i + startFrame) / sampleRate));
    return out;
}

PcmBuffer toneBuffer(double frequency, AudioFormat format, double seconds, float amplitude) {
    // Rounds to the nearest frame, so a product that lands a hair below a whole number does not
    // lose one: 0.6 s at 48000 Hz is 28800 frames.
    auto frames = static_cast<std::size_t>(std::llround(seconds * format.sampleRate));
    auto samples = sine(frequency, format.sampleRate, frames, amplitude);
    PcmBuffer buffer(format, frames);
    buffer.setFrameLength(frames);
    for (int c = 0; c < format.channelCount; ++c)
        std::copy(samples.begin(), samples.end(), buffer.channel(c));
    return buffer;
}

// Sums in double, so long inputs keep their precision; empty input gives 0 instead of 0/0. A full
// sine of amplitude 0.5 reads about 0.354.
double rms(std::span<const float> samples) {
    if (samples.empty()) return 0;
    double sum = 0;
    for (float s : samples) sum += static_cast<double>(s) * s;
    return std::sqrt(sum / static_cast<double>(samples.size()));
}

double zeroCrossingFrequency(std::span<const float> samples, double sampleRate) {
    // -1 means no crossing yet; a real position can't be negative, since it starts from i - 1 >=
    // 0.
    double first = -1, last = -1;
    int crossings = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            // Interpolates between the two samples: -0.1 then 0.3 crosses 0.25 of a frame after
            // the first. The divisor is below zero here, never zero, because the first sample is
            // negative and the second is not.
            double at = static_cast<double>(i - 1) + samples[i - 1] / (samples[i - 1] - samples[i]);
            if (first < 0) first = at;
            last = at;
            ++crossings;
        }
    }
    // One crossing bounds no whole period, so silence and very short input read as 0 Hz. N
    // crossings span N - 1 periods: 11 of them over 1000 frames at 48000 Hz give 10 * 48000 / 1000
    // = 480 Hz.
    if (crossings < 2) return 0;
    return (crossings - 1) * sampleRate / (last - first);
}

std::optional<std::string> PulseTestServer::unavailableReason() {
    const char* control = std::getenv("VELTO_PULSE_TEST_CONTROL");
    // An empty variable counts as unset.
    if (!control || !*control)
        return "no test sound server: run the tests through scripts/test-env (which starts a "
               "private PulseAudio daemon), never against the user's own";
    return std::nullopt;
}

namespace {
std::unique_ptr<PulseTestServer>& sharedSlot() {
    static std::unique_ptr<PulseTestServer> server;
    return server;
}

class SharedServerCleanup : public ::testing::Environment {
public:
    // gtest calls this after the last test, so the daemon is stopped before static destruction
    // begins. If no test used the server, the slot is empty and nothing happens.
    void TearDown() override { sharedSlot().reset(); }
};
// Registered during static initialization, before the tests run. gtest takes ownership of the
// environment, so it must not be deleted here.
[[maybe_unused]] const auto* const kCleanup =
    ::testing::AddGlobalTestEnvironment(new SharedServerCleanup);

// Wraps a string as one shell word. A single quote can't be escaped inside single quotes, so each
// one closes the quoting, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shellQuoted(const std::string& s) {
    std::string out = "'";
    for (char ch : s) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
}
}  // namespace

PulseTestServer& PulseTestServer::shared() {
    auto& slot = sharedSlot();
    // If the constructor throws, the slot stays empty and the next call tries again.
    if (!slot) slot = std::make_unique<PulseTestServer>();
    return *slot;
}

PulseTestServer::PulseTestServer() {
    // Must come first: it guarantees the variable is set, so the assignment below never builds a
    // string from null.
    if (auto reason = unavailableReason()) throw std::runtime_error(*reason);
    script_ = std::getenv("VELTO_PULSE_TEST_CONTROL");
    if (const char* wav = std::getenv("VELTO_PULSE_TEST_MIC_WAV")) micWav_ = wav;
    control("start");
}

PulseTestServer::~PulseTestServer() {
    admin_.reset();
    // A destructor is noexcept by default, so an exception from a failed stop would end the whole
    // test program.
    try {
        control("stop");
    } catch (...) {
    }
}

// Runs the script and waits for it, with a command such as 'script' start 'dir' 1234
// >'dir/control.log' 2>&1. The verb goes in unquoted, so it must be a plain word. Each call
// overwrites the log of the one before.
void PulseTestServer::control(const std::string& verb) {
    // With our pid: a test that crashes does not leave its daemon behind.
    std::string command = shellQuoted(script_) + " " + verb + " " +
                          shellQuoted(dir_.path().string()) + " " +
                          (verb == "stop" ? "" : std::to_string(getpid())) + " >" +
                          shellQuoted((dir_.path() / "control.log").string()) + " 2>&1";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("pulse-test-env " + verb + " failed (see " +
                                 (dir_.path() / "control.log").string() + ")");
}

PulseServerOptions PulseTestServer::options() const {
    PulseServerOptions o;
    // Built from the folder alone, which stays the same over a restart, so options handed out
    // earlier still name the right socket.
    o.server = "unix:" + (dir_.path() / "native").string();
    o.applicationName = "Velto tests";
    return o;
}

pid_t PulseTestServer::daemonPid() const {
    std::ifstream file(dir_.path() / "daemon.pid");
    long pid = 0;
    // Read afresh on each call instead of cached; a missing or unreadable file gives 0.
    return file >> pid ? static_cast<pid_t>(pid) : 0;
}

void PulseTestServer::restart() {
    // The connection belongs to the daemon that is about to go; the next module call makes a new
    // one.
    admin_.reset();
    control("restart");
}

void PulseTestServer::stop() {
    admin_.reset();
    control("stop");
}

void PulseTestServer::start() { control("start"); }

std::uint32_t PulseTestServer::loadModule(const std::string& name, const std::string& arguments) {
    if (!admin_) admin_ = std::make_unique<pulse::PulseConnection>(options());
    pulse::PulseConnection::Lock lock(*admin_);
    admin_->ensureConnected();
    // PulseAudio reports a failed load with this same value, so a refusal and a callback that
    // never ran are both caught below.
    std::uint32_t index = PA_INVALID_INDEX;
    auto* op = pa_context_load_module(
        admin_->context(), name.c_str(), arguments.c_str(),
        [](pa_context*, std::uint32_t idx, void* ud) { *static_cast<std::uint32_t*>(ud) = idx; },
        &index);
    if (!admin_->await(op) || index == PA_INVALID_INDEX)
        throw std::runtime_error("loading " + name + " failed: " + admin_->lastError());
    return index;
}

void PulseTestServer::unloadModule(std::uint32_t index) {
    if (!admin_) admin_ = std::make_unique<pulse::PulseConnection>(options());
    pulse::PulseConnection::Lock lock(*admin_);
    admin_->ensureConnected();
    // Stays 0 unless the server confirms the unload, so a completed operation alone does not count
    // as success.
    int success = 0;
    auto* op = pa_context_unload_module(
        admin_->context(), index,
        [](pa_context*, int ok, void* ud) { *static_cast<int*>(ud) = ok; }, &success);
    if (!admin_->await(op) || !success)
        throw std::runtime_error("unloading a module failed: " + admin_->lastError());
}

std::uint32_t PulseTestServer::moduleOfSource(const std::string& sourceName) {
    if (!admin_) admin_ = std::make_unique<pulse::PulseConnection>(options());
    pulse::PulseConnection::Lock lock(*admin_);
    admin_->ensureConnected();
    std::uint32_t module = PA_INVALID_INDEX;
    auto* op = pa_context_get_source_info_by_name(
        admin_->context(), sourceName.c_str(),
        [](pa_context*, const pa_source_info* info, int, void* ud) {
            // PulseAudio calls back once with the entry and once more with a null info to mark the
            // end; the second call must not touch the result. A source that no module owns also
            // leaves the invalid index and is reported as an error.
            if (info) *static_cast<std::uint32_t*>(ud) = info->owner_module;
        },
        &module);
    if (!admin_->await(op) || module == PA_INVALID_INDEX)
        throw std::runtime_error("no module provides the source " + sourceName);
    return module;
}

std::uint32_t PulseTestServer::moduleOfSink(const std::string& sinkName) {
    if (!admin_) admin_ = std::make_unique<pulse::PulseConnection>(options());
    pulse::PulseConnection::Lock lock(*admin_);
    admin_->ensureConnected();
    std::uint32_t module = PA_INVALID_INDEX;
    auto* op = pa_context_get_sink_info_by_name(
        admin_->context(), sinkName.c_str(),
        [](pa_context*, const pa_sink_info* info, int, void* ud) {
            // Null marks the end of the list, as in moduleOfSource.
            if (info) *static_cast<std::uint32_t*>(ud) = info->owner_module;
        },
        &module);
    if (!admin_->await(op) || module == PA_INVALID_INDEX)
        throw std::runtime_error("no module provides the sink " + sinkName);
    return module;
}

}  // namespace velto::platform::audio::test
