#pragma once

#include <array>
#include <optional>
#include <unordered_map>
#include <vector>

#include <QPixmap>
#include <QWidget>
#include <memory>

#include "Velto/DesignSystem/Motion.h"
#include "runtime/Clock.h"
#include "Velto/Windows/History/HistoryViewModel.h"
#include "runtime/Uuid.h"

namespace velto::history_view {

class HistoryListView;

// The rows' entrance: 0.02 s, then 0.02 s more for each row before it in its group.
inline constexpr double rowEntranceBaseDelay = 0.02;
inline constexpr double rowEntranceStagger = 0.02;
// The empty state's badge, title, message and "Start Recording" button enter one after another.
inline constexpr std::array<double, 4> emptyStateEntranceDelays{0.1, 0.2, 0.3, 0.4};
// From opacity 0, 90 % of the size and 10 points low, along the gentle spring; the statistics
// rows enter the same way.
AppearAnimation emptyStateEntrance(double delay);
AppearAnimation statRowEntrance(double delay);

// The end of the latest of the animations started: they run until then.
class LatestEnd {
public:
    void extend(rt::Instant end);
    bool isAnimating(rt::Instant now) const;

private:
    std::optional<rt::Instant> end_;
};

// The rows' entrances: an entry's row fades in and rises 20 points when it is first drawn. Rows
// first drawn together are staggered in the order they are drawn (top to bottom), so a page
// scrolled into view builds up from its top instead of waiting for its place in the whole list
// (the 500th row would otherwise wait ten seconds).
//
// Only the rows drawn lately are remembered, so scrolling through a long history keeps a bounded
// set: the last `remembered` distinct rows drawn are always kept (at most twice as many are), far
// more than a screen holds. A row on screen is drawn at every repaint and stays among them, as
// does one scrolled back to soon; a row drawn again after many others enters again.
class RowEntrances {
public:
    // The row's motion now; its entrance starts here when the row is not remembered.
    MotionFrame frame(const rt::Uuid& id, rt::Instant now);
    // The motion without starting anything; none for a row not remembered.
    std::optional<MotionFrame> peek(const rt::Uuid& id, rt::Instant now) const;
    bool isAnimating(rt::Instant now) const { return end_.isAnimating(now); }
    // The rows remembered.
    std::size_t kept() const { return recent_.size() + older_.size(); }

    // Rows first drawn within this span of the group's first one belong to its group.
    static constexpr rt::Duration groupSpan = std::chrono::milliseconds(50);
    static constexpr std::size_t remembered = 256;

private:
    StaggeredAnimation enter(rt::Instant now);
    // Rows drawn since `older_` was last replaced by the then full `recent_`: a row moves into
    // `recent_` when drawn, and whatever `older_` still holds at the next turn is forgotten.
    std::unordered_map<rt::Uuid, StaggeredAnimation> recent_, older_;
    std::optional<rt::Instant> groupStart_;
    int groupSize_ = 0;
    LatestEnd end_;
};

// A control that enters by growing from almost nothing about its centre while fading in, and
// leaves the same way back (the search field's clear button, a tag chip's remove button).
class ScaleFadePresence {
public:
    static constexpr double hiddenScale = 0.00001;
    // Starts entering or leaving along `animation`; nothing when it is already heading there.
    void setPresent(bool present, const core::Animation& animation, rt::Instant now);
    bool isPresent() const { return k_.target() == 1; }
    // Present, or still leaving.
    bool isDrawn(rt::Instant now) const { return isPresent() || k_.isAnimating(now); }
    bool isAnimating(rt::Instant now) const { return k_.isAnimating(now); }
    MotionFrame frame(rt::Instant now) const;

private:
    core::AnimatedValue k_{0};
};

// Rows leave by shrinking to 95 % about their centre; the player panel enters from and leaves to
// 95 % about its top edge.
inline constexpr double rowRemovalScale = 0.95;
inline constexpr double playerTransitionScale = 0.95;

// An insertion or removal: from one look to another along the gentle spring, the scale about
// the centre or the top edge.
class Transition {
public:
    enum class Anchor { centre, top };
    // Moves in from its own height above its place, fading in.
    static Transition rowInsertion(double height, rt::Instant start);
    static Transition rowRemoval(rt::Instant start);
    static Transition playerInsertion(rt::Instant start);
    static Transition playerRemoval(rt::Instant start);

    MotionFrame frame(rt::Instant now) const;
    bool isSettled(rt::Instant now) const;
    rt::Instant settlesAt() const;
    Anchor anchor() const { return anchor_; }

private:
    Transition(MotionFrame from, MotionFrame to, Anchor anchor, rt::Instant start);
    MotionFrame from_, to_;
    Anchor anchor_;
    rt::Instant start_;
};

// The list's insertions and the player panels' appearances. An inserted row's transition plays
// while the window lives; a player panel enters each time its row starts showing it.
class RowTransitions {
public:
    void rowsInserted(const std::vector<rt::Uuid>& ids, rt::Instant now);
    // The row's insertion at this moment; none when it was not inserted or has settled.
    std::optional<MotionFrame> insertion(const rt::Uuid& id, double height, rt::Instant now) const;
    // The player panel's motion as the row is drawn, `shown` telling whether it draws one.
    MotionFrame player(const rt::Uuid& id, bool shown, rt::Instant now);
    // The panel's entrance without starting one; none while the row draws no panel.
    std::optional<MotionFrame> peekPlayer(const rt::Uuid& id, rt::Instant now) const;
    // Keeps the window repainting until a transition starting now (a removal) has ended.
    void started(const Transition& t);
    bool isAnimating(rt::Instant now) const { return end_.isAnimating(now); }

private:
    std::unordered_map<rt::Uuid, rt::Instant> insertedAt_, playerShownAt_;
    LatestEnd end_;
};

// The last image of something that left the list (a row, a player panel), drawn where it was
// along its removal while the list has already moved on; gone once the removal has ended.
class LeavingImage : public QWidget {
public:
    LeavingImage(QPixmap image, QRect at, Transition removal, std::shared_ptr<rt::Clock> clock,
                 QWidget* parent);
    MotionFrame current() const;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QPixmap image_;
    Transition removal_;
    std::shared_ptr<rt::Clock> clock_;
};

// Before the list shows the entries `all[i]` for each i of `next`: when that changes the number of
// rows, the rows in view that leave are drawn leaving over the list and the entries new to it
// are inserted. A page appended at the end inserts nothing (it loads below what is read).
void transitionList(HistoryListView& list, const PagedList<Item>& all,
                    const std::vector<std::size_t>& next, RowTransitions& transitions,
                    const std::shared_ptr<rt::Clock>& clock);
// Before the entry's row stops drawing its player panel: the panel is drawn leaving.
void leavePlayer(HistoryListView& list, const rt::Uuid& id, RowTransitions& transitions,
                 const std::shared_ptr<rt::Clock>& clock);

}  // namespace velto::history_view
