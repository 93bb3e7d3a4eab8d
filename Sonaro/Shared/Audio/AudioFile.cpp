#include "Sonaro/Shared/Audio/AudioFile.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/audio/AudioFileReader.h"

namespace sonaro {

namespace {

namespace audio = velto::platform::audio;

// Files are decoded by the audio layer (FFmpeg): wav, mp3, m4a, aac, flac, ogg, aiff and caf,
// delivered at the file's own rate and channel count.
class DecodedAudioFile final : public AudioFile {
public:
    explicit DecodedAudioFile(const std::filesystem::path& path) : reader_(path) {
        const auto& f = reader_.processingFormat();
        format_ = AudioFormat::standard(f.sampleRate, static_cast<std::uint32_t>(f.channelCount));
    }

    AudioFormat processingFormat() const override { return format_; }
    std::int64_t framePosition() const override { return reader_.framePosition(); }
    std::int64_t length() const override {
        return reader_.duration() > 0 ? reader_.estimatedLength() : -1;
    }

    void read(AudioPCMBuffer& into, std::uint32_t maxFrames) override {
        const std::uint32_t want = std::min(maxFrames, into.frameCapacity());
        if (block_.frameCapacity() < want) block_ = audio::PcmBuffer(reader_.processingFormat(), want);
        block_.setFrameLength(0);
        // The decoder may hand over less than asked before the end; keep reading until the
        // block is full or the file ends.
        while (block_.frameLength() < want)
            if (reader_.read(block_, want - block_.frameLength()) == 0) break;
        const auto frames = static_cast<std::uint32_t>(block_.frameLength());
        for (std::uint32_t c = 0; c < format_.channelCount(); ++c)
            if (frames) std::memcpy(into.floatChannel(c), block_.channel(static_cast<int>(c)), frames * sizeof(float));
        into.setFrameLength(frames);
    }

private:
    audio::AudioFileReader reader_;
    AudioFormat format_ = AudioFormat::standard(1, 1);
    audio::PcmBuffer block_;
};

std::mutex& openerMutex() {
    static std::mutex m;
    return m;
}

AudioFile::Opener& installedOpener() {
    static AudioFile::Opener opener;
    return opener;
}

}  // namespace

std::unique_ptr<AudioFile> AudioFile::open(const std::filesystem::path& path) {
    Opener opener;
    {
        std::lock_guard lock(openerMutex());
        opener = installedOpener();
    }
    if (opener) return opener(path);
    return std::make_unique<DecodedAudioFile>(path);
}

void AudioFile::setOpener(Opener opener) {
    std::lock_guard lock(openerMutex());
    installedOpener() = std::move(opener);
}

}  // namespace sonaro
