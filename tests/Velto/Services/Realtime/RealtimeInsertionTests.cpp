// The live insertion client over a recorded desktop on the test clock: when the paste keys go
// out, what the clipboard holds afterwards, and which outcome is reported.
#include <gtest/gtest.h>

#include <mutex>

#include "Velto/Services/Realtime/RealtimeInsertion.h"
#include "runtime/Task.h"

namespace velto {
namespace {

using Outcome = RealtimeInsertionResult::Outcome;
using namespace std::chrono_literals;

// The client's closures hold a pointer to this object, so it must outlive the client and the task
// running it. Set the flags and clipboard before that task starts, and read the results only after
// task.value() returns.
struct Desktop {
    bool focused = true;
    bool pasteReaches = true;
    std::optional<std::string> clipboard = "the user's own text";
    std::shared_ptr<rt::TestClock> clock = std::make_shared<rt::TestClock>();
    std::mutex mutex;
    std::vector<std::string> log;  // "<ms> <what>"

    // Stamps each entry with test clock time, which starts at 0 and moves only on advance(), so
    // the expected logs can name exact milliseconds.
    void record(const std::string& what) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      clock->now().time_since_epoch())
                      .count();
        std::lock_guard lock(mutex);
        log.push_back(std::to_string(ms) + " " + what);
    }
    RealtimeInsertionClient client() {
        return makeRealtimeInsertionClient({
            .isTextFieldFocused = [this] { return focused; },
            .copyToClipboard =
                [this](const std::string& text) {
                    record("copy " + text);
                    clipboard = text;
                },
            .simulatePaste =
                [this] {
                    record("paste");
                    return pasteReaches;
                },
            .clipboardText = [this] { return clipboard; },
            .clock = clock,
        });
    }
};

PendingRealtimeHandoff handoff(std::string prompt) {
    return {"Title", std::move(prompt), "editor", "Summary"};
}

TEST(RealtimeInsertion, PastesIntoAFocusedFieldOnlyAndRestoresTheClipboardAfterAPaste) {
    struct Case {
        const char* name;
        bool focused;
        bool pasteReaches;
        std::optional<std::string> before;
        Outcome outcome;
        std::vector<std::string> log;
        std::optional<std::string> after;
    };
    // The prompt is copied at 0, the keys follow after 180 ms, and the old text returns 500 ms
    // later, at 680. Without focus no keys are sent, and after a paste that did not reach a field
    // the prompt stays on the clipboard. With nothing on the clipboard beforehand there is nothing
    // to put back, so the prompt stays there too, though the outcome is inserted.
    const Case cases[] = {
        {"focused field", true, true, "mine", Outcome::inserted,
         {"0 copy Hello there", "180 paste", "680 copy mine"}, "mine"},
        {"focused field, empty clipboard before", true, true, std::nullopt, Outcome::inserted,
         {"0 copy Hello there", "180 paste"}, "Hello there"},
        {"no focused field", false, true, "mine", Outcome::clipboardFallback,
         {"0 copy Hello there"}, "Hello there"},
        {"focus moved before the keys", true, false, "mine", Outcome::clipboardFallback,
         {"0 copy Hello there", "180 paste"}, "Hello there"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Desktop desktop;
        desktop.focused = c.focused;
        desktop.pasteReaches = c.pasteReaches;
        desktop.clipboard = c.before;
        auto client = desktop.client();
        auto task = rt::Task::detached([&] { return client.insert(handoff("Hello there")); });
        // The task must be asleep on the clock before time moves. Otherwise the client could copy
        // at 2000 ms and wait for a moment that never comes.
        ASSERT_TRUE(rt::waitForTasksToRest());
        // One step covers both waits, yet the log must still show 180 and 680, so each sleep has
        // to end at its own deadline.
        desktop.clock->advance(2s);
        EXPECT_EQ(task.value().outcome, c.outcome);
        EXPECT_EQ(desktop.log, c.log);
        EXPECT_EQ(desktop.clipboard, c.after);
    }
}

// The clock is never advanced here, so the paste cannot fall due and only the cancellation can end
// the wait.
TEST(RealtimeInsertion, CancellationBeforeThePasteLeavesThePromptOnTheClipboard) {
    for (bool beforeTheCall : {true, false}) {
        SCOPED_TRACE(beforeTheCall ? "before the call" : "during the wait");
        Desktop desktop;
        auto client = desktop.client();
        auto cancel = rt::CancelState::make(nullptr);
        // Cancelled this early, the client must not even copy: the log stays empty and the user's
        // text is kept, but the outcome is still clipboardFallback.
        if (beforeTheCall) cancel->cancel();
        auto task = rt::Task::spawnWith(cancel, [&] { return client.insert(handoff("Hi")); });
        ASSERT_TRUE(rt::waitForTasksToRest());
        // Ends the wait in the second case; in the first it repeats an earlier cancellation and
        // must change nothing.
        cancel->cancel();
        EXPECT_EQ(task.value().outcome, Outcome::clipboardFallback);
        EXPECT_EQ(desktop.log, beforeTheCall ? std::vector<std::string>{}
                                             : std::vector<std::string>{"0 copy Hi"});
        EXPECT_EQ(desktop.clipboard, beforeTheCall ? "the user's own text" : "Hi");
    }
}

}  // namespace
}  // namespace velto

namespace velto {
namespace {

// The conversation feature takes its live clients when the application's store is made, before
// the service, the panel and the insertion are installed: the clients it took must reach them
// once installed, and the stand-ins again once they are removed.
TEST(RealtimeLiveClients, TakenClientsReachWhatIsInstalledAfterThem) {
    // These must be taken before the installs below, or the test would also pass for clients fixed
    // to whatever was installed when they were made.
    const auto conversation = RealtimeConversationClient::liveValue();
    const auto window = RealtimeWindowClient::liveValue();
    const auto insertion = RealtimeInsertionClient::liveValue();
    std::vector<std::string> calls;
    auto installed = RealtimeConversationClient::unimplemented();
    installed.connect = [&](RealtimeConversationConnectConfig) {
        calls.push_back("connect");
        return rt::AsyncStream<RealtimeConversationEvent>::finished();
    };
    installed.endUserTurn = [&] { calls.push_back("endUserTurn"); };
    RealtimeConversationClient::installLiveValue(installed);
    RealtimeWindowClient::installLiveValue(
        RealtimeWindowClient{.show = [&] { calls.push_back("show"); },
                             .hide = [&](bool) { calls.push_back("hide"); }});
    RealtimeInsertionClient::installLiveValue(RealtimeInsertionClient{
        .insert = [&](PendingRealtimeHandoff) {
            calls.push_back("insert");
            return RealtimeInsertionResult{RealtimeInsertionResult::Outcome::inserted};
        },
        .activateApplication = [](std::string) { return true; }});
    window.show();
    (void)conversation.connect(RealtimeConversationConnectConfig{});
    conversation.endUserTurn();
    EXPECT_EQ(insertion.insert(PendingRealtimeHandoff{}).outcome,
              RealtimeInsertionResult::Outcome::inserted);
    window.hide(true);
    EXPECT_EQ(calls, (std::vector<std::string>{"show", "connect", "endUserTurn", "insert", "hide"}));

    // Removal is also needed as cleanup, because the installed closures refer to the local calls
    // vector and must not outlive it.
    RealtimeConversationClient::installLiveValue(std::nullopt);
    RealtimeWindowClient::installLiveValue(std::nullopt);
    RealtimeInsertionClient::installLiveValue(std::nullopt);
    EXPECT_THROW((void)conversation.connect(RealtimeConversationConnectConfig{}),
                 RealtimeConversationClientError);
    EXPECT_EQ(insertion.insert(PendingRealtimeHandoff{}).outcome,
              RealtimeInsertionResult::Outcome::clipboardFallback);
    window.show();
    // Still the five entries from before the removal, so none of the later calls reached the
    // removed closures.
    EXPECT_EQ(calls.size(), 5u);
}

}  // namespace
}  // namespace velto
