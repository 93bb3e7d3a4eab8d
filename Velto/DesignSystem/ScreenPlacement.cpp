#include "Velto/DesignSystem/ScreenPlacement.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>
#include <utility>

namespace velto::screen_placement {

namespace {

// The start of a span of `length` inside [start, start + room): moved the least; a span longer
// than the room starts with it.
int keptStart(int at, int length, int start, int room) {
    if (length >= room) return start;
    return std::clamp(at, start, start + room - length);
}

QSize cutTo(const QSize& size, const QRect& area, const QSize& minimum) {
    return {std::max(std::min(size.width(), area.width()), minimum.width()),
            std::max(std::min(size.height(), area.height()), minimum.height())};
}

std::vector<QScreen*> screensPrimaryFirst() {
    std::vector<QScreen*> out;
    auto* primary = QGuiApplication::primaryScreen();
    if (primary) out.push_back(primary);
    for (auto* screen : QGuiApplication::screens())
        if (screen != primary) out.push_back(screen);
    return out;
}

}  // namespace

QRect keptInside(const QRect& frame, const QRect& area, const QSize& minimum) {
    if (area.isEmpty()) return frame;
    const QSize size = cutTo(frame.size(), area, minimum);
    return {keptStart(frame.x(), size.width(), area.x(), area.width()),
            keptStart(frame.y(), size.height(), area.y(), area.height()), size.width(),
            size.height()};
}

QRect centredIn(const QSize& size, const QRect& area, const QSize& minimum) {
    if (area.isEmpty()) return {QPoint(), size};
    const QSize cut = cutTo(size, area, minimum);
    return keptInside(QRect(QPoint(area.x() + (area.width() - cut.width()) / 2,
                                   area.y() + (area.height() - cut.height()) / 2),
                            cut),
                      area, minimum);
}

QRect besideAnchor(const QSize& size, const QRect& anchor, const QRect& area, int gap) {
    const int aboveTop = anchor.top() - gap - size.height();
    const int belowTop = anchor.bottom() + 1 + gap;
    const int roomAbove = anchor.top() - gap - area.top();
    const int roomBelow = area.bottom() + 1 - belowTop;
    int top = aboveTop;
    if (roomAbove < size.height() && (roomBelow >= size.height() || roomBelow > roomAbove))
        top = belowTop;
    // A menu is never cut: one larger than the area keeps its top-left corner in it.
    return keptInside(QRect(QPoint(anchor.left(), top), size), area, size);
}

std::vector<Display> displays() {
    std::vector<Display> out;
    for (auto* screen : screensPrimaryFirst())
        out.push_back({screen->geometry(), screen->availableGeometry()});
    return out;
}

const Display* displayAt(std::optional<QPoint> point, const std::vector<Display>& displays) {
    if (point)
        for (const auto& display : displays)
            if (display.frame.contains(*point)) return &display;
    return displays.empty() ? nullptr : &displays.front();
}

QRect availableAreaAt(const QPoint& point) {
    const auto all = displays();
    const auto* display = displayAt(point, all);
    return display ? display->availableFrame : QRect();
}

std::vector<ScaledDisplay> scaledDisplays() {
    std::vector<ScaledDisplay> out;
    for (auto* screen : screensPrimaryFirst())
        out.push_back({screen->geometry(), screen->devicePixelRatio()});
    return out;
}

QRectF fromDevicePixels(const QRect& rect, const std::vector<ScaledDisplay>& displays) {
    if (displays.empty()) return QRectF(rect);
    const auto inDevicePixels = [](const ScaledDisplay& d) {
        return QRect(d.geometry.topLeft(),
                     QSizeF(QSizeF(d.geometry.size()) * d.devicePixelRatio).toSize());
    };
    const ScaledDisplay* best = nullptr;
    qint64 bestArea = 0;
    for (const auto& d : displays) {
        const QRect common = inDevicePixels(d).intersected(rect);
        const qint64 area = qint64(common.width()) * common.height();
        if (!common.isEmpty() && area > bestArea) {
            best = &d;
            bestArea = area;
        }
    }
    if (!best)
        for (const auto& d : displays)
            if (inDevicePixels(d).contains(rect.center())) {
                best = &d;
                break;
            }
    if (!best) best = &displays.front();
    const qreal ratio = best->devicePixelRatio > 0 ? best->devicePixelRatio : 1;
    const QPointF origin = best->geometry.topLeft();
    return QRectF(origin + (QPointF(rect.topLeft()) - origin) / ratio, QSizeF(rect.size()) / ratio);
}

QSize minimumFrameSize(const QWidget& window) {
    return window.minimumSize() + (window.frameGeometry().size() - window.size());
}

void applyFrame(QWidget& window, const QRect& frame) {
    const QSize decoration = window.frameGeometry().size() - window.size();
    const QSize size = frame.size() - decoration;
    if (size != window.size()) window.resize(size);
    // A top-level window's position is its frame's.
    if (frame.topLeft() != window.pos()) window.move(frame.topLeft());
}

void fitMinimumInto(QWidget& window, const QRect& area) {
    if (area.isEmpty()) return;
    const QSize decoration = window.frameGeometry().size() - window.size();
    const QSize held = (area.size() - decoration).expandedTo(QSize(1, 1));
    const QSize minimum = window.minimumSize();
    if (minimum.width() > held.width() || minimum.height() > held.height())
        window.setMinimumSize(minimum.boundedTo(held));
}

namespace {

// While the vertical bar shows, the window is wider by the bar, where its display has the room:
// a body as wide as the window (the onboarding's fixed width) would otherwise lose the bar's
// width to the viewport and scroll sideways too, under a second bar across its buttons.
class RoomForTheBar final : public QObject {
public:
    RoomForTheBar(QWidget& window, QScrollBar& bar) : QObject(&bar), window_(window) {
        bar.installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show && added_ == 0)
            widen(static_cast<QScrollBar*>(watched)->sizeHint().width());
        // A bar hidden with its window (closed, or going) leaves the width for the next showing.
        else if (event->type() == QEvent::Hide && added_ > 0 && window_.isVisible())
            widen(-std::exchange(added_, 0));
        return false;
    }

private:
    void widen(int by) {
        if (by > 0) {
            const auto* screen = window_.screen();
            const int room = screen ? screen->availableGeometry().width() -
                                          window_.frameGeometry().width()
                                    : 0;
            if (room < by) return;
            added_ = by;
        }
        // The bound that moves away from the other first: the minimum never passes the maximum.
        const auto widenMaximum = [&] {
            if (window_.maximumWidth() < QWIDGETSIZE_MAX)
                window_.setMaximumWidth(window_.maximumWidth() + by);
        };
        if (by > 0) widenMaximum();
        window_.setMinimumWidth(std::max(0, window_.minimumWidth() + by));
        if (by < 0) widenMaximum();
        window_.resize(window_.width() + by, window_.height());
    }

    QWidget& window_;
    int added_ = 0;
};

}  // namespace

QWidget* scrollingBody(QWidget& window) {
    auto* outer = new QVBoxLayout(&window);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* scroll = new QScrollArea(&window);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    // The keys stay with the window's own controls.
    scroll->setFocusPolicy(Qt::NoFocus);
    auto* body = new QWidget;
    scroll->setWidget(body);
    // setWidget turns the body's background on.
    body->setAutoFillBackground(false);
    scroll->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    new RoomForTheBar(window, *scroll->verticalScrollBar());
    outer->addWidget(scroll);
    return body;
}

}  // namespace velto::screen_placement
