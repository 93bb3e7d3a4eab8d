/*
 * Forwards reading, seeking and format queries to a decoder the reader owns, and adds the
 * gathering of a file's remaining audio into one buffer.
 */
#include "platform/audio/AudioFileReader.h"

#include <algorithm>

#include "platform/audio/ffmpeg/Decoder.h"

namespace velto::platform::audio {

AudioFileReader::AudioFileReader(const std::filesystem::path& path, DecodeOptions options)
    : decoder_(std::make_unique<ffmpeg::Decoder>(path, options)) {}

// Defaulted here because destroying the unique_ptr needs the complete Decoder, which the header
// only declares. A moved-from reader has no decoder left to forward to.
AudioFileReader::~AudioFileReader() = default;
AudioFileReader::AudioFileReader(AudioFileReader&&) noexcept = default;
AudioFileReader& AudioFileReader::operator=(AudioFileReader&&) noexcept = default;

const AudioFormat& AudioFileReader::fileFormat() const { return decoder_->sourceFormat(); }
const AudioFormat& AudioFileReader::processingFormat() const { return decoder_->outputFormat(); }
double AudioFileReader::duration() const { return decoder_->duration(); }
std::int64_t AudioFileReader::estimatedLength() const { return decoder_->estimatedOutputFrames(); }
std::int64_t AudioFileReader::framePosition() const { return decoder_->position(); }
std::size_t AudioFileReader::heldFrames() const { return decoder_->heldFrames(); }

std::size_t AudioFileReader::read(PcmBuffer& into, std::size_t maxFrames) {
    return decoder_->read(into, maxFrames);
}

void AudioFileReader::seek(double seconds) { decoder_->seek(seconds); }

// An estimate of 100000 frames at position 0 reserves 104096; a missing estimate still reserves
// 4096.
PcmBuffer AudioFileReader::readAll() {
    // Grows geometrically from the container's estimate (which can be short or missing).
    std::size_t capacity = static_cast<std::size_t>(
        std::max<std::int64_t>(4096, estimatedLength() - framePosition() + 4096));
    PcmBuffer all(processingFormat(), capacity);
    for (;;) {
        // Room must be made before reading: read() also returns 0 for a full buffer, which the
        // loop would take for the end of the file.
        if (all.frameLength() == all.frameCapacity()) {
            PcmBuffer bigger(processingFormat(), all.frameCapacity() * 2);
            bigger.append(all);
            all = std::move(bigger);
        }
        if (decoder_->read(all, all.frameCapacity() - all.frameLength()) == 0) break;
    }
    // More than 65536 spare frames are worth a copy to release; a smaller excess stays.
    if (all.frameCapacity() > all.frameLength() + 65536) {
        PcmBuffer exact(processingFormat(), all.frameLength());
        exact.append(all);
        return exact;
    }
    return all;
}

PcmBuffer decodeAudioFile(const std::filesystem::path& path, DecodeOptions options) {
    return AudioFileReader(path, options).readAll();
}

}  // namespace velto::platform::audio
