/*
 * Answers which display a point, an id or a rectangle belongs to, and supplies the displays and
 * pointer from Qt. The lookups are built on the virtual screen list and cursor, so they work the
 * same over fixed displays. The Qt side turns desktop coordinates into the global space about a
 * single axis, which frames and pointer must share to be comparable.
 */
#include "Velto/HUD/ScreenEnvironment.h"

#include <QCursor>
#include <QGuiApplication>
#include <QObject>
#include <QScreen>
#include <algorithm>

namespace velto {

std::optional<ScreenDescriptor> ScreenEnvironment::screenUnderMouse() {
    auto cursor = cursorLocation();
    if (!cursor) return std::nullopt;
    for (auto& s : screens())
        if (s.frame.contains(*cursor)) return s;
    return std::nullopt;
}

std::optional<ScreenDescriptor> ScreenEnvironment::screen(const std::string& id) {
    for (auto& s : screens())
        if (s.id == id) return s;
    return std::nullopt;
}

// Overlaps are compared by area and only a larger one wins, so on a tie the earlier display stays.
// With 60 by 100 on the first display and 40 by 100 on the second, 6000 beats 4000.
std::optional<ScreenDescriptor> ScreenEnvironment::screenOf(const HudRect& rect) {
    std::optional<ScreenDescriptor> best;
    double bestArea = 0;
    auto all = screens();
    for (auto& s : all) {
        auto common = intersection(rect, s.frame);
        if (common && common->area() > bestArea) {
            best = s;
            bestArea = common->area();
        }
    }
    if (best) return best;
    for (auto& s : all)
        if (s.frame.contains(rect.center())) return s;
    return std::nullopt;
}

std::optional<ScreenDescriptor> ScreenEnvironment::displayToReturnTo(const HudRect& frame) {
    for (const auto& s : screens()) {
        // The frame lies wholly inside when cutting it to the visible frame changes nothing.
        const auto common = intersection(frame, s.visibleFrame);
        if (common && *common == frame) return std::nullopt;
    }
    if (auto s = screenOf(frame)) return s;
    if (auto s = screenUnderMouse()) return s;
    return mainScreen();
}

namespace {

HudRect toRect(const QRect& r) {
    return HudRect{double(r.x()), double(r.y()), double(r.width()), double(r.height())};
}

}  // namespace

double QtScreenEnvironment::flipAxis() {
    auto* primary = QGuiApplication::primaryScreen();
    if (!primary) return 0;
    // A primary display at y 0 with height 1080 puts the axis at 1080.
    const QRect g = primary->geometry();
    return double(g.y() + g.height());
}

std::vector<ScreenDescriptor> QtScreenEnvironment::screens() {
    std::vector<ScreenDescriptor> out;
    // Read once, so every frame in this list is flipped about the same line.
    const double axis = flipAxis();
    auto list = QGuiApplication::screens();
    // The primary display first, as the system's screen list has it.
    std::stable_partition(list.begin(), list.end(),
                          [](QScreen* s) { return s == QGuiApplication::primaryScreen(); });
    for (QScreen* s : list) {
        out.push_back(ScreenDescriptor{s->name().toStdString(),
                                       flipped(toRect(s->geometry()), axis),
                                       flipped(toRect(s->availableGeometry()), axis)});
    }
    return out;
}

std::optional<ScreenDescriptor> QtScreenEnvironment::mainScreen() {
    auto all = screens();
    if (all.empty()) return std::nullopt;
    return all.front();
}

std::optional<HudPoint> QtScreenEnvironment::cursorLocation() {
    // The centre of the pointer's pixel, so the top row of a display still lies on it.
    const QPoint p = QCursor::pos();
    return flipped(HudPoint{p.x() + 0.5, p.y() + 0.5}, flipAxis());
}

rt::Subscription QtScreenEnvironment::observeChanges(std::function<void()> changed) {
    auto* app = qGuiApp;
    if (!app) return {};
    // Deleting the context ends every connection made with it.
    auto* context = new QObject;
    auto notify = [changed = std::move(changed)] { changed(); };
    // Both lambdas capture by value, as the connections outlive this call.
    auto watch = [context, notify](QScreen* s) {
        QObject::connect(s, &QScreen::geometryChanged, context, notify);
        QObject::connect(s, &QScreen::availableGeometryChanged, context, notify);
    };
    for (QScreen* s : QGuiApplication::screens()) watch(s);
    // A display plugged in later must be watched too, or its later geometry changes would go
    // unreported.
    QObject::connect(app, &QGuiApplication::screenAdded, context, [watch, notify](QScreen* s) {
        watch(s);
        notify();
    });
    QObject::connect(app, &QGuiApplication::screenRemoved, context, notify);
    QObject::connect(app, &QGuiApplication::primaryScreenChanged, context, notify);
    return rt::Subscription([context] { delete context; });
}

}  // namespace velto
