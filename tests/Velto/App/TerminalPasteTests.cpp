// Pasting into a terminal under a window manager, as a person meets it: xterm has the focus, and
// the dictated text must arrive on its command line, never as a literal ^V.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "Velto/App/DesktopIntegration.h"
#include "platform/desktop/X11KeySynthesizer.h"
#include "platform/desktop/X11Workspace.h"
#include "tests/support/QtTestSupport.h"

namespace velto {
namespace {

std::string readFile(const QString& path) {
    std::ifstream in(path.toStdString(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(TerminalPaste, TheDictatedTextArrivesOnAnXtermCommandLine) {
    if (!std::getenv("VELTO_TEST_TRAY"))
        GTEST_SKIP() << "no window manager on the display (a DESKTOP test of scripts/test-env)";
    int argc = 1;
    char name[] = "velto_desktop_terminal_tests";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    auto workspace = platform::X11Workspace::open();
    std::shared_ptr<platform::X11KeySynthesizer> keys = platform::X11KeySynthesizer::open();
    ASSERT_TRUE(workspace && keys);

    // The terminal keeps what is typed into it, byte by byte, until the text's length is in.
    const std::string text = "dictated into the terminal";
    QTemporaryDir dir;
    const QString typed = dir.filePath(QStringLiteral("typed.txt"));
    QProcess xterm;
    xterm.start(QStringLiteral("xterm"),
                {QStringLiteral("-e"), QStringLiteral("sh"), QStringLiteral("-c"),
                 QStringLiteral("stty raw -echo; head -c %1 > \"$0\"").arg(text.size()), typed});
    ASSERT_TRUE(xterm.waitForStarted(30000)) << "xterm is not installed";
    ASSERT_TRUE(testing::processUntil(
        [&] {
            auto window = workspace->activeWindow();
            return window && workspace->windowClass(*window) == "XTerm";
        },
        std::chrono::seconds(30)))
        << "the window manager never gave xterm the focus";

    QtPasteboard pasteboard(workspace, keys);
    QGuiApplication::clipboard()->setText(QStringLiteral("stale"), QClipboard::Selection);
    pasteboard.setString(text);
    ASSERT_TRUE(pasteboard.postPasteShortcut());
    // xterm asks this process for the text, which the event loop answers.
    EXPECT_TRUE(testing::processUntil([&] { return xterm.state() == QProcess::NotRunning; },
                                      std::chrono::seconds(30)))
        << "the terminal got \"" << readFile(typed) << "\"";
    EXPECT_EQ(readFile(typed), text);
    if (xterm.state() != QProcess::NotRunning) {
        xterm.kill();
        xterm.waitForFinished(5000);
    }
}

}  // namespace
}  // namespace velto
