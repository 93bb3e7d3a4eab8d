/*
 * Draws the keyboard focus over controls from one event filter on the application. Focus changes
 * choose the target, key and mouse events decide whether the ring is wanted, and the target's
 * paint events are intercepted so that the ring lands on top. The filter is a named child of the
 * application, which is how the free functions find it again without a global pointer.
 */
#include "Velto/DesignSystem/FocusRing.h"

#include <QAbstractSpinBox>
#include <algorithm>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTextEdit>
#include <QWidget>

#include "Velto/DesignSystem/Appearance.h"
#include "Velto/DesignSystem/Painting.h"
#include "Velto/DesignSystem/Theme.h"

namespace velto {

namespace {

const auto ringName = QStringLiteral("velto.focusRing");
constexpr const char* ownRingName = "velto.drawsOwnFocusRing";

// Text fields show the focus by their caret.
bool showsOwnFocus(const QWidget& w) {
    if (qobject_cast<const QLineEdit*>(&w) || qobject_cast<const QTextEdit*>(&w) ||
        qobject_cast<const QPlainTextEdit*>(&w) || qobject_cast<const QAbstractSpinBox*>(&w))
        return true;
    // An editable combo box takes typing and so has a caret; a fixed one has none and gets the
    // ring.
    const auto* combo = qobject_cast<const QComboBox*>(&w);
    return combo && combo->isEditable();
}

class FocusRing final : public QObject {
public:
    explicit FocusRing(QApplication* app) : QObject(app) {
        setObjectName(ringName);
        connect(app, &QApplication::focusChanged, this,
                [this](QWidget*, QWidget* now) { setTarget(now); });
        // The signal reports only later changes, so a focus that already exists is picked up here.
        setTarget(QApplication::focusWidget());
    }

    bool shows(const QWidget& w) const { return keyboard_ && target_ == &w; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
            case QEvent::KeyPress:
            // Qt sends this before a key press, and a key that triggers a shortcut may never
            // arrive as a KeyPress, so both count as keyboard use.
            case QEvent::ShortcutOverride:
                setKeyboard(true);
                break;
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonDblClick:
                setKeyboard(false);
                break;
            case QEvent::Paint:
                if (keyboard_ && watched == target_ && !painting_ &&
                    !target_->property(ownRingName).toBool()) {
                    paintOver(*target_, event);
                    // The widget has already handled this event inside paintOver; passing it on
                    // would paint the control again over the ring.
                    return true;
                }
                break;
            default:
                break;
        }
        return false;
    }

private:
    // Both the old and the new target are repainted, one to lose the ring and one to gain it. A
    // text field leaves no target at all.
    void setTarget(QWidget* now) {
        if (target_) target_->update();
        target_ = now && !showsOwnFocus(*now) ? now : nullptr;
        if (target_) target_->update();
    }

    void setKeyboard(bool keyboard) {
        // Without this check every key press would repaint the focused control.
        if (keyboard_ == keyboard) return;
        keyboard_ = keyboard;
        if (target_) target_->update();
    }

    // The control paints itself first, then the ring goes over it, inside its bounds (a
    // parent clips anything beyond them).
    void paintOver(QWidget& w, QEvent* event) {
        painting_ = true;
        // The call goes through QObject because event is protected in QWidget. Being virtual, it
        // still reaches the widget's own handler, and a direct call does not pass through the
        // application's filter.
        static_cast<QObject&>(w).event(event);
        painting_ = false;
        // Opened only now, as a widget can have just one active painter and its own must have
        // finished.
        QPainter p(&w);
        // The radius is 6 but at most half the height left after a 1 pixel inset at top and
        // bottom: a control 10 high gets 4.
        paintFocusRing(p, QRectF(w.rect()), std::min(6.0, (w.height() - 2) / 2.0));
    }

    QPointer<QWidget> target_;
    bool keyboard_ = false;
    bool painting_ = false;
};

// The installed ring: the application's one child of that name.
const FocusRing* ring() {
    auto* app = QCoreApplication::instance();
    auto* found = app ? app->findChild<QObject*>(ringName, Qt::FindDirectChildrenOnly) : nullptr;
    // A static cast, since the class has no Q_OBJECT for qobject_cast to work with; it relies on
    // no other child of the application using this name.
    return static_cast<const FocusRing*>(found);
}

}  // namespace

void installFocusRing() {
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app || ring()) return;
    app->installEventFilter(new FocusRing(app));
}

bool showsFocusRing(const QWidget& widget) {
    const auto* focus = ring();
    return focus && focus->shows(widget);
}

void drawOwnFocusRing(QWidget& widget) {
    widget.setProperty(ownRingName, true);
}

void paintFocusRing(QPainter& p, const QRectF& bounds, double radius) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // The pen is 2 wide and centred on its path, so an inset of 1 keeps the ring between 0 and 2
    // pixels from the edge. The inner line, 1.5 further in and 1 wide, covers 2 to 3 and so
    // touches it without a gap.
    const QRectF r = bounds.adjusted(1, 1, -1, -1);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(toQColor(Theme::Colors::accent()), 2));
    p.drawPath(painting::roundedRect(r, radius));
    // A line of the window's colour inside it: on a control filled with the accent (the
    // primary buttons) the ring alone would not show.
    const QRectF inner = r.adjusted(1.5, 1.5, -1.5, -1.5);
    p.setPen(QPen(toQColor(Theme::Colors::background()), 1));
    p.drawPath(painting::roundedRect(inner, std::max(0.0, radius - 1.5)));
    p.restore();
}

}  // namespace velto
