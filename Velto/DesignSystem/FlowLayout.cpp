/*
 * Breaks a sequence of sizes into wrapping lines and offers the result to Qt as a layout. All line
 * breaking happens in arrange; the other functions differ only in the width they give it and in
 * what they take from the answer. The Qt layout measures its shown items afresh on each request.
 * What it remembers between placements is the last width, which setGeometry writes and sizeHint
 * reads.
 */
#include "Velto/DesignSystem/FlowLayout.h"

#include <QWidget>
#include <algorithm>
#include <cmath>

namespace velto {

FlowLayout::Arrangement FlowLayout::arrange(const std::vector<QSizeF>& sizes, double maxWidth) const {
    Arrangement a;
    a.positions.reserve(sizes.size());
    double x = 0, y = 0, lineHeight = 0, maxX = 0;
    for (const auto& size : sizes) {
        // The test for x > 0 keeps an item wider than the line from leaving an empty line above
        // itself. With spacing 10 and a limit of 90, three items 40 wide go to x = 0, x = 50 (50 +
        // 40 is not over 90) and then the next line.
        if (x > 0 && x + size.width() > maxWidth) {
            y += lineHeight + spacing;
            x = 0;
            lineHeight = 0;
        }
        a.positions.emplace_back(x, y);
        x += size.width() + spacing;
        maxX = std::max(maxX, x);
        lineHeight = std::max(lineHeight, size.height());
    }
    a.size = QSizeF(maxX, y + lineHeight);
    return a;
}

QSizeF FlowLayout::sizeThatFits(const std::vector<QSizeF>& sizes,
                                std::optional<double> proposedWidth) const {
    return arrange(sizes, proposedWidth.value_or(10)).size;
}

// Shifts the arrangement to the corner of the bounds. Their height is not consulted, and items
// keep their full width, unlike in FlowBoxLayout::setGeometry.
std::vector<QRectF> FlowLayout::place(const std::vector<QSizeF>& sizes, const QRectF& bounds) const {
    const auto a = arrange(sizes, bounds.width());
    std::vector<QRectF> frames;
    frames.reserve(sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i)
        frames.emplace_back(bounds.topLeft() + a.positions[i], sizes[i]);
    return frames;
}

namespace {

std::vector<QSizeF> hintedSizes(const std::vector<QLayoutItem*>& items) {
    std::vector<QSizeF> sizes;
    sizes.reserve(items.size());
    for (auto* item : items) sizes.emplace_back(item->sizeHint());
    return sizes;
}

}  // namespace

FlowBoxLayout::FlowBoxLayout(double spacing, QWidget* parent) : QLayout(parent), flow_{spacing} {
    setContentsMargins(0, 0, 0, 0);
}

// The layout owns its items, so it takes them out and deletes them until takeAt returns null.
FlowBoxLayout::~FlowBoxLayout() {
    while (auto* item = takeAt(0)) delete item;
}

void FlowBoxLayout::addItem(QLayoutItem* item) {
    items_.push_back(item);
    invalidate();
}

int FlowBoxLayout::count() const {
    return int(items_.size());
}

// An index out of range must give null, because Qt walks a layout's items by counting up until it
// meets one.
QLayoutItem* FlowBoxLayout::itemAt(int index) const {
    return index >= 0 && index < count() ? items_[std::size_t(index)] : nullptr;
}

// Ownership of the item passes to the caller.
QLayoutItem* FlowBoxLayout::takeAt(int index) {
    if (index < 0 || index >= count()) return nullptr;
    auto* item = items_[std::size_t(index)];
    items_.erase(items_.begin() + index);
    invalidate();
    return item;
}

Qt::Orientations FlowBoxLayout::expandingDirections() const {
    return {};
}

bool FlowBoxLayout::hasHeightForWidth() const {
    return true;
}

// Hidden widgets take no place.
std::vector<QLayoutItem*> FlowBoxLayout::shownItems() const {
    std::vector<QLayoutItem*> shown;
    for (auto* item : items_)
        if (!item->isEmpty()) shown.push_back(item);
    return shown;
}

int FlowBoxLayout::heightForWidth(int width) const {
    const auto m = contentsMargins();
    // The margins come off the width before the lines are broken and go back onto the height
    // afterwards.
    const auto size = flow_.arrange(hintedSizes(shownItems()), width - m.left() - m.right()).size;
    return int(std::ceil(size.height())) + m.top() + m.bottom();
}

// As wide as one line of every item; as high as the lines at the width last given.
QSize FlowBoxLayout::sizeHint() const {
    const auto m = contentsMargins();
    const auto line = flow_.arrange(hintedSizes(shownItems()), QWIDGETSIZE_MAX).size;
    // Removes the gap that arrange counts after the last item: two items of 40 with spacing 10
    // report 100 and need 90. With no items the difference is negative, so it is held at zero.
    const int width =
        int(std::ceil(std::max(0.0, line.width() - flow_.spacing))) + m.left() + m.right();
    if (placedWidth_ < 0) return QSize(width, int(std::ceil(line.height())) + m.top() + m.bottom());
    return QSize(width, heightForWidth(placedWidth_));
}

QSize FlowBoxLayout::minimumSize() const {
    QSize least;
    for (auto* item : shownItems()) least = least.expandedTo(item->minimumSize());
    const auto m = contentsMargins();
    return least + QSize(m.left() + m.right(), m.top() + m.bottom());
}

void FlowBoxLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    // A new width can change the number of lines, so the hint: the parent asks again (once:
    // the same width gives the same hint).
    if (rect.width() != placedWidth_) {
        // Must be read before placedWidth_ changes, since sizeHint depends on it.
        const int before = sizeHint().height();
        placedWidth_ = rect.width();
        if (sizeHint().height() != before) update();
    }
    const QRect area = rect.marginsRemoved(contentsMargins());
    const auto shown = shownItems();
    const auto sizes = hintedSizes(shown);
    const auto a = flow_.arrange(sizes, area.width());
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const QPointF at = QPointF(area.topLeft()) + a.positions[i];
        // An over-wide item is narrowed only after the lines are broken. It had its line to
        // itself, so its neighbours stay where they are.
        const QSizeF size(std::min(sizes[i].width(), double(area.width())), sizes[i].height());
        shown[i]->setGeometry(QRectF(at, size).toRect());
    }
}

}  // namespace velto
