/*
 * Uploads a clip to a local test server and checks both ends: the recorded request, and the
 * result, error and breadcrumbs on the caller's side. transcribe() builds a new service per call
 * around one shared crash reporter, settings store and manual clock, so breadcrumbs add up over a
 * test. Address and cookie are read through callbacks, which lets a test change those fields
 * between calls. Routes must be set before transcribe(), since it blocks until a reply or an
 * error; the stalled-server test runs it in a task and moves the clock meanwhile.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "Velto/Services/Transcription/BinaryTranscriptionService.h"
#include "Velto/Services/Transcription/TranscriptionError.h"
#include "Velto/Services/Transcription/TranscriptionModel.h"
#include "devserver/TestServer.h"
#include "platform/audio/AudioError.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/net/URLError.h"
#include "runtime/Logger.h"
#include "runtime/Task.h"
#include "tests/Velto/Services/Transcription/TranscriptionTestSupport.h"
#include "tests/support/HeldReads.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RedirectCases.h"

namespace velto {
namespace {

using devserver::Response;
using std::chrono::seconds;

// The length is given because the literal holds a NUL: 4 letters, 3 control bytes and the 6
// characters of " audio" make 13. Without it the string would end after RIFF. The same 13 comes
// back as Content-Length and fileSizeBytes.
const std::string kAudio("RIFF\0\x01\x02 audio", 13);  // bytes that no text path keeps

ModelInfo cloudModel(std::string name = "s1") {
    ModelInfo m;
    m.id = rt::Uuid::random();
    m.provider = core::ModelProvider::cloud;
    m.name = std::move(name);
    m.displayName = "Sarvam One";
    return m;
}

// Members are initialised in the order they are declared: folder has to come before crash and
// audio, which take paths in it, and server before baseURL.
class Upload : public ::testing::Test {
protected:
    devserver::TestServer server;
    testing::TempDir folder;
    platform::CrashReporter crash{folder.path() / "crash"};
    std::shared_ptr<rt::TestClock> clock = std::make_shared<rt::TestClock>();
    std::shared_ptr<rt::PreferenceStore> defaults = platform::UserDefaults::inMemory();
    std::optional<std::string> cookie = "better-auth.session_token=abc";
    std::string baseURL = server.baseURL();
    // With the extension in upper case, the expected audio/wav and "wav" hold only if the service
    // ignores case.
    std::filesystem::path audio = folder.write("clip.WAV", kAudio);

    // The callbacks capture this and the reporter is passed by address, so a service must not
    // outlive the fixture. Both callbacks read the fields when the service calls them, not when it
    // is built.
    BinaryTranscriptionService service() {
        return BinaryTranscriptionService({
            .apiServerURL = [this] { return *platform::URL::parse(baseURL); },
            .cookie = [this] { return cookie; },
            .defaults = defaults,
            .clock = clock,
            .crashReporter = &crash,
        });
    }
    TranscriptionResult transcribe(const std::optional<std::string>& language = "fr",
                                   const TranscriptionModel& model = cloudModel()) {
        auto s = service();
        return s.transcribe(audio, model, language);
    }
    // Breadcrumbs other than upload progress.
    std::vector<std::string> crumbs() {
        std::vector<std::string> out;
        for (const auto& b : crash.breadcrumbs())
            if (b.message != "binary.transcription.upload.progress") out.push_back(b.message);
        return out;
    }
    std::vector<std::string> progressPercents() {
        std::vector<std::string> out;
        for (const auto& b : crash.breadcrumbs())
            if (b.message == "binary.transcription.upload.progress")
                out.push_back(b.data.at("percent"));
        return out;
    }
};

TEST_F(Upload, SendsTheFileUnchangedWithItsHeadersAndReadsTheReply) {
    // This setting is what asks for X-Diarize below; the test of the reply rules leaves it unset
    // and expects no such header.
    defaults->set("speakerLabelingEnabled", true);
    // The reply tests several rules at once: a provider that must not replace the model's own, a
    // word without confidence, and three utterances whose speaker ids are padded, blank and
    // absent.
    server.route(
        "POST", "/api/transcribe",
        Response::json(R"({"text":" Hello there ","confidence":0.9,"duration":3.5,)"
                       R"("modelUsed":"s1-v2","provider":"ignored",)"
                       R"("diarizationJobId":"job_1",)"
                       R"("words":[{"text":"Hello","startTime":0.1,"endTime":0.4,)"
                       R"("confidence":0.8},{"text":"there","startTime":0.5,"endTime":0.9}],)"
                       R"("utterances":[{"text":"Hello","startTime":0,"endTime":1,)"
                       R"("speakerId":"  A \n"},{"text":"x","startTime":1,"endTime":2,)"
                       R"("speakerId":"  "},{"text":"y","startTime":2,"endTime":3}]})"));
    velto::testing::LogCapture logs;
    auto result = transcribe("fr");
    // The times read as a person writes them (the injected clock stood still).
    EXPECT_EQ(logs.count("Binary transcription completed in 0 s, audio duration: 3.5 s"), 1);

    auto request = *server.lastRequest();
    EXPECT_EQ(request.body, kAudio);
    EXPECT_EQ(request.header("Content-Type"), "audio/wav");
    EXPECT_EQ(request.header("X-Model-ID"), "s1");
    EXPECT_EQ(request.header("X-Language"), "fr");
    EXPECT_EQ(request.header("X-Diarize"), "true");
    EXPECT_EQ(request.header("Content-Length"), "13");
    EXPECT_EQ(request.header("Cookie"), cookie);

    EXPECT_EQ(result.text, " Hello there ");
    EXPECT_EQ(result.confidence, 0.9);
    // The reply names no language, so the requested one is kept.
    EXPECT_EQ(result.language, "fr");
    EXPECT_EQ(result.duration, 3.5);
    EXPECT_EQ(result.model, "s1-v2");
    EXPECT_EQ(result.modelId, "s1-v2");
    EXPECT_EQ(result.provider, core::ModelProvider::cloud);
    ASSERT_TRUE(result.segments);
    ASSERT_EQ(result.segments->size(), 2u);
    EXPECT_EQ((*result.segments)[1].text, "there");
    EXPECT_EQ((*result.segments)[1].confidence, std::nullopt);
    ASSERT_TRUE(result.diarizedUtterances);
    // Of the three utterances one is left: its padded id is trimmed to A, while the blank and the
    // absent speaker ids drop theirs.
    ASSERT_EQ(result.diarizedUtterances->size(), 1u);
    EXPECT_EQ((*result.diarizedUtterances)[0].speakerId, "A");
    // A job id alone would mean pending; one usable utterance makes the status ready.
    EXPECT_EQ(result.diarizationStatus, DiarizationStatus::ready);
    EXPECT_EQ(result.diarizationJobId, "job_1");
    EXPECT_EQ(crumbs(), (std::vector<std::string>{"binary.transcription.start",
                                                  "binary.transcription.completed"}));
    auto start = crash.breadcrumbs().front();
    EXPECT_EQ(start.category, "transcription.binary");
    EXPECT_EQ(
        start.data,
        (std::map<std::string, std::string>{
            {"model", "s1"}, {"language", "fr"}, {"fileSizeBytes", "13"}, {"extension", "wav"}}));
    EXPECT_EQ(crash.breadcrumbs().back().data.at("audioDuration"), "3.50");
    // The upload itself reported its progress; the whole file went in the last report.
    ASSERT_FALSE(progressPercents().empty());
    EXPECT_EQ(progressPercents().back(), "100");
}

TEST_F(Upload, TheCookieFollowsARedirectOnlyWithinTheServer) {
    // Another port of this host would take the upload and answer for it.
    devserver::TestServer elsewhere;
    elsewhere.route("", "/api/transcribe", Response::json(R"({"text":"elsewhere"})"));
    server.route("", "/api/moved", Response::json(R"({"text":"moved"})"));
    for (const auto& redirect : velto::testing::kRedirectCases) {
        SCOPED_TRACE(redirect.name());
        const auto [status, sameServer] = redirect;
        auto& target = sameServer ? server : elsewhere;
        server.route("POST", "/api/transcribe",
                     Response::redirect(target.url(sameServer ? "/api/moved" : "/api/transcribe"),
                                        status));
        // Old requests go before each round; otherwise lastRequest() could return one from an
        // earlier case and pass for a redirect that never arrived.
        elsewhere.clearRequests();
        server.clearRequests();
        EXPECT_EQ(transcribe().text, sameServer ? "moved" : "elsewhere");
        auto landed = target.lastRequest();
        ASSERT_TRUE(landed);
        EXPECT_EQ(landed->header("Cookie"), sameServer ? cookie : std::nullopt);
        if (sameServer) EXPECT_EQ(landed->body, kAudio);
    }
}

TEST_F(Upload, ReplyRulesForLanguageModelAndSpeakerStatus) {
    struct Case {
        std::optional<std::string> language;
        std::string reply;
        std::optional<std::string> expectedLanguage;
        DiarizationStatus status;
        // No value means the result has no utterance list at all; 0 means the list is there but
        // its entries were dropped for want of a speaker id.
        std::optional<std::size_t> utterances;
    };
    // With no language requested, hi from the reply is taken; an empty request is kept and sent as
    // an empty header. The status follows from the reply: a job id without usable utterances is
    // pending, and utterances with neither a speaker nor a job id count as notRequested.
    const Case cases[] = {
        {std::nullopt, R"({"text":"a"})", std::nullopt, DiarizationStatus::notRequested,
         std::nullopt},
        {std::nullopt, R"({"text":"a","language":"hi"})", "hi", DiarizationStatus::notRequested,
         std::nullopt},
        {"", R"({"text":"a","diarizationJobId":"j"})", "", DiarizationStatus::pending,
         std::nullopt},
        {"en", R"({"text":"a","utterances":[{"text":"b","startTime":0,"endTime":1}]})", "en",
         DiarizationStatus::notRequested, 0},
        {"en",
         R"({"text":"a","diarizationJobId":"j","utterances":[{"text":"b","startTime":0,)"
         R"("endTime":1,"speakerId":""}]})",
         "en", DiarizationStatus::pending, 0},
    };
    for (const auto& c : cases) {
        server.route("POST", "/api/transcribe", Response::json(c.reply));
        auto result = transcribe(c.language);
        auto request = *server.lastRequest();
        EXPECT_EQ(request.header("X-Language"), c.language) << c.reply;
        EXPECT_EQ(request.header("X-Diarize"), std::nullopt);
        EXPECT_EQ(result.language, c.expectedLanguage) << c.reply;
        EXPECT_EQ(result.model, "s1");  // no "modelUsed"
        EXPECT_EQ(result.diarizationStatus, c.status) << c.reply;
        EXPECT_EQ(result.diarizedUtterances ? std::optional(result.diarizedUtterances->size())
                                            : std::nullopt,
                  c.utterances)
            << c.reply;
    }
    EXPECT_EQ(crash.breadcrumbs().front().data.at("language"), "auto");
}

TEST_F(Upload, RefusedRepliesBecomeApiErrorsWithAnEvent) {
    struct Case {
        Response reply;
        std::string description;
        std::string event;
    };
    // The status picks the branch. 400, 413 and 500 have their own event; for 400 and 500 the
    // error text of a JSON body becomes the message, and the 400 without one falls back to a fixed
    // sentence. The other statuses give just the number: the 502 drops its "x", and 201 is refused
    // although its body is a valid reply.
    const Case cases[] = {
        {Response::json(R"({"error":"Unsupported codec","code":"E1"})", 400),
         "API error: Unsupported codec",
         "binary.transcription.bad_request error=Unsupported codec model=s1"},
        {Response::text("nope", 400), "API error: Invalid request - check audio format or model ID",
         "binary.transcription.bad_request error=unknown model=s1"},
        {Response::text("<html>too big</html>", 413),
         "API error: File too large for selected model",
         "binary.transcription.file_too_large error=unknown model=s1"},
        {Response::json(R"({"error":"Provider down"})", 500), "API error: Provider down",
         "binary.transcription.server_error error=Provider down model=s1"},
        {Response::json(R"({"error":"x"})", 502), "API error: Unexpected error (HTTP 502)",
         "binary.transcription.unexpected_status model=s1 status=502"},
        {Response::json(R"({"text":"a"})", 201), "API error: Unexpected error (HTTP 201)",
         "binary.transcription.unexpected_status model=s1 status=201"},
        {Response::text("", 401), "API error: Unexpected error (HTTP 401)",
         "binary.transcription.unexpected_status model=s1 status=401"},
    };
    for (const auto& c : cases) {
        server.route("POST", "/api/transcribe", c.reply);
        try {
            transcribe();
            ADD_FAILURE() << c.description;
        } catch (const TranscriptionError& e) {
            EXPECT_EQ(e.description(), c.description);
        }
        EXPECT_EQ(testing::capturedMessages(crash).back(), c.event);
    }
}

TEST_F(Upload, NothingIsSentForAnUnusableModelMissingCookieOrInsecureServer) {
    ModelInfo onDevice = cloudModel("local-thing");
    onDevice.provider = core::ModelProvider::parakeet;
    const TranscriptionModel models[] = {ParakeetModel::defaultModel(), onDevice};
    for (const auto& model : models) {
        try {
            transcribe("en", model);
            ADD_FAILURE();
        } catch (const TranscriptionError& e) {
            EXPECT_EQ(e, TranscriptionError::unsupportedModel(model.name()));
        }
    }
    // The model is checked before the start breadcrumb is written, the cookie after it: the
    // signed-out call below leaves that one entry.
    EXPECT_TRUE(crash.breadcrumbs().empty());

    cookie.reset();
    // The inner catch checks the text and throws again so that EXPECT_THROW still sees the type;
    // without the rethrow it would report that nothing was thrown.
    EXPECT_THROW(
        {
            try {
                transcribe();
            } catch (const TranscriptionError& e) {
                EXPECT_EQ(e.description(), "API error: Not authenticated");
                throw;
            }
        },
        TranscriptionError);
    EXPECT_EQ(crumbs(), std::vector<std::string>{"binary.transcription.start"});

    // The cookie is put back first, or the call would fail for want of it and say nothing about
    // the address.
    cookie = "better-auth.session_token=abc";
    baseURL = "http://transcribe.example.com";
    EXPECT_THROW(transcribe(), TranscriptionError);
    EXPECT_EQ(server.requestCount(), 0u);
}

// The file chosen for transcription may have gone, or been replaced by something that is no file,
// by the time it is sent: the person reads a sentence naming it (never the library's text with
// the whole path), and nothing is opened or sent.
TEST_F(Upload, AFileGoneOrReplacedSinceItWasChosenIsNamedAndNotSent) {
    using velto::testing::StandIn;
    testing::StandIns standIns;
    const struct {
        std::optional<StandIn> standIn;  // none: the file is gone
        const char* description;
    } cases[] = {
        {std::nullopt, "The audio file \"clip.WAV\" was not found."},
        {StandIn::fifo, "The file \"clip.WAV\" could not be read as audio (not a regular file)."},
        {StandIn::folder,
         "The file \"clip.WAV\" could not be read as audio (not a regular file)."},
        {StandIn::linkToZero,
         "The file \"clip.WAV\" could not be read as audio (not a regular file)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        // Clears the clip in the first round and whatever the previous round put there in later
        // ones. For a link it removes the link itself, not its target.
        std::filesystem::remove_all(audio);
        if (c.standIn) standIns.place(*c.standIn, audio, 0);
        try {
            transcribe();
            ADD_FAILURE() << "no error";
        } catch (const platform::audio::AudioError& e) {
            EXPECT_EQ(e.description(), c.description);
        }
        // Opening a FIFO for reading can block until a writer appears, so the file type has to be
        // checked before the open, not after it.
        EXPECT_FALSE(standIns.fifoOpened());
    }
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(Upload, ALanguageWithControlCharactersNeverReachesAHeader) {
    server.route("POST", "/api/transcribe", Response::json(R"({"text":"a"})"));
    // Sent as it is, the CR LF would end X-Language and start a second header. The service leaves
    // the whole header out, and the upload still goes through.
    transcribe("en\r\nX-Injected: 1");
    auto request = *server.lastRequest();
    EXPECT_EQ(request.header("X-Language"), std::nullopt);
    EXPECT_EQ(request.header("X-Injected"), std::nullopt);
}

TEST_F(Upload, AStalledServerTimesOutOnTheInjectedClock) {
    server.route("POST", "/api/transcribe", [](devserver::Exchange& e) {
        e.stall();
        e.respond(Response::json(R"({"text":"late"})"));
    });
    auto task = rt::Task::spawn([&] { return transcribe(); });
    ASSERT_TRUE(server.waitForRequests(1));
    // 299 s must not end the call and one more second must, which puts the limit at 300 s of the
    // injected clock. The wait for the request above makes sure the upload is under way before the
    // clock moves.
    clock->advance(seconds(299));
    EXPECT_FALSE(task.isFinished());
    clock->advance(seconds(1));
    try {
        task.value();
        ADD_FAILURE();
    } catch (const platform::URLError& e) {
        EXPECT_EQ(e.kind, platform::URLError::Kind::timedOut);
    }
    // The handler is still held in stall(); letting it go allows it to end before the server is
    // destroyed.
    server.releaseAllStalls();
    EXPECT_EQ(crumbs(), std::vector<std::string>{"binary.transcription.start"});
    EXPECT_TRUE(testing::capturedMessages(crash).empty());
}

TEST_F(Upload, ProgressRecordsOneBreadcrumbPerQuarterAndReportsEveryFraction) {
    auto s = service();
    std::vector<double> fractions;
    s.progressHandler = [&](double f) { fractions.push_back(f); };
    // No upload runs; the callback is fed by hand. In quarters, 10, 30, 60 and 100 of 100 fall
    // into 0, 1, 2 and 4, each a new one, so each is recorded. The second 100 stays in 4 and adds
    // no breadcrumb, yet the handler gets its 1.0.
    for (std::int64_t sent : {10, 30, 60, 100, 100}) s.didSendBodyData(sent, 100);
    // A total of 0 must not be divided by: the fraction is 0.0. It is recorded as "0", since going
    // back from 100 also changes the quarter.
    s.didSendBodyData(5, 0);
    EXPECT_EQ(fractions, (std::vector<double>{0.1, 0.3, 0.6, 1.0, 1.0, 0.0}));
    EXPECT_EQ(progressPercents(), (std::vector<std::string>{"10", "30", "60", "100", "0"}));
    EXPECT_TRUE(crumbs().empty());
}

}  // namespace
}  // namespace velto
