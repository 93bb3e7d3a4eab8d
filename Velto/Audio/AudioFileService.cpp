/*
 * Answers questions about audio files from the name, from a probe of the container or from a full
 * decode, and makes WAVE copies of formats that are not handed on directly. Waveforms come from a
 * streaming mono decode that sorts frames into equal runs; it is repeated when the frames
 * delivered call for another run length than the container suggested. Finished copies go into one
 * mutex-guarded list for the whole process, and release deletes only what is on that list. Errors
 * pass through to the caller, except that audioContentError turns a failed probe into its result.
 */
#include "Velto/Audio/AudioFileService.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <set>
#include <system_error>

#include "Velto/Audio/AudioSupport.h"
#include "platform/audio/AudioFileInfo.h"
#include "platform/audio/AudioFileReader.h"
#include "platform/audio/AudioFileWriter.h"
#include "runtime/Text.h"
#include "runtime/Uuid.h"

namespace velto {

namespace fs = std::filesystem;

std::string AudioFileErrorCases::describe(Kind kind) const {
    switch (kind) {
        case Kind::invalidFormat:
            return "Invalid audio format";
        case Kind::bufferCreationFailed:
            return "Failed to create audio buffer";
        case Kind::noAudioData:
            return "No audio data found in file";
        case Kind::exportFailed:
            return "Failed to export audio file";
        case Kind::fileNotFound:
            return "Audio file not found";
        case Kind::unsupportedFormat:
            return "Unsupported audio format";
    }
    // Reached only by a value outside the enumeration, as the switch covers each case.
    return {};
}

std::string AudioFileMetadata::formattedDuration() const {
    // Converting infinity or NaN to an integer is undefined, so both have to leave before the
    // cast.
    if (!std::isfinite(duration)) return "0:00";
    // Fractions are cut off, not rounded: 59.9 gives "0:59" and 3725 gives "62:05".
    auto seconds = static_cast<long long>(duration);
    char text[48];
    if (seconds < 60)
        std::snprintf(text, sizeof text, "0:%02lld", seconds);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", seconds / 60, seconds % 60);
    return text;
}

namespace {

// A name that is nothing but ".wav" counts as having no extension in std::filesystem and gives an
// empty string.
std::string extensionOf(const fs::path& file) {
    auto ext = file.extension().string();
    if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
    return ext;
}

std::string upper(std::string s) {
    return rt::text::asciiUppercased(s);
}

// Copies made for conversion; whatever is still listed when the process ends is removed then.
class TemporaryCopies {
public:
    // Runs at normal process exit, since the object is a function-local static. The error code
    // keeps a failed removal from throwing out of the destructor, so the remaining paths still get
    // their turn.
    ~TemporaryCopies() {
        std::lock_guard lock(mutex_);
        for (auto& p : paths_) {
            std::error_code ec;
            fs::remove(p, ec);
        }
    }
    void add(const fs::path& p) {
        std::lock_guard lock(mutex_);
        paths_.insert(p);
    }
    bool release(const fs::path& p) {
        std::lock_guard lock(mutex_);
        // Paths are compared as written, not by the file they lead to: another spelling of a
        // listed path is not found, and nothing is deleted.
        if (paths_.erase(p) == 0) return false;
        std::error_code ec;
        // The entry is already gone, so a copy that cannot be deleted still returns true and is
        // not tried again at exit.
        fs::remove(p, ec);
        return true;
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return paths_.size();
    }

private:
    std::mutex mutex_;
    std::set<fs::path> paths_;
};

TemporaryCopies& temporaryCopies() {
    static TemporaryCopies copies;
    return copies;
}

// The frame count includes frames past the last bin, because scanWaveform works out the exact run
// length from it.
struct BinScan {
    std::vector<double> values;
    std::int64_t frames = 0;
};

// One streaming pass: bins of `perBin` frames, summed in single precision in frame order.
platform::audio::AudioFileReader openMono(const fs::path& file) {
    platform::audio::DecodeOptions options;
    // With a single channel, channel(0) in scanBins holds the whole mix.
    options.channelCount = 1;
    return platform::audio::AudioFileReader(file, options);
}

// Reads the reader to its end, so each pass needs a newly opened one. perBin is a divisor and must
// be at least 1, which perBinFor in scanWaveform ensures.
BinScan scanBins(platform::audio::AudioFileReader& reader, std::size_t bins, std::int64_t perBin,
                 const std::function<void(double)>& progress) {
    constexpr std::size_t blockFrames = 1 << 16;
    platform::audio::PcmBuffer block(reader.processingFormat(), blockFrames);
    std::vector<float> sums(bins, 0.0f);
    std::vector<std::int64_t> counts(bins, 0);
    std::int64_t position = 0;
    const auto estimated = reader.estimatedLength();
    for (;;) {
        block.setFrameLength(0);
        auto got = reader.read(block, blockFrames);
        if (got == 0) break;
        // Without a positive estimate there is no fraction to report. The cap at 1 covers files
        // that turn out longer than estimated.
        if (progress && estimated > 0)
            progress(std::min(1.0, static_cast<double>(position + static_cast<std::int64_t>(got)) /
                                       static_cast<double>(estimated)));
        const float* samples = block.channel(0);
        for (std::size_t i = 0; i < got; ++i, ++position) {
            // The position runs on across blocks, so a bin may span two of them. With perBin 100,
            // frame 250 falls into bin 2.
            auto bin = static_cast<std::size_t>(position / perBin);
            // Skips the sum but must not leave the loop: the position still has to count these
            // frames.
            if (bin >= bins) continue;  // frames after bins × perBin are not looked at
            sums[bin] += std::fabs(samples[i]);
            ++counts[bin];
        }
    }
    BinScan scan;
    scan.frames = position;
    scan.values.resize(bins);
    for (std::size_t i = 0; i < bins; ++i) {
        // A file with fewer frames than bins leaves the last bins empty, and their mean would be 0
        // divided by 0.
        if (counts[i] == 0) {
            scan.values[i] = 0.0;
            continue;
        }
        float mean = sums[i] / static_cast<float>(counts[i]);
        // A mean of 0.2 becomes 0.6; means above one third end at the cap of 1.
        double value = static_cast<double>(mean) * 3.0;
        // NaN needs its own test, because std::min(value, 1.0) would return the NaN.
        scan.values[i] = std::isnan(value) ? 1.0 : std::min(value, 1.0);
    }
    return scan;
}

}  // namespace

const std::vector<std::string>& AudioFileService::supportedExtensions() {
    static const std::vector<std::string> extensions{"wav",  "mp3", "m4a",  "aac",
                                                     "flac", "ogg", "aiff", "caf"};
    return extensions;
}

bool AudioFileService::isValidAudioFile(const fs::path& file) {
    auto ext = rt::text::asciiLowercased(extensionOf(file));
    auto& all = supportedExtensions();
    return std::find(all.begin(), all.end(), ext) != all.end();
}

AudioFileMetadata AudioFileService::getMetadata(const fs::path& file) const {
    auto info = platform::audio::probeAudioFile(file);
    AudioFileMetadata metadata;
    metadata.url = file;
    metadata.duration = info.duration;
    // This overload throws, so a file whose size cannot be read ends the call with a
    // filesystem_error.
    metadata.fileSize = static_cast<std::int64_t>(fs::file_size(file));
    metadata.format = upper(extensionOf(file));
    if (info.audioTrack) {
        const auto& track = *info.audioTrack;
        // A track that does not tell its layout reads as 44.1 kHz stereo.
        if (track.sampleRate > 0 && track.channelCount > 0) {
            metadata.sampleRate = track.sampleRate;
            metadata.channels = track.channelCount;
        }
        // Cut to whole kbit/s: 127,999 gives 127. A track without a bit rate reads as 0, while a
        // file without an audio track leaves the field absent.
        metadata.bitRate =
            static_cast<int>(static_cast<float>(track.bitRate.value_or(0)) / 1000.0f);
    }
    return metadata;
}

std::optional<AudioFileError> AudioFileService::audioContentError(const fs::path& file) {
    using Kind = AudioFileError::Kind;
    std::error_code ec;
    // Follows symbolic links, so a link to a pipe is judged as a pipe and turned away below.
    const auto status = fs::status(file, ec);
    if (!fs::exists(status)) return AudioFileError(Kind::fileNotFound);
    // A pipe, a device or a folder is never opened: a pipe blocks the reader until someone
    // writes, a device like /dev/zero never ends.
    if (!fs::is_regular_file(status)) return AudioFileError(Kind::unsupportedFormat);
    auto size = fs::file_size(file, ec);
    // The file may have vanished since the status was taken.
    if (ec) return AudioFileError(Kind::fileNotFound);
    if (size == 0) return AudioFileError(Kind::noAudioData);
    try {
        // A container without an audio track and a probe that throws both end at unsupportedFormat
        // below.
        if (platform::audio::probeAudioFile(file).audioTrack) return std::nullopt;
    } catch (const std::exception&) {
    }
    return AudioFileError(Kind::unsupportedFormat);
}

std::vector<double> AudioFileService::extractWaveform(const fs::path& file, int binCount) const {
    return scanWaveform(file, binCount).levels;
}

WaveformScan AudioFileService::scanWaveform(const fs::path& file, int binCount,
                                            const std::function<void(double)>& progress) const {
    // Returns before the file is opened and without calling progress; it also keeps perBinFor from
    // dividing by zero.
    if (binCount <= 0) return {};
    auto bins = static_cast<std::size_t>(binCount);
    // The run length depends on the exact frame count, which only a full read tells; guess it
    // from the container and read a second time only when the guess was wrong.
    auto reader = openMono(file);
    // Rounds down, so a remainder falls outside the bins: 1,000 frames in 300 bins make runs of 3,
    // and the last 100 frames are left out. The minimum of 1 applies when there are more bins than
    // frames.
    auto perBinFor = [&](std::int64_t frames) {
        return std::max<std::int64_t>(1, frames / binCount);
    };
    auto guess = perBinFor(std::max<std::int64_t>(reader.estimatedLength(), 0));
    auto scan = scanBins(reader, bins, guess, progress);
    // Compares run lengths, not frame counts: with 100 bins, an estimate of 10,050 and 10,000
    // decoded frames both give 100, and one pass is enough.
    if (auto exact = perBinFor(scan.frames); exact != guess) {
        auto again = openMono(file);
        // Gets no progress function, so the reported fraction does not start over from the
        // beginning.
        scan = scanBins(again, bins, exact, {});
    }
    // Closes the report at 1 even when the estimate was absent or too high.
    if (progress) progress(1.0);
    const double rate = reader.processingFormat().sampleRate;
    return {std::move(scan.values), scan.frames,
            rate > 0 ? static_cast<double>(scan.frames) / rate : 0.0};
}

fs::path AudioFileService::prepareForTranscription(const fs::path& file) const {
    // The choice below uses only the extension, but the file is probed here first, so a missing
    // file throws even if its path would be returned unchanged.
    auto metadata = getMetadata(file);
    static const std::set<std::string> direct{"WAV", "MP3", "M4A", "FLAC"};
    if (direct.contains(metadata.format)) return file;
    return exportToWAV(file);
}

fs::path AudioFileService::exportToWAV(const fs::path& file) const {
    auto folder = temporaryDirectory.empty() ? temporaryAudioDirectory() : temporaryDirectory;
    auto destination = folder / (rt::Uuid::random().uuidString() + ".wav");
    platform::audio::exportToWav(file, destination);
    // Listed only after the export has returned; if it throws, no path is registered.
    temporaryCopies().add(destination);
    return destination;
}

bool AudioFileService::releaseTemporaryCopy(const fs::path& file) {
    return temporaryCopies().release(file);
}

std::size_t AudioFileService::temporaryCopyCount() {
    return temporaryCopies().count();
}

}  // namespace velto
