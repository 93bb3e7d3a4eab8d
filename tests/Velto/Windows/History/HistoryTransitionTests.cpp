#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QPointer>
#include <functional>

#include "Velto/Windows/History/HistoryAnimations.h"
#include "Velto/Windows/History/HistoryControls.h"
#include "Velto/Windows/History/HistoryList.h"
#include "tests/Velto/Windows/History/HistoryWindowHarness.h"

using namespace velto;
using namespace velto::history_view;
using namespace std::chrono_literals;
using velto::testing::atRest;
using velto::testing::entries;
using velto::testing::entry;

namespace {

struct Transitions : velto::testing::HistoryWindowHarness {
    // Draws until the entrances of the rows on screen have ended.
    void settle() {
        draw();
        clock->advance(2s);
        draw();
    }
    QList<LeavingImage*> leaving(const char* name) const {
        return view->list().viewport()->findChildren<LeavingImage*>(name);
    }
    void render(std::vector<Item> items, std::optional<rt::Uuid> playing = std::nullopt) {
        auto s = velto::testing::withItems(std::move(items));
        s.playingItemId = playing;
        s.playbackState.isPlaying = playing.has_value();
        s.playbackState.duration = 12;
        view->render(s);
    }
    // Lets a leaving image that has ended go.
    static void deleteLater() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }
};

}  // namespace

// Each transition starts at its first look, passes between the two along the gentle spring and
// ends at its last, its scale about its own anchor.
TEST(HistoryTransition, RunsFromItsFirstToItsLastLook) {
    const rt::Instant t0{};
    struct Case {
        const char* name;
        Transition transition;
        MotionFrame from, to;
        Transition::Anchor anchor;
    } cases[] = {
        {"row insertion", Transition::rowInsertion(80, t0), {0, 1, -80}, {1, 1, 0}, Transition::Anchor::centre},
        {"row removal", Transition::rowRemoval(t0), {1, 1, 0}, {0, 0.95, 0}, Transition::Anchor::centre},
        {"player insertion", Transition::playerInsertion(t0), {0, 0.95, 0}, {1, 1, 0}, Transition::Anchor::top},
        {"player removal", Transition::playerRemoval(t0), {1, 1, 0}, {0, 0.95, 0}, Transition::Anchor::top},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.transition.anchor(), c.anchor);
        const auto first = c.transition.frame(t0);
        EXPECT_DOUBLE_EQ(first.opacity, c.from.opacity);
        EXPECT_DOUBLE_EQ(first.scale, c.from.scale);
        EXPECT_DOUBLE_EQ(first.offsetY, c.from.offsetY);
        EXPECT_FALSE(c.transition.isSettled(t0 + 100ms));
        const auto mid = c.transition.frame(t0 + 100ms);
        EXPECT_GT(mid.opacity, std::min(c.from.opacity, c.to.opacity));
        EXPECT_LT(mid.opacity, std::max(c.from.opacity, c.to.opacity));
        if (c.from.scale != c.to.scale) {
            EXPECT_GT(mid.scale, 0.95);
            EXPECT_LT(mid.scale, 1);
        }
        if (c.from.offsetY != c.to.offsetY) {
            EXPECT_GT(mid.offsetY, c.from.offsetY);
            EXPECT_LT(mid.offsetY, 0);
        }
        const auto end = c.transition.settlesAt();
        EXPECT_TRUE(c.transition.isSettled(end));
        EXPECT_NEAR(c.transition.frame(end).opacity, c.to.opacity, 1e-3);
        EXPECT_NEAR(c.transition.frame(end).scale, c.to.scale, 1e-3);
        EXPECT_NEAR(c.transition.frame(end).offsetY, c.to.offsetY, 0.1);
    }
}

// An entry new to the list moves in from its own height above its place, fading in; the rows
// that stay and a page appended at the end do not move.
TEST_F(Transitions, InsertedRowMovesInFromTheTop) {
    auto items = entries(3);
    render(items);
    settle();
    const auto added = entry("new");
    items.insert(items.begin(), added);
    render(items);
    draw();
    const auto first = view->rowInsertion(added.id);
    ASSERT_TRUE(first);
    const double height = view->list().visualRect(view->list().model()->index(0, 0)).height();
    EXPECT_GT(height, 0);
    EXPECT_EQ(first->opacity, 0);
    EXPECT_EQ(first->offsetY, -height);
    for (std::size_t i = 1; i < items.size(); ++i) EXPECT_FALSE(view->rowInsertion(items[i].id));
    clock->advance(100ms);
    const auto mid = view->rowInsertion(added.id);
    ASSERT_TRUE(mid);
    EXPECT_GT(mid->opacity, 0);
    EXPECT_LT(mid->opacity, 1);
    EXPECT_GT(mid->offsetY, -height);
    EXPECT_LT(mid->offsetY, 0);
    clock->advance(2s);
    EXPECT_FALSE(view->rowInsertion(added.id));

    auto page = items;
    for (const auto& more : entries(5)) page.push_back(more);
    render(page);
    draw();
    for (const auto& item : page) EXPECT_FALSE(view->rowInsertion(item.id));
    EXPECT_TRUE(leaving("leavingRow").isEmpty());
}

// A removed row is drawn from its last image where it was, shrinking about its centre and fading
// out, while the model already lists the rows that stay; once its removal has ended it is gone.
// A change that keeps the number of rows (a new order) moves nothing.
TEST_F(Transitions, RemovedRowLeavesOverTheList) {
    auto items = entries(4);
    render(items);
    settle();
    const QRect was = view->list().visualRect(view->list().model()->index(1, 0));
    render({items[0], items[2], items[3]});
    EXPECT_EQ(view->list().model()->rowCount(), 3);
    const auto shown = leaving("leavingRow");
    ASSERT_EQ(shown.size(), 1);
    QPointer<LeavingImage> row = shown[0];
    EXPECT_EQ(row->geometry(), was);
    EXPECT_TRUE(atRest(row->current()));
    clock->advance(100ms);
    const auto mid = row->current();
    EXPECT_GT(mid.opacity, 0);
    EXPECT_LT(mid.opacity, 1);
    EXPECT_GT(mid.scale, 0.95);
    EXPECT_LT(mid.scale, 1);
    EXPECT_EQ(mid.offsetY, 0);
    clock->advance(2s);
    draw();
    deleteLater();
    EXPECT_FALSE(row);
    for (const auto& item : items) EXPECT_FALSE(view->rowInsertion(item.id));

    render({items[3], items[2], items[0]});
    draw();
    EXPECT_TRUE(leaving("leavingRow").isEmpty());
    for (const auto& item : items) EXPECT_FALSE(view->rowInsertion(item.id));
}

// The player panel enters from 95 % about its top edge, fading in, each time it opens; it leaves
// the same way, drawn from its last image, whether closed or left by another entry playing.
TEST_F(Transitions, PlayerPanelEntersAndLeaves) {
    auto items = entries(2);
    for (auto& item : items) item.audioFilePath = "/x.wav";
    struct Case {
        const char* name;
        std::function<void(Transitions&)> close;
    } cases[] = {
        {"close button", [&](Transitions& t) { t.click(0, t.view->list().geometryOf(0).closePlayer); }},
        {"another entry plays", [&](Transitions& t) { t.render(items, items[1].id); }},
    };
    render(items);
    settle();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        click(0, view->list().geometryOf(0).actions[0]);  // play: opens the player
        render(items, items[0].id);
        draw();
        const auto first = view->playerEntrance(items[0].id);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->opacity, 0);
        EXPECT_DOUBLE_EQ(first->scale, 0.95);
        clock->advance(100ms);
        EXPECT_GT(view->playerEntrance(items[0].id)->opacity, 0);
        EXPECT_LT(view->playerEntrance(items[0].id)->scale, 1);
        clock->advance(2s);
        EXPECT_TRUE(atRest(*view->playerEntrance(items[0].id)));

        const auto panel = view->list().geometryOf(0).player.translated(view->list().cardRect(0).topLeft());
        c.close(*this);
        const auto shown = leaving("leavingPlayer");
        ASSERT_EQ(shown.size(), 1);
        QPointer<LeavingImage> player = shown[0];
        EXPECT_EQ(player->geometry(), panel.toAlignedRect());
        EXPECT_TRUE(atRest(player->current()));
        clock->advance(100ms);
        EXPECT_LT(player->current().opacity, 1);
        EXPECT_LT(player->current().scale, 1);
        draw();
        EXPECT_FALSE(view->playerEntrance(items[0].id));
        clock->advance(2s);
        draw();
        deleteLater();
        EXPECT_FALSE(player);
        render(items);  // nothing plays
        settle();
    }
}

namespace {
// The pixels a widget draws with any ink, on a transparent ground.
int inkOf(QWidget* w) {
    QImage image(w->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    w->render(&image, {}, {}, QWidget::DrawChildren);
    int ink = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) ink += qAlpha(image.pixel(x, y)) > 0;
    return ink;
}
}  // namespace

// The search field's clear button grows from almost nothing about its centre as it fades in
// when the query gets its first character, and goes back the same way when the query empties,
// along the spring; it takes no clicks while leaving and frees its room once gone.
TEST_F(Transitions, SearchClearButtonScalesAndFadesInAndOut) {
    auto* field = dynamic_cast<AnimatedSearchField*>(view->part("searchField"));
    ASSERT_TRUE(field);
    auto* clear = field->clearButton();
    EXPECT_FALSE(clear->isVisibleTo(field));
    const int fullInk = [&] {
        field->setQuery("x");
        clock->advance(2s);
        const int ink = inkOf(clear);
        field->setQuery("");
        clock->advance(2s);
        draw();
        return ink;
    }();
    ASSERT_GT(fullInk, 0);
    EXPECT_FALSE(clear->isVisibleTo(field));

    struct Step {
        rt::Duration after;  // since the change
        double scaleLow, scaleHigh, opacityLow, opacityHigh;
    };
    struct Case {
        const char* name;
        std::function<void()> change;
        std::vector<Step> steps;
    } cases[] = {
        {"enters on the first character",
         [&] { field->field()->setText("a"); Q_EMIT field->field()->textEdited("a"); },
         {{0ms, 0.00001, 0.00001, 0, 0}, {40ms, 0.1, 0.9, 0.1, 0.9}, {1s, 0.999, 1.001, 0.999, 1}}},
        {"leaves when cleared", [&] { clear->click(); },
         {{0ms, 0.999, 1.001, 0.999, 1}, {40ms, 0.1, 0.9, 0.1, 0.9}, {1s, 0.00001, 0.001, 0, 0.001}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = clock->now();
        c.change();
        EXPECT_TRUE(clear->isVisibleTo(field));
        for (const auto& s : c.steps) {
            SCOPED_TRACE(s.after.count());
            clock->advance(start + s.after - clock->now());
            const auto f = clear->current();
            EXPECT_GE(f.scale, s.scaleLow);
            EXPECT_LE(f.scale, s.scaleHigh);
            EXPECT_GE(f.opacity, s.opacityLow);
            EXPECT_LE(f.opacity, s.opacityHigh);
            if (s.after == 40ms) {
                const int ink = inkOf(clear);
                EXPECT_GT(ink, 0);
                EXPECT_LT(ink, fullInk);
            }
        }
    }
    // Gone after its leave: hidden once drawn, the query stays empty.
    EXPECT_TRUE(clear->testAttribute(Qt::WA_TransparentForMouseEvents));
    draw();
    EXPECT_FALSE(clear->isVisibleTo(field));
    EXPECT_TRUE(field->field()->text().isEmpty());
}

// A tag chip's hover (its colours, its 2 % growth and its remove button, which grows from almost
// nothing about its centre as it fades in) moves along the press spring when the pointer enters
// the chip and back when it leaves; the button keeps its room until it has gone.
TEST_F(Transitions, TagChipHoverAnimatesItsRemoveButton) {
    auto tagged = entry("tagged");
    tagged.tags = {"Work", "Home"};
    render({tagged});
    settle();
    auto& list = view->list();
    const QRect card = list.cardRect(0);
    const auto rest = list.geometryOf(0);
    ASSERT_EQ(rest.tagChips.size(), 2u);
    const QPoint onChip = card.topLeft() + rest.tagChips[0].center().toPoint();
    const QPoint offChips = card.topLeft() + QPoint(card.width() - 4, 4);
    // The chip's drawing, from the card's top-left corner to past the widened chip.
    const QRect chipArea = rest.tagChips[0].adjusted(-2, -2, 18, 2).toAlignedRect().translated(card.topLeft());
    const auto chipImage = [&] {
        draw();
        return list.viewport()->grab(chipArea).toImage();
    };
    // At rest with the pointer on the card (the row's own hover look) but off the chips.
    list.pointerMoved(offChips);
    clock->advance(1s);
    const QImage atRest = chipImage();
    EXPECT_FALSE(list.tagHover(tagged.id, 0));

    struct Step {
        rt::Duration after;  // since the pointer crossed the chip's edge
        double scaleLow, scaleHigh, opacityLow, opacityHigh;
    };
    struct Case {
        const char* name;
        QPoint to;
        std::vector<Step> steps;
    } cases[] = {
        {"enters with the pointer", onChip,
         {{0ms, 0.00001, 0.00001, 0, 0}, {30ms, 0.05, 0.95, 0.05, 0.95}, {1s, 0.999, 1.001, 0.999, 1}}},
        {"leaves with it", offChips,
         {{0ms, 0.999, 1.001, 0.999, 1}, {30ms, 0.05, 0.95, 0.05, 0.95}}},
    };
    QImage hovered;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = clock->now();
        list.pointerMoved(c.to);
        for (const auto& s : c.steps) {
            SCOPED_TRACE(s.after.count());
            clock->advance(start + s.after - clock->now());
            const auto f = list.tagHover(tagged.id, 0);
            ASSERT_TRUE(f);
            EXPECT_GE(f->scale, s.scaleLow);
            EXPECT_LE(f->scale, s.scaleHigh);
            EXPECT_GE(f->opacity, s.opacityLow);
            EXPECT_LE(f->opacity, s.opacityHigh);
            EXPECT_FALSE(list.tagHover(tagged.id, 1));
            if (s.after == 1s) hovered = chipImage();
            if (s.after == 30ms) {
                // Drawn between rest and hover, the leaving button still in its room.
                const auto painted = chipImage();
                EXPECT_NE(painted, atRest);
                if (!hovered.isNull()) EXPECT_NE(painted, hovered);
            }
        }
    }
    ASSERT_FALSE(hovered.isNull());
    EXPECT_NE(hovered, atRest);
    clock->advance(1s);
    EXPECT_FALSE(list.tagHover(tagged.id, 0));
    EXPECT_EQ(chipImage(), atRest);
}
