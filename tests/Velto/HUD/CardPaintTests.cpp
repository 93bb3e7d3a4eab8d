#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <string>
#include <vector>

#include "Velto/HUD/HudLiveViews.h"
#include "tests/Velto/HUD/HudX11Support.h"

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

}  // namespace
}  // namespace velto
