#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/audio/PcmBuffer.h"
#include "platform/audio/pulse/PulseConnection.h"
#include "tests/support/TempDir.h"

namespace velto::platform::audio::test {

// A sine of `frames` samples.
std::vector<float> sine(double frequency, double sampleRate, std::size_t frames, float amplitude,
                        std::size_t startFrame = 0);
// A buffer whose every channel holds the same sine.
PcmBuffer toneBuffer(double frequency, AudioFormat format, double seconds, float amplitude);

double rms(std::span<const float> samples);
// Frequency from the rising zero crossings (for a clean tone, accurate to well under 1 Hz over
// a few dozen periods).
double zeroCrossingFrequency(std::span<const float> samples, double sampleRate);

using TempDir = velto::testing::TempDir;

// A private PulseAudio daemon for one test executable, started with scripts/pulse-test-env
// (found through VELTO_PULSE_TEST_CONTROL, which scripts/test-env exports). Tests that change
// the server (load modules, move the default, restart it) use this one, never a shared one.
class PulseTestServer {
public:
    // Why pulse tests cannot run here, or nothing when they can.
    static std::optional<std::string> unavailableReason();
    // The executable's server, started on first use and stopped at exit.
    static PulseTestServer& shared();

    PulseTestServer();
    ~PulseTestServer();
    PulseTestServer(const PulseTestServer&) = delete;
    PulseTestServer& operator=(const PulseTestServer&) = delete;

    PulseServerOptions options() const;
    // The daemon's process id (to stop it with SIGSTOP, as a hung one), 0 when it is not known.
    pid_t daemonPid() const;
    const std::filesystem::path& micWav() const { return micWav_; }
    // Stops the daemon and starts it again with the same folder and configuration.
    void restart();
    // The same in two steps, for a test that does something while no server runs.
    void stop();
    void start();
    // Loads a module (pactl load-module) and returns its index; unloadModule removes it.
    std::uint32_t loadModule(const std::string& name, const std::string& arguments);
    void unloadModule(std::uint32_t index);
    // The module that provides the source `sourceName` (to unplug it with unloadModule).
    std::uint32_t moduleOfSource(const std::string& sourceName);
    // The module that provides the sink `sinkName` (to unplug a speaker).
    std::uint32_t moduleOfSink(const std::string& sinkName);

private:
    void control(const std::string& verb);

    std::string script_;
    std::filesystem::path micWav_;
    TempDir dir_;
    std::unique_ptr<pulse::PulseConnection> admin_;
};

}  // namespace velto::platform::audio::test
