#pragma once

#include <QAbstractListModel>
#include <QListView>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Velto/DesignSystem/Motion.h"
#include "Velto/DesignSystem/MotionEffect.h"
#include "Velto/Windows/History/HistoryAnimations.h"
#include "Velto/Windows/History/HistoryItemRow.h"
#include "Velto/Windows/History/HistoryViewModel.h"

namespace velto::history_view {

// The listed entries: the filtered entries of the feature's state, each with its measured
// height. The rows refer to the state's entries, whose pages a copy of the list shares, so an
// update copies no entry. Appending a page inserts rows (the view keeps its place), an edited
// entry changes its row, and any other change resets the list while unchanged entries keep
// their measured heights, so a long list is not measured again. An entry is unchanged when
// Item::sameAs says so, which does not compare a long recording's words one by one.
class HistoryListModel : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

    // The entries `all[i]` for each i of `shown`, in that order.
    void setItems(const PagedList<Item>& all, const std::vector<std::size_t>& shown);
    const Item& item(int row) const { return all_[rows_[static_cast<std::size_t>(row)].at]; }
    std::optional<int> rowOf(const rt::Uuid& id) const;

    // The row's date as rowDateText writes it, written once per entry (and again after
    // forgetHeights, which follows a change of the rows' look).
    const QString& dateText(int row) const;
    // The row's measured height at the current width; none until measured.
    std::optional<double> height(int row) const;
    void setHeight(int row, double height) const;
    void forgetHeight(int row) const;
    void forgetHeights() const;
    // The row's word timeline as last laid out, for rowGeometry to keep (see `WordLayout`).
    std::optional<WordLayout>& wordLayout(int row) const { return rows_[static_cast<std::size_t>(row)].words; }
    // The same for the row's tag chips (see `TagLayout`).
    std::optional<TagLayout>& tagLayout(int row) const { return rows_[static_cast<std::size_t>(row)].tags; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    struct Row {
        std::size_t at;  // the entry's position in all_
        mutable std::optional<double> height;
        mutable std::optional<QString> dateText;
        mutable std::optional<WordLayout> words;
        mutable std::optional<TagLayout> tags;
    };
    PagedList<Item> all_;
    std::vector<Row> rows_;
};

// The list of history rows. Rows are painted, not built as widgets, and only the visible ones
// are painted, so a long history costs what a short one does. The pointer is tracked here: a
// row control acts when the pointer is released over the same control it was pressed on.
// Tab reaches the list (a click leaves the focus where it was); the keyboard then works its
// current row, which draws the focus ring: Up, Down, Home, End and the page keys move it,
// Return plays the row's recording (its play button), Ctrl+Space selects it (its checkbox), and
// the Menu key or Shift+F10 opens its context menu. Space goes on to the window (playback).
// Over a row's tags, the wheel's sideways motion (or Shift with the wheel) scrolls the tags.
class HistoryListView : public QListView {
public:
    struct Host {
        std::function<RowInputs(const Item&)> inputs;
        std::function<RowLocalState&(const rt::Uuid&)> local;
        // A control was pressed and released over the row's entry.
        std::function<void(const Item&, RowControl, QPoint globalPos)> activate;
        // A press or drag on the scrub bar at this fraction of its width (clamped to 0...1);
        // `released` at the end of the drag.
        std::function<void(const Item&, double fraction, bool released)> scrub;
        // A secondary click on the row.
        std::function<void(const Item&, QPoint globalPos)> contextMenu;
        // Rows up to this position came into view.
        std::function<void(int lastVisibleRow)> rowsShown;
        // The row's entrance motion as it is drawn; none draws it in place.
        std::function<MotionFrame(const Item&)> entrance;
        // The row's insertion (given the row's height) and its player panel's entrance (given
        // whether the row draws one) as it is drawn; none draws them in place.
        std::function<MotionFrame(const Item&, double rowHeight)> insertion;
        std::function<MotionFrame(const Item&, bool showsPlayer)> player;
        // The time of the tag chips' hover animations; without one a hover shows at once.
        std::shared_ptr<rt::Clock> clock;
    };

    HistoryListView(HistoryListModel& model, Host host, QWidget* parent = nullptr);

    // The row's geometry at the current width.
    RowGeometry geometryOf(int row, std::optional<int> hoveredTag = std::nullopt) const;
    RowModel modelOf(int row) const;
    // Forgets the measured heights and lays the rows out again (the rows' look changed).
    void relayout();
    // The same for the rows of one entry (its height changed).
    void relayout(const rt::Uuid& id);
    // The card of the row in viewport coordinates.
    QRect cardRect(int row) const;
    // The last row at least partly visible; -1 for none.
    int lastVisibleRow() const;
    // The chip's hover as it is drawn now (see `RowGeometry::tagHover`); none at rest.
    std::optional<MotionFrame> tagHover(const rt::Uuid& id, int tag) const;

    // The row the keyboard works on; -1 for none.
    int currentRow() const;

    // Pointer handling, public for the offscreen tests, which cannot move a real pointer.
    void pointerPressed(QPoint viewportPos);
    void pointerReleased(QPoint viewportPos);
    void pointerMoved(QPoint viewportPos);

protected:
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void leaveEvent(QEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void focusInEvent(QFocusEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    class Delegate;
    friend class Delegate;
    struct Hit {
        int row = -1;
        std::optional<RowControl> control;
    };
    Hit hitAt(QPoint viewportPos) const;
    void setHovered(int row, std::optional<RowControl> control, std::optional<int> tag);
    void reportShown();
    double scrubFraction(int row, QPoint viewportPos) const;
    bool isShown(int row) const;
    int firstShownRow() const;
    void setCurrentRow(int row, bool scroll);
    QPoint menuPoint(int row) const;

    HistoryListModel& model_;
    Host host_;
    int hoveredRow_ = -1;
    std::optional<RowControl> hoveredControl_;
    std::optional<int> hoveredTag_;
    Hit pressed_;
    // The current row's entry and place while the rows are replaced: it stays current where it
    // is still listed, else the row that took its place does.
    std::optional<std::pair<rt::Uuid, int>> currentBeforeReset_;
    // The chips whose hover is shown or still leaving, each animating with the press spring.
    struct TagHover {
        rt::Uuid id;
        int tag;
        ScaleFadePresence presence;
    };
    void hoverTag(int row, std::optional<int> tag, bool hovered);
    TagHovers tagHovers(const rt::Uuid& id) const;
    bool scrollTags(QPoint viewportPos, const QWheelEvent& e);
    std::vector<TagHover> tagHovers_;
    RepaintTicker* tagTicker_ = nullptr;
};

}  // namespace velto::history_view
