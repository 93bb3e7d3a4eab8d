#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QPixmap>
#include <algorithm>
#include <cstdlib>

#include "Velto/DesignSystem/Appearance.h"
#include "Velto/HUD/FloatingRealtimeWindow.h"
#include "Velto/HUD/RealtimeWindowClientLive.h"
#include "tests/Velto/HUD/HudTestSupport.h"
#include "tests/support/MarkupTexts.h"

namespace velto {
namespace {

using RCF = RealtimeConversationFeature;
using Phase = RealtimeConversationPhase;

// The realtime part of the store: a state the test sets and the actions the panel sends.
class RealtimeStore {
public:
    FloatingRealtimeContentView::Store scoped() {
        return FloatingRealtimeContentView::Store(
            [this]() -> const RCF::State& { return state_; },
            [this](RCF::Action a) { sent.push_back(a); },
            [this](std::function<void()> fn) {
                observer_ = std::move(fn);
                return rt::Subscription([this] { observer_ = nullptr; });
            });
    }
    void set(RCF::State s) {
        state_ = std::move(s);
        if (observer_) observer_();
    }
    std::vector<RCF::Action> sent;

private:
    RCF::State state_;
    std::function<void()> observer_;
};

// The application object, made before any member widget of a fixture (a base is constructed
// before the members): a test run alone has no other test's application to lean on.
struct WithQtApplication {
    WithQtApplication() { test::qtApp(); }
};

class RealtimePanelTest : public ::testing::Test, WithQtApplication {
protected:
    std::shared_ptr<rt::TestClock> clock = std::make_shared<rt::TestClock>();
    rt::ManualMainExecutor main{clock};
    std::shared_ptr<FixedScreenEnvironment> screens = std::make_shared<FixedScreenEnvironment>(
        std::vector<ScreenDescriptor>{{"DP-1", {0, 0, 1440, 900}, {0, 25, 1440, 875}}},
        HudPoint{10, 10}, 900);
    RealtimeStore store;
    FloatingRealtimeWindow panel{store.scoped(), screens, main};

    bool visible(const char* name) {
        auto* w = panel.findChild<QWidget*>(QString::fromLatin1(name));
        return w && w->isVisibleTo(&panel);
    }
    void advance(double s) { clock->advance(rt::seconds(s)); }
};

TEST_F(RealtimePanelTest, EachButtonSendsItsActionAndAHandoffReplacesTheConversation) {
    RCF::State speaking;
    speaking.phase = Phase::speaking;
    speaking.failureMessage = "Lost the connection.";
    store.set(speaking);
    EXPECT_TRUE(visible("interruptButton"));
    EXPECT_TRUE(visible("endSessionButton"));
    EXPECT_TRUE(visible("failureMessage"));
    EXPECT_FALSE(visible("insertButton"));
    panel.findChild<QAbstractButton*>(QStringLiteral("interruptButton"))->click();
    panel.findChild<QAbstractButton*>(QStringLiteral("endSessionButton"))->click();

    auto review = speaking;
    review.pendingHandoff =
        PendingRealtimeHandoff{"Reply", "Thanks, see you at 3.", "Mail", "reply"};
    store.set(review);
    EXPECT_FALSE(visible("statusLine"));
    EXPECT_FALSE(visible("failureMessage"));
    EXPECT_FALSE(visible("endSessionButton"));
    EXPECT_EQ(panel.findChild<QLabel*>(QStringLiteral("handoffPrompt"))->text(),
              QStringLiteral("Thanks, see you at 3."));
    panel.findChild<QAbstractButton*>(QStringLiteral("insertButton"))->click();
    panel.findChild<QAbstractButton*>(QStringLiteral("keepTalkingButton"))->click();
    EXPECT_EQ(store.sent, (std::vector<RCF::Action>{RCF::interruptAssistant{}, RCF::stopRequested{},
                                                    RCF::approveHandoff{}, RCF::rejectHandoff{}}));
}

// What the server says, what was heard and the handoff's texts are shown as written.
TEST_F(RealtimePanelTest, OutsideTextsAreShownAsWritten) {
    velto::testing::MarkupTexts markup;
    auto expectAsWritten = [&](const char* name, const std::string& text) {
        SCOPED_TRACE(name);
        auto* label = panel.findChild<QLabel*>(QString::fromLatin1(name));
        ASSERT_TRUE(label);
        velto::testing::expectShownAsWritten(*label, text, markup);
    };
    for (const auto& text : markup.all()) {
        RCF::State speaking;
        speaking.phase = Phase::speaking;
        speaking.assistantSubtitle = text;
        speaking.userPartialSubtitle = text;
        speaking.failureMessage = text;
        store.set(speaking);
        for (const char* name : {"statusLine", "partialSubtitle", "failureMessage"})
            ASSERT_NO_FATAL_FAILURE(expectAsWritten(name, text));
        speaking.pendingHandoff = PendingRealtimeHandoff{text, text, "Mail", "reply"};
        store.set(speaking);
        for (const char* name : {"handoffTitle", "handoffPrompt"})
            ASSERT_NO_FATAL_FAILURE(expectAsWritten(name, text));
    }
}

// A server error ends the session: the panel says so, and nothing reads as listening or live.
TEST_F(RealtimePanelTest, AfterAnErrorNothingReadsAsListeningOrLive) {
    for (const char* left : {"Listening...", "Connecting to Velto realtime mode..."}) {
        SCOPED_TRACE(left);
        RCF::State failed;
        failed.phase = Phase::error;
        failed.assistantSubtitle = left;
        failed.failureMessage = "The realtime server closed the session.";
        store.set(failed);
        EXPECT_EQ(panel.findChild<QLabel*>(QStringLiteral("statusLine"))->text(),
                  QStringLiteral("Realtime mode hit an error."));
        EXPECT_EQ(panel.findChild<QLabel*>(QStringLiteral("phaseLabel"))->text(),
                  QStringLiteral("Error"));
        EXPECT_TRUE(visible("failureMessage"));
        EXPECT_TRUE(visible("endSessionButton"));
        EXPECT_FALSE(visible("interruptButton"));
        for (auto* label : panel.findChildren<QLabel*>())
            if (label->isVisibleTo(&panel)) {
                EXPECT_NE(label->text(), QStringLiteral("Live"));
                EXPECT_NE(label->text(), QString::fromLatin1(left));
            }
    }
    if (const char* dir = std::getenv("VELTO_SCREENSHOTS")) {
        panel.show(std::nullopt);
        panel.contentView()->grab().save(
            QStringLiteral("%1/realtime-error.png").arg(QString::fromLocal8Bit(dir)));
    }
}

// Only an on-device model hears "go ahead"; without one the hint names the button alone.
// The state keeps the last levels heard: once the session has failed or ended the meter must
// not stand at them, but draw as it does with nothing heard.
TEST_F(RealtimePanelTest, AfterAnErrorOrTheEndTheMeterShowsNoLevel) {
    auto* meter = panel.findChild<QWidget*>(QStringLiteral("levelMeter"));
    ASSERT_TRUE(meter);
    auto drawn = [&](Phase phase, double level) {
        RCF::State s;
        s.phase = phase;
        s.audioLevels.assign(50, level);
        store.set(s);
        return meter->grab().toImage();
    };
    const QImage silent = drawn(Phase::idle, 0);
    ASSERT_NE(drawn(Phase::listening, 1), drawn(Phase::listening, 0)) << "the meter draws no level";
    for (const auto phase : {Phase::error, Phase::idle}) {
        SCOPED_TRACE(RealtimePanelModel::phaseLabel(phase));
        EXPECT_EQ(drawn(phase, 1), silent);
    }
}

TEST_F(RealtimePanelTest, TheHandoffHintOffersTheVoiceOnlyWhereItIsHeard) {
    struct Case {
        bool voice;
        const char* hint;
    };
    const Case cases[] = {
        {true, "Say \"go ahead\" or click Insert to hand this off."},
        {false, "Click Insert to hand this off."},
    };
    RCF::State review;
    review.phase = Phase::handoffPending;
    review.pendingHandoff = PendingRealtimeHandoff{"Reply", "Thanks, see you at 3.", "Mail", "reply"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hint);
        RealtimeStore own;
        FloatingRealtimeWindow window(own.scoped(), screens, main, [&] { return c.voice; });
        own.set(review);
        auto* hint = window.findChild<QLabel*>(QStringLiteral("handoffHint"));
        ASSERT_TRUE(hint);
        EXPECT_TRUE(hint->isVisibleTo(&window));
        EXPECT_EQ(hint->text(), QString::fromLatin1(c.hint));
    }
    // A panel told nothing of a model promises no voice.
    store.set(review);
    EXPECT_EQ(panel.findChild<QLabel*>(QStringLiteral("handoffHint"))->text(),
              QStringLiteral("Click Insert to hand this off."));
}

// A long reply, a long turn, a long failure or a long hand-off: each text keeps to the panel's
// fixed card, starts with its first words and leaves the meter and the buttons their places; a
// screen reader still reads it whole.
TEST_F(RealtimePanelTest, LongTextsKeepToTheCardAndLeaveTheOthersTheirPlaces) {
    std::string sentences;
    for (int i = 0; i < 30; ++i)
        sentences += "Sentence " + std::to_string(i) + " of a reply that goes on and on. ";
    const std::string word(120, 'w');  // one word wider than the card
    RCF::State speaking;
    speaking.phase = Phase::speaking;
    speaking.assistantSubtitle = sentences;
    RCF::State heard = speaking;
    heard.phase = Phase::listening;
    heard.userPartialSubtitle = sentences;
    RCF::State failed;
    failed.phase = Phase::error;
    failed.failureMessage = sentences;
    RCF::State review = speaking;
    review.phase = Phase::handoffPending;
    review.pendingHandoff = PendingRealtimeHandoff{sentences, sentences, "Mail", "reply"};
    RCF::State oneWord = speaking;
    oneWord.assistantSubtitle = word;
    struct Case {
        const char* name;
        RCF::State state;
        std::vector<const char*> texts;  // the labels that carry `sentences`
    };
    const Case cases[] = {
        {"reply", speaking, {"statusLine"}},
        {"turn", heard, {"statusLine", "partialSubtitle"}},
        {"failure", failed, {"failureMessage"}},
        {"handoff", review, {"handoffTitle", "handoffPrompt"}},
        {"one word", oneWord, {}},
    };
    auto* content = panel.contentView();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store.set(c.state);
        content->layout()->activate();
        for (auto* section : {"conversation", "handoff"})
            content->findChild<QWidget*>(QString::fromLatin1(section))->layout()->activate();
        const QRect card = content->rect().marginsRemoved(QMargins(12, 12, 12, 12));
        std::vector<std::pair<QString, QRect>> shown;
        for (auto* w : content->findChildren<QWidget*>()) {
            if (!w->isVisibleTo(content) || !w->findChildren<QWidget*>().empty()) continue;
            const QRect at(w->mapTo(content, QPoint(0, 0)), w->size());
            EXPECT_TRUE(card.contains(at)) << w->objectName().toStdString() << " at " << at.y()
                                           << "+" << at.height();
            if (auto* label = qobject_cast<QLabel*>(w); label && label->wordWrap())
                EXPECT_LE(label->heightForWidth(label->width()), label->height())
                    << label->objectName().toStdString() << " is cut";
            for (const auto& [name, other] : shown)
                EXPECT_FALSE(at.intersects(other))
                    << w->objectName().toStdString() << " overlaps " << name.toStdString();
            shown.emplace_back(w->objectName(), at);
        }
        for (const char* name : c.texts) {
            auto* label = content->findChild<QLabel*>(QString::fromLatin1(name));
            ASSERT_TRUE(label) << name;
            EXPECT_TRUE(label->text().startsWith(QStringLiteral("Sentence 0 of"))) << name;
            EXPECT_TRUE(label->text().endsWith(QChar(0x2026))) << name;
            EXPECT_EQ(velto::testing::shownText(*label).toStdString(), sentences) << name;
        }
    }
}

// Below the meter, a long turn keeps two lines and a long failure three, whatever the font's
// leading: counted by line spacing alone, each lost its last line while the room stood empty.
TEST_F(RealtimePanelTest, TheTurnAndTheFailureKeepTheirLines) {
    std::string sentences;
    for (int i = 0; i < 30; ++i) sentences += "Sentence " + std::to_string(i) + " of a reply. ";
    RCF::State heard;
    heard.phase = Phase::listening;
    heard.userPartialSubtitle = sentences;
    RCF::State failed;
    failed.phase = Phase::error;
    failed.failureMessage = sentences;
    const struct {
        const char* label;
        RCF::State state;
        qsizetype lines;
    } cases[] = {{"partialSubtitle", heard, 2}, {"failureMessage", failed, 3}};
    auto* content = panel.contentView();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        store.set(c.state);
        content->layout()->activate();
        content->findChild<QWidget*>(QStringLiteral("conversation"))->layout()->activate();
        auto* label = content->findChild<QLabel*>(QString::fromLatin1(c.label));
        ASSERT_TRUE(label);
        EXPECT_EQ(label->text().count(QLatin1Char('\n')) + 1, c.lines) << label->text().toStdString();
        EXPECT_LE(label->heightForWidth(label->width()), label->height());
    }
}

// A server's text of a megabyte (the most a frame carries): a reply in words, one word, a run of
// combining marks, blank lines. The panel lays out only the part it shows and hands its labels
// no more than that; a screen reader still reads the text whole. (How long the fit takes is not
// timed here: laid out whole, each change took 1 to 3 seconds.) Before, every
// change of such a text laid it out whole, a second or more on the main thread, and a word or a
// run of marks longer than the card was handed to the label whole, for it to lay out again.
TEST_F(RealtimePanelTest, AMegabyteOfTextIsFittedAtOnceAndOnlyInPart) {
    constexpr std::size_t size = 1 << 20;
    std::string words, marks;
    while (words.size() < size) words += "word" + std::to_string(words.size() % 97) + " ";
    while (marks.size() < size) marks += "a\xcc\x81";  // a, combining acute accent
    const std::pair<const char*, std::string> texts[] = {
        {"words", words},
        {"one word", std::string(size, 'w')},
        {"marks", marks},
        {"blank lines", "Hello" + std::string(size, '\n') + "world"},
    };
    auto* status = panel.findChild<QLabel*>(QStringLiteral("statusLine"));
    auto* partial = panel.findChild<QLabel*>(QStringLiteral("partialSubtitle"));
    ASSERT_TRUE(status && partial);
    for (const auto& [name, text] : texts) {
        SCOPED_TRACE(name);
        RCF::State heard;
        heard.phase = Phase::listening;
        heard.assistantSubtitle = text;
        heard.userPartialSubtitle = text;
        store.set(heard);
        for (auto* label : {status, partial}) {
            EXPECT_LE(label->text().size(), 8200) << label->objectName().toStdString();
            EXPECT_TRUE(label->text().endsWith(QChar(0x2026))) << label->objectName().toStdString();
            EXPECT_EQ(velto::testing::shownText(*label).size(),
                      QString::fromStdString(text).size());
        }
        RCF::State quiet;
        quiet.phase = Phase::ready;
        store.set(quiet);
    }
}

// The "Beta" badge sits on a capsule of the primary colour at 8%: a tint shows inside its
// padding, beside the text, and the card's own background just outside it.
TEST_F(RealtimePanelTest, TheBetaBadgeIsDrawnOnATintedCapsule) {
    auto* badge = panel.findChild<QLabel*>(QStringLiteral("betaBadge"));
    ASSERT_TRUE(badge);
    EXPECT_EQ(badge->text(), QStringLiteral("Beta"));
    panel.show(std::nullopt);
    auto* view = panel.contentView();
    const QImage image = view->grab().toImage();
    const QRect box(badge->mapTo(view, QPoint(0, 0)), badge->size());
    const QColor inside = image.pixelColor(box.left() + 3, box.center().y());
    const QColor outside = image.pixelColor(box.left() - 3, box.center().y());
    const int difference = std::abs(inside.red() - outside.red()) +
                           std::abs(inside.green() - outside.green()) +
                           std::abs(inside.blue() - outside.blue());
    EXPECT_GE(difference, 12) << "inside " << inside.name().toStdString() << ", outside "
                              << outside.name().toStdString();
    // A capsule: its ends are rounded, so the box's corner shows the card.
    EXPECT_EQ(image.pixelColor(box.topLeft()), image.pixelColor(box.left() - 3, box.top()));
}

// The panel is made once, at launch: an appearance chosen later must reach its texts as well as
// its backdrop, or dark text stands on the dark card (and light on the light one).
TEST_F(RealtimePanelTest, ItsTextsFollowAnAppearanceChosenAfterItWasMade) {
    RCF::State s;
    s.phase = Phase::listening;
    store.set(s);
    auto* view = panel.contentView();
    auto* status = panel.findChild<QLabel*>(QStringLiteral("statusLine"));
    ASSERT_TRUE(status);
    const auto before = AppearanceResolver::mode();
    for (const auto mode : {AppearanceResolver::Mode::dark, AppearanceResolver::Mode::light,
                            AppearanceResolver::Mode::dark}) {
        AppearanceResolver::setMode(mode);
        view->grab();  // the paint that notices the change
        const QImage image = view->grab().toImage();
        const QRect box(status->mapTo(view, QPoint(0, 0)), status->size());
        int lightest = 0, darkest = 255;
        for (int y = box.top(); y <= box.bottom(); ++y)
            for (int x = box.left(); x <= box.right(); ++x) {
                const int l = image.pixelColor(x, y).lightness();
                lightest = std::max(lightest, l);
                darkest = std::min(darkest, l);
            }
        if (mode == AppearanceResolver::Mode::dark)
            EXPECT_GT(lightest, 160) << "no light text on the dark card";
        else
            EXPECT_LT(darkest, 90) << "no dark text on the light card";
    }
    AppearanceResolver::setMode(before);
}

TEST_F(RealtimePanelTest, ShowPlacesItAboveTheDock) {
    panel.show(std::nullopt);
    EXPECT_TRUE(panel.isOnScreen());
    EXPECT_EQ(panel.frame(), (HudRect{550, 113, 340, 220}));
    // The window holds a margin for the shadow (radius 18, 10 down); the card is the frame.
    const int m = panel.shadowMargin();
    EXPECT_EQ(m, 28);
    EXPECT_EQ(panel.pos() + panel.contentView()->pos(), QPoint(550, 900 - 113 - 220));
    EXPECT_EQ(panel.contentView()->size(), QSize(340, 220));
}

// The card lies inside the visible frame of the display it shows on, from a small display to a
// large one (frames y-up, the primary 900 high; the card's top-left y-down).
TEST_F(RealtimePanelTest, ShowKeepsTheCardInsideTheVisibleFrame) {
    const struct {
        const char* name;
        HudRect frame;
        HudRect visible;
        QPoint card;
    } cases[] = {
        {"800x600 under a panel", {0, 300, 800, 600}, {0, 300, 800, 572}, {230, 900 - 300 - 308}},
        {"2560x1440 beside", {1440, 0, 2560, 1440}, {1440, 0, 2560, 1440},
         {1440 + 1280 - 170, 900 - 308}},
        // Shorter than 88 points and the card: up against the top of the visible frame.
        {"a short strip", {0, 0, 1440, 900}, {0, 25, 1440, 250}, {550, 900 - 275}},
        // Narrower than the card: its left edge on the frame's.
        {"narrower than the card", {0, 0, 320, 900}, {0, 0, 320, 900}, {0, 900 - 308}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ScreenDescriptor screen{"DP-2", c.frame, c.visible};
        screens->setScreens({screen});
        panel.show(screen);
        EXPECT_EQ(panel.pos() + panel.contentView()->pos(), c.card);
        EXPECT_EQ(panel.contentView()->size(), QSize(340, 220));
        panel.hide(false);
    }
}

TEST_F(RealtimePanelTest, WithoutAnyScreenShowKeepsItsPlace) {
    screens->setScreens({});
    panel.show(std::nullopt);
    EXPECT_TRUE(panel.isOnScreen());
    // The first time at the origin: its card's top-left corner, inside the shadow's margin.
    EXPECT_EQ(panel.pos() + panel.contentView()->pos(), QPoint(0, 0));
}

TEST_F(RealtimePanelTest, TheAlphaFadesInAndOutOverTheClock) {
    struct Step {
        double at;  // seconds since the call
        double low, high;
        bool onScreen;
    };
    struct Case {
        const char* name;
        bool show;
        std::vector<Step> steps;
    };
    // The default pacing is front-loaded: past half way at half time.
    const Case cases[] = {
        {"show", true, {{0, 0, 0, true}, {0.09, 0.5, 0.99, true}, {0.18, 1, 1, true}}},
        {"hide", false, {{0, 1, 1, true}, {0.09, 0.01, 0.5, true}, {0.18, 0, 0, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.show) {
            panel.show(std::nullopt);
        } else {
            panel.show(std::nullopt);
            advance(1);
            panel.hide(true);
        }
        double elapsed = 0;
        for (const auto& step : c.steps) {
            SCOPED_TRACE(step.at);
            advance(step.at - elapsed);
            elapsed = step.at;
            EXPECT_GE(panel.alphaValue(), step.low);
            EXPECT_LE(panel.alphaValue(), step.high);
            EXPECT_EQ(panel.isOnScreen(), step.onScreen);
        }
        panel.hide(false);
    }
}

TEST_F(RealtimePanelTest, AShowDuringTheFadeOutKeepsThePanelAndFadesInFromZero) {
    panel.show(std::nullopt);
    advance(1);
    panel.hide(true);
    advance(0.1);
    const double fading = panel.alphaValue();
    EXPECT_GT(fading, 0);
    EXPECT_LT(fading, 1);
    panel.show(std::nullopt);
    EXPECT_EQ(panel.alphaValue(), 0);
    advance(0.09);
    EXPECT_GT(panel.alphaValue(), 0);
    advance(0.5);
    EXPECT_TRUE(panel.isOnScreen());
    EXPECT_EQ(panel.alphaValue(), 1);

    panel.hide(true);
    advance(0.18);
    EXPECT_FALSE(panel.isOnScreen());
}

TEST_F(RealtimePanelTest, APlainHideLeavesAlphaZero) {
    panel.show(std::nullopt);
    panel.hide(false);
    EXPECT_FALSE(panel.isOnScreen());
    EXPECT_EQ(panel.alphaValue(), 0);
}

// The live client's panel: on the display under the pointer, and a show through the client
// during an animated hide keeps it on screen.
class RealtimeWindowClientTest : public ::testing::Test, WithQtApplication {
protected:
    std::shared_ptr<rt::TestClock> clock = std::make_shared<rt::TestClock>();
    rt::ManualMainExecutor main{clock};
    // The primary display, and a second one to its right.
    std::shared_ptr<FixedScreenEnvironment> screens = std::make_shared<FixedScreenEnvironment>(
        std::vector<ScreenDescriptor>{{"DP-1", {0, 0, 1440, 900}, {0, 25, 1440, 875}},
                                      {"DP-2", {1440, 0, 1920, 1080}, {1440, 0, 1920, 1080}}},
        HudPoint{10, 10}, 900);
    RealtimeStore store;
    std::shared_ptr<RealtimeWindowClientActor> actor =
        std::make_shared<RealtimeWindowClientActor>(store.scoped(), screens, main);
    RealtimeWindowClient client = makeRealtimeWindowClient(actor, main);
    FloatingRealtimeWindow& panel() { return actor->window(); }
};

TEST_F(RealtimeWindowClientTest, ShowPlacesThePanelOnTheDisplayUnderThePointer) {
    struct Case {
        const char* name;
        HudPoint cursor;
        HudRect frame;
    };
    const Case cases[] = {
        {"on the second display", {2000, 500}, {1440 + 790, 88, 340, 220}},
        {"on the primary display", {10, 10}, {550, 113, 340, 220}},
        // The right edge belongs to the next display, the top edge to none: the main display.
        {"on the primary display's right edge", {1440, 10}, {1440 + 790, 88, 340, 220}},
        {"on the primary display's top edge", {10, 900}, {550, 113, 340, 220}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        screens->setCursor(c.cursor);
        client.show();
        EXPECT_TRUE(panel().isOnScreen());
        EXPECT_EQ(panel().frame(), c.frame);
        client.hide(false);
        EXPECT_FALSE(panel().isOnScreen());
    }
}

TEST_F(RealtimeWindowClientTest, AShowDuringAnAnimatedHideKeepsThePanelOnScreen) {
    client.show();
    clock->advance(rt::seconds(1));
    client.hide(true);
    clock->advance(rt::seconds(0.1));
    client.show();
    clock->advance(rt::seconds(1));
    EXPECT_TRUE(panel().isOnScreen());
    EXPECT_EQ(panel().alphaValue(), 1);
    // Without the show the fade-out orders it out.
    client.hide(true);
    clock->advance(rt::seconds(1));
    EXPECT_FALSE(panel().isOnScreen());
}

}  // namespace
}  // namespace velto
