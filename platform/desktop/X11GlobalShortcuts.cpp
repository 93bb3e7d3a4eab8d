#include "platform/desktop/X11GlobalShortcuts.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace velto::platform {
namespace {

unsigned xMask(unsigned modifiers) {
    unsigned mask = 0;
    if (modifiers & X11GlobalShortcuts::shift) mask |= ShiftMask;
    if (modifiers & X11GlobalShortcuts::control) mask |= ControlMask;
    if (modifiers & X11GlobalShortcuts::option) mask |= Mod1Mask;
    if (modifiers & X11GlobalShortcuts::command) mask |= Mod4Mask;
    return mask;
}

// Caps Lock, Num Lock and Scroll Lock must not stop a shortcut.
constexpr unsigned lockVariants[] = {0,
                                     LockMask,
                                     Mod2Mask,
                                     LockMask | Mod2Mask,
                                     Mod5Mask,
                                     Mod5Mask | LockMask,
                                     Mod5Mask | Mod2Mask,
                                     Mod5Mask | LockMask | Mod2Mask};
constexpr unsigned relevantMask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

bool grabFailed = false;
int recordGrabError(Display*, XErrorEvent* e) {
    if (e->error_code == BadAccess) grabFailed = true;
    return 0;
}

}  // namespace

std::unique_ptr<X11GlobalShortcuts> X11GlobalShortcuts::open(Handler handler,
                                                             const char* displayName) {
    Display* display = X11EventThread::openDisplay(displayName);
    if (!display) return nullptr;
    return std::unique_ptr<X11GlobalShortcuts>(new X11GlobalShortcuts(display, std::move(handler)));
}

X11GlobalShortcuts::X11GlobalShortcuts(Display* display, Handler handler)
    : display_(display), handler_(std::move(handler)), events_(display) {
    Bool supported = False;
    XkbSetDetectableAutoRepeat(display_, True, &supported);
    XSelectInput(display_, DefaultRootWindow(display_), KeyPressMask | KeyReleaseMask);
    XFlush(display_);
    events_.start([this] { drain(); });
}

X11GlobalShortcuts::~X11GlobalShortcuts() = default;

std::optional<int> X11GlobalShortcuts::add(const std::string& keysym, unsigned modifiers) {
    KeySym sym = XStringToKeysym(keysym.c_str());
    if (sym == NoSymbol) return std::nullopt;
    auto id = grab(sym, modifiers);
    // Its round trips may have read events into Xlib's queue.
    events_.wake();
    return id;
}

std::optional<int> X11GlobalShortcuts::grab(unsigned long sym, unsigned modifiers) {
    std::lock_guard lock(mutex_);
    int keycode = XKeysymToKeycode(display_, sym);
    if (keycode == 0) return std::nullopt;
    unsigned mask = xMask(modifiers);
    Window root = DefaultRootWindow(display_);
    XSync(display_, False);
    grabFailed = false;
    auto previous = XSetErrorHandler(recordGrabError);
    for (unsigned variant : lockVariants)
        XGrabKey(display_, keycode, mask | variant, root, True, GrabModeAsync, GrabModeAsync);
    XSync(display_, False);
    XSetErrorHandler(previous);
    if (grabFailed) {
        for (unsigned variant : lockVariants) XUngrabKey(display_, keycode, mask | variant, root);
        XFlush(display_);
        return std::nullopt;
    }
    int id = nextId_++;
    grabs_[id] = Grab{keycode, mask};
    return id;
}

void X11GlobalShortcuts::remove(int id) {
    {
        std::lock_guard lock(mutex_);
        auto it = grabs_.find(id);
        if (it == grabs_.end()) return;
        for (unsigned variant : lockVariants)
            XUngrabKey(display_, it->second.keycode, it->second.mask | variant,
                       DefaultRootWindow(display_));
        XFlush(display_);
        grabs_.erase(it);
    }
    // Writing reads whatever has arrived on the socket into Xlib's queue as well.
    events_.wake();
}

void X11GlobalShortcuts::drain() {
    std::vector<std::pair<int, bool>> events;
    {
        std::lock_guard lock(mutex_);
        while (XPending(display_)) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type != KeyPress && event.type != KeyRelease) continue;
            bool down = event.type == KeyPress;
            unsigned state = event.xkey.state & relevantMask;
            for (auto& [id, grab] : grabs_) {
                if (static_cast<int>(event.xkey.keycode) != grab.keycode) continue;
                // A release may come after a modifier was let go first.
                if (down && state != grab.mask) continue;
                if (down == grab.down) continue;  // auto-repeat, or a release never pressed
                grab.down = down;
                events.emplace_back(id, down);
            }
        }
    }
    for (auto [id, down] : events) deliverOnMain(handler_, id, down);
}

}  // namespace velto::platform
