/*
 * Puts text on the clipboard through QtPasteboard, sends the paste shortcut as a synthetic key
 * press on a live X display and waits for the text to show up in a focused QLineEdit. The field
 * belongs to this process, so nothing arrives unless processUntil keeps the Qt events moving.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QThread>
#include <cstdlib>

#include "Velto/App/DesktopIntegration.h"
#include "platform/desktop/X11KeySynthesizer.h"
#include "platform/desktop/X11Workspace.h"

namespace velto {
namespace {

// Runs the Qt event loop until the condition holds (real time only as a safety net).
bool processUntil(const std::function<bool()>& condition) {
    QElapsedTimer timer;
    timer.start();
    while (!condition() && timer.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    // Asked once more, so a condition met in the last round counts; it may run many times and
    // should change nothing.
    return condition();
}

TEST(SyntheticPaste, ClipboardTextArrivesInTheFocusedTextField) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under scripts/test-env)";
    int argc = 1;
    char name[] = "velto_desktop_paste_tests";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));

    QLineEdit field;
    field.resize(300, 40);
    field.show();
    field.activateWindow();
    field.setFocus();
    // The key press goes to whatever holds the focus, so pasting must wait for this.
    ASSERT_TRUE(processUntil([&] { return field.isActiveWindow() && field.hasFocus(); }));

    auto workspace = platform::X11Workspace::open();
    std::shared_ptr<platform::X11KeySynthesizer> keys = platform::X11KeySynthesizer::open();
    ASSERT_TRUE(workspace && keys);
    QtPasteboard pasteboard(workspace, keys);
    // Old contents that would show up in the field if setString had no effect.
    QGuiApplication::clipboard()->setText(QStringLiteral("stale"));
    pasteboard.setString("Dictated text, pasted.");
    ASSERT_TRUE(pasteboard.postPasteShortcut());
    EXPECT_TRUE(processUntil([&] {
        return field.text() == QStringLiteral("Dictated text, pasted.");
    })) << field.text().toStdString();
}

}  // namespace
}  // namespace velto
