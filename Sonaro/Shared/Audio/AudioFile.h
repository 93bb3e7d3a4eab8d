#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "Sonaro/Shared/Audio/AudioPCMBuffer.h"

namespace sonaro {

// An audio file opened for reading, delivered block by block in its processing format
// (32-bit float, non-interleaved, at the file's own rate and channel count).
class AudioFile {
public:
    virtual ~AudioFile() = default;

    virtual AudioFormat processingFormat() const = 0;
    // Frames read so far.
    virtual std::int64_t framePosition() const = 0;
    // Frames of the processing format as the file's header states them; -1 when unknown.
    virtual std::int64_t length() const { return -1; }
    // Reads up to min(maxFrames, buffer capacity) frames into `into` (in the processing format)
    // and sets its frame length; 0 frames at the end of the file. Decoding errors throw.
    virtual void read(AudioPCMBuffer& into, std::uint32_t maxFrames) = 0;

    // Opens a file with the installed opener, by default the audio layer's decoder. Errors of
    // the file (missing, unreadable, not audio) throw as the decoder reports them.
    static std::unique_ptr<AudioFile> open(const std::filesystem::path& path);

    using Opener = std::function<std::unique_ptr<AudioFile>(const std::filesystem::path&)>;
    // Replaces the opener (tests); an empty opener restores the default decoder.
    static void setOpener(Opener opener);
};

}  // namespace sonaro
