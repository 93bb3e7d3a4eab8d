/*
 * Runs whole cloud dictation sessions against a scripted test server and checks the text, events
 * and diagnostics that come out. Each test sets a server script before starting, because the
 * transcripts in it are sent once the run has started. The holder is driven through start, audio
 * and stop, while the same underlying session is watched directly to know when a transcript has
 * arrived. Starts and stops run as detached tasks, so that the test thread is free to move the
 * shared test clock they may be waiting on.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <variant>

#include "Velto/Services/Streaming/StreamingTranscriptionService.h"
#include "Velto/Services/Transcription/StreamingTranscriptionActor.h"
#include "devserver/StreamingServer.h"
#include "devserver/TestServer.h"
#include "runtime/Task.h"
#include "tests/support/SettingsOnASmallDisk.h"

namespace velto {
namespace {

using devserver::StreamingServer;
using rt::Json;
using Service = StreamingTranscriptionService;
using Event = StreamingEvent;
using State = ClientStreamingConnectionState;

// The session holder over a real server session talking to the streaming test server.
class CloudSessionRouting : public ::testing::Test {
protected:
    // Declaration order matters from here on: the streaming server takes this one by reference,
    // the session's initialiser reads its base URL, the clock and the store, and the holder wraps
    // the session. Destruction runs the other way, so the holder goes first.
    devserver::TestServer server;
    StreamingServer streaming{server};
    std::shared_ptr<rt::TestClock> clock = std::make_shared<rt::TestClock>();
    std::shared_ptr<rt::InMemoryPreferenceStore> defaults =
        std::make_shared<rt::InMemoryPreferenceStore>();
    std::shared_ptr<Service> session = [this] {
        Service::Environment env;
        env.cookieProvider = [] { return std::optional<std::string>("velto.session=abc"); };
        env.deviceId = "device-1";
        env.baseURL = platform::URL::parse(server.baseURL());
        env.clock = clock;
        env.defaults = defaults;
        env.jitter = [] { return 0.0; };
        return Service::make("cloud/s1", 16000, "en", env);
    }();
    // The factory ignores the requested config and wraps the fixture's one session, so a test can
    // wait on that session's snapshots while it acts through the holder.
    std::shared_ptr<StreamingTranscriptionActor> holder = StreamingTranscriptionActor::make({
        .makeServerEngine =
            [this](const StreamingConfig&) { return CloudStreamingProvider::wrapping(session); },
        .networkType = [] { return std::string("wifi"); },
        .clock = clock,
        .defaults = defaults,
    });

    // Moves the test clock on in poll steps until the task is done, giving the network a
    // moment before each step.
    template <class T>
    T finish(const rt::TaskHandle<T>& task) {
        // Bounded so that a stuck task cannot spin here for ever: 1200 steps of at most 5 ms each
        // spend about 6 s in waitUntil.
        for (int i = 0; i < 1200 && !task.isFinished(); ++i) {
            // The snapshot is ignored; the call serves as a short real-time wait that can end
            // early once the task is done.
            session->waitUntil([&](const Service::Snapshot&) { return task.isFinished(); },
                               std::chrono::milliseconds(5));
            if (task.isFinished()) break;
            rt::waitForTasksToRest();
            clock->advance(Service::connectionPollInterval);
        }
        return task.value();
    }
};

TEST_F(CloudSessionRouting, TheServerSessionsValuesReachTheStreamAndTheResult) {
    StreamingServer::Script script;
    script.afterRunStarted = {
        {{"type", "partial"}, {"text", "hel"}},
        {{"type", "final"},
         {"text", "Hello"},
         {"formatted", true},
         {"words", Json::array({{{"text", "Hello"}, {"start", 120}, {"end", 480}}})}},
    };
    // Held back until the session is ending, so "world" can reach the result only if stopping
    // still takes in late transcripts.
    script.beforeTerminated = {{{"type", "final"}, {"text", "world"}, {"formatted", true}}};
    streaming.setScript(script);

    auto stream = finish(rt::Task::detached([this] {
        return holder->startStreaming({"cloud/s1", "en", 16000, false});
    }));
    // Stopping before "Hello" has arrived would leave the order of the events below to chance.
    ASSERT_TRUE(session->waitUntil(
        [](const Service::Snapshot& s) { return s.finalTranscript == "Hello"; }));
    holder->processStreamingAudio(std::make_shared<const platform::audio::PcmBuffer>(
        platform::audio::PcmBuffer::mono(std::vector<float>(1600, 0.2f), 16000)));
    auto result = finish(rt::Task::detached([this] { return holder->stopStreaming(); }));

    EXPECT_EQ(result.text, "Hello world");
    ASSERT_TRUE(result.segments);
    EXPECT_EQ(result.segments->at(0).text, "Hello");
    ASSERT_TRUE(result.diagnostics);
    // 1600 samples sent as 16-bit audio make 1600 × 2 = 3200 bytes.
    EXPECT_EQ(result.diagnostics->counters.totalAudioBytes, 3200);
    EXPECT_GE(result.diagnostics->counters.finalUpdates, 1);
    EXPECT_EQ(result.diagnostics->events.at(2).name, "termination");
    // rfind with position 0 is a prefix test, since the duration that follows is not fixed.
    EXPECT_EQ(result.diagnostics->events.at(2).detail->rfind("reason=user_stop duration=", 0), 0u);

    std::vector<Event> events;
    while (auto e = stream.next()) events.push_back(*e);
    // Gives the index of the first equal event, or events.size() if there is none. A missing event
    // on the left of a comparison therefore fails it, but one on the right passes; the last event
    // of the chain is for that reason also compared with the end.
    auto position = [&](const Event& wanted) {
        return std::find(events.begin(), events.end(), wanted) - events.begin();
    };
    const auto end = static_cast<long>(events.size());
    // Initial values first, then the session's own progress in order.
    EXPECT_EQ(events.at(4), (Event{Event::connectionStateChanged{State::disconnected}}));
    EXPECT_LT(position(Event{Event::connectionStateChanged{State::running}}),
              position(Event{Event::partialTranscriptUpdated{"hel"}}));
    EXPECT_LT(position(Event{Event::partialTranscriptUpdated{"hel"}}),
              position(Event{Event::finalTranscriptUpdated{"Hello"}}));
    EXPECT_LT(position(Event{Event::finalTranscriptUpdated{"Hello"}}), end);
    EXPECT_EQ(
        std::count(events.begin(), events.end(), Event{Event::finalTranscriptUpdated{"Hello"}}), 1);
}

// The last session's diagnostics are kept in the settings only for the person to export: a
// settings file on a full disk loses that copy, never the dictation's text.
TEST_F(CloudSessionRouting, ASessionEndsWithItsTextWhenItsDiagnosticsCannotBeKept) {
    velto::testing::SettingsOnASmallDisk disk;
    if (!disk.mounted()) GTEST_SKIP() << disk.reason();
    // Only the holder gets the small disk's settings; the session keeps the fixture's in-memory
    // store, so a failed write can come only from the holder's side.
    holder = StreamingTranscriptionActor::make({
        .makeServerEngine =
            [this](const StreamingConfig&) { return CloudStreamingProvider::wrapping(session); },
        .networkType = [] { return std::string("wifi"); },
        .clock = clock,
        .defaults = disk.settings,
    });
    StreamingServer::Script script;
    script.afterRunStarted = {{{"type", "final"}, {"text", "Kept words"}, {"formatted", true}}};
    streaming.setScript(script);
    // Filled after the holder is made but before either session, so both endings meet a full disk.
    disk.fill();
    // Both ways of ending run on the same holder, so the second round also shows that a new
    // session can start after one ended on the full disk.
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "stopped");
        finish(rt::Task::detached([this] {
            return holder->startStreaming({"cloud/s1", "en", 16000, false});
        }));
        ASSERT_TRUE(session->waitUntil(
            [](const Service::Snapshot& s) { return s.finalTranscript == "Kept words"; }));
        if (reset) {
            EXPECT_NO_THROW(holder->resetStreaming());
            continue;
        }
        auto stopped = rt::Task::detached([this] { return holder->stopStreaming(); });
        std::optional<StreamingResult> result;
        // An error from the stop is rethrown inside finish. The result then stays empty, and the
        // next check fails on "" instead of reading an absent value.
        EXPECT_NO_THROW(result = finish(stopped));
        EXPECT_EQ(result ? result->text : "", "Kept words");
    }
    EXPECT_TRUE(disk.emptiedAndWhole());
}

// A server that sends transcripts faster than the dictation reads them (a main thread busy with
// each one) leaves a bounded number of unread events, which still add up to the session's text.
TEST_F(CloudSessionRouting, AFloodOfTranscriptsLeavesFewUnreadEventsThatAddUpToTheSessionsText) {
    StreamingServer::Script script;
    // Makes each partial a little over 1000 bytes, so the 3000 of them come to about 3 MB if none
    // is dropped.
    const std::string filler(1000, 'x');
    for (int i = 0; i < 3000; ++i) {
        script.afterRunStarted.push_back(
            {{"type", "partial"}, {"text", filler + std::to_string(i)}});
        // Finals follow partials 999 and 1999 but not 2999, so the session ends with a partial
        // still open after the last final.
        if (i == 999 || i == 1999)
            script.afterRunStarted.push_back(
                {{"type", "final"}, {"text", "f" + std::to_string(i)}, {"formatted", true}});
    }
    streaming.setScript(script);
    auto stream = finish(rt::Task::detached([this] {
        return holder->startStreaming({"cloud/s1", "en", 16000, false});
    }));
    const std::string lastPartial = filler + "2999";
    // Nothing reads the stream during this wait, so the whole flood has to be absorbed while
    // unread.
    ASSERT_TRUE(session->waitUntil(
        [&](const Service::Snapshot& s) { return s.partialTranscript == lastPartial; },
        std::chrono::seconds(60)));
    auto result = finish(rt::Task::detached([this] { return holder->stopStreaming(); }));
    // The open partial is joined to the finals, so stopping loses no words that were never
    // finalised.
    EXPECT_EQ(result.text, "f999 f1999 " + lastPartial);

    // Read now, as the dictation's reducer reads them.
    std::size_t count = 0, bytes = 0;
    std::string partial, final;
    while (auto e = stream.next()) {
        ++count;
        // Both kinds of event carry the full current text, so each replaces the last one. A final
        // also clears the partial, which means dropping or reordering events around a final would
        // show in the two texts checked below.
        if (auto* p = std::get_if<Event::partialTranscriptUpdated>(&e->value)) {
            bytes += p->text.size();
            partial = p->text;
        } else if (auto* f = std::get_if<Event::finalTranscriptUpdated>(&e->value)) {
            bytes += f->text.size();
            final = f->text;
            partial.clear();
        }
    }
    EXPECT_EQ(partial, lastPartial);
    EXPECT_EQ(final, "f999 f1999");
    // Keeping every event would give over 3000 of them and about 3 MB, far above both limits.
    EXPECT_LT(count, 400u);
    EXPECT_LT(bytes, 600'000u);
}

}  // namespace
}  // namespace velto
