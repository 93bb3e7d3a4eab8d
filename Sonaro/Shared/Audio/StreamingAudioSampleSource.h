#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Sonaro/Shared/AppLogger.h"
#include "runtime/Clock.h"
#include "runtime/KindError.h"

namespace sonaro {

// Mono float samples read in windows, wherever they are kept.
class StreamingAudioSampleSource {
public:
    virtual ~StreamingAudioSampleSource() = default;
    virtual std::int64_t sampleCount() const = 0;
    // Copies up to `count` samples from sample `offset` (a negative offset counts as 0) to the
    // start of `destination`; nothing when count <= 0 or the offset is at or past the end.
    // The destination beyond the copied samples is left as it was.
    virtual void copySamples(float* destination, std::int64_t offset, std::int64_t count) const = 0;
};

// Samples held in memory.
class ArrayAudioSampleSource final : public StreamingAudioSampleSource {
public:
    explicit ArrayAudioSampleSource(std::vector<float> samples) : samples(std::move(samples)) {}
    std::int64_t sampleCount() const override { return static_cast<std::int64_t>(samples.size()); }
    void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override;

    std::vector<float> samples;
};

// The raw float samples of a temporary file, mapped into memory. Copies share the mapping and
// the file; the file is removed by cleanup(), and at the latest when the last copy is released.
class DiskBackedAudioSampleSource final : public StreamingAudioSampleSource {
public:
    class MappedSamples;

    DiskBackedAudioSampleSource(std::shared_ptr<const MappedSamples> mappedData, std::filesystem::path fileURL);

    std::int64_t sampleCount() const override { return sampleCount_; }
    void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override;

    const std::filesystem::path& fileURL() const { return fileURL_; }
    const std::shared_ptr<const MappedSamples>& mappedData() const { return mappedData_; }
    static constexpr int floatStride = 4;

    // Removes the temporary file; failures (a file already gone) are ignored.
    void cleanup() const;

private:
    std::shared_ptr<const MappedSamples> mappedData_;
    std::filesystem::path fileURL_;
    std::int64_t sampleCount_ = 0;
};

// The bytes of a sample file, memory-mapped when possible, else read into memory. Removes
// the file when released.
class DiskBackedAudioSampleSource::MappedSamples {
public:
    // Throws rt::GenericError when the file cannot be read.
    static std::shared_ptr<const MappedSamples> map(const std::filesystem::path& path);
    ~MappedSamples();
    MappedSamples(const MappedSamples&) = delete;
    MappedSamples& operator=(const MappedSamples&) = delete;

    const std::uint8_t* bytes() const { return bytes_; }
    std::size_t size() const { return size_; }
    bool isMapped() const { return mapped_; }

private:
    MappedSamples() = default;
    const std::uint8_t* bytes_ = nullptr;
    std::size_t size_ = 0;
    bool mapped_ = false;
    std::vector<std::uint8_t> copy_;
    std::filesystem::path path_;
};

struct StreamingAudioErrorCases;
using StreamingAudioError = velto::rt::KindError<StreamingAudioErrorCases>;
struct StreamingAudioErrorCases {
    enum class Kind { processingFailed };
    static StreamingAudioError processingFailed(std::string message) {
        return StreamingAudioError(Kind::processingFailed, std::move(message));
    }
    std::string describe(Kind) const { return "Processing failed: " + message; }

    std::string message;
};

// Converts an audio file piece by piece (16,384 input frames at a time) into a temporary file
// of mono floats at the target rate, in the private temporary folder "Sonaro"
// (rt::privateTemporaryDirectory), then maps it.
struct StreamingAudioSourceFactory {
    AppLogger logger{"StreamingAudioSourceFactory"};
    std::shared_ptr<velto::rt::Clock> clock = velto::rt::ContinuousClock::shared();

    static constexpr std::uint32_t inputBlockFrames = 16384;

    // The source and the seconds from the start of the call until the file was mapped. Throws
    // StreamingAudioError; a temporary file is never left behind on failure.
    std::pair<DiskBackedAudioSampleSource, double> makeDiskBackedSource(const std::filesystem::path& file,
                                                                        int targetSampleRate) const;
};

}  // namespace sonaro
