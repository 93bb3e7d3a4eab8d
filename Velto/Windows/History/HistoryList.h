#pragma once

#include <QAbstractListModel>
#include <QListView>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "Velto/Windows/History/HistoryItemRow.h"
#include "Velto/Windows/History/HistoryViewModel.h"

namespace velto::history_view {

// The listed entries: copies of the filtered entries of the feature's state. An update that
// only appends a page inserts rows, so the view keeps its place.
class HistoryListModel : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

    void setItems(std::vector<Item> items);
    const std::vector<Item>& items() const { return items_; }
    const Item& item(int row) const { return items_[static_cast<std::size_t>(row)]; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    std::vector<Item> items_;
};

// The list of history rows. Rows are painted, not built as widgets, and only the visible ones
// are painted, so a long history costs what a short one does. The pointer is tracked here: a
// row control acts when the pointer is released over the same control it was pressed on.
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
    };

    HistoryListView(HistoryListModel& model, Host host, QWidget* parent = nullptr);

    // The row's geometry at the current width.
    RowGeometry geometryOf(int row, std::optional<int> hoveredTag = std::nullopt) const;
    RowModel modelOf(int row) const;
    // Forgets the cached heights and lays the rows out again (a row's height changed).
    void relayout();
    // The card of the row in viewport coordinates.
    QRect cardRect(int row) const;
    // The last row at least partly visible; -1 for none.
    int lastVisibleRow() const;

    // Pointer handling, public for the offscreen tests, which cannot move a real pointer.
    void pointerPressed(QPoint viewportPos);
    void pointerReleased(QPoint viewportPos);
    void pointerMoved(QPoint viewportPos);

protected:
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void leaveEvent(QEvent* e) override;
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

    HistoryListModel& model_;
    Host host_;
    mutable std::map<int, double> heights_;
    int hoveredRow_ = -1;
    std::optional<RowControl> hoveredControl_;
    std::optional<int> hoveredTag_;
    Hit pressed_;
};

}  // namespace velto::history_view
