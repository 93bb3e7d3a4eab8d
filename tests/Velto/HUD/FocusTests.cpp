#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QScreen>
#include <QWindow>
#include <cmath>

#include "tests/Velto/HUD/HudX11Support.h"

// Xlib's macros (Status, None) clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace velto {
namespace {

using HudPanelOnX11 = test::HudPanelOnX11Test;

TEST_F(HudPanelOnX11, AppearsWithoutTakingTheFocusFromTheFocusedWindow) {
    RecordingFeature::State recording;
    recording.phase = core::RecordingPhase::recording();
    ASSERT_NO_FATAL_FAILURE(showPanel(recording));
    // Give a focus change every chance to arrive.
    QElapsedTimer grace;
    grace.start();
    while (grace.elapsed() < 300) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);

    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(QGuiApplication::focusWindow(), field().windowHandle());
    EXPECT_TRUE(field().isActiveWindow());
    EXPECT_TRUE(field().hasFocus());
    EXPECT_FALSE(panel->isActiveWindow());
    // Centred on the primary display, 80 points above the bottom of its free area.
    const QRect free = QGuiApplication::primaryScreen()->availableGeometry();
    // The card sits inside the window's shadow margin.
    const QRect card(panel->contentView()->mapTo(panel.get(), QPoint(0, 0)) + panel->pos(),
                     panel->contentView()->size());
    EXPECT_EQ(card.x(), std::lround(free.x() + free.width() / 2.0 - card.width() / 2.0));
    EXPECT_EQ(card.y() + card.height(), free.y() + free.height() - 80);

    // A window manager would neither manage nor focus it: the window is override-redirect and
    // asks for no input.
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    ASSERT_TRUE(x11 && x11->display());
    XWindowAttributes attributes{};
    ASSERT_TRUE(XGetWindowAttributes(x11->display(), panel->winId(), &attributes));
    EXPECT_TRUE(attributes.override_redirect);
    if (XWMHints* hints = XGetWMHints(x11->display(), panel->winId())) {
        EXPECT_TRUE(!(hints->flags & InputHint) || !hints->input);
        XFree(hints);
    }

    // Typing still reaches the field.
    field().insert(QStringLiteral("typed"));
    EXPECT_EQ(field().text(), QStringLiteral("typed"));
}

}  // namespace
}  // namespace velto
