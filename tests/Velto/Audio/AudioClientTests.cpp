// The capture event stream of the audio client over a recorder on fake engines.
#include <cmath>
#include <limits>
#include <thread>

#include "RecorderFixture.h"
#include "Velto/Audio/AudioClient.h"
#include "platform/audio/AudioFileReader.h"
#include "runtime/Dependencies.h"
#include "runtime/Issue.h"

using namespace velto;
using namespace velto::test;
using platform::audio::PcmBuffer;

namespace {

// Puts a client actor in front of the base fixture's recorder. Tests can drive the recording
// through the actor, or reach past it to the recorder to make the two disagree.
struct ClientFixture : RecorderFixture {
    std::unique_ptr<AudioRecorderActor> actor;

    void SetUp() override {
        RecorderFixture::SetUp();
        actor = std::make_unique<AudioRecorderActor>(
            recorder, std::make_shared<ContinuationHolder>(), &loop.executor);
    }
    // The actor goes first, while the recorder and the executor it was built with still exist.
    void TearDown() override { actor.reset(); }

    // Everything a finished stream holds.
    static std::vector<AudioEvent> collect(const AudioEventStream& stream) {
        // Reading stops at the first empty result, so the stream must have been finished by a
        // stop, a cancel, a newer start or a failed one before this is called; otherwise the test
        // would wait here.
        std::vector<AudioEvent> events;
        while (auto e = stream.next()) events.push_back(*e);
        return events;
    }
    // Picks the events that hold one alternative of the variant, keeping stream order, so a test
    // can judge one kind without caring how the others are interleaved.
    template <class Case>
    static std::vector<Case> only(const std::vector<AudioEvent>& events) {
        std::vector<Case> out;
        for (auto& e : events)
            if (auto* c = std::get_if<Case>(&e.value)) out.push_back(*c);
        return out;
    }
};

// One mono buffer whose samples all equal n, which makes a buffer recognisable by its value. 1024
// frames at 48 kHz last about 21.3 ms.
PcmBuffer numbered(float n) {
    return constantBuffer({48'000, 1}, 1024, n);
}

}  // namespace

TEST_F(ClientFixture, TheFormatComesFirstThenTheCurrentLevelsAndDuration) {
    auto stream = actor->startRecording();
    actor->stopRecording();
    auto events = collect(stream);
    // Only a lower bound, because the stop may add events of its own; the first three positions
    // are what is fixed.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0], (AudioEvent{AudioEvent::formatInfo{48'000, 1}}));
    EXPECT_EQ(events[1], (AudioEvent{AudioEvent::levels{std::vector<double>(50, 0.0)}}));
    EXPECT_EQ(events[2], (AudioEvent{AudioEvent::duration{0.0}}));
}

TEST_F(ClientFixture, BuffersArriveInCaptureOrderAsPrivateCopiesMatchingTheFile) {
    auto stream = actor->startRecording();
    std::vector<PcmBuffer> buffers;
    // Loud enough that automatic gain leaves them alone.
    for (int i = 0; i < 40; ++i) buffers.push_back(numbered(0.2f + 0.01f * static_cast<float>(i)));
    capture(buffers);
    // Clearing happens before the stream is read, so events that merely shared the engine's
    // storage would no longer match the file.
    for (auto& b : buffers) b.clear();  // the engine reuses its buffers
    auto url = actor->stopRecording();

    auto events = only<AudioEvent::buffer>(collect(stream));
    ASSERT_EQ(events.size(), 40u);
    auto file = platform::audio::decodeAudioFile(url);
    ASSERT_EQ(file.frameLength(), 40 * 1024u);
    // Event i must equal the file's frames from i * 1024 on: frame 341 of event 2 is file frame
    // 2389. Since the buffers step from 0.20 to 0.59, a swapped or missing one shows up as a wrong
    // value.
    for (std::size_t i = 0; i < events.size(); ++i) {
        const auto& b = *events[i].data.buffer;
        ASSERT_EQ(b.frameLength(), 1024u);
        // Steps of 341 probe frames 0, 341, 682 and 1023, so both ends of each buffer are covered.
        for (std::size_t f = 0; f < 1024; f += 341)
            ASSERT_EQ(b.channel(0)[f], file.channel(0)[i * 1024 + f])
                << "buffer " << i << " frame " << f;
    }
    EXPECT_TRUE(logs.contains(
        "📊 Recording buffer stats: processed=40, dropped=0, total=40, dropRate=0.0%"));
}

TEST_F(ClientFixture, LevelAndDurationEventsAreThrottled) {
    auto stream = actor->startRecording();
    // Three level updates within one 50 ms window: only the latest follows the first.
    std::vector<PcmBuffer> buffers{numbered(0.05f), numbered(0.1f), numbered(0.36f)};
    capture(buffers);
    loop.drain();
    // Saved after the drain and before time moves on, so that it holds the levels left by the
    // third buffer, which the event sent when the window closes must carry.
    auto latest = *recorder->audioLevels;
    loop.advance(0.05);
    // One second of duration ticks (ten) give at most one event per 100 ms.
    loop.advance(1.0);
    actor->stopRecording();
    auto events = collect(stream);

    auto levels = only<AudioEvent::levels>(events);
    ASSERT_GE(levels.size(), 2u);
    // levels[0] is the starting level sent when the stream opens, so levels[1] is the first update
    // after it. Its equality with the saved value shows that the intermediate levels were skipped.
    EXPECT_EQ(levels[1].values, latest);
    auto durations = only<AudioEvent::duration>(events);
    ASSERT_GE(durations.size(), 2u);
    // The opening zero, ten ticks and the final report make twelve events, so the bound leaves one
    // spare.
    EXPECT_LE(durations.size(), 13u);
    // The stop reports the recording's length at once, inside the window of the last tick: the
    // dictation judges the recording by the last duration, so it is never held back.
    EXPECT_NEAR(durations.back().seconds, 1.05, 1e-9);
    // The loop leaves out the last gap, because the closing report may follow the previous tick by
    // less than 100 ms. The small tolerance absorbs rounding in sums of 0.1.
    for (std::size_t i = 1; i + 1 < durations.size(); ++i)
        EXPECT_GE(durations[i].seconds - durations[i - 1].seconds, 0.1 - 1e-9);
}

TEST_F(ClientFixture, ANewStartFinishesTheOpenStreamFirst) {
    auto first = actor->startRecording();
    std::vector<PcmBuffer> buffers{numbered(0.3f)};
    capture(buffers);
    recorder->cancelRecording();  // the recording ended behind the client's back
    // Clearing here ensures that the messages searched below come from the second start.
    logs.clear();
    auto second = actor->startRecording();
    collect(first);  // finished, so this returns
    auto messages = logs.messages();
    auto stats =
        std::find(messages.begin(), messages.end(),
                  "📊 Recording buffer stats: processed=1, dropped=0, total=1, dropRate=0.0%");
    auto starting = std::find(messages.begin(), messages.end(), "Starting audio recording");
    ASSERT_NE(stats, messages.end());
    // Both iterators point into the same vector, so the smaller one was logged earlier: the old
    // stream's statistics must be written before the new recording begins.
    EXPECT_LT(stats, starting);

    // The first stream's termination clears only its own handler.
    loop.drain();
    // The drain has run the clean-up queued by the first stream's end. If that clean-up removed
    // whatever handler was installed, the second recording would lose its buffers here.
    EXPECT_TRUE(recorder->hasAudioBufferHandler());
    actor->cancelRecording();
}

TEST_F(ClientFixture, StopWithoutARecordingStillEndsTheStream) {
    auto stream = actor->startRecording();
    // Cancelling on the recorder itself leaves the actor with an open stream but nothing to stop.
    // The stop must then both throw and finish the stream, or its consumer would wait for good.
    recorder->cancelRecording();
    try {
        actor->stopRecording();
        FAIL() << "expected notRecording";
    } catch (const AudioRecorderError& e) {
        EXPECT_EQ(e.description(), "No active recording session.");
    }
    collect(stream);  // returns: the stream was finished
    EXPECT_FALSE(actor->continuationHolder().hasContinuation());
}

TEST_F(ClientFixture, AFailedStartReturnsNoStream) {
    // The earlier stream is opened so that the failure can be checked on it too: the refused start
    // throws, yet the older stream is finished and the holder is left empty.
    auto open = actor->startRecording();
    permission = false;
    EXPECT_THROW(actor->startRecording(), AudioRecorderError);
    collect(open);
    EXPECT_FALSE(actor->continuationHolder().hasContinuation());
}

TEST_F(ClientFixture, AConsumerThatStopsListeningDropsTheHandlerButNotTheRecording) {
    {
        // The inner scope destroys the stream, which is how a consumer stops listening. The
        // handler is removed by work queued on the main executor, hence the drain before the
        // check.
        auto stream = actor->startRecording();
        EXPECT_TRUE(recorder->hasAudioBufferHandler());
    }
    loop.drain();
    EXPECT_FALSE(recorder->hasAudioBufferHandler());
    EXPECT_TRUE(recorder->isRecording.get());
    actor->cancelRecording();
}

TEST_F(ClientFixture, ErrorsOfTheRecorderBecomeErrorEvents) {
    auto stream = actor->startRecording();
    engine().fail(platform::audio::AudioError(platform::audio::AudioError::Kind::deviceRemoved,
                                              "USB Microphone"));
    // The cancel finishes the stream so that it can be collected; the error event sent earlier
    // must still be in it.
    actor->cancelRecording();
    auto errors = only<AudioEvent::error>(collect(stream));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].message.starts_with("Recording failed: ")) << errors[0].message;
}

TEST(ContinuationHolderTests, StatisticsAndDropWarnings) {
    LogCapture logs;
    bool failCopies = false;
    // The copy step is passed in, so the test can make copies fail on demand through failCopies.
    ContinuationHolder holder([&](const PcmBuffer& b) -> std::optional<PcmBuffer> {
        if (failCopies) return std::nullopt;
        return b;
    });
    // With nothing counted yet, no statistics line is written.
    holder.logBufferStats();
    EXPECT_TRUE(logs.messages("AudioClient").empty());

    auto buffer = numbered(0.1f);
    for (int i = 0; i < 3; ++i) holder.yieldBuffer(buffer);  // counted even without a stream
    failCopies = true;
    holder.yieldBuffer(buffer);
    // Three copies succeeded and one failed: 1 of 4 gives the 25.0% below.
    holder.logBufferStats();
    EXPECT_TRUE(
        logs.contains("📊 Recording buffer stats: processed=3, dropped=1, total=4, dropRate=25.0%"));
    EXPECT_TRUE(
        logs.contains("⚠️ 1 audio buffers were dropped due to copy failures - this may cause "
                      "transcription gaps"));

    logs.clear();
    // Logging the statistics restarts the counts, so the next failure is number 1 again and not 2.
    // Of the 25 failures only the first and each tenth are reported, which keeps a lasting fault
    // from flooding the log.
    for (int i = 0; i < 25; ++i) holder.yieldBuffer(buffer);
    EXPECT_EQ(logs.startingWith("⚠️ Audio buffer copy failed"),
              (std::vector<std::string>{"⚠️ Audio buffer copy failed (total dropped: 1)",
                                        "⚠️ Audio buffer copy failed (total dropped: 10)",
                                        "⚠️ Audio buffer copy failed (total dropped: 20)"}));
}

TEST(AudioEventTests, Equality) {
    auto a = std::make_shared<const PcmBuffer>(numbered(0.5f));
    auto b = std::make_shared<const PcmBuffer>(numbered(0.5f));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        AudioEvent left, right;
        bool equal;
    };
    // Buffer events are equal only when they share the same object, not when their samples match.
    // Levels compare as doubles, so a NaN makes a list unequal even to an identical one. Events of
    // different kinds differ whatever they hold.
    const std::vector<Case> cases{
        {{AudioEvent::buffer{{a}}}, {AudioEvent::buffer{{a}}}, true},
        {{AudioEvent::buffer{{a}}},
         {AudioEvent::buffer{{b}}},
         false},  // same samples, other object
        {{AudioEvent::levels{{0.1, nan}}}, {AudioEvent::levels{{0.1, nan}}}, false},
        {{AudioEvent::levels{{0.1, 0.2}}}, {AudioEvent::levels{{0.1, 0.2}}}, true},
        {{AudioEvent::formatInfo{48'000, 1}}, {AudioEvent::formatInfo{48'000, 2}}, false},
        {{AudioEvent::duration{1.0}}, {AudioEvent::error{"1.0"}}, false},
        {{AudioEvent::error{"x"}}, {AudioEvent::error{"x"}}, true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(cases[i].left == cases[i].right, cases[i].equal) << i;
}

TEST(AudioClientValues, TheTestValueReportsEveryCall) {
    std::vector<std::string> reported;
    {
        // The reporter is active only within this block, so the list is complete when it is
        // compared afterwards.
        rt::ScopedIssueReporter capture(
            [&](const std::string& m, const std::source_location&) { reported.push_back(m); });
        auto client = AudioClient::testValue();
        client.warmup();
        // The unimplemented start still hands back a stream, one that ends at once, so a consumer
        // does not hang.
        EXPECT_FALSE(client.startRecording().next().has_value());
        try {
            client.stopRecording();
            ADD_FAILURE() << "expected notRecording";
        } catch (const AudioClientError& e) {
            EXPECT_EQ(e, AudioClientError::notRecording());
        }
        client.cancelRecording();
        EXPECT_FALSE(client.checkPermission());
        EXPECT_FALSE(client.requestPermission());
    }
    // Comparing whole lists demands one report for each call, in call order, with no extra ones.
    EXPECT_EQ(reported,
              (std::vector<std::string>{"Unimplemented: 'AudioClient.warmup'",
                                        "Unimplemented: 'AudioClient.startRecording'",
                                        "Unimplemented: 'AudioClient.stopRecording'",
                                        "Unimplemented: 'AudioClient.cancelRecording'",
                                        "Unimplemented: 'AudioClient.checkPermission'",
                                        "Unimplemented: 'AudioClient.requestPermission'"}));
    EXPECT_EQ(AudioClientError::recordingFailed("disk full").description(),
              "Recording failed: disk full");
}

TEST(AudioClientValues, ThePreviewStreamsSampleEvents) {
    // Only the first three events are read; whether the stream then ends is left open.
    auto stream = AudioClient::previewValue().startRecording();
    EXPECT_EQ(*stream.next(), (AudioEvent{AudioEvent::formatInfo{48'000, 1}}));
    EXPECT_EQ(*stream.next(), (AudioEvent{AudioEvent::levels{std::vector<double>(50, 0.5)}}));
    EXPECT_EQ(*stream.next(), (AudioEvent{AudioEvent::duration{1.0}}));
}
