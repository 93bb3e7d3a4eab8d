#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <algorithm>

#include "Velto/DesignSystem/MotionEffect.h"
#include "Velto/Windows/History/HistoryList.h"
#include "tests/Velto/Windows/History/HistoryWindowHarness.h"

using namespace velto;
using namespace std::chrono_literals;
using velto::testing::atRest;
using velto::testing::entry;

namespace {

struct Entrances : velto::testing::HistoryWindowHarness {
    static MotionFrame motionOf(QWidget* w) {
        auto* effect = w ? dynamic_cast<MotionEffect*>(w->graphicsEffect()) : nullptr;
        EXPECT_TRUE(effect);
        return effect ? effect->current() : MotionFrame{};
    }
    MotionFrame motionOf(const char* name) const { return motionOf(view->part(name)); }
};

}  // namespace

// Rows fade in and rise 20 points the first time they are drawn, 0.02 s apart; drawn again
// they stay in place; rows scrolled into view later start their own group from its top.
TEST_F(Entrances, RowsEnterStaggeredOnceEach) {
    auto items = velto::testing::entries(40);
    show(items);
    draw();
    ASSERT_TRUE(view->rowEntrance(items[0].id));
    EXPECT_EQ(view->rowEntrance(items[0].id)->opacity, 0);
    EXPECT_EQ(view->rowEntrance(items[0].id)->offsetY, 20);
    ASSERT_TRUE(view->rowEntrance(items[1].id));
    EXPECT_FALSE(view->rowEntrance(items[39].id));  // never drawn
    clock->advance(30ms);
    EXPECT_GT(view->rowEntrance(items[0].id)->opacity, 0);
    EXPECT_LT(view->rowEntrance(items[0].id)->offsetY, 20);
    EXPECT_EQ(view->rowEntrance(items[1].id)->opacity, 0);  // starts at 0.04 s
    clock->advance(50ms);
    EXPECT_GT(view->rowEntrance(items[1].id)->opacity, 0);
    clock->advance(2s);
    EXPECT_TRUE(atRest(*view->rowEntrance(items[0].id)));
    EXPECT_TRUE(atRest(*view->rowEntrance(items[1].id)));

    items[0].text = "row 0, edited";
    show(items);
    draw();
    EXPECT_TRUE(atRest(*view->rowEntrance(items[0].id)));

    std::vector<std::size_t> drawnBefore;
    for (std::size_t i = 0; i < items.size(); ++i)
        if (view->rowEntrance(items[i].id)) drawnBefore.push_back(i);
    view->list().scrollToBottom();
    draw();
    std::vector<std::size_t> drawnNow;
    for (std::size_t i = 0; i < items.size(); ++i)
        if (view->rowEntrance(items[i].id) &&
            std::find(drawnBefore.begin(), drawnBefore.end(), i) == drawnBefore.end())
            drawnNow.push_back(i);
    ASSERT_GE(drawnNow.size(), 2u);
    EXPECT_EQ(drawnNow.back(), 39u);
    // The topmost new row starts after 0.02 s, the next 0.02 s later: neither its place in the
    // whole list (0.02 s for each row above it) nor the rows drawn before hold it back.
    clock->advance(30ms);
    EXPECT_GT(view->rowEntrance(items[drawnNow[0]].id)->opacity, 0);
    EXPECT_EQ(view->rowEntrance(items[drawnNow[1]].id)->opacity, 0);
    clock->advance(2s);
    EXPECT_TRUE(atRest(*view->rowEntrance(items[39].id)));
}

// Scrolling through a long history keeps a bounded set of entrances: the row on screen
// throughout and the rows drawn lately stay at rest, the rows drawn long ago are forgotten and
// enter again when drawn.
TEST(RowEntrances, RemembersOnlyTheRowsDrawnLately) {
    using history_view::RowEntrances;
    rt::TestClock clock;
    RowEntrances entrances;
    const auto pinned = rt::Uuid::random();
    std::vector<rt::Uuid> rows(20'000);
    for (auto& id : rows) id = rt::Uuid::random();
    std::size_t most = 0;
    constexpr std::size_t page = 8;
    for (std::size_t first = 0; first < rows.size(); first += page) {
        // One repaint while scrolling: the pinned row and the page scrolled into view.
        entrances.frame(pinned, clock.now());
        for (std::size_t i = first; i < first + page; ++i) entrances.frame(rows[i], clock.now());
        most = std::max(most, entrances.kept());
        clock.advance(16ms);
    }
    EXPECT_LE(most, 2 * RowEntrances::remembered);
    clock.advance(2s);
    EXPECT_TRUE(atRest(entrances.frame(pinned, clock.now())));
    // Beside the pinned row, the last `remembered` - 1 rows drawn are among the last remembered.
    for (std::size_t i = rows.size() - RowEntrances::remembered + 1; i < rows.size(); ++i) {
        const auto f = entrances.peek(rows[i], clock.now());
        ASSERT_TRUE(f) << i;
        EXPECT_TRUE(atRest(*f)) << i;
    }
    EXPECT_FALSE(entrances.peek(rows[0], clock.now()));
    const auto again = entrances.frame(rows[0], clock.now());
    EXPECT_EQ(again.opacity, 0);
    EXPECT_EQ(again.offsetY, 20);
}

// Badge, title, message and button fade in, grow from 90 % and rise 10 points, 0.1 s apart;
// each showing of the empty state plays them again.
TEST_F(Entrances, EmptyStateElementsEnterOneAfterAnother) {
    const char* elements[] = {"emptyBadge", "emptyTitle", "emptyMessage", "startRecording"};
    for (int showing = 0; showing < 2; ++showing) {
        SCOPED_TRACE(showing);
        show({});
        for (auto* name : elements) {
            const auto f = motionOf(name);
            EXPECT_EQ(f.opacity, 0) << name;
            EXPECT_DOUBLE_EQ(f.scale, 0.9) << name;
            EXPECT_EQ(f.offsetY, 10) << name;
        }
        clock->advance(10ms);
        for (int i = 0; i < 4; ++i) {
            clock->advance(100ms);  // 0.11 s, 0.21 s, ...: element i has started, the next not
            EXPECT_GT(motionOf(elements[i]).opacity, 0) << elements[i];
            if (i < 3) EXPECT_EQ(motionOf(elements[i + 1]).opacity, 0) << elements[i + 1];
        }
        clock->advance(2s);
        for (auto* name : elements) EXPECT_TRUE(atRest(motionOf(name))) << name;
        show({entry("between")});
    }
}

// The statistics rows enter after their own delays, 0.02 s apart.
TEST_F(Entrances, StatisticRowsEnterInTurn) {
    stats = history_view::statisticsOf(3, 725, 80, 1);
    view->showStatistics();
    ASSERT_TRUE(view->statisticsSheet());
    const auto rows = view->statisticsSheet()->findChildren<QWidget*>("statRow");
    ASSERT_EQ(rows.size(), 6);
    for (auto* row : rows) EXPECT_EQ(motionOf(row).opacity, 0);
    clock->advance(30ms);
    EXPECT_GT(motionOf(rows[0]).opacity, 0);   // 0.02 s
    EXPECT_EQ(motionOf(rows[1]).opacity, 0);   // 0.04 s
    EXPECT_EQ(motionOf(rows[5]).opacity, 0);   // 0.12 s
    clock->advance(100ms);
    EXPECT_GT(motionOf(rows[5]).opacity, 0);
    clock->advance(2s);
    for (auto* row : rows) EXPECT_TRUE(atRest(motionOf(row)));
    view->statisticsSheet()->close();
}
