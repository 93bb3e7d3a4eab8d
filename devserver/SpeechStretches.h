#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace velto::devserver {

// One stretch of speech, in seconds from the start of the audio.
struct SpeechStretch {
    double start = 0;
    double end = 0;
    friend bool operator==(const SpeechStretch&, const SpeechStretch&) = default;
};

// The stretches of speech in a 16-bit PCM WAV file: 20 ms frames (channels mixed) louder than
// 1% of full scale are speech, and a silence of `turnGapSeconds` or more ends a stretch, so the
// short pauses between words and sentences stay inside it. Nothing for bytes that are not such
// a file; a file cut short is read as far as it goes.
inline constexpr double turnGapSeconds = 0.5;
std::vector<SpeechStretch> speechStretches(std::string_view wav);
// The length in seconds of the audio such a file of `totalBytes` holds (as far as it goes), read
// from its first bytes `head`; nothing for bytes that are not such a file.
std::optional<double> wavDuration(std::string_view head, std::uint64_t totalBytes);

}  // namespace velto::devserver
