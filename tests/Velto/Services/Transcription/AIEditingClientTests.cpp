#include <gtest/gtest.h>

#include "Velto/Services/Transcription/AIEditingClient.h"
#include "devserver/TestServer.h"
#include "runtime/Dependencies.h"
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
