#pragma once

// Displays of a test's choosing on the private X display: its monitors laid out through RandR
// (on a screen that VELTO_TEST_XVFB_SIZE made large enough), a panel reserving a strip along the
// top of the primary one, and the pointer resting on one of them. The caller links X11 and
// Xrandr; Xlib's macros (None, Bool, Status) stay inside the source that includes this, after
// its C++ headers.
#include <QRect>
#include <algorithm>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <poll.h>

namespace velto::testing {

struct Layout {
    const char* name;
    std::vector<QRect> displays;  // the primary first
    int pointerOn;                // the display the pointer rests on
};

inline void PrintTo(const Layout& layout, std::ostream* out) {
    *out << layout.name;
}

constexpr int kPanelHeight = 28;

inline std::string describe(const QRect& r) {
    return std::to_string(r.width()) + "x" + std::to_string(r.height()) + "+" +
           std::to_string(r.x()) + "+" + std::to_string(r.y());
}

// The X display's monitors as the layout has them, a dock window reserving the panel's strip
// along the top of the primary one, and the pointer at the centre of its display. The output's
// own monitor comes back when it goes.
class DisplayLayoutOnX11 {
public:
    // `awaitWorkArea` false: for a test that the work area plays no part in, the window manager's
    // reading of the strut on several displays being none this predicts (the wait runs out).
    explicit DisplayLayoutOnX11(const Layout& layout, bool awaitWorkArea = true)
        : display_(XOpenDisplay(nullptr)) {
        if (!display_) return;
        root_ = DefaultRootWindow(display_);
        XRRScreenResources* resources = XRRGetScreenResources(display_, root_);
        if (!resources || resources->noutput < 1) {
            if (resources) XRRFreeScreenResources(resources);
            return;
        }
        RROutput output = resources->outputs[0];
        XRRFreeScreenResources(resources);
        int width = 0, height = 0;
        for (const QRect& d : layout.displays) {
            width = std::max(width, d.right() + 1);
            height = std::max(height, d.bottom() + 1);
        }
        if (width > DisplayWidth(display_, 0) || height > DisplayHeight(display_, 0)) return;
        for (std::size_t i = 0; i < layout.displays.size(); ++i) {
            const QRect& d = layout.displays[i];
            const std::string name = "velto-test-" + std::to_string(i);
            // The first holds the output, which takes its own monitor's place.
            XRRMonitorInfo* monitor = XRRAllocateMonitor(display_, i == 0 ? 1 : 0);
            monitor->name = XInternAtom(display_, name.c_str(), False);
            monitor->primary = i == 0;
            monitor->x = d.x();
            monitor->y = d.y();
            monitor->width = d.width();
            monitor->height = d.height();
            monitor->mwidth = d.width() / 4;
            monitor->mheight = d.height() / 4;
            if (i == 0) monitor->outputs[0] = output;
            XRRSetMonitor(display_, root_, monitor);
            XRRFreeMonitors(monitor);
            monitors_.push_back(XInternAtom(display_, name.c_str(), False));
        }
        const QRect& primary = layout.displays.front();
        panel_ = XCreateSimpleWindow(display_, root_, primary.x(), primary.y(), primary.width(),
                                     kPanelHeight, 0, 0, 0x303030);
        const Atom type = XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False);
        const Atom dock = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_DOCK", False);
        XChangeProperty(display_, panel_, type, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&dock), 1);
        // left, right, top, bottom, then the start and end of each edge's strip.
        const long strut[12] = {0, 0, primary.y() + kPanelHeight, 0, 0, 0, 0, 0,
                                primary.x(), primary.right(), 0, 0};
        XChangeProperty(display_, panel_, XInternAtom(display_, "_NET_WM_STRUT_PARTIAL", False),
                        XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(strut), 12);
        // Where it asks to be: a window manager places a window without this as it likes.
        XSizeHints hints{};
        hints.flags = USPosition;
        hints.x = primary.x();
        hints.y = primary.y();
        XSetWMNormalHints(display_, panel_, &hints);
        XMapWindow(display_, panel_);
        const QRect& rest = layout.displays[layout.pointerOn];
        XWarpPointer(display_, 0, root_, 0, 0, 0, 0, rest.center().x(), rest.center().y());
        XSync(display_, False);
        laidOut_ = true;
        // The application reads the work area once as it connects and follows its changes
        // after: one the window manager makes while the application connects may be lost (Qt
        // 6.4 then never sees the panel). On a person's desktop the panel is there long before.
        if (awaitWorkArea) settled_ = waitForWorkArea(publishedArea(layout));
    }

    // The work area a window manager publishes for the layout: the bounds of every display's
    // area, the panel's strip taken off the primary one.
    static QRect publishedArea(const Layout& layout) {
        QRect bounds = layout.displays.front().adjusted(0, kPanelHeight, 0, 0);
        for (std::size_t i = 1; i < layout.displays.size(); ++i) bounds |= layout.displays[i];
        return bounds;
    }

    static std::optional<QRect> workArea(Display* display) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::optional<QRect> area;
        if (XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_WORKAREA", False),
                               0, 4, False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
            data && format == 32 && count == 4) {
            const long* v = reinterpret_cast<const long*>(data);
            area = QRect(int(v[0]), int(v[1]), int(v[2]), int(v[3]));
        }
        if (data) XFree(data);
        return area;
    }

    ~DisplayLayoutOnX11() {
        if (!display_) return;
        if (panel_) XDestroyWindow(display_, panel_);
        for (Atom monitor : monitors_)
            if (monitor) XRRDeleteMonitor(display_, root_, monitor);
        XSync(display_, False);
        XCloseDisplay(display_);
    }

    bool laidOut() const { return laidOut_; }
    // Unplugs a display other than the primary one, as a person unplugs a monitor.
    bool removeDisplay(std::size_t index) {
        if (!laidOut_ || index == 0 || index >= monitors_.size() || !monitors_[index]) return false;
        XRRDeleteMonitor(display_, root_, monitors_[index]);
        XSync(display_, False);
        monitors_[index] = 0;
        return true;
    }
    // Whether the window manager published the layout's work area, the panel's strip taken off.
    bool settled() const { return settled_; }

private:
    Display* display_;
    Window root_ = 0;
    Window panel_ = 0;
    std::vector<Atom> monitors_;
    bool laidOut_ = false;
    bool settled_ = false;

    // Waits, for at most 10 s, for the root window's work area to become `want`, woken by the
    // changes of the root's properties (selected before the first reading: none is missed).
    bool waitForWorkArea(const QRect& want) {
        XSelectInput(display_, root_, PropertyChangeMask);
        XSync(display_, False);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool published = true;
        while (workArea(display_) != want) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                published = false;
                break;
            }
            pollfd connection{ConnectionNumber(display_), POLLIN, 0};
            if (XPending(display_) == 0) ::poll(&connection, 1, static_cast<int>(left.count()));
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
            }
        }
        XSelectInput(display_, root_, NoEventMask);
        return published;
    }
};

// The work area the window manager published on the root window, for a failure's message.
inline std::string publishedWorkArea() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return "no display";
    const auto area = DisplayLayoutOnX11::workArea(display);
    XCloseDisplay(display);
    return area ? describe(*area) : "none";
}

}  // namespace velto::testing
