#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>

#include "Velto/App/DesktopIntegration.h"
#include "Velto/Services/Realtime/RealtimeInsertion.h"
#include "platform/desktop/X11KeySynthesizer.h"
#include "platform/desktop/X11Workspace.h"
#include "runtime/Task.h"
#include "tests/support/QtTestSupport.h"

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
        .clipboardText = [&] { return onQt([&] { return pasteboard->string(); }); },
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

}  // namespace
}  // namespace velto
