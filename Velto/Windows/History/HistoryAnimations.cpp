/*
 * Works out the motion of the history list's rows and player panels from a start instant and the
 * current time, and lays images of departing content over the list. No timer runs here: a frame is
 * computed afresh from `now`, and a record of the latest end tells whether anything still moves. A
 * row's entrance begins when it is first drawn, whereas a removal grabs the old content as a
 * pixmap, so transitionList and leavePlayer have to run before the list changes.
 */
#include "Velto/Windows/History/HistoryAnimations.h"

#include <QPainter>
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "Velto/DesignSystem/MotionEffect.h"
#include "Velto/DesignSystem/Theme.h"
#include "Velto/Windows/History/HistoryList.h"

namespace velto::history_view {

AppearAnimation emptyStateEntrance(double delay) {
    return AppearAnimation(Theme::Animation::gentle, delay, 0, 0.9, 10);
}

AppearAnimation statRowEntrance(double delay) {
    return emptyStateEntrance(delay);
}

namespace {
// Rounded up: at the instant a transition counts as settled its look is the final one.
rt::Duration seconds(double s) {
    return std::chrono::ceil<rt::Duration>(std::chrono::duration<double>(s));
}
}  // namespace

void LatestEnd::extend(rt::Instant end) {
    if (!end_ || end > *end_) end_ = end;
}

bool LatestEnd::isAnimating(rt::Instant now) const {
    return end_ && now < *end_;
}

// Remembers rows in two generations. A hit in `recent_` answers at once; a row found in `older_`
// moves over with its entrance unchanged, so it does not enter twice; an unknown row starts
// entering. When `recent_` holds 256 rows it becomes `older_`, and what the former `older_` still
// held is forgotten.
MotionFrame RowEntrances::frame(const rt::Uuid& id, rt::Instant now) {
    if (auto it = recent_.find(id); it != recent_.end()) return it->second.frame(now);
    const auto old = older_.find(id);
    const bool known = old != older_.end();
    // Copied before the erase below, which invalidates `old`. Erasing keeps an id out of both maps
    // at once, so kept() counts it once.
    const StaggeredAnimation entrance = known ? old->second : enter(now);
    if (known) older_.erase(old);
    if (recent_.size() >= remembered) {
        older_ = std::move(recent_);
        recent_.clear();
    }
    return recent_.emplace(id, entrance).first->second.frame(now);
}

StaggeredAnimation RowEntrances::enter(rt::Instant now) {
    // The span is measured from the group's first row, not its latest: rows first drawn at 0, 30
    // and 50 ms share a group, and one at 51 ms opens the next with index 0.
    if (!groupStart_ || now - *groupStart_ > groupSpan) {
        groupStart_ = now;
        groupSize_ = 0;
    }
    StaggeredAnimation entrance(groupSize_++, rowEntranceBaseDelay, rowEntranceStagger,
                                Theme::Animation::gentle);
    // Started at the group's instant rather than at `now`, so the delays alone space the rows: the
    // fourth waits 0.02 + 3 × 0.02 = 0.08 s from the group's start, even when drawn 30 ms into it.
    entrance.appear(*groupStart_);
    end_.extend(*groupStart_ + seconds(Theme::Animation::gentle.delayed(entrance.delay()).totalDuration()));
    return entrance;
}

std::optional<MotionFrame> RowEntrances::peek(const rt::Uuid& id, rt::Instant now) const {
    for (const auto* rows : {&recent_, &older_})
        if (const auto it = rows->find(id); it != rows->end()) return it->second.frame(now);
    return std::nullopt;
}

Transition::Transition(MotionFrame from, MotionFrame to, Anchor anchor, rt::Instant start)
    : from_(from), to_(to), anchor_(anchor), start_(start) {}

Transition Transition::rowInsertion(double height, rt::Instant start) {
    return {{0, 1, -height}, {}, Anchor::centre, start};
}

Transition Transition::rowRemoval(rt::Instant start) {
    return {{}, {0, rowRemovalScale, 0}, Anchor::centre, start};
}

Transition Transition::playerInsertion(rt::Instant start) {
    return {{0, playerTransitionScale, 0}, {}, Anchor::top, start};
}

Transition Transition::playerRemoval(rt::Instant start) {
    return {{}, {0, playerTransitionScale, 0}, Anchor::top, start};
}

MotionFrame Transition::frame(rt::Instant now) const {
    const double k = Theme::Animation::gentle.progress(rt::toSeconds(now - start_));
    return {std::lerp(from_.opacity, to_.opacity, k), std::lerp(from_.scale, to_.scale, k),
            std::lerp(from_.offsetY, to_.offsetY, k)};
}

// Depends on the start alone, not on the looks, which is why rowsInserted can ask a transition of
// height 0.
rt::Instant Transition::settlesAt() const {
    return start_ + seconds(Theme::Animation::gentle.totalDuration());
}

bool Transition::isSettled(rt::Instant now) const {
    return now >= settlesAt();
}

void ScaleFadePresence::setPresent(bool present, const core::Animation& animation, rt::Instant now) {
    if (present == isPresent()) return;
    k_.animate(present ? 1 : 0, animation, now);
}

MotionFrame ScaleFadePresence::frame(rt::Instant now) const {
    // A spring may overshoot: the opacity stays within 0...1 and the scale never turns over.
    const double k = k_.value(now);
    // With k = 1.1 the opacity stops at 1 while the scale reaches about 1.1; with k = -0.1 they
    // rest at 0 and hiddenScale.
    return {std::clamp(k, 0.0, 1.0), std::max(hiddenScale, std::lerp(hiddenScale, 1, k)), 0};
}

void RowTransitions::rowsInserted(const std::vector<rt::Uuid>& ids, rt::Instant now) {
    if (ids.empty()) return;
    // Settled insertions are dropped here and nowhere else, since insertion() is const and merely
    // skips them; without this the map would keep growing.
    std::erase_if(insertedAt_, [&](const auto& e) { return Transition::rowInsertion(0, e.second).isSettled(now); });
    for (const auto& id : ids) insertedAt_[id] = now;
    started(Transition::rowInsertion(0, now));
}

std::optional<MotionFrame> RowTransitions::insertion(const rt::Uuid& id, double height,
                                                     rt::Instant now) const {
    const auto it = insertedAt_.find(id);
    if (it == insertedAt_.end()) return std::nullopt;
    const auto t = Transition::rowInsertion(height, it->second);
    if (t.isSettled(now)) return std::nullopt;
    return t.frame(now);
}

MotionFrame RowTransitions::player(const rt::Uuid& id, bool shown, rt::Instant now) {
    if (!shown) {
        playerShownAt_.erase(id);
        return {};
    }
    // try_emplace keeps the first instant on later draws, so the entrance plays through; the erase
    // above lets it play again when the panel returns.
    const auto [it, entered] = playerShownAt_.try_emplace(id, now);
    const auto t = Transition::playerInsertion(it->second);
    if (entered) started(t);
    return t.frame(now);
}

std::optional<MotionFrame> RowTransitions::peekPlayer(const rt::Uuid& id, rt::Instant now) const {
    const auto it = playerShownAt_.find(id);
    if (it == playerShownAt_.end()) return std::nullopt;
    return Transition::playerInsertion(it->second).frame(now);
}

void RowTransitions::started(const Transition& t) {
    end_.extend(t.settlesAt());
}

LeavingImage::LeavingImage(QPixmap image, QRect at, Transition removal,
                           std::shared_ptr<rt::Clock> clock, QWidget* parent)
    : QWidget(parent), image_(std::move(image)), removal_(removal), clock_(std::move(clock)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
    setGeometry(at);
    show();
    raise();
}

MotionFrame LeavingImage::current() const {
    return removal_.frame(clock_->now());
}

void LeavingImage::paintEvent(QPaintEvent*) {
    if (removal_.isSettled(clock_->now())) {
        hide();
        // Deleted later, because the widget is still inside its own paint event.
        deleteLater();
        return;
    }
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QPointF anchor(width() / 2.0, removal_.anchor() == Transition::Anchor::top ? 0 : height() / 2.0);
    applyMotion(p, current(), anchor);
    p.drawPixmap(rect(), image_);
}

namespace {
// Draws what the viewport shows at `at` leaving along `removal`, over the viewport.
void leave(QWidget& viewport, const QRect& at, const Transition& removal, RowTransitions& transitions,
           const std::shared_ptr<rt::Clock>& clock, const char* name) {
    // The image has no timer of its own: recording the removal keeps repaints coming, and a paint
    // after it has settled disposes of the image.
    transitions.started(removal);
    auto* leaving = new LeavingImage(viewport.grab(at), at, removal, clock, &viewport);
    leaving->setObjectName(name);
}
}  // namespace

void transitionList(HistoryListView& list, const PagedList<Item>& all,
                    const std::vector<std::size_t>& next, RowTransitions& transitions,
                    const std::shared_ptr<rt::Clock>& clock) {
    auto& model = static_cast<HistoryListModel&>(*list.model());
    const int before = model.rowCount();
    if (before == 0 || static_cast<std::size_t>(before) == next.size()) return;
    bool appended = next.size() > static_cast<std::size_t>(before);
    // An append leaves the old rows in their places: A, B becoming A, B, C counts as one, X, A, B
    // does not. `next` is longer than `before` here, so indexing it by r stays in range.
    for (int r = 0; appended && r < before; ++r) appended = model.item(r).id == all[next[static_cast<std::size_t>(r)]].id;
    if (appended) return;

    std::unordered_set<rt::Uuid> staying, was;
    staying.reserve(next.size());
    for (const auto i : next) staying.insert(all[i].id);
    was.reserve(static_cast<std::size_t>(before));
    for (int r = 0; r < before; ++r) was.insert(model.item(r).id);

    const auto now = clock->now();
    auto* viewport = list.viewport();
    const auto top = list.indexAt(QPoint(viewport->width() / 2, 0));
    for (int r = top.isValid() ? top.row() : 0, last = list.lastVisibleRow(); r >= 0 && r <= last; ++r) {
        if (staying.contains(model.item(r).id)) continue;
        // A row cut by the viewport's edge leaves as its visible part only.
        const QRect at = list.visualRect(model.index(r)).intersected(viewport->rect());
        if (at.isEmpty()) continue;
        leave(*viewport, at, Transition::rowRemoval(now), transitions, clock, "leavingRow");
    }
    std::vector<rt::Uuid> inserted;
    for (const auto i : next)
        if (!was.contains(all[i].id)) inserted.push_back(all[i].id);
    transitions.rowsInserted(inserted, now);
}

void leavePlayer(HistoryListView& list, const rt::Uuid& id, RowTransitions& transitions,
                 const std::shared_ptr<rt::Clock>& clock) {
    const auto& model = static_cast<const HistoryListModel&>(*list.model());
    const auto row = model.rowOf(id);
    if (!row) return;
    const auto panel = list.geometryOf(*row).player;
    if (panel.isEmpty()) return;
    auto* viewport = list.viewport();
    // The panel's rectangle is relative to its card: at (10, 40) in a card at (20, 100) it lies at
    // (30, 140). toAlignedRect rounds outwards, so a fractional edge is not cut off.
    const QRect at = panel.translated(list.cardRect(*row).topLeft()).toAlignedRect().intersected(viewport->rect());
    if (at.isEmpty()) return;
    leave(*viewport, at, Transition::playerRemoval(clock->now()), transitions, clock, "leavingPlayer");
}

}  // namespace velto::history_view
