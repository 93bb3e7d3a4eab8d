#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QKeyEvent>
#include <QWheelEvent>
#include <QDialog>
#include <QFontMetricsF>
#include <QPainter>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QScrollBar>
#include <QApplication>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <numeric>
#include <sstream>
#include <unistd.h>

#include "Velto/DesignSystem/Appearance.h"
#include "Velto/DesignSystem/FocusRing.h"
#include "Velto/DesignSystem/ScrollBarStyle.h"
#include "Velto/DesignSystem/Theme.h"
#include "Velto/Windows/History/HistoryControls.h"
#include "Velto/Windows/History/HistoryDiagnostics.h"
#include "Velto/Windows/History/HistoryExport.h"
#include "Velto/Windows/History/HistoryRowContent.h"
#include "Velto/Windows/History/HistoryStatisticsQuery.h"
#include "VeltoCore/Support/CalendarEnvironment.h"
#include "runtime/Dependencies.h"
#include "tests/Velto/Features/History/HistorySeed.h"
#include "tests/Velto/Windows/History/HistoryWindowHarness.h"
#include "tests/support/MarkupTexts.h"
#include "tests/support/ProcessLocale.h"
#include "tests/support/Wav.h"

using namespace velto;
using namespace velto::history_view;
using Feature = HistoryFeature;
using core::NucleoIcon;
using velto::testing::entries;
using velto::testing::entry;
using velto::testing::noon;
using velto::testing::withItems;

namespace {

template <class A>
std::size_t count(const std::vector<Feature::Action>& sent) {
    return static_cast<std::size_t>(
        std::count_if(sent.begin(), sent.end(), [](const auto& a) { return std::holds_alternative<A>(a); }));
}

template <class A>
const A* last(const std::vector<Feature::Action>& sent) {
    for (auto it = sent.rbegin(); it != sent.rend(); ++it)
        if (auto* a = std::get_if<A>(&*it)) return a;
    return nullptr;
}

// One segment per text, each `step` seconds long from `start`, with `gap` seconds between two.
std::vector<core::TranscriptionSegment> timed(const std::vector<std::string>& texts, double step,
                                              double start = 0, double gap = 0) {
    std::vector<core::TranscriptionSegment> out;
    double t = start;
    for (const auto& text : texts) {
        out.push_back({rt::Uuid::random(), text, t, t + step, std::nullopt});
        t += step + gap;
    }
    return out;
}

std::vector<std::string> wordsOf(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// The statuses as letters: s spoken, C current, u unspoken.
std::string statuses(const std::vector<TimelineWord>& words) {
    std::string out;
    for (const auto& w : words)
        out += w.status == WordStatus::spoken ? 's' : w.status == WordStatus::current ? 'C' : 'u';
    return out;
}

const std::string spokenText =
    "so the plan for Tuesday is to walk through the budget first and then the schedule for "
    "the launch with everyone who joins the call";

struct HistoryWindow : velto::testing::HistoryWindowHarness {
    QString text(const char* name) const {
        auto* l = qobject_cast<QLabel*>(view->part(name));
        return l ? l->text() : QString();
    }
    bool visible(const char* name) const {
        auto* w = view->part(name);
        return w && w->isVisibleTo(view.get());
    }
};

}  // namespace

// ---- the view model ----

TEST(HistoryViewModel, EmptyStateVariants) {
    struct Case {
        std::string query;
        FilterOption option;
        EmptyState expected;
    };
    const Case cases[] = {
        {"", FilterOption::all,
         {NucleoIcon::waveformLines, "No History Yet", "Start recording to create transcription history", true}},
        {"", FilterOption::favorites, {NucleoIcon::star, "No Favorites", "Star items to mark them as favorites", false}},
        {"x", FilterOption::favorites, {NucleoIcon::star, "No Favorites", "Star items to mark them as favorites", false}},
        {"", FilterOption::today,
         {NucleoIcon::waveformLines, "No History Yet", "Start recording to create transcription history", false}},
        {"zebra", FilterOption::all, {NucleoIcon::searchContent, "No Results", "Try a different search term", false}},
        // Blanks count as a query.
        {"  ", FilterOption::all, {NucleoIcon::searchContent, "No Results", "Try a different search term", false}},
    };
    for (const auto& c : cases) EXPECT_EQ(emptyState(c.query, c.option), c.expected) << c.query;
}

TEST(HistoryViewModel, TimesAndDurations) {
    const std::pair<double, const char*> times[] = {
        {0, "0:00"}, {7.9, "0:07"}, {59.99, "0:59"}, {65, "1:05"}, {600, "10:00"}, {3600.4, "60:00"}, {3725, "62:05"}};
    for (auto [s, text] : times) EXPECT_EQ(formatTime(s), text) << s;
    const std::pair<double, const char*> durations[] = {{45, "45s"}, {60, "1m 0s"}, {125.9, "2m 5s"}, {3725, "62m 5s"}};
    for (auto [s, text] : durations) EXPECT_EQ(formatDuration(s), text) << s;
    const std::pair<double, const char*> totals[] = {{59, "0m"}, {61, "1m"}, {2520, "42m"}, {3725, "1h 2m"}};
    for (auto [s, text] : totals) EXPECT_EQ(HistoryStatistics{.totalDuration = s}.formattedTotalDuration(), text);
    // Not a number: a text of its own, never undefined behaviour.
    EXPECT_EQ(formatTime(std::nan("")), "--:--");
    EXPECT_EQ(formatDuration(INFINITY), "--");
}

TEST(HistoryViewModel, StatisticsRows) {
    EXPECT_FALSE(statisticsOf(0, 0, 0, 0));
    auto rows = statRows(*statisticsOf(1, 45, 10, 0));
    std::vector<std::string> values;
    for (auto& r : rows) values.push_back(r.value);
    EXPECT_EQ(values, (std::vector<std::string>{"1", "0m", "10", "0", "45s", "10"}));
    rows = statRows(*statisticsOf(2, 61, 3, 1));
    EXPECT_EQ(rows[1].value, "1m");
    EXPECT_EQ(rows[4].value, "30s");  // 30.5 s
    EXPECT_EQ(rows[5].value, "2");    // 1.5 rounds to even
    EXPECT_EQ(rows[0].label, "Total Transcriptions");
    EXPECT_TRUE(rows[3].yellow);
}

TEST(HistoryViewModel, SelectionBarAndPaging) {
    EXPECT_EQ(selectionBar(1, 0), (SelectionBar{"1 items", false, false}));
    EXPECT_EQ(selectionBar(12, 1), (SelectionBar{"1 selected", true, true}));
    EXPECT_TRUE(requestsNextPage(40, 50, true));
    EXPECT_FALSE(requestsNextPage(39, 50, true));
    EXPECT_FALSE(requestsNextPage(49, 50, false));
    for (std::size_t i = 0; i < 10; ++i) EXPECT_TRUE(requestsNextPage(i, 10, true));
}

TEST(HistoryViewModel, ChipsNarrowTheFeatureQuery) {
    using R = Feature::Filter::DateRange;
    Feature::Filter current;
    current.onlyWithAudio = true;
    EXPECT_EQ(featureFilter(FilterOption::today, current).dateRange, R::today);
    EXPECT_EQ(featureFilter(FilterOption::thisWeek, current).dateRange, R::thisWeek);
    EXPECT_EQ(featureFilter(FilterOption::thisMonth, current).dateRange, R::thisMonth);
    EXPECT_EQ(featureFilter(FilterOption::favorites, current).dateRange, std::nullopt);
    EXPECT_TRUE(featureFilter(FilterOption::all, current).onlyWithAudio);  // the rest is kept
    EXPECT_TRUE(needsFavoritesToggle(FilterOption::favorites, false));
    EXPECT_FALSE(needsFavoritesToggle(FilterOption::favorites, true));
    EXPECT_TRUE(needsFavoritesToggle(FilterOption::all, true));
    EXPECT_FALSE(needsFavoritesToggle(FilterOption::today, false));
    EXPECT_EQ(rt::fromRawValue<FilterOption>("This Month"), FilterOption::thisMonth);
    EXPECT_EQ(rt::fromRawValue<FilterOption>("this month"), std::nullopt);
}

TEST(HistoryViewModel, TodayStartsAtMidnight) {
    const auto midnight = rt::Date::fromTimeIntervalSince1970(1'773'446'400);  // 2026-03-14 00:00 UTC
    auto s = withItems({entry("at midnight", midnight), entry("before", midnight - 1.0)});
    s.items.edit(1).isFavorite = true;
    const core::CalendarEnvironment utc{"en_US", "UTC"};
    EXPECT_EQ(filteredIndices(s, FilterOption::today, noon, utc), (std::vector<std::size_t>{0}));
    EXPECT_EQ(filteredIndices(s, FilterOption::favorites, noon, utc), (std::vector<std::size_t>{1}));
    EXPECT_EQ(filteredIndices(s, FilterOption::all, noon, utc).size(), 2u);
}

TEST(HistoryViewModel, ExpansionNeedsLongText) {
    const auto repeated = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    const std::pair<std::string, bool> cases[] = {
        {repeated("\u00E9", 359), false},  // characters count, not bytes
        {repeated("\u00E9", 360), true},
        {repeated("e\u0301", 300), false},  // 600 code points, 300 characters
        {std::string(359, 'a'), false},
        {std::string(360, 'a'), true},
        {"a\nb\nc\nd", true},
        {std::string(89, 'a') + "\n" + std::string(89, 'b') + "\n", true},  // 180 chars, 2 breaks
        {"a\r\nb\r\nc", false},                                             // CR LF is one break
        {"a\xE2\x80\xA8"
         "b\xE2\x80\xA8"
         "c\xE2\x80\xA8",
         true},  // line separators
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(needsExpansion(text), expected) << text.size();
}

TEST(HistoryViewModel, SyncButtonStates) {
    struct Case {
        const char* name;
        std::function<void(Feature::State&)> set;
        SyncButton expected;
    };
    using I = SyncButton::Indicator;
    const Case cases[] = {
        {"never synced", [](auto&) {}, {I::idle, "Sync", std::nullopt, "Sync history to cloud", true}},
        {"syncing over an old error",
         [](auto& s) {
             s.isSyncing = true;
             s.syncError = "old";
         },
         {I::spinner, "Syncing", std::nullopt, "Syncing...", false}},
        {"failed after a count",
         [](auto& s) {
             s.lastSyncCount = 5;
             s.syncError = "offline";
         },
         {I::warning, "Sync", std::nullopt, "Sync error: offline", true}},
        {"synced nothing",
         [](auto& s) { s.lastSyncDate = noon; },
         {I::idle, "Sync", std::nullopt, "Last synced: DATE", true}},
        {"synced with pending",
         [](auto& s) {
             s.lastSyncCount = 2;
             s.unsyncedCount = 3;
         },
         {I::synced, "Synced", "3", "Sync history to cloud", true}},
    };
    for (const auto& c : cases) {
        Feature::State s;
        c.set(s);
        EXPECT_EQ(syncButton(s, "DATE"), c.expected) << c.name;
    }
}

// A row in each of its states.
TEST(HistoryViewModel, RowStates) {
    using K = ActionButton::Kind;
    const auto kinds = [](const RowModel& m) {
        std::vector<K> out;
        for (auto& a : m.actions) out.push_back(a.kind);
        return out;
    };
    auto plain = entry("forty two words are not here");
    RowInputs idle;
    auto m = rowModel(plain, idle, {});
    ASSERT_EQ(m.badges.size(), 3u);  // no language badge
    EXPECT_EQ(m.badges[0], (Badge{NucleoIcon::waveformLines, "1:15"}));
    EXPECT_EQ(m.badges[1].text, "6w");
    EXPECT_EQ(m.badges[2], (Badge{std::nullopt, "Parakeet V2", true}));
    EXPECT_TRUE(m.tags.empty());
    EXPECT_TRUE(m.ratings.empty());
    EXPECT_EQ(kinds(m), (std::vector<K>{K::copy, K::favorite}));  // no recording: no play, no retry
    EXPECT_EQ(m.actionBarOpacity, 0.8);
    EXPECT_FALSE(m.showingOriginal);

    auto rich = plain;
    rich.language = "de";
    rich.tags = {"work", "idea"};
    rich.speed = 85;
    rich.audioFilePath = "/a.wav";
    rich.isFavorite = true;
    rich.wasEdited = true;
    rich.originalText = "the original";
    m = rowModel(rich, idle, {});
    EXPECT_EQ(m.badges[2], (Badge{NucleoIcon::earth, "DE"}));
    EXPECT_EQ(m.tags, rich.tags);
    EXPECT_EQ(m.ratings, (std::vector<Rating>{{NucleoIcon::gauge, "85%", true}}));
    EXPECT_EQ(kinds(m), (std::vector<K>{K::play, K::copy, K::retry, K::favorite}));
    EXPECT_EQ(m.actions[0].tooltip, "Play");
    EXPECT_FALSE(m.actions[0].active);
    EXPECT_EQ(m.actions[3].tooltip, "Unfavorite");
    EXPECT_TRUE(m.actions[3].active);
    EXPECT_EQ(m.showingOriginal, false);
    EXPECT_EQ(m.transcript, rich.text);
    EXPECT_EQ(rowModel(rich, idle, {.showingOriginal = true}).transcript, "the original");

    struct Case {
        const char* name;
        RowInputs in;
        RowLocalState local;
        const char* playTooltip;
        bool playActive;
        double opacity;
        bool player;
    };
    const Case cases[] = {
        {"playing", {.playingItemId = rich.id, .isPlaying = true}, {.isAudioPlayerExpanded = true}, "Pause", true, 1.0, true},
        {"paused", {.playingItemId = rich.id}, {}, "Resume", true, 0.8, false},
        {"another playing", {.playingItemId = rt::Uuid::random(), .isPlaying = true}, {.isAudioPlayerExpanded = true}, "Play", false, 1.0, false},
        {"selected", {.isSelected = true}, {}, "Play", false, 1.0, false},
        {"hovered", {}, {.isHovered = true}, "Play", false, 1.0, false},
    };
    for (const auto& c : cases) {
        m = rowModel(rich, c.in, c.local);
        EXPECT_EQ(m.actions[0].tooltip, c.playTooltip) << c.name;
        EXPECT_EQ(m.actions[0].active, c.playActive) << c.name;
        EXPECT_EQ(m.actionBarOpacity, c.opacity) << c.name;
        EXPECT_EQ(m.showsPlayer, c.player) << c.name;
    }

    m = rowModel(rich, {.isRetrying = true, .retryProgress = 0.4}, {.showCopiedFeedback = true});
    EXPECT_TRUE(m.showsSpinner);
    EXPECT_EQ(kinds(m), (std::vector<K>{K::play, K::copy, K::retryProgress, K::favorite}));
    EXPECT_EQ(m.actions[1], (ActionButton{K::copy, NucleoIcon::check, "Copied!", true}));
}

TEST(HistoryViewModel, RowInputsMarkOnlyTheRetriedEntry) {
    auto a = entry("a"), b = entry("b");
    auto s = withItems({a, b});
    s.retryingItemId = a.id;
    s.retryProgress = 0.5;
    EXPECT_EQ(rowInputs(s, s.items[0], {}).retryProgress, 0.5);
    EXPECT_TRUE(rowInputs(s, s.items[0], {}).isRetrying);
    EXPECT_FALSE(rowInputs(s, s.items[1], {}).isRetrying);
    EXPECT_EQ(rowInputs(s, s.items[1], {}).retryProgress, 0);
    EXPECT_TRUE(rowInputs(s, s.items[1], {b.id}).isSelected);
}

TEST(HistoryRowGeometry, PartsGrowTheRow) {
    test::qtApp();
    auto plain = entry("short");
    const auto date = rowDateText(plain.timestamp);
    const double base = rowGeometry(rowModel(plain, {}, {}), date, 600).height;
    auto tagged = plain;
    tagged.tags = {"a"};
    tagged.accuracy = 90;
    const auto g = rowGeometry(rowModel(tagged, {}, {}), date, 600);
    EXPECT_GT(g.height, base);
    ASSERT_EQ(g.tagChips.size(), 1u);
    EXPECT_TRUE(g.tagRemoves[0].isEmpty());
    // The hovered chip offers its remove button.
    const auto hovered = rowGeometry(rowModel(tagged, {}, {}), date, 600, 0);
    EXPECT_FALSE(hovered.tagRemoves[0].isEmpty());
    EXPECT_EQ(controlAt(hovered, hovered.tagRemoves[0].center()), (RowControl{RowControl::Kind::tagRemove, 0}));
    // A long text is clipped to three lines until expanded.
    auto longer = plain;
    longer.text = std::string(2000, 'w');
    for (std::size_t i = 5; i < longer.text.size(); i += 6) longer.text[i] = ' ';
    const auto collapsed = rowGeometry(rowModel(longer, {}, {}), date, 600);
    const auto expanded = rowGeometry(rowModel(longer, {}, {.isExpanded = true}), date, 600);
    EXPECT_FALSE(collapsed.expand.isEmpty());
    EXPECT_GT(expanded.transcript.height(), collapsed.transcript.height() * 2);
    EXPECT_EQ(controlAt(collapsed, collapsed.expand.center())->kind, RowControl::Kind::expand);
}

// Tags longer than the card: each chip stays within the card's content, so a long tag's remove
// button can be reached, and nothing of the tag row is drawn past the card.
TEST(HistoryRowGeometry, ALongTagStaysWithinTheCardAndCanBeRemoved) {
    test::qtApp();
    auto tagged = entry("short");
    tagged.tags = {std::string(400, 'W'), "next"};
    const auto date = rowDateText(tagged.timestamp);
    const double width = 600;
    const auto m = rowModel(tagged, {}, {});
    const auto hovered = rowGeometry(m, date, width, 0);
    ASSERT_EQ(hovered.tagChips.size(), 2u);
    EXPECT_LE(hovered.tagChips[0].right(), hovered.tagRow.right());
    EXPECT_LE(hovered.tagRow.right(), hovered.card.right());
    EXPECT_EQ(controlAt(hovered, hovered.tagRemoves[0].center()),
              (RowControl{RowControl::Kind::tagRemove, 0}));
    // The chip past the row's end offers no remove button out of sight.
    EXPECT_TRUE(rowGeometry(m, date, width, 1).tagRemoves[1].isEmpty());
    // Drawn onto a wider image, the row leaves everything right of its card and its shadow
    // untouched.
    const int spare = 200;
    QImage image(static_cast<int>(width) + spare, static_cast<int>(hovered.height),
                 QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    paintRow(p, hovered, m, date, {}, std::nullopt, std::nullopt);
    p.end();
    const int from = static_cast<int>(std::ceil(hovered.card.right())) + 16;
    for (int y = 0; y < image.height(); ++y)
        for (int x = from; x < image.width(); ++x)
            ASSERT_EQ(qAlpha(image.pixel(x, y)), 0) << x << "," << y;
    // The remove button is drawn where it is hit: the grown chip moves it outwards, the hit
    // rectangle with it. The dark icon ends at the rectangle's right edge.
    const QRectF remove = hovered.tagRemoves[0];
    double right = -1;
    for (int y = static_cast<int>(remove.center().y()) - 2; y <= static_cast<int>(remove.center().y()) + 2; ++y)
        for (int x = static_cast<int>(remove.left()); x <= static_cast<int>(remove.right()) + 4; ++x)
            if (qGray(image.pixel(x, y)) < 100)
                right = std::max(right, x + 0.5);
    EXPECT_NEAR(right, remove.right(), 1.5);
}

// Tags wider together than the row scroll sideways: at each offset (clamped to the chips' end)
// the chips move by it in list order, only those reaching into sight are laid out, and a
// scrolled chip's remove button removes that chip's tag where it is drawn.
TEST(HistoryRowGeometry, TheTagRowScrollsAndLaysOutOnlyTheChipsInSight) {
    test::qtApp();
    auto tagged = entry("short");
    for (int i = 0; i < 5000; ++i) tagged.tags.push_back("tag-" + std::to_string(i));
    const auto date = rowDateText(tagged.timestamp);
    const double width = 600;
    const auto at = [&](double scroll, std::optional<int> hovered = std::nullopt) {
        auto m = rowModel(tagged, {}, {.tagScroll = scroll});
        return rowGeometry(m, date, width, hovered);
    };
    // Each chip at rest is its text and 8 on either side, 4 apart: where it starts along the row.
    const QFontMetricsF caption(Theme::Typography::caption());
    std::vector<double> starts{0};
    for (const auto& tag : tagged.tags)
        starts.push_back(starts.back() + caption.horizontalAdvance(QString::fromStdString(tag)) + 16 + 4);
    const auto start = at(0);
    const double max = starts.back() - 4 - start.tagRow.width();
    EXPECT_NEAR(start.tagScrollMax, max, 0.01);
    const struct {
        double scroll, shown;
    } cases[] = {{0, 0}, {-50, 0}, {1234.5, 1234.5}, {1e9, max}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scroll);
        const auto g = at(c.scroll);
        EXPECT_NEAR(g.tagScroll, c.shown, 0.01);
        ASSERT_FALSE(g.tagChips.empty());
        EXPECT_LT(g.tagChips.size(), 60u);
        // The chips in sight, each where the offset moves it and touching the row, the first
        // reaching the row's start.
        EXPECT_LE(g.tagChips.front().left(), g.tagRow.left());
        for (std::size_t i = 0; i < g.tagChips.size(); ++i) {
            EXPECT_NEAR(g.tagChips[i].left(),
                        g.tagRow.left() + starts[static_cast<std::size_t>(g.firstTag) + i] - c.shown, 0.01);
            EXPECT_GT(g.tagChips[i].right(), g.tagRow.left());
            EXPECT_LT(g.tagChips[i].left(), g.tagRow.right());
        }
    }
    // Scrolled to its end, the last chip ends with the row.
    const auto end = at(1e9);
    EXPECT_EQ(end.firstTag + static_cast<int>(end.tagChips.size()), 5000);
    EXPECT_NEAR(end.tagChips.back().right(), end.tagRow.right(), 0.01);
    // A chip scrolled into sight, hovered, offers its remove button for its own tag.
    const auto scrolled = at(1234.5);
    const int tag = scrolled.firstTag + 2;
    const auto hovered = at(1234.5, tag);
    const QRectF remove = hovered.tagRemoves[static_cast<std::size_t>(tag - hovered.firstTag)];
    ASSERT_FALSE(remove.isEmpty());
    EXPECT_TRUE(hovered.tagRow.contains(remove));
    EXPECT_EQ(controlAt(hovered, remove.center()), (RowControl{RowControl::Kind::tagRemove, tag}));
    // A hovered chip whose remove button is cut by the row's start offers none.
    const auto k = static_cast<std::size_t>(tag);
    const auto cut = at(starts[k + 1] - 4 + 16 - 10, tag);
    ASSERT_EQ(cut.firstTag, tag);
    EXPECT_TRUE(cut.tagRemoves.front().isEmpty());
}

namespace {

// The row drawn on white, as the list draws it.
QImage paintedRow(const RowGeometry& g, const RowModel& m, const QString& date, double width) {
    QImage image(static_cast<int>(width), static_cast<int>(g.height),
                 QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    QPainter p(&image);
    paintRow(p, g, m, date, {}, std::nullopt, std::nullopt);
    p.end();
    return image;
}

}  // namespace

// A collapsed text is cut by whole lines, the last ending in an ellipsis: the drawn text fits its
// room (no line loses its lower part) and takes exactly the limit's lines. Expanded, it is whole.
TEST(HistoryRowGeometry, ACollapsedTextEndsInAnEllipsisOnWholeLines) {
    test::qtApp();
    auto plain = entry("short");
    const auto date = rowDateText(plain.timestamp);
    std::string words;
    for (int i = 0; i < 120; ++i) words += i % 7 ? "quietly " : "jumping, ";
    const QFontMetricsF body(Theme::Typography::body());
    constexpr double width = 600;
    auto lines = [&](const QString& text, double cw) {
        return std::lround(body.boundingRect(QRectF(0, 0, cw, 1e7), Qt::TextWordWrap, text).height() /
                           body.lineSpacing());
    };
    struct Case {
        const char* name;
        bool utterance;
        long limit;
    };
    for (const Case c : {Case{"plain text", false, 3}, Case{"utterance", true, 2}}) {
        SCOPED_TRACE(c.name);
        auto item = plain;
        item.text = words;
        auto m = rowModel(item, {}, {});
        if (c.utterance) m.utterances = {{"Speaker 1", words}};
        const auto g = rowGeometry(m, date, width);
        const QString shown = c.utterance ? g.utteranceShown.at(0) : g.transcriptText;
        const QRectF room = c.utterance ? g.utteranceTexts.at(0) : g.transcript;
        EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
        EXPECT_EQ(lines(shown, room.width()), c.limit);
        const QRectF drawn =
            body.boundingRect(QRectF(0, 0, room.width(), 1e7), Qt::TextWordWrap, shown);
        EXPECT_LE(drawn.height(), room.height() + 0.01);
        EXPECT_LE(drawn.width(), room.width() + 0.01);
        if (const char* dir = std::getenv("VELTO_SCREENSHOTS")) {
            paintedRow(g, m, date, width).save(QStringLiteral("%1/history-collapsed-%2.png")
                           .arg(QString::fromLocal8Bit(dir), QString::fromLatin1(c.name)));
        }
        m.isExpanded = true;
        const auto open = rowGeometry(m, date, width);
        EXPECT_EQ(c.utterance ? open.utteranceShown.at(0) : open.transcriptText,
                  QString::fromStdString(words));
    }
    // A text within the limit is drawn as it is.
    auto m = rowModel(plain, {}, {});
    EXPECT_EQ(rowGeometry(m, date, width).transcriptText, QStringLiteral("short"));
}

// A speaker name wider than the row is cut at its tail with an ellipsis, its chip within the
// row's content; a short one is shown whole. The chip holds the drawn name.
TEST(HistoryRowGeometry, ALongSpeakerNameEndsInAnEllipsisWithinTheRow) {
    test::qtApp();
    auto item = entry("short");
    const auto date = rowDateText(item.timestamp);
    const QFontMetricsF caption(Theme::Typography::caption());
    constexpr double width = 600;
    const std::string longName(10000, 'w');
    auto m = rowModel(item, {}, {});
    m.utterances = {{"Speaker " + longName, "Hello"}, {"Speaker 2", "Hi"}};
    const auto g = rowGeometry(m, date, width);
    ASSERT_EQ(g.speakerShown.size(), 2u);
    ASSERT_EQ(g.speakerChips.size(), 2u);
    const QString cut = g.speakerShown[0];
    EXPECT_TRUE(cut.endsWith(QChar(0x2026))) << cut.left(40).toStdString();
    EXPECT_TRUE(cut.startsWith(QStringLiteral("Speaker www")));
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(g.speakerChips[i].left(), g.transcript.left());
        EXPECT_LE(g.speakerChips[i].right(), g.transcript.right() + 0.01);
        EXPECT_LE(caption.horizontalAdvance(g.speakerShown[i]), g.speakerChips[i].width() - 8 + 0.01);
    }
    // Cut no shorter than needed: the chip fills most of the row.
    EXPECT_GT(g.speakerChips[0].width(), g.transcript.width() - caption.horizontalAdvance(QStringLiteral("w\u2026")) - 8);
    EXPECT_EQ(g.speakerShown[1], QStringLiteral("Speaker 2"));
    EXPECT_NEAR(g.speakerChips[1].width(), caption.horizontalAdvance(QStringLiteral("Speaker 2")) + 8, 0.01);
}

// A right-to-left text is drawn in its own direction, from the right edge of its room, as a label
// draws it: drawn left to right, the Arabic runs around a Latin word came in the wrong order and
// the sentence began at the left. A left-to-right text keeps to the left edge.
TEST(HistoryRowGeometry, ATextIsDrawnInItsOwnDirection) {
    test::qtApp();
    auto item = entry("short");
    const auto date = rowDateText(item.timestamp);
    constexpr double width = 600;
    // The columns of the room that hold ink: dark pixels on the light card.
    auto inkedColumns = [&](const RowModel& m, const RowGeometry& g, const QRectF& room) {
        const QImage image = paintedRow(g, m, date, width);
        std::pair<int, int> inked{INT_MAX, INT_MIN};
        const QRect r = room.toAlignedRect() & image.rect();
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x)
                if (qGray(image.pixel(x, y)) < 100)
                    inked = {std::min(inked.first, x), std::max(inked.second, x)};
        return inked;
    };
    struct Case {
        const char* name;
        std::string text;
        bool rightToLeft;
    };
    const Case cases[] = {{"Arabic", "مرحبا بالعالم مع كلمة English في الوسط", true},
                          {"Hebrew", "שלום עולם", true},
                          {"English", "Hello world", false},
                          {"English with Arabic", "Hello مرحبا", false}};
    for (const bool utterance : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (utterance ? " utterance" : " transcript"));
            auto m = rowModel(item, {}, {});
            if (utterance)
                m.utterances = {{"Speaker 1", c.text}};
            else
                m.transcript = c.text;
            const auto g = rowGeometry(m, date, width);
            const QRectF room = utterance ? g.utteranceTexts.at(0) : g.transcript;
            const auto [left, right] = inkedColumns(m, g, room);
            ASSERT_LE(left, right) << "no text drawn";
            // The text is far narrower than its room: it keeps to one edge.
            ASSERT_LT(right - left, room.width() / 2);
            if (c.rightToLeft) {
                EXPECT_GT(right, room.right() - 6);
                EXPECT_GT(left, room.left() + room.width() / 3);
            } else {
                EXPECT_LT(left, room.left() + 6);
                EXPECT_LT(right, room.right() - room.width() / 3);
            }
        }
    }
}

// ---- the window ----

TEST_F(HistoryWindow, ListStates) {
    auto s = withItems({});
    s.isLoading = true;
    view->render(s);
    EXPECT_EQ(view->listArea(), ListArea::loading);
    EXPECT_FALSE(visible("selectionBar"));

    s.isLoading = false;
    view->render(s);
    EXPECT_EQ(view->listArea(), ListArea::empty);
    EXPECT_TRUE(visible("emptyState"));

    s.searchQuery = "zebra";
    view->render(s);
    EXPECT_EQ(view->listArea(), ListArea::empty);
    auto labels = view->part("emptyState")->findChildren<QLabel*>();
    EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](QLabel* l) { return l->text() == "No Results"; }));

    s = withItems({entry("one"), entry("two")});
    view->render(s);
    EXPECT_EQ(view->listArea(), ListArea::list);
    EXPECT_EQ(view->list().model()->rowCount(), 2);
    EXPECT_EQ(text("selectionCount"), "2 items");

    // Loading again: the loading view replaces the list, the selection bar stays.
    s.isLoading = true;
    view->render(s);
    EXPECT_EQ(view->listArea(), ListArea::loading);
    EXPECT_TRUE(visible("selectionBar"));
}

TEST_F(HistoryWindow, ShowingSendsOnAppearAndSearchEditsSendTheQuery) {
    EXPECT_EQ(count<Feature::onAppear>(sent), 1u);
    auto* field = dynamic_cast<AnimatedSearchField*>(view->part("searchField"));
    ASSERT_TRUE(field);
    EXPECT_FALSE(field->clearButton()->isVisibleTo(field));
    field->field()->setText("he");
    Q_EMIT field->field()->textEdited("he");
    ASSERT_TRUE(last<Feature::searchQueryChanged>(sent));
    EXPECT_EQ(last<Feature::searchQueryChanged>(sent)->query, "he");
    EXPECT_TRUE(field->clearButton()->isVisibleTo(field));
    field->clearButton()->click();
    EXPECT_EQ(last<Feature::searchQueryChanged>(sent)->query, "");
}

TEST_F(HistoryWindow, ChipsSyncFavouritesAndNarrowTheQuery) {
    auto s = withItems({entry("a")});
    view->render(s);
    sent.clear();
    view->setFilterOption(FilterOption::favorites);
    EXPECT_EQ(count<Feature::toggleFavoritesOnly>(sent), 1u);
    s.showFavoritesOnly = true;
    view->render(s);
    view->setFilterOption(FilterOption::all);
    EXPECT_EQ(count<Feature::toggleFavoritesOnly>(sent), 2u);
    s.showFavoritesOnly = false;
    view->render(s);

    sent.clear();
    view->setFilterOption(FilterOption::today);
    ASSERT_TRUE(last<Feature::filterChanged>(sent));
    EXPECT_EQ(last<Feature::filterChanged>(sent)->filter.dateRange, Feature::Filter::DateRange::today);
    s.filter.dateRange = Feature::Filter::DateRange::today;
    view->render(s);
    view->setFilterOption(FilterOption::thisWeek);
    EXPECT_EQ(count<Feature::toggleFavoritesOnly>(sent), 0u);
    EXPECT_EQ(last<Feature::filterChanged>(sent)->filter.dateRange, Feature::Filter::DateRange::thisWeek);
}

TEST_F(HistoryWindow, RowsNearTheEndAskForTheNextPage) {
    auto s = withItems(entries(5));
    s.hasMoreItems = true;
    sent.clear();
    view->render(s);
    EXPECT_EQ(count<Feature::loadMoreItems>(sent), 1u);
    // Not while a page is loading.
    sent.clear();
    s.isLoadingMore = true;
    view->render(s);
    EXPECT_EQ(count<Feature::loadMoreItems>(sent), 0u);
    EXPECT_TRUE(visible("loadingMore"));
}

// A page that arrives while the list shows rows far from its end keeps the list where it was and
// asks for no further page: the rows below the visible ones keep their places while the list
// lays out the new ones, so the last visible row is not taken for the last row.
TEST_F(HistoryWindow, APageArrivingFarFromTheEndKeepsThePlaceAndAsksForNoOther) {
    const auto items = entries(200);
    auto s = withItems({items.begin(), items.begin() + 150});
    s.hasMoreItems = true;
    view->render(s);
    QApplication::processEvents();
    auto& list = view->list();
    auto* bar = list.verticalScrollBar();
    bar->setValue(bar->maximum() / 3);
    QApplication::processEvents();
    const int place = bar->value();
    const int lastShown = list.lastVisibleRow();
    ASSERT_LT(lastShown + 10, 150);
    sent.clear();
    s.items = items;
    view->render(s);
    for (int i = 0; i < 10; ++i) QApplication::processEvents();
    EXPECT_EQ(count<Feature::loadMoreItems>(sent), 0u);
    EXPECT_EQ(bar->value(), place);
    EXPECT_EQ(list.lastVisibleRow(), lastShown);
}

// A new search, chip or tag shows its list from the top; the offset into the old list means
// nothing in the new one. Another page of the same list keeps the place (above).
TEST_F(HistoryWindow, ANewSearchOrFilterStartsAtTheTop) {
    const auto items = entries(120);
    struct Case {
        const char* name;
        std::function<void(Feature::State&)> change;
    };
    const Case cases[] = {
        {"search", [](Feature::State& s) { s.searchQuery = "row"; }},
        {"period", [](Feature::State& s) { s.filter.dateRange = Feature::Filter::DateRange::today; }},
        {"tag", [](Feature::State& s) { s.selectedTag = "work"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = withItems(items);
        view->render(s);
        QApplication::processEvents();
        auto* bar = view->list().verticalScrollBar();
        bar->setValue(bar->maximum() / 2);
        QApplication::processEvents();
        ASSERT_GT(bar->value(), 0);
        // The same list again, as a page or an edit brings it: the place holds.
        view->render(s);
        QApplication::processEvents();
        ASSERT_GT(bar->value(), 0);
        c.change(s);
        view->render(s);
        QApplication::processEvents();
        EXPECT_EQ(bar->value(), 0);
    }
    // A chip the user picks, before the store has answered.
    view->render(withItems(items));
    QApplication::processEvents();
    auto* bar = view->list().verticalScrollBar();
    bar->setValue(bar->maximum() / 2);
    QApplication::processEvents();
    ASSERT_GT(bar->value(), 0);
    view->setFilterOption(FilterOption::thisWeek);
    QApplication::processEvents();
    EXPECT_EQ(bar->value(), 0);
}

// Each update copies only what changed and keeps the measured heights of unchanged entries, so
// a long list is neither copied nor measured again for a page, an edit or a deletion.
TEST(HistoryListModel, UpdatesKeepTheHeightsOfUnchangedEntries) {
    test::qtApp();
    const std::vector<Item> base{entry("a"), entry("b"), entry("c")};
    auto edited = base[1];
    edited.text = "b, edited";
    const auto more = std::vector<Item>{entry("d"), entry("e")};
    struct Case {
        const char* name;
        std::vector<Item> next;
        std::string told;  // what the list view hears
        std::vector<std::optional<double>> heights;
    };
    const std::vector<Case> cases{
        {"page appended", {base[0], base[1], base[2], more[0], more[1]}, "insert 3-4",
         {10, 20, 30, std::nullopt, std::nullopt}},
        {"entry edited", {base[0], edited, base[2]}, "change 1-1", {10, std::nullopt, 30}},
        {"entry deleted", {base[0], base[2]}, "reset", {10, 30}},
        {"order reversed", {base[2], base[1], base[0]}, "reset", {30, 20, 10}},
        {"nothing changed", base, "", {10, 20, 30}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HistoryListModel model;
        std::vector<std::size_t> all(base.size());
        std::iota(all.begin(), all.end(), 0);
        model.setItems(base, all);
        for (int r = 0; r < 3; ++r) model.setHeight(r, 10.0 * (r + 1));
        std::string heard;
        QObject::connect(&model, &QAbstractItemModel::rowsInserted, [&](const QModelIndex&, int f, int l) {
            heard += "insert " + std::to_string(f) + "-" + std::to_string(l);
        });
        QObject::connect(&model, &QAbstractItemModel::dataChanged, [&](const QModelIndex& f, const QModelIndex& l) {
            heard += "change " + std::to_string(f.row()) + "-" + std::to_string(l.row());
        });
        QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { heard += "reset"; });
        std::vector<std::size_t> shown(c.next.size());
        std::iota(shown.begin(), shown.end(), 0);
        model.setItems(c.next, shown);
        EXPECT_EQ(heard, c.told);
        ASSERT_EQ(model.rowCount(), static_cast<int>(c.next.size()));
        for (int r = 0; r < model.rowCount(); ++r) {
            EXPECT_EQ(model.item(r), c.next[static_cast<std::size_t>(r)]);
            EXPECT_EQ(model.height(r), c.heights[static_cast<std::size_t>(r)]) << "row " << r;
        }
    }
}

// Expanding one row measures that row again, not the others.
TEST_F(HistoryWindow, ExpandingARowMeasuresOnlyThatRow) {
    std::vector<Item> items;
    std::string words;
    for (int i = 0; i < 100; ++i) words += "word ";
    for (int i = 0; i < 3; ++i) items.push_back(entry(words + std::to_string(i)));
    view->render(withItems(items));
    QApplication::processEvents();
    auto& list = view->list();
    auto& model = *static_cast<HistoryListModel*>(list.model());
    const auto collapsed = list.geometryOf(0).height;
    ASSERT_TRUE(model.height(1));
    ASSERT_FALSE(list.geometryOf(0).expand.isEmpty());
    click(0, list.geometryOf(0).expand);
    EXPECT_FALSE(model.height(0));
    EXPECT_TRUE(model.height(1));
    QApplication::processEvents();
    ASSERT_TRUE(model.height(0));
    EXPECT_GT(*model.height(0), collapsed);
}

TEST_F(HistoryWindow, SelectionBarFollowsTheSelection) {
    auto a = entry("a"), b = entry("b");
    view->render(withItems({a, b}));
    EXPECT_FALSE(visible("deleteSelected"));
    click(0, view->list().geometryOf(0).checkbox);
    EXPECT_EQ(view->selectedItems(), (std::set<rt::Uuid>{a.id}));
    EXPECT_EQ(text("selectionCount"), "1 selected");
    EXPECT_TRUE(visible("deleteSelected"));
    EXPECT_TRUE(visible("deselectAll"));
    qobject_cast<QAbstractButton*>(view->part("deselectAll"))->click();
    EXPECT_TRUE(view->selectedItems().empty());
    EXPECT_EQ(text("selectionCount"), "2 items");
    EXPECT_FALSE(visible("deleteSelected"));
}

// An aborted press (released off the control) does nothing; a release over it acts once.
TEST_F(HistoryWindow, RowControlsActOnReleaseInside) {
    auto a = entry("a");
    a.audioFilePath = "/a.wav";
    view->render(withItems({a}));
    const auto g = view->list().geometryOf(0);
    const QPoint outside = view->list().cardRect(0).topLeft() + QPoint(300, 5);
    sent.clear();
    click(0, g.actions[2], outside);  // retry, dragged off
    click(0, g.checkbox, outside);
    EXPECT_EQ(count<Feature::retryTranscription>(sent), 0u);
    EXPECT_TRUE(view->selectedItems().empty());
    click(0, g.actions[2]);
    EXPECT_EQ(count<Feature::retryTranscription>(sent), 1u);
    click(0, g.actions[3]);
    ASSERT_TRUE(last<Feature::toggleFavorite>(sent));
    EXPECT_EQ(last<Feature::toggleFavorite>(sent)->id, a.id);
    click(0, g.actions[0]);
    EXPECT_EQ(last<Feature::playAudio>(sent)->id, a.id);
}

// Over a row's tags the wheel's sideways motion, a touchpad's, or the wheel with Shift held
// scrolls the tags; the plain wheel leaves them. A chip scrolled into sight removes its own tag.
TEST_F(HistoryWindow, TheWheelScrollsARowsTagsSideways) {
    auto a = entry("a");
    for (int i = 0; i < 40; ++i) a.tags.push_back("tag-" + std::to_string(i));
    view->render(withItems({a}));
    draw();
    auto& list = view->list();
    const QRect card = list.cardRect(0);
    const QPoint onTags = card.topLeft() + list.geometryOf(0).tagRow.center().toPoint();
    const auto wheel = [&](QPoint angle, Qt::KeyboardModifiers mods, QPoint pixel) {
        QWheelEvent e(QPointF(onTags), QPointF(list.viewport()->mapToGlobal(onTags)), pixel, angle,
                      Qt::NoButton, mods, Qt::NoScrollPhase, false);
        QApplication::sendEvent(list.viewport(), &e);
    };
    const struct {
        const char* name;
        QPoint angle;
        Qt::KeyboardModifiers mods;
        QPoint pixel;
        bool scrolls;
    } cases[] = {
        {"wheel", {0, -120}, Qt::NoModifier, {}, false},
        {"sideways notch", {-120, 0}, Qt::NoModifier, {}, true},
        {"Shift and the wheel", {0, -120}, Qt::ShiftModifier, {}, true},
        {"touchpad", {-60, 0}, Qt::NoModifier, {-30, 0}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const double before = list.geometryOf(0).tagScroll;
        wheel(c.angle, c.mods, c.pixel);
        const double after = list.geometryOf(0).tagScroll;
        if (c.scrolls) EXPECT_GT(after, before);
        else EXPECT_EQ(after, before);
        if (!c.pixel.isNull()) EXPECT_DOUBLE_EQ(after - before, 30);
    }
    // And back to the start, no further.
    for (int i = 0; i < 20; ++i) wheel({120, 0}, Qt::NoModifier, {});
    EXPECT_EQ(list.geometryOf(0).tagScroll, 0);
    for (int i = 0; i < 3; ++i) wheel({-120, 0}, Qt::NoModifier, {});
    const auto g = list.geometryOf(0);
    ASSERT_GT(g.firstTag, 0);
    const int tag = g.firstTag + 1;
    const auto hovered = list.geometryOf(0, tag);
    const QPoint at =
        card.topLeft() + hovered.tagRemoves[static_cast<std::size_t>(tag - hovered.firstTag)].center().toPoint();
    sent.clear();
    list.pointerMoved(at);
    list.pointerPressed(at);
    list.pointerReleased(at);
    ASSERT_TRUE(last<Feature::removeTag>(sent));
    EXPECT_EQ(last<Feature::removeTag>(sent)->tag, a.tags[static_cast<std::size_t>(tag)]);
}

TEST_F(HistoryWindow, CopyConfirmsForOneAndAHalfSeconds) {
    auto a = entry("copy me");
    view->render(withItems({a}));
    click(0, view->list().geometryOf(0).actions[0]);
    EXPECT_EQ(copied, (std::vector<std::string>{"copy me"}));
    EXPECT_EQ(view->list().modelOf(0).actions[0].tooltip, "Copied!");
    clock->advance(std::chrono::milliseconds(1400));
    EXPECT_EQ(view->list().modelOf(0).actions[0].tooltip, "Copied!");
    clock->advance(std::chrono::milliseconds(100));
    EXPECT_EQ(view->list().modelOf(0).actions[0].tooltip, "Copy");
}

TEST_F(HistoryWindow, PlayerClosesWhenAnotherEntryPlays) {
    auto a = entry("a"), b = entry("b");
    a.audioFilePath = b.audioFilePath = "/x.wav";
    auto s = withItems({a, b});
    view->render(s);
    click(0, view->list().geometryOf(0).actions[0]);
    s.playingItemId = a.id;
    s.playbackState.isPlaying = true;
    view->render(s);
    EXPECT_TRUE(view->list().modelOf(0).showsPlayer);
    s.playbackState.currentTime = 3;  // the same entry: stays open
    view->render(s);
    EXPECT_TRUE(view->list().modelOf(0).showsPlayer);
    s.playingItemId = b.id;
    view->render(s);
    s.playingItemId = a.id;
    view->render(s);
    EXPECT_FALSE(view->list().modelOf(0).showsPlayer);
}

TEST_F(HistoryWindow, SpacePausesOnlyOutsideTheSearch) {
    auto s = withItems({entry("a")});
    view->render(s);
    sent.clear();
    EXPECT_TRUE(view->handleSpace());
    EXPECT_EQ(count<Feature::togglePlayback>(sent), 0u);  // nothing loaded: consumed only
    s.playingItemId = s.items[0].id;
    view->render(s);
    EXPECT_TRUE(view->handleSpace());
    EXPECT_EQ(count<Feature::togglePlayback>(sent), 1u);
}

// The menus' icons (the sort menu's check mark, the row menu's entries) are drawn at the
// display's scale: a menu on a 1.25x, 1.5x or 2x display asks for its 16-point icons in as many
// more pixels, and a picture of one size enlarged to them came out blurred.
TEST_F(HistoryWindow, MenuIconsAreDrawnAtTheDisplaysScale) {
    auto s = withItems({entry("a")});
    view->render(s);
    view->openContextMenu(s.items[0].id, QPoint(10, 10));
    ASSERT_NE(view->rowMenu(), nullptr);
    std::vector<QAction*> withIcons;
    for (auto* menu : view->findChildren<QMenu*>())
        for (auto* action : menu->actions())
            if (!action->icon().isNull()) withIcons.push_back(action);
    for (auto* action : view->rowMenu()->actions())
        if (!action->icon().isNull()) withIcons.push_back(action);
    const bool sortChecked = std::any_of(withIcons.begin(), withIcons.end(), [](QAction* a) {
        return a->text() == QStringLiteral("Date (Newest)");
    });
    ASSERT_TRUE(sortChecked) << "the sort menu's chosen order carries no check mark";
    ASSERT_GT(withIcons.size(), 1u);
    for (const qreal scale : {1.0, 1.25, 1.5, 2.0})
        for (auto* action : withIcons) {
            SCOPED_TRACE(action->text().toStdString() + " at " + std::to_string(scale));
            const QPixmap pixmap = action->icon().pixmap(QSize(16, 16), scale);
            EXPECT_EQ(pixmap.size(), (QSizeF(16, 16) * scale).toSize());
            EXPECT_EQ(pixmap.devicePixelRatio(), scale);
        }
}

// The toolbar, the sort menu and the chips are reached with Tab and worked with Return; Space
// stays the window's playback key on them; a screen reader hears the applied filter as checked.
TEST_F(HistoryWindow, TheToolbarAndChipsAreWorkedFromTheKeyboard) {
    auto s = withItems({entry("a")});
    s.playingItemId = s.items[0].id;
    view->show();
    view->render(s);
    auto* search = view->findChild<QLineEdit*>();
    ASSERT_NE(search, nullptr);
    search->setFocus(Qt::TabFocusReason);
    auto press = [](QWidget* target, int key) {
        QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier, key == Qt::Key_Space ? " " : "");
        QApplication::sendEvent(target, &event);
    };
    // Tab from the search field, round the window once.
    std::vector<QString> reached;
    std::map<QString, QAbstractButton*> buttons;
    for (int i = 0; i < 40; ++i) {
        press(view->focusWidget(), Qt::Key_Tab);
        QWidget* focused = view->focusWidget();
        if (focused == search) break;
        if (auto* b = qobject_cast<QAbstractButton*>(focused)) {
            reached.push_back(b->text());
            buttons[b->text()] = b;
        }
    }
    for (const char* name : {"Sync", "Statistics", "Settings", "Date (Newest)", "All", "Favorites",
                             "Today", "This Week", "This Month", "Stats"})
        EXPECT_NE(std::find(reached.begin(), reached.end(), QString::fromUtf8(name)), reached.end())
            << name << " is not reached with Tab";
    ASSERT_TRUE(buttons.count("Today") && buttons.count("All"));
    auto* today = buttons["Today"];
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(buttons["All"])->state().checked);
    EXPECT_FALSE(QAccessible::queryAccessibleInterface(today)->state().checked);

    sent.clear();
    today->setFocus(Qt::TabFocusReason);
    press(today, Qt::Key_Space);
    EXPECT_EQ(count<Feature::togglePlayback>(sent), 1u);
    EXPECT_FALSE(last<Feature::filterChanged>(sent));
    press(today, Qt::Key_Return);
    ASSERT_TRUE(last<Feature::filterChanged>(sent));
    EXPECT_EQ(last<Feature::filterChanged>(sent)->filter.dateRange, Feature::Filter::DateRange::today);
    s.filter.dateRange = Feature::Filter::DateRange::today;
    view->render(s);
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(today)->state().checked);
}

TEST_F(HistoryWindow, RetryFailedAlertStaysUntilDismissed) {
    auto s = withItems({});
    s.retryError = "";
    view->render(s);
    ASSERT_TRUE(view->retryAlert());
    EXPECT_EQ(view->retryAlert()->text(), "An unknown error occurred");
    view->retryAlert()->button(QMessageBox::Ok)->click();
    EXPECT_EQ(count<Feature::dismissRetryError>(sent), 1u);
    s.retryError.reset();
    view->render(s);
    EXPECT_FALSE(view->retryAlert());
}

// The server's reason for a failed retry is shown as written.
TEST_F(HistoryWindow, TheRetryFailureIsShownAsWritten) {
    velto::testing::MarkupTexts markup;
    for (const auto& text : markup.all()) {
        auto s = withItems({});
        s.retryError = text;
        view->render(s);
        ASSERT_TRUE(view->retryAlert());
        auto* label = view->retryAlert()->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
        ASSERT_TRUE(label);
        ASSERT_NO_FATAL_FAILURE(velto::testing::expectShownAsWritten(*label, text, markup));
        view->retryAlert()->button(QMessageBox::Ok)->click();
        s.retryError.reset();
        view->render(s);
    }
}

// ---- selection, sheets and the sync status ----

TEST_F(HistoryWindow, DeleteSelectedDeletesOnlyWhatTheListShowsAndSaysHowMany) {
    auto a = entry("a"), b = entry("b"), c = entry("c");
    a.isFavorite = true;
    auto s = withItems({a, b, c});
    view->render(s);
    click(0, view->list().geometryOf(0).checkbox);
    click(1, view->list().geometryOf(1).checkbox);
    // The favourites chip hides b; it stays selected, but the bar counts what "Delete Selected"
    // acts on: the selected entries the list shows.
    view->setFilterOption(FilterOption::favorites);
    s.showFavoritesOnly = true;
    view->render(s);
    EXPECT_EQ(text("selectionCount"), "1 selected");
    EXPECT_TRUE(visible("deleteSelected"));
    sent.clear();
    view->confirmDeleteSelected();
    auto* confirm = view->deleteConfirmation();
    ASSERT_TRUE(confirm);
    EXPECT_EQ(confirm->windowTitle(), "Delete Confirmation");
    EXPECT_EQ(confirm->text(), "Delete 1 item?");
    EXPECT_TRUE(confirm->informativeText().contains("1 selected items hidden"));
    // Cancel keeps the selection.
    confirm->button(QMessageBox::Cancel)->click();
    EXPECT_EQ(view->selectedItems().size(), 2u);
    view->confirmDeleteSelected();
    view->deleteConfirmation()->findChild<QAbstractButton*>("confirmDelete")->click();
    ASSERT_EQ(count<Feature::deleteItems>(sent), 1u);
    EXPECT_EQ(last<Feature::deleteItems>(sent)->ids, std::vector<rt::Uuid>{a.id});
    EXPECT_TRUE(view->selectedItems().empty());
}

TEST_F(HistoryWindow, ExportHonoursTheChipsAndTheSelection) {
    auto a = entry("a"), b = entry("b");
    a.isFavorite = true;
    auto s = withItems({a, b});
    view->render(s);
    struct Case {
        const char* button;
        HistoryExportFormat format;
        bool selectB;
        std::optional<std::vector<rt::Uuid>> ids;
    };
    const Case cases[] = {
        {"exportJSON", HistoryExportFormat::json, false, std::nullopt},  // the feature's query whole
        {"exportPlainText", HistoryExportFormat::plainText, true, std::vector<rt::Uuid>{b.id}},
    };
    for (const auto& c : cases) {
        if (c.selectB) click(1, view->list().geometryOf(1).checkbox);
        sent.clear();
        qobject_cast<QAbstractButton*>(view->part("export"))->click();
        ASSERT_TRUE(view->exportSheet());
        view->exportSheet()->findChild<QAbstractButton*>(c.button)->click();
        ASSERT_TRUE(last<Feature::exportItems>(sent)) << c.button;
        EXPECT_EQ(*last<Feature::exportItems>(sent), (Feature::exportItems{c.ids, c.format})) << c.button;
        EXPECT_FALSE(view->exportSheet());
    }
    EXPECT_EQ(view->selectedItems().size(), 1u);  // exporting keeps the selection
    // A selection the filter hides is not exported: the chips narrow it too.
    view->setFilterOption(FilterOption::favorites);
    sent.clear();
    view->showExportSheet();
    view->exportSheet()->findChild<QAbstractButton*>("exportJSON")->click();
    EXPECT_EQ(last<Feature::exportItems>(sent)->ids, std::nullopt);
    // Cancel sends nothing.
    sent.clear();
    view->showExportSheet();
    view->exportSheet()->findChild<QAbstractButton*>("exportCancel")->click();
    EXPECT_FALSE(view->exportSheet());
    EXPECT_EQ(count<Feature::exportItems>(sent), 0u);
}

TEST_F(HistoryWindow, StatisticsSheetShowsWhatTheStoreCounts) {
    view->render(withItems({}));
    view->showStatistics();
    ASSERT_TRUE(view->statisticsSheet());
    EXPECT_FALSE(view->statisticsSheet()->findChild<QWidget*>("statisticsCard"));  // header and Close
    view->statisticsSheet()->findChild<QAbstractButton*>("statisticsClose")->click();
    EXPECT_FALSE(view->statisticsSheet());

    stats = statisticsOf(100'000, 3725, 12, 7);
    view->showStatistics();
    auto value = [&](const char* label) {
        auto* l = view->statisticsSheet()->findChild<QLabel*>(QString("stat:") + label);
        return l ? l->text() : QString();
    };
    EXPECT_EQ(value("Total Transcriptions"), "100000");
    EXPECT_EQ(value("Total Duration"), "1h 2m");
    EXPECT_EQ(value("Favorites"), "7");
    EXPECT_EQ(value("Average Word Count"), "0");
}

TEST_F(HistoryWindow, SyncButtonSendsSyncAndWaitsWhileSyncing) {
    auto* sync = dynamic_cast<SyncStatusButton*>(view->part("syncStatus"));
    ASSERT_TRUE(sync);
    auto s = withItems({});
    s.unsyncedCount = 3;
    view->render(s);
    EXPECT_EQ(sync->model().badge, "3");
    sent.clear();
    sync->click();
    EXPECT_EQ(count<Feature::syncToCloud>(sent), 1u);
    s.isSyncing = true;
    view->render(s);
    EXPECT_FALSE(sync->isEnabled());
    EXPECT_EQ(sync->toolTip(), "Syncing...");
    sync->click();
    EXPECT_EQ(count<Feature::syncToCloud>(sent), 1u);
}

// A tooltip is shown by a label that reads markup wherever it sees some: the server's sync error
// in the sync button's is still shown as written.
TEST_F(HistoryWindow, TheSyncErrorInTheTooltipIsShownAsWritten) {
    velto::testing::MarkupTexts markup;
    auto* sync = dynamic_cast<SyncStatusButton*>(view->part("syncStatus"));
    ASSERT_TRUE(sync);
    for (const auto& text : markup.all()) {
        auto s = withItems({});
        s.syncError = text;
        view->render(s);
        QLabel tip;  // as QToolTip shows a text
        tip.setText(sync->toolTip());
        ASSERT_EQ(velto::testing::shownText(tip).toStdString(), "Sync error: " + text);
        tip.adjustSize();
        (void)tip.grab();
        EXPECT_FALSE(markup.imageRead()) << text;
    }
}

// The statistics count every stored entry, not the pages the window has loaded.
TEST_F(HistoryWindow, StatisticsCountEveryStoredEntry) {
    velto::testing::TemporaryHistory history;
    auto& store = history.manager;
    const auto ids = velto::testing::seedHistory(*store, 130, noon, [](std::size_t i) {
        return i % 2 ? std::string("two words") : std::string("one");
    });
    store->fetchItem(ids[3])->set(TranscriptionHistoryItem::Keys::isFavorite, true);
    store->modelContext().save();
    double duration = 0;
    for (std::size_t i = 0; i < 130; ++i) duration += 1.0 + static_cast<double>(i % 90);
    // Batches that do not divide the count, and one larger than it.
    for (std::size_t batch : {50u, 1000u}) {
        auto s = storedHistoryStatistics(*store, batch);
        ASSERT_TRUE(s);
        EXPECT_EQ(*s, *statisticsOf(130, duration, 65 * 2 + 65, 1)) << batch;
    }
    // The window with one loaded page shows the store's total.
    std::vector<Item> page;
    for (const auto& row : store->fetchItemsPage(core::HistorySortOrder::dateNewest, 0, 50))
        page.push_back(Item::of(*row));
    auto s = withItems(page);
    s.hasMoreItems = true;
    view->render(s);
    stats = storedHistoryStatistics(*store);
    view->showStatistics();
    auto* total = view->statisticsSheet()->findChild<QLabel*>("stat:Total Transcriptions");
    ASSERT_TRUE(total);
    EXPECT_EQ(total->text(), "130");
    view->statisticsSheet()->close();

    // The application's count takes one batch per turn of the main thread, so the window stays
    // responsive meanwhile; closing the sheet stops it.
    std::vector<std::optional<HistoryStatistics>> replies;
    auto counting = countStoredHistoryStatistics(*store, main, [&](auto s) { replies.push_back(s); }, 50);
    EXPECT_TRUE(main.runOne());
    EXPECT_TRUE(main.runOne());
    EXPECT_TRUE(replies.empty());  // 100 of 130 counted
    main.drain();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], statisticsOf(130, duration, 65 * 2 + 65, 1));
    counting = countStoredHistoryStatistics(*store, main, [&](auto s) { replies.push_back(s); }, 50);
    EXPECT_TRUE(main.runOne());
    counting.reset();
    main.drain();
    EXPECT_EQ(replies.size(), 1u);
    store->deleteAllItems();
    EXPECT_FALSE(storedHistoryStatistics(*store));
}

// The sheet's values are the sums over every stored entry, word by word as an entry counts
// its words: empty and blank texts, runs of odd white space, favourites, a deleted entry.
TEST_F(HistoryWindow, StatisticsSheetShowsTheSumsOverEveryEntry) {
    velto::testing::TemporaryHistory history;
    auto& store = history.manager;
    const std::vector<std::string> texts = {"",
                                            " \t\n ",
                                            "one",
                                            "  two\twords  ",
                                            "line\r\nbreaks\u2028and\u00A0nbsp\u3000too",
                                            "no\u200Bbreak here",
                                            "caf\u00E9 na\u00EFve bytes",
                                            "a\vb\fc",
                                            "end with space "};
    const auto ids = velto::testing::seedHistory(
        *store, 300, noon, [&](std::size_t i) { return texts[i % texts.size()]; });
    for (std::size_t i = 0; i < ids.size(); i += 7)
        store->fetchItem(ids[i])->set(TranscriptionHistoryItem::Keys::isFavorite, true);
    store->modelContext().save();
    store->deleteItem(store->fetchItem(ids[14]));

    std::int64_t count = 0, words = 0, favorites = 0;
    double duration = 0;
    for (const auto& row : store->fetchAllItems(core::HistorySortOrder::dateNewest)) {
        const auto data = toHistoryItemData(*row);
        ++count;
        words += static_cast<std::int64_t>(data.wordCount());
        duration += data.duration;
        favorites += data.isFavorite ? 1 : 0;
    }
    ASSERT_EQ(count, 299);
    ASSERT_EQ(favorites, 42);
    const auto expected = statisticsOf(count, duration, words, favorites);

    std::vector<std::optional<HistoryStatistics>> replies;
    auto counting = countStoredHistoryStatistics(
        *store, main, [&](auto s) { replies.push_back(s); }, 64);
    main.drain();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], expected);
    stats = replies[0];
    view->render(withItems({}));
    view->showStatistics();
    for (const auto& row : statRows(*expected)) {
        auto* label = view->statisticsSheet()->findChild<QLabel*>(
            QString::fromStdString("stat:" + row.label));
        ASSERT_TRUE(label) << row.label;
        EXPECT_EQ(label->text().toStdString(), row.value) << row.label;
    }
}

// Writes the window and its sheets in both appearances as PNG files into the folder named by
// VELTO_HISTORY_SCREENSHOTS; skipped without it.
TEST_F(HistoryWindow, Screenshots) {
    const char* dir = std::getenv("VELTO_HISTORY_SCREENSHOTS");
    if (!dir) GTEST_SKIP() << "VELTO_HISTORY_SCREENSHOTS not set";
    // The application installs its scroll bars app-wide; without them the pictures show Qt's.
    installScrollBarStyle();
    auto a = entry("Remind me to send the quarterly report to Dana before Friday, and book the "
                   "meeting room for the design review next Tuesday afternoon.");
    a.language = "en";
    a.tags = {"work", "todo"};
    a.speed = 92;
    a.accuracy = 97;
    a.isFavorite = true;
    a.audioFilePath = "/a.wav";
    a.segments = timed(wordsOf(a.text), 75.9 / static_cast<double>(wordsOf(a.text).size()));
    auto b = entry("Grocery list: oat milk, lemons, basil, two loaves of sourdough.", noon - 3600.0);
    b.audioFilePath = "/b.wav";
    b.wasEdited = true;
    b.originalText = "grocery list oat milk lemons basil two loaves of sourdough";
    auto c = entry(std::string("A long dictation that goes on. ") + std::string(40, 'x') +
                       " and then it keeps going with more words to fill three lines of text in "
                       "the row so that the Show More button appears below it for the reader.",
                   noon - 86400.0);
    auto s = withItems({a, b, c});
    s.unsyncedCount = 2;
    s.playingItemId = a.id;
    s.playbackState.isPlaying = true;
    s.retryingItemId = c.id;
    s.playbackState.duration = 75.9;
    s.playbackState.currentTime = 30;
    for (int i = 0; i < 120; ++i) s.playbackState.waveformData.push_back(0.002 * (i % 37) + 0.001 * (i % 7));
    stats = statisticsOf(3, 725, 80, 1);
    auto talk = entry("Shall we start with the budget? Yes, the numbers came in this morning. "
                      "Good, then the schedule after that.", noon - 7200.0);
    talk.diarizationStatus = DiarizationStatus::ready;
    talk.diarizedUtterances = std::vector<core::DiarizedUtterance>{
        {rt::Uuid::random(), "SPEAKER_00", 0, 2, "Shall we start with the budget?", std::nullopt},
        {rt::Uuid::random(), "SPEAKER_01", 2, 5, "Yes, the numbers came in this morning.", std::nullopt},
        {rt::Uuid::random(), "SPEAKER_00", 5, 7, "Good, then the schedule after that.", std::nullopt}};
    talk.tags = {"meeting"};
    auto failed = entry("An interview recorded in the hallway, with two voices.", noon - 9000.0);
    failed.diarizationStatus = DiarizationStatus::failed;
    failed.diarizationErrorMessage = "The speaker model could not be loaded";
    auto report = velto::testing::diagnosticsReport(0);
    report.counters.bufferedChunksDropped = 3;
    for (int i = 0; i < 24; ++i)
        report.events.push_back({i * 137, i % 3 ? "audio_sent" : "partial_transcript",
                                 i % 3 ? std::nullopt : std::optional<std::string>("chars=" + std::to_string(12 * i))});
    s.items.edit(0).diagnosticsData = report.encode();
    // The entrances start when a view is first drawn; the pictures show them settled.
    const auto settled = [&](QWidget* w) {
        QApplication::processEvents();
        (void)w->grab();
        clock->advance(std::chrono::seconds(2));
        return w->grab();
    };
    for (auto mode : {AppearanceResolver::Mode::light, AppearanceResolver::Mode::dark}) {
        AppearanceResolver::setMode(mode);
        const std::string suffix = mode == AppearanceResolver::Mode::dark ? "-dark.png" : "-light.png";
        view->render(s);
        click(0, view->list().geometryOf(0).actions[0]);  // opens the player
        click(1, view->list().geometryOf(1).checkbox);
        QApplication::processEvents();
        // The pointer over a word ahead of the one being spoken.
        view->list().pointerMoved(view->list().cardRect(0).topLeft() +
                                  view->list().geometryOf(0).words[14].center().toPoint());
        settled(view.get()).save(QString::fromStdString(std::string(dir) + "/history" + suffix));
        view->resize(520, 600);
        settled(view.get()).save(QString::fromStdString(std::string(dir) + "/words" + suffix));
        view->resize(900, 600);
        view->showStatistics();
        settled(view->statisticsSheet()).save(QString::fromStdString(std::string(dir) + "/statistics" + suffix));
        view->statisticsSheet()->close();
        view->showDiagnosticsSheet(a.id);
        settled(view->diagnosticsSheet()).save(QString::fromStdString(std::string(dir) + "/diagnostics" + suffix));
        view->diagnosticsSheet()->close();
        view->confirmDeleteSelected();
        settled(view->deleteConfirmation()).save(QString::fromStdString(std::string(dir) + "/delete" + suffix));
        view->deleteConfirmation()->close();
        auto failedRetry = s;
        failedRetry.retryError = "The upload could not reach the server";
        view->render(failedRetry);
        ASSERT_TRUE(view->retryAlert());
        settled(view->retryAlert()).save(QString::fromStdString(std::string(dir) + "/retry" + suffix));
        view->retryAlert()->close();
        view->render(s);
        view->showExportSheet();
        QApplication::processEvents();
        view->exportSheet()->grab().save(QString::fromStdString(std::string(dir) + "/export" + suffix));
        view->exportSheet()->close();
        view->showTagSheet(a.id);
        QApplication::processEvents();
        view->tagSheet()->grab().save(QString::fromStdString(std::string(dir) + "/tags" + suffix));
        view->tagSheet()->close();
        view->render(withItems({talk, failed}));
        settled(view.get()).save(QString::fromStdString(std::string(dir) + "/speakers" + suffix));
        view->render(withItems({}));
        settled(view.get()).save(QString::fromStdString(std::string(dir) + "/empty" + suffix));
        view->deselectAll();
    }
    AppearanceResolver::setMode(AppearanceResolver::Mode::light);
}

// ---- speakers, the menu, copies and exports ----

core::DiarizedUtterance said(std::string speaker, double start, std::string text) {
    return {rt::Uuid::random(), std::move(speaker), start, start + 1, std::move(text), std::nullopt};
}

Item labelled(std::vector<core::DiarizedUtterance> utterances) {
    auto i = entry("hello there hi");
    i.diarizationStatus = DiarizationStatus::ready;
    i.diarizedUtterances = std::move(utterances);
    return i;
}

TEST(HistoryRowContent, SpeakerNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"0", "Speaker 1"},     {"2", "Speaker 3"},   {"SPEAKER_00", "Speaker 1"}, {"speaker_7", "Speaker 8"},
        {"A", "Speaker A"},     {"host", "Speaker host"}, {"SPEAKER_01", "Speaker 2"}, {" 3 ", "Speaker 4"},
        {"-1", "Speaker 0"},    {"A_B", "Speaker A_B"}, {"__", "Speaker __"},       {"   ", "Speaker"},
        {"+4", "Speaker 5"},
    };
    for (auto [id, name] : cases) EXPECT_EQ(speakerDisplayName(id), name) << id;
}

TEST(HistoryRowContent, UtterancesAndStatus) {
    auto item = labelled({said("0", 0, "Hello"), said("1", 1, "Hi"), said("1", 2, "there")});
    auto merged = speakerUtterances(item, false);
    ASSERT_TRUE(merged);
    ASSERT_EQ(merged->size(), 2u);
    EXPECT_EQ(copyWithSpeakersText(*merged), "Speaker 1: Hello\nSpeaker 2: Hi there");
    EXPECT_EQ(copySpeakerOnlyText(*merged, "1"), "Hi there");

    std::vector<core::DiarizedUtterance> five;
    for (int i = 0; i < 5; ++i) five.push_back(said(std::to_string(i % 2), i, "u" + std::to_string(i)));
    const auto collapsed = utteranceList(five, false, 3);
    EXPECT_EQ(collapsed.blocks.size(), 3u);
    EXPECT_EQ(collapsed.hiddenLine, "2 more\u2026");
    EXPECT_TRUE(collapsed.needsExpansion);
    EXPECT_EQ(utteranceList(five, true, 3).blocks.size(), 5u);
    EXPECT_FALSE(utteranceList(five, true, 3).hiddenLine);
    EXPECT_EQ(utteranceList(five, false, 0).hiddenLine, "5 more\u2026");
    EXPECT_FALSE(utteranceList(five, false, 9).hiddenLine);
    EXPECT_FALSE(utteranceList({five.begin(), five.begin() + 3}, false, 3).needsExpansion);

    // An edited entry shows its speakers only as the original.
    item.wasEdited = true;
    item.originalText = "hello there hi";
    EXPECT_FALSE(speakerUtterances(item, false));
    EXPECT_TRUE(speakerUtterances(item, true));
    EXPECT_TRUE(rowModel(item, {}, {}).utterances.empty());
    EXPECT_EQ(rowModel(item, {}, {.showingOriginal = true}).utterances.size(), 2u);

    auto failed = entry("x");
    failed.diarizationStatus = DiarizationStatus::failed;
    EXPECT_EQ(statusLine(failed, false), (StatusLine{"Speaker labeling failed.", true}));
    failed.diarizationErrorMessage = "Timeout";
    EXPECT_EQ(statusLine(failed, false)->text, "Speaker labeling failed: Timeout");
    failed.diarizationStatus = DiarizationStatus::pending;
    EXPECT_EQ(statusLine(failed, false)->text, "Labeling speakers\u2026");
    failed.diarizationStatus = DiarizationStatus::ready;
    EXPECT_FALSE(statusLine(failed, false));
}

TEST(HistoryRowContent, MenusFollowTheEntry) {
    const auto titles = [](const std::vector<MenuEntry>& menu) {
        std::vector<std::string> out;
        for (auto& e : menu) out.push_back(e.kind == MenuEntry::Kind::separator ? "-" : e.title);
        return out;
    };
    auto plain = entry("a");
    EXPECT_EQ(titles(rowMenu(plain, {}, {}, true)),
              (std::vector<std::string>{"Copy Text", "Add to Favorites", "-", "Add Tag", "-", "Export", "-", "Delete"}));
    EXPECT_EQ(titles(rowMenu(plain, {}, {}, false)), (std::vector<std::string>{"Add Tag", "-", "Export", "-", "Delete"}));
    auto rich = labelled({said("2", 0, "a"), said("10", 1, "b"), said("2", 2, "c")});
    rich.audioFilePath = "/a.wav";
    rich.isFavorite = true;
    const auto menu = rowMenu(rich, {.isRetrying = true, .playingItemId = rich.id, .isPlaying = true}, {}, true);
    EXPECT_EQ(titles(menu), (std::vector<std::string>{"Pause Recording", "Copy Text", "Copy With Speakers",
                                                      "Copy Speaker Only", "Remove from Favorites",
                                                      "Retry Transcription", "-", "Add Tag", "-", "Export",
                                                      "Export With Speakers", "-", "Delete"}));
    EXPECT_EQ(titles(menu[3].children), (std::vector<std::string>{"Copy Speaker 11 Only", "Copy Speaker 3 Only"}));
    EXPECT_FALSE(menu[5].enabled);  // retrying
    auto failed = entry("f");
    failed.diarizationStatus = DiarizationStatus::failed;
    EXPECT_EQ(titles(rowMenu(failed, {}, {}, true))[1], "Retry Speaker Labeling");
}

TEST(HistoryRowContent, TextExport) {
    auto item = entry("Hello world");
    item.duration = 65;
    item.modelId = "local/parakeet-tdt-0.6b-v2";
    EXPECT_EQ(transcriptionExportText(item, false, false, "1/5/25, 3:04 PM"),
              "Transcription\nDate: 1/5/25, 3:04 PM\nModel: Parakeet V2\n"
              "Model ID: local/parakeet-tdt-0.6b-v2\nProvider: parakeet\nDuration: 1:05\nWords: 2\n\n"
              "Hello world\n");
    // A missing or bare model id writes an empty id rather than failing.
    for (std::optional<std::string> id : {std::optional<std::string>(), std::optional<std::string>("whisper-1"),
                                          std::optional<std::string>("")})
        EXPECT_EQ(exportModelId(id), "");
    auto labelledItem = labelled({said("0", 0, "Hi"), said("1", 1, "Yo")});
    labelledItem.tags = {"a", "b"};
    const auto text = transcriptionExportText(labelledItem, false, true, "D");
    EXPECT_NE(text.find("Tags: a, b\n\nSpeaker 1: Hi\nSpeaker 2: Yo\n"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 3), "Yo\n");
    // File names carry no path separators or colons, whatever the locale's date holds.
    EXPECT_EQ(proposedFileName("transcription-", "14/03/2026 12:00", ".txt"), "transcription-14-03-2026 12-00.txt");
}

TEST_F(HistoryWindow, TextExportWritesTheFileOrSaysWhyNot) {
    velto::testing::TempDir folder{"velto-history-export-"};
    auto a = entry("exported words");
    view->render(withItems({a}));
    view->openContextMenu(a.id, QPoint(10, 10));
    ASSERT_TRUE(view->rowMenu());
    const auto choose = [&](const char* title) {
        for (auto* action : view->rowMenu()->actions())
            if (action->text() == title) return action->trigger();
        FAIL() << title;
    };
    saveTo = (folder.path() / "out.txt").string();
    choose("Export");
    ASSERT_EQ(proposedNames.size(), 1u);
    EXPECT_EQ(proposedNames[0].find_first_of("/:"), std::string::npos);
    EXPECT_EQ(proposedNames[0].rfind("transcription-", 0), 0u);
    std::ifstream in(*saveTo);
    std::string written((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(written.rfind("Transcription\n", 0), 0u);
    EXPECT_TRUE(alerts.empty());
    // A folder that does not exist: the user is told.
    saveTo = (folder.path() / "missing" / "out.txt").string();
    view->openContextMenu(a.id, QPoint(10, 10));
    choose("Export");
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].rfind("Export Failed: ", 0), 0u);
    // Cancelled: nothing written, nothing said.
    saveTo.reset();
    view->openContextMenu(a.id, QPoint(10, 10));
    choose("Export");
    EXPECT_EQ(alerts.size(), 1u);

    sent.clear();
    view->openContextMenu(a.id, QPoint(10, 10));
    choose("Delete");  // no confirmation
    ASSERT_TRUE(last<Feature::deleteItem>(sent));
    EXPECT_EQ(last<Feature::deleteItem>(sent)->id, a.id);
}

TEST_F(HistoryWindow, SpeakerCopiesAndTheFailureRetry) {
    auto a = labelled({said("0", 0, "Hello there"), said("1", 1, "Hi")});
    auto b = entry("b");
    b.diarizationStatus = DiarizationStatus::failed;
    view->render(withItems({a, b}));
    EXPECT_EQ(view->list().modelOf(0).utterances.size(), 2u);
    view->openContextMenu(a.id, QPoint(10, 10));
    for (auto* action : view->rowMenu()->actions())
        if (action->text() == "Copy With Speakers") action->trigger();
    EXPECT_EQ(copied, (std::vector<std::string>{"Speaker 1: Hello there\nSpeaker 2: Hi"}));
    const auto g = view->list().geometryOf(1);
    ASSERT_FALSE(g.statusRetry.isEmpty());
    click(1, g.statusRetry);
    ASSERT_TRUE(last<Feature::retrySpeakerLabeling>(sent));
    EXPECT_EQ(last<Feature::retrySpeakerLabeling>(sent)->id, b.id);
}

TEST(HistoryExportFile, WritesWholeOrNotAtAll) {
    velto::testing::TempDir folder{"velto-history-write-"};
    const auto path = folder.path() / "t.txt";
    EXPECT_FALSE(writeTextAtomically(path, "one"));
    EXPECT_FALSE(writeTextAtomically(path, "two"));
    std::ifstream in(path);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "two");
    EXPECT_TRUE(writeTextAtomically(folder.path() / "no" / "t.txt", "x"));
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
}

// The whole history's export runs after its sheet has closed: a file that cannot be written is
// told of in an alert, and nothing is left under the chosen name.
TEST(HistoryExportFailure, AFailedWriteSaysWhyAndLeavesNoFile) {
    auto clock = std::make_shared<rt::TestClock>();
    rt::ManualMainExecutor main{clock};
    rt::ScopedMainExecutor scoped{main};
    velto::testing::StoredHistoryWindow w(main);
    velto::testing::seedHistory(*w.manager, 3, noon, [](std::size_t i) { return "entry " + std::to_string(i); });
    std::optional<std::filesystem::path> saveTo;
    w.files = FileClient::withPanel([&](const std::string&, const FileClient::ContentTypes&) { return saveTo; });
    w.open();
    ASSERT_TRUE(w.pump([&] { return w.view->listedCount() == 3; }));
    std::filesystem::create_directory(w.folder.path() / "taken.txt");
    struct Case {
        const char* button;
        std::filesystem::path target;
        bool fails;
    };
    const Case cases[] = {
        {"exportJSON", w.folder.path() / "missing" / "history.json", true},
        {"exportPlainText", w.folder.path() / "taken.txt", true},  // a folder holds the name
        {"exportPlainText", w.folder.path() / "history.txt", false},
    };
    for (const auto& c : cases) {
        saveTo = c.target;
        w.view->showExportSheet();
        w.view->exportSheet()->findChild<QAbstractButton*>(c.button)->click();
        if (!c.fails) {
            ASSERT_TRUE(w.pump([&] { return std::filesystem::is_regular_file(c.target); }));
            w.settle();
            EXPECT_FALSE(w.view->exportAlert()) << c.target;
            continue;
        }
        ASSERT_TRUE(w.pump([&] { return w.view->exportAlert() != nullptr; })) << c.target;
        EXPECT_EQ(w.view->exportAlert()->windowTitle(), "Export Failed");
        EXPECT_TRUE(w.view->exportAlert()->text().contains(
            QString::fromStdString(c.target.filename().string())));
        EXPECT_FALSE(std::filesystem::is_regular_file(c.target));
        w.view->exportAlert()->button(QMessageBox::Ok)->click();
        w.settle();
        EXPECT_FALSE(w.state().error);
        EXPECT_FALSE(w.view->exportAlert());
    }
}

// The feature keeps one error, the last operation's: only an export's is told as a failed
// export, and an earlier operation's error does not pass for the export's.
TEST_F(HistoryWindow, OnlyTheExportsOwnErrorIsShownAsAFailedExport) {
    auto a = entry("a");
    auto s = withItems({a});
    s.error = "Failed to fetch history items";
    view->render(s);
    EXPECT_FALSE(view->exportAlert());
    sent.clear();
    view->showExportSheet();
    view->exportSheet()->findChild<QAbstractButton*>("exportJSON")->click();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<Feature::dismissError>(sent[0]));
    EXPECT_TRUE(std::holds_alternative<Feature::exportItems>(sent[1]));
    s.error.reset();
    view->render(s);
    EXPECT_FALSE(view->exportAlert());
    s.error = "Could not write \"history.json\": No space left on device";
    view->render(s);
    ASSERT_TRUE(view->exportAlert());
    EXPECT_EQ(view->exportAlert()->text(), QString::fromStdString(*s.error));
    view->exportAlert()->button(QMessageBox::Ok)->click();
    EXPECT_TRUE(std::holds_alternative<Feature::dismissError>(sent.back()));
    s.error.reset();
    view->render(s);
    // An export, then another operation: its error is not the export's.
    view->showExportSheet();
    view->exportSheet()->findChild<QAbstractButton*>("exportPlainText")->click();
    ASSERT_TRUE(chooseFromMenu(a, "Add to Favorites"));
    s.error = "Failed to update history item";
    view->render(s);
    EXPECT_FALSE(view->exportAlert());
}

// The tag sheet's add reaches the SQLite store through the history feature's store.
TEST(HistoryTagSheet, AddsTheTrimmedTagToTheStoredEntry) {
    auto clock = std::make_shared<rt::TestClock>();
    rt::ManualMainExecutor main{clock};
    rt::ScopedMainExecutor scoped{main};
    velto::testing::StoredHistoryWindow w(main);
    const auto id = w.manager->saveTranscription(velto::testing::transcription("tag me", 2))->id();
    w.open();
    ASSERT_TRUE(w.listed());
    auto& view = *w.view;
    auto& manager = w.manager;

    view.showTagSheet(id);
    auto* sheet = view.tagSheet();
    ASSERT_TRUE(sheet);
    auto* field = sheet->findChild<QLineEdit*>("tagName");
    auto* add = sheet->findChild<QAbstractButton*>("tagAdd");
    field->setText("  ");
    EXPECT_FALSE(add->isEnabled());
    Q_EMIT field->returnPressed();
    EXPECT_TRUE(view.tagSheet());  // blanks send nothing
    field->setText(" Work ");
    Q_EMIT field->returnPressed();
    EXPECT_FALSE(view.tagSheet());
    ASSERT_TRUE(main.runUntil([&] { return !manager->fetchItem(id)->tags().empty(); }));
    EXPECT_EQ(manager->fetchItem(id)->tags(), std::vector<std::string>{"Work"});
    ASSERT_TRUE(main.runUntil([&] { return view.list().modelOf(0).tags == std::vector<std::string>{"Work"}; }));
    // The chip's remove reaches the store too, also for a tag longer than the card is wide.
    const auto removeFirstTag = [&] {
        ASSERT_TRUE(w.listed());
        const auto g = view.list().geometryOf(0, 0);
        const QPoint at = view.list().cardRect(0).topLeft() + g.tagRemoves[0].center().toPoint();
        view.list().pointerMoved(at);
        view.list().pointerPressed(at);
        view.list().pointerReleased(at);
        ASSERT_TRUE(main.runUntil([&] { return manager->fetchItem(id)->tags().empty(); }));
    };
    removeFirstTag();
    const std::string longTag(300, 'W');
    view.showTagSheet(id);
    view.tagSheet()->findChild<QLineEdit*>("tagName")->setText(QString::fromStdString(longTag));
    Q_EMIT view.tagSheet()->findChild<QLineEdit*>("tagName")->returnPressed();
    ASSERT_TRUE(main.runUntil([&] { return view.list().modelOf(0).tags == std::vector<std::string>{longTag}; }));
    removeFirstTag();
}

// One instant, 2026-12-20 21:30 UTC, as the row (and the sync tooltip) and the export's file
// name write it in the person's locale and time zone: the locale's order, words, digits and
// glue, never an English pattern filled with the locale's month.
TEST(HistoryDates, AbbreviatedAsTheLocaleWritesThem) {
    const auto instant = rt::Date::fromTimeIntervalSince1970(1'797'802'200);
    struct Case {
        core::CalendarEnvironment env;
        const char* date;
        const char* dateTime;
        const char* fileName;
    };
    const Case cases[] = {
        {{"en_US", "UTC"}, "Dec 20, 2026", "Dec 20, 2026 at 9:30 PM", "transcription-Dec 20, 2026.txt"},
        {{"en_US", "America/New_York"}, "Dec 20, 2026", "Dec 20, 2026 at 4:30 PM",
         "transcription-Dec 20, 2026.txt"},
        {{"de_DE", "UTC"}, "20. Dez. 2026", "20. Dez. 2026 um 21:30", "transcription-20. Dez. 2026.txt"},
        {{"fr_FR", "UTC"}, "20 déc. 2026", "20 déc. 2026 à 21:30", "transcription-20 déc. 2026.txt"},
        {{"ja_JP", "Asia/Tokyo"}, "2026年12月21日", "2026年12月21日 6:30", "transcription-2026年12月21日.txt"},
        {{"ar_EG", "UTC"}, "٢٠ ديسمبر ٢٠٢٦", "٢٠ ديسمبر ٢٠٢٦ في ٩:٣٠ م", "transcription-٢٠ ديسمبر ٢٠٢٦.txt"},
        // A locale whose abbreviated date is numeric, with slashes a file name cannot hold.
        {{"pt_PT", "UTC"}, "20/12/2026", "20/12/2026 às 21:30", "transcription-20-12-2026.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env.localeIdentifier + " in " + c.env.timeZoneIdentifier);
        rt::DependencyValues deps(rt::DependencyContext::test);
        deps.set<core::CalendarEnvironmentKey>(c.env);
        rt::DependencyValues::withValues(deps, [&] {
            EXPECT_EQ(abbreviatedDate(instant), c.date);
            EXPECT_EQ(rowDateText(instant).toStdString(), c.dateTime);
            EXPECT_EQ(proposedFileName("transcription-", abbreviatedDate(instant), ".txt"), c.fileName);
        });
    }
}

// The export's "Date: " line: the locale's numeric date with the whole year and its short time,
// joined as the locale joins them; the short style cut the year to two digits ("12/20/26").
TEST(HistoryDates, TheExportsDateIsNumericWithTheWholeYear) {
    const auto instant = rt::Date::fromTimeIntervalSince1970(1'797'802'200);
    const std::pair<core::CalendarEnvironment, const char*> cases[] = {
        {{"en_US", "UTC"}, "12/20/2026, 9:30 PM"},
        {{"en_US", "America/New_York"}, "12/20/2026, 4:30 PM"},
        {{"de_DE", "UTC"}, "20.12.2026, 21:30"},
        {{"ja_JP", "Asia/Tokyo"}, "2026/12/21 6:30"},
    };
    for (const auto& [env, text] : cases) {
        SCOPED_TRACE(env.localeIdentifier + " in " + env.timeZoneIdentifier);
        rt::DependencyValues deps(rt::DependencyContext::test);
        deps.set<core::CalendarEnvironmentKey>(env);
        rt::DependencyValues::withValues(deps, [&] { EXPECT_EQ(numericDateTime(instant), text); });
    }
}

// The application runs in the person's locale (Qt sets it): the rates, event times and language
// badges read as in every other, without a decimal comma or tr_TR's "iT".
class HistoryTextsInLocale : public ::testing::TestWithParam<std::string> {};

TEST_P(HistoryTextsInLocale, NumbersAndCodesReadTheSame) {
    VELTO_USE_PROCESS_LOCALE(locale, GetParam());
    EXPECT_EQ(formatPlaybackRate(1.5), "1.5\u00D7");
    EXPECT_EQ(formatPlaybackRate(0.75), "0.75\u00D7");
    EXPECT_EQ(diagnosticsEventTime(1234), "1.23s");
    auto item = entry("ciao a tutti");
    item.language = "it";
    const auto m = rowModel(item, RowInputs{}, {});
    ASSERT_EQ(m.badges.size(), 4u);
    EXPECT_EQ(m.badges[2], (Badge{NucleoIcon::earth, "IT"}));
}

INSTANTIATE_TEST_SUITE_P(PersonLocales, HistoryTextsInLocale,
                         ::testing::ValuesIn(velto::testing::personLocales()),
                         velto::testing::localeTestName);

// ---- the row's player ----

TEST(HistoryPlayer, RatesAndBars) {
    const std::pair<double, const char*> rates[] = {{0.5, "0.5\u00D7"}, {0.75, "0.75\u00D7"}, {1.0, "1\u00D7"},
                                                    {1.25, "1.25\u00D7"}, {1.5, "1.5\u00D7"}, {2.0, "2\u00D7"}};
    for (auto [rate, label] : rates) EXPECT_EQ(formatPlaybackRate(rate), label);
    const auto bars = compactWaveformBars({0.16, 0.01, 0.0}, 300, 40);
    ASSERT_EQ(bars.size(), 60u);
    EXPECT_DOUBLE_EQ(bars.front().height(), 34);
    EXPECT_DOUBLE_EQ(bars.back().height(), 4);
    EXPECT_DOUBLE_EQ(bars.back().left(), 59 * 5);
    EXPECT_DOUBLE_EQ(compactWaveformBars({0.01}, 300, 40)[7].height(), 8.5);  // one sample: every bar
    EXPECT_TRUE(compactWaveformBars({}, 300, 40).empty());
    EXPECT_TRUE(compactWaveformBars({0.5}, 4, 40).empty());
    // Fewer samples than bars: rounded down, so the middle bars repeat the first sample.
    const auto two = compactWaveformBars({0.16, 0.0}, 20, 40);
    EXPECT_DOUBLE_EQ(two[2].height(), 34);
    EXPECT_DOUBLE_EQ(two[3].height(), 4);
    RowLocalState idle;
    EXPECT_EQ(displayedProgress(idle, 5, 0), 0);
    EXPECT_EQ(displayedProgress(idle, 12, 10), 1.2);  // not clamped
    EXPECT_EQ(displayedProgress({.targetProgress = 0.3}, 5, 10), 0.3);
    EXPECT_EQ(displayedProgress({.isDragging = true, .dragProgress = 0.7, .targetProgress = 0.3}, 5, 10), 0.7);
}

TEST_F(HistoryWindow, PlayerControlsAndScrubbing) {
    auto a = entry("a");
    a.audioFilePath = "/a.wav";
    auto s = withItems({a});
    view->render(s);
    click(0, view->list().geometryOf(0).actions[0]);  // play: opens the player
    s.playingItemId = a.id;
    s.playbackState.duration = 83;
    s.playbackState.currentTime = 7.9;
    s.playbackState.waveformData = {0.1, 0.2, 0.05};
    view->render(s);
    auto m = view->list().modelOf(0);
    ASSERT_TRUE(m.player);
    EXPECT_EQ(m.player->time, "0:07 / 1:23");
    EXPECT_EQ(m.player->rate, "1\u00D7");
    auto g = view->list().geometryOf(0);
    sent.clear();
    click(0, g.skipBack);
    click(0, g.skipForward);
    click(0, g.playPause);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(std::get<Feature::skipAudio>(sent[0]).seconds, -5);
    EXPECT_EQ(std::get<Feature::skipAudio>(sent[1]).seconds, 5);
    EXPECT_TRUE(std::holds_alternative<Feature::togglePlayback>(sent[2]));

    // Press at the middle, drag off the left end, release: seeks follow, the playhead holds.
    sent.clear();
    auto& list = view->list();
    const QPoint origin = list.cardRect(0).topLeft();
    list.pointerPressed(origin + g.scrub.center().toPoint());
    EXPECT_NEAR(last<Feature::seekAudio>(sent)->time, 41.5, 0.5);
    list.pointerMoved(origin + QPoint(-50, static_cast<int>(g.scrub.center().y())));
    EXPECT_EQ(last<Feature::seekAudio>(sent)->time, 0);
    list.pointerReleased(origin + QPoint(-50, static_cast<int>(g.scrub.center().y())));
    EXPECT_EQ(count<Feature::seekAudio>(sent), 2u);  // nothing on release
    EXPECT_EQ(view->list().modelOf(0).player->progress, 0);
    clock->advance(std::chrono::milliseconds(200));
    EXPECT_NEAR(view->list().modelOf(0).player->progress, 7.9 / 83, 1e-9);

    click(0, g.closePlayer);
    EXPECT_TRUE(last<Feature::stopAudio>(sent));
    EXPECT_FALSE(view->list().modelOf(0).player);
}

namespace {

// `seconds` of a quiet 440 Hz tone at 16 kHz.
std::vector<float> tone(std::uint32_t seconds) {
    std::vector<float> samples(16000 * seconds);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float>(0.06 * std::sin(static_cast<double>(i) * 2 * M_PI * 440 / 16000));
    return samples;
}

// The window over a real store holding one recorded entry, with the given player behind the
// history feature. The recording is a tone as long as the entry.
struct RecordedEntryWindow : velto::testing::StoredHistoryWindow {
    RecordedEntryWindow(rt::ManualMainExecutor& executor, SaveTranscriptionRequest request,
                        AudioPlaybackClient player)
        : StoredHistoryWindow(executor) {
        velto::testing::writeMonoWav16(*storage->audioDirectory() / "rec.wav",
                                       tone(static_cast<std::uint32_t>(request.duration)), 16000);
        request.audioFilePath = "rec.wav";
        manager->saveTranscription(request);
        open(std::move(player));
    }
};

}  // namespace

// A recording played through the private sound server: the row's play opens the player, which
// shows the player's real duration; a press on the scrub bar's middle seeks there.
TEST(HistoryPlayerLive, PlaysAndScrubsThroughTheSoundServer) {
    rt::ManualMainExecutor main{rt::ContinuousClock::shared()};
    rt::ScopedMainExecutor scoped{main};
    RecordedEntryWindow w(main, velto::testing::transcription("listen", 4), AudioPlaybackClient::liveValue());
    ASSERT_TRUE(w.listed());
    auto& list = w.list();
    w.click(list.geometryOf(0).actions[0]);
    ASSERT_TRUE(w.pump([&] { return w.state().playbackState.duration > 3.5 && list.modelOf(0).player; }))
        << w.state().error.value_or("");
    EXPECT_EQ(list.modelOf(0).player->time.substr(list.modelOf(0).player->time.size() - 4), "0:04");
    w.click(list.geometryOf(0).scrub);
    ASSERT_TRUE(w.pump([&] { return w.state().playbackState.currentTime >= 1.8; }));
    w.click(list.geometryOf(0).closePlayer);
    ASSERT_TRUE(w.pump([&] { return !w.state().playingItemId; }));
    EXPECT_FALSE(list.modelOf(0).player);
    // The close's stop runs in an effect the store may drop as the test ends: stopped here,
    // the recording cannot play on to its end and report it to a later test's main thread.
    w.playback->stop();
}

namespace {

// How many "Velto playback" streams of this process the sound server plays now (not corked).
int playingStreams() {
    std::string out;
    if (FILE* p = popen("LC_ALL=C pactl list sink-inputs 2>/dev/null", "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    const std::string pid = "application.process.id = \"" + std::to_string(::getpid()) + "\"";
    int playing = 0;
    bool ours = false, named = false, corked = true;
    auto finish = [&] { playing += ours && named && !corked; };
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Sink Input #", 0) == 0) {
            finish();
            ours = named = false;
            corked = true;
        }
        if (line.find("Corked: no") != std::string::npos) corked = false;
        if (line.find("media.name = \"Velto playback\"") != std::string::npos) named = true;
        if (line.find(pid) != std::string::npos) ours = true;
    }
    finish();
    return playing;
}

}  // namespace

// Closing the window while a recording plays stops it: the window holds its only controls.
// The sound server plays none of this process's streams afterwards, and the reopened window
// shows nothing loaded.
TEST(HistoryPlayerLive, ClosingTheWindowStopsTheRecording) {
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no test sound server: run in scripts/test-env";
    rt::ManualMainExecutor main{rt::ContinuousClock::shared()};
    rt::ScopedMainExecutor scoped{main};
    RecordedEntryWindow w(main, velto::testing::transcription("listen", 30), AudioPlaybackClient::liveValue());
    ASSERT_TRUE(w.listed());
    auto& list = w.list();
    w.click(list.geometryOf(0).actions[0]);
    ASSERT_TRUE(w.pump([&] { return w.state().playbackState.isPlaying && playingStreams() == 1; }))
        << w.state().error.value_or("");

    ASSERT_TRUE(w.view->close());
    EXPECT_FALSE(w.view->isVisible());
    EXPECT_TRUE(w.pump([&] { return !w.state().playingItemId && playingStreams() == 0; }))
        << "still playing behind the closed window";
    EXPECT_EQ(w.state().playbackState, PlaybackClientState{});

    w.view->show();  // loads the list again
    ASSERT_TRUE(w.pump([&] { return !w.state().isLoading && w.view->listedCount() == 1; }));
    EXPECT_FALSE(w.state().playingItemId);
    EXPECT_FALSE(list.modelOf(0).player);
    w.playback->stop();  // as above: nothing plays on into a later test
}

// The window over a real store of 24 entries and, newest, one with a recording, worked from
// the keyboard: the keys go where the focus is, as a person's do.
struct KeyboardHistoryWindow : velto::testing::StoredHistoryWindow {
    rt::Uuid recordedId;

    KeyboardHistoryWindow(rt::ManualMainExecutor& executor, std::optional<AudioPlaybackClient> player)
        : StoredHistoryWindow(executor) {
        installFocusRing();
        for (int i = 0; i < 24; ++i)
            manager->saveTranscription(velto::testing::transcription("entry " + std::to_string(i), 3));
        velto::testing::writeMonoWav16(*storage->audioDirectory() / "rec.wav", tone(4), 16000);
        auto recorded = velto::testing::transcription("the recorded one", 4);
        recorded.audioFilePath = "rec.wav";
        recordedId = manager->saveTranscription(recorded)->id();
        open(std::move(player));
        QApplication::setActiveWindow(view.get());
    }
    ~KeyboardHistoryWindow() {
        // A click ends the keyboard's ring, which would otherwise follow into the next test.
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(1, 1), view->mapToGlobal(QPointF(1, 1)),
                          Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view.get(), &press);
    }

    bool listedAll() {
        return pump([&] { return view->listedCount() == 25 && list().indexAt(list().cardRect(0).center()).isValid(); });
    }
    const Item& entryAt(int row) { return static_cast<const HistoryListModel*>(list().model())->item(row); }
    QString textOf(int row) { return QString::fromStdString(entryAt(row).text); }
    void press(int key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        QWidget* target = QApplication::focusWidget();
        QKeyEvent event(QEvent::KeyPress, key, mods, key == Qt::Key_Space ? " " : "");
        QApplication::sendEvent(target ? target : view.get(), &event);
        QApplication::processEvents();
    }
    // Tab from the search field until the focus comes round to it again or reaches the list.
    bool tabToList() {
        auto* search = view->findChild<QLineEdit*>();
        search->setFocus(Qt::TabFocusReason);
        for (int i = 0; i < 40 && QApplication::focusWidget() != &list(); ++i) {
            press(Qt::Key_Tab);
            if (QApplication::focusWidget() == search) return false;
        }
        return QApplication::focusWidget() == &list();
    }
    // What a screen reader reads of the focus: the focused row's name; empty without one. Read
    // afresh: with no reader on the bus Qt does not tell the rows' interfaces that the rows
    // were replaced (with one it does).
    QString readFocus() {
        QAccessible::deleteAccessibleInterface(
            QAccessible::uniqueId(QAccessible::queryAccessibleInterface(&list())));
        auto* focused = QAccessible::queryAccessibleInterface(&list())->focusChild();
        if (!focused || !focused->state().focused) return {};
        return focused->text(QAccessible::Name);
    }
    // Whether the accent ring is drawn in the gap left of the row's card.
    bool ringed(int row) {
        const QColor accent = toQColor(Theme::Colors::accent());
        const QImage image = list().viewport()->grab().toImage();
        const QRect card = list().cardRect(row);
        const QColor c = image.pixelColor(card.left() - 2, card.top() + std::min(40, card.height() / 2));
        return std::abs(c.red() - accent.red()) + std::abs(c.green() - accent.green()) +
                   std::abs(c.blue() - accent.blue()) < 60;
    }
};

// Tab reaches the list, whose current row shows the focus ring and is what a screen reader
// reads; Up, Down, Home, End and the page keys move it and keep it in sight; Ctrl+Space is its
// checkbox; the Menu key or Shift+F10 opens its context menu, whose Delete leaves the next row
// current. A click takes the ring away and leaves the current row where it was.
TEST(HistoryRowsFromTheKeyboard, MoveSelectOpenTheMenuAndAreRead) {
    auto clock = std::make_shared<rt::TestClock>();
    rt::ManualMainExecutor main{clock};
    rt::ScopedMainExecutor scoped{main};
    KeyboardHistoryWindow w(main, std::nullopt);
    auto& view = *w.view;
    auto& list = w.list();
    ASSERT_TRUE(w.listedAll());
    clock->advance(std::chrono::seconds(3));  // the rows' entrances end
    ASSERT_EQ(w.textOf(0), "the recorded one");  // the newest entry comes first

    ASSERT_TRUE(w.tabToList()) << "Tab does not reach the rows";
    EXPECT_EQ(list.currentRow(), 0);
    EXPECT_EQ(w.readFocus(), w.textOf(0));
    EXPECT_TRUE(w.ringed(0)) << "the current row shows no focus ring";
    EXPECT_FALSE(w.ringed(1));

    struct Move {
        int key;
        int row;  // -1: a row further down, short of the last
    };
    for (const Move m : {Move{Qt::Key_Down, 1}, Move{Qt::Key_Down, 2}, Move{Qt::Key_Up, 1},
                         Move{Qt::Key_End, 24}, Move{Qt::Key_Home, 0}, Move{Qt::Key_PageDown, -1}}) {
        SCOPED_TRACE(m.key);
        w.press(m.key);
        clock->advance(std::chrono::seconds(3));  // rows come into view with their entrance
        const int row = list.currentRow();
        if (m.row >= 0) {
            EXPECT_EQ(row, m.row);
        } else {
            EXPECT_GT(row, 1);
            EXPECT_LT(row, 24);
        }
        ASSERT_GE(row, 0);
        EXPECT_TRUE(list.viewport()->rect().intersects(list.cardRect(row))) << "out of sight";
        EXPECT_EQ(w.readFocus(), w.textOf(row));
        EXPECT_TRUE(w.ringed(row));
    }
    if (const char* dir = std::getenv("VELTO_HISTORY_SCREENSHOTS"))
        view.grab().save(QStringLiteral("%1/history-keyboard-row.png").arg(QString::fromLocal8Bit(dir)));

    // Ctrl+Space is the current row's checkbox; Space alone is the window's.
    w.press(Qt::Key_Home);
    w.press(Qt::Key_Down);
    const auto second = w.entryAt(1).id;
    w.press(Qt::Key_Space, Qt::ControlModifier);
    EXPECT_EQ(view.selectedItems(), std::set<rt::Uuid>{second});
    w.press(Qt::Key_Space);
    EXPECT_EQ(view.selectedItems(), std::set<rt::Uuid>{second});
    w.press(Qt::Key_Space, Qt::ControlModifier);
    EXPECT_TRUE(view.selectedItems().empty());
    EXPECT_EQ(list.currentRow(), 1);

    struct MenuKey {
        int key;
        Qt::KeyboardModifiers mods;
    };
    for (const MenuKey k : {MenuKey{Qt::Key_Menu, Qt::NoModifier}, MenuKey{Qt::Key_F10, Qt::ShiftModifier}}) {
        SCOPED_TRACE(k.key);
        w.press(k.key, k.mods);
        ASSERT_NE(view.rowMenu(), nullptr);
        QAction* remove = nullptr;
        for (auto* action : view.rowMenu()->actions())
            if (action->text() == "Delete") remove = action;
        ASSERT_NE(remove, nullptr);
        // The menu is the current row's: its Delete removes that entry from the store.
        const auto current = w.entryAt(list.currentRow()).id;
        const auto next = w.entryAt(list.currentRow() + 1).id;
        const auto before = view.listedCount();
        remove->trigger();
        view.rowMenu()->close();
        ASSERT_TRUE(w.pump([&] { return view.listedCount() == before - 1; }));
        clock->advance(std::chrono::seconds(3));  // the deleted row has left
        EXPECT_FALSE(w.manager->fetchItem(current));
        EXPECT_EQ(list.currentRow(), 1);
        EXPECT_EQ(w.entryAt(list.currentRow()).id, next);
        EXPECT_EQ(w.readFocus(), w.textOf(1));
    }

    QMouseEvent click(QEvent::MouseButtonPress, QPointF(2, 2), list.viewport()->mapToGlobal(QPointF(2, 2)),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(list.viewport(), &click);
    EXPECT_FALSE(showsFocusRing(list));
    EXPECT_FALSE(w.ringed(1));
    EXPECT_EQ(list.currentRow(), 1);
}

// Return plays the current row's recording through the private sound server and opens its
// player, the focus staying on the row; Space, the window's playback key, pauses it there.
TEST(HistoryRowsFromTheKeyboard, ReturnPlaysTheRecordingAndSpacePausesIt) {
    rt::ManualMainExecutor main{rt::ContinuousClock::shared()};
    rt::ScopedMainExecutor scoped{main};
    KeyboardHistoryWindow w(main, AudioPlaybackClient::liveValue());
    auto& list = w.list();
    ASSERT_TRUE(w.listedAll());
    ASSERT_TRUE(w.tabToList());
    w.press(Qt::Key_Down);
    w.press(Qt::Key_Return);  // an entry without a recording: nothing to play
    w.press(Qt::Key_Up);
    ASSERT_EQ(list.currentRow(), 0);
    EXPECT_FALSE(w.state().playingItemId);
    w.press(Qt::Key_Return);
    ASSERT_TRUE(w.pump([&] { return w.state().playingItemId == w.recordedId && w.state().playbackState.isPlaying; }))
        << w.state().error.value_or("");
    ASSERT_TRUE(w.pump([&] { return list.modelOf(0).player.has_value(); }));
    EXPECT_EQ(QApplication::focusWidget(), &list);
    w.press(Qt::Key_Space);
    ASSERT_TRUE(w.pump([&] { return !w.state().playbackState.isPlaying; }));
    EXPECT_EQ(list.currentRow(), 0);
    w.playback->stop();
}

// ---- the word timeline ----

TEST(HistoryTranscriptWords, FlowLayoutArrangements) {
    struct Case {
        const char* name;
        std::vector<QSizeF> items;
        double width;
        std::vector<QPointF> positions;
        QSizeF size;
    };
    const Case cases[] = {
        {"wraps the third", {{40, 20}, {40, 20}, {40, 20}}, 100, {{0, 0}, {42, 0}, {0, 22}}, {84, 42}},
        // The trailing gap is reported; the width can pass the line's by the gap.
        {"two fit", {{50, 20}, {48, 12}}, 100, {{0, 0}, {52, 0}}, {102, 20}},
        {"ends exactly at the width", {{50, 10}, {48, 10}}, 100, {{0, 0}, {52, 0}}, {102, 10}},
        {"one pixel over wraps", {{50, 10}, {49, 10}}, 100, {{0, 0}, {0, 12}}, {52, 22}},
        {"too wide still placed", {{150, 20}}, 100, {{0, 0}}, {152, 20}},
        {"too wide after another", {{20, 10}, {150, 10}}, 100, {{0, 0}, {0, 12}}, {152, 22}},
        {"lines take their tallest", {{30, 10}, {30, 30}, {60, 5}}, 70, {{0, 0}, {32, 0}, {0, 32}}, {64, 37}},
        {"nothing", {}, 100, {}, {0, 0}},
    };
    const FlowLayout flow{2};
    for (const auto& c : cases) {
        const auto a = flow.arrange(c.items, c.width);
        EXPECT_EQ(a.positions, c.positions) << c.name;
        EXPECT_EQ(a.size, c.size) << c.name;
        EXPECT_EQ(flow.sizeThatFits(c.items, c.width), c.size) << c.name;
        // Placed inside bounds: offset by their corner, at the items' own sizes.
        const auto frames = flow.place(c.items, QRectF(5, 7, c.width, 1));
        ASSERT_EQ(frames.size(), c.items.size()) << c.name;
        for (std::size_t i = 0; i < frames.size(); ++i)
            EXPECT_EQ(frames[i], QRectF(c.positions[i] + QPointF(5, 7), c.items[i])) << c.name << " " << i;
    }
    // No width proposed: a line of 10, so each item wider than that takes a line of its own.
    EXPECT_EQ(flow.sizeThatFits({{20, 10}, {20, 10}, {5, 10}}, std::nullopt), QSizeF(22, 34));
    EXPECT_EQ(FlowLayout{0}.sizeThatFits({{3, 4}, {3, 4}}, std::nullopt), QSizeF(6, 4));
}

TEST(HistoryTranscriptWords, WordLevelSegments) {
    const auto of = [](std::vector<std::string> texts) { return Segments(timed(texts, 1)); };
    struct Case {
        const char* name;
        Segments segments;
        bool wordLevel;
    };
    const Case cases[] = {
        {"none", std::nullopt, false},
        {"empty", Segments(std::vector<core::TranscriptionSegment>{}), false},
        {"one word", of({"hello"}), true},
        {"one phrase", of({"hello there"}), false},
        {"two of three", of({"hello", "there", "how are"}), true},
        {"one of three", of({"hello", "there you", "how are"}), false},
        {"two of four", of({"a", "b", "c d", "e f"}), false},
        {"three of four", of({"a", "b", "c", "e f"}), true},
        {"three of five", of({"a b", "c d", "e", "f", "g"}), true},
        // Only the first five count.
        {"six words then phrases", of({"a", "b", "c", "d", "e", "f", "g h", "i j", "k l", "m n"}), true},
        {"phrases then words", of({"a b", "c d", "e f", "g", "h", "i", "j", "k"}), false},
        // Blanks of every kind around a word are trimmed; a space inside is not.
        {"padded words", of({" a ", "\tb\t", "\xC2\xA0" "c" "\xE2\x80\x83", "d e"}), true},
        {"no-break space inside", of({"a\xC2\xA0" "b", "c\xE2\x80\x89" "d", "e f"}), true},
        // A line break is no horizontal blank: the space before it stays inside the text.
        {"spaces before line breaks", of({"a \n", "b \n", "c"}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(hasWordLevelSegments(c.segments), c.wordLevel) << c.name;
}

TEST(HistoryTranscriptWords, TheWordAtEachPosition) {
    // Words of one second, with half a second between them: 0-1, 1.5-2.5, 3-4.
    const Segments segments = timed({"one", "two", "three"}, 1, 0, 0.5);
    const std::pair<double, const char*> cases[] = {
        {-1, "uuu"}, {0, "Cuu"},  {0.99, "Cuu"}, {1, "uuu"},  // the end is not in the word
        {1.2, "uuu"}, {1.5, "sCu"}, {3, "ssC"},   {3.99, "ssC"}, {4, "uuu"}, {100, "uuu"},
        {std::nan(""), "uuu"},
    };
    for (auto [t, expected] : cases) EXPECT_EQ(statuses(timelineWords(segments, t)), expected) << t;
    // Overlapping words: the first that holds the position is current.
    const Segments overlapping = std::vector<core::TranscriptionSegment>{
        {rt::Uuid::random(), "a", 0, 2, std::nullopt}, {rt::Uuid::random(), "b", 1, 3, std::nullopt}};
    EXPECT_EQ(statuses(timelineWords(overlapping, 1.5)), "Cu");
    EXPECT_EQ(statuses(timelineWords(overlapping, 2.5)), "sC");
    EXPECT_EQ(timelineWords(segments, 1.6)[2], (TimelineWord{"three", WordStatus::unspoken, 3}));
}

// The row shows the timeline only while its player is open on its own word-timed recording;
// everything else falls back to the text (or the speakers), with "Show More" as before.
TEST(HistoryViewModel, WordTimelineReplacesTheBodyOnlyWhilePlayingWords) {
    auto words = entry(std::string(400, 'x'));  // long enough for "Show More"
    words.audioFilePath = "/w.wav";
    words.segments = timed({"alpha", "beta", "gamma"}, 1);
    auto phrases = words;
    phrases.segments = timed({"alpha beta", "gamma delta"}, 1);
    auto untimed = words;
    untimed.segments.reset();
    auto edited = words;
    edited.wasEdited = true;
    edited.originalText = "alpha beta gamma";
    auto speakers = words;
    speakers.diarizationStatus = DiarizationStatus::ready;
    speakers.diarizedUtterances = std::vector<core::DiarizedUtterance>{
        {rt::Uuid::random(), "SPEAKER_00", 0, 3, "alpha beta gamma", std::nullopt}};

    const RowLocalState open{.isAudioPlayerExpanded = true};
    const auto playing = [](const Item& i, double t) {
        return RowInputs{.playingItemId = i.id, .isPlaying = true, .currentTime = t};
    };
    struct Case {
        const char* name;
        Item item;
        RowInputs in;
        RowLocalState local;
        const char* words;  // the statuses; "" for no timeline
        bool utterances;
        bool expandable;
    };
    const Case cases[] = {
        {"playing", words, playing(words, 1.2), open, "sCu", false, false},
        {"paused keeps its word", words, {.playingItemId = words.id, .currentTime = 2.5}, open, "ssC", false, false},
        {"between words", words, playing(words, 3.5), open, "uuu", false, false},
        {"formatted text of an edited entry", edited, playing(edited, 0.5), open, "Cuu", false, false},
        {"speakers while playing", speakers, playing(speakers, 0.5), open, "Cuu", false, false},
        {"speakers, player closed", speakers, playing(speakers, 0.5), {}, "", true, false},
        {"player closed", words, playing(words, 1.2), {}, "", false, true},
        {"another entry plays", words, {.playingItemId = rt::Uuid::random(), .isPlaying = true, .currentTime = 1.2}, open, "", false, true},
        {"phrases", phrases, playing(phrases, 1.2), open, "", false, true},
        {"no timings", untimed, playing(untimed, 1.2), open, "", false, true},
    };
    for (const auto& c : cases) {
        const auto m = rowModel(c.item, c.in, c.local);
        EXPECT_EQ(statuses(m.words), c.words) << c.name;
        EXPECT_EQ(!m.utterances.empty(), c.utterances) << c.name;
        EXPECT_EQ(m.expandable, c.expandable) << c.name;
    }
    EXPECT_EQ(rowModel(words, playing(words, 1.2), open).words[2], (TimelineWord{"gamma", WordStatus::unspoken, 2}));
}

// The row's words wrap in lines of the row's width; a click seeks to its word (and resumes a
// paused recording) when released over the word it pressed.
TEST_F(HistoryWindow, WordTimelineWrapsAndSeeksOnRelease) {
    auto a = entry(spokenText);
    a.audioFilePath = "/a.wav";
    a.segments = timed(wordsOf(spokenText), 0.4);
    auto s = withItems({a, entry("the next row")});
    view->render(s);
    click(0, view->list().geometryOf(0).actions[0]);  // play: opens the player
    QApplication::processEvents();                    // the row is measured before the player starts
    s.playingItemId = a.id;
    s.playbackState.isPlaying = true;
    s.playbackState.duration = 12;
    s.playbackState.currentTime = 2.1;  // the sixth word
    view->render(s);
    QApplication::processEvents();
    auto& list = view->list();
    const auto count = a.segments->size();
    ASSERT_EQ(list.modelOf(0).words.size(), count);
    EXPECT_EQ(list.modelOf(0).words[5].status, WordStatus::current);
    // The row grew by the words and the player: its card has the measured height.
    EXPECT_EQ(list.cardRect(0).height(), static_cast<int>(std::ceil(list.geometryOf(0).height)));
    EXPECT_EQ(list.cardRect(1).top() - list.cardRect(0).bottom() - 1, static_cast<int>(rowSpacing));

    std::vector<std::size_t> lines;
    for (int width : {1600, 900, 640}) {
        view->resize(width, 600);
        QApplication::processEvents();
        const auto g = list.geometryOf(0);
        ASSERT_EQ(g.words.size(), count) << width;
        std::size_t lineCount = 1;
        for (std::size_t i = 0; i < count; ++i) {
            const auto& w = g.words[i];
            EXPECT_LE(w.right(), g.transcript.right() + 1e-9) << width << " word " << i;
            EXPECT_TRUE(g.transcript.contains(w)) << width << " word " << i;
            if (i == 0) continue;
            const auto& before = g.words[i - 1];
            if (w.top() == before.top()) {
                EXPECT_DOUBLE_EQ(w.left(), before.right() + transcriptWordSpacing) << width << " word " << i;
            } else {
                // A new line starts at the left, one gap below, because the word did not fit.
                ++lineCount;
                EXPECT_DOUBLE_EQ(w.left(), g.transcript.left()) << width << " word " << i;
                EXPECT_DOUBLE_EQ(w.top(), before.bottom() + transcriptWordSpacing) << width << " word " << i;
                EXPECT_GT(before.right() + transcriptWordSpacing + w.width(), g.transcript.right()) << width;
            }
        }
        EXPECT_DOUBLE_EQ(g.transcript.bottom(), g.words.back().bottom()) << width;
        EXPECT_EQ(list.cardRect(0).height(), static_cast<int>(std::ceil(g.height))) << width;
        // The next row moved with it: one gap below.
        EXPECT_EQ(list.cardRect(1).top() - list.cardRect(0).bottom() - 1, static_cast<int>(rowSpacing)) << width;
        lines.push_back(lineCount);
    }
    EXPECT_LT(lines[0], lines[1]);
    EXPECT_LE(lines[1], lines[2]);
    view->resize(900, 600);
    QApplication::processEvents();

    const auto g = list.geometryOf(0);
    const QPoint origin = list.cardRect(0).topLeft();
    EXPECT_EQ(controlAt(g, g.words[9].center()), (RowControl{RowControl::Kind::word, 9}));
    sent.clear();
    click(0, g.words[9]);  // while playing: seeks only
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_DOUBLE_EQ(std::get<Feature::seekAudio>(sent[0]).time, (*a.segments)[9].startTime);
    click(0, g.words[9], origin + g.words[10].center().toPoint());  // released on another word
    click(0, g.words[9], origin + QPoint(-40, 0));                    // released outside
    EXPECT_EQ(sent.size(), 1u);
    s.playbackState.isPlaying = false;
    view->render(s);
    sent.clear();
    click(0, g.words[0]);  // while paused: seeks there and resumes
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(std::get<Feature::seekAudio>(sent[0]).time, 0);
    EXPECT_TRUE(std::holds_alternative<Feature::togglePlayback>(sent[1]));

    // Closing the player gives the text back, clipped, with its "Show More".
    click(0, list.geometryOf(0).closePlayer);
    QApplication::processEvents();
    EXPECT_TRUE(list.geometryOf(0).words.empty());
    EXPECT_EQ(list.cardRect(0).height(), static_cast<int>(std::ceil(list.geometryOf(0).height)));
}

// The row keeps its word layout while playback moves the marked word: position updates draw
// the kept layout (marked here to tell it from a new one), a new width lays the words out again,
// and closing the player lets it go.
TEST_F(HistoryWindow, WordLayoutIsKeptWithTheRowWhilePlaying) {
    auto a = entry(spokenText);
    a.audioFilePath = "/a.wav";
    a.segments = timed(wordsOf(spokenText), 0.4);
    auto s = withItems({a});
    view->render(s);
    click(0, view->list().geometryOf(0).actions[0]);
    QApplication::processEvents();
    s.playingItemId = a.id;
    s.playbackState.isPlaying = true;
    s.playbackState.duration = 12;
    s.playbackState.currentTime = 0.1;
    view->render(s);
    QApplication::processEvents();
    auto& list = view->list();
    const auto& model = static_cast<const history_view::HistoryListModel&>(*list.model());
    ASSERT_TRUE(model.wordLayout(0));
    const QRectF first = list.geometryOf(0).words[0];
    const QPointF mark(0, 1000);
    model.wordLayout(0)->frames[0].translate(mark);
    for (double t : {2.1, 4.5, 9.9}) {
        s.playbackState.currentTime = t;
        view->render(s);
        QApplication::processEvents();
        const auto g = list.geometryOf(0);
        ASSERT_EQ(g.words.size(), a.segments->size()) << t;
        EXPECT_EQ(g.words[0], first.translated(mark)) << t;
    }
    const double width = model.wordLayout(0)->width;
    view->resize(view->width() + 200, view->height());
    QApplication::processEvents();
    EXPECT_GT(list.geometryOf(0).words.back().right(), list.geometryOf(0).transcript.left() + width);
    EXPECT_EQ(list.geometryOf(0).words[0], first);  // laid out afresh: the mark is gone
    EXPECT_EQ(model.wordLayout(0)->width, width + 200);

    click(0, list.geometryOf(0).closePlayer);
    QApplication::processEvents();
    EXPECT_TRUE(list.geometryOf(0).words.empty());
    EXPECT_FALSE(model.wordLayout(0));
}

// A word's look by its status and the pointer: the current word on an accent tint, a hovered
// other word on the subtle fill, nothing behind the rest; spoken text is dimmer than current.
TEST(HistoryTranscriptWords, WordsPaintByStatus) {
    test::qtApp();
    AppearanceResolver::setMode(AppearanceResolver::Mode::light);
    const QString text = QStringLiteral("budget");
    const QSizeF size = transcriptWordSizes({TimelineWord{"budget"}})[0];
    const QRectF frame(QPointF(10, 10), size);
    struct Look {
        QColor background;  // at the word's padding, left of the text, over white
        int darkestText;    // the lowest lightness among the text's pixels
    };
    const auto paint = [&](WordStatus status, bool hovered) {
        QImage image(static_cast<int>(size.width()) + 20, static_cast<int>(size.height()) + 20,
                     QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        {
            QPainter p(&image);
            p.setRenderHint(QPainter::Antialiasing);
            paintTranscriptWord(p, frame, text, status, hovered);
        }
        Look look{image.pixelColor(QPoint(static_cast<int>(frame.left()) + 2, static_cast<int>(frame.center().y()))), 255};
        for (int y = static_cast<int>(frame.top()) + 3; y < static_cast<int>(frame.bottom()) - 3; ++y)
            for (int x = static_cast<int>(frame.left()) + 4; x < static_cast<int>(frame.right()) - 4; ++x)
                look.darkestText = std::min(look.darkestText, image.pixelColor(x, y).lightness());
        return look;
    };
    // A fill over white.
    const auto overWhite = [](const core::DynamicColor& fill) {
        const QColor c = toQColor(fill);
        const auto mix = [a = c.alphaF()](int channel) { return static_cast<int>(std::lround(255 * (1 - a) + channel * a)); };
        return QColor(mix(c.red()), mix(c.green()), mix(c.blue()));
    };
    const QColor tint = overWhite(Theme::Colors::accent().opacity(0.2));
    const QColor subtle = overWhite(Theme::Colors::subtleFill());
    ASSERT_NE(tint, subtle);
    struct Case {
        const char* name;
        WordStatus status;
        bool hovered;
        QColor background;
    };
    const Case cases[] = {
        {"current", WordStatus::current, false, tint},
        {"current, hovered", WordStatus::current, true, tint},
        {"unspoken, hovered", WordStatus::unspoken, true, subtle},
        {"spoken, hovered", WordStatus::spoken, true, subtle},
        {"unspoken", WordStatus::unspoken, false, Qt::white},
        {"spoken", WordStatus::spoken, false, Qt::white},
    };
    for (const auto& c : cases) {
        const QColor got = paint(c.status, c.hovered).background;
        EXPECT_NEAR(got.red(), c.background.red(), 2) << c.name;
        EXPECT_NEAR(got.green(), c.background.green(), 2) << c.name;
        EXPECT_NEAR(got.blue(), c.background.blue(), 2) << c.name;
    }
    EXPECT_GT(paint(WordStatus::spoken, false).darkestText, paint(WordStatus::current, false).darkestText + 40);
    EXPECT_GT(paint(WordStatus::unspoken, false).darkestText, paint(WordStatus::current, false).darkestText);
}

namespace {

// A player on the test's clock: while it plays, its position runs with the clock at its rate.
// (The sound server's player runs in real time, which a test of positions cannot wait for.)
class ClockPlayer final : public PlaybackPlayer {
public:
    explicit ClockPlayer(std::shared_ptr<rt::TestClock> clock) : clock_(std::move(clock)) {}
    void load(const std::filesystem::path&) override {
        playing_ = false;
        position_ = 0;
    }
    void setRate(double rate) override {
        settle();
        rate_ = rate;
    }
    void play() override {
        settle();
        playing_ = true;
    }
    void pause() override {
        settle();
        playing_ = false;
    }
    void seek(double seconds) override {
        settle();
        position_ = seconds;
    }
    double currentTime() const override {
        return playing_ ? position_ + rt::toSeconds(clock_->now() - since_) * rate_ : position_;
    }
    void setEndHandler(std::function<void()>) override {}

private:
    void settle() {
        position_ = currentTime();
        since_ = clock_->now();
    }
    std::shared_ptr<rt::TestClock> clock_;
    bool playing_ = false;
    double position_ = 0, rate_ = 1;
    rt::Instant since_{};
};

}  // namespace

// Through the real store, history client and playback manager: the marked word follows the
// player's position as the clock runs, stays while paused, and a click on a word of the paused
// recording plays on from that word.
TEST(HistoryWordTimelineLive, FollowsThePlayerAndPlaysOnFromAClickedWord) {
    auto clock = std::make_shared<rt::TestClock>();
    rt::ManualMainExecutor main{clock};
    rt::ScopedMainExecutor scoped{main};
    auto request = velto::testing::transcription(spokenText, 12);
    request.segments = timed(wordsOf(spokenText), 0.5);  // word i from i / 2 seconds
    auto player = AudioPlaybackClient::forManager([clock, &main] {
        AudioPlaybackManager::Environment env;
        env.makePlayer = [clock] { return std::make_unique<ClockPlayer>(clock); };
        env.executor = &main;
        return AudioPlaybackManager::make(std::move(env));
    });
    RecordedEntryWindow w(main, request, player);
    ASSERT_TRUE(w.listed());
    auto& list = w.list();
    const auto current = [&]() -> int {
        const auto words = list.modelOf(0).words;
        for (std::size_t i = 0; i < words.size(); ++i)
            if (words[i].status == WordStatus::current) return static_cast<int>(i);
        return -1;
    };
    // Runs the clock in the player's steps (it reports every 0.1 s) until `done`.
    const auto runUntil = [&](const std::function<bool()>& done) {
        w.settle();
        for (int step = 0; step < 100 && !done(); ++step) {
            clock->advance(std::chrono::milliseconds(100));
            w.settle();
        }
        return done();
    };

    w.click(list.geometryOf(0).actions[0]);  // play
    ASSERT_TRUE(runUntil([&] { return w.state().playbackState.isPlaying && !list.modelOf(0).words.empty(); }))
        << w.state().error.value_or("");
    EXPECT_EQ(current(), 0);
    ASSERT_TRUE(runUntil([&] { return current() == 3; }));
    EXPECT_GE(w.state().playbackState.currentTime, 1.5);
    EXPECT_LT(w.state().playbackState.currentTime, 2.0);
    // The row is as tall as its words and player.
    EXPECT_EQ(list.cardRect(0).height(), static_cast<int>(std::ceil(list.geometryOf(0).height)));

    w.click(list.geometryOf(0).playPause);  // pause
    ASSERT_TRUE(runUntil([&] { return !w.state().playbackState.isPlaying; }));
    clock->advance(std::chrono::seconds(2));
    w.settle();
    EXPECT_EQ(current(), 3);  // a paused player keeps its word

    w.click(list.geometryOf(0).words[12]);  // seeks to 6 s and plays on
    ASSERT_TRUE(runUntil([&] { return w.state().playbackState.isPlaying && current() == 12; }));
    ASSERT_TRUE(runUntil([&] { return current() == 13; }));

    w.click(list.geometryOf(0).closePlayer);
    ASSERT_TRUE(runUntil([&] { return !w.state().playingItemId; }));
    EXPECT_TRUE(list.modelOf(0).words.empty());
}
