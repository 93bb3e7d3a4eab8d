/*
 * Finds the spoken parts of a WAV file by loudness, and works out its length from its header. Both
 * public functions go through readPcm, which walks the RIFF chunks, accepts 16-bit samples only
 * and returns a view into the caller's bytes. speechStretches then measures the loudness of one
 * short window after another and joins loud windows that lie close together, while wavDuration
 * needs only the bytes up to the start of the samples and the size of the whole file.
 */
#include "devserver/SpeechStretches.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

namespace velto::devserver {

namespace {

std::uint32_t le32(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

std::uint16_t le16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                      static_cast<unsigned char>(b[at + 1]) << 8);
}

struct Pcm {
    unsigned channels = 0;
    unsigned rate = 0;
    std::size_t dataOffset = 0;
    std::size_t declaredBytes = 0;  // the data chunk's length as its header gives it
    // Points into the bytes given to readPcm, so it must not outlive them; it is shorter than
    // declaredBytes when the file is cut short.
    std::string_view samples;
};

// The format and sample bytes of a 16-bit PCM (or extensible) WAV file.
std::optional<Pcm> readPcm(std::string_view wav) {
    if (wav.size() < 12 || wav.substr(0, 4) != "RIFF" || wav.substr(8, 4) != "WAVE")
        return std::nullopt;
    Pcm pcm;
    bool formatRead = false;
    std::size_t at = 12;
    while (at + 8 <= wav.size()) {
        const auto id = wav.substr(at, 4);
        const std::size_t size = le32(wav, at + 4);
        const std::size_t body = at + 8;
        if (id == "fmt ") {
            if (size < 16 || body + 16 > wav.size()) return std::nullopt;
            const auto format = le16(wav, body);
            if ((format != 1 && format != 0xFFFE) || le16(wav, body + 14) != 16)
                return std::nullopt;
            pcm.channels = le16(wav, body + 2);
            pcm.rate = le32(wav, body + 4);
            formatRead = pcm.channels > 0 && pcm.rate > 0;
        } else if (id == "data") {
            // Without a usable format chunk before them, the sample bytes cannot be interpreted.
            if (!formatRead) return std::nullopt;
            pcm.dataOffset = body;
            pcm.declaredBytes = size;
            // A header written before its length was known, or a body cut short.
            pcm.samples = wav.substr(body, std::min(size, wav.size() - body));
            return pcm;
        }
        // RIFF pads chunks to an even length: a chunk of 5 bytes is followed by one pad byte, so
        // the next header is 6 bytes after the body.
        at = body + size + (size & 1);
    }
    return std::nullopt;
}

}  // namespace

std::optional<double> wavDuration(std::string_view head, std::uint64_t totalBytes) {
    auto pcm = readPcm(head);
    if (!pcm || totalBytes < pcm->dataOffset) return std::nullopt;
    // With 44 header bytes, a total of 32044 and a larger declared length, 32000 bytes count; in
    // mono at 16000 Hz that is 16000 frames, or 1.0 second.
    const auto bytes = std::min<std::uint64_t>(pcm->declaredBytes, totalBytes - pcm->dataOffset);
    return static_cast<double>(bytes / (2 * pcm->channels)) / pcm->rate;
}

std::vector<SpeechStretch> speechStretches(std::string_view wav) {
    std::vector<SpeechStretch> stretches;
    auto pcm = readPcm(wav);
    if (!pcm) return stretches;
    const std::size_t frameBytes = 2 * pcm->channels;
    const std::size_t total = pcm->samples.size() / frameBytes;
    // At 16000 Hz a window is 320 frames. The minimum of 1 matters for rates below 50, where a
    // window of 0 would keep the loop from advancing.
    const std::size_t window = std::max<std::size_t>(1, pcm->rate / 50);
    const double threshold = 0.01 * 32768.0;
    for (std::size_t first = 0; first < total; first += window) {
        const std::size_t count = std::min(window, total - first);
        double energy = 0;
        for (std::size_t i = first; i < first + count; ++i) {
            double mixed = 0;
            for (unsigned c = 0; c < pcm->channels; ++c)
                mixed += static_cast<std::int16_t>(le16(pcm->samples, i * frameBytes + 2 * c));
            mixed /= pcm->channels;
            energy += mixed * mixed;
        }
        if (std::sqrt(energy / static_cast<double>(count)) <= threshold) continue;
        const double start = static_cast<double>(first) / pcm->rate;
        const double end = static_cast<double>(first + count) / pcm->rate;
        // The gap runs from the end of the last loud window to the start of this one: after an end
        // at 1.0, a start at 1.48 extends the stretch and a start at 1.5 opens a new one.
        if (!stretches.empty() && start - stretches.back().end < turnGapSeconds)
            stretches.back().end = end;
        else
            stretches.push_back({start, end});
    }
    return stretches;
}

}  // namespace velto::devserver
