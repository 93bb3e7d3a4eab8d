/*
 * Tests the recording HUD from store to screen: the floating panel and its cards, the window
 * client that places it, and the tracker that follows the focused window. A test writes a
 * recording state into a HudStore, advances a manual clock so that queued work and animations run,
 * then reads the panel's widgets, frame or pixels, or the actions the store received. The clock,
 * executor, screens and preferences belong to the base fixture, which the client and tracker
 * fixtures extend with a fake focused window. Because time moves only when a test advances it,
 * intermediate moments such as half a fade can be checked exactly.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QEnterEvent>
#include <QFontInfo>
#include <QGraphicsEffect>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "Velto/DesignSystem/Appearance.h"
#include "Velto/DesignSystem/GlassButton.h"
#include "Velto/HUD/HudLiveViews.h"
#include "Velto/HUD/WindowClientLive.h"
#include "VeltoCore/Settings/SettingsKey.h"
#include "tests/Velto/HUD/HudTestSupport.h"
#include "tests/support/MarkupTexts.h"
#include "tests/support/SettingsOnASmallDisk.h"

namespace velto {
namespace {

using core::RecordingPhase;
using test::HudStore;
using test::collectPaintMessages;
using test::paintMessages;
using State = RecordingFeature::State;

// The second rectangle is the area the HUD is placed in: its bottom edge is at 25, not 0, and its
// top at 25 + 875 = 900. Here y grows upwards, so minY is a panel's lower edge. The side screen
// starts at x = 1440, where this one ends, and its two rectangles are equal.
const ScreenDescriptor mainScreen{"DP-1", {0, 0, 1440, 900}, {0, 25, 1440, 875}};
const ScreenDescriptor sideScreen{"HDMI-1", {1440, 0, 1920, 1080}, {1440, 0, 1920, 1080}};

// Gives the state a fresh random session id on each call. A test that must name the session later,
// as the hide tests do, has to keep the returned state rather than build a second one.
State withPhase(RecordingPhase phase) {
    State s;
    s.phase = std::move(phase);
    s.sessionId = rt::Uuid::random();
    return s;
}

// Tests declare the panel as a local, so it is destroyed before the store, executor and screens
// that it was built on.
class PanelTest : public ::testing::Test {
protected:
    // Qt requires an application object before the first widget is constructed, and tests build
    // their panels only after this has run.
    PanelTest() { test::qtApp(); }

    // Declared before the executor, which is initialised from it; members are built in declaration
    // order.
    std::shared_ptr<rt::TestClock> clock = std::make_shared<rt::TestClock>();
    rt::ManualMainExecutor main{clock};
    // The pointer starts at {700, 400}, which is on the main screen, so a show that names no
    // screen is expected there until a test moves the pointer.
    std::shared_ptr<FixedScreenEnvironment> screens = std::make_shared<FixedScreenEnvironment>(
        std::vector<ScreenDescriptor>{mainScreen, sideScreen}, HudPoint{700, 400}, 900);
    std::shared_ptr<rt::InMemoryPreferenceStore> defaults =
        std::make_shared<rt::InMemoryPreferenceStore>();
    HudStore store;

    // Settles once after construction, so that a test starts from a panel with its start-up work
    // done.
    std::unique_ptr<FloatingRecordingWindow> makePanel() {
        auto panel =
            std::make_unique<FloatingRecordingWindow>(store.scoped(), screens, main, defaults);
        settle();
        return panel;
    }
    // Moves the test clock, not real time. The default 0.3 s outlasts the panel's 0.2 s hide fade,
    // but not the spring of a card's width; tests that measure a finished card settle for 3 s
    // more.
    void settle(double seconds = 0.3) { clock->advance(rt::seconds(seconds)); }
    // Sets the state and lets it take effect. A test that needs the moment in between calls
    // store.set itself and drains the executor without advancing the clock.
    void set(State s) {
        store.set(std::move(s));
        settle();
    }
};

TEST_F(PanelTest, EachStateRendersItsCardAtItsSize) {
    auto streaming = withPhase(RecordingPhase::recording());
    streaming.isStreamingMode = streaming.supportsStreamingOutput = true;
    auto restart = withPhase(RecordingPhase::recording());
    restart.restartConfirmationPending = true;
    auto warning = withPhase(RecordingPhase::languageWarning());
    warning.languageWarning = core::LanguageWarning{"Welsh", "Parakeet", "w", "Whisper"};
    auto error = withPhase(RecordingPhase::error());
    error.errorMessage = "The microphone is busy.";
    struct Case {
        const char* name;
        State s;
        HudCard card;
        double width;
        std::optional<double> height;  // where the card fixes it
    };
    // The streaming row has the plain recording phase: its two flags add the 84 points of preview
    // below the 48 of the card, 132 in all. The restart row is also in the recording phase, yet
    // its pending confirmation selects a different card. Rows without a height leave it to the
    // card's text.
    const Case cases[] = {
        {"recording", withPhase(RecordingPhase::recording()), HudCard::recording, 280, 48},
        {"streaming", streaming, HudCard::recording, 280, 48 + 84},
        {"processing", withPhase(RecordingPhase::processing("M")), HudCard::processing, 280, 48},
        {"downloading", withPhase(RecordingPhase::downloadingModel("M")), HudCard::downloadingModel,
         280, 48},
        {"completed", withPhase(RecordingPhase::completed()), HudCard::completed, 180, 48},
        {"restart", restart, HudCard::restartConfirmation, 220, 52},
        {"warning", warning, HudCard::languageWarning, 320, std::nullopt},
        {"error", error, HudCard::error, 280, std::nullopt},
        {"idle", withPhase(RecordingPhase::idle()), HudCard::empty, 280, std::nullopt},
    };
    auto panel = makePanel();
    panel->show(std::nullopt);
    // One panel goes through all the rows, so each size is reached by a change from the card
    // before it and not only from a new panel.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set(c.s);
        settle(3);  // the card's width follows a change of phase along its spring
        auto* content = panel->contentView();
        EXPECT_EQ(content->currentCard(), c.card);
        EXPECT_EQ(panel->frame().width, c.width);
        EXPECT_EQ(content->width(), static_cast<int>(c.width));
        if (c.height) {
            EXPECT_EQ(panel->frame().height, *c.height);
        }
        // The idle row shows the empty card, so the content may be null and the fit is checked
        // only where there is one.
        if (auto* card = content->cardContent()) {
            // The card is shown whole: never cut at its sides or bottom.
            const QRect inPanel(card->mapTo(panel.get(), QPoint(0, 0)), card->size());
            EXPECT_TRUE(panel->rect().contains(inPanel)) << c.name;
            EXPECT_GE(card->height(), card->minimumSizeHint().height());
        }
    }
}

TEST_F(PanelTest, TheCardsShowTheStatesTexts) {
    auto panel = makePanel();
    auto s = withPhase(RecordingPhase::recording());
    // The timer drops the fraction: 72.9 s is 72 whole seconds, 1 minute and 12 seconds. Rounding
    // would give 01:13.
    s.duration = 72.9;
    set(s);
    auto* recording = dynamic_cast<RecordingView*>(panel->contentView()->cardContent());
    ASSERT_TRUE(recording);
    EXPECT_EQ(recording->timerText(), QStringLiteral("01:12"));

    auto error = withPhase(RecordingPhase::error());
    set(error);
    // No errorMessage was set on this state, so the card must fall back to its general text.
    auto* message = panel->findChild<QLabel*>(QStringLiteral("errorMessage"));
    ASSERT_TRUE(message);
    EXPECT_EQ(message->text(), QStringLiteral("An error occurred"));

    // The completed card says where the text went once the paste has run, on the same card.
    auto completed = withPhase(RecordingPhase::completed());
    // Written before the completed state is set, so that the card finds the setting when it
    // chooses its words.
    RecordingSettings().autoPaste.set(true);
    set(completed);
    auto* outcome = panel->findChild<QLabel*>(QStringLiteral("completedText"));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->text(), QStringLiteral("Pasted"));
    completed.pasteOutcome = PasteOutcome::leftOnClipboard;
    set(completed);
    // Comparing pointers shows that the label was updated in place. A rebuilt card would have a
    // new label, and its entrance would play a second time.
    EXPECT_EQ(panel->findChild<QLabel*>(QStringLiteral("completedText")), outcome);
    EXPECT_EQ(outcome->text(), QStringLiteral("Copied to clipboard"));

    auto streaming = withPhase(RecordingPhase::recording());
    streaming.isStreamingMode = streaming.supportsStreamingOutput = true;
    streaming.finalTranscript = "Hello";
    streaming.partialTranscript = "wor";
    // The end of the utterance and both connection flags are set together: the status must still
    // read Listening, while the end-of-utterance mark shows.
    streaming.eouDetected = true;
    streaming.isConnecting = true;
    streaming.connectionUnstable = true;
    set(streaming);
    auto* preview = panel->contentView()->preview();
    // The panel is not shown in this test, so isVisible() would be false for all its children.
    // isVisibleTo asks whether the preview would show if the panel did.
    ASSERT_TRUE(preview->isVisibleTo(panel.get()));
    // The final and the partial transcript are joined with one space.
    EXPECT_EQ(preview->text(), QStringLiteral("Hello wor"));
    EXPECT_EQ(preview->statusLabel(), QStringLiteral("Listening"));
    EXPECT_TRUE(preview->showsEndOfUtterance());
}

// What was heard and the server's error are outside text: the cards show them as written.
TEST_F(PanelTest, TheLiveTranscriptAndTheErrorAreShownAsWritten) {
    velto::testing::MarkupTexts markup;
    auto panel = makePanel();
    panel->show(std::nullopt);
    // Each text goes through both cards in turn, so the labels are looked up again on every pass
    // instead of being kept from a card that has since been replaced.
    for (const auto& text : markup.all()) {
        SCOPED_TRACE(text);
        auto streaming = withPhase(RecordingPhase::recording());
        streaming.isStreamingMode = streaming.supportsStreamingOutput = true;
        streaming.partialTranscript = text;
        set(streaming);
        auto* transcript = panel->findChild<QLabel*>(QStringLiteral("transcriptEnd"));
        ASSERT_TRUE(transcript);
        // A fatal failure inside a helper returns only from the helper; this wrapper ends the test
        // as well.
        ASSERT_NO_FATAL_FAILURE(velto::testing::expectShownAsWritten(*transcript, text, markup));

        auto error = withPhase(RecordingPhase::error());
        error.errorMessage = text;
        set(error);
        auto* message = panel->findChild<QLabel*>(QStringLiteral("errorMessage"));
        ASSERT_TRUE(message);
        ASSERT_NO_FATAL_FAILURE(velto::testing::expectShownAsWritten(*message, text, markup));
    }
}

TEST_F(PanelTest, CardTextsAreSetInTheDesignsPixels) {
    // The design's sizes are pixels: set as points they grow by the display's 96/72.
    auto streaming = withPhase(RecordingPhase::recording());
    streaming.isStreamingMode = streaming.supportsStreamingOutput = true;
    streaming.finalTranscript = "Hello world";
    struct Case {
        const char* label;
        State s;
        int pixels;
    };
    // A 12 pixel text wrongly set as 12 points would come out at 12 * 96 / 72 = 16 pixels on a 96
    // dpi display, well outside both checks below.
    const Case cases[] = {
        {"progressTitle", withPhase(RecordingPhase::processing("M")), 12},
        {"completedText", withPhase(RecordingPhase::completed()), 12},
        {"transcriptEnd", streaming, 13},
    };
    auto panel = makePanel();
    panel->show(std::nullopt);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        set(c.s);
        settle(3);
        auto* label = panel->findChild<QLabel*>(QString::fromLatin1(c.label));
        ASSERT_TRUE(label);
        ASSERT_FALSE(label->text().isEmpty());
        // QFontInfo reports the font that was really matched. QFont::pixelSize() would only repeat
        // the request, and is -1 for a font set in points.
        EXPECT_EQ(QFontInfo(label->font()).pixelSize(), c.pixels);
        // The drawn text is no taller than the font's pixels allow.
        const QRect ink = QFontMetrics(label->font()).tightBoundingRect(label->text());
        // The tight rectangle covers just the inked glyphs, without line spacing; the extra pixel
        // allows for rounding at the edges.
        EXPECT_LE(ink.height(), c.pixels + 1);
    }
}

TEST_F(PanelTest, TheCompletedMarkAndTextAreCentredOnTheCard) {
    auto panel = makePanel();
    panel->show(std::nullopt);
    auto completed = withPhase(RecordingPhase::completed());
    RecordingSettings().autoPaste.set(true);
    set(completed);
    settle(3);
    auto* content = panel->contentView();
    auto* text = panel->findChild<QLabel*>(QStringLiteral("completedText"));
    auto* mark = panel->findChild<QWidget*>(QStringLiteral("completedMark"));
    ASSERT_TRUE(text && mark);
    ASSERT_EQ(text->text(), QStringLiteral("Pasted"));
    const double left = mark->mapTo(content, QPoint(0, 0)).x();
    // Measured to the end of the words and not to the label's right edge, since a label wider than
    // its text would shift the midpoint without any visible change.
    const double right = text->mapTo(content, QPoint(0, 0)).x() +
                         text->fontMetrics().horizontalAdvance(text->text());
    // The mark and text are centred as one group: the midpoint from the mark's left edge to the
    // text's end must match the card's centre, within a pixel for whole-pixel positions.
    EXPECT_NEAR((left + right) / 2, content->cardRect().center().x(), 1.0);
}

TEST_F(PanelTest, TheCompletedCardHoldsItsWholeOutcome) {
    struct Case {
        const char* text;
        bool autoPaste;
        bool copy;
        PasteOutcome outcome;
    };
    // The settings decide first what the outcome can mean. With automatic pasting on, the outcome
    // chooses between Pasted and Copied to clipboard; with it off, a pasted outcome is ignored and
    // the copy setting chooses between Copied to clipboard and Done.
    const Case cases[] = {
        {"Copied to clipboard", true, false, PasteOutcome::leftOnClipboard},
        {"Copied to clipboard", false, true, PasteOutcome::pasted},
        {"Pasted", true, false, PasteOutcome::pasted},
        {"Done", false, false, PasteOutcome::pasted},
    };
    auto panel = makePanel();
    panel->show(std::nullopt);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        RecordingSettings().autoPaste.set(c.autoPaste);
        RecordingSettings().copyToClipboard.set(c.copy);
        // The outcome arrives on the card already shown, as the paste's result does.
        set(withPhase(RecordingPhase::processing("M")));
        settle(3);
        auto completed = withPhase(RecordingPhase::completed());
        set(completed);
        // The same state is changed, so the session id stays the same and this is an update of the
        // shown card, not a new session.
        completed.pasteOutcome = c.outcome;
        set(completed);
        settle(3);
        auto* content = panel->contentView();
        auto* text = panel->findChild<QLabel*>(QStringLiteral("completedText"));
        ASSERT_TRUE(text);
        ASSERT_EQ(text->text(), QString::fromLatin1(c.text));
        // The words are drawn whole, inside the card, and the panel holds the card.
        EXPECT_LE(text->fontMetrics().horizontalAdvance(text->text()), text->width());
        const QRect inContent(text->mapTo(content, QPoint(0, 0)), text->size());
        EXPECT_TRUE(content->cardRect().contains(QRectF(inContent)));
        // The longest text may widen the card beyond its usual 180; the panel has to widen with it
        // or the card would be cut.
        EXPECT_GE(panel->frame().width, content->cardRect().width());
        // A short outcome keeps the card's own width.
        EXPECT_GE(content->cardRect().width(), 180);
        // Writes a picture of each outcome only when the variable names a directory; the checks do
        // not depend on it.
        if (const char* dir = std::getenv("VELTO_SCREENSHOTS"))
            content->grab().save(QStringLiteral("%1/hud-completed-%2.png")
                                     .arg(QString::fromLocal8Bit(dir), text->text()));
    }
}

TEST_F(PanelTest, HoverRevealsTheStopAndCancelButtons) {
    auto panel = makePanel();
    set(withPhase(RecordingPhase::recording()));
    panel->show(std::nullopt);
    auto* view = dynamic_cast<RecordingView*>(panel->contentView()->cardContent());
    ASSERT_TRUE(view);
    EXPECT_FALSE(view->stopButton()->isVisible());
    EXPECT_FALSE(view->cancelButton()->isVisible());
    // The event is made by hand and sent straight to the view, so the test does not depend on
    // where the real pointer is.
    QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
    QApplication::sendEvent(view, &enter);
    // Visible at once, without advancing the clock: only the opacity fades in, the widgets are
    // shown from the start.
    EXPECT_TRUE(view->stopButton()->isVisible());
    EXPECT_TRUE(view->cancelButton()->isVisible());
    EXPECT_LT(view->stopButton()->geometry().center().x(), view->width() / 2);
    EXPECT_GT(view->cancelButton()->geometry().center().x(), view->width() / 2);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(view, &leave);
    // Fading out, the buttons take no more clicks.
    EXPECT_FALSE(view->isHovered());
    // The buttons stay visible while they fade out, so hiding cannot be what blocks a click; this
    // attribute does it from the moment the pointer leaves.
    EXPECT_TRUE(view->stopButton()->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_TRUE(view->cancelButton()->testAttribute(Qt::WA_TransparentForMouseEvents));
}

// The largest difference of one channel between two images of one size.
int largestDifference(const QImage& a, const QImage& b) {
    int largest = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            // Takes the largest single channel and not a sum: pixels that differ by 10 in red and
            // 3 in blue count as 10. The loops run over the first image, so the second must be at
            // least as large.
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            largest =
                std::max({largest, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                          std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))});
        }
    return largest;
}

// The card has a motion effect of its own; the controls that fade in inside it must not have
// one too: Qt cannot nest graphics effects (the inner one opens a second painter on the
// device the outer one paints, draws nothing, and logs a run of painter errors every frame).
TEST_F(PanelTest, HoveredControlsArePaintedWholeWithoutPainterErrors) {
    auto panel = makePanel();
    set(withPhase(RecordingPhase::recording()));
    panel->show(std::nullopt);
    settle(3);  // the card's entrance is over: its effect draws it as it is
    // Delivers the events Qt has posted, such as layout requests, so that the reference picture
    // below is of a finished layout.
    QCoreApplication::processEvents();
    auto* view = dynamic_cast<RecordingView*>(panel->contentView()->cardContent());
    ASSERT_TRUE(view);
    auto* chip = view->findChild<QLabel*>(QStringLiteral("timeChip"));
    ASSERT_TRUE(chip);
    const std::vector<QWidget*> controls{view->stopButton(), view->cancelButton(), chip};
    const QImage card = panel->grab().toImage();  // the card before its controls show
    // Each control is on the card whole: the card as it was there with the control's own
    // drawing (at the fade's opacity) on top, but for rounding (its shadow's translucent
    // pixels go through one image more here).
    const auto expectControlsOn = [&](const QImage& shot) {
        // An ASSERT in this lambda leaves the lambda alone and the test carries on, so the message
        // handler installed below is still put back after a failed comparison.
        for (QWidget* control : controls) {
            SCOPED_TRACE(control->objectName().toStdString());
            ASSERT_TRUE(control->isVisible());
            QImage own(control->size(), QImage::Format_ARGB32_Premultiplied);
            own.fill(Qt::transparent);
            // Only DrawChildren is passed, without the window background flag, so the parts the
            // control does not paint stay transparent and the card shows through when it is laid
            // on top.
            control->render(&own, QPoint(), QRegion(), QWidget::DrawChildren);
            // The control's place in the panel's coordinates: the same rectangle is cut from the
            // picture taken before the hover and from the current one.
            const QRect there(control->mapTo(panel.get(), QPoint(0, 0)), control->size());
            const QImage under =
                card.copy(there).convertToFormat(QImage::Format_ARGB32_Premultiplied);
            QImage expected = under;
            // The temporary painter ends with this statement, so the image is complete before it
            // is compared.
            QPainter(&expected).drawImage(0, 0, own);
            // Guards the next check: a control that drew nothing would make the expected picture
            // equal to the bare card and let an empty result pass.
            ASSERT_GT(largestDifference(expected, under), 32) << "the control draws something";
            EXPECT_LE(largestDifference(
                          shot.copy(there).convertToFormat(QImage::Format_ARGB32_Premultiplied),
                          expected),
                      6);
        }
    };

    paintMessages().clear();
    // Installed after the reference picture was taken, so only messages from the fade are
    // collected. Nothing between here and the restore can return from the test early.
    const QtMessageHandler previous = qInstallMessageHandler(collectPaintMessages);
    QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
    QApplication::sendEvent(view, &enter);
    // The view is entered first because that is what shows the button; the second event starts the
    // button's own hover animation.
    QApplication::sendEvent(view->stopButton(), &enter);
    // The fade in and the stop button's hover, frame by frame: painted into the window as the
    // screen shows it, and grabbed.
    const auto frame = [&] {
        settle(1.0 / 60);
        QCoreApplication::processEvents();
        panel->repaint();
        return panel->grab().toImage();
    };
    QImage shot = frame();
    // Stops at the first frame with an opacity of at least 0.4. The limit of 60 frames, one second
    // on the clock, ends the loop even if the fade never starts.
    for (int i = 0; i < 60 && view->controlsOpacity() < 0.4; ++i) shot = frame();
    {
        SCOPED_TRACE("halfway through the fade");
        expectControlsOn(shot);
    }
    // One more second of frames, enough for the fade and the hover to reach the exact end values
    // asserted below.
    for (int i = 0; i < 60; ++i) shot = frame();
    // Restored before the assertions, so that what they print does not go through the collecting
    // handler.
    qInstallMessageHandler(previous);
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(paintMessages().empty())
        << paintMessages().size() << " messages, the first: " << paintMessages().front();
    ASSERT_EQ(view->controlsOpacity(), 1);
    ASSERT_NEAR(view->stopButton()->hoverProgress(), 1, 1e-9);
    {
        SCOPED_TRACE("faded in");
        expectControlsOn(shot);
    }
    // The hovered stop mark is its opaque red.
    const QPoint mark = view->stopButton()->mapTo(panel.get(), view->stopButton()->rect().center());
    EXPECT_EQ(shot.pixelColor(mark), toQColor(Theme::System::red()));
}

// Nor does any card put a widget with a graphics effect inside one that has one.
TEST_F(PanelTest, NoCardHasAGraphicsEffectInsideTheCardsEffect) {
    auto streaming = withPhase(RecordingPhase::recording());
    streaming.isStreamingMode = streaming.supportsStreamingOutput = true;
    auto restart = withPhase(RecordingPhase::recording());
    restart.restartConfirmationPending = true;
    auto warning = withPhase(RecordingPhase::languageWarning());
    warning.languageWarning = core::LanguageWarning{"Welsh", "Parakeet", "w", "Whisper"};
    auto error = withPhase(RecordingPhase::error());
    error.errorMessage = "The microphone is busy.";
    // Covers each card that has content, with the optional fields filled in where a card shows
    // them.
    const std::pair<const char*, State> cases[] = {
        {"recording", withPhase(RecordingPhase::recording())},
        {"streaming", streaming},
        {"processing", withPhase(RecordingPhase::processing("M"))},
        {"downloading", withPhase(RecordingPhase::downloadingModel("M"))},
        {"completed", withPhase(RecordingPhase::completed())},
        {"restart", restart},
        {"warning", warning},
        {"error", error},
    };
    auto panel = makePanel();
    panel->show(std::nullopt);
    for (const auto& [name, state] : cases) {
        SCOPED_TRACE(name);
        set(state);
        for (auto* widget : panel->findChildren<QWidget*>()) {
            if (!widget->graphicsEffect()) continue;
            // Walks all the way up to the panel itself, because an effect on any ancestor, not
            // just on the direct parent, would enclose this one.
            for (QWidget* up = widget->parentWidget(); up; up = up->parentWidget())
                EXPECT_FALSE(up->graphicsEffect())
                    << widget->metaObject()->className() << " \""
                    << widget->objectName().toStdString() << "\" has an effect inside "
                    << up->metaObject()->className();
        }
    }
}

TEST_F(PanelTest, EachButtonSendsItsOneAction) {
    auto warning = withPhase(RecordingPhase::languageWarning());
    warning.languageWarning = core::LanguageWarning{"Welsh", "Parakeet", "w", "Whisper"};
    auto restart = withPhase(RecordingPhase::recording());
    restart.restartConfirmationPending = true;
    struct Case {
        State s;
        const char* button;
        RecordingFeature::Action expected;
    };
    // The two retries differ: the completed card transcribes the same recording again, while the
    // error card starts a new recording.
    const Case cases[] = {
        {withPhase(RecordingPhase::recording()), "stopButton", RecordingFeature::stopRecording{}},
        {withPhase(RecordingPhase::recording()), "cancelButton",
         RecordingFeature::cancelRecording{}},
        {restart, "confirmRestartButton", RecordingFeature::confirmRestart{}},
        {restart, "cancelRestartButton", RecordingFeature::cancelRestartConfirmation{}},
        {warning, "switchModelButton", RecordingFeature::switchToSuggestedModel{}},
        {warning, "useEnglishButton", RecordingFeature::retryWithCurrentModel{}},
        {warning, "dismissWarningButton", RecordingFeature::dismissLanguageWarning{}},
        {withPhase(RecordingPhase::completed()), "retryTranscriptionButton",
         RecordingFeature::retryTranscription{}},
        {withPhase(RecordingPhase::error()), "tryAgainButton", RecordingFeature::startRecording{}},
        {withPhase(RecordingPhase::error()), "dismissErrorButton",
         RecordingFeature::dismissError{}},
    };
    auto panel = makePanel();
    // Each case passes through idle first, so two neighbouring cases on the same card, such as
    // stop and cancel, both start from a newly made one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        set(withPhase(RecordingPhase::idle()));
        set(c.s);
        auto* button = panel->findChild<QAbstractButton*>(QString::fromLatin1(c.button));
        ASSERT_TRUE(button);
        // Drops what earlier clicks sent, so the count below is of this click alone.
        store.sent.clear();
        // click() works on an enabled button whether or not it is visible, so neither a hover nor
        // a shown panel is needed here.
        button->click();
        ASSERT_EQ(store.sent.size(), 1u);
        EXPECT_EQ(store.sent.front(), c.expected);
    }
    // The last case left another card showing, so the warning is set again before its button is
    // looked up. The title is made from the suggested model's name, the last value in the warning.
    auto* switchButton = [&] {
        set(warning);
        return panel->findChild<QAbstractButton*>(QStringLiteral("switchModelButton"));
    }();
    EXPECT_EQ(switchButton->text(), QStringLiteral("Use Whisper"));
}

TEST_F(PanelTest, TryAgainAndTheModelSwitchShowTheirIconsBeforeTheirTitles) {
    auto warning = withPhase(RecordingPhase::languageWarning());
    warning.languageWarning = core::LanguageWarning{"Welsh", "Parakeet", "w", "Whisper"};
    struct Case {
        State s;
        const char* button;
        core::NucleoIcon icon;
    };
    const Case cases[] = {
        {warning, "switchModelButton", core::NucleoIcon::arrowRight},
        {withPhase(RecordingPhase::error()), "tryAgainButton",
         core::NucleoIcon::arrowRotateAnticlockwise},
    };
    auto panel = makePanel();
    panel->show(std::nullopt);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        set(c.s);
        settle(3);
        auto* button = panel->findChild<GlassButton*>(QString::fromLatin1(c.button));
        ASSERT_TRUE(button);
        ASSERT_TRUE(button->leadingIcon());
        EXPECT_EQ(button->leadingIcon()->icon, c.icon);
        EXPECT_EQ(button->leadingIcon()->size, 14);
        EXPECT_EQ(button->leadingIcon()->color, Theme::Colors::textPrimary());
        // Icon, four points, title: one row centred in the button, all of it inside.
        const QRectF r(button->rect());
        // Asks for the layout that belongs to the button's current size, title and icon, and so
        // gives the rectangles to measure and the square to search for pixels.
        const auto content =
            glassButtonContent(r, button->text(), ButtonSize::regular, button->leadingIcon());
        ASSERT_TRUE(content.icon);
        EXPECT_NEAR(content.title.left() - content.icon->right(), 4, 1e-9);
        // Equal margins on both sides mean that icon, gap and title are centred as one group;
        // centring the title alone would leave the icon's side narrower.
        EXPECT_NEAR(content.icon->left() - r.left(), r.right() - content.title.right(), 1e-9);
        EXPECT_NEAR(content.icon->center().y(), r.center().y(), 1e-9);
        EXPECT_GE(content.icon->left(), r.left() + 8);
        // The icon is drawn there: its square differs from the button's fill beside it.
        const QImage shot = button->grab().toImage();
        // Sampled at x = 4, left of the icon, which by the check above starts no closer than 8 to
        // the edge. This is therefore the plain fill.
        const QColor fill = shot.pixelColor(4, shot.height() / 2);
        int drawn = 0;
        // Rounded outwards to whole pixels. QRect's bottom and right are the last pixels inside
        // it, hence the <= in both loops.
        const QRect square = content.icon->toAlignedRect();
        for (int y = square.top(); y <= square.bottom(); ++y)
            for (int x = square.left(); x <= square.right(); ++x) {
                const QColor p = shot.pixelColor(x, y);
                // The comparison binds tighter than +=, so each pixel adds 1 or 0. A pixel counts
                // when its three channel differences sum to more than 90: 40 + 40 + 20 counts, 30
                // + 30 + 30 does not.
                drawn += std::abs(p.red() - fill.red()) + std::abs(p.green() - fill.green()) +
                             std::abs(p.blue() - fill.blue()) >
                         90;
            }
        // A 14 by 14 icon has about 196 pixels; more than 15 distinct ones show that strokes were
        // drawn, whatever the shape.
        EXPECT_GT(drawn, 15);
    }
}

TEST_F(PanelTest, AButtonWhoseActionReplacesItsCardIsSafe) {
    auto panel = makePanel();
    // The store answers any action with the idle phase, so the click takes away the card that
    // holds the clicked button.
    store.reduce = [](const State& s, const RecordingFeature::Action&) {
        auto next = s;
        next.phase = RecordingPhase::idle();
        return next;
    };
    set(withPhase(RecordingPhase::error()));
    // No settle follows: the card has to change during the click itself, while the button is still
    // running its handler.
    panel->findChild<QAbstractButton*>(QStringLiteral("dismissErrorButton"))->click();
    // Deferred deletions normally wait for the event loop. Delivering them here shows that the old
    // button is really destroyed, and without a crash.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(panel->contentView()->currentCard(), HudCard::empty);
    EXPECT_FALSE(panel->findChild<QAbstractButton*>(QStringLiteral("dismissErrorButton")));
}

TEST_F(PanelTest, FirstShowIsCentredEightyAboveTheBottomOfTheScreenUnderThePointer) {
    auto panel = makePanel();
    set(withPhase(RecordingPhase::recording()));
    panel->show(std::nullopt);
    EXPECT_TRUE(panel->isOnScreen());
    // Half of the main screen's width of 1440.
    EXPECT_EQ(panel->frame().midX(), 720);
    EXPECT_EQ(panel->frame().minY(), 25 + 80);
    EXPECT_EQ(panel->alphaValue(), 1);
    // Nothing moved it away from where it was created, so nothing was saved.
    EXPECT_FALSE(panel->savedRelativePosition());
}

// What choosing a preset in the settings writes: the preset, and the dragged position forgotten.
TEST_F(PanelTest, AChosenPresetPlacesTheShowingPanelAndTheNextShowing) {
    // Makes both changes in one transaction, then settles so that a panel watching the preferences
    // can react.
    auto choose = [&](const char* preset) {
        defaults->transaction([&](rt::PreferenceStore& d) {
            d.set("windowPosition", rt::PreferenceValue{std::string(preset)});
            d.remove(core::SettingsKey::floatingWindowRelativePosition.name);
        });
        settle();
    };
    auto panel = makePanel();
    set(withPhase(RecordingPhase::recording()));
    panel->show(mainScreen);
    // The width of 200 is deliberately not the card's 280: the expected frames below keep it, so a
    // preset moves the panel without resizing it.
    panel->setFrame({100, 300, 200, 48});  // dragged
    choose("Top Right");
    // The margin is 80 from the right and the top edge: x = 1440 - 80 - 200 = 1160 and y = 900 -
    // 80 - 48 = 772.
    EXPECT_EQ(panel->frame(), (HudRect{1440 - 80 - 200, 900 - 80 - 48, 200, 48}));
    // Centred at x = (1440 - 200) / 2 = 620, and 80 above the usable bottom at 25.
    choose("Bottom Center");
    EXPECT_EQ(panel->frame(), (HudRect{620, 25 + 80, 200, 48}));

    panel->hide(false, std::nullopt);
    choose("Top Center");
    // A new panel holds no position of its own, so where it appears can come only from the
    // preferences.
    auto next = makePanel();
    next->show(mainScreen);
    EXPECT_EQ(next->frame().midX(), 720);
    EXPECT_EQ(next->frame().maxY(), 900 - 80);
}

TEST_F(PanelTest, TheErrorAndWarningCardsStayWhereTheHudWas) {
    auto warning = withPhase(RecordingPhase::languageWarning());
    warning.languageWarning = core::LanguageWarning{"Welsh", "Parakeet", "w", "Whisper"};
    auto error = withPhase(RecordingPhase::error());
    error.errorMessage = "The microphone is busy.";
    // Each card gets its own panel, so the second starts from the default place and not from where
    // the first ended.
    for (const auto& [name, card] : {std::pair{"warning", warning}, std::pair{"error", error}}) {
        SCOPED_TRACE(name);
        auto panel = makePanel();
        set(withPhase(RecordingPhase::recording()));
        panel->show(std::nullopt);
        const HudRect before = panel->frame();
        ASSERT_EQ(before.minY(), 25 + 80);
        set(card);
        settle(3);
        const HudRect after = panel->frame();
        // A card no taller than the recording one would make the position checks below prove
        // nothing.
        ASSERT_GT(after.height, before.height);
        // The card grows upwards from the HUD's place; it does not sink to the screen's edge.
        EXPECT_EQ(after.midX(), before.midX());
        EXPECT_EQ(after.minY(), before.minY());
    }
}

TEST_F(PanelTest, ADraggedPositionIsSavedAndUsedOnEveryScreen) {
    auto panel = makePanel();
    set(withPhase(RecordingPhase::recording()));
    panel->show(mainScreen);
    auto f = panel->frame();
    // Moving the frame from code stands for a drag: 360 to the left and 175 up, with the size
    // unchanged.
    panel->setFrame({f.x - 360, f.y + 175, f.width, f.height});
    auto saved = panel->savedRelativePosition();
    ASSERT_TRUE(saved);
    // The centre moves from 720 to 360, and 360 / 1440 = 0.25. The position is saved as the
    // panel's centre, not its left edge, so it does not depend on the card's width.
    EXPECT_DOUBLE_EQ(saved->x, 0.25);
    // The lower edge is measured from the usable bottom: 80 + 175 = 255 of the 875 usable points,
    // about 0.291.
    EXPECT_DOUBLE_EQ(saved->y, (80.0 + 175) / 875);
    panel->show(sideScreen);
    // The same fractions on the other screen give a centre of 1440 + 480 = 1920 and a lower edge
    // of about 315.
    EXPECT_DOUBLE_EQ(panel->frame().midX(), 1440 + 1920 * 0.25);
    EXPECT_DOUBLE_EQ(panel->frame().minY(), 1080 * saved->y);
}

TEST_F(PanelTest, AWidthChangeAboutTheSameCentreWritesNoPositionAgain) {
    auto panel = makePanel();
    set(withPhase(RecordingPhase::recording()));
    panel->show(mainScreen);
    int writes = 0;
    auto watch = defaults->observe(std::string(core::SettingsKey::floatingWindowRelativePosition.name),
                                   [&](const std::string&) { ++writes; });
    auto f = panel->frame();
    panel->setFrame({f.x - 360, f.y + 175, f.width, f.height});
    // The drag writes exactly once; the widths that follow are counted from here.
    ASSERT_EQ(writes, 1);
    const auto saved = panel->savedRelativePosition();
    // As the card follows its content's width: the window moves, its centre and bottom stay.
    for (double width : {f.width + 40, f.width + 80, f.width - 20, f.width}) {
        // The frame is read again for each width, and x is worked out from its centre: 40 points
        // wider moves the left edge 20 to the left.
        const auto now = panel->frame();
        panel->setFrame({now.midX() - width / 2, now.minY(), width, now.height});
    }
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(panel->savedRelativePosition(), saved);
    const auto now = panel->frame();
    // Ten points sideways at the same width does move the centre, so it must write. This shows
    // that the resizes were ignored because the position was equal, not because writing had
    // stopped.
    panel->setFrame({now.x + 10, now.y, now.width, now.height});
    EXPECT_EQ(writes, 2);
}

// The HUD dragged while the settings file cannot take its position (a full disk): the move is
// the window's own (a write that failed there ended the process), and the position holds for
// the run, where the next show places it.
TEST_F(PanelTest, APositionTheSettingsCannotStoreHoldsForTheRun) {
    velto::testing::SettingsOnASmallDisk disk;
    // Not every machine lets a test mount its small disk; there the test is skipped with the
    // reason, not failed.
    if (!disk.mounted()) GTEST_SKIP() << disk.reason();
    // Built by hand because makePanel passes the in-memory preferences, which cannot run out of
    // space.
    auto panel =
        std::make_unique<FloatingRecordingWindow>(store.scoped(), screens, main, disk.settings);
    settle();
    set(withPhase(RecordingPhase::recording()));
    panel->show(mainScreen);
    // Filled only after the panel is up, so the failing write is the one the move makes.
    disk.fill();
    const auto f = panel->frame();
    EXPECT_NO_THROW(panel->setFrame({f.x - 360, f.y + 175, f.width, f.height}));
    const auto saved = panel->savedRelativePosition();
    ASSERT_TRUE(saved);
    EXPECT_DOUBLE_EQ(saved->x, 0.25);
    panel->show(sideScreen);
    EXPECT_DOUBLE_EQ(panel->frame().midX(), 1440 + 1920 * 0.25);
    // The panel goes first, so the disk is inspected when nothing of it can still write.
    panel.reset();
    EXPECT_TRUE(disk.emptiedAndWhole());
}

TEST_F(PanelTest, MovesDuringAResizeSaveNothing) {
    auto panel = makePanel();
    set(withPhase(RecordingPhase::recording()));
    panel->show(mainScreen);
    const auto before = panel->savedRelativePosition();
    auto streaming = withPhase(RecordingPhase::recording());
    streaming.isStreamingMode = streaming.supportsStreamingOutput = true;
    // Goes past the fixture's set(), whose settle would run the resize to its end.
    store.set(streaming);
    // Runs the queued work without moving the clock: the panel has begun its resize but cannot
    // finish it.
    main.drain();
    ASSERT_TRUE(panel->isResizing());
    auto f = panel->frame();
    // Moves the centre by 100, which outside a resize would be saved as a drag.
    panel->setFrame({f.x + 100, f.y, f.width, f.height});
    EXPECT_EQ(panel->savedRelativePosition(), before);
    settle();
    EXPECT_FALSE(panel->isResizing());
    EXPECT_EQ(panel->currentSizeCategory(), PanelSizeCategory::streamingRecording);
}

TEST_F(PanelTest, HideOfAnotherSessionChangesNothing) {
    auto panel = makePanel();
    auto s = withPhase(RecordingPhase::completed());
    set(s);
    panel->show(std::nullopt);
    // The id is a new one, so it cannot match the session on screen. A late hide from one session
    // must not take down the panel of another.
    panel->hide(true, rt::Uuid::random());
    settle();
    EXPECT_TRUE(panel->isOnScreen());
    EXPECT_EQ(panel->alphaValue(), 1);
    EXPECT_TRUE(store.sent.empty());
}

TEST_F(PanelTest, AnimatedHideFadesThenOrdersOutAndResetsTheState) {
    auto panel = makePanel();
    auto s = withPhase(RecordingPhase::completed());
    set(s);
    panel->show(std::nullopt);
    panel->hide(true, s.sessionId);
    // The fade starts from full opacity and changes nothing until the clock moves.
    EXPECT_EQ(panel->alphaValue(), 1);
    settle(0.1);
    // Ease-in: slow at first, so less than half the way at half the time.
    EXPECT_LT(panel->alphaValue(), 1);
    EXPECT_GT(panel->alphaValue(), 0.5);
    settle(0.09);
    // 0.19 s of the 0.2 s have passed: almost transparent, yet the panel is still on screen and no
    // reset has been sent.
    EXPECT_LT(panel->alphaValue(), 0.1);
    EXPECT_TRUE(panel->isOnScreen());
    EXPECT_TRUE(store.sent.empty());
    settle(0.01);
    EXPECT_FALSE(panel->isOnScreen());
    // Once off screen the opacity returns to 1, so the next show does not start with an invisible
    // panel.
    EXPECT_EQ(panel->alphaValue(), 1);
    ASSERT_EQ(store.sent.size(), 1u);
    // The reset names the session that was hidden, so it can be told apart from a session that
    // began in the meantime.
    EXPECT_EQ(store.sent.front(),
              RecordingFeature::Action(RecordingFeature::_resetState{s.sessionId}));
}

TEST_F(PanelTest, AShowDuringTheFadeKeepsThePanelAndSendsNoReset) {
    auto panel = makePanel();
    auto s = withPhase(RecordingPhase::completed());
    set(s);
    panel->show(std::nullopt);
    panel->hide(true, s.sessionId);
    settle(0.1);
    EXPECT_LT(panel->alphaValue(), 1);
    panel->show(std::nullopt);
    EXPECT_EQ(panel->alphaValue(), 1);  // at once, not faded back in
    // Well past the moment the first fade would have ended: had the show not cancelled it, the
    // panel would now be gone and the reset sent.
    settle(0.5);
    EXPECT_TRUE(panel->isOnScreen());
    EXPECT_EQ(panel->alphaValue(), 1);
    EXPECT_TRUE(store.sent.empty());
}

TEST_F(PanelTest, AHideWithoutSessionAlwaysProceedsEvenWhenHidden) {
    auto panel = makePanel();
    set(withPhase(RecordingPhase::idle()));
    // The panel was never shown, but the reset is still sent, and at once since there is no fade.
    // It carries no session, even though the state has one.
    panel->hide(false, std::nullopt);
    EXPECT_FALSE(panel->isOnScreen());
    ASSERT_EQ(store.sent.size(), 1u);
    EXPECT_EQ(store.sent.front(),
              RecordingFeature::Action(RecordingFeature::_resetState{std::nullopt}));
}

// ---- The live window client over a fake focused window ----

class WindowClientTest : public PanelTest {
protected:
    std::shared_ptr<test::FakeFocusedWindow> focused = std::make_shared<test::FakeFocusedWindow>();
    // A window on the side screen, in y-down desktop coordinates (the side screen's top is at
    // y = 900 - 1080 = -180).
    const HudRect onSideScreen{1600, 100, 800, 600};
    // Turned into y-up space, both windows have y = 900 - 100 - 600 = 200 and lie fully on their
    // screens; only x decides which screen is theirs.
    const HudRect onMainScreen{100, 100, 800, 600};

    // The fake window is read through the shared pointer, so a test can change its focus and frame
    // after the actor is built.
    std::shared_ptr<WindowClientActor> makeActor() {
        auto actor =
            std::make_shared<WindowClientActor>(store.scoped(), main, screens, focused, defaults);
        settle();
        return actor;
    }
};

TEST_F(WindowClientTest, FirstShowGoesToTheFocusedWindowsScreen) {
    focused->window = 7;
    focused->frameValue = onSideScreen;
    auto actor = makeActor();
    set(withPhase(RecordingPhase::recording()));
    actor->show();
    // The pointer is still on the main screen, so this answer can have come only from the focused
    // window.
    EXPECT_EQ(actor->lastKnownTargetScreenId(), "HDMI-1");
    EXPECT_TRUE(sideScreen.frame.contains(actor->window().frame().center()));
    EXPECT_TRUE(actor->isFollowing());
    actor->hide(false, std::nullopt);
}

TEST_F(WindowClientTest, AHolderGoneWhileFollowingLeavesNothingRunning) {
    focused->window = 1;
    focused->frameValue = onMainScreen;
    auto actor = makeActor();
    actor->show();
    focused->frameValue = onSideScreen;
    focused->window = 2;
    settle(0.25);  // a debounced evaluation is pending
    // Drops the test's only handle to the actor while its work is still waiting on the clock.
    actor.reset();
    settle(1);
    // No timer may remain: neither the poll nor the pending evaluation may start itself again
    // after the actor is gone.
    EXPECT_EQ(clock->pendingCount(), 0u);
}

TEST_F(WindowClientTest, WithoutAFocusedWindowTheScreenUnderThePointer) {
    auto actor = makeActor();
    // x = 2000 lies between 1440 and 3360, on the side screen. The fake has no focused window
    // here, so the pointer decides.
    screens->setCursor(HudPoint{2000, 500});
    actor->show();
    EXPECT_EQ(actor->lastKnownTargetScreenId(), "HDMI-1");
    actor->hide(false, std::nullopt);
}

TEST_F(WindowClientTest, TheHudFollowsTheFocusedWindowAndStopsAtHide) {
    focused->window = 1;
    focused->frameValue = onMainScreen;
    auto actor = makeActor();
    set(withPhase(RecordingPhase::recording()));
    actor->show();
    EXPECT_EQ(actor->lastKnownTargetScreenId(), "DP-1");
    focused->window = 2;
    focused->frameValue = onSideScreen;
    // Up to 0.25 s for a poll to see the new window, then 0.1 s for the debounced evaluation to
    // move the HUD.
    settle(0.25 + 0.1);
    EXPECT_EQ(actor->lastKnownTargetScreenId(), "HDMI-1");
    EXPECT_TRUE(sideScreen.frame.contains(actor->window().frame().center()));

    actor->hide(true, std::nullopt);
    // Following ends as soon as the hide is asked for, while the panel is still fading, so the HUD
    // cannot jump to another screen on its way out.
    EXPECT_FALSE(actor->isFollowing());
    EXPECT_FALSE(actor->isFollowingActive());
    focused->window = 3;
    focused->frameValue = onMainScreen;
    settle(1);
    // A full second with another window focused on the main screen did not change the target.
    EXPECT_EQ(actor->lastKnownTargetScreenId(), "HDMI-1");
    EXPECT_FALSE(actor->isVisible());
}

TEST_F(WindowClientTest, AShowAfterTheLastScreenWasDisconnectedUsesTheFocusedWindow) {
    focused->window = 1;
    focused->frameValue = onSideScreen;
    auto actor = makeActor();
    actor->show();
    actor->hide(false, std::nullopt);
    EXPECT_EQ(actor->lastKnownTargetScreenId(), "HDMI-1");
    // Removes the remembered screen while the HUD is hidden, so the next show has to choose afresh
    // instead of using an id that no longer exists.
    screens->setScreens({mainScreen});
    focused->frameValue = onMainScreen;
    actor->show();
    EXPECT_EQ(actor->lastKnownTargetScreenId(), "DP-1");
    actor->hide(false, std::nullopt);
}

TEST_F(WindowClientTest, TheClientRunsOnTheHolderAndItsInertOperationsChangeNothing) {
    auto actor = makeActor();
    auto client = makeWindowClient(actor, main);
    client.show();
    EXPECT_TRUE(client.isVisible());
    const auto frame = actor->window().frame();
    // The size, restore and save calls are accepted but leave the frame alone; the panel takes its
    // size from the state and saves its own position.
    client.updateSize(WindowSizeCategory::expanded);
    client.restorePosition();
    client.savePosition();
    EXPECT_EQ(actor->window().frame(), frame);
    client.hide(false, std::nullopt);
    EXPECT_FALSE(client.isVisible());
}

TEST(WindowClientValues, InertAndUnimplemented) {
    auto noop = WindowClient::testValue();
    // The test value reports itself visible, while the unimplemented client below answers false.
    EXPECT_TRUE(noop.isVisible());
    std::vector<std::string> issues;
    {
        // The reporter is in force only within this block. The list is declared outside it, so it
        // outlives the callback that refers to it.
        rt::ScopedIssueReporter reporter(
            [&](const std::string& m, const std::source_location&) { issues.push_back(m); });
        auto u = WindowClient::unimplemented();
        u.show();
        EXPECT_FALSE(u.isVisible());
        u.updateSize(WindowSizeCategory::error);
    }
    // One report for each call, in the order of the calls; a call without a real implementation
    // still returns instead of stopping the test.
    EXPECT_EQ(issues, (std::vector<std::string>{"Unimplemented: 'WindowClient.show'",
                                                "Unimplemented: 'WindowClient.isVisible'",
                                                "Unimplemented: 'WindowClient.updateSize'"}));
}

// ---- The tracker on the test clock ----

class TrackerTest : public PanelTest {
protected:
    std::shared_ptr<test::FakeFocusedWindow> focused = std::make_shared<test::FakeFocusedWindow>();
    // Each entry holds the seconds since the fixture was made and the bounds, which are empty when
    // the window could not be read.
    std::vector<std::pair<double, std::optional<HudRect>>> samples;
    // Initialised from the base fixture's clock, which exists by then because base members are
    // built first.
    rt::Instant start = clock->now();

    FocusedWindowTracker::Sink sink() {
        return [this](const std::optional<HudRect>& r) {
            samples.emplace_back(rt::toSeconds(clock->now() - start), r);
        };
    }
    std::vector<double> times() const {
        std::vector<double> t;
        // Rounds to hundredths so that whole lists can be compared exactly: 0.0600001 becomes 6 /
        // 100, the same double as the literal 0.06.
        for (const auto& [at, r] : samples) t.push_back(std::round(at * 100) / 100);
        return t;
    }
};

TEST_F(TrackerTest, StartSamplesAtOnceThenSettlesAndPolls) {
    focused->window = 1;
    // On the side screen, whose top lies 180 above the primary display's in desktop coordinates.
    focused->frameValue = HudRect{1600, -150, 200, 100};
    FocusedWindowTracker tracker(main, focused, screens);
    tracker.start(sink());
    settle(0.6);
    // The start gives a sample at 0 and two settle samples, 0.06 and 0.24 later; the polls come at
    // 0.25 and 0.5. The next poll, at 0.75, is after the end at 0.6.
    EXPECT_EQ(times(), (std::vector<double>{0, 0.06, 0.24, 0.25, 0.5}));
    // Bounds come out in the global space: only the reading flipped across the primary display
    // lies on a display.
    for (const auto& [at, r] : samples) {
        ASSERT_TRUE(r) << at;
        // The flip uses the primary height and the window's own height: 900 - (-150) - 100 = 950,
        // within the side screen's 0 to 1080.
        EXPECT_EQ(*r, (HudRect{1600, 950, 200, 100})) << at;
    }
}

TEST_F(TrackerTest, AChangeOfFocusedWindowIsASignalWithSettleSamples) {
    focused->window = 1;
    focused->frameValue = HudRect{100, 100, 200, 100};
    FocusedWindowTracker tracker(main, focused, screens);
    tracker.start(sink());
    settle(0.3);
    samples.clear();
    // Changed without an announcement, so nothing but the next poll can notice it.
    focused->window = 2;
    settle(0.5);  // the poll at 0.5 sees the change
    // The poll at 0.5 starts its own settle samples at 0.56 and 0.74, and polling keeps to its
    // quarter seconds with 0.75.
    EXPECT_EQ(times(), (std::vector<double>{0.5, 0.56, 0.74, 0.75}));
}

TEST_F(TrackerTest, TwoAnnouncedChangesCloseTogetherKeepOnlyTheSecondsSettleSamples) {
    focused->window = 1;
    focused->frameValue = HudRect{100, 100, 200, 100};
    FocusedWindowTracker tracker(main, focused, screens);
    tracker.start(sink());
    settle(0.1);
    samples.clear();
    focused->announce(2);
    settle(0.03);
    focused->announce(3);
    // Ends at 0.35, just after 0.34, when the first signal's second settle sample would have come,
    // and before the second signal's at 0.37.
    settle(0.22);
    // Signals at 0.1 and 0.13; the first one's resample (due 0.16) never comes; the poll at 0.25.
    EXPECT_EQ(times(), (std::vector<double>{0.1, 0.13, 0.19, 0.25}));
    tracker.stop();
    // Stopping also clears the callback given to the focused window source, so a later change
    // there cannot reach the tracker.
    EXPECT_FALSE(focused->onChange);
}

TEST_F(TrackerTest, WithoutReadableBoundsEverySampleIsNothing) {
    FocusedWindowTracker tracker(main, focused, screens);
    tracker.start(sink());
    settle(0.3);
    ASSERT_FALSE(samples.empty());
    // Unreadable bounds are reported as empty samples and not left out, so the receiver learns
    // that there is no window to follow.
    for (const auto& [at, r] : samples) EXPECT_FALSE(r) << at;
}

TEST_F(TrackerTest, StopEndsTheStreamOnceAndDestructionStopsIt) {
    int finished = 0;
    auto tracker = std::make_unique<FocusedWindowTracker>(main, focused, screens);
    tracker->start(sink(), [&] { ++finished; });
    tracker->stop();
    // The second stop finds nothing running and must not call the finish callback again.
    tracker->stop();
    EXPECT_EQ(finished, 1);
    EXPECT_FALSE(tracker->isObserving());
    // A stopped tracker can be started again, and that stream ends with a finish call of its own.
    tracker->start(sink(), [&] { ++finished; });
    settle(0.1);
    const auto count = samples.size();
    // Destroying a running tracker ends its stream as stop() does. The sample count taken just
    // before shows that no timer goes on after that.
    tracker.reset();
    EXPECT_EQ(finished, 2);
    settle(1);
    EXPECT_EQ(samples.size(), count);
}

}  // namespace
}  // namespace velto
