#include "tests/e2e/DesktopDriver.h"

#include <atspi/atspi.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

// Xlib defines None, Bool and Status as macros; it goes after every C++ header.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include "tests/support/XPointer.h"

namespace velto::e2e {

namespace {

// Windows come and go while the tests look at them: one listed a moment ago may be gone by the
// next request. That request fails and its caller sees the failure, where Xlib's default handler
// would end the whole test process. Other errors are reported and the tests judge the outcome.
int reportXError(Display* display, XErrorEvent* error) {
    if (error->error_code == BadWindow) return 0;
    char text[256] = {};
    XGetErrorText(display, error->error_code, text, sizeof text);
    std::fprintf(stderr, "X error in the test's own requests: %s (request %d)\n", text,
                 error->request_code);
    return 0;
}
// For the whole test process (every source that opens a display here or in the tests).
[[maybe_unused]] const auto previousXErrorHandler = XSetErrorHandler(reportXError);

using DisplayPtr = std::unique_ptr<Display, int (*)(Display*)>;

DisplayPtr openDisplay() {
    return DisplayPtr(XOpenDisplay(nullptr), XCloseDisplay);
}

// The window's 32-bit property values (CARDINAL, WINDOW), or none.
std::vector<unsigned long> longs(Display* d, Window w, const char* name, Atom type) {
    std::vector<unsigned long> out;
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 4096, False, type, &actual,
                           &format, &count, &after, &data) == Success &&
        data && format == 32) {
        auto* values = reinterpret_cast<unsigned long*>(data);
        out.assign(values, values + count);
    }
    if (data) XFree(data);
    return out;
}

std::string utf8Property(Display* d, Window w, const char* name) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 4096, False,
                           XInternAtom(d, "UTF8_STRING", False), &actual, &format, &count, &after,
                           &data) == Success &&
        data && format == 8)
        out.assign(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
    return out;
}

std::optional<std::string> wmClass(Display* d, Window w) {
    XClassHint hint{};
    if (!XGetClassHint(d, w, &hint)) return std::nullopt;
    std::string name = hint.res_class ? hint.res_class : "";
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return name;
}

// The window's place on the screen, when it is shown.
std::optional<ScreenRect> shownRect(Display* d, Window w) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(d, w, &attributes) || attributes.map_state != IsViewable)
        return std::nullopt;
    int x = 0, y = 0;
    Window child = 0;
    if (!XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child))
        return std::nullopt;
    return ScreenRect{x, y, attributes.width, attributes.height};
}

std::vector<Window> children(Display* d, Window w) {
    Window root = 0, parent = 0;
    Window* list = nullptr;
    unsigned count = 0;
    std::vector<Window> out;
    if (XQueryTree(d, w, &root, &parent, &list, &count) && list) out.assign(list, list + count);
    if (list) XFree(list);
    return out;
}

// Depth first from `w`; `owner` is the class of the nearest ancestor that carries one.
std::optional<ScreenRect> findEmbedded(Display* d, Window w, long pid,
                                       const std::optional<std::string>& owner) {
    auto pids = longs(d, w, "_NET_WM_PID", XA_CARDINAL);
    auto cls = wmClass(d, w);
    if (!pids.empty() && static_cast<long>(pids[0]) == pid && owner && cls && *owner != *cls)
        if (auto rect = shownRect(d, w)) return rect;
    for (Window c : children(d, w))
        if (auto found = findEmbedded(d, c, pid, cls ? cls : owner)) return found;
    return std::nullopt;
}

bool withDisplay(const std::function<void(Display*)>& act) {
    auto d = openDisplay();
    if (!d) return false;
    act(d.get());
    XSync(d.get(), False);
    return true;
}

}  // namespace

std::optional<ScreenRect> embeddedWindowOf(long processId) {
    auto d = openDisplay();
    if (!d) return std::nullopt;
    return findEmbedded(d.get(), DefaultRootWindow(d.get()), processId, std::nullopt);
}

std::optional<ScreenRect> windowTitled(const std::string& title) {
    auto d = openDisplay();
    if (!d) return std::nullopt;
    for (auto w : longs(d.get(), DefaultRootWindow(d.get()), "_NET_CLIENT_LIST", XA_WINDOW))
        if (utf8Property(d.get(), static_cast<Window>(w), "_NET_WM_NAME").rfind(title, 0) == 0)
            if (auto rect = shownRect(d.get(), static_cast<Window>(w))) return rect;
    return std::nullopt;
}

bool pressAt(ScreenPoint at) {
    return withDisplay([&](Display* d) {
        XTestFakeMotionEvent(d, -1, at.x, at.y, CurrentTime);
        XTestFakeButtonEvent(d, 1, True, CurrentTime);
    });
}

bool moveTo(ScreenPoint to) {
    return withDisplay([&](Display* d) { XTestFakeMotionEvent(d, -1, to.x, to.y, CurrentTime); });
}

bool release() {
    return withDisplay([](Display* d) { XTestFakeButtonEvent(d, 1, False, CurrentTime); });
}

bool wheel(ScreenPoint at, int steps) {
    return withDisplay([&](Display* d) {
        XTestFakeMotionEvent(d, -1, at.x, at.y, CurrentTime);
        const unsigned button = steps > 0 ? 5 : 4;  // X11's wheel down and up
        for (int i = 0; i < (steps > 0 ? steps : -steps); ++i) {
            XTestFakeButtonEvent(d, button, True, CurrentTime);
            XTestFakeButtonEvent(d, button, False, CurrentTime);
        }
    });
}

bool click(ScreenPoint at) {
    return testing::clickAt(at.x, at.y);
}

namespace {

std::string takeText(gchar* text, GError* error) {
    if (error) g_error_free(error);
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

bool atspiReady() {
    static const bool ready = atspi_init() <= 1;  // 1: already initialised
    if (!ready) return false;
    // Events (and the ones that keep libatspi's caches fresh) arrive on the default context.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return true;
}

}  // namespace

struct FocusWatcher::Listener {
    AtspiEventListener* listener = nullptr;
    std::optional<Focused> last;
    // The newest focused element, not yet read. The listener itself makes no call: events are
    // dispatched inside other blocking calls, and a name read there on the element the outer
    // call is reading makes libatspi drop one of the two cached copies (a leak).
    AtspiAccessible* pending = nullptr;
    int arrived = 0;

    static void received(AtspiEvent* event, void* data) {
        auto* self = static_cast<Listener*>(data);
        if (event->detail1 == 1 && event->source) {
            if (self->pending) g_object_unref(self->pending);
            self->pending = static_cast<AtspiAccessible*>(g_object_ref(event->source));
            ++self->arrived;
        }
        g_boxed_free(ATSPI_TYPE_EVENT, event);
    }

    void readPending() {
        while (pending) {
            AtspiAccessible* source = std::exchange(pending, nullptr);
            const int sequence = arrived;
            GError* error = nullptr;
            Focused focused;
            focused.processId = atspi_accessible_get_process_id(source, nullptr);
            focused.role = takeText(atspi_accessible_get_role_name(source, &error), error);
            error = nullptr;
            focused.name = takeText(atspi_accessible_get_name(source, &error), error);
            focused.sequence = sequence;
            g_object_unref(source);
            last = std::move(focused);
        }
    }
};

FocusWatcher::FocusWatcher() : listener_(std::make_unique<Listener>()) {
    if (!atspiReady()) return;
    listener_->listener = atspi_event_listener_new(&Listener::received, listener_.get(), nullptr);
    atspi_event_listener_register(listener_->listener, "object:state-changed:focused", nullptr);
}

FocusWatcher::~FocusWatcher() {
    if (!listener_->listener) return;
    atspi_event_listener_deregister(listener_->listener, "object:state-changed:focused", nullptr);
    g_object_unref(listener_->listener);
    if (listener_->pending) g_object_unref(listener_->pending);
}

std::optional<FocusWatcher::Focused> FocusWatcher::last() {
    if (!atspiReady()) return std::nullopt;
    listener_->readPending();
    return listener_->last;
}

}  // namespace velto::e2e
