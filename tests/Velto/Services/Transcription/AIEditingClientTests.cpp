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
#include "tests/Velto/Services/Modes/ModesTestSupport.h"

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

// The live value over a real vocabulary store file and the editing service on the test server.
class AIEditingLive : public ::testing::Test {
protected:
    devserver::TestServer server;
    AIEditingService service{AIEditingService::Environment{
        std::make_shared<platform::URLSession>(),
        [this] { return *platform::URL::parse(server.baseURL()); },
        [] { return std::optional<std::string>("better-auth.session_token=abc"); },
    }};
    testing::ModesStore store;
    platform::persistence::ModelContainer container = store.open();
    std::shared_ptr<VocabularyManager> vocabulary = [this] {
        VocabularyManager::Options o;
        o.now = [this] { return store.now(); };
        o.isConnected = [] { return false; };
        o.requestSync = [] {};
        o.executor = &store.executor;
        auto queue = std::make_shared<VocabularyOperationQueue>(container, nullptr, store.now(),
                                                                &store.executor);
        return std::make_shared<VocabularyManager>(container, queue, o);
    }();
    AIEditingClient client = AIEditingClient::live({
        .vocabulary = [this] { return vocabulary; },
        .service = [this]() -> AIEditingService& { return service; },
    });

    void SetUp() override {
        vocabulary->addEntry("velto", "Velto");
        auto off = vocabulary->addEntry("kubectl", std::nullopt);
        vocabulary->updateEntry(off, std::nullopt, std::nullopt, false);
        server.route("POST", "/api/edit",
                     Response::json(R"({"text":"Hello.","originalText":"hello","success":true,)"
                                    R"("wasEdited":true,"provider":"p1","durationMs":42})"));
    }
    rt::Json sentBody() { return rt::json::parse(server.lastRequest()->body); }
};

TEST_F(AIEditingLive, ModeOffAnswersUneditedWithoutARequest) {
    auto context = contextFor(TranscriptionModeID::builtInID(TranscriptionMode::off));
    context.appContext = core::CapturedContext{.appName = "Terminal"};
    context.customInstructions = "shout";
    EXPECT_EQ(client.editText("hello", context), AIEditResult::unedited("hello"));
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(AIEditingLive, CustomModeSendsItsRawValueAndTheStoresEnabledVocabulary) {
    auto mode = *TranscriptionModeID::customID("3f2c8a9e-0000-4000-8000-000000000001");
    auto context = contextFor(mode);
    context.vocabulary = {core::VocabularyEntryData{.input = "callers-own"}};
    context.customInstructions = "Be brief";
    context.targetLanguage = "de";

    auto result = client.editText("hello", context);
    EXPECT_EQ(result, (AIEditResult{true, true, "Hello.", "hello", "p1", 42, std::nullopt}));
    auto body = sentBody();
    // Without a captured context only the mode travels.
    EXPECT_EQ(body["context"], (rt::Json{{"mode", mode.rawValue()}}));
    EXPECT_EQ(body["vocabulary"], rt::json::parse(R"([{"input":"velto","replacement":"Velto"}])"));
    EXPECT_EQ(body["customInstructions"], "Be brief");
    EXPECT_EQ(body["translateTo"], "de");
}

TEST_F(AIEditingLive, CapturedContextIsCopiedAndTheBuiltInModeWins) {
    auto context = contextFor(TranscriptionModeID::builtInID(TranscriptionMode::email));
    context.appContext = core::CapturedContext{.bundleId = "org.gnome.Evolution",
                                               .windowTitle = "Compose",
                                               .focusedElementRole = "text",
                                               .contextMode = core::ContextMode::communication};
    client.editText("hello", context);
    EXPECT_EQ(sentBody()["context"],
              rt::json::parse(R"({"appBundleId":"org.gnome.Evolution","windowTitle":"Compose",)"
                              R"("focusedElementRole":"text","mode":"email"})"));
}

TEST_F(AIEditingLive, AFailedRequestComesBackAsTheFallbackResult) {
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

// The application's main executor stays free while the server holds the edit: it runs other
// work meanwhile, and cancelling the caller's task ends the edit without the server's answer.
TEST_F(AIEditingLive, TheRequestWaitsOffTheMainThreadAndACancelEndsIt) {
    rt::ScopedMainExecutor main(store.executor);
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
            hold->answered = true;
        }
        ex.respond(Response::json(R"({"text":"Hello.","originalText":"hello","success":true,)"
                                  R"("wasEdited":true,"provider":"p1"})"));
    });
    const auto held = [&] {
        std::lock_guard lock(hold->mutex);
        return hold->arrived && !hold->answered;
    };

    auto edit = rt::Task::spawn([&] {
        return client.editText("hello",
                               contextFor(TranscriptionModeID::builtInID(TranscriptionMode::chat)));
    });
    struct EndOfTest {
        std::shared_ptr<Hold> hold;
        rt::TaskHandle<AIEditResult> edit;
        ~EndOfTest() {
            hold->release();
            edit.cancel();
            edit.join();
        }
    } endOfTest{hold, edit};

    // The vocabulary is read on the main thread, then the request goes out: the main executor
    // runs what is asked of it until the server has the request.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    {
        std::unique_lock lock(hold->mutex);
        while (!hold->arrived && std::chrono::steady_clock::now() < limit) {
            lock.unlock();
            store.executor.drain();
            lock.lock();
            hold->cv.wait_for(lock, std::chrono::milliseconds(10), [&] { return hold->arrived; });
        }
    }
    {
        std::lock_guard lock(hold->mutex);
        ASSERT_TRUE(hold->arrived) << "the edit never reached the server";
    }
    bool ran = false;
    store.executor.post([&] { ran = true; });
    store.executor.drain();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(held()) << "the main thread waited for the server's answer";
    EXPECT_EQ(rt::json::parse(server.lastRequest()->body)["vocabulary"],
              rt::json::parse(R"([{"input":"velto","replacement":"Velto"}])"));

    edit.cancel();
    EXPECT_THROW(edit.value(), rt::CancellationError);
    EXPECT_TRUE(held()) << "the edit waited for the server after its cancel";
}

TEST(AIEditingPreview, AnswersByModeAfterHalfASecondOnTheInjectedClock) {
    struct Case {
        std::optional<std::string> mode;
        std::string expected;
    };
    const Case cases[] = {
        {"notes", "Hello World Again"},    {"email", "Hello World Again"},
        {"auto", "hELLO wORLD again."},    {"code", "hELLO wORLD again."},
        {"my-mode", "hELLO wORLD again."}, {"off", "hELLO wORLD again"},
    };
    for (const auto& c : cases) {
        auto clock = std::make_shared<rt::TestClock>();
        rt::DependencyValues deps(rt::DependencyContext::test);
        deps.set<rt::ContinuousClockKey>(clock);
        auto context = contextFor(*TranscriptionModeID::parse(c.mode));
        auto client = AIEditingClient::testValue();
        auto task = rt::Task::spawn([&] {
            return rt::DependencyValues::withValues(
                deps, [&] { return client.editText("hELLO wORLD again", context); });
        });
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
