/*
 * Checks the exact description of transcription errors, whether built from a text, from another
 * error or from a bare kind, by comparing a table of errors with their expected sentences.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "Velto/Services/Transcription/TranscriptionError.h"

namespace velto {
namespace {

TEST(TranscriptionErrorTests, DescriptionsInsertTheTextAsGiven) {
    using E = TranscriptionError;
    struct Case {
        E error;
        std::string expected;
    };
    // An empty model name must still leave its pair of quotes, and a wrapped error must show its
    // own message after the prefix.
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
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every wrong description.
    for (const auto& c : cases) EXPECT_EQ(c.error.description(), c.expected);
}

}  // namespace
}  // namespace velto
