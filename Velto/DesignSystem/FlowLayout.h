#pragma once

#include <QLayout>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <optional>
#include <vector>

namespace velto {

// Lays items out in lines of a given width, left to right, wrapping to a new line below; items
// of a line share its top edge and the gap between lines equals the gap between items. It keeps
// nothing between passes.
struct FlowLayout {
    double spacing = 0;

    struct Arrangement {
        std::vector<QPointF> positions;
        // The reported width includes the gap after the last item of the widest line.
        QSizeF size;
    };
    // An item wider than the line still takes a line of its own; an item ending exactly at the
    // line's width stays on it.
    Arrangement arrange(const std::vector<QSizeF>& sizes, double maxWidth) const;
    // The size for a proposed width; an unspecified width lays the items out as if the line were
    // 10 wide.
    QSizeF sizeThatFits(const std::vector<QSizeF>& sizes, std::optional<double> proposedWidth) const;
    // Each item's frame at its own size inside `bounds`, whose width is the line's.
    std::vector<QRectF> place(const std::vector<QSizeF>& sizes, const QRectF& bounds) const;
};

// A Qt layout over FlowLayout: its widgets at their size hints in wrapping lines, its height
// following its width. A widget wider than the line is narrowed to the line. Its size hint is as
// high as its lines at the width it was last given, so that a parent that sizes it by its hint
// (a layout aligned to the top) leaves it every line.
class FlowBoxLayout final : public QLayout {
public:
    explicit FlowBoxLayout(double spacing, QWidget* parent = nullptr);
    ~FlowBoxLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;

private:
    std::vector<QLayoutItem*> shownItems() const;

    FlowLayout flow_;
    std::vector<QLayoutItem*> items_;
    // The width of the last placement, which the size hint's height is for; none before it.
    int placedWidth_ = -1;
};

}  // namespace velto
