/*
 * Runs the live editing client against a local HTTP server and compares both the JSON it sends and
 * the result it hands back, then drives the preview client on a manual clock. The shared fixture
 * chains a server, a service pointed at it and a client over that service, with a successful edit
 * as the default reply. Tests call editText and then read the request the server recorded, or
 * replace the route first to get a redirect, an error or a held answer. Two tests go further: one
 * sends a transcription through the recording feature, the other holds the server's answer while
 * it checks the main executor and cancellation.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "Velto/Services/Transcription/AIEditingClient.h"
#include "devserver/TestServer.h"
#include "runtime/Dependencies.h"
#include "runtime/MainExecutor.h"
#include "runtime/Task.h"
#include "tests/Velto/Features/Recording/RecordingHarness.h"
#include "tests/support/RedirectCases.h"

namespace velto {
namespace {

using core::TranscriptionMode;
using core::TranscriptionModeID;
using devserver::Response;

AIEditingContext contextFor(TranscriptionModeID mode) {
    AIEditingContext c;
    c.mode = std::move(mode);
    return c;
}

// The live value with the editing service on the test server.
class AIEditingLive : public ::testing::Test {
protected:
    // Declared before the service and client because each later member reaches back to an earlier
    // one. Destruction runs in reverse, so the server outlives both.
    devserver::TestServer server;
    AIEditingService service{AIEditingService::Environment{
        std::make_shared<platform::URLSession>(),
        [this] { return *platform::URL::parse(server.baseURL()); },
        [] { return std::optional<std::string>("better-auth.session_token=abc"); },
    }};
    // The explicit reference return makes the client use the fixture's own service; a deduced
    // return type would yield a copy.
    AIEditingClient client = AIEditingClient::live({
        .service = [this]() -> AIEditingService& { return service; },
    });

    void SetUp() override {
        server.route("POST", "/api/edit",
                     Response::json(R"({"text":"Hello.","originalText":"hello","success":true,)"
                                    R"("wasEdited":true,"provider":"p1","durationMs":42})"));
    }
    // Needs a request to have arrived, since the last one is dereferenced directly.
    rt::Json sentBody() { return rt::json::parse(server.lastRequest()->body); }
};

// One entry for each outcome: a replacement that is sent, a disabled entry that is dropped, and an
// entry without a replacement.
const std::vector<core::VocabularyEntryData> kVocabulary = {
    {.input = "velto", .replacement = "Velto"},
    {.input = "kubectl", .isEnabled = false},
    {.input = "Grafana"},
};
// Three entries become two: kubectl is gone, Grafana has no replacement key, and the enabled flag
// itself is not sent.
const char* const kSentVocabulary = R"([{"input":"velto","replacement":"Velto"},)"
                                    R"({"input":"Grafana"}])";

TEST_F(AIEditingLive, ModeOffAnswersUneditedWithoutARequest) {
    auto context = contextFor(TranscriptionModeID::builtInID(TranscriptionMode::off));
    // An app context and instructions are filled in to show that mode off wins over them. The
    // default route would have answered "Hello.", so getting "hello" back with a count of zero
    // rules out a request.
    context.appContext = core::CapturedContext{.appName = "Terminal"};
    context.customInstructions = "shout";
    EXPECT_EQ(client.editText("hello", context), AIEditResult::unedited("hello"));
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(AIEditingLive, CustomModeSendsItsRawValueAndTheEnabledVocabularyItIsGiven) {
    auto mode = *TranscriptionModeID::customID("3f2c8a9e-0000-4000-8000-000000000001");
    auto context = contextFor(mode);
    context.vocabulary = kVocabulary;
    context.customInstructions = "Be brief";
    context.targetLanguage = "de";

    auto result = client.editText("hello", context);
    EXPECT_EQ(result, (AIEditResult{true, true, "Hello.", "hello", "p1", 42, std::nullopt}));
    auto body = sentBody();
    // Without a captured context only the mode travels.
    EXPECT_EQ(body["context"], (rt::Json{{"mode", mode.rawValue()}}));
    // Both sides are parsed JSON, so spacing in the expected text does not matter.
    EXPECT_EQ(body["vocabulary"], rt::json::parse(kSentVocabulary));
    EXPECT_EQ(body["customInstructions"], "Be brief");
    EXPECT_EQ(body["translateTo"], "de");
}

TEST_F(AIEditingLive, CapturedContextIsCopiedAndTheBuiltInModeWins) {
    auto context = contextFor(TranscriptionModeID::builtInID(TranscriptionMode::email));
    // The captured mode is communication while the chosen one is email, so the expected "email"
    // shows which is sent. The bundle id travels as appBundleId, and the unset app name adds no
    // key.
    context.appContext = core::CapturedContext{.bundleId = "org.gnome.Evolution",
                                               .windowTitle = "Compose",
                                               .focusedElementRole = "text",
                                               .contextMode = core::ContextMode::communication};
    client.editText("hello", context);
    EXPECT_EQ(sentBody()["context"],
              rt::json::parse(R"({"appBundleId":"org.gnome.Evolution","windowTitle":"Compose",)"
                              R"("focusedElementRole":"text","mode":"email"})"));
}

TEST_F(AIEditingLive, TheCookieFollowsARedirectOnlyWithinTheServer) {
    // Another port of this host would answer with its own edit.
    devserver::TestServer elsewhere;
    const auto reply = R"({"text":"Moved.","originalText":"hello","success":true,)"
                       R"("wasEdited":true,"provider":"p2"})";
    elsewhere.route("", "/api/edit", Response::json(reply));
    server.route("", "/api/moved", Response::json(reply));
    for (const auto& redirect : velto::testing::kRedirectCases) {
        SCOPED_TRACE(redirect.name());
        const auto [status, sameServer] = redirect;
        auto& target = sameServer ? server : elsewhere;
        // Replaces the fixture's edit reply, and on later passes the previous case's redirect.
        server.route("POST", "/api/edit",
                     Response::redirect(target.url(sameServer ? "/api/moved" : "/api/edit"),
                                        status));
        // Without clearing, a request left by an earlier case could pass for this one's landing.
        elsewhere.clearRequests();
        server.clearRequests();
        client.editText("hello",
                        contextFor(TranscriptionModeID::builtInID(TranscriptionMode::chat)));
        // For a redirect within the server, the same server sees the original POST and then the
        // followed request; the last one is the one that landed.
        auto landed = target.lastRequest();
        ASSERT_TRUE(landed);
        EXPECT_EQ(landed->header("Cookie"),
                  sameServer ? std::optional<std::string>("better-auth.session_token=abc")
                             : std::nullopt);
    }
}

TEST_F(AIEditingLive, AFailedRequestComesBackAsTheFallbackResult) {
    // The body is plain text rather than JSON, and the call must still return a result instead of
    // throwing. Its text is the input, so a caller can use it as it would an edit.
    server.route("POST", "/api/edit", Response::text("down", 503));
    auto result = client.editText(
        "hello", contextFor(TranscriptionModeID::builtInID(TranscriptionMode::chat)));
    EXPECT_FALSE(result.success);
    EXPECT_FALSE(result.wasEdited);
    EXPECT_EQ(result.text, "hello");
    EXPECT_EQ(result.originalText, "hello");
    EXPECT_EQ(result.provider, "fallback");
    EXPECT_EQ(result.durationMs, std::nullopt);
    EXPECT_TRUE(result.error.has_value());
}

// A dictation sends the entries its own vocabulary client returned with the edit of its text.
TEST_F(AIEditingLive, ADictationsEditSendsTheVocabularyItsClientReturned) {
    using Feature = RecordingFeature;
    testing::Harness h;
    h.settings.selectedMode.set("email");
    h.settings.autoPaste.set(false);
    h.settings.copyToClipboard.set(false);
    h.settings.saveToHistory.set(false);
    const auto session = rt::Uuid::random();
    Feature::State dictation;
    // Starts the dictation already in processing, so no recording is needed. The same session id
    // goes into this state and into the action sent below, tying the transcription to this
    // dictation.
    dictation.phase = core::RecordingPhase::processing("Nova");
    dictation.sessionId = session;
    dictation.currentModel =
        ResolvedModel{"cloud/nova", "Nova", core::ModelProvider::cloud, true, true};
    // Puts the fixture's client into the feature's dependencies, so its edit goes to the test
    // server.
    h.overrides = [this](rt::DependencyValues& d) { d.set<AIEditingClient>(client); };
    h.start(dictation);
    h.spies->vocabulary = kVocabulary;

    h.send(Feature::_transcriptionCompleted{{"hello", "Nova", std::string("cloud/nova"), 4.0, "en",
                                             core::ModelProvider::cloud},
                                            session},
           [](auto& s) { s.completedModelID = "cloud/nova"; });
    // The edit's answer comes from the server, in real time: waited for, bounded.
    h.store->executor().runUntil(
        [&] { return h.state().phase.is(core::RecordingPhase::Case::completed); },
        std::chrono::seconds(30));
    h.settle();
    // Fatal on purpose: sentBody below needs a recorded request.
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(sentBody()["vocabulary"], rt::json::parse(kSentVocabulary));
    ASSERT_TRUE(h.state().completedResult);
    EXPECT_EQ(h.state().completedResult->text, "Hello.");
}

// The application's main executor stays free while the server holds the edit: it runs other
// work meanwhile, and cancelling the caller's task ends the edit without the server's answer.
TEST_F(AIEditingLive, TheRequestWaitsOffTheMainThreadAndACancelEndsIt) {
    rt::ManualMainExecutor executor;
    rt::ScopedMainExecutor main(executor);
    // Shared by the server's handler and the test, with the mutex guarding all three flags. It is
    // held by shared_ptr because the handler stays registered on the fixture's server after the
    // test body's locals are gone.
    struct Hold {
        std::mutex mutex;
        std::condition_variable cv;
        bool arrived = false, released = false, answered = false;
        void release() {
            {
                std::lock_guard lock(mutex);
                released = true;
            }
            cv.notify_all();
        }
    };
    auto hold = std::make_shared<Hold>();
    server.route("POST", "/api/edit", [hold](devserver::Exchange& ex) {
        {
            std::unique_lock lock(hold->mutex);
            hold->arrived = true;
            hold->cv.notify_all();
            // Bounded, so that a client waiting on the main thread fails the test rather than
            // hanging it.
            hold->cv.wait_for(lock, std::chrono::seconds(30), [&] { return hold->released; });
            // Set whether the wait ended by release or by timeout, and before the response is
            // written, so a false value means the server is still holding the edit.
            hold->answered = true;
        }
        ex.respond(Response::json(R"({"text":"Hello.","originalText":"hello","success":true,)"
                                  R"("wasEdited":true,"provider":"p1"})"));
    });
    // Takes the mutex itself, so it must not be called with the lock already held.
    const auto held = [&] {
        std::lock_guard lock(hold->mutex);
        return hold->arrived && !hold->answered;
    };

    auto edit = rt::Task::spawn([&] {
        return client.editText("hello",
                               contextFor(TranscriptionModeID::builtInID(TranscriptionMode::chat)));
    });
    // Cleans up on every way out, including a failed ASSERT. Release comes first so the handler
    // need not sit out its 30 seconds, then the task is cancelled and joined. Being declared after
    // the executor, it is destroyed earlier, so the join happens while the executor still exists.
    struct EndOfTest {
        std::shared_ptr<Hold> hold;
        rt::TaskHandle<AIEditResult> edit;
        ~EndOfTest() {
            hold->release();
            edit.cancel();
            edit.join();
        }
    } endOfTest{hold, edit};

    // The main executor runs what is asked of it until the server has the request.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    {
        std::unique_lock lock(hold->mutex);
        while (!hold->arrived && std::chrono::steady_clock::now() < limit) {
            // The lock is dropped while draining so the handler can set arrived and queued work
            // does not run under the mutex. The 10 ms wait then returns to draining regularly,
            // since posting work does not signal this condition variable.
            lock.unlock();
            executor.drain();
            lock.lock();
            hold->cv.wait_for(lock, std::chrono::milliseconds(10), [&] { return hold->arrived; });
        }
    }
    {
        std::lock_guard lock(hold->mutex);
        ASSERT_TRUE(hold->arrived) << "the edit never reached the server";
    }
    bool ran = false;
    executor.post([&] { ran = true; });
    executor.drain();
    EXPECT_TRUE(ran);
    // Running the posted work is not enough alone: had the client blocked this thread until the
    // hold timed out, the work would still run afterwards, but answered would be true.
    EXPECT_TRUE(held()) << "the main thread waited for the server's answer";

    edit.cancel();
    // Waits for the task to end, so the check that follows sees whether the server was still
    // holding at that point.
    EXPECT_THROW(edit.value(), rt::CancellationError);
    EXPECT_TRUE(held()) << "the edit waited for the server after its cancel";
}

TEST(AIEditingPreview, AnswersByModeAfterHalfASecondOnTheInjectedClock) {
    struct Case {
        std::optional<std::string> mode;
        std::string expected;
    };
    // Notes and email capitalise each word and add no full stop. Auto, code and the custom mode
    // keep the letters and append one, and off returns the input as it is.
    const Case cases[] = {
        {"notes", "Hello World Again"},    {"email", "Hello World Again"},
        {"auto", "hELLO wORLD again."},    {"code", "hELLO wORLD again."},
        {"my-mode", "hELLO wORLD again."}, {"off", "hELLO wORLD again"},
    };
    for (const auto& c : cases) {
        // A fresh clock for each case, so each delay is measured from its own start.
        auto clock = std::make_shared<rt::TestClock>();
        rt::DependencyValues deps(rt::DependencyContext::test);
        deps.set<rt::ContinuousClockKey>(clock);
        auto context = contextFor(*TranscriptionModeID::parse(c.mode));
        auto client = AIEditingClient::testValue();
        // The lambda refers to this pass's locals, so the task must finish before the pass ends;
        // value() below waits for that. The dependencies are applied inside the task, around the
        // call that reads the clock.
        auto task = rt::Task::spawn([&] {
            return rt::DependencyValues::withValues(
                deps, [&] { return client.editText("hELLO wORLD again", context); });
        });
        // Brackets the delay: unfinished at 499 ms, finished at 499 + 1 = 500 ms. Off waits just
        // as long as the other modes.
        clock->advance(std::chrono::milliseconds(499));
        EXPECT_FALSE(task.isFinished()) << *c.mode;
        clock->advance(std::chrono::milliseconds(1));
        auto result = task.value();
        EXPECT_EQ(result.text, c.expected) << *c.mode;
        EXPECT_EQ(result.originalText, "hELLO wORLD again");
        if (c.mode == "off") {
            EXPECT_EQ(result, AIEditResult::unedited("hELLO wORLD again"));
        } else {
            EXPECT_TRUE(result.wasEdited);
            EXPECT_EQ(result.provider, "preview");
            EXPECT_EQ(result.durationMs, 500);
        }
    }
}

}  // namespace
}  // namespace velto
