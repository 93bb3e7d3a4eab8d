/*
 * Draws a vocabulary entry as a capsule and turns clicks and keys on it into delete and retry
 * callbacks. The indicator and delete button are not child widgets: layoutPill works out their
 * rectangles, and painting, hit testing and the size hint all use its result. The sync status is
 * parsed from the entry's text wherever it is needed, so entry_ is the single source of state
 * besides the pressed flag. The pill changes nothing in the entry by itself; the owner reacts to
 * the callbacks and passes new data through setEntry.
 */
#include "Velto/DesignSystem/VocabularyPillView.h"

#include <algorithm>

#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include "Velto/DesignSystem/Appearance.h"
#include "Velto/DesignSystem/NucleoIconView.h"
#include "Velto/DesignSystem/Painting.h"
#include "Velto/DesignSystem/Theme.h"

namespace velto {

using core::Rgba;

std::string vocabularyPillLabel(const VocabularyPillEntry& e) {
    if (e.replacement && !e.replacement->empty()) return e.input + " \u2192 " + *e.replacement;
    return e.input;
}

PillSyncStatus pillSyncStatus(const std::string& raw) {
    if (raw == "synced") return PillSyncStatus::synced;
    if (raw == "error") return PillSyncStatus::error;
    return PillSyncStatus::pending;
}

// A synced pill has no indicator, so its label starts after a wider margin.
double pillLeadingPadding(PillSyncStatus s) {
    return s == PillSyncStatus::synced ? 12 : 8;
}

namespace {
// kIndicator is the side of both the sync indicator and the delete button.
constexpr double kSpacing = 6, kTrailing = 8, kVertical = 7, kIndicator = 14;
// The capsule is drawn inset from the widget, leaving room for its shadow.
constexpr double kInsetX = 2, kInsetTop = 1, kInsetBottom = 3;

// A widget of 100 by 30 gives a capsule at (2, 1) measuring 96 by 26.
QRectF capsuleRect(const QRect& widget) {
    return QRectF(widget).adjusted(kInsetX, kInsetTop, -kInsetX, -kInsetBottom);
}

struct PillLayout {
    QRectF indicator, label, del;
    QString text;  // the label, elided when the pill is narrower than it
};

// Places the parts from left to right inside the capsule `r`. For a pending entry with a label 100
// wide in a capsule 200 wide, the indicator spans 8 to 22, the label starts at 28 and the delete
// button spans 134 to 148. The indicator stays a null rectangle when synced.
PillLayout layoutPill(const QRectF& r, const VocabularyPillEntry& e) {
    const PillSyncStatus s = pillSyncStatus(e.syncStatusRaw);
    const QFontMetricsF fm(Theme::Typography::body());
    double x = r.x() + pillLeadingPadding(s);
    PillLayout l;
    const double cy = r.center().y();
    if (s != PillSyncStatus::synced) {
        l.indicator = QRectF(x, cy - kIndicator / 2, kIndicator, kIndicator);
        x += kIndicator + kSpacing;
    }
    // A pill narrower than its label (a long phrase in a narrow page) elides the label, so the
    // delete button stays inside the pill, where it can be clicked.
    const QString full = QString::fromStdString(vocabularyPillLabel(e));
    // What is left for the label after the delete button, its gap and the trailing margin: 200 - 8
    // - 14 - 6 - 28 = 144 in the case above. The floor of 0 keeps a very narrow pill from giving a
    // negative width.
    const double room = std::max(0.0, r.right() - kTrailing - kIndicator - kSpacing - x);
    const double wanted = fm.horizontalAdvance(full);
    const double tw = std::min(wanted, room);
    // tw stays at `room` when the text is elided, even if the shortened text is narrower, so the
    // delete button sits at the trailing margin.
    l.text = wanted <= room ? full : fm.elidedText(full, Qt::ElideRight, tw);
    l.label = QRectF(x, r.y(), tw + 1, r.height());
    x += tw + kSpacing;
    l.del = QRectF(x, cy - kIndicator / 2, kIndicator, kIndicator);
    return l;
}
}  // namespace

VocabularyPillView::VocabularyPillView(VocabularyPillEntry entry, std::function<void()> onDelete,
                                       std::function<void()> onRetrySync, QWidget* parent)
    : QWidget(parent),
      entry_(std::move(entry)),
      onDelete_(std::move(onDelete)),
      onRetrySync_(std::move(onRetrySync)) {
    // The delete button is painted: without the focus a pair could not be removed from the
    // keyboard. A click leaves the focus where it was.
    setFocusPolicy(Qt::TabFocus);
    setAccessibleName(QString::fromStdString(vocabularyPillLabel(entry_)));
    // The hint is for the error state only, the one in which a click on the indicator calls
    // onRetrySync_.
    if (pillSyncStatus(entry_.syncStatusRaw) == PillSyncStatus::error) {
        setToolTip(QStringLiteral("Sync failed - tap to retry"));
    }
}

// The accessible name and tooltip are copies derived from the entry, so they must be renewed with
// it; the tooltip is cleared once the error is gone. A new label or status can also change the
// width, hence updateGeometry.
void VocabularyPillView::setEntry(VocabularyPillEntry entry) {
    entry_ = std::move(entry);
    setAccessibleName(QString::fromStdString(vocabularyPillLabel(entry_)));
    setToolTip(pillSyncStatus(entry_.syncStatusRaw) == PillSyncStatus::error
                   ? QStringLiteral("Sync failed - tap to retry")
                   : QString());
    updateGeometry();
    update();
}

QSize VocabularyPillView::sizeHint() const {
    // Room for the whole label, however long.
    const PillLayout l = layoutPill(QRectF(0, 0, QWIDGETSIZE_MAX, 0), entry_);
    const QFontMetricsF fm(Theme::Typography::body());
    // The side insets are added back because capsuleRect takes them off again. A pending label 100
    // wide gives 148 + 8 + 4 = 160; the capsule is then 156 and leaves exactly 100 for the label.
    return QSize(int(std::ceil(l.del.right() + kTrailing + 2 * kInsetX)),
                 int(std::ceil(std::max(fm.height(), kIndicator) + 2 * kVertical)));
}

// Uses the same capsule as paintEvent, so the result is in widget coordinates and matches the
// unpressed drawing.
QRectF VocabularyPillView::indicatorRect() const {
    return layoutPill(capsuleRect(rect()), entry_).indicator;
}
QRectF VocabularyPillView::deleteRect() const {
    return layoutPill(capsuleRect(rect()), entry_).del;
}
QString VocabularyPillView::shownLabel() const {
    return layoutPill(capsuleRect(rect()), entry_).text;
}

// `r` is the capsule, not the widget: the shadows fall outside it, so the caller must leave room
// around it.
void VocabularyPillView::paint(QPainter& p, const QRectF& r, const VocabularyPillEntry& e,
                               bool pressed, double spinnerTurn) {
    const PillLayout l = layoutPill(r, e);
    const PillSyncStatus s = pillSyncStatus(e.syncStatusRaw);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const double scale = pressed ? 0.97 : 1.0;
    p.translate(r.center());
    p.scale(scale, scale);
    p.translate(-r.center());
    const QPainterPath shape = painting::capsule(r);
    // Shadows go first, so that the fill covers the part beneath the capsule.
    painting::drawShadow(p, shape, QColor(0, 0, 0, int(255 * 0.12)), 4, 0, 2);
    painting::drawShadow(p, shape, QColor(0, 0, 0, int(255 * 0.06)), 1, 0, 1);
    p.setPen(Qt::NoPen);
    p.setBrush(painting::brightness(toQColor(Theme::System::controlBackground()),
                                    0.05 + (pressed ? -0.02 : 0)));
    p.drawPath(shape);
    // The pill's own glare: an ellipse 1.2 W by 0.8 H centred at (0.5 W, 0.2 H).
    {
        // This inner save confines the clip to the glare; the border and contents are drawn
        // without it.
        p.save();
        p.setClipPath(shape);
        // In a capsule of 100 by 30 at the origin, the ellipse starts at (-10, -6) and measures
        // 120 by 24, so it spills over the sides and top and needs the clip.
        const QRectF el(r.x() + 0.5 * r.width() - 0.6 * r.width(),
                        r.y() + 0.2 * r.height() - 0.4 * r.height(), 1.2 * r.width(),
                        0.8 * r.height());
        p.setBrush(painting::gradient(QPointF(el.center().x(), el.top()),
                                      QPointF(el.center().x(), el.bottom()),
                                      {{0, Rgba::white(0.25)},
                                       {0.3, Rgba::white(0.12)},
                                       {0.6, Rgba::white(0.03)},
                                       {0.8, Rgba::clear()}}));
        p.drawEllipse(el);
        p.restore();
    }
    painting::strokeInside(p, r, r.height() / 2,
                           painting::gradient(r.topLeft(), r.bottomRight(),
                                              {{0, Rgba::white(0.2)}, {1, Rgba::white(0.05)}}),
                           0.5);
    // Synced matches neither branch and shows no indicator. The arc's angles are in sixteenths of
    // a degree, with the minus sign turning it clockwise.
    if (s == PillSyncStatus::pending) {
        p.setPen(QPen(toQColor(Theme::Colors::textSecondary()), 1.2, Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
        p.drawArc(l.indicator.adjusted(3.5, 3.5, -3.5, -3.5), int(-spinnerTurn * 5760), 270 * 16);
    } else if (s == PillSyncStatus::error) {
        paintNucleoIcon(p, core::NucleoIcon::alertWarning, toQColor(Theme::System::orange()),
                        l.indicator, 10);
    }
    p.setPen(toQColor(Theme::Colors::textPrimary()));
    p.setFont(Theme::Typography::body());
    p.drawText(l.label, Qt::AlignVCenter | Qt::AlignLeft, l.text);
    p.setPen(Qt::NoPen);
    p.setBrush(toQColor(Theme::System::label().opacity(0.08)));
    p.drawEllipse(l.del);
    paintNucleoIcon(p, core::NucleoIcon::xmark, toQColor(Theme::Colors::textTertiary()), l.del, 9);
    p.restore();
}

void VocabularyPillView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paint(p, capsuleRect(rect()), entry_, pressed_);
}

// The event is left accepted, which makes Qt send the matching release here; the base handler
// would ignore it.
void VocabularyPillView::mousePressEvent(QMouseEvent*) {
    pressed_ = true;  // the whole pill sinks, buttons included
    update();
}

void VocabularyPillView::keyPressEvent(QKeyEvent* e) {
    // Keys on the number pad carry KeypadModifier, so it is masked out to let the pad's Delete
    // work. With Ctrl, Shift or Alt held, the key goes to the base class.
    const auto mods = e->modifiers() & ~Qt::KeypadModifier;
    if ((e->key() == Qt::Key_Delete || e->key() == Qt::Key_Backspace) && mods == Qt::NoModifier) {
        if (onDelete_) onDelete_();
        return e->accept();
    }
    QWidget::keyPressEvent(e);
}

// The place of the release decides, not that of the press: dragging off a button before letting go
// cancels it. The rectangles tested are those at full size, not the 0.97 scale shown while
// pressed. The flag is reset before the callbacks, so they see a pill that is no longer pressed.
void VocabularyPillView::mouseReleaseEvent(QMouseEvent* e) {
    pressed_ = false;
    update();
    const QPointF pos = e->position();
    if (deleteRect().contains(pos)) {
        if (onDelete_) onDelete_();
    } else if (pillSyncStatus(entry_.syncStatusRaw) == PillSyncStatus::error &&
               indicatorRect().contains(pos)) {
        if (onRetrySync_) onRetrySync_();
    }
}

}  // namespace velto
