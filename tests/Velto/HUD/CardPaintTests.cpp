#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <string>
#include <vector>

#include "Velto/HUD/HudLiveViews.h"
#include "Velto/HUD/HudWindowShape.h"
#include "tests/Velto/HUD/HudX11Support.h"

// Xlib defines None, Bool and Status as macros; it goes after every C++ header.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace velto {
namespace {

using HudCardsOnX11 = test::HudPanelOnX11Test;

using test::collectPaintMessages;
using test::paintMessages;

TEST_F(HudCardsOnX11, CardsWithAMovingIconAppearWithoutPainterErrors) {
    RecordingFeature::State state;
    state.phase = core::RecordingPhase::recording();
    state.sessionId = rt::Uuid::random();
    state.errorMessage = "The server could not be reached.";
    state.languageWarning = core::LanguageWarning{"Welsh", "Parakeet", "w", "Whisper"};
    ASSERT_NO_FATAL_FAILURE(showPanel(state));

    struct Case {
        const char* what;
        core::RecordingPhase phase;
    };
    const Case cases[] = {
        {"error card", core::RecordingPhase::error()},
        {"language warning", core::RecordingPhase::languageWarning()},
        {"model download", core::RecordingPhase::downloadingModel("Parakeet V2")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        state.phase = core::RecordingPhase::recording();
        store.set(state);
        main.drain();
        clock->advance(rt::seconds(1));
        QCoreApplication::processEvents();

        paintMessages().clear();
        const QtMessageHandler previous = qInstallMessageHandler(collectPaintMessages);
        state.phase = c.phase;
        store.set(state);
        main.drain();
        // The card's entrance and its icon's motion, painted into the window frame by frame
        // until both have settled.
        for (int frame = 0; frame < 90; ++frame) {
            clock->advance(rt::seconds(1.0 / 60));
            panel->repaint();
            QCoreApplication::processEvents();
        }
        qInstallMessageHandler(previous);
        EXPECT_TRUE(paintMessages().empty())
            << paintMessages().size() << " messages, the first: " << paintMessages().front();
    }
}

// The stop and cancel buttons and the time chip fade in inside the recording card, which has a
// motion effect of its own.
TEST_F(HudCardsOnX11, TheRecordingControlsFadeInWithoutPainterErrors) {
    RecordingFeature::State state;
    state.phase = core::RecordingPhase::recording();
    state.sessionId = rt::Uuid::random();
    ASSERT_NO_FATAL_FAILURE(showPanel(state));
    clock->advance(rt::seconds(3));  // the card's entrance is over
    QCoreApplication::processEvents();
    auto* view = dynamic_cast<RecordingView*>(panel->contentView()->cardContent());
    ASSERT_TRUE(view);

    paintMessages().clear();
    const QtMessageHandler previous = qInstallMessageHandler(collectPaintMessages);
    // The pointer comes from afar over the card, then onto the stop button; the fade and the
    // button's hover are painted into the window frame by frame.
    const auto pointAt = [](QWidget* w) { QCursor::setPos(w->mapToGlobal(w->rect().center())); };
    QCursor::setPos(0, 0);
    bool reached = testing::processUntil([&] { return !view->isHovered(); });
    pointAt(view);
    reached = reached && testing::processUntil([&] { return view->isHovered(); });
    pointAt(view->stopButton());
    reached = reached && testing::processUntil([&] { return view->stopButton()->isHovered(); });
    for (int frame = 0; frame < 90; ++frame) {
        clock->advance(rt::seconds(1.0 / 60));
        panel->repaint();
        QCoreApplication::processEvents();
    }
    qInstallMessageHandler(previous);
    ASSERT_TRUE(reached) << "the pointer reached the card and its stop button";
    EXPECT_EQ(view->controlsOpacity(), 1);
    EXPECT_TRUE(view->stopButton()->isHovered());
    EXPECT_TRUE(paintMessages().empty())
        << paintMessages().size() << " messages, the first: " << paintMessages().front();
}

// On a desktop without a compositor the window is cut to the card: what lies behind it shows
// around the card, as it does with a compositor.
TEST_F(HudCardsOnX11, WithoutACompositorWhatIsBehindShowsAroundTheCard) {
    if (HudWindowShape::displayHasCompositor()) GTEST_SKIP() << "the display has a compositor";
    // An ordinary window (framed when a window manager runs) under the panel, as the app's
    // own windows are.
    QWidget behind;
    QPalette palette = behind.palette();
    palette.setColor(QPalette::Window, QColor(0x20, 0x40, 0xc0));
    behind.setPalette(palette);
    behind.setAutoFillBackground(true);
    behind.setGeometry(400, 100, 480, 680);
    behind.show();
    ASSERT_TRUE(testing::processUntil(
        [&] { return behind.windowHandle() && behind.windowHandle()->isExposed(); }));

    RecordingFeature::State state;
    state.phase = core::RecordingPhase::recording();
    state.sessionId = rt::Uuid::random();
    // The card shows first; the window then grows upward as the streaming session's live
    // transcript panel opens above it.
    ASSERT_NO_FATAL_FAILURE(showPanel(state));
    state.isStreamingMode = state.supportsStreamingOutput = true;
    Display* display = XOpenDisplay(nullptr);
    ASSERT_TRUE(display);
    const auto pixelAt = [&](QPoint p) {
        XImage* image = XGetImage(display, DefaultRootWindow(display), p.x(), p.y(), 1, 1,
                                  AllPlanes, ZPixmap);
        const unsigned long pixel = image ? XGetPixel(image, 0, 0) : 0;
        if (image) XDestroyImage(image);
        return pixel & 0xffffff;
    };
    const auto settle = [&] {
        for (int frame = 0; frame < 60; ++frame) {
            clock->advance(rt::seconds(1.0 / 30));
            main.drain();
            QCoreApplication::processEvents();
        }
    };
    // The panel's placeholder, then the transcript growing the panel above the card line by line.
    const char* transcripts[] = {"", "Hello there", "Hello there, this is a longer sentence that "
                                 "wraps onto a second line of the live transcript panel",
                                 "Hello there, this is a longer sentence that wraps onto a second "
                                 "line of the live transcript panel and then a third one as well, "
                                 "and a fourth line for good measure"};
    for (const char* transcript : transcripts) {
        SCOPED_TRACE(transcript);
        state.partialTranscript = transcript;
        store.set(state);
        settle();
        const QRect window = panel->geometry();
        const QPoint corners[] = {window.topLeft() + QPoint(2, 2),
                                  window.topRight() + QPoint(-2, 2),
                                  window.bottomLeft() + QPoint(2, -2)};
        for (const QPoint& p : corners) {
            SCOPED_TRACE(std::to_string(p.x()) + "," + std::to_string(p.y()));
            EXPECT_TRUE(testing::processUntil([&] { return pixelAt(p) == 0x2040c0; },
                                              std::chrono::seconds(3)))
                << std::hex << "the corner shows 0x" << pixelAt(p);
        }
    }
    XCloseDisplay(display);
}

}  // namespace
}  // namespace velto
