/*
 * Tests the design system's controls on two levels. Functions and models that work out looks,
 * geometry and timed values are called directly with fixed numbers and instants, while the widgets
 * are built for real and fed key and mouse events made here. Tests that build widgets call
 * test::qtApp() first, since a widget needs the application object. Time comes from a test clock,
 * so a delay is passed by adding to an instant or advancing the clock. The appearance mode is
 * shared by the whole process, so the test that changes it sets it back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <stdexcept>

#include <QAccessible>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QImage>
#include <QPainter>
#include <QMouseEvent>
#include <QScrollBar>
#include <QStyleOptionSlider>

#include "QtTestApp.h"
#include "Velto/DesignSystem/AccentToggle.h"
#include "Velto/DesignSystem/AccountPreviewButton.h"
#include "Velto/DesignSystem/Appearance.h"
#include "Velto/DesignSystem/AudioLevelProvider.h"
#include "Velto/DesignSystem/BaseWaveform.h"
#include "Velto/DesignSystem/FocusRing.h"
#include "Velto/DesignSystem/GlassButton.h"
#include "Velto/DesignSystem/Motion.h"
#include "Velto/DesignSystem/ProcessingAnimation.h"
#include "Velto/DesignSystem/ScrollBarStyle.h"
#include "Velto/DesignSystem/ShortcutRecorder.h"
#include "Velto/DesignSystem/Surfaces.h"
#include "Velto/DesignSystem/Theme.h"
#include "Velto/DesignSystem/VeltoButton.h"
#include "Velto/DesignSystem/VocabularyPillView.h"

namespace velto {
namespace {

using core::Rgba;
using rt::seconds;

// The left button pressed or let go over `at` in `widget`, as the pointer sends it.
void sendMouse(QWidget& widget, QEvent::Type type, QPointF at) {
    // Qt gives the buttons still held after the event: the left one on a press, none on its
    // release. The button that caused the event is the left one in both cases.
    const auto buttons = type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton;
    QMouseEvent event(type, at, widget.mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
    // Delivered straight to the widget and handled before the call returns, so a test can check
    // the result on the next line.
    QApplication::sendEvent(&widget, &event);
}

// The fixture's model has five bars, each 4 wide and 3 apart. Each test starts an animation at t0
// and then asks for the heights at later instants.
class ProcessingAnimationTest : public testing::Test {
protected:
    rt::TestClock clock;
    rt::Instant t0 = clock.now();
    ProcessingAnimationModel model{5, 4, 3, 20};
    // Heights as shares of the full height, s seconds after t0. Asking also carries the model
    // forward to that instant, so some tests call this only for its effect on the phase.
    std::vector<double> at(double s) { return model.barHeights(t0 + seconds(s)); }
};

TEST_F(ProcessingAnimationTest, IdleBarsAreAFifthOfTheHeightButNeverShorterThanTheirWidth) {
    model.startAnimation(ProcessingState::idle, t0);
    const auto bars = model.layout(model.width(), 20, t0);
    ASSERT_EQ(bars.size(), 5u);
    for (const auto& b : bars) EXPECT_DOUBLE_EQ(b.height, 4.0);  // 0.2 x 20 = 4 = barWidth
    EXPECT_DOUBLE_EQ(bars[0].x, 4.0);                            // (40 - 32) / 2
    EXPECT_DOUBLE_EQ(bars[1].x - bars[0].x, 7.0);
    // Five bars of 4 and four gaps of 3 make 32, and the model adds 8 for the margins.
    EXPECT_DOUBLE_EQ(model.width(), 40.0);
}

TEST_F(ProcessingAnimationTest, SuccessJumpsThenSettlesAfterThreeTenths) {
    model.startAnimation(ProcessingState::success, t0);
    // Just before the settle at 0.3 s the first bar is almost at full height; long after it all
    // the bars rest at 0.6.
    EXPECT_NEAR(at(0.29)[0], 1.0, 0.05);
    for (double v : at(3.0)) EXPECT_NEAR(v, 0.6, 1e-9);
}

TEST_F(ProcessingAnimationTest, ErrorShowsItsPatternThenSettles) {
    // Seven bars are more than the error pattern covers, which shows what happens to the rest.
    ProcessingAnimationModel seven(7, 4, 3, 20);
    seven.startAnimation(ProcessingState::error, t0);
    const auto settled = seven.barHeights(t0 + seconds(0.14));
    // The list holds the five heights of the pattern although the model has seven bars. The layout
    // has to fill in the missing ones: bar 6 gets 0.2 x 20 = 4.
    ASSERT_EQ(settled.size(), 5u);
    const auto bars = seven.layout(100, 20, t0 + seconds(0.14));
    EXPECT_DOUBLE_EQ(bars[6].height, 4.0);  // beyond the pattern: 0.2
    const auto early = seven.barHeights(t0 + seconds(0.14));
    EXPECT_GT(early[2], early[0]);
    EXPECT_GT(early[0], early[4]);
    EXPECT_GT(early[1], early[3]);
    const auto rest = seven.barHeights(t0 + seconds(3));
    // Settling writes a height for each of the seven bars, so the short list does not last.
    ASSERT_EQ(rest.size(), 7u);
    for (double v : rest) EXPECT_NEAR(v, 0.3, 1e-9);
}

TEST_F(ProcessingAnimationTest, WaveTravelsAndStopsWhenTheStateMovesOn) {
    model.startAnimation(ProcessingState::processing, t0);
    const auto h = at(1.033);  // 30 ticks, the last one's 0.033 s step done
    // Each tick of the processing wave adds 0.15 to the phase, so 30 ticks bring it to 4.5.
    EXPECT_NEAR(model.phase(), 30 * 0.15, 1e-9);
    // Neighbouring bars are half a radian apart on the sine. Sine plus one runs from 0 to 2, so
    // the heights stay between 0.3 and 1.0.
    for (int i = 0; i < 5; ++i) {
        EXPECT_NEAR(h[static_cast<std::size_t>(i)],
                    (std::sin(0.5 * i + model.phase()) + 1) * 0.35 + 0.3, 1e-9);
    }
    model.startAnimation(ProcessingState::success, t0 + seconds(1.0));
    const double phase = model.phase();
    at(5.0);
    EXPECT_NEAR(model.phase(), phase, 1e-9);  // no tick after the state changed
    // Thinking resumes from the shared phase.
    model.startAnimation(ProcessingState::thinking, t0 + seconds(5.0));
    at(5.5);
    // Thinking moves more slowly: ten ticks of 0.05 in half a second add 0.5 to the 4.5 left by
    // processing. The phase is not reset between states, so the wave goes on without a jump.
    EXPECT_NEAR(model.phase(), phase + 10 * 0.05, 1e-9);
}

TEST_F(ProcessingAnimationTest, SettleStillRunsAfterAQuickChangeAndWaveRegrowsTheList) {
    model.startAnimation(ProcessingState::error, t0);
    // Idle begins while the error's settle is still waiting. Changing the state does not cancel
    // it, so it fires later and leaves 0.3 in place of idle's 0.2.
    model.startAnimation(ProcessingState::idle, t0 + seconds(0.05));
    EXPECT_EQ(at(2.0), std::vector<double>(5, 0.3));  // the error's settle overwrote idle once
    ProcessingAnimationModel seven(7, 4, 3, 20);
    // The error leaves a list of five heights, and the wave that follows has to bring it back to
    // one per bar.
    seven.startAnimation(ProcessingState::error, t0);
    seven.startAnimation(ProcessingState::processing, t0 + seconds(0.01));
    EXPECT_EQ(seven.barHeights(t0 + seconds(0.06)).size(), 7u);
    // With no bars the width formula still counts one gap less than there are bars: 0 x 4 - 1 x 3
    // + 8 = 5.
    ProcessingAnimationModel none(0, 4, 3, 20);
    EXPECT_TRUE(none.layout(10, 20, t0).empty());
    EXPECT_DOUBLE_EQ(none.width(), 5.0);  // 8 - gap
}

TEST(VeltoButtonLook, HoverPressAndDisable) {
    using V = VeltoButtonVariant;
    // The flags after the variant are pressed, hovered and enabled. Primary and destructive look
    // the same under the pointer; secondary and ghost change.
    EXPECT_EQ(veltoButtonLook(V::primary, false, true, true),
              veltoButtonLook(V::primary, false, false, true));
    EXPECT_EQ(veltoButtonLook(V::destructive, false, true, true),
              veltoButtonLook(V::destructive, false, false, true));
    EXPECT_NE(veltoButtonLook(V::secondary, false, true, true),
              veltoButtonLook(V::secondary, false, false, true));
    EXPECT_NE(veltoButtonLook(V::ghost, false, true, true),
              veltoButtonLook(V::ghost, false, false, true));
    // Shrinking on a press and fading when disabled are common to all four variants.
    for (V v : {V::primary, V::secondary, V::destructive, V::ghost}) {
        EXPECT_DOUBLE_EQ(veltoButtonLook(v, true, false, true).scale, 0.97);
        EXPECT_DOUBLE_EQ(veltoButtonLook(v, false, false, false).opacity, 0.5);
    }
    EXPECT_DOUBLE_EQ(veltoButtonLook(V::primary, true, false, true).brightness, -0.1);
    EXPECT_EQ(veltoButtonLook(V::destructive, true, false, true).fill,
              Theme::System::red().opacity(0.2));
    // With both flags set, a pressed ghost button takes the strong fill.
    EXPECT_EQ(veltoButtonLook(V::ghost, true, true, true).fill, Theme::Colors::subtleFillStrong());
    EXPECT_EQ(veltoButtonMetrics(VeltoButtonSize::lg).cornerRadius, 12);
    EXPECT_EQ(veltoButtonMetrics(VeltoButtonSize::xs).horizontalPadding, 8);

    // While loading, the spinner takes the place of the icon and the title stays.
    const auto loading = veltoButtonContent("Save", true, VeltoIconPosition::leading, true);
    EXPECT_TRUE(loading.spinner && loading.title && !loading.icon);
    // An empty title is dropped while the spinner is shown, but kept when there is neither spinner
    // nor icon, as the last check here shows, or the button would have nothing to give it height.
    EXPECT_FALSE(veltoButtonContent("", false, VeltoIconPosition::leading, true).title);
    const auto trailing = veltoButtonContent("Next", true, VeltoIconPosition::trailing, false);
    EXPECT_TRUE(trailing.icon && !trailing.iconLeading);
    EXPECT_TRUE(veltoButtonContent("", false, VeltoIconPosition::leading, false)
                    .title);  // empty text keeps height
}

TEST(VeltoButtonWidget, LoadingDisablesAndClicksRunTheActionOnce) {
    test::qtApp();
    int clicks = 0;
    VeltoButton b("Save", {}, [&] { ++clicks; });
    b.click();
    EXPECT_EQ(clicks, 1);
    // Loading works by disabling the button, and a disabled button ignores click(), so the count
    // stays at 1 and the action cannot be started twice.
    b.setLoading(true);
    EXPECT_FALSE(b.isEnabled());
    b.click();
    EXPECT_EQ(clicks, 1);
}

TEST(GlassButtonLook, OnlyPressingAndDisablingChangeIt) {
    // The first flag decides the foreground: white with it, the primary text colour at 0.7 without
    // it.
    EXPECT_EQ(glassButtonLook(true, true, true).foreground, core::DynamicColor(Rgba::white()));
    EXPECT_DOUBLE_EQ(glassButtonLook(true, true, true).brightness, -0.1);
    EXPECT_EQ(glassButtonLook(false, true, true).foreground,
              Theme::Colors::textPrimary().opacity(0.7));
    EXPECT_DOUBLE_EQ(glassButtonLook(false, false, false).opacity, 0.5);
    EXPECT_DOUBLE_EQ(glassButtonMetrics(ButtonSize::large).cornerRadius, 12);
}

TEST(AccentToggleTest, KnobRestsTwoPointsFromTheEndsAndOnlyTheSwitchToggles) {
    EXPECT_DOUBLE_EQ(accentToggleKnobX(AccentToggleStyle::regular, 0), 2);
    // The resting place at the far end is the track's width less the knob and the 2 point margin:
    // 44 - 22 - 2 = 20 for the regular size, 38 - 18 - 2 = 18 for the compact one.
    EXPECT_DOUBLE_EQ(accentToggleKnobX(AccentToggleStyle::regular, 1), 44 - 22 - 2);
    EXPECT_DOUBLE_EQ(accentToggleKnobX(AccentToggleStyle::compact, 1), 38 - 18 - 2);
    const auto m = accentToggleMetrics(AccentToggleStyle::compact);
    // The knob and its padding above and below fill the height of the track exactly, so changing
    // one of the three means changing another.
    EXPECT_DOUBLE_EQ(m.knob + 2 * m.padding, m.trackHeight);

    test::qtApp();
    auto clock = std::make_shared<rt::TestClock>();
    AccentToggle t("Launch at login", AccentToggleStyle::compact, clock);
    // The switch is placed from the widget's size, so the widget needs its real size before the
    // rectangle is read.
    t.resize(t.sizeHint());
    const QRectF sw = t.switchRect();
    // This point is level with the switch but at the left edge of the row, so only its horizontal
    // position makes it miss.
    EXPECT_FALSE(t.hitsSwitch(QPoint(2, int(sw.center().y()))));
    EXPECT_TRUE(t.hitsSwitch(sw.center().toPoint()));
}

TEST(Surfaces, HighlightBevelAndInnerShadow) {
    const auto g = specularHighlightGeometry(100, 40, 0.5);
    // The ellipse is 1.4 times as wide as the surface and centred on it, so it reaches 20 past
    // either side. It is 0.9 of the height and starts 12 above the top, so only its lower part
    // falls on the surface.
    EXPECT_EQ(g.ellipse, QRectF(-20, -12, 140, 36));
    EXPECT_EQ(g.stops[0].second, Rgba::white(0.11));
    EXPECT_EQ(g.stops[3].second, Rgba::clear());
    // At zero intensity the stops are still there but fully clear, so callers need no special
    // case.
    const auto zero = bevelStops(0, core::Appearance::light);
    for (const auto& [at, c] : zero.highlight) EXPECT_EQ(c.alpha, 0.0);
    EXPECT_NEAR(bevelStops(1, core::Appearance::dark).highlight[0].second.alpha, 0.25, 1e-12);
    EXPECT_NEAR(bevelStops(1, core::Appearance::light).shadow[2].second.alpha, 0.15, 1e-12);
    EXPECT_DOUBLE_EQ(innerShadowLayers(0)[0].opacity, 0);
    EXPECT_EQ(innerShadowRimStops(core::Appearance::dark)[2].second, Rgba::white(0.06));
}

TEST(SkeuomorphicCard, HoverAndSelection) {
    const auto& std = SkeuomorphicCardConfiguration::standard();
    const auto light = core::Appearance::light;
    const CardLook hovered = skeuomorphicCardLook(std, false, true, light);
    // Hovering raises the glare from the 0.6 seen at rest to 0.69, a factor of 1.15.
    EXPECT_NEAR(hovered.glareIntensity, 0.69, 1e-12);
    EXPECT_EQ(hovered.shadow, Theme::Shadows::lifted());
    EXPECT_FALSE(hovered.glow);
    SkeuomorphicCardConfiguration bare = std;
    // Hovering lifts a shadow that is there but does not add one to a card configured without it.
    // A configured glow likewise stays off while the card is neither hovered nor selected.
    bare.shadowStyle.reset();
    bare.glowStyle = Theme::Shadows::coralGlow();
    EXPECT_FALSE(skeuomorphicCardLook(bare, false, true, light).shadow);
    EXPECT_FALSE(skeuomorphicCardLook(bare, false, false, light).glow);
    const CardLook selected = skeuomorphicCardLook(std, true, false, core::Appearance::dark);
    EXPECT_DOUBLE_EQ(selected.rimWidth, 1.5);
    // Selection brings the accent glow by itself, although the hovered standard card above shows
    // none.
    EXPECT_EQ(selected.glow, Theme::Shadows::accentGlow());
    EXPECT_EQ(selected.rimColors[0], Rgba::white(0.25));
    EXPECT_DOUBLE_EQ(selected.glareIntensity, 0.6);
}

TEST(Motion, AppearStaggerBounceAndHover) {
    rt::TestClock clock;
    const rt::Instant t0 = clock.now();
    // Starts after 0.2 s, from 0.9 of the size and 10 points off, fully transparent.
    AppearAnimation appear(Theme::Animation::gentle, 0.2, 0, 0.9, 10);
    EXPECT_DOUBLE_EQ(appear.frame(t0).opacity, 0);
    appear.appear(t0);
    EXPECT_DOUBLE_EQ(appear.frame(t0 + seconds(0.2)).scale, 0.9);  // waits for its delay
    appear.appear(t0 + seconds(5));                                // later appearances keep it
    // Had the second call restarted the animation at 5 s, this earlier instant would still show
    // the starting frame. It shows the finished one, so the first appearance is what counts.
    const MotionFrame done = appear.frame(t0 + seconds(3));
    EXPECT_DOUBLE_EQ(done.opacity, 1);
    EXPECT_DOUBLE_EQ(done.offsetY, 0);

    EXPECT_NEAR(StaggeredAnimation(0, 0.02, 0.02, Theme::Animation::gentle).delay(), 0.02, 1e-12);
    // The delay grows with the position in the list: 0.02 + 10 x 0.02 = 0.22.
    EXPECT_NEAR(StaggeredAnimation(10, 0.02, 0.02, Theme::Animation::gentle).delay(), 0.22, 1e-12);
    StaggeredAnimation item(1, 0, 0.1, Theme::Animation::gentle);
    item.appear(t0);
    // The delay of this item is 0.1 s, so at that very instant it still stands at its starting
    // offset of 20.
    EXPECT_DOUBLE_EQ(item.frame(t0 + seconds(0.1)).offsetY, 20);

    BounceOnAppear bounce;
    EXPECT_DOUBLE_EQ(bounce.scale(t0), 0.5);
    bounce.appear(t0);
    EXPECT_GT(bounce.scale(t0 + seconds(0.2)), 1.0);  // springs past full size
    EXPECT_DOUBLE_EQ(bounce.scale(t0 + seconds(5)), 1.0);

    // A scale of 1.0 with the glow turned off must leave the control untouched, even when hovered.
    HoverEffect plain(1.0, false, 10);
    plain.setHovered(true, t0);
    EXPECT_DOUBLE_EQ(plain.scale(t0 + seconds(1)), 1.0);
    EXPECT_DOUBLE_EQ(plain.glowStrength(t0 + seconds(1)), 0.0);
    HoverEffect glow(1.1, true, 10);
    glow.setHovered(true, t0);
    EXPECT_NEAR(glow.scale(t0 + seconds(1)), 1.1, 1e-9);
    // Leaving runs the effect back from where it stands, so a second later the radius is zero
    // again.
    glow.setHovered(false, t0 + seconds(1));
    EXPECT_NEAR(glow.glowRadius(t0 + seconds(2)), 0, 1e-9);
}

TEST(ShortcutRecorderTest, RecordsStoresClearsAndRefusesMouseAndFn) {
    test::qtApp();
    auto store = std::make_shared<InMemoryShortcutStore>();
    const Shortcut dflt{Qt::Key_Space, Qt::ControlModifier | Qt::AltModifier};
    const ShortcutName name{"toggleRecording", dflt};
    ShortcutRecorderModel rec(name, store);
    // Nothing is stored yet, so the shortcut shown is the default that comes with the name.
    EXPECT_EQ(rec.current(), dflt);
    EXPECT_EQ(rec.fieldText("Record"), "Ctrl+Alt+Space");
    // Outside a recording the key is reported as not handled, which leaves it to the rest of the
    // application.
    EXPECT_FALSE(rec.handleKey({Qt::Key_A, Qt::ControlModifier}));  // not recording
    rec.startRecording();
    EXPECT_EQ(rec.fieldText("Record"), "Press shortcut...");
    // None of the next four inputs ends the recording. The third and fourth flags of an input mark
    // a mouse button and the Fn key.
    rec.handleKey({Qt::Key_Control, Qt::ControlModifier});  // modifiers alone wait
    rec.handleKey({Qt::Key_A, 0});                          // a plain key is not a shortcut
    rec.handleKey({0, 0, true});                            // mouse buttons never
    rec.handleKey({0, 0, false, true});                     // nor the Fn key
    EXPECT_TRUE(rec.isRecording());
    rec.handleKey({Qt::Key_D, Qt::ControlModifier | Qt::ShiftModifier});
    EXPECT_FALSE(rec.isRecording());
    EXPECT_EQ(store->shortcut(name),
              (Shortcut{Qt::Key_D, Qt::ControlModifier | Qt::ShiftModifier}));
    rec.startRecording();
    // Escape ends the recording and keeps the shortcut stored before it.
    rec.handleKey({Qt::Key_Escape, 0});
    EXPECT_EQ(rec.current()->key, Qt::Key_D);
    rec.startRecording();
    // A function key is accepted with no modifier, unlike the plain letter above.
    rec.handleKey({Qt::Key_F5, 0});
    EXPECT_EQ(rec.current(), (Shortcut{Qt::Key_F5, 0}));
    rec.startRecording();
    // Backspace clears the shortcut. The default does not come back afterwards: a cleared shortcut
    // stays distinct from one that was never set, so the field shows its placeholder.
    rec.handleKey({Qt::Key_Backspace, 0});
    EXPECT_FALSE(rec.current());
    EXPECT_EQ(rec.fieldText("Record"), "Record");
}

// A keyboard user reaches the field with Tab, starts a recording with Space or Return, and a
// screen reader reads it as a button named by what it shows, labelled by its label.
TEST(ShortcutRecorderTest, IsReachedAndWorkedFromTheKeyboard) {
    test::qtApp();
    auto store = std::make_shared<InMemoryShortcutStore>();
    const ShortcutName name{"toggleRecording", Shortcut{Qt::Key_Space, Qt::ControlModifier}};
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* before = new QLineEdit(&window);
    column->addWidget(before);
    auto* labeled =
        new LabeledShortcutRecorder(QStringLiteral("Toggle recording"), name, store, "Record");
    column->addWidget(labeled);
    // The window has to be shown first, because moving the focus with Tab skips hidden widgets.
    window.show();
    // Finding the field by its button type also checks the type, which is what gives a screen
    // reader the role of a button.
    auto* recorder = labeled->findChild<QAbstractButton*>();
    ASSERT_NE(recorder, nullptr) << "the field is no button";
    // Sends only the press, straight to the target, and returns once it has been handled.
    auto press = [](QWidget* target, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QKeyEvent event(QEvent::KeyPress, key, modifiers);
        QApplication::sendEvent(target, &event);
    };
    before->setFocus(Qt::TabFocusReason);
    // The line edit has no use for Tab, so the key moves the focus to the next widget in the
    // window.
    press(before, Qt::Key_Tab);
    // Asks the window for its focus widget, which is known even when the window is not the active
    // one.
    ASSERT_EQ(window.focusWidget(), recorder);

    auto* accessible = QAccessible::queryAccessibleInterface(recorder);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::Button);
    EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Ctrl+Space"));
    // The relation gives the objects that label the field, so the visible label must be tied to
    // the recorder and not merely stand beside it.
    const auto labels = accessible->relations(QAccessible::Label);
    ASSERT_EQ(labels.size(), 1);
    EXPECT_EQ(labels[0].first->text(QAccessible::Name), QStringLiteral("Toggle recording"));

    // The accessible name follows the field's text into the recording and back. Escape after each
    // start leaves the stored shortcut alone, so both rounds begin from the same state.
    for (int start : {Qt::Key_Space, Qt::Key_Return}) {
        SCOPED_TRACE(start);
        press(recorder, start);
        EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Press shortcut..."));
        press(recorder, Qt::Key_Escape);
        EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Ctrl+Space"));
    }
    press(recorder, Qt::Key_Return);
    // During the recording the combination is taken as the new shortcut, and the store and the
    // spoken name both follow.
    press(recorder, Qt::Key_D, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(store->shortcut(name), (Shortcut{Qt::Key_D, Qt::ControlModifier | Qt::ShiftModifier}));
    EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Ctrl+Shift+D"));
    // Not recording, Tab goes on past the field.
    press(recorder, Qt::Key_Backtab, Qt::ShiftModifier);
    // Backtab leaves the field backwards, so a keyboard user is not caught in it once the
    // recording is over.
    EXPECT_EQ(window.focusWidget(), before);
}

// A refused combination's reason shows whole in its own line under the row, not drawn over the
// label in the corner of the widget, squeezed to a few words a line and cut off.
TEST(ShortcutRecorderTest, ARefusalShowsWholeUnderTheRow) {
    test::qtApp();
    // A store that takes nothing: the text it returns is the reason for the refusal, and it holds
    // no shortcut before or after.
    struct RefusingStore final : ShortcutStore {
        std::optional<Shortcut> shortcut(const ShortcutName&) const override { return {}; }
        std::optional<std::string> setShortcut(const ShortcutName&,
                                               std::optional<Shortcut>) override {
            return "This shortcut is used by another application. Choose a different one.";
        }
    };
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* labeled = new LabeledShortcutRecorder(QStringLiteral("Secondary"),
                                                ShortcutName{"secondaryToggle", std::nullopt},
                                                std::make_shared<RefusingStore>(), "Click to record",
                                                QStringLiteral("Optional — additional shortcut"));
    column->addWidget(labeled);
    // Wide enough for the whole reason to fit on one line, which the last check depends on.
    window.resize(620, 200);
    window.show();
    auto* recorder = labeled->findChild<QAbstractButton*>();
    ASSERT_NE(recorder, nullptr);
    // Return starts the recording and Ctrl+D is the combination refused. The modifiers are spelled
    // out as one type because all the elements of the list must be the same kind of pair.
    for (auto [key, modifiers] : {std::pair{Qt::Key_Return, Qt::KeyboardModifiers()},
                                  std::pair{Qt::Key_D, Qt::KeyboardModifiers(Qt::ControlModifier)}}) {
        QKeyEvent event(QEvent::KeyPress, key, modifiers);
        QApplication::sendEvent(recorder, &event);
    }
    auto* refusal = labeled->findChild<QLabel*>(QStringLiteral("refusal"));
    ASSERT_NE(refusal, nullptr);
    ASSERT_TRUE(refusal->isVisible());
    // Layouts place their widgets lazily, and the refusal has only just appeared. Activating the
    // outer one first and then the inner one makes the geometry read below current.
    window.layout()->activate();
    labeled->layout()->activate();
    const QRect shown = refusal->geometry();
    EXPECT_GE(shown.top(), recorder->geometry().bottom()) << "over the row";
    const auto* helper = labeled->findChild<QLabel*>(QStringLiteral("helperText"));
    ASSERT_NE(helper, nullptr);
    EXPECT_FALSE(shown.intersects(helper->geometry()));
    // One line, the width of the row: the whole text fits.
    EXPECT_GE(shown.width(), QFontMetrics(refusal->font()).horizontalAdvance(refusal->text()));
}

// The custom-painted controls draw no focus of their own: the ring shows which one Tab reached,
// over what it paints, and goes once a click moves the focus.
TEST(FocusRingTest, ShowsWhereTheKeyboardMovedTheFocus) {
    test::qtApp();
    installFocusRing();
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    // A ghost button has no accent fill, so the accent colour at its edge can come only from the
    // ring.
    const VeltoButton::Options ghost{.variant = VeltoButtonVariant::ghost};
    auto* first = new VeltoButton(QStringLiteral("First"), ghost, [] {});
    auto* second = new VeltoButton(QStringLiteral("Second"), ghost, [] {});
    auto* field = new QLineEdit;
    // The list type is written out because the buttons and the field have different pointer types,
    // from which no common one is deduced.
    for (QWidget* w : std::initializer_list<QWidget*>{first, second, field})
        column->addWidget(w);
    window.show();
    // A widget has the keyboard focus only in the active window, so the window is made active
    // explicitly.
    QApplication::setActiveWindow(&window);
    const QColor accent = toQColor(Theme::Colors::accent());
    // The ring's pixel on the left edge, half way down.
    auto edge = [&](QWidget* w) { return w->grab().toImage().pixelColor(1, w->height() / 2); };
    // Adds up the differences of the three channels. A total below 40, such as 10 in each, counts
    // as the same colour, which leaves room for smoothing at the edge.
    auto near = [](QColor a, QColor b) {
        return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
                   std::abs(a.blue() - b.blue()) < 40;
    };
    first->setFocus(Qt::TabFocusReason);
    QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
    // The focus has to arrive by a real key press, since the ring depends on how the focus came
    // and not just on where it is.
    QApplication::sendEvent(first, &tab);
    ASSERT_EQ(window.focusWidget(), second);
    EXPECT_TRUE(showsFocusRing(*second));
    EXPECT_FALSE(showsFocusRing(*first));
    EXPECT_TRUE(near(edge(second), accent)) << edge(second).name().toStdString();
    EXPECT_FALSE(near(edge(first), accent)) << edge(first).name().toStdString();

    // A text field shows its caret, with no ring.
    QApplication::sendEvent(second, &tab);
    ASSERT_EQ(window.focusWidget(), field);
    EXPECT_FALSE(showsFocusRing(*field));

    // A click takes the ring away, though the clicked control has the focus.
    second->setFocus(Qt::TabFocusReason);
    // The button holds the focus by Tab just before this, so the ring is on and the click alone
    // has to remove it.
    sendMouse(*second, QEvent::MouseButtonPress, QPointF(4, 4));
    sendMouse(*second, QEvent::MouseButtonRelease, QPointF(4, 4));
    EXPECT_EQ(window.focusWidget(), second);
    EXPECT_FALSE(showsFocusRing(*second));
    EXPECT_FALSE(near(edge(second), accent)) << edge(second).name().toStdString();
}

// On a control filled with the accent colour (the primary buttons, every onboarding page's main
// action) the ring still shows: the edge of the focused button differs from the unfocused one.
TEST(FocusRingTest, ShowsOnAControlFilledWithTheAccent) {
    test::qtApp();
    installFocusRing();
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* other = new VeltoButton(QStringLiteral("Back"), {.variant = VeltoButtonVariant::ghost},
                                  [] {});
    auto* primary = new VeltoButton(QStringLiteral("Got it"), {}, [] {});
    column->addWidget(other);
    column->addWidget(primary);
    window.show();
    QApplication::setActiveWindow(&window);
    other->setFocus(Qt::TabFocusReason);
    QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
    QApplication::sendEvent(other, &tab);
    // The Tab above has put the focus on the primary button. Tab moves on from the window's focus
    // widget, not from the one that receives the event, so in this chain of two the next press
    // wraps to the other button and the picture is taken without a ring. The press after the block
    // brings the focus back.
    const QImage plain = [&] {
        QApplication::sendEvent(other, &tab);  // the focus goes back to the ghost button
        return primary->grab().toImage();
    }();
    QApplication::sendEvent(other, &tab);
    ASSERT_TRUE(showsFocusRing(*primary));
    const QImage ringed = primary->grab().toImage();
    // The strongest change across the ring's band on the left edge, half way down.
    int strongest = 0;
    // Takes the largest change over the first six pixels, so the test does not depend on which of
    // them the ring covers. Comparing with the same button unfocused leaves out its own fill and
    // border.
    for (int x = 0; x < 6; ++x) {
        const QColor a = plain.pixelColor(x, plain.height() / 2);
        const QColor b = ringed.pixelColor(x, ringed.height() / 2);
        strongest = std::max(strongest, std::abs(a.red() - b.red()) +
                                            std::abs(a.green() - b.green()) +
                                            std::abs(a.blue() - b.blue()));
    }
    EXPECT_GT(strongest, 150);
}

TEST(ShortcutRecorderTest, GlassyLookPerSchemeAndHover) {
    // The first flag is the dark scheme, the second the hover. In the dark scheme hovering doubles
    // the white at the top from 0.05 to 0.1.
    const auto darkHover = shortcutRecorderLook(true, true),
               dark = shortcutRecorderLook(true, false);
    EXPECT_EQ(dark.backgroundTop, Rgba::white(0.05));
    EXPECT_EQ(darkHover.backgroundTop, Rgba::white(0.1));
    EXPECT_EQ(darkHover.rimStart, Rgba::white(0.3));
    EXPECT_EQ(dark.rimEnd, Rgba::white(0.05));
    EXPECT_TRUE(darkHover.subtleFill);
    EXPECT_DOUBLE_EQ(darkHover.glareIntensity, 0.4);
    EXPECT_DOUBLE_EQ(darkHover.shadowRadius, 3);
    EXPECT_DOUBLE_EQ(darkHover.scale, 1.01);
    // The light scheme draws its rim in black, where a white one would hardly show.
    const auto light = shortcutRecorderLook(false, false);
    EXPECT_EQ(light.rimStart, Rgba::black(0.1));
    EXPECT_EQ(light.backgroundTop, Rgba::white(0.4));
    EXPECT_DOUBLE_EQ(light.shadowOpacity, 0.08);
}

TEST(VocabularyPill, LabelStatusAndPadding) {
    EXPECT_EQ(vocabularyPillLabel({"gonna", std::string("going to"), "synced"}),
              "gonna \u2192 going to");
    // An empty replacement is treated like a missing one, so no arrow points at nothing.
    EXPECT_EQ(vocabularyPillLabel({"Velto", std::string(""), "synced"}), "Velto");
    EXPECT_EQ(vocabularyPillLabel({"Velto", std::nullopt, "synced"}), "Velto");
    // A status that is not known counts as pending rather than as synced or failed.
    EXPECT_EQ(pillSyncStatus("weird"), PillSyncStatus::pending);
    EXPECT_EQ(pillSyncStatus("error"), PillSyncStatus::error);
    EXPECT_DOUBLE_EQ(pillLeadingPadding(PillSyncStatus::synced), 12);
    EXPECT_DOUBLE_EQ(pillLeadingPadding(PillSyncStatus::error), 8);
}

TEST(VocabularyPill, DeleteAndRetryLeaveThroughTheirCallbacks) {
    test::qtApp();
    int deletes = 0;
    VocabularyPillView pill({"Velto", std::nullopt, "error"},
                            [&] { ++deletes; });  // no retry action
    // The indicator and the delete button are placed from the pill's size, so it is set before
    // their rectangles are read.
    pill.resize(pill.sizeHint());
    EXPECT_EQ(pill.toolTip(), "Sync failed - tap to retry");
    sendMouse(pill, QEvent::MouseButtonPress, pill.indicatorRect().center());
    EXPECT_TRUE(pill.isPressed());
    // Nothing happens without onRetrySync.
    sendMouse(pill, QEvent::MouseButtonRelease, pill.indicatorRect().center());
    EXPECT_FALSE(pill.isPressed());
    // A release over the delete button is enough to run its callback; no press was sent there.
    sendMouse(pill, QEvent::MouseButtonRelease, pill.deleteRect().center());
    EXPECT_EQ(deletes, 1);
}

// A phrase wider than the page: the layout gives the pill the page's width, and the label
// gives way so that the delete button can still be reached.
TEST(VocabularyPill, APillNarrowerThanItsLabelKeepsTheDeleteButtonInside) {
    test::qtApp();
    int deletes = 0;
    const std::string phrase(300, 'w');
    VocabularyPillView pill({phrase, std::string("a replacement as long as it gets"), "pending"},
                            [&] { ++deletes; });
    // The size asked for covers the whole label, however long. It is the resize below that makes
    // the label give way.
    EXPECT_GT(pill.sizeHint().width(),
              QFontMetricsF(Theme::Typography::body()).horizontalAdvance(QString(300, 'w')));
    pill.resize(300, pill.sizeHint().height());
    // The label ends in an ellipsis, U+2026, as the sign that it was shortened.
    EXPECT_TRUE(pill.shownLabel().endsWith(QChar(0x2026))) << pill.shownLabel().toStdString();
    EXPECT_LE(pill.deleteRect().right(), pill.width());
    // The delete button stays to the right of the indicator, so squeezing the pill does not make
    // the two overlap.
    EXPECT_GT(pill.deleteRect().left(), pill.indicatorRect().right());
    sendMouse(pill, QEvent::MouseButtonRelease, pill.deleteRect().center());
    EXPECT_EQ(deletes, 1);
}

// At the size it asks for, a pill shows its whole label, with or without a sync mark.
TEST(VocabularyPill, APillAtItsOwnSizeShowsItsWholeLabel) {
    test::qtApp();
    for (const char* status : {"synced", "pending", "error"}) {
        for (const VocabularyPillEntry& entry :
             {VocabularyPillEntry{"k8s", std::nullopt, status},
              VocabularyPillEntry{"gonna", std::string("going to"), status}}) {
            VocabularyPillView pill(entry, [] {});
            // Given exactly its own hint, the pill must not shorten anything. This fails if the
            // hint leaves out the padding, the mark or the delete button.
            pill.resize(pill.sizeHint());
            EXPECT_EQ(pill.shownLabel().toStdString(), vocabularyPillLabel(entry)) << status;
            EXPECT_LE(pill.deleteRect().right(), pill.width()) << status;
        }
    }
}

TEST(Waveform, BarsFadeAndTaps) {
    BaseWaveformStyle s;
    s.barWidth = 4;
    s.barGap = 2;
    s.minBarHeight = 2;
    s.centerAlign = true;
    const std::vector<double> data{-1, 0.5, 1, 2, 0.3};
    // Each bar takes 4 + 2 = 6 points, so 20 points hold three. A level is held between 0 and 1
    // and spread over the height above the minimum: -1 gives 2, 0.5 gives 2 + 0.5 x 20 = 12, and 1
    // gives 22.
    const auto bars = waveformBars(data, s, 20, 22);  // 3 fit
    ASSERT_EQ(bars.size(), 3u);
    EXPECT_DOUBLE_EQ(bars[0].height, 2);
    EXPECT_DOUBLE_EQ(bars[1].height, 12);
    // Centred, the bar of 12 leaves (22 - 12) / 2 = 5 above it. Aligned to the bottom, as checked
    // below, it starts at 22 - 12 = 10.
    EXPECT_DOUBLE_EQ(bars[1].y, 5);
    EXPECT_DOUBLE_EQ(bars[2].height, 22);
    EXPECT_DOUBLE_EQ(bars[2].x, 12);
    s.centerAlign = false;
    EXPECT_DOUBLE_EQ(waveformBars(data, s, 20, 22)[1].y, 10);
    EXPECT_TRUE(waveformBars({}, s, 20, 22).empty());
    // The tap is divided by the same 6 points: 19 / 6 gives 3 and 5.5 / 6 gives 0. With no levels
    // there is no index, hence -1.
    EXPECT_EQ(waveformTapIndex(data, s, 19), 3);   // the undrawn next level
    EXPECT_EQ(waveformTapIndex(data, s, 5.5), 0);  // a gap counts for the bar before it
    EXPECT_EQ(waveformTapIndex({}, s, 1), -1);
    s.fadeEdges = true;
    s.fadeWidth = 0;
    EXPECT_EQ(waveformFadeStops(s, 100)[1].first, 0);
    // A fade of 50 on a width of 100 would be half of it. It is held at 0.15 on the left and
    // mirrored at 0.85 on the right, so the middle stays opaque.
    s.fadeWidth = 50;
    EXPECT_DOUBLE_EQ(waveformFadeStops(s, 100)[1].first, 0.15);
    EXPECT_DOUBLE_EQ(waveformFadeStops(s, 100)[2].first, 0.85);
}

// Stands in for the microphone. Starting it keeps the handler, so a test can push samples through
// it by hand, or throws when the test wants a missing device.
class FakeSource : public LevelCaptureSource {
public:
    bool fail = false;
    std::function<void(const float*, std::size_t)> handler;
    void start(std::function<void(const float*, std::size_t)> h) override {
        if (fail) throw std::runtime_error("no input device");
        handler = std::move(h);
    }
    void stop() override { handler = nullptr; }
};

TEST(AudioLevels, SilenceFullScaleAndSmoothing) {
    std::vector<float> silence(480, 0.0f), sine(480);
    for (std::size_t i = 0; i < sine.size(); ++i) sine[i] = static_cast<float>(std::sin(i * 0.3));
    // Levels stay between 0.05 and 0.95, so silence still shows a small bar and a full-scale tone
    // does not reach the top. Four bars share 480 samples, 120 each, which is more than five turns
    // of the sine and so includes its peaks.
    for (double v : audioLevels(silence.data(), silence.size(), 4)) EXPECT_DOUBLE_EQ(v, 0.05);
    for (double v : audioLevels(sine.data(), sine.size(), 4)) EXPECT_NEAR(v, 0.95, 0.01);

    // Stands for the main thread's queue. The provider posts its changes here, and they take
    // effect only when the test runs the entry.
    std::deque<std::function<void()>> mainQueue;
    auto source = std::make_shared<FakeSource>();
    AudioLevelProvider provider(
        4, 0.5, source, [&](std::function<void()> f) { mainQueue.push_back(std::move(f)); });
    provider.setupAudioEngine();
    EXPECT_TRUE(provider.isActive());
    source->handler(sine.data(), sine.size());
    ASSERT_EQ(mainQueue.size(), 1u);
    mainQueue.front()();
    mainQueue.pop_front();
    // Smoothing of 0.5 takes half of the new level and half of the old one, which starts at 0.15:
    // 0.475 + 0.075 = 0.55.
    EXPECT_NEAR(provider.levels()[0], 0.95 * 0.5 + 0.15 * 0.5, 0.01);
    provider.setLevels({0.5, 0.5});  // shorter than barCount: only those positions move
    provider.processAudioBuffer(silence.data(), silence.size());
    mainQueue.front()();
    mainQueue.pop_front();
    EXPECT_EQ(provider.levels().size(), 2u);
    // Silence measures 0.05, so halfway from 0.5 it is 0.025 + 0.25 = 0.275.
    EXPECT_NEAR(provider.levels()[1], 0.275, 1e-9);
    // The provider is inactive at once, but putting the bars back to four at 0.15 is posted as
    // well and waits for the queue to run.
    provider.stop();
    EXPECT_FALSE(provider.isActive());
    mainQueue.front()();
    EXPECT_EQ(provider.levels(), std::vector<double>(4, 0.15));
    EXPECT_DOUBLE_EQ(provider.averageLevel(), 0);

    source->fail = true;
    // The exception is caught inside the provider and turned into one line of output, so the
    // caller sees only that it is not active.
    testing::internal::CaptureStdout();
    provider.setupAudioEngine();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Failed to start audio engine: no input device\n");
    EXPECT_FALSE(provider.isActive());
}

TEST(AccountPreview, InitialsAndProviders) {
    test::qtApp();
    // Two or more words give the first letter of the first two, a single word its first two
    // letters, and a blank or missing name a question mark. Only a space separates words, so the
    // name with a tab counts as one. An accent stored as a separate mark stays with its letter and
    // is not taken for the second initial.
    const std::pair<std::optional<std::string>, std::string> rows[] = {
        {std::string("blue sky"), "BS"},
        {std::string("moon"), "MO"},
        {std::string("x"), "X"},
        {std::string("red green blue"), "RG"},
        {std::string("  "), "?"},
        {std::nullopt, "?"},
        {std::string("blue\tsky"), "BL"},
        {std::string("\u00e9lo\u00efse b"), "\u00c9B"},
        {std::string("e\u0301mile"), "E\u0301M"},
    };
    for (const auto& [name, initials] : rows)
        EXPECT_EQ(accountInitials(name), initials) << name.value_or("<none>");
    EXPECT_EQ(accountDisplayName(std::nullopt), "Account");
    EXPECT_EQ(providerDisplayName("GitHub"), "GitHub");
    // Names are compared without regard to case. A known provider gets its own spelling, and
    // another one just a capital first letter.
    EXPECT_EQ(providerDisplayName("gItHuB"), "GitHub");
    EXPECT_EQ(providerDisplayName("example"), "Example");
    EXPECT_EQ(providerLogo("APPLE"), ProviderLogo::apple);
    EXPECT_EQ(providerLogo("example"), ProviderLogo::generic);
}

// The scroll bar's thumb in the token of the appearance it is drawn in, on a clear track with
// no arrows; the thumb's length is the visible share; nothing to scroll draws nothing.
TEST(ScrollBarStyle, TheThumbIsDrawnInTheCurrentAppearancesTokenOnAClearTrack) {
    test::qtApp();
    ScrollBarStyle style;
    QScrollBar bar(Qt::Vertical);
    bar.setStyle(&style);
    bar.resize(12, 200);
    bar.setRange(0, 100);
    bar.setPageStep(100);
    QStyleOptionSlider option;
    option.initFrom(&bar);
    option.orientation = Qt::Vertical;
    option.minimum = 0;
    option.maximum = 100;
    option.pageStep = 100;
    option.sliderPosition = 100;
    // The thumb's share is the page over the range plus the page: 100 / (100 + 100) of 200 pixels
    // is 100. At the end of the range it starts at 200 - 100 = 100.
    const QRect thumb = style.subControlRect(QStyle::CC_ScrollBar, &option,
                                             QStyle::SC_ScrollBarSlider, &bar);
    EXPECT_EQ(thumb, QRect(0, 100, 12, 100));  // half the content shows, scrolled to the end
    EXPECT_TRUE(style.subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarAddLine,
                                     &bar)
                    .isEmpty());

    // Draws onto a clear image and leaves out the window background, so any opaque pixel was
    // painted by the style.
    auto draw = [&] {
        QImage image(bar.size(), QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        bar.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        return image;
    };
    for (auto mode : {AppearanceResolver::Mode::light, AppearanceResolver::Mode::dark}) {
        AppearanceResolver::setMode(mode);
        const auto scheme = mode == AppearanceResolver::Mode::dark ? core::Appearance::dark
                                                                   : core::Appearance::light;
        const auto image = draw();
        const QColor want = toQColor(Theme::System::tertiaryLabel(), scheme);
        const QColor got = image.pixelColor(6, 50);  // the thumb at the top, scrolled to 0
        EXPECT_NEAR(got.red(), want.red(), 4) << int(mode);
        EXPECT_NEAR(got.green(), want.green(), 4) << int(mode);
        EXPECT_NEAR(got.alpha(), want.alpha(), 2) << int(mode);
        // Scrolled to the top, the thumb ends at 100, so this point lies on the bare track.
        EXPECT_EQ(image.pixelColor(6, 150).alpha(), 0) << "the track is clear";
    }
    bar.setRange(0, 0);
    const auto empty = draw();
    EXPECT_EQ(empty.pixelColor(6, 50).alpha(), 0);
    // The mode is shared by the whole process, so it is handed back to the system setting for the
    // tests that follow.
    AppearanceResolver::setMode(AppearanceResolver::Mode::system);
}

// The row is painted, so its name for a screen reader is set apart: the name it shows (or
// "Account") and the e-mail, and it follows the account as it changes.
TEST(AccountPreview, ScreenReadersHearTheNameAndTheEmailShown) {
    test::qtApp();
    auto clock = std::make_shared<rt::TestClock>();
    AccountPreviewButton button({}, {}, clock);
    EXPECT_EQ(button.accessibleName(), QStringLiteral("Account"));
    const std::pair<AccountSummary, const char*> rows[] = {
        {{std::string("blue sky"), std::string("b@example.com"), std::nullopt, std::nullopt},
         "blue sky, b@example.com"},
        {{std::nullopt, std::string("b@example.com"), std::nullopt, std::string("github")},
         "Account, b@example.com"},
        {{std::string("blue sky"), std::nullopt, std::nullopt, std::nullopt}, "blue sky"},
    };
    for (const auto& [account, name] : rows) {
        // The same button is reused for each row, so a name left over from the account before
        // would show up here.
        button.setAccount(account);
        EXPECT_EQ(button.accessibleName().toStdString(), name);
    }
}

// The account menu's name, address and provider line have no line limit: a long one wraps
// (an address without spaces anywhere) and the menu grows to show all of it above its actions,
// drawn as written; a screen reader hears the whole name and address.
TEST(AccountPreview, TheMenuWrapsALongNameAndAddressInFull) {
    test::qtApp();
    auto clock = std::make_shared<rt::TestClock>();
    std::string words;
    // The tags must appear as plain characters. If the text were read as markup they would vanish
    // and the name would take fewer lines.
    for (int i = 0; i < 12; ++i) words += "<b>Maximiliana</b> ";
    const std::string address = std::string(150, 'w') + "@example.com";
    const struct {
        const char* what;
        AccountSummary account;
    } cases[] = {
        {"long name", {words, std::string("b@example.com"), std::nullopt, std::nullopt}},
        {"long address", {std::string("blue sky"), address, std::nullopt, std::string("github")}},
        {"both and a long provider", {words, address, std::nullopt, std::string(std::string(80, 'x'))}},
    };
    // A menu with a one-line name and address gives the height the longer ones are measured
    // against.
    AccountPreviewButton shortOne({std::string("blue sky"), std::string("b@example.com"),
                                   std::nullopt, std::nullopt}, {}, clock);
    shortOne.openPopover();
    const int shortHeight = shortOne.popover()->height();
    const double textLeft = 64, textWidth = 164;
    // The fewest lines the text can take: its width on one line divided by the column's 164
    // points, rounded up. Breaking between words can only add to that, so the checks use it as a
    // lower bound.
    const auto linesOf = [&](const std::string& text, const QFont& font) {
        return static_cast<int>(std::ceil(QFontMetricsF(font).horizontalAdvance(QString::fromStdString(text)) / textWidth));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AccountPreviewButton button(c.account, {}, clock);
        button.openPopover();
        auto* menu = button.popover();
        EXPECT_EQ(menu->accessibleName().toStdString(), accountAccessibleName(c.account));
        const int nameLines = linesOf(*c.account.userName, Theme::Typography::body(QFont::DemiBold));
        const int mailLines = linesOf(*c.account.userEmail, Theme::Typography::caption());
        ASSERT_GT(nameLines + mailLines, 2);
        const double lineHeight = QFontMetricsF(Theme::Typography::caption()).height();
        // The short menu already has one line for each of the two texts, so only the lines beyond
        // those two must add height.
        EXPECT_GE(menu->height(), shortHeight + (nameLines + mailLines - 2) * lineHeight);
        // The lines as drawn: separate bands of ink in the text column above the divider.
        QImage image(menu->size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        QPainter p(&image);
        AccountPopoverContent::paintContent(p, QRectF(image.rect()), c.account, false);
        p.end();
        const int divider = menu->height() - 72;
        // The background colour is taken from just right of the text column, where nothing should
        // be drawn.
        const QColor ground = image.pixelColor(static_cast<int>(textLeft + textWidth + 6), 6);
        const auto inked = [&](int x, int y) {
            const QColor c = image.pixelColor(x, y);
            return std::abs(c.red() - ground.red()) + std::abs(c.green() - ground.green()) > 120;
        };
        // A band begins at a row with ink that follows a row without. Each line of text gives at
        // least one, so wrapped lines that ran into each other would bring the count below what is
        // needed.
        int bands = 0;
        bool was = false;
        for (int y = 12; y < divider; ++y) {
            bool any = false;
            for (int x = static_cast<int>(textLeft); x < static_cast<int>(textLeft + textWidth) && !any; ++x)
                any = inked(x, y);
            if (any && !was) ++bands;
            was = any;
            // Nothing is drawn right of the text column.
            for (int x = static_cast<int>(textLeft + textWidth) + 2; x < image.width(); ++x)
                ASSERT_FALSE(inked(x, y)) << x << "," << y;
        }
        EXPECT_GE(bands, nameLines + mailLines);
    }
}

TEST(AccountPreview, SignOutOnceThenCloseAfterThreeTenths) {
    test::qtApp();
    auto clock = std::make_shared<rt::TestClock>();
    int signOuts = 0, dashboards = 0;
    AccountPreviewButton button({std::string("blue sky"), std::string("b@example.com"),
                                 std::nullopt, std::string("github")},
                                {[&] { ++dashboards; }, [&] { ++signOuts; }}, clock);
    button.openPopover();
    ASSERT_TRUE(button.isShowingPopover());
    button.popover()->clickSignOut();
    // The second click comes while the first sign-out is still closing the menu and must not run
    // the action again.
    button.popover()->clickSignOut();
    EXPECT_EQ(signOuts, 1);
    EXPECT_TRUE(button.popover()->isSigningOut());
    // The menu stays for 0.3 s after signing out: it is still open at 0.29 s and gone at 0.31 s.
    // Events are processed after each step so that queued work has run before the check.
    clock->advance(seconds(0.29));
    QApplication::processEvents();
    EXPECT_TRUE(button.isShowingPopover());
    clock->advance(seconds(0.02));
    QApplication::processEvents();
    EXPECT_FALSE(button.isShowingPopover());
    // The signing-out state is cleared on closing; otherwise the menu would open again with its
    // action still blocked.
    EXPECT_FALSE(button.popover()->isSigningOut());
    button.openPopover();
    // Opening the dashboard closes the menu at once, without the clock moving.
    button.popover()->clickOpenDashboard();
    EXPECT_EQ(dashboards, 1);
    EXPECT_FALSE(button.isShowingPopover());
}

}  // namespace
}  // namespace velto
