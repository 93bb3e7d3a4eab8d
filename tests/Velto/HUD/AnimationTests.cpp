/*
 * Checks the HUD's motion by asking what it shows at chosen instants, so no test waits for real
 * time. The HudMotion tests pass instants straight to the animation objects, while the two
 * fixtures build a test clock and a hand-drained main executor on top of it. A panel test
 * publishes a state with change(), moves time with advance() and then reads frames, scales and
 * opacities. The usual pattern is to look right after the change, where nothing may jump, then
 * partway, then after settling. The first look has to come before the next advance(), because the
 * motion's start is gone once time moves.
 */
#include <gtest/gtest.h>

#include <QEnterEvent>
#include <QMouseEvent>

#include "Velto/HUD/HudLiveViews.h"
#include "Velto/HUD/HudMotion.h"
#include "Velto/HUD/HudOutcomeViews.h"
#include "Velto/HUD/WindowFade.h"
#include "tests/Velto/HUD/HudTestSupport.h"

namespace velto {
namespace {

using core::RecordingPhase;
using State = RecordingFeature::State;

// Counts from the default instant, so the HudMotion tests can name moments as plain seconds
// without needing a clock.
rt::Instant at(double seconds) {
    return rt::Instant{} + rt::seconds(seconds);
}

// Draws a new random session id on every call, so two states built for the same phase still
// differ. Copy a state instead when the session has to stay the same.
State withPhase(RecordingPhase phase) {
    State s;
    s.phase = std::move(phase);
    s.sessionId = rt::Uuid::random();
    return s;
}

TEST(HudMotion, ResizeFramesFollowTheEaseInOutCurve) {
    const HudRect from{100, 100, 200, 48}, to{60, 100, 280, 140};
    // The animation begins at second 1 rather than 0, so a frame() that ignored its start time
    // would fail the table below. It runs 0.25 s: unfinished at 1.125, finished at 1.25.
    const FrameAnimation a(from, to, at(1));
    struct Case {
        double t;
        HudRect expected;
        bool finished;
    };
    // Each edge is interpolated separately. Halfway, x is (100 + 60) / 2 = 80, width is (200 +
    // 280) / 2 = 240 and height is (48 + 140) / 2 = 94. Past the end the frame stays at the
    // target.
    const Case cases[] = {
        {1.0, from, false},
        // The curve is symmetric: half the time is half the way.
        {1.125, {80, 100, 240, 94}, false},
        {1.25, to, true},
        {2.0, to, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.t);
        const HudRect f = a.frame(at(c.t));
        EXPECT_NEAR(f.x, c.expected.x, 1e-6);
        EXPECT_NEAR(f.y, c.expected.y, 1e-6);
        EXPECT_NEAR(f.width, c.expected.width, 1e-6);
        EXPECT_NEAR(f.height, c.expected.height, 1e-6);
        EXPECT_EQ(a.isFinished(at(c.t)), c.finished);
    }
    // Early on the ease-in holds the frame close to where it started.
    EXPECT_LT(a.frame(at(1.025)).height - from.height, (to.height - from.height) * 0.1);
}

TEST(HudMotion, PulseSwingsBetweenRestAndFullPulseForever) {
    PulseAnimation pulse;
    EXPECT_EQ(pulse.frame(at(5)).scale, 1);  // not started: at rest
    pulse.start(at(0));
    struct Case {
        double t, scale, opacity;
    };
    // One full swing takes 1.6 s: out to scale 1.2 and opacity 0.7 at 0.8 s, then back to rest.
    // The last row is 50 whole swings (80 s) plus 0.8 s, so it must match the first peak and shows
    // that the pulse does not drift or end.
    const Case cases[] = {
        {0, 1, 1},        {0.4, 1.1, 0.85}, {0.8, 1.2, 0.7},
        {1.2, 1.1, 0.85}, {1.6, 1, 1},      {80.8, 1.2, 0.7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.t);
        EXPECT_NEAR(pulse.frame(at(c.t)).scale, c.scale, 1e-6);
        EXPECT_NEAR(pulse.frame(at(c.t)).opacity, c.opacity, 1e-6);
    }
    // Stopping returns the pulse to rest at once. The instant checked next, 0.8 s, gave the peak
    // of 1.2 while it was running.
    pulse.stop();
    EXPECT_EQ(pulse.frame(at(0.8)).scale, 1);
}

TEST(HudMotion, HoverAndCardTransitionSpringToTheirTargetsAndBack) {
    // The spring takes its target from the hover flag and its start from the instant passed in.
    // The scale is therefore still exactly 1 at the moment of entering, and two seconds are ample
    // for it to settle.
    HoverMotion hover(Theme::Animation::Interactive::press, 1.1);
    hover.setHovered(true, at(0));
    EXPECT_EQ(hover.scale(at(0)), 1);
    EXPECT_GT(hover.scale(at(0.05)), 1);
    EXPECT_NEAR(hover.scale(at(2)), 1.1, 1e-9);
    hover.setHovered(false, at(2));
    EXPECT_NEAR(hover.scale(at(4)), 1, 1e-9);

    // Entering runs from opacity 0 and scale 0.98 to full size, and leaving runs the same path
    // backwards. The leave starts at second 3, once the card has settled, so its first frame must
    // still be fully opaque.
    CardTransition card;
    card.enter(at(0));
    EXPECT_EQ(card.frame(at(0)).opacity, 0);
    EXPECT_NEAR(card.frame(at(0)).scale, 0.98, 1e-9);
    EXPECT_EQ(card.frame(at(3)).opacity, 1);
    EXPECT_TRUE(card.isSettled(at(3)));
    card.leave(at(3));
    EXPECT_EQ(card.frame(at(3)).opacity, 1);
    EXPECT_NEAR(card.frame(at(6)).scale, 0.98, 1e-9);
}

TEST(HudMotion, ACrossfadeMixesPremultipliedAndRestartsFromWhatIsShown) {
    const core::Rgba red{1, 0, 0, 1}, blue{0, 0, 1, 0.5};
    struct Case {
        core::Rgba a, b;
        double k;
        core::Rgba expected;
    };
    // Colours are weighted by their alpha before mixing and divided by the mixed alpha afterwards.
    // For red and half-clear blue at 0.5, alpha is 0.5 + 0.25 = 0.75, red is 0.5 / 0.75 = 2/3 and
    // blue is 0.25 / 0.75 = 1/3. The last row has a mixed alpha of 0, where that division has no
    // answer and the result must be plain clear.
    const Case cases[] = {
        // From clear only the alpha changes: no darkening on the way.
        {core::Rgba::clear(), red, 0.5, {1, 0, 0, 0.5}},
        {red, core::Rgba::clear(), 0.75, {1, 0, 0, 0.25}},
        {red, blue, 0.5, {2.0 / 3, 0, 1.0 / 3, 0.75}},
        {red, blue, 1, blue},
        {red, blue, -1, red},  // clamped
        {core::Rgba::clear(), core::Rgba::clear(), 0.5, core::Rgba::clear()},
    };
    for (const auto& c : cases) {
        const core::Rgba m = mix(c.a, c.b, c.k);
        EXPECT_NEAR(m.red, c.expected.red, 1e-9);
        EXPECT_NEAR(m.green, c.expected.green, 1e-9);
        EXPECT_NEAR(m.blue, c.expected.blue, 1e-9);
        EXPECT_NEAR(m.alpha, c.expected.alpha, 1e-9);
    }

    Crossfade<core::DynamicColor> tint{core::DynamicColor(red)};
    tint.set(core::DynamicColor(core::Rgba::clear()), Theme::Animation::gentle, at(0));
    EXPECT_EQ(tint.value(at(0)).light, red);
    // Sampled before the fade is redirected at the same instant, so the value after the redirect
    // can be compared with it to show there is no jump.
    const double mid = tint.value(at(0.1)).light.alpha;
    EXPECT_GT(mid, 0);
    EXPECT_LT(mid, 1);
    // Back to red from the half-faded colour, not from clear.
    tint.set(core::DynamicColor(red), Theme::Animation::gentle, at(0.1));
    EXPECT_NEAR(tint.value(at(0.1)).light.alpha, mid, 1e-9);
    EXPECT_EQ(tint.value(at(3)).light, red);
    EXPECT_FALSE(tint.isAnimating(at(3)));
    // Without an animation it jumps.
    tint.set(core::DynamicColor(blue), std::nullopt, at(3));
    EXPECT_EQ(tint.value(at(3)).light, blue);
}

// ---- The panel and its views on the test clock ----

class AnimationTest : public testing::Test {
protected:
    // Members are built in declaration order and destroyed in reverse. The comma expression sets
    // up the Qt application first, and the panel comes last because it is built from the store,
    // screens, executor and preferences. Keep that order: the panel must also be the first to go.
    bool app = (test::qtApp(), true);  // before any widget
    // Shared with the executor below, so a single advance moves time for everything that runs on
    // it.
    std::shared_ptr<rt::TestClock> clock = std::make_shared<rt::TestClock>();
    rt::ManualMainExecutor main{clock};
    std::shared_ptr<FixedScreenEnvironment> screens = std::make_shared<FixedScreenEnvironment>(
        std::vector<ScreenDescriptor>{{"DP-1", {0, 0, 1440, 900}, {0, 25, 1440, 875}}},
        HudPoint{700, 400}, 900);
    std::shared_ptr<rt::InMemoryPreferenceStore> defaults =
        std::make_shared<rt::InMemoryPreferenceStore>();
    test::HudStore store;
    FloatingRecordingWindow panel{store.scoped(), screens, main, defaults};

    // Moves only the clock. Unlike the helper of the same name in WindowFadeTest, it does not
    // drain the main queue itself.
    void advance(double s) { clock->advance(rt::seconds(s)); }
    // The state changes now; the panel's observation runs on the main queue without time passing.
    void change(State s) {
        store.set(std::move(s));
        main.drain();
    }
};

TEST_F(AnimationTest, AResizeStepsItsFramesOnTheClockKeepingTheBottomEdge) {
    advance(1);
    change(withPhase(RecordingPhase::recording()));
    advance(1);
    panel.show(std::nullopt);
    // Taken before the state changes, as the reference for the bottom edge and the horizontal
    // centre that the resize must keep.
    const HudRect before = panel.frame();
    ASSERT_EQ(before.size(), (HudSize{280, 48}));

    auto streaming = withPhase(RecordingPhase::recording());
    streaming.isStreamingMode = streaming.supportsStreamingOutput = true;
    change(streaming);
    // Asserted rather than expected, because the optional is dereferenced on the next line.
    ASSERT_TRUE(panel.resizeTarget());
    const HudRect target = *panel.resizeTarget();
    EXPECT_EQ(panel.frame(), before);  // nothing jumps at the start
    EXPECT_GT(target.height, before.height);

    // Half of the 0.25 s resize. The 5-point margins at both ends make sure the height is really
    // on its way and not merely rounded away from an end value.
    advance(0.125);
    const HudRect mid = panel.frame();
    EXPECT_GT(mid.height, before.height + 5);
    EXPECT_LT(mid.height, target.height - 5);
    // The HUD's y axis points up, so minY is the bottom edge. With it and the centre fixed, the
    // panel grows upwards and equally to both sides.
    EXPECT_EQ(mid.minY(), before.minY());
    EXPECT_EQ(mid.midX(), before.midX());
    EXPECT_TRUE(panel.isResizing());
    // The frame is fractional during a resize, but a widget's height is a whole number, so the
    // content gets the rounded value.
    EXPECT_EQ(panel.contentView()->height(), static_cast<int>(std::lround(mid.height)));

    // Completes the 0.25 s. The frame must now equal the target exactly, and the target itself is
    // cleared, which is what marks the resize as over.
    advance(0.125);
    EXPECT_EQ(panel.frame(), target);
    EXPECT_FALSE(panel.isResizing());
    EXPECT_FALSE(panel.resizeTarget());
    // The intermediate moves saved nothing.
    EXPECT_FALSE(panel.savedRelativePosition());
}

TEST_F(AnimationTest, AShowDuringAResizePlacesTheFinalSizeAndEndsTheResize) {
    change(withPhase(RecordingPhase::recording()));
    advance(1);
    auto error = withPhase(RecordingPhase::error());
    change(error);
    // Leaves the resize 0.1 s old, short of its 0.25 s, so that show() meets it unfinished.
    advance(0.1);
    panel.show(ScreenDescriptor{"DP-1", {0, 0, 1440, 900}, {0, 25, 1440, 875}});
    const HudRect placed = panel.frame();
    EXPECT_FALSE(panel.isResizing());
    // Twice the length of a resize. Any step still pending would have moved the panel away from
    // its placed frame by now.
    advance(0.5);
    EXPECT_EQ(panel.frame(), placed);
    // The screen's usable area starts at y = 25, and the panel rests 80 points above that, at 105.
    EXPECT_EQ(placed.minY(), 25 + 80);
}

TEST_F(AnimationTest, ACardEntersWithItsTransitionAndAppearAnimationWhileTheOldOneLeaves) {
    change(withPhase(RecordingPhase::recording()));
    // Lets the recording card's own entrance finish, so the values read below are those of a card
    // at rest.
    advance(2);
    panel.show(std::nullopt);
    // This pointer stays in use across state changes: the cards inside the content view are
    // swapped, not the view.
    auto* content = panel.contentView();
    EXPECT_EQ(content->cardMotion().opacity, 1);
    EXPECT_EQ(content->cardMotion().scale, 1);

    change(withPhase(RecordingPhase::processing("M")));
    const MotionFrame start = content->cardMotion();
    EXPECT_EQ(start.opacity, 0);
    // Two motions multiply here: the transition starts at 0.98 and the card's appear animation at
    // 0.9, giving 0.882. The 10-point offset is part of the same starting frame and shrinks to 0
    // as the card settles.
    EXPECT_NEAR(start.scale, 0.98 * 0.9, 1e-9);
    EXPECT_EQ(start.offsetY, 10);
    ASSERT_TRUE(content->leavingMotion());
    EXPECT_EQ(content->leavingMotion()->opacity, 1);

    advance(0.1);
    const MotionFrame mid = content->cardMotion();
    EXPECT_GT(mid.opacity, 0);
    EXPECT_LT(mid.opacity, 1);
    EXPECT_GT(mid.offsetY, 0);
    EXPECT_LT(mid.offsetY, 10);
    ASSERT_TRUE(content->leavingMotion());
    EXPECT_LT(content->leavingMotion()->opacity, 1);

    advance(2);
    EXPECT_EQ(content->cardMotion().opacity, 1);
    EXPECT_EQ(content->cardMotion().scale, 1);
    EXPECT_EQ(content->cardMotion().offsetY, 0);
    // Once the transition has settled, the old card is dropped and the optional becomes empty,
    // rather than holding a frame of opacity 0.
    EXPECT_FALSE(content->leavingMotion());
}

TEST_F(AnimationTest, TheRestartConfirmationAloneSwapsTheCardWithoutTheTransition) {
    change(withPhase(RecordingPhase::recording()));
    advance(2);
    panel.show(std::nullopt);
    auto restart = withPhase(RecordingPhase::recording());
    // The phase stays at recording, so the raised flag is what brings in the other card.
    restart.restartConfirmationPending = true;
    auto* content = panel.contentView();
    change(restart);
    ASSERT_EQ(content->currentCard(), HudCard::restartConfirmation);
    // The old card is gone at once; the new one plays only its own appear animation.
    EXPECT_FALSE(content->leavingMotion());
    EXPECT_EQ(content->cardMotion().opacity, 0);
    // Exactly 0.9 and not 0.98 * 0.9 = 0.882, which shows that the transition's share is absent
    // from the starting scale.
    EXPECT_NEAR(content->cardMotion().scale, 0.9, 1e-9);
    advance(2);
    EXPECT_EQ(content->cardMotion().scale, 1);
}

TEST_F(AnimationTest, TheWarningIconsBounceFromHalfSize) {
    auto warning = withPhase(RecordingPhase::languageWarning());
    warning.languageWarning = core::LanguageWarning{"Welsh", "Parakeet", "w", "Whisper"};
    auto error = withPhase(RecordingPhase::error());
    panel.show(std::nullopt);
    for (const State& s : {warning, error}) {
        change(s);
        // Fetched again after each change, because the two states show cards of different types.
        auto* card = panel.contentView()->cardContent();
        double start = 0, later = 0, settled = 0;
        // Reads the icon's scale at the clock's current time on every call, so the same lambda
        // serves for the start, the bounce and the settled value. The two casts are needed because
        // the card is held by a common base pointer.
        auto scale = [&] {
            if (auto* w = dynamic_cast<LanguageWarningView*>(card)) return w->iconScale();
            return dynamic_cast<ErrorView*>(card)->iconScale();
        };
        start = scale();
        advance(0.15);
        later = scale();
        advance(2);
        settled = scale();
        EXPECT_EQ(start, 0.5);
        EXPECT_GT(later, 0.5);
        EXPECT_EQ(settled, 1);
    }
}

TEST_F(AnimationTest, HoverScalesEachButtonToItsOwnTargetOnTheSpring) {
    auto restart = withPhase(RecordingPhase::recording());
    restart.restartConfirmationPending = true;
    // The time in seconds to wait before the hover counts as complete. The spring cases get a full
    // second, while the retry button must be done after exactly 0.15 s.
    struct Case {
        State s;
        const char* button;
        double hoveredScale;
        double settle;
    };
    const Case cases[] = {
        {withPhase(RecordingPhase::recording()), "stopButton", 1.1, 1},
        {withPhase(RecordingPhase::recording()), "cancelButton", 1.1, 1},
        {restart, "confirmRestartButton", 1.05, 1},
        {restart, "cancelRestartButton", 1.05, 1},
        // The retry button only brightens, along a 0.15 s ease-out.
        {withPhase(RecordingPhase::completed()), "retryTranscriptionButton", 1, 0.15},
    };
    panel.show(std::nullopt);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        // Passing through idle puts a phase change before each case, including the two in a row
        // that both show the recording card.
        change(withPhase(RecordingPhase::idle()));
        change(c.s);
        auto* button = panel.findChild<HudRoundButton*>(QString::fromLatin1(c.button));
        ASSERT_TRUE(button);
        // The events are sent directly, so they are handled before sendEvent returns and need no
        // real pointer. The hover motion therefore starts at the current clock time, and both
        // values below must still be at their start.
        QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
        QApplication::sendEvent(button, &enter);
        EXPECT_EQ(button->hoverScale(), 1);
        EXPECT_EQ(button->hoverProgress(), 0);
        advance(c.settle);
        EXPECT_NEAR(button->hoverScale(), c.hoveredScale, 1e-9);
        // For the retry button the target scale is 1, the same as at rest, so this progress check
        // is the one that proves its hover took effect.
        EXPECT_NEAR(button->hoverProgress(), 1, 1e-9);
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(button, &leave);
        advance(c.settle);
        EXPECT_NEAR(button->hoverScale(), 1, 1e-9);
    }
}

TEST_F(AnimationTest, TheRecordingControlsFadeInOnHoverAndOutOnLeave) {
    change(withPhase(RecordingPhase::recording()));
    panel.show(std::nullopt);
    advance(1);
    auto* view = dynamic_cast<RecordingView*>(panel.contentView()->cardContent());
    ASSERT_TRUE(view);
    EXPECT_EQ(view->controlsOpacity(), 0);
    QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
    QApplication::sendEvent(view, &enter);
    EXPECT_EQ(view->controlsOpacity(), 0);
    // The buttons take clicks as soon as the pointer enters, while their opacity is still 0. A
    // click must not have to wait for the fade.
    EXPECT_FALSE(view->stopButton()->testAttribute(Qt::WA_TransparentForMouseEvents));
    advance(0.1);
    EXPECT_GT(view->controlsOpacity(), 0);
    EXPECT_LT(view->controlsOpacity(), 1);
    advance(1);
    EXPECT_EQ(view->controlsOpacity(), 1);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(view, &leave);
    advance(0.1);
    EXPECT_LT(view->controlsOpacity(), 1);
    advance(1);
    EXPECT_EQ(view->controlsOpacity(), 0);
}

TEST_F(AnimationTest, TheStatusDotPulsesExceptTheUnstableMarkAndTheBadgeScalesIn) {
    auto streaming = withPhase(RecordingPhase::recording());
    streaming.isStreamingMode = streaming.supportsStreamingOutput = true;
    panel.show(std::nullopt);
    change(streaming);
    auto* preview = panel.contentView()->preview();
    ASSERT_TRUE(preview->isVisible());
    EXPECT_EQ(preview->dotMotion().scale, 1);
    // Half a swing of the pulse, which puts the dot at its peak of 1.2 and 0.7. The dot must have
    // started pulsing when the streaming state arrived for these numbers to fit.
    advance(0.8);
    EXPECT_NEAR(preview->dotMotion().scale, 1.2, 1e-6);
    EXPECT_NEAR(preview->dotMotion().opacity, 0.7, 1e-6);

    streaming.connectionUnstable = true;
    streaming.eouDetected = true;
    change(streaming);
    // No time has passed since the peak above, so a dot that was still pulsing would read 1.2. The
    // unstable mark holds it at rest, while the badge is only beginning its entrance from scale
    // 0.8.
    EXPECT_EQ(preview->dotMotion().scale, 1);
    EXPECT_EQ(preview->endOfUtteranceMotion().opacity, 0);
    EXPECT_NEAR(preview->endOfUtteranceMotion().scale, 0.8, 1e-9);
    advance(2);
    EXPECT_EQ(preview->endOfUtteranceMotion().opacity, 1);
    EXPECT_EQ(preview->endOfUtteranceMotion().scale, 1);
}

TEST_F(AnimationTest, TheDownloadArrowPulses) {
    panel.show(std::nullopt);
    change(withPhase(RecordingPhase::downloadingModel("M")));
    auto* card = dynamic_cast<ProgressCardView*>(panel.contentView()->cardContent());
    ASSERT_TRUE(card);
    // The pulse begins with the card, so the arrow is at rest now and reaches its 1.2 peak half a
    // swing later, at 0.8 s.
    EXPECT_EQ(card->iconMotion().scale, 1);
    advance(0.8);
    EXPECT_NEAR(card->iconMotion().scale, 1.2, 1e-6);
}

// ---- Cross-fades and slides of the content ----

TEST_F(AnimationTest, TintAndShadowCrossFadeWithThePhaseAndJumpOnOtherChanges) {
    auto streaming = withPhase(RecordingPhase::recording());
    streaming.isStreamingMode = streaming.supportsStreamingOutput = true;
    auto restart = withPhase(RecordingPhase::processing("M"));
    restart.restartConfirmationPending = true;
    // Clears only the colour and keeps the phase's radius and offsets, so the shadow fades away in
    // place instead of shrinking or moving.
    auto clearShadow = [](RecordingPhase phase) {
        auto s = HudContentModel::phaseShadow(phase);
        s.color = core::DynamicColor(core::Rgba::clear());
        return s;
    };
    // The shadows are listed per case because streaming changes them without changing the phase.
    // The tints are not listed, since the loop can derive them from the two phases.
    struct Case {
        const char* name;
        State from, to;
        Theme::Shadows::ShadowStyle shadowFrom, shadowTo;
        bool animated;
    };
    const Case cases[] = {
        {"recording to processing", withPhase(RecordingPhase::recording()),
         withPhase(RecordingPhase::processing("M")),
         HudContentModel::phaseShadow(RecordingPhase::recording()),
         HudContentModel::phaseShadow(RecordingPhase::processing("M")), true},
        {"processing to error", withPhase(RecordingPhase::processing("M")),
         withPhase(RecordingPhase::error()),
         HudContentModel::phaseShadow(RecordingPhase::processing("M")),
         HudContentModel::phaseShadow(RecordingPhase::error()), true},
        // The live transcript panel fades the card's shadow out.
        {"streaming starts", withPhase(RecordingPhase::recording()), streaming,
         HudContentModel::phaseShadow(RecordingPhase::recording()),
         clearShadow(RecordingPhase::recording()), true},
        // Only the restart confirmation changes: nothing animates.
        {"restart alone", withPhase(RecordingPhase::processing("M")), restart,
         HudContentModel::phaseShadow(RecordingPhase::processing("M")),
         HudContentModel::phaseShadow(RecordingPhase::processing("M")), false},
    };
    panel.show(std::nullopt);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        change(c.from);
        // Long enough for the change into the starting state to settle, so no motion from it or
        // from the previous case mixes into the values read below.
        advance(3);
        auto* content = panel.contentView();
        const auto tintFrom = HudContentModel::phaseTint(c.from.phase);
        const auto tintTo = HudContentModel::phaseTint(c.to.phase);
        change(c.to);
        // Checked without moving the clock: a change that does not animate must already show its
        // final tint and shadow.
        if (!c.animated) {
            EXPECT_EQ(content->tint(), tintTo);
            EXPECT_EQ(content->cardShadow(), c.shadowTo);
            continue;
        }
        EXPECT_EQ(content->tint(), tintFrom);
        EXPECT_EQ(content->cardShadow(), c.shadowFrom);
        advance(0.1);
        const auto tint = content->tint();
        const auto shadow = content->cardShadow();
        if (tintFrom != tintTo) {  // the tint follows the phase alone
            EXPECT_NE(tint, tintFrom);
            EXPECT_NE(tint, tintTo);
        }
        EXPECT_NE(shadow, c.shadowFrom);
        EXPECT_NE(shadow, c.shadowTo);
        EXPECT_TRUE(content->isAnimating());
        advance(3);
        EXPECT_EQ(content->tint(), tintTo);
        EXPECT_EQ(content->cardShadow(), c.shadowTo);
        EXPECT_FALSE(content->isAnimating());
    }
}

TEST_F(AnimationTest, TheLiveTranscriptPanelSlidesUpFadingInAndBackDownFadingOut) {
    auto recording = withPhase(RecordingPhase::recording());
    // A copy keeps the session id, so only the two streaming flags differ between the states.
    auto streaming = recording;
    streaming.isStreamingMode = streaming.supportsStreamingOutput = true;
    change(recording);
    advance(3);
    panel.show(std::nullopt);
    auto* content = panel.contentView();
    EXPECT_FALSE(content->previewMotion());

    change(streaming);
    ASSERT_TRUE(content->previewMotion());
    // The starting offset equals the transcript panel's full height, so it serves below as the
    // whole distance of the slide.
    const double height = content->previewMotion()->offsetY;
    EXPECT_EQ(content->previewMotion()->opacity, 0);
    EXPECT_EQ(height, 84);  // moved down by its own height
    EXPECT_TRUE(content->preview()->isVisibleTo(content));
    // The card's top edge makes room for it along the same spring, never jumping.
    EXPECT_EQ(content->cardRect().top(), 0);
    advance(0.1);
    EXPECT_GT(content->previewMotion()->opacity, 0);
    EXPECT_LT(content->previewMotion()->opacity, 1);
    EXPECT_GT(content->previewMotion()->offsetY, 0);
    EXPECT_LT(content->previewMotion()->offsetY, height);
    // The card's top edge and the transcript panel's offset always add up to the 84 points. With
    // 60 points still to slide, the card starts at 24, so both have to move along the same spring.
    EXPECT_NEAR(content->cardRect().top(), height - content->previewMotion()->offsetY, 1e-9);
    EXPECT_GT(content->cardRect().height(), 0);
    advance(3);
    EXPECT_EQ(content->previewMotion()->opacity, 1);
    EXPECT_EQ(content->previewMotion()->offsetY, 0);
    EXPECT_EQ(content->cardRect().top(), height);
    EXPECT_EQ(content->cardRect().height(), 48);
    // The card's content keeps an inset of 8 points below the card's top edge, so it ends up at 84
    // + 8 = 92.
    EXPECT_EQ(content->cardContent()->y(), height + 8);

    // Streaming ends: the panel leaves the same way, keeping its words on the way out.
    auto processing = streaming;
    // The streaming flags stay set; moving on to the processing phase is enough to send the panel
    // away.
    processing.phase = RecordingPhase::processing("M");
    change(processing);
    ASSERT_TRUE(content->previewMotion());
    EXPECT_EQ(content->previewMotion()->opacity, 1);
    EXPECT_TRUE(content->preview()->isVisibleTo(content));
    advance(0.1);
    const double leaving = content->previewMotion()->opacity;
    EXPECT_LT(leaving, 1);
    const double offset = content->previewMotion()->offsetY;
    EXPECT_GT(offset, 0);
    // Still part of the panel's outline where it is drawn, above the card's top edge too.
    ASSERT_LT(offset + 2, content->cardRect().top());
    // This point lies 2 points inside the transcript panel and, by the assertion before it, above
    // the card. Only the panel's own part of the outline can contain it.
    EXPECT_TRUE(content->outline().contains(QPointF(content->width() / 2.0, offset + 2)));

    // Streaming again before it is gone: it comes back from where it was, not from nothing.
    change(streaming);
    EXPECT_NEAR(content->previewMotion()->opacity, leaving, 1e-9);
    advance(3);
    EXPECT_EQ(content->previewMotion()->opacity, 1);

    change(processing);
    advance(3);
    EXPECT_FALSE(content->previewMotion());
    EXPECT_EQ(content->cardRect().top(), 0);
    // Gone once it has left.
    EXPECT_FALSE(content->preview()->isVisibleTo(content));
}

TEST_F(AnimationTest, TheCompletedCardNarrowsThePanelAlongTheSpringWithoutAResize) {
    change(withPhase(RecordingPhase::recording()));
    advance(3);
    panel.show(std::nullopt);
    auto* content = panel.contentView();
    const HudRect before = panel.frame();
    ASSERT_EQ(before.width, 280);

    change(withPhase(RecordingPhase::completed()));
    // Both cards belong to the compact category, so no frame resize starts. The panel's width
    // follows the card's spring from 280 to 180 instead.
    EXPECT_FALSE(panel.isResizing());
    EXPECT_EQ(panel.currentSizeCategory(), PanelSizeCategory::compact);
    EXPECT_EQ(content->cardWidth(), 280);
    EXPECT_EQ(panel.frame().width, 280);
    advance(0.1);
    const HudRect mid = panel.frame();
    EXPECT_LT(mid.width, 280);
    EXPECT_GT(mid.width, 180);
    // The narrowing is shared by both sides. At a width of 230, for example, the left edge has
    // moved in by 25 points and the centre is where it was.
    EXPECT_NEAR(mid.midX(), before.midX(), 1e-9);
    EXPECT_EQ(mid.minY(), before.minY());
    EXPECT_FALSE(panel.isResizing());
    // The card is never drawn wider than the panel it is in.
    EXPECT_LE(content->cardRect().width(), content->width());
    advance(3);
    EXPECT_EQ(panel.frame().width, 180);
    EXPECT_EQ(content->cardWidth(), 180);
    EXPECT_NEAR(panel.frame().midX(), before.midX(), 1e-9);
    EXPECT_EQ(content->width(), 180);

    // The restart confirmation alone sets the card's width at once; the panel's resize moves it.
    auto restart = withPhase(RecordingPhase::completed());
    restart.restartConfirmationPending = true;
    change(restart);
    EXPECT_EQ(content->cardWidth(), 220);
    advance(3);
    EXPECT_EQ(panel.frame().width, 220);
}

TEST_F(AnimationTest, TheStatusMarkCrossFadesIntoTheNextOne) {
    auto streaming = withPhase(RecordingPhase::recording());
    streaming.isStreamingMode = streaming.supportsStreamingOutput = true;
    panel.show(std::nullopt);
    change(streaming);
    advance(3);
    auto* preview = panel.contentView()->preview();
    EXPECT_EQ(preview->statusLabel(), QStringLiteral("Listening"));
    EXPECT_EQ(preview->statusOpacity(), 1);
    EXPECT_FALSE(preview->fadingStatus());

    streaming.vadSpeechDetected = true;
    change(streaming);
    // The label switches to the new mark at once, although its opacity is still 0. The old label
    // lives on in fadingStatus(), paired with its own opacity, until the fade ends.
    EXPECT_EQ(preview->statusLabel(), QStringLiteral("Transcribing"));
    EXPECT_EQ(preview->statusOpacity(), 0);
    ASSERT_TRUE(preview->fadingStatus());
    EXPECT_EQ(preview->fadingStatus()->first, QStringLiteral("Listening"));
    EXPECT_EQ(preview->fadingStatus()->second, 1);
    advance(0.1);
    const double shown = preview->statusOpacity();
    EXPECT_GT(shown, 0);
    EXPECT_LT(shown, 1);
    ASSERT_TRUE(preview->fadingStatus());
    // The two opacities always sum to 1: when the new mark is at 0.3, the old one is at 0.7.
    EXPECT_NEAR(preview->fadingStatus()->second, 1 - shown, 1e-9);
    advance(3);
    EXPECT_EQ(preview->statusOpacity(), 1);
    EXPECT_FALSE(preview->fadingStatus());

    // A change that keeps the mark (the transcript) starts no fade.
    streaming.partialTranscript = "hello";
    change(streaming);
    EXPECT_EQ(preview->statusOpacity(), 1);
}

TEST_F(AnimationTest, ANewTranscriptScrollsItsEndIntoViewAlongTheDefaultCurve) {
    auto streaming = withPhase(RecordingPhase::recording());
    streaming.isStreamingMode = streaming.supportsStreamingOutput = true;
    panel.show(std::nullopt);
    change(streaming);
    advance(3);
    auto* preview = panel.contentView()->preview();
    EXPECT_EQ(preview->scrollOffset(), 0);

    // Far more than the 52-point area holds.
    std::string words;
    for (int i = 0; i < 60; ++i) words += "word" + std::to_string(i) + " ";
    streaming.partialTranscript = words;
    change(streaming);
    const int end = preview->scrollEnd();
    // Without something to scroll, the halfway check below would compare 0 with 0 and prove
    // nothing.
    ASSERT_GT(end, 0);
    EXPECT_EQ(preview->scrollOffset(), 0);
    // Half of the 0.35 s scroll; the second step of the same length completes it.
    advance(0.175);
    EXPECT_NEAR(preview->scrollOffset(), end / 2.0, 1e-6);  // the curve is symmetric
    advance(0.175);
    EXPECT_EQ(preview->scrollOffset(), end);
}

// ---- The shadow's margin ----

TEST_F(AnimationTest, TheWindowHoldsTheShadowsMarginWithTheCardWhereTheFrameSays) {
    panel.show(std::nullopt);
    auto streaming = withPhase(RecordingPhase::recording());
    streaming.isStreamingMode = streaming.supportsStreamingOutput = true;
    struct Case {
        State s;
        bool shadow;
    };
    const Case cases[] = {
        {withPhase(RecordingPhase::recording()), true},
        {withPhase(RecordingPhase::completed()), true},
        {streaming, false},  // the live transcript panel suppresses it
    };
    for (const auto& c : cases) {
        change(c.s);
        // Gives a resize set off by the new state time to end, so the window and the frame are
        // compared at rest.
        advance(1);
        auto* content = panel.contentView();
        // The margin is the shadow's radius plus its downward offset, 20 + 10, and it is applied
        // on all four sides. It also stays for the streaming case, whose shadow is invisible, so
        // the card does not shift inside the window.
        const int m = panel.shadowMargin();
        // The floating shadow: radius 20, 10 points down.
        EXPECT_EQ(m, 30);
        EXPECT_EQ(content->pos(), QPoint(m, m));
        EXPECT_EQ(panel.size(), content->size() + QSize(2 * m, 2 * m));
        // In desktop coordinates (y down, the primary display 900 high) the card is the frame.
        const HudRect f = panel.frame();
        EXPECT_EQ(panel.x() + m, std::lround(f.x));
        // The HUD measures y upwards and the desktop downwards, so the card's top edge has to be
        // flipped. A frame from y = 105 with height 48 has maxY 153, which puts the card at 900 -
        // 153 = 747 and the window 30 higher, at 717.
        EXPECT_EQ(panel.y() + m, std::lround(900 - f.maxY()));
        // Suppressed by a clear colour; radius and offsets stay the phase's.
        auto expected = HudContentModel::phaseShadow(c.s.phase);
        if (!c.shadow) expected.color = core::DynamicColor(core::Rgba::clear());
        EXPECT_EQ(content->cardShadow(), expected);
    }
}

TEST_F(AnimationTest, APressInTheShadowsMarginStartsNoDrag) {
    change(withPhase(RecordingPhase::processing("M")));
    advance(1);
    panel.show(std::nullopt);
    const HudRect before = panel.frame();
    // Plays a complete drag of 40 points to the right. The global position is derived from the
    // window's current place, so it agrees with the local one, and the release ends the gesture
    // before the next call begins another.
    auto drag = [&](QPointF from) {
        const QPointF global = from + QPointF(panel.pos());
        QMouseEvent press(QEvent::MouseButtonPress, from, global, Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QApplication::sendEvent(&panel, &press);
        // A move changes no button, so the first argument is NoButton, while the held left button
        // appears in the set of pressed ones.
        QMouseEvent move(QEvent::MouseMove, from + QPointF(40, 0), global + QPointF(40, 0),
                         Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&panel, &move);
        QMouseEvent release(QEvent::MouseButtonRelease, from + QPointF(40, 0),
                            global + QPointF(40, 0), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(&panel, &release);
    };
    // 3 points in from the corner is well inside the 30-point margin, so the panel must not move.
    drag(QPointF(3, 3));
    EXPECT_EQ(panel.frame(), before);
    const int m = panel.shadowMargin();
    // Past the margin in both directions, so the same gesture now starts on the card and carries
    // the panel the full 40 points.
    drag(QPointF(m + 140, m + 24));
    EXPECT_EQ(panel.frame().x, before.x + 40);
}

// ---- A window's fade on the executor's clock ----

class WindowFadeTest : public testing::Test {
protected:
    bool app = (test::qtApp(), true);  // before any widget
    std::shared_ptr<rt::TestClock> clock = std::make_shared<rt::TestClock>();
    rt::ManualMainExecutor main{clock};
    QWidget window;

    // The steps run on the main queue as the clock passes them.
    void advance(double s) {
        // The clock has to move first: draining beforehand would run only the steps that were
        // already due.
        clock->advance(rt::seconds(s));
        main.drain();
    }
    // Steps that still ran would pull the opacity back to the fade's value.
    void expectNoMoreSteps() {
        // A value that neither end of a fade uses, so a late step would show up as a change. The
        // tolerance is there because Qt stores a window's opacity in 8 bits and may return it
        // slightly off.
        window.setWindowOpacity(0.5);
        advance(1);
        EXPECT_NEAR(window.windowOpacity(), 0.5, 0.01);
    }
};

// With compositing the opacity is expected within a band at each step. Without it there is nothing
// to blend with, so the window must take the final opacity at once and stay there.
TEST_F(WindowFadeTest, TheWindowFollowsTheFadeOnlyOnACompositingDisplay) {
    struct Step {
        double at;  // seconds since the fade began
        double low, high;
    };
    struct Case {
        const char* name;
        bool compositing;
        std::vector<Step> steps;
    };
    // From 1 to 0 in 0.2 s along the ease-in curve: less than half way at half time; the
    // window is at 0 from the first step past the end.
    const Case cases[] = {
        {"compositing", true, {{0, 1, 1}, {0.1, 0.55, 0.8}, {0.25, 0, 0}}},
        {"no compositor", false, {{0, 0, 0}, {0.1, 0, 0}, {0.25, 0, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fade per case, starting from opacity 1, on the one window that the cases share.
        WindowFade fade(window, main, 1);
        fade.setCompositing(c.compositing);
        fade.fade(0, 0.2, AlphaFade::easeIn);
        double elapsed = 0;
        for (const auto& step : c.steps) {
            SCOPED_TRACE(step.at);
            // The table holds times since the start, so only the difference is advanced. The first
            // step advances by 0, which still drains the queue and lets work that is already due
            // take effect.
            advance(step.at - elapsed);
            elapsed = step.at;
            EXPECT_GE(window.windowOpacity(), step.low - 0.01);
            EXPECT_LE(window.windowOpacity(), step.high + 0.01);
        }
        EXPECT_EQ(fade.value(), 0);
        // The finished fade is still alive here, so this proves that it stops by itself and leaves
        // the window's opacity to others.
        expectNoMoreSteps();
    }
}

TEST_F(WindowFadeTest, ASetStopsTheFadeAndAFadeGoneMidwayTouchesNothing) {
    WindowFade fade(window, main, 1);
    fade.setCompositing(true);
    fade.fade(0, 0.2, AlphaFade::easeIn);
    advance(0.05);
    // Called 0.05 s into a 0.2 s fade. The value must apply at once and cancel the rest of the
    // fade, or the next step would pull the window back towards 0.
    fade.set(1);
    EXPECT_EQ(window.windowOpacity(), 1);
    EXPECT_EQ(fade.value(), 1);
    expectNoMoreSteps();

    // Held by pointer so that it can be destroyed in the middle of its fade. The first fade is
    // still alive but already stopped, so it does not disturb the check.
    auto gone = std::make_unique<WindowFade>(window, main, 1);
    gone->setCompositing(true);
    gone->fade(0, 0.2, AlphaFade::easeIn);
    advance(0.05);
    EXPECT_LT(window.windowOpacity(), 1);
    // Steps may still be due when their owner goes away. Running the clock and the queue on
    // afterwards shows that none of them reaches the window any more.
    gone.reset();
    expectNoMoreSteps();
}

}  // namespace
}  // namespace velto
