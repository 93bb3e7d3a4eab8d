#pragma once

#include <QRect>
#include <QRectF>
#include <QSize>
#include <optional>
#include <vector>

class QWidget;

namespace velto {

// Where windows and menus go so that a person can reach all of them: inside a display's
// available area (its frame without panels and docks), in the desktop's y-down coordinates.
// Frames are the windows' outer frames, the window manager's decoration included.
namespace screen_placement {

// `frame` moved the least, and made smaller (never below `minimum`) where it is larger than the
// area, so that it lies inside `area`. What still does not fit keeps its top-left corner in the
// area, where the title bar and the start of the content are.
QRect keptInside(const QRect& frame, const QRect& area, const QSize& minimum = {});

// A frame of `size` centred on the area, made smaller as keptInside does.
QRect centredIn(const QSize& size, const QRect& area, const QSize& minimum = {});

// A menu of `size` opening `gap` above the anchor (both in global coordinates), or below it when
// only there it fits; when neither side fits, on the side with more room. Kept inside the area.
QRect besideAnchor(const QSize& size, const QRect& anchor, const QRect& area, int gap);

// A display: its frame and its available area (the frame without panels and docks).
struct Display {
    QRect frame;
    QRect availableFrame;
    friend bool operator==(const Display&, const Display&) = default;
};

// The application's displays, the primary one first.
std::vector<Display> displays();

// The first of `displays` holding the point, else the first (the primary display); null
// without a display.
const Display* displayAt(std::optional<QPoint> point, const std::vector<Display>& displays);

// The available area of the display holding the point, else of the primary display; empty
// without a display.
QRect availableAreaAt(const QPoint& point);

// A display as the window system counts its pixels: the application's geometry of it (Qt keeps
// a display's top-left corner in device pixels and divides its size by the display's scale) and
// that scale.
struct ScaledDisplay {
    QRect geometry;
    qreal devicePixelRatio = 1;
};

// The application's displays with their scales, the primary one first.
std::vector<ScaledDisplay> scaledDisplays();

// A rectangle in device pixels, as the X server reports another client's window, in the
// application's coordinates: scaled by the display holding most of it, else the one holding its
// centre, else the first.
QRectF fromDevicePixels(const QRect& rect, const std::vector<ScaledDisplay>& displays);

// A top-level window's smallest frame: its minimum size with the window manager's decoration.
QSize minimumFrameSize(const QWidget& window);

// Gives a top-level window the frame: its size less the decoration, then the frame's position.
void applyFrame(QWidget& window, const QRect& frame);

// Lowers a top-level window's minimum size, where its smallest frame is larger than the area, to
// what the area holds with the decoration: on a small or scaled display (640x480) the window can
// then be made to fit, and its content scrolls (scrollingBody) instead of running off the edge.
void fitMinimumInto(QWidget& window, const QRect& area);

// Fills the window with a frameless scroll area that scrolls only while the window is smaller
// than the body's minimum, and returns the body for the window's layout. Nothing of the scroll
// area is painted: the window's own background shows through.
QWidget* scrollingBody(QWidget& window);

}  // namespace screen_placement

}  // namespace velto
