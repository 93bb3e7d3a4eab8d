/*
 * Drives the remote diarization client against a local test server, checking the requests it sends
 * and what it makes of the replies. Most tests share a fixture whose session runs on a test clock
 * and whose cookie and base URL are read through callbacks, so a test can change them after the
 * client is built. A start posts the recording and yields a job id; a poll asks for that job and
 * yields its state. The later tests cover refusals, redirects, time limits and the stand-alone
 * test value. Routes must be set before the call they answer, since the client calls block until a
 * reply or an error.
 */
#include <gtest/gtest.h>

#include "Velto/Services/Transcription/RemoteDiarizationClient.h"
#include "devserver/TestServer.h"
#include "platform/net/URLError.h"
#include "runtime/Issue.h"
#include "runtime/Task.h"
#include "tests/Velto/Services/Transcription/TranscriptionTestSupport.h"
#include "tests/support/TricklingReply.h"

namespace velto {
namespace {

using devserver::Response;
using std::chrono::seconds;

// Member order matters here: the audio file needs the folder, and building the client needs the
// clock, because the session is made during construction.
class RemoteDiarization : public ::testing::Test {
protected:
    devserver::TestServer server;
    testing::TempDir folder;
    std::shared_ptr<rt::TestClock> clock = std::make_shared<rt::TestClock>();
    std::optional<std::string> cookie = "better-auth.session_token=abc";
    // Taken once from the server, which must therefore be declared above.
    std::string baseURL = server.baseURL();
    // The URL and cookie callbacks run later and read the fixture's current members, while the
    // session lambda is invoked on the spot by its trailing parentheses.
    RemoteDiarizationClient client = RemoteDiarizationClient::live({
        .apiServerURL = [this] { return *platform::URL::parse(baseURL); },
        .cookie = [this] { return cookie; },
        .session =
            [this] {
                auto c = platform::URLSessionConfiguration::defaultConfiguration();
                // Puts the session's timeouts on the test clock, so a 120 second limit can be
                // tested without waiting.
                c.clock = clock;
                return std::make_shared<platform::URLSession>(c);
            }(),
    });
    // The upper-case extension checks that the type lookup ignores case: ".MP3" must still be sent
    // as audio/mpeg. The space checks that the name travels unchanged.
    std::filesystem::path audio = folder.write("Team Call.MP3", "ID3 mp3 bytes");
};

TEST_F(RemoteDiarization, StartUploadsTheFileWithItsHeadersAndReturnsTheJobId) {
    server.route("POST", "/api/diarization/sarvam", Response::json(R"({"jobId":"job-42_a"})"));
    // The model id is padded and has no prefix. It must be trimmed and given "cloud/", so "  s1
    // \n" arrives as "cloud/s1".
    EXPECT_EQ(client.startSarvamBatchJob(audio, "  s1 \n", "hi-IN"), "job-42_a");
    auto r = *server.lastRequest();
    EXPECT_EQ(r.body, "ID3 mp3 bytes");
    EXPECT_EQ(r.header("Content-Type"), "audio/mpeg");
    EXPECT_EQ(r.header("X-Audio-Content-Type"), "audio/mpeg");
    EXPECT_EQ(r.header("X-Audio-Filename"), "Team Call.MP3");
    EXPECT_EQ(r.header("X-Model-ID"), "cloud/s1");
    EXPECT_EQ(r.header("X-Language"), "hi-IN");
    EXPECT_EQ(r.header("Cookie"), cookie);
}

// Covers how model id, language and file name become header values when the input is already
// prefixed, blank or unfit for a header.
TEST_F(RemoteDiarization, StartHeaderRules) {
    server.route("POST", "/api/diarization/sarvam", Response::json(R"({"jobId":"j"})"));
    struct Case {
        std::string modelId;
        std::optional<std::string> language;
        std::string sentModel;
        std::optional<std::string> sentLanguage;
    };
    // A "cloud/" prefix is kept and a "local/" one is replaced by it, while an empty id stays
    // empty instead of becoming a bare prefix. A blank language sends no header, and one holding a
    // line break is dropped whole, not cut at the break.
    const Case cases[] = {
        {"cloud/s1", std::nullopt, "cloud/s1", std::nullopt},
        {"local/parakeet-tdt-0.6b-v3", "   ", "cloud/parakeet-tdt-0.6b-v3", std::nullopt},
        {"", "en\nX-Evil: 1", "", std::nullopt},
    };
    for (const auto& c : cases) {
        client.startSarvamBatchJob(audio, c.modelId, c.language);
        auto r = *server.lastRequest();
        // An empty expected model still requires the header to be present, as an absent one would
        // compare as nullopt.
        EXPECT_EQ(r.header("X-Model-ID"), c.sentModel) << c.modelId;
        EXPECT_EQ(r.header("X-Language"), c.sentLanguage) << c.modelId;
        EXPECT_EQ(r.header("X-Evil"), std::nullopt);
    }
    // A file name with control characters still names the file, never splits a header.
    auto odd = folder.write("a\tb\x7f.wav", "x");
    // The tab and the 0x7f byte each turn into an underscore, so "a", tab, "b", 0x7f gives "a_b_"
    // before the extension.
    client.startSarvamBatchJob(odd, "s1", std::nullopt);
    EXPECT_EQ(server.lastRequest()->header("X-Audio-Filename"), "a_b_.wav");
}

TEST_F(RemoteDiarization, PollMapsTheJobState) {
    struct Case {
        std::string reply;
        RemoteDiarizationResult expected;  // utterance ids are compared apart
    };
    using S = RemoteDiarizationStatus;
    // An empty utterance list must come back as an empty vector, not as a missing one. In the last
    // reply "gone" has no speaker and "blank" has a whitespace one, so both are dropped and two of
    // four remain. A kept speaker id retains its spaces, and an absent confidence stays absent.
    const Case cases[] = {
        {R"({"status":"pending"})", {S::pending, std::nullopt, std::nullopt}},
        {R"({"status":"ready","utterances":[]})",
         {S::ready, std::vector<core::DiarizedUtterance>{}, std::nullopt}},
        {R"({"status":"failed","error":"Audio too short"})",
         {S::failed, std::nullopt, "Audio too short"}},
        {R"({"status":"ready","utterances":[)"
         R"({"text":"hi","startTime":0.5,"endTime":1.5,"confidence":0.7,"speakerId":" SPEAKER_1 "},)"
         R"({"text":"gone","startTime":2,"endTime":3},)"
         R"({"text":"blank","startTime":3,"endTime":4,"speakerId":" \n"},)"
         R"({"text":"yo","startTime":4,"endTime":5,"speakerId":"S2"}]})",
         {S::ready,
          std::vector<core::DiarizedUtterance>{{{}, " SPEAKER_1 ", 0.5, 1.5, "hi", 0.7},
                                               {{}, "S2", 4, 5, "yo", std::nullopt}},
          std::nullopt}},
    };
    for (const auto& c : cases) {
        server.route("GET", "/api/diarization/sarvam/job-1", Response::json(c.reply));
        auto result = client.pollSarvamBatchJob("job-1");
        // The replies carry no utterance ids, so the expected ones are copied over before
        // comparing; equality then checks the remaining fields.
        if (result.utterances)
            for (std::size_t i = 0; i < result.utterances->size(); ++i)
                (*result.utterances)[i].id = (*c.expected.utterances)[i].id;
        EXPECT_EQ(result, c.expected) << c.reply;
        auto r = *server.lastRequest();
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.header("Cookie"), cookie);
        // A poll has no body, so it must not claim a content type.
        EXPECT_EQ(r.header("Content-Type"), std::nullopt);
    }
}

TEST_F(RemoteDiarization, FailuresCarryTheStatusAndTheBodyText) {
    struct Case {
        Response reply;
        int code;
        std::string description;
    };
    // The body text becomes the description when it is readable. An empty body, or bytes that are
    // not valid UTF-8, fall back to a sentence built from the status code.
    const Case cases[] = {
        {Response::text("", 404), 404, "Server returned 404"},
        {Response::text("Job store unavailable", 500), 500, "Job store unavailable"},
        {Response::text(std::string("\xff\xfe", 2), 503), 503, "Server returned 503"},
    };
    for (const auto& c : cases) {
        // The empty method matches both GET and POST, and the trailing star covers the bare start
        // path as well as the poll path with its job id.
        server.route("", "/api/diarization/sarvam*", c.reply);
        for (int op = 0; op < 2; ++op) {
            try {
                if (op == 0)
                    client.pollSarvamBatchJob("job");
                else
                    client.startSarvamBatchJob(audio, "s1", std::nullopt);
                // Reached only if the call returned normally, which for an error status is itself
                // the failure.
                ADD_FAILURE();
            } catch (const RemoteDiarizationError& e) {
                EXPECT_EQ(e.code, c.code);
                EXPECT_EQ(e.description(), c.description);
            }
        }
    }
    // A successful status is not enough: an unknown job state, or a start reply without "jobId",
    // must throw too. The exception type is left open here.
    server.route("GET", "/api/diarization/sarvam/*", Response::json(R"({"status":"done"})"));
    EXPECT_ANY_THROW(client.pollSarvamBatchJob("job"));
    server.route("POST", "/api/diarization/sarvam", Response::json(R"({"id":"x"})"));
    EXPECT_ANY_THROW(client.startSarvamBatchJob(audio, "s1", std::nullopt));
}

TEST_F(RemoteDiarization, HostileJobIdsAreRefusedBeforeAnyRequest) {
    // This route would answer a poll with a valid pending state, so an exception below can come
    // only from the check of the id itself.
    server.route("", "/*", Response::json(R"({"status":"pending","jobId":"../../admin"})"));
    // Covers an empty id, path steps, a slash, a query mark, a percent escape, a space and a
    // non-ASCII letter.
    for (const std::string id : {"", "../etc/passwd", "a/b", "job?x=1", "job%2F", "job id", "é"}) {
        EXPECT_THROW(client.pollSarvamBatchJob(id), RemoteDiarizationError) << id;
    }
    // Must stay ahead of the start call below, which does reach the server.
    EXPECT_EQ(server.requestCount(), 0u);
    // A start reply whose job id could not be polled safely is refused too.
    EXPECT_THROW(client.startSarvamBatchJob(audio, "s1", std::nullopt), RemoteDiarizationError);
}

TEST_F(RemoteDiarization, WithoutACookieTheRequestGoesWithoutOne) {
    server.route("GET", "/api/diarization/sarvam/*", Response::json(R"({"status":"pending"})"));
    // The client already exists at this point, so the test also shows that the cookie is read per
    // request and not stored at construction.
    cookie.reset();
    client.pollSarvamBatchJob("j1");
    EXPECT_EQ(server.lastRequest()->header("Cookie"), std::nullopt);
}

TEST_F(RemoteDiarization, TheCookieFollowsARedirectOnlyWithinTheServer) {
    // Another port of this host would answer for the job.
    devserver::TestServer elsewhere;
    // The reply has both "status" and "jobId", so it satisfies a poll and a start alike. The path
    // is open because the redirect may lead to either endpoint.
    elsewhere.route("", "/*", Response::json(R"({"status":"pending","jobId":"j2"})"));
    server.route("", "/api/moved", Response::json(R"({"status":"pending","jobId":"j2"})"));
    struct Case {
        int status;
        bool sameServer;
    };
    // Five redirect codes are tried towards the other server, and two within the same one. The
    // latter show that the cookie is withheld because of the destination and not because of the
    // redirect.
    for (auto [status, sameServer] :
         {Case{301, false}, Case{302, false}, Case{303, false}, Case{307, false},
          Case{308, false}, Case{302, true}, Case{307, true}}) {
        for (bool poll : {true, false}) {
            SCOPED_TRACE(std::to_string(status) + (sameServer ? " same server" : " elsewhere") +
                         (poll ? " poll" : " start"));
            auto& target = sameServer ? server : elsewhere;
            const std::string path =
                poll ? "/api/diarization/sarvam/j1" : "/api/diarization/sarvam";
            // The method is left empty because the second request may keep POST or turn into GET,
            // depending on the redirect code.
            server.route("", path,
                         Response::redirect(target.url(sameServer ? "/api/moved" : path), status));
            // Both logs are emptied each round, so the last request on the target belongs to this
            // redirect. On the same server the last one is the request to "/api/moved", after the
            // one that was redirected.
            elsewhere.clearRequests();
            server.clearRequests();
            if (poll)
                client.pollSarvamBatchJob("j1");
            else
                client.startSarvamBatchJob(audio, "s1", std::nullopt);
            auto landed = target.lastRequest();
            ASSERT_TRUE(landed);
            EXPECT_EQ(landed->header("Cookie"), sameServer ? cookie : std::nullopt);
        }
    }
}

TEST_F(RemoteDiarization, RequestsTimeOutOnTheInjectedClock) {
    server.route("", "/api/diarization/sarvam*", [](devserver::Exchange& e) { e.stall(); });
    struct Case {
        std::function<void()> call;
        int timeout;
    };
    // A poll may stay idle for 30 seconds and an upload for 120.
    const Case cases[] = {
        {[&] { client.pollSarvamBatchJob("j1"); }, 30},
        {[&] { client.startSarvamBatchJob(audio, "s1", std::nullopt); }, 120},
    };
    for (const auto& c : cases) {
        // The server's count runs on over the loop, so the second case must wait for one more
        // request than the first left behind.
        auto before = server.requestCount();
        // The call blocks on the stalled reply, so it needs a task of its own while this thread
        // moves the clock.
        auto task = rt::Task::spawn(c.call);
        // The clock may move only once the request is under way; moved earlier, the limit would be
        // counted from a later start.
        ASSERT_TRUE(server.waitForRequests(before + 1));
        // Stops one second short, at 29 or 119, to prove the limit does not fire early. The next
        // second must end the call.
        clock->advance(seconds(c.timeout - 1));
        EXPECT_FALSE(task.isFinished());
        clock->advance(seconds(1));
        try {
            // Rethrows in this thread whatever ended the task.
            task.value();
            ADD_FAILURE();
        } catch (const platform::URLError& e) {
            EXPECT_EQ(e.kind, platform::URLError::Kind::timedOut);
        }
    }
    // Released only now: released within the loop, a stall could go on in the next case's
    // handler (at its stall before the timed-out one's had woken), which then answered at once.
    server.releaseStall(static_cast<int>(std::size(cases)));
}

// A server that answers a byte now and then never lets the idle limits fire: a start and a poll
// still end at their own totals, in the transfer's error, where speaker labelling would have
// waited for as long as the server kept it up. A start's total grows with the recording, so a
// long one on a slow line is not cut. A reply in time is unaffected and leaves no timer behind.
TEST(RemoteDiarizationTotals, ARequestThatKeepsTricklingEndsAtItsLimit) {
    testing::TempDir folder;
    // 1 << 20 bytes is 1 MiB, or 64 blocks of 16 KiB, which adds 64 seconds to the start's limit.
    const auto recording = folder.write("long.wav", std::string(1 << 20, 'a'));
    struct Case {
        const char* what;
        const char* method;
        const char* path;
        const char* reply;
        rt::Duration limit;
        std::function<void(const RemoteDiarizationClient&)> call;
    };
    const Case cases[] = {
        {"poll", "GET", "/api/diarization/sarvam/j1", R"({"status":"pending"})", seconds(300),
         [](const RemoteDiarizationClient& c) { c.pollSarvamBatchJob("j1"); }},
        // Ten minutes, and a second for each 16 KiB of the 1 MiB recording.
        {"start", "POST", "/api/diarization/sarvam", R"({"jobId":"j1"})", seconds(600 + 64),
         [&](const RemoteDiarizationClient& c) {
             c.startSarvamBatchJob(recording, "s1", std::nullopt);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Server and clock are new for each case, so timers and time from the poll cannot affect
        // the start.
        devserver::TestServer server;
        auto clock = std::make_shared<rt::TestClock>();
        // The test clock is given to the client and not to the session, so it drives the client's
        // total limit while the session keeps its default settings.
        auto client = RemoteDiarizationClient::live({
            .apiServerURL = [&] { return *platform::URL::parse(server.baseURL()); },
            .cookie = [] { return std::optional<std::string>("s=1"); },
            .session = std::make_shared<platform::URLSession>(),
            .clock = clock,
        });
        server.route(c.method, c.path, testing::tricklingReply());
        // Stays empty if the call returns without an error, so the comparison below also catches
        // an unexpected success.
        std::string failure;
        testing::endsAtTimeLimit(server, *clock, c.limit, [&] {
            try {
                c.call(client);
            } catch (const std::exception& e) {
                failure = rt::describe(e);
            }
        });
        EXPECT_EQ(failure, "The request timed out.");

        // Replaces the trickling route on the same path, so the same client now gets a prompt
        // reply.
        server.route(c.method, c.path, Response::json(c.reply));
        EXPECT_NO_THROW(c.call(client));
        EXPECT_EQ(clock->pendingCount(), 0u) << "a timer outlived its request";
    }
}

// Raw values must survive a round trip and are matched case-sensitively. The test value answers
// with defaults and reports each use.
TEST(RemoteDiarizationValues, StatusRawValuesAndTheTestValue) {
    for (auto s : {RemoteDiarizationStatus::pending, RemoteDiarizationStatus::ready,
                   RemoteDiarizationStatus::failed})
        EXPECT_EQ(remoteDiarizationStatus(rawValue(s)), s);
    EXPECT_EQ(remoteDiarizationStatus("Ready"), std::nullopt);

    std::vector<std::string> issues;
    // Collects the reported issues while in scope, so the unimplemented calls can be compared as
    // text, in call order.
    rt::ScopedIssueReporter capture(
        [&](const std::string& m, const std::source_location&) { issues.push_back(m); });
    auto client = RemoteDiarizationClient::testValue();
    EXPECT_EQ(client.pollSarvamBatchJob("j"), RemoteDiarizationResult{});
    EXPECT_EQ(client.startSarvamBatchJob("/tmp/a.wav", "s1", std::nullopt), "");
    EXPECT_EQ(issues, (std::vector<std::string>{
                          "Unimplemented: 'RemoteDiarizationClient.pollSarvamBatchJob'",
                          "Unimplemented: 'RemoteDiarizationClient.startSarvamBatchJob'"}));
}

}  // namespace
}  // namespace velto
