/*
 * Turns an audio file into a temporary file of raw mono floats at a requested rate, then serves
 * windows of those samples from a read-only mapping. The factory reads a block, averages its
 * channels, resamples it and appends the result, so the decoded audio is never held whole during
 * conversion. The file is then flushed, closed, reopened and mapped. The mapping object is shared
 * by copies of the source and deletes the file when the last one goes. Array and disk sources
 * answer reads through the same bounded copy, so their edge cases agree.
 */
#include "Sonaro/Shared/Audio/StreamingAudioSampleSource.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "Sonaro/Shared/Audio/AudioFile.h"
#include "platform/dsp/Resampler.h"
#include "runtime/PrivateFolders.h"
#include "runtime/Task.h"
#include "runtime/Uuid.h"

namespace sonaro {

namespace fs = std::filesystem;
namespace dsp = velto::platform::dsp;

namespace {

// Bounded copy shared by both sources.
void boundedCopy(const float* source, std::int64_t n, float* destination, std::int64_t offset, std::int64_t count) {
    // With n = 10, offset 8 and count 5 give start 8 and k 2, so two samples are copied. Offset -3
    // with count 5 gives start 0 and k 5: clamping the offset does not shorten the count.
    if (count <= 0 || n == 0) return;
    const std::int64_t start = std::max<std::int64_t>(offset, 0);
    if (start >= n) return;
    const std::int64_t k = std::min(count, n - start);
    // A caller may pass the samples' own storage as the destination. The same address needs no
    // copy, and memmove rather than memcpy keeps a partial overlap correct.
    if (destination == source + start) return;
    std::memmove(destination, source + start, static_cast<std::size_t>(k) * sizeof(float));
}

std::string formatRate(double rate) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", rate);
    return buf;
}

// Closes a descriptor on every way out.
struct FileHandle {
    int fd = -1;
    ~FileHandle() {
        if (fd >= 0) ::close(fd);
    }
    // A single write may accept fewer bytes than asked, so the pointer and the remainder advance
    // by what was taken: if 40000 of 65536 bytes go out, the next call offers the other 25536. An
    // interrupted call is retried from the same place.
    void writeAll(const void* data, std::size_t bytes) {
        const auto* p = static_cast<const char*>(data);
        while (bytes > 0) {
            const ssize_t n = ::write(fd, p, bytes);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw velto::rt::GenericError(std::string("Cannot write the temporary audio file: ") + std::strerror(errno));
            }
            p += n;
            bytes -= static_cast<std::size_t>(n);
        }
    }
};

}  // namespace

void ArrayAudioSampleSource::copySamples(float* destination, std::int64_t offset, std::int64_t count) const {
    boundedCopy(samples.data(), static_cast<std::int64_t>(samples.size()), destination, offset, count);
}

DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(std::shared_ptr<const MappedSamples> mappedData,
                                                         fs::path fileURL)
    : mappedData_(std::move(mappedData)), fileURL_(std::move(fileURL)) {
    // The count comes from the file size alone. Integer division drops an incomplete trailing
    // sample, so 10 bytes give 2 samples, and a null mapping gives 0.
    sampleCount_ = mappedData_ ? static_cast<std::int64_t>(mappedData_->size() / floatStride) : 0;
}

void DiskBackedAudioSampleSource::copySamples(float* destination, std::int64_t offset, std::int64_t count) const {
    if (!mappedData_ || sampleCount_ == 0) return;
    // The file has no header and holds floats exactly as they lay in memory when written, so its
    // bytes can be read back as floats without decoding.
    boundedCopy(reinterpret_cast<const float*>(mappedData_->bytes()), sampleCount_, destination, offset, count);
}

// An existing mapping stays readable after the file's name is removed, so copies of this source
// keep working. The later removal in the MappedSamples destructor then finds nothing and ignores
// that.
void DiskBackedAudioSampleSource::cleanup() const {
    std::error_code ec;
    fs::remove(fileURL_, ec);
}

std::shared_ptr<const DiskBackedAudioSampleSource::MappedSamples> DiskBackedAudioSampleSource::MappedSamples::map(
    const fs::path& path) {
    // The constructor is private, which rules out std::make_shared, so the object is created here
    // with new.
    std::shared_ptr<MappedSamples> m(new MappedSamples());
    // The descriptor is needed only while this function runs: a mapping outlives the closing of
    // its descriptor, and the fallback copies the bytes.
    FileHandle handle{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (handle.fd < 0) throw velto::rt::GenericError("Cannot open " + path.string() + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(handle.fd, &st) != 0) throw velto::rt::GenericError("Cannot read " + path.string());
    m->size_ = static_cast<std::size_t>(st.st_size);
    // mmap rejects a length of zero, so an empty file skips both ways of loading. It leaves bytes_
    // null and size_ 0, which becomes a sample count of 0, and copySamples returns before touching
    // the pointer.
    if (m->size_ > 0) {
        void* p = ::mmap(nullptr, m->size_, PROT_READ, MAP_PRIVATE, handle.fd, 0);
        if (p != MAP_FAILED) {
            m->bytes_ = static_cast<const std::uint8_t*>(p);
            m->mapped_ = true;
        } else {
            // Where mapping is refused the samples are read into memory instead.
            m->copy_.resize(m->size_);
            std::size_t done = 0;
            // Each pread names its own position, so a short read continues at done. A result of 0
            // before size_ bytes have arrived means the file ended early and is treated as a
            // failure.
            while (done < m->size_) {
                const ssize_t n = ::pread(handle.fd, m->copy_.data() + done, m->size_ - done, static_cast<off_t>(done));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) throw velto::rt::GenericError("Cannot read " + path.string());
                done += static_cast<std::size_t>(n);
            }
            m->bytes_ = m->copy_.data();
        }
    }
    // Set last, because a non-empty path_ makes the destructor delete the file. If loading throws
    // earlier, the file is left for the caller to deal with.
    m->path_ = path;
    return m;
}

DiskBackedAudioSampleSource::MappedSamples::~MappedSamples() {
    // Only a real mapping may be unmapped; in the fallback bytes_ points into copy_, which the
    // vector frees itself.
    if (mapped_) ::munmap(const_cast<std::uint8_t*>(bytes_), size_);
    if (!path_.empty()) {
        std::error_code ec;
        fs::remove(path_, ec);
    }
}

std::pair<DiskBackedAudioSampleSource, double> StreamingAudioSourceFactory::makeDiskBackedSource(
    const fs::path& file, int targetSampleRate) const {
    const auto start = clock->now();
    fs::path tempFile;
    // Does nothing while tempFile is empty, and ignores errors so that cleaning up cannot replace
    // the failure being reported.
    auto removeTemp = [&] {
        if (!tempFile.empty()) {
            std::error_code ec;
            fs::remove(tempFile, ec);
        }
    };
    try {
        auto input = AudioFile::open(file);
        const AudioFormat inputFormat = input->processingFormat();

        const fs::path dir = velto::rt::privateTemporaryDirectory("Sonaro", "sonaro");
        const fs::path candidate = dir / ("sonaro-streaming-" + velto::rt::Uuid::random().uuidString() + ".raw");
        // O_EXCL makes the open fail if the name already exists, so another file is never
        // overwritten, and mode 0600 limits access to the owner.
        FileHandle handle{::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
        if (handle.fd < 0)
            throw StreamingAudioError::processingFailed("Failed to create temporary audio buffer at " + candidate.string());
        // Recorded only once the open has succeeded, so removeTemp can delete only a file that
        // this call created.
        tempFile = candidate;

        std::unique_ptr<dsp::Resampler> resampler;
        try {
            // This exception goes no further than the handler below, which gives a bad target rate
            // the same error as a failed resampler construction.
            if (targetSampleRate <= 0) throw std::invalid_argument("target rate");
            resampler = std::make_unique<dsp::Resampler>(inputFormat.sampleRate(), targetSampleRate);
        } catch (const std::exception&) {
            throw StreamingAudioError::processingFailed("Unsupported audio format " + inputFormat.description() +
                                                        "; failed to create converter");
        }
        logger.debug("Streaming conversion " + formatRate(inputFormat.sampleRate()) + "Hz×" +
                     std::to_string(inputFormat.channelCount()) + "ch → " + formatRate(targetSampleRate) + "Hz×1ch");

        std::int64_t total = 0;
        try {
            auto block = AudioPCMBuffer::make(inputFormat, inputBlockFrames);
            if (!block)
                throw StreamingAudioError::processingFailed("Failed to allocate input buffer (" +
                                                            std::to_string(inputBlockFrames) + " frames)");
            const std::uint32_t channels = inputFormat.channelCount();
            std::vector<float> mono, out;
            // Clearing out after each write keeps samples from being written twice, and total
            // counts samples, not bytes, for the comparison after mapping.
            auto writeOut = [&] {
                if (out.empty()) return;
                handle.writeAll(out.data(), out.size() * sizeof(float));
                total += static_cast<std::int64_t>(out.size());
                out.clear();
            };
            for (;;) {
                // A long file takes a while to convert; a cancelled caller stops it per block.
                velto::rt::Task::checkCancellation();
                try {
                    input->read(*block, inputBlockFrames);
                } catch (const std::exception& e) {
                    throw StreamingAudioError::processingFailed("Failed while reading audio: " + velto::rt::describe(e));
                }
                const std::uint32_t frames = block->frameLength();
                if (frames == 0) break;
                mono = block->channelAsFloat(0);
                // Channels are summed into channel 0's copy and then scaled by 1/channels. For
                // stereo, 0.5 and 0.25 add up to 0.75 and become 0.375. A single channel needs
                // neither step.
                for (std::uint32_t ch = 1; ch < channels; ++ch) {
                    const auto other = block->channelAsFloat(ch);
                    for (std::uint32_t i = 0; i < frames; ++i) mono[i] += other[i];
                }
                if (channels > 1) {
                    const float scale = 1.0f / static_cast<float>(channels);
                    for (auto& v : mono) v *= scale;
                }
                resampler->process(mono.data(), mono.size(), out);
                writeOut();
            }
            // Runs once, after the last block, to collect output that the resampler gives only
            // when input has ended. It needs its own writeOut, as the loop has already finished.
            resampler->flush(out);
            writeOut();
        } catch (const velto::rt::CancellationError&) {
            // Caught ahead of the general handler so that a cancelled conversion is not logged as
            // an error.
            throw;
        } catch (const std::exception& e) {
            logger.error("Streaming conversion failed before file mapping: " + velto::rt::describe(e));
            throw;
        }

        if (::fsync(handle.fd) != 0)
            throw velto::rt::GenericError(std::string("Cannot flush the temporary audio file: ") + std::strerror(errno));
        const int fd = handle.fd;
        // Ownership leaves the handle before close is called, so its destructor cannot close the
        // same descriptor again, even when close fails and the next line throws.
        handle.fd = -1;
        if (::close(fd) != 0)
            throw velto::rt::GenericError(std::string("Cannot close the temporary audio file: ") + std::strerror(errno));

        const auto size = fs::file_size(tempFile);
        logger.debug("Streaming audio temp file size=" + std::to_string(size) + " bytes");
        logger.debug("Streaming audio total samples=" + std::to_string(total));

        auto mapped = DiskBackedAudioSampleSource::MappedSamples::map(tempFile);
        DiskBackedAudioSampleSource source(std::move(mapped), tempFile);
        // A mismatch is only logged. The source keeps the count derived from the file size, which
        // is what bounds its reads.
        if (source.sampleCount() != total)
            logger.warning("Mapped sample count mismatch (reported=" + std::to_string(source.sampleCount()) +
                           ", tracked=" + std::to_string(total) + "); continuing");
        return {std::move(source), velto::rt::toSeconds(clock->now() - start)};
    } catch (const StreamingAudioError&) {
        // Errors already of this type, and cancellation below, pass on unchanged so callers can
        // tell them apart; other standard exceptions are logged and wrapped as processingFailed.
        removeTemp();
        throw;
    } catch (const velto::rt::CancellationError&) {
        removeTemp();
        throw;
    } catch (const std::exception& e) {
        removeTemp();
        const std::string text = "Streaming audio source creation failed: " + velto::rt::describe(e);
        logger.error(text);
        throw StreamingAudioError::processingFailed(text);
    }
}

}  // namespace sonaro
