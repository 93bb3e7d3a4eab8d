/*
 * Reads window state from the X server and turns it into answers about the active application, its
 * class, title and frame, and sends requests to focus a window or open a URL. The public methods
 * that touch the display take the mutex themselves, while the two property readers expect their
 * caller to hold it. The mutex is not recursive, so methods that combine others lock only around
 * their own direct Xlib work. Windows may vanish between two requests, and a failed read then ends
 * in an empty result.
 */
#include "platform/desktop/X11Workspace.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cctype>
#include <vector>

extern char** environ;

namespace velto::platform {
namespace {

// Xlib ignores the value returned here; returning at all is what keeps the process alive. The
// failed call still reports through its own result, such as the 0 of XGetWindowAttributes, so
// callers must check that.
int ignoreErrors(Display*, XErrorEvent*) {
    return 0;
}

// The X server is gone (the end of a session): the process ends here, at once. Xlib's default
// calls exit() from the thread that noticed, and the connections of two threads (and Qt's) did
// so together, running the exit handlers twice (a crash with a double free).
int endOnLostConnection(Display* display) {
    std::fprintf(stderr, "velto: the connection to X display %s was lost\n",
                 DisplayString(display));
    // _exit flushes no stdio buffers, so the message has to be pushed out before it.
    std::fflush(stderr);
    _exit(1);
}

}  // namespace

// Runs before each XOpenDisplay in this class, since XInitThreads has to precede other Xlib use
// when several threads call the library. The handlers are process-wide, and call_once makes a
// second opener wait until they are in place.
void installX11ErrorHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(ignoreErrors);
        XSetIOErrorHandler(endOnLostConnection);
    });
}

std::shared_ptr<X11Workspace> X11Workspace::open(const char* displayName) {
    installX11ErrorHandler();
    Display* display = XOpenDisplay(displayName);
    if (!display) return nullptr;
    return std::shared_ptr<X11Workspace>(new X11Workspace(display));
}

X11Workspace::X11Workspace(Display* display) : display_(display) {}

X11Workspace::~X11Workspace() {
    XCloseDisplay(display_);
}

// Call with the mutex held. The length passed to the server counts 32-bit units, so `most` is also
// the number of items. A missing property, a failed request and a property of 8- or 16-bit items
// give an empty vector.
std::vector<std::uint64_t> X11Workspace::windowPropertyValues(std::uint64_t window,
                                                             const char* name, long most) {
    Atom atom = XInternAtom(display_, name, False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window, atom, 0, most, False, AnyPropertyType, &type, &format,
                           &count, &after, &data) != Success)
        return {};
    std::vector<std::uint64_t> values;
    if (data && format == 32) {
        // Xlib delivers 32-bit items as an array of unsigned long, 8 bytes apart on 64-bit Linux;
        // reading them as 32-bit integers would split each one in two.
        const auto* items = reinterpret_cast<const unsigned long*>(data);
        values.assign(items, items + count);
    }
    if (data) XFree(data);
    return values;
}

// Call with the mutex held; an absent property and an empty one both give nullopt.
std::optional<std::uint64_t> X11Workspace::windowProperty(std::uint64_t window, const char* name) {
    auto values = windowPropertyValues(window, name, 1);
    if (values.empty()) return std::nullopt;
    return values.front();
}

std::optional<std::uint64_t> X11Workspace::activeWindow() {
    std::lock_guard lock(mutex_);
    auto window = windowProperty(DefaultRootWindow(display_), "_NET_ACTIVE_WINDOW");
    // A manager sets the property to 0 (None) when no window has the focus.
    if (!window || *window == 0) return std::nullopt;
    // A window manager may leave the property naming a window that was closed (openbox does,
    // until another window takes the focus): that window is no longer active.
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display_, *window, &attributes)) return std::nullopt;
    return window;
}

bool X11Workspace::tracksActiveWindow() {
    std::lock_guard lock(mutex_);
    const auto hints = windowPropertyValues(DefaultRootWindow(display_), "_NET_SUPPORTED", 4096);
    // _NET_SUPPORTED is a list of atoms, so the hint's name is turned into its atom and compared
    // by number. Without such a list the vector is empty and the answer is false.
    const auto active = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
    return std::find(hints.begin(), hints.end(), active) != hints.end();
}

std::optional<std::string> X11Workspace::windowClass(std::uint64_t window) {
    std::lock_guard lock(mutex_);
    XClassHint hint{};
    if (!XGetClassHint(display_, window, &hint)) return std::nullopt;
    std::optional<std::string> result;
    // An empty class counts as none. The string is copied into the result before Xlib's two
    // buffers are freed, each of which the caller owns.
    if (hint.res_class && *hint.res_class) result = hint.res_class;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return result;
}

// Prefers the UTF-8 title of EWMH and falls back on the older WM_NAME through XFetchName. The 4096
// units requested are 32 bits each, so a title is cut at 16384 bytes, possibly inside a character.
std::optional<std::string> X11Workspace::windowTitle(std::uint64_t window) {
    std::lock_guard lock(mutex_);
    Atom netName = XInternAtom(display_, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window, netName, 0, 4096, False, utf8, &type, &format, &count,
                           &after, &data) == Success &&
        data && type == utf8 && format == 8) {
        // With format 8 `count` is in bytes, so the length comes from the server and not from a
        // terminator.
        std::string title(reinterpret_cast<char*>(data), count);
        XFree(data);
        return title;
    }
    // A reply rejected for its type or format may still have brought a buffer, which is released
    // before the fallback.
    if (data) XFree(data);
    char* name = nullptr;
    if (XFetchName(display_, window, &name) && name) {
        std::string title(name);
        XFree(name);
        return title;
    }
    return std::nullopt;
}

std::optional<WindowFrame> X11Workspace::windowFrame(std::uint64_t window) {
    std::lock_guard lock(mutex_);
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display_, window, &attributes)) return std::nullopt;
    int x = 0, y = 0;
    Window child = None;
    // The attributes give x and y relative to the parent, which is the manager's frame once a
    // window is reparented. Translating the window's own corner (0, 0) to the root gives the
    // global position: a client at (4, 24) in a borderless frame at (100, 200) yields (104, 224).
    if (!XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child))
        return std::nullopt;
    return WindowFrame{x, y, attributes.width, attributes.height};
}

// Takes no lock, because windowClass does. A window without a readable class gets Ctrl+V.
PasteKeys X11Workspace::pasteKeys(std::uint64_t window) {
    auto cls = windowClass(window);
    return cls ? pasteKeysForWindowClass(*cls) : PasteKeys::ctrlV;
}

std::vector<std::uint64_t> X11Workspace::clientWindows() {
    std::lock_guard lock(mutex_);
    Window root = DefaultRootWindow(display_);
    // The window manager's lists hold the client windows (a reparenting manager's frames are
    // the root's children); without a manager the root's children are the clients.
    for (const char* name : {"_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST"}) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display_, root, XInternAtom(display_, name, False), 0, 65536, False,
                               XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
            data && type == XA_WINDOW && format == 32) {
            auto* ids = reinterpret_cast<unsigned long*>(data);
            std::vector<std::uint64_t> windows(ids, ids + count);
            XFree(data);
            return windows;
        }
        if (data) XFree(data);
    }
    Window parent = None, unusedRoot = None;
    Window* children = nullptr;
    unsigned int count = 0;
    std::vector<std::uint64_t> windows;
    // XQueryTree lists children from bottom to top, the same order as the stacking list.
    if (XQueryTree(display_, root, &unusedRoot, &parent, &children, &count) && children) {
        windows.assign(children, children + count);
        XFree(children);
    }
    return windows;
}

// The mutex is taken only after a match, since clientWindows and windowClass lock it themselves
// and would deadlock under it. Walking backwards tries the topmost window first: for classes term,
// editor, term from bottom to top, "term" picks the last.
bool X11Workspace::activateApplication(const std::string& windowClass) {
    if (windowClass.empty()) return false;
    auto windows = clientWindows();
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
        if (this->windowClass(*it) != windowClass) continue;
        std::lock_guard lock(mutex_);
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = *it;
        event.xclient.message_type = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2;  // a request on the user's behalf, which managers honour
        event.xclient.data.l[1] = CurrentTime;
        // The message goes to the root window with the masks a window manager selects there, while
        // the event's window field names the target. True means the request was sent, not that the
        // focus has moved.
        XSendEvent(display_, DefaultRootWindow(display_), False,
                   SubstructureRedirectMask | SubstructureNotifyMask, &event);
        XFlush(display_);
        return true;
    }
    return false;
}

std::optional<RunningApplication> X11Workspace::frontmostApplication() {
    auto window = activeWindow();
    if (!window) return std::nullopt;
    RunningApplication app;
    app.bundleIdentifier = windowClass(*window);
    app.localizedName = app.bundleIdentifier;
    {
        // windowProperty does not lock, unlike activeWindow and windowClass above, so the mutex is
        // held just for this read.
        std::lock_guard lock(mutex_);
        if (auto pid = windowProperty(*window, "_NET_WM_PID"))
            app.processIdentifier = static_cast<int>(*pid);
    }
    return app;
}

// Blocks until xdg-open exits, which also reaps the child. True needs a normal exit with status 0;
// a failed spawn, a signal or another status gives false.
bool X11Workspace::openURL(const std::string& url) {
    if (url.empty() || url.front() == '-') return false;  // never an option of xdg-open
    std::vector<char*> argv{const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace velto::platform
