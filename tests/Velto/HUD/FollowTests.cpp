/*
 * Checks how the HUD follows the focused window from display to display. A window's raw rectangle
 * is first normalized to the displays' coordinates, the resolver then names the display it belongs
 * to, and the decider says whether that differs from the last known one. These parts are tested as
 * plain calls with tables of rectangles. The coordinator joins resolving, deciding and moving
 * behind a debounce; its tests feed it rectangles, advance a test clock by hand and read the
 * recorded moves and log lines.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "Velto/HUD/FloatingHUDFollowCoordinator.h"
#include "Velto/HUD/FocusedWindowBoundsNormalizer.h"
#include "Velto/HUD/FocusedWindowScreenResolver.h"
#include "runtime/Logger.h"

namespace velto {
namespace {

using Mode = FocusedWindowBoundsNormalizationMode;

// Both rectangles of the descriptor get the same frame, so these tests do not depend on which of
// the two is read.
ScreenDescriptor screen(std::string id, HudRect frame) {
    return {std::move(id), frame, frame};
}

// Two displays side by side, A on the left.
const std::vector<ScreenDescriptor> sideBySide{screen("A", {0, 0, 1000, 800}),
                                               screen("B", {1000, 0, 1000, 800})};

TEST(FocusedWindowScreenResolver, ChoosesByCoverageThenPointer) {
    struct Case {
        const char* name;
        HudRect window;
        std::optional<HudPoint> cursor;
        std::optional<std::string> expected;
    };
    // The pointer counts only when the best display covers less than 0.55 of the window. At x =
    // 948 a window 100 wide has 52 points on A, so a pointer on B wins; at 945 it has 55, which is
    // enough for A. If the pointer is on neither display, the larger overlap decides, and equal
    // halves go to the smaller id. A shared edge has no area and counts as no overlap, even with
    // the pointer on a display.
    const Case cases[] = {
        {"inside one display", {100, 100, 200, 100}, HudPoint{1500, 400}, "A"},
        {"60% on A, pointer on B", {760, 100, 400, 100}, HudPoint{1500, 400}, "A"},
        {"52% on A, pointer on B", {948, 100, 100, 100}, HudPoint{1500, 10}, "B"},
        {"52% on A, pointer on neither", {948, 100, 100, 100}, HudPoint{-50, -50}, "A"},
        {"equal halves, pointer on B", {900, 100, 200, 100}, HudPoint{1500, 10}, "B"},
        {"equal halves, pointer nowhere", {900, 100, 200, 100}, HudPoint{-50, -50}, "A"},
        {"equal halves, no pointer", {900, 100, 200, 100}, std::nullopt, "A"},
        {"coverage exactly 0.55 ignores the pointer",
         {945, 100, 100, 100},
         HudPoint{1500, 10},
         "A"},
        {"only an edge shared", {1000, 800, 100, 100}, HudPoint{10, 10}, std::nullopt},
        {"outside every display", {3000, 3000, 10, 10}, HudPoint{10, 10}, std::nullopt},
    };
    FocusedWindowScreenResolver resolver;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = resolver.resolveScreen(sideBySide, c.cursor, c.window);
        // Only the ids are compared, and a missing display becomes an empty optional, so one check
        // serves both kinds of row.
        EXPECT_EQ(got ? std::optional(got->id) : std::nullopt, c.expected);
    }
}

TEST(FocusedWindowScreenResolver, EqualOverlapsSortByIdAsText) {
    // "10" sorts before "9" as text; a numeric order would pick the other display.
    std::vector<ScreenDescriptor> screens{screen("9", {0, 0, 100, 100}),
                                          screen("10", {100, 0, 100, 100})};
    // The window spans x from 50 to 150 and lies half on each display. "10" is second in the list,
    // so the order of the list cannot explain the answer either.
    auto got = FocusedWindowScreenResolver{}.resolveScreen(screens, std::nullopt, {50, 0, 100, 50});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->id, "10");
}

TEST(FocusedWindowScreenResolver, TinyWindowsUseTheOverlapItselfAsCoverage) {
    // A window of one square point spread over two displays: the coverage is the best overlap
    // (0.5), below the threshold, so the pointer decides.
    auto got = FocusedWindowScreenResolver{}.resolveScreen(sideBySide, HudPoint{1500, 10},
                                                           {999.5, 10, 1, 1});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->id, "B");
}

TEST(FocusedWindowScreenResolver, CentreFallback) {
    FocusedWindowScreenResolver resolver;
    // A rectangle without area overlaps nothing, but its centre (1400, 300) still lies on B.
    auto got = resolver.screenContainingCenter(sideBySide, {1400, 300, 0, 0});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->id, "B");
    EXPECT_FALSE(resolver.screenContainingCenter(sideBySide, {5000, 0, 10, 10}));
}

TEST(FloatingHUDFollowDecider, MovesWhenUnknownOrDifferent) {
    FloatingHUDFollowDecider d;
    // Without a known display any target is a move, so the first evaluation does not need a
    // starting value.
    EXPECT_TRUE(d.shouldMove(std::nullopt, "A"));
    EXPECT_TRUE(d.shouldMove("A", "B"));
    EXPECT_FALSE(d.shouldMove("A", "A"));
}

TEST(FocusedWindowBoundsNormalizer, Cases) {
    const std::vector<ScreenDescriptor> one{screen("P", {0, 0, 800, 600})};
    const std::vector<ScreenDescriptor> stacked{screen("P", {0, 0, 400, 300}),
                                                screen("U", {0, 300, 400, 300})};
    struct Case {
        const char* name;
        HudRect raw;
        std::vector<ScreenDescriptor> screens;
        std::optional<HudRect> main;
        std::optional<HudPoint> cursor;
        std::optional<Mode> preferred;
        FocusedWindowBoundsNormalizer::Result expected;
    };
    // A reading is the raw rectangle or one turned upside down within the main display or within
    // the union of all displays: new y = bottom edge - y - height. With y = -250 and height 50 the
    // main flip gives 300 + 250 - 50 = 500, on the upper display, while the union flip gives 600 +
    // 250 - 50 = 800, on none. A preferred mode is taken only if its reading can be made and lies
    // on a display. When raw and flipped readings are equally possible, the raw one is returned
    // without a mode.
    const Case cases[] = {
        {"no screens",
         {1, 2, 3, 4},
         {},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {{1, 2, 3, 4}, std::nullopt}},
        {"one display: two distinct readings under the pointer, raw without a mode",
         {100, 50, 200, 100},
         one,
         HudRect{0, 0, 800, 600},
         HudPoint{10, 10},
         std::nullopt,
         {{100, 50, 200, 100}, std::nullopt}},
        {"window on the upper display: only the main flip lies on a display",
         {50, -250, 100, 50},
         stacked,
         HudRect{0, 0, 400, 300},
         HudPoint{10, 10},
         std::nullopt,
         {{50, 500, 100, 50}, Mode::mainFlipped}},
        {"preferred mode on screen wins",
         {100, 50, 200, 100},
         one,
         HudRect{0, 0, 800, 600},
         HudPoint{10, 10},
         Mode::unionFlipped,
         {{100, 450, 200, 100}, Mode::unionFlipped}},
        {"preferred main flip without a main screen: the general rule",
         {100, 50, 200, 100},
         one,
         std::nullopt,
         std::nullopt,
         Mode::mainFlipped,
         {{100, 50, 200, 100}, std::nullopt}},
        {"preferred raw off screen: the general rule",
         {50, -250, 100, 50},
         stacked,
         HudRect{0, 0, 400, 300},
         std::nullopt,
         Mode::raw,
         {{50, 500, 100, 50}, Mode::mainFlipped}},
        {"nothing on screen",
         {5000, 5000, 10, 10},
         one,
         HudRect{0, 0, 800, 600},
         std::nullopt,
         std::nullopt,
         {{5000, 5000, 10, 10}, std::nullopt}},
        {"pointer picks the flipped reading's display",
         {10, 10, 100, 50},
         stacked,
         std::nullopt,
         HudPoint{50, 550},
         std::nullopt,
         {{10, 540, 100, 50}, Mode::unionFlipped}},
    };
    FocusedWindowBoundsNormalizer normalizer;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(normalizer.normalize(c.raw, c.screens, c.main, c.cursor, c.preferred),
                  c.expected);
    }
}

// A mover that records its calls and answers as told.
class RecordingMover : public FloatingHUDFollowMoving {
public:
    bool moveHUD(const std::string& id) override {
        // The call is recorded before the throw or the answer, so refused and failed moves are
        // counted as well.
        calls.push_back(id);
        if (throws) throw std::runtime_error("mover failed");
        return answer;
    }
    std::vector<std::string> calls;
    bool answer = true;
    bool throws = false;
};

class CoordinatorTest : public testing::Test {
protected:
    std::shared_ptr<rt::TestClock> clock = std::make_shared<rt::TestClock>();
    // The executor is built from the clock, so the clock has to be declared above it.
    rt::ManualMainExecutor main{clock};
    std::shared_ptr<RecordingMover> mover = std::make_shared<RecordingMover>();
    // A copy, so that a test can clear the list without touching the shared constant.
    std::vector<ScreenDescriptor> screens = sideBySide;
    std::optional<HudPoint> cursor = HudPoint{10, 10};
    std::vector<std::string> logged;
    // The sink writes into the list above through this; declared after it, the sink is destroyed
    // first and cannot write into a list that is gone.
    rt::ScopedLogSink sink{[this](const rt::Logger::Record& r) {
        // Other categories are dropped, so the tests can compare the whole list of lines exactly.
        if (r.category == "FloatingHUDFollow.Coordinator") logged.push_back(r.message);
    }};

    // The pointer lets a test destroy the coordinator while an evaluation is pending. The lambdas
    // read the fixture's members at each call, so a change to screens or cursor also reaches a
    // coordinator made earlier.
    std::unique_ptr<FloatingHUDFollowCoordinator> make(std::optional<std::string> last) {
        return std::make_unique<FloatingHUDFollowCoordinator>(
            main,
            FloatingHUDFollowDependencies{.screens = [this] { return screens; },
                                          .cursorLocation = [this] { return cursor; }},
            mover, std::move(last));
    }
    // Advancing the clock also runs the evaluations that have come due; the tests never wait in
    // real time.
    void advance(double s) { clock->advance(rt::seconds(s)); }
};

// Each rectangle lies wholly on one display, so the fixture's pointer, which is on A, has no say:
// a move to B comes from the window alone.
const HudRect onB{1200, 100, 300, 200};
const HudRect onA{100, 100, 300, 200};

TEST_F(CoordinatorTest, ABurstIsEvaluatedOnceItsLastRectangleHasBeenQuietForTheDebounce) {
    auto c = make("A");
    for (int i = 0; i < 6; ++i) {
        // The rectangles come 0.05 seconds apart, half the debounce of 0.1, so each one restarts
        // the wait before it can end.
        c->receive(i % 2 ? onA : onB);
        advance(0.05);
        EXPECT_TRUE(mover->calls.empty()) << "moved during the burst at step " << i;
    }
    c->receive(onB);
    // 0.099 seconds after the last rectangle is still too early; the next 0.001 completes the 0.1,
    // and the whole burst ends in a single move.
    advance(0.099);
    EXPECT_TRUE(mover->calls.empty());
    advance(0.001);
    EXPECT_EQ(mover->calls, std::vector<std::string>{"B"});
    EXPECT_EQ(c->lastKnownScreenId(), "B");
    EXPECT_EQ(logged, std::vector<std::string>{"moving HUD from A to B"});
}

TEST_F(CoordinatorTest, NothingAfterARectangleKeepsItsEvaluation) {
    auto c = make(std::nullopt);
    c->receive(onB);
    advance(0.05);
    // An empty value neither cancels the wait nor restarts it: the move is due 0.1 seconds after
    // the rectangle, at the second advance. A restarted wait would end only at 0.15, and the check
    // would find no move.
    c->receive(std::nullopt);
    advance(0.05);
    EXPECT_EQ(mover->calls, std::vector<std::string>{"B"});
    EXPECT_EQ(logged, std::vector<std::string>{"moving HUD from nil to B"});
}

TEST_F(CoordinatorTest, NoMoveToTheKnownScreenAndNoLogLine) {
    auto c = make("A");
    c->receive(onA);
    advance(0.2);
    EXPECT_TRUE(mover->calls.empty());
    EXPECT_TRUE(logged.empty());
}

TEST_F(CoordinatorTest, ARefusedMoveKeepsTheLastScreenSoTheNextRectangleTriesAgain) {
    auto c = make("A");
    // The last known display changes only when the mover accepts. If a refused move changed it to
    // B, the second rectangle would seem to need no move and the HUD would stay where it was.
    mover->answer = false;
    c->receive(onB);
    advance(0.1);
    EXPECT_EQ(c->lastKnownScreenId(), "A");
    mover->answer = true;
    c->receive(onB);
    advance(0.1);
    EXPECT_EQ(mover->calls, (std::vector<std::string>{"B", "B"}));
    EXPECT_EQ(c->lastKnownScreenId(), "B");
}

TEST_F(CoordinatorTest, AThrowingMoverEndsTheEvaluationQuietly) {
    auto c = make("A");
    mover->throws = true;
    c->receive(onB);
    advance(0.1);
    // The exception must not come out of the clock's advance, and a failed move counts like a
    // refused one: the display stays A.
    EXPECT_EQ(c->lastKnownScreenId(), "A");
}

TEST_F(CoordinatorTest, NoScreensOrAWindowOffEveryDisplayMovesNothing) {
    auto c = make("A");
    // The list stays empty until the first wait is over, so that evaluation finds no display at
    // all; the second has both displays but a window far outside them.
    screens.clear();
    c->receive(onB);
    advance(0.1);
    screens = sideBySide;
    c->receive(HudRect{9000, 9000, 10, 10});
    advance(0.1);
    EXPECT_TRUE(mover->calls.empty());
    EXPECT_TRUE(logged.empty());
}

TEST_F(CoordinatorTest, TheEndOfTheStreamAndDestructionDropThePendingEvaluation) {
    auto c = make("A");
    c->receive(onB);
    c->finish();
    EXPECT_FALSE(c->hasPendingEvaluation());
    // finish() is final: a rectangle received afterwards must not start a new wait, which the 0.2
    // seconds would let run out.
    c->receive(onB);
    advance(0.2);
    auto d = make("A");
    d->receive(onB);
    // The coordinator goes while its evaluation is still queued on the executor, which lives on.
    // The last advance passes the due time, when the queued work must neither move the HUD nor use
    // the destroyed object.
    d.reset();
    advance(0.2);
    EXPECT_TRUE(mover->calls.empty());
}

}  // namespace
}  // namespace velto
