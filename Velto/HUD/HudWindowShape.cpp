/*
 * Limits a HUD window to its card's outline in one of two ways. Without compositing, Qt's mask
 * cuts the window itself; with it, only the X11 input shape is set, so the shadow margin stays
 * visible while clicks pass through.
 */
#include "Velto/HUD/HudWindowShape.h"

#include <QGuiApplication>
#include <QRegion>
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

namespace velto::HudWindowShape {

namespace {

// Null when there is no application object or Qt is not running on X11; both callers check for
// that.
Display* x11Display() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->display() : nullptr;
}

}  // namespace

bool displayHasCompositor() {
    Display* d = x11Display();
    if (!d) return false;
    const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d));
    Atom atom = XInternAtom(d, name.c_str(), False);
    return XGetSelectionOwner(d, atom) != None;
}

void apply(QWidget& window, const QPainterPath& outline, bool compositing) {
    const QRegion region(outline.toFillPolygon().toPolygon());
    if (!compositing) {
        window.setMask(region);
        return;
    }
    Display* d = x11Display();
    if (!d) return;
    int eventBase = 0, errorBase = 0;
    if (!XShapeQueryExtension(d, &eventBase, &errorBase)) return;
    // The Shape extension takes plain rectangles, so the region is passed as the ones it consists
    // of.
    std::vector<XRectangle> rects;
    for (const QRect& r : region)
        rects.push_back(XRectangle{static_cast<short>(r.x()), static_cast<short>(r.y()),
                                   static_cast<unsigned short>(r.width()),
                                   static_cast<unsigned short>(r.height())});
    XShapeCombineRectangles(d, static_cast<Window>(window.winId()), ShapeInput, 0, 0, rects.data(),
                            static_cast<int>(rects.size()), ShapeSet, Unsorted);
    XFlush(d);
}

// The larger offset counts for all sides, whatever its sign: radius 10.5 with offsets 0 and -4
// gives 14.5, rounded up to 15.
double marginFor(double radius, double x, double y) {
    return std::ceil(radius + std::max(std::abs(x), std::abs(y)));
}

}  // namespace velto::HudWindowShape
