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

// Xlib defines None, Bool and Status as macros; it goes after every C++ header.
#include "tests/support/ForeignClipboard.h"

namespace velto {
namespace {

std::string readFile(const QString& path) {
    std::ifstream in(path.toStdString(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Twice into one terminal: once with the clipboard still this application's, once after a
// clipboard manager took it over as soon as the text was on it and hangs. Neither may keep the
// text from the terminal, which pastes the primary selection.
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

    // The terminal keeps what is typed into it, byte by byte, until both texts' length is in.
    const std::string first = "dictated into the terminal", second = " and a clipboard manager";
    QTemporaryDir dir;
    const QString typed = dir.filePath(QStringLiteral("typed.txt"));
    QProcess xterm;
    xterm.start(QStringLiteral("xterm"),
                {QStringLiteral("-e"), QStringLiteral("sh"), QStringLiteral("-c"),
                 QStringLiteral("stty raw -echo; exec dd bs=1 count=%1 of=\"$0\" 2>/dev/null")
                     .arg(first.size() + second.size()),
                 typed});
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
    pasteboard.setString(first);
    ASSERT_TRUE(pasteboard.postPasteShortcut());
    // xterm asks this process for the text, which the event loop answers.
    EXPECT_TRUE(testing::processUntil([&] { return readFile(typed).size() >= first.size(); },
                                      std::chrono::seconds(30)))
        << "the terminal got \"" << readFile(typed) << "\"";

    QObject context;
    bool changed = false;
    QObject::connect(QGuiApplication::clipboard(), &QClipboard::changed, &context,
                     [&](QClipboard::Mode mode) { changed |= mode == QClipboard::Clipboard; });
    pasteboard.setString(second);
    changed = false;
    testing::ForeignClipboard manager(testing::ClipboardOwner::silent, second);
    ASSERT_TRUE(testing::processUntil(
        [&] { return changed && !QGuiApplication::clipboard()->ownsClipboard(); }));
    ASSERT_TRUE(pasteboard.postPasteShortcut());
    EXPECT_TRUE(testing::processUntil([&] { return xterm.state() == QProcess::NotRunning; },
                                      std::chrono::seconds(30)))
        << "the terminal got \"" << readFile(typed) << "\"";
    EXPECT_EQ(readFile(typed), first + second);
    if (xterm.state() != QProcess::NotRunning) {
        xterm.kill();
        xterm.waitForFinished(5000);
    }
}

}  // namespace
}  // namespace velto
