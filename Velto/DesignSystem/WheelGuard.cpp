#include "Velto/DesignSystem/WheelGuard.h"

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QScrollBar>
#include <QWheelEvent>
#include <QWidget>

namespace velto {

namespace {

const auto guardName = QStringLiteral("velto.wheelGuard");

bool isValueControl(const QWidget* w) {
    if (qobject_cast<const QScrollBar*>(w)) return false;  // scrolling is what a scroll bar does
    return qobject_cast<const QAbstractSlider*>(w) || qobject_cast<const QAbstractSpinBox*>(w) ||
           qobject_cast<const QComboBox*>(w);
}

// The value control `w` is or is part of (a spin box's text field), up to its window.
QWidget* valueControlOf(QWidget* w) {
    for (; w; w = w->isWindow() ? nullptr : w->parentWidget())
        if (isValueControl(w)) return w;
    return nullptr;
}

class WheelGuard final : public QObject {
public:
    explicit WheelGuard(QObject* parent) : QObject(parent) { setObjectName(guardName); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Polish) {
            // Qt focuses a combo or spin box a wheel passes over, before any filter sees the
            // wheel; a click or Tab still focuses them.
            auto* w = qobject_cast<QWidget*>(watched);
            if (w && isValueControl(w) && w->focusPolicy() == Qt::WheelFocus)
                w->setFocusPolicy(Qt::StrongFocus);
            return false;
        }
        if (event->type() != QEvent::Wheel || !watched->isWidgetType()) return false;
        QWidget* control = valueControlOf(static_cast<QWidget*>(watched));
        if (!control || control->hasFocus()) return false;
        passToParents(*control, static_cast<QWheelEvent&>(*event));
        return true;
    }

private:
    // Offers the wheel to the control's parents, innermost first, in their own coordinates,
    // until one takes it: the propagation Qt gives a wheel a widget ignores.
    static void passToParents(QWidget& control, const QWheelEvent& wheel) {
        QPointF position = wheel.position();
        for (QWidget* w = &control; !w->isWindow() && w->parentWidget();) {
            if (w->testAttribute(Qt::WA_NoMousePropagation)) return;
            position = w->mapToParent(position);
            w = w->parentWidget();
            QWheelEvent copy(position, wheel.globalPosition(), wheel.pixelDelta(),
                             wheel.angleDelta(), wheel.buttons(), wheel.modifiers(), wheel.phase(),
                             wheel.inverted(), wheel.source(), wheel.pointingDevice());
            copy.setTimestamp(wheel.timestamp());
            // A disabled widget refuses it without ignoring it.
            if (QCoreApplication::sendEvent(w, &copy) && copy.isAccepted()) return;
        }
    }
};

}  // namespace

void installWheelGuard() {
    auto* app = QCoreApplication::instance();
    if (!app || app->findChild<QObject*>(guardName, Qt::FindDirectChildrenOnly)) return;
    app->installEventFilter(new WheelGuard(app));
}

}  // namespace velto
