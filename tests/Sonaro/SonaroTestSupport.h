#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Sonaro/Shared/Audio/AudioFile.h"
#include "runtime/Error.h"
#include "runtime/Logger.h"
#include "tests/support/TempDir.h"

namespace sonaro::testing {

// One change to a config's value and the message its validate() must then give (none: valid).
template <class Config>
struct ConfigCase {
    const char* name;
    std::function<void(Config&)> change;
    std::optional<std::string> message;
};

// Each case against a copy of `base` it changed.
template <class Config>
void expectValidation(const Config& base, const std::vector<ConfigCase<Config>>& cases) {
    for (const auto& c : cases) {
        auto config = base;
        c.change(config);
        EXPECT_EQ(config.validate(), c.message) << c.name;
    }
}

using velto::testing::TempDir;

// Redirects the process's standard error into a file for the life of the scope.
class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        file_ = std::tmpfile();
        ::dup2(::fileno(file_), STDERR_FILENO);
    }
    ~StderrCapture() {
        restore();
        if (file_) std::fclose(file_);
    }
    std::string text() {
        restore();
        std::string out;
        std::rewind(file_);
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
        return out;
    }

private:
    void restore() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
    }
    int saved_ = -1;
    std::FILE* file_ = nullptr;
};

// Collects log records (and keeps them off standard error).
class LogCapture {
public:
    LogCapture()
        : sink_([this](const velto::rt::Logger::Record& r) {
              std::lock_guard lock(mutex_);
              records.push_back(r);
          }) {}
    // Read directly only once no other thread logs; contains() may run while they do.
    std::vector<velto::rt::Logger::Record> records;
    bool contains(const std::string& text) const {
        std::lock_guard lock(mutex_);
        for (const auto& r : records)
            if (r.message.find(text) != std::string::npos) return true;
        return false;
    }

private:
    mutable std::mutex mutex_;
    velto::rt::ScopedLogSink sink_;
};

inline std::vector<float> sine(double freq, double rate, std::size_t n, float amplitude = 0.5f,
                               double phase = 0) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = amplitude * static_cast<float>(
                               std::sin(2.0 * M_PI * freq * static_cast<double>(i) / rate + phase));
    return v;
}

// An audio file made up in memory: channel c holds a sine of 440 * (c + 1) Hz. Reads may be
// made to fail after a number of frames.
class GeneratedAudioFile : public AudioFile {
public:
    GeneratedAudioFile(double rate, std::uint32_t channels, std::int64_t frames,
                       std::int64_t failAfter = -1)
        : format_(AudioFormat::standard(rate, channels)), frames_(frames), failAfter_(failAfter) {}

    AudioFormat processingFormat() const override { return format_; }
    std::int64_t framePosition() const override { return position_; }
    std::int64_t length() const override { return frames_; }
    void read(AudioPCMBuffer& into, std::uint32_t maxFrames) override {
        if (failAfter_ >= 0 && position_ >= failAfter_)
            throw velto::rt::GenericError("The disk went away");
        const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(
            {static_cast<std::int64_t>(maxFrames), into.frameCapacity(), frames_ - position_}));
        for (std::uint32_t c = 0; c < format_.channelCount(); ++c)
            for (std::uint32_t i = 0; i < n; ++i) into.floatChannel(c)[i] = value(c, position_ + i);
        into.setFrameLength(n);
        position_ += n;
    }
    float value(std::uint32_t c, std::int64_t frame) const {
        return 0.5f *
               static_cast<float>(std::sin(2.0 * M_PI * 440.0 * (c + 1) *
                                           static_cast<double>(frame) / format_.sampleRate()));
    }

private:
    AudioFormat format_;
    std::int64_t frames_;
    std::int64_t failAfter_;
    std::int64_t position_ = 0;
};

// Installs an opener for the life of the scope.
class ScopedAudioOpener {
public:
    explicit ScopedAudioOpener(AudioFile::Opener opener) {
        AudioFile::setOpener(std::move(opener));
    }
    ~ScopedAudioOpener() { AudioFile::setOpener({}); }
};

}  // namespace sonaro::testing
