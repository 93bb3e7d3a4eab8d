/*
 * Checks the canned transcription client that previews and tests use in place of a live one. The
 * fixture puts a test clock in the dependency values, and the stream is started inside them, so
 * its timed events move only when a test advances the clock. Batch and model queries return fixed
 * answers.
 */
#include <gtest/gtest.h>

#include "Velto/Services/Transcription/TranscriptionClient.h"
#include "runtime/Dependencies.h"
#include "runtime/Task.h"

namespace velto {
namespace {

using Event = StreamingEvent;
using State = ClientStreamingConnectionState;
using std::chrono::milliseconds;

struct PreviewClient : ::testing::Test {
    std::shared_ptr<rt::TestClock> clock = std::make_shared<rt::TestClock>();
    // Built by an immediately invoked lambda that reads the clock, which must therefore be
    // declared first.
    rt::DependencyValues deps = [this] {
        rt::DependencyValues d(rt::DependencyContext::test);
        d.set<rt::ContinuousClockKey>(clock);
        return d;
    }();
    TranscriptionClient client = TranscriptionClient::testValue();

    // The stream must be started within these dependencies, since that is where it finds the
    // clock.
    rt::AsyncStream<Event> start() {
        return rt::DependencyValues::withValues(deps, [&] { return client.startStreaming({}); });
    }
};

TEST_F(PreviewClient, StreamAnnouncesTheConnectionThenSixGrowingPartialsOnTheClock) {
    auto stream = start();
    EXPECT_EQ(stream.next(), (Event{Event::connectionStateChanged{State::connecting}}));
    clock->advance(milliseconds(500));
    EXPECT_EQ(stream.next(), (Event{Event::connectionStateChanged{State::connected}}));
    clock->advance(milliseconds(300));
    EXPECT_EQ(stream.next(), (Event{Event::partialTranscriptUpdated{"Hello"}}));
    // Releases the five remaining partials at once, as they come 300 ms apart: 5 x 300 = 1500. The
    // last is therefore due 2300 ms after the start.
    clock->advance(milliseconds(1500));
    for (const char* text : {"Hello this", "Hello this is", "Hello this is a",
                             "Hello this is a preview", "Hello this is a preview transcription"})
        EXPECT_EQ(stream.next(), (Event{Event::partialTranscriptUpdated{text}}));
    // Never finished by the producer: a consumer that stops listening ends the timed task.
    auto consumer = rt::Task::spawn([&] { return stream.next(); });
    consumer.cancel();
    EXPECT_EQ(consumer.value(), std::nullopt);
    EXPECT_EQ(clock->pendingCount(), 0u);
}

TEST_F(PreviewClient, CancellingTheConsumerEndsTheSequenceEarly) {
    {
        // Leaving the block drops the stream after one event, which stands for a consumer that has
        // gone away.
        auto stream = start();
        EXPECT_EQ(stream.next(), (Event{Event::connectionStateChanged{State::connecting}}));
    }
    // Goes past the 2300 ms script, so a producer still running would have had time for all its
    // steps.
    clock->advance(milliseconds(2500));
    EXPECT_EQ(clock->pendingCount(), 0u);
}

TEST_F(PreviewClient, CannedAnswers) {
    auto batch = client.transcribe("/tmp/a.wav", "cloud/x", std::nullopt);
    EXPECT_EQ(batch.text, "This is a preview transcription result.");
    EXPECT_EQ(batch.modelId, "local/parakeet-tdt-0.6b-v2");
    EXPECT_EQ(batch.provider, core::ModelProvider::parakeet);
    EXPECT_EQ(batch.duration, 5.0);
    EXPECT_EQ(client.stopStreaming(),
              StreamingResult{.text = "Hello this is a preview transcription"});
    EXPECT_EQ(client.checkLanguageCompatibility("fr", "x"),
              (LanguageCompatibilityResult{true, "English", "Preview", std::nullopt}));
    EXPECT_EQ(client.model(), (ResolvedModel{"preview", "Preview Model",
                                             core::ModelProvider::parakeet, true, true, 16000}));
    // The id is ignored: an arbitrary one resolves to the same preview model.
    EXPECT_EQ(client.resolveModel("anything"), client.model());
}

}  // namespace
}  // namespace velto
