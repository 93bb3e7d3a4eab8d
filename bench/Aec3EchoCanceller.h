#pragma once

#include <cstddef>
#include <memory>
#include <span>

namespace velto::bench {

// WebRTC's AEC3 (Debian's libtgowt-dev) behind the application's canceller's calls, for the side-by-
// side comparison: 10 ms mono blocks, default configuration but for the desktop's (not the
// mobile) canceller.
class Aec3EchoCanceller {
public:
    explicit Aec3EchoCanceller(int sampleRate);
    ~Aec3EchoCanceller();
    Aec3EchoCanceller(Aec3EchoCanceller&&) noexcept;

    void analyzePlayback(std::span<const float> block);
    void processCapture(std::span<float> block);
    void setStreamDelayMs(int delayMs);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velto::bench
