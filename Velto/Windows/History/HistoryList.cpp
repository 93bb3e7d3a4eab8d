/*
 * Shows history entries as a flat, painted list and turns pointer, wheel and key input on a row
 * into calls to the host. The model keeps positions into a shared entry list plus cached heights,
 * dates and layouts for its rows. The delegate fills the height cache when the view asks for a
 * size, and it paints with the same geometry function that hit tests use. A pointer event settles
 * the hover before the press, because a hovered tag chip changes that geometry. Hover and press
 * are held by row number, so a model reset clears them, while the current row is found again by
 * its entry's id.
 */
#include "Velto/Windows/History/HistoryList.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QWheelEvent>
#include <algorithm>
#include <unordered_map>
#include <utility>

#include "Velto/DesignSystem/FocusRing.h"
#include "Velto/DesignSystem/Theme.h"

namespace velto::history_view {

namespace {
// Outside the cards: 12 on each side, half the gap between rows above and below each card.
constexpr int sideMargin = 12;
// The cast drops a fraction: a spacing of 13 would give 6 above and below, so 12 between cards.
constexpr int halfGap = static_cast<int>(rowSpacing / 2);
// The current row's ring lies in the gap around its card.
constexpr double ringOutset = 3;
constexpr double cardCornerRadius = 12;
}  // namespace

// Chooses between two updates. If the old ids are a prefix of the new ones, rows are changed in
// place and the extra ones inserted, so the view keeps its place; otherwise the model resets. An
// empty model counts as a prefix, so the first fill is an insertion, while a shorter list always
// resets.
void HistoryListModel::setItems(const PagedList<Item>& all, const std::vector<std::size_t>& shown) {
    // The rows keep reading the entries they were made from until they are replaced.
    const auto was = [&](std::size_t row) -> const Item& { return item(static_cast<int>(row)); };
    const auto entry = [&](std::size_t row) -> const Item& { return all[shown[row]]; };
    const std::size_t before = rows_.size();
    bool extends = shown.size() >= before;
    for (std::size_t r = 0; extends && r < before; ++r) extends = was(r).id == entry(r).id;
    if (extends) {
        // Same rows first, maybe more after them: change the rows whose entry changed.
        std::vector<bool> changed(before);
        // The comparison has to finish before all_ is replaced, because was() reads the old
        // entries through it.
        for (std::size_t r = 0; r < before; ++r) changed[r] = !was(r).sameAs(entry(r));
        all_ = all;
        for (std::size_t r = 0; r < before; ++r) {
            // Even an unchanged entry may sit elsewhere in the new list, so its position is
            // refreshed while its caches stay. A changed entry gets a fresh Row, which drops its
            // height, date and layouts.
            rows_[r].at = shown[r];
            if (changed[r]) rows_[r] = Row{shown[r], {}};
        }
        // Neighbouring changed rows are announced as one range: with rows 1, 2 and 4 changed, the
        // signals cover 1 to 2 and then 4 to 4. The entries are already replaced here, so a slot
        // reads the new ones.
        for (std::size_t r = 0; r < before;) {
            if (!changed[r]) {
                ++r;
                continue;
            }
            const std::size_t first = r;
            while (r < before && changed[r]) ++r;
            Q_EMIT dataChanged(index(static_cast<int>(first)), index(static_cast<int>(r) - 1));
        }
        if (shown.size() == before) return;
        // The last row is inclusive: growing from 50 to 80 entries announces rows 50 to 79.
        beginInsertRows({}, static_cast<int>(before), static_cast<int>(shown.size()) - 1);
        for (std::size_t r = before; r < shown.size(); ++r) rows_.push_back(Row{shown[r], {}});
        endInsertRows();
        return;
    }
    // Maps the old ids to their rows, so that each new row finds its old caches by one lookup
    // instead of a scan. If an id is listed twice, emplace keeps the first row.
    std::unordered_map<rt::Uuid, std::size_t> rowOfId;
    rowOfId.reserve(before);
    for (std::size_t r = 0; r < before; ++r) rowOfId.emplace(was(r).id, r);
    std::vector<Row> rows;
    rows.reserve(shown.size());
    for (std::size_t r = 0; r < shown.size(); ++r) {
        const auto old = rowOfId.find(entry(r).id);
        if (old != rowOfId.end() && was(old->second).sameAs(entry(r))) {
            // The caches move over with the row, but the position is the old one until the next
            // line replaces it.
            rows.push_back(std::move(rows_[old->second]));
            rows.back().at = shown[r];
        } else {
            rows.push_back(Row{shown[r], {}});
        }
    }
    // The new rows are built aside, and rows_ and all_ change only inside the reset. Slots of
    // modelAboutToBeReset can therefore still call item(): a moved-from Row has lost its caches
    // but keeps its `at`, and all_ is still the old list.
    beginResetModel();
    all_ = all;
    rows_ = std::move(rows);
    endResetModel();
}

// Scans the rows from the top, so the cost grows with the list; an entry that is not listed gives
// nullopt.
std::optional<int> HistoryListModel::rowOf(const rt::Uuid& id) const {
    for (std::size_t r = 0; r < rows_.size(); ++r)
        if (item(static_cast<int>(r)).id == id) return static_cast<int>(r);
    return std::nullopt;
}

// The text is written on first use and kept in the row. The returned reference points into that
// cache, so it must not be held across forgetHeights or setItems.
const QString& HistoryListModel::dateText(int row) const {
    auto& r = rows_[static_cast<std::size_t>(row)];
    if (!r.dateText) r.dateText = rowDateText(all_[r.at].timestamp);
    return *r.dateText;
}

std::optional<double> HistoryListModel::height(int row) const {
    return rows_[static_cast<std::size_t>(row)].height;
}

// Const because measuring happens while the view asks for sizes; the caches in Row are mutable for
// this.
void HistoryListModel::setHeight(int row, double height) const {
    rows_[static_cast<std::size_t>(row)].height = height;
}

void HistoryListModel::forgetHeight(int row) const {
    rows_[static_cast<std::size_t>(row)].height.reset();
}

// Drops the date texts along with the heights, which forgetHeight for a single row does not. The
// word and tag layouts stay in both cases.
void HistoryListModel::forgetHeights() const {
    for (auto& row : rows_) {
        row.height.reset();
        row.dateText.reset();
    }
}

// A valid parent means a question about a row's children, and a flat list has none.
int HistoryListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant HistoryListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || role != Qt::DisplayRole) return {};
    return QString::fromStdString(item(index.row()).text);
}

// Measures and paints rows for the view. It reads the view's hover, press and host directly, so it
// has no state of its own beyond the reference.
class HistoryListView::Delegate : public QStyledItemDelegate {
public:
    // The view is also the QObject parent, which deletes the delegate; setItemDelegate does not
    // take ownership.
    explicit Delegate(HistoryListView& view) : QStyledItemDelegate(&view), view_(view) {}

    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override {
        const int row = index.row();
        auto height = view_.model_.height(row);
        // The height is measured without a hovered tag and then kept, so later layouts skip
        // building the row's model and geometry. It stays until the model forgets it or replaces
        // the row.
        if (!height) {
            height = view_.geometryOf(row).height;
            view_.model_.setHeight(row, *height);
        }
        // Rounded up so that the card is not cut off: a height of 80.4 takes 81 pixels plus the
        // half gap above and below.
        return QSize(view_.viewport()->width(), static_cast<int>(std::ceil(*height)) + 2 * halfGap);
    }

    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const int row = index.row();
        const bool hoveredRow = view_.hoveredRow_ == row;
        const auto tag = hoveredRow ? view_.hoveredTag_ : std::nullopt;
        const auto& item = view_.model_.item(row);
        const auto model = view_.modelOf(row);
        const auto hovers = view_.tagHovers(item.id);
        const QString& date = view_.model_.dateText(row);
        // Unlike geometryOf, this passes the current frames of the chips' hover animations, so the
        // painted chips can be between two states while hit tests use the settled ones.
        const auto g =
            rowGeometry(model, date, std::max(0, view_.viewport()->width() - 2 * sideMargin), tag,
                        view_.host_.clock ? &hovers : nullptr, &view_.model_.wordLayout(row),
                        &view_.model_.tagLayout(row));
        const auto motion = view_.host_.entrance ? view_.host_.entrance(item) : MotionFrame{};
        const auto inserted =
            view_.host_.insertion ? view_.host_.insertion(item, option.rect.height()) : MotionFrame{};
        const auto player = view_.host_.player ? view_.host_.player(item, model.player.has_value())
                                               : MotionFrame{};
        p->save();
        // Opacities multiply, so an entrance at 0.5 and an insertion at 0.5 draw the row at a
        // quarter; the vertical offsets below add up instead.
        p->setOpacity(p->opacity() * motion.opacity * inserted.opacity);
        // From here on the painter works in the card's own coordinates, the same ones cardRect
        // gives to hit tests. The margins here and there have to stay equal.
        p->translate(option.rect.left() + sideMargin,
                     option.rect.top() + halfGap + motion.offsetY + inserted.offsetY);
        const auto pressed = view_.pressed_.row == row ? view_.pressed_.control : std::nullopt;
        paintRow(*p, g, model, date, view_.host_.local(item.id),
                 hoveredRow ? view_.hoveredControl_ : std::nullopt, pressed, player);
        // The ring's rectangle is the card grown by 3 on each side, with a corner radius of 12 + 3
        // - 1 = 14.
        if (row == view_.currentRow() && showsFocusRing(view_))
            paintFocusRing(*p, g.card.adjusted(-ringOutset, -ringOutset, ringOutset, ringOutset),
                           cardCornerRadius + ringOutset - 1);
        p->restore();
    }

private:
    HistoryListView& view_;
};

// The host's inputs, local and activate are called without a check, and an empty std::function
// throws when called, so these three must be set. The other callbacks and the clock are tested
// before use. The model is held by reference and must outlive the view.
HistoryListView::HistoryListView(HistoryListModel& model, Host host, QWidget* parent)
    : QListView(parent), model_(model), host_(std::move(host)) {
    // Set before the connections below: slots run in the order they were connected, so the view's
    // own reset handling comes before the modelReset slot here and does not undo the current row
    // which that slot restores.
    setModel(&model_);
    setItemDelegate(new Delegate(*this));
    // No row is ever selected; the keyboard's row is the selection model's current index, which
    // works without a selection.
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // A bar that came and went could change the viewport's width, and a new width makes
    // resizeEvent measure the rows again.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setResizeMode(QListView::Adjust);
    // One pass: the rows carry their heights, so laying out every loaded row is quick, where a
    // batched layout, started again from the top by each inserted page, leaves the rows below
    // its progress without a place; the last visible row then reads as the last row and asks
    // for page after page.
    setLayoutMode(QListView::SinglePass);
    setFrameShape(QFrame::NoFrame);
    // Without tracking, move events arrive only while a button is held, and hovering would not be
    // seen.
    setMouseTracking(true);
    viewport()->setMouseTracking(true);
    setFocusPolicy(Qt::TabFocus);
    drawOwnFocusRing(*this);
    viewport()->setAutoFillBackground(false);
    setAttribute(Qt::WA_TranslucentBackground);
    // A changed row is measured again (the model forgot its height); the others keep theirs.
    connect(&model_, &QAbstractItemModel::dataChanged, this, [this] {
        scheduleDelayedItemsLayout();
        viewport()->update();
    });
    // Without a clock the ticker stays null; hoverTag returns early in that case, before it would
    // use it.
    if (host_.clock)
        tagTicker_ = new RepaintTicker(viewport(), [this] {
            const auto now = host_.clock->now();
            return std::any_of(tagHovers_.begin(), tagHovers_.end(),
                               [&](const TagHover& h) { return h.presence.isAnimating(now); });
        });
    // The reset clears the current index, so the entry's id and row are saved while the old rows
    // can still be read.
    connect(&model_, &QAbstractItemModel::modelAboutToBeReset, this, [this] {
        const int row = currentRow();
        if (row >= 0) currentBeforeReset_.emplace(model_.item(row).id, row);
    });
    connect(&model_, &QAbstractItemModel::modelReset, this, [this] {
        hoveredRow_ = -1;
        hoveredTag_.reset();
        tagHovers_.clear();
        pressed_ = {};
        const auto before = std::exchange(currentBeforeReset_, std::nullopt);
        if (!before || model_.rowCount() == 0) return;
        const auto row = model_.rowOf(before->first);
        // If the entry is gone, the row now in its place becomes current, limited to the last one:
        // from row 5 in a list cut to 3 entries it is row 2. The list does not scroll.
        setCurrentRow(row.value_or(std::min(before->second, model_.rowCount() - 1)), false);
    });
}

// Gives -1 for an invalid index and for one beyond the rows, so callers need only test for a
// negative row.
int HistoryListView::currentRow() const {
    const auto index = currentIndex();
    return index.isValid() && index.row() < model_.rowCount() ? index.row() : -1;
}

// A row counts as shown even if just a part of it is in the viewport; row -1 is not shown.
bool HistoryListView::isShown(int row) const {
    return row >= 0 && visualRect(model_.index(row)).intersects(viewport()->rect());
}

int HistoryListView::firstShownRow() const {
    // Rows include their half gaps, so a point between two cards still finds a row. If the point
    // finds none, the first row is taken, or -1 in an empty list.
    const auto top = indexAt(QPoint(viewport()->width() / 2, 0));
    return top.isValid() ? top.row() : (model_.rowCount() > 0 ? 0 : -1);
}

// Without `scroll` the list stays where it is (the rows were replaced, and a new list shows
// from its top).
void HistoryListView::setCurrentRow(int row, bool scroll) {
    // With auto scroll on, a change of the current index would itself scroll the list. It is
    // switched off for the change and then put back as it was.
    const bool autoScrolls = hasAutoScroll();
    if (!scroll) setAutoScroll(false);
    selectionModel()->setCurrentIndex(model_.index(row), QItemSelectionModel::NoUpdate);
    setAutoScroll(autoScrolls);
    if (scroll) scrollTo(model_.index(row));
}

void HistoryListView::focusInEvent(QFocusEvent* e) {
    // The keyboard starts on a row in sight, not on one scrolled away (or the first, which
    // the item view would choose and leave out of sight).
    if (model_.rowCount() > 0 && !isShown(currentRow())) setCurrentRow(firstShownRow(), false);
    // The base class comes second, so it finds a valid current index and does not choose one
    // itself.
    QListView::focusInEvent(e);
    viewport()->update();
}

void HistoryListView::keyPressEvent(QKeyEvent* e) {
    // Keys on the number pad carry KeypadModifier; without masking it, the pad's Enter and arrows
    // would count as modified and be ignored.
    const auto mods = e->modifiers() & ~Qt::KeypadModifier;
    const int row = currentRow();
    switch (e->key()) {
        case Qt::Key_Up:
        case Qt::Key_Down:
        case Qt::Key_Home:
        case Qt::Key_End:
        case Qt::Key_PageUp:
        case Qt::Key_PageDown:
            // Leaving the switch leads to ignore() at the end, so an arrow key with a modifier
            // reaches the parent.
            if (mods != Qt::NoModifier) break;
            // From a row scrolled away the keys start again on the first row in sight.
            if (model_.rowCount() > 0 && !isShown(row) &&
                (e->key() == Qt::Key_Up || e->key() == Qt::Key_Down)) {
                // The first key press only brings the current row into sight and does not step on
                // from it.
                setCurrentRow(firstShownRow(), true);
                return e->accept();
            }
            return QListView::keyPressEvent(e);
        case Qt::Key_Return:
        case Qt::Key_Enter: {
            if (mods != Qt::NoModifier || row < 0) break;
            const auto actions = modelOf(row).actions;
            for (std::size_t i = 0; i < actions.size(); ++i)
                if (actions[i].kind == ActionButton::Kind::play) {
                    // An action is named by its index in the row's current actions, so the index
                    // has to come from a model made just now.
                    host_.activate(model_.item(row), {RowControl::Kind::action, static_cast<int>(i)},
                                   menuPoint(row));
                    // Leaves the loop, not the switch. The key is accepted even when the row has
                    // no play action.
                    break;
                }
            return e->accept();
        }
        case Qt::Key_Space:
            // Space is the window's playback key; Ctrl+Space is the row's checkbox.
            if (mods == Qt::ControlModifier && row >= 0) {
                host_.activate(model_.item(row), {RowControl::Kind::checkbox, 0}, menuPoint(row));
                viewport()->update(visualRect(model_.index(row)));
                return e->accept();
            }
            break;
        case Qt::Key_Menu:
        case Qt::Key_F10:
            if (e->key() == Qt::Key_F10 && mods != Qt::ShiftModifier) break;
            if (e->key() == Qt::Key_Menu && mods != Qt::NoModifier) break;
            if (row >= 0 && host_.contextMenu) host_.contextMenu(model_.item(row), menuPoint(row));
            // Accepted even when no row is current or the host has no menu, so the key goes no
            // further.
            return e->accept();
        default:
            break;
    }
    // The rest (Space, letters, Escape) goes on to the window.
    e->ignore();
}

// Where a menu the keyboard opens on the row appears: inside the card's part in sight.
QPoint HistoryListView::menuPoint(int row) const {
    // For a card scrolled to run from y = -40 to 60, the visible part starts at 0 and the menu
    // opens at y = 16. A card wholly out of sight has no visible part, and its own corner is used.
    const QRect shown = cardRect(row).intersected(viewport()->rect());
    return viewport()->mapToGlobal((shown.isEmpty() ? cardRect(row) : shown).topLeft() + QPoint(16, 16));
}

// Built anew on each call from the entry, the host's inputs and the row's local state, so it is
// never stale; callers that need it several times should keep the result.
RowModel HistoryListView::modelOf(int row) const {
    const auto& item = model_.item(row);
    return rowModel(item, host_.inputs(item), host_.local(item.id));
}

// Gives the settled layout, with no animation frames. Pass the hovered tag wherever the result is
// compared with the pointer, since the hovered chip is wider.
RowGeometry HistoryListView::geometryOf(int row, std::optional<int> hoveredTag) const {
    return rowGeometry(modelOf(row), model_.dateText(row),
                       std::max(0, viewport()->width() - 2 * sideMargin), hoveredTag, nullptr,
                       &model_.wordLayout(row), &model_.tagLayout(row));
}

// The layout is delayed, so several calls in a row lead to a single pass.
void HistoryListView::relayout() {
    model_.forgetHeights();
    scheduleDelayedItemsLayout();
    viewport()->update();
}

void HistoryListView::relayout(const rt::Uuid& id) {
    const auto row = model_.rowOf(id);
    if (!row) return;
    model_.forgetHeight(*row);
    scheduleDelayedItemsLayout();
    viewport()->update();
}

// Takes the margins off the item's rectangle: a viewport 400 wide gives a card 376 wide, the width
// that is also passed to rowGeometry.
QRect HistoryListView::cardRect(int row) const {
    return visualRect(model_.index(row)).adjusted(sideMargin, halfGap, -sideMargin, -halfGap);
}

int HistoryListView::lastVisibleRow() const {
    if (model_.rowCount() == 0) return -1;
    // Looks at the middle of the bottom pixel line. If the rows end above it, nothing is found
    // there and the last row is the answer.
    const auto bottom = indexAt(QPoint(viewport()->width() / 2, viewport()->height() - 1));
    return bottom.isValid() ? bottom.row() : model_.rowCount() - 1;
}

HistoryListView::Hit HistoryListView::hitAt(QPoint pos) const {
    const auto index = indexAt(pos);
    if (!index.isValid()) return {};
    const int row = index.row();
    const QRect card = cardRect(row);
    // The row is laid out with its hovered chip, so the chip's remove button can be hit. This
    // relies on hoveredTag_ being up to date for the pointer's position.
    const auto tag = hoveredRow_ == row ? hoveredTag_ : std::nullopt;
    return {row, controlAt(geometryOf(row, tag), QPointF(pos - card.topLeft()))};
}

void HistoryListView::setHovered(int row, std::optional<RowControl> control,
                                 std::optional<int> tag) {
    // Mouse moves within one control end here, without a repaint.
    if (row == hoveredRow_ && control == hoveredControl_ && tag == hoveredTag_) return;
    const int before = hoveredRow_;
    if (before >= 0 && before < model_.rowCount() && before != row)
        host_.local(model_.item(before).id).isHovered = false;
    if (row >= 0) host_.local(model_.item(row).id).isHovered = true;
    // The old chip is released before the new one is hovered, while hoveredRow_ and hoveredTag_
    // still describe the old one. A row of -1 or a missing tag is ignored by hoverTag.
    if (before != row || tag != hoveredTag_) {
        hoverTag(before, hoveredTag_, false);
        hoverTag(row, tag, true);
    }
    hoveredRow_ = row;
    hoveredControl_ = control;
    hoveredTag_ = tag;
    if (before >= 0) viewport()->update(visualRect(model_.index(before)));
    if (row >= 0) viewport()->update(visualRect(model_.index(row)));
}

void HistoryListView::hoverTag(int row, std::optional<int> tag, bool hovered) {
    if (!host_.clock || !tag || row < 0 || row >= model_.rowCount()) return;
    const auto now = host_.clock->now();
    // Chips that have finished leaving are removed here, so the vector stays short without a
    // separate clean-up.
    std::erase_if(tagHovers_, [&](const TagHover& h) { return !h.presence.isDrawn(now); });
    const auto& id = model_.item(row).id;
    auto it = std::find_if(tagHovers_.begin(), tagHovers_.end(),
                           [&](const TagHover& h) { return h.id == id && h.tag == *tag; });
    // A chip that is left without a record has nothing to animate. One entered again while still
    // leaving reuses its record, so there is one for each entry and tag.
    if (it == tagHovers_.end()) {
        if (!hovered) return;
        it = tagHovers_.insert(tagHovers_.end(), TagHover{id, *tag, {}});
    }
    it->presence.setPresent(hovered, Theme::Animation::Interactive::press, now);
    tagTicker_->kick();
}

std::optional<MotionFrame> HistoryListView::tagHover(const rt::Uuid& id, int tag) const {
    if (!host_.clock) return std::nullopt;
    const auto now = host_.clock->now();
    for (const auto& h : tagHovers_)
        if (h.id == id && h.tag == tag && h.presence.isDrawn(now)) return h.presence.frame(now);
    return std::nullopt;
}

TagHovers HistoryListView::tagHovers(const rt::Uuid& id) const {
    TagHovers frames;
    if (!host_.clock) return frames;
    const auto now = host_.clock->now();
    for (const auto& h : tagHovers_)
        if (h.id == id && h.presence.isDrawn(now)) frames.emplace_back(h.tag, h.presence.frame(now));
    // Records are in the order the chips were entered; the result is in tag order, so entering 3
    // and then 1 gives 1, 3.
    std::sort(frames.begin(), frames.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return frames;
}

void HistoryListView::pointerMoved(QPoint pos) {
    const auto index = indexAt(pos);
    if (!index.isValid()) {
        // Outside the rows the hover ends, but a held scrub bar keeps following the pointer,
        // measured against the row it was pressed on.
        setHovered(-1, std::nullopt, std::nullopt);
        if (pressed_.row >= 0 && pressed_.control && pressed_.control->kind == RowControl::Kind::scrub &&
            host_.scrub)
            host_.scrub(model_.item(pressed_.row), scrubFraction(pressed_.row, pos), false);
        return;
    }
    const int row = index.row();
    const QPointF local = QPointF(pos - cardRect(row).topLeft());
    // The chip under the pointer shows its remove button, which widens it: a chip is hovered
    // when the pointer is within its hovered width.
    // Only the chips in sight are tried, and only where the row shows them; the row's model is
    // made once for them all.
    const auto model = modelOf(row);
    const auto geometry = [&](std::optional<int> hovered) {
        return rowGeometry(model, model_.dateText(row), std::max(0, viewport()->width() - 2 * sideMargin),
                           hovered, nullptr, &model_.wordLayout(row), &model_.tagLayout(row));
    };
    const auto plain = geometry(std::nullopt);
    std::optional<int> tag;
    if (!plain.tagChips.empty() && local.y() >= plain.tagRow.top() &&
        local.y() <= plain.tagRow.bottom() && local.x() >= plain.tagRow.left() &&
        local.x() <= plain.tagRow.right()) {
        // Chips in sight are numbered from firstTag: with firstTag 4 and three chips, tags 4, 5
        // and 6 are tried, and the first hit wins.
        for (std::size_t i = 0; i < plain.tagChips.size() && !tag; ++i) {
            const int t = plain.firstTag + static_cast<int>(i);
            const auto g = geometry(t);
            // The layout with chip t hovered may start at another tag, so the chip's place is
            // worked out again: tag 5 in a layout starting at 4 is chip 1. The range check covers
            // a chip that is no longer laid out.
            const int at = t - g.firstTag;
            if (at >= 0 && at < static_cast<int>(g.tagChips.size()) &&
                g.tagChips[static_cast<std::size_t>(at)].contains(local))
                tag = t;
        }
    }
    const auto control = controlAt(geometry(tag), local);
    setHovered(row, control, tag);
    if (pressed_.row >= 0 && pressed_.control && pressed_.control->kind == RowControl::Kind::scrub &&
        host_.scrub)
        host_.scrub(model_.item(pressed_.row), scrubFraction(pressed_.row, pos), false);
    if (pressed_.row >= 0) viewport()->update(visualRect(model_.index(pressed_.row)));
}

// Measured along the bar in card coordinates: a bar from 50 with width 200 gives 0.25 at x = 100
// and 0 at x = 20. A row without a bar width gives 0, which avoids dividing by zero.
double HistoryListView::scrubFraction(int row, QPoint pos) const {
    const auto bar = geometryOf(row).scrub;
    if (bar.width() <= 0) return 0;
    const double x = QPointF(pos - cardRect(row).topLeft()).x();
    return std::clamp((x - bar.left()) / bar.width(), 0.0, 1.0);
}

void HistoryListView::pointerPressed(QPoint pos) {
    // Brings the hovered tag up to date first, as a press may come without a move before it, and
    // hitAt reads that tag.
    pointerMoved(pos);
    pressed_ = hitAt(pos);
    // A press beside the controls is dropped whole, so a pressed_ with a row always has a control;
    // pointerReleased reads the control on that basis.
    if (!pressed_.control) pressed_ = {};
    if (pressed_.row >= 0) viewport()->update(visualRect(model_.index(pressed_.row)));
    // The scrub bar seeks from the press on, wherever the pointer goes while held.
    if (pressed_.control && pressed_.control->kind == RowControl::Kind::scrub && host_.scrub)
        host_.scrub(model_.item(pressed_.row), scrubFraction(pressed_.row, pos), false);
}

void HistoryListView::pointerReleased(QPoint pos) {
    // The press is copied and cleared before the host is called, so nothing the callback sets off
    // still sees the row as pressed.
    const Hit pressed = pressed_;
    pressed_ = {};
    if (pressed.row < 0 || pressed.row >= model_.rowCount()) return;
    viewport()->update(visualRect(model_.index(pressed.row)));
    // Ending a scrub does not depend on where the pointer is: the host gets the final fraction
    // with `released` true even far from the bar.
    if (pressed.control->kind == RowControl::Kind::scrub) {
        if (host_.scrub) host_.scrub(model_.item(pressed.row), scrubFraction(pressed.row, pos), true);
        return;
    }
    // Only a release over the control that was pressed acts: dragging off aborts the press.
    const Hit now = hitAt(pos);
    if (now.row != pressed.row || now.control != pressed.control) return;
    host_.activate(model_.item(pressed.row), *pressed.control, viewport()->mapToGlobal(pos));
}

// The press, release and move handlers do not call QListView, so its own mouse handling stays out
// and a click leaves the keyboard's current row alone.
void HistoryListView::mousePressEvent(QMouseEvent* e) {
    const QPoint pos = e->position().toPoint();
    if (e->button() == Qt::LeftButton) pointerPressed(pos);
    if (e->button() == Qt::RightButton && host_.contextMenu) {
        const auto index = indexAt(pos);
        if (index.isValid()) host_.contextMenu(model_.item(index.row()), viewport()->mapToGlobal(pos));
    }
    e->accept();
}

void HistoryListView::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) pointerReleased(e->position().toPoint());
    e->accept();
}

void HistoryListView::mouseMoveEvent(QMouseEvent* e) {
    pointerMoved(e->position().toPoint());
    e->accept();
}

void HistoryListView::leaveEvent(QEvent* e) {
    // Ends the hover but keeps pressed_, so a button released outside the list still completes a
    // scrub or drops the press.
    setHovered(-1, std::nullopt, std::nullopt);
    QListView::leaveEvent(e);
}

void HistoryListView::wheelEvent(QWheelEvent* e) {
    if (scrollTags(e->position().toPoint(), *e)) return e->accept();
    QListView::wheelEvent(e);
}

// Scrolls the tags of the row under the pointer by the wheel's sideways motion, or by its
// motion with Shift held; false leaves the wheel to the list.
bool HistoryListView::scrollTags(QPoint pos, const QWheelEvent& e) {
    const auto index = indexAt(pos);
    if (!index.isValid()) return false;
    const int row = index.row();
    const auto tag = hoveredRow_ == row ? hoveredTag_ : std::nullopt;
    const auto g = geometryOf(row, tag);
    const QPointF local = QPointF(pos - cardRect(row).topLeft());
    // The tag icon belongs to the row too.
    if (g.tagRow.isNull() || local.y() < g.tagRow.top() || local.y() > g.tagRow.bottom() ||
        local.x() < g.tagRow.left() - 14 || local.x() > g.tagRow.right())
        return false;
    const bool shift = e.modifiers() & Qt::ShiftModifier;
    double by = 0;
    // Pixel deltas are used as they are when the device sends them. The sideways part wins if
    // there is one, and the vertical part counts only with Shift held.
    if (!e.pixelDelta().isNull()) {
        by = e.pixelDelta().x() != 0 || !shift ? e.pixelDelta().x() : e.pixelDelta().y();
    } else {
        const int angle = e.angleDelta().x() != 0 || !shift ? e.angleDelta().x() : e.angleDelta().y();
        // A notch moves the tags by the person's lines per notch, 20 points a line.
        by = angle / 120.0 * QApplication::wheelScrollLines() * 20;
    }
    // With no sideways motion, or with tags that all fit, the wheel goes on to the list.
    if (by == 0 || g.tagScrollMax <= 0) return false;
    auto& state = host_.local(model_.item(row).id);
    // Starts from the scroll the geometry was laid out with. A positive motion goes back to the
    // start: at 30, a motion of 60 stops at 0. At either end the wheel is still taken, so the list
    // does not jump into motion.
    state.tagScroll = std::clamp(g.tagScroll - by, 0.0, g.tagScrollMax);
    viewport()->update(visualRect(index));
    // The chip now under the pointer is the hovered one.
    pointerMoved(pos);
    return true;
}

void HistoryListView::resizeEvent(QResizeEvent* e) {
    QListView::resizeEvent(e);
    // Rows wrap at the new width: each is measured again and the rows below move with it (the
    // list itself lays out again only when its height changes).
    if (e->size().width() != e->oldSize().width()) relayout();
    // Reported for a change of height too, since a taller viewport can bring more rows into view.
    reportShown();
}

void HistoryListView::scrollContentsBy(int dx, int dy) {
    QListView::scrollContentsBy(dx, dy);
    reportShown();
}

// Runs on each scroll and resize, so the host may be told the same row repeatedly; an empty list
// reports nothing.
void HistoryListView::reportShown() {
    if (host_.rowsShown && model_.rowCount() > 0) host_.rowsShown(lastVisibleRow());
}

}  // namespace velto::history_view
