#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <algorithm>
#include <filesystem>
#include <future>
#include <optional>
#include <QLabel>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Velto/DesignSystem/Appearance.h"
#include "Velto/System/KeyboardShortcuts.h"
#include "Velto/Windows/Onboarding/OnboardingControls.h"
#include "Velto/Windows/Onboarding/OnboardingWindow.h"
#include "runtime/MainExecutor.h"
#include "tests/Velto/Audio/PulseRecorder.h"
#include "tests/Velto/Features/Onboarding/OnboardingTestSupport.h"
#include "tests/support/ColourContrast.h"
#include "tests/support/TempDir.h"

using namespace velto;
using namespace velto::testing;
using Feature = OnboardingFeature;
using Step = Feature::OnboardingStep;
using rt::PreferenceValue;

namespace {

QApplication& qtApp() {
    static int argc = 1;
    static char name[] = "velto-onboarding-window-tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

class OnboardingWindowTest : public ::testing::Test {
protected:
    OnboardingWindowTest() { qtApp(); }

    std::shared_ptr<rt::TestClock> clock = std::make_shared<rt::TestClock>();
    rt::ManualMainExecutor main{clock};
    rt::ScopedMainExecutor scoped{main};
    std::shared_ptr<OnboardingSpies> spies = std::make_shared<OnboardingSpies>();
    int relaunches = 0;
    bool relaunchStarts = true;
    int quits = 0;
    int closes = 0;
    std::optional<AudioClient> audio;  // over the spies' when set
    // The settings the own store's feature reads and writes; the default store when none.
    std::shared_ptr<rt::PreferenceStore> settingsStore;

    OnboardingWindow::Options options() {
        OnboardingWindow::Options o;
        o.executor = &main;
        o.shortcutKeys = [] { return keyCaps(KeyboardShortcut::parse("control+option+space")); };
        o.relaunch = [this](std::function<void(bool)> answer) {
            ++relaunches;
            answer(relaunchStarts);
        };
        o.quit = [this] { ++quits; };
        o.onClosed = [this] { ++closes; };
        auto spy = spies;
        o.prepare = [spy, audio = audio, settings = settingsStore](rt::DependencyValues& d) {
            spy->install(d, spy);
            if (audio) d.set<AudioClient>(*audio);
            if (settings) d.set<SettingsClient>(SettingsClient::over(settings));
        };
        return o;
    }
    std::unique_ptr<OnboardingWindow> open() {
        auto window = std::make_unique<OnboardingWindow>(nullptr, options());
        window->show();
        settle();
        return window;
    }
    // Runs what Qt queued (a widget added to a shown page shows on the next turn) and the
    // executor's work, then moves the clock.
    void settle(double seconds = 0) {
        QCoreApplication::processEvents();
        main.settle(std::chrono::milliseconds(300));
        QCoreApplication::processEvents();
        if (seconds > 0) clock->advance(rt::seconds(seconds));
        main.settle(std::chrono::milliseconds(300));
        QCoreApplication::processEvents();
    }
    static void storeStep(std::int64_t raw) {
        rt::defaultAppStorage()->set("onboardingCurrentStep", PreferenceValue(raw));
    }
    static std::int64_t storedStep() { return Feature::State{}.settings.currentStepRaw; }
    static bool completed() { return Feature::State{}.settings.isComplete; }

    static QAbstractButton* button(QWidget& w, const QString& text) {
        for (auto* b : w.findChildren<QAbstractButton*>())
            if (b->text() == text && b->isVisibleTo(&w)) return b;
        return nullptr;
    }
    static bool shows(QWidget& w, const QString& text) {
        for (auto* l : w.findChildren<QLabel*>())
            if (l->text() == text && l->isVisibleTo(&w)) return true;
        return false;
    }
    void click(QWidget& w, const QString& text) {
        auto* b = button(w, text);
        ASSERT_NE(b, nullptr) << text.toStdString();
        b->click();
        settle();
    }
    void finishStreams() {
        spies->finishStreams();
        settle();
    }
    // Every shown text has the room its lines take, and every shown widget lies within its
    // parent at no less than its least height.
    static void expectNothingClipped(QWidget& w) {
        for (auto* l : w.findChildren<QLabel*>()) {
            if (!l->isVisibleTo(&w) || l->text().isEmpty()) continue;
            SCOPED_TRACE(l->text().toStdString());
            if (l->wordWrap()) {
                EXPECT_GE(l->height(), l->heightForWidth(l->width()));
            } else {
                EXPECT_GE(l->width(), l->minimumSizeHint().width());
                EXPECT_GE(l->height(), l->minimumSizeHint().height());
            }
        }
        for (auto* child : w.findChildren<QWidget*>()) {
            if (!child->isVisibleTo(&w) || !child->parentWidget()) continue;
            SCOPED_TRACE(child->metaObject()->className());
            EXPECT_TRUE(child->parentWidget()->rect().contains(child->geometry()))
                << child->geometry().x() << "," << child->geometry().y() << " "
                << child->width() << "x" << child->height() << " in "
                << child->parentWidget()->width() << "x" << child->parentWidget()->height();
            EXPECT_GE(child->height(), child->minimumSizeHint().height());
        }
    }
};

}  // namespace

// ---- pages ----

TEST_F(OnboardingWindowTest, EachStoredStepShowsItsPageAndTheProgressUnderAllButTheLast) {
    struct Row {
        std::int64_t raw;
        Step shown;
        const char* text;
    };
    for (const auto& row : {Row{0, Step::welcome, "Welcome to Velto"},
                            Row{1, Step::signInSuccess, "You're signed in!"},
                            Row{2, Step::permissions, "Capture your voice instantly"},
                            Row{3, Step::accessibility, "Paste transcriptions automatically"},
                            Row{4, Step::shortcut, "Start recording in a snap"},
                            Row{5, Step::model, "Choose your transcription model"},
                            Row{6, Step::account, "Sign in for cloud features"},
                            Row{7, Step::complete, "You're all set!"},
                            Row{8, Step::welcome, "Welcome to Velto"},
                            Row{-1, Step::welcome, "Welcome to Velto"}}) {
        SCOPED_TRACE(row.raw);
        storeStep(row.raw);
        auto w = open();
        EXPECT_EQ(w->windowTitle(), "Welcome to Velto");
        EXPECT_EQ(w->content()->shownStep(), row.shown);
        EXPECT_TRUE(shows(*w, row.text));
        auto* progress = w->content()->progress();
        EXPECT_EQ(progress->isVisibleTo(w.get()), row.shown != Step::complete);
        EXPECT_EQ(progress->totalSteps(), 7);
        EXPECT_EQ(progress->currentStep(), Feature::rawValue(row.shown));
        w->close();
        finishStreams();
    }
}

// Every text of every page has the room it needs: a wrapped text the height of all its lines
// at the width it got, any other its whole width and height, and every widget lies inside its
// parent, in both appearances. With a microphone, its page offers the trial too.
TEST_F(OnboardingWindowTest, NoPageClipsATextOrAWidget) {
    spies->microphone = true;
    for (auto mode : {AppearanceResolver::Mode::light, AppearanceResolver::Mode::dark}) {
        AppearanceResolver::setMode(mode);
        for (std::int64_t raw = 0; raw < 8; ++raw) {
            SCOPED_TRACE(raw);
            storeStep(raw);
            auto w = open();
            expectNothingClipped(*w);
            w->close();
            finishStreams();
        }
    }
    AppearanceResolver::setMode(AppearanceResolver::Mode::light);
}

// The rows a page adds once the user acts fit beside its title and text as well.
TEST_F(OnboardingWindowTest, NoPageClipsATextOrAWidgetOnceItsRowsAppear) {
    struct Case {
        const char* name;
        std::int64_t step;
        bool grants;  // the microphone request
        std::vector<const char*> clicks;
        const char* shown;  // a text of the state reached
    };
    const Case cases[] = {
        {"restart row", 3, true, {"Enable Auto-Paste"}, "Paste transcriptions automatically"},
        {"restart failed", 3, true, {"Enable Auto-Paste", "Restart Velto"},
         "Velto could not be restarted. Quit and open it again."},
        {"microphone refused", 2, false, {"Enable Voice Recording"},
         "Voice recording is required for transcription"},
    };
    relaunchStarts = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rt::defaultAppStorage()->set("onboardingAccessibilityAttempted", PreferenceValue(false));
        spies->microphone = false;
        spies->microphoneRequestGrants = c.grants;
        storeStep(c.step);
        auto w = open();
        for (const char* text : c.clicks) click(*w, QString::fromLatin1(text));
        settle(0.6);
        ASSERT_TRUE(shows(*w, QString::fromLatin1(c.shown)));
        expectNothingClipped(*w);
        if (const char* dir = std::getenv("VELTO_SCREENSHOTS"))
            w->grab().save(QStringLiteral("%1/onboarding-%2.png")
                               .arg(QString::fromLocal8Bit(dir), QString::fromLatin1(c.name)));
        w->close();
        finishStreams();
    }
}

// The cards' hairline edges show on the window in both appearances (a white one vanishes on the
// light window).
TEST_F(OnboardingWindowTest, TheCardsShowTheirEdgeInBothAppearances) {
    for (auto mode : {AppearanceResolver::Mode::light, AppearanceResolver::Mode::dark}) {
        SCOPED_TRACE(mode == AppearanceResolver::Mode::light ? "light" : "dark");
        AppearanceResolver::setMode(mode);
        storeStep(0);
        auto w = open();
        for (const char* text : {"Get Started", "Sign in with Google"}) {
            SCOPED_TRACE(text);
            auto* card = button(*w, text);
            ASSERT_NE(card, nullptr);
            const QImage image = w->grab().toImage();
            const QPoint edge = card->mapTo(w.get(), QPoint(0, card->height() / 2));
            const int outside = qGray(image.pixel(edge - QPoint(3, 0)));
            EXPECT_GE(std::abs(qGray(image.pixel(edge)) - outside), 4);
        }
        w->close();
        finishStreams();
    }
    AppearanceResolver::setMode(AppearanceResolver::Mode::light);
}

// The key caps' captions read on their plate in the dark appearance: their text, measured on the
// rendered window, at WCAG's 4.5:1 or more against the pixels around it.
TEST_F(OnboardingWindowTest, TheKeyCapCaptionsReadInTheDarkAppearance) {
    AppearanceResolver::setMode(AppearanceResolver::Mode::dark);
    storeStep(static_cast<std::int64_t>(Step::shortcut));
    auto w = open();
    const QImage image = w->grab().toImage();
    if (const char* dir = std::getenv("VELTO_SCREENSHOTS"))
        image.save(QStringLiteral("%1/onboarding-key-caps-dark.png").arg(QString::fromLocal8Bit(dir)));
    for (const char* text : {"Control", "Alt", "Space"}) {
        SCOPED_TRACE(text);
        QLabel* caption = nullptr;
        for (auto* l : w->findChildren<QLabel*>())
            if (l->text() == QLatin1String(text) && l->isVisibleTo(w.get())) caption = l;
        ASSERT_NE(caption, nullptr);
        const QRect area(caption->mapTo(w.get(), QPoint(0, 0)), caption->size());
        const QColor background = commonColour(image, area);
        EXPECT_GE(contrastRatio(inkAgainst(image, area, background), background), 4.5);
    }
    w->close();
    finishStreams();
    AppearanceResolver::setMode(AppearanceResolver::Mode::light);
}

TEST_F(OnboardingWindowTest, TheButtonsWalkTheStepsWithoutASignIn) {
    spies->microphone = true;
    auto w = open();
    click(*w, "Get Started");
    EXPECT_EQ(w->content()->shownStep(), Step::permissions);  // the greeting is passed over
    click(*w, "Continue");  // the microphone is granted already
    EXPECT_EQ(w->content()->shownStep(), Step::accessibility);
    click(*w, "Skip for now");
    EXPECT_EQ(w->content()->shownStep(), Step::shortcut);
    click(*w, "Got it");
    click(*w, "Parakeet V2");
    EXPECT_EQ(Feature::State{}.settings.selectedModelId, "local/parakeet-tdt-0.6b-v2");
    click(*w, "Continue");
    EXPECT_EQ(w->content()->shownStep(), Step::account);
    click(*w, "Skip for now");
    EXPECT_EQ(w->content()->shownStep(), Step::complete);
    EXPECT_TRUE(shows(*w, "Using local mode"));
    click(*w, "Start Using Velto");
    EXPECT_TRUE(completed());
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(closes, 1);
    finishStreams();
}

// A step's button that moves the walk on takes its page, and the focus on it, along: the focus
// goes to the new page's first control, not to no widget, for the keyboard and a screen reader.
TEST_F(OnboardingWindowTest, TheFocusMovesOnWithTheSteps) {
    spies->microphone = true;
    auto w = open();
    QApplication::setActiveWindow(w.get());
    for (const auto& [press, firstOfNext] :
         std::vector<std::pair<QString, QString>>{{"Get Started", "Back"},
                                                  {"Continue", "Back"},
                                                  {"Skip for now", "Back"}}) {
        SCOPED_TRACE(press.toStdString());
        auto* b = button(*w, press);
        ASSERT_NE(b, nullptr);
        b->setFocus(Qt::TabFocusReason);
        QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
        QApplication::sendEvent(b, &space);
        QApplication::sendEvent(b, &release);
        settle();
        QWidget* focused = w->focusWidget();
        ASSERT_NE(focused, nullptr);
        auto* focusedButton = qobject_cast<QAbstractButton*>(focused);
        ASSERT_NE(focusedButton, nullptr);
        EXPECT_EQ(focusedButton->text(), firstOfNext);
        EXPECT_TRUE(w->isAncestorOf(focused) && focused->isVisibleTo(w.get()));
    }
    finishStreams();
}

// Return and Enter press the focused button, as Space does: a person walking the pages by
// keyboard pressed Return on "Get Started" to no effect.
TEST_F(OnboardingWindowTest, ReturnAndEnterPressTheFocusedButton) {
    spies->microphone = true;
    auto w = open();
    QApplication::setActiveWindow(w.get());
    struct Press {
        QString button;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        Step after;
    };
    for (const auto& press : std::vector<Press>{
             {"Get Started", Qt::Key_Return, Qt::NoModifier, Step::permissions},
             {"Continue", Qt::Key_Enter, Qt::KeypadModifier, Step::accessibility},
             {"Back", Qt::Key_Return, Qt::NoModifier, Step::permissions}}) {
        SCOPED_TRACE(press.button.toStdString());
        auto* b = button(*w, press.button);
        ASSERT_NE(b, nullptr);
        b->setFocus(Qt::TabFocusReason);
        QKeyEvent key(QEvent::KeyPress, press.key, press.modifiers, QStringLiteral("\r"));
        QApplication::sendEvent(b, &key);
        settle();
        EXPECT_EQ(w->content()->shownStep(), press.after);
    }
    finishStreams();
}

TEST_F(OnboardingWindowTest, SignInPagesDisableTheirButtonsWhileLoadingAndShowTheError) {
    storeStep(6);
    auto w = open();
    auto* google = button(*w, "Sign in with Google");
    ASSERT_NE(google, nullptr);
    spies->signInError = std::make_exception_ptr(rt::GenericError("The server said no"));
    google->click();
    settle();
    EXPECT_TRUE(shows(*w, "The server said no"));
    EXPECT_TRUE(google->isEnabled());
    EXPECT_FALSE(shows(*w, "Signing in..."));
    // Signed in: the greeting and Continue instead of the buttons.
    spies->signInError.reset();
    spies->current.userName = "Ada";
    google->click();
    settle();
    EXPECT_EQ(w->content()->shownStep(), Step::signInSuccess);
    EXPECT_TRUE(shows(*w, "Welcome, Ada!"));
    w->close();
    finishStreams();
}

TEST_F(OnboardingWindowTest, TheModelCardsFollowTheStoredSelection) {
    storeStep(5);
    rt::defaultAppStorage()->set("selectedModelID", PreferenceValue(std::string("cloud/q7-ultra")));
    auto w = open();
    // What a screen reader says of each card: checked while it is the chosen model.
    auto checked = [&](const QString& card) {
        return QAccessible::queryAccessibleInterface(button(*w, card))->state().checked;
    };
    EXPECT_TRUE(checked("V7 Erozi"));
    EXPECT_FALSE(checked("Parakeet V2"));
    click(*w, "V7 Erozi");  // the chosen card stays chosen
    EXPECT_EQ(Feature::State{}.settings.selectedModelId, "cloud/q7-ultra");
    EXPECT_TRUE(checked("V7 Erozi"));
    click(*w, "Parakeet V2");
    EXPECT_EQ(Feature::State{}.settings.selectedModelId, "local/parakeet-tdt-0.6b-v2");
    EXPECT_TRUE(checked("Parakeet V2"));
    EXPECT_FALSE(checked("V7 Erozi"));
    w->close();
    finishStreams();
}

// ---- timed steps ----

TEST_F(OnboardingWindowTest, AGrantAfterTheRequestMovesOnOneSecondLater) {
    storeStep(2);
    spies->microphone = false;
    auto w = open();
    click(*w, "Enable Voice Recording");
    EXPECT_TRUE(shows(*w, "Voice recording enabled!"));
    EXPECT_EQ(button(*w, "Continue"), nullptr);
    settle(0.9);
    EXPECT_EQ(storedStep(), 2);
    settle(0.2);
    EXPECT_EQ(storedStep(), 3);
    w->close();
    finishStreams();
}

// Asked while the microphone is already allowed, the page shows the grant and moves on, as after
// a grant that the request brought.
TEST_F(OnboardingWindowTest, ARequestWhileAlreadyAllowedShowsTheGrantAndMovesOn) {
    storeStep(2);
    spies->microphone = true;
    auto w = open();
    ASSERT_TRUE(shows(*w, "Capture your voice instantly"));
    click(*w, "Enable Voice Recording");
    EXPECT_TRUE(shows(*w, "Voice recording enabled!"));
    EXPECT_EQ(button(*w, "Enable Voice Recording"), nullptr);
    EXPECT_EQ(button(*w, "Continue"), nullptr);
    if (const char* dir = std::getenv("VELTO_SCREENSHOTS"))
        w->grab().save(QStringLiteral("%1/onboarding-microphone-granted.png")
                           .arg(QString::fromLocal8Bit(dir)));
    settle(1.1);
    EXPECT_EQ(storedStep(), 3);
    w->close();
    finishStreams();
}

TEST_F(OnboardingWindowTest, LeavingThePageTakesItsTimedStepAlong) {
    storeStep(2);
    spies->microphone = false;
    auto w = open();
    click(*w, "Enable Voice Recording");
    click(*w, "Back");
    EXPECT_EQ(storedStep(), 0);
    settle(2);
    EXPECT_EQ(storedStep(), 0);  // no stray step from the page that went
    w->close();
    finishStreams();
}

TEST_F(OnboardingWindowTest, AnAttemptedAccessibilityPageMovesOnUnlessTheWindowCloses) {
    rt::defaultAppStorage()->set("onboardingAccessibilityAttempted", PreferenceValue(true));
    storeStep(3);
    {
        auto w = open();
        settle(0.6);
        EXPECT_EQ(storedStep(), 4);
        w->close();
        finishStreams();
    }
    storeStep(3);
    auto w = open();
    w->close();
    settle(1);
    EXPECT_EQ(storedStep(), 3);
    finishStreams();
}

TEST_F(OnboardingWindowTest, ACompletionFromAnyActionClosesTheWindow) {
    storeStep(7);
    auto w = open();
    // Not the page's button: a nextStep on the last step completes onboarding too.
    w->content()->store().send(Feature::nextStep{});
    settle();
    EXPECT_TRUE(completed());
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(closes, 1);
    finishStreams();
}

// The window's own store starts from the settings its feature reads, and the completion is
// stored by the feature alone: the window writes nothing past it.
TEST_F(OnboardingWindowTest, CompletionIsStoredThroughTheFeaturesOwnSettings) {
    settingsStore = std::make_shared<rt::InMemoryPreferenceStore>();
    settingsStore->set("onboardingCurrentStep", PreferenceValue(std::int64_t{7}));
    auto w = open();
    EXPECT_EQ(w->content()->shownStep(), Step::complete);
    click(*w, "Start Using Velto");
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(settingsStore->object("hasCompletedOnboarding"), PreferenceValue(true));
    EXPECT_FALSE(rt::defaultAppStorage()->contains("hasCompletedOnboarding"));
    finishStreams();
}

TEST_F(OnboardingWindowTest, AWindowOpenedAfterCompletionStaysOpen) {
    rt::defaultAppStorage()->set("hasCompletedOnboarding", PreferenceValue(true));
    storeStep(7);
    auto w = open();
    EXPECT_TRUE(w->isVisible());
    w->close();
    finishStreams();
}

// ---- microphone trial ----

TEST(OnboardingMicrophoneTrialTest, TheCaptionSaysWhatTheLastTrialHeard) {
    struct Row {
        bool testing;
        std::optional<double> peak;
        std::optional<std::string> error;
        const char* said;
    };
    for (const auto& row :
         {Row{false, std::nullopt, std::nullopt, ""},
          Row{true, 0.0, std::nullopt, "Listening... say something."},
          Row{false, 0.2, std::nullopt, "Sound arrives from your microphone."},
          Row{false, 0.19, std::nullopt,
              "No sound arrived. Check that the microphone is on and not muted."},
          Row{false, 0.0, "No source", "The microphone could not be opened: No source"}}) {
        SCOPED_TRACE(row.said);
        Feature::State s;
        s.isTestingMicrophone = row.testing;
        s.microphoneTestPeak = row.peak;
        s.microphoneTestError = row.error;
        EXPECT_EQ(microphoneTestCaption(s).toStdString(), row.said);
    }
}

TEST_F(OnboardingWindowTest, TheTrialIsOfferedOnceAMicrophoneIsThere) {
    storeStep(2);
    for (bool granted : {false, true}) {
        SCOPED_TRACE(granted);
        spies->microphone = granted;
        auto w = open();
        EXPECT_EQ(button(*w, "Test Microphone") != nullptr, granted);
        w->close();
        finishStreams();
    }
}

// The trial through the dictation's own capture from the private sound server, whose microphone
// plays a tone: the meter rises with it, and once the trial has heard its seconds (on the test
// clock) the page says that sound arrives and the trial's recording is gone.
TEST_F(OnboardingWindowTest, TheMicrophoneTrialShowsTheLevelOfARealCapture) {
    if (!PulseRecorder::available()) GTEST_SKIP() << "no test sound server: run in scripts/test-env";
    TempDir folder;
    PulseRecorder pulse(main, folder.path());
    audio = pulse.client();
    spies->microphone = true;
    storeStep(2);
    auto w = open();
    click(*w, "Test Microphone");
    EXPECT_TRUE(shows(*w, "Listening... say something."));
    MicrophoneLevelMeter* meter = nullptr;  // no Q_OBJECT: found by its C++ type
    for (auto* child : w->findChildren<QWidget*>())
        if (auto* m = dynamic_cast<MicrophoneLevelMeter*>(child)) meter = m;
    ASSERT_NE(meter, nullptr);
    // The tone reaches the recorder in real time.
    ASSERT_TRUE(main.runUntil(
        [&] {
            const auto& levels = pulse.recorder->audioLevels.get();
            return std::any_of(levels.begin(), levels.end(),
                               [](double v) { return v > Feature::microphoneSoundLevel; });
        },
        std::chrono::seconds(20)))
        << "no sound reached the recorder";
    double highest = 0;
    for (int i = 0; i < 80 && w->content()->store().state().isTestingMicrophone; ++i) {
        settle(0.05);
        highest = std::max(highest, meter->fraction());
    }
    EXPECT_FALSE(w->content()->store().state().isTestingMicrophone);
    EXPECT_GT(highest, 0.1);
    EXPECT_TRUE(shows(*w, "Sound arrives from your microphone.")) << meter->level();
    EXPECT_NE(button(*w, "Test Microphone"), nullptr);
    EXPECT_FALSE(pulse.recorder->isRecording.get());
    std::size_t left = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(folder.path());
         it != std::filesystem::recursive_directory_iterator(); ++it)
        left += it->path().extension() == ".wav";
    EXPECT_EQ(left, 0u);
    w->close();
    finishStreams();
}

// A trial cut short by the request moving the walk on: back on the page, nothing captures, so the
// meter is empty and no verdict of the partial trial is shown.
TEST_F(OnboardingWindowTest, ATrialCutShortLeavesAnIdleMeterOnReturn) {
    spies->microphone = true;
    spies->captureEvents = {AudioEvent{AudioEvent::levels{{0.75}}}};  // and the capture runs on
    storeStep(2);
    auto w = open();
    auto meter = [&]() -> MicrophoneLevelMeter* {
        for (auto* child : w->findChildren<QWidget*>())
            if (auto* m = dynamic_cast<MicrophoneLevelMeter*>(child); m && m->isVisibleTo(w.get()))
                return m;
        return nullptr;
    };
    click(*w, "Test Microphone");
    ASSERT_NE(meter(), nullptr);
    EXPECT_GT(meter()->fraction(), 0.5);
    click(*w, "Enable Voice Recording");
    settle(1.1);
    ASSERT_EQ(storedStep(), 3);
    click(*w, "Back");
    ASSERT_EQ(storedStep(), 2);
    ASSERT_NE(meter(), nullptr);
    EXPECT_EQ(meter()->fraction(), 0.0);
    EXPECT_FALSE(shows(*w, "Sound arrives from your microphone."));
    EXPECT_FALSE(shows(*w, "Listening... say something."));
    EXPECT_NE(button(*w, "Test Microphone"), nullptr);
    w->close();
    finishStreams();
}

// ---- accessibility restart ----

TEST_F(OnboardingWindowTest, RestartQuitsOnlyOnceTheNewInstanceRuns) {
    for (bool starts : {true, false}) {
        SCOPED_TRACE(starts);
        relaunchStarts = starts;
        relaunches = quits = 0;
        rt::defaultAppStorage()->set("onboardingAccessibilityAttempted", PreferenceValue(false));
        storeStep(3);
        auto w = open();
        click(*w, "Enable Auto-Paste");  // not trusted: settings opened
        EXPECT_EQ(spies->all().back(), OnboardingSpies::Call::openAccessibilitySettings);
        ASSERT_NE(button(*w, "Try Again"), nullptr);
        click(*w, "Restart Velto");
        settle(0.4);
        EXPECT_EQ(relaunches, 0);
        settle(0.2);
        EXPECT_EQ(relaunches, 1);
        EXPECT_EQ(quits, starts ? 1 : 0);
        EXPECT_EQ(shows(*w, "Velto could not be restarted. Quit and open it again."), !starts);
        w->close();
        finishStreams();
    }
}

// ---- the window's store ----

TEST_F(OnboardingWindowTest, ClosingEndsTheObservationAndEachShowingStartsOneAgain) {
    auto w = open();
    ASSERT_EQ(spies->authFeeds.size(), 1u);
    w->close();
    settle(0.1);
    AuthState in;
    in.isAuthenticated = true;
    EXPECT_EQ(spies->feed(0).yield(in),
              rt::AsyncStream<AuthState>::Continuation::YieldResult::terminated);
    w->show();
    settle();
    ASSERT_EQ(spies->authFeeds.size(), 2u);
    in.userName = "Ada";
    spies->feed(1).yield(in);
    settle();
    EXPECT_TRUE(Feature::State{}.settings.didSignIn);
    w->close();
    finishStreams();
}

// What the own store's dependencies hold, to tell when the store is gone.
struct HeldByTheStore {
    using Value = std::shared_ptr<int>;
};

// The application quits right after the window closed, while an effect of its store has yet to
// reach the wait that ends it.
TEST_F(OnboardingWindowTest, AStoreKeptForItsEffectsIsFreedWhenTheExecutorGoesFirst) {
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> store = held;
    auto entered = std::make_shared<std::promise<void>>();
    auto started = entered->get_future();
    std::promise<void> release;
    auto quitClock = std::make_shared<rt::TestClock>();
    auto quitting = std::make_unique<rt::ManualMainExecutor>(quitClock);
    auto o = options();
    o.executor = quitting.get();
    o.prepare = [prepare = o.prepare, held = std::move(held), entered,
                 go = release.get_future().share()](rt::DependencyValues& d) {
        prepare(d);
        d.set<HeldByTheStore>(held);
        auto auth = d.get<AuthClient>();
        auth.observeAuthState = [observe = auth.observeAuthState, entered, go] {
            entered->set_value();
            go.wait();
            return observe();
        };
        d.set<AuthClient>(auth);
    };
    auto w = std::make_unique<OnboardingWindow>(nullptr, std::move(o));
    w->show();
    QCoreApplication::processEvents();
    quitting->drain();
    ASSERT_EQ(started.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    w->close();
    w.reset();
    quitting.reset();
    release.set_value();
    rt::waitForTasksToRest();
    // The store's next look would have been due.
    quitClock->advance(rt::seconds(0.05));
    EXPECT_TRUE(store.expired());
}

// ---- values ----

TEST(OnboardingControlsTest, KeyCapsFollowTheConfiguredShortcut) {
    EXPECT_EQ(keyCaps(KeyboardShortcut::parse("control+option+space")),
              (std::vector<KeyCapText>{{QString::fromUtf8("⌃"), "Control"},
                                       {QString::fromUtf8("⌥"), "Alt"},
                                       {QString::fromUtf8("␣"), "Space"}}));
    EXPECT_EQ(keyCaps(KeyboardShortcut::parse("shift+control+r")),
              (std::vector<KeyCapText>{{QString::fromUtf8("⌃"), "Control"},
                                       {QString::fromUtf8("⇧"), "Shift"},
                                       {"R", ""}}));
    EXPECT_TRUE(keyCaps(std::nullopt).empty());
}

TEST(OnboardingControlsTest, SummaryMarksAndProgressDots) {
    EXPECT_EQ(summaryMark(true, true).symbol, "checkmark.circle.fill");
    EXPECT_EQ(summaryMark(false, true).symbol, "info.circle");
    EXPECT_EQ(summaryMark(false, false).symbol, "exclamationmark.circle");
    EXPECT_TRUE(summaryMark(false, true).secondaryText && summaryMark(false, false).secondaryText);
    EXPECT_FALSE(summaryMark(true, false).secondaryText);
    qtApp();
    OnboardingProgressIndicator none(0, 0), first(0, 7), last(9, 7);
    EXPECT_EQ(none.sizeHint().width(), 0);
    EXPECT_TRUE(first.isDotAccent(0));
    EXPECT_FALSE(first.isDotAccent(1));
    EXPECT_TRUE(last.isDotAccent(6));
}

// Not a check: writes each page in light and dark to $VELTO_SCREENSHOTS for a person to look at
// (run with --gtest_also_run_disabled_tests).
TEST_F(OnboardingWindowTest, DISABLED_Screenshots) {
    const char* folder = std::getenv("VELTO_SCREENSHOTS");
    if (!folder) GTEST_SKIP() << "VELTO_SCREENSHOTS names no folder";
    spies->microphone = true;  // the microphone page with its trial
    for (auto mode : {AppearanceResolver::Mode::light, AppearanceResolver::Mode::dark}) {
        AppearanceResolver::setMode(mode);
        const char* name = mode == AppearanceResolver::Mode::light ? "light" : "dark";
        for (std::int64_t raw = 0; raw < 8; ++raw) {
            storeStep(raw);
            auto w = open();
            settle(1);
            w->grab().save(QString("%1/onboarding-%2-%3.png").arg(folder).arg(raw).arg(name));
            w->close();
            finishStreams();
        }
    }
    AppearanceResolver::setMode(AppearanceResolver::Mode::light);
}
