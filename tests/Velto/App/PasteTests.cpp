#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>

#include "Velto/App/DesktopIntegration.h"
#include "platform/desktop/X11KeySynthesizer.h"
#include "platform/desktop/X11Workspace.h"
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

}  // namespace
}  // namespace velto
