#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>

#include "Velto/App/DesktopIntegration.h"
#include "Velto/Services/Realtime/RealtimeInsertion.h"
#include "platform/desktop/X11KeySynthesizer.h"
#include "platform/desktop/X11Workspace.h"
#include "runtime/Task.h"
#include "tests/support/QtTestSupport.h"

#include <optional>
#include <string>

// Xlib defines None, Bool and Status as macros; it goes after every C++ header.
#include "tests/support/ForeignClipboard.h"

namespace velto {
namespace {

using SyntheticPaste = testing::FocusedFieldOnX11;

TEST_F(SyntheticPaste, ClipboardTextArrivesInTheFocusedTextField) {
    auto workspace = platform::X11Workspace::open();
    std::shared_ptr<platform::X11KeySynthesizer> keys = platform::X11KeySynthesizer::open();
    ASSERT_TRUE(workspace && keys);
    QtPasteboard pasteboard(workspace, keys);
    QGuiApplication::clipboard()->setText(QStringLiteral("stale"));
    pasteboard.setString("Dictated text, pasted.");
    ASSERT_TRUE(pasteboard.postPasteShortcut());
    EXPECT_TRUE(testing::processUntil([&] {
        return field().text() == QStringLiteral("Dictated text, pasted.");
    })) << field().text().toStdString();
}

// Runs fn on the Qt thread and waits for it (from a task).
template <class F>
auto onQt(F fn) {
    decltype(fn()) result{};
    QMetaObject::invokeMethod(
        qApp, [&] { result = fn(); }, Qt::BlockingQueuedConnection);
    return result;
}

TEST_F(SyntheticPaste, RealtimeHandoffIsInsertedAndTheUsersClipboardComesBack) {
    auto workspace = platform::X11Workspace::open();
    std::shared_ptr<platform::X11KeySynthesizer> keys = platform::X11KeySynthesizer::open();
    ASSERT_TRUE(workspace && keys);
    auto pasteboard = std::make_shared<QtPasteboard>(workspace, keys);
    QGuiApplication::clipboard()->setText(QStringLiteral("the user's own text"));
    auto clock = std::make_shared<rt::TestClock>();
    clock->setSettle([] {});
    auto client = makeRealtimeInsertionClient({
        .isTextFieldFocused = [&] { return onQt([&] { return field().hasFocus(); }); },
        .copyToClipboard =
            [&](const std::string& text) {
                onQt([&] {
                    pasteboard->setString(text);
                    return true;
                });
            },
        .simulatePaste = [&] { return onQt([&] { return pasteboard->postPasteShortcut(); }); },
        // On the insertion's task, as the application reads it.
        .clipboardText = [&] { return pasteboard->string(); },
        .clock = clock,
    });
    auto task = rt::Task::detached(
        [&] { return client.insert({"Title", "Book a table for two.", "editor", "Summary"}); });
    // The paste keys go out 0.18 s after the copy, the user's text comes back 0.5 s later.
    ASSERT_TRUE(testing::processUntil([&] { return clock->pendingCount() == 1; }));
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "Book a table for two.");
    clock->advance(kRealtimePasteDelay);
    ASSERT_TRUE(testing::processUntil([&] {
        return field().text() == QStringLiteral("Book a table for two.") &&
               clock->pendingCount() == 1;
    })) << field().text().toStdString();
    clock->advance(kRealtimeClipboardRestoreDelay);
    ASSERT_TRUE(testing::processUntil([&] { return task.isFinished(); }));
    EXPECT_EQ(task.value().outcome, RealtimeInsertionResult::Outcome::inserted);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "the user's own text");
    EXPECT_EQ(field().text(), QStringLiteral("Book a table for two."));
}

// The insertion reads the user's clipboard on its task before the paste, to put it back after:
// whatever the owner does, the main thread goes on, and the text comes back when it is text.
TEST_F(SyntheticPaste, TheClipboardOfAnotherProgramIsReadOffTheMainThread) {
    auto pasteboard = std::make_shared<QtPasteboard>(nullptr, nullptr);
    std::string large;
    for (int i = 0; large.size() < 300000; ++i) large += "line " + std::to_string(i) + " 😀\n";
    const struct {
        const char* name;
        testing::ClipboardOwner owner;
        std::string text;
        std::optional<std::string> read;
    } cases[] = {
        {"answers", testing::ClipboardOwner::answers, "the user's own text", "the user's own text"},
        {"late", testing::ClipboardOwner::late, "Grüße, שלום, e\u0301", "Grüße, שלום, e\u0301"},
        {"in pieces", testing::ClipboardOwner::pieces, large, large},
        {"image only", testing::ClipboardOwner::imageOnly, "\x89PNG", std::nullopt},
        {"html only", testing::ClipboardOwner::htmlOnly, "<b>bold</b>", std::nullopt},
        {"silent", testing::ClipboardOwner::silent, "never sent", std::nullopt},
        {"vanishes midway", testing::ClipboardOwner::vanishes, large, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ForeignClipboard owner(c.owner, c.text);
        auto task = rt::Task::detached([&] { return pasteboard->string(); });
        // The owner has the request and has not answered: the main thread still runs events.
        bool ran = false;
        QMetaObject::invokeMethod(
            qApp, [&] { ran = true; }, Qt::QueuedConnection);
        ASSERT_TRUE(testing::processUntil([&] { return ran && owner.requests() > 0; }));
        owner.letGo();
        ASSERT_TRUE(testing::processUntil([&] { return task.isFinished(); }));
        EXPECT_EQ(task.value(), c.read);
    }
}

// The read off the main thread may be the first to need the clipboard (the hand-off reads the
// user's text before it copies its own): it asks the owner over its own connection, and Qt's
// clipboard, made later, still belongs to the main thread.
TEST_F(SyntheticPaste, AReadOffTheMainThreadBeforeQtsClipboardExistsAsksTheOwner) {
    QtPasteboard pasteboard(nullptr, nullptr);
    testing::ForeignClipboard owner(testing::ClipboardOwner::answers, "the user's own text");
    // The main thread handles no event meanwhile, which could make Qt's clipboard first.
    const auto read = rt::Task::detached([&] { return pasteboard.string(); }).value();
    EXPECT_EQ(read, "the user's own text");
    EXPECT_EQ(owner.requests(), 1);
    EXPECT_EQ(QGuiApplication::clipboard()->thread(), qApp->thread());
}

// On the main thread another owner is never asked: Qt would wait there for its answer.
TEST_F(SyntheticPaste, OnTheMainThreadOnlyTheApplicationsOwnClipboardIsRead) {
    QtPasteboard pasteboard(nullptr, nullptr);
    QObject context;
    bool changed = false;
    QObject::connect(QGuiApplication::clipboard(), &QClipboard::changed, &context,
                     [&](QClipboard::Mode mode) { changed |= mode == QClipboard::Clipboard; });
    {
        testing::ForeignClipboard owner(testing::ClipboardOwner::silent, "never sent");
        // Qt has seen the new owner (and its time, which its own claim must not precede).
        ASSERT_TRUE(testing::processUntil([&] { return changed; }));
        EXPECT_EQ(pasteboard.string(), std::nullopt);
        EXPECT_EQ(owner.requests(), 0);
    }
    pasteboard.setString("this application's text");
    EXPECT_EQ(pasteboard.string(), "this application's text");
}

}  // namespace
}  // namespace velto
