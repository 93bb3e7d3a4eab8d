#include <gtest/gtest.h>

#include <stdexcept>

#include "Velto/Services/Transcription/AudioContentType.h"
#include "Velto/Services/Transcription/TranscriptionError.h"
#include "Velto/Services/Transcription/TranscriptionResult.h"

namespace velto {
namespace {

TEST(TranscriptionErrorTests, DescriptionsInsertTheTextAsGiven) {
    using E = TranscriptionError;
    struct Case {
        E error;
        std::string expected;
    };
    const Case cases[] = {
        {E::modelNotAvailable("parakeet-tdt-0.6b-v3"),
         "Model 'parakeet-tdt-0.6b-v3' is not available. It may need to be downloaded."},
        {E::unsupportedModel(""), "Model '' is not supported by this service."},
        {E::networkError(std::runtime_error("The network connection was lost.")),
         "Network error: The network connection was lost."},
        {E::apiError("Not authenticated"), "API error: Not authenticated"},
        {E::systemError(rt::GenericError("disk full")), "System error: disk full"},
        {E(E::Kind::invalidAudioFile), "The audio file is invalid or cannot be read."},
        {E(E::Kind::invalidAudioFormat), "The audio format is not supported."},
        {E(E::Kind::timeout), "Transcription request timed out."},
        {E(E::Kind::invalidResponse), "Received invalid response from transcription service."},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.description(), c.expected);
}

TEST(TranscriptionResultTests, WordCountSplitsAtRunsOfBlanksAndNewlines) {
    struct Case {
        std::string text;
        std::size_t words;
    };
    const Case cases[] = {
        {"  one  two\nthree ", 3},
        {"", 0},
        {"\n\n", 0},
        {"caf\u00e9\u00a0cr\u00e8me\u2028br\u00fbl\u00e9e", 3},  // no-break space, line separator
        {"one", 1},
    };
    for (const auto& c : cases) {
        TranscriptionResult r;
        r.text = c.text;
        EXPECT_EQ(r.wordCount(), c.words) << c.text;
    }
}

TEST(TranscriptionResultTests, ResultsDifferingOnlyInTimestampAreNotEqual) {
    TranscriptionResult a;
    a.text = "same";
    auto b = a;
    EXPECT_EQ(a, b);
    b.timestamp = a.timestamp.addingTimeInterval(1);
    EXPECT_NE(a, b);
}

TEST(AudioContentTypeTests, MapsTheExtensionInAnyCase) {
    const std::pair<const char*, const char*> cases[] = {
        {"/tmp/a.wav", "audio/wav"},
        {"/tmp/A.WAV", "audio/wav"},
        {"/tmp/b.Mp3", "audio/mpeg"},
        {"/tmp/c.m4a", "audio/m4a"},
        {"/tmp/d.mp4", "audio/mp4"},
        {"/tmp/e.webm", "audio/webm"},
        {"/tmp/f.ogg", "audio/ogg"},
        {"/tmp/g.flac", "audio/flac"},
        {"/tmp/h.aac", "application/octet-stream"},
        {"/tmp/noextension", "application/octet-stream"},
        {"/tmp/dir.wav/file", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(audioContentType(path), type) << path;
}

TEST(AudioContentTypeTests, FileSizesUseTheLargestUnitBelow1024) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1'048'575, "1024.0 KB"},
        {1'048'576, "1.0 MB"},
        {1'073'741'823, "1024.0 MB"},
        {1'073'741'824, "1.0 GB"},
        {5'905'580'032, "5.5 GB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(formatFileSize(bytes), text) << bytes;
}

}  // namespace
}  // namespace velto
